/*
 * Builds and inspects HFS+ images for the defragmenter tests. Image edits follow one pattern: load
 * the whole image into memory, patch big-endian fields at fixed offsets, copy the volume header
 * over its second copy near the end, and write everything back. The catalog helpers rely on a
 * catalog whose root node is its one leaf. catalog_leaf turns that leaf into a list of records
 * when constructed, changes the list in memory, and touches the image only in write(). The
 * remaining helpers run the defragmenter, the checker and the Sleuth Kit tools, and parse their
 * text into extents, names and bitmaps that tests can compare.
 */
#include "vldefrag/tests/support/defrag_fixtures.h"

#include "hfsvolume/tests/support/hfs_volume_support.h"
#include "testing/command.h"
#include "testing/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <sstream>

namespace defrag_test {
namespace {

using hfs_volume_test::put_be16;
using hfs_volume_test::put_be32;
using hfs_volume_test::put_be64;

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return hfs_volume_test::be32_at(b, at);
}
std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::vector<std::uint8_t> whole_file(const std::string& path)
{
    const std::string bytes = velmora_test::readFile(path);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void write_whole(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    velmora_test::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Offsets of the header fields used here.
constexpr std::size_t kHeader = 1024;
// A fork description takes 80 bytes, hence the spacing of the three fork offsets below. Inside
// one, the logical size is at 0, the block total at 12 and the first extent's start block at 16.
constexpr std::size_t kBlockSize = kHeader + 40;
constexpr std::size_t kFreeBlocks = kHeader + 48;
constexpr std::size_t kAllocationFork = kHeader + 112;
constexpr std::size_t kExtentsFork = kHeader + 192;
constexpr std::size_t kCatalogFork = kHeader + 272;

// The catalog's only leaf node (the root) of an image: its byte offset.
std::size_t catalog_root(const std::vector<std::uint8_t>& img)
{
    // Only the catalog's first extent is consulted, so the root node must lie inside it. Node 0
    // starts with a 14-byte descriptor; the tree header after it holds the root's number at 2 and
    // the node size at 18. With 4096-byte nodes and root 1, the result is 4096 bytes past the
    // catalog's start.
    const std::uint32_t bs = be32(img, kBlockSize);
    const std::size_t catalog = std::size_t{be32(img, kCatalogFork + 16)} * bs;
    const std::uint32_t node_size = be16(img, catalog + 14 + 18);
    const std::uint32_t root = be32(img, catalog + 14 + 2);
    return catalog + std::size_t{root} * node_size;
}

// Finds a file directly in the root folder by exact, case-sensitive ASCII name and returns the
// offset of its record data, past the key. 0 can mean "not found" because the start of the image
// never holds a catalog record.
std::size_t record_offset(const std::vector<std::uint8_t>& img, const std::string& name)
{
    const std::uint32_t bs = be32(img, kBlockSize);
    const std::size_t catalog = std::size_t{be32(img, kCatalogFork + 16)} * bs;
    const std::uint32_t node_size = be16(img, catalog + 14 + 18);
    const std::size_t node = catalog_root(img);
    const std::uint16_t count = be16(img, node + 10);
    for (std::uint16_t i = 0; i < count; ++i) {
        // The table of record offsets grows backwards from the node's end, two bytes each: in a
        // 4096-byte node, record 0's offset is at 4094 and record 1's at 4092.
        const std::size_t at = node + be16(img, node + node_size - 2 * (i + 1));
        const std::uint16_t key_length = be16(img, at);
        // A key is its length at 0, the parent ID at 2, the name's unit count at 6 and the units
        // from 8. Parent 2 is the root folder.
        if (be32(img, at + 2) != 2) continue;
        const std::uint16_t units = be16(img, at + 6);
        if (units != name.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < units; ++k)
            same = same && be16(img, at + 8 + 2 * k) == static_cast<unsigned char>(name[k]);
        // The key length leaves out its own two bytes. For "a.bin" it is 6 + 2 * 5 = 16, so the
        // data begins 18 bytes after the record.
        const std::size_t data = at + key_length + 2;
        // Type 2 is a file record; a folder of the same name is passed over.
        if (same && be16(img, data) == 2) return data;
    }
    return 0;
}

} // namespace

// The seed depends on the size and the name's length alone, so contents repeat from run to run.
// Two files of equal size whose names are equally long therefore get identical bytes; vary one of
// them where a test must tell files apart.
std::string host_file(const hfs_test::scratch_dir& dir, const std::string& name, std::size_t size)
{
    std::mt19937 random(static_cast<unsigned>(size * 31 + name.size()));
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string path = dir.file(name);
    write_whole(path, bytes);
    return path;
}

void add_files(const std::string& image, int fragments, const std::vector<std::string>& files)
{
    std::vector<std::string> argv = {hfs_test::hfsplus_check(), "addfiles"};
    if (fragments > 0) argv.insert(argv.end(), {"--fragments", std::to_string(fragments)});
    argv.push_back(image);
    argv.insert(argv.end(), files.begin(), files.end());
    const hfs_test::run_result r = hfs_test::run(argv);
    // A failed ASSERT leaves only this helper, not the calling test, which goes on unless it
    // checks for fatal failures itself. The same holds for the other helpers here that use ASSERT.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Reads the image afresh on each call, so the offset reflects what is on disk now. It is 0 when
// the root folder has no such file.
std::uint64_t file_record_offset(const std::string& image, const std::string& ascii_name)
{
    return record_offset(whole_file(image), ascii_name);
}

// Lengthens a file's data fork by `extra` separate one-block extents recorded in the extents
// overflow tree. It updates the bitmap, the tree, the file record and the volume header together,
// as they must agree. All of this happens in memory and the image is written last, so a failed
// assertion leaves the file on disk as it was.
void add_overflow_extents(const std::string& image, const std::string& name, std::uint32_t extra)
{
    std::vector<std::uint8_t> img = whole_file(image);
    const std::uint32_t bs = be32(img, kBlockSize);
    const std::uint32_t total = be32(img, kHeader + 44);
    const std::size_t record = record_offset(img, name);
    ASSERT_NE(record, 0u) << name;
    const std::size_t fork = record + 88;  // dataFork of the file record
    std::uint32_t blocks = 0;
    // Overflow records continue a fork only after its eight inline extents are in use. The sum
    // must then equal the fork's block total, which shows that no block is already mapped
    // elsewhere.
    for (int i = 0; i < 8; ++i) {
        ASSERT_NE(be32(img, fork + 16 + 8 * i + 4), 0u) << "the file needs eight extents first";
        blocks += be32(img, fork + 16 + 8 * i + 4);
    }
    ASSERT_EQ(blocks, be32(img, fork + 12));

    // Free blocks after the last used one, every other one.
    const std::size_t bitmap = std::size_t{be32(img, kAllocationFork + 16)} * bs;
    // The bitmap's most significant bit comes first: block 10 is byte 1, mask 0x20.
    auto used = [&](std::uint32_t b) { return (img[bitmap + b / 8] & (0x80 >> (b % 8))) != 0; };
    std::uint32_t last = 0;
    // The volume's final block is left out of the scan; if it counted as used, `last` would be the
    // volume's end and no block could be picked after it.
    for (std::uint32_t b = 0; b + 1 < total; ++b)
        if (used(b)) last = b;
    std::vector<std::uint32_t> picked;
    // Steps of two leave a free block between picks, so that no two can merge into one extent.
    // With `last` at 50 and three extras, the picks are 52, 54 and 56.
    for (std::uint32_t b = last + 2; picked.size() < extra && b + 1 < total; b += 2) picked.push_back(b);
    ASSERT_EQ(picked.size(), extra);
    for (std::uint32_t b : picked) img[bitmap + b / 8] |= static_cast<std::uint8_t>(0x80 >> (b % 8));

    // The extents overflow tree: node 1 becomes its only leaf.
    const std::size_t tree = std::size_t{be32(img, kExtentsFork + 16)} * bs;
    const std::size_t header = tree + 14;
    const std::uint32_t node_size = be16(img, header + 18);
    // The code below writes node 1 as a new root and sets the record count to 1, which would
    // orphan the contents of a tree already in use.
    ASSERT_EQ(be32(img, header + 2), 0u) << "the overflow tree must be empty";
    put_be16(img, header + 0, 1);                                   // treeDepth
    put_be32(img, header + 2, 1);                                   // rootNode
    put_be32(img, header + 6, 1);                                   // leafRecords
    put_be32(img, header + 10, 1);                                  // firstLeafNode
    put_be32(img, header + 14, 1);                                  // lastLeafNode
    put_be32(img, header + 26, be32(img, header + 26) - 1);         // freeNodes
    const std::size_t map = tree + be16(img, tree + node_size - 6);  // record 2 of the header node
    // Nodes are mapped most significant bit first as well, so node 1 is 0x80 >> 1.
    img[map] |= 0x40;                                            // node 1 used
    const std::size_t leaf = tree + node_size;
    // Clearing the node also supplies the zeros that are not written below: the sibling links, the
    // fork type for the data fork, and the unused extent slots.
    std::fill(img.begin() + static_cast<long>(leaf), img.begin() + static_cast<long>(leaf + node_size), 0);
    img[leaf + 8] = 0xFF;                                        // kind: leaf
    img[leaf + 9] = 1;                                           // height
    put_be16(img, leaf + 10, 1);                                    // one record
    put_be16(img, leaf + 14, 10);                                   // key: length, data fork
    put_be32(img, leaf + 18, be32(img, record + 8));                // fileID
    // The key's start block counts from the beginning of the fork, not the volume. If the eight
    // inline extents hold two blocks each, this record starts at 16.
    put_be32(img, leaf + 22, blocks);                               // startBlock
    // One overflow record has room for eight extents. The bound keeps the writes inside it, and
    // the assertion after the loop rejects a larger `extra` before anything reaches the disk.
    for (std::uint32_t i = 0; i < extra && i < 8; ++i) {
        put_be32(img, leaf + 26 + 8 * i, picked[i]);
        put_be32(img, leaf + 30 + 8 * i, 1);
    }
    ASSERT_LE(extra, 8u);
    // The record takes 2 bytes of key length, 10 of key and 64 of extents, 76 in all. The second
    // offset, 90, marks where free space begins.
    put_be16(img, leaf + node_size - 2, 14);
    put_be16(img, leaf + node_size - 4, 14 + 76);

    // The fork and the headers.
    put_be32(img, fork + 12, blocks + extra);
    // The logical size becomes a whole number of blocks, so whatever lay in the slack of the old
    // last block now counts as file data.
    put_be64(img, fork, std::uint64_t{blocks + extra} * bs);
    put_be32(img, kFreeBlocks, be32(img, kFreeBlocks) - extra);
    // The second volume header sits 1024 bytes before the image's end and has to match the first
    // one.
    std::memcpy(img.data() + img.size() - 1024, img.data() + kHeader, 512);
    write_whole(image, img);
}

// Feeds `commands` to the program's standard input through a file in the scratch directory, which
// each call replaces. Arguments are wrapped in single quotes for the shell, so neither they nor
// the directory's path may contain one.
std::string run_vldefrag(const hfs_test::scratch_dir& dir, const std::vector<std::string>& arguments,
                         const std::string& commands)
{
    const std::string input = dir.file("commands.txt");
    write_whole(input, std::vector<std::uint8_t>(commands.begin(), commands.end()));
    std::string line = VLDEFRAG_PATH;
    for (const std::string& a : arguments) line += " '" + a + "'";
    line += " < '" + input + "'";
    return velmora_test::command_output(line);
}

// A final newline adds no empty line at the end, and empty text gives no lines; blank lines in
// between are kept.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Splits at commas, with a backslash making the next character literal: `a\,b,c` gives "a,b" and
// "c". A lone backslash at the end stays as it is, and an empty line gives one empty field.
std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            fields.back().push_back(line[++i]);
        } else if (line[i] == ',') {
            fields.emplace_back();
        } else {
            fields.back().push_back(line[i]);
        }
    }
    return fields;
}

