// The full HFS+ check and the repair of counts, bitmap, valences, the
// alternate header and the catalog's leaf count.
#include "hfsvolume/hfs_check.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "hfsvolume/hfs_btree_internal.h"
#include "hfsvolume/hfs_edit.h"

namespace {

using namespace hfs_internal;

// Flag of a folder record: its last four bytes hold a count of subfolders. Without it that field
// is neither checked nor repaired.
constexpr std::uint16_t kHasFolderCount = 0x10;
constexpr std::uint32_t kFirstUserID = 16;
// This file has no fork in the volume header; its blocks appear only in the extents-overflow tree.
constexpr std::uint32_t kBadBlockFileID = 5;
constexpr std::uint8_t kBinaryCompare = 0xBC;

// Holds a copy of the record, since walk reuses its node buffer. Node and index say where the
// record lies on the volume.
struct leaf_record {
    std::uint32_t node;
    std::size_t index;
    bytes record;
};

// A file or folder record as check_catalog read it. Node, index and key_size lead the repair back
// to the record's bytes. The valence and the folder fields matter only for folders.
struct catalog_record {
    std::uint16_t type;
    std::uint32_t parent;
    std::u16string name;
    std::uint32_t node;
    std::size_t index;
    std::size_t key_size;
    std::uint32_t valence;
    bool counts_folders;
    std::uint32_t folder_count;
};

struct thread_record {
    std::uint16_t type;
    std::uint32_t parent;
    std::u16string name;
    std::uint32_t node;
    std::size_t index;
};

// The caller must have checked that 2 * count bytes are there.
std::u16string units_at(const std::uint8_t* p, std::size_t count)
{
    std::u16string out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char16_t>(be16(p + 2 * i)));
    return out;
}

// For messages only: a unit outside ASCII becomes a question mark, so different names can look the
// same.
std::string text_of(const std::u16string& name)
{
    std::string out;
    for (char16_t u : name) out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
    return out;
}

// One check of one volume. It goes from the header to the extents-overflow tree, the special
// files, the catalog, the journal and last the bitmap, and each step claims its blocks through
// own(). The final comparison needs all of these claims. The public fields are filled along the
// way and are complete only when run() returned 0 without a structural problem.
class checker {
public:
    checker(const hfs_volume* volume, hfs_check_result* result)
        : volume_(volume), result_(result), total_(volume->total_blocks)
    {
    }

    // Returns an error only when the volume could not be read; what is wrong with the volume goes
    // into the result, with a return of 0. Meant to be called once, as the counters are not reset.
    int run();

    // What the repair needs.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> valence_fixes;  // cnid -> children, subfolders
    std::optional<std::uint32_t> catalog_leaf_count;  // the right count, when the header's is wrong
    bool bitmap_wrong = false;
    bool header_wrong = false;
    // A block claimed twice counts once, so total_ - owned_count is the number of free blocks.
    std::uint32_t owned_count = 0;
    // The folders include the root folder, which the volume header leaves out. max_cnid starts
    // just below kFirstUserID, so that even an empty volume needs a next identifier of 16 or more.
    std::uint32_t files = 0, folders = 0, max_cnid = 15;
    std::map<std::uint32_t, catalog_record> records;
    const std::vector<std::uint8_t>& owned() const { return owned_; }
    std::uint16_t catalog_depth = 0;

private:
    // A structural problem is one the repair cannot mend: hfs_volume_repair refuses the volume
    // because of it. The others are counts, bitmap bits and header fields that can be worked out
    // again.
    void problem(const std::string& text, bool structural = false)
    {
        result_->problems.push_back(text);
        if (structural) result_->structural = true;
    }
    void own(std::uint32_t start, std::uint32_t count, const std::string& who);
    bool fork_extents(const hfs_fork_data& fork, std::uint32_t file_id, std::uint8_t fork_type,
                      const std::string& who);
    int walk(const btree& tree, const char* name, bool catalog, std::vector<leaf_record>& leaves,
             std::uint32_t* leaf_count);
    int compare(bool catalog, const bytes& a, const bytes& b) const;
    int check_catalog(const std::vector<leaf_record>& leaves);

    const hfs_volume* volume_;
    hfs_check_result* result_;
    std::uint32_t total_;
    std::vector<std::uint8_t> owned_;  // one bit per block, sized once the block count is judged
    std::uint64_t clashes_ = 0;
    std::string first_clash_;
    bool binary_names_ = false;
    // Extents-overflow records: (file id, fork type) -> (first fork block, extents).
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::vector<std::pair<std::uint32_t, bytes>>> overflow_;
};

