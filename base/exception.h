// The exceptions the suite raises for inconsistent states and bad
// arguments, reporting of exceptions caught in catch-all blocks, and the
// text of a property-list string value.
#pragma once

#include "base/u8string.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace ns {
class Value;
}

// Raised for a state that the program cannot go on from.
class KTInternalInconsistencyException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Raised for an argument that the callee cannot work with; the reason may
// be empty.
class KTInvalidArgumentException : public std::invalid_argument {
public:
    KTInvalidArgumentException() : std::invalid_argument("") {}
    using std::invalid_argument::invalid_argument;
};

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
