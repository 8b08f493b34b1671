"""The end-to-end stories: the real Velmora, as user 65534 on a private X
server with the accessibility bus, against velmorad's test mode as root,
on loop devices this run makes (desktop.py sets the machine up). Widgets
are found by their accessible names; every wait has a deadline.

    python3 stories.py SETTINGS.json STORY

STORY is "new-user-finds-a-drive", "drive-comes-and-goes",
"open-mount-quit", "check-a-drive", "find-duplicates", "malware-scan",
"clone-to-an-image", "set-a-folder-icon", "make-room-for-a-volume",
"clone-to-a-disk", "how-fast-is-this-drive", "open-velmora-from-the-tray",
"secure-erase-from-the-file-manager", "a-program-starts-at-login",
"scheduled-scan-meets-bad-blocks" or "an-infected-download-goes-to-the-trash".
Exit status 0 when the story passed, 1 when a step failed (with the step, and the screenshot it left), 77 when the machine
refuses what it needs."""

import os
import re
import shutil
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop  # noqa: E402
from desktop import Story, StepFailed, wait_for  # noqa: E402

# Sizes in the units the sidebar's size line uses (powers of 1000).
UNITS = {"bytes": 1, "KB": 10**3, "MB": 10**6, "GB": 10**9, "TB": 10**12}
SIZE = re.compile(r"([0-9][0-9,.]*)\s*(bytes|KB|MB|GB|TB)")

# Roles under which the sidebar's rows and the tool list's entries may
# come (the item views' cells).
ITEM_ROLES = {"list item", "table cell", "tree item"}


def sized(text):
    """Every (bytes, text) a size line like "67.1 MB" or "12.3 MB (4 KB) Free"
    names, in order."""
    found = []
    for m in SIZE.finditer(text or ""):
        found.append((float(m.group(1).replace(",", "")) * UNITS[m.group(2)], m.group(0)))
    return found


def close_to(shown, actual, places=3):
    """Whether a figure shown with `places` significant digits stands for
    `actual` bytes."""
    return actual > 0 and abs(shown - actual) <= actual * 10 ** (1 - places)


def descendants(node, predicate, limit=4000):
    """The nodes below `node` that `predicate` accepts, breadth first."""
    found, queue, seen = [], [node], 0
    while queue and seen < limit:
        current = queue.pop(0)
        seen += 1
        try:
            children = list(current.children)
        except Exception:
            continue
        for child in children:
            try:
                if predicate(child):
                    found.append(child)
            except Exception:
                pass
            queue.append(child)
    return found


def showing(node):
    try:
        return node.showing
    except Exception:
        return False


def named(node, name, roles=None):
    """The showing nodes below `node` with accessible name `name` (and one
    of `roles`)."""
    return [n for n in descendants(node, lambda n: n.name == name and (roles is None or n.roleName in roles))
            if showing(n)]


def one(nodes, what):
    if len(nodes) != 1:
        raise StepFailed(f"{what}: {len(nodes)} found")
    return nodes[0]


def main_window(app):
    return wait_for("the main window \"Velmora\" shows",
                    lambda: [w for w in app.children if w.roleName == "frame" and w.name == "Velmora" and showing(w)],
                    30)[0]


def sidebar_row(window, names):
    """The showing rows whose name is one of `names` (a name or a set)."""
    wanted = {names} if isinstance(names, str) else set(names)
    return [n for n in descendants(window, lambda n: n.name in wanted and n.roleName in ITEM_ROLES) if showing(n)]


def shown_names(loop, label):
    """The names a user's session can give a loop device's row: the label
    udev recorded for it or the program's volume probe read, and its kernel
    name, which it falls back to where neither tells (no udev, as in a
    container, and a volume the probe cannot read)."""
    names = {loop.name, label}
    try:
        with open(f"/sys/block/{loop.name}/dev") as f:
            number = f.read().strip()
        with open(f"/run/udev/data/b{number}") as f:
            if f"E:ID_FS_LABEL={label}\n" in f.read():
                names = {label}
    except OSError:
        pass
    return names


def texts(node):
    """Every name, description and text shown below `node`."""
    out = []
    for n in descendants(node, lambda n: showing(n)):
        for value in (n.name, n.description):
            if value:
                out.append(value)
        try:
            if n.text:
                out.append(n.text)
        except Exception:
            pass
    return out


def has_state(node, state):
    """Whether the node's state set holds the state ("enabled", "selected",
    "checked" ...)."""
    import pyatspi
    try:
        return node.getState().contains(getattr(pyatspi, "STATE_" + state.upper()))
    except Exception:
        return False


def is_enabled(node):
    return has_state(node, "enabled")


def is_selected(node):
    return has_state(node, "selected")


def is_checked(node):
    return has_state(node, "checked")


def open_dialog(app):
    """File > Open... (Ctrl+O): the Open dialog. Menus are popups, which Qt
    leaves out of the accessibility tree: the item is reached through its
    key, which goes to the window that has the focus."""
    from dogtail import rawinput
    rawinput.keyCombo("<Control>o")
    return wait_for("the Open dialog shows",
                    lambda: [w for w in app.children if w.name == "Open" and showing(w)], 10)[0]


def press(node):
    """The node's default action, as assistive technology presses it."""
    actions = node.actions
    for name in ("press", "Press", "click", "activate", "toggle", "Toggle"):
        if name in actions:
            actions[name].do()
            return
    node.click()


def open_tool(window, tool, by_selection=False):
    """Opens the tool's page from the tool list and passes its inline help;
    the page's "Start" button. By selection: through the entry's own action,
    as for an entry the list shows below its fold."""
    if by_selection:
        select_row(tool)
    else:
        tool.doubleClick()
    start = wait_for("the page's \"Next\" or \"Start\" button",
                     lambda: named(window, "Next", {"push button"}) or named(window, "Start", {"push button"}), 10)[0]
    if start.name == "Next":
        press(start)
        start = wait_for("the page's \"Start\" button", lambda: named(window, "Start", {"push button"}), 10)[0]
    return start


def select_row(row):
    """Selects a row of a list as a click on it would, also one the list
    shows only in part (a long sidebar): through the row's own action where
    it has one, else by a click."""
    if is_selected(row):
        return
    actions = row.actions
    for name in ("toggle", "Toggle", "select", "Select"):
        if name in actions:
            actions[name].do()
            return
    row.click()


def offered_tool(window, row, name):
    """Selects the sidebar row and waits for its page to offer the tool
    `name`; the tool list's enabled entry."""
    select_row(row)
    wait_for("the row's page is current", lambda: is_selected(row), 10)
    return wait_for(f"an enabled \"{name}\" in the tool list",
                    lambda: [t for t in named(window, name, ITEM_ROLES) if is_enabled(t)], 20)[0]


def activity_window(app):
    """The Activity window, shown by Window > Activity (Shift+Ctrl+A)."""
    from dogtail import rawinput
    rawinput.keyCombo("<Shift><Control>a")
    return wait_for("the Activity window shows",
                    lambda: [w for w in app.children if w.name == "Activity" and showing(w)], 10)[0]


def name_fields(dialog):
    """The showing file-name fields of a file dialog."""
    return [n for n in descendants(dialog, lambda n: n.roleName in {"text", "entry"} and showing(n))
            if "name" in (n.name or "").lower()]


def open_in_dialog(app, dialog, path):
    """Types `path` into the Open dialog's name field and accepts it; waits
    until the dialog has closed."""
    field = wait_for("the dialog's file-name field", lambda: name_fields(dialog)[:1], 10)[0]
    field.text = path
    wait_for("the field holds the path", lambda: field.text == path, 5)
    # The accept button reads "Select", or "Open" while a folder is typed.
    choose = wait_for("the dialog's accept button (\"Select\" or \"Open\") is enabled",
                      lambda: [b for b in descendants(dialog, lambda n: n.roleName == "push button"
                                                      and n.name in {"Select", "Open"} and showing(n))
                               if is_enabled(b)], 5)
    press(one(choose, "the dialog's accept button"))
    wait_for("the dialog closes", lambda: not [w for w in app.children if w.name == "Open" and showing(w)], 10)


def save_through_panel(app, target, written=True):
    """In the save panel the program shows (a window of its own beside the
    main window), types `target` into the name field and presses "Save";
    waits until the file is written (unless `written` is false: the panel
    only names the file)."""
    def save_field():
        for w in app.children:
            if not showing(w) or w.name == "Velmora":
                continue
            fields = name_fields(w)
            if fields:
                return [(w, fields[0])]
    try:
        dialog, field = wait_for("the save panel's file-name field", save_field, 10)[0]
    except StepFailed as failure:
        raise StepFailed(f"{failure}; the program's windows: "
                         f"{[(w.roleName, w.name, showing(w)) for w in app.children]}")
    field.text = target
    wait_for("the field holds the path", lambda: field.text == target, 5)
    save = wait_for("the panel's \"Save\" button is enabled",
                    lambda: [b for b in descendants(dialog, lambda n: n.roleName == "push button"
                                                    and n.name == "Save" and showing(n)) if is_enabled(b)], 5)
    press(one(save, "the panel's \"Save\" button"))
    if written:
        wait_for(f"{target} is written", lambda: os.path.exists(target) and os.path.getsize(target) > 0, 20)
    else:
        wait_for("the panel closes", lambda: not showing(dialog), 10)


def new_user_finds_a_drive(machine):
    story = Story(machine, "new-user-finds-a-drive")
    demo_name = "E2E Demo Disk"
    with story.step("an HFS+ disk made with newfs_hfs is on a loop device"):
        disk = machine.hfs_disk("demo.img", 96 * 2**20, demo_name)
        size = disk.size()
        demo_names = shown_names(disk, demo_name)
    with story.step("Velmora starts and shows its window"):
        app = machine.start()
        window = main_window(app)
    with story.step("the sidebar lists the demo disk with its size"):
        row = wait_for(f"a sidebar row named {demo_names}", lambda: sidebar_row(window, demo_names), 20)[0]
        figures = wait_for(f"the row's size line names a size ({row.description!r})",
                           lambda: sized(row.description), 10)
        shown, text = figures[0]
        if not close_to(shown, size):
            raise StepFailed(f"the row says {text!r} for a disk of {size} bytes (blockdev)")
    with story.step("selecting the disk shows its page and its tool list"):
        row.click()
        wait_for("the row is selected", lambda: is_selected(row), 10)
        # In the window a page's title and summary line are hidden (the row
        # names the drive and its size) unless the page holds a volume
        # chooser, which a disk of one volume has none of.
        tools = wait_for("the tool list shows the tools",
                         lambda: [n for n in descendants(window, lambda n: n.roleName in ITEM_ROLES and showing(n))
                                  if n.name and n.name not in demo_names and not sized(n.description)], 10)
        names = [t.name for t in tools]
        if any(not name.strip() for name in names):
            raise StepFailed(f"a tool without a name in {names}")
        if len(set(names)) != len(names):
            raise StepFailed(f"a tool named twice in {names}")
        if "Consistency Check" not in names:
            raise StepFailed(f"no \"Consistency Check\" among the disk's tools {names}")
    with story.step("a tool chosen there shows its page with its inline help"):
        # A tool the disk offers: the user can open only what is enabled
        # (without udev the session cannot read an unmounted volume's file
        # system, and the tools that need it stay disabled).
        offered = [t for t in tools if is_enabled(t)]
        if not offered:
            raise StepFailed(f"no tool of {names} is enabled")
        preferred = [t for t in offered if t.name == "Information"]
        tool = (preferred or offered)[0]
        chosen = tool.name
        tool.doubleClick()
        next_button = wait_for(f"the help of {chosen!r} shows its \"Next\" button",
                               lambda: named(window, "Next", {"push button"}), 10)[0]
    with story.step("\"Next\" dismisses the help"):
        press(next_button)
        wait_for("the \"Next\" button leaves", lambda: not named(window, "Next", {"push button"}), 10)
        wait_for("the tool list is off screen", lambda: not named(window, chosen, ITEM_ROLES), 10)
    with story.step("Alt+Left returns to the disk's page"):
        from dogtail import rawinput
        rawinput.keyCombo("<Alt>Left")
        wait_for("the tool list shows again",
                 lambda: [n for n in named(window, chosen, ITEM_ROLES)], 10)
    with story.step("the toolbar's activity button opens Activity, which reads \"No activity.\""):
        button = one(named(window, "Activity", {"push button", "toggle button"}), "the activity button")
        press(button)
        # The button's popover is a popup, which Qt leaves out of the
        # accessibility tree (assistive technology hears it through focus
        # events only): its content is read in the Activity window, the
        # same list, which Window > Activity (Shift+Ctrl+A) shows in the
        # popover's place.
        panel = activity_window(app)
        wait_for("it reads \"No activity.\"", lambda: [t for t in texts(panel) if t == "No activity."], 10)


