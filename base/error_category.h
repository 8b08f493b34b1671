// std::error_code categories for the codes of Foundation error domains, so
// that the HTTP layer can report a transport failure as a std::error_code.
//
//     ns::Error e(ns::NSURLErrorDomain, -1001);      // timed out
//     std::error_code ec = KT::make_error_code(&e);  // -1001, category "NSURL"
//     ec.message();                                  // "The request timed out."
//
// Rules:
//   "Cocoa"    codes of NSCocoaErrorDomain (file, property-list and
//              validation failures);
//   "NSURL"    codes of NSURLErrorDomain (transport failures; negative);
//   "OSStatus" codes of NSOSStatusErrorDomain;
//   any other domain (NSPOSIXErrorDomain among them) travels in
//   std::system_category(), where POSIX codes are errno values.
// These codes match no std::errc condition: a Cocoa code 2 is not ENOENT.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

namespace ns {
class Error;
}

namespace KT {

// The domain of OSStatus results (NSCocoaErrorDomain is in
// platform/foundation/error.h, NSURLErrorDomain in platform/net/url_request.h).
inline constexpr char osstatus_error_domain[] = "NSOSStatusErrorDomain";

const std::error_category& cocoa_category() noexcept;
const std::error_category& nsurl_category() noexcept;
const std::error_category& osstatus_category() noexcept;

// The category for an error's domain (above); std::system_category() for
// a null error.
const std::error_category& category_for_error(const ns::Error* error) noexcept;

const std::error_category& category_for_domain(std::string_view domain) noexcept;

// The error's code, taken as a 32-bit int, in category_for_error; a null
// error gives 0 in the system category ("no error").
std::error_code make_error_code(const ns::Error* error) noexcept;
std::error_code make_error_code(std::string_view domain, std::int64_t code) noexcept;

} // namespace KT
