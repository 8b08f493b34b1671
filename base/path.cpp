#include "base/path.h"

#include <utf8.h>
#include <utf8proc.h>

#include <cstring>
#include <ostream>
#include <stdexcept>

namespace kestrune::filesystem::v1 {

namespace {

// Every scan below works on bytes: the separators are ASCII, and in UTF-8 an
// ASCII byte never occurs inside a multi-byte sequence, so a byte scan finds
// the same boundaries as a code-point walk. Code-point indices are kept by
// counting lead bytes on the way.
constexpr bool is_lead(char c) noexcept
{
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

std::int64_t code_points(const char* from, const char* to) noexcept
{
    std::int64_t n = 0;
    for (; from != to; ++from)
        n += is_lead(*from);
    return n;
}

const u8string& separator(int style)
{
    static const u8string slash("/");
    static const u8string backslash("\\");
    return style == backslash_style ? backslash : slash;
}

char separator_byte(int style) noexcept
{
    return style == backslash_style ? '\\' : '/';
}

const u8string& root_text()
{
    static const u8string text("/");
    return text;
}

const u8string& dot_text()
{
    static const u8string text(".");
    return text;
}

const u8string& dot_dot_text()
{
    static const u8string text("..");
    return text;
}

// An element as a byte range of the text, or one of the constant texts for
// the root and for the "." after trailing separators.
struct element_view {
    const char* first;
    const char* last;
};

// Calls fn(element_view) for each element of the text [b, e), by the same
// rules as the iterator, without copying anything.
template <class Fn>
void for_each_element(const char* b, const char* e, Fn&& fn)
{
    static constexpr char root[] = "/";
    static constexpr char dot[] = ".";
    if (b == e)
        return;
    const char* p = b;
    if (*p == '/') {
        fn(element_view{root, root + 1});
        while (p != e && *p == '/')
            ++p;
        if (p == e) {
            if (e - b >= 2)
                fn(element_view{dot, dot + 1});
            return;
        }
    }
    for (;;) {
        const char* r = p;
        while (r != e && *r != '/')
            ++r;
        fn(element_view{p, r});
        if (r == e)
            return;
        while (r != e && *r == '/')
            ++r;
        if (r == e) {
            fn(element_view{dot, dot + 1});
            return;
        }
        p = r;
    }
}

bool same_text(const u8string& a, const u8string& b) noexcept
{
    return a.str() == b.str();
}

}  // namespace

// ---------------------------------------------------------------- iterator

template <class String>
void basic_path<String>::iterator::set_end()
{
    pos_ = last_;
    element_.clear();
}

template <class String>
void basic_path<String>::iterator::set_element(const char* at, std::int64_t index, const char* stop)
{
    const char* b = first_.base();
    const char* e = last_.base();
    typename String::const_iterator from(at, b, e, index);
    typename String::const_iterator to(stop, b, e, index + code_points(at, stop));
    element_ = String(from, to);
    pos_ = from;
}

template <class String>
void basic_path<String>::iterator::set_constant(const char* at, std::int64_t index, const String& text)
{
    pos_ = typename String::const_iterator(at, first_.base(), last_.base(), index);
    element_ = text;
}

template <class String>
typename basic_path<String>::iterator& basic_path<String>::iterator::operator++()
{
    const char* b = first_.base();
    const char* e = last_.base();
    const char* p = pos_.base();
    std::int64_t index = pos_.index();
    if (p == e)
        throw std::out_of_range("path iterator incremented past the end");

    if (*p == '/') {
        if (p != b) {
            // The "." that stands for trailing separators is the last element.
            set_end();
            return *this;
        }
        // The root: every separator after it belongs to it.
        const char* q = p;
        while (q != e && *q == '/')
            ++q;
        if (q == e) {
            if (q - b >= 2)
                set_constant(b + 1, 1, dot_text());
            else
                set_end();
            return *this;
        }
        const char* r = q;
        while (r != e && *r != '/')
            ++r;
        set_element(q, q - b, r);
        return *this;
    }

    const char* r = p;
    while (r != e && *r != '/')
        ++r;
    index += code_points(p, r);
    if (r == e) {
        set_end();
        return *this;
    }
    const char* s = r;
    while (s != e && *s == '/')
        ++s;
    if (s == e) {
        set_constant(r, index, dot_text());
        return *this;
    }
    const char* t = s;
    while (t != e && *t != '/')
        ++t;
    set_element(s, index + (s - r), t);
    return *this;
}

template <class String>
typename basic_path<String>::iterator basic_path<String>::iterator::operator++(int)
{
    iterator before = *this;
    ++*this;
    return before;
}

template <class String>
typename basic_path<String>::iterator& basic_path<String>::iterator::operator--()
{
    const char* b = first_.base();
    const char* e = last_.base();
    const char* p = pos_.base();
    if (p == b)
        throw std::out_of_range("path iterator decremented before the beginning");

    const char* s = p;
    while (s != b && s[-1] == '/')
        --s;
    if (s == b) {
        set_constant(b, 0, root_text());
        return *this;
    }
    std::int64_t index = pos_.index() - (p - s);
    if (p == e && s != p) {
        set_constant(s, index, dot_text());
        return *this;
    }
    const char* t = s;
    while (t != b && t[-1] != '/')
        --t;
    set_element(t, index - code_points(t, s), s);
    return *this;
}

template <class String>
typename basic_path<String>::iterator basic_path<String>::iterator::operator--(int)
{
    iterator before = *this;
    --*this;
    return before;
}

// ---------------------------------------------------------------- path

template <class String>
typename basic_path<String>::iterator basic_path<String>::begin() const
{
    iterator it = end();
    const char* b = text_.data();
    const char* e = b + text_.size();
    if (b == e)
        return it;
    if (*b == '/') {
        it.set_constant(b, 0, root_text());
        return it;
    }
    const char* r = b;
    while (r != e && *r != '/')
        ++r;
    it.set_element(b, 0, r);
    return it;
}

template <class String>
typename basic_path<String>::iterator basic_path<String>::end() const
{
    const char* b = text_.data();
    const char* e = b + text_.size();
    iterator it;
    it.first_ = typename String::const_iterator(b, b, e, 0);
    it.last_ = typename String::const_iterator(e, b, e, static_cast<std::int64_t>(text_.length()));
    it.pos_ = it.last_;
    return it;
}

template <class String>
basic_path<String>& basic_path<String>::append(const String& component, int style)
{
    if (component.empty())
        return *this;
    if (text_.empty()) {
        text_ = component;
        return *this;
    }
    const char sep = separator_byte(style);
    if (text_.str().back() != sep && component.str().front() != sep)
        text_.append(separator(style));
    text_.append(component);
    return *this;
}

template <class String>
int basic_path<String>::compare(const basic_path& other) const
{
    iterator a = begin();
    const iterator a_end = end();
    iterator b = other.begin();
    const iterator b_end = other.end();
    for (;;) {
        if (b == b_end)
            return a == a_end ? 0 : 1;
        if (a == a_end)
            return -1;
        if (int r = a->compare(*b, 0))
            return r;
        ++a;
        ++b;
    }
}

template <class String>
basic_path<String> basic_path<String>::filename() const
{
    if (text_.empty())
        return basic_path();
    return basic_path(*detail::last_element(*this));
}

template <class String>
basic_path<String> basic_path<String>::stem() const
{
    basic_path name = filename();
    const String& fn = name.text_;
    if (same_text(fn, dot_text()) || same_text(fn, dot_dot_text()))
        return name;
    const std::size_t dot = fn.rfind(U'.');
    if (dot == String::npos)
        return name;
    return basic_path(fn.substr(0, dot));
}

template <class String>
basic_path<String> basic_path<String>::extension() const
{
    basic_path name = filename();
    const String& fn = name.text_;
    if (same_text(fn, dot_text()) || same_text(fn, dot_dot_text()))
        return basic_path();
    const std::size_t dot = fn.rfind(U'.');
    if (dot == String::npos)
        return basic_path();
    return basic_path(fn.substr(dot));
}

template <class String>
basic_path<String>& basic_path<String>::replace_extension(const String& new_extension)
{
    basic_path s = stem();
    basic_path rebuilt = parent_path();
    rebuilt.append(s.text_, slash_style);
    if (!new_extension.empty()) {
        if (new_extension.str().front() != '.')
            rebuilt.text_.append(dot_text());
        rebuilt.text_.append(new_extension);
    }
    text_.swap(rebuilt.text_);
    return *this;
}

template <class String>
basic_path<String> basic_path<String>::parent_path() const
{
    if (text_.empty())
        return basic_path();
    return detail::join_elements(begin(), detail::last_element(*this));
}

template <class String>
basic_path<String>& basic_path<String>::remove_filename()
{
    basic_path parent = parent_path();
    swap(parent);
    return *this;
}

template <class String>
basic_path<String> basic_path<String>::root_directory() const
{
    if (!text_.empty() && text_.str().front() == '/')
        return basic_path(root_text());
    return basic_path();
}

template <class String>
basic_path<String> basic_path<String>::root_path() const
{
    basic_path p;
    p.append(root_directory().text_, slash_style);
    return p;
}

template class basic_path<kestrune::u8string>;

// ---------------------------------------------------------------- functions

path operator/(const path& p, const kestrune::u8string& component)
{
    path result = p;
    result.append(component, slash_style);
    return result;
}

path relative(const path& p, const path& base)
{
    const path::iterator p_begin = p.begin();
    const path::iterator p_end = p.end();
    const path::iterator base_begin = base.begin();
    const path::iterator base_end = base.end();
    auto [i, j] = detail::mismatch(p_begin, p_end, base_begin, base_end);
    if (i == p_begin && j == base_begin)
        return path();
    if (i == p_end && j == base_end)
        return path(dot_text());
    return detail::join_elements(i, p_end);
}

path last_component(const path& p, int style)
{
    const std::string& text = p.native().str();
    const char sep = separator_byte(style);
    std::size_t end = text.size();
    while (end != 0 && text[end - 1] == sep)
        --end;
    if (end == 0)
        return text.empty() ? path() : path(root_text());
    std::size_t start = end;
    while (start != 0 && text[start - 1] != sep)
        --start;
    // A piece cut at ASCII separators is valid UTF-8 as it stands.
    return path(u8string(text.substr(start, end - start), -1, p.native().ascii_only()));
}

std::ostream& operator<<(std::ostream& os, const path& p)
{
    return os << p.native().str();
}

namespace detail {

path::iterator last_element(const path& p)
{
    path::iterator it = p.end();
    const path::iterator first = p.begin();
    if (it == first)
        return it;
    --it;
    // Only reached for a text of separators alone, whose last element is
    // already the root at the start; kept so that the walk never steps
    // before the first element.
    const std::string& text = p.native().str();
    if (text.back() == '/' && !same_text(*it, dot_text()) && it != first)
        --it;
    return it;
}

std::pair<path::iterator, path::iterator> mismatch(path::iterator first1, path::iterator last1,
                                                   path::iterator first2, path::iterator last2)
{
    while (!(first1 == last1) && !(first2 == last2) && first1->compare(*first2, 0) == 0) {
        ++first1;
        ++first2;
    }
    return {std::move(first1), std::move(first2)};
}

path join_elements(path::iterator from, const path::iterator& to)
{
    path result;
    for (; !(from == to); ++from)
        result.append(*from, slash_style);
    return result;
}

void collapse_separators(path& p, int style)
{
    const u8string& text = p.native();
    const std::string& bytes = text.str();
    const char sep = separator_byte(style);
    const char doubled[] = {sep, sep, '\0'};

    // The search starts at a code-point position; turn it into a byte offset.
    const std::size_t start_cp = style == backslash_style ? 2 : 0;
    std::size_t start = 0;
    for (std::size_t seen = 0; start < bytes.size() && seen < start_cp; ++seen) {
        ++start;
        while (start < bytes.size() && !is_lead(bytes[start]))
            ++start;
    }
    if (bytes.find(doubled, start) == std::string::npos)
        return;

    // One pass leaves what repeated search-and-replace passes leave: every
    // run of separators from the start position on becomes a single one.
    std::string out;
    out.reserve(bytes.size());
    out.append(bytes, 0, start);
    for (std::size_t i = start; i < bytes.size(); ++i) {
        if (bytes[i] == sep && !out.empty() && out.back() == sep && out.size() > start)
            continue;
        out.push_back(bytes[i]);
    }
    // Dropping ASCII bytes keeps the text valid UTF-8.
    p = path(u8string(std::move(out), -1, text.ascii_only()));
}

}  // namespace detail

}  // namespace kestrune::filesystem::v1

// ---------------------------------------------------------------- hashing

namespace {

// FNV-1a over 32-bit units.
struct unit_hasher {
    std::uint64_t h = 14695981039346656037ull;
    void add(std::uint32_t v) noexcept
    {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    }
};

// Names compare code point by code point, two code points being equal when
// their canonical decompositions agree (so U+212B ANGSTROM SIGN equals
// U+00C5, and U+212A KELVIN SIGN equals "K"). Each code point is therefore
// hashed through its decomposition; an ASCII one is its own.
void add_code_point(unit_hasher& hasher, char32_t c) noexcept
{
    if (c < 0x80) {
        hasher.add(1);
        hasher.add(c);
        return;
    }
    utf8proc_int32_t buffer[32];
    int last_boundary = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(
        static_cast<utf8proc_int32_t>(c), buffer, 32,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE), &last_boundary);
    if (n < 0 || n > 32) {
        hasher.add(1);
        hasher.add(c);
        return;
    }
    // Equality looks at no more than the first eight code points of a
    // decomposition, plus its length.
    hasher.add(static_cast<std::uint32_t>(n));
    for (utf8proc_ssize_t i = 0; i < n && i < 8; ++i)
        hasher.add(static_cast<std::uint32_t>(buffer[i]));
}

}  // namespace

std::size_t std::hash<kestrune::filesystem::v1::path>::operator()(
    const kestrune::filesystem::v1::path& p) const noexcept
{
    // Hashing the text would put "/a//b" and "/a/b", which compare equal,
    // in different buckets; hash the elements as compare sees them.
    unit_hasher hasher;
    const std::string& bytes = p.native().str();
    kestrune::filesystem::v1::for_each_element(
        bytes.data(), bytes.data() + bytes.size(), [&](kestrune::filesystem::v1::element_view v) {
            const char* it = v.first;
            while (it != v.last) {
                const unsigned char lead = static_cast<unsigned char>(*it);
                if (lead < 0x80) {
                    add_code_point(hasher, lead);
                    ++it;
                } else {
                    // The text is valid UTF-8 by construction.
                    add_code_point(hasher, utf8::unchecked::next(it));
                }
            }
            // Element boundary: a value no code point takes.
            hasher.add(0x110000);
        });
    return static_cast<std::size_t>(hasher.h);
}
