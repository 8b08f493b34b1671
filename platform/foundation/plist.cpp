#include "platform/foundation/plist.h"

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ns {

namespace {

struct NodeDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

struct MallocDeleter {
    void operator()(char* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocDeleter>;

Error corrupt(std::string reason) {
    return Error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
                 Dict{{NSLocalizedDescriptionKey, "The data is not a valid property list."},
                      {NSDebugDescriptionErrorKey, std::move(reason)}});
}

Error invalidForWriting(std::string reason) {
    return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                 Dict{{NSLocalizedDescriptionKey, "The value cannot be stored in a property list."},
                      {NSDebugDescriptionErrorKey, std::move(reason)}});
}

Error posixError(int code, const std::string& path) {
    return Error::posix(code, Dict{{NSFilePathErrorKey, path}});
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra) {
            return false;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

bool checkText(std::string_view s, const char* what, Error* error) {
    if (s.find('\0') != std::string_view::npos) {
        return fail(error, invalidForWriting(std::string(what) + " holds a NUL character"));
    }
    if (!isValidUtf8(s)) {
        return fail(error, invalidForWriting(std::string(what) + " is not valid UTF-8"));
    }
    return true;
}

// ---- Calendar arithmetic for XML date text (proleptic Gregorian, UTC) ----

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// ---- libplist 2.2 work-arounds ----
//
// The node interface of libplist 2.2 loses information in two places:
// integers come out as 64 raw bits (-1 and 2^64-1 look alike), and dates
// come out as 32-bit seconds plus unsigned microseconds. The library keeps
// both right internally and in its XML text, so the few ambiguous values are
// settled from the XML text of the node, and values that the node
// constructors cannot express are made by parsing a one-element XML list.

std::string xmlTextOf(plist_t node) {
    Node copy(plist_copy(node));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    MallocText owner(xml);
    return xml ? std::string(xml, length) : std::string();
}

plist_t nodeFromXmlElement(const std::string& element) {
    const std::string xml = "<plist version=\"1.0\">" + element + "</plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    return node;
}

std::optional<double> wholeSecondsFromXmlDate(plist_t node) {
    const std::string xml = xmlTextOf(node);
    const auto open = xml.find("<date>");
    if (open == std::string::npos) {
        return std::nullopt;
    }
    long long year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(xml.c_str() + open + 6, "%lld-%u-%uT%u:%u:%u", &year, &month, &day, &hour, &minute, &second) !=
        6) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(year, month, day);
    const double unix = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
    return unix - Date::kUnixEpochOffset;
}

Value integerFromNode(plist_t node) {
    std::uint64_t bits = 0;
    plist_get_uint_val(node, &bits);
    if (bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(bits));
    }
    if (xmlTextOf(node).find("<integer>-") != std::string::npos) {
        return Value(static_cast<std::int64_t>(bits));
    }
    return Value(bits);
}

Value dateFromNode(plist_t node) {
    std::int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    if (sec == std::numeric_limits<std::int32_t>::min() || sec == std::numeric_limits<std::int32_t>::max()) {
        // Outside what 32-bit seconds express: whole seconds from the text.
        if (auto seconds = wholeSecondsFromXmlDate(node)) {
            return Value(Date(*seconds));
        }
    }
    // libplist hands out the microseconds without their sign.
    const double fraction = std::abs(usec) / 1e6;
    return Value(Date(sec < 0 ? sec - fraction : sec + fraction));
}

// ---- Shape checks before libplist sees hostile bytes ----
//
// libplist 2.2 parses deep nesting, but frees and prints it recursively, so
// a few hundred kilobytes of nested arrays overflow the stack; and it copies
// an object once for every reference to it, so a small binary list whose
// arrays share their elements expands without bound. Both are refused here
// from the raw bytes, before any node is made.

std::uint64_t readBigEndian(const unsigned char* p, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Nesting depth of the elements of an XML text; markup that holds no
// elements (comments, CDATA, declarations, processing instructions) is
// skipped so that it cannot hide or fake tags.
bool xmlNestingWithin(std::string_view xml, int limit) {
    int depth = 0;
    std::size_t i = 0;
    auto skipPast = [&](std::string_view end) {
        const auto at = xml.find(end, i);
        i = at == std::string_view::npos ? xml.size() : at + end.size();
    };
    // Where the tag whose name starts at `from` ends: its '>', or the end
    // of the text. As libplist reads a tag, a '>' between double quotes is
    // part of an attribute's value, in closing tags as in opening ones; a
    // single quote is an ordinary character.
    auto tagEnd = [&](std::size_t from) {
        bool quoted = false;
        std::size_t j = from;
        for (; j < xml.size(); ++j) {
            if (xml[j] == '"') {
                quoted = !quoted;
            } else if (xml[j] == '>' && !quoted) {
                break;
            }
        }
        return j;
    };
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(i);
        if (rest.starts_with("<!--")) {
            i += 4;
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i += 9;
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            i += 2;
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            // A declaration may carry an internal subset in brackets.
            int brackets = 0;
            for (++i; i < xml.size(); ++i) {
                if (xml[i] == '[') ++brackets;
                else if (xml[i] == ']') --brackets;
                else if (xml[i] == '>' && brackets <= 0) break;
            }
            ++i;
        } else if (rest.starts_with("</")) {
            --depth;
            i = tagEnd(i + 2) + 1;
        } else {
            const std::size_t j = tagEnd(i + 1);
            if (j >= xml.size() || xml[j - 1] != '/') {
                if (++depth > limit) {
                    return false;
                }
            }
            i = j + 1;
        }
        if (i >= xml.size()) {
            break;
        }
    }
    return true;
}

// Walks the object graph of a binary list from its top object without
// recursion: refuses cycles, nesting deeper than maxDepth and a tree that
// would expand to more than maxNodes nodes or to more than maxBytes bytes of
// strings and data (every reference to a long string is a copy of it).
// Objects whose bytes are out of bounds are refused as well; the rest of the
// checking is libplist's.
bool binaryShapeWithin(std::string_view bytes, int maxDepth, std::uint64_t maxNodes, std::uint64_t maxBytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint64_t size = bytes.size();
    if (size < 8 + 32) {
        return false;
    }
    const unsigned char* trailer = data + size - 32;
    const unsigned offsetSize = trailer[6];
    const unsigned refSize = trailer[7];
    const std::uint64_t count = readBigEndian(trailer + 8, 8);
    const std::uint64_t top = readBigEndian(trailer + 16, 8);
    const std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    const std::uint64_t tableEnd = size - 32;
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || top >= count ||
        tableOffset < 8 || tableOffset > tableEnd || count > (tableEnd - tableOffset) / offsetSize) {
        return false;
    }

    // The element count of the object at `offset` (the low half of its
    // marker byte, or the integer object after it when that is 15) and
    // where its contents begin; false when those bytes are out of bounds.
    auto countOf = [&](std::uint64_t offset, std::uint64_t& n, std::uint64_t& at) {
        n = data[offset] & 0x0F;
        at = offset + 1;
        if (n == 0x0F) {
            if (at >= tableOffset || (data[at] >> 4) != 0x1) {
                return false;
            }
            const unsigned width = 1u << (data[at] & 0x0F);
            if (width > 8 || at + 1 + width > tableOffset) {
                return false;
            }
            n = readBigEndian(data + at + 1, width);
            at += 1 + width;
        }
        return true;
    };

    // Whether the object `index` is a string that holds a NUL character
    // (or whose bytes are out of bounds). libplist 2.2 asserts, and so
    // aborts the process, when it hands out such a string as a dictionary
    // key, so a list with one is refused before it is parsed.
    auto stringWithNul = [&](std::uint64_t index) {
        const std::uint64_t offset = readBigEndian(data + tableOffset + index * offsetSize, offsetSize);
        if (offset < 8 || offset >= tableOffset) {
            return true;
        }
        const unsigned kind = data[offset] >> 4;
        if (kind != 0x5 && kind != 0x6) {
            return false; // not a string: libplist refuses it as a key itself
        }
        std::uint64_t n = 0, at = 0;
        if (!countOf(offset, n, at)) {
            return true;
        }
        const unsigned unit = kind == 0x6 ? 2 : 1;
        if (n > (tableOffset - at) / unit) {
            return true;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const unsigned char* c = data + at + i * unit;
            if (c[0] == 0 && (unit == 1 || c[1] == 0)) {
                return true;
            }
        }
        return false;
    };

    // Children of container object `index`, or the bytes of contents of a
    // string or data object; false when its bytes are bad.
    auto children = [&](std::uint64_t index, std::vector<std::uint64_t>& refs, std::uint64_t& contentBytes) {
        refs.clear();
        contentBytes = 0;
        const std::uint64_t offset = readBigEndian(data + tableOffset + index * offsetSize, offsetSize);
        if (offset < 8 || offset >= tableOffset) {
            return false;
        }
        const unsigned char marker = data[offset];
        const unsigned kind = marker >> 4;
        if (kind == 0x4 || kind == 0x5 || kind == 0x6) {
            std::uint64_t n = 0, at = 0;
            const unsigned unit = kind == 0x6 ? 2 : 1;
            if (!countOf(offset, n, at) || n > (tableOffset - at) / unit) {
                return false;
            }
            contentBytes = n * unit;
            return true;
        }
        if (kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD) {
            return true; // a leaf
        }
        std::uint64_t n = 0, at = 0;
        if (!countOf(offset, n, at)) {
            return false;
        }
        const std::uint64_t refCount = kind == 0xD ? 2 * n : n;
        if ((kind == 0xD && n > UINT64_MAX / 2) || refCount > (tableOffset - at) / refSize) {
            return false;
        }
        refs.reserve(refCount);
        for (std::uint64_t r = 0; r < refCount; ++r) {
            const std::uint64_t ref = readBigEndian(data + at + r * refSize, refSize);
            if (ref >= count) {
                return false;
            }
            // A dictionary's first n references are its keys.
            if (kind == 0xD && r < n && stringWithNul(ref)) {
                return false;
            }
            refs.push_back(ref);
        }
        return true;
    };

    // Per object: 0 unseen, 1 on the current path, 2 done (depth and nodes known).
    std::vector<std::uint8_t> state(count, 0);
    std::vector<int> depthOf(count, 0);
    std::vector<std::uint64_t> nodesOf(count, 0);
    std::vector<std::uint64_t> bytesOf(count, 0);
    struct Frame {
        std::uint64_t index;
        std::vector<std::uint64_t> refs;
        std::size_t next = 0;
        int depth = 0;
        std::uint64_t nodes = 1;
        std::uint64_t contentBytes = 0;
    };
    std::vector<Frame> stack;
    auto push = [&](std::uint64_t index) {
        Frame frame{index, {}};
        if (!children(index, frame.refs, frame.contentBytes) || frame.contentBytes > maxBytes) {
            return false;
        }
        state[index] = 1;
        stack.push_back(std::move(frame));
        return stack.size() <= static_cast<std::size_t>(maxDepth) + 1;
    };
    if (!push(top)) {
        return false;
    }
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.refs.size()) {
            const std::uint64_t child = frame.refs[frame.next++];
            if (state[child] == 1) {
                return false; // a cycle
            }
            if (state[child] == 0) {
                if (!push(child)) {
                    return false;
                }
                continue;
            }
            frame.depth = std::max(frame.depth, depthOf[child] + 1);
            frame.nodes += nodesOf[child];
            frame.contentBytes += bytesOf[child];
            if (frame.nodes > maxNodes || frame.contentBytes > maxBytes || frame.depth > maxDepth) {
                return false;
            }
            continue;
        }
        const Frame done = std::move(frame);
        stack.pop_back();
        state[done.index] = 2;
        depthOf[done.index] = done.depth;
        nodesOf[done.index] = done.nodes;
        bytesOf[done.index] = done.contentBytes;
        if (!stack.empty()) {
            Frame& parent = stack.back();
            parent.depth = std::max(parent.depth, done.depth + 1);
            parent.nodes += done.nodes;
            parent.contentBytes += done.contentBytes;
            if (parent.nodes > maxNodes || parent.contentBytes > maxBytes || parent.depth > maxDepth) {
                return false;
            }
        }
    }
    return true;
}