// Claims a run of at least one block. A run past the volume's end is reported and cut: with 100
// blocks, 90 and a count of 20 reads as 90..109 and claims 90 to 99.
void checker::own(std::uint32_t start, std::uint32_t count, const std::string& who)
{
    // Comparing with total_ - start cannot overflow, as start + count could in 32 bits; the first
    // test keeps the difference from wrapping.
    if (start >= total_ || count > total_ - start) {
        problem(who + ": blocks " + std::to_string(start) + ".." + std::to_string(std::uint64_t{start} + count - 1) +
                    " beyond the volume's " + std::to_string(total_) + " blocks",
                true);
        if (start >= total_) return;
        count = total_ - start;
    }
    for (std::uint32_t b = start; b < start + count; ++b) {
        std::uint8_t& byte = owned_[b / 8];
        // The highest bit stands for the lowest block: block 10 is bit 0x20 of byte 1. The repair
        // copies these bytes into the allocation file, so the layout must stay the same as there.
        const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (b % 8));
        if (byte & bit) {
            // Overlaps are only counted, and the first is named; run() reports them in a single
            // line once the owners have claimed their blocks.
            if (clashes_++ == 0) first_clash_ = who + " (block " + std::to_string(b) + ")";
        } else {
            byte |= bit;
            ++owned_count;
        }
    }
}

// Owns a fork's blocks (its eight extents and its overflow records); false
// when they do not add up to the fork's block count.
bool checker::fork_extents(const hfs_fork_data& fork, std::uint32_t file_id, std::uint8_t fork_type,
                           const std::string& who)
{
    std::uint64_t have = 0;
    for (const auto& e : fork.extents) {
        // A count of zero ends the list; the remaining slots are not looked at.
        if (e.blockCount.get() == 0) break;
        own(e.startBlock.get(), e.blockCount.get(), who);
        have += e.blockCount.get();
    }
    if (auto found = overflow_.find({file_id, fork_type}); found != overflow_.end()) {
        for (const auto& [start, extents] : found->second) {
            // A record continues the fork only if it starts at the number of blocks found so far.
            // After 20 blocks, one that starts at 20 is taken and one that starts at 24 is passed
            // over, so the total below falls short.
            if (start != have) continue;
            for (int i = 0; i < kHFSPlusExtentDensity; ++i) {
                // An extent is eight bytes, the start block and then the count; a record holds
                // eight of them, the 64 bytes that run() copied.
                const std::uint32_t s = be32(extents.data() + 8 * i), c = be32(extents.data() + 8 * i + 4);
                if (c == 0) break;
                own(s, c, who);
                have += c;
            }
        }
    }
    if (have != fork.totalBlocks.get()) {
        problem(who + ": extents hold " + std::to_string(have) + " blocks, the fork says " +
                    std::to_string(fork.totalBlocks.get()),
                true);
        return false;
    }
    return true;
}

// Gives -1, 0 or 1, and 2 when the order cannot be told. The caller must treat 2 as no finding.
// Both arguments must begin with a key that walk has already checked.
int checker::compare(bool catalog, const bytes& a, const bytes& b) const
{
    if (!catalog) {
        // Extents keys: file id, fork type, first block.
        const auto key = [](const bytes& k) {
            // The tuple's order is the sort order: file id, then fork type, then first block. It
            // reads 12 bytes, which walk makes sure of.
            return std::tuple{be32(k.data() + 4), k[2], be32(k.data() + 8)};
        };
        const auto ka = key(a), kb = key(b);
        return ka < kb ? -1 : ka == kb ? 0 : 1;
    }
    catalog_key x, y;
    // The results can be ignored: walk parses a record before comparing it, and an index key is
    // cut from a parsed record.
    parse_key(a, x);
    parse_key(b, y);
    // The parent decides before the name, so the entries of one folder lie together.
    if (x.parent != y.parent) return x.parent < y.parent ? -1 : 1;
    const std::u16string na = units_at(a.data() + 8, x.name_units), nb = units_at(b.data() + 8, y.name_units);
    if (binary_names_) return na < nb ? -1 : na == nb ? 0 : 1;
    // Case-insensitive order, exact for the ASCII range; other names are
    // not judged (2).
    std::u16string fa, fb;
    // Capital letters are folded, so "Apps" and "apps" compare equal. One unit of 0x80 or above in
    // either name makes the answer 2.
    for (auto [from, to] : {std::pair{&na, &fa}, std::pair{&nb, &fb}}) {
        for (char16_t u : *from) {
            if (u >= 0x80) return 2;
            to->push_back(u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + 0x20) : u);
        }
    }
    return fa < fb ? -1 : fa == fb ? 0 : 1;
}

