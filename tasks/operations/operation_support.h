// What the disk-operation tasks share: the user defaults they read their
// settings from ("BadBlockThreshold", "VerifyWarningLevel", ...) and the
// single-user form of their running texts.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/value.h"

namespace ns {
class Queue;
class UserDefaults;
} // namespace ns
class VLTask;

// The defaults the operation tasks read: the program's standard ones, or
// those a test set (null restores the standard ones).
std::shared_ptr<ns::UserDefaults> VLOperationDefaults();
void VLSetOperationDefaults(std::shared_ptr<ns::UserDefaults> defaults);

// The queue of operation blocks that wait for velmorad: each block runs on a
// thread of its own, so that none waits behind another's daemon request.
ns::Queue& VLBackgroundQueue();

// text with its last ellipsis character "…" written as "..." when the
// machine was booted single-user (a console without the character).
std::string VLSingleUserDots(std::string text);

// An end of a command velmorad refused (VLTask::isEndOfRefusedStart) is the
// task's failure: it is said once at level 2 ("<tool> did not complete
// successfully for <item>: <reason>") and recorded as the last error. True
// when result was such an end.
bool VLTakeRefusedStart(VLTask& task, const ns::Dict& result);
