// Actions that a task message offers (its "VLTaskMessageAction"). A message's
// user info is a property list and cannot hold a block, so the block is
// kept here and the message carries its identifier; whoever shows the
// message performs the action by that identifier when the user chooses it.
//
//   info.set("VLTaskMessageAction", VLTaskMessageActionRegister([paths] { reveal(paths); }));
//   ...
//   VLTaskMessageActionPerform(info.get("VLTaskMessageAction").stringValue());
//
// Safe from any thread; the action runs on the thread that performs it.
#pragma once

#include <functional>
#include <string>

inline constexpr char VLTaskMessageMoreInformationKey[] = "VLTaskMessageMoreInformation";
inline constexpr char VLTaskMessageActionKey[] = "VLTaskMessageAction";
inline constexpr char VLTaskMessageActionTitleKey[] = "VLTaskMessageActionTitle";
inline constexpr char VLTaskMessageCancelActionTitleKey[] = "VLTaskMessageCancelActionTitle";

// Keeps the action; its identifier, unique in the process.
std::string VLTaskMessageActionRegister(std::function<void()> action);
// Runs the action of that identifier (it stays registered: a message may be
// shown again); false when there is none.
bool VLTaskMessageActionPerform(const std::string& identifier);
// Lets go of the action (the message is gone).
void VLTaskMessageActionForget(const std::string& identifier);
