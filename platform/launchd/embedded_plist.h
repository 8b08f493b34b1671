// Property lists carried inside a program file.
//
// A helper program has no bundle folder of its own, so its information
// property list (CFBundleIdentifier, CFBundleVersion, ...) and the job
// definition it asks to be blessed with travel inside the executable, each
// in an ELF section of its own (kInfoPlistSection, kLaunchdPlistSection)
// that holds the property-list file, XML or binary. The build puts them
// there from a byte array with a section attribute:
//
//   __attribute__((section(".kt_info_plist"), used))
//   const unsigned char infoPlist[] = { ... the Info.plist file ... };
//
// Reading treats the file as hostile: only 64-bit little-endian ELF files
// are read, every offset and size is checked against the file, and a
// section larger than kMaxEmbeddedPlistBytes is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace launchd {

inline constexpr char kInfoPlistSection[] = ".kt_info_plist";
inline constexpr char kLaunchdPlistSection[] = ".kt_launchd_plist";
inline constexpr std::uint64_t kMaxEmbeddedPlistBytes = 1u << 20;

// The bytes of a named section of the ELF file open on fd (read with pread;
// the file offset is not used). nullopt when the file is not a 64-bit
// little-endian ELF file, has no such section, or the section has no bytes
// in the file.
std::optional<std::string> readElfSection(int fd, const std::string& section);

// The dictionary of the property list in section of the program at path
// (symbolic links followed, as any reader of a program file does); nullopt
// when there is none or it is not a dictionary.
std::optional<ns::Dict> copyEmbeddedPropertyList(const std::string& path, const std::string& section);
std::optional<ns::Dict> copyEmbeddedPropertyList(int fd, const std::string& section);

// The information dictionary of a program: copyEmbeddedPropertyList with
// kInfoPlistSection.
std::optional<ns::Dict> copyInfoDictionaryForExecutable(const std::string& path);

} // namespace launchd