// Collects the FILE lines of one task. Fields 2 to 4 are parent, ID and name, 5 to 7 the dates,
// and from 10 on come pairs of start and count. Fields 8 and 9 are not read.
std::vector<file_line> file_lines(const std::string& output, const std::string& task)
{
    std::vector<file_line> out;
    for (const std::string& line : lines_of(output)) {
        if (line.rfind(task + ",FILE,", 0) != 0) continue;
        const std::vector<std::string> f = fields_of(line);
        EXPECT_GE(f.size(), 10u) << line;
        EXPECT_EQ(f.size() % 2, 0u) << line;
        // EXPECT does not stop the loop, so a short line must be skipped here before its fields
        // are indexed.
        if (f.size() < 10) continue;
        file_line l;
        l.parent = static_cast<std::uint32_t>(std::stoul(f[2]));
        l.id = static_cast<std::uint32_t>(std::stoul(f[3]));
        l.name = f[4];
        for (int i = 0; i < 3; ++i) l.dates[i] = std::stoll(f[5 + i]);
        for (std::size_t i = 10; i + 1 < f.size(); i += 2)
            l.extents.push_back({static_cast<std::uint32_t>(std::stoul(f[i])), static_cast<std::uint32_t>(std::stoul(f[i + 1]))});
        out.push_back(l);
    }
    return out;
}

