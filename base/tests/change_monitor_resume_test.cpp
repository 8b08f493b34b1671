// Saved positions of change monitors: the saved-state text (read back by
// Python's json module), the refusals to resume or replay (inotify keeps no
// history), and the kernel's event queue overflowing.
#include "base/change_monitor.h"

#include "platform/volumes/tests/volume_test_support.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = kestrune::filesystem::v1;

// Named, so that its helpers do not meet those of other tests of a unity build.
namespace change_resume_test {

using kt_volumes_test::temp_folder;

constexpr auto deadline = std::chrono::seconds(30);

std::string python()
{
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Everything a monitor delivered.
struct gathered {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<fs::change_notification> seen;

    fs::change_callback callback()
    {
        return [this](fs::change_batch&& batch) {
            std::lock_guard lock(mutex);
            for (auto& n : batch) seen.push_back(std::move(n));
            changed.notify_all();
        };
    }
    bool wait_for(const std::function<bool(const fs::change_notification&)>& match)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] {
            for (const auto& n : seen)
                if (match(n)) return true;
            return false;
        });
    }
};

struct start_result {
    std::error_code ec;
    fs::change_registration registration;
};

start_result start_from(const std::string& root, const std::string& saved_text, int flags, gathered& g)
{
    start_result out;
    auto saved = fs::load_platform_state(saved_text, flags);
    out.registration = fs::start_platform_monitor(fs::path(root), {saved.get(), 0, 62, 0}, g.callback(), out.ec);
    return out;
}

void end(fs::change_registration& registration)
{
    std::error_code ec;
    if (!registration.empty()) fs::remove_change_registration(registration, ec);
}

TEST(PlatformErrorCategory, NamesItsCodes)
{
    const auto& category = fs::platform_error_category();
    EXPECT_STREQ(category.name(), "Platform filesystem monitor");
    const std::vector<std::pair<int, std::string>> messages = {
        {0, ""},
        {1, "Could not convert path to native type."},
        {2, "Could not create filesystem event monitor."},
        {3, "Could not start filesystem event monitor."},
        {4, "Could not restore filesystem event monitor."},
        {5, "Could not replay filesystem event monitor as the event stream is in the past."},
        {6, "Unsupported filesystem event monitor option."},
        {7, "Unknown filesystem event monitor error"},
        {-1, "Unknown filesystem event monitor error"},
    };
    for (const auto& [code, text] : messages) EXPECT_EQ(category.message(code), text) << code;
    EXPECT_EQ(std::error_code(fs::platform_errc::restore_monitor), std::error_code(4, category));
}

