"""The session's notification server as the driver sees it, run as the user
on the session's bus (python3-dbus): python3-dbusmock's notification_daemon
(user_session.py) records every Notify call and answers each new one with
the next id, from 1.

    python3 notifications.py calls              # [{"id", "app", "summary", "body", "actions", "urgency"}]
    python3 notifications.py invoke ID ACTION   # ActionInvoked(ID, ACTION), as a server emits it

Prints JSON."""

import json
import sys

import dbus

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def mock(bus):
    return dbus.Interface(bus.get_object(NAME, PATH), "org.freedesktop.DBus.Mock")


def calls(bus):
    """The Notify calls in order, each with the id the server answered."""
    out, next_id = [], 1
    for _, args in mock(bus).GetMethodCalls("Notify"):
        app, replaces, _, summary, body, actions, hints, _ = args
        if replaces:
            ident = int(replaces)
        else:
            ident, next_id = next_id, next_id + 1
        actions = [str(a) for a in actions]
        out.append({"id": ident, "app": str(app), "summary": str(summary), "body": str(body),
                    # [key, title, key, title ...] as pairs
                    "actions": [actions[i:i + 2] for i in range(0, len(actions) - 1, 2)],
                    "urgency": int(hints["urgency"]) if "urgency" in hints else None})
    return out


def main(argv):
    bus = dbus.SessionBus()
    if argv == ["calls"]:
        print(json.dumps(calls(bus)))
        return 0
    if len(argv) == 3 and argv[0] == "invoke":
        mock(bus).EmitSignal(NAME, "ActionInvoked", "us", [dbus.UInt32(int(argv[1])), argv[2]])
        print(json.dumps({"invoked": int(argv[1]), "action": argv[2]}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
