// kestrune::u8string: the text type of the library's interfaces.
//
// The text is kept as UTF-8 bytes that are always valid UTF-8, and every
// position, count and length of the interface counts code points, never
// bytes. Text made from outside bytes is validated; text that holds
// combining marks is brought into NFC on construction. The code-point count
// is computed lazily and cached, and while the text is known to be plain
// ASCII the operations work directly on the bytes.
//
//   kestrune::u8string name("re\xCC\x81sume\xCC\x81");  // stored as "résumé"
//   name.length();               // 6 code points (8 bytes)
//   name.find(U'\u00E9');        // 1
//   for (char32_t c : name) ...  // walks code points
//
// Comparison, search and splitting are declared here as members and in
// base/u8string_algo.h (splitting); they are implemented in u8string_algo.cpp.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <string>
#include <type_traits>

namespace kestrune {

class u8string {
public:
    using size_type = std::size_t;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // A bidirectional cursor over the code points of one byte range. It
    // refers to the bytes of the string that made it: that string must
    // outlive it and must not change while it is in use.
    class const_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using iterator_concept = std::bidirectional_iterator_tag;
        using value_type = char32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = char32_t;

        const_iterator() = default;
        // `pos` must lie within [range_begin, range_end], else
        // std::out_of_range "Invalid utf-8 iterator position". `index` is
        // the starting value of the step index.
        const_iterator(const char* pos, const char* range_begin, const char* range_end,
                       std::int64_t index = 0);

        // Decodes the code point at the current position.
        char32_t operator*() const;
        // utf8::not_enough_room at the range end.
        const_iterator& operator++();
        const_iterator operator++(int);
        // utf8::not_enough_room at the range begin.
        const_iterator& operator--();
        const_iterator operator--(int);

        // Equal when the positions are equal; iterators over different
        // ranges throw std::logic_error. The step index is not compared.
        bool operator==(const const_iterator& other) const;

        // The byte position, the byte range, and the number of ++ minus the
        // number of -- since the iterator was made.
        const char* base() const noexcept { return pos_; }
        const char* range_begin() const noexcept { return first_; }
        const char* range_end() const noexcept { return last_; }
        std::int64_t index() const noexcept { return step_; }

    private:
        const char* pos_ = nullptr;
        const char* first_ = nullptr;
        const char* last_ = nullptr;
        std::int64_t step_ = 0;
    };
    using iterator = const_iterator;

    // --- construction -------------------------------------------------
    // Constructors that read bytes validate them (utf8::invalid_utf8 with
    // the first byte of the bad sequence) and normalise to NFC when the
    // text holds a combining mark.
    u8string() noexcept;
    u8string(const std::string& bytes);
    u8string(std::string&& bytes);
    // A C string; `length` is a byte count, 0 meaning "up to the NUL".
    // A null pointer throws std::invalid_argument "u8string NULL".
    u8string(const char* s, std::size_t length = 0);
    // The byte range [first, last). (A template so that u8string(p, 0)
    // picks the byte-length form above rather than a null end pointer.)
    template <class P>
        requires(std::is_pointer_v<P> && std::is_convertible_v<P, const char*>)
    u8string(const char* first, P last) : u8string() {
        assign_validated(first, static_cast<const char*>(last));
    }
    // UTF-32 input: each code point is encoded (utf8::invalid_code_point
    // for surrogates and values above U+10FFFF) and the result is always
    // normalised to NFC. ascii_only() is false afterwards.
    u8string(const std::u32string& code_points);
    // `length` counts code points, 0 meaning "up to the first zero".
    u8string(const char32_t* s, std::size_t length = 0);
    // Adopts bytes already known to be valid UTF-8 (cut from a valid string
    // at code-point boundaries) without validating or normalising them.
    // `count` is their code-point count or -1 when not known.
    u8string(std::string&& valid_bytes, std::int64_t count, bool assume_ascii);
    // The bytes between two iterators of one string, taken as they are.
    u8string(const_iterator first, const_iterator last);
    // Bytes that name something outside the program (a file name from the
    // system or the command line): validated like every other construction,
    // but never normalised, because on Linux two names that differ only in
    // their Unicode normalisation are two different files.
    static u8string from_native(std::string bytes);

    u8string(const u8string& other);
    u8string(u8string&& other) noexcept;
    u8string& operator=(const u8string& other);
    u8string& operator=(u8string&& other) noexcept;
    ~u8string();

    // --- reading ------------------------------------------------------
    // Code points; counted on first use and cached.
    std::size_t length() const;
    // The code point at code-point index i (walks from the start each
    // call); 0xFFFFFFFF when i is at or past length().
    char32_t at(std::size_t i) const;

