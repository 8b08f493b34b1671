// A task's synchronous velmorad request (volumeInit:, partitionCreate:, ...)
// sent from a thread of its own, so the main thread never waits for the
// daemon; the reply comes back on the main queue to the task's
// endAsyncCommand, as long as the task still exists (it is held weakly).
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/value.h"

class VLTask;

// Marks the task as running (command identifier 1) and sends the request.
// When the reply arrives the identifier is cleared before the task ends.
void VLSendSynchronousRequest(const std::shared_ptr<VLTask>& task, std::string selector, ns::Dict request);
