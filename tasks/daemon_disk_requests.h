// The disk requests of a process that is not root: mount, unmount, eject,
// rename, exclusive claims, and unlock and lock of encrypted volumes are
// asked of velmorad through the helper proxy, which does them with the
// peer's own credentials (the mount is made for the peer's user). An
// exclusive claim is held by the daemon for this process's connection: it
// ends with unclaim, or when this process (or the daemon) ends. An unlock's
// passphrase travels once, as data, and its bytes here are wiped after the
// call.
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

// sysfsRoot: where knows() looks for disks.
std::shared_ptr<diskarb::request_client> VLMakeDaemonDiskRequests(std::string sysfsRoot = "/sys");
