// ns::Error: a failure as the Foundation layer reports it, a domain naming
// the family of codes, a code within it and a dictionary of details.
//
// Errors travel as values (copying one copies a shared dictionary) and are
// returned through an optional out-parameter in the Cocoa manner:
//
//   ns::Error error;
//   auto plist = ns::propertyListFromFile(path, &error);
//   if (plist.isNull()) KTLogError("%s", error.localizedDescription().c_str());
//
// POSIX failures use NSPOSIXErrorDomain with the host's errno value.
#pragma once

#include "platform/foundation/value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ns {

inline constexpr char NSPOSIXErrorDomain[] = "NSPOSIXErrorDomain";
// Property-list and file-format failures (codes below).
inline constexpr char NSCocoaErrorDomain[] = "NSCocoaErrorDomain";

// Codes of NSCocoaErrorDomain used by this layer.
inline constexpr std::int64_t NSPropertyListReadCorruptError = 3840;
inline constexpr std::int64_t NSPropertyListWriteInvalidError = 3852;

// userInfo keys.
inline constexpr char NSLocalizedDescriptionKey[] = "NSLocalizedDescription";
inline constexpr char NSLocalizedFailureReasonErrorKey[] = "NSLocalizedFailureReason";
inline constexpr char NSLocalizedRecoverySuggestionErrorKey[] = "NSLocalizedRecoverySuggestion";
// An array of button titles, one per way the user may answer the error.
inline constexpr char NSLocalizedRecoveryOptionsErrorKey[] = "NSLocalizedRecoveryOptions";
inline constexpr char NSFilePathErrorKey[] = "NSFilePath";
inline constexpr char NSDebugDescriptionErrorKey[] = "NSDebugDescription";
// An underlying error, stored as the dictionary of its dictionaryRepresentation().
inline constexpr char NSUnderlyingErrorKey[] = "NSUnderlyingError";

class Error {
public:
    Error() = default; // the empty error: no domain, code 0
    Error(std::string domain, std::int64_t code, Dict userInfo = {});

    // An error of NSPOSIXErrorDomain. fromErrno() reads errno at the call.
    static Error posix(int code, Dict userInfo = {});
    static Error fromErrno(Dict userInfo = {});

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const Dict& userInfo() const { return userInfo_; }
    bool empty() const { return domain_.empty() && code_ == 0 && userInfo_.empty(); }
    bool is(std::string_view domain, std::int64_t code) const { return domain_ == domain && code_ == code; }

    // The text under NSLocalizedDescriptionKey; otherwise one made from the
    // failure reason, or for POSIX codes the system's text for the number,
    // or else the domain and the code.
    std::string localizedDescription() const;
    std::optional<std::string> localizedFailureReason() const;
    std::optional<std::string> localizedRecoverySuggestion() const;
    // The recovery options in order; an entry that is not text reads as
    // the empty text, so the indexes stay those of the array.
    std::vector<std::string> localizedRecoveryOptions() const;
    std::optional<Error> underlyingError() const;

    // The error as a property-list dictionary {"domain", "code", "userInfo"}
    // (userInfo left out when empty), for files and messages; fromDictionary
    // reads it back and gives nullopt for anything else.
    Dict dictionaryRepresentation() const;
    static std::optional<Error> fromDictionary(const Dict& dict);

    // "Error Domain=<domain> Code=<code> "<localized description>"" for logs.
    std::string description() const;

    friend bool operator==(const Error& a, const Error& b) = default;

private:
    std::string domain_;
    std::int64_t code_ = 0;
    Dict userInfo_;
};

// Stores error in *out when out is not null; returns false so that a failing
// function can `return fail(out, ...)`.
bool fail(Error* out, Error error);

} // namespace ns