std::map<std::uint32_t, std::string> fls_files(const std::string& image)
{
    std::map<std::uint32_t, std::string> files;
    for (const std::string& line : lines_of(velmora_test::command_output("fls -f hfs -r -p '" + image + "'"))) {
        // "r/r 16:\tname"
        if (line.rfind("r/r ", 0) != 0) continue;
        const std::size_t colon = line.find(':');
        const std::size_t tab = line.find('\t');
        if (colon == std::string::npos || tab == std::string::npos) continue;
        const std::uint32_t inode = static_cast<std::uint32_t>(std::stoul(line.substr(4, colon - 4)));
        // HFS+ reserves catalog IDs below 16 for the volume's own files, which are not wanted
        // here.
        if (inode >= 16) files[inode] = line.substr(tab + 1);
    }
    return files;
}

// Reads the block list under the "<fork> Fork Blocks:" heading up to the first blank line. A
// missing heading gives an empty list, which a caller cannot tell from a fork without blocks.
std::vector<extent> istat_runs(const std::string& image, std::uint32_t inode, const std::string& fork)
{
    const std::string text =
        velmora_test::command_output("istat -f hfs '" + image + "' " + std::to_string(inode));
    std::vector<extent> runs;
    const std::size_t at = text.find(fork + " Fork Blocks:");
    if (at == std::string::npos) return runs;
    std::istringstream in(text.substr(at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            // A word is either a single block or an inclusive range: "120-123" becomes {120, 4}
            // and "200" becomes {200, 1}.
            const std::size_t dash = w.find('-');
            const std::uint32_t a = static_cast<std::uint32_t>(std::stoul(w.substr(0, dash)));
            const std::uint32_t b = dash == std::string::npos ? a : static_cast<std::uint32_t>(std::stoul(w.substr(dash + 1)));
            runs.push_back({a, b - a + 1});
        }
    }
    // Blocks listed one after another join up here, so 120 121 122 ends as {120, 3}.
    return runs_of(runs);
}