// Walks the tree from its root: node kinds and heights, records, key
// order, index keys against their children's first keys; then the leaf
// chain against the leaves found.
int checker::walk(const btree& tree, const char* name, bool catalog, std::vector<leaf_record>& leaves,
                  std::uint32_t* leaf_count)
{
    // Expects an empty leaves vector, since its size is compared with the header's record count. A
    // finding that makes the rest unreadable ends the walk with 0; only a failed read gives an
    // error.
    const auto& h = tree.header();
    const std::string label = std::string(name) + " B-tree: ";
    const std::uint16_t depth = h.treeDepth.get();
    *leaf_count = static_cast<std::uint32_t>(leaves.size());
    // A tree without levels has no root to start from.
    if (depth == 0) return 0;
    // Keeps a damaged tree with a cycle, or with two parents for one node, from being walked for
    // ever.
    std::set<std::uint32_t> visited;
    std::vector<std::uint32_t> leaf_nodes;
    bool broken = false;
    // (node, height, the index key that points to it)
    struct pending {
        std::uint32_t node;
        std::uint16_t height;
        std::optional<bytes> index_key;
    };
    std::vector<pending> stack{{h.rootNode.get(), depth, std::nullopt}};
    bytes node;
    std::vector<bytes> list;
    while (!stack.empty() && !broken) {
        // Copied before the pop, which destroys the stack's own entry.
        const pending p = stack.back();
        stack.pop_back();
        const std::string at = label + "node " + std::to_string(p.node) + ": ";
        if (!visited.insert(p.node).second) {
            problem(at + "reached twice", true);
            broken = true;
            break;
        }
        if (int rc = tree.read(p.node, node)) {
            // These two codes mean a node number outside the tree or its fork, which is a finding
            // about the volume. Anything else is passed on as a read error.
            if (rc != EINVAL && rc != EFBIG) return rc;
            problem(at + "not inside the tree", true);
            broken = true;
            break;
        }
        const auto kind = static_cast<std::int8_t>(node[8]);
        // Heights count up from the leaves: a leaf has 1, the root has the tree's depth. The
        // node's own height byte must agree with the level at which it was reached.
        const std::int8_t want = p.height == 1 ? kBTLeafNode : kBTIndexNode;
        if (kind != want || node[9] != p.height || !tree.records(node, list) || list.empty()) {
            problem(at + "is not a valid " + (p.height == 1 ? "leaf" : "index") + " node", true);
            broken = true;
            break;
        }
        std::vector<pending> children;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const bytes& r = list[i];
            catalog_key parsed;
            // These lengths are checked before the first comparison, as compare reads keys without
            // looking at their size. An extents key needs 12 bytes; a catalog key must also hold
            // its name.
            if (r.size() < 2 || 2u + be16(r.data()) > r.size() || (catalog && !parse_key(r, parsed)) ||
                (!catalog && r.size() < 12)) {
                problem(at + "record " + std::to_string(i) + " has a broken key", true);
                broken = true;
                break;
            }
            if (i > 0) {
                // Only 0 (a duplicate) and 1 (descending) are findings. The answer 2, for names
                // that are not judged, passes.
                const int c = compare(catalog, list[i - 1], r);
                if (c == 0 || c == 1) {
                    problem(at + "keys out of order at record " + std::to_string(i), true);
                    broken = true;
                }
            }
            // The root has no index key above it and skips this. An answer of 2 passes here too.
            if (i == 0 && p.index_key && compare(catalog, *p.index_key, r) != 0 &&
                compare(catalog, *p.index_key, r) != 2) {
                problem(at + "first key differs from the index key that points to it", true);
                broken = true;
            }
            if (p.height == 1) {
                leaves.push_back({p.node, i, r});
            } else {
                // The child's node number follows the key: with a length field of 12 the key takes
                // 14 bytes, the child bytes 14 to 17, and the record needs at least 18.
                const std::size_t key_size = 2u + be16(r.data());
                if (r.size() < key_size + 4) {
                    problem(at + "index record without a child", true);
                    broken = true;
                    break;
                }
                children.push_back({be32(r.data() + key_size), static_cast<std::uint16_t>(p.height - 1),
                                    bytes(r.begin(), r.begin() + static_cast<long>(key_size))});
            }
        }
        if (p.height == 1) leaf_nodes.push_back(p.node);
        // Pushed last to first, so the leftmost child is taken next. This collects the leaves in
        // key order, which the comparison with the leaf chain depends on.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    if (broken) return 0;
    std::vector<std::uint32_t> chain;
    for (std::uint32_t n = h.firstLeafNode.get(), previous = 0; n != 0;) {
        // Gives up once the chain is longer than the list of leaves, so a loop cannot run on.
        if (chain.size() > leaf_nodes.size() || tree.read(n, node) != 0) {
            problem(label + "the leaf chain loops or leaves the tree", true);
            return 0;
        }
        // Bytes 4 to 7 of a node are the link back. It must name the leaf before, or be 0 in the
        // first one.
        if (be32(node.data() + 4) != previous) problem(label + "leaf node " + std::to_string(n) + ": wrong back link", true);
        chain.push_back(n);
        previous = n;
        n = be32(node.data());
    }
    // One comparison finds a leaf missing from the chain, a leaf the index does not reach, and a
    // wrong order.
    if (chain != leaf_nodes) problem(label + "the leaf chain differs from the leaves under the root", true);
    if (!chain.empty() && chain.back() != h.lastLeafNode.get()) problem(label + "wrong last leaf", true);
    *leaf_count = static_cast<std::uint32_t>(leaves.size());
    // Not structural, as nothing but the count is off: run() keeps the catalog's right number for
    // the repair.
    if (leaves.size() != h.leafRecords.get())
        problem(label + std::to_string(leaves.size()) + " leaf records, the header says " +
                std::to_string(h.leafRecords.get()));
    return 0;
}

