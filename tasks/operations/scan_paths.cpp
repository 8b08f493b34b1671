#include "tasks/operations/scan_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/filesystem.h"
#include "media/media.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace fs = kestrune::filesystem::v1;

namespace {

std::string join(const std::string& folder, const char* name)
{
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

void appendPresent(std::vector<std::string>& out, const std::vector<std::string>& paths)
{
    struct stat st {};
    for (const auto& p : paths)
        if (::lstat(p.c_str(), &st) == 0) out.push_back(p);
}

} // namespace

std::vector<std::string> VLHomeAndSharedFolders()
{
    std::error_code ec;
    const fs::path home = fs::home_directory_path(fs::principal{fs::principal::user, static_cast<int>(::getuid())}, ec);
    if (ec || home.empty()) return {};
    std::string text = home.c_str();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const auto slash = text.find_last_of('/');
    const std::string parent = slash == std::string::npos || slash == 0 ? "/" : text.substr(0, slash);
    return {text, join(parent, "Shared")};
}

std::vector<std::string> VLCopySetScanPathsForMedia(KTMedia& volume)
{
    std::vector<std::string> paths;
    if (volume.isRoot()) {
        const std::string data = volume.dataDirectory();
        appendPresent(paths, {join(data, "private/tmp"), join(data, "private/var"), join(data, "Applications"),
                              join(data, "Library")});
        if (volume.containsHomeFolder()) appendPresent(paths, VLHomeAndSharedFolders());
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
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") ||
                    !std::strcmp(e->d_name, "Backups.backupdb"))
                    continue;
                paths.push_back(join(mountPoint, e->d_name));
            }
            ::closedir(dir);
        }
        if (paths.empty()) {
            if (auto log = KT::trace::global_logger())
                log->write(1018, 0, 7, "user: ignoring Time Machine drive: %s", volume.description().c_str());
        }
        return paths;
    }
    if (!mountPoint.empty()) paths.push_back(mountPoint);
    return paths;
}