// Index is the block number. Lines not starting with a digit are headings and are skipped. The
// vector ends at the highest block listed, so check its size before indexing; a number missing in
// between reads as free.
std::vector<bool> blkls_allocation(const std::string& image)
{
    std::vector<bool> used;
    for (const std::string& line : lines_of(velmora_test::command_output("blkls -f hfs -l -e '" + image + "'"))) {
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos || line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) continue;
        const std::size_t block = std::stoul(line.substr(0, bar));
        if (used.size() <= block) used.resize(block + 1);
        used[block] = line.substr(bar + 1, 1) == "a";
    }
    return used;
}

std::map<std::string, int> checker_extent_counts(const std::string& image)
{
    std::map<std::string, int> counts;
    const hfs_test::run_result r = hfs_test::run({hfs_test::hfsplus_check(), "extents", image});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line : lines_of(r.out)) {
        // Splitting at the last space keeps names with spaces whole: "my file 3" is "my file" with
        // 3 extents.
        const std::size_t space = line.rfind(' ');
        if (space != std::string::npos) counts[line.substr(0, space)] = std::stoi(line.substr(space + 1));
    }
    return counts;
}

// Joins an extent to the one before it when it starts exactly where that one ends:
// {10,2},{12,3},{20,1} becomes {10,5},{20,1}. The fork's order is kept and nothing is sorted, so
// {12,1},{10,2} stays two runs.
std::vector<extent> runs_of(const std::vector<extent>& extents)
{
    std::vector<extent> runs;
    for (const extent& e : extents) {
        if (!runs.empty() && runs.back().start + runs.back().count == e.start) {
            runs.back().count += e.count;
        } else {
            runs.push_back(e);
        }
    }
    return runs;
}

} // namespace defrag_test

