/*
 * Works out which paths a scanner should be given for a volume. VLCopySetScanPathsForMedia picks
 * the case; for the running system's volume it gathers the mount table and the removable mount
 * points and passes them to VLSystemVolumeScanPaths, which combines them with the areas it finds
 * on disk. Nothing is kept between calls, so each result reflects the mounts and folders of that
 * moment. An empty result is a normal answer: there is nothing to scan.
 */
#include "tasks/operations/scan_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/filesystem.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "platform/volumes/mount_table.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace fs = kestrune::filesystem::v1;

namespace {

std::string join(const std::string& folder, const char* name)
{
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// lstat does not follow a link in the last component, so a /home that is a link to /data/home is
// not a folder here.
bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the order of `paths` and accepts whatever exists there, be it folder, file or link; a link
// counts even when its target is gone.
void appendPresent(std::vector<std::string>& out, const std::vector<std::string>& paths)
{
    struct stat st {};
    for (const auto& p : paths)
        if (::lstat(p.c_str(), &st) == 0) out.push_back(p);
}

bool insideAny(const std::string& path, const std::vector<std::string>& folders)
{
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& f) { return volumes::path_has_prefix(path, f); });
}

bool listed(const std::string& path, const std::vector<std::string>& paths)
{
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// A file system that holds the machine's own files: one on a block device
// (its source is a device node) or in memory. Overlays repeat what lies on
// other file systems; network and FUSE file systems may be slow or gone;
// the kernel's own (proc, sysfs, cgroup...) hold no files.
bool holdsLocalFiles(const volumes::mount_record& r)
{
    return r.fs_type == "tmpfs" || r.source.rfind("/dev/", 0) == 0;
}

// The mount points of the mounted removable media the provider knows.
std::vector<std::string> removableMountPoints(const KTMediaProvider& provider)
{
    std::vector<std::string> out;
    for (const auto& m : provider.mediaPassingTest([](const KTMediaRef& m) {
             return m->isMounted() && (m->isEjectable() || m->isRemovable()) && !m->isDiskImage() && !m->isRoot();
         }))
        if (const std::string at = m->mountPoint(); !at.empty() && !listed(at, out)) out.push_back(at);
    return out;
}

} // namespace

std::vector<std::string> VLHomeAndSharedFolders()
{
    std::error_code ec;
    const fs::path home = fs::home_directory_path(fs::principal{fs::principal::user, static_cast<int>(::getuid())}, ec);
    // Callers append whatever comes back, so a failed lookup simply adds no folders.
    if (ec || home.empty()) return {};
    std::string text = home.c_str();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // With the trailing slashes gone, the last slash separates the parent: "/home/ann/" becomes
    // "/home/ann" and gives "/home/Shared", while "/root" has its slash at 0 and gives "/Shared".
    const auto slash = text.find_last_of('/');
    const std::string parent = slash == std::string::npos || slash == 0 ? "/" : text.substr(0, slash);
    return {text, join(parent, "Shared")};
}

std::vector<std::string> VLSystemVolumeScanPaths(const std::string& root, const volumes::mount_table& mounts,
                                                 const std::vector<std::string>& removableMedia,
                                                 bool includeRemovableMedia)
{
    std::vector<const char*> names{"usr", "opt", "etc", "var", "tmp", "srv", "home"};
    if (::geteuid() == 0) names.push_back("root");
    std::vector<std::string> areas;
    for (const char* name : names)
        if (const std::string area = join(root, name); isFolder(area)) areas.push_back(area);

    // `areas` stays fixed while `paths` grows, so the test for being inside an area below does not
    // depend on the order of the mount records.
    std::vector<std::string> paths = areas;
    for (const auto& r : mounts.records()) {
        const std::string& at = r.mount_point;
        // A separate /home is already there as an area, and a mount point that occurs twice in the
        // table is listed once.
        if (listed(at, paths) || !holdsLocalFiles(r)) continue;
        // For root "/", a tmpfs at /var/tmp is added, but a disk at /mnt/data is not, as it lies
        // in no area. Removable media are skipped here even when they are wanted; the step after
        // the loop adds them.
        if (!insideAny(at, areas) || listed(at, removableMedia)) continue;
        paths.push_back(at);
    }
    if (includeRemovableMedia)
        for (const auto& at : removableMedia)
            if (!listed(at, paths)) paths.push_back(at);
    return paths;
}

std::vector<std::string> VLCopySetScanPathsForMedia(KTMedia& volume, const VLScanPathOptions& options)
{
    std::vector<std::string> paths;
    if (volume.isRoot()) {
        std::error_code ec;
        const auto mounts = volumes::mount_table::read(volumes::default_mountinfo, ec);
        const auto provider = volume.provider();
        const std::vector<std::string> removable =
            provider ? removableMountPoints(*provider) : std::vector<std::string>{};
        paths = VLSystemVolumeScanPaths(volume.dataDirectory(), mounts, removable, options.removableMedia);
        // A home of /home/ann is already covered when /home is listed. If /home is a link it is no
        // area, and the home folder is then added by itself.
        if (volume.containsHomeFolder()) {
            std::vector<std::string> home;
            appendPresent(home, VLHomeAndSharedFolders());
            for (const auto& folder : home)
                if (!insideAny(folder, paths)) paths.push_back(folder);
        }
        return paths;
    }
    if (volume.containsHomeFolder()) {
        appendPresent(paths, VLHomeAndSharedFolders());
        return paths;
    }
    const std::string mountPoint = volume.mountPoint();
    if (volume.isPossibleTimeMachineVolume()) {
        if (DIR* dir = ::opendir(mountPoint.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                // "." would bring the whole volume back in, backups included, and ".." would lead
                // out of it.
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") ||
                    !std::strcmp(e->d_name, "Backups.backupdb"))
                    continue;
                paths.push_back(join(mountPoint, e->d_name));
            }
            ::closedir(dir);
        }
        // Also reached when the folder could not be opened, as with an empty mount point.
        if (paths.empty()) {
            if (auto log = KT::trace::global_logger())
                log->write(1018, 0, 7, "user: ignoring Time Machine drive: %s", volume.description().c_str());
        }
        return paths;
    }
    if (!mountPoint.empty()) paths.push_back(mountPoint);
    return paths;
}
