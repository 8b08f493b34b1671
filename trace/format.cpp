#include "trace/format.h"

#include <cstring>

namespace KT::trace::format {

namespace {

constexpr bool is_conversion_letter(char c) {
    switch (c) {
    case 's': case '@':
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'c': case 'p':
    case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::size_t count_conversions(const char* text, std::size_t length) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < length) {
        const void* percent = std::memchr(text + i, '%', length - i);
        if (!percent)
            break;
        i = static_cast<std::size_t>(static_cast<const char*>(percent) - text);
        if (i + 1 == length)  // a "%" that ends the text is literal
            break;
        if (text[i + 1] == '%') {
            i += 2;
            continue;
        }
        ++count;
        std::size_t j = i + 1;
        while (j < length && !is_conversion_letter(text[j]))
            ++j;
        i = j + 1;
    }
    return count;
}

}  // namespace KT::trace::format