bool fromNode(plist_t node, int depth, Value& out, Error* error) {
    if (depth > kMaxPropertyListDepth) {
        return fail(error, corrupt("nesting too deep"));
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = Value(b != 0);
        return true;
    }
    case PLIST_UINT: out = integerFromNode(node); return true;
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        out = Value(d);
        return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        std::uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        out = Value(std::string(s ? s : "", s ? length : 0));
        return true;
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        out = Value(Data(p, p ? length : 0));
        return true;
    }
    case PLIST_DATE: out = dateFromNode(node); return true;
    case PLIST_UID: {
        // Keyed-archive object references read as the XML form spells them.
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        out = Value(Dict{{"CF$UID", uid}});
        return true;
    }
    case PLIST_ARRAY: {
        // Walked with libplist's iterator: its item-by-index call walks the
        // list from the start each time (libplist 2.2), so reading an array
        // by index costs the square of its length.
        Array::Storage items;
        items.reserve(plist_array_get_size(node));
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        bool ok = true;
        while (it) {
            plist_t child = nullptr;
            plist_array_next_item(node, it, &child);
            if (!child) {
                break;
            }
            Value item;
            if (!fromNode(child, depth + 1, item, error)) {
                ok = false;
                break;
            }
            items.push_back(std::move(item));
        }
        std::free(it);
        if (!ok) {
            return false;
        }
        out = Value(Array(std::move(items)));
        return true;
    }
    case PLIST_DICT: {
        Dict::Storage entries;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        while (it) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            MallocText keyOwner(key);
            if (!item) {
                break;
            }
            Value v;
            if (!fromNode(item, depth + 1, v, error)) {
                ok = false;
                break;
            }
            entries.insert_or_assign(std::string(key ? key : ""), std::move(v));
        }
        std::free(it);
        if (!ok) {
            return false;
        }
        out = Value(Dict(std::move(entries)));
        return true;
    }
    default: return fail(error, corrupt("unknown element type"));
    }
}

