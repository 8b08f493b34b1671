/*
 * Reads small attribute files as trimmed text; the numeric reader takes the text reader's result
 * and fails wherever that fails.
 */
#include "platform/iokit/sysfs_attribute.h"

#include <cctype>
#include <charconv>
#include <fstream>

namespace iokit::sysfs {

std::optional<std::string> attribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::string line;
    std::getline(in, line);
    // An empty file sets failbit, not badbit, so it answers "" and not none.
    if (in.bad())
        return std::nullopt;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

std::optional<std::uint64_t> number(const std::filesystem::path& file) {
    auto text = attribute(file);
    if (!text || text->empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Parsing stops at the first non-digit: "12ab" leaves end at 'a' and is refused, as is a value
    // above 64 bits.
    if (ec != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

}  // namespace iokit::sysfs