// The text of a loaded state comes back from serialize; Python's json reads
// it as a compact object of exactly the two members.
TEST(SavedChangeState, SerializesAsCompactJsonWithUuidAndEventId)
{
    const std::string uuid = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
    auto state = fs::load_platform_state(R"({ "evid" : 1234567890123, "uuid" : ")" + uuid + R"(" })", 0);
    EXPECT_EQ(state->event_id(), 1234567890123u);
    const std::string text = state->serialize();
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    velmora_test::ScratchDir dir("saved-state");
    std::ofstream(dir.file("state.json")) << text;
    const auto r = velmora_test::run_command(
        dir, python() + " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                        "assert sorted(d) == [\"evid\", \"uuid\"], d; print(d[\"uuid\"], d[\"evid\"])' " +
                 velmora_test::shell_quote(dir.file("state.json")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, uuid + " 1234567890123\n");
    EXPECT_EQ(state->serialize(77), R"({"evid":77,"uuid":")" + uuid + R"("})");

    // No text for id 0, nor for a state without UUID.
    EXPECT_EQ(state->serialize(0), "");
    EXPECT_EQ(fs::load_platform_state(R"({"evid":5})", 0)->serialize(), "");
    EXPECT_EQ(fs::load_platform_state("", 0)->serialize(), "");
    // A UUID that is not ASCII is not taken; one that is not a UUID is
    // kept as text.
    EXPECT_EQ(fs::load_platform_state("{\"uuid\":\"\xC3\xA9\",\"evid\":5}", 0)->serialize(), "");
    EXPECT_EQ(fs::load_platform_state(R"({"uuid":"not-a-uuid","evid":5})", 0)->serialize(),
              R"({"evid":5,"uuid":"not-a-uuid"})");
}

TEST(SavedChangeState, MalformedTextRaisesTheJsonLibrarysErrors)
{
    EXPECT_THROW(fs::load_platform_state("{\"uuid\":", 0), nlohmann::json::parse_error);
    EXPECT_THROW(fs::load_platform_state("not json", 0), nlohmann::json::parse_error);
    EXPECT_THROW(fs::load_platform_state(R"({"uuid":5})", 0), nlohmann::json::type_error);
    EXPECT_THROW(fs::load_platform_state(R"({"evid":"5"})", 0), nlohmann::json::type_error);
    // Other JSON values hold no position.
    EXPECT_EQ(fs::load_platform_state("[1,2]", 0)->serialize(), "");
    EXPECT_EQ(fs::load_platform_state("null", 0)->event_id(), ~std::uint64_t{0});
}

// inotify keeps no history: every saved position with a UUID is refused,
// whoever saved it, and so is every replay; positions without a UUID
// start from now.
TEST(SavedChangeState, ResumeAndReplayAreRefusedAndOtherStatesStartFromNow)
{
    temp_folder dir;
    ASSERT_FALSE(dir.path().empty());
    struct refusal {
        const char* name;
        std::string text;
        int flags;
        int code; // 0: starts
    };
    const std::string other = R"({"uuid":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","evid":42})";
    const std::vector<refusal> cases = {
        {"another stream's position", other, 0, 4},
        {"an earlier process's position with id 0", R"({"uuid":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","evid":0})",
         0, 4},
        {"a position and a replay", other, fs::load_state_replay, 4},
        {"a replay without UUID", R"({"evid":42})", fs::load_state_replay, 5},
        {"a replay from id 0", R"({"evid":0})", fs::load_state_replay, 5},
        {"no text", "", 0, 0},
        {"no text, replay asked", "", fs::load_state_replay, 0},
        {"an id without UUID", R"({"evid":42})", 0, 0},
        {"a replay without an id", R"({})", fs::load_state_replay, 0},
        {"a UUID that does not parse", R"({"uuid":"nonsense","evid":42})", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gathered g;
        auto r = start_from(dir.path(), c.text, c.flags, g);
        if (c.code != 0) {
            EXPECT_EQ(r.ec, std::error_code(c.code, fs::platform_error_category()));
            EXPECT_EQ(r.ec.message(), fs::platform_error_category().message(c.code));
            EXPECT_TRUE(r.registration.empty());
            continue;
        }
        ASSERT_FALSE(r.ec) << r.ec.message();
        ASSERT_FALSE(r.registration.empty());
        // Live from now: a change made after the start is delivered.
        const std::string file = dir / (std::string("f") + std::to_string(&c - cases.data()));
        std::ofstream(file) << "x";
        EXPECT_TRUE(g.wait_for([&](const fs::change_notification& n) { return n.item_path.native().bytes() == file; }));
        end(r.registration);
    }
}

