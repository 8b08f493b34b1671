// Property lists in their two file formats, binary ("bplist00") and XML,
// read and written through libplist.
//
// Reading detects the format. A read failure gives a null Value and fills
// the optional error (NSCocoaErrorDomain NSPropertyListReadCorruptError for
// bad contents, NSPOSIXErrorDomain for a file that cannot be read); a valid
// property list is never null, so the null Value alone says "failed".
//
//   ns::Error error;
//   ns::Value info = ns::propertyListFromFile(dir + "/Info.plist", &error);
//   if (auto id = info.dict().value_or(ns::Dict{}).string("CFBundleIdentifier")) ...
//
// What survives a round trip (limits of the format and of libplist 2.2):
// - integers: every signed 64-bit value, and unsigned values above INT64_MAX;
// - dates: to the microsecond (within 1 µs) from 1933 to 2068, whole seconds
//   for other years from 1000 to 9999, and whole seconds in XML files;
//   other dates are refused when writing;
// - strings and keys: valid UTF-8 without NUL characters (others are refused
//   when writing, rather than written damaged);
// - null values cannot be written.
// Nesting deeper than kMaxPropertyListDepth is refused both ways, so hostile
// input cannot exhaust the stack.
#pragma once

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace ns {

enum class PropertyListFormat { Binary, XML };

inline constexpr int kMaxPropertyListDepth = 512;

Value propertyListFromData(std::string_view bytes, Error* error = nullptr, PropertyListFormat* format = nullptr);
Value propertyListFromData(const Data& data, Error* error = nullptr, PropertyListFormat* format = nullptr);

// Bounds on what one decode may build, for bytes from someone who is not
// trusted (a client of a root service). The decode refuses, before libplist
// builds anything, a binary list with more elements (every object counted
// each time a reference reaches it) or more string and data bytes than
// these; the defaults are the general bounds, which grow with the input.
struct PropertyListLimits {
    std::uint64_t maxNodes = UINT64_MAX;
    std::uint64_t maxContentBytes = UINT64_MAX;
    // XML is refused (XML lists are not measured before libplist reads them).
    bool binaryOnly = false;
};
Value propertyListFromData(std::string_view bytes, const PropertyListLimits& limits, Error* error = nullptr,
                           PropertyListFormat* format = nullptr);
Value propertyListFromFile(const std::string& path, Error* error = nullptr, PropertyListFormat* format = nullptr);

// The encoded property list, or nullopt (and the error) when value holds
// something a property list cannot.
std::optional<Data> dataFromPropertyList(const Value& value, PropertyListFormat format, Error* error = nullptr);

// Encodes value and replaces path atomically (writeFileAtomically).
[[nodiscard]] bool writePropertyListToFile(const Value& value, const std::string& path, PropertyListFormat format,
                                           Error* error = nullptr, mode_t mode = 0644);

// Replaces path with bytes so that a reader sees the old file or the new
// one, never a part: a temporary file in the same folder, written, given
// mode, flushed with fsync, renamed over path, and the folder flushed. A
// failure leaves no temporary file behind. A symbolic link at path is
// replaced, not followed.
[[nodiscard]] bool writeFileAtomically(const std::string& path, std::string_view bytes, Error* error = nullptr,
                                       mode_t mode = 0644);

// The whole of a regular file; nullopt (and an NSPOSIXErrorDomain error)
// when it cannot be read, is not a regular file, or is larger than maxBytes
// (EFBIG).
std::optional<Data> readFileContents(const std::string& path, Error* error = nullptr,
                                     std::uint64_t maxBytes = UINT32_MAX);

} // namespace ns
