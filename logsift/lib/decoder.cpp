#include "logsift/decoder.h"

#include "base/u8string.h"
#include "logsift/lib/message_format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utf8.h>

static_assert(std::endian::native == std::endian::little,
              "trace logs are little-endian and read by copying fields as they stand");

namespace KT::trace {

namespace {

constexpr std::size_t header_size = 16;
constexpr std::size_t long_header_size = 24;
constexpr std::uint8_t short_marker = 0x55;
constexpr std::uint8_t long_marker = 0xAA;
constexpr std::uint8_t max_level = 7;
constexpr std::uint32_t max_long_payload = 0x20000000;  // 512 MiB
constexpr std::uint64_t max_recovery_skip = 0x3FFF;
constexpr std::size_t max_text_slot = 0xFFF8;
constexpr std::size_t max_utf16_slot = 0xFFF0;
constexpr std::uint64_t utf16_marker = 0xFFFEFFFFFFFEFFFFull;

// Widths and precisions of a format come from the file, directly or through
// "*" arguments. Each is cut to a cap, and the cap shrinks as a format has
// more directives, so that one record formats to a few MiB at most.
constexpr std::size_t padding_budget = std::size_t{1} << 20;
constexpr int padding_caps[] = {4096, 1024, 256, 64, 16, 4, 1};

const char corrupt_args_text[] = "argstack corruption, invalid offset, potential unterminated string";

template <class T>
T load(const unsigned char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr std::size_t padded(std::size_t length) { return (length + 8) & ~std::size_t{7}; }

// ---------------------------------------------------------------------------
// Argument values

// What one record's formatting reuses from record to record, so that a
// decode allocates only while its records grow: the arguments,
// and the UTF-8 form of UTF-16 texts (a deque: the arguments point into it).
struct format_scratch {
    std::vector<message_arg> args;
    std::deque<std::string> converted;
};

format_scratch& scratch() {
    thread_local format_scratch s;
    return s;
}

// A format text read once: the directives rewritten for the formatter, and
// per directive its conversion letter and the integer width its length
// letters name. A log repeats a few hundred format texts millions of times,
// so each is read once and looked up afterwards.
struct directive_plan {
    char conversion;
    std::uint8_t width;
};
struct compiled_format {
    std::string text;  // the format text, "%@" read as "%s" where the log asks for it
    std::string directives;
    std::optional<message_program> program;  // of directives, once complete
    std::vector<directive_plan> plan;
    int cap = 0;
    bool ends_invalid = false;
};

struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Compiled formats by their text as the log holds it ("%@" not yet read
// as "%s": each prologue flag has its own cache). A small table in front
// of the map answers the few formats that make up most of a log without
// hashing the whole text.
struct format_cache {
    // A damaged log may hold any number of texts of any length: the cache
    // keeps texts of up to 1 KiB, and starts again when what it holds comes
    // near 8 MiB.
    static constexpr std::size_t max_bytes = std::size_t{8} << 20;
    static constexpr std::size_t max_cached_text = 1024;
    std::size_t bytes = 0;
    static constexpr std::size_t front_slots = 256;
    std::unordered_map<std::string, compiled_format, text_hash, std::equal_to<>> formats;
    struct front_slot {
        const std::string* text = nullptr;
        const compiled_format* value = nullptr;
    };
    front_slot front[front_slots];
    // The format most recently met per (subsystem, event) pair, by a hash
    // of the pair: a record's text is compared with it in place, before
    // its end is even looked for.
    static constexpr std::size_t event_slots = 64;
    struct event_slot {
        std::uint32_t key = 0;
        front_slot format;
    };
    event_slot by_event[event_slots];

    static std::size_t event_index(std::uint32_t key) noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 58) % event_slots;
    }
    void forget_all() noexcept {
        formats.clear();
        bytes = 0;
        for (front_slot& f : front)
            f = {};
        for (event_slot& e : by_event)
            e = {};
    }

    static std::size_t front_index(std::string_view text) noexcept {
        std::uint64_t head = 0, tail = 0;
        std::memcpy(&head, text.data(), std::min<std::size_t>(text.size(), 8));
        if (text.size() > 8)
            std::memcpy(&tail, text.data() + text.size() - std::min<std::size_t>(text.size() - 8, 8),
                        std::min<std::size_t>(text.size() - 8, 8));
        const std::uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ text.size()) * 0xFF51AFD7ED558CCDull;
        return static_cast<std::size_t>(mixed >> 56) % front_slots;
    }
};

[[gnu::always_inline]] inline format_cache& formats(bool at_sign_is_s) {
    thread_local format_cache caches[2];
    return caches[at_sign_is_s ? 1 : 0];
}

bool is_conversion_letter(char c) {
    switch (c) {
    case 'A': case 'E': case 'F': case 'G': case 'a': case 'e': case 'f': case 'g':
    case 'X': case 'o': case 'u': case 'x': case 'd': case 'i': case 'c': case 'p': case 's':
        return true;
    default:
        return false;
    }
}

// Bytes of the integer type that a directive's length modifier names on
// this platform (LP64): hh char, h short, none int, l ll j z t q L 64 bits.
unsigned integer_width(std::string_view modifiers) {
    const auto h = std::count(modifiers.begin(), modifiers.end(), 'h');
    if (modifiers.find_first_of("ljztqL") != std::string_view::npos)
        return 8;
    if (h >= 2)
        return 1;
    if (h == 1)
        return 2;
    return 4;
}

// An integer slot read by its conversion. The slot holds the argument in its
// own width with zero bytes above it (arguments narrower than int were
// promoted to int by the writer); a slot with non-zero bytes above the width
// the directive names, or above int for hh and h, was written from a wider
// argument and is read whole rather than cut.
void decode_integer(const unsigned char* slot, unsigned width, bool is_signed, message_arg& v) {
    const std::uint64_t raw = load<std::uint64_t>(slot);
    const unsigned promoted = std::max(width, 4u);
    if (promoted < 8 && (raw >> (promoted * 8)) != 0)
        width = 8;
    v.kind = is_signed ? message_arg::signed_number : message_arg::unsigned_number;
    if (is_signed) {
        switch (width) {
        case 1: v.i = static_cast<std::int8_t>(raw); break;
        case 2: v.i = static_cast<std::int16_t>(raw); break;
        case 4: v.i = static_cast<std::int32_t>(raw); break;
        default: v.i = static_cast<std::int64_t>(raw); break;
        }
    } else {
        switch (width) {
        case 1: v.u = static_cast<std::uint8_t>(raw); break;
        case 2: v.u = static_cast<std::uint16_t>(raw); break;
        case 4: v.u = static_cast<std::uint32_t>(raw); break;
        default: v.u = raw; break;
        }
    }
}

// A text slot at `slot` with `room` bytes left in the argument area. Returns
// the bytes the slot takes. Text without its terminator inside the area is
// refused rather than read beyond the record.
std::size_t decode_text(const unsigned char* slot, std::size_t room, message_arg& v,
                        std::deque<std::string>& converted) {
    v.kind = message_arg::text;
    if (room >= 8 && load<std::uint64_t>(slot) == utf16_marker) {
        // UTF-16 code units after the 4 marker units, up to a zero unit.
        std::size_t units = 4;
        const std::size_t max_units = room / 2;
        while (units < max_units && load<std::uint16_t>(slot + 2 * units) != 0)
            ++units;
        if (units == max_units)
            throw std::logic_error(corrupt_args_text);
        const std::size_t taken = std::min(((2 * units + 2) + 7) & ~std::size_t{7}, max_utf16_slot);
        const std::size_t text_units = std::min(units, taken / 2) - 4;
        std::u16string code_units(text_units, u'\0');
        std::memcpy(code_units.data(), slot + 8, 2 * text_units);
        std::string bytes;
        utf8::utf16to8(code_units.begin(), code_units.end(), std::back_inserter(bytes));
        converted.push_back(kestrune::u8string(std::move(bytes)).str());
        v.s = converted.back();
        return taken;
    }
    const void* nul = std::memchr(slot, 0, room);
    if (!nul)
        throw std::logic_error(corrupt_args_text);
    const std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - slot);
    const std::size_t taken = std::min(padded(length), max_text_slot);
    v.s = std::string_view(reinterpret_cast<const char*>(slot), std::min(length, taken));
    return taken;
}

