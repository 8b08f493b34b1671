// The inhibitors a logind (python3-dbusmock's template on a private bus)
// holds now, as "what who why mode" lines; {"(no answer)"} when it does not
// answer.
#pragma once

#include "platform/dbus/bus.h"

#include <string>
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

} // namespace velmora_test
