#include "base/u8string.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <utility>

#include <utf8.h>
#include <utf8proc.h>

namespace kestrune {

namespace {

// STABLE | COMPOSE: canonical composition, i.e. NFC.
constexpr int kNfcOptions = UTF8PROC_STABLE | UTF8PROC_COMPOSE;
static_assert(kNfcOptions == 10);

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool scan_ascii(const std::string& s) {
    for (unsigned char b : s)
        if (b >= 0x80) return false;
    return true;
}

// What one validating pass over the bytes learns.
struct scan_result {
    bool ascii = true;
    bool has_combining = false;
};

// Decodes [first, last) code point by code point. Every failure (bad lead,
// missing or bad continuation, a sequence cut short by the end, overlong
// forms, surrogates, values above U+10FFFF) is reported as invalid_utf8
// carrying the lead byte of the failing sequence: utf8::next reports some of
// them as not_enough_room or invalid_code_point, and leaves the cursor on
// the lead byte when it fails.
scan_result validate(const char* first, const char* last) {
    scan_result r;
    const char* it = first;
    while (it != last) {
        if (static_cast<unsigned char>(*it) < 0x80) {
            ++it;
            continue;
        }
        r.ascii = false;
        char32_t cp;
        try {
            cp = utf8::next(it, last);
        } catch (const utf8::exception&) {
            throw utf8::invalid_utf8(static_cast<std::uint8_t>(*it));
        }
        if (!r.has_combining && is_combining(cp)) r.has_combining = true;
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string utf8_normalize(const char* text, std::size_t length, int options) {
    if (length == 0) options |= UTF8PROC_NULLTERM;
    if (text == nullptr) {
        if (length != 0) throw utf8::invalid_utf8(std::uint8_t(0));
        return {};
    }
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text),
                                      static_cast<utf8proc_ssize_t>(length), &out,
                                      static_cast<utf8proc_option_t>(options));
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (n < 0) {
        if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
        if (n == UTF8PROC_ERROR_OVERFLOW) throw std::length_error("utf8_normalize");
        throw utf8::invalid_utf8(std::uint8_t(0));
    }
    return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(n));
}

bool is_combining(char32_t c) {
    if (c > 0x10FFFF) return false;
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class > 0;
}

namespace {

bool valid_utf8_range(const char* it, const char* last, bool* ascii_only) {
    if (ascii_only) *ascii_only = false;
    bool ascii = true;
    while (it != last) {
        if (static_cast<unsigned char>(*it) < 0x80) {
            ++it;
            continue;
        }
        ascii = false;
        if (utf8::internal::validate_next(it, last) != utf8::internal::UTF8_OK) return false;
    }
    if (ascii_only) *ascii_only = ascii;
    return true;
}

}  // namespace

bool is_valid_utf8(const char* text, bool* ascii_only) {
    if (text == nullptr) {
        if (ascii_only) *ascii_only = false;
        return false;
    }
    return valid_utf8_range(text, text + std::char_traits<char>::length(text), ascii_only);
}

namespace detail {

bool is_valid_utf8(const std::string& text, bool* ascii_only) {
    return valid_utf8_range(text.data(), text.data() + text.size(), ascii_only);
}

}  // namespace detail

// --------------------------------------------------------------- iterator

u8string::const_iterator::const_iterator(const char* pos, const char* range_begin,
                                         const char* range_end, std::int64_t index)
    : pos_(pos), first_(range_begin), last_(range_end), step_(index) {
    if (pos < range_begin || pos > range_end)
        throw std::out_of_range("Invalid utf-8 iterator position");
}

char32_t u8string::const_iterator::operator*() const {
    const char* it = pos_;
    return utf8::next(it, last_);
}

u8string::const_iterator& u8string::const_iterator::operator++() {
    utf8::next(pos_, last_);
    ++step_;
    return *this;
}

u8string::const_iterator u8string::const_iterator::operator++(int) {
    const_iterator old = *this;
    ++*this;
    return old;
}

u8string::const_iterator& u8string::const_iterator::operator--() {
    utf8::prior(pos_, first_);
    --step_;
    return *this;
}

u8string::const_iterator u8string::const_iterator::operator--(int) {
    const_iterator old = *this;
    --*this;
    return old;
}

bool u8string::const_iterator::operator==(const const_iterator& other) const {
    if (first_ != other.first_ || last_ != other.last_)
        throw std::logic_error("Comparing utf-8 iterators defined with different ranges");
    return pos_ == other.pos_;
}

// ----------------------------------------------------------- construction

u8string::u8string() noexcept = default;

u8string::u8string(const std::string& bytes) { assign_validated(bytes.data(), bytes.data() + bytes.size()); }

u8string::u8string(std::string&& bytes) {
    scan_result r = validate(bytes.data(), bytes.data() + bytes.size());
    ascii_only_ = r.ascii;
    if (!r.ascii && r.has_combining)
        bytes_ = utf8_normalize(bytes.data(), bytes.size(), kNfcOptions);
    else
        bytes_ = std::move(bytes);
}

u8string u8string::from_native(std::string bytes) {
    scan_result r = validate(bytes.data(), bytes.data() + bytes.size());
    return u8string(std::move(bytes), -1, r.ascii);
}

u8string::u8string(const char* s, std::size_t length) {
    if (s == nullptr) throw std::invalid_argument("u8string NULL");
    if (length == 0) length = std::char_traits<char>::length(s);
    assign_validated(s, s + length);
}

u8string::u8string(const std::u32string& code_points) {
    assign_utf32(code_points.data(), code_points.data() + code_points.size());
}

u8string::u8string(const char32_t* s, std::size_t length) {
    if (s == nullptr) throw std::invalid_argument("u8string NULL");
    if (length == 0)
        while (s[length] != 0) ++length;
    assign_utf32(s, s + length);
}

u8string::u8string(std::string&& valid_bytes, std::int64_t count, bool assume_ascii)
    : bytes_(std::move(valid_bytes)), code_point_count_(count) {
    ascii_only_ = assume_ascii || scan_ascii(bytes_);
}

u8string::u8string(const_iterator first, const_iterator last) {
    if (first.range_begin() != last.range_begin() || first.range_end() != last.range_end())
        throw std::logic_error("Comparing utf-8 iterators defined with different ranges");
    // A reversed pair would otherwise make a negative-length string.
    if (last.base() < first.base()) throw std::out_of_range("Invalid utf-8 iterator position");
    bytes_.assign(first.base(), last.base());
    ascii_only_ = scan_ascii(bytes_);
}

void u8string::assign_validated(const char* first, const char* last) {
    if (first == nullptr || last == nullptr) {
        if (first != last) throw std::invalid_argument("u8string NULL");
        return;
    }
    if (last < first) throw std::invalid_argument("u8string range");
    scan_result r = validate(first, last);
    ascii_only_ = r.ascii;
    if (!r.ascii && r.has_combining)
        bytes_ = utf8_normalize(first, static_cast<std::size_t>(last - first), kNfcOptions);
    else
        bytes_.assign(first, last);
}

void u8string::assign_utf32(const char32_t* first, const char32_t* last) {
    std::string raw;
    raw.reserve(static_cast<std::size_t>(last - first));
    auto out = std::back_inserter(raw);
    for (const char32_t* p = first; p != last; ++p) out = utf8::append(static_cast<std::uint32_t>(*p), out);
    bytes_ = utf8_normalize(raw.data(), raw.size(), kNfcOptions);
    ascii_only_ = false;
}

u8string::u8string(const u8string& other)
    : bytes_(other.bytes_), code_point_count_(other.code_point_count_.load()), ascii_only_(other.ascii_only_) {}

u8string::u8string(u8string&& other) noexcept { swap(other); }

u8string& u8string::operator=(const u8string& other) {
    if (this != &other) {
        u8string copy(other);
        swap(copy);
    }
    return *this;
}

u8string& u8string::operator=(u8string&& other) noexcept {
    if (this != &other) {
        u8string taken(std::move(other));
        swap(taken);
    }
    return *this;
}

u8string::~u8string() = default;

// ---------------------------------------------------------------- reading

std::size_t u8string::length() const {
    std::int64_t n = code_point_count_.load();
    if (n >= 0) return static_cast<std::size_t>(n);
    std::size_t count = 0;
    if (ascii_only_) {
        count = bytes_.size();
    } else {
        // The bytes are valid UTF-8, so every byte that is not a
        // continuation byte starts one code point.
        for (unsigned char b : bytes_)
            if (!is_continuation(b)) ++count;
    }
    code_point_count_.exchange(static_cast<std::int64_t>(count));
    return count;
}

std::int64_t u8string::code_point_count() const noexcept { return code_point_count_.load(); }

char32_t u8string::at(std::size_t i) const {
    if (i >= length()) return static_cast<char32_t>(0xFFFFFFFFu);
    if (ascii_only_) return static_cast<unsigned char>(bytes_[i]);
    const char* it = bytes_.data();
    const char* last = it + bytes_.size();
    for (std::size_t k = 0; k < i; ++k) utf8::next(it, last);
    return utf8::next(it, last);
}

u8string::const_iterator u8string::begin() const {
    const char* d = bytes_.data();
    return const_iterator(d, d, d + bytes_.size());
}

u8string::const_iterator u8string::end() const {
    const char* d = bytes_.data();
    return const_iterator(d + bytes_.size(), d, d + bytes_.size());
}

std::size_t u8string::byte_offset(std::size_t pos) const {
    if (ascii_only_) {
        if (pos > bytes_.size()) throw utf8::not_enough_room();
        return pos;
    }
    const char* first = bytes_.data();
    const char* last = first + bytes_.size();
    const char* it = first;
    for (std::size_t k = 0; k < pos; ++k) utf8::next(it, last);
    return static_cast<std::size_t>(it - first);
}

// ---------------------------------------------------------------- editing

u8string& u8string::push_back(char32_t c) {
    if (c <= 0x7F && ascii_only_) {
        bytes_.push_back(static_cast<char>(c));
        code_point_count_.store(static_cast<std::int64_t>(bytes_.size()));
        return *this;
    }
    return append(u8string(std::u32string(1, c)));
}

u8string& u8string::pop_back() {
    std::size_t n = length();
    if (n <= 1) return clear();
    if (ascii_only_ || static_cast<unsigned char>(bytes_.back()) < 0x80) {
        bytes_.pop_back();
    } else {
        const char* first = bytes_.data();
        const char* it = first + bytes_.size();
        utf8::prior(it, first);
        bytes_.resize(static_cast<std::size_t>(it - first));
    }
    code_point_count_.fetch_sub(1);
    return *this;
}

void u8string::renormalize_after_edit(const u8string& added) {
    if (added.empty()) return;
    const char* it = added.bytes_.data();
    char32_t first_cp = utf8::next(it, it + added.bytes_.size());
    if (is_combining(first_cp)) bytes_ = utf8_normalize(bytes_.data(), bytes_.size(), kNfcOptions);
}

u8string& u8string::append(const u8string& s) {
    if (ascii_only_ && s.ascii_only_) {
        bytes_.append(s.bytes_);
        code_point_count_.store(static_cast<std::int64_t>(bytes_.size()));
        return *this;
    }
    if (s.empty()) return *this;
    bytes_.append(s.bytes_);
    ascii_only_ = false;
    code_point_count_.store(-1);
    renormalize_after_edit(s);
    return *this;
}

u8string& u8string::insert(std::size_t pos, const u8string& s) {
    if (ascii_only_ && s.ascii_only_) {
        bytes_.insert(pos, s.bytes_);
        code_point_count_.store(static_cast<std::int64_t>(bytes_.size()));
        return *this;
    }
    if (pos > length()) throw std::out_of_range("u8string insert");
    bytes_.insert(byte_offset(pos), s.bytes_);
    ascii_only_ = false;
    code_point_count_.store(-1);
    renormalize_after_edit(s);
    return *this;
}

u8string& u8string::erase(std::size_t pos, std::size_t n) {
    if (ascii_only_) {
        bytes_.erase(pos, n);
        code_point_count_.store(static_cast<std::int64_t>(bytes_.size()));
        return *this;
    }
    std::size_t from = byte_offset(pos);  // throws before anything changes
    std::size_t len = length();
    std::size_t to = bytes_.size();
    if (n != npos && n < len - pos) {
        const char* last = bytes_.data() + bytes_.size();
        const char* it = bytes_.data() + from;
        for (std::size_t k = 0; k < n; ++k) utf8::next(it, last);
        to = static_cast<std::size_t>(it - bytes_.data());
    }
    bytes_.erase(from, to - from);
    code_point_count_.store(-1);
    return *this;
}

u8string::const_iterator u8string::erase(const_iterator first, const_iterator last) {
    const char* d = bytes_.data();
    const char* e = d + bytes_.size();
    if (first.base() < d || first.base() > e || last.base() < first.base() || last.base() > e)
        throw std::out_of_range("Invalid utf-8 iterator position");
    const std::size_t from = static_cast<std::size_t>(first.base() - d);
    bytes_.erase(from, static_cast<std::size_t>(last.base() - first.base()));
    code_point_count_.store(ascii_only_ ? static_cast<std::int64_t>(bytes_.size()) : -1);
    d = bytes_.data();
    return const_iterator(d + from, d, d + bytes_.size());
}

u8string& u8string::replace(std::size_t pos, std::size_t n, const u8string& s) {
    std::size_t len = length();
    if (pos == len) return append(s);
    if (ascii_only_ && s.ascii_only_) {
        bytes_.replace(pos, n, s.bytes_);
        code_point_count_.store(static_cast<std::int64_t>(bytes_.size()));
        return *this;
    }
    if (pos > len) throw std::out_of_range("u8string replace");
    std::size_t from = byte_offset(pos);
    std::size_t to = bytes_.size();
    if (n != npos && n < len - pos) {
        const char* last = bytes_.data() + bytes_.size();
        const char* it = bytes_.data() + from;
        for (std::size_t k = 0; k < n; ++k) utf8::next(it, last);
        to = static_cast<std::size_t>(it - bytes_.data());
    }
    bytes_.replace(from, to - from, s.bytes_);
    ascii_only_ = false;
    code_point_count_.store(-1);
    return *this;
}

u8string u8string::substr(std::size_t pos, std::size_t n) const {
    if (ascii_only_) {
        std::string part = bytes_.substr(pos, n);
        auto count = static_cast<std::int64_t>(part.size());
        return u8string(std::move(part), count, true);
    }
    std::size_t len = length();
    if (pos >= len) return u8string();
    std::size_t take = std::min(n, len - pos);
    std::size_t from = byte_offset(pos);
    const char* last = bytes_.data() + bytes_.size();
    const char* it = bytes_.data() + from;
    for (std::size_t k = 0; k < take; ++k) utf8::next(it, last);
    std::string part(bytes_.data() + from, it);
    return u8string(std::move(part), static_cast<std::int64_t>(take), false);
}

u8string& u8string::clear() noexcept {
    bytes_.clear();
    code_point_count_.store(0);
    ascii_only_ = true;
    return *this;
}

void u8string::swap(u8string& other) noexcept {
    if (this == &other) return;
    bytes_.swap(other.bytes_);
    std::swap(ascii_only_, other.ascii_only_);
    std::int64_t mine = code_point_count_.exchange(other.code_point_count_.load());
    other.code_point_count_.exchange(mine);
}

void u8string::invalidate_length() noexcept { code_point_count_.store(-1); }

u8string operator+(const u8string& a, const u8string& b) {
    u8string r(a);
    r.append(b);
    return r;
}

std::ostream& operator<<(std::ostream& os, const u8string& s) {
    return os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace kestrune
