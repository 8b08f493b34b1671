// The walk of the item search: one listing per folder through its
// descriptor, statx of each entry relative to it without following a link,
// subfolders opened the same way (O_NOFOLLOW, checked to be the folder that
// was listed), never into another mount.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "base/filesystem.h"
#include "base/u8string.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "search/item_search_controller.h"
#include "search/url_state.h"

namespace fs = kestrune::filesystem::v1;

namespace {

// Asks for just the fields that valuesOf reads. A filesystem may still leave some out, so valuesOf
// checks stx_mask before it uses the link count or a time.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_ATIME |
                                STATX_MTIME | STATX_BTIME | STATX_NLINK;

// Seconds and nanoseconds become one double: 10 s and 500000000 ns give 10.5. A double cannot hold
// a present-day time to the nanosecond, so valuesOf also keeps the raw modification time for exact
// comparison.
ns::Date dateOf(const struct statx_timestamp& t)
{
    return ns::Date::fromUnixTime(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9);
}

VLItemValues valuesOf(const struct statx& st)
{
    VLItemValues v;
    v.readable = true;
    const mode_t type = st.stx_mode & S_IFMT;
    v.isDirectory = type == S_IFDIR;
    v.isRegular = type == S_IFREG;
    v.isSymbolicLink = type == S_IFLNK;
    v.size = st.stx_size;
    v.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    v.inode = st.stx_ino;
    v.owner = st.stx_uid;
    // An unknown link count is taken as 2, so that the walk checks the file against fileIDs
    // instead of assuming it has a single name.
    v.links = (st.stx_mask & STATX_NLINK) ? st.stx_nlink : 2;
    // A time the filesystem did not supply stays unset, which lets the match code fall back to
    // another date.
    if (st.stx_mask & STATX_BTIME) v.creationDate = dateOf(st.stx_btime);
    if (st.stx_mask & STATX_MTIME) v.modificationDate = dateOf(st.stx_mtime);
    if (st.stx_mask & STATX_ATIME) v.accessDate = dateOf(st.stx_atime);
    v.mtimeSeconds = st.stx_mtime.tv_sec;
    v.mtimeNanoseconds = st.stx_mtime.tv_nsec;
    return v;
}

// Looks name up relative to the open folder, so a renamed parent path does not matter. On failure
// values is reset and error holds errno; on success error is left untouched.
bool readValues(int folder, const char* name, VLItemValues& values, int& error)
{
    struct statx st {};
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) != 0) {
        error = errno;
        values = VLItemValues{};
        return false;
    }
    values = valuesOf(st);
    return true;
}

