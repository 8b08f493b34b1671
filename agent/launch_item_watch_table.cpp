/*
 * Works out which places are watched for launch items, what each holds now and how that differs
 * from an earlier state. VLLaunchItemPlaces feeds VLLaunchItemWatchRows, which makes one row per
 * path; VLLaunchItemRowMembers lists a row's members, VLLaunchItemFingerprint maps them to digests
 * and VLLaunchItemCompare sets two such maps side by side. Nothing is kept between calls, so the
 * caller holds the earlier map. A nullopt means that something could not be read, while empty data
 * stands for a member that is present. A link at the end of a path is not followed.
 */
#include "agent/launch_item_watch_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <system_error>

#include "base/string_extensions.h"
#include "base/utilities.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/file_descriptor.h"

#ifndef VELMORA_LAUNCH_ITEM_FOLDERS
// A build can define its own list in place of each of these four. splitPlaces cuts them at colons,
// so a path in them cannot contain one.
#define VELMORA_LAUNCH_ITEM_FOLDERS                                                                                   \
    "/etc/systemd/system:/usr/lib/systemd/system:/usr/local/lib/systemd/system:/etc/systemd/user:"                   \
    "/usr/lib/systemd/user:/etc/init.d:/etc/cron.d:/etc/cron.hourly:/etc/cron.daily:/etc/cron.weekly:"             \
    "/etc/cron.monthly:/etc/udev/rules.d"
#endif
#ifndef VELMORA_LAUNCH_ITEM_FILES
#define VELMORA_LAUNCH_ITEM_FILES "/etc/crontab:/etc/rc.local:/etc/ld.so.preload"
#endif
#ifndef VELMORA_LAUNCH_ITEM_AUTOSTART_FOLDERS
#define VELMORA_LAUNCH_ITEM_AUTOSTART_FOLDERS "/etc/xdg/autostart"
#endif
#ifndef VELMORA_LAUNCH_ITEM_ENABLEMENT_FOLDERS
#define VELMORA_LAUNCH_ITEM_ENABLEMENT_FOLDERS "/etc/systemd/system:/etc/systemd/user"
#endif

namespace {

std::vector<std::string> splitPlaces(const char* text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ':');)
        if (!item.empty()) out.push_back(item);
    return out;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string prefixed(const std::string& root, const std::string& path)
{
    // Trailing slashes go so that "/tmp/r/" and "/etc/crontab" join as "/tmp/r/etc/crontab". The
    // root "/" adds nothing, which avoids a double slash.
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r == "/" ? path : r + path;
}

// The folder's direct entries (hidden ones left out), as full paths; nullopt
// with the errno when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& path, int& error)
{
    // O_NOFOLLOW makes the open fail when the folder itself has been replaced by a link; links
    // higher up in the path are still followed.
    ns::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error = errno;
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) {
        error = errno;
        return std::nullopt;
    }
    (void)fd.release(); // the stream owns it now
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be zero beforehand.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        names.push_back(path == "/" ? "/" + std::string(entry->d_name) : path + "/" + entry->d_name);
    }
    // Saved before closedir, which may set errno itself. After a read error the names so far are
    // thrown away, since a partial list would make the rest look removed.
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        error = readError;
        return std::nullopt;
    }
    // readdir gives no particular order; sorting makes two listings of the same folder equal.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::vector<std::string>> listRowFolder(const std::string& path)
{
    int error = 0;
    auto names = listFolder(path, error);
    if (!names)
        KTLogError("Login Item monitor: error reading '%s' : %s", path.c_str(), std::strerror(error));
    return names;
}

// A desktop entry's text, read without following a link and only from a
// regular file of a sane size; nullopt for anything else.
std::optional<std::string> readEntryText(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer. The type is then
    // checked on the open descriptor, so the file checked is the file read.
    ns::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kVLLaunchItemLargestReadFile)
        return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
        // The file may grow after fstat, so the limit is applied again to what was really read.
        if (text.size() > kVLLaunchItemLargestReadFile) return std::nullopt;
    }
    return text;
}

std::string trimmedLine(std::string text)
{
    NSString::trimWhitespace(text);
    return text;
}

