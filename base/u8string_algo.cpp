/*
 * Compares, searches and splits UTF-8 text by code point. A case-sensitive call on operands known
 * to be plain ASCII goes straight to std::string, because byte and code-point positions then
 * coincide. Other calls walk the bytes code point by code point and count as they go; pairs are
 * judged by compare_code_points, except in case-sensitive substring search, which compares raw
 * values. Splitting keeps its field rule in one template that runs over either code points or
 * single bytes, so the u8string and std::string forms cut by the same rule.
 */
#include "base/u8string_algo.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include <utf8.h>
#include <utf8proc.h>

namespace kestrune {

namespace {

// Every single-code-point decomposition of the Unicode data fits easily;
// a fixed buffer keeps the comparator free of allocation.
constexpr utf8proc_ssize_t kDecompCapacity = 32;
// Only this many leading elements of two decompositions are compared.
constexpr utf8proc_ssize_t kDecompCompared = 8;

bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

utf8proc_ssize_t decompose(char32_t c, utf8proc_int32_t (&buf)[kDecompCapacity], bool ignore_case) {
    int options = UTF8PROC_STABLE | UTF8PROC_COMPOSE;  // full canonical decomposition
    if (ignore_case) options |= UTF8PROC_CASEFOLD;
    int boundclass = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, kDecompCapacity,
                                                 static_cast<utf8proc_option_t>(options), &boundclass);
    if (n < 0) {
        if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
        throw std::runtime_error("Unknown UTF decomp error");
    }
    // When the buffer is too small, utf8proc returns the size it needed rather than an error, so a
    // count above the capacity means buf does not hold the whole decomposition.
    if (n > kDecompCapacity) throw std::runtime_error("UTF decomp buffer overflow");
    return n;
}

// Walks `n` code points forward from `it`, stopping at `last`.
const char* walk_up_to(const char* it, const char* last, std::size_t n) {
    for (std::size_t k = 0; k < n && it != last; ++k) utf8::next(it, last);
    return it;
}

// Walks exactly `n` code points; utf8::not_enough_room past `last`.
const char* walk_exactly(const char* it, const char* last, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) utf8::next(it, last);
    return it;
}

// Tells whether the needle [n, nend) matches at t. The flag is set only if the text ended while
// everything before had matched; a mismatch leaves it alone. Case-sensitive matching compares raw
// values, so U+212B and U+00C5 differ here although compare_code_points calls them equal.
bool same_code_points(const char* t, const char* tend, const char* n, const char* nend, bool ignore_case,
                      bool* text_ran_out) {
    while (n != nend) {
        if (t == tend) {
            *text_ran_out = true;
            return false;
        }
        char32_t tc = utf8::next(t, tend);
        char32_t nc = utf8::next(n, nend);
        bool equal = ignore_case ? compare_code_points(tc, nc, true) == 0 : tc == nc;
        if (!equal) return false;
    }
    return true;
}

}  // namespace

// Orders two code points by their decompositions, the shorter first when one is a prefix of the
// other. U+00E9 becomes 0065 0301, so it sorts after plain e; with case ignored, U+00DF folds to
// "ss" and sorts after s.
int compare_code_points(char32_t a, char32_t b, bool ignore_case) {
    if (a < 0x80 && b < 0x80 && !ignore_case) return a == b ? 0 : (a > b ? 1 : -1);
    // A surrogate or a value above U+10FFFF gives -1 on either side, so a search for one finds
    // nothing.
    if (!is_scalar_value(a) || !is_scalar_value(b)) return -1;
    utf8proc_int32_t da[kDecompCapacity];
    utf8proc_int32_t db[kDecompCapacity];
    utf8proc_ssize_t na = decompose(a, da, ignore_case);
    utf8proc_ssize_t nb = decompose(b, db, ignore_case);
    utf8proc_ssize_t k = std::min({na, nb, kDecompCompared});
    for (utf8proc_ssize_t i = 0; i < k; ++i)
        if (da[i] != db[i]) return da[i] > db[i] ? 1 : -1;
    if (na == nb) return 0;
    return na > nb ? 1 : -1;
}

// ---------------------------------------------------------------- compare

int u8string::compare(const u8string& other, int options) const {
    return compare(0, npos, other, 0, npos, options);
}

int u8string::compare(std::size_t pos, std::size_t n, const u8string& other, int options) const {
    return compare(pos, n, other, 0, npos, options);
}

