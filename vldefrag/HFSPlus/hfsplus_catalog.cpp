#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include "platform/tools/newfs_hfs/hfs_format.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <algorithm>
#include <cstring>

namespace vldefrag {


namespace {

constexpr std::size_t kPathUnits = 1024;

std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t be32_or_zero(const std::uint8_t* p, std::size_t size, std::size_t at)
{
    return size >= at + 4 ? be32(p + at) : 0;
}

std::size_t name_units(const std::uint8_t* p, std::size_t size, std::size_t at)
{
    if (size < at + 2) return 0;
    const std::size_t stored = static_cast<std::size_t>(p[at] << 8 | p[at + 1]);
    return std::min({stored, std::size_t{255}, (size - at - 2) / 2});
}

// A catalog search key: parent and name (host-order units).
std::vector<std::uint8_t> catalog_key(std::uint32_t parent, const std::u16string& name)
{
    std::vector<std::uint8_t> key(8 + 2 * name.size());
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

// --- catalog ----------------------------------------------------------------------

catalog::catalog(volume* owner, const HFSPlusForkData* fork, bool hfsx)
    : btree_file(owner, kCatalogFileID, fork, "Catalog file is inconsistent."), binary_(hfsx)
{
}

bool catalog::open(VLDefragError* error)
{
    if (!btree_file::open(error)) return false;
    set_node_cache_size(33554432);
    binary_ = binary_ && header().keyCompareType == 0xBC;
    const BTHeaderRec& h = header();
    NFDebugLog(kInfo, "Catalog size        = %s (node size = %s, total nodes = %lu, free nodes = %lu)\n",
                  stringWithPrettySize(std::uint64_t{h.nodeSize} * h.totalNodes).c_str(),
                  stringWithPrettySize(h.nodeSize).c_str(), static_cast<unsigned long>(h.totalNodes),
                  static_cast<unsigned long>(h.freeNodes));
    NFDebugLog(kInfo, "Catalog root node   = %lu (first leaf node = %lu, last leaf node = %lu)\n",
                  static_cast<unsigned long>(h.rootNode), static_cast<unsigned long>(h.firstLeafNode),
                  static_cast<unsigned long>(h.lastLeafNode));
    return true;
}

int catalog::compare_keys(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) const
{
    const std::uint32_t pa = be32_or_zero(a, a_size, 2);
    const std::uint32_t pb = be32_or_zero(b, b_size, 2);
    if (pa != pb) return pa < pb ? -1 : 1;
    const std::size_t na = name_units(a, a_size, 6);
    const std::size_t nb = name_units(b, b_size, 6);
    const std::uint8_t* ua = a_size >= 8 ? a + 8 : a;
    const std::uint8_t* ub = b_size >= 8 ? b + 8 : b;
    return binary_ ? HFSPlusCompareNamesBinary(ua, na, ub, nb) : HFSPlusCompareNamesFolded(ua, na, ub, nb);
}

bool catalog::find(const std::vector<std::uint8_t>& key, node_ref* holder, const std::uint8_t** data,
                   std::size_t* size, VLDefragError* error, bool require_leaf, std::uint16_t* index)
{
    *data = nullptr;
    *size = 0;
    node_ref leaf = descend(key.data(), key.size(), error);
    if (!leaf) return false;
    if (leaf->kind() != kBTLeafNode) {
        if (require_leaf) return fail(error, inconsistent());
        return true;
    }
    for (std::uint16_t i = 0; i < leaf->record_count(); ++i) {
        const std::uint8_t* record = leaf->record(i);
        const std::size_t record_size = leaf->record_size(i);
        const std::size_t ks = key_size_of(record, record_size);
        if (ks == 0) return fail(error, inconsistent());
        const int order = compare_keys(record, ks, key.data(), key.size());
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

bool catalog::copy_path(std::optional<std::string>* path, std::uint32_t cnid, VLDefragError* error)
{
    static const char* const kSpecialNames[] = {"(HFS+ Extents File)",     "(HFS+ Catalog File)",
                                                "(HFS+ Bad Block File)",   "(HFS+ Allocation File)",
                                                "(HFS+ Startup File)",     "(HFS+ Attributes File)"};
    *path = std::nullopt;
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
        if (data == nullptr || size < 10) return true;
        const std::size_t units = name_units(data, size, 8);
        if (units + 1 >= kPathUnits - used) {
            return fail(error, make_error("Unicode path conversion failed. A path component exceeded the maximum "
                                          "allowed length."));
        }
        used += units + 1;
        text = "/" + stringWithHFSUniStr255(data + 8, size - 8) + text;
        const std::uint32_t parent = be32(data + 4);
        if (parent <= 2) break;
        current = parent;
    }
    *path = std::move(text);
    return true;
}

bool catalog::iterate_folder(std::uint32_t folder_id, const folder_visitor& visitor, VLDefragError* error)
{
    if (visitor.will_start) visitor.will_start();
    const bool ok = iterate_children(folder_id, visitor, error);
    if (visitor.did_finish) visitor.did_finish();
    return ok;
}

bool catalog::iterate_children(std::uint32_t folder_id, const folder_visitor& visitor, VLDefragError* error)
{
    node_ref leaf;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint16_t index = 0;
    if (!find(catalog_key(folder_id, {}), &leaf, &data, &size, error, true, &index)) return false;
    if (data == nullptr || record_type(data, size) != kFolderThreadRecord) return true;
    std::uint32_t visited = 0;
    for (std::uint16_t i = static_cast<std::uint16_t>(index + 1);; ++i) {
        if (i >= leaf->record_count()) {
            // The children may be the last records of the catalog: the end
            // of the leaf chain ends them as well.
            const std::uint32_t next = leaf->flink();
            if (next == 0) return true;
            if (++visited > header().totalNodes) return fail(error, inconsistent());
            leaf = node(next, error);
            if (!leaf) return false;
            if (leaf->kind() != kBTLeafNode) return fail(error, inconsistent());
            i = static_cast<std::uint16_t>(-1);
            continue;
        }
        const std::uint8_t* record = leaf->record(i);
        const std::size_t record_size = leaf->record_size(i);
        const std::size_t ks = key_size_of(record, record_size);
        if (ks == 0) return fail(error, inconsistent());
        if (be32_or_zero(record, ks, 2) != folder_id) return true;
        const std::int16_t type = record_type(record + ks, record_size - ks);
        const auto& call = type == kFileRecord ? visitor.file : type == kFolderRecord ? visitor.folder : visitor.file;
        if ((type == kFileRecord || type == kFolderRecord) && call &&
            !call(record + ks, record_size - ks, record, ks, error))
            return false;
    }
}

namespace {

bool decode_found(catalog_record* out, const std::uint8_t* key, std::size_t key_size, const std::uint8_t* data,
                  std::size_t size, const VLDefragError& inconsistent, VLDefragError* error)
{
    const std::int16_t type = record_type(data, size);
    out->type = 0;
    if (type == kFolderRecord) {
        if (!HFSPlusCatalogFolderToHost(data, size, &out->folder)) return fail(error, inconsistent);
    } else if (type == kFileRecord) {
        if (!HFSPlusCatalogFileToHost(data, size, &out->file)) return fail(error, inconsistent);
    } else {
        return true;
    }
    out->type = type;
    out->parent_id = be32_or_zero(key, key_size, 2);
    out->name = key_size >= 8 ? stringWithHFSUniStr255(key + 6, key_size - 6) : std::string();
    return true;
}

} // namespace

bool catalog::copy_record(catalog_record* out, std::uint32_t cnid, VLDefragError* error)
{
    *out = catalog_record{};
    node_ref holder;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!find(catalog_key(cnid, {}), &holder, &data, &size, error, true)) return false;
    if (data == nullptr || size < 10) return true;
    const std::vector<std::uint8_t> key = catalog_key(be32(data + 4), stored_name(data, size, 8));
    if (!find(key, &holder, &data, &size, error, true)) return false;
    if (data == nullptr) return true;
    return decode_found(out, key.data(), key.size(), data, size, inconsistent(), error);
}

bool catalog::update_fork_extents(std::uint32_t cnid, std::uint8_t fork_type, const HFSPlusExtentRecord2 record,
                                  bool zero_length, VLDefragError* error)
{
    node_ref holder;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!find(catalog_key(cnid, {}), &holder, &data, &size, error, true)) return false;
    if (data == nullptr || size < 10) return fail(error, inconsistent());
    const std::vector<std::uint8_t> key = catalog_key(be32(data + 4), stored_name(data, size, 8));
    std::uint16_t index = 0;
    if (!find(key, &holder, &data, &size, error, true, &index)) return false;
    if (data == nullptr || record_type(data, size) != kFileRecord || size < sizeof(hfs_catalog_file) ||
        be32(data + offsetof(hfs_catalog_file, fileID)) != cnid)
        return fail(error, inconsistent());
    const std::size_t fork_at = fork_type == kDataFork ? offsetof(hfs_catalog_file, dataFork)
                                                       : offsetof(hfs_catalog_file, resourceFork);
    std::vector<std::uint8_t> bytes(holder->data(), holder->data() + holder->size());
    std::uint8_t* fork = bytes.data() + (data - holder->data()) + fork_at;
    if (zero_length) std::memset(fork, 0, offsetof(hfs_fork_data, extents));
    HFSPlusExtentRecordToDisk(record, fork + offsetof(hfs_fork_data, extents));
    return write_node(holder->index(), bytes, error);
}

bool catalog::copy_record(catalog_record* out, const std::string& path, VLDefragError* error)
{
    *out = catalog_record{};
    std::vector<std::string> components;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (components.empty()) return true;
    std::uint32_t parent = kHFSRootFolderID;
    catalog_record last;
    for (const std::string& component : components) {
        if (utf8_to_units(component).size() >= 256) {
            return fail(error, make_error("Unicode path conversion failed. A path component exceeded the maximum "
                                          "allowed length."));
        }
        std::optional<std::u16string> name = newfs_hfs::hfs_unicode_name(component);
        if (!name) return fail(error, make_error("Unicode path conversion failed. An error %1$ld occurred.", {"-1"}));
        bool matched = false;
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
            catalog_record found;
            if (!decode_found(&found, key.data(), key.size(), data, size, inconsistent(), error)) return false;
            if (found.type == 0) continue;
            matched = true;
            parent = found.type == kFolderRecord ? found.folder.folderID : found.file.fileID;
            last = found;
        }
        if (!matched) return true;
    }
    *out = last;
    return true;
}

// --- extents overflow file -------------------------------------------------------------

extents_file::extents_file(volume* owner, const HFSPlusForkData* fork)
    : btree_file(owner, kExtentsFileID, fork, "Overflow extents file is inconsistent.")
{
}

bool extents_file::open(VLDefragError* error)
{
    if (!btree_file::open(error)) return false;
    const BTHeaderRec& h = header();
    NFDebugLog(kInfo, "Extents size        = %s (node size = %s, total nodes = %lu)\n",
                  stringWithPrettySize(std::uint64_t{h.nodeSize} * h.totalNodes).c_str(),
                  stringWithPrettySize(h.nodeSize).c_str(), static_cast<unsigned long>(h.totalNodes));
    NFDebugLog(kInfo, "Extents root node   = %lu (first leaf node = %lu, last leaf node = %lu)\n",
                  static_cast<unsigned long>(h.rootNode), static_cast<unsigned long>(h.firstLeafNode),
                  static_cast<unsigned long>(h.lastLeafNode));
    return true;
}

int extents_file::compare_keys(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                               std::size_t b_size) const
{
    const std::uint32_t fa = be32_or_zero(a, a_size, 4);
    const std::uint32_t fb = be32_or_zero(b, b_size, 4);
    if (fa != fb) return fa < fb ? -1 : 1;
    const std::uint8_t ta = a_size > 2 ? a[2] : 0;
    const std::uint8_t tb = b_size > 2 ? b[2] : 0;
    if (ta != tb) return ta < tb ? -1 : 1;
    const std::uint32_t sa = be32_or_zero(a, a_size, 8);
    const std::uint32_t sb = be32_or_zero(b, b_size, 8);
    if (sa != sb) return sa < sb ? -1 : 1;
    return 0;
}

bool extents_file::copy_extent_record(HFSPlusExtentRecord2 out, std::uint32_t* block, std::uint32_t file_id,
                                      std::uint8_t fork_type, VLDefragError* error)
{
    out[0] = HFSPlusExtentDescriptor{};
    hfs_extent_key key{};
    key.keyLength.set(10);
    key.forkType = fork_type;
    key.fileID.set(file_id);
    key.startBlock.set(*block);
    std::uint8_t key_bytes[sizeof key];
    std::memcpy(key_bytes, &key, sizeof key);
    node_ref leaf = descend(key_bytes, sizeof key_bytes, error);
    if (!leaf) return false;
    if (leaf->kind() != kBTLeafNode) return fail(error, inconsistent());
    const std::uint8_t* best = nullptr;
    std::size_t best_key_size = 0;
    for (std::uint16_t i = 0; i < leaf->record_count(); ++i) {
        const std::uint8_t* record = leaf->record(i);
        const std::size_t size = leaf->record_size(i);
        const std::size_t ks = key_size_of(record, size);
        if (ks < sizeof key || size < ks + 64) return fail(error, inconsistent());
        if (compare_keys(record, ks, key_bytes, sizeof key_bytes) > 0) break;
        if (record[2] == fork_type && be32(record + 4) == file_id) {
            best = record;
            best_key_size = ks;
        }
    }
    if (best != nullptr) {
        HFSPlusExtentRecordToHost(best + best_key_size, out);
        *block = be32(best + 8);
    }
    return true;
}

bool extents_file::update_extent_record(std::uint32_t file_id, std::uint8_t fork_type, std::uint32_t start_block,
                                        const HFSPlusExtentRecord2 record, VLDefragError* error)
{
    hfs_extent_key key{};
    key.keyLength.set(10);
    key.forkType = fork_type;
    key.fileID.set(file_id);
    key.startBlock.set(start_block);
    std::uint8_t key_bytes[sizeof key];
    std::memcpy(key_bytes, &key, sizeof key);
    node_ref leaf = descend(key_bytes, sizeof key_bytes, error);
    if (!leaf) return false;
    if (leaf->kind() != kBTLeafNode) return fail(error, inconsistent());
    for (std::uint16_t i = 0; i < leaf->record_count(); ++i) {
        const std::uint8_t* found = leaf->record(i);
        const std::size_t size = leaf->record_size(i);
        const std::size_t ks = key_size_of(found, size);
        if (ks < sizeof key || size < ks + 64) return fail(error, inconsistent());
        if (compare_keys(found, ks, key_bytes, sizeof key_bytes) != 0) continue;
        std::vector<std::uint8_t> bytes(leaf->data(), leaf->data() + leaf->size());
        HFSPlusExtentRecordToDisk(record, bytes.data() + (found - leaf->data()) + ks);
        return write_node(leaf->index(), bytes, error);
    }
    return fail(error, make_error("Overflow extent record missing."));
}

bool walk_fork_extents(extents_file& extents, std::uint32_t file_id, std::uint8_t fork_type, const HFSPlusForkData& fork,
                       const std::function<void(const HFSPlusExtentDescriptor&)>& visit, VLDefragError* error)
{
    std::uint64_t t = 0;
    for (const HFSPlusExtentDescriptor& e : fork.extents) {
        if (e.start == 0 || e.count == 0) continue;
        t += e.count;
        visit(e);
    }
    while (t < fork.totalBlocks) {
        HFSPlusExtentRecord2 record{};
        std::uint32_t block = static_cast<std::uint32_t>(t);
        if (!extents.copy_extent_record(record, &block, file_id, fork_type, error)) return false;
        // The record found must begin at the first block not yet seen; an
        // earlier one was seen already, and following it again would never end.
        if (record[0].start == 0 || block != t) return fail(error, make_error("Overflow extent record missing."));
        const std::uint64_t before = t;
        for (const HFSPlusExtentDescriptor& e : record) {
            if (t >= fork.totalBlocks) break;
            if (e.start == 0 || e.count == 0) continue;
            t += e.count;
            visit(e);
        }
        if (t == before) return fail(error, make_error("Overflow extent record missing."));
    }
    return true;
}

// --- hot-files file ---------------------------------------------------------------------------

hot_files_file::hot_files_file(volume* owner, std::uint32_t file_id, const HFSPlusForkData* fork)
    : btree_file(owner, file_id, fork, "The hotfiles.btree file is inconsistent.")
{
}

hot_files_file::~hot_files_file()
{
    if (file_id() != 0) volume_->uncache_fork(file_id());
}

bool hot_files_file::open_file(volume& owner, std::unique_ptr<hot_files_file>* out, VLDefragError* error)
{
    out->reset();
    catalog_record record;
    if (!owner.catalog_file().copy_record(&record, "/.hotfiles.btree", error)) return false;
    if (record.type != kFileRecord) return true;
    const HFSPlusForkData* fork = owner.cache_fork(record.file.fileID, record.file.dataFork);
    std::unique_ptr<hot_files_file> file(new hot_files_file(&owner, record.file.fileID, fork));
    if (!file->open(error)) return false;
    *out = std::move(file);
    return true;
}

int hot_files_file::compare_keys(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                                 std::size_t b_size) const
{
    // Temperature, then file ID, then fork type.
    const std::uint32_t ta = be32_or_zero(a, a_size, 4);
    const std::uint32_t tb = be32_or_zero(b, b_size, 4);
    if (ta != tb) return ta < tb ? -1 : 1;
    const std::uint32_t fa = be32_or_zero(a, a_size, 8);
    const std::uint32_t fb = be32_or_zero(b, b_size, 8);
    if (fa != fb) return fa < fb ? -1 : 1;
    const std::uint8_t ka = a_size > 2 ? a[2] : 0;
    const std::uint8_t kb = b_size > 2 ? b[2] : 0;
    return ka == kb ? 0 : (ka < kb ? -1 : 1);
}

bool hot_files_file::fork_qualifies(const HFSPlusForkData& fork, std::uint32_t first_data_block)
{
    int pieces = 0;
    for (const HFSPlusExtentDescriptor& e : fork.extents) {
        if (e.start == 0 || e.count == 0) continue;
        ++pieces;
        if (std::uint64_t{e.start} + e.count > first_data_block) return false;
    }
    return pieces <= 1;
}

bool hot_files_file::merge_file_ids(std::set<std::pair<std::uint32_t, std::uint8_t>>& forks, VLDefragError* error)
{
    const std::uint32_t first_data_block = volume_->first_data_block();
    std::uint32_t n = header().firstLeafNode;
    std::uint32_t visited = 0;
    while (n != 0) {
        if (++visited > header().totalNodes) return fail(error, inconsistent());
        node_ref node = this->node(n, error);
        if (!node) return false;
        if (node->kind() != kBTLeafNode) return fail(error, inconsistent());
        for (std::uint16_t i = 0; i < node->record_count(); ++i) {
            const std::uint8_t* record = node->record(i);
            const std::size_t ks = key_size_of(record, node->record_size(i));
            if (ks < 12) return fail(error, inconsistent());
            const std::uint8_t fork_type = record[2];
            const std::uint32_t temperature = be32(record + 4);
            const std::uint32_t file_id = be32(record + 8);
            if (temperature == 0xFFFFFFFF || (fork_type != kDataFork && fork_type != kResourceFork)) continue;
            catalog_record found;
            VLDefragError ignored;
            if (!volume_->catalog_file().copy_record(&found, file_id, &ignored) || found.type != kFileRecord) continue;
            const HFSPlusForkData& fork = fork_type == kDataFork ? found.file.dataFork : found.file.resourceFork;
            if (fork_qualifies(fork, first_data_block)) forks.insert({file_id, fork_type});
        }
        n = node->flink();
    }
    return true;
}

// --- attributes file ----------------------------------------------------------------------

attributes_file::attributes_file(volume* owner, const HFSPlusForkData* fork)
    : btree_file(owner, kAttributesFileID, fork, "B-Tree header is inconsistent.")
{
}

bool attributes_file::open(VLDefragError* error)
{
    if (!btree_file::open(error)) return false;
    const BTHeaderRec& h = header();
    NFDebugLog(kInfo, "Attributes size     = %s (node size = %s, total nodes = %lu)\n",
                  stringWithPrettySize(std::uint64_t{h.nodeSize} * h.totalNodes).c_str(),
                  stringWithPrettySize(h.nodeSize).c_str(), static_cast<unsigned long>(h.totalNodes));
    NFDebugLog(kInfo, "Attributes root node = %lu (first leaf node = %lu, last leaf node = %lu)\n",
                  static_cast<unsigned long>(h.rootNode), static_cast<unsigned long>(h.firstLeafNode),
                  static_cast<unsigned long>(h.lastLeafNode));
    return true;
}

int attributes_file::compare_keys(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                                  std::size_t b_size) const
{
    const std::uint32_t fa = be32_or_zero(a, a_size, 4);
    const std::uint32_t fb = be32_or_zero(b, b_size, 4);
    if (fa != fb) return fa < fb ? -1 : 1;
    const std::size_t na = name_units(a, a_size, 12);
    const std::size_t nb = name_units(b, b_size, 12);
    if (int order = HFSPlusCompareNamesBinary(a_size >= 14 ? a + 14 : a, na, b_size >= 14 ? b + 14 : b, nb)) return order;
    const std::uint32_t sa = be32_or_zero(a, a_size, 8);
    const std::uint32_t sb = be32_or_zero(b, b_size, 8);
    if (sa != sb) return sa < sb ? -1 : 1;
    return 0;
}

} // namespace vldefrag