// Appends a decimal number cut to `cap`, for a width or precision.
void append_clamped_number(std::string& out, std::string_view digits, int cap) {
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > cap) {
            value = cap;
            break;
        }
    }
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a format text (already with "%@" read as "%s" where the log asks
// for it) into its compiled form.
//
// The directives are rewritten for the formatter in a plain form: flags,
// width, precision and the conversion letter, everything else between "%"
// and the letter dropped (length letters do not change how our typed values
// print), widths and precisions cut to the cap. The formatter then reads
// each directive exactly as this walk does. A directive whose conversion
// letter never comes ends the plan (ends_invalid): records of that format
// fail there.
void compile_format(std::string_view text, compiled_format& c) {
    std::size_t directives = 1;
    for (char ch : text)
        directives += (ch == '%' || ch == '*') ? 1 : 0;
    std::size_t level = 0;
    while (level + 1 < std::size(padding_caps) &&
           static_cast<std::size_t>(padding_caps[level]) * directives > padding_budget)
        ++level;
    c.cap = padding_caps[level];
    std::string& out = c.directives;

    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] != '%') {
            // Literal text up to the next directive, in one piece.
            const std::size_t next = std::min(text.find('%', i), n);
            out.append(text, i, next - i);
            i = next - 1;
            continue;
        }
        if (i + 1 < n && text[i + 1] == '%') {
            out += "%%";
            ++i;
            continue;
        }
        if (i + 1 == n) {
            out += "%%";  // a lone "%" at the end is text
            break;
        }
        std::size_t letter = i + 1;
        while (letter < n && !is_conversion_letter(text[letter]))
            ++letter;
        if (letter == n) {
            c.ends_invalid = true;
            return;
        }

        // Rewrite the directive.
        out += '%';
        std::size_t p = i + 1;
        while (p < letter && std::strchr("#0- +", text[p]))
            out += text[p++];
        while (p < letter && (is_digit(text[p]) || text[p] == '*')) {
            if (text[p] == '*') {
                out += '*';
                ++p;
                continue;
            }
            const std::size_t start = p;
            while (p < letter && is_digit(text[p]))
                ++p;
            append_clamped_number(out, text.substr(start, p - start), c.cap);
        }
        if (p < letter && text[p] == '.') {
            out += '.';
            ++p;
            if (p < letter && text[p] == '*') {
                out += '*';
                ++p;
            } else if (p < letter && is_digit(text[p])) {
                const std::size_t start = p;
                while (p < letter && is_digit(text[p]))
                    ++p;
                append_clamped_number(out, text.substr(start, p - start), c.cap);
            } else {
                out += '0';  // "." alone or a negative precision: precision 0
            }
        }
        const char conversion = text[letter];
        out += conversion;
        c.plan.push_back({conversion, static_cast<std::uint8_t>(integer_width(text.substr(i + 1, letter - i - 1)))});
        i = letter;
    }
}

