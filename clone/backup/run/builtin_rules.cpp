/*
 * Decides which items are left out of a copy without the user asking. builtin_rules_for inspects
 * the source root and returns a list of BuiltinRule objects, and matches then tests each item's
 * path below that root. Two rules on names always apply; others are added when the root is a
 * volume's root or holds a Linux system. What is read from the source tree goes through
 * open_parent_below_root, so that a symbolic link in the tree cannot lead the inspection
 * elsewhere.
 */
#include "clone/backup/run/builtin_rules.h"

#include "base/filesystem.h"
#include "clone/backup/stores/file_store.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <vector>

namespace KT::backup {

namespace {

// The folders of a Linux system whose content is the running kernel's or
// the running system's, never the system's own.
const char* const runtime_folders[] = {"/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp"};

// The folder of `relative` below `root` opened without following any
// symbolic link on the way, and the last name; -1 when it cannot be had.
int open_parent_below_root(const std::string& root, const std::string& relative, std::string& name)
{
    const auto slash = relative.find_last_of('/');
    name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // These names would refer to a folder itself or its parent rather than to an entry in it.
    if (name.empty() || name == "." || name == "..")
        return -1;
    const ns::FileDescriptor held(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held)
        return -1;
    // "etc/fstab" opens "etc" and leaves "fstab" in name; a path without a slash passes an empty
    // folder part. O_PATH is enough, since callers use the descriptor only as a base for fstatat
    // or openat. They must close it.
    return ns::openFolderBeneath(held.get(), slash == std::string::npos ? std::string() : relative.substr(0, slash),
                                 O_PATH);
}

bool present_below_root(const std::string& root, const std::string& relative)
{
    std::string name;
    const int parent = open_parent_below_root(root, relative, name);
    if (parent < 0)
        return false;
    struct stat st {};
    const bool present = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(parent);
    return present;
}

// The text of a small regular file below `root` (no link followed).
std::string read_below_root(const std::string& root, const std::string& relative)
{
    std::string name, text;
    const int parent = open_parent_below_root(root, relative, name);
    if (parent < 0)
        return text;
    // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO; the regular-file
    // test comes only afterwards.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(parent);
    if (fd < 0)
        return text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[8192];
        ssize_t n;
        // The size is tested before each read, so the text may pass 1 MiB by less than one buffer.
        // An interrupted read is repeated, and any other error ends the text at what was read so
        // far.
        while (text.size() < (1u << 20) && ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The swap files an fstab names: the first field of each entry of type
// "swap" that is an absolute path (devices named by UUID or LABEL are no
// file of the tree).
std::vector<std::string> fstab_swap_files(const std::string& text)
{
    std::vector<std::string> files;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string what, where, type;
        if (!(fields >> what >> where >> type) || what.empty() || what[0] == '#')
            continue;
        // "/swapfile none swap sw 0 0" yields "/swapfile", while "/dev/sda2 none swap sw 0 0"
        // yields nothing, as device nodes are no swap files.
        if (type == "swap" && what.size() > 1 && what[0] == '/' && what.rfind("/dev/", 0) != 0)
            files.push_back(what);
    }
    return files;
}

std::string last_name(const std::string& p)
{
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

kestrune::u8string rule_name(const std::string& text)
{
    try {
        // Text that cannot be converted gets a general name, so that an odd path from fstab does
        // not stop the rules from being built.
        return kestrune::u8string(text);
    } catch (const std::exception&) {
        return kestrune::u8string("built-in rule");
    }
}

}  // namespace

BuiltinRule::BuiltinRule(kind how, std::string text) : how_(how), text_(std::move(text))
{
    // Reads text_, as the parameter has already been moved from.
    switch (how_) {
    case kind::contents_of: name_ = rule_name("built-in: the content of " + text_); break;
    case kind::exactly: name_ = rule_name("built-in: " + text_); break;
    case kind::name_prefix: name_ = rule_name("built-in: names beginning " + text_); break;
    case kind::partial_copy: name_ = rule_name("built-in: partial copies"); break;
    }
}

bool BuiltinRule::matches(const FS::Item& item) const
{
    const std::string p = item.path().c_str();
    switch (how_) {
    case kind::contents_of:
        // For "/tmp" this matches "/tmp/a" but neither "/tmp" itself, which is kept as an empty
        // folder, nor "/tmpfile", which has no slash at that position.
        return p.size() > text_.size() + 1 && p.compare(0, text_.size(), text_) == 0 && p[text_.size()] == '/';
    case kind::exactly:
        return p == text_;
    case kind::name_prefix:
        return last_name(p).rfind(text_, 0) == 0;
    case kind::partial_copy:
        return is_partial_copy_name(last_name(p));
    }
    return false;
}

bool is_system_root(const std::string& root)
{
    return present_below_root(root, "etc/os-release") &&
           (present_below_root(root, "sbin/init") || present_below_root(root, "usr/lib/systemd/systemd"));
}

ItemFilters builtin_rules_for(const std::string& readPath, const std::string& livePath)
{
    using kind = BuiltinRule::kind;
    ItemFilters rules;
    rules.push_back(std::make_shared<BuiltinRule>(kind::name_prefix, temporary_prefix));
    rules.push_back(std::make_shared<BuiltinRule>(kind::partial_copy, ""));
    const bool system = is_system_root(readPath);
    std::error_code ec;
    // The mount test needs the live path, because inside a snapshot the read path is an ordinary
    // folder. The system test above looks at the content and so uses the read path.
    const bool volumeRoot = system || kestrune::filesystem::v1::is_mount_point(livePath, ec);
    if (volumeRoot)
        rules.push_back(std::make_shared<BuiltinRule>(kind::exactly, "/lost+found"));
    if (system) {
        for (const char* folder : runtime_folders)
            rules.push_back(std::make_shared<BuiltinRule>(kind::contents_of, folder));
        // The absolute paths in fstab fit the rules unchanged, because here the source root is the
        // system's own "/".
        for (const auto& file : fstab_swap_files(read_below_root(readPath, "etc/fstab")))
            rules.push_back(std::make_shared<BuiltinRule>(kind::exactly, file));
    }
    return rules;
}

}  // namespace KT::backup
