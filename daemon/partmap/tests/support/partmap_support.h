// Test support for the partition-map engine: scratch images, the oracles'
// views of an image (sgdisk, sfdisk, mmls, parted) parsed from their own
// output, and the daemon's trace texts read back from a trace log.
#pragma once

#include "daemon/partmap/pt_partition.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pmtest {

// A fresh folder removed with its content at the end of the test.
class scratch {
public:
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// A sparse image of `bytes` zero bytes.
std::string make_image(const std::string& path, std::uint64_t bytes);

// An image of `bytes` bytes on which "sgdisk -o <args>" was run. sgdisk
// takes a second per write (it waits for the system after syncing), so each
// distinct fixture is made once per test run and copied.
std::string sgdisk_fixture(const std::string& path, std::uint64_t bytes, const std::vector<std::string>& args);

struct tool_run {
    int status = -1;  // exit status; -1 when the tool could not run
    std::string out, err;
};
// Runs a program (no shell) with optional standard input.
tool_run run(const std::vector<std::string>& argv, const std::string& input = {});
// Runs a program that must succeed; throws std::runtime_error with its
// output otherwise.
std::string run_ok(const std::vector<std::string>& argv, const std::string& input = {});
bool tool_exists(const std::string& path);

std::string sha256(const std::string& file);
std::vector<std::uint8_t> read_bytes(const std::string& file, std::uint64_t offset, std::size_t count);
void write_bytes(const std::string& file, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

// ---- sgdisk -------------------------------------------------------------------
struct sg_part {
    unsigned number = 0;
    std::int64_t first = 0, last = 0;
    std::string type_guid;   // upper case
    std::string type_label;  // sgdisk's own name for the type
    std::string unique_guid;
    std::string name;
    std::uint64_t attributes = 0;
};
struct sg_table {
    std::int64_t sectors = 0;
    std::uint32_t sector_size = 0;
    std::int64_t first_usable = 0, last_usable = 0;
    unsigned entries = 0;
    std::int64_t table_first = 0, table_last = 0;
    std::vector<sg_part> parts;
};
// sgdisk -p, then sgdisk -i for each partition.
sg_table sgdisk_read(const std::string& image);
// sgdisk -v: true when it finds no problems and neither GPT copy is
// damaged; the report otherwise.
bool sgdisk_verify(const std::string& image, std::string* report = nullptr);

// ---- sfdisk --json (parsed with jq) --------------------------------------------
struct sf_part {
    std::int64_t start = 0, size = 0;
    std::string type;  // GUID (gpt) or hex byte (dos)
    bool bootable = false;
    std::string uuid, name;
    unsigned number = 0;  // the partition's number: the digits that end its node
};
struct sf_table {
    std::string label;
    std::int64_t first_lba = 0, last_lba = 0;
    std::uint32_t sector_size = 0;
    std::vector<sf_part> parts;
};
// The table sfdisk sees; with nested_dos, the MBR behind a GPT.
sf_table sfdisk_read(const std::string& image, bool nested_dos = false);

// ---- mmls ------------------------------------------------------------------------
struct mm_row {
    std::string slot;  // "Meta", "-------", "000", "000:001"
    std::int64_t start = 0, end = 0, length = 0;
    std::string description;
};
std::vector<mm_row> mmls_read(const std::string& image, const std::string& type);

// ---- parted ----------------------------------------------------------------------
struct parted_row {
    unsigned number = 0;
    std::int64_t start = 0, end = 0, size = 0;
    std::string name;
};
struct parted_table {
    std::string label;
    std::vector<parted_row> parts;
};
parted_table parted_read(const std::string& image);

// ---- trace texts -----------------------------------------------------------------
// Installs a global trace logger on a scratch file for its life and sets the
// diagnostic level; texts() flushes and answers every text record so far.
class trace_capture {
public:
    explicit trace_capture(int diagnostic_level = 1);
    ~trace_capture();
    std::vector<std::string> texts();
    bool contains(const std::string& text);

private:
    scratch dir_;
    std::string file_;
    std::vector<std::string> seen_;
};

// A 72-byte GPT name as UTF-8 (ASCII names only in these tests).
std::string gpt_name_text(const std::uint8_t name[72]);
void set_gpt_name(std::uint8_t name[72], const std::string& ascii);

// A partition to add: its type (a type name or GUID text), first sector,
// sector count, flags, and for GPT a name and unique GUID text (a new one
// when null).
pt_partition request(const char* type, std::int64_t start, std::int64_t size, std::uint32_t flags = 0,
                     const std::string& name = {}, const char* unique = nullptr);

}  // namespace pmtest