int u8string::compare(std::size_t pos1, std::size_t len1, const u8string& other, std::size_t pos2,
                      std::size_t len2, int options) const {
    const bool ignore_case = (options & 1) != 0;
    // std::string::compare clamps the lengths but throws std::out_of_range for a start past the
    // end, where the walk below throws utf8::not_enough_room.
    if (!ignore_case && ascii_only_ && other.ascii_only_)
        return bytes_.compare(pos1, len1, other.bytes_, pos2, len2);

    const char* a_end = bytes_.data() + bytes_.size();
    const char* b_end = other.bytes_.data() + other.bytes_.size();
    const char* a = walk_exactly(bytes_.data(), a_end, pos1);
    const char* b = walk_exactly(other.bytes_.data(), b_end, pos2);
    // The ends are narrowed only after the starts are fixed, since the lengths count from there.
    // They land on code-point boundaries, so the decoding loop never meets a cut sequence.
    if (len1 != npos) a_end = walk_up_to(a, a_end, len1);
    if (len2 != npos) b_end = walk_up_to(b, b_end, len2);

    for (;;) {
        if (a == a_end) return b == b_end ? 0 : -1;
        if (b == b_end) return 1;
        char32_t ca = utf8::next(a, a_end);
        char32_t cb = utf8::next(b, b_end);
        int r = compare_code_points(ca, cb, ignore_case);
        if (r != 0) return r;
    }
}

// ------------------------------------------------------------------- find

std::size_t u8string::find(const u8string& needle, std::size_t pos, int options) const {
    if (options == 0 && ascii_only_ && needle.ascii_only_) return bytes_.find(needle.bytes_, pos);

    const std::size_t len = length();
    // Clamping keeps byte_offset from throwing: a pos past the end starts at last, the loop does
    // not run and the answer is npos.
    const std::size_t start = std::min(pos, len);
    if (needle.empty()) return pos < len ? pos : npos;

    const bool ignore_case = options == 1;
    const char* last = bytes_.data() + bytes_.size();
    const char* it = bytes_.data() + byte_offset(start);
    const char* n = needle.bytes_.data();
    const char* n_end = n + needle.bytes_.size();
    // idx counts code points while it moves by bytes, so searching "éxy" for "y" gives 2 although
    // the match lies at byte 3.
    for (std::size_t idx = start; it != last; ++idx) {
        bool ran_out = false;
        if (same_code_points(it, last, n, n_end, ignore_case, &ran_out)) return idx;
        // Code points match one for one, so once the rest of the text is
        // shorter than the needle no later start can match either.
        if (ran_out) return npos;
        utf8::next(it, last);
    }
    return npos;
}

std::size_t u8string::find(const std::string& needle, std::size_t pos, int options) const {
    // Checked first because the u8string constructor throws on invalid bytes. That constructor
    // also normalises, so a needle of e plus U+0301 is searched for as U+00E9.
    if (!detail::is_valid_utf8(needle)) return npos;
    return find(u8string(needle), pos, options);
}

std::size_t u8string::find(const char* needle, std::size_t pos, int options) const {
    return find(std::string(needle ? needle : ""), pos, options);
}

std::size_t u8string::find(char32_t c, std::size_t pos, int options) const {
    // Without the range test the cast would drop the high bits, and U+0161 would be searched for
    // as 0x61, the letter a.
    if (options == 0 && ascii_only_) return c < 0x80 ? bytes_.find(static_cast<char>(c), pos) : npos;

    const bool ignore_case = options == 1;
    const std::size_t start = std::min(pos, length());
    const char* last = bytes_.data() + bytes_.size();
    const char* it = bytes_.data() + byte_offset(start);
    for (std::size_t idx = start; it != last; ++idx)
        if (compare_code_points(utf8::next(it, last), c, ignore_case) == 0) return idx;
    return npos;
}

std::size_t u8string::rfind(const u8string& needle, std::size_t pos) const {
    if (ascii_only_ && needle.ascii_only_) return bytes_.rfind(needle.bytes_, pos);
    if (needle.empty() || empty()) return npos;

    const std::size_t len = length();
    const std::size_t m = needle.length();
    // Computes the end of the last window allowed. With 5 code points, a needle of 2 and pos npos,
    // it is min(5, 2 + 4) = 5, so the search starts at index 3. Capping pos at len - 1 keeps the
    // sum from overflowing, and the empty check above keeps len - 1 from wrapping.
    const std::size_t window_end = std::min(len, m + std::min(pos, len - 1));
    if (window_end < m) return npos;

    std::size_t idx = window_end - m;
    const char* first = bytes_.data();
    const char* last = first + bytes_.size();
    const char* it = first + byte_offset(idx);
    const char* n = needle.bytes_.data();
    const char* n_end = n + needle.bytes_.size();
    for (;;) {
        // Required by the helper but not read: idx never exceeds len - m, so the needle always
        // fits in the remaining text.
        bool ran_out = false;
        if (same_code_points(it, last, n, n_end, false, &ran_out)) return idx;
        // Must come before the step back, as utf8::prior throws at the start of the text and idx
        // would wrap.
        if (idx == 0) return npos;
        utf8::prior(it, first);
        --idx;
    }
}