namespace defrag_test {
namespace {

// One unit per byte, which is right for ASCII names only.
std::u16string units_of(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');)
        if (!part.empty()) out.push_back(part);
    return out;
}

void append_be16(std::vector<std::uint8_t>& b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

void append_be32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    append_be16(b, static_cast<std::uint16_t>(v >> 16));
    append_be16(b, static_cast<std::uint16_t>(v));
}

// The key's bytes: keyLength, parentID, the name's length and units.
std::vector<std::uint8_t> key_bytes(std::uint32_t parent, const std::u16string& name)
{
    std::vector<std::uint8_t> b;
    // 6 covers the parent ID and the name's length; the two bytes of this field itself are not
    // counted.
    append_be16(b, static_cast<std::uint16_t>(6 + 2 * name.size()));
    append_be32(b, parent);
    append_be16(b, static_cast<std::uint16_t>(name.size()));
    for (char16_t c : name) append_be16(b, c);
    return b;
}

// Offsets into a record's data, after the key. Folder and file records both keep their ID at 8,
// while the forks exist only in file records.
constexpr std::size_t kValence = 4;
constexpr std::size_t kRecordID = 8;
constexpr std::size_t kDataForkAt = 88;
constexpr std::size_t kResourceForkAt = 168;

} // namespace

// Since bytes_ is loaded through image_, image_ has to be declared before it in the class. Each
// record is copied out of the leaf, so later edits do not disturb bytes_ until write().
catalog_leaf::catalog_leaf(std::string image) : image_(std::move(image)), bytes_(whole_file(image_))
{
    const std::uint32_t bs = be32(bytes_, kBlockSize);
    const std::size_t catalog = std::size_t{be32(bytes_, kCatalogFork + 16)} * bs;
    const std::uint32_t node_size = be16(bytes_, catalog + 14 + 18);
    EXPECT_EQ(be16(bytes_, catalog + 14), 1) << "the catalog must be one leaf node";
    const std::size_t node = catalog_root(bytes_);
    const std::uint16_t count = be16(bytes_, node + 10);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = node + be16(bytes_, node + node_size - 2 * (i + 1));
        // The offset table has one entry more than there are records, giving the start of free
        // space; it supplies the end of the last record.
        const std::size_t end = node + be16(bytes_, node + node_size - 2 * (i + 2));
        const std::uint16_t key_length = be16(bytes_, at);
        record r;
        r.parent = be32(bytes_, at + 2);
        const std::uint16_t units = be16(bytes_, at + 6);
        // Units are narrowed to single bytes, so only ASCII names come back unchanged from
        // write().
        for (std::uint16_t k = 0; k < units; ++k) r.name.push_back(static_cast<char>(be16(bytes_, at + 8 + 2 * k)));
        r.data.assign(bytes_.begin() + static_cast<long>(at + 2 + key_length), bytes_.begin() + static_cast<long>(end));
        records_.push_back(std::move(r));
    }
    next_id_ = be32(bytes_, kHeader + 64);
}

// The pointer refers into records_ and must not be used after a call that may add records, such as
// folder().
catalog_leaf::record* catalog_leaf::find(const std::string& path)
{
    return const_cast<record*>(static_cast<const catalog_leaf*>(this)->find(path));
}

// Walks the path from the root folder, taking each match's ID as the parent for the next part:
// "a/b" looks up "a" under 2, then "b" under the ID of "a". Names must match in case. A path
// without parts gives null, so the root folder itself cannot be found this way.
const catalog_leaf::record* catalog_leaf::find(const std::string& path) const
{
    std::uint32_t parent = 2;
    const record* found = nullptr;
    for (const std::string& part : components(path)) {
        found = nullptr;
        for (const record& r : records_) {
            // Short records are passed over because the ID read later occupies bytes 8 to 11.
            if (r.parent != parent || r.name != part || r.data.size() < 12) continue;
            const std::uint16_t type = be16(r.data, 0);
            if (type == 1 || type == 2) found = &r;
        }
        if (!found) return nullptr;
        parent = be32(found->data, kRecordID);
    }
    return found;
}

// A thread record is keyed by the item's own ID with an empty name, so `parent` here holds the
// item's ID and not its folder's.
catalog_leaf::record* catalog_leaf::thread_of(std::uint32_t cnid)
{
    for (record& r : records_)
        if (r.parent == cnid && r.name.empty() && r.data.size() >= 10) return &r;
    return nullptr;
}

