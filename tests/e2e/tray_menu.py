"""The agent's tray item as a tray host reaches it, run as the user on the
session's bus (python3-dbus): the StatusNotifierWatcher of the session
(python3-dbusmock, user_session.py) recorded the item's registration; the
item's Menu property names its dbusmenu object.

    python3 tray_menu.py items       # {"service", "tooltip", "items": [{"id", "label", "enabled"}]}
    python3 tray_menu.py click ID    # dbusmenu Event(ID, "clicked"), as a host sends it

Prints JSON; {"service": null, "items": []} while no item registered."""

import json
import sys
import time

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def registered_item(bus):
    """(service, object path) of the item the watcher saw register last, or
    None. A registration names a bus name (the item at
    /StatusNotifierItem) or an object path of the caller's."""
    mock = dbus.Interface(bus.get_object(WATCHER, "/StatusNotifierWatcher"), "org.freedesktop.DBus.Mock")
    calls = mock.GetMethodCalls("RegisterStatusNotifierItem")
    if not calls:
        return None
    name = str(calls[-1][1][0])
    if name.startswith("/"):
        raise SystemExit("the item registered an object path without its sender: " + name)
    return name, "/StatusNotifierItem"


def menu_of(bus, service, path):
    props = dbus.Interface(bus.get_object(service, path), "org.freedesktop.DBus.Properties")
    menu = str(props.Get(ITEM, "Menu"))
    tooltip = props.Get(ITEM, "ToolTip")
    return dbus.Interface(bus.get_object(service, menu), MENU), str(tooltip[2])


def items(node, out):
    """The labelled entries of a GetLayout node, depth first."""
    ident, properties, children = node
    if "label" in properties and properties.get("type", "standard") != "separator":
        out.append({"id": int(ident), "label": str(properties["label"]),
                    "enabled": bool(properties.get("enabled", True)),
                    "visible": bool(properties.get("visible", True))})
    for child in children:
        items(child, out)
    return out


def main(argv):
    bus = dbus.SessionBus()
    found = registered_item(bus)
    if argv[:1] == ["items"]:
        if not found:
            print(json.dumps({"service": None, "items": []}))
            return 0
        menu, tooltip = menu_of(bus, *found)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        print(json.dumps({"service": found[0], "tooltip": tooltip, "items": items(layout, [])}))
        return 0
    if len(argv) == 2 and argv[0] == "click" and found:
        menu, _ = menu_of(bus, *found)
        menu.Event(dbus.Int32(int(argv[1])), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(int(time.time()) & 0xFFFFFFFF))
        print(json.dumps({"clicked": int(argv[1])}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
