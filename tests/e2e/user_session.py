"""The user's side of an end-to-end run, inside dbus-run-session as that
user: the accessibility bus (at-spi-bus-launcher, on this session bus),
its address written to ADDRESS_FILE for the driver, then the program,
until it ends or this process is asked to end. With
VELMORA_E2E_DESKTOP_METADATA=1 the desktop's file metadata comes first:
the gvfs daemon and its metadata daemon on this session bus, whose
address is written to ADDRESS_FILE.session, so that the driver reads the
metadata (`gio info`) as the program wrote it. With
VELMORA_E2E_TRAY_WATCHER=1 a tray comes first: python3-dbusmock's
org.kde.StatusNotifierWatcher with a host registered, where the program's
tray icon registers its item. With VELMORA_E2E_FILE_MANAGER=1 a file
manager comes first: python3-dbusmock's org.freedesktop.FileManager1, which
records the calls (ShowItems, ShowFolders, ShowItemProperties). With
VELMORA_E2E_NOTIFICATIONS=1 a notification daemon comes first:
python3-dbusmock's notification_daemon template, which records every Notify.

    python3 user_session.py ADDRESS_FILE PROGRAM [ARGUMENT...]"""

import os
import signal
import subprocess
import sys
import time

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
METADATA_DAEMONS = (("org.gtk.vfs.Daemon", ["/usr/libexec/gvfsd", "--no-fuse"]),
                    ("org.gtk.vfs.Metadata", ["/usr/libexec/gvfsd-metadata"]))


def bus_address(deadline):
    """The accessibility bus's address, asked of org.a11y.Bus until the
    deadline; None when it never answered."""
    while time.monotonic() < deadline:
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                            "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                           capture_output=True, text=True, timeout=10)
        # ('unix:path=/tmp/dbus-XXXX,guid=...',)
        if r.returncode == 0 and "'" in r.stdout:
            return r.stdout.split("'")[1]
        time.sleep(0.1)
    return None


def name_owned(name):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
                       capture_output=True, text=True, timeout=10)
    return r.returncode == 0 and "true" in r.stdout


def start_metadata(children, deadline):
    """The gvfs daemons, each waited for by its bus name; False when one
    never took it."""
    for name, argv in METADATA_DAEMONS:
        children.append(subprocess.Popen(argv))
        while not name_owned(name):
            if time.monotonic() > deadline or children[-1].poll() is not None:
                print(f"{argv[0]} did not take {name}", file=sys.stderr)
                return False
            time.sleep(0.1)
    return True


def start_mock(children, name, path, deadline):
    """A python3-dbusmock object at `path` that takes the bus name `name`
    (its interface named alike); its Mock interface, or None when it never
    took the name."""
    children.append(subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", name, path, name]))
    while not name_owned(name):
        if time.monotonic() > deadline or children[-1].poll() is not None:
            print(f"dbusmock did not take {name}", file=sys.stderr)
            return None
        time.sleep(0.1)
    import dbus
    return dbus.Interface(dbus.SessionBus().get_object(name, path), "org.freedesktop.DBus.Mock")


WATCHER = "org.kde.StatusNotifierWatcher"


def start_tray_watcher(children, deadline):
    """A StatusNotifierWatcher (python3-dbusmock) that says a host shows the
    items and records their registrations; False when it never took its
    name."""
    mock = start_mock(children, WATCHER, "/StatusNotifierWatcher", deadline)
    if mock is None:
        return False
    import dbus
    mock.AddMethods(WATCHER, [("RegisterStatusNotifierItem", "s", "", ""),
                              ("RegisterStatusNotifierHost", "s", "", "")])
    mock.AddProperties(WATCHER, {"IsStatusNotifierHostRegistered": dbus.Boolean(True),
                                 "ProtocolVersion": dbus.Int32(0),
                                 "RegisteredStatusNotifierItems": dbus.Array([], signature="s")})
    return True


FILE_MANAGER = "org.freedesktop.FileManager1"


def start_file_manager(children, deadline):
    """A FileManager1 (python3-dbusmock) that records what it is asked to
    show; False when it never took its name."""
    mock = start_mock(children, FILE_MANAGER, "/org/freedesktop/FileManager1", deadline)
    if mock is None:
        return False
    mock.AddMethods(FILE_MANAGER, [(method, "ass", "", "") for method in
                                   ("ShowItems", "ShowFolders", "ShowItemProperties")])
    return True


NOTIFICATIONS = "org.freedesktop.Notifications"


def start_notifications(children, deadline):
    """A notification daemon (python3-dbusmock's template) that records
    the notifications it is sent; False when it never took its name."""
    children.append(subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"]))
    while not name_owned(NOTIFICATIONS):
        if time.monotonic() > deadline or children[-1].poll() is not None:
            print(f"dbusmock did not take {NOTIFICATIONS}", file=sys.stderr)
            return False
        time.sleep(0.1)
    return True


def write_whole(path, text):
    """Written whole, then renamed: the driver never reads half of it."""
    with open(path + ".new", "w") as f:
        f.write(text + "\n")
    os.chmod(path + ".new", 0o644)
    os.rename(path + ".new", path)


def main(address_file, program, arguments):
    children = []

    def finish(*_):
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
        for child in reversed(children):
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    children.append(subprocess.Popen([LAUNCHER, "--launch-immediately"]))
    address = bus_address(time.monotonic() + 15)
    if address is None:
        print("the accessibility bus did not answer", file=sys.stderr)
        finish()
    if os.environ.get("VELMORA_E2E_DESKTOP_METADATA") == "1":
        if not start_metadata(children, time.monotonic() + 20):
            finish()
    if os.environ.get("VELMORA_E2E_TRAY_WATCHER") == "1":
        if not start_tray_watcher(children, time.monotonic() + 20):
            finish()
    if os.environ.get("VELMORA_E2E_FILE_MANAGER") == "1":
        if not start_file_manager(children, time.monotonic() + 20):
            finish()
    if os.environ.get("VELMORA_E2E_NOTIFICATIONS") == "1":
        if not start_notifications(children, time.monotonic() + 20):
            finish()
    write_whole(address_file + ".session", os.environ["DBUS_SESSION_BUS_ADDRESS"])
    write_whole(address_file, address)
    app = subprocess.Popen([program] + arguments)
    children.append(app)
    status = app.wait()
    print(f"{os.path.basename(program)} ended with status {status}", file=sys.stderr)
    children.remove(app)
    finish()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
