#include "base/error.h"

#include "base/exception.h"
#include "base/utilities.h"
#include "platform/foundation/error.h"

#include <cerrno>

namespace KT {

Error::Error() { user_info.max_load_factor(1.0f); }

Error::Error(const std::string& domain_, std::int64_t code_, kestrune::u8string&& message_)
    : domain(domain_), message(std::move(message_)), code(code_) {
    user_info.max_load_factor(1.0f);
}

Error::Error(const ns::Error* error) : Error() {
    if (!error) {
        return;
    }
    domain = error->domain();
    code = error->code();
    const std::string description = error->localizedDescription();
    message = to_u8string(&description);
}

Error::Error(const ns::Error& error) : Error(&error) {}

namespace {

// Puts errno back on every way out, exceptions included.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

} // namespace

std::shared_ptr<Error> posix_error(int error_number) {
    const errno_keeper keep;
    char text[128];
    // A text cut to 127 bytes is still the text; it is always terminated.
    (void)kt_strerror_r(error_number, text, sizeof text);
    return std::make_shared<Error>(system_error_domain, error_number, kestrune::u8string(text));
}

} // namespace KT
