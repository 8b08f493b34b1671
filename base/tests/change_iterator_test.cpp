// The change iterator on trees made by the tests: what it collects under
// each option, its filters, its end, and a folder its user cannot read.
#include "base/change_iterator.h"

#include "platform/volumes/tests/volume_test_support.h"
#include "testing/run_as_user.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace fs = kestrune::filesystem::v1;

// Named, so that its helpers do not meet those of other tests of a unity build.
namespace change_iterator_test {

using kt_volumes_test::temp_folder;

constexpr auto deadline = std::chrono::seconds(30);

// Wakes the test whenever the iterator took something in.
struct wakeup {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::atomic<int> empty_registrations{0};

    std::function<void(const fs::change_registration&)> callback()
    {
        return [this](const fs::change_registration& r) {
            if (r.empty()) ++empty_registrations;
            std::lock_guard lock(mutex);
            ++calls;
            cv.notify_all();
        };
    }
};

struct watched_tree {
    temp_folder dir;
    std::string root = dir / "tree";
    wakeup woken;
    std::set<std::string> drained;

    watched_tree() { ::mkdir(root.c_str(), 0755); }
    std::string at(const std::string& rel) const { return root + "/" + rel; }

    fs::change_iterator start(fs::directory_options options, std::vector<fs::change_filter> filters = {})
    {
        std::error_code ec;
        fs::change_iterator it(fs::path(root), options,
                               fs::change_iterator_config{woken.callback(), std::move(filters), 0, {}}, ec);
        EXPECT_FALSE(ec) << ec.message();
        return it;
    }

    // Drains into `drained` until it holds `item` (or the iterator is
    // finished, or the deadline passes).
    bool wait_for(fs::change_iterator& it, const std::string& item)
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            for (const auto& p : it.pending_paths()) drained.insert(p.native().bytes());
            if (drained.count(item)) return true;
            std::unique_lock lock(woken.mutex);
            if (it.finished() || woken.cv.wait_until(lock, until) == std::cv_status::timeout) {
                lock.unlock();
                for (const auto& p : it.pending_paths()) drained.insert(p.native().bytes());
                return drained.count(item) > 0;
            }
        }
    }
};

void write(const std::string& file, const std::string& text, std::ios::openmode mode = std::ios::trunc)
{
    std::ofstream(file, std::ios::binary | std::ios::out | mode) << text;
}

// A marker written last: once it is drained, every earlier change has been
// taken in (one monitor delivers in order).
constexpr char marker[] = "zz-marker";