def drive_comes_and_goes(machine):
    story = Story(machine, "drive-comes-and-goes")
    demo_name = "E2E Staying Disk"
    plug_label = "E2EPLUG"
    with story.step("Velmora starts with one disk of the test's"):
        staying_disk = machine.hfs_disk("staying.img", 48 * 2**20, demo_name)
        staying_names = shown_names(staying_disk, demo_name)
        image = machine.ext4_image("plug.img", 64 * 2**20, plug_label)
        app = machine.start()
        window = main_window(app)
        staying = wait_for(f"a sidebar row named {staying_names}", lambda: sidebar_row(window, staying_names),
                           20)[0]
    with story.step("a loop device attached over an ext4 image brings a row"):
        plug = machine.attach(image)
        # Mounted, a volume is named by its label (the mount table's source
        # and blkid's tags) or still by the kernel's name.
        plug_names = shown_names(plug, plug_label) | {plug_label}
        row = wait_for(f"a sidebar row for {plug.device} ({plug_names})",
                       lambda: sidebar_row(window, plug_names), 20)[0]
        row.click()
        wait_for("its page is current", lambda: is_selected(row), 10)
    with story.step("mounted by root, the row reads how much is free"):
        point = machine.mount(plug, "ext4")
        free = wait_for("the row reads \"… Free\"",
                        lambda: (lambda r: r and r[0].description.endswith(" Free") and r[0])(
                            sidebar_row(window, plug_names)), 20)
        stat = os.statvfs(point)
        # The first figure is what is free (reclaimable space aside, which
        # a fresh ext4 volume has none of): df's figure for the volume.
        shown, text = sized(free.description)[0]
        available = stat.f_bavail * stat.f_frsize
        if not close_to(shown, available, places=2):
            raise StepFailed(f"the row says {free.description!r}; df counts {available} bytes free")
    with story.step("with another page current, unmounting and detaching takes the row and its page"):
        staying.click()
        wait_for("the staying disk's page is current", lambda: is_selected(staying), 10)
        machine.unmount(point)
        machine.detach(plug)
        wait_for("the row leaves", lambda: not sidebar_row(window, plug_names), 20)
        wait_for("nothing shows the unplugged disk",
                 lambda: not [t for t in texts(window) if plug_label in t or t == plug.name], 10)
        if not is_selected(staying):
            raise StepFailed("the staying disk's page is no longer current")


def open_mount_quit(machine):
    story = Story(machine, "open-mount-quit")
    label = "E2EMOUNT"
    with story.step("Velmora starts beside an ext4 volume on a loop device and a folder of the user's"):
        image = machine.ext4_image("mount.img", 64 * 2**20, label)
        volume = machine.attach(image)
        machine.let_user_read(volume)
        size = volume.size()
        names = shown_names(volume, label)
        folder = machine.user_folder("E2E Open Folder")
        app = machine.start()
        window = main_window(app)
        row = wait_for(f"a sidebar row for {volume.device} ({names})", lambda: sidebar_row(window, names), 20)[0]
        # Keys go to the session's display, which start() made known.
        from dogtail import rawinput

    with story.step("File > Open... (Ctrl+O) shows the Open dialog"):
        # Menus are popups, which Qt leaves out of the accessibility tree:
        # the item is reached through its key.
        row.click()
        wait_for("the volume's page is current", lambda: is_selected(row), 10)
        dialog = open_dialog(app)

    with story.step("the folder's path typed into the dialog's name field opens it"):
        open_in_dialog(app, dialog, folder)

    with story.step("the folder's row shows under \"FILES & FOLDERS\""):
        folder_name = os.path.basename(folder)

        seen = []

        def rows():
            seen[:] = [(n.roleName, n.name) for n in descendants(window, lambda n: showing(n) and n.name)]
            # The sidebar's section titles are headings among its rows.
            items = [n.name for n in descendants(window, lambda n: n.roleName in ITEM_ROLES | {"heading"}
                                                 and showing(n))]
            if "FILES & FOLDERS" in items and folder_name in items:
                return items
        try:
            items = wait_for(f"rows \"FILES & FOLDERS\" and {folder_name!r}", rows, 15)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the window shows {seen}")
        section = items.index("FILES & FOLDERS")
        if not section < items.index(folder_name) or "DRIVES" in items[section:items.index(folder_name)]:
            raise StepFailed(f"{folder_name!r} is not under \"FILES & FOLDERS\" in {items}")
        if [n for n in items if n in names and items.index(n) > items.index("FILES & FOLDERS")]:
            raise StepFailed(f"the volume's row is among the files and folders in {items}")

    with story.step("File > Mount (Shift+Ctrl+M) on the selected volume mounts it: the mount panel shows over the "
                    "window and closes, and the volume's row reads \"... Free\""):
        row = wait_for("the volume's row", lambda: sidebar_row(window, names), 10)[0]
        row.click()
        wait_for("the volume's page is current", lambda: is_selected(row), 10)
        rawinput.keyCombo("<Shift><Control>m")

        # While velmorad carries the mount out, a panel over the window
        # names the volume and says what is under way; it closes once the
        # volume is mounted.
        def panel():
            return [n for n in descendants(window, lambda n: n.name in names
                                           and (n.description or "").startswith("Mounting ")) if showing(n)]
        found = wait_for("the mount panel (\"Mounting ...\") shows over the window", panel, 10)[0]
        if found.description != f"Mounting {found.name}\u2026":
            raise StepFailed(f"the mount panel says {found.description!r}")
        points = wait_for(f"{volume.device} is mounted (findmnt)", lambda: machine.mount_points(volume), 30)
        wait_for("the mount panel closes", lambda: not panel(), 10)
        free = wait_for("the row reads \"... Free\"",
                        lambda: (lambda r: r and r[0].description.endswith(" Free") and r[0])(
                            sidebar_row(window, names)), 20)
        stat = os.statvfs(points[0])
        shown, text = sized(free.description)[0]
        available = stat.f_bavail * stat.f_frsize
        if not close_to(shown, available, places=2):
            raise StepFailed(f"the row says {free.description!r}; df counts {available} bytes free")

    with story.step("File > Unmount (Shift+Ctrl+E) unmounts it; its row reads its size again"):
        rawinput.keyCombo("<Shift><Control>e")
        wait_for(f"{volume.device} is no longer mounted (findmnt)", lambda: not machine.mount_points(volume), 30)

        def size_line():
            r = sidebar_row(window, names)
            if r and not r[0].description.endswith(" Free") and sized(r[0].description):
                return r[0].description
        line = wait_for("the row reads a size without \"Free\"", size_line, 20)
        shown, text = sized(line)[0]
        if not close_to(shown, size):
            raise StepFailed(f"the row says {line!r} for a volume of {size} bytes (blockdev)")

    with story.step("Velmora > Quit (Ctrl+Q) ends the program; velmorad goes on"):
        wait_for("the volume's row", lambda: sidebar_row(window, names), 10)[0].click()
        rawinput.keyCombo("<Control>q")
        wait_for("the program ends", machine.session_ended, 30)
        if "Velmora ended with status 0" not in machine.session_output():
            raise StepFailed("the program did not end of itself with status 0")
        if not machine.daemon_running():
            raise StepFailed("velmorad ended with the program")


def check_a_drive(machine):
    story = Story(machine, "check-a-drive")
    demo_name = "E2E Check Disk"
    with story.step("an HFS+ disk made with newfs_hfs is on a loop device the user's session can read"):
        # Served through faulty_device, whose reads are slowed for the check
        # below: Activity lists the check while it runs.
        disk = machine.slow_hfs_disk("check.img", 48 * 2**20, demo_name)
        # Where no udev recorded the volume, the session reads its file
        # system itself: the checker's tools need to know it.
        machine.let_user_read(disk)
        demo_names = shown_names(disk, demo_name)
    with story.step("Velmora starts and the sidebar lists the demo disk"):
        app = machine.start()
        window = main_window(app)
        # A disk served through FUSE may come a little later on a loaded
        # machine.
        row = wait_for(f"a sidebar row named {demo_names}", lambda: sidebar_row(window, demo_names), 40)[0]
    with story.step("selecting the disk offers Consistency Check"):
        row.click()
        wait_for("the row is selected", lambda: is_selected(row), 10)
        tool = wait_for("an enabled \"Consistency Check\" in the tool list",
                        lambda: [t for t in named(window, "Consistency Check", ITEM_ROLES) if is_enabled(t)], 20)[0]
    with story.step("choosing it shows its page, past its inline help, with its idle steps"):
        start = open_tool(window, tool)
        wait_for("the idle list names the checker's steps",
                 lambda: [t for t in texts(window) if t == "Checking catalog\u2026"], 10)
    with story.step("with the Activity window open, the progress button starts the check; Activity lists it "
                    "while it runs"):
        # Activity lists a drive's queue: the check is there while it runs.
        panel = activity_window(app)
        wait_for("the \"Start\" button is enabled", lambda: is_enabled(start), 10)
        machine.slow_reads(disk, 150)
        press(start)
        listed = []

        def finished():
            if not listed:
                listed.extend(t for t in texts(panel) if "Consistency Check" in t)
            return named(window, "Done", {"push button"})
        wait_for("the button reads \"Done\"", finished, 120)
        if not listed:
            raise StepFailed(f"Activity never listed the check: {texts(panel)}")
    with story.step("the step list holds the checker's steps and the page says "
                    "\"Consistency Check completed successfully.\""):
        steps = [t for t in texts(window) if t.startswith("Checking ") and not t.endswith("\u2026")]
        if not steps:
            raise StepFailed(f"no step of the checker is listed: {texts(window)}")
        wait_for("the page says \"Consistency Check completed successfully.\"",
                 lambda: [t for t in texts(window) if t == "Consistency Check completed successfully."], 10)
        machine.screenshot("check-a-drive-done")


def csv_rows(path):
    """The rows of a CSV file as Python's csv module reads them."""
    import csv
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def saved_csv(app, focus, target, header):
    """File > Save (Ctrl+S) with the focus on `focus` (a click on it gives
    its window the keys), the file named `target` in the save panel; the
    rows of the written file, whose first must be `header`."""
    from dogtail import rawinput
    focus.click()
    rawinput.keyCombo("<Control>s")
    save_through_panel(app, target)
    rows = csv_rows(target)
    if not rows or rows[0] != header:
        raise StepFailed(f"the file's header is {rows[:1]}, not {header}")
    return rows


