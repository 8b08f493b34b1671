// The volumes a clone or copy takes along with the volume it copies.
#include <algorithm>

#include "media/media.h"

// The result is ordered: the EFI partition, this volume, the recovery partition, then APFS
// volumes. A volume without a file system, or one that can't be mounted, skips the first three.
std::vector<std::shared_ptr<KTMedia>> KTMedia::volumePartitionsForCopying()
{
    std::vector<std::shared_ptr<KTMedia>> out;
    if (hasFileSystem() && canMount()) {
        std::vector<std::shared_ptr<KTMedia>> drives;
        for (const auto& store : physicalBackingStore()) {
            auto drive = store->progenitor();
            // Several backing stores can sit on one drive: two RAID members on the same disk add
            // that disk once.
            const bool known = std::any_of(drives.begin(), drives.end(),
                                           [&](const std::shared_ptr<KTMedia>& d) { return d->isEqual(*drive); });
            if (!known) drives.push_back(std::move(drive));
        }
        // The search below keeps the first match, so this order decides which drive supplies each
        // partition.
        std::sort(drives.begin(), drives.end(), KTMediaDisplayOrder());

        std::shared_ptr<KTMedia> efi, recovery;
        // For the root volume, the EFI partition beside its boot media wins; the drive search only
        // fills efi if it is still unset.
        if (isRoot())
            if (auto p = provider())
                if (auto boot = possbileBootMediaForRootMedia(*p))
                    for (const auto& child : boot->progenitor()->children())
                        if (child->isEFI()) {
                            efi = child;
                            break;
                        }
        for (const auto& drive : drives)
            for (const auto& child : drive->children()) {
                if (!efi && child->isEFI()) efi = child;
                if (!recovery && child->isPossibleOSXRecoveryVolume()) recovery = child;
            }
        if (efi) out.push_back(efi);
        out.push_back(shared_from_this());
        if (recovery) out.push_back(recovery);
    }
    if (APFS()) {
        if (auto container = parent())
            for (const auto& volume : container->children())
                if (volume->APFSRoles() & (KTMediaAPFSRolePreBoot | KTMediaAPFSRoleRecovery | KTMediaAPFSRoleVM))
                    out.push_back(volume);
    } else if (APFSReferenceContainer()) {
        // A reference container takes all its volumes, whatever their roles.
        for (const auto& volume : children()) out.push_back(volume);
    }
    return out;
}
