// VLAgentSessionEvents: the session's events that the agent's task
// controller pauses for, from the Linux desktop:
//
// - a presentation: logind's BlockInhibited names "idle" (a video player or
//   a presentation program holds off the screen saver), or on X11 the active
//   window (_NET_ACTIVE_WINDOW of the root) is full-screen
//   (_NET_WM_STATE_FULLSCREEN in its _NET_WM_STATE): uiModeDidChange(3),
//   and uiModeDidChange(0) when it ends;
// - the displays asleep: org.freedesktop.ScreenSaver's ActiveChanged(true)
//   (and awake again at ActiveChanged(false));
// - the session's end: logind's PrepareForShutdown(true) (log-out, restart
//   and shut-down also end the agent through SIGTERM from the user manager).
//
//   auto events = VLAgentSessionEvents::create(env, {
//       .uiModeDidChange = [c](int mode) { c->systemUIModeDidChange(mode); }, ...});
//
// X11 property changes and bus signals are heard as they come; logind does
// not announce BlockInhibited changes, so it is read again once a minute.
// Handlers run on the environment's loop (the main one).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dbus {
class Connection;
}
namespace ns {
class RunLoop;
}

class VLAgentSessionEvents {
public:
    struct Environment {
        std::shared_ptr<dbus::Connection> systemBus;  // logind (null: not asked)
        std::shared_ptr<dbus::Connection> sessionBus; // the screen saver (null: not asked)
        // The X display (none: $DISPLAY; empty: no X).
        std::optional<std::string> display;
        std::shared_ptr<ns::RunLoop> loop; // null: the main loop
    };
    struct Handlers {
        std::function<void(int mode)> uiModeDidChange;
        std::function<void()> displaysDidSleep;
        std::function<void()> displaysDidWake;
        std::function<void()> willShutdown;
    };
    static std::unique_ptr<VLAgentSessionEvents> create(Environment environment, Handlers handlers);
    ~VLAgentSessionEvents();

    // Reads both presentation sources now and reports a change.
    void checkPresentation();
    bool presentation() const;
    bool watchesX11() const;

    struct State;

private:
    VLAgentSessionEvents() = default;
    std::shared_ptr<State> state_;
};
