/*
 * Builds the backup set that pairs a source volume with a target volume, finds an existing set for
 * such a pair, and adds up the sizes of a drive's volumes. A new set is put together in memory
 * from the two media's mount points and UUID texts and handed to the caller without being written
 * to a file. The lookup runs in two passes: sets with a store on the target's volume are gathered
 * first, then their sources and stores are brought to the volume-UUID form, which tells whole
 * volumes from folders. A missing media or UUID ends in a null result.
 */
#include "app/copysets/copy_sets.h"

#include "app/copysets/backup_set_change_manager.h"
#include "app/copysets/copy_set_support.h"
#include "backupconfig/store.h"
#include "base/text_utils.h"
#include "base/volume_uuid_path.h"
#include "media/media.h"
#include "platform/crypto/digest.h"

#include <algorithm>
#include <cctype>

namespace fs = kestrune::filesystem::v1;
using VL::copysets_detail::trace;

namespace {

// A conversion of the plain text that throws counts as no match, so the search in
// VLEncodeVolumeRelativePaths goes on instead of ending in an exception.
bool sameUUID(const kestrune::u8string& a, const std::string& b)
{
    try {
        return kestrune::u8string(b).compare(a, 1) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// A volume-UUID form that names a whole volume: a UUID and nothing (or
// ".") below the volume's root.
bool isWholeVolume(const fs::path& form)
{
    const auto [uuid, rel] = fs::split_uuid_path(form);
    // "{UUID}/." passes, "{UUID}/data" does not. The UUID test is needed because sourceForm
    // returns an empty path on failure, whose empty rel alone would look like a volume's root.
    return !uuid.empty() && (rel.empty() || rel == fs::path("."));
}

// The volume-UUID form of a set's source; the empty path when it has none.
fs::path sourceForm(const KT::backup::Source& source)
{
    const fs::path p(source.path);
    // The order of the cases matters: a path that already carries a UUID is taken as it is, then
    // the UUID stored with the source is used, and the path itself is looked up last.
    if (!fs::split_uuid_path(p).first.empty()) {
        trace(7, "VRP: '%s' is uuid-path encoded", p);
        return p;
    }
    if (!source.voluuid.empty()) {
        fs::path form;
        try {
            form = fs::uuid_relative_path(kestrune::u8string(source.voluuid), p);
        } catch (const std::exception&) {
            return {};
        }
        trace(7, "VRP: '%s' uuid-path from src UUID '%s'", form, source.voluuid);
        return form;
    }
    // A relative path such as "src" has no root directory, so there is no fixed place whose volume
    // could be looked up.
    if (p.root_directory().empty()) {
        trace(7, "VRP: '%s' src path is invalid", p);
        return {};
    }
    fs::path form = fs::to_uuid_path(p);
    trace(7, "VRP: '%s' uuid-path from src path '%s'", form, p);
    return form;
}

// The first whole-volume store of the set, looked at in order.
bool hasWholeVolumeStore(const KT::BackupSet& set)
{
    for (const auto& store : set.targets) {
        if (!store)
            continue;
        const KT::BackupLocation& location = store->location();
        // A URL is no local path, so it has no volume-UUID form to compare.
        if (!location.scheme().empty()) {
            trace(7, "VRP: '%s' store location is a URL, ignoring", location.text());
            continue;
        }
        const fs::path form = fs::to_uuid_path(fs::path(location.text()));
        trace(7, "VRP: '%s' relative path from store", form);
        if (isWholeVolume(form))
            return true;
    }
    return false;
}

}  // namespace

std::string VLCompactVolumeUUID(KTMedia& media)
{
    std::string compact;
    // "0A1B-2C3D" becomes "0a1b2c3d". The cast to unsigned char is required because std::tolower
    // is undefined for negative values other than EOF.
    for (char c : media.uuidString())
        if (c != '-')
            compact.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return compact;
}

std::shared_ptr<KT::BackupSet> VLCreateCopySet(const std::shared_ptr<KTMedia>& source,
                                               const std::shared_ptr<KTMedia>& target)
{
    if (!source || !target) {
        trace(5, "can't create set, source '%s' or target '%s' missing", source ? source->description() : "nil",
              target ? target->description() : "nil");
        return nullptr;
    }
    const std::string sourceMount = source->mountPoint();
    if (sourceMount.empty()) {
        trace(5, "can't create set, source '%s' is not mounted", source->description());
        return nullptr;
    }
    const std::string sourceUUID = source->uuidString();
    if (sourceUUID.empty()) {
        trace(5, "can't create set, source '%s' does not have UUID", source->description());
        return nullptr;
    }
    const std::string targetMount = target->mountPoint();
    if (targetMount.empty()) {
        trace(5, "can't create set, target '%s' is not mounted", target->description());
        return nullptr;
    }
    if (target->uuidString().empty()) {
        trace(5, "can't create set, target '%s' does not have UUID", target->description());
        return nullptr;
    }
    const std::string sourceCompact = VLCompactVolumeUUID(*source);
    const std::string targetCompact = VLCompactVolumeUUID(*target);
    // A UUID text made of dashes alone passes the checks above and is empty once compacted;
    // hashing it would give an ID that does not tell volumes apart.
    if (sourceCompact.empty() || targetCompact.empty()) {
        trace(5, "can't create set, media set uuid is empty!");
        return nullptr;
    }
    // The order of the two updates is part of the ID: swapping source and target gives another
    // set. Changing the order or the compact form would give existing pairs new IDs.
    crypto::Digest digest(crypto::Algorithm::sha256);
    digest.update(sourceCompact);
    digest.update(targetCompact);
    const std::vector<std::uint8_t> sum = digest.final();
    // digest_hex gets a pointer without a length, so the algorithm chosen above has to fit it:
    // SHA-256 gives 32 bytes, hence 64 characters.
    const std::string id = KT::digest_hex(sum.data());
    try {
        VL::copysets_detail::registerNullStore();
        auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(id), KT::BackupOptions::current());
        KT::backup::Source entry;
        entry.path = kestrune::u8string::from_native(sourceMount);
        entry.voluuid = sourceUUID;
        set->addSource(std::move(entry));
        set->addTarget(std::make_shared<KT::BackupStore>(
            KT::BackupLocation(kestrune::u8string::from_native(targetMount)), nullptr));
        return set;
    } catch (const std::exception& e) {
        // A mount point that is no UTF-8 text cannot be written in a set file.
        trace(5, "can't create set: %s", e.what());
        return nullptr;
    }
}

std::shared_ptr<KT::BackupSet> VLEncodeVolumeRelativePaths(const std::vector<std::shared_ptr<KT::BackupSet>>& sets,
                                                           const std::shared_ptr<KTMedia>& target)
{
    if (!target)
        return nullptr;
    // Without a UUID no store can be on the target: an empty text would
    // match every location whose volume has none.
    const std::string targetUUID = target->uuidString();
    if (targetUUID.empty())
        return nullptr;
    std::vector<std::shared_ptr<KT::BackupSet>> candidates;
    for (const auto& set : sets) {
        if (!set)
            continue;
        // A set with two stores on the target's volume is pushed twice; that is harmless, since
        // the second look below gives the same answer as the first.
        for (const auto& store : set->targets) {
            if (!store || !store->location().scheme().empty())
                continue;
            std::error_code ec;
            const kestrune::u8string uuid = fs::make_uuid_path(fs::path(store->location().text()), ec);
            if (!uuid.empty() && sameUUID(uuid, targetUUID))
                candidates.push_back(set);
        }
    }
    for (const auto& candidate : candidates) {
        for (const auto& source : candidate->sources) {
            // Folder sources are skipped, not counted: with a folder first and a whole volume
            // second, the second one decides.
            if (!isWholeVolume(sourceForm(source)))
                continue;
            if (hasWholeVolumeStore(*candidate))
                return candidate;
            break;  // only the first whole-volume source of a set counts
        }
    }
    return nullptr;
}

std::shared_ptr<KT::BackupSet> VLCopySetForMedia(const std::shared_ptr<KTMedia>& source,
                                                 const std::shared_ptr<KTMedia>& target,
                                                 const VL::BackupSetChangeManager& manager)
{
    if (!source)
        return nullptr;
    const std::string uuid = source->uuidString();
    if (uuid.empty())
        return nullptr;
    return VLEncodeVolumeRelativePaths(manager.setsReferencing(uuid.c_str()), target);
}

std::shared_ptr<KT::BackupSet> VLCopySetForMedia(const std::shared_ptr<KTMedia>& source,
                                                 const std::shared_ptr<KTMedia>& target)
{
    try {
        // The try covers the lookup as well as the making of the manager; the overload that takes
        // a manager lets exceptions through.
        return VLCopySetForMedia(source, target, VL::BackupSetChangeManager::instance());
    } catch (const std::exception& e) {
        trace(2, "no copy-set manager: %s", e.what());
        return nullptr;
    }
}

VLVolumeUsageSummary VLVolumeUsageSummaryForMedia(KTMedia& media)
{
    VLVolumeUsageSummary summary;
    const auto volumes = media.userAccessibleVolumes();
    summary.volumeCount = static_cast<std::int64_t>(volumes.size());
    // If two volumes of a shared pool use 10 and 20 and each reports the size 100, usedSize stays
    // 30 while totalSize is replaced by the media's size instead of 200.
    for (const auto& volume : volumes) {
        summary.usedSize += volume->usedSize();
        summary.totalSize += volume->size();
    }
    // The volumes of one pool share its space: the pool counts once.
    if (media.volumesUseSharedStoragePool())
        summary.totalSize = media.size();
    return summary;
}

bool VLTopLevelItemIsCopyable(std::string_view name)
{
    // front() on an empty view is undefined, hence the first test; an empty name counts as
    // copyable. The comparison below is case-sensitive.
    if (!name.empty() && name.front() == '.')
        return false;
    return name != "tmbootpicker.efi";
}
