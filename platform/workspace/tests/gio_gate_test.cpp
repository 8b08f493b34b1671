// The gate of the module's GIO calls, each case in a child process of its
// own (closing is for good): closing waits for the call under way and lets
// none through afterwards; once closed, reading an item's icon does not
// reach GIO at all (GIO's type registry, the oracle, never learns its local
// VFS); and a program that exits while another thread starts reading
// custom icons, as the disk model may, ends with its own status.
#include "platform/workspace/custom_icon.h"
#include "platform/workspace/gio_gate.h"
#include "platform/workspace/workspace.h"

#include <glib-object.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

class GioGate : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit statuses of the children: 0 when all went as it should.
[[noreturn]] void closingWaitsForTheCallUnderWay()
{
    std::promise<void> passed;
    std::promise<void> release;
    std::thread call([&] {
        workspace::gio_pass pass;
        if (!pass) std::_Exit(10);
        passed.set_value();
        release.get_future().wait();
    });
    passed.get_future().wait();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        workspace::close_gio_gate();
        closed = true;
    });
    std::this_thread::sleep_for(200ms);
    if (closed) std::_Exit(11); // it did not wait for the call
    release.set_value();
    call.join();
    closer.join();
    if (!closed) std::_Exit(12);
    workspace::gio_pass late;
    std::_Exit(late ? 13 : 0);
}

[[noreturn]] void openGateMakesTheLocalVfs()
{
    (void)workspace::custom_icon("/");
    std::_Exit(g_type_from_name("GLocalVfs") != 0 ? 0 : 20);
}

[[noreturn]] void closedGateKeepsGioUntouched()
{
    workspace::close_gio_gate();
    if (workspace::custom_icon("/") || workspace::custom_icon_path("/")) std::_Exit(21);
    if (!workspace::theme_icon_names("/").empty()) std::_Exit(22);
    std::string why;
    if (workspace::set_icon(std::nullopt, "/", "/nonexistent", why) ||
        why.find("the program is ending") == std::string::npos)
        std::_Exit(23);
    std::_Exit(g_type_from_name("GLocalVfs") == 0 ? 0 : 24);
}

// A thread reads custom icons from the moment the program begins to exit
// (an exit handler of the child's own, which runs before the gate's), its
// first read `delay` later: GIO loads its VFS module then, racing with the
// finalization of the libraries unless the gate holds the read.
std::atomic<bool> exiting{false};
void announceExit() { exiting = true; }

[[noreturn]] void exitWhileAThreadStartsReading(std::chrono::microseconds delay)
{
    std::thread reader([delay] {
        while (!exiting) std::this_thread::yield();
        std::this_thread::sleep_for(delay);
        for (;;) (void)workspace::custom_icon("/");
    });
    reader.detach();
    std::atexit(announceExit);
    std::exit(7);
}

TEST_F(GioGate, ClosingWaitsForTheCallUnderWayAndLetsNoneThroughAfterwards)
{
    EXPECT_EXIT(closingWaitsForTheCallUnderWay(), ::testing::ExitedWithCode(0), "");
}

TEST_F(GioGate, OnceClosedReadingAnIconDoesNotReachGio)
{
    // The contrast first: through an open gate the call makes GIO's local VFS.
    EXPECT_EXIT(openGateMakesTheLocalVfs(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(closedGateKeepsGioUntouched(), ::testing::ExitedWithCode(0), "");
}

TEST_F(GioGate, AProgramExitingWhileAThreadStartsReadingCustomIconsEndsWithItsStatus)
{
    // The first read at steps through the exit (without the gate a few of
    // them abort, in GObject's second initialization).
    for (int step = 0; step < 250; ++step)
        EXPECT_EXIT(exitWhileAThreadStartsReading(std::chrono::microseconds(step * 2)),
                    ::testing::ExitedWithCode(7), "")
            << "first read " << step * 2 << " us into the exit";
}

}  // namespace
