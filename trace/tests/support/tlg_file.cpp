#include "tlg_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tlg_test {

namespace {

std::uint64_t get_le(const bytes& d, std::size_t at, int width) {
    if (at + width > d.size())
        throw std::runtime_error("read past the end at " + std::to_string(at));
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | d[at + i];
    return v;
}

void put_le(bytes& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

[[noreturn]] void fail(const std::string& what, std::size_t at) {
    throw std::runtime_error(what + " at offset " + std::to_string(at));
}

bool all_zero(const bytes& d, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (d[i] != 0)
            return false;
    return true;
}

}  // namespace

bytes read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<bool> slot_kinds(const std::string& f) {
    static const std::string letters = "s@diuoxXcpaAeEfFgG";
    std::vector<bool> kinds;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%')
            continue;
        if (i + 1 == f.size())
            break;
        if (f[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < f.size() && letters.find(f[j]) == std::string::npos)
            ++j;
        if (j == f.size())
            throw std::runtime_error("conversion without a letter in \"" + f + "\"");
        kinds.push_back(f[j] == 's' || f[j] == '@');
        i = j;
    }
    return kinds;
}

file parse(const bytes& d) {
    file out;
    if (d.size() < 16)
        fail("short prologue", 0);
    std::copy(d.begin(), d.begin() + 16, out.prologue.begin());
    if (get_le(d, 0, 4) != 1234 || std::memcmp(d.data() + 4, "KTTR", 4) != 0 ||
        (get_le(d, 8, 4) != 1 && get_le(d, 8, 4) != 2) || (d[13] != 4 && d[13] != 8))
        fail("bad prologue", 0);
    std::size_t at = 16;
    while (at < d.size()) {
        if (at % 8 != 0)
            fail("record not 8-aligned", at);
        if (d.size() - at < 16)
            fail("torn header", at);
        record r;
        r.offset = at;
        r.time = static_cast<std::int64_t>(get_le(d, at, 8));
        r.subsystem = static_cast<std::uint16_t>(get_le(d, at + 8, 2));
        r.event = static_cast<std::uint16_t>(get_le(d, at + 10, 2));
        r.level = d[at + 14];
        const std::uint8_t marker = d[at + 15];
        if (r.level > 7)
            fail("level above 7", at);
        std::size_t payload;
        std::size_t header;
        if (marker == 0x55) {
            payload = get_le(d, at + 12, 2);
            header = 16;
        } else if (marker == 0xAA) {
            if (get_le(d, at + 12, 2) != 0 || get_le(d, at + 20, 4) != 0)
                fail("long header with non-zero filler", at);
            payload = get_le(d, at + 16, 4);
            header = 24;
            r.long_form = true;
        } else {
            fail("bad marker", at);
        }
        if (payload % 8 != 0)
            fail("payload not a multiple of 8", at);
        const std::size_t begin = at + header;
        const std::size_t end = begin + payload;
        if (end > d.size())
            fail("torn payload", at);
        if (payload > 0) {
            const auto* fmt = static_cast<const std::uint8_t*>(std::memchr(d.data() + begin, 0, payload));
            if (!fmt)
                fail("format without NUL", at);
            const std::size_t flen = static_cast<std::size_t>(fmt - (d.data() + begin));
            r.format.assign(reinterpret_cast<const char*>(d.data() + begin), flen);
            std::size_t pos = begin + ((flen + 8) & ~std::size_t{7});
            if (pos > end || !all_zero(d, begin + flen, pos))
                fail("bad format padding", at);
            for (bool is_text : slot_kinds(r.format)) {
                if (!is_text) {
                    if (pos + 8 > end)
                        fail("number slot past payload", at);
                    r.values.push_back(value::num(get_le(d, pos, 8)));
                    pos += 8;
                    continue;
                }
                const auto* nul = static_cast<const std::uint8_t*>(std::memchr(d.data() + pos, 0, end - pos));
                if (!nul)
                    fail("text slot without NUL", at);
                const std::size_t tlen = static_cast<std::size_t>(nul - (d.data() + pos));
                std::size_t slot = (tlen + 8) & ~std::size_t{7};
                if (slot > 0xFFF8)
                    slot = 0xFFF8;
                if (pos + slot > end || !all_zero(d, pos + tlen, pos + slot))
                    fail("bad text slot", at);
                r.values.push_back(value::str(std::string(reinterpret_cast<const char*>(d.data() + pos), tlen)));
                pos += slot;
            }
            if (pos != end)
                fail("slots end before the payload", at);
        }
        // The short form is used whenever it fits.
        if (r.long_form == (16 + payload <= 0xFFF8))
            fail("wrong header form", at);
        r.body.assign(d.begin() + at + 8, d.begin() + end);
        out.records.push_back(std::move(r));
        at = end;
    }
    return out;
}

file parse_file(const std::filesystem::path& path) { return parse(read_all(path)); }

std::vector<record> user_records(const std::filesystem::path& path) {
    file f = parse_file(path);
    std::size_t first = 0;
    while (first < f.records.size() && f.records[first].subsystem == 3)
        ++first;
    return {f.records.begin() + static_cast<std::ptrdiff_t>(first), f.records.end()};
}

bytes encode_body(std::uint16_t subsystem, std::uint16_t event, std::uint8_t level, const std::string& format,
                  const std::vector<value>& values) {
    bytes payload;
    payload.insert(payload.end(), format.begin(), format.end());
    do
        payload.push_back(0);
    while (payload.size() % 8 != 0);
    for (const value& v : values) {
        if (!v.is_text) {
            put_le(payload, v.number, 8);
            continue;
        }
        const std::size_t keep = std::min<std::size_t>(v.text.size(), 65527);
        payload.insert(payload.end(), v.text.begin(), v.text.begin() + static_cast<std::ptrdiff_t>(keep));
        do
            payload.push_back(0);
        while (payload.size() % 8 != 0);
    }
    bytes out;
    put_le(out, subsystem, 2);
    put_le(out, event, 2);
    if (16 + payload.size() <= 0xFFF8) {
        put_le(out, payload.size(), 2);
        out.push_back(level);
        out.push_back(0x55);
    } else {
        put_le(out, 0, 2);
        out.push_back(level);
        out.push_back(0xAA);
        put_le(out, payload.size(), 4);
        put_le(out, 0, 4);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bytes expected_prologue() {
    return {0xD2, 0x04, 0x00, 0x00, 'K', 'T', 'T', 'R', 0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00};
}

std::vector<expected_record> builtin_name_records() {
    std::vector<expected_record> out;
    auto name = [&](std::uint16_t event, std::uint64_t number, const char* text) {
        out.push_back({3, event, 0, "%u=%s", {value::num(number), value::str(text)}});
    };
    name(1, 1, "self");
    name(1, 2, "group");
    name(1, 3, "extend");
    name(2, 0x200000001ULL, "drop");
    const std::pair<int, const char*> library[] = {
        {100, "async"}, {101, "diskm"}, {102, "diskp"}, {103, "datatxfm"}, {104, "clock"}, {105, "AA"},
        {106, "promo"}, {107, "note"},  {108, "udp"},   {110, "logm"},     {111, "FS"},    {112, "scmp"},
        {113, "scch"},  {114, "proc"},  {115, "uact"},  {1000, "app"}};
    for (const auto& [number, text] : library)
        name(1, static_cast<std::uint64_t>(number), text);
    return out;
}

long date_utc_offset() {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen("date +%z", "r"), ::pclose);
    if (!p)
        throw std::runtime_error("cannot run date");
    char buf[32] = {};
    if (!std::fgets(buf, sizeof buf, p.get()))
        throw std::runtime_error("no output from date");
    // [+-]HHMM
    const int sign = buf[0] == '-' ? -1 : 1;
    const int hh = (buf[1] - '0') * 10 + (buf[2] - '0');
    const int mm = (buf[3] - '0') * 10 + (buf[4] - '0');
    return sign * (hh * 3600L + mm * 60L);
}

std::string hex(const bytes& b, std::size_t from, std::size_t count) {
    std::ostringstream s;
    for (std::size_t i = from; i < b.size() && i < from + count; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X ", b[i]);
        s << buf;
    }
    return s.str();
}

}  // namespace tlg_test