// The valence is a folder's count of direct children. Keeping it in step is up to the callers,
// once for each item added to or taken from a folder.
void catalog_leaf::add_to_valence(std::uint32_t folder_id, int delta)
{
    for (record& r : records_) {
        if (r.data.size() < 88 || be16(r.data, 0) != 1 || be32(r.data, kRecordID) != folder_id) continue;
        put_be32(r.data, kValence, static_cast<std::uint32_t>(static_cast<int>(be32(r.data, kValence)) + delta));
        return;
    }
    ADD_FAILURE() << "no folder " << folder_id;
}

// Creates whichever folders of the path do not exist yet and returns the last one's ID, or 2 for
// an empty path. Each new folder needs a record under its parent, a thread under its own ID, and
// one more in its parent's valence.
std::uint32_t catalog_leaf::folder(const std::string& path)
{
    std::uint32_t parent = 2;
    std::string so_far;
    for (const std::string& part : components(path)) {
        so_far += "/" + part;
        if (const record* r = find(so_far)) {
            parent = be32(r->data, kRecordID);
            continue;
        }
        const std::uint32_t id = next_id_++;
        record folder{parent, part, std::vector<std::uint8_t>(88, 0)};
        put_be16(folder.data, 0, 1);
        put_be32(folder.data, kRecordID, id);
        record thread{id, "", {}};
        append_be16(thread.data, 3);
        append_be16(thread.data, 0);
        append_be32(thread.data, parent);
        append_be16(thread.data, static_cast<std::uint16_t>(part.size()));
        for (char c : part) append_be16(thread.data, static_cast<std::uint16_t>(c));
        // Adding to the list may move its records, so pointers from find() are stale from here on.
        // The new folder must be in the list before the next pass, which raises its valence if it
        // gets a subfolder.
        records_.push_back(std::move(folder));
        records_.push_back(std::move(thread));
        add_to_valence(parent, 1);
        ++folders_added_;
        parent = id;
    }
    return parent;
}

// Moving changes three things that must agree: the parent in the file's key, the parent in its
// thread, and the valences of both folders. The file keeps its name and ID.
void catalog_leaf::move_file(const std::string& name, const std::string& path)
{
    // This comes before find() because creating folders can reallocate the records and leave
    // `file` dangling.
    const std::uint32_t into = folder(path);
    record* file = find(name);
    ASSERT_NE(file, nullptr) << name;
    const std::uint32_t cnid = be32(file->data, kRecordID);
    // The old parent is still needed here, so the key is changed only after both valences.
    add_to_valence(file->parent, -1);
    add_to_valence(into, 1);
    file->parent = into;
    record* thread = thread_of(cnid);
    ASSERT_NE(thread, nullptr) << name;
    put_be32(thread->data, 4, into);
}

// Exchanges the 80-byte descriptions at 88 and 168, sizes and extents alike, while the blocks stay
// in place. The path must name a file, as a folder's record is too short. Overflow records name
// their fork and are not changed, so the file should have none.
void catalog_leaf::swap_forks(const std::string& path)
{
    record* file = find(path);
    ASSERT_NE(file, nullptr) << path;
    std::swap_ranges(file->data.begin() + kDataForkAt, file->data.begin() + kResourceForkAt,
                     file->data.begin() + kResourceForkAt);
}

// Works for folders too; 0 means that the path does not exist.
std::uint32_t catalog_leaf::file_id(const std::string& path) const
{
    const record* r = find(path);
    return r ? be32(r->data, kRecordID) : 0;
}

// Gives the used inline extents, eight at most and unmerged; those in the overflow tree are not
// included. Fork 0 is the data fork and any other value the resource fork. A folder or an unknown
// path gives an empty list.
std::vector<extent> catalog_leaf::fork_extents(const std::string& path, std::uint8_t fork) const
{
    std::vector<extent> out;
    const record* r = find(path);
    if (!r || be16(r->data, 0) != 2) return out;
    const std::size_t at = (fork == 0 ? kDataForkAt : kResourceForkAt) + 16;
    for (int i = 0; i < 8; ++i) {
        const extent e{be32(r->data, at + 8 * i), be32(r->data, at + 8 * i + 4)};
        if (e.count != 0) out.push_back(e);
    }
    return out;
}

