#include "platform/volumes/volume_sources.h"

#include <mutex>

namespace volumes {
namespace {

std::mutex& sources_mutex() {
    static std::mutex m;
    return m;
}

// Made once and never freed, so that lookups from threads still running at
// exit find it intact.
volume_sources& installed() {
    static auto* s = new volume_sources{};
    return *s;
}

std::shared_ptr<uuid_source> blkid_default() {
    static const std::shared_ptr<uuid_source>* s = new std::shared_ptr<uuid_source>(make_blkid_uuid_source());
    return *s;
}

}  // namespace

volume_sources current_sources() {
    volume_sources out;
    {
        std::lock_guard<std::mutex> lock(sources_mutex());
        out = installed();
    }
    if (out.mountinfo.empty())
        out.mountinfo = default_mountinfo;
    if (!out.uuids)
        out.uuids = blkid_default();
    return out;
}

volume_sources set_sources(volume_sources sources) {
    std::lock_guard<std::mutex> lock(sources_mutex());
    volume_sources previous = std::move(installed());
    installed() = std::move(sources);
    return previous;
}

mount_table read_mount_table(std::error_code& ec) {
    return mount_table::read(current_sources().mountinfo, ec);
}

std::string volume_uuid_for_path(const std::string& path, std::error_code& ec) {
    const volume_sources sources = current_sources();
    const mount_table table = mount_table::read(sources.mountinfo, ec);
    if (ec)
        return {};
    const auto at = table.locate(path, ec);
    if (!at)
        return {};
    return sources.uuids->filesystem_uuid(at->mount, ec);
}

}  // namespace volumes