TEST(ChangeIterator, CollectsWhatItsOptionsAskFor)
{
    struct option_case {
        const char* name;
        fs::directory_options options;
        bool created, renamed, modified;
    };
    const option_case cases[] = {
        {"created and renamed", fs::change_iterator_created, true, true, false},
        {"modified", fs::change_iterator_modified, false, false, true},
        {"both", fs::change_iterator_created | fs::change_iterator_modified, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watched_tree t;
        write(t.at("existing"), "e");
        write(t.at("old-name"), "o");
        write(t.at("doomed"), "d");
        write(t.at("chmodded"), "c");
        auto it = t.start(c.options);
        EXPECT_FALSE(it.at_end());
        EXPECT_TRUE(it->path().empty());
        // Created without being written (a file opened for writing counts
        // as written when it is closed).
        ASSERT_EQ(::symlink("existing", t.at("new").c_str()), 0);
        ::rename(t.at("old-name").c_str(), t.at("new-name").c_str());
        write(t.at("existing"), "more", std::ios::app);  // modified
        ::unlink(t.at("doomed").c_str());                // removed only: never collected
        ::chmod(t.at("chmodded").c_str(), 0600);         // attributes only: never collected
        // The marker is caught by either option: created, and written.
        write(t.at(marker), "m");
        ASSERT_TRUE(t.wait_for(it, t.at(marker)));
        EXPECT_EQ(t.drained.count(t.at("new")), c.created ? 1u : 0u);
        EXPECT_EQ(t.drained.count(t.at("new-name")), c.renamed ? 1u : 0u);
        EXPECT_EQ(t.drained.count(t.at("old-name")), 0u);
        EXPECT_EQ(t.drained.count(t.at("existing")), c.modified ? 1u : 0u);
        EXPECT_EQ(t.drained.count(t.at("doomed")), 0u);
        EXPECT_EQ(t.drained.count(t.at("chmodded")), 0u);
        EXPECT_FALSE(it.finished());
    }
}

TEST(ChangeIterator, RepeatedChangesOfOnePathArePendingOnceAndIncrementTakesThem)
{
    watched_tree t;
    auto it = t.start(fs::change_iterator_modified | fs::change_iterator_created);
    // Made while the monitor thread is held: one read, one batch.
    fs::detail::perform_on_monitor_thread([&] {
        for (int i = 0; i < 20; ++i) write(t.at("busy"), std::to_string(i), std::ios::app);
        write(t.at("quiet"), "q");
    });
    {
        std::unique_lock lock(t.woken.mutex);
        ASSERT_TRUE(t.woken.cv.wait_for(lock, deadline, [&] { return t.woken.calls >= 1; }));
    }
    fs::detail::wait_for_deliveries();
    std::multiset<std::string> taken;
    for (;;) {
        std::error_code ec;
        it.increment(ec);
        EXPECT_FALSE(ec);
        if (it->path().empty()) break;
        taken.insert(it->path().native().bytes());
    }
    EXPECT_EQ(taken, (std::multiset<std::string>{t.at("busy"), t.at("quiet")}));
    // Nothing left: the current entry is empty, and the iterator runs on.
    EXPECT_TRUE(it->path().empty());
    EXPECT_FALSE(it.at_end());
}

bool name_starts_with_keep(const fs::change_notification& n)
{
    return n.item_path.filename().native().bytes().rfind("keep", 0) == 0;
}

TEST(ChangeIterator, FiltersRunInOrderAndNullEntriesArePassedOver)
{
    watched_tree t;
    auto it = t.start(fs::change_iterator_created, {nullptr, fs::change_is_file, name_starts_with_keep});
    ::mkdir(t.at("keep-folder").c_str(), 0755); // not a file
    write(t.at("keep-file"), "k");
    write(t.at("other-file"), "o");
    write(t.at("keep-last"), "l");
    ASSERT_TRUE(t.wait_for(it, t.at("keep-last")));
    EXPECT_EQ(t.drained, (std::set<std::string>{t.at("keep-file"), t.at("keep-last")}));
}

TEST(ChangeIterator, ExistsFilterDropsItemsGoneBeforeDelivery)
{
    // Held back for a moment, so that the short-lived item is gone when its
    // creation is looked at.
    watched_tree t;
    std::error_code ec;
    fs::change_iterator it(fs::path(t.root), fs::change_iterator_created,
                           fs::change_iterator_config{t.woken.callback(), {fs::change_item_exists}, 0, {}}, ec);
    ASSERT_FALSE(ec);
    fs::detail::perform_on_monitor_thread([&] {
        write(t.at("brief"), "b");
        ::unlink(t.at("brief").c_str());
        write(t.at("stays"), "s");
    });
    ASSERT_TRUE(t.wait_for(it, t.at("stays")));
    EXPECT_EQ(t.drained.count(t.at("brief")), 0u);
}

TEST(ChangeIterator, TheMonitorsEndFinishesItAndEndsTheRegistration)
{
    watched_tree t;
    auto it = t.start(fs::change_iterator_created);
    EXPECT_FALSE(it.registration().empty());
    write(t.at("before"), "b");
    {
        // Wait until it is pending, without draining it.
        std::unique_lock lock(t.woken.mutex);
        ASSERT_TRUE(t.woken.cv.wait_for(lock, deadline, [&] { return t.woken.calls >= 1; }));
    }
    // The root goes away: the monitor ends.
    const std::string moved = t.dir / "moved";
    ASSERT_EQ(::rename(t.root.c_str(), moved.c_str()), 0);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!it.finished() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(it.finished());
    fs::detail::wait_for_deliveries();
    EXPECT_TRUE(it.registration().empty());
    EXPECT_GE(t.woken.empty_registrations.load(), 1);
    // What was collected before stays; the end comes once it is drained.
    EXPECT_FALSE(it.at_end());
    const auto rest = it.pending_paths();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].native().bytes(), t.root + "/before");
    EXPECT_TRUE(it.at_end());
    EXPECT_TRUE(it == fs::change_iterator());
    // Changes after the end are not collected.
    write(moved + "/after", "a");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::detail::wait_for_deliveries();
    EXPECT_TRUE(it.pending_paths().empty());
}