def find_duplicates(machine):
    story = Story(machine, "find-duplicates")
    label = "E2EDUPS"
    with story.step("an ext4 volume on a loop device, mounted by root, holds a folder of the user's with three "
                    "copies of a file"):
        image = machine.ext4_image("dups.img", 64 * 2**20, label)
        volume = machine.attach(image)
        machine.let_user_read(volume)
        point = machine.mount(volume, "ext4")
        folder = os.path.join(point, "Photos")
        os.mkdir(folder, 0o755)
        os.chown(folder, desktop.NOBODY, desktop.NOBODY)
        content = os.urandom(48 * 1024)
        copies = {}
        for name in ("a.jpg", "b.jpg", "c.jpg"):
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, 0o644)
            os.chown(path, desktop.NOBODY, desktop.NOBODY)
            copies[name] = path
        names = shown_names(volume, label) | {label}
        exports = machine.user_folder("E2E Exports")
    with story.step("Velmora starts; selecting the volume offers Find Duplicates"):
        app = machine.start()
        window = main_window(app)
        row = wait_for(f"a sidebar row for {volume.device} ({names})", lambda: sidebar_row(window, names), 20)[0]
        tool = offered_tool(window, row, "Find Duplicates")
    with story.step("choosing it shows its page; \"Start\" runs the search, which lists two of the copies as "
                    "duplicates"):
        start = open_tool(window, tool)
        wait_for("the \"Start\" button is enabled", lambda: is_enabled(start), 10)
        press(start)
        # The duplicates show by folder first; the list shows each file.
        wait_for("the search reports what it found",
                 lambda: [t for t in texts(window) if t.startswith("2 files (")], 60)
        try:
            segment = wait_for("the \"List view\" button", lambda: named(window, "List view"), 10)[0]
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the window shows "
                             f"{[(n.roleName, n.name) for n in descendants(window, lambda n: showing(n) and n.name)]}")
        segment.click()
        marks = {}

        def listed():
            marks.clear()
            for name in copies:
                found = named(window, f"Mark {name}", ITEM_ROLES | {"check box"})
                if found:
                    marks[name] = found[0]
            return len(marks) == 2 and marks
        try:
            wait_for("two rows \"Mark ...\" of the copies", listed, 20)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the rows found: {sorted(marks)}; the window shows "
                             f"{[(n.roleName, n.name) for n in descendants(window, lambda n: showing(n) and n.name)]}")
        master_name = one([n for n in copies if n not in marks], "the copy left unlisted (the master)")
        master = copies[master_name]
        marked_name = sorted(marks)[0]
        marked = copies[marked_name]
        machine.screenshot("find-duplicates-results")
    with story.step("marking one duplicate turns the page's button into \"Tharve Drive\""):
        cell = marks[marked_name]
        if not is_enabled(cell):
            raise StepFailed(f"the box of {marked_name} is disabled before any removal")
        cell.click()
        wait_for(f"the box of {marked_name} is checked",
                 lambda: [c for c in named(window, f"Mark {marked_name}", ITEM_ROLES | {"check box"}) if is_checked(c)],
                 10)
        button = wait_for("the button reads \"Tharve Drive\"", lambda: named(window, "Tharve Drive", {"push button"}),
                          10)[0]
        where = (tuple(button.position), tuple(button.size))
    with story.step("\"Tharve Drive\" asks first; confirmed, the marked copy is removed: its row is marked "
                    "removed, and a link to the master stands in its place"):
        press(button)

        def confirmation():
            # The sheet's own "Tharve Drive" button, over the page.
            return [b for b in named(window, "Tharve Drive", {"push button"})
                    if (tuple(b.position), tuple(b.size)) != where]
        confirm = wait_for("the confirmation's \"Tharve Drive\" button", confirmation, 10)[0]
        press(confirm)
        wait_for(f"{marked} is a link", lambda: os.path.islink(marked), 60)
        if os.readlink(marked) != master:
            raise StepFailed(f"{marked} links to {os.readlink(marked)!r}, not to the master {master}")
        with open(master, "rb") as f:
            if f.read() != content:
                raise StepFailed(f"the master {master} changed")
        # A removed row's name turns red and its box is disabled; its box
        # tells assistive technology the same in its description.
        gone = "The item is no longer accessible."
        try:
            wait_for(f"the row of {marked_name} is marked removed (its box says {gone!r})",
                     lambda: [c for c in named(window, f"Mark {marked_name}", ITEM_ROLES | {"check box"})
                              if c.description == gone], 20)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the boxes say "
                             f"{[(c.name, c.description) for c in descendants(window, lambda n: showing(n) and (n.name or '').startswith('Mark '))]}")
        others = [c for n in marks if n != marked_name
                  for c in named(window, f"Mark {n}", ITEM_ROLES | {"check box"})]
        if not others or [c for c in others if c.description]:
            raise StepFailed(f"the other duplicate's box should show and say nothing more: "
                             f"{[(c.name, c.description) for c in others]}")
        machine.screenshot("find-duplicates-removed")
    with story.step("File > Save (Ctrl+S) exports the results; the CSV file lists the removed copy with REMOVED "
                    "set"):
        # Keys go to the window that has the focus: a click on the results
        # (below their rows) gives it back to the main window once the
        # confirmation has gone.
        rows = saved_csv(app, one(named(window, "Results"), "the results list"), os.path.join(exports, "results.csv"),
                         ["PATH", "SIZE", "DUPLICATE OF PATH", "REMOVED"])
        by_path = {r[0]: r for r in rows[1:] if r}
        if marked not in by_path or by_path[marked][3] != "YES" or by_path[marked][2] != master:
            raise StepFailed(f"the removed copy {marked} is not listed as removed duplicate of {master}: {rows}")
        others = [p for p in by_path if p != marked]
        if [p for p in others if by_path[p][3] != "NO"] or len(by_path) != 2:
            raise StepFailed(f"the file should list the other duplicate as present: {rows}")


EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def own(path, mode):
    os.chmod(path, mode)
    os.chown(path, desktop.NOBODY, desktop.NOBODY)


def users_stick(machine, name, label):
    """A stick the user formatted: an ext4 volume of 64 MiB on a loop device
    the user may read, mounted by root, its top folder the user's; the
    image, the loop device and the mount point."""
    image = machine.ext4_image(name, 64 * 2**20, label)
    volume = machine.attach(image)
    machine.let_user_read(volume)
    point = machine.mount(volume, "ext4")
    own(point, 0o755)
    return image, volume, point


def clamscan_found(database, folder):
    """{path: signature} of what clamscan itself finds below `folder` with
    `database`, run as the user (--infected prints only "<path>: <name>
    FOUND" lines)."""
    r = desktop.run(["clamscan", "--stdout", "--no-summary", "--infected", "-r", "-d", database, "--", folder],
                    **desktop.as_user())
    if r.returncode not in (0, 1):
        raise StepFailed(f"clamscan failed ({r.returncode}): {r.stdout}{r.stderr}")
    found = {}
    for line in r.stdout.splitlines():
        if line.endswith(" FOUND") and ": " in line:
            path, name = line[:-len(" FOUND")].rsplit(": ", 1)
            found[path] = name
    return found


def malware_scan(machine):
    story = Story(machine, "malware-scan")
    label = "E2EAV"
    with story.step("an ext4 volume of the user's on a loop device, mounted by root, holds a folder with the "
                    "EICAR test file and two clean files; the user's signature database knows the test file"):
        if not shutil.which("clamscan") or not shutil.which("sigtool"):
            raise desktop.Skipped("clamscan or sigtool is missing (clamav)")
        # Its top folder the user's, where the volume's own Trash
        # (.Trash-<uid>) is made.
        image, volume, point = users_stick(machine, "av.img", label)
        folder = os.path.join(point, "Downloads")
        os.mkdir(folder)
        own(folder, 0o755)
        contents = {"eicar.com": EICAR.encode(), "notes.txt": b"nothing to see here\n",
                    "photo.jpg": os.urandom(8 * 1024)}
        for name, data in contents.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            own(os.path.join(folder, name), 0o644)
        infected = os.path.join(folder, "eicar.com")
        # The database where the program keeps it: an MD5 signature of the
        # test file (sigtool), under a name of the test's.
        data = machine.file("user/home/.local/share")
        database = os.path.join(data, "Velmora", "com_kestrune_data_av", "db")
        for at in (machine.file("user/home/.local"), data, os.path.dirname(os.path.dirname(database)),
                   os.path.dirname(database), database):
            os.makedirs(at, exist_ok=True)
            own(at, 0o700)
        r = desktop.run(["sigtool", "--md5", infected])
        if r.returncode != 0:
            raise StepFailed("sigtool --md5 failed: " + r.stderr)
        digest, size, _ = r.stdout.strip().split(":", 2)
        with open(os.path.join(database, "velmora-e2e.hdb"), "w") as f:
            f.write(f"{digest}:{size}:Velmora.E2E.Eicar\n")
        own(os.path.join(database, "velmora-e2e.hdb"), 0o600)
        # The official daily database, dated now, tells the program no
        # update is due (only the signed mirror can give a real one):
        # unreadable, clamscan leaves it out.
        daily = os.path.join(database, "daily.cld")
        open(daily, "w").close()
        own(daily, 0o000)
        oracle = clamscan_found(database, folder)
        if list(oracle) != [infected]:
            raise StepFailed(f"clamscan finds {oracle}, not the test file alone")
        signature = oracle[infected]
        exports = machine.user_folder("E2E Reports")
    with story.step("Velmora starts; File > Open... (Ctrl+O) opens the folder, whose row offers Malware Scan"):
        app = machine.start()
        window = main_window(app)
        open_in_dialog(app, open_dialog(app), folder)
        row = wait_for("the folder's row \"Downloads\"", lambda: sidebar_row(window, "Downloads"), 15)[0]
        tool = offered_tool(window, row, "Malware Scan")
    with story.step("choosing it shows its page and, with moving to the Trash on, the \"Potential Data Loss\" "
                    "warning, which \"OK\" dismisses"):
        start = open_tool(window, tool)

        def warning():
            for w in [app] + [c for c in app.children if showing(c)]:
                if [t for t in texts(w) if t == "Potential Data Loss"]:
                    ok = [b for b in descendants(w, lambda n: n.roleName == "push button" and n.name == "OK")
                          if showing(b)]
                    if ok:
                        return ok
        press(wait_for("the warning's \"OK\" button", warning, 10)[0])
        wait_for("the warning goes", lambda: not warning(), 10)
        box = one(named(window, "Move infected files to the Trash", {"check box"}), "the move-to-Trash box")
        if not is_checked(box):
            raise StepFailed("moving to the Trash is off by default")
    with story.step("with moving off, \"Start\" scans the folder: one infected row, the file left in place"):
        press(box)
        wait_for("the box is off", lambda: not is_checked(box), 5)
        wait_for("the \"Start\" button is enabled", lambda: is_enabled(start), 10)
        press(start)
        # The page makes itself ready for the next scan when one ends: its
        # button reads "Start" again, its line says what the scan found.
        wait_for("the page says how to view the infected file",
                 lambda: [t for t in texts(window) if t == "Double-click on an infected file to view it in the "
                          "Finder."], 40)
        table = one(named(window, "Infected files"), "the list of infected files")

        def cells():
            return [c.name for c in descendants(table, lambda n: n.roleName in ITEM_ROLES and showing(n))]
        wait_for(f"the list reads eicar.com, {folder}, {signature}",
                 lambda: cells() == ["eicar.com", folder, signature], 10)
        with open(infected, "rb") as f:
            if f.read() != contents["eicar.com"]:
                raise StepFailed(f"{infected} changed")
        machine.screenshot("malware-scan-infected")
    with story.step("File > Save (Ctrl+S) writes the report: a row for every scanned file, the infection for "
                    "the test file"):
        rows = saved_csv(app, table, os.path.join(exports, "scan.csv"), ["NAME", "PATH", "MODIFIED", "INFECTIONS"])
        by_name = {r[0]: r for r in rows[1:] if r}
        if sorted(by_name) != sorted(contents) or len(rows) != 1 + len(contents):
            raise StepFailed(f"the report lists {sorted(by_name)}, not the scanned files {sorted(contents)}")
        for name, r in by_name.items():
            if r[1] != folder or not r[2]:
                raise StepFailed(f"the report's row of {name} names no folder or date: {r}")
            if r[3] != (signature if name == "eicar.com" else ""):
                raise StepFailed(f"the report's row of {name} says {r[3]!r}")
    with story.step("turning moving on warns again; a new scan moves the test file into the volume's Trash, "
                    "lists it as \"Moved to Trash\" and counts every file"):
        start = wait_for("the page's button reads \"Start\"", lambda: named(window, "Start", {"push button"}), 10)[0]
        press(box)
        wait_for("the box is on", lambda: is_checked(box), 5)
        press(wait_for("the warning's \"OK\" button, again", warning, 10)[0])
        wait_for("the warning goes", lambda: not warning(), 10)
        wait_for("the \"Start\" button is enabled", lambda: is_enabled(start), 10)
        press(start)
        wait_for(f"the page says \"Scan complete. {len(contents)} files scanned.\"",
                 lambda: [t for t in texts(window) if t == f"Scan complete. {len(contents)} files scanned."], 40)
        wait_for(f"the list reads eicar.com, {folder}, Moved to Trash",
                 lambda: cells() == ["eicar.com", folder, "Moved to Trash"], 10)
        if os.path.lexists(infected):
            raise StepFailed(f"{infected} is still there")
        # The freedesktop Trash of the volume: files/ holds the moved file in
        # a folder of the scan's, info/ that folder's .trashinfo.
        trash = os.path.join(point, f".Trash-{desktop.NOBODY}")
        _, info, lines = trashed(trash, "eicar.com", contents["eicar.com"])
        if lines[:1] != ["[Trash Info]"] or not [x for x in lines if x.startswith("Path=")] \
                or not [x for x in lines if re.fullmatch(r"DeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", x)]:
            raise StepFailed(f"{info} reads {lines}")
        if os.stat(trash).st_uid != desktop.NOBODY or os.stat(trash).st_mode & 0o777 != 0o700:
            raise StepFailed(f"{trash} is not the user's private folder")
        if clamscan_found(database, folder):
            raise StepFailed(f"clamscan still finds something in {folder}")
        machine.screenshot("malware-scan-moved")


