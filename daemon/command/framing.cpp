/*
 * Finds whole lines, whole property-list documents and regex captures in raw bytes, keeping no
 * state and taking no lock of its own. framing_take_plist walks the unread bytes and asks
 * plist_frame_next at each place where a document might start; the line reader scans by itself.
 * Both answer views into the caller's buffer, so the text has to be copied before framing_compact
 * moves the bytes or the buffer changes.
 */
#include "daemon/command/framing.h"

#include "base/regex.h"

#include <cstring>
#include <stdexcept>

namespace {

constexpr std::string_view plist_start = "<plist version";
constexpr std::string_view plist_end = "</plist>";

bool line_end(char c) {
    return c == '\r' || c == '\n';
}

const char* bytes_of(const MemBuf& buf) {
    return static_cast<const char*>(buf.data);
}

}  // namespace

bool framing_take_line(const MemBuf& buf, std::int32_t& index, std::string_view& line) {
    const char* data = bytes_of(buf);
    const std::int32_t count = buf.count;
    if (!data)
        return false;
    while (index < count && line_end(data[index]))
        ++index;
    std::int32_t end = index;
    while (end < count && !line_end(data[end]))
        ++end;
    // A tail without a line end may still grow. index stands at its first byte, so "PROG" is
    // scanned again once "RESS" and a line end have arrived.
    if (end >= count)
        return false;
    line = std::string_view(data + index, static_cast<std::size_t>(end - index));
    while (end < count && line_end(data[end]))
        ++end;
    index = end;
    return true;
}

void framing_compact(MemBuf& buf, std::int32_t& index) {
    if (index < framing_compaction_threshold || !buf.data)
        return;
    if (index > buf.count)
        index = buf.count;
    char* data = static_cast<char*>(buf.data);
    // The two ranges may overlap, hence memmove: with index 1024 and count 3000, 1976 bytes move
    // to the front.
    std::memmove(data, data + index, static_cast<std::size_t>(buf.count - index));
    buf.count -= index;
    index = 0;
    buf.mark = 0;
}

const char* plist_frame_next(const char* buf, std::int64_t end, std::int64_t* index, std::int64_t* length) {
    *length = 0;
    std::int64_t i = *index;
    while (i < end && line_end(buf[i]))
        ++i;
    *index = i;
    const auto start_size = static_cast<std::int64_t>(plist_start.size());
    if (end - i <= start_size || std::string_view(buf + i, plist_start.size()) != plist_start)
        return nullptr;
    const std::string_view rest(buf + i + start_size, static_cast<std::size_t>(end - i - start_size));
    const auto found = rest.find(plist_end);
    if (found == std::string_view::npos)
        return nullptr;
    // The start text is 14 bytes and the end tag 8; with 7 bytes between them the document is 29
    // bytes long.
    const auto size = static_cast<std::uint64_t>(start_size) + found + plist_end.size();
    if (size > static_cast<std::uint64_t>(INT64_MAX))
        throw std::range_error("plist data size too large");
    *length = static_cast<std::int64_t>(size);
    *index = i + *length;
    return buf + i;
}

framing_plist framing_take_plist(const MemBuf& buf, std::int32_t& index, std::string_view& document) {
    const char* data = bytes_of(buf);
    const std::int64_t end = buf.count;
    if (!data)
        return framing_plist::none;
    std::int64_t at = index;
    while (at < end) {
        std::int64_t next = at;
        std::int64_t length = 0;
        if (const char* doc = plist_frame_next(data, end, &next, &length)) {
            document = std::string_view(doc, static_cast<std::size_t>(length));
            index = static_cast<std::int32_t>(next);
            return framing_plist::found;
        }
        // plist_frame_next moved past line ends only. A document that has
        // begun, or a tail that may be its cut beginning, waits for more.
        const std::string_view tail(data + next, static_cast<std::size_t>(end - next));
        // An empty tail is a prefix of the start text too, so it stops here with index at the end;
        // a tail of "<pli" stays unread.
        if (tail.starts_with(plist_start) || plist_start.starts_with(tail)) {
            index = static_cast<std::int32_t>(next);
            return tail.empty() ? framing_plist::none : framing_plist::partial;
        }
        // The byte at next cannot begin a document, so the search goes on one byte later; an XML
        // declaration is stepped over this way.
        at = next + 1;
    }
    index = static_cast<std::int32_t>(end);
    return framing_plist::none;
}

namespace kestrune {

bool regex_search_captures(const char* begin, const char* end, std::vector<regex_capture>& captures,
                           const regex* pattern, int match_flags) {
    captures.clear();
    if (!pattern || !begin || end <= begin)
        return false;
    const bool matched = regex_search(*pattern, begin, end - begin, match_flags,
        [&](std::int64_t start, std::int64_t length) {
            // Offsets count from begin, and the text is copied, so a capture outlives the searched
            // bytes.
            captures.push_back({start, std::string(begin + start, static_cast<std::size_t>(length))});
        },
        false);
    if (!matched)
        captures.clear();
    return !captures.empty();
}

}  // namespace kestrune
