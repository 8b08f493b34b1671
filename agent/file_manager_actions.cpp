/*
 * Turns a secure-erase command line into absolute paths, sends them to a running agent over D-Bus
 * or holds them in this process, and writes the shell script that starts such a command line. The
 * list from VLSecureEraseArguments has the form that both VLForwardSecureErase and the pending
 * list take. The pending list is shared state behind a mutex, so it can be set and taken on
 * different threads. The script writer opens its folders one descriptor at a time and then creates
 * the file with the text of VLNautilusScriptText.
 */
#include "agent/file_manager_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include "agent/agent_instance.h"
#include "app/single_instance.h"
#include "platform/dbus/bus.h"

namespace vigilor {

namespace {

std::mutex g_pending_mutex;
std::vector<std::string> g_pending;

// The text in single quotes for sh: every ' becomes '\''.
std::string singleQuoted(const std::string& text)
{
    std::string out = "'";
    // The text it's becomes 'it'\''s': the quotes close, an escaped quote follows and new quotes
    // open.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Makes each missing folder of the path below an existing one (0700 for
// the user's own data), following no link on the way; the last one's
// descriptor, or -1.
int openFolders(const std::string& path)
{
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t start = 1;
    while (fd >= 0 && start < path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        start = slash + 1;
        // Doubled slashes and "." add no level; ".." is not skipped and is opened like other
        // names.
        if (part.empty() || part == ".") continue;
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A link here fails with an error other than ENOENT, so no folder is made and the walk
        // ends.
        if (next < 0 && errno == ENOENT && ::mkdirat(fd, part.c_str(), 0700) == 0)
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

} // namespace

std::optional<std::vector<std::string>> VLSecureEraseArguments(const std::vector<std::string>& arguments,
                                                                const std::string& workingFolder)
{
    bool erase = false;
    std::size_t at = 0;
    // The scan stops at "--", so an item that is itself named --secure-erase counts as a path.
    for (; at < arguments.size() && arguments[at] != "--"; ++at)
        if (arguments[at] == kVLSecureEraseOption) erase = true;
    if (!erase) return std::nullopt;
    std::vector<std::string> paths;
    // Steps over the "--". Without one, at is already past the end and the result is an empty
    // list, not nullopt.
    for (++at; at < arguments.size(); ++at) {
        const std::string& path = arguments[at];
        if (path.empty()) continue;
        // With the working folder /home/u, a.txt becomes /home/u/a.txt; a relative path is dropped
        // when that folder is not absolute.
        if (path.front() == '/')
            paths.push_back(path);
        else if (!workingFolder.empty() && workingFolder.front() == '/')
            paths.push_back(workingFolder.back() == '/' ? workingFolder + path : workingFolder + "/" + path);
    }
    return paths;
}

bool VLForwardSecureErase(dbus::Connection& bus, const std::vector<std::string>& paths)
{
    if (paths.empty() || !dbus::nameHasOwner(bus, kVLAgentBusName)) return false;
    dbus::VariantArray parameters;
    for (const auto& path : paths) parameters.items.push_back(path);
    const dbus::Reply reply = bus.call(dbus::MethodCall{kVLAgentBusName, kVLAgentObjectPath,
                                                        velmora::kVLApplicationInterface, "ActivateAction",
                                                        {std::string(kVLSecureEraseAction), parameters,
                                                         dbus::VariantDictionary{}},
                                                        std::chrono::milliseconds(10000)});
    return reply.ok();
}

void VLSetPendingSecureErase(std::vector<std::string> paths)
{
    std::lock_guard lock(g_pending_mutex);
    g_pending = std::move(paths);
}

std::vector<std::string> VLTakePendingSecureErase()
{
    std::lock_guard lock(g_pending_mutex);
    return std::exchange(g_pending, {});
}

std::string VLNautilusScriptText(const std::string& program)
{
    // Nautilus runs its scripts in the folder shown, the selected items as
    // arguments: they go on as they are, after "--".
    return "#!/bin/sh\n# Securely erases the selected items with Vigilor.\nexec " + singleQuoted(program) +
           " --secure-erase -- \"$@\"\n";
}

bool VLInstallNautilusScript(const std::string& dataHome, const std::string& program)
{
    // openFolders starts at the second character, taking the first for the slash, so a relative
    // path would lose a letter.
    if (dataHome.empty() || dataHome.front() != '/') return false;
    const int folder = openFolders(dataHome + "/nautilus/scripts");
    if (folder < 0) return false;
    // O_EXCL: an item of that name, a link included, is never replaced.
    const int fd = ::openat(folder, kVLNautilusScriptName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    ::close(folder);
    if (fd < 0) return false;
    const std::string text = VLNautilusScriptText(program);
    std::size_t done = 0;
    // write may take less than it was given, so the loop goes on from done; an error other than
    // EINTR leaves done short, which the return value reports.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0755);
    return ::close(fd) == 0 && done == text.size();
}

} // namespace vigilor
