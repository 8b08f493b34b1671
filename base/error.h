// KT::Error: the error value that the file-item, backup and zip code hand
// around instead of exceptions: who raised it (domain), its number within
// that domain (code), a message and a table of extra values.
//
//     std::shared_ptr<KT::Error> err = KT::posix_error(ENOENT);
//     err->domain;   // "KT::SYSTEM"
//     err->code;     // ENOENT
//     err->message;  // "No such file or directory"
//
// An error caused by another keeps the cause in its user info under
// KT::suberror_key (a KT::Error in the std::any).
#pragma once

#include "base/u8string.h"

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace ns {
class Error;
}

namespace KT {

// The domain of errors made from errno values.
inline constexpr char system_error_domain[] = "KT::SYSTEM";
// The user-info key of the error that caused this one.
inline constexpr char suberror_key[] = "kt.error.suberr";

class Error {
public:
    // Empty domain and message, code 0.
    Error();
    Error(const std::string& domain, std::int64_t code, kestrune::u8string&& message);
    // Domain, code and description of a Foundation error; a null pointer
    // gives the empty error. The Foundation error's own details are not
    // copied. The description must be valid UTF-8 (else utf8::invalid_utf8).
    explicit Error(const ns::Error* error);
    explicit Error(const ns::Error& error);

    std::string domain;
    kestrune::u8string message;
    std::int64_t code = 0;
    std::unordered_map<std::string, std::any> user_info;
};

// A KT::Error of domain "KT::SYSTEM" for an errno value, with the system's
// text for it. errno is the same after the call as before.
std::shared_ptr<Error> posix_error(int error_number);

} // namespace KT

// The text of an error number in `buf` (always terminated when size > 0):
// 0, or ERANGE when the text was cut to fit.
int kt_strerror_r(int errnum, char* buf, std::size_t size);