def tree_digests(root):
    """{relative path: sha256} of every regular file below root (lost+found
    left out), by sha256sum."""
    out = desktop.run(["sh", "-c", "find . -path ./lost+found -prune -o -type f -print0 | LC_ALL=C sort -z"
                       " | xargs -0 -r sha256sum"], cwd=root, check=True).stdout
    return {line[66:]: line[:64] for line in out.splitlines()}


def source_volume_with_files(machine, label):
    """An ext4 volume on a loop device, mounted by root, the user allowed
    to read the device, with a small tree of files; the loop device and
    tree_digests of its files."""
    volume = machine.attach(machine.ext4_image("clone-source.img", 48 * 2**20, label))
    machine.let_user_read(volume)
    point = machine.mount(volume, "ext4")
    files = {"top.txt": b"top level\n", "docs/deep/data.bin": os.urandom(300 * 1000), "docs/empty": b"",
             "name with spaces & 'quotes'.txt": os.urandom(5000)}
    for name, data in files.items():
        path = os.path.join(point, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.sync()
    return volume, tree_digests(point)


def clone_runs_to_done(window, start, timeout):
    """Presses the page's "Start" once it is enabled, or only waits when
    `start` is None (already pressed); waits for the "Done" button and the
    footer's success text; every text the page shows then."""
    if start is not None:
        wait_for("the \"Start\" button is enabled", lambda: is_enabled(start), 10)
        press(start)
    seen = []

    def ended():
        seen[:] = texts(window)
        return named(window, "Done", {"push button"})
    try:
        wait_for("the button reads \"Done\"", ended, timeout)
    except StepFailed as failure:
        raise StepFailed(f"{failure}; the page shows {seen}")
    shown = texts(window)
    if "Clone completed successfully." not in shown:
        raise StepFailed(f"the page does not say \"Clone completed successfully.\": {shown}")
    return shown


def clone_to_an_image(machine):
    story = Story(machine, "clone-to-an-image")
    label = "E2ECLONE"
    with story.step("an ext4 volume on a loop device, mounted by root, holds a few files"):
        volume, source = source_volume_with_files(machine, label)
        names = shown_names(volume, label) | {label}
        images = machine.user_folder("E2E Images")
    with story.step("Velmora starts; selecting the volume offers Clone, whose page offers a new disk image"):
        app = machine.start()
        window = main_window(app)
        row = wait_for(f"a sidebar row for {volume.device} ({names})", lambda: sidebar_row(window, names), 20)[0]
        tool = offered_tool(window, row, "Clone")
        start = open_tool(window, tool)
        entry = wait_for("the chooser's \"New Disk Image\" entry", lambda: named(window, "New Disk Image"), 10)[0]
    with story.step("choosing it asks for the image's place in a save panel"):
        entry.click()
        target = os.path.join(images, "copy.img")
        save_through_panel(app, target, written=False)
        wait_for("the page names the image", lambda: [t for t in texts(window) if t.startswith("Click ")
                                                      and t.endswith(" to duplicate " + label + " to ~/E2E Images/copy.img.")], 10)
    with story.step("\"Start\" clones the volume into the image; the status list follows the steps to the end"):
        shown = clone_runs_to_done(window, start, 60)
        for step in (f"Unmounting {label}\u2026", "Copying to destination \"copy.img\"\u2026"):
            if step not in shown:
                raise StepFailed(f"the status list has no step {step!r}: {shown}")
        machine.screenshot("clone-done")
    with story.step("the image is the user's, sparse (du), holds the volume's files byte for byte (sha256sum "
                    "of the image mounted read-only), and the source is mounted again"):
        st = os.stat(target)
        if st.st_uid != desktop.NOBODY or st.st_mode & 0o077:
            raise StepFailed(f"{target} is not the user's own private file (uid {st.st_uid}, mode {st.st_mode:o})")
        if st.st_size < volume.size():
            raise StepFailed(f"{target} holds {st.st_size} bytes, the volume {volume.size()}")
        # A sparse raw image: the volume's blocks of zeros are holes in it.
        used = int(desktop.run(["du", "--block-size=1", target], check=True).stdout.split()[0])
        if used > st.st_size // 2:
            raise StepFailed(f"{target} takes {used} bytes on disk (du) for its {st.st_size}: not sparse")
        copy = machine.attach_read_only(target)
        copied = tree_digests(machine.mount(copy, "ext4", read_only=True))
        if copied != source:
            raise StepFailed(f"the image holds {copied}, the volume {source}")
        wait_for(f"{volume.device} is mounted again (findmnt)", lambda: machine.mount_points(volume), 20)


def set_a_folder_icon(machine):
    story = Story(machine, "set-a-folder-icon")
    with story.step("Velmora starts, with the desktop's metadata daemon in the user's session, beside a folder "
                    "of the user's home"):
        folder = machine.user_folder("Projects")
        app = machine.start(metadata=True)
        window = main_window(app)
        if machine.gio_info(folder, "metadata::custom-icon") is not None:
            raise StepFailed(f"{folder} has a custom icon before the story")
    with story.step("File > Open... opens the folder; its row shows and is selected"):
        open_in_dialog(app, open_dialog(app), folder)
        row = wait_for("the folder's row", lambda: [n for n in descendants(
            window, lambda n: n.roleName in ITEM_ROLES and n.name == "Projects" and showing(n))], 15)[0]
        select_row(row)
        wait_for("the folder's row is selected", lambda: is_selected(row), 10)
    with story.step("choosing Iconmere in the tool list shows the Set Icon page with the bundled pack "
                    "\"Shapes\""):
        tool = wait_for("an enabled \"Iconmere\" in the tool list",
                        lambda: [t for t in named(window, "Iconmere", ITEM_ROLES) if is_enabled(t)], 20)[0]
        tool.doubleClick()

        def pack_listed():
            # The page opens with its inline help: "Next" passes it.
            listed = [n for n in named(window, "Shapes", ITEM_ROLES) if showing(n)]
            if not listed:
                for button in named(window, "Next", {"push button"}):
                    press(button)
            return listed
        wait_for("the pack \"Shapes\" is listed, past the page's inline help", pack_listed, 30)
        icon = wait_for("the pack's icon \"Circle\"", lambda: named(window, "Circle", ITEM_ROLES), 20)[0]
    with story.step("picking the icon \"Circle\" and clicking \"Set Icon\" gives the folder its custom "
                    "icon (gio info)"):
        select_row(icon)
        wait_for("the icon \"Circle\" is selected", lambda: is_selected(icon), 10)
        button = wait_for("an enabled \"Set Icon\" button",
                          lambda: [b for b in named(window, "Set Icon", {"push button"}) if is_enabled(b)], 10)[0]
        press(button)
        shown = wait_for("gio info shows the folder's metadata::custom-icon",
                         lambda: machine.gio_info(folder, "metadata::custom-icon"), 30)
        if not shown.startswith("file://") or not shown.endswith(".png"):
            raise StepFailed(f"the folder's custom icon is {shown!r}")
        machine.screenshot("set-a-folder-icon-set")
    with story.step("the page now offers \"Remove Icon\", which takes the icon away again"):
        remove = wait_for("an enabled \"Remove Icon\" button",
                          lambda: [b for b in named(window, "Remove Icon", {"push button"}) if is_enabled(b)], 20)[0]
        press(remove)
        wait_for("gio info shows no custom icon for the folder",
                 lambda: machine.gio_info(folder, "metadata::custom-icon") is None, 30)
        wait_for("the button is disabled again",
                 lambda: not [b for b in named(window, "Remove Icon", {"push button"}) if is_enabled(b)], 10)


def sfdisk_table(node):
    """The partition table as sfdisk reads it (sfdisk --json)."""
    import json
    r = desktop.run(["/usr/sbin/sfdisk", "--json", node])
    if r.returncode != 0:
        raise StepFailed(f"sfdisk --json {node}: {r.stderr.strip()}")
    return json.loads(r.stdout)["partitiontable"]


def make_room_for_a_volume(machine):
    story = Story(machine, "make-room-for-a-volume")
    demo_name = "E2E Room Disk"
    label = "ROOM"
    # Below 2 TB the page's "Windows FAT / Windows Extended FAT" entry makes a FAT volume.
    # The image has its blocks allocated: the drive tools refuse a loop
    # device over a sparse file.
    disk_bytes, start, length = 320 * 2**20, 2**20, 48 * 2**20
    typed, typed_bytes = "200 MB", 200 * 10**6
    with story.step("a loop disk with a GUID map: one HFS+ partition made with newfs_hfs, then free space"):
        disk = machine.partitioned_hfs_disk("room.img", disk_bytes, start, length, demo_name)
        machine.let_user_read(disk)
        machine.let_user_read(disk, disk.partition(1))
        before = sfdisk_table(disk.device)
        first_bytes = machine.sha256(disk.partition(1))
        demo_names = shown_names(disk, demo_name) | {demo_name, disk.name + "p1"}
    with story.step("Velmora starts and the sidebar lists the disk by its volume"):
        app = machine.start()
        window = main_window(app)
        row = wait_for(f"a sidebar row named {demo_names}", lambda: sidebar_row(window, demo_names), 30)[0]
    with story.step("selecting the disk offers Repartition"):
        # Found afresh, and chosen again until its page shows: another loop
        # device coming or going rebuilds the rows.
        def offered():
            rows = sidebar_row(window, demo_names)
            if rows and not is_selected(rows[0]):
                select_row(rows[0])
            if not [r for r in rows if is_selected(r)]:
                return []
            return [t for t in named(window, "Repartition", ITEM_ROLES) if is_enabled(t)]
        try:
            tool = wait_for("an enabled \"Repartition\" in the disk's tool list", offered, 30)[0]
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the rows and tools: "
                             f"{[(t.name, is_enabled(t)) for t in descendants(window, lambda n: n.roleName in ITEM_ROLES and showing(n))]}")
    with story.step("choosing it shows the drive's map: the HFS+ partition and the free space"):
        # The Legacy group lies below the fold of the list.
        start_button = open_tool(window, tool, by_selection=True)
        pie = wait_for("the page's \"Partition map\"", lambda: named(window, "Partition map"), 10)[0]

        def slices(names):
            return [n for n in descendants(pie, lambda n: n.name in names) if showing(n)]
        volume_names = {demo_name, disk.name + "p1"}
        wait_for(f"a slice named {volume_names} in the map", lambda: slices(volume_names), 30)
        # The free space after the volume is the last "Free space #n" (the
        # map also shows the gap before the first partition).
        frees = wait_for("\"Free space #n\" slices in the map",
                         lambda: [n for n in descendants(pie, lambda n: (n.name or "").startswith("Free space #"))
                                  if showing(n)], 10)
        free = max(frees, key=lambda n: int(n.name.rsplit("#", 1)[1]))
    with story.step("the free space chosen, the Add pane takes a name, \"Windows FAT / Windows Extended FAT\" and a typed size"):
        from dogtail import rawinput
        press(free)
        wait_for("the free space is selected", lambda: is_selected(free), 10)
        add = wait_for("an enabled \"Add\" tab", lambda: [t for t in named(window, "Add", {"page tab"})
                                                          if is_enabled(t)], 10)[0]
        press(add)
        wait_for("the \"Add\" tab is selected", lambda: is_selected(add), 10)

        def typed_into(field_name, text):
            field = wait_for(f"the \"{field_name}\" field", lambda: named(window, field_name, {"text", "entry"}), 10)[0]
            field.click()
            rawinput.keyCombo("<Control>a")
            rawinput.typeText(text)
            rawinput.pressKey("Tab")
            wait_for(f"the \"{field_name}\" field reads {text!r}", lambda: field.text == text, 5)
        typed_into("Name", label)
        # On Linux a menu button's accessible name is the entry it shows.
        pane = one(named(window, "Add a volume"), "the \"Add a volume\" pane")
        combo = one([n for n in descendants(pane, lambda n: n.roleName == "combo box") if showing(n)],
                    "the pane's format menu")
        combo.grabFocus()
        wait_for("the format menu has the focus", lambda: has_state(combo, "focused"), 5)
        for _ in range(2):
            rawinput.pressKey("Down")
        wait_for(f"the format menu reads \"Windows FAT / Windows Extended FAT\" ({combo.name!r})",
                 lambda: combo.name == "Windows FAT / Windows Extended FAT", 5)
        typed_into("Size", typed)
    with story.step("\"Start\" asks on the sheet, which names the exact size"):
        wait_for("the \"Start\" button is enabled", lambda: is_enabled(start_button), 10)
        press(start_button)
        where = (tuple(start_button.position), tuple(start_button.size))
        confirm = wait_for("the sheet's \"Add\" button", lambda: named(window, "Add", {"push button"}), 10)[0]
        said = [t for t in texts(window) if t.startswith("Repartition") or "will be added" in t]
        sizes = [m for t in texts(window) for m in re.findall(r"\(([0-9][0-9,.\u00a0\u202f ]*) bytes\)", t)]
        if not sizes:
            raise StepFailed(f"the sheet names no exact size: {said}")
        exact = int(re.sub(r"[^0-9]", "", sizes[0]))
        if not close_to(exact, typed_bytes, places=3):
            raise StepFailed(f"the sheet names {exact} bytes for a typed {typed!r}")
        machine.screenshot("make-room-for-a-volume-sheet")
    with story.step("confirmed, the page reads the map again: the new volume is listed and \"Start\" is offered "
                    "again"):
        press(confirm)
        # Named by its label, or by its kernel name where the session may
        # not read the new partition's node (no udev to record its label).
        new_names = {label, disk.name + "p2"}
        wait_for(f"a slice named {new_names} in the map", lambda: slices(new_names), 150)
        wait_for("the page says \"Repartition completed successfully.\"",
                 lambda: [t for t in texts(window) if t == "Repartition completed successfully."], 10)
        wait_for("the \"Start\" button again", lambda: named(window, "Start", {"push button"}), 60)
        if named(window, "Done", {"push button"}):
            raise StepFailed("the page shows \"Done\"")
        machine.screenshot("make-room-for-a-volume-added")
    with story.step("sfdisk --json lists the new entry after the first, of the size the sheet named; the first "
                    "partition's entry and bytes are unchanged"):
        after = sfdisk_table(disk.device)
        parts = after.get("partitions", [])
        if after.get("label") != "gpt" or len(parts) != 2:
            raise StepFailed(f"sfdisk lists {after}")
        old, new = before["partitions"][0], parts[1]
        if parts[0] != old:
            raise StepFailed(f"the first entry changed: {old} -> {parts[0]}")
        if new["start"] < old["start"] + old["size"] or new["size"] * 512 != exact:
            raise StepFailed(f"the new entry {new} is not {exact} bytes after the first {old}")
        if machine.sha256(disk.partition(1)) != first_bytes:
            raise StepFailed("the first partition's bytes changed")
    with story.step("the new partition holds a FAT volume labelled \"ROOM\" (blkid -p, fsck.fat -n)"):
        node = wait_for(f"the kernel shows {new['node']}", lambda: os.path.exists(new["node"]) and [new["node"]], 10)[0]
        tags = desktop.run(["/usr/sbin/blkid", "-p", "-o", "export", node]).stdout
        if "TYPE=vfat" not in tags.split() or f"LABEL={label}" not in tags.split():
            raise StepFailed(f"blkid -p {node} says {tags!r}")
        r = desktop.run(["/usr/sbin/fsck.fat", "-n", node])
        if r.returncode != 0:
            raise StepFailed(f"fsck.fat -n {node}: {r.stdout}{r.stderr}")


