/*
 * Moves a bundle into a user's Trash on the file system the bundle already lies on, as an item
 * under files/ and a matching .trashinfo record under info/. loginctl tells which user is active
 * on seat0, and the account lookup turns that ID into the owner, group and home that the move
 * needs. The move holds the parent folder, the bundle and the Trash folders as open descriptors
 * and names entries relative to them. The record is written before the rename and removed if the
 * rename fails; ownership passes to the user only after the item has arrived.
 */
#include "appframework/trash.h"
#include "platform/foundation/file_descriptor.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <vector>

#include "appframework/install_file_operations.h"
#include "base/utilities.h"
#include "platform/launchd/service_management.h"
#include "platform/volumes/mount_table.h"

namespace {

constexpr char kLoginctl[] = "/usr/bin/loginctl";

using Fd = ns::FileDescriptor;

// The line feed that ends the tool's output would otherwise fail both isSessionName and the
// end-of-number check in KTConsoleUserID.
std::string trimmedToolOutput(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The name becomes an argument of the second loginctl call, so it is limited to 1 to 64 ASCII
// letters, digits, "_" and "-". An empty answer ends the lookup here.
bool isSessionName(const std::string& s)
{
    if (s.empty() || s.size() > 64) {
        return false;
    }
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

// The folder name in parentFd, made when missing and then given to the
// user; an existing one must not be a link and, when userOwned, must be the
// user's. The mode applies only to a folder made here.
Fd trashFolder(int parentFd, const char* name, const KTConsoleUser& user, mode_t mode, bool userOwned)
{
    // Made private at first; the final mode is set only once the user owns it. Whether mkdirat
    // succeeded also decides below between giving the folder away and merely checking it.
    const bool made = ::mkdirat(parentFd, name, 0700) == 0;
    if (!made && errno != EEXIST) {
        return Fd();
    }
    Fd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return Fd();
    }
    if (made) {
        // The descriptor names the folder just made (or one the user put in
        // its place, which is theirs already): giving it away cannot reach
        // anything else.
        if (::fchown(fd.get(), user.uid, user.gid) != 0 || ::fchmod(fd.get(), mode) != 0) {
            return Fd();
        }
        return fd;
    }
    // Checked on the open descriptor, so the folder examined is the one later calls work in.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || (userOwned && st.st_uid != user.uid)) {
        return Fd();
    }
    return fd;
}

// Item and record share one name, so a leftover record alone also blocks it. Links are not
// followed, so a dangling link counts as taken.
bool nameTaken(int filesFd, int infoFd, const std::string& name)
{
    struct stat st {};
    return ::fstatat(filesFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
           ::fstatat(infoFd, (name + ".trashinfo").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Works byte by byte: a blank becomes %20 and a UTF-8 "é" becomes %C3%A9, while "/" stays as the
// separator.
std::string percentEncodedPath(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        // Where char is signed, a byte above 0x7F would be negative and index outside hex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string deletionDate(std::chrono::system_clock::time_point now)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    return buffer;
}

// Writes info/<name>.trashinfo, new and owned by the user.
bool writeTrashInfo(int infoFd, const std::string& name, const std::string& originalPath, const KTConsoleUser& user,
                    std::chrono::system_clock::time_point now)
{
    const std::string file = name + ".trashinfo";
    // O_EXCL makes this creation the claim on the name: of two moves choosing the same one, only
    // one gets past it.
    Fd fd(::openat(infoFd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return false;
    }
    const std::string text = KTTrashInfoText(originalPath, now);
    // A short write counts as failure, and the partial record is then removed.
    const bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fchown(fd.get(), user.uid, user.gid) == 0;
    if (!ok) {
        ::unlinkat(infoFd, file.c_str(), 0);
    }
    return ok;
}

std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

} // namespace

std::optional<uid_t> KTConsoleUserID()
{
    std::string session;
    if (launchd::runJobTool(kLoginctl, {"show-seat", "seat0", "-p", "ActiveSession", "--value"}, &session) != 0) {
        return std::nullopt;
    }
    session = trimmedToolOutput(session);
    if (!isSessionName(session)) {
        return std::nullopt;
    }
    std::string user;
    if (launchd::runJobTool(kLoginctl, {"show-session", session, "-p", "User", "--value"}, &user) != 0) {
        return std::nullopt;
    }
    user = trimmedToolOutput(user);
    char* end = nullptr;
    // strtoul reports overflow only through errno, so an older value must be cleared first.
    errno = 0;
    const unsigned long uid = std::strtoul(user.c_str(), &end, 10);
    // Empty text would otherwise parse as 0, which is root. The limit leaves out 0xFFFFFFFF, which
    // as a uid_t is -1 and tells chown to keep the owner.
    if (user.empty() || errno != 0 || !end || *end != '\0' || uid > 0xFFFFFFFEul) {
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

std::optional<KTConsoleUser> KTAccountForUser(uid_t uid)
{
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is no error to getpwuid_r: it returns 0 and leaves found null.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    KTConsoleUser user;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    // Without an absolute home the field stays empty, and KTMoveToTrash then uses the volume's own
    // Trash folder.
    if (found->pw_dir && found->pw_dir[0] == '/') {
        user.home = found->pw_dir;
    }
    return user;
}

std::string KTTrashTimeText(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Hours 0 and 12 both read 12, so 00:05:09 gives "12.05.09 AM" and 13:05:09 gives "1.05.09
    // PM".
    const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char time[32];
    std::snprintf(time, sizeof time, "%d.%02d.%02d %s", hour, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
    return time;
}

std::string KTTrashInfoText(const std::string& originalPath, std::chrono::system_clock::time_point now)
{
    // Encoding keeps the record to its lines: a line feed in a file name becomes %0A.
    return "[Trash Info]\nPath=" + percentEncodedPath(originalPath) + "\nDeletionDate=" + deletionDate(now) + "\n";
}

std::string KTTrashCollisionName(const std::string& name, std::chrono::system_clock::time_point when)
{
    const std::string time = KTTrashTimeText(when);
    const auto dot = name.find_last_of('.');
    // "Velmora.app" becomes "Velmora 1.05.09 PM.app"; a name whose only dot comes first, like
    // ".hidden", gets the time at its end.
    if (dot == std::string::npos || dot == 0) {
        return name + " " + time;
    }
    return name.substr(0, dot) + " " + time + name.substr(dot);
}

KTTrashResult KTMoveToTrash(const std::string& bundlePath, const KTConsoleUser& user,
                            std::chrono::system_clock::time_point now)
{
    KTTrashResult result;
    if (bundlePath.empty() || bundlePath.front() != '/' || bundlePath == "/") {
        return result;
    }
    // A path ending in "/" leaves this empty and is refused below.
    const std::string name = bundlePath.substr(bundlePath.find_last_of('/') + 1);
    Fd parent(::open(parentOf(bundlePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent || name.empty()) {
        return result;
    }
    // O_NONBLOCK keeps a FIFO of this name from blocking the open; the type check then admits only
    // folders and regular files.
    Fd bundle(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat bundleStat {};
    if (!bundle || ::fstat(bundle.get(), &bundleStat) != 0 ||
        !(S_ISDIR(bundleStat.st_mode) || S_ISREG(bundleStat.st_mode))) {
        return result;
    }

    std::error_code ec;
    const auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
    const auto located = ec ? std::nullopt : table.locate(bundlePath, ec);
    if (!located) {
        return result;
    }
    const std::string volumeRoot = located->mount.mount_point;

    struct stat homeStat {};
    // A rename cannot cross file systems, so the home Trash serves only when home and bundle share
    // a device.
    const bool homeOnVolume = !user.home.empty() && ::stat(user.home.c_str(), &homeStat) == 0 &&
                              homeStat.st_dev == bundleStat.st_dev;

    Fd files;
    Fd info;
    if (homeOnVolume) {
        Fd home(::open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!home || ::fstat(home.get(), &st) != 0 || st.st_uid != user.uid) {
            result.outcome = KTTrashOutcome::trashUnusable;
            return result;
        }
        // An existing .local or share may have another owner; Trash and the folders inside it must
        // be the user's.
        Fd local = trashFolder(home.get(), ".local", user, 0755, false);
        Fd share = local ? trashFolder(local.get(), "share", user, 0755, false) : Fd();
        Fd trash = share ? trashFolder(share.get(), "Trash", user, 0700, true) : Fd();
        if (trash) {
            files = trashFolder(trash.get(), "files", user, 0700, true);
            info = trashFolder(trash.get(), "info", user, 0700, true);
        }
    } else if (volumeRoot == "/") {
        return result; // the root file system, with the home elsewhere: not moved
    } else {
        Fd top(::open(volumeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const std::string userTrash = ".Trash-" + std::to_string(user.uid);
        Fd trash = top ? trashFolder(top.get(), userTrash.c_str(), user, 0700, true) : Fd();
        if (trash) {
            files = trashFolder(trash.get(), "files", user, 0700, true);
            info = trashFolder(trash.get(), "info", user, 0700, true);
        }
    }
    if (!files || !info) {
        result.outcome = KTTrashOutcome::trashUnusable;
        return result;
    }

    std::string target = name;
    // The time is tried once, so a second clash within the same second ends as nameTaken.
    if (nameTaken(files.get(), info.get(), target)) {
        target = KTTrashCollisionName(name, now);
        if (nameTaken(files.get(), info.get(), target)) {
            result.outcome = KTTrashOutcome::nameTaken;
            return result;
        }
    }
    if (!writeTrashInfo(info.get(), target, bundlePath, user, now)) {
        result.outcome = KTTrashOutcome::nameTaken;
        return result;
    }
    // A plain rename could replace an item that appeared since the nameTaken check;
    // RENAME_NOREPLACE fails instead.
    if (::renameat2(parent.get(), name.c_str(), files.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
        // Logged before the unlinkat below, which may change errno.
        KTLogWarning("could not move %s to the Trash: %s", bundlePath.c_str(), strerror(errno));
        ::unlinkat(info.get(), (target + ".trashinfo").c_str(), 0);
        result.outcome = KTTrashOutcome::moveFailed;
        return result;
    }
    // The descriptor still names the bundle, now in the Trash. Its folders
    // were root's and writable by nobody else until now, so their entries
    // are the bundle's own; they go to the user children first.
    if (S_ISDIR(bundleStat.st_mode)) {
        KT::install_fs::chownTree(bundle.get(), user.uid, user.gid);
    }
    // The result does not alter the outcome, as the bundle has already moved.
    [[maybe_unused]] int rc = ::fchown(bundle.get(), user.uid, user.gid);
    result.outcome = KTTrashOutcome::moved;
    // Rebuilt as text, so it must match the folders opened above: user 1000 on /mnt/data gives
    // /mnt/data/.Trash-1000/files/ and the target name.
    result.destination = (homeOnVolume ? user.home + "/.local/share/Trash/files/"
                                       : volumeRoot + "/.Trash-" + std::to_string(user.uid) + "/files/") +
                         target;
    return result;
}
