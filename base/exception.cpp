#include "base/exception.h"

#include "platform/foundation/value.h"

#include <iostream>
#include <string>

namespace KT {

void print_exception(const std::exception& e, int line) noexcept {
    try {
        // Decimal whatever state std::cout was left in.
        std::cout << "Exception @ " + std::to_string(line) + ": " + e.what() << std::endl;
    } catch (...) {
        // std::cout only throws when asked to; a reporter must not.
    }
}

kestrune::u8string to_u8string(const std::string* string) {
    if (!string) {
        return {};
    }
    return kestrune::u8string(*string);
}

kestrune::u8string to_u8string(const ns::Value& string) { return to_u8string(string.stringPtr()); }

} // namespace KT
