/*
 * Looks up, walks and edits catalog records by id or by path. Lookups build a key in disk layout
 * and hand it to find(), which descends to a leaf and scans it with compare(). An id takes two
 * steps: the id with an empty name leads to a thread record, and the parent and name stored there
 * lead to the file or folder record. A path is followed from the root folder, one component at a
 * time. The copy methods report a missing record as success with an empty result, so callers must
 * look at the result as well as the return value.
 */
#include "vldefrag/HFSPlus/hfsplus_catalog.h"

#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include "systools/newfs_hfs/hfs_format.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <algorithm>
#include <cstring>

namespace vldefrag {
namespace {

constexpr std::size_t kPathUnits = 1024;

// A catalog search key: parent and name (host-order units).
std::vector<std::uint8_t> catalog_key(std::uint32_t parent, const std::u16string& name)
{
    std::vector<std::uint8_t> key(8 + 2 * name.size());
    // The stored length leaves out its own two bytes: a name of 3 units makes a key of 14 bytes
    // with length 12. keySizeOf() adds the two back.
    const std::size_t length = 6 + 2 * name.size();
    key[0] = static_cast<std::uint8_t>(length >> 8);
    key[1] = static_cast<std::uint8_t>(length);
    for (int i = 0; i < 4; ++i) key[2 + i] = static_cast<std::uint8_t>(parent >> (24 - 8 * i));
    key[6] = static_cast<std::uint8_t>(name.size() >> 8);
    key[7] = static_cast<std::uint8_t>(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        key[8 + 2 * i] = static_cast<std::uint8_t>(name[i] >> 8);
        key[9 + 2 * i] = static_cast<std::uint8_t>(name[i]);
    }
    return key;
}

std::u16string stored_name(const std::uint8_t* p, std::size_t size, std::size_t at)
{
    const std::size_t n = name_units(p, size, at);
    std::u16string name(n, u'\0');
    for (std::size_t i = 0; i < n; ++i) name[i] = static_cast<char16_t>(p[at + 2 + 2 * i] << 8 | p[at + 3 + 2 * i]);
    return name;
}

// Serves to measure a component's length in UTF-16 units. A byte that starts no complete sequence
// becomes one U+FFFD and the scan moves on by one byte; continuation bytes are masked without
// being checked.
std::u16string utf8_to_units(const std::string& text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t point = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80) {
            point = c;
        } else if ((c >> 5) == 6 && i + 1 < text.size()) {
            point = (c & 0x1F) << 6 | (text[i + 1] & 0x3F);
            n = 2;
        } else if ((c >> 4) == 14 && i + 2 < text.size()) {
            point = (c & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
            n = 3;
        } else if ((c >> 3) == 30 && i + 3 < text.size()) {
            point = (c & 0x07) << 18 | (text[i + 1] & 0x3F) << 12 | (text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F);
            n = 4;
        }
        // Points above the 16-bit range take two units: 0x1F600 less 0x10000 is 0xF600, which
        // splits into 0xD83D and 0xDE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(point));
        }
        i += n;
    }
    return out;
}

} // namespace

HFSPlusCatalog::HFSPlusCatalog(HFSPlusVolume* owner, const HFSPlusForkData* fork, bool hfsx)
    : HFSPlusBTreeFile(owner, kCatalogFileID, fork, "Catalog file is inconsistent."), binary_(hfsx)
{
}

bool HFSPlusCatalog::open(VLDefragError* error)
{
    if (!HFSPlusBTreeFile::open(error)) return false;
    // Replaces the base class's 8 MiB budget. It has to follow the base open(), because the budget
    // is divided by the node size from the header.
    setNodeCacheSize(33554432);
    // Until here binary_ only records whether the volume is HFSX. Binary name order needs the
    // header's compare type as well; otherwise names are compared case-folded. No search may run
    // before this, as compare() picks its order by this flag.
    binary_ = binary_ && headerRecord().keyCompareType == 0xBC;
    logHeader("Catalog size        ", "Catalog root node   ", true);
    return true;
}

