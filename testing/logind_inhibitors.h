// The inhibitors a logind (python3-dbusmock's template on a private bus)
// holds now, as "what who why mode" lines; {"(no answer)"} when it does not
// answer; and a bounded wait for their number.
#pragma once

#include "platform/dbus/bus.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {

inline std::vector<std::string> logindInhibitors(dbus::Connection& bus)
{
    const dbus::Reply r = bus.call(
        {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors", {}});
    std::vector<std::string> out;
    if (!r.ok() || r.arguments.empty())
        return {"(no answer)"};
    for (const dbus::Value& entry : r.arguments[0].members()) {
        std::string line;
        for (std::size_t i = 0; i < 4 && i < entry.members().size(); ++i)
            line += (i ? " " : "") + entry.members()[i].asString().value_or("?");
        out.push_back(line);
    }
    return out;
}

// Waits, at most five seconds, until logind holds n inhibitors: the mock
// drops an inhibitor when its descriptor closes, and notices a moment
// later.
inline bool logindInhibitorCountBecomes(dbus::Connection& bus, std::size_t n)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (logindInhibitors(bus).size() != n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace velmora_test
