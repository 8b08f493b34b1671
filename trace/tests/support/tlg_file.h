// Test-side reading and encoding of trace-log files, written from the file
// format alone and sharing no code with the writer, so that the writer's
// bytes are checked against a second opinion.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tlg_test {

using bytes = std::vector<std::uint8_t>;

struct value {
    bool is_text = false;
    std::uint64_t number = 0;
    std::string text;

    static value num(std::uint64_t n) { return value{false, n, {}}; }
    static value str(std::string s) { return value{true, 0, std::move(s)}; }
    friend bool operator==(const value&, const value&) = default;
};

struct record {
    std::int64_t time = 0;
    std::uint16_t subsystem = 0;
    std::uint16_t event = 0;
    std::uint8_t level = 0;
    bool long_form = false;
    std::string format;
    std::vector<value> values;
    bytes body;            // the record's bytes from offset 8 (after the time) to its end
    std::size_t offset = 0;  // where the record starts in the file
};

struct file {
    std::array<std::uint8_t, 16> prologue{};
    std::vector<record> records;
};

bytes read_all(const std::filesystem::path& path);

// Parses a whole file. Any departure from the format (bad prologue, bad
// marker or level, a payload not a multiple of 8, padding that is not zero,
// slots that do not end exactly at the payload's end, a torn record at the
// end) throws std::runtime_error naming the offset.
file parse(const bytes& data);
file parse_file(const std::filesystem::path& path);
// The records of the file at path after those the logger writes first
// itself (its own subsystem, 3).
std::vector<record> user_records(const std::filesystem::path& path);

// The conversion letters as a reader pairs them with slots: true for a
// string slot, false for a number slot, in order.
std::vector<bool> slot_kinds(const std::string& format);

// The expected bytes of a record from offset 8 on (everything but the time).
bytes encode_body(std::uint16_t subsystem, std::uint16_t event, std::uint8_t level,
                  const std::string& format, const std::vector<value>& values);

// The prologue as the format fixes it.
bytes expected_prologue();

// The records a freshly opened log begins with, in order, without the
// time-zone record.
struct expected_record {
    std::uint16_t subsystem, event;
    std::uint8_t level;
    std::string format;
    std::vector<value> values;
};
std::vector<expected_record> builtin_name_records();

// Seconds east of UTC as `date +%z` prints it for the current moment.
long date_utc_offset();

std::string hex(const bytes& b, std::size_t from = 0, std::size_t count = 64);

}  // namespace tlg_test
