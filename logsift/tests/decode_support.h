// Test-side helpers for the decoder tests: a scratch folder, logs written by
// the suite's own trace logger, and raw trace-log bytes built by hand from
// the file format (for damaged and unusual logs the logger never writes).
#pragma once

#include "logsift/decoder.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"
#include "trace/logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace logsift_test {

namespace fs = std::filesystem;

// A scratch folder (testing/scratch_dir.h) with std::filesystem paths.
class scratch_dir {
public:
    scratch_dir() : dir_("logsift-test") {}

    fs::path path() const { return dir_.path(); }
    fs::path operator/(const std::string& name) const { return path() / name; }

private:
    velmora_test::ScratchDir dir_;
};

// A log written by the suite's trace logger (with its rejects sidecar):
// `fill` writes the records, then everything is flushed and the logger
// closed.
inline void write_log(const fs::path& file, const std::function<void(KT::trace::logger&)>& fill,
                      std::uint8_t threshold = 7, std::size_t buffer = 2 << 20) {
    auto log = KT::trace::open_logger(kestrune::filesystem::v1::path(file.string()), buffer, threshold);
    fill(*log);
    KT::trace::logger::flush(log.get(), 2);
}

struct shown {
    KT::trace::decoded_entry entry;
    unsigned long depth = 0;
};

// Every record of a decode, in order, through decode_stream.
struct decode_result {
    std::vector<shown> records;
    std::size_t lines = 0;
    std::string diagnostics;
    std::string output;
};

inline decode_result decode(std::istream& in, std::uint64_t options) {
    decode_result r;
    std::ostringstream out, diag;
    r.lines = KT::trace::decode_stream(
        in,
        [&r](const KT::trace::decoded_entry& e, unsigned long depth) {
            r.records.push_back({e, depth});
            return e.message;
        },
        options, out, diag);
    r.output = out.str();
    r.diagnostics = diag.str();
    return r;
}

inline decode_result decode_path(const fs::path& file, std::uint64_t options = KT::trace::no_watch) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    return decode(in, options);
}

inline decode_result decode_bytes(const std::string& bytes, std::uint64_t options = KT::trace::no_watch) {
    std::istringstream in(bytes);
    return decode(in, options);
}

// The messages of the records of one subsystem, in order.
inline std::vector<std::string> messages_of(const decode_result& r, std::uint16_t subsystem) {
    std::vector<std::string> out;
    for (const auto& s : r.records)
        if (s.entry.subsystem == subsystem)
            out.push_back(s.entry.message);
    return out;
}

// --- raw bytes ---------------------------------------------------------------

inline void put_u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 1234, "KTTR", version, format-text flag, pointer size, integer flag, 0.
inline std::string prologue(std::uint32_t version = 2, std::uint8_t text_flag = 0, std::uint8_t ptr = 8,
                            std::uint8_t int_flag = 1, std::uint32_t bom = 1234, const char* magic = "KTTR") {
    std::string s;
    put_u32(s, bom);
    s.append(magic, 4);
    put_u32(s, version);
    s.push_back(static_cast<char>(text_flag));
    s.push_back(static_cast<char>(ptr));
    s.push_back(static_cast<char>(int_flag));
    s.push_back('\0');
    return s;
}

// A payload: the format text with its NUL padded to a multiple of 8, then
// the slots as given.
class payload {
public:
    explicit payload(const std::string& format) {
        bytes_ = format;
        bytes_.push_back('\0');
        pad();
    }
    payload& number(std::uint64_t v) {
        put_u64(bytes_, v);
        return *this;
    }
    payload& real(double d) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return number(bits);
    }
    payload& text(const std::string& t) {
        bytes_ += t;
        bytes_.push_back('\0');
        pad();
        return *this;
    }
    // The UTF-16 form: marker, units, a zero unit, padding.
    payload& utf16(const std::u16string& units, bool terminate = true) {
        put_u64(bytes_, 0xFFFEFFFFFFFEFFFFull);
        for (char16_t u : units)
            put_u16(bytes_, static_cast<std::uint16_t>(u));
        if (terminate) {
            put_u16(bytes_, 0);
            pad();
        }
        return *this;
    }
    payload& raw(const std::string& b) {
        bytes_ += b;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    void pad() {
        while (bytes_.size() % 8)
            bytes_.push_back('\0');
    }
    std::string bytes_;
};

// One record: header (short, or long when asked) and payload.
inline std::string record(std::uint16_t subsystem, std::uint16_t event, std::uint8_t level, const std::string& body,
                          std::uint64_t time = 1'700'000'000'000'000ull, bool long_form = false) {
    std::string s;
    put_u64(s, time);
    put_u16(s, subsystem);
    put_u16(s, event);
    if (long_form) {
        put_u16(s, 0);
        s.push_back(static_cast<char>(level));
        s.push_back(static_cast<char>(0xAA));
        put_u32(s, static_cast<std::uint32_t>(body.size()));
        put_u32(s, 0);
    } else {
        put_u16(s, static_cast<std::uint16_t>(body.size()));
        s.push_back(static_cast<char>(level));
        s.push_back(static_cast<char>(0x55));
    }
    return s + body;
}

inline std::string record(std::uint16_t subsystem, std::uint16_t event, std::uint8_t level, const payload& p,
                          std::uint64_t time = 1'700'000'000'000'000ull, bool long_form = false) {
    return record(subsystem, event, level, p.bytes(), time, long_form);
}

inline std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& file, const std::string& bytes, bool append = false) {
    std::ofstream out(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command line built by the test itself (fixed tools, paths of
// the scratch folder) and gives its standard output; the exit status goes to
// `status`.
inline std::string run_command(const std::string& command, int* status = nullptr) {
    return velmora_test::command_output(command, status);
}

// Quotes a path for a shell command line.
inline std::string shell_quoted(const fs::path& p) { return velmora_test::shell_quote(p.string()); }

}  // namespace logsift_test
