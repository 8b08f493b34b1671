// Whether the caller may have a folder erased with all it holds: the erase
// tool overwrites every regular file below it and removes everything else
// without following it, so every file must be the caller's to write and
// every folder the caller's to change. velmorad asks it with the client's
// file credentials taken; the agent asks it as the user before it offers an
// erase that velmorad would refuse.
//
//     const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
//     if (fd >= 0 && security::treeErasable(fd, st.st_dev)) ...
#pragma once

#include <sys/types.h>

#include <optional>

namespace security {

// Whether everything inside the folder `folderFd` (the folder itself is the
// caller's to judge) is the caller's to overwrite and remove: regular files
// writable, folders of the volume `device` writable and searchable, down
// the whole tree; folders of another volume are left alone. With
// `systemDevice`, a regular file root owns on that volume is never the
// caller's (a possible system file). The descriptor stays open.
bool treeErasable(int folderFd, dev_t device, std::optional<dev_t> systemDevice = std::nullopt);

} // namespace security
