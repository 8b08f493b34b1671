// Reporting of exceptions caught in catch-all blocks, and the text of a
// property-list string value.
#pragma once

#include "base/u8string.h"

#include <exception>
#include <string>

namespace ns {
class Value;
}

namespace KT {

// Writes "Exception @ <line>: <what()>" and a line end (flushed) to
// standard output. `line` names the catch site. Raises nothing.
void print_exception(const std::exception& e, int line) noexcept;

// The text of a string value; the empty text for a null pointer, a null
// value or a value of another kind. Text that is not valid UTF-8 raises the
// errors of kestrune::u8string's constructor.
kestrune::u8string to_u8string(const std::string* string);
kestrune::u8string to_u8string(const ns::Value& string);

} // namespace KT
