/*
 * Turns a property list on disk into a settings dictionary and holds the key filters applied to
 * such dictionaries. VLReadExternalResources opens, checks, reads and parses the file, then runs
 * the result through VLPruneResources. That result can still hold keys outside the permitted set,
 * so a caller has to pass it through VLAllowedExternalResources before using it. Each filter
 * returns a new dictionary and leaves its argument as it was.
 */
#include "app/external_resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/app_defaults.h"
#include "platform/foundation/plist.h"
#include "trace/app_log.h"

namespace velmora {

std::optional<ns::Dict> VLReadExternalResources(const std::string& path, uid_t user)
{
    // O_NONBLOCK keeps a FIFO at this path from stalling the open until a writer comes, as the
    // file type is checked only afterwards. A link as the last path component makes the open fail.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) VLLogInfo("External resources %s not read: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    std::string refusal;
    // The checks use the open descriptor, so they describe the very file that is read even if the
    // path is replaced in between.
    if (::fstat(fd, &st) != 0)
        refusal = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = "not a regular file";
    else if (st.st_uid != 0 && st.st_uid != user)
        refusal = "owned by uid " + std::to_string(st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        refusal = "writable by others";
    else if (static_cast<std::uint64_t>(st.st_size) > kVLExternalResourcesLimit)
        refusal = "larger than 1 MiB";
    std::string bytes;
    if (refusal.empty()) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // A file that shrank after fstat ends the loop early; without this cut the parser would
        // get trailing zero bytes.
        bytes.resize(done);
    }
    ::close(fd);
    if (!refusal.empty()) {
        VLLog(2, "External resources %s not read: %s", path.c_str(), refusal.c_str());
        return std::nullopt;
    }
    ns::PropertyListLimits limits;
    limits.maxContentBytes = kVLExternalResourcesLimit;
    limits.maxNodes = 65536;
    const ns::Value value = ns::propertyListFromData(std::string_view(bytes), limits);
    if (!value.dictPtr()) {
        VLLog(2, "External resources %s not read: no dictionary", path.c_str());
        return std::nullopt;
    }
    return VLPruneResources(*value.dictPtr());
}

const std::set<std::string>& VLExternalResourceKeys()
{
    static const std::set<std::string> keys = [] {
        std::set<std::string> k = {
            // display
            "SuppressNonUserDrives", "SuppressiPods", "DisplayAnimations", "HideAllInlineToolHelp",
            "HiddenInlineToolHelp", "DefragShowPackageContents", "ActiveFilesShowFolders", "fragWarningThreshold",
            // search
            "QNLargeFileThreshold", "QNLargeFileLastAccessedThreshold", "QNCacheFileLastAccessedThreshold",
            "QNDuplicateFileThreshold", "QNDuplicateCreateAliases", "QNKeep64Bit", "QNKeep32Bit",
            "QNSkippedLocalizations",
            // monitor
            "BackgroundMonitor", "monitorShowMenu", "monitorSystemIdlePeriod", "monitorIgnoreReadOnly"};
        // The names of the monitor option defaults join the set, so an option added there is
        // permitted here without a further edit.
        for (const auto& option : VLMonitorOptionDefaults()) k.insert(option.first);
        return k;
    }();
    return keys;
}

ns::Dict VLAllowedExternalResources(const ns::Dict& resources)
{
    ns::Dict allowed;
    for (const auto& [key, value] : resources) {
        if (VLExternalResourceKeys().count(key))
            allowed.set(key, value);
        else
            VLLog(2, "External resources: %s is not taken", key.c_str());
    }
    return allowed;
}

ns::Dict VLPruneResources(const ns::Dict& resources)
{
    ns::Dict pruned = resources;
    for (const char* key : {"KTCrashReporter_Reports", "RecentFiles", "RecentFolders"}) pruned.remove(key);
    return pruned;
}

ns::Dict VLStripResources(const ns::Dict& resources)
{
    ns::Dict stripped = VLPruneResources(resources);
    stripped.remove("cfgData");
    // Walks the original's keys while removing from the copy. The match counts only at position 0,
    // so QNSkippedLocalizations stays although it contains NS.
    for (const auto& key : resources.keys())
        if (key.rfind("NS", 0) == 0) stripped.remove(key);
    return stripped;
}

} // namespace velmora
