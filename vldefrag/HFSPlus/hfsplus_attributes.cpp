/*
 * Opens the attributes B-tree through the base class, logs its header, and supplies the key order
 * by which the tree is searched.
 */
#include "vldefrag/HFSPlus/hfsplus_attributes.h"

#include "vldefrag/HFSPlus/hfsplus_volume.h"

namespace vldefrag {

HFSPlusAttributes::HFSPlusAttributes(HFSPlusVolume* owner, const HFSPlusForkData* fork)
    : HFSPlusBTreeFile(owner, kAttributesFileID, fork, "B-Tree header is inconsistent.")
{
}

bool HFSPlusAttributes::open(VLDefragError* error)
{
    if (!HFSPlusBTreeFile::open(error)) return false;
    logHeader("Attributes size     ", "Attributes root node ", false);
    return true;
}

// Orders by file ID at byte 4, then name, then start block at byte 8, although the start block is
// stored before the name.
int HFSPlusAttributes::compare(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                               std::size_t b_size) const
{
    const std::uint32_t fa = be32_or_zero(a, a_size, 4);
    const std::uint32_t fb = be32_or_zero(b, b_size, 4);
    if (fa != fb) return fa < fb ? -1 : 1;
    const std::size_t na = name_units(a, a_size, 12);
    const std::size_t nb = name_units(b, b_size, 12);
    // A key under 14 bytes has no room for name units, so its pointer is not moved past its end.
    if (int order = HFSPlusCompareNamesBinary(a_size >= 14 ? a + 14 : a, na, b_size >= 14 ? b + 14 : b, nb))
        return order;
    const std::uint32_t sa = be32_or_zero(a, a_size, 8);
    const std::uint32_t sb = be32_or_zero(b, b_size, 8);
    if (sa != sb) return sa < sb ? -1 : 1;
    return 0;
}

} // namespace vldefrag
