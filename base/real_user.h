// File-system access on behalf of the real user.
//
// A program that runs as root for another user (set-uid, or started with
// the user's real id) opens that user's paths with the user's rights, so
// that neither a path the user may not reach nor a link the user planted
// can steer root to a file elsewhere:
//
//   int fd = -1;
//   if (!KT::with_real_user_credentials([&] { fd = ::open(path, O_RDONLY); }))
//       return EPERM;   // the credentials could not be changed
#pragma once

#include <functional>

namespace KT {

// Runs fn with the file-system credentials of the real user and group when
// the process's effective user is root and its real user is not (only the
// calling thread is affected, and only for the duration of fn); otherwise
// runs fn as it is. Returns false without running fn when the credentials
// cannot be changed.
bool with_real_user_credentials(const std::function<void()>& fn);

} // namespace KT
