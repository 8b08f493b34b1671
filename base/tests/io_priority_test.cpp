#include "base/io_priority.h"

#include "base/tests/command_output.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

using kt_test::command_output;

// util-linux's ionice reads and sets one thread's priority by its id: the
// oracle of the packed values. Each case runs on a thread of its own so that
// the test process keeps its priority.
std::string ionice_of(pid_t tid)
{
    std::string out = command_output("ionice -p " + std::to_string(tid) + " 2>&1");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

template <class Fn>
void on_own_thread(Fn fn)
{
    std::thread t([&] { fn(static_cast<pid_t>(::syscall(SYS_gettid))); });
    t.join();
}

struct named_priority {
    KT::io_priority priority;
    const char* ionice;
};

TEST(IoPriority, TheNamedPrioritiesAreWhatIoniceReads)
{
    const named_priority cases[] = {
        {KT::io_priority::important, "best-effort: prio 0"},
        {KT::io_priority::standard, "best-effort: prio 4"},
        {KT::io_priority::throttled, "idle"},
    };
    for (const auto& c : cases) {
        on_own_thread([&](pid_t tid) {
            ASSERT_TRUE(KT::set_io_priority(c.priority)) << c.ionice;
            EXPECT_EQ(ionice_of(tid), c.ionice);
            KT::io_priority read = KT::io_priority::important;
            ASSERT_TRUE(KT::get_io_priority(read));
            EXPECT_EQ(read, c.priority) << c.ionice;
        });
    }
}

struct packed_case {
    KT::io_class klass;
    int level;
    const char* ionice_options;  // what sets the same with ionice
    const char* ionice;          // what ionice then reads
    KT::io_priority named;       // what get_io_priority makes of it
};

TEST(IoPriority, PackedValuesMatchTheKernelsInBothDirections)
{
    const packed_case cases[] = {
        {KT::io_class::best_effort, 0, "-c2 -n0", "best-effort: prio 0", KT::io_priority::important},
        {KT::io_class::best_effort, 3, "-c2 -n3", "best-effort: prio 3", KT::io_priority::important},
        {KT::io_class::best_effort, 4, "-c2 -n4", "best-effort: prio 4", KT::io_priority::standard},
        {KT::io_class::best_effort, 7, "-c2 -n7", "best-effort: prio 7", KT::io_priority::standard},
        {KT::io_class::idle, 0, "-c3", "idle", KT::io_priority::throttled},
    };
    for (const auto& c : cases) {
        // Ours set, ionice reads.
        on_own_thread([&](pid_t tid) {
            ASSERT_TRUE(KT::set_io_priority_value(KT::io_priority_value(c.klass, c.level))) << c.ionice;
            EXPECT_EQ(ionice_of(tid), c.ionice);
        });
        // ionice sets, ours reads.
        on_own_thread([&](pid_t tid) {
            int status = 0;
            (void)command_output(std::string("ionice ") + c.ionice_options + " -p " + std::to_string(tid), &status);
            ASSERT_EQ(status, 0) << c.ionice_options;
            int value = -1;
            ASSERT_TRUE(KT::get_io_priority_value(value));
            EXPECT_EQ(KT::io_priority_class(value), c.klass) << c.ionice;
            // The idle class has no levels: ionice leaves whatever level it
            // likes in the value, and the kernel ignores it.
            if (c.klass != KT::io_class::idle) {
                EXPECT_EQ(KT::io_priority_level(value), c.level) << c.ionice;
            }
            KT::io_priority named = KT::io_priority::important;
            ASSERT_TRUE(KT::get_io_priority(named));
            EXPECT_EQ(named, c.named) << c.ionice;
        });
    }
}

TEST(IoPriority, AValueReadCanBePutBackExactly)
{
    on_own_thread([&](pid_t tid) {
        ASSERT_TRUE(KT::set_io_priority_value(KT::io_priority_value(KT::io_class::best_effort, 6)));
        int saved = 0;
        ASSERT_TRUE(KT::get_io_priority_value(saved));
        ASSERT_TRUE(KT::set_io_priority(KT::io_priority::throttled));
        EXPECT_EQ(ionice_of(tid), "idle");
        ASSERT_TRUE(KT::set_io_priority_value(saved));
        EXPECT_EQ(ionice_of(tid), "best-effort: prio 6");
    });
}

TEST(IoPriority, AClassTheKernelDoesNotKnowIsRefused)
{
    on_own_thread([&](pid_t) {
        errno = 0;
        EXPECT_FALSE(KT::set_io_priority_value(KT::io_priority_value(static_cast<KT::io_class>(5), 0)));
        EXPECT_EQ(errno, EINVAL);
    });
}

}  // namespace