// The compiled form of a format text as the log holds it; with
// `at_sign_is_s` every "%@" reads as "%s".
void compile_into(std::string_view raw, bool at_sign_is_s, compiled_format& c) {
    c.text.assign(raw);
    if (at_sign_is_s) {
        for (std::size_t at = c.text.find("%@"); at != std::string::npos; at = c.text.find("%@", at + 2))
            c.text[at + 1] = 's';
    }
    c.directives.clear();
    c.plan.clear();
    c.ends_invalid = false;
    compile_format(c.text, c);
    c.program.emplace(c.directives);
}

const compiled_format& compiled(std::string_view raw, bool at_sign_is_s) {
    if (raw.size() > format_cache::max_cached_text) {
        // Real formats are short; a long text (a damaged or crafted log)
        // is read for its record alone rather than kept.
        thread_local compiled_format once;
        compile_into(raw, at_sign_is_s, once);
        return once;
    }
    format_cache& cache = formats(at_sign_is_s);
    format_cache::front_slot& slot = cache.front[format_cache::front_index(raw)];
    if (slot.text && *slot.text == raw)
        return *slot.value;
    auto it = cache.formats.find(raw);
    if (it == cache.formats.end()) {
        if (cache.bytes >= format_cache::max_bytes)
            cache.forget_all();
        it = cache.formats.emplace(std::string(raw), compiled_format()).first;
        compile_into(raw, at_sign_is_s, it->second);
        cache.bytes += 256 + 4 * raw.size() + it->second.program->size_in_bytes();
    }
    slot = {&it->first, &it->second};
    return it->second;
}

// Whether the n bytes at a and b are the same. Format texts are a few dozen
// bytes: compared eight at a time in place, with no call.
bool same_bytes(const unsigned char* a, const char* b, std::size_t n) {
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != static_cast<unsigned char>(b[i]))
                return false;
        return true;
    }
    const auto* const bytes = reinterpret_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i + 8 < n; i += 8)
        if (load<std::uint64_t>(a + i) != load<std::uint64_t>(bytes + i))
            return false;
    // The last eight bytes, overlapping those already compared.
    return load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(bytes + n - 8);
}

// The compiled form of a record's format text (its payload up to the first
// NUL), and the text's length in `text_length`. std::runtime_error when the
// payload holds no NUL.
const compiled_format& payload_format(const unsigned char* payload, std::size_t length, std::uint16_t subsystem,
                                      std::uint16_t event, bool at_sign_is_s, std::size_t& text_length) {
    format_cache& cache = formats(at_sign_is_s);
    const std::uint32_t key = subsystem | (std::uint32_t{event} << 16);
    format_cache::event_slot& last = cache.by_event[format_cache::event_index(key)];
    if (last.format.text && last.key == key) {
        // The cached text holds no NUL: matching it and a NUL after it is
        // finding the first NUL there.
        const std::string& text = *last.format.text;
        const std::size_t n = text.size();
        if (n < length && payload[n] == 0 && same_bytes(payload, text.data(), n)) {
            text_length = n;
            return *last.format.value;
        }
    }
    const void* nul = std::memchr(payload, 0, length);
    if (!nul)
        throw std::runtime_error("Entry format text is not terminated.");
    text_length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - payload);
    const std::string_view raw(reinterpret_cast<const char*>(payload), text_length);
    const compiled_format& c = compiled(raw, at_sign_is_s);
    if (text_length <= format_cache::max_cached_text) {
        // compiled() left the text's entry in its front slot.
        last.key = key;
        last.format = cache.front[format_cache::front_index(raw)];
    }
    return c;
}

// Formats one record's message into `message` (replacing its text): pairs
// the format's directives with the argument slots in `area`, checking them
// in the order they come. Without a message only the checks are made (they
// raise what they would raise).
void format_message(const compiled_format& c, const unsigned char* area, std::size_t area_size,
                    std::string* message) {
    const std::size_t slots = area_size / 8;
    format_scratch& scratch_space = scratch();
    // The arguments are written over those of the record before: each
    // decode sets the kind and the value that kind reads, and nothing reads
    // another field.
    std::vector<message_arg>& args = scratch_space.args;
    if (args.size() < c.plan.size())
        args.resize(c.plan.size());
    std::size_t count = 0;
    if (!scratch_space.converted.empty())
        scratch_space.converted.clear();
    std::size_t offset = 0;
    for (const directive_plan& d : c.plan) {
        if (count == slots)
            throw std::range_error("argstack entries missing!");
        // Text slots may have used up the area before the slot count says
        // so: nothing is read beyond it.
        const std::size_t room = area_size - offset;
        if (room < 8)
            throw std::range_error("argstack entries missing!");
        message_arg& v = args[count++];
        std::size_t taken = 8;
        switch (d.conversion) {
        case 's':
            taken = decode_text(area + offset, room, v, scratch_space.converted);
            break;
        case 'd':
        case 'i':
            decode_integer(area + offset, d.width, true, v);
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            decode_integer(area + offset, d.width, false, v);
            break;
        case 'c':
            v.kind = message_arg::character;
            v.c = static_cast<char>(area[offset]);
            break;
        case 'p':
            v.kind = message_arg::unsigned_number;
            v.u = load<std::uint64_t>(area + offset);
            break;
        default:  // A E F G a e f g
            v.kind = message_arg::floating;
            v.d = load<double>(area + offset);
            break;
        }
        offset += taken;
        if (offset > area_size)
            throw std::logic_error(corrupt_args_text);
    }
    if (c.ends_invalid) {
        if (count == slots)
            throw std::range_error("argstack entries missing!");
        throw std::runtime_error("Entry contains an invalid format specifier.");
    }
    if (!message)
        return;
    message->clear();
    append_message(*message, *c.program, args.data(), count, c.cap);
}

// ---------------------------------------------------------------------------
// Reading entries

enum class body_result { ok, bad, short_at_end };