// A name equal to the suffix also counts. The length is compared first because the subtraction
// would otherwise wrap and substr would throw.
bool endsWith(std::string_view name, std::string_view suffix)
{
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Gives "/usr" for "/" and "usr", and "/home/a" for "/home" and "a". The folder must not end in a
// slash otherwise, which searchURLInBackground ensures for the root.
std::string joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The item as a suite path (bytes kept); nullopt for a name that is not
// UTF-8, which the suite's paths and property lists cannot carry.
std::optional<fs::path> suitePath(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::path_from_native(path, ec);
    if (ec) return std::nullopt;
    return p;
}

bool validText(const std::string& text)
{
    return suitePath(text).has_value();
}

ns::Error errorFor(int code, const std::string& path, std::string description = {})
{
    ns::Dict info{{ns::NSFilePathErrorKey, path}};
    if (!description.empty()) info.set(ns::NSLocalizedDescriptionKey, description);
    return ns::Error::posix(code, info);
}

// Returns 0 both when the filesystem cannot fold case and when the flags cannot be read; the
// caller then keeps the answer found for the whole mount.
unsigned folderFlags(int fd, std::uint64_t fsType)
{
    if (!VLFileSystemMayFoldCase(fsType)) return 0;
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? static_cast<unsigned>(flags) : 0;
}

// A file of the folder that reaches the search's test.
struct TestedFile {
    std::string name;
    std::string path;
    VLItemValues values;
};

// How many files the test is given at a time to prepare.
constexpr std::size_t kTestedRun = 128;

// Device and inode are those seen while listing; after opening the folder they are compared again
// to detect a replacement.
struct Subfolder {
    std::string name;
    std::uint64_t device;
    std::uint64_t inode;
};

// Walks depth first by recursion. All levels share one state, so each level must put back
// currentItem and dirLevel before it returns to its parent.
class Walk {
public:
    Walk(VLItemSearchController& search, VLURLState& state) : search_(search), state_(state) {}

    // One folder, open as fd (taken over), listed and then its subfolders.
    void searchURL(int fd, const VLItemValues& folderValues);

private:
    VLItemSearchController& search_;
    VLURLState& state_;
};

// Expects state_.currentItem to be the path of fd. The descriptor is closed on every return path
// here, so the caller must not close it.
void Walk::searchURL(int fd, const VLItemValues& folderValues)
{
    // A copy is needed because the descent below overwrites currentItem with each subfolder's
    // path.
    const std::string folderPath = state_.currentItem;
    // On success the stream owns fd and closedir closes it; on failure fd is still ours, and errno
    // is saved before close can change it.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        vl_search_trace(0, 1, "Enum: %s", errorFor(error, folderPath).description());
        return;
    }
    // Borrowed from the stream, so it is valid until closedir and is never closed by itself.
    const int dfd = ::dirfd(dir);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart.
        // After a failure the names read so far are still searched.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) vl_search_trace(0, 1, "Enum: %s", errorFor(errno, folderPath).description());
            break;
        }
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        names.emplace_back(n);
    }
    // Returns before dirLevel is raised, so there is nothing to restore.
    if (names.empty()) {
        vl_search_trace(0, 6, "Empty: '%s'", folderPath);
        ::closedir(dir);
        return;
    }

    // Worked out at level 0 alone, so the volume rule applies to direct children of the search
    // root. A failed check counts as not a volume.
    bool rootIsVolume = false;
    if (state_.dirLevel == 0) {
        std::error_code ec;
        if (auto p = suitePath(folderPath)) {
            rootIsVolume = fs::is_mount_point(*p, ec);
            if (ec) {
                vl_search_trace(0, 1, "is_mountpoint: '%s' -- %s", folderPath, ec.message());
                rootIsVolume = false;
            }
        }
    }
    // Case folding can be set per folder, so it is read for each one: on a case-sensitive mount, a
    // folder with the fold flag is still compared without regard to case.
    const bool caseSensitive = state_.caseSensitive && (folderFlags(dfd, state_.fsType) & vl_casefold_flag) == 0;

    state_.dirLevel += 1;
    std::vector<ns::Dict> results;
    // Gives holders of the state access to this folder's results before delivery. It points to a
    // local vector and must be cleared before that is moved away.
    state_.pendingResults = &results;
    std::vector<Subfolder> subfolders;
    std::vector<TestedFile> tested;
    const unsigned opts = state_.opts;
    for (const std::string& name : names) {
        if (search_.cancelled()) {
            state_.err = ECANCELED;
            vl_search_trace(0, 7, "canceled: %s", state_.rootItem);
            break;
        }
        const std::string path = joined(folderPath, name);
        VLItemValues values;
        int error = 0;
        // An entry may vanish between listing and statx; that is traced and the other entries go
        // on, without telling the delegate.
        if (!readValues(dfd, name.c_str(), values, error)) {
            vl_search_trace(0, 1, "res err: '%s' -- %s", path, errorFor(error, path).description());
            continue;
        }
        if (values.isSymbolicLink) continue;
        // Items met before are met once. A file counts as met only once it
        // reaches the test: a hard link the rules leave alone (a hidden
        // one) must not hide the other names of the file.
        if (values.isDirectory && !state_.fileIDs.insert(VLFileKey{values.device, values.inode}).second) continue;
        if (rootIsVolume && state_.rules.ignoredBelowVolumeRoot(name)) {
            vl_search_trace(vl_trace_tnscan_ignored, 7, "%s", path);
            continue;
        }
        // With both options set, a hidden trash folder is let through while other dot names are
        // still dropped.
        if ((opts & vl_search_skip_hidden) && name[0] == '.' &&
            !((opts & vl_search_enter_trash) && VLIsTrashFolderName(name)))
            continue;
        if (endsWith(name, ".lproj")) {
            vl_search_trace(vl_trace_tnscan_ignored, 7, "%s", path);
            continue;
        }
        std::optional<fs::path> item;
        if (values.isDirectory) {
            item = suitePath(path);
            std::error_code ec;
            const bool mount = item && fs::is_mount_point(*item, ec);
            if (ec) vl_search_trace(0, 1, "is_mountpoint: '%s' -- %s", path, ec.message());
            // A folder on another device is another mount, whatever the
            // kernel's mount-root mark says (a name that is not UTF-8 is
            // judged by that alone).
            if (mount || values.device != folderValues.device) {
                vl_search_trace(vl_trace_tnscan_ignored, 7, "mount: %s", path);
                continue;
            }
            if (item && fs::is_package(*item, ec)) continue;
        }
        // Compared by device and inode, so a swap file is recognised under whatever name it is
        // met.
        if (values.isRegular && state_.rules.isSwapFile(values.device, values.inode)) {
            vl_search_trace(vl_trace_tnscan_ignored, 7, "%s", path);
            continue;
        }
        if (values.isDirectory) {
            if (state_.rules.isSupportFolder(path, caseSensitive)) {
                vl_search_trace(vl_trace_tnscan_ignored, 7, "%s", path);
                continue;
            }
            if (endsWith(name, ".framework") || endsWith(name, ".dictionary")) {
                vl_search_trace(vl_trace_tnscan_ignored, 7, "bundle: %s", path);
                continue;
            }
            if (vl_names_equal(name, ".indelible-info", false)) continue;
            if (state_.rules.isSystemFolder(path, caseSensitive)) {
                vl_search_trace(vl_trace_tnscan_ignored, 7, "%s", path);
                continue;
            }
            // Only noted here: the descent waits until this folder's own files have been tested
            // and their results handed over.
            subfolders.push_back({name, values.device, values.inode});
            continue;
        }
        if (name == ".DS_Store" || endsWith(name, "-shm") || endsWith(name, "-wal")) continue;
        // Only regular files are tested: a FIFO or a device is never read.
        if (!values.isRegular) continue;
        // A folder with such a name is still entered, but its files end here too, since their
        // paths contain the same bytes.
        if (!validText(path)) {
            vl_search_trace(vl_trace_tnscan_ignored, 7, "not UTF-8: %s", path);
            continue;
        }
        // A file of one name cannot be met again.
        if (values.links > 1 && !state_.fileIDs.insert(VLFileKey{values.device, values.inode}).second) continue;
        tested.push_back({name, path, values});
    }
    // The files are tested in the order they were listed, a run at a time:
    // the test may first read what it needs of a run's files at once.
    for (std::size_t at = 0; at < tested.size() && state_.err != ECANCELED; at += kTestedRun) {
        // The entries point into tested, which must not grow or be reordered while a run is in
        // use.
        std::vector<VLEntry> run;
        for (std::size_t i = at; i < std::min(tested.size(), at + kTestedRun); ++i)
            run.push_back(VLEntry{dfd, tested[i].name, tested[i].path, &tested[i].values});
        if (state_.urlPrepare) state_.urlPrepare(run, state_);
        for (const VLEntry& entry : run) {
            // Building a result uses up secondaryMatchInfo. Without a match it is cleared here, or
            // one file's details would end up in the result of the next match.
            if (state_.urlMatch && state_.urlMatch(entry, state_))
                results.push_back(VLSearchResultItemForURL(entry.path, *entry.values, state_));
            else
                state_.secondaryMatchInfo = ns::Dict{};
            // Checked after the file has been handled, so a match just found is still delivered.
            if (search_.cancelled()) {
                state_.err = ECANCELED;
                vl_search_trace(0, 7, "canceled: %s", state_.rootItem);
                break;
            }
        }
    }
    state_.pendingResults = nullptr;
    search_.addResults(std::move(results));

    // err only tells this level to skip its subfolders. It can be reset because the parent levels
    // ask cancelled() themselves before their next subfolder.
    if (state_.err == ECANCELED) {
        state_.err = 0;
    } else {
        for (const Subfolder& sub : subfolders) {
            if (search_.cancelled()) {
                vl_search_trace(0, 7, "canceled: %s", state_.rootItem);
                break;
            }
            const std::string path = joined(folderPath, sub.name);
            // Opened relative to the parent, which therefore stays open during the descent: open
            // descriptors grow with depth, not with the number of folders. A link put in the
            // folder's place makes the open fail.
            const int child = ::openat(dfd, sub.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            VLItemValues childValues;
            int error = 0;
            if (child < 0) {
                error = errno;
            } else {
                struct statx st {};
                // The empty path asks about the opened descriptor itself, so the comparison
                // concerns the very folder that will be read.
                if (::statx(child, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) != 0)
                    error = errno;
                else if (childValues = valuesOf(st); childValues.device != sub.device || childValues.inode != sub.inode)
                    error = ESTALE; // replaced since it was listed
            }
            if (error != 0) {
                if (child >= 0) ::close(child);
                const ns::Error e = errorFor(error, path);
                vl_search_trace(0, 1, "Resource fail: '%s', %s", path, e.description());
                // One subfolder that cannot be opened is reported, and the walk goes on with its
                // siblings.
                search_.notifyDelegateWithError(e);
                continue;
            }
            // Must be set before the call, which reads its path from here and takes over child.
            state_.currentItem = path;
            searchURL(child, childValues);
        }
    }
    state_.currentItem = folderPath;
    state_.dirLevel -= 1;
    ::closedir(dir);
}