// A position this very process saved cannot be resumed either: the events
// between the end of one monitor and the start of the next are gone.
TEST(SavedChangeState, APositionOfThisProcessIsRefusedToo)
{
    temp_folder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string uuid = fs::event_stream_uuid(fs::path(dir.path()));
    if (uuid.empty()) GTEST_SKIP() << "the temporary folder's file system has no UUID";
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-8[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << uuid;
    // The same stream for every folder of the file system, in this process.
    EXPECT_EQ(fs::event_stream_uuid(fs::path(dir / ".")), uuid);

    gathered g;
    auto first = start_from(dir.path(), "", 0, g);
    ASSERT_FALSE(first.ec) << first.ec.message();
    const std::string file = dir / "one";
    std::ofstream(file) << "x";
    ASSERT_TRUE(g.wait_for([&](const fs::change_notification& n) { return n.item_path.native().bytes() == file; }));
    fs::detail::wait_for_deliveries();
    const std::uint64_t id = first.registration.state->event_id();
    const std::string saved = first.registration.state->serialize();
    EXPECT_EQ(saved, nlohmann::json({{"uuid", uuid}, {"evid", id}}).dump());
    end(first.registration);

    gathered again;
    auto second = start_from(dir.path(), saved, 0, again);
    EXPECT_EQ(second.ec, std::error_code(fs::platform_errc::restore_monitor));
    EXPECT_EQ(second.ec.message(), "Could not restore filesystem event monitor.");
    EXPECT_TRUE(second.registration.empty());
    auto replay = start_from(dir.path(), saved, fs::load_state_replay, again);
    EXPECT_EQ(replay.ec, std::error_code(fs::platform_errc::restore_monitor));
}

TEST(SavedChangeState, AFileSystemWithoutUuidGivesNoSavedText)
{
    // tmpfs has no UUID.
    velmora_test::ScratchDir probe("shm-probe");
    std::string shm = "/dev/shm";
    struct stat st {};
    if (::stat(shm.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) GTEST_SKIP() << "no /dev/shm";
    std::string folder = shm + "/velmora-change-XXXXXX";
    if (!::mkdtemp(folder.data())) GTEST_SKIP() << "cannot make a folder in /dev/shm";
    const auto type = velmora_test::run_command(probe, "stat -f -c %T " + velmora_test::shell_quote(folder));
    if (type.out != "tmpfs\n") {
        ::rmdir(folder.c_str());
        GTEST_SKIP() << "/dev/shm is " << type.out;
    }
    EXPECT_EQ(fs::event_stream_uuid(fs::path(folder)), "");
    gathered g;
    auto r = start_from(folder, "", 0, g);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.registration.state->serialize(), "");
    EXPECT_EQ(r.registration.state->serialize(5), "");
    end(r.registration);
    ::rmdir(folder.c_str());
}

// More events than the kernel queues: one must-rescan notification, and the
// monitor stops.
TEST(ChangeMonitorOverflow, ABurstBeyondTheKernelQueueGivesOneRescanAndStops)
{
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limit_file >> limit) || limit <= 0) GTEST_SKIP() << "cannot read the inotify queue limit";
    if (limit > 200000) GTEST_SKIP() << "the inotify queue holds " << limit << " events: too many for a quick burst";
    temp_folder dir;
    ASSERT_FALSE(dir.path().empty());
    gathered g;
    auto r = start_from(dir.path(), "", 0, g);
    ASSERT_FALSE(r.ec) << r.ec.message();

    // The monitor thread is held while the burst is made: the kernel's
    // queue fills and overflows. Each new file is two events (created,
    // closed after writing).
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> holding;
    std::thread holder([&] {
        fs::detail::perform_on_monitor_thread([&] {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();
    const long files = limit / 2 + 1000;
    for (long i = 0; i < files; ++i) {
        const std::string name = dir / ("b" + std::to_string(i));
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    release.set_value();
    holder.join();

    const auto rescan = [&](const fs::change_notification& n) {
        return (n.change_flags & fs::change_rescan) != 0;
    };
    ASSERT_TRUE(g.wait_for(rescan));
    // Stopped: later changes are not read.
    std::ofstream(dir / "after") << "x";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::detail::wait_for_deliveries();
    {
        std::lock_guard lock(g.mutex);
        std::size_t rescans = 0;
        for (const auto& n : g.seen) {
            if (rescan(n)) {
                ++rescans;
                EXPECT_EQ(n.change_flags, fs::change_stopped | fs::change_rescan);
                EXPECT_EQ(n.item_path.native().bytes(), dir.path());
                EXPECT_EQ(n.item_kind, fs::item_directory);
            }
            EXPECT_NE(n.item_path.native().bytes(), dir / "after");
        }
        EXPECT_EQ(rescans, 1u);
        EXPECT_TRUE(rescan(g.seen.back()));
    }
    end(r.registration);
}

} // namespace change_resume_test