def clone_to_a_disk(machine):
    story = Story(machine, "clone-to-a-disk")
    label, old_label = "E2ESOURCE", "E2EOLD"
    with story.step("an ext4 volume with files on one loop device, mounted by root; a second loop device "
                    "(fully allocated, presented as a physical drive) holds an older ext4 volume"):
        volume, source = source_volume_with_files(machine, label)
        disk = machine.attach(machine.ext4_image("clone-target.img", 64 * 2**20, old_label, allocated=True))
        machine.let_user_read(disk)
        old = machine.mount(disk, "ext4")
        with open(os.path.join(old, "old.txt"), "wb") as f:
            f.write(b"what the clone erases\n")
        machine.unmount(old)
        machine.present_as_physical(disk)
        names = shown_names(volume, label) | {label}
        disk_names = shown_names(disk, old_label) | {old_label}
    with story.step("Velmora starts; selecting the source volume offers Clone, whose chooser offers the "
                    "second disk"):
        app = machine.start()
        window = main_window(app)
        row = wait_for(f"a sidebar row for {volume.device} ({names})", lambda: sidebar_row(window, names), 20)[0]
        tool = offered_tool(window, row, "Clone")
        start = open_tool(window, tool)
        chooser = wait_for("the chooser (\"Target drive\")", lambda: named(window, "Target drive"), 10)[0]
        try:
            entry = wait_for(f"the chooser's entry for {disk.device} ({disk_names})",
                             lambda: [n for n in descendants(chooser, lambda n: n.name in disk_names)
                                      if showing(n)], 20)[0]
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the chooser lists {texts(chooser)}")
        if [n for n in descendants(chooser, lambda n: n.name in names) if showing(n)]:
            raise StepFailed(f"the chooser offers the source {names} as its own target: {texts(chooser)}")
    with story.step("picking the disk names it on the page"):
        entry.click()
        wait_for("the page names the disk", lambda: [t for t in texts(window) if t.startswith("Click ")
                                                     and " to duplicate " + label + " to " in t], 10)
    with story.step("\"Start\" warns that the disk's data will be destroyed; confirmed, the status list "
                    "follows the clone to \"Done\""):
        wait_for("the \"Start\" button is enabled", lambda: is_enabled(start), 10)
        press(start)
        wait_for("the erase warning names the disk",
                 lambda: [t for t in texts(window) if t.startswith("Continuing will destroy all data on '")], 10)
        machine.screenshot("clone-to-a-disk-warning")
        confirm = wait_for("the warning's \"Clone\" button",
                           lambda: [b for b in named(window, "Clone", {"push button"}) if is_enabled(b)], 10)
        press(one(confirm, "the warning's \"Clone\" button"))
        shown = clone_runs_to_done(window, None, 90)
        if f"Unmounting {label}\u2026" not in shown:
            raise StepFailed(f"the status list has no step \"Unmounting {label}\u2026\": {shown}")
        machine.screenshot("clone-to-a-disk-done")
    with story.step("the disk's volume holds the source's files byte for byte (sha256sum) and no older file; "
                    "the source is mounted again"):
        wait_for(f"{volume.device} is mounted again (findmnt)", lambda: machine.mount_points(volume), 20)
        # Where the clone's last step mounted the copy, else read-only here.
        try:
            points = wait_for(f"{disk.device} is mounted (findmnt)", lambda: machine.mount_points(disk), 20)
        except StepFailed:
            points = [machine.mount(disk, "ext4", read_only=True)]
        copied = tree_digests(points[0])
        if copied != source:
            raise StepFailed(f"the disk holds {copied}, the source {source}")


def fio_read_rate(node, size):
    """What fio reads per second from `node` in the speed test's pattern:
    evenly spread reads of at most 1 MiB, one stride (size / 128) apart,
    direct, one at a time, four sweeps; bytes per second."""
    import json
    stride = size // 128
    io = min(stride, 2**20)
    samples = 0
    while samples < 128 and samples * stride + io < size:
        samples += 1
    r = desktop.run(["fio", "--name=speed", f"--filename={node}", "--readonly", f"--rw=read:{stride - io}",
                     f"--bs={io}", "--direct=1", "--ioengine=psync", "--iodepth=1", f"--size={stride * samples}",
                     "--loops=4", "--output-format=json"])
    if r.returncode != 0:
        raise StepFailed(f"fio failed on {node}: {r.stderr.strip()}")
    return float(json.loads(r.stdout)["jobs"][0]["read"]["bw_bytes"])


SPEED_LINE = "Using optimal patterns, the sequential read speed is "


def speed_results(machine):
    """The records of the user's SpeedTestResultsV0.plist, as plistlib reads
    it ({} while there is none)."""
    import plistlib
    path = machine.file("user/home/.local/share/Velmora/SpeedTestResultsV0.plist")
    try:
        with open(path, "rb") as f:
            return plistlib.load(f)
    except FileNotFoundError:
        return {}


