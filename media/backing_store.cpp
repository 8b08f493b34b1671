// Backing-store discovery on Linux: the physical media behind a logical
// one. A device-mapper or md device rests on its members (sysfs "slaves"),
// each of which may itself be logical (LVM on dm-crypt on a partition), so
// the search follows members down to media that rest on nothing; a loop
// device rests on the volume that holds its backing file.
//
// A store is kept only when complete: when any member on the way is not in
// the media table yet (its appearance batch has not been worked on), nothing
// is stored, and the next batch that touches the media searches again.
#include "media/media_controller.h"

#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "media/media_trace.h"
#include "platform/iokit/device_names.h"
#include "platform/iokit/registry.h"
#include "platform/iokit/sysfs_attribute.h"
#include "platform/volumes/mount_table.h"

namespace {

std::vector<std::string> membersOf(const KTMediaRef& media)
{
    std::vector<std::string> out;
    const auto f = media->snapshot();
    if (auto members = f.e_media.array(iokit::kMembersKey))
        for (const auto& m : *members)
            if (auto name = m.string())
                out.push_back(*name);
    return out;
}

}  // namespace

bool KTMediaController::discoverBackingStore(const KTMediaRef& media)
{
    if (!media || media->snapshot().e_backingStore)
        return false;
    std::vector<KTMediaRef> store;
    std::set<std::string> seen;
    bool complete = true;
    // Depth-first down the members; `seen` ends a cycle.
    std::function<void(const KTMediaRef&)> down = [&](const KTMediaRef& m) {
        if (!seen.insert(m->bsdName()).second)
            return;
        const auto members = membersOf(m);
        if (members.empty()) {
            if (m != media)
                store.push_back(m);
            return;
        }
        for (const auto& name : members) {
            auto member = mediaWithBSDName(name);
            if (!member) {
                complete = false;
                return;
            }
            down(member);
        }
    };
    down(media);

    // A loop device: the volume its backing file lies on.
    const std::string name = media->bsdName();
    if (store.empty() && complete && name.rfind("loop", 0) == 0) {
        const auto file =
            iokit::sysfs::attribute(std::filesystem::path(options_.sysfsRoot) / "class/block" / name / "loop/backing_file");
        if (!file || file->empty())
            return false;
        std::error_code ec;
        const auto table = volumes::mount_table::read(options_.mountinfo, ec);
        const auto at = table.locate(*file, ec);
        if (!at)
            return false;
        const std::string holder =
            iokit::device_names(options_.sysfsRoot).name_for_device_number(at->mount.major, at->mount.minor);
        auto volume = holder.empty() ? nullptr : mediaWithBSDName(holder);
        if (!volume)
            complete = false;
        else
            store.push_back(volume);
    }
    if (!complete) {
        KTMediaTrace(6, "%@ backing store incomplete, not kept", name);
        return false;
    }
    if (store.empty())
        return false;
    std::vector<std::weak_ptr<KTMedia>> weak(store.begin(), store.end());
    media->modify([&](KTMediaFields& f) {
        if (!f.e_backingStore)
            f.e_backingStore = std::move(weak);
    });
    return true;
}