// Changes the ID in the record alone. The folder's thread and its children stay keyed by the old
// ID, so a later find() through this folder searches under the new one.
void catalog_leaf::set_folder_id(const std::string& path, std::uint32_t id)
{
    record* r = find(path);
    ASSERT_NE(r, nullptr) << path;
    put_be32(r->data, kRecordID, id);
}

// Rebuilds the leaf from the records and writes the entire image back. Changes made to the image
// file by other helpers after this object was constructed are overwritten, so finish with one
// before using the other.
void catalog_leaf::write()
{
    const std::uint32_t bs = be32(bytes_, kBlockSize);
    const std::size_t catalog = std::size_t{be32(bytes_, kCatalogFork + 16)} * bs;
    const std::size_t header = catalog + 14;
    const std::uint32_t node_size = be16(bytes_, header + 18);
    // 0xBC in the tree header selects binary key comparison; otherwise names are ordered without
    // regard to case.
    const bool binary = bytes_[header + 37] == 0xBC;
    auto folded = [binary](const std::string& name) {
        std::string out = name;
        if (!binary)
            for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    // Lookups in the tree depend on this order: parent first, then name, which puts a folder's
    // thread, with its empty name, ahead of its children. "a" comes before "B" when case is
    // ignored but after it in binary order.
    std::stable_sort(records_.begin(), records_.end(), [&](const record& a, const record& b) {
        if (a.parent != b.parent) return a.parent < b.parent;
        return folded(a.name) < folded(b.name);
    });
    const std::size_t node = catalog_root(bytes_);
    std::vector<std::uint8_t> fresh(node_size, 0);
    // The old descriptor keeps the node's links, kind and height; only its record count is
    // replaced.
    std::copy(bytes_.begin() + static_cast<long>(node), bytes_.begin() + static_cast<long>(node + 14), fresh.begin());
    put_be16(fresh, 10, static_cast<std::uint16_t>(records_.size()));
    std::size_t at = 14;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        std::vector<std::uint8_t> bytes = key_bytes(records_[i].parent, units_of(records_[i].name));
        bytes.insert(bytes.end(), records_[i].data.begin(), records_[i].data.end());
        // The records grow up from 14 while the offsets grow down from the end, with one extra
        // offset for free space. Since `fresh` is a separate buffer, a leaf that overflows leaves
        // both bytes_ and the image untouched.
        ASSERT_LE(at + bytes.size() + 2 * (records_.size() + 1), node_size) << "the catalog leaf is full";
        put_be16(fresh, node_size - 2 * (i + 1), static_cast<std::uint16_t>(at));
        std::copy(bytes.begin(), bytes.end(), fresh.begin() + static_cast<long>(at));
        at += bytes.size();
    }
    put_be16(fresh, node_size - 2 * (records_.size() + 1), static_cast<std::uint16_t>(at));
    std::copy(fresh.begin(), fresh.end(), bytes_.begin() + static_cast<long>(node));
    put_be32(bytes_, header + 6, static_cast<std::uint32_t>(records_.size()));  // leafRecords
    put_be32(bytes_, kHeader + 36, be32(bytes_, kHeader + 36) + static_cast<std::uint32_t>(folders_added_));
    put_be32(bytes_, kHeader + 64, next_id_);
    // Without the reset, a second write() would add the same folders to the volume's folder count
    // again.
    folders_added_ = 0;
    std::memcpy(bytes_.data() + bytes_.size() - 1024, bytes_.data() + kHeader, 512);
    write_whole(image_, bytes_);
}

// Spreads the bytes over the extents in order, leaving the rest of the last block as it was. With
// 4096-byte blocks, 5000 bytes over {10,1},{20,2} put 4096 at offset 40960 and 904 at 81920. The
// fork's recorded size is not changed.
void write_fork_bytes(const std::string& image, const std::vector<extent>& extents, std::uint32_t block_size,
                      const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    for (const extent& e : extents) {
        if (done >= bytes.size()) break;
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, std::size_t{e.count} * block_size);
        hfs_test::write_bytes(image, std::uint64_t{e.start} * block_size,
                              std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(done),
                                                        bytes.begin() + static_cast<long>(done + n)));
        done += n;
    }
    // This is checked after writing, so bytes that fit are already in the image when it fails.
    ASSERT_EQ(done, bytes.size()) << "the bytes do not fit the fork";
}

} // namespace defrag_test
