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

namespace vldefrag {

struct defrag_error {
    std::string text;
    bool user_cancelled = false;
};

// Replaces the strings table with the dictionary in a property-list file;
// false (the table unchanged) when the file cannot be read or its top level
// is not a dictionary.
bool load_strings_file(const std::string& path);
void clear_strings();

// The table's value for the key, else the key.
std::string localized(const std::string& key);

// The format with the arguments put in.
std::string format_message(const std::string& format, std::initializer_list<std::string> args);

// An error with the localized message.
defrag_error make_error(const std::string& key, std::initializer_list<std::string> args = {});
// An error whose message is not looked up in the table.
defrag_error make_plain_error(const std::string& key, std::initializer_list<std::string> args = {});
defrag_error user_cancelled_error();
// "Internal error: %1$s:%2$u" with the unit's path below vldefrag/ and the
// number of the check.
defrag_error internal_error(const char* unit, unsigned site);

// Sets *out when out is given; false, for "return fail(error, ...)".
bool fail(defrag_error* out, defrag_error error);

} // namespace vldefrag
