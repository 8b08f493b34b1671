// How the signing and manifest code reports a failure: the text goes to
// the caller's error string, when it gave one, and the call returns false.
//
//     if (size != kEd25519KeyLength)
//         return fail(error, "the key has the wrong length");
#pragma once

#include <cstring>
#include <string>
#include <utility>

namespace security::detail {

inline bool fail(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
    return false;
}

inline std::string errnoText(int e)
{
    return std::strerror(e);
}

} // namespace security::detail
