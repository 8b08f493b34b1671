// The session's events for the task controller, from services of the
// test's own: an Xvfb server whose root and window properties the test sets
// itself (its own X connection), logind (python3-dbusmock's template on a
// private system bus) and a ScreenSaver object on a private session bus.
#include "agent/agent_session_events.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "platform/dbus/bus.h"
#include "platform/foundation/run_loop.h"
#include "testing/private_bus.h"
#include "testing/private_x_server.h"
#include "testing/run_loop_wait.h"

using namespace std::chrono_literals;

namespace {

// Checks how VLAgentSessionEvents turns changes on an X server, a system bus and a session bus
// into four callbacks. Heard collects the callbacks through handlersFor(), and WindowManagerPart
// writes the X properties over a connection of its own, as a window manager would. Each test makes
// the watcher first, then changes a service and runs the loop until the record shows the expected
// entry. Mode 3 stands for a presentation and 0 for its end, whichever service caused it.
struct Heard {
    std::vector<int> modes;
    int sleeps = 0;
    int wakes = 0;
    int shutdowns = 0;
};

// The callbacks hold a reference to the record, so it must outlive the events object. Both tests
// declare the record first, which destroys it last.
VLAgentSessionEvents::Handlers handlersFor(Heard& heard)
{
    VLAgentSessionEvents::Handlers h;
    h.uiModeDidChange = [&heard](int mode) { heard.modes.push_back(mode); };
    h.displaysDidSleep = [&heard] { ++heard.sleeps; };
    h.displaysDidWake = [&heard] { ++heard.wakes; };
    h.willShutdown = [&heard] { ++heard.shutdowns; };
    return h;
}

// A window manager's part, played by the test: a window, the root's active
// window and the window's state.
class WindowManagerPart {
public:
    // The window is made on the root of the first screen and is not mapped. The tests need just
    // its id and its properties, not anything drawn.
    explicit WindowManagerPart(const std::string& display)
    {
        int screen = 0;
        c_ = xcb_connect(display.c_str(), &screen);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        // xcb keeps requests in a buffer; without the flush the server might not see them until
        // some later call.
        xcb_flush(c_);
    }
    ~WindowManagerPart() { xcb_disconnect(c_); }
    // The 0 asks the server to create the atom if it does not exist yet, as may be the case on a
    // fresh server. The reply is allocated by xcb and is the caller's to free.
    xcb_atom_t atom(const char* name)
    {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    }
    // Writes one 32-bit window id to the root, in place of the former one. The id is not checked,
    // so a window that does not exist can be made active too.
    void activate(xcb_window_t w)
    {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
        xcb_flush(c_);
    }
    // Replaces the whole state, so a state that is to stay must be named again. An empty list
    // writes a property of no items, which takes the window out of full-screen.
    void setState(const std::vector<const char*>& names)
    {
        std::vector<xcb_atom_t> atoms;
        for (const char* n : names) atoms.push_back(atom(n));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
        xcb_flush(c_);
    }
    xcb_window_t window() const { return window_; }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_window_t window_;
};

TEST(SessionEvents, AFullScreenActiveWindowIsAPresentation)
{
    velmora_test::PrivateXServer server;
    if (server.display().empty()) GTEST_SKIP() << server.why();
    WindowManagerPart wm(server.display());
    auto loop = ns::RunLoop::create();
    Heard heard;
    VLAgentSessionEvents::Environment env;
    // Just the display and the loop are set, no buses, so the modes heard in this test come from
    // the X server.
    env.display = server.display();
    env.loop = loop;
    auto events = VLAgentSessionEvents::create(env, handlersFor(heard));
    ASSERT_TRUE(events->watchesX11());
    EXPECT_FALSE(events->presentation());

    wm.setState({"_NET_WM_STATE_MAXIMIZED_VERT"});
    wm.activate(wm.window());
    // That nothing happens can't be waited for, so the loop gets 200 ms in which a wrong callback
    // would show up.
    velmora_test::runLoopFor(*loop, 200ms);
    EXPECT_TRUE(heard.modes.empty()) << "an active window that is not full-screen";
    // The window is already active here; adding the full-screen state alone has to start the
    // presentation.
    wm.setState({"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_FULLSCREEN"});
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return !heard.modes.empty(); }, 5s));
    EXPECT_EQ(heard.modes, std::vector<int>{3});
    EXPECT_TRUE(events->presentation());
    // Another window becomes active: the presentation ends.
    wm.activate(0x1234);
    // The test's own window still carries the full-screen state, so the 0 comes from the change of
    // the active window. Waiting for two entries in the record keeps the earlier 3 from satisfying
    // the condition.
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return heard.modes.size() == 2; }, 5s));
    EXPECT_EQ(heard.modes, (std::vector<int>{3, 0}));
    // Back to it, then it leaves full-screen.
    wm.activate(wm.window());
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return heard.modes.size() == 3; }, 5s));
    // This is the other way to end: the window stays active and loses its state, giving the fourth
    // entry.
    wm.setState({});
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return heard.modes.size() == 4; }, 5s));
    EXPECT_EQ(heard.modes, (std::vector<int>{3, 0, 3, 0}));
}

