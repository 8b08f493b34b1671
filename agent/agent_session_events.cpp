/*
 * Merges two signs of a presentation, logind's idle inhibitor and a full-screen active X11 window,
 * into one flag, and passes screen saver and shutdown signals on to the handlers. The
 * BlockInhibited signal, a repeating timer and X events each refresh their half of the shared
 * State and then call report(), which calls the handler only when the merged value changes.
 * create() subscribes first and takes the starting values last, so its closing report() can reach
 * a handler before the caller holds the object. Callbacks keep only weak references to the State,
 * so they do nothing once it is gone.
 */
#include "agent/agent_session_events.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"

namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
constexpr char kScreenSaver[] = "org.freedesktop.ScreenSaver";
constexpr auto kBlockInhibitedPoll = std::chrono::seconds(60);
constexpr int kPresentationMode = 3;

// The inhibitor kinds of BlockInhibited ("sleep:idle:handle-lid-switch").
bool namesIdle(const std::string& kinds)
{
    // Whole names between colons are compared, so a longer name that merely contains "idle" does
    // not match. For "sleep:idle" the first pass compares positions 0 to 5; the second starts at
    // 6, finds no further colon, is clamped to the size 10 and matches. An empty string takes one
    // pass and gives false.
    std::size_t start = 0;
    while (start <= kinds.size()) {
        const std::size_t end = std::min(kinds.find(':', start), kinds.size());
        if (kinds.compare(start, end - start, "idle") == 0) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

// Has to be owned by a shared_ptr before connectX() runs, since weak_from_this() would otherwise
// be empty and X events would be dropped.
struct VLAgentSessionEvents::State : std::enable_shared_from_this<VLAgentSessionEvents::State> {
    Environment env;
    Handlers handlers;
    std::vector<std::unique_ptr<dbus::Connection::Match>> matches;
    std::shared_ptr<ns::Timer> poll;
    // The two sources are kept apart so that the end of one does not end a presentation the other
    // still holds.
    bool blockIdle = false;
    bool fullscreen = false;
    bool reported = false;

    xcb_connection_t* x = nullptr;
    xcb_window_t root = 0;
    // The window whose state was read last, 0 for none; xEvents() compares against it to ignore
    // windows followed earlier.
    xcb_window_t active = 0;
    xcb_atom_t activeAtom = 0, stateAtom = 0, fullscreenAtom = 0;
    std::shared_ptr<ns::FdSource> xSource;

    ~State()
    {
        if (poll) poll->invalidate();
        // The loop has to let go of the descriptor before xcb_disconnect() closes it.
        if (xSource) xSource->invalidate();
        if (x) xcb_disconnect(x);
    }

    void report()
    {
        const bool now = blockIdle || fullscreen;
        if (now == reported) return;
        // Stored before the call, so a handler that asks presentation() or leads back here sees
        // the new value and is not called again for it.
        reported = now;
        if (handlers.uiModeDidChange) handlers.uiModeDidChange(now ? kPresentationMode : 0);
    }

    void readBlockInhibited()
    {
        if (!env.systemBus) return;
        const dbus::Reply r = env.systemBus->getProperty(kLogind, kLogindPath, kLogindManager, "BlockInhibited",
                                                         std::chrono::milliseconds(300));
        // A failed or late reply leaves blockIdle as it was, so a short bus problem does not end a
        // presentation.
        if (r.ok() && !r.arguments.empty()) blockIdle = namesIdle(r.arguments[0].unwrapped().asString().value_or(""));
    }

    // --- X11 ---------------------------------------------------------------
    xcb_atom_t atom(const char* name)
    {
        auto cookie = xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(x, cookie, nullptr);
        const xcb_atom_t a = reply ? reply->atom : 0;
        std::free(reply);
        return a;
    }

    std::vector<std::uint32_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        std::vector<std::uint32_t> values;
        // Waits for the server's answer and reads at most 64 values of 32 bits; a missing property
        // comes back with format 0 and gives an empty list.
        auto cookie = xcb_get_property(x, 0, window, name, type, 0, 64);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(x, cookie, nullptr);
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            const int n = xcb_get_property_value_length(reply) / 4;
            values.assign(data, data + n);
        }
        std::free(reply);
        return values;
    }

    // Follows the active window's state changes.
    void followActiveWindow()
    {
        const auto ids = property(root, activeAtom, XCB_ATOM_WINDOW);
        const xcb_window_t now = ids.empty() ? 0 : ids[0];
        if (now != active && now != 0) {
            // Events are selected before the state is read below, so a change between the two
            // steps still arrives as an event. The previous window keeps its selection.
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            // A window gone meanwhile answers an error, which is dropped.
            xcb_change_window_attributes(x, now, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(x);
        }
        active = now;
        bool full = false;
        if (active != 0)
            for (const std::uint32_t a : property(active, stateAtom, XCB_ATOM_ATOM))
                if (a == fullscreenAtom) full = true;
        fullscreen = full;
    }

    void xEvents()
    {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            // The top bit marks events sent by another client and is masked off; errors have type
            // 0 and are just freed.
            if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY) {
                const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
                if ((p->window == root && p->atom == activeAtom) || (p->window == active && p->atom == stateAtom))
                    changed = true;
            }
            std::free(event);
        }
        if (xcb_connection_has_error(x)) {
            // A broken connection would keep the descriptor readable and wake the loop endlessly,
            // so the source goes. Clearing fullscreen lets report() end a presentation that only
            // X11 held up.
            xSource->invalidate();
            xSource.reset();
            fullscreen = false;
        } else if (changed) {
            followActiveWindow();
        }
        report();
    }

    void connectX(const std::string& display)
    {
        int screenNumber = 0;
        x = xcb_connect(display.c_str(), &screenNumber);
        if (!x || xcb_connection_has_error(x)) {
            // xcb_connect() returns an object even on failure, and that object still has to be
            // released.
            if (x) xcb_disconnect(x);
            x = nullptr;
            return;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(x));
        // For display ":0.1" screenNumber is 1, so one step reaches the second screen's root.
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(x);
            x = nullptr;
            return;
        }
        root = it.data->root;
        activeAtom = atom("_NET_ACTIVE_WINDOW");
        stateAtom = atom("_NET_WM_STATE");
        fullscreenAtom = atom("_NET_WM_STATE_FULLSCREEN");
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(x);
        const std::weak_ptr<State> weak = weak_from_this();
        xSource = env.loop->addSource(xcb_get_file_descriptor(x), ns::FdEvents::Readable, [weak](ns::FdEvents) {
            if (auto self = weak.lock()) self->xEvents();
        });
        followActiveWindow();
    }
};

