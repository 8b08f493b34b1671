// What the disk-operation tasks share: the user defaults they read their
// settings from ("BadBlockThreshold", "VerifyWarningLevel", ...) and the
// single-user form of their running texts.
#pragma once

#include <memory>
#include <string>

namespace ns {
class UserDefaults;
}

// The defaults the operation tasks read: the program's standard ones, or
// those a test set (null restores the standard ones).
std::shared_ptr<ns::UserDefaults> VLOperationDefaults();
void VLSetOperationDefaults(std::shared_ptr<ns::UserDefaults> defaults);

// text with its last ellipsis character "…" written as "..." when the
// machine was booted single-user (a console without the character).
std::string VLSingleUserDots(std::string text);