// A date node that comes back as exactly (sec, usec) once written as a
// binary list and read again. libplist keeps a date as one double, moves it
// between epochs on the way, and cuts the microseconds off (rather than
// rounding) when it hands them out, so far from the reference date a value
// can come back a microsecond short, and every rewrite of a file could lose
// another. One microsecond more (away from zero) is then stored instead.
plist_t exactDateNode(std::int32_t sec, std::int32_t usec) {
    auto readsBack = [&](plist_t node) {
        Node list(plist_new_array());
        plist_array_append_item(list.get(), plist_copy(node));
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(list.get(), &bytes, &length);
        MallocText owner(bytes);
        plist_t back = nullptr;
        if (bytes) {
            plist_from_bin(bytes, length, &back);
        }
        Node backOwner(back);
        plist_t item = back ? plist_array_get_item(back, 0) : nullptr;
        if (!item) {
            return false;
        }
        std::int32_t s = 0, u = 0;
        plist_get_date_val(item, &s, &u);
        return s == sec && std::abs(u) == std::abs(usec);
    };
    plist_t node = plist_new_date(sec, usec);
    if (usec == 0 || std::abs(usec) >= 999999 || readsBack(node)) {
        return node;
    }
    plist_t nudged = plist_new_date(sec, usec + (usec > 0 ? 1 : -1));
    if (readsBack(nudged)) {
        plist_free(node);
        return nudged;
    }
    plist_free(nudged);
    return node;
}

