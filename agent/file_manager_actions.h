// The agent's end of the file managers' "Secure Erase" action: the command
// line the Dolphin service menu, the Nemo action and the Nautilus script run,
//
//   Vigilor --secure-erase -- <path> <path> ...
//
// hands its paths to the agent of the session (org.freedesktop.Application
// ActivateAction "secure-erase" on the agent's bus name); when no agent runs,
// the process becomes the agent and serves them once its launch is done.
// The paths are separate arguments after "--" and never pass a shell; a
// relative one is taken against the working folder (a Nautilus script runs
// in the folder shown).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dbus {
class Connection;
}

namespace vigilor {

inline constexpr char kVLSecureEraseOption[] = "--secure-erase";
// The Nautilus script's name in ~/.local/share/nautilus/scripts.
inline constexpr char kVLNautilusScriptName[] = "Secure Erase";
// The agent's setting that says the script was installed once.
inline constexpr char kVLNautilusScriptInstalledKey[] = "NautilusScriptInstalled";

// The paths of a secure-erase command line (absolute; "." and ".." parts
// kept as given, for velmorad refuses them); none when the command line is
// no secure erase. Arguments before "--" other than the option are ignored.
std::optional<std::vector<std::string>> VLSecureEraseArguments(const std::vector<std::string>& arguments,
                                                                const std::string& workingFolder);

// Hands the paths to the agent that owns its bus name; false when none does
// or it refused them.
bool VLForwardSecureErase(dbus::Connection& bus, const std::vector<std::string>& paths);

// The paths a command line brought into this process, for the agent to
// serve once its launch completes; taken once.
void VLSetPendingSecureErase(std::vector<std::string> paths);
std::vector<std::string> VLTakePendingSecureErase();

// The Nautilus script in dataHome/nautilus/scripts: an executable shell
// script that runs program with "--secure-erase --" and its arguments
// ("$@", never evaluated). Made only when no item of that name is there
// (an item the user made, or the script left after the user changed it,
// stays); false when it could not be written.
bool VLInstallNautilusScript(const std::string& dataHome, const std::string& program);
// The script's text for program.
std::string VLNautilusScriptText(const std::string& program);

} // namespace vigilor
