// The catalog file: lookups by CNID and by path, folder iteration and the
// rewrite of a file record's extents.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_btree_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vldefrag {

// A catalog lookup's result: type 0 (nothing), 1 folder or 2 file.
struct HFSPlusCatalogRecord {
    std::int16_t type = 0;
    std::uint32_t parent_id = 0;
    std::string name;  // UTF-8, "/" as ":"
    HFSPlusCatalogFile file;
    HFSPlusCatalogFolder folder;
};

class HFSPlusCatalog : public HFSPlusBTreeFile {
public:
    HFSPlusCatalog(HFSPlusVolume* owner, const HFSPlusForkData* fork, bool hfsx);
    bool open(VLDefragError* error);

    bool binaryOrder() const { return binary_; }
    int compare(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) const override;

    // The full path of a CNID ("/" separated, names with "/" shown as ":");
    // nullopt with true when there is none.
    bool copyPath(std::optional<std::string>* path, std::uint32_t cnid, VLDefragError* error);
    bool copyRecord(HFSPlusCatalogRecord* out, std::uint32_t cnid, VLDefragError* error);
    bool copyRecord(HFSPlusCatalogRecord* out, const std::string& path, VLDefragError* error);

    // The children of a folder, in key order: files to
    // `iterateFolderFile`, folders to `iterateFolderFolder` (either may be
    // empty), each with its record and key in disk order; a false answer
    // stops with the callback's error. A CNID that is no folder iterates
    // nothing.
    struct FolderDelegate {
        using Child = std::function<bool(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key,
                                         std::size_t key_size, VLDefragError* error)>;
        std::function<void()> iterateFolderWillStart;
        Child iterateFolderFile;
        Child iterateFolderFolder;
        std::function<void()> iterateFolderDidFinish;
    };
    bool iterateFolderID(std::uint32_t folder_id, const FolderDelegate& visitor, VLDefragError* error);

    // Replaces the eight extent descriptors of one fork (0x00 data, 0xFF
    // resource) in the file record of `cnid`; with `zero_length` the fork's
    // logical size and block count become 0 as well. The record's leaf node
    // is written at once.
    bool updateForkExtents(const HFSPlusExtentRecord2 record, std::uint32_t cnid, std::uint8_t fork_type,
                           bool zero_length, VLDefragError* error);

private:
    // The record with exactly this key in the leaf the descent reaches:
    // its data and size; false with the error on failure, true with a null
    // data when it is not there.
    bool find(const std::vector<std::uint8_t>& key, node_ref* holder, const std::uint8_t** data, std::size_t* size,
              VLDefragError* error, bool require_leaf, std::uint16_t* index = nullptr);
    bool iterate_children(std::uint32_t folder_id, const FolderDelegate& visitor, VLDefragError* error);
    bool binary_;
};

} // namespace vldefrag
