// Fixtures of the defragmenter's system tests: fragmented volumes written
// by the independent checker, a writer that gives a file more than eight
// extents (records in the extents overflow B-tree) on a volume newfs_hfs
// made, in-place patches of catalog records, the program's conversation,
// and readers of sleuthkit's answers about the same volume.
#pragma once

#include "platform/tools/newfs_hfs/fixtures/hfs_fixture.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace defrag_test {

struct extent {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    bool operator==(const extent& o) const { return start == o.start && count == o.count; }
};

// A host file of `size` random bytes in the scratch folder; its path.
std::string host_file(const hfs_test::scratch_dir& dir, const std::string& name, std::size_t size);

// `hfsplus-check addfiles [--fragments N] IMAGE FILES...`; fails the test
// when the checker refuses.
void add_files(const std::string& image, int fragments, const std::vector<std::string>& files);

// Where a root-folder file's record lies: the byte offset of its data in
// the image (the catalog being one leaf node, as on the fixtures). 0 when
// it is not found.
std::uint64_t file_record_offset(const std::string& image, const std::string& ascii_name);

// Gives the root-folder file `name` `extra` more extents of one block each
// (every other free block after the last used one), recorded in a new leaf
// of the extents overflow B-tree; the file's fork, the bitmap and both
// volume headers are updated. The file must already have eight extents.
void add_overflow_extents(const std::string& image, const std::string& name, std::uint32_t extra);

// The program run on an image with the lines of `commands` as its input;
// its standard output.
std::string run_vldefrag(const hfs_test::scratch_dir& dir, const std::vector<std::string>& arguments,
                         const std::string& commands);
std::vector<std::string> lines_of(const std::string& text);
// The fields of an output line: split at commas that no backslash escapes,
// the escapes undone.
std::vector<std::string> fields_of(const std::string& line);

// A scanned or mapped file line, taken apart.
struct file_line {
    std::uint32_t parent = 0;
    std::uint32_t id = 0;
    std::string name;
    std::int64_t dates[3] = {0, 0, 0};
    std::vector<extent> extents;
};
std::vector<file_line> file_lines(const std::string& output, const std::string& task);

// sleuthkit: regular files of the volume (fls -r -p: inode -> path) and the
// blocks of one inode's data fork (or, with `fork` "Resource", its resource
// fork) as istat lists them, as runs of adjacent blocks.
std::map<std::uint32_t, std::string> fls_files(const std::string& image);
std::vector<extent> istat_runs(const std::string& image, std::uint32_t inode, const std::string& fork = "Data");
// Allocation status of every block (blkls -l): true for used.
std::vector<bool> blkls_allocation(const std::string& image);
// `hfsplus-check extents`: root file name -> extent count.
std::map<std::string, int> checker_extent_counts(const std::string& image);

// Adjacent extents joined, as sleuthkit lists them.
std::vector<extent> runs_of(const std::vector<extent>& extents);

} // namespace defrag_test