std::size_t u8string::rfind(char32_t c, std::size_t pos) const {
    if (ascii_only_) return c < 0x80 ? bytes_.rfind(static_cast<char>(c), pos) : npos;
    if (empty()) return npos;

    std::size_t idx = std::min(pos, length() - 1);
    const char* first = bytes_.data();
    const char* last = first + bytes_.size();
    const char* it = first + byte_offset(idx);
    for (;;) {
        // Decoding advances its cursor, so a copy is used and it stays on the current code point
        // for utf8::prior.
        const char* at = it;
        if (compare_code_points(utf8::next(at, last), c, false) == 0) return idx;
        if (idx == 0) return npos;
        utf8::prior(it, first);
        --idx;
    }
}

// ------------------------------------------------------------------ split

namespace {

// One pass of the field rule over units [0, count): `is_delim(i)` tells
// whether unit i is a delimiter, `emit(from, to)` appends the field of units
// [from, to), and `emit_empty()` an empty one.
template <class Units, class IsDelim, class Emit, class EmitEmpty>
void split_units(Units& units, IsDelim is_delim, Emit emit, EmitEmpty emit_empty, int mode) {
    std::int64_t i = 0;
    std::int64_t prev = -1;  // index of the previous delimiter, -1 for none
    auto field_start = units.position();
    while (!units.done()) {
        auto unit = units.position();
        bool delim = is_delim(units.next());
        if (delim) {
            // A delimiter right after another closes an empty field, which mode 1 drops; one at
            // unit 0 closes nothing. So ",a,,b," gives "a", "" and "b", or just "a" and "b" in
            // mode 1.
            if (i != 0 && prev != i - 1)
                emit(field_start, unit);
            else if (i != 0 && mode != 1)
                emit_empty();
            prev = i;
            field_start = units.position();
        }
        ++i;
    }
    // Emits the text after the last delimiter. A trailing delimiter leaves prev at i - 1 and adds
    // no empty field, and empty input adds nothing.
    if (i > 0 && prev != i - 1) emit(field_start, units.position());
}

struct code_point_units {
    const char* it;
    const char* last;
    const char* position() const { return it; }
    bool done() const { return it == last; }
    char32_t next() { return utf8::next(it, last); }
};

// Offers the same interface as code_point_units, but a unit is one byte, so a delimiter byte of
// 0x80 or above can cut through a multi-byte character.
struct byte_units {
    const char* it;
    const char* last;
    const char* position() const { return it; }
    bool done() const { return it == last; }
    char next() { return *it++; }
};

}  // namespace

// Appends the fields to out without clearing it. Each code point of delimiters is a separator by
// itself, not part of a sequence; with none, the whole range becomes one field.
void split(u8string::const_iterator first, u8string::const_iterator last, std::vector<u8string>& out,
           const u8string& delimiters, int mode) {
    if (first == last) return;  // also throws when the two belong to different strings
    if (last.base() < first.base()) throw std::out_of_range("Invalid utf-8 iterator position");
    code_point_units units{first.base(), last.base()};
    // Cuts fall on code-point boundaries of valid text, so fields are adopted without validation.
    // Their count is left unknown and ASCII is not claimed, even if a field is pure ASCII.
    split_units(
        units, [&](char32_t c) { return delimiters.find(c, 0, 0) != u8string::npos; },
        [&](const char* from, const char* to) { out.emplace_back(std::string(from, to), -1, false); },
        [&] { out.emplace_back(); }, mode);
}

void split(const u8string& text, std::vector<u8string>& out, const u8string& delimiters, int mode) {
    split(text.begin(), text.end(), out, delimiters, mode);
}

}  // namespace kestrune

namespace KT {

void split(const char* first, const char* last, const std::string& delimiters, std::vector<std::string>& out,
           int mode) {
    // Two null pointers count as an empty range and add nothing; a single null or a reversed range
    // throws.
    if (first == nullptr || last == nullptr || last < first) {
        if (first == last) return;
        throw std::invalid_argument("split range");
    }
    kestrune::byte_units units{first, last};
    kestrune::split_units(
        units, [&](char c) { return delimiters.find(c) != std::string::npos; },
        [&](const char* from, const char* to) { out.emplace_back(from, to); }, [&] { out.emplace_back(); },
        mode);
}

void split(const std::string& text, const std::string& delimiters, std::vector<std::string>& out, int mode) {
    split(text.data(), text.data() + text.size(), delimiters, out, mode);
}

}  // namespace KT
