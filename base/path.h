// kestrune::filesystem::v1::path: the file and folder name type of the library.
//
// A path holds its text and nothing else. The text is never normalised when a
// path is made, copied or assigned; only append (and the operations built on
// it), collapse_separators and replace_extension change it. Decomposition
// works on the elements that an iterator reads from the text on the fly, with
// "/" as the separator:
//
//     ""            no elements          "/usr//lib/"  [/] [usr] [lib] [.]
//     "/"           [/]                  "a//"         [a] [.]
//     "//"          [/] [.]              "./a/../b"    [.] [a] [..] [b]
//
// A leading run of separators is the root element "/"; a run of separators
// at the end (after a name) is one "." element; "." and ".." are kept as they
// stand. Nothing here touches the filesystem or reports errors.
//
//     path p("/var//log/");
//     p.filename();      // "."          p.parent_path();  // "/var/log"
//     p / "syslog";      // "/var//log/syslog"
//     p.compare("/var/log/") == 0;      // element-wise: doubled separators
//                                       // do not matter, a trailing one does
//
// Only basic_path<kestrune::u8string> exists; its members are compiled once,
// in path.cpp.
#pragma once

#include "base/u8string.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <string>
#include <utility>

namespace kestrune::filesystem::v1 {

// Separator styles of append, collapse_separators and last_component: 2 is
// the backslash, any other value the slash. Everything in the suite uses the
// slash.
inline constexpr int slash_style = 1;
inline constexpr int backslash_style = 2;

template <class String>
class basic_path {
public:
    using string_type = String;

    // Reads the elements of a path's text. It points into that text: the
    // path must outlive the iterator and must not change while it is used.
    // Each ++ copies the next element's text.
    class iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = String;
        using difference_type = std::ptrdiff_t;
        using pointer = const String*;
        using reference = const String&;

        iterator() = default;

        const String& operator*() const noexcept { return element_; }
        const String* operator->() const noexcept { return &element_; }

        // std::out_of_range when already at the end.
        iterator& operator++();
        iterator operator++(int);
        // Steps to the element before the position (the root "/" when only
        // separators lie before it; "." from the end of a text that ends
        // with separators). std::out_of_range at the first element.
        iterator& operator--();
        iterator operator--(int);

        // Equal when at the same position of the same text; iterators of
        // different path objects throw std::logic_error "Comparing utf-8
        // iterators defined with different ranges".
        bool operator==(const iterator& other) const { return pos_ == other.pos_; }

        // Where the current element starts: a byte position in the text and
        // its code-point index (String::const_iterator::index()).
        const typename String::const_iterator& position() const noexcept { return pos_; }

    private:
        friend class basic_path;
        void set_end();
        void set_element(const char* at, std::int64_t index, const char* stop);
        void set_constant(const char* at, std::int64_t index, const String& text);

        String element_;
        typename String::const_iterator first_;  // start of the text
        typename String::const_iterator last_;   // end of the text
        typename String::const_iterator pos_;    // start of the current element
    };
    using const_iterator = iterator;

    basic_path() = default;
    // A path keeps the text it is given. Bytes (from the system, the command
    // line or a file) are validated as UTF-8 (invalid UTF-8 is refused) but
    // not normalised: on Linux a name stored decomposed is another file than
    // its composed form, and normalising would lose track of it.
    basic_path(const String& text) : text_(text) {}
    basic_path(String&& text) noexcept : text_(std::move(text)) {}
    basic_path(const std::string& text) : text_(String::from_native(text)) {}
    basic_path(std::string&& text) : text_(String::from_native(std::move(text))) {}
    basic_path(const char* text) : text_(text ? String::from_native(std::string(text)) : String(text)) {}

    const String& native() const noexcept { return text_; }
    const String& string() const noexcept { return text_; }
    // NUL-terminated bytes for system calls.
    const char* c_str() const noexcept { return text_.c_str(); }
    bool empty() const noexcept { return text_.empty(); }
    void clear() noexcept { text_.clear(); }
    void swap(basic_path& other) noexcept { text_.swap(other.text_); }

    // Adds one component: nothing for an empty component; the component
    // alone for an empty path; otherwise exactly one separator between the
    // two unless the path already ends with one or the component begins
    // with one (the text is not otherwise changed, so "/usr/" + "/lib" keeps
    // both separators).
    basic_path& append(const String& component, int style = slash_style);
    basic_path& operator/=(const String& component) { return append(component, slash_style); }

    // Element by element with String::compare (case-sensitive): negative,
    // zero or positive. A path with more elements orders after its prefix.
    int compare(const basic_path& other) const;

    iterator begin() const;
    iterator end() const;

    // The last element ("/" for the root alone, "." after a trailing
    // separator); empty for the empty path.
    basic_path filename() const;
    // filename without its last extension; "." and ".." stay whole, and
    // ".profile" has an empty stem.
    basic_path stem() const;
    // From the last "." of filename (included); empty for "." and "..".
    basic_path extension() const;
    // Rebuilds the path as parent_path / stem, then adds the extension
    // (a "." is put in front unless it has one; empty removes it).
    basic_path& replace_extension(const String& new_extension = String());

    // The elements before the last one, joined with single separators.
    basic_path parent_path() const;
    basic_path& remove_filename();
    // "/" for a path that begins with a separator, else empty.
    basic_path root_directory() const;
    basic_path root_path() const;

    friend bool operator==(const basic_path& a, const basic_path& b) { return a.compare(b) == 0; }
    friend std::weak_ordering operator<=>(const basic_path& a, const basic_path& b) {
        return a.compare(b) <=> 0;
    }

private:
    String text_;
};

using path = basic_path<kestrune::u8string>;

extern template class basic_path<kestrune::u8string>;

inline void swap(path& a, path& b) noexcept { a.swap(b); }

// A copy of p with the component appended in slash style.
path operator/(const path& p, const kestrune::u8string& component);

// p relative to base, element-wise and without resolving anything: the
// elements of p after the longest common prefix. "." when p and base have
// the same elements; empty when their first elements differ, or when p is a
// proper prefix of base (no ".." elements are made).
path relative(const path& p, const path& base);

// The last non-empty piece of the text split at separators, "/" for a text
// of separators only; unlike filename, trailing separators are ignored
// ("/a/b/" gives "b").
path last_component(const path& p, int style = slash_style);

// Writes the text's bytes.
std::ostream& operator<<(std::ostream& os, const path& p);

namespace detail {

// The iterator at the last element of p (begin() for the empty path).
path::iterator last_element(const path& p);

// Advances both ranges together while neither is at its end and their
// elements compare equal.
std::pair<path::iterator, path::iterator> mismatch(path::iterator first1, path::iterator last1,
                                                   path::iterator first2, path::iterator last2);

// The elements [from, to) appended in slash style to an empty path.
path join_elements(path::iterator from, const path::iterator& to);

// Replaces every run of separators by one, in place. In backslash style the
// first two code points are left alone so that a leading "\\" survives.
void collapse_separators(path& p, int style = slash_style);

}  // namespace detail

}  // namespace kestrune::filesystem::v1

// Consistent with ==: paths that compare equal (doubled separators,
// canonically equivalent names) hash equal.
template <>
struct std::hash<kestrune::filesystem::v1::path> {
    std::size_t operator()(const kestrune::filesystem::v1::path& p) const noexcept;
};
