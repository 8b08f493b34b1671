// What both transports of KTIPCConnection (ipc_connection_xpc.cpp,
// ipc_connection_mach.cpp) read from a transport message and how they hand
// work to their queues. Internal to appframework: not for callers of
// ipc_connection.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "appframework/ipc_message.h"
#include "base/async_queue.h"
#include "platform/foundation/value.h"

namespace KT::ipc_detail {

// The reply handler a transport message carries; null for a message that
// awaits no reply (and for a null message).
std::shared_ptr<KTIPCHandler> transportHandler(const std::shared_ptr<KTIPCMessage>& transport);

// The encoded envelope a transport message carries, if any.
std::optional<ns::Data> transportData(const std::shared_ptr<KTIPCMessage>& transport);

// The message the caller sent, kept with its transport message.
std::shared_ptr<KTIPCMessage> transportSentMessage(const std::shared_ptr<KTIPCMessage>& transport);

// Submits block to queue; false when the queue refused it (the block has
// not run and will not).
bool submit(KT::async::queue& queue, std::function<void()> block);

} // namespace KT::ipc_detail
