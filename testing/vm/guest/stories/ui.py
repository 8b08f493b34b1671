#!/usr/bin/python3
"""Velmora's window as a user of the guest's console session reaches it:
through the session's accessibility bus (python3-dogtail), keys typed on
its display. Run as that user, in that session; each command prints one
JSON answer and exits 0, or prints {"error": ...} and exits 1.

    ui.py rows                       the sidebar's rows: name, description, selected
    ui.py select NAME                selects the row named NAME
    ui.py tools                      the tool list's entries: name, enabled
    ui.py keys COMBO                 types a key combination ("<Shift><Control>m")
    ui.py open-tool NAME             opens the tool's page past its help
    ui.py texts                      every text the window shows
    ui.py run-tool NAME SECONDS      opens the tool, presses Start, waits for Done
    ui.py wait-window SECONDS        waits for Velmora's main window
    ui.py choose-volume LABEL        picks the volume in the page's volume chooser
    ui.py press WINDOW BUTTON        presses a button of one of the program's windows
    ui.py screenshot PATH            a picture of the whole screen
    ui.py windows                    the program's windows: role, name, showing

The helpers of the project's end-to-end stories (tests/e2e, copied into the
guest's extra folder) find widgets by their accessible names."""

import json
import os
import sys

sys.path.insert(0, "/var/lib/vmbench/extra/e2e")

from desktop import StepFailed, wait_for  # noqa: E402
import stories as e2e  # noqa: E402

# Software emulation is several times slower than the machines the
# project's own stories time their waits on.
SLOW = float(os.environ.get("VMBENCH_SLOWDOWN", "4"))


def tree():
    import desktop
    return desktop.dogtail_tree(action_delay=0.3)


def application(timeout=30):
    t = tree()

    def find():
        for app in t.root.applications():
            if app.name == "Velmora":
                return app
    return wait_for("Velmora on the accessibility bus", find, timeout * SLOW)


def window(timeout=30):
    return e2e.main_window(application(timeout))


def row_facts(node):
    return {"name": node.name, "description": node.description, "role": node.roleName,
            "selected": e2e.is_selected(node), "enabled": e2e.is_enabled(node)}


def rows(win):
    # The sidebar is the first item view: its rows carry sizes in their
    # descriptions.
    found = e2e.descendants(win, lambda n: n.roleName in e2e.ITEM_ROLES)
    return [row_facts(n) for n in found if e2e.sized(n.description)]


def tools(win):
    found = e2e.descendants(win, lambda n: n.roleName in e2e.ITEM_ROLES and e2e.showing(n))
    return [{"name": n.name, "enabled": e2e.is_enabled(n)} for n in found if n.name and not e2e.sized(n.description)]


def select(win, name):
    row = wait_for(f"a sidebar row named {name!r}", lambda: e2e.sidebar_row(win, name) or
                   [n for n in e2e.descendants(win, lambda n: n.name == name and n.roleName in e2e.ITEM_ROLES)],
                   15 * SLOW)[0]
    # A click, as a user's: it also gives the window the keyboard (an X
    # server without a window manager gives it to the window under the
    # pointer), so that the menus' keys reach it.
    try:
        row.click()
    except Exception:
        e2e.select_row(row)
    wait_for("the row is selected", lambda: e2e.is_selected(row), 10 * SLOW)
    return row


def open_tool(win, name):
    """Opens the enabled tool `name` of the tool list, past its help; the
    page's "Start" button."""
    tool = wait_for(f"an enabled {name!r} in the tool list",
                    lambda: [t for t in e2e.named(win, name, e2e.ITEM_ROLES) if e2e.is_enabled(t)], 20 * SLOW)[0]
    return e2e.open_tool(win, tool)


def screenshot(path):
    try:
        from PIL import ImageGrab
        ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).save(path)
        return path
    except Exception as error:  # a picture is evidence, never the verdict
        return f"no picture: {error}"


def main():
    command, args = sys.argv[1], sys.argv[2:]
    try:
        if command == "wait-window":
            win = window(float(args[0]) / SLOW if args else 30)
            answer = {"window": win.name}
        elif command == "windows":
            app = application()
            answer = [{"role": w.roleName, "name": w.name, "showing": e2e.showing(w),
                       "texts": e2e.texts(w) if e2e.showing(w) else [],
                       "buttons": [b.name for b in e2e.descendants(w, lambda n: n.roleName == "push button")]}
                      for w in app.children]
        elif command == "press":
            # ui.py press WINDOW BUTTON: a button of one of the program's windows
            app = application()
            win = wait_for(f"a window named {args[0]!r}",
                           lambda: [w for w in app.children if w.name == args[0] and e2e.showing(w)], 10 * SLOW)[0]
            button = e2e.one(e2e.named(win, args[1], {"push button"}), f"the button {args[1]!r}")
            e2e.press(button)
            answer = {"pressed": args[1]}
        elif command == "rows":
            answer = rows(window())
        elif command == "select":
            answer = row_facts(select(window(), args[0]))
        elif command == "tools":
            answer = tools(window())
        elif command == "keys":
            window()
            from dogtail import rawinput
            rawinput.keyCombo(args[0])
            answer = {"typed": args[0]}
        elif command == "texts":
            answer = e2e.texts(window())
        elif command == "open-tool":
            win = window()
            start = open_tool(win, args[0])
            answer = {"start": start.name, "texts": e2e.texts(win)}
        elif command == "run-tool":
            win = window()
            start = open_tool(win, args[0])
            wait_for("the \"Start\" button is enabled", lambda: e2e.is_enabled(start), 20 * SLOW)
            e2e.press(start)
            wait_for("the button reads \"Done\"", lambda: e2e.named(win, "Done", {"push button"}), float(args[1]))
            answer = {"texts": e2e.texts(win)}
        elif command == "choose-volume":
            # The page's volume chooser: a combo box whose items name the
            # volumes.
            win = window()
            boxes = [b for b in e2e.descendants(win, lambda n: n.roleName == "combo box") if e2e.showing(b)]
            items = {}
            for box in boxes:
                for item in e2e.descendants(box, lambda n: n.roleName in ("menu item", "list item")):
                    items[item.name] = (box, item)
            if args[0] not in items:
                raise StepFailed(f"no volume chooser offers {args[0]!r}: {len(boxes)} combo boxes showing, "
                                 f"items {sorted(items)}")
            box, item = items[args[0]]
            e2e.press(item)
            answer = {"chosen": args[0], "box": box.name}
        elif command == "screenshot":
            answer = {"path": screenshot(args[0])}
        else:
            answer = {"error": f"unknown command {command}"}
    except (StepFailed, Exception) as failure:
        print(json.dumps({"error": f"{type(failure).__name__}: {failure}"}))
        return 1
    print(json.dumps(answer))
    return 0


if __name__ == "__main__":
    sys.exit(main())
