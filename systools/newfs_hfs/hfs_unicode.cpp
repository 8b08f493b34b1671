// HFS+ names: UTF-16 in canonical decomposition. TN1150 keeps three ranges
// out of the decomposition (General Punctuation through CJK Radicals, and
// the two CJK compatibility blocks), so those code points are copied as
// they are and only the runs between them are decomposed.
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "systools/newfs_hfs/hfs_format.h"

namespace newfs_hfs {
namespace {

bool excluded_from_decomposition(char32_t c)
{
    return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FAFF);
}

void append_utf8(std::string& out, char32_t c)
{
    utf8proc_uint8_t bytes[4];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// Decodes UTF-8 into code points; false for malformed text.
bool decode(std::string_view text, std::u32string& out)
{
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
        if (n <= 0 || c < 0) return false;
        out.push_back(static_cast<char32_t>(c));
        p += n;
        left -= n;
    }
    return true;
}

// Canonical decomposition (with canonical ordering) of a run of text.
bool decompose_run(const std::string& run, std::u32string& out)
{
    if (run.empty()) return true;
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                                      static_cast<utf8proc_ssize_t>(run.size()), &mapped, UTF8PROC_DECOMPOSE);
    if (n < 0) return false;
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    return decode(std::string_view(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n)), out);
}

} // namespace

std::optional<std::u16string> hfs_unicode_name(std::string_view utf8)
{
    std::u32string points;
    if (!decode(utf8, points)) return std::nullopt;

    std::u32string decomposed;
    std::string run;
    for (char32_t c : points) {
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        if (excluded_from_decomposition(c)) {
            if (!decompose_run(run, decomposed)) return std::nullopt;
            run.clear();
            decomposed.push_back(c);
        } else {
            append_utf8(run, c);
        }
    }
    if (!decompose_run(run, decomposed)) return std::nullopt;

    std::u16string units;
    for (char32_t c : decomposed) {
        if (c >= 0x10000) {
            char32_t v = c - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    if (units.size() > 255) return std::nullopt;
    return units;
}

} // namespace newfs_hfs
