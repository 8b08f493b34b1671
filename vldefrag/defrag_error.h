// The defragmenter's error object and its messages.
//
// Every message is written in English and used as the key of the optional
// strings table (loaded with "-s"); the table's value, when present, is the
// format. Arguments are handed over as text and put in at the positional
// ("%2$u") or sequential ("%llu") conversions of the format, so a
// translation may reorder them but never makes a format read something the
// caller did not pass.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace vldefrag {

class VLDefragError {
public:
    VLDefragError() = default;

    // An error whose message is the format with the arguments put in; the
    // format is used as given (callers pass a message looked up with
    // localizedStringForKey, or one that is never translated).
    static VLDefragError errorWithFormat(const std::string& format, std::initializer_list<std::string> args = {});
    // "User cancelled.", never looked up, with the user-cancelled flag.
    static VLDefragError errorUserCancelled();

    const std::string& description() const { return description_; }
    bool isUserCancelled() const { return userCancelled_; }

private:
    VLDefragError(std::string description, bool userCancelled)
        : description_(std::move(description)), userCancelled_(userCancelled)
    {
    }
    std::string description_;
    bool userCancelled_ = false;
};

// Replaces the strings table with the dictionary in a property-list file;
// false (the table unchanged) when the file cannot be read or its top level
// is not a dictionary.
bool setLocalizedStringsFile(const std::string& path);
void clear_strings();

// The table's value for the key, else the key.
std::string localizedStringForKey(const std::string& key);

// The format with the arguments put in.
std::string format_message(const std::string& format, std::initializer_list<std::string> args);

// An error with the message of the key, looked up in the strings table.
VLDefragError make_error(const std::string& key, std::initializer_list<std::string> args = {});
// "Internal error: %1$s:%2$u" with the unit's path below vldefrag/ and the
// number of the check.
VLDefragError internal_error(const char* unit, unsigned site);

// Sets *out when out is given; false, for "return fail(error, ...)".
bool fail(VLDefragError* out, VLDefragError error);

} // namespace vldefrag