def how_fast_is_this_drive(machine):
    story = Story(machine, "how-fast-is-this-drive")
    label = "E2ESPEED"
    size = 64 * 2**20
    with story.step("an ext4 disk on a loop device (its blocks allocated) that velmorad's test mode presents as "
                    "a physical drive"):
        if not shutil.which("fio"):
            raise desktop.Skipped("fio is missing (fio)")
        disk = machine.attach(machine.ext4_image("speed.img", size, label, allocated=True))
        machine.let_user_read(disk)
        machine.present_as_physical(disk)
        names = shown_names(disk, label) | {label}
    with story.step("Velmora starts; selecting the disk offers Speed, whose page shows the gauge"):
        app = machine.start()
        window = main_window(app)
        row = wait_for(f"a sidebar row for {disk.device} ({names})", lambda: sidebar_row(window, names), 20)[0]
        tool = offered_tool(window, row, "Speed")
        start = open_tool(window, tool)
        gauge = one(named(window, "Read speed"), "the \"Read speed\" gauge")
    shown = []

    def run_once(number, compared):
        """Presses "Start" and checks the run's figure (the page's line)
        against fio, before and after, and the gauge's value; the figure and
        its text."""
        nonlocal start
        wait_for("the \"Start\" button is enabled", lambda: is_enabled(start), 10)
        before = fio_read_rate(disk.device, size)
        press(start)
        line = wait_for("the page says the read speed",
                        lambda: [t for t in texts(window) if t.startswith(SPEED_LINE)], 60)[0]
        figures = sized(line[len(SPEED_LINE):])
        if len(figures) != 1 or not line.endswith("/s."):
            raise StepFailed(f"the page says {line!r}")
        speed = figures[0][0]
        after = fio_read_rate(disk.device, size)
        # A loop device over a cached file on a shared machine is no steadier
        # than a factor of 4: enough to tell a wrong unit.
        if not min(before, after) / 4 <= speed <= max(before, after) * 4:
            raise StepFailed(f"the page says {speed:.0f} B/s, fio reads {before:.0f} and {after:.0f} B/s")
        value = gauge.queryValue()
        if not 0 < value.currentValue <= value.maximumValue:
            raise StepFailed(f"the gauge reads {value.currentValue} of {value.maximumValue}")
        # The second needle: the result compared with, read out as the
        # gauge's description.
        past = gauge.description or ""
        if compared is None and past:
            raise StepFailed(f"the gauge shows a past result {past!r} with nothing to compare")
        if compared is not None and not (past.startswith("Past: ") and sized(past)
                                         and close_to(sized(past)[0][0], compared, 2)):
            raise StepFailed(f"the gauge says {past!r}, not the past result of {compared:.0f} B/s")
        machine.screenshot(f"how-fast-is-this-drive-run{number}")
        start = wait_for("the page's \"Start\" button again",
                         lambda: [b for b in named(window, "Start", {"push button"}) if is_enabled(b)], 20)[0]
        shown.append((speed, figures[0][1]))

    with story.step("run 1: \"Start\" measures the drive; the gauge's value and the page's line show its speed, "
                    "which fio on the same device confirms within a factor of 4"):
        run_once(1, None)
    with story.step("the compare pop-up then offers the result under the drive's name beside \"None\"; chosen "
                    "with the keys, the gauge's second needle shows it"):
        # On Linux a pop-up's accessible name is the entry it shows: the
        # page's one pop-up, below its form.
        form = one(named(window, "Speed Test"), "the page's form \"Speed Test\"")
        popup = one([n for n in descendants(form, lambda n: n.roleName == "combo box") if showing(n)],
                    "the \"Compare with\" pop-up")
        wait_for("the compare pop-up is enabled", lambda: is_enabled(popup), 10)

        def choices():
            return [n.name for n in descendants(popup, lambda n: n.roleName in {"menu item", "list item"})]
        offered = wait_for("the pop-up offers a result and \"None\"",
                           lambda: (lambda c: len(c) == 2 and c[-1] == "None" and c[0] and c)(choices()), 10)
        from dogtail import rawinput
        # A click opens its list on the entry shown ("None", the last).
        popup.click()
        wait_for("the pop-up's list is open", lambda: has_state(popup, "expanded"), 5)
        rawinput.pressKey("Up")
        rawinput.pressKey("Return")
        wait_for(f"the pop-up reads {offered[0]!r}", lambda: popup.name == offered[0], 5)
        wait_for(f"the gauge shows the past result {shown[0][1]}/s",
                 lambda: (gauge.description or "").startswith("Past: ")
                 and close_to(sized(gauge.description)[0][0], shown[0][0], 2), 10)
    with story.step("run 2 measures again and compares with the first result on the gauge"):
        run_once(2, shown[0][0])
    with story.step("the results file (plistlib) holds one record for the drive: its name, a date and the last "
                    "run's speed"):
        records = wait_for("SpeedTestResultsV0.plist is written", lambda: speed_results(machine), 30)
        if len(records) != 1:
            raise StepFailed(f"the results file holds {records}")
        record = next(iter(records.values()))
        if not {"rbps", "name", "when"} <= set(record) or record["name"] not in names:
            raise StepFailed(f"the record of {names} reads {record}")
        # A date (plistlib reads it naive, in UTC) of the story's runs.
        import datetime
        when = record["when"]
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        if not isinstance(when, datetime.datetime) or not now - datetime.timedelta(minutes=10) <= when <= now:
            raise StepFailed(f"the record is dated {when!r}, the story ran before {now}")
        if not close_to(record["rbps"], shown[1][0], 2):
            raise StepFailed(f"the record keeps {record['rbps']} B/s, the page said {shown[1][1]}/s")


def open_velmora_from_the_tray(machine):
    story = Story(machine, "open-velmora-from-the-tray")
    demo_name = "E2E Tray Disk"
    with story.step("an HFS+ disk made with newfs_hfs is on a loop device"):
        disk = machine.hfs_disk("tray.img", 48 * 2**20, demo_name)
        demo_names = shown_names(disk, demo_name)
    with story.step("the agent Vigilor starts in the user's session beside a tray: its item registers with the "
                    "StatusNotifierWatcher, and its menu (dbusmenu GetLayout) lists the disk and offers an enabled "
                    "\"Open Velmora\""):
        machine.start(agent=True)

        # The agent follows the drives: the menu lists the disk too.
        def opener():
            shown = machine.tray_menu("items")
            labels = [i["label"] for i in shown["items"]]
            return "Open Velmora" in labels and [n for n in labels if n in demo_names] and shown
        try:
            shown = wait_for(f"the tray item's menu lists the disk ({demo_names}) and \"Open Velmora\"", opener, 60)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the session says:\n{machine.session_output()}")
        if shown["tooltip"] != "Vigilor":
            raise StepFailed(f"the tray item's tool tip is {shown['tooltip']!r}")
        entry = one([i for i in shown["items"] if i["label"] == "Open Velmora"], "the \"Open Velmora\" item")
        if not entry["enabled"] or not entry["visible"]:
            raise StepFailed(f"the item is not offered: {entry}")
        if [a for a in machine.tree.root.applications() if a.name == "Velmora"]:
            raise StepFailed("Velmora runs before the item is clicked")
        if machine.session_ended():
            raise StepFailed("the agent ended:\n" + machine.session_output())
    with story.step("a click on \"Open Velmora\" (dbusmenu Event \"clicked\") opens Velmora's main window, "
                    "whose sidebar lists the disk; the agent runs on"):
        machine.tray_menu("click", str(entry["id"]))
        app = machine.application(60)
        window = main_window(app)
        wait_for(f"a sidebar row named {demo_names}", lambda: sidebar_row(window, demo_names), 30)
        machine.screenshot("open-velmora-from-the-tray")
        if machine.session_ended():
            raise StepFailed("the agent ended:\n" + machine.session_output())


def nemo_action_command(machine, paths):
    """The command line Nemo runs for the built "Secure Erase" action on the
    selected paths: its Exec line, the installed program's path taken for
    the run's copy of it, %F the paths, each quoted as Nemo quotes them
    (the line is then split as a shell would, never run through one)."""
    import shlex
    path = machine.settings.get("nemo_action")
    if not path or not os.path.isfile(path):
        raise desktop.Skipped(f"the build made no Nemo action ({path})")
    lines = open(path).read().splitlines()
    if "[Nemo Action]" not in lines:
        raise StepFailed(f"{path} has no [Nemo Action] group")
    execs = [line[len("Exec="):] for line in lines if line.startswith("Exec=")]
    line = one(execs, f"the Exec line of {path}")
    if line.count("%F") != 1:
        raise StepFailed(f"the Exec line {line!r} names the selection other than once as %F")
    argv = shlex.split(line.replace("%F", " ".join(shlex.quote(p) for p in paths)))
    if not argv[0].endswith("/Contents/MacOS/Vigilor"):
        raise StepFailed(f"the Exec line {line!r} runs no agent")
    return [machine.agent] + argv[1:]


def agent_log(machine):
    """The agent's trace logs as logsift prints them: every log of the folder
    (the agent's and that of each command that handed it paths), merged."""
    folder = machine.file("user/logs/com_kestrunelabs_logs/Velmora/vg")
    logs = sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".tlg"))
    r = desktop.run([machine.settings["logsift"], "--no-color"] + logs)
    return r.stdout + r.stderr


def showing_alert(machine, message):
    """The showing windows of any program on the accessibility bus that say
    `message`, as [(application, window)]."""
    found = []
    for app in machine.tree.root.applications():
        try:
            windows = [w for w in app.children if showing(w)]
        except Exception:
            continue
        for w in windows:
            if [t for t in texts(w) if t == message]:
                found.append((app, w))
    return found


def secure_erase_from_the_file_manager(machine):
    story = Story(machine, "secure-erase-from-the-file-manager")
    label = "E2EERASE"
    folder_name = "Tax Papers 'old' 2019"
    with story.step("an ext4 volume on a loop device, mounted by root, whose top folder is the user's (a stick "
                    "the user formatted), holds a folder of the user's files, a file to keep and a file of "
                    "the user's in a folder of root's; filefrag -e places the folder's files"):
        if not shutil.which("filefrag"):
            raise desktop.Skipped("filefrag is missing (e2fsprogs)")
        image, volume, point = users_stick(machine, "erase.img", label)
        folder = os.path.join(point, folder_name)
        os.mkdir(folder)
        own(folder, 0o755)
        contents = {"return.pdf": os.urandom(300 * 1024), "receipts/march.txt": os.urandom(40 * 1024),
                    "notes.txt": os.urandom(12 * 1024)}
        for name, data in contents.items():
            path = os.path.join(folder, name)
            if not os.path.isdir(os.path.dirname(path)):
                os.mkdir(os.path.dirname(path))
                own(os.path.dirname(path), 0o755)
            with open(path, "wb") as f:
                f.write(data)
            own(path, 0o644)
        # A folder of root's on the volume, with a report of the user's in it:
        # the user may not remove it from there.
        shared = os.path.join(point, "Shared")
        os.mkdir(shared, 0o755)
        report = os.path.join(shared, "report.txt")
        with open(report, "wb") as f:
            f.write(b"the user's, in root's folder\n")
        own(report, 0o644)
        keep = os.path.join(point, "keep.bin")
        kept = os.urandom(64 * 1024)
        with open(keep, "wb") as f:
            f.write(kept)
        own(keep, 0o644)
        # Every file written gets its blocks before filefrag reads them.
        os.sync()
        extents = {}
        for name in contents:
            r = desktop.run(["filefrag", "-e", "-b512", os.path.join(folder, name)])
            places = []
            for m in re.finditer(r"^\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+):", r.stdout, re.M):
                places.append((int(m.group(1)) * 512, int(m.group(2)) * 512, int(m.group(3)) * 512))
            if not places:
                raise StepFailed(f"filefrag places no extent of {name}: {r.stdout}{r.stderr}")
            extents[name] = places
        command = nemo_action_command(machine, [folder])
        refused = nemo_action_command(machine, [report])
    with story.step("the agent Vigilor starts in the user's session, its tray item registered"):
        machine.start(agent=True)
        try:
            wait_for("the agent's tray item registers", lambda: machine.tray_menu("items")["service"], 60)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the session says:\n{machine.session_output()}")
    with story.step("the action on the user's file in root's folder, which the user may not remove, brings the "
                    "agent's \"No Vaild Items\" alert; \"OK\" closes it and the file stays"):
        r = machine.run_in_session(refused, timeout=30)
        if r.returncode != 0:
            raise StepFailed(f"{refused} ended with {r.returncode}: {r.stdout}{r.stderr}")
        nothing = "No Vaild Items"
        try:
            _, alert = wait_for(f"an alert saying {nothing!r}", lambda: showing_alert(machine, nothing), 30)[0]
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the agent's log:\n{agent_log(machine)[-3000:]}")
        machine.screenshot("secure-erase-from-the-file-manager-no-items")
        press(one([b for b in descendants(alert, lambda n: n.roleName == "push button" and n.name == "OK")
                   if showing(b)], "the alert's \"OK\" button"))
        wait_for("the alert goes", lambda: not showing_alert(machine, nothing), 10)
        with open(report, "rb") as f:
            if f.read() != b"the user's, in root's folder\n":
                raise StepFailed(f"{report} changed")
    with story.step("the Nemo action's command line on the folder hands it to the agent and ends with status 0"):
        r = machine.run_in_session(command, timeout=30)
        if r.returncode != 0:
            raise StepFailed(f"{command} ended with {r.returncode}: {r.stdout}{r.stderr}")
    with story.step("the agent's alert asks whether to destroy the folder, names it and offers "
                    "\"Destroy All Items\"; pressed, the alert goes"):
        question = "Are you sure you want to destroy the following folder?"
        try:
            agent, alert = wait_for(f"an alert saying {question!r}", lambda: showing_alert(machine, question), 30)[0]
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the agent's log:\n{agent_log(machine)[-3000:]}")
        pid = agent.get_process_id()
        if os.path.realpath(f"/proc/{pid}/exe") != os.path.realpath(machine.agent):
            raise StepFailed(f"the alert is no window of the agent's (process {pid})")
        shown = texts(alert)
        if not [t for t in shown if t.startswith(folder_name)]:
            raise StepFailed(f"the alert does not name {folder_name!r}: {shown}")
        machine.screenshot("secure-erase-from-the-file-manager-alert")
        buttons = [b for b in descendants(alert, lambda n: n.roleName == "push button" and showing(n))]
        if sorted(b.name for b in buttons) != ["Cancel", "Destroy All Items"]:
            raise StepFailed(f"the alert offers {[b.name for b in buttons]}")
        press(one([b for b in buttons if b.name == "Destroy All Items"], "the \"Destroy All Items\" button"))
        wait_for("the alert goes", lambda: not showing_alert(machine, question), 10)
    with story.step("the folder is gone; after a sync the blocks its files held no longer hold their bytes, and "
                    "the other files are untouched"):
        try:
            wait_for(f"{folder} is gone", lambda: not os.path.exists(folder), 90)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the agent's log:\n{agent_log(machine)[-3000:]}\n"
                             f"velmorad's log:\n{open(machine.file('velmorad.log'), errors='replace').read()[-3000:]}")
        # The loop device writes its image through the image's page cache.
        os.sync()
        with open(image, "rb") as device:
            for name, places in extents.items():
                data = contents[name]
                for logical, physical, length in places:
                    device.seek(physical)
                    now = device.read(length)
                    was = data[logical:logical + length]
                    # The file's random bytes, any block of them still in place.
                    for at in range(0, len(was), 4096):
                        if now[at:at + 4096] == was[at:at + 4096]:
                            raise StepFailed(f"{name}'s bytes {logical + at}.. still lie at byte {physical + at} "
                                             f"of the volume")
        for path, data in ((keep, kept), (report, b"the user's, in root's folder\n")):
            with open(path, "rb") as f:
                if f.read() != data:
                    raise StepFailed(f"{path} changed")
        machine.screenshot("secure-erase-from-the-file-manager-done")
    with story.step("the agent ends at SIGTERM, as at log-out; its trace log (logsift) records the erase"):
        # The agent keeps its records in memory for a while; its end writes them.
        os.kill(pid, signal.SIGTERM)
        wait_for(f"the agent (process {pid}) ends", lambda: not os.path.exists(f"/proc/{pid}/exe"), 15)
        log = agent_log(machine)
        for line in ("Secure erase: no valid items in 1 selected", "Secure erase asked for 1 items",
                     "Secure erase of 1 items queued"):
            if line not in log:
                raise StepFailed(f"the agent's log has no {line!r}:\n{log[-3000:]}")