// Follows three sources through one record: logind's idle block gives modes, the screen saver
// gives display sleep and wake, and logind's shutdown signal gives the end.
TEST(SessionEvents, LogindsIdleBlockAndShutdownAndTheScreenSaver)
{
    velmora_test::PrivateBus system{velmora_test::PrivateBus::Type::system};
    velmora_test::PrivateBus session{velmora_test::PrivateBus::Type::session};
    if (!system.ready()) GTEST_SKIP() << system.why();
    if (!session.ready()) GTEST_SKIP() << session.why();
    if (!system.startTemplate("logind")) GTEST_SKIP() << system.why();
    if (!session.startMock("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"))
        GTEST_SKIP() << session.why();
    auto systemBus = dbus::Connection::openAddress(system.address());
    auto sessionBus = dbus::Connection::openAddress(session.address());
    ASSERT_TRUE(systemBus && sessionBus);
    auto loop = ns::RunLoop::create();
    Heard heard;
    VLAgentSessionEvents::Environment env;
    env.systemBus = systemBus;
    env.sessionBus = sessionBus;
    // With an empty display there is no X server to watch, so the modes come from logind.
    env.display = "";
    env.loop = loop;
    auto events = VLAgentSessionEvents::create(env, handlersFor(heard));
    EXPECT_FALSE(events->presentation());

    const std::string logind = "org.freedesktop.login1";
    const std::string path = "/org/freedesktop/login1";
    // The property starts empty and is added after the watcher exists, so the update below is a
    // change that the running watcher has to notice.
    ASSERT_TRUE(system.mock(logind, path, "AddProperty('org.freedesktop.login1.Manager', 'BlockInhibited', '')"))
        << system.why();
    // The value is a list parted by colons. "sleep:idle" contains idle among its entries, which
    // counts as a presentation.
    ASSERT_TRUE(system.mock(logind, path,
                            "UpdateProperties('org.freedesktop.login1.Manager', {'BlockInhibited': 'sleep:idle'})"))
        << system.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return !heard.modes.empty(); }, 5s));
    EXPECT_EQ(heard.modes, std::vector<int>{3});
    // Some blocks remain, but idle is no longer one of them, so the mode goes back to 0. A test
    // for a merely non-empty value would miss this.
    ASSERT_TRUE(system.mock(logind, path,
                            "UpdateProperties('org.freedesktop.login1.Manager', {'BlockInhibited': 'sleep:handle-lid-switch'})"))
        << system.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return heard.modes.size() == 2; }, 5s));
    EXPECT_EQ(heard.modes, (std::vector<int>{3, 0}));

    ASSERT_TRUE(session.mock("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                             "EmitSignal('org.freedesktop.ScreenSaver', 'ActiveChanged', 'b', [True])"))
        << session.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return heard.sleeps == 1; }, 5s));
    ASSERT_TRUE(session.mock("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                             "EmitSignal('org.freedesktop.ScreenSaver', 'ActiveChanged', 'b', [False])"))
        << session.why();
    // The wake has its own counter, so the earlier sleep can't satisfy this wait.
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return heard.wakes == 1; }, 5s));

    // A shutdown that is cancelled (false) is no end.
    ASSERT_TRUE(system.mock(logind, path, "EmitSignal('org.freedesktop.login1.Manager', 'PrepareForShutdown', 'b', [False])"))
        << system.why();
    // The true signal follows the false one at once, and a single shutdown is expected for the
    // two.
    ASSERT_TRUE(system.mock(logind, path, "EmitSignal('org.freedesktop.login1.Manager', 'PrepareForShutdown', 'b', [True])"))
        << system.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return heard.shutdowns == 1; }, 5s));
    // The extra 100 ms lets a second, unwanted callback arrive before the counts are compared.
    velmora_test::runLoopFor(*loop, 100ms);
    EXPECT_EQ(heard.shutdowns, 1);
    EXPECT_EQ(heard.sleeps, 1);
}

} // namespace