// The record buffer with room for `size` bytes (at most buffer_size, which
// the callers have checked).
unsigned char* buffer_for(read_context& ctx, std::size_t size) {
    if (ctx.buffer.size() < size)
        ctx.buffer.resize(std::max(size, std::min(2 * ctx.buffer.size(), read_context::buffer_size)));
    return ctx.buffer.data();
}

// Reads as std::istream::read does (nothing from a stream that is not good;
// a short read takes what there was and sets eofbit and failbit), from the
// read-ahead window; the stream is asked only when the window runs dry.
bool refill_and_read(std::istream& in, unsigned char* p, std::size_t n, read_context& ctx);

inline bool read_bytes(std::istream& in, unsigned char* p, std::size_t n, read_context& ctx) {
    if (!in.good()) {
        in.setstate(std::ios_base::failbit);
        return n == 0;
    }
    if (ctx.ahead_end - ctx.ahead_at >= n) {
        std::memcpy(p, ctx.ahead.data() + ctx.ahead_at, n);
        ctx.ahead_at += n;
        ctx.offset += n;
        return true;
    }
    return refill_and_read(in, p, n, ctx);
}

// Takes what the window holds, then reads on from the stream: a large rest
// straight into place, a small one through a fresh window.
bool refill_and_read(std::istream& in, unsigned char* p, std::size_t n, read_context& ctx) {
    std::size_t have = ctx.ahead_end - ctx.ahead_at;
    if (have != 0)
        std::memcpy(p, ctx.ahead.data() + ctx.ahead_at, have);
    ctx.ahead_at = ctx.ahead_end = 0;
    ctx.offset += have;
    std::streambuf& source = *in.rdbuf();
    try {
        if (n - have >= read_context::read_ahead_size / 2) {
            const std::streamsize got =
                source.sgetn(reinterpret_cast<char*>(p + have), static_cast<std::streamsize>(n - have));
            have += static_cast<std::size_t>(got);
            ctx.offset += static_cast<std::uint64_t>(got);
        } else {
            if (ctx.ahead.size() < read_context::read_ahead_size)
                ctx.ahead.resize(read_context::read_ahead_size);
            const std::streamsize got = source.sgetn(reinterpret_cast<char*>(ctx.ahead.data()),
                                                     static_cast<std::streamsize>(ctx.ahead.size()));
            ctx.ahead_end = static_cast<std::size_t>(got);
            const std::size_t take = std::min(n - have, ctx.ahead_end);
            std::memcpy(p + have, ctx.ahead.data(), take);
            ctx.ahead_at = take;
            have += take;
            ctx.offset += take;
        }
    } catch (...) {
        in.setstate(std::ios_base::badbit);  // rethrows when the stream asks for it
        return false;
    }
    if (have != n) {
        in.setstate(std::ios_base::eofbit | std::ios_base::failbit);
        return false;
    }
    return true;
}

// Puts the stream back where the reader stands (before the bytes read
// ahead) and empties the window, for reading the stream directly. False
// when the stream cannot go back.
bool give_back_read_ahead(std::istream& in, read_context& ctx) {
    const std::size_t unread = ctx.ahead_end - ctx.ahead_at;
    ctx.ahead_at = ctx.ahead_end = 0;
    if (unread == 0)
        return true;
    in.seekg(-static_cast<std::streamoff>(unread), std::ios_base::cur);
    return !in.fail();
}

bool header_plausible(const unsigned char* header) {
    return header[14] <= max_level && (header[15] == short_marker || header[15] == long_marker);
}

std::string invalid_size_text(std::uint32_t length) {
    return "Invalid entry size: " + std::to_string(length);
}

void check_long_size(std::uint32_t length) {
    if (length == 0 || length > max_long_payload)
        throw std::runtime_error(invalid_size_text(length));
    if (std::size_t{length} + long_header_size > read_context::buffer_size)
        throw std::runtime_error("Read buf too small");
}

// Reads the rest of the entry whose header is in the buffer. A short read
// at the end of the input is told apart from damage: the writer may still
// be writing the entry.
body_result read_body(std::istream& in, read_context& ctx) {
    unsigned char* buf = ctx.buffer.data();
    if (!header_plausible(buf))
        return body_result::bad;
    std::size_t start = header_size;
    std::size_t length;
    if (buf[15] == long_marker) {
        if (!read_bytes(in, buf + header_size, 8, ctx))
            return in.eof() ? body_result::short_at_end : body_result::bad;
        const std::uint32_t n = load<std::uint32_t>(buf + header_size);
        check_long_size(n);
        length = n;
        start = long_header_size;
    } else {
        length = load<std::uint16_t>(buf + 12);
    }
    buf = buffer_for(ctx, start + length);
    if (!read_bytes(in, buf + start, length, ctx))
        return in.eof() ? body_result::short_at_end : body_result::bad;
    return body_result::ok;
}

std::size_t payload_start(const unsigned char* header) {
    return header[15] == long_marker ? long_header_size : header_size;
}
std::size_t payload_length(const unsigned char* header) {
    return header[15] == long_marker ? load<std::uint32_t>(header + header_size)
                                     : load<std::uint16_t>(header + 12);
}

// Leaves the input at the start of an entry that is not complete yet, in
// the end-of-file state, so that a growing file is read again from there.
// The way back is relative (ctx.offset counts every byte taken since the
// entry began): within the read-ahead window when the entry began there,
// else by moving the stream, so that reading an entry costs no position
// query of its own.
void back_to_entry_start(std::istream& in, std::uint64_t start, read_context& ctx) {
    const std::uint64_t taken = ctx.offset - start;
    const std::ios_base::iostate was = in.rdstate();
    in.clear();
    if (taken <= ctx.ahead_at) {
        ctx.ahead_at -= static_cast<std::size_t>(taken);
    } else {
        const std::size_t unread = ctx.ahead_end - ctx.ahead_at;
        in.seekg(-static_cast<std::streamoff>(taken + unread), std::ios_base::cur);
        if (in.fail()) {  // a stream that cannot go back stays where it ended
            in.clear();
            in.setstate(was);
            return;
        }
        ctx.ahead_at = ctx.ahead_end = 0;
    }
    ctx.offset = start;
    in.setstate(std::ios_base::eofbit);
}

