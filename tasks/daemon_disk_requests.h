// The disk requests of a process that is not root: mount, unmount, eject,
// rename and exclusive claims are asked of velmorad through the helper
// proxy, which does them with the peer's own credentials (the mount is made
// for the peer's user). An exclusive claim is held by the daemon for this
// process's connection: it ends with unclaim, or when this process (or the
// daemon) ends.
//
//   KTMediaControllerOptions options;
//   options.requests = VLMakeDaemonDiskRequests();
//
// Requests run one after the other on a queue of their own; a request the
// daemon could not answer (no connection, the daemon died or refused this
// peer) completes with a failure status, never silently.
#pragma once

#include <memory>
#include <string>

#include "platform/diskarbitration/request_client.h"

// The text of a refused unlock: the daemon does not unlock volumes.
inline constexpr char vl_daemon_unlock_text[] = "velmorad does not unlock volumes";

// sysfsRoot: where knows() looks for disks.
std::shared_ptr<diskarb::request_client> VLMakeDaemonDiskRequests(std::string sysfsRoot = "/sys");
