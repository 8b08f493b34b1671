// Who is at the other end of a Unix stream socket, as the kernel says.
//
// SO_PEERCRED gives the pid, uid and gid the peer had when it called
// connect() (for an accepting server) or listen() (for a client). The
// executable path and the start time are read from /proc right after the
// connection is made and kept: a process that exits and whose pid is taken
// by another would otherwise be mistaken for it. The start time (field 22 of
// /proc/<pid>/stat, clock ticks since boot) changes when a pid is reused;
// isSameProcess() compares it again. It does not change across execve(), so
// a peer that executes another program after connecting keeps the
// executable path read at connection time: checks that matter should be
// made on every request and rely on the path read here.
//
// The executable path is empty when /proc does not let us read it (another
// user's process, for an unprivileged reader) or the process is gone.
//
// What these credentials can carry: a service that runs as root decides on
// a peer at accept (listener.h, setPeerPolicy) from the uid and gid, which
// the kernel records at connect() and the peer cannot change, and from the
// administrator check made for that uid. The executable path is a hint, not
// a barrier: a process of the same user can connect and then execute the
// allowed program, or be traced or have its memory written by another
// process of that user, and so speak with the allowed program's path
// behind it. Authorisation rests on the uid and the administrator check;
// the path only keeps other programs of an allowed user from asking by
// mistake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace ipc {

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // readlink of /proc/<pid>/exe; empty when unreadable.
    std::string executablePath;
    // Clock ticks since boot at which the process started; 0 when unknown.
    std::uint64_t startTime = 0;

    // True while pid still names the process that was read (same start time).
    bool isSameProcess() const;
};

// The credentials of the peer of a connected Unix stream socket, with its
// executable and start time; nullopt (and the error) when the kernel gives
// none.
std::optional<PeerCredentials> peerCredentialsOfSocket(int fd, ns::Error* error = nullptr);

// Field 22 of /proc/<pid>/stat; nullopt when the process is gone or the
// file cannot be parsed.
std::optional<std::uint64_t> processStartTime(pid_t pid);
// Parses the text of a /proc/<pid>/stat file (the command name may hold
// spaces and parentheses: fields are counted after the last ')').
std::optional<std::uint64_t> parseStartTimeFromStat(std::string_view statText);
// readlink of /proc/<pid>/exe; nullopt when unreadable.
std::optional<std::string> processExecutablePath(pid_t pid);
// How people know the process: its executable's file name, else its
// command name (/proc/<pid>/comm); empty when the process is gone.
std::string processProgramName(pid_t pid);

} // namespace ipc