int HFSPlusCatalog::compare(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) const
{
    const std::uint32_t pa = be32_or_zero(a, a_size, 2);
    const std::uint32_t pb = be32_or_zero(b, b_size, 2);
    // The parent id decides first, so all records with the same parent id lie next to each other
    // in the leaves. iterate_children() depends on that.
    if (pa != pb) return pa < pb ? -1 : 1;
    const std::size_t na = name_units(a, a_size, 6);
    const std::size_t nb = name_units(b, b_size, 6);
    const std::uint8_t* ua = a_size >= 8 ? a + 8 : a;
    const std::uint8_t* ub = b_size >= 8 ? b + 8 : b;
    return binary_ ? HFSPlusCompareNamesBinary(ua, na, ub, nb) : HFSPlusCompareNamesFolded(ua, na, ub, nb);
}

// Returns true with null data when there is no such record, and false only on an error. On a match
// `data` points behind the key inside the leaf, so it stays valid only while `holder` keeps that
// node.
bool HFSPlusCatalog::find(const std::vector<std::uint8_t>& key, node_ref* holder, const std::uint8_t** data,
                          std::size_t* size, VLDefragError* error, bool require_leaf, std::uint16_t* index)
{
    *data = nullptr;
    *size = 0;
    node_ref leaf = descend(key.data(), key.size(), error);
    if (!leaf) return false;
    if (leaf->kind() != kBTLeafNode) {
        // The descent can end at a node that is neither index nor leaf. Callers choose whether
        // that is an inconsistency or simply no match.
        if (require_leaf) return fail(error, inconsistent());
        return true;
    }
    for (std::uint16_t i = 0; i < leaf->recordCount(); ++i) {
        const std::uint8_t* record = leaf->recordDataAtIndex(i);
        const std::size_t record_size = leaf->recordSizeAtIndex(i);
        const std::size_t ks = keySizeOf(record, record_size);
        if (ks == 0) return fail(error, inconsistent());
        const int order = compare(record, ks, key.data(), key.size());
        // Records ascend, so the first larger key proves that the wanted one is absent.
        if (order > 0) break;
        if (order == 0) {
            *data = record + ks;
            *size = record_size - ks;
            *holder = leaf;
            if (index != nullptr) *index = i;
            return true;
        }
    }
    return true;
}

bool HFSPlusCatalog::copyPath(std::optional<std::string>* path, std::uint32_t cnid, VLDefragError* error)
{
    static const char* const kSpecialNames[] = {"(HFS+ Extents File)",     "(HFS+ Catalog File)",
                                                "(HFS+ Bad Block File)",   "(HFS+ Allocation File)",
                                                "(HFS+ Startup File)",     "(HFS+ Attributes File)"};
    *path = std::nullopt;
    // Ids 3 to 8 are special files outside the folder tree and get fixed names: 3 takes entry 0, 8
    // takes entry 5.
    if (cnid >= 3 && cnid <= 8) {
        *path = kSpecialNames[cnid - 3];
        return true;
    }
    if (cnid <= 2) {
        *path = std::string();
        return true;
    }
    std::string text;
    std::size_t used = 0;
    std::uint32_t current = cnid;
    for (;;) {
        node_ref holder;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (!find(catalog_key(current, {}), &holder, &data, &size, error, false)) return false;
        // Ten bytes reach through the thread record's parent id at offset 4 and its name length at
        // offset 8. Without such a record the path stays unset and the call succeeds.
        if (data == nullptr || size < 10) return true;
        const std::size_t units = name_units(data, size, 8);
        // Each component costs its units plus one for the slash, and the total stays below 1024,
        // so the subtraction cannot wrap. As every step costs at least one, this limit also ends a
        // loop of parent links.
        if (units + 1 >= kPathUnits - used) {
            return fail(error, make_error("Unicode path conversion failed. A path component exceeded the maximum "
                                          "allowed length."));
        }
        used += units + 1;
        // The climb goes from the item up to the root, so each name is put in front: "/c" becomes
        // "/b/c".
        text = "/" + stringWithHFSUniStr255(data + 8, size - 8) + text;
        const std::uint32_t parent = be32(data + 4);
        // Ids up to 2 are the root folder and its parent, which add no name to the path.
        if (parent <= 2) break;
        current = parent;
    }
    *path = std::move(text);
    return true;
}

bool HFSPlusCatalog::iterateFolderID(std::uint32_t folder_id, const FolderDelegate& visitor, VLDefragError* error)
{
    // The start and finish callbacks come in pairs: finish is called even when the walk fails or a
    // visitor stops it.
    if (visitor.iterateFolderWillStart) visitor.iterateFolderWillStart();
    const bool ok = iterate_children(folder_id, visitor, error);
    if (visitor.iterateFolderDidFinish) visitor.iterateFolderDidFinish();
    return ok;
}