// Two passes: the first gathers records, threads and counts and claims the files' blocks; the
// second compares them. A folder may come after its own contents in the catalog, so nothing can be
// judged before the maps are complete.
int checker::check_catalog(const std::vector<leaf_record>& leaves)
{
    std::map<std::uint32_t, thread_record> threads;
    std::map<std::uint32_t, std::uint32_t> children, subfolders;
    for (const auto& leaf : leaves) {
        catalog_key key;
        parse_key(leaf.record, key);
        const std::uint8_t* data = leaf.record.data() + key.size;
        const std::size_t length = leaf.record.size() - key.size;
        const std::u16string name = units_at(leaf.record.data() + 8, key.name_units);
        // A record without even a type becomes type 0 and ends up as unknown below.
        const std::uint16_t type = length >= 2 ? be16(data) : 0;
        if ((type == kFolderRecord && length >= kFolderRecordSize) || (type == kFileRecord && length >= kFileRecordSize)) {
            const std::uint32_t cnid = be32(data + 8);
            catalog_record r{type, key.parent, name, leaf.node, leaf.index, key.size, be32(data + 4),
                             type == kFolderRecord && (be16(data + 2) & kHasFolderCount) != 0,
                             type == kFolderRecord ? be32(data + 84) : 0};
            // With a repeated identifier the first record stays in the map, while both still count
            // as entries of their parents.
            if (!records.emplace(cnid, r).second) problem("catalog: identifier " + std::to_string(cnid) + " used twice", true);
            ++children[key.parent];
            if (type == kFolderRecord) {
                ++subfolders[key.parent];
                ++folders;
            } else {
                ++files;
                const std::string who = "catalog: file \"" + text_of(name) + "\"";
                // The data fork takes bytes 88 to 167 and the resource fork 168 to 247, so the
                // minimum length of 248 covers both. The types 0 and 0xFF are the ones used in the
                // extents-overflow keys.
                fork_extents(*reinterpret_cast<const hfs_fork_data*>(data + 88), cnid, 0, who + " data fork");
                fork_extents(*reinterpret_cast<const hfs_fork_data*>(data + 168), cnid, 0xFF, who + " resource fork");
            }
            if (cnid >= kFirstUserID) max_cnid = std::max(max_cnid, cnid);
        } else if ((type == kFolderThreadRecord || type == kFileThreadRecord) && length >= 10 &&
                   length >= 10u + 2u * be16(data + 8)) {
            // In a thread record the key's parent field is the identifier of the item itself; the
            // data names the real parent and the name.
            threads[key.parent] = {type, be32(data + 4), units_at(data + 10, be16(data + 8)), leaf.node, leaf.index};
        } else {
            problem("catalog: a record of unknown type " + std::to_string(type) + " or size", true);
        }
    }
    // The root folder has a fixed identifier, and its parent is an identifier that no folder
    // record stands for. That is why the parent test below leaves this one out.
    const auto root = records.find(kHFSRootFolderID);
    if (root == records.end() || root->second.type != kFolderRecord || root->second.parent != kHFSRootParentID)
        problem("catalog: no root folder", true);
    for (const auto& [cnid, r] : records) {
        const std::string label = "catalog: \"" + text_of(r.name) + "\" (" + std::to_string(cnid) + ")";
        const auto thread = threads.find(cnid);
        // Thread and record must tell the same story: the type two higher, the same parent, the
        // same name.
        if (thread == threads.end() || thread->second.type != r.type + 2 || thread->second.parent != r.parent ||
            thread->second.name != r.name)
            problem(label + " has no matching thread record", true);
        if (r.parent != kHFSRootParentID &&
            (records.count(r.parent) == 0 || records.at(r.parent).type != kFolderRecord))
            problem(label + " lies in a folder that does not exist", true);
        if (r.type == kFolderRecord) {
            // A folder with no entries is not in the maps yet; the lookup then yields 0, which is
            // the right count for it.
            const std::uint32_t want = children[cnid], want_sub = subfolders[cnid];
            if (r.valence != want || (r.counts_folders && r.folder_count != want_sub)) {
                problem(label + " has valence " + std::to_string(r.valence) + " but " + std::to_string(want) +
                        " entries");
                // Both numbers are noted even if just one is wrong; the repair writes the second
                // only where the folder carries the flag for it.
                valence_fixes[cnid] = {want, want_sub};
            }
        }
    }
    // The opposite direction: a thread whose file or folder is gone.
    for (const auto& [cnid, t] : threads) {
        if (records.count(cnid) == 0) {
            problem("catalog: thread record of " + std::to_string(cnid) + " without its file or folder", true);
        }
    }
    const auto& vh = volume_->header;
    // The header does not count the root folder: four folder records must read as 3. The test for
    // zero keeps the subtraction from wrapping.
    if (vh.fileCount.get() != files || vh.folderCount.get() != (folders > 0 ? folders - 1 : 0)) {
        problem("header: " + std::to_string(vh.fileCount.get()) + " files and " + std::to_string(vh.folderCount.get()) +
                " folders, the catalog holds " + std::to_string(files) + " and " +
                std::to_string(folders > 0 ? folders - 1 : 0));
        header_wrong = true;
    }
    // A new item takes this identifier, so one that is not above the highest in use would lead to
    // duplicates.
    if (vh.nextCatalogID.get() <= max_cnid) {
        problem("header: next identifier " + std::to_string(vh.nextCatalogID.get()) + " not above " +
                std::to_string(max_cnid));
        header_wrong = true;
    }
    return 0;
}

