// Test support for the task framework: a scripted daemon channel, a task
// that sends one command through it (also one on a list of paths), and a
// recorder of a task's or a controller's notifications.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "tasks/task.h"
#include "platform/foundation/user_defaults.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace vltest {

// Stands in for the helper proxy: hands out serials (or -1 when refusing)
// and records what tasks asked of the daemon.
class FakeDaemon : public VLTaskDaemon {
public:
    struct Start {
        std::string selector;
        ns::Dict request;
        std::weak_ptr<VLUiDelegate> delegate;
    };
    std::int32_t startCommand(const std::string& selector, const ns::Dict& request,
                              std::shared_ptr<VLUiDelegate> delegate) override
    {
        starts.push_back({selector, request, delegate});
        if (refuse) return -1;
        return nextSerial++;
    }
    void abortAsyncCommand(const ns::Dict& request) override { aborts.push_back(request); }
    void respondToPrompt(const ns::Dict& request) override { answers.push_back(request); }

    bool refuse = false;
    std::int32_t nextSerial = 1;
    std::vector<Start> starts;
    std::vector<ns::Dict> aborts;
    std::vector<ns::Dict> answers;
};

// A task whose start sends one command through the channel; it can be told
// to throw from start.
class CommandTask : public VLTask {
public:
    std::string className() const override { return "CommandTask"; }
    // A task told to run once stays queued after its end without running
    // again (as a finished operation that waits for the user).
    bool canRun() const override { return !(runsOnce && ran) && VLTask::canRun(); }
    bool start() override
    {
        ran = true;
        if (throwInStart) throw std::runtime_error("start failed");
        setCid(VLTaskDaemonChannel()->startCommand("startTestTool:", ns::Dict{{"tool", "scripted"}},
                                                   shared_from_this()));
        return cid() != -1;
    }
    void markTerminateWhenFinished() { setFlags(vltask::kTerminateWhenFinished); }
    void clearMaySuspend() { setFlags(0, vltask::kMaySuspend); }
    void markLowImpact() { setFlags(vltask::kLowImpact); }
    bool throwInStart = false;
    bool runsOnce = false;
    bool ran = false;

protected:
    friend class VLTask;
    CommandTask() = default;
    explicit CommandTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
};

// A command task on a list of paths.
class PathTask : public CommandTask {
public:
    std::string className() const override { return "PathTask"; }

protected:
    friend class VLTask;
    explicit PathTask(std::vector<std::string> paths) { setPaths(std::move(paths)); }
};

// Records the names (and user info) of the notifications posted with one
// object, in order.
class Recorder {
public:
    explicit Recorder(const void* object)
    {
        token_ = ns::NotificationCenter::defaultCenter().addObserver(
            "", object, nullptr, [this](const ns::Notification& n) {
                names.push_back(n.name());
                infos.push_back(n.userInfo());
            });
    }
    ~Recorder() { ns::NotificationCenter::defaultCenter().removeObserver(token_); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    void clear()
    {
        names.clear();
        infos.clear();
    }
    std::vector<std::string> without(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const auto& n : names)
            if (n != name) out.push_back(n);
        return out;
    }
    std::vector<std::string> names;
    std::vector<ns::Dict> infos;

private:
    ns::NotificationCenter::ObserverToken token_;
};

inline const void* objectOf(const std::shared_ptr<VLTask>& task) { return task.get(); }

// Calls onMessage with the user info of each message ("VLTaskMessage") the
// task posts, until the token is removed.
inline ns::NotificationCenter::ObserverToken watchMessages(const std::shared_ptr<VLTask>& task,
                                                          std::function<void(const ns::Dict& info)> onMessage)
{
    return ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskMessageNotification, task.get(), nullptr,
        [onMessage = std::move(onMessage)](const ns::Notification& n) { onMessage(n.userInfo()); });
}

inline bool runMainUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return velmora_test::runLoopUntil(*ns::RunLoop::main(), condition, limit);
}
inline void runMainFor(std::chrono::milliseconds span) { velmora_test::runLoopFor(*ns::RunLoop::main(), span); }

// Puts a fake daemon in place for each test and restores the real channel.
class TaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon = std::make_shared<FakeDaemon>();
        VLSetTaskDaemonChannel(daemon);
        // Never the user's own settings.
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.tasks", defaultsDir_.path()));
        VLTask::setStopTimeout(std::chrono::seconds(30));
        VLTask::setKillTimeout(std::chrono::seconds(30));
    }
    void TearDown() override
    {
        VLSetTaskDaemonChannel(nullptr);
        VLTask::setPersistenceDefaults(nullptr);
        VLTask::setStopTimeout(std::chrono::seconds(30));
        VLTask::setKillTimeout(std::chrono::seconds(10));
        runMainFor(std::chrono::milliseconds(0));
    }
    std::shared_ptr<FakeDaemon> daemon;

private:
    velmora_test::ScratchDir defaultsDir_{"task-defaults"};
};

} // namespace vltest