bool HFSPlusCatalog::iterate_children(std::uint32_t folder_id, const FolderDelegate& visitor, VLDefragError* error)
{
    node_ref leaf;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint16_t index = 0;
    if (!find(catalog_key(folder_id, {}), &leaf, &data, &size, error, true, &index)) return false;
    // An id with no thread record, or with the thread of a file, has no children to visit and
    // counts as success.
    if (data == nullptr || record_type(data, size) != kFolderThreadRecord) return true;
    std::uint32_t visited = 0;
    // The thread record has the folder's id as parent and an empty name, which sorts before any
    // other name. The children therefore begin right behind it.
    for (std::uint16_t i = static_cast<std::uint16_t>(index + 1);; ++i) {
        if (i >= leaf->recordCount()) {
            // The children may be the last records of the catalog: the end
            // of the leaf chain ends them as well.
            const std::uint32_t next = leaf->fLink();
            if (next == 0) return true;
            // Counts the leaves followed, so a leaf chain that loops ends in an error.
            if (++visited > headerRecord().totalNodes) return fail(error, inconsistent());
            leaf = cachedNodeWithIndex(next, error);
            if (!leaf) return false;
            if (leaf->kind() != kBTLeafNode) return fail(error, inconsistent());
            // The loop's increment wraps this 65535 to 0, the first record of the new leaf. An
            // empty leaf passes through the same branch again.
            i = static_cast<std::uint16_t>(-1);
            continue;
        }
        const std::uint8_t* record = leaf->recordDataAtIndex(i);
        const std::size_t record_size = leaf->recordSizeAtIndex(i);
        const std::size_t ks = keySizeOf(record, record_size);
        if (ks == 0) return fail(error, inconsistent());
        // The first record with another parent ends the folder, since its children are contiguous.
        if (be32_or_zero(record, ks, 2) != folder_id) return true;
        const std::int16_t type = record_type(record + ks, record_size - ks);
        const auto& call = type == kFileRecord     ? visitor.iterateFolderFile
                           : type == kFolderRecord ? visitor.iterateFolderFolder
                                                   : visitor.iterateFolderFile;
        // Thread records, other types and kinds without a callback are skipped. A callback that
        // returns false stops the walk, and the error it set goes to the caller.
        if ((type == kFileRecord || type == kFolderRecord) && call &&
            !call(record + ks, record_size - ks, record, ks, error))
            return false;
    }
}

namespace {

bool decode_found(HFSPlusCatalogRecord* out, const std::uint8_t* key, std::size_t key_size, const std::uint8_t* data,
                  std::size_t size, const VLDefragError& inconsistent, VLDefragError* error)
{
    const std::int16_t type = record_type(data, size);
    // Type 0 stands for no usable record. It is set before decoding and replaced only once
    // decoding has succeeded; a record that is neither file nor folder leaves it at 0 and still
    // returns true.
    out->type = 0;
    if (type == kFolderRecord) {
        if (!HFSPlusCatalogFolderToHost(data, size, &out->folder)) return fail(error, inconsistent);
    } else if (type == kFileRecord) {
        if (!HFSPlusCatalogFileToHost(data, size, &out->file)) return fail(error, inconsistent);
    } else {
        return true;
    }
    out->type = type;
    // Parent and name come from the key passed in, which the callers built for their search, not
    // from the key stored in the leaf.
    out->parent_id = be32_or_zero(key, key_size, 2);
    out->name = key_size >= 8 ? stringWithHFSUniStr255(key + 6, key_size - 6) : std::string();
    return true;
}

} // namespace

bool HFSPlusCatalog::copyRecord(HFSPlusCatalogRecord* out, std::uint32_t cnid, VLDefragError* error)
{
    *out = HFSPlusCatalogRecord{};
    node_ref holder;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!find(catalog_key(cnid, {}), &holder, &data, &size, error, true)) return false;
    if (data == nullptr || size < 10) return true;
    // The key copies parent and name out of the thread record. This has to happen before the
    // second search, which clears `data` and replaces the node behind it.
    const std::vector<std::uint8_t> key = catalog_key(be32(data + 4), stored_name(data, size, 8));
    if (!find(key, &holder, &data, &size, error, true)) return false;
    if (data == nullptr) return true;
    return decode_found(out, key.data(), key.size(), data, size, inconsistent(), error);
}