def stored_keys(top, store_name):
    """The keys of every bucket of the persistent store(s) named
    `store_name` below `top`, as plistlib reads their files."""
    import plistlib
    keys = set()
    for folder, dirs, files in os.walk(top):
        if os.path.basename(folder) != store_name:
            continue
        for name in files:
            if re.fullmatch(r"[0-7]\.plist", name):
                try:
                    with open(os.path.join(folder, name), "rb") as f:
                        keys.update(plistlib.load(f))
                except (OSError, plistlib.InvalidFileException, ValueError):
                    pass
    return keys


def alert_buttons(machine, title):
    """The showing push buttons named `title` of every application on the
    accessibility bus."""
    found = []
    for app in machine.tree.root.applications():
        found += named(app, title, {"push button"})
    return found


def a_program_starts_at_login(machine):
    story = Story(machine, "a-program-starts-at-login")
    home = machine.file("user/home")
    config = os.path.join(home, ".config")
    autostart = os.path.join(config, "autostart")
    entry = os.path.join(autostart, "e2e-updater.desktop")
    with story.step("the agent Vigilor starts in the user's session (its home has a ~/.config, no autostart "
                    "folder yet) beside a tray and a file manager (FileManager1 of python3-dbusmock); its "
                    "login-item monitor has read the home's places and stored them (plistlib reads the store)"):
        os.mkdir(config, 0o700)
        os.chown(config, desktop.NOBODY, desktop.NOBODY)
        machine.start(agent=True, file_manager=True)
        try:
            wait_for(f"the store LoginItemsStore holds {config}",
                     lambda: config in stored_keys(machine.file("user"), "LoginItemsStore"), 60)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the session says:\n{machine.session_output()}")
        if machine.session_ended():
            raise StepFailed("the agent ended:\n" + machine.session_output())
    with story.step("a program's installer, as the user, puts a desktop entry into ~/.config/autostart "
                    "(desktop-file-validate accepts it)"):
        text = "[Desktop Entry]\nType=Application\nName=E2E Updater\nExec=/usr/bin/true\n"
        r = desktop.run(["/bin/sh", "-c", 'mkdir -p "$1" && printf "%s" "$2" > "$1/$3"', "sh", autostart, text,
                         os.path.basename(entry)], **desktop.as_user())
        if r.returncode != 0:
            raise StepFailed(f"the installer failed: {r.stderr.strip()}")
        if shutil.which("desktop-file-validate"):
            valid = desktop.run(["desktop-file-validate", entry])
            if valid.returncode != 0:
                raise StepFailed(f"the entry is not valid: {valid.stdout}{valid.stderr}")
    title = "Show Added Item in file manager"
    with story.step("within seconds the agent's alert warns that the programs started at login changed, names "
                    f"the entry and offers \"{title}\" and \"Ignore this Change\""):
        button = wait_for(f"an alert's \"{title}\" button", lambda: alert_buttons(machine, title), 30)[0]
        window = button
        while window.parent is not None and window.roleName not in {"dialog", "alert", "frame", "window"}:
            window = window.parent
        shown = " ".join(texts(window))
        for wanted in ("The applications that open automatically when you login have been changed",
                       "Added: " + os.path.basename(entry)):
            if wanted not in shown:
                raise StepFailed(f"the alert does not say {wanted!r}: {shown!r}")
        if not named(window, "Ignore this Change", {"push button"}):
            raise StepFailed(f"the alert offers no \"Ignore this Change\": {shown!r}")
        machine.screenshot("a-program-starts-at-login")
    with story.step(f"\"{title}\" asks the file manager to show the entry (ShowItems with its file:// URI)"):
        press(button)
        import urllib.parse
        uri = "file://" + urllib.parse.quote(entry)
        calls = wait_for("the file manager is asked to show the entry",
                         lambda: machine.file_manager_calls("ShowItems"), 15)
        if calls != [[[uri], ""]]:
            raise StepFailed(f"the file manager was asked {calls}, not to show {uri}")
        wait_for("the alert closes", lambda: not alert_buttons(machine, title), 10)
        if machine.session_ended():
            raise StepFailed("the agent ended:\n" + machine.session_output())


def disk_tools_running():
    """The programs running on the machine (any user's, another run's
    Velmora too) for which the agent holds its scans: the main application
    and the disk utilities, by executable name."""
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                name = os.path.basename(os.readlink(f"/proc/{entry}/exe"))
            except OSError:
                continue
            if name in {"Velmora", "gnome-disks", "gparted", "partitionmanager"}:
                found.add(f"{name} ({entry})")
    return sorted(found)


def scheduled_scan_meets_bad_blocks(machine):
    story = Story(machine, "scheduled-scan-meets-bad-blocks")
    label = "E2EBADBLK"
    size = 16 * 2**20
    damaged = 12 * 2**20
    # The highest load limit the agent accepts: its count of the machine's
    # processors.
    threshold = float(os.cpu_count() or 1)
    with story.step("an ext4 disk served by faulty_device on a loop device that velmorad's test mode presents as "
                    "a physical drive, with a damaged block 12 MiB in"):
        image = machine.ext4_image("badblocks.img", size, label)
        disk = machine.faulty_disk(image)
        machine.let_user_read(disk)
        machine.present_as_physical(disk)
        machine.fail_reads(disk, damaged, 512)
        names = shown_names(disk, label)
    with story.step("the agent starts with its scan due (nothing stored), the user away (the session's screen "
                    "saver) and a short idle period; its scheduled Physical Check meets the damaged area and a "
                    "desktop notification (Notify) says so, with the action \"open\""):
        # The idle period and the load the agent's idle runs allow, the
        # machine's whole (a shared machine may be busy).
        machine.seed_defaults("com.kestrunelabs.Velmora2.Vigilor",
                              {"monitorSystemIdlePeriod": 5, "SystemLoadThreshold": threshold})
        machine.start(agent=True, notifications=True, idle=True)
        found = re.compile(r"A damaged physical area was found on (.+)\. \(Offset ([0-9,. \u00a0\u202f]+)\.\)")

        def damage_notified():
            if machine.session_ended():
                raise StepFailed("the agent ended:\n" + machine.session_output())
            return [c for c in machine.notifications("calls") if found.fullmatch(c["body"])]
        try:
            calls = wait_for("a notification of the damaged area", damage_notified, 120, 0.5)
        except StepFailed:
            load = os.getloadavg()[0]
            if load >= threshold:
                raise desktop.Skipped(f"the machine's load average ({load:.1f}) stays above what the agent allows "
                                      f"its idle runs ({threshold:g})")
            others = disk_tools_running()
            if others:
                raise desktop.Skipped(f"the agent holds its scans while these run on the machine: {others}")
            raise
        note = calls[0]
        match = found.fullmatch(note["body"])
        offset = int(re.sub(r"[^0-9]", "", match.group(2)))
        # The area the scan names holds the damaged block.
        if not damaged - 4096 < offset <= damaged:
            raise StepFailed(f"the notification says offset {offset}, the damaged area is at {damaged}: {note}")
        if note["summary"] != "Vigilor Physical Check" or note["app"] != "Velmora":
            raise StepFailed(f"the notification reads {note}")
        if ["open", "Open Velmora"] not in note["actions"] or "default" not in [a[0] for a in note["actions"]]:
            raise StepFailed(f"the notification offers {note['actions']}")
        if note["urgency"] != 1:
            raise StepFailed(f"a warning's notification has urgency {note['urgency']}")
        drive = match.group(1)
        machine.screenshot("scheduled-scan-meets-bad-blocks-notified")
    with story.step("the notification's \"open\" action (ActionInvoked) opens Velmora's main window with the drive "
                    "selected in its sidebar"):
        machine.notifications("invoke", str(note["id"]), "open")
        app = machine.application(60)
        window = main_window(app)
        row = wait_for(f"a sidebar row named {names}", lambda: sidebar_row(window, names), 30)[0]
        wait_for("the drive's row is selected", lambda: is_selected(row), 20)
        machine.screenshot("scheduled-scan-meets-bad-blocks-velmora")
    with story.step("\"Event Viewer\" in the agent's tray menu (dbusmenu) opens the Event Viewer, whose table lists "
                    "the damaged area as a warning"):
        items = machine.tray_menu("items")["items"]
        entry = one([i for i in items if i["label"] == "Event Viewer"], "the \"Event Viewer\" item")
        if not entry["enabled"]:
            raise StepFailed(f"the item is not offered: {entry}")
        machine.tray_menu("click", str(entry["id"]))

        def windows():
            return [(a.name, w.roleName, w.name, showing(w)) for a in machine.tree.root.applications()
                    for w in a.children]

        def viewer():
            for a in machine.tree.root.applications():
                for w in a.children:
                    if w.name == "Vigilor Event Viewer" and showing(w):
                        return w
        try:
            frame = wait_for("the window \"Vigilor Event Viewer\" shows", viewer, 30)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the windows: {windows()}")
        table = one(named(frame, "Events"), "the table \"Events\"")

        def rows():
            cells = table.queryTable()
            return [[cells.getAccessibleAt(r, c).name for c in range(cells.nColumns)] for r in range(cells.nRows)]

        def listed():
            return [r for r in rows() if len(r) == 3 and r[1] == "Warning" and found.fullmatch(r[2])
                    and found.fullmatch(r[2]).group(1) == drive]
        try:
            wait_for(f"a warning row of the damaged area on {drive}", listed, 30)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the table reads {rows()}")
        machine.screenshot("scheduled-scan-meets-bad-blocks-event-viewer")


