// The dispatcher's thread and epoll set, shared by Dispatcher, Channel and
// Listener. Internal to platform/ipc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/ipc/frame.h"

namespace ipc {
class Channel;
class Listener;
} // namespace ipc

namespace ipc::detail {

struct DispatcherCore : std::enable_shared_from_this<DispatcherCore> {
    struct Registration {
        std::shared_ptr<Channel> channel;
        std::shared_ptr<Listener> listener;
        // A listener that ran out of descriptors rests until then (steady
        // time), rather than spinning on a socket that stays readable.
        std::optional<std::chrono::steady_clock::time_point> listenerRestsUntil;
    };

    explicit DispatcherCore(std::shared_ptr<ns::Clock> clock);
    ~DispatcherCore();

    // Makes the epoll set and starts the thread; false when the kernel
    // refuses either.
    bool start();
    // Ends the thread (joined, or detached when called on it); every
    // registration is closed first.
    void stop();

    // Registers; false once stopping (the caller reports ESHUTDOWN).
    bool addChannel(const std::shared_ptr<Channel>& channel);
    bool addListener(const std::shared_ptr<Listener>& listener);
    // Asks the thread to close the registration.
    void requestClose(std::uint64_t id);
    // Asks the thread to read a channel whose reading was resumed.
    void requestResume(std::uint64_t id);
    void wake();
    bool onThread() const { return std::this_thread::get_id() == threadId_.load(); }

    ns::Clock::duration frameTimeout() const { return ns::Clock::duration(frameTimeoutNs.load()); }

    std::shared_ptr<ns::Clock> clock;
    std::atomic<ns::Clock::duration::rep> frameTimeoutNs;
    std::atomic<std::uint32_t> maxFrameLength{kMaxFrameLength};
    mutable std::mutex mutex;
    std::map<std::uint64_t, Registration> registrations;

private:
    void run();
    void serviceChannel(const std::shared_ptr<Channel>& channel);
    void serviceListener(std::uint64_t id, const std::shared_ptr<Listener>& listener);
    void finishChannel(const std::shared_ptr<Channel>& channel, int reason);
    void finishListener(const std::shared_ptr<Listener>& listener);
    void processCloseRequests();
    void processResumeRequests();
    // Hands over the frames already read, while reading is not paused;
    // false once paused (the channel is then out of the epoll set).
    bool deliverFrames(const std::shared_ptr<Channel>& channel);
    void checkDeadlines();
    int epollTimeoutMs();
    void closeEverything();

    int epfd_ = -1;
    int wakefd_ = -1;
    std::uint64_t clockObserver_ = 0;
    std::uint64_t nextId_ = 1;
    std::vector<std::uint64_t> closeRequests_;
    std::vector<std::uint64_t> resumeRequests_;
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
};

} // namespace ipc::detail