bool HFSPlusCatalog::updateForkExtents(const HFSPlusExtentRecord2 record, std::uint32_t cnid, std::uint8_t fork_type,
                                       bool zero_length, VLDefragError* error)
{
    node_ref holder;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!find(catalog_key(cnid, {}), &holder, &data, &size, error, true)) return false;
    // Unlike in copyRecord(), a missing record is an error here, because there is nothing to
    // update.
    if (data == nullptr || size < 10) return fail(error, inconsistent());
    const std::vector<std::uint8_t> key = catalog_key(be32(data + 4), stored_name(data, size, 8));
    std::uint16_t index = 0;
    if (!find(key, &holder, &data, &size, error, true, &index)) return false;
    // The record must cover the whole file structure, so that either fork lies inside it, and must
    // carry the id that was asked for. This guards against a thread record that leads to a
    // different file.
    if (data == nullptr || record_type(data, size) != kFileRecord || size < sizeof(hfs_catalog_file) ||
        be32(data + offsetof(hfs_catalog_file, fileID)) != cnid)
        return fail(error, inconsistent());
    // Any fork type other than the data fork selects the resource fork.
    const std::size_t fork_at = fork_type == kDataFork ? offsetof(hfs_catalog_file, dataFork)
                                                       : offsetof(hfs_catalog_file, resourceFork);
    // Cached nodes are const and may be held by others, so the change is made in a copy of the
    // whole node. The distance of `data` from the node's start locates the record in that copy.
    std::vector<std::uint8_t> bytes(holder->data(), holder->data() + holder->size());
    std::uint8_t* fork = bytes.data() + (data - holder->data()) + fork_at;
    // Clears the fork fields stored ahead of the extents; the extents themselves are overwritten
    // next in either case.
    if (zero_length) std::memset(fork, 0, offsetof(hfs_fork_data, extents));
    HFSPlusExtentRecordToDisk(record, fork + offsetof(hfs_fork_data, extents));
    // Only bytes inside the record change, so the offset table still fits and the key order is
    // untouched.
    return writeNode(holder->index(), bytes, error);
}

bool HFSPlusCatalog::copyRecord(HFSPlusCatalogRecord* out, const std::string& path, VLDefragError* error)
{
    *out = HFSPlusCatalogRecord{};
    std::vector<std::string> components;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        // Empty pieces are dropped: "/a//b/" gives "a" and "b". A path with no components returns
        // the empty record.
        if (slash > start) components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (components.empty()) return true;
    std::uint32_t parent = kHFSRootFolderID;
    HFSPlusCatalogRecord last;
    for (const std::string& component : components) {
        // The limit of 255 units is tested on the text as given, before it is converted to the
        // catalog's form of the name.
        if (utf8_to_units(component).size() >= 256) {
            return fail(error, make_error("Unicode path conversion failed. A path component exceeded the maximum "
                                          "allowed length."));
        }
        std::optional<std::u16string> name = newfs_hfs::hfs_unicode_name(component);
        if (!name) return fail(error, make_error("Unicode path conversion failed. An error %1$ld occurred.", {"-1"}));
        bool matched = false;
        // A name is tried as converted and then, if it holds a colon, with each colon turned into
        // a slash: "a:b" is followed by "a/b". Without a colon the second search would repeat the
        // first.
        for (int attempt = 0; attempt < 2 && !matched; ++attempt) {
            if (attempt == 1) {
                if (name->find(u':') == std::u16string::npos) break;
                std::replace(name->begin(), name->end(), u':', u'/');
            }
            const std::vector<std::uint8_t> key = catalog_key(parent, *name);
            node_ref holder;
            const std::uint8_t* data = nullptr;
            std::size_t size = 0;
            if (!find(key, &holder, &data, &size, error, false)) return false;
            if (data == nullptr) continue;
            HFSPlusCatalogRecord found;
            if (!decode_found(&found, key.data(), key.size(), data, size, inconsistent(), error)) return false;
            // A record that is neither file nor folder is no match, and the second spelling still
            // gets its try.
            if (found.type == 0) continue;
            matched = true;
            // A file's id becomes the next parent too; a further component then finds no child
            // under it and the lookup ends unmatched.
            parent = found.type == kFolderRecord ? found.folder.folderID : found.file.fileID;
            last = found;
        }
        // `out` is still the empty record here, so a path that matches only in part does not
        // return its last matching folder.
        if (!matched) return true;
    }
    *out = last;
    return true;
}

} // namespace vldefrag
