/*
 * Builds a disk's description from registry properties, probe tags and the mount table, and
 * compares it with the last one held to produce events. The describe functions gather the values
 * and leave out what the sources lack, so a key that comes or goes counts as a change. disk_table
 * keeps one record per name in known_: update feeds it whole fresh descriptions, while remount
 * recomputes only the mount point of those it holds. Both rely on changed_keys to decide whether
 * there is anything to report, and both store the new description along with the event.
 */
#include "platform/diskarbitration/description.h"

#include "platform/volumes/filesystem_uuid.h"

#include <algorithm>

namespace diskarb {

namespace {

void copy_value(ns::Dict& to, const char* to_key, const ns::Dict& from, const char* from_key) {
    if (const ns::Value* v = from.find(from_key))
        to.set(to_key, *v);
}

void set_text(ns::Dict& to, const char* key, const std::string& text) {
    if (!text.empty())
        to.set(key, text);
}

// Merges the two sorted key sequences, so a key on one side only is reported as well as one whose
// value differs. With before {A:1, B:2} and after {B:3, C:2} the result is A, B, C; equal
// dictionaries give an empty array, which callers take as no change.
ns::Array changed_keys(const ns::Dict& before, const ns::Dict& after) {
    ns::Array keys;
    auto a = before.begin(), b = after.begin();
    // Both are sorted by key: walk them side by side.
    while (a != before.end() || b != after.end()) {
        if (b == after.end() || (a != before.end() && a->first < b->first)) {
            keys.push_back(a->first);
            ++a;
        } else if (a == before.end() || b->first < a->first) {
            keys.push_back(b->first);
            ++b;
        } else {
            if (!(a->second == b->second))
                keys.push_back(a->first);
            ++a;
            ++b;
        }
    }
    return keys;
}

}  // namespace

void set_volume_path(ns::Dict& d, const volumes::mount_table& mounts) {
    const auto major = d.uint64(kDADiskDescriptionMediaBSDMajorKey);
    const auto minor = d.uint64(kDADiskDescriptionMediaBSDMinorKey);
    // Both numbers are needed to look up the mount table; a description lacking either is treated
    // as not mounted.
    if (major && minor) {
        const auto whole = mounts.whole_volume_mounts(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
        if (!whole.empty()) {
            d.set(kDADiskDescriptionVolumePathKey, whole.front().mount_point);
            return;
        }
    }
    // Clears a path left from an earlier reading, which is how remount notices an unmount: the key
    // was in the old description and is gone from the new one.
    d.remove(kDADiskDescriptionVolumePathKey);
}

ns::Dict describe(const iokit::registry_entry& media, const std::optional<iokit::registry_entry>& device,
                  const volumes::mount_table& mounts) {
    const ns::Dict& p = media.properties;
    ns::Dict d;
    copy_value(d, kDADiskDescriptionMediaBSDNameKey, p, iokit::kBSDNameKey);
    copy_value(d, kDADiskDescriptionMediaBSDMajorKey, p, iokit::kBSDMajorKey);
    copy_value(d, kDADiskDescriptionMediaBSDMinorKey, p, iokit::kBSDMinorKey);
    copy_value(d, kDADiskDescriptionMediaSizeKey, p, iokit::kSizeKey);
    copy_value(d, kDADiskDescriptionMediaBlockSizeKey, p, iokit::kPreferredBlockSizeKey);
    copy_value(d, kDADiskDescriptionMediaWholeKey, p, iokit::kWholeKey);
    copy_value(d, kDADiskDescriptionMediaLeafKey, p, iokit::kLeafKey);
    copy_value(d, kDADiskDescriptionMediaWritableKey, p, iokit::kWritableKey);
    copy_value(d, kDADiskDescriptionMediaRemovableKey, p, iokit::kRemovableKey);
    copy_value(d, kDADiskDescriptionMediaEjectableKey, p, iokit::kEjectableKey);
    copy_value(d, kDADiskDescriptionMediaContentKey, p, iokit::kContentKey);
    // A missing whole-disk flag counts as whole, so the UUID is copied only for media explicitly
    // marked as not whole.
    if (!p.boolean(iokit::kWholeKey).value_or(true))
        copy_value(d, kDADiskDescriptionMediaUUIDKey, p, iokit::kUUIDKey);
    set_text(d, kDADiskDescriptionMediaNameKey, media.name);
    set_text(d, kDADiskDescriptionMediaPathKey, media.id);

    if (device) {
        const ns::Dict dc = device->properties.dict(iokit::kDeviceCharacteristicsKey).value_or(ns::Dict{});
        const ns::Dict pc = device->properties.dict(iokit::kProtocolCharacteristicsKey).value_or(ns::Dict{});
        copy_value(d, kDADiskDescriptionDeviceModelKey, dc, iokit::kProductNameKey);
        copy_value(d, kDADiskDescriptionDeviceVendorKey, dc, iokit::kVendorNameKey);
        copy_value(d, kDADiskDescriptionDeviceProtocolKey, pc, iokit::kPhysicalInterconnectKey);
        // A device that states no interconnect location counts as internal; any stated value other
        // than "Internal" makes it false.
        d.set(kDADiskDescriptionDeviceInternalKey,
              pc.string(iokit::kPhysicalInterconnectLocationKey).value_or("Internal") == "Internal");
        set_text(d, kDADiskDescriptionDevicePathKey, device->id);
    }

    const ns::Dict& tags = media.tags;
    const std::string type = tags.string("TYPE").value_or("");
    // A type without a USAGE tag is taken for a file system, while a type with another usage, such
    // as "raid", is not.
    const bool filesystem = !type.empty() && tags.string("USAGE").value_or("filesystem") == "filesystem";
    d.set(kDADiskDescriptionVolumeMountableKey, filesystem);
    d.set(kDADiskDescriptionVolumeNetworkKey, false);
    if (filesystem) {
        d.set(kDADiskDescriptionVolumeKindKey, type);
        const std::string version = tags.string("VERSION").value_or("");
        d.set(kDADiskDescriptionVolumeTypeKey, version.empty() ? type : type + " " + version);
        set_text(d, kDADiskDescriptionVolumeUUIDKey, volumes::volume_uuid_text(tags.string("UUID").value_or("")));
        set_text(d, kDADiskDescriptionVolumeNameKey, tags.string("LABEL").value_or(""));
    }
    // Must come after the major and minor numbers are copied into d, since the lookup reads them
    // from there. It runs whether or not a file system was found.
    set_volume_path(d, mounts);
    return d;
}

std::optional<ns::Dict> describe(const iokit::registry& registry, const std::string& bsd_name,
                                 const volumes::mount_table& mounts) {
    auto media = registry.media_entry(bsd_name);
    if (!media)
        return std::nullopt;
    return describe(*media, registry.ancestor(*media, iokit::kIOBlockStorageDeviceClass), mounts);
}

std::vector<disk_event> disk_table::update(const std::vector<fresh_description>& fresh) {
    std::vector<disk_event> events;
    // Partitions go before the disks they lie on.
    for (const bool wholes : {false, true}) {
        for (const auto& f : fresh) {
            auto k = known_.find(f.bsd_name);
            // Whether this is a whole disk is judged by the stored record, not the fresh one. If
            // sdb and sdb1 both vanish, the first pass skips sdb and drops sdb1, and the second
            // drops sdb.
            if (k == known_.end() || (k->second.whole == f.bsd_name) != wholes)
                continue;
            // Another image behind the same name is another disk: the one
            // known goes, and the fresh one appears below.
            if (f.description && k->second.backing_file == f.backing_file)
                continue;
            // The event copies the last description before the erase below invalidates k.
            events.push_back({event_kind::disappeared, k->second.description, {}});
            known_.erase(k);
        }
    }
    for (const auto& f : fresh) {
        if (!f.description)
            continue;
        // Looked up again because the passes above may have erased the name; a disk with a
        // replaced image therefore lands in the appeared branch instead of being compared with its
        // predecessor.
        auto k = known_.find(f.bsd_name);
        if (k == known_.end()) {
            known_.emplace(f.bsd_name, known{*f.description, f.whole, f.backing_file});
            events.push_back({event_kind::appeared, *f.description, {}});
            continue;
        }
        // Updated even when the description is unchanged, so a new parent alone gives no event.
        k->second.whole = f.whole;
        ns::Array keys = changed_keys(k->second.description, *f.description);
        if (keys.empty())
            continue;
        k->second.description = *f.description;
        events.push_back({event_kind::description_changed, *f.description, std::move(keys)});
    }
    return events;
}

std::vector<disk_event> disk_table::remount(const volumes::mount_table& mounts) {
    std::vector<disk_event> events;
    for (auto& [name, k] : known_) {
        ns::Dict d = k.description;
        set_volume_path(d, mounts);
        ns::Array keys = changed_keys(k.description, d);
        if (keys.empty())
            continue;
        // Copied here first, because the next line moves d into the event.
        k.description = d;
        events.push_back({event_kind::description_changed, std::move(d), std::move(keys)});
    }
    return events;
}

std::optional<ns::Dict> disk_table::description(const std::string& bsd_name) const {
    auto k = known_.find(bsd_name);
    if (k == known_.end())
        return std::nullopt;
    return k->second.description;
}

std::optional<std::string> disk_table::whole_of(const std::string& bsd_name) const {
    auto k = known_.find(bsd_name);
    if (k == known_.end())
        return std::nullopt;
    return k->second.whole;
}

std::vector<std::string> disk_table::names() const {
    std::vector<std::string> out;
    for (const auto& [name, k] : known_)
        out.push_back(name);
    return out;
}

std::vector<std::string> disk_table::family(const std::string& whole) const {
    std::vector<std::string> out;
    for (const auto& [name, k] : known_) {
        // An unknown name gives an empty list, and a known partition's name gives that partition.
        // The order is the map's string order, so sdb10 comes before sdb2.
        if (name == whole || k.whole == whole)
            out.push_back(name);
    }
    return out;
}

}  // namespace diskarb