std::unique_ptr<VLAgentSessionEvents> VLAgentSessionEvents::create(Environment env, Handlers handlers)
{
    std::unique_ptr<VLAgentSessionEvents> events(new VLAgentSessionEvents());
    auto state = std::make_shared<State>();
    events->state_ = state;
    if (!env.loop) env.loop = ns::RunLoop::main();
    state->env = env;
    state->handlers = std::move(handlers);
    const std::weak_ptr<State> weak = state;

    if (env.systemBus) {
        state->matches.push_back(env.systemBus->addMatch(
            {kLogind, kLogindPath, kLogindManager, "PrepareForShutdown", ""},
            [weak](const dbus::Signal& s) {
                auto self = weak.lock();
                // logind sends the same signal with false when a shutdown is cancelled or over,
                // which is ignored here.
                if (!self || s.arguments.empty() || s.arguments[0].asBool() != true) return;
                if (self->handlers.willShutdown) self->handlers.willShutdown();
            },
            env.loop));
        state->matches.push_back(env.systemBus->addMatch(
            {kLogind, kLogindPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", ""},
            [weak](const dbus::Signal& s) {
                auto self = weak.lock();
                if (!self || s.arguments.size() < 2) return;
                if (const dbus::Value* v = s.arguments[1].lookup("BlockInhibited")) {
                    self->blockIdle = namesIdle(v->asString().value_or(""));
                    self->report();
                }
            },
            env.loop));
        state->poll = ns::Timer::scheduled(*env.loop, kBlockInhibitedPoll, true, [weak](ns::Timer&) {
            if (auto self = weak.lock()) {
                self->readBlockInhibited();
                self->report();
            }
        });
        state->poll->setTolerance(std::chrono::seconds(10));
    }
    if (env.sessionBus)
        state->matches.push_back(env.sessionBus->addMatch(
            {kScreenSaver, "", kScreenSaver, "ActiveChanged", ""},
            [weak](const dbus::Signal& s) {
                auto self = weak.lock();
                if (!self || s.arguments.empty()) return;
                // An argument that is not a boolean equals neither value, so no handler runs.
                const auto on = s.arguments[0].asBool();
                if (on == true && self->handlers.displaysDidSleep) self->handlers.displaysDidSleep();
                if (on == false && self->handlers.displaysDidWake) self->handlers.displaysDidWake();
            },
            env.loop));

    std::string display;
    if (env.display)
        display = *env.display;
    else if (const char* d = std::getenv("DISPLAY"))
        display = d;
    if (!display.empty()) state->connectX(display);
    state->readBlockInhibited();
    // Nothing has been reported yet, so a handler hears from this call only if a presentation is
    // already on.
    state->report();
    return events;
}

VLAgentSessionEvents::~VLAgentSessionEvents() = default;

void VLAgentSessionEvents::checkPresentation()
{
    // Can block for up to 300 ms while logind answers.
    state_->readBlockInhibited();
    if (state_->x) state_->followActiveWindow();
    state_->report();
}

bool VLAgentSessionEvents::presentation() const { return state_->reported; }
// Tests the source, not x, because x stays set after the connection breaks.
bool VLAgentSessionEvents::watchesX11() const { return state_->xSource != nullptr; }
