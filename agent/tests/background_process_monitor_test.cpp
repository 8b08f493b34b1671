// The background process monitor over a folder laid out like /proc: a
// process is a numbered folder with its "comm", and it ends when the folder
// goes. Notes are taken from the test's own main queue; the user's idle
// state comes from the idle notifications on the test's centre.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/background_process_monitor.h"
#include "testing/folder_opens.h"
#include "base/system_idle.h"
#include "platform/foundation/queue.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using vigilor::VLBackgroundProcessMonitor;

// A main queue the test drains on its own thread.
class TestQueue : public ns::Queue {
public:
    void async(std::function<void()> block) override
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    void drain()
    {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(blocks_);
        }
        for (auto& b : now) b();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> blocks_;
};

class BackgroundProcessMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {vigilor::kVLWorkspaceDidLaunchApplicationNotification,
                                 vigilor::kVLWorkspaceDidTerminateApplicationNotification})
            tokens_.push_back(center_.addObserver(name, nullptr, nullptr, [this](const ns::Notification& n) {
                const bool launched = n.name() == vigilor::kVLWorkspaceDidLaunchApplicationNotification;
                notes_.push_back((launched ? "launch " : "died ") +
                                 n.userInfo().string(vigilor::kVLApplicationPathKey).value_or("?"));
            }));
    }
    void TearDown() override
    {
        monitor_.reset();
        for (const auto& t : tokens_) center_.removeObserver(t);
    }

    std::shared_ptr<VLBackgroundProcessMonitor> make(bool idle)
    {
        VLBackgroundProcessMonitor::Environment env;
        env.procRoot = proc_.path();
        env.period = 20ms;
        env.center = &center_;
        env.mainQueue = &queue_;
        env.userIdleNow = [idle] { return idle; };
        monitor_ = VLBackgroundProcessMonitor::create(env);
        return monitor_;
    }
    void startProcess(int pid, const std::string& name)
    {
        ::mkdir(proc_.file(std::to_string(pid)).c_str(), 0755);
        velmora_test::writeFile(proc_.file(std::to_string(pid) + "/comm"), name + "\n");
    }
    void endProcess(int pid) { std::filesystem::remove_all(proc_.file(std::to_string(pid))); }

    // Drains the main queue until the notes are `wanted`, at most limit.
    bool notesBecome(const std::vector<std::string>& wanted, std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            queue_.drain();
            if (notes_ == wanted) return true;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    // Lets the monitor run for a while, draining the queue.
    void runFor(std::chrono::milliseconds span)
    {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            queue_.drain();
            std::this_thread::sleep_for(5ms);
        }
        queue_.drain();
    }
    bool threadEnds(std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (monitor_->threadRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return !monitor_->threadRunning();
    }

    velmora_test::ScratchDir proc_{"bgproc"};
    ns::NotificationCenter center_;
    TestQueue queue_;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    std::vector<std::string> notes_;
    std::shared_ptr<VLBackgroundProcessMonitor> monitor_;
};

TEST_F(BackgroundProcessMonitor, ARunningProcessIsOneLaunchAndItsEndOneDeath)
{
    startProcess(120, "vlbackupd");
    startProcess(121, "other");
    auto monitor = make(true);
    monitor->watchForProcesses({"vlbackupd", "notrunning"});
    EXPECT_TRUE(monitor->threadRunning());
    ASSERT_TRUE(notesBecome({"launch vlbackupd"}));
    // Many rounds later, still the one note.
    const std::size_t rounds = monitor->rounds();
    runFor(150ms);
    EXPECT_GT(monitor->rounds(), rounds + 2);
    EXPECT_EQ(notes_, std::vector<std::string>{"launch vlbackupd"});
    // A second process of the name changes nothing; the last one's end is the death.
    startProcess(130, "vlbackupd");
    runFor(60ms);
    endProcess(120);
    runFor(60ms);
    EXPECT_EQ(notes_, std::vector<std::string>{"launch vlbackupd"});
    endProcess(130);
    EXPECT_TRUE(notesBecome({"launch vlbackupd", "died vlbackupd"}));
    // A name added to a running monitor is watched by the same thread.
    monitor->watchForProcess("other");
    EXPECT_TRUE(notesBecome({"launch vlbackupd", "died vlbackupd", "launch other"}));
}

// However many names are watched, a round looks through the processes
// once (the kernel's count of listings of the folder).
TEST_F(BackgroundProcessMonitor, ARoundLooksThroughTheProcessesOnceForAllNames)
{
    startProcess(140, "vlbackupd");
    startProcess(141, "imager");
    velmora_test::FolderOpens opens(proc_.path());
    ASSERT_TRUE(opens.ok());
    auto monitor = make(true);
    monitor->watchForProcesses({"vlbackupd", "imager", "notrunning", "another", "athird"});
    // The names in their order (the watched set's).
    ASSERT_TRUE(notesBecome({"launch imager", "launch vlbackupd"}));
    runFor(100ms);
    // A round counts itself before it looks.
    const std::size_t listings = opens.listings();
    const std::size_t rounds = monitor->rounds();
    ASSERT_GT(listings, 0u);
    EXPECT_LE(listings, rounds) << "listings per round: " << double(listings) / double(rounds);
}

TEST_F(BackgroundProcessMonitor, NothingIsReadWhileTheUserIsActive)
{
    startProcess(200, "vlbackupd");
    auto monitor = make(false);
    monitor->watchForProcesses({"vlbackupd"});
    runFor(150ms);
    EXPECT_EQ(monitor->rounds(), 0u);
    EXPECT_TRUE(notes_.empty());
    center_.post(KTSystemDidIdleNotification);
    ASSERT_TRUE(notesBecome({"launch vlbackupd"}));
    center_.post(KTSystemDidActivateNotification);
    runFor(40ms);
    const std::size_t rounds = monitor->rounds();
    // The process ends while the user works: told once the user is idle again.
    endProcess(200);
    runFor(150ms);
    EXPECT_EQ(monitor->rounds(), rounds);
    EXPECT_EQ(notes_, std::vector<std::string>{"launch vlbackupd"});
    center_.post(KTSystemDidIdleNotification);
    EXPECT_TRUE(notesBecome({"launch vlbackupd", "died vlbackupd"}));
}

TEST_F(BackgroundProcessMonitor, TheThreadEndsWhenNoNameIsLeftAndANewOneForgetsWhatItSaw)
{
    startProcess(300, "vlbackupd");
    auto monitor = make(true);
    // No names: no thread.
    monitor->watchForProcesses({});
    EXPECT_FALSE(monitor->threadRunning());
    monitor->watchForProcesses({"vlbackupd"});
    ASSERT_TRUE(notesBecome({"launch vlbackupd"}));
    // A name taken away while seen running gets no death.
    monitor->stopWatchingForProcesses({"vlbackupd"});
    EXPECT_TRUE(threadEnds());
    endProcess(300);
    runFor(60ms);
    EXPECT_EQ(notes_, std::vector<std::string>{"launch vlbackupd"});
    // Stopping while the user works ends the thread as well.
    startProcess(301, "vlbackupd");
    monitor->watchForProcess("vlbackupd");
    EXPECT_TRUE(monitor->threadRunning());
    ASSERT_TRUE(notesBecome({"launch vlbackupd", "launch vlbackupd"}));
    center_.post(KTSystemDidActivateNotification);
    monitor->stopWatchingForProcess("vlbackupd");
    EXPECT_TRUE(threadEnds());
}

} // namespace
