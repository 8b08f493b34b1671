/*
 * Writes each byte as two hex digits, high half first, and puts hyphens before bytes 4, 6, 8 and
 * 10.
 */
#include "platform/iokit/uuid_text.h"

namespace iokit {

std::string uuid_text(const std::uint8_t* bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

}  // namespace iokit
