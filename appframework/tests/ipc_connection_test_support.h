// Shared pieces of the connection tests: captured log lines, waiting for
// conditions (pumping the main run loop, where notifications arrive), a
// socket folder of the test's own, and observers of the connection
// notifications.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "appframework/ipc_connection.h"
#include "base/text_log.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/ipc/socket_paths.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

namespace ipcconntest {

using LogCapture = velmora_test::TextLogCapture;

// Runs the main run loop (notifications are posted on the main queue)
// until pred holds; false when it did not within the limit.
inline bool pumpUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    auto loop = ns::RunLoop::main();
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        loop->runOnce(std::chrono::milliseconds(20));
    }
    return true;
}

// Lets every block already on the main queue run.
inline void drainMainQueue()
{
    bool reached = false;
    ns::mainQueue().async([&] { reached = true; });
    pumpUntil([&] { return reached; });
}

// Records the connection notifications (name and object) as they arrive.
class NotificationLog {
public:
    NotificationLog()
    {
        for (const char* name : {KTIPCConnectionCreatedNotification, KTIPCConnectionDiedNotification}) {
            tokens_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, nullptr, [this](const ns::Notification& n) {
                    std::lock_guard lock(mutex_);
                    seen_.emplace_back(n.name(), n.object());
                    onMain_.push_back(ns::isMainThread());
                }));
        }
    }
    ~NotificationLog()
    {
        for (auto& t : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(t);
    }
    std::size_t count(const std::string& name, const void* object) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count(seen_.begin(), seen_.end(), std::pair<std::string, const void*>(name, object)));
    }
    bool allOnMainThread() const
    {
        std::lock_guard lock(mutex_);
        return std::all_of(onMain_.begin(), onMain_.end(), [](bool b) { return b; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, const void*>> seen_;
    std::vector<bool> onMain_;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
};

// A condition set on one thread and awaited on another.
class Waiter {
public:
    template <class F>
    void update(F&& change)
    {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        cv_.notify_all();
    }
    bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, pred);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Every test gets a socket folder of its own and a service name of its own,
// and its log lines.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ipc::setSocketFolderOverride(folder_));
        log_ = std::make_shared<LogCapture>();
        KT::log::set_logger(log_);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Socket paths are short (108 bytes): a piece of the test's name.
        service_ = std::string("com.kestrunelabs.t.") + std::string(info->name()).substr(0, 24);
    }
    void TearDown() override
    {
        // Notifications still queued name connections of this test.
        drainMainQueue();
        KT::log::remove_logger();
        ipc::setSocketFolderOverride(std::nullopt);
    }

    velmora_test::ScratchDir scratch_{"velmora-ipcconn"};
    std::string folder_ = scratch_.path();
    std::string service_;
    std::shared_ptr<LogCapture> log_;
};

} // namespace ipcconntest
