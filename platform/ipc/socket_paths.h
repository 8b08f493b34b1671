// Where named services live: a service name resolves to the socket
// `<folder>/<name><suffix>`.
//
// Folders:
// - system domain (services of root, e.g. the privileged helper): the
//   build's VELMORA_HELPER_SOCKET_FOLDER, kSystemSocketFolder unless set,
//   where the helpers' socket units listen (platform/launchd);
// - user domain (services of the user's own processes):
//   $XDG_RUNTIME_DIR/velmora, or /run/user/<uid>/velmora when
//   XDG_RUNTIME_DIR is unset or not an absolute path, or when the real and
//   effective ids differ (<uid> is the real user's).
// A test folder replaces both: the environment variable
// VELMORA_IPC_SOCKET_DIR or setSocketFolderOverride(). Either is honoured
// only while the real and effective user and group ids are equal, so a
// privileged program cannot be pointed at a folder of the caller's choice.
//
// Suffixes: ".sock" for message services (kServiceSocketSuffix) and
// ".mach.sock" for the bootstrap-style name space of the serial transport
// (kMachSocketSuffix), so the two never answer each other's names.
//
// A name is refused (nullopt, EINVAL) when it is empty, ".", "..", holds
// '/' or a NUL, or when the path would not fit a Unix socket address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace ipc {

enum class Domain { System, User };

// The system domain's folder unless the build names another.
inline constexpr char kSystemSocketFolder[] = "/run/velmora";
inline constexpr char kSocketFolderOverrideVariable[] = "VELMORA_IPC_SOCKET_DIR";
inline constexpr char kServiceSocketSuffix[] = ".sock";
inline constexpr char kMachSocketSuffix[] = ".mach.sock";

// The longest path a Unix socket address holds (sun_path less its NUL).
std::size_t maxSocketPathLength();

// The folder of the domain, after the override.
std::string socketFolder(Domain domain);

// A folder that replaces both domains' folders (for tests); nullopt goes
// back to the environment and the built-in folders. Ignored (false) when
// the real and effective ids differ.
bool setSocketFolderOverride(std::optional<std::string> folder);
// The override in force: the setter's, else the environment's (when the ids
// are equal), else nullopt.
std::optional<std::string> socketFolderOverride();

bool isValidServiceName(std::string_view name);

std::optional<std::string> socketPathForService(std::string_view name, Domain domain,
                                                std::string_view suffix = kServiceSocketSuffix,
                                                ns::Error* error = nullptr);

} // namespace ipc