TEST(ChangeIterator, LastCopyEndsTheMonitor)
{
    watched_tree t;
    const std::size_t before = fs::detail::run_loop_registry::instance().size();
    {
        auto it = t.start(fs::change_iterator_created);
        auto copy = it;
        EXPECT_TRUE(copy == it);
        EXPECT_EQ(fs::detail::run_loop_registry::instance().size(), before + 1);
        it = fs::change_iterator();
        EXPECT_EQ(fs::detail::run_loop_registry::instance().size(), before + 1);
    }
    EXPECT_EQ(fs::detail::run_loop_registry::instance().size(), before);
}

TEST(ChangeIterator, RefusesOptionsWithoutAKindOfChangeAndBadStarts)
{
    watched_tree t;
    struct bad_case {
        const char* name;
        std::string root;
        fs::directory_options options;
        std::int64_t latency;
        std::string saved;
        std::error_code expected;
    };
    const std::error_code invalid(EINVAL, std::system_category());
    const bad_case cases[] = {
        {"no options", t.root, fs::directory_options::none, 0, "", invalid},
        {"only skip_permission_denied", t.root, fs::directory_options::skip_permission_denied, 0, "", invalid},
        {"negative latency", t.root, fs::change_iterator_created, -1, "", invalid},
        {"empty root", "", fs::change_iterator_created, 0, "", invalid},
        {"missing root", t.at("missing"), fs::change_iterator_created, 0, "",
         std::error_code(ENOENT, std::system_category())},
        {"a saved position", t.root, fs::change_iterator_created, 0,
         R"({"uuid":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","evid":9})",
         std::error_code(fs::platform_errc::restore_monitor)},
        {"saved text that is not JSON", t.root, fs::change_iterator_created, 0, "{",
         std::error_code(fs::platform_errc::restore_monitor)},
    };
    const std::size_t before = fs::detail::run_loop_registry::instance().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::change_iterator it(fs::path(c.root), c.options, fs::change_iterator_config{{}, {}, c.latency, c.saved},
                               ec);
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_TRUE(it.at_end());
        EXPECT_TRUE(it.finished());
        EXPECT_TRUE(it.pending_paths().empty());
        EXPECT_EQ(fs::detail::run_loop_registry::instance().size(), before);
    }
    // A saved text without UUID starts from now.
    std::error_code ec;
    fs::change_iterator it(fs::path(t.root), fs::change_iterator_created,
                           fs::change_iterator_config{{}, {}, 0, R"({"evid":9})"}, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(it.at_end());
}

// A root its user cannot read: EACCES, or with skip_permission_denied an
// iterator that is finished at once. Run as "nobody" (root reads anything).
TEST(ChangeIterator, UnreadableRootIsSkippedWithSkipPermissionDenied)
{
    velmora_test::FolderForUser reach("change-iterator", velmora_test::kNobody, velmora_test::kNobody);
    if (!reach.why().empty()) GTEST_SKIP() << reach.why();
    const std::string probe = reach.program(VELMORA_CHANGE_ITERATOR_PROBE);
    if (!reach.why().empty()) GTEST_SKIP() << reach.why();
    const std::string locked = reach.path() + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0); // root's own, closed to others
    const std::string open = reach.path() + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ::chmod(open.c_str(), 0777);
    struct as_user_case {
        const char* name;
        std::string folder;
        const char* mode;
        std::string expected;
    };
    const std::string system = std::system_category().name();
    const as_user_case cases[] = {
        {"unreadable, no skip", locked, "noskip", std::to_string(EACCES) + " " + system + " 1 1\n"},
        {"unreadable, skipped", locked, "skip", "0 " + system + " 1 1\n"},
        {"readable", open, "skip", "0 " + system + " 0 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = velmora_test::runAsUser(velmora_test::kNobody, velmora_test::kNobody, velmora_test::Drop::allIds,
                                         {probe, c.folder, c.mode});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

} // namespace change_iterator_test
