// Test support: a stand-in connection for the message tests. Only its
// address matters to a message (the class itself belongs to the connection
// layer); the owner is what a died notification carries as its object, at
// the same address.
#pragma once

#include <memory>

#include "appframework/ipc_message.h"
#include "platform/foundation/notification_center.h"

namespace ipcmsgtest {

struct FakeConnection {
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::shared_ptr<KTIPCConnection> connection{owner, reinterpret_cast<KTIPCConnection*>(owner.get())};

    void die() const { ns::NotificationCenter::defaultCenter().post(KTIPCConnectionDiedNotification, owner); }
};

} // namespace ipcmsgtest
