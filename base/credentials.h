// The credentials a privileged process works with: whether it is privileged
// at all, and work done with the file-system rights of its real user.
//
//   if (KT::process_is_privileged())
//       KT::with_real_user_credentials([&] { create_the_users_file(); });
#pragma once

#include <functional>

namespace KT {

// True when the process runs with privileges that its environment must not
// reach into a child: effective user root, or real and effective user or
// group ids that differ (set-uid, set-gid).
bool process_is_privileged();

// Runs fn with the file-system credentials of the real user and group when
// the process's effective user is root and its real user is not (set-uid
// root), so that what fn creates belongs to that user from the start and the
// kernel checks fn's file accesses against that user's rights. Only the
// calling thread is affected, and only for the duration of fn; otherwise fn
// runs as it is. Returns false without running fn when the credentials
// cannot be changed.
bool with_real_user_credentials(const std::function<void()>& fn);

}  // namespace KT