// What recovery reports first, and the text of the failure when it cannot
// go on: the entry at bad_offset could not be read.
std::string damage_text(std::uint64_t bad_offset) {
    return "Invalid entry (magic). Possible corruption in entry preceding expected entry at offset " +
           std::to_string(bad_offset);
}

// Scans forward from a header that could not be read for the next
// plausible one; on success the buffer holds a complete entry.
void recover(std::istream& in, read_context& ctx, std::uint64_t bad_offset) {
    std::ostream& diag = *ctx.diagnostics;
    const std::string failure = damage_text(bad_offset);
    diag << failure << "\nAttempting recovery...\n";

    unsigned char window[header_size];
    std::memcpy(window, ctx.buffer.data(), header_size);
    std::uint64_t skipped = 0;
    // Windows start at every byte after the bad header's start; they are
    // counted in blocks of 16, the block's own start tested first.
    for (;;) {
        bool found = false;
        for (int j = 0; j < 16; ++j) {
            if (skipped != 0 || j != 0) {
                unsigned char next;
                if (!read_bytes(in, &next, 1, ctx)) {
                    diag << "Entry stream recovery not possible after scanning " << skipped << " bytes.\n";
                    throw std::runtime_error(failure);
                }
                std::memmove(window, window + 1, header_size - 1);
                window[header_size - 1] = next;
            }
            if (header_plausible(window)) {
                found = true;
                break;
            }
        }
        if (found)
            break;
        skipped += 16;
        if (skipped > max_recovery_skip) {
            diag << "Entry stream recovery not possible after scanning " << skipped << " bytes.\n";
            throw std::runtime_error(failure);
        }
    }
    std::memcpy(ctx.buffer.data(), window, header_size);
    if (read_body(in, ctx) != body_result::ok) {
        diag << "Entry stream recovery failed after scanning " << skipped << " bytes.\n";
        throw std::runtime_error(failure);
    }
    diag << "Entry stream recovered after scanning " << skipped << " bytes.\n";
}

// An input that ended inside an entry, when no more is to come: recovery's
// account of it. Nothing follows the cut entry, so no scan can get past it:
// a cut header leaves no whole window to test, and a whole header is found
// at once (0 bytes scanned) but its body cannot be read.
[[noreturn]] void report_cut(const read_context& ctx) {
    std::ostream& diag = *ctx.diagnostics;
    const std::string failure = damage_text(ctx.cut.offset);
    diag << failure << "\nAttempting recovery...\n";
    if (ctx.cut.header_whole)
        diag << "Entry stream recovery failed after scanning 0 bytes.\n";
    else
        diag << "Entry stream recovery not possible after scanning 0 bytes.\n";
    throw std::runtime_error(failure);
}

void note_cut(read_context& ctx, std::uint64_t start, bool header_whole) {
    ctx.cut.seen = true;
    ctx.cut.offset = start;
    ctx.cut.header_whole = header_whole;
}

// The format text's slot for the declaration records: the text up to its
// NUL (inside the payload), padded, at most 0xFFF8 bytes. 0 when the payload
// holds no NUL.
std::size_t declaration_format_slot(const unsigned char* payload, std::size_t length) {
    const void* nul = std::memchr(payload, 0, length);
    if (!nul)
        return 0;
    const auto text = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - payload);
    return std::min(padded(text), max_text_slot);
}

// Takes a declaration record (subsystem 3, event 0 to 2) into the context.
// False when the record does not have the declaration's shape.
bool take_declaration(const unsigned char* entry, read_context& ctx) {
    const std::uint16_t event = load<std::uint16_t>(entry + 10);
    const unsigned char* payload = entry + payload_start(entry);
    const std::size_t length = payload_length(entry);
    const std::size_t slot = declaration_format_slot(payload, length);
    if (slot == 0)
        return false;
    if (event == timezone_event) {
        if (length != slot + 8)
            return false;
        message_arg v;
        decode_integer(payload + slot, 4, true, v);  // written under "%d"
        ctx.tz_offset = v.i;
        return true;
    }
    if (length < slot + 9)
        return false;
    const std::uint64_t key = load<std::uint64_t>(payload + slot);
    const char* name = reinterpret_cast<const char*>(payload + slot + 8);
    ctx.names[key] = std::string(name, ::strnlen(name, length - slot - 8));
    for (read_context::resolved_names& r : ctx.resolved)
        r.key = ~std::uint64_t{0};
    return true;
}

bool is_declaration(std::uint16_t subsystem, std::uint16_t event) {
    return subsystem == declaration_subsystem && event <= event_name_event;
}

// Makes `e` the empty record but for its names, keeping the room its texts
// have. The names are next_entry's to set (or clear) for each record it
// hands out: a log's records mostly repeat the names of the one before.
void clear_entry_but_names(decoded_entry& e) {
    e.time = 0;
    e.subsystem = 0;
    e.event = 0;
    e.level = 0;
    e.tz_offset = 0;
    e.message.clear();
    e.group.clear();
    e.hidden = false;
}

// Makes `e` the empty record, keeping the room its texts have.
void clear_entry(decoded_entry& e) {
    clear_entry_but_names(e);
    e.subsystem_name.clear();
    e.event_name.clear();
}

// Makes `name` the same text as `wanted`, copying only when it differs.
void take_name(std::string& name, const std::string& wanted) {
    if (name.size() != wanted.size() ||
        !same_bytes(reinterpret_cast<const unsigned char*>(name.data()), wanted.data(), name.size()))
        name = wanted;
}