def trashed(trash, name, data):
    """The one file `name` below the freedesktop Trash's files/ (in an item
    of its own there, or as the item), which must hold `data`: the item's
    name, its .trashinfo in info/ and that file's lines."""
    moved = [os.path.join(where, n) for where, _, names in os.walk(os.path.join(trash, "files"))
             for n in names if n == name]
    if len(moved) != 1:
        raise StepFailed(f"the Trash {trash} holds {moved}")
    with open(moved[0], "rb") as f:
        if f.read() != data:
            raise StepFailed(f"{moved[0]} is not the file that was moved")
    item = os.path.relpath(moved[0], os.path.join(trash, "files")).split(os.sep)[0]
    info = os.path.join(trash, "info", item + ".trashinfo")
    try:
        return item, info, open(info).read().splitlines()
    except OSError as error:
        raise StepFailed(f"no {info} for {item}: {error}")


def watched_inodes(pid):
    """The inode numbers the process watches through inotify, as its
    descriptors' fdinfo lists them ("inotify wd:1 ino:1a2b sdev:...")."""
    found = set()
    folder = f"/proc/{pid}/fdinfo"
    try:
        names = os.listdir(folder)
    except OSError:
        return found
    for name in names:
        try:
            text = open(os.path.join(folder, name)).read()
        except OSError:
            continue
        found.update(int(m.group(1), 16) for m in re.finditer(r"^inotify wd:\S+ ino:([0-9a-f]+)", text, re.M))
    return found


def process_of(program):
    """The pid of the one running process whose program is `program`."""
    real = os.path.realpath(program)
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.path.realpath(f"/proc/{name}/exe") == real:
                    pids.append(int(name))
            except OSError:
                pass
    return pids[0] if len(pids) == 1 else None


def an_infected_download_goes_to_the_trash(machine):
    story = Story(machine, "an-infected-download-goes-to-the-trash")
    home = machine.file("user/home")
    with story.step("the user's home is an ext4 volume of its own on a loop device the user may read; its "
                    "malware database holds an MD5 signature of the EICAR test file (sigtool) beside a daily "
                    "database dated now; the user's agent settings scan downloads and move infected files to the Trash; ~/Downloads "
                    "is there and empty"):
        if not shutil.which("clamscan") or not shutil.which("sigtool"):
            raise desktop.Skipped("clamscan or sigtool is missing (clamav)")
        # The agent scans the volume that holds the home folder, which it
        # learns from the disk model: where no udev records the root
        # volume's file system for the user (a container), a home volume
        # the user may read is one the program's own probe tells.
        volume = machine.attach(machine.ext4_image("home.img", 64 * 2**20, "E2EHOME"))
        machine.let_user_read(volume)
        r = desktop.run(["mount", "-t", "ext4", volume.device, home])
        if r.returncode != 0:
            raise desktop.Skipped(f"mounting ext4 on {volume.device} is refused: {r.stderr.strip()}")
        machine.mounts.append(home)
        own(home, 0o700)
        sample = machine.file("images/eicar.com")
        with open(sample, "w") as f:
            f.write(EICAR)
        r = desktop.run(["sigtool", "--md5", sample])
        if r.returncode != 0:
            raise StepFailed("sigtool --md5 failed: " + r.stderr)
        digest, size, _ = r.stdout.strip().split(":", 2)
        # Where the engine keeps its database (the folder freshclam fills):
        # the suite's data folder's "db".
        database = os.path.join(home, ".local/share/Velmora/com_kestrune_data_av/db")
        at = home
        for part in (".local", "share", "Velmora", "com_kestrune_data_av", "db"):
            at = os.path.join(at, part)
            os.makedirs(at, exist_ok=True)
            own(at, 0o700)
        signatures = os.path.join(database, "velmora-e2e.hdb")
        with open(signatures, "w") as f:
            f.write(f"{digest}:{size}:Velmora.E2E.Eicar\n")
        own(signatures, 0o600)
        # The official daily database, dated now, tells the program no
        # update is due (only the signed mirror can give a real one, whose
        # signature clamscan checks): unreadable, clamscan leaves it out.
        daily = os.path.join(database, "daily.cld")
        open(daily, "w").close()
        own(daily, 0o000)
        oracle = clamscan_found(database, os.path.dirname(sample))
        if list(oracle) != [sample]:
            raise StepFailed(f"clamscan finds {oracle}, not the test file alone")
        import plistlib
        settings = machine.file("user/defaults/com.kestrunelabs.Velmora2.Vigilor.plist")
        with open(settings, "wb") as f:
            # The agent's tasks wait for the user to be away unless told
            # otherwise, and for a load below the threshold: the session is
            # driven right now, on a shared machine.
            plistlib.dump({"monitorScanForMalware": True, "monitorMoveMalwareToTrash": True,
                           "monitorSystemIdlePeriod": 0, "SystemLoadThreshold": float(os.cpu_count() or 1)}, f)
        own(settings, 0o600)
        downloads = machine.user_folder("Downloads")
        infected = os.path.join(os.path.realpath(downloads), "eicar.com")
    with story.step("the agent Vigilor starts in the user's session beside a tray and a notification daemon "
                    "(python3-dbusmock); it watches ~/Downloads (an inotify watch on the folder, in its fdinfo)"):
        machine.start(agent=True, notifications=True)
        try:
            wait_for("the agent's tray item registers", lambda: machine.tray_menu("items")["service"], 60)
            agent = wait_for("the agent's process", lambda: process_of(machine.agent), 10)
            folder = os.stat(downloads).st_ino
            wait_for(f"the agent watches {downloads}", lambda: folder in watched_inodes(agent), 30)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the session says:\n{machine.session_output()}")
        before = machine.notifications("calls")
    with story.step("the user saves the EICAR test file into ~/Downloads, as a browser does (a partial file "
                    "renamed when complete)"):
        partial = infected + ".part"
        r = desktop.run(["/bin/sh", "-c", 'cat > "$1" && mv "$1" "$2"', "sh", partial, infected],
                        input=EICAR, **desktop.as_user())
        if r.returncode != 0:
            raise StepFailed(f"saving failed: {r.stderr.strip()}")
    moved_text = f"The file at '{infected}' is infected with malware. The file has been moved to the Trash."
    with story.step("within seconds a desktop notification of the agent's says the file was infected and moved "
                    "to the Trash; the file is gone from ~/Downloads"):
        def told():
            return [n for n in machine.notifications("calls")[len(before):] if n["body"] == moved_text]
        try:
            note = wait_for(f"a notification saying {moved_text!r}", told, 30)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; notifications: {machine.notifications('calls')}; the session says:\n"
                             f"{machine.session_output()}")
        if len(note) != 1:
            raise StepFailed(f"the infection was told {len(note)} times: {note}")
        if not note[0]["summary"].startswith("Vigilor"):
            raise StepFailed(f"the notification's title is {note[0]['summary']!r}")
        if os.path.lexists(infected) or os.path.lexists(partial):
            raise StepFailed(f"{infected} is still in Downloads: {os.listdir(downloads)}")
        machine.screenshot("an-infected-download-goes-to-the-trash-notified")
    with story.step("the home's freedesktop Trash (~/.local/share/Trash) holds the test file in files/ and its "
                    "item's .trashinfo in info/ (Path= URL-encoded, a DeletionDate)"):
        import urllib.parse
        trash = os.path.join(home, ".local/share/Trash")
        item, info, lines = trashed(trash, "eicar.com", EICAR.encode())
        paths = [urllib.parse.unquote(x[len("Path="):]) for x in lines if x.startswith("Path=")]
        if lines[:1] != ["[Trash Info]"] or len(paths) != 1 or not paths[0].startswith("/") \
                or os.path.basename(paths[0]) != item \
                or not [x for x in lines if re.fullmatch(r"DeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", x)]:
            raise StepFailed(f"{info} reads {lines}")
        for folder in (trash, os.path.join(trash, "files"), os.path.join(trash, "info")):
            st = os.stat(folder)
            if st.st_uid != desktop.NOBODY or st.st_mode & 0o777 != 0o700:
                raise StepFailed(f"{folder} is not the user's private folder")
    with story.step("\"Event Viewer\" of the agent's tray menu (dbusmenu click) opens its window, whose table "
                    "lists the infection"):
        shown = machine.tray_menu("items")
        entry = one([i for i in shown["items"] if i["label"] == "Event Viewer"], "the \"Event Viewer\" item")
        if not entry["enabled"]:
            raise StepFailed(f"the item is not offered: {entry}")
        machine.tray_menu("click", str(entry["id"]))

        def viewer():
            for app in machine.tree.root.applications():
                try:
                    if app.get_process_id() != agent:
                        continue
                    return [w for w in app.children if w.name == "Vigilor Event Viewer" and showing(w)]
                except Exception:
                    continue
        window = wait_for("the window \"Vigilor Event Viewer\" shows", viewer, 30)[0]
        table = wait_for("its table \"Events\"", lambda: named(window, "Events"), 10)[0]

        def rows():
            cells = [c.name for c in descendants(table, lambda n: n.roleName in ITEM_ROLES and showing(n))]
            return [cells[i:i + 3] for i in range(0, len(cells) - 2, 3)]
        try:
            row = wait_for(f"a row saying {moved_text!r}", lambda: [r for r in rows() if r[2] == moved_text], 20)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the table shows {rows()}")
        if row[0][1] != "Informational" or not row[0][0]:
            raise StepFailed(f"the row reads {row[0]}")
        machine.screenshot("an-infected-download-goes-to-the-trash-event-viewer")
        if machine.session_ended():
            raise StepFailed("the agent ended:\n" + machine.session_output())


STORIES = {
    "new-user-finds-a-drive": new_user_finds_a_drive,
    "drive-comes-and-goes": drive_comes_and_goes,
    "open-mount-quit": open_mount_quit,
    "check-a-drive": check_a_drive,
    "find-duplicates": find_duplicates,
    "malware-scan": malware_scan,
    "clone-to-an-image": clone_to_an_image,
    "set-a-folder-icon": set_a_folder_icon,
    "make-room-for-a-volume": make_room_for_a_volume,
    "clone-to-a-disk": clone_to_a_disk,
    "how-fast-is-this-drive": how_fast_is_this_drive,
    "open-velmora-from-the-tray": open_velmora_from_the_tray,
    "secure-erase-from-the-file-manager": secure_erase_from_the_file_manager,
    "a-program-starts-at-login": a_program_starts_at_login,
    "scheduled-scan-meets-bad-blocks": scheduled_scan_meets_bad_blocks,
    "an-infected-download-goes-to-the-trash": an_infected_download_goes_to_the_trash,
}


def main(argv):
    if len(argv) != 2 or argv[1] not in STORIES:
        print(__doc__, file=sys.stderr)
        return 2
    settings = desktop.load_settings(argv[0])
    try:
        with desktop.Machine(settings) as machine:
            try:
                STORIES[argv[1]](machine)
            except StepFailed as failure:
                print(f"FAIL: {failure}")
                print("-- the user's session (its last lines):\n" + machine.session_output())
                return 1
    except desktop.Skipped as why:
        print(f"SKIP: {why}")
        return desktop.SKIP
    except StepFailed as failure:
        print(f"FAIL: {failure}")
        return 1
    print(f"PASS: {argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