// Also fills in fsType, which folderFlags needs later. If fstatfs fails, fsType is left as it was
// and names count as case-sensitive.
bool rootCaseSensitive(int fd, const std::string& root, const VLItemSearchController& search, std::uint64_t& fsType)
{
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0) return true;
    // Going through 32 bits avoids sign extension where the field is a signed int: 0x90000000
    // stays that value instead of becoming 0xFFFFFFFF90000000.
    fsType = static_cast<std::uint64_t>(static_cast<std::uint32_t>(sf.f_type));
    bool hfsx = false;
    // The type number alone does not settle case for this filesystem, so the mounted media is
    // asked; without a provider or a known mount, hfsx stays false.
    if (fsType == vl_fs_hfsplus) {
        // The disk model read the volume's signature.
        std::error_code ec;
        if (auto p = suitePath(root); p && search.mediaProvider()) {
            const fs::path mount = fs::mount_point(*p, ec);
            if (!ec)
                if (auto media = search.mediaProvider()->mediaMountedAtPath(mount.string().str()))
                    hfsx = media->isCaseSensitive();
        }
    }
    return VLNamesAreCaseSensitive(fsType, hfsx, 0);
}

} // namespace

// Runs the whole search on the calling thread. Completion is posted after success, a bad root,
// cancelling or a caught exception, so a delegate can rely on it to end its wait.
void VLItemSearchByURL::searchURLInBackground(const std::shared_ptr<VLURLState>& statePtr)
{
    VLURLState& state = *statePtr;
    const auto began = std::chrono::steady_clock::now();
    state.secondaryMatchInfo = ns::Dict{};
    notifyDelegateOfStart();
    if (cancelled()) {
        notifyDelegateOfCompletion();
        return;
    }
    try {
        // Trailing slashes are removed so that joined builds proper paths: "/home/" becomes
        // "/home", while "/" stays.
        state.rootItem = searchPath();
        while (state.rootItem.size() > 1 && state.rootItem.back() == '/') state.rootItem.pop_back();
        state.currentItem = state.rootItem;
        state.rules = VLSearchRules::forRoot(state.rootItem, state.opts, ruleSources());

        struct statx st {};
        int fd = -1;
        int error = 0;
        if (state.rootItem.empty() || state.rootItem.front() != '/')
            error = EINVAL;
        else if (::statx(AT_FDCWD, state.rootItem.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kStatxMask,
                         &st) != 0)
            error = errno;
        if (error != 0) {
            cancel();
            const ns::Error e = errorFor(error, state.rootItem);
            notifyDelegateWithError(e);
            vl_search_trace(0, 1, "Resource fail: '%s', %s", state.rootItem, e.description());
        } else if ((st.stx_mode & S_IFMT) != S_IFDIR) {
            // A symbolic link to a folder also lands here, because the statx above describes the
            // link and not its target.
            cancel();
            notifyDelegateWithError(errorFor(ENOTDIR, state.rootItem, "Search requires a folder."));
            vl_search_trace(0, 1, "Root is not a dir: '%s'", state.rootItem);
        } else {
            const VLItemValues rootValues = valuesOf(st);
            // The root may be replaced between statx and open, so the opened folder must have the
            // same device and inode as the one examined.
            fd = ::open(state.rootItem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct statx opened {};
            if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxMask, &opened) != 0 ||
                valuesOf(opened).inode != rootValues.inode || valuesOf(opened).device != rootValues.device) {
                // If open failed, the statx after it was not evaluated, so errno still belongs to
                // open.
                const int openError = fd < 0 ? errno : ESTALE;
                if (fd >= 0) ::close(fd);
                cancel();
                const ns::Error e = errorFor(openError, state.rootItem);
                notifyDelegateWithError(e);
                vl_search_trace(0, 1, "Resource fail: '%s', %s", state.rootItem, e.description());
            } else {
                state.caseSensitive = rootCaseSensitive(fd, state.rootItem, *this, state.fsType);
                // The root counts as met, so an entry with the same identity is not walked again.
                state.fileIDs.insert(VLFileKey{rootValues.device, rootValues.inode});
                Walk walk(*this, state);
                // Takes over fd, so there is no close here.
                walk.searchURL(fd, rootValues);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        vl_search_trace(0, 7, "%s search completed in %.4f seconds", state.sname, seconds);
    } catch (const std::exception& e) {
        // The delegate gets no error for this, just the completion below; results posted earlier
        // stand.
        vl_search_trace(0, 1, "search exception: %s : %s", e.what(), "");
    }
    notifyDelegateOfCompletion();
}