// A short entry that lies whole in the read-ahead window with a plausible
// header, taken where it lies; else null, having taken nothing.
const unsigned char* entry_in_window(const std::istream& in, read_context& ctx) {
    const std::size_t have = ctx.ahead_end - ctx.ahead_at;
    if (have < header_size || !in.good())
        return nullptr;
    const unsigned char* const p = ctx.ahead.data() + ctx.ahead_at;
    if (p[15] != short_marker || p[14] > max_level)
        return nullptr;
    const std::size_t total = header_size + load<std::uint16_t>(p + 12);
    if (have < total)
        return nullptr;
    ctx.ahead_at += total;
    ctx.offset += total;
    return p;
}

// The next whole entry of the input (header and payload), or null at the
// end of the input and for an entry not complete yet. Valid until the next
// read.
const unsigned char* take_entry(std::istream& in, read_context& ctx) {
    if (const unsigned char* whole = entry_in_window(in, ctx))
        return whole;
    const std::uint64_t start = ctx.offset;
    unsigned char* buf = ctx.buffer.data();
    if (!read_bytes(in, buf, header_size, ctx)) {
        if (!in.eof())
            throw std::runtime_error("Partial entry not at EOF!");
        // Nothing read is the end of the input; a part of a header is a
        // cut. (An input that cannot step back reads nothing the next time,
        // which keeps the cut noted.)
        if (ctx.offset != start)
            note_cut(ctx, start, false);
        back_to_entry_start(in, start, ctx);
        return nullptr;
    }
    switch (read_body(in, ctx)) {
    case body_result::ok:
        break;
    case body_result::short_at_end:
        note_cut(ctx, start, true);
        back_to_entry_start(in, start, ctx);
        return nullptr;
    case body_result::bad:
        recover(in, ctx, start);
        break;
    }
    return ctx.buffer.data();  // a long record may have grown the buffer
}

// One entry of the input as a record into `e`, or the empty record (end of
// input, an entry not complete yet, a hidden declaration).
void read_entry(std::istream& in, const prologue& head, read_context& ctx, decoded_entry& e) {
    clear_entry_but_names(e);
    const unsigned char* const buf = take_entry(in, ctx);
    if (!buf)
        return;
    ctx.cut.seen = false;  // a whole entry was read

    // The header's fields are worked with from locals: reading them back
    // from `e`, where they were just stored in other widths, would stall.
    const std::uint64_t time = load<std::uint64_t>(buf);
    const std::uint16_t subsystem = load<std::uint16_t>(buf + 8);
    const std::uint16_t event = load<std::uint16_t>(buf + 10);
    const std::uint8_t level = buf[14];
    e.time = time;
    e.subsystem = subsystem;
    e.event = event;
    e.level = level;

    const bool declaration = is_declaration(subsystem, event);
    if (declaration && take_declaration(buf, ctx) && !(ctx.options & show_declarations)) {
        if (!(event == timezone_event && !(ctx.options & local_time))) {
            clear_entry(e);
            return;
        }
    }

    // A hidden record is checked as any other, only its text is not made. A
    // record without a time is made whole: whether it is a record at all
    // depends on its text.
    const bool hidden = time != 0 && subsystem != group_subsystem && !declaration &&
                        (ctx.options & (std::uint64_t{1} << (8 + level))) != 0;
    e.hidden = hidden;
    const unsigned char* payload = buf + payload_start(buf);
    const std::size_t length = payload_length(buf);
    if (length == 0)
        return;
    if (length % 8 != 0)
        throw std::runtime_error("entry data size is not aligned!");
    std::size_t text_length = 0;
    const compiled_format& format = payload_format(payload, length, subsystem, event, head[12] == 0, text_length);
    const std::size_t slot = padded(text_length);
    if (slot >= length) {
        if (!hidden)
            e.message.assign(format.text);
        return;
    }
    const std::size_t area = length - slot;
    if (area < 8)
        throw std::logic_error("empty argstack!");
    format_message(format, payload + slot, area, hidden ? nullptr : &e.message);
}

// Group tracking. Returns the code: 0 a group opened, 1 a group closed with
// nothing in it, 2 anything else; `depth` receives the record's depth.
int track_group(decoded_entry& e, read_context& ctx, unsigned long& depth) {
    auto& groups = ctx.groups;
    if (e.subsystem == group_subsystem && e.event == group_open_event) {
        if (!groups.empty())
            e.group = groups.back().name;
        depth = groups.size();
        groups.push_back({e.message, 0});
        return 0;
    }
    if (e.subsystem == group_subsystem && e.event == group_close_event) {
        if (groups.empty()) {
            // A log that begins inside a group: nothing to close.
            depth = 0;
            return 2;
        }
        if (groups.back().name != e.message) {
            for (std::size_t k = groups.size() - 1; k-- > 0;) {
                if (groups[k].name == e.message) {
                    groups[k].name.clear();
                    depth = groups.size();
                    return 2;
                }
            }
        }
        const std::uint64_t count = groups.back().count;
        groups.pop_back();
        while (!groups.empty() && groups.back().name.empty())
            groups.pop_back();
        depth = groups.size();
        if (count == 0)
            return 1;
        if (!groups.empty())
            ++groups.back().count;
        return 2;
    }
    if (!groups.empty() && !e.empty())
        ++groups.back().count;
    depth = groups.size();
    return 2;
}

