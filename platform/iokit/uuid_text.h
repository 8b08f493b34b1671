// A UUID's 16 bytes, in the order they are given, as upper-case text in
// the 8-4-4-4-12 form ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B").
#pragma once

#include <cstdint>
#include <string>

namespace iokit {

std::string uuid_text(const std::uint8_t* bytes);

}  // namespace iokit
