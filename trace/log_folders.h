// Where trace logs live and what new ones are called.
//
// A program's logs are in <Logs>/com_kestrunelabs_logs/<program>, where
// <Logs> is
//   - for root: the machine's log folder, /var/log/velmora (a build setting,
//     VELMORA_MACHINE_LOGS_DIR);
//   - for anyone else: $XDG_STATE_HOME/Velmora/Logs, or
//     ~/.local/state/Velmora/Logs when XDG_STATE_HOME is not an absolute
//     path. A set-uid program does not read its environment for this: it
//     takes the home folder of its real user from the user database, so the
//     folder is the launching user's.
// A log is named after the moment it was opened, in UTC:
// vl.tlg -> vl_2024-03-05T141502.tlg.
//
// Logs are made, zipped and removed through a descriptor of their folder
// (openat, unlinkat with O_NOFOLLOW), never by path. In a privileged process
// (root, set-uid, set-gid) the folder itself is reached from "/" one
// component at a time without following any symbolic link: a user who
// swaps a folder of the path for a link makes the operation fail (ELOOP),
// not lead it elsewhere. A set-uid root process does all of this with the
// file-system credentials of its real user (KT::with_real_user_credentials),
// so the user's log folder gets only what the user could put there.
#pragma once

#include "base/path.h"
#include "platform/foundation/file_descriptor.h"

#include <string>
#include <system_error>

#include <sys/types.h>

namespace KT::trace {

// "com_kestrunelabs_logs".
const std::string& logs_folder_name();

// The <Logs> folder above. Empty, with the error set, when the user's home
// folder cannot be found.
kestrune::filesystem::v1::path logs_root(std::error_code& ec);

// Replaces logs_root for tests; an empty path removes the replacement. Not
// honoured while the real and effective user or group ids differ.
void set_logs_root_override(const kestrune::filesystem::v1::path& root);

// The folder of a program's logs; nothing is created. EINVAL for an empty
// name, EBUSY once the process has begun to exit (KT::wait_for_exit_guards).
kestrune::filesystem::v1::path logs_directory(const kestrune::u8string& program, std::error_code& ec);

// The name of a new log: the stem of `name`, "_", the current UTC time as
// YYYY-MM-DDTHHMMSS, and the extension of `name` (".log" when it has none).
// EINVAL and an empty result when the stem is empty (".tlg").
kestrune::filesystem::v1::path unique_log_path(const kestrune::filesystem::v1::path& name, std::error_code& ec);

// The path of a new log in `folder`, created empty so that no other process
// can take it: two logs opened within the same second get different names
// (the second one "...T141502-2.tlg" and so on), and neither one's file, nor its
// rejects sidecar, is ever truncated by the other.
kestrune::filesystem::v1::path unique_log_path(const kestrune::filesystem::v1::path& folder,
                                               const kestrune::filesystem::v1::path& name, std::error_code& ec);

// The folder for openat() and the like: in a privileged process (see
// above) walked from "/" (a relative path from the working folder) without
// following links; otherwise opened as the path says. An invalid descriptor,
// with the error set (ELOOP for a link on the way), when it cannot be
// opened.
ns::FileDescriptor open_log_folder(const std::string& folder, std::error_code& ec);

// The no-follow form for an unprivileged program's own logs: folder lies
// below logs_root(), which is opened as its path says; every folder below
// it down to folder is opened without following a link and must belong to
// the effective user. An invalid descriptor, with the error set, otherwise:
// ELOOP for a link on the way, EPERM for someone else's folder, EINVAL for
// a folder outside the logs root (or a ".." in it), ENOENT for a missing
// one.
ns::FileDescriptor open_own_log_folder(const std::string& folder, std::error_code& ec);

// Creates (or truncates) the log file `path` with mode 0640 through its
// folder's descriptor, never following a link in its place, with the real
// user's credentials in a set-uid root process. The open descriptor, or an
// invalid one with errno set.
ns::FileDescriptor create_log_file(const std::string& path);

namespace detail {
// logs_root's choice, with the process's facts passed in.
std::string logs_root_for(uid_t real_uid, uid_t effective_uid, const char* xdg_state_home, const char* home,
                          std::error_code& ec);
}  // namespace detail

}  // namespace KT::trace