ns::Data launchItemDigestData(const std::vector<std::uint8_t>& bytes) { return ns::Data(bytes); }

} // namespace

std::string VLLaunchItemParentFolder(const std::string& path)
{
    const auto slash = path.rfind('/');
    // Both "/etc" and a bare name without a slash give "/"; "/etc/cron.d" gives "/etc".
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string VLLaunchItemLastComponent(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

VLLaunchItemPlaces VLLaunchItemPlaces::standard()
{
    VLLaunchItemPlaces places;
    places.folders = splitPlaces(VELMORA_LAUNCH_ITEM_FOLDERS);
    places.files = splitPlaces(VELMORA_LAUNCH_ITEM_FILES);
    places.autostartFolders = splitPlaces(VELMORA_LAUNCH_ITEM_AUTOSTART_FOLDERS);
    places.enablementFolders = splitPlaces(VELMORA_LAUNCH_ITEM_ENABLEMENT_FOLDERS);
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as if unset, and HOME must be absolute too. With
    // neither, the result is "/.config".
    if (config && config[0] == '/') {
        places.configHome = config;
    } else {
        const char* home = std::getenv("HOME");
        places.configHome = std::string(home && home[0] == '/' ? home : "") + "/.config";
    }
    return places;
}

VLLaunchItemPlaces VLLaunchItemPlaces::under(const std::string& root, const std::string& home)
{
    // Unlike standard(), this reads no environment variables, and home is taken as given, without
    // the root put before it.
    VLLaunchItemPlaces places;
    for (const auto& p : splitPlaces(VELMORA_LAUNCH_ITEM_FOLDERS)) places.folders.push_back(prefixed(root, p));
    for (const auto& p : splitPlaces(VELMORA_LAUNCH_ITEM_FILES)) places.files.push_back(prefixed(root, p));
    for (const auto& p : splitPlaces(VELMORA_LAUNCH_ITEM_AUTOSTART_FOLDERS))
        places.autostartFolders.push_back(prefixed(root, p));
    for (const auto& p : splitPlaces(VELMORA_LAUNCH_ITEM_ENABLEMENT_FOLDERS))
        places.enablementFolders.push_back(prefixed(root, p));
    places.configHome = home + "/.config";
    return places;
}

VLLaunchItemWatchTable VLLaunchItemWatchRows(const VLLaunchItemPlaces& places)
{
    VLLaunchItemWatchTable table;
    // One path has one row however often it is added: the last call decides the kind, while
    // enablementRoot stays set once any call has set it. Paths that are empty or relative get no
    // row.
    auto add = [&](const std::string& path, VLLaunchItemRowKind kind, bool enablementRoot) {
        if (path.empty() || path.front() != '/') return;
        VLLaunchItemRow& row = table[path];
        row.path = path;
        row.kind = kind;
        row.enablementRoot = row.enablementRoot || enablementRoot;
        row.interval = 1.0;
    };
    const std::set<std::string> roots(places.enablementFolders.begin(), places.enablementFolders.end());
    for (const auto& p : places.folders) add(p, VLLaunchItemRowKind::folder, roots.count(p) > 0);
    for (const auto& p : places.enablementFolders) add(p, VLLaunchItemRowKind::folder, true);
    for (const auto& p : places.files) add(p, VLLaunchItemRowKind::file, false);
    for (const auto& p : places.autostartFolders) add(p, VLLaunchItemRowKind::loginList, false);
    if (!places.configHome.empty()) {
        add(places.configHome + "/systemd/user", VLLaunchItemRowKind::folder, true);
        add(places.configHome + "/autostart", VLLaunchItemRowKind::loginList, false);
    }
    // Parent rows: the folder above each row, watched for the row's item.
    std::map<std::string, std::set<std::string>> parents;
    // The parents are collected before any parent row is added, so parent rows get no parents of
    // their own. The rows /etc/cron.d and /etc/crontab together give the one parent /etc with the
    // children "cron.d" and "crontab".
    for (const auto& [path, row] : table) parents[VLLaunchItemParentFolder(path)].insert(VLLaunchItemLastComponent(path));
    for (const auto& [path, names] : parents) {
        VLLaunchItemRow& row = table[path];
        // An empty path marks a row that table[path] has just made. A folder that is already
        // watched for itself keeps its kind and interval and only gains the children.
        if (row.path.empty()) {
            row.path = path;
            row.kind = VLLaunchItemRowKind::parent;
            row.interval = 0;
        }
        row.children.assign(names.begin(), names.end());
    }
    return table;
}

bool VLLaunchItemIsEnablementName(const std::string& name)
{
    // The lengths 6 and 9 are those of the suffixes, so a bare ".wants" or ".requires" does not
    // count, while "multi-user.target.wants" does.
    return (endsWith(name, ".wants") && name.size() > 6) || (endsWith(name, ".requires") && name.size() > 9);
}

VLLaunchItemRow VLLaunchItemEnablementRow(const std::string& path)
{
    // For folders that VLLaunchItemEnablementChildren finds; VLLaunchItemWatchRows makes no rows
    // of this kind, as it works from the configured paths without looking at the disk.
    VLLaunchItemRow row;
    row.path = path;
    row.kind = VLLaunchItemRowKind::enablement;
    row.interval = 1.0;
    return row;
}

std::vector<std::string> VLLaunchItemEnablementChildren(const std::string& root)
{
    int error = 0;
    std::vector<std::string> out;
    const auto names = listFolder(root, error);
    // A root that cannot be listed gives the same empty result as one without such folders, and
    // nothing is logged here.
    if (!names) return out;
    for (const auto& path : *names) {
        struct stat st {};
        // lstat keeps out a link with a fitting name, even when it points to a folder.
        if (VLLaunchItemIsEnablementName(VLLaunchItemLastComponent(path)) && ::lstat(path.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            out.push_back(path);
    }
    return out;
}

// An entry counts as enabled unless a line in its main group switches it off, so an empty text is
// enabled. The first such line settles it: a later "Hidden=false" does not undo "Hidden=true".
bool VLAutostartEntryIsEnabled(const std::string& text)
{
    std::istringstream in(text);
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
        line = trimmedLine(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Each group header decides anew, so a Hidden key in another group, such as a desktop
            // action, has no effect.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmedLine(line.substr(0, equals));
        const std::string value = trimmedLine(line.substr(equals + 1));
        // The comparison is exact, so "True" or "1" does not hide the entry.
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

// An empty list says that the row has no members now, which a comparison turns into removals;
// nullopt says that the members could not be learned. Callers have to keep the two apart.
std::optional<std::vector<std::string>> VLLaunchItemRowMembers(const VLLaunchItemRow& row)
{
    switch (row.kind) {
    case VLLaunchItemRowKind::folder:
    case VLLaunchItemRowKind::enablement:
        return listRowFolder(row.path);
    case VLLaunchItemRowKind::file: {
        struct stat st {};
        if (::lstat(row.path.c_str(), &st) == 0) return std::vector<std::string>{row.path};
        // A missing file, or a missing folder above it, is an ordinary state and not an error: the
        // row simply has no member.
        if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
        KTLogError("Login Item monitor: error reading '%s' : %s", row.path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    case VLLaunchItemRowKind::loginList: {
        auto names = listRowFolder(row.path);
        if (!names) return std::nullopt;
        std::vector<std::string> enabled;
        for (const auto& path : *names) {
            if (!endsWith(path, ".desktop")) continue;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                enabled.push_back(path); // never followed: counted as an entry, known by its target text
                continue;
            }
            const auto text = readEntryText(path);
            // A disabled entry is not a member, so switching one off looks like a removal in
            // VLLaunchItemCompare and switching it on like an addition. An entry whose text cannot
            // be read is left out as well.
            if (text && VLAutostartEntryIsEnabled(*text)) enabled.push_back(path);
        }
        return enabled;
    }
    case VLLaunchItemRowKind::parent: {
        int error = 0;
        auto names = listFolder(row.path, error);
        if (!names) {
            KTLogError("Login Item monitor: error reading '%s' : %s", row.path.c_str(), std::strerror(error));
            // Unlike the other kinds, a parent row that cannot be listed answers with an empty
            // list: none of its children is seen as present.
            return std::vector<std::string>{};
        }
        const std::set<std::string> wanted(row.children.begin(), row.children.end());
        std::vector<std::string> present;
        for (const auto& path : *names)
            if (wanted.count(VLLaunchItemLastComponent(path))) present.push_back(path);
        // Hidden children ("." names) are not listed above; look them up.
        for (const auto& name : row.children) {
            if (name.empty() || name.front() != '.') continue;
            // The root is handled apart so that the path starts with one slash. The hidden
            // children follow the visible ones, so the list as a whole is not sorted.
            const std::string path = (row.path == "/" ? "" : row.path) + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) present.push_back(path);
        }
        return present;
    }
    }
    // Reached only when kind holds a value outside the enumeration.
    return std::nullopt;
}

// The result is a digest for a regular file or a link, empty data for a member that has no
// contents to read, and nullopt when reading failed.
std::optional<ns::Data> VLLaunchItemMemberFingerprint(const std::string& path)
{
    ns::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        // Kept now because the lstat below can overwrite errno. O_NOFOLLOW reports a link as
        // ELOOP, so this failure is the normal way in for links.
        const int error = errno;
        struct stat st {};
        if ((error == ELOOP || error == EACCES || error == EPERM) && ::lstat(path.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            // The recorded size can be 0 or out of date if the link is replaced in between, hence
            // the 256 spare bytes. readlink writes no terminator, so its result sets the length.
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n >= 0) {
                target.resize(static_cast<std::size_t>(n));
                // A link is known by the text of its target: pointing it elsewhere is a change,
                // while new contents in the target file are not. The prefix sets it apart from a
                // file that holds just that path.
                return launchItemDigestData(crypto::digest(crypto::Algorithm::sha256, "link\n" + target));
            }
        }
        if (error == ENXIO || error == ENODEV) return ns::Data(); // a socket or device: present, not read
        KTLogWarning("Login Item monitor: item '%s' coordinated read failed with: %s", path.c_str(),
                     std::strerror(error));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        KTLogWarning("Login Item monitor: item '%s' coordinated read failed with: %s", path.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    // Folders and pipes do open, but only their presence counts: a file added inside a subfolder
    // does not change the subfolder's fingerprint.
    if (!S_ISREG(st.st_mode)) return ns::Data();
    // A file over the limit is known by its size and modification time and is not read, so a new
    // time alone counts as a change here, which it does not for smaller files.
    if (static_cast<std::uint64_t>(st.st_size) > kVLLaunchItemLargestReadFile) {
        const std::string stamp = "large\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtim.tv_sec) +
                                  "." + std::to_string(st.st_mtim.tv_nsec);
        return launchItemDigestData(crypto::digest(crypto::Algorithm::sha256, stamp));
    }
    std::error_code ec;
    auto digest = crypto::digest_fd(crypto::Algorithm::sha256, fd.get(), ec);
    if (!digest) {
        KTLogWarning("Login Item monitor: item '%s' coordinated read failed with: %s", path.c_str(),
                     ec.message().c_str());
        return std::nullopt;
    }
    return launchItemDigestData(*digest);
}

ns::Dict VLLaunchItemFingerprint(const std::vector<std::string>& members)
{
    ns::Dict fingerprint;
    // Empty data still makes an entry, but a failed fingerprint makes none, and
    // VLLaunchItemCompare then treats that member as absent.
    for (const auto& member : members)
        if (auto data = VLLaunchItemMemberFingerprint(member)) fingerprint.set(member, ns::Value(std::move(*data)));
    return fingerprint;
}

VLLaunchItemDifference VLLaunchItemCompare(const ns::Dict& stored, const ns::Dict& fresh)
{
    // Stored {a:1, b:2} against fresh {b:3, c:4} gives a as removed, b as changed and c as added.
    // With nothing stored, every fresh member counts as added.
    VLLaunchItemDifference difference;
    for (const auto& [member, data] : stored) {
        const ns::Value* now = fresh.find(member);
        if (!now)
            difference.removed.push_back(member);
        else if (!(*now == data))
            difference.changed.push_back(member);
    }
    for (const auto& [member, data] : fresh)
        if (!stored.contains(member)) difference.added.push_back(member);
    return difference;
}