plist_t dateNode(Date date, Error* error) {
    const double t = date.timeIntervalSinceReferenceDate();
    if (!std::isfinite(t)) {
        fail(error, invalidForWriting("date is not a finite time"));
        return nullptr;
    }
    const double whole = std::trunc(t);
    constexpr double kLow = std::numeric_limits<std::int32_t>::min() + 1.0;
    constexpr double kHigh = std::numeric_limits<std::int32_t>::max() - 1.0;
    if (whole >= kLow && whole <= kHigh) {
        auto sec = static_cast<std::int32_t>(whole);
        auto usec = static_cast<std::int32_t>(std::lround((t - whole) * 1e6));
        if (usec >= 1000000 || usec <= -1000000) {
            sec += usec > 0 ? 1 : -1;
            usec = 0;
        }
        return exactDateNode(sec, usec);
    }
    // Beyond 32-bit seconds: whole seconds through the XML date form, whose
    // four-digit year bounds the range.
    const auto unix = static_cast<std::int64_t>(std::floor(t + Date::kUnixEpochOffset));
    std::int64_t days = unix / 86400;
    std::int64_t secs = unix % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    if (year < 1000 || year > 9999) {
        fail(error, invalidForWriting("date outside the years 1000 to 9999"));
        return nullptr;
    }
    char text[64];
    std::snprintf(text, sizeof text, "<date>%04lld-%02u-%02uT%02lld:%02lld:%02lldZ</date>",
                  static_cast<long long>(year), month, day, static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    plist_t node = nodeFromXmlElement(text);
    if (!node) {
        fail(error, invalidForWriting("date cannot be encoded"));
    }
    return node;
}

plist_t toNode(const Value& value, int depth, Error* error) {
    if (depth > kMaxPropertyListDepth) {
        fail(error, invalidForWriting("nesting too deep"));
        return nullptr;
    }
    switch (value.type()) {
    case Value::Type::Null: fail(error, invalidForWriting("a property list cannot hold a null value")); return nullptr;
    case Value::Type::Boolean: return plist_new_bool(*value.boolean() ? 1 : 0);
    case Value::Type::Integer:
        if (value.isLargeUnsigned()) {
            plist_t node = nodeFromXmlElement("<integer>" + std::to_string(*value.uint64()) + "</integer>");
            if (!node) {
                fail(error, invalidForWriting("integer cannot be encoded"));
            }
            return node;
        }
        return plist_new_uint(static_cast<std::uint64_t>(*value.int64()));
    case Value::Type::Real: return plist_new_real(*value.real());
    case Value::Type::String: {
        const std::string& s = *value.stringPtr();
        if (!checkText(s, "string", error)) {
            return nullptr;
        }
        return plist_new_string(s.c_str());
    }
    case Value::Type::Data: {
        const Data& d = *value.dataPtr();
        return plist_new_data(reinterpret_cast<const char*>(d.bytes()), d.length());
    }
    case Value::Type::Date: return dateNode(*value.date(), error);
    case Value::Type::Array: {
        Node array(plist_new_array());
        for (const Value& item : *value.arrayPtr()) {
            plist_t child = toNode(item, depth + 1, error);
            if (!child) {
                return nullptr;
            }
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case Value::Type::Dict: {
        Node dict(plist_new_dict());
        for (const auto& [key, item] : *value.dictPtr()) {
            if (!checkText(key, "dictionary key", error)) {
                return nullptr;
            }
            plist_t child = toNode(item, depth + 1, error);
            if (!child) {
                return nullptr;
            }
            plist_dict_set_item(dict.get(), key.c_str(), child);
        }
        return dict.release();
    }
    }
    return nullptr;
}

} // namespace

Value propertyListFromData(std::string_view bytes, Error* error, PropertyListFormat* format) {
    return propertyListFromData(bytes, PropertyListLimits{}, error, format);
}

Value propertyListFromData(std::string_view bytes, const PropertyListLimits& limits, Error* error,
                           PropertyListFormat* format) {
    if (bytes.empty()) {
        fail(error, corrupt("no data"));
        return {};
    }
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail(error, corrupt("larger than 4 GiB"));
        return {};
    }
    const auto length = static_cast<std::uint32_t>(bytes.size());
    const bool binary = plist_is_binary(bytes.data(), length) != 0;
    // Without sharing, every node of the tree costs at least one byte of
    // references, and every byte of a string or data one byte of the file,
    // so a tree many times larger than its file is an attack. Writers share
    // equal values, so a small list may still repeat a string a good many
    // times: an array of records that repeat their keys and a long value
    // (a folder's path) costs the writer a few bytes per repeat, so the
    // byte bound is generous, and still far below what an attack reaches.
    const std::uint64_t maxNodes = std::min(8 * static_cast<std::uint64_t>(length) + 1024, limits.maxNodes);
    const std::uint64_t maxBytes =
        std::min(32 * static_cast<std::uint64_t>(length) + (32u << 20), limits.maxContentBytes);
    if (!binary && limits.binaryOnly) {
        fail(error, corrupt("not a binary property list"));
        return {};
    }
    if (binary ? !binaryShapeWithin(bytes, kMaxPropertyListDepth, maxNodes, maxBytes)
               : !xmlNestingWithin(bytes, kMaxPropertyListDepth + 2)) {
        fail(error, corrupt(binary ? "malformed, cyclic, too deeply nested or too widely shared binary property list"
                                   : "XML property list nested too deeply"));
        return {};
    }
    plist_t root = nullptr;
    if (binary) {
        plist_from_bin(bytes.data(), length, &root);
    } else {
        plist_from_xml(bytes.data(), length, &root);
    }
    Node owner(root);
    if (!root) {
        fail(error, corrupt(binary ? "malformed binary property list" : "malformed XML property list"));
        return {};
    }
    Value result;
    if (!fromNode(root, 0, result, error)) {
        return {};
    }
    if (format) {
        *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
    }
    return result;
}

Value propertyListFromData(const Data& data, Error* error, PropertyListFormat* format) {
    return propertyListFromData(data.view(), error, format);
}

Value propertyListFromFile(const std::string& path, Error* error, PropertyListFormat* format) {
    auto contents = readFileContents(path, error);
    if (!contents) {
        return {};
    }
    Value result = propertyListFromData(*contents, error, format);
    if (result.isNull() && error) {
        Dict info = error->userInfo();
        info.set(NSFilePathErrorKey, path);
        *error = Error(error->domain(), error->code(), std::move(info));
    }
    return result;
}

std::optional<Data> dataFromPropertyList(const Value& value, PropertyListFormat format, Error* error) {
    Node root(toNode(value, 0, error));
    if (!root) {
        return std::nullopt;
    }
    char* bytes = nullptr;
    std::uint32_t length = 0;
    if (format == PropertyListFormat::Binary) {
        plist_to_bin(root.get(), &bytes, &length);
    } else {
        plist_to_xml(root.get(), &bytes, &length);
    }
    MallocText owner(bytes);
    if (!bytes) {
        fail(error, invalidForWriting("encoding failed"));
        return std::nullopt;
    }
    Data encoded(bytes, length);
    // The encoder's buffer is cleared before it is freed: what it encoded
    // may be a secret (a passphrase on its way to the daemon).
    explicit_bzero(bytes, length);
    return encoded;
}

bool writePropertyListToFile(const Value& value, const std::string& path, PropertyListFormat format, Error* error,
                             mode_t mode) {
    const auto data = dataFromPropertyList(value, format, error);
    if (!data) {
        return false;
    }
    return writeFileAtomically(path, data->view(), error, mode);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, Error* error, mode_t mode) {
    if (path.empty()) {
        return fail(error, posixError(ENOENT, path));
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        return fail(error, posixError(EISDIR, path));
    }
    // The temporary file's name is the file's own with a dot before and a
    // random end after; a long name is cut (at a character's first byte)
    // so that the temporary one still fits in NAME_MAX bytes.
    constexpr std::size_t kNameMax = 255;
    constexpr std::size_t kAdded = 1 + 7;  // "." and ".XXXXXX"
    std::string stem = name;
    if (stem.size() > kNameMax - kAdded) {
        std::size_t cut = kNameMax - kAdded;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        stem.resize(cut);
    }
    std::string temp = folder + "/." + stem + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(error, posixError(errno, path));
    }
    auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(error, posixError(code, path));
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return abandon(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        return abandon(errno);
    }
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return fail(error, posixError(code, path));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return fail(error, posixError(code, path));
    }
    // The rename itself lives in the folder; flush it too so that the new
    // name survives a crash. Folders that refuse fsync are left as they are.
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return true;
}

std::optional<Data> readFileContents(const std::string& path, Error* error, std::uint64_t maxBytes) {
    // O_NONBLOCK so that a FIFO put in the place of a file cannot hang the
    // open; anything but a regular file is then refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fail(error, posixError(errno, path));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        fail(error, posixError(code, path));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(error, posixError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path));
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        fail(error, posixError(EFBIG, path));
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            ::close(fd);
            fail(error, posixError(code, path));
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            fail(error, posixError(EFBIG, path));
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return Data(std::move(bytes));
}

} // namespace ns