// Waits for the followed file to change. True: read on (it grew, or the
// wait could not be made); false: it was deleted or renamed.
bool wait_for_growth(read_context& ctx) {
    if (ctx.file_gone)
        return false;
    if (ctx.event_fd < 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return true;
    }
    alignas(inotify_event) char events[4096];
    ssize_t n;
    do {
        n = ::read(ctx.event_fd, events, sizeof events);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return true;
    }
    bool grown = false;
    bool gone = false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
        if (ev->mask & IN_MODIFY)
            grown = true;
        if (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED))
            gone = true;
        if (ev->mask & IN_ATTRIB) {
            // An unlink while we hold the file open shows as a link-count
            // change.
            struct stat st {};
            if (::fstat(ctx.watch_fd, &st) == 0 && st.st_nlink == 0)
                gone = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    if (grown) {
        // Read what was added first; the end comes at the next end of input.
        ctx.file_gone = gone;
        return true;
    }
    return !gone;
}

void assign_number(std::string& out, std::uint64_t v) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, v);
    out.assign(text, r.ptr);
}

// The names a record of (subsystem, event) shows: the declared ones, else
// numbers as decoded_entry describes.
const read_context::resolved_names& names_of(read_context& ctx, std::uint16_t subsystem, std::uint16_t event) {
    constexpr std::size_t slots = 64;
    if (ctx.resolved.empty())
        ctx.resolved.resize(slots);
    const std::uint64_t key = event_name_key(subsystem, event);
    read_context::resolved_names& r = ctx.resolved[((key * 0x9E3779B97F4A7C15ull) >> 58) % slots];
    if (r.key == key)
        return r;
    r.key = key;
    if (auto it = ctx.names.find(subsystem); it != ctx.names.end())
        r.subsystem = it->second;
    else if (subsystem >= 100)
        assign_number(r.subsystem, subsystem);
    else
        r.subsystem.clear();
    if (auto it = ctx.names.find(key); it != ctx.names.end())
        r.event = it->second;
    else if (subsystem >= 100 || event != 0)
        assign_number(r.event, event);
    else
        r.event.clear();
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------

prologue read_prologue(std::istream& in) {
    prologue head{};
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    if (in.gcount() != static_cast<std::streamsize>(head.size()))
        throw std::invalid_argument("Failed to read prologue.");
    if (load<std::uint32_t>(head.data()) != 1234)
        throw std::invalid_argument("File was written with a different byte order (not supported yet).");
    if (std::memcmp(head.data() + 4, "KTTR", 4) != 0)
        throw std::invalid_argument("Unknown prologue magic.");
    const std::uint32_t version = load<std::uint32_t>(head.data() + 8);
    if (version != 1 && version != 2)
        throw std::invalid_argument("Unknown prologue version.");
    if (head[13] != 4 && head[13] != 8)
        throw std::invalid_argument("Invalid prologue (ptr size).");
    return head;
}

read_context::read_context(std::uint64_t option_word)
    : buffer(4096),
      options(static_cast<std::uint32_t>(option_word & option_flags_mask)),
      diagnostics(&std::cerr) {
    if (!(options & follow))
        return;
    watch_fd = watch_fd_of(option_word);
    if (watch_fd < 0)
        return;
    event_fd = ::inotify_init1(IN_CLOEXEC);
    if (event_fd < 0)
        return;
    // The watch goes on the file the descriptor was opened on (the path
    // may already name another file).
    const std::string link = "/proc/self/fd/" + std::to_string(watch_fd);
    if (::inotify_add_watch(event_fd, link.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
        ::close(event_fd);
        event_fd = -1;
    }
}

read_context::~read_context() {
    if (event_fd >= 0)
        ::close(event_fd);
    if (watch_fd >= 0)
        ::close(watch_fd);
}

void next_entry(std::istream& in, const prologue& head, read_context& ctx, decoded_entry& e) {
    for (;;) {
        unsigned long depth = 0;
        if (!ctx.pending.empty()) {
            depth = ctx.groups.size() + 1 >= ctx.pending.size() ? ctx.groups.size() + 1 - ctx.pending.size() : 0;
            e = std::move(ctx.pending.front());
            ctx.pending.pop_front();
        } else {
            read_entry(in, head, ctx, e);
            // Outside any group a record that is not a group's own is at
            // depth 0 and changes nothing: the usual case, decided here.
            const int code =
                e.subsystem != group_subsystem && ctx.groups.empty() ? 2 : track_group(e, ctx, depth);
            if ((ctx.options & collapse_empty_groups) && code == 0) {
                ctx.pending.push_back(std::move(e));
                for (;;) {
                    decoded_entry more;
                    read_entry(in, head, ctx, more);
                    if (more.empty() && !in.eof())
                        continue;  // a hidden declaration does not end the run
                    if (more.empty())
                        break;  // end of input: show what is held
                    unsigned long ignored = 0;
                    const int next_code = track_group(more, ctx, ignored);
                    if (next_code == 1) {
                        // The innermost held group closed with nothing in
                        // it: its open and close go. The groups held around
                        // it wait on for a record of their own.
                        ctx.pending.pop_back();
                        if (ctx.pending.empty())
                            break;
                        continue;
                    }
                    ctx.pending.push_back(std::move(more));
                    if (next_code != 0)
                        break;
                }
                if (ctx.pending.empty()) {
                    clear_entry(e);
                } else {
                    e = std::move(ctx.pending.front());
                    ctx.pending.pop_front();
                }
            }
        }
        ctx.depth = depth;

        if (e.empty()) {
            if (!in.eof())
                continue;
            if (!(ctx.options & follow)) {
                // The end as the stream's source tells it, without reading:
                // a source that failed rather than ended (a damaged zipped
                // member) throws here.
                in.rdbuf()->in_avail();
                if (ctx.cut.seen)
                    report_cut(ctx);
                clear_entry(e);
                return;
            }
            if (!wait_for_growth(ctx)) {
                clear_entry(e);
                return;
            }
            in.clear();
            continue;
        }

        if (e.hidden) {
            e.subsystem_name.clear();
            e.event_name.clear();
            return;
        }
        e.tz_offset = (ctx.options & local_time) ? ctx.tz_offset : 0;
        const read_context::resolved_names& names = names_of(ctx, e.subsystem, e.event);
        take_name(e.subsystem_name, names.subsystem);
        take_name(e.event_name, names.event);
        if (depth != 0 && e.group.empty() && !ctx.groups.empty())
            e.group = ctx.groups.back().name;
        return;
    }
}

decoded_entry next_entry(std::istream& in, const prologue& head, read_context& ctx) {
    decoded_entry e;
    next_entry(in, head, ctx, e);
    return e;
}

void skip_to_end(std::istream& in, read_context& ctx) {
    // The walk reads the stream itself.
    if (!give_back_read_ahead(in, ctx))
        throw std::runtime_error("Invalid stream pos. Can't fast-forward. Seek may not be supported.");
    const auto first = in.tellg();
    if (first == std::istream::pos_type(-1))
        throw std::runtime_error("Invalid stream pos. Can't fast-forward. Seek may not be supported.");
    std::deque<std::istream::pos_type> recorded;
    long depth = 0;
    unsigned char* buf = ctx.buffer.data();
    for (;;) {
        const auto pos = in.tellg();
        in.read(reinterpret_cast<char*>(buf), header_size);
        if (in.gcount() != static_cast<std::streamsize>(header_size))
            break;
        const std::uint16_t subsystem = load<std::uint16_t>(buf + 8);
        const std::uint16_t event = load<std::uint16_t>(buf + 10);
        if (buf[15] == long_marker) {
            in.read(reinterpret_cast<char*>(buf + header_size), 8);
            if (in.gcount() != 8)
                throw std::runtime_error("Invalid xentry");
            const std::uint32_t length = load<std::uint32_t>(buf + header_size);
            check_long_size(length);
            in.seekg(length, std::ios_base::cur);
        } else if (buf[15] == short_marker) {
            const std::uint16_t length = load<std::uint16_t>(buf + 12);
            if (is_declaration(subsystem, event)) {
                // Small, and needed: the names and time zone declared at the
                // start of the log still apply to the records at its end.
                buf = buffer_for(ctx, header_size + length);
                in.read(reinterpret_cast<char*>(buf + header_size), length);
                if (in.gcount() == length)
                    take_declaration(buf, ctx);
            } else {
                in.seekg(length, std::ios_base::cur);
            }
        } else {
            throw std::runtime_error("Invalid entry (magic)");
        }
        if (!in.good() || in.peek() == std::char_traits<char>::eof())
            break;
        if (subsystem == group_subsystem && event == group_open_event) {
            if (depth == 0)
                recorded.push_back(pos);
            ++depth;
        } else if (subsystem == group_subsystem) {
            --depth;
        } else if (depth == 0) {
            recorded.push_back(pos);
        }
        if (recorded.size() > 5)
            recorded.pop_front();
    }
    in.clear();
    const auto target = recorded.empty() ? first : recorded.front();
    in.seekg(target);
    ctx.offset = static_cast<std::uint64_t>(static_cast<std::streamoff>(target));
}

std::size_t decode_stream(std::istream& in, const formatter& format, std::uint64_t options) {
    return decode_stream(in, format, options, std::cout, std::cerr);
}

std::size_t decode_stream(std::istream& in, const formatter& format, std::uint64_t options, std::ostream& out,
                          std::ostream& diagnostics) {
    return decode_lines(in, as_line_formatter(format), options, out, diagnostics);
}

line_formatter as_line_formatter(const formatter& format) {
    if (!format)
        return {};
    return [&format](const decoded_entry& e, unsigned long depth, std::string& text) {
        const std::string line = format(e, depth);
        text += line;
        return !line.empty();
    };
}

std::size_t decode_lines(std::istream& in, const line_formatter& format, std::uint64_t options, std::ostream& out,
                         std::ostream& diagnostics) {
    read_context ctx(options);  // first, so that it owns the watch descriptor
    ctx.diagnostics = &diagnostics;
    if (!format)
        throw std::bad_function_call();
    const prologue head = read_prologue(in);
    if (options & start_near_end)
        skip_to_end(in, ctx);

    // The lines go out in blocks, line by line when following a file so
    // that each shows as it arrives.
    line_output output(out);
    std::size_t lines = 0;
    decoded_entry e;
    try {
        for (;;) {
            next_entry(in, head, ctx, e);
            if (e.empty())
                break;
            if (!output.add(format, e, ctx.depth))
                continue;
            ++lines;
            if (options & follow)
                output.write_out(true);
        }
    } catch (...) {
        // The lines before the failure stay written.
        output.write_out(true);
        throw;
    }
    output.write_out(true);
    return lines;
}

line_output::line_output(std::ostream& out) : out_(out) { text_.reserve(block + 4096); }

bool line_output::add(const line_formatter& format, const decoded_entry& e, unsigned long depth) {
    const std::size_t before = text_.size();
    if (!format(e, depth, text_)) {
        text_.resize(before);
        return false;
    }
    text_.push_back('\n');
    if (text_.size() >= block)
        write_out();
    return true;
}

void line_output::write_out(bool flush) {
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
    if (flush)
        out_.flush();
}

std::ifstream open_input_file(const std::string& path, std::uint64_t& options) {
    std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
    if (!in.is_open())
        throw std::invalid_argument("Failed to open input file.");
    if (options & follow) {
        // A descriptor for change notification only: O_PATH reads nothing.
        const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        options = with_watch_fd(options, fd);
    }
    return in;
}

std::size_t decode_file(const std::string& path, const formatter& format, std::uint64_t options) {
    std::ifstream in = open_input_file(path, options);
    return decode_stream(in, format, options);
}

}  // namespace KT::trace
