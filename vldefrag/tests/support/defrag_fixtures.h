// Fixtures of the defragmenter's system tests: fragmented volumes written
// by the independent checker, a writer that gives a file more than eight
// extents (records in the extents overflow B-tree) on a volume newfs_hfs
// made, in-place patches of catalog records, the program's conversation,
// and readers of sleuthkit's answers about the same volume.
#pragma once

#include "systools/newfs_hfs/fixtures/hfs_fixture.h"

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

// The catalog of a fixture whose catalog is one leaf node (as the checker's
// writer leaves it), edited in memory: folders made, root-folder files
// moved into them, forks swapped. write() puts the leaf, the B-tree header
// and both volume headers back, with the valences, counts and thread
// records the checker verifies. Paths have no leading slash; names are
// ASCII.
class catalog_leaf {
public:
    explicit catalog_leaf(std::string image);

    // The folder at `path` ("private/var/db"), made with its parents as
    // needed; its ID.
    std::uint32_t folder(const std::string& path);
    // Moves the root-folder file `name` into the folder at `path`.
    void move_file(const std::string& name, const std::string& path);
    // Gives the file at `path` its data fork as its resource fork and an
    // empty data fork.
    void swap_forks(const std::string& path);
    // The file's ID and the extents of one fork (0x00 data, 0xFF resource)
    // as its record holds them; 0 and none when there is no such file.
    std::uint32_t file_id(const std::string& path) const;
    std::vector<extent> fork_extents(const std::string& path, std::uint8_t fork = 0) const;
    // Sets a folder's own ID in its record (and nothing else): a damaged
    // catalog.
    void set_folder_id(const std::string& path, std::uint32_t id);
    void write();

private:
    struct record {
        std::uint32_t parent;
        std::string name;
        std::vector<std::uint8_t> data;
    };
    // The record of the file or folder at `path`; null when none.
    record* find(const std::string& path);
    const record* find(const std::string& path) const;
    record* thread_of(std::uint32_t cnid);
    void add_to_valence(std::uint32_t folder_id, int delta);

    std::string image_;
    std::vector<std::uint8_t> bytes_;
    std::vector<record> records_;
    std::uint32_t next_id_ = 0;
    int folders_added_ = 0;
};

// Writes `bytes` over the start of a file's data fork, in its blocks (the
// fork as the catalog leaf names it; the bytes must fit its length).
void write_fork_bytes(const std::string& image, const std::vector<extent>& extents, std::uint32_t block_size,
                      const std::vector<std::uint8_t>& bytes);

} // namespace defrag_test
