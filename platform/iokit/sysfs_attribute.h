// Reading small sysfs attribute files (one value on one line).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace iokit::sysfs {

// The first line of the file without its line end and trailing blanks (the
// kernel pads SCSI vendor and model names with spaces); none when the file
// cannot be read.
std::optional<std::string> attribute(const std::filesystem::path& file);

// A decimal number filling the whole first line; none otherwise.
std::optional<std::uint64_t> number(const std::filesystem::path& file);

}  // namespace iokit::sysfs