    const std::string& str() const noexcept { return bytes_; }
    const std::string& bytes() const noexcept { return bytes_; }
    const char* c_str() const noexcept { return bytes_.c_str(); }
    const char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }  // bytes
    bool empty() const noexcept { return bytes_.empty(); }
    // True only when every byte is known to be below 0x80. False means
    // only that nothing vouches for pure ASCII.
    bool ascii_only() const noexcept { return ascii_only_; }
    // The cached code-point count, -1 while not counted.
    std::int64_t code_point_count() const noexcept;

    const_iterator begin() const;
    const_iterator end() const;

    // --- editing ------------------------------------------------------
    u8string& push_back(char32_t c);
    u8string& pop_back();
    u8string& append(const u8string& s);
    u8string& operator+=(const u8string& s) { return append(s); }
    u8string& insert(std::size_t pos, const u8string& s);
    u8string& erase(std::size_t pos = 0, std::size_t n = npos);
    // Removes the code points from first up to last (iterators over this
    // string's current text) and answers an iterator at that place in the
    // new text. Iterators outside the text, or last before first, throw
    // std::out_of_range "Invalid utf-8 iterator position" and change
    // nothing. The cached count stays known only for ASCII-only text.
    const_iterator erase(const_iterator first, const_iterator last);
    u8string& replace(std::size_t pos, std::size_t n, const u8string& s);
    u8string substr(std::size_t pos = 0, std::size_t n = npos) const;
    u8string& clear() noexcept;
    void swap(u8string& other) noexcept;
    // Forgets the cached count (for code that changed the bytes in place).
    void invalidate_length() noexcept;

    // --- comparison and search (u8string_algo.cpp) ---------------------
    // Options of compare: bit 0 set ignores case (Unicode case folding).
    // Results are negative, zero or positive.
    int compare(const u8string& other, int options = 0) const;
    // n code points from pos against the whole of other.
    int compare(std::size_t pos, std::size_t n, const u8string& other, int options = 0) const;
    int compare(std::size_t pos1, std::size_t len1, const u8string& other, std::size_t pos2,
                std::size_t len2, int options = 0) const;
    // Options of find: 0 case-sensitive; 1 ignores case; any other value is
    // case-sensitive without the ASCII byte short cut. Results are
    // code-point positions or npos.
    std::size_t find(const u8string& needle, std::size_t pos = 0, int options = 0) const;
    std::size_t find(char32_t c, std::size_t pos = 0, int options = 0) const;
    // Bytes as a needle: npos, without searching, when they are not valid
    // UTF-8 (text from a file or a peer); else the search above.
    std::size_t find(const std::string& needle, std::size_t pos = 0, int options = 0) const;
    std::size_t find(const char* needle, std::size_t pos = 0, int options = 0) const;
    std::size_t rfind(const u8string& needle, std::size_t pos = npos) const;
    std::size_t rfind(char32_t c, std::size_t pos = npos) const;

    // Byte equality and byte order (which is code-point order for UTF-8);
    // canonical equivalence and case folding are compare()'s business.
    friend bool operator==(const u8string& a, const u8string& b) noexcept {
        return a.bytes_ == b.bytes_;
    }
    friend std::strong_ordering operator<=>(const u8string& a, const u8string& b) noexcept {
        return a.bytes_.compare(b.bytes_) <=> 0;
    }

private:
    void assign_validated(const char* first, const char* last);
    void assign_utf32(const char32_t* first, const char32_t* last);
    void renormalize_after_edit(const u8string& added);
    // Byte offset of code point `pos`; utf8::not_enough_room past the end.
    std::size_t byte_offset(std::size_t pos) const;

    std::string bytes_;
    mutable std::atomic<std::int64_t> code_point_count_{-1};
    bool ascii_only_ = true;
};

inline void swap(u8string& a, u8string& b) noexcept { a.swap(b); }

u8string operator+(const u8string& a, const u8string& b);

// Writes the bytes.
std::ostream& operator<<(std::ostream& os, const u8string& s);

// utf8proc's mapping of `length` bytes at `text` with the option bits
// `options` (10 = STABLE|COMPOSE = NFC). A length of 0 reads up to the NUL.
// std::bad_alloc when out of memory, utf8::invalid_utf8 (byte 0) for any
// other failure.
std::string utf8_normalize(const char* text, std::size_t length, int options);

// True when the code point has a canonical combining class above 0.
bool is_combining(char32_t c);

// True when the NUL-terminated text decodes as UTF-8. `ascii_only`, when
// given, receives true when every code point is below 0x80 (false when the
// text is not valid).
bool is_valid_utf8(const char* text, bool* ascii_only = nullptr);

namespace detail {
// The same for the whole of a text, NUL bytes included (an empty text is
// valid).
bool is_valid_utf8(const std::string& text, bool* ascii_only = nullptr);
}  // namespace detail

}  // namespace kestrune

template <>
struct std::hash<kestrune::u8string> {
    std::size_t operator()(const kestrune::u8string& s) const noexcept {
        return std::hash<std::string>{}(s.str());
    }
};