int checker::run()
{
    const auto& vh = volume_->header;
    const std::uint64_t b = volume_->block_size;
    // Every later step sizes its work by the block count: one that puts the
    // volume's end past the device's describes no volume that can be read.
    if (volume_->device_size != 0 && volume_->embed_offset + std::uint64_t{total_} * b > volume_->device_size) {
        problem("header: " + std::to_string(total_) + " blocks of " + std::to_string(b) + " bytes reach beyond the " +
                    std::to_string(volume_->device_size) + " bytes of the device",
                true);
        return 0;
    }
    // One bit per block, rounded up: 17 blocks take 3 bytes. This must come before the first call
    // of own().
    owned_.assign((std::uint64_t{total_} + 7) / 8, 0);
    if (vh.freeBlocks.get() > total_) problem("header: more free blocks than blocks");
    // The alternate header, 1024 bytes before the end of the volume.
    const std::uint64_t size =
        volume_->embed_offset != 0 || volume_->device_size == 0 ? std::uint64_t{total_} * b : volume_->device_size;
    hfs_plus_volume_header alternate{};
    // Cleared so that io_error does not pick up the code of some earlier call.
    errno = 0;
    ssize_t n = hfs_pread(volume_->descriptor, &alternate, sizeof alternate, volume_->embed_offset + size - 1024);
    if (n != static_cast<ssize_t>(sizeof alternate)) return io_error(n);
    // Only fields that stay put are compared: the first four bytes, the block size with the block
    // count, and the forks of the allocation, extents and catalog files. Counters such as the free
    // blocks may differ without a finding.
    if (std::memcmp(&alternate, &vh, 4) != 0 || std::memcmp(&alternate.blockSize, &vh.blockSize, 8) != 0 ||
        std::memcmp(&alternate.allocationFile, &vh.allocationFile, 3 * sizeof(hfs_fork_data)) != 0) {
        problem("alternate header: differs from the volume header");
        header_wrong = true;
    }
    // Reserved areas.
    own(0, static_cast<std::uint32_t>((1536 + b - 1) / b), "volume header area");
    // Both 512-byte halves usually lie in one block, and the second pass must not claim it again
    // as a clash. The bytes may also lie behind the last whole block of the device, hence the test
    // against total_.
    for (std::uint64_t offset : {size - 1024, size - 512}) {
        const auto block = static_cast<std::uint32_t>(offset / b);
        if (block < total_ && !(owned_[block / 8] & (0x80u >> (block % 8)))) own(block, 1, "alternate header area");
    }
    // The extents-overflow tree first: the other forks' later extents.
    std::vector<leaf_record> leaves;
    std::uint32_t count = 0;
    btree extents(volume_, vh.extentsFile);
    if (vh.extentsFile.totalBlocks.get() != 0) {
        if (extents.open() != 0) {
            problem("extents B-tree: no header node", true);
        } else if (int rc = walk(extents, "extents", false, leaves, &count)) {
            return rc;
        }
        for (const auto& leaf : leaves) {
            // Twelve bytes of key and eight extents of eight bytes: 76 in all.
            if (leaf.record.size() < 12 + 64) continue;
            const std::uint32_t file = be32(leaf.record.data() + 4), start = be32(leaf.record.data() + 8);
            // The leaves come in key order, so the pieces of a fork are stored by rising first
            // block, and fork_extents can add them up in one pass.
            overflow_[{file, leaf.record[2]}].push_back({start, bytes(leaf.record.begin() + 12, leaf.record.begin() + 76)});
        }
    }
    // The numbers are the fixed identifiers of the special files, needed to find their overflow
    // records. These calls have to follow the loop above, which fills overflow_.
    fork_extents(vh.allocationFile, 6, 0, "allocation file");
    fork_extents(vh.extentsFile, 3, 0, "extents file");
    fork_extents(vh.catalogFile, 4, 0, "catalog file");
    fork_extents(vh.attributesFile, 8, 0, "attributes file");
    fork_extents(vh.startupFile, 7, 0, "startup file");
    // Bad blocks have no fork to compare a total with; they are just claimed, so that the bitmap
    // is expected to mark them used.
    if (auto bad = overflow_.find({kBadBlockFileID, 0}); bad != overflow_.end())
        for (const auto& [start, list] : bad->second)
            for (int i = 0; i < kHFSPlusExtentDensity; ++i)
                if (be32(list.data() + 8 * i + 4)) own(be32(list.data() + 8 * i), be32(list.data() + 8 * i + 4), "bad blocks");

    btree catalog(volume_, vh.catalogFile);
    // walk counts what is in the vector, so the leaves of the extents tree must go first.
    leaves.clear();
    if (catalog.open() != 0) {
        problem("catalog B-tree: no header node", true);
        return 0;
    }
    // Must be set before the walk, as compare chooses the order of names by it.
    binary_names_ = catalog.header().keyCompareType == kBinaryCompare;
    catalog_depth = catalog.header().treeDepth.get();
    if (int rc = walk(catalog, "catalog", true, leaves, &count)) return rc;
    // This looks at problems from all steps so far, not just the catalog's. After it the catalog's
    // contents, the journal and the bitmap stay unexamined, and the fields for the repair keep
    // their starting values.
    if (result_->structural) return 0;  // the records cannot be trusted
    if (count != catalog.header().leafRecords.get()) catalog_leaf_count = count;
    if (int rc = check_catalog(leaves)) return rc;

    // The journal.
    if (vh.attributes.get() & kHFSVolumeJournaledBit) {
        bool empty = true;
        if (hfs_volume_journal_empty(volume_, &empty) != 0) {
            problem("journal: the info block or the journal header is damaged", true);
        } else if (!empty) {
            // Counted as structural, so the repair keeps its hands off: what lies on the volume is
            // not yet the state the journal describes.
            problem("journal: holds transactions that were not written to the volume", true);
        } else {
            const std::uint32_t jib = vh.journalInfoBlock.get();
            std::uint8_t info[52];
            n = hfs_pread(volume_->descriptor, info, sizeof info, volume_->embed_offset + jib * b);
            if (n != static_cast<ssize_t>(sizeof info)) return io_error(n);
            // Offset and length of the journal in bytes, the last 16 of the 52 read.
            const std::uint64_t offset = be64(info + 36), length = be64(info + 44);
            // With 4096-byte blocks, offset 40960 and length 8388608 are block 10 and 2048 blocks,
            // so the volume needs at least 2058. The test also keeps the journal's blocks within
            // owned_ in the loop below.
            if (offset % b || length % b || offset / b + length / b > total_) {
                problem("journal: not whole blocks inside the volume", true);
            } else {
                // A journal kept in files is owned by them already.
                for (auto [first, blocks] : {std::pair{std::uint64_t{jib}, std::uint64_t{1}}, std::pair{offset / b, length / b}})
                    for (std::uint64_t x = first; x < first + blocks; ++x)
                        if (!(owned_[x / 8] & (0x80u >> (x % 8)))) own(static_cast<std::uint32_t>(x), 1, "journal");
            }
        }
    }
    // Reported only now, after the journal as the last owner has claimed its blocks.
    if (clashes_ > 0) problem(std::to_string(clashes_) + " blocks belong to two owners, first " + first_clash_, true);

    // The allocation bitmap against the owners.
    auto bitmap = hfs_bitmap_new(volume_);
    // The file must hold a bit for each block, or the loop below would ask for bits that are not
    // there.
    if (!bitmap || hfs_read_allocation_file(volume_, bitmap.get()) != 0 || bitmap->length * 8ull < total_) {
        problem("allocation file: cannot be read whole", true);
        return 0;
    }
    std::uint64_t marked_free = 0, unowned = 0, set = 0;
    for (std::uint32_t x = 0; x < total_; ++x) {
        const bool used = hfs_bitmap_test(bitmap.get(), x);
        // The two kinds differ in weight: a block in use but marked free can be given out again
        // and overwritten, while one marked used without an owner is merely lost space.
        const bool own = owned_[x / 8] & (0x80u >> (x % 8));
        set += used;
        if (own && !used) ++marked_free;
        if (used && !own) ++unowned;
    }
    if (marked_free) problem("allocation bitmap: " + std::to_string(marked_free) + " blocks in use are marked free");
    if (unowned) problem("allocation bitmap: " + std::to_string(unowned) + " blocks marked used belong to nothing");
    bitmap_wrong = marked_free || unowned;
    // Judged by the owners and not by the bitmap, which may be wrong itself.
    if (vh.freeBlocks.get() != total_ - owned_count) {
        problem("header: " + std::to_string(vh.freeBlocks.get()) + " free blocks, " +
                std::to_string(total_ - owned_count) + " are free");
        header_wrong = true;
    }
    (void)set;
    return 0;
}

