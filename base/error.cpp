#include "base/error.h"

#include "base/exception.h"
#include "platform/foundation/error.h"

#include <cerrno>
#include <cstring>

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

int kt_strerror_r(int errnum, char* buf, std::size_t size) {
    if (!buf || size == 0) {
        return ERANGE;
    }
    // The GNU strerror_r may answer with a static text instead of filling
    // the buffer; either way the text ends up in buf here.
    char scratch[256];
    const char* text = ::strerror_r(errnum, scratch, sizeof scratch);
    const std::size_t length = std::strlen(text);
    if (length >= size) {
        std::memcpy(buf, text, size - 1);
        buf[size - 1] = 0;
        return ERANGE;
    }
    std::memcpy(buf, text, length + 1);
    return 0;
}