// Sets a 32-bit field of a record in a catalog node.
void set_record_field(bytes& node, std::uint32_t node_size, std::size_t index, std::size_t offset, std::uint32_t v)
{
    // Finds the record through the offset table at the node's end, as btree::records does, but
    // without its checks: the node must have passed them. The offset counts from the start of the
    // record, key included.
    const std::uint16_t start = be16(node.data() + node_size - 2 * (index + 1));
    std::uint8_t* p = node.data() + start + offset;
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

} // namespace

// A return of 0 means that the check ran, not that the volume is in order; for that the caller has
// to look at the problems. The result is emptied first.
int hfs_volume_verify(const hfs_volume* volume, hfs_check_result* result)
{
    if (volume == nullptr || result == nullptr) return EINVAL;
    *result = {};
    checker c(volume, result);
    return c.run();
}

// Mends what the check can work out again, and only if no finding is structural. The order is
// catalog nodes, bitmap, header, then a new check. A clean volume is left unwritten. If a step
// fails on the way, the error is returned and after is not filled in.
int hfs_volume_repair(hfs_volume* volume, hfs_check_result* after)
{
    if (volume == nullptr || after == nullptr) return EINVAL;
    hfs_check_result found;
    checker c(volume, &found);
    if (int rc = c.run()) return rc;
    if (found.problems.empty()) {
        *after = found;
        return 0;
    }
    if (found.structural) {
        *after = found;
        return EINVAL;
    }
    btree catalog(volume, volume->header.catalogFile);
    if (int rc = catalog.open()) return rc;
    const std::uint32_t node_size = catalog.node_size();

    // Every changed catalog node, planned before anything is written.
    std::map<std::uint32_t, bytes> nodes;
    // Gives the planned copy of a node, reading it on first use. Two fixes in one node so land in
    // the same copy instead of the second undoing the first. Null means the node could not be
    // read.
    auto node_of = [&](std::uint32_t number) -> bytes* {
        auto found_node = nodes.find(number);
        if (found_node != nodes.end()) return &found_node->second;
        bytes node;
        if (catalog.read(number, node) != 0) return nullptr;
        return &(nodes[number] = std::move(node));
    };
    for (const auto& [cnid, counts] : c.valence_fixes) {
        const auto& r = c.records.at(cnid);
        bytes* node = node_of(r.node);
        if (!node) return EIO;
        // The fields are counted from the end of the key: with a key of 14 bytes the valence
        // starts at byte 18 of the record, the subfolder count at 98.
        set_record_field(*node, node_size, r.index, r.key_size + 4, counts.first);
        if (r.counts_folders) set_record_field(*node, node_size, r.index, r.key_size + 84, counts.second);
    }
    const std::uint32_t leaf_count = c.catalog_leaf_count.value_or(catalog.header().leafRecords.get());
    if (leaf_count != catalog.header().leafRecords.get()) {
        bytes* header = node_of(0);
        if (!header) return EIO;
        // The leaf count sits six bytes into the header record, behind the depth (two bytes) and
        // the root node's number (four).
        std::uint8_t* p = header->data() + kNodeDescriptorSize + 6;
        p[0] = static_cast<std::uint8_t>(leaf_count >> 24);
        p[1] = static_cast<std::uint8_t>(leaf_count >> 16);
        p[2] = static_cast<std::uint8_t>(leaf_count >> 8);
        p[3] = static_cast<std::uint8_t>(leaf_count);
    }
    // Writing starts here. If a node fails, the ones before it are already on the volume, but the
    // bitmap and the header are still as they were.
    for (const auto& [number, node] : nodes)
        if (int rc = catalog.write(number, node)) return rc;

    if (c.bitmap_wrong) {
        auto bitmap = hfs_bitmap_new(volume);
        if (!bitmap) return ENOMEM;
        // The present contents are read first, because the whole file is written back and the bits
        // behind the volume's last block should keep their values.
        if (int rc = hfs_read_allocation_file(volume, bitmap.get())) return rc;
        // Whole bytes first, then the rest bit by bit: with 100 blocks, 12 bytes cover 0 to 95,
        // the loop sets 96 to 99, and the last four bits of byte 12 stay untouched.
        std::memcpy(bitmap->bytes, c.owned().data(), volume->total_blocks / 8);
        for (std::uint32_t x = volume->total_blocks / 8 * 8; x < volume->total_blocks; ++x)
            hfs_bitmap_set_run(bitmap->bytes, x, 1, (c.owned()[x / 8] & (0x80u >> (x % 8))) != 0);
        if (int rc = hfs_write_fork_blocks(volume, &volume->header.allocationFile, bitmap->bytes, 0,
                                           volume->header.allocationFile.totalBlocks.get()))
            return rc;
    }
    auto& vh = volume->header;
    // Set without asking whether they were wrong: a right value is simply written again.
    vh.freeBlocks.set(volume->total_blocks - c.owned_count);
    vh.fileCount.set(c.files);
    vh.folderCount.set(c.folders > 0 ? c.folders - 1 : 0);
    // Only ever raised. A higher number is valid and must stay, as the identifiers below it may
    // have been used before.
    if (vh.nextCatalogID.get() <= c.max_cnid) vh.nextCatalogID.set(c.max_cnid + 1);
    // Comes after the nodes and the bitmap, so that the new counts do not reach the volume before
    // the things they describe.
    if (int rc = hfs_volume_write_header(volume, -1)) return rc;
    // EINVAL and EROFS are let pass: they say that this descriptor cannot be synced, not that data
    // was lost.
    if (::fdatasync(volume->descriptor) != 0 && errno != EINVAL && errno != EROFS) return errno;
    // The repair is judged by a fresh check: 0 only when no problem is left. Otherwise the answer
    // is EINVAL, and after lists what the new check found.
    return hfs_volume_verify(volume, after) != 0 || !after->problems.empty() ? EINVAL : 0;
}
