"""The end-to-end stories: the real Velmora, as user 65534 on a private X
server with the accessibility bus, against velmorad's test mode as root,
on loop devices this run makes (desktop.py sets the machine up). Widgets
are found by their accessible names; every wait has a deadline.

    python3 stories.py SETTINGS.json STORY

STORY is "new-user-finds-a-drive", "drive-comes-and-goes",
"open-mount-quit", "check-a-drive", "find-duplicates" or
"make-room-for-a-volume". Exit status 0
when the story passed, 1 when a step failed (with the step, and the
screenshot it left), 77 when the machine refuses what it needs."""

import os
import re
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


def activity_window(app):
    """The Activity window, shown by Window > Activity (Shift+Ctrl+A)."""
    from dogtail import rawinput
    rawinput.keyCombo("<Shift><Control>a")
    return wait_for("the Activity window shows",
                    lambda: [w for w in app.children if w.name == "Activity" and showing(w)], 10)[0]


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
        rawinput.keyCombo("<Control>o")
        dialog = wait_for("the Open dialog shows",
                          lambda: [w for w in app.children if w.name == "Open" and showing(w)], 10)[0]

    with story.step("the folder's path typed into the dialog's name field opens it"):
        def name_field():
            fields = [n for n in descendants(dialog, lambda n: n.roleName in {"text", "entry"} and showing(n))
                      if "name" in (n.name or "").lower()]
            return fields[:1]
        field = wait_for("the dialog's file-name field", name_field, 10)[0]
        field.text = folder
        wait_for("the field holds the path", lambda: field.text == folder, 5)
        # The accept button reads "Select", or "Open" while a folder is typed.
        choose = wait_for("the dialog's accept button (\"Select\" or \"Open\") is enabled",
                          lambda: [b for b in descendants(dialog, lambda n: n.roleName == "push button"
                                                          and n.name in {"Select", "Open"} and showing(n))
                                   if is_enabled(b)], 5)
        press(one(choose, "the dialog's accept button"))
        wait_for("the dialog closes", lambda: not [w for w in app.children if w.name == "Open" and showing(w)], 10)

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
        select_row(row)
        wait_for("the volume's page is current", lambda: is_selected(row), 10)
        tool = wait_for("an enabled \"Find Duplicates\" in the tool list",
                        lambda: [t for t in named(window, "Find Duplicates", ITEM_ROLES) if is_enabled(t)], 20)[0]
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
        from dogtail import rawinput
        # Keys go to the window that has the focus: a click on the results
        # (below their rows) gives it back to the main window once the
        # confirmation has gone.
        one(named(window, "Results"), "the results list").click()
        rawinput.keyCombo("<Control>s")

        def save_field():
            for w in app.children:
                if not showing(w) or w.name == "Velmora":
                    continue
                fields = [n for n in descendants(w, lambda n: n.roleName in {"text", "entry"} and showing(n))
                          if "name" in (n.name or "").lower()]
                if fields:
                    return [(w, fields[0])]
        try:
            dialog, field = wait_for("the save panel's file-name field", save_field, 10)[0]
        except StepFailed as failure:
            raise StepFailed(f"{failure}; the program's windows: "
                             f"{[(w.roleName, w.name, showing(w)) for w in app.children]}")
        target = os.path.join(exports, "results.csv")
        field.text = target
        wait_for("the field holds the path", lambda: field.text == target, 5)
        save = wait_for("the panel's \"Save\" button is enabled",
                        lambda: [b for b in descendants(dialog, lambda n: n.roleName == "push button"
                                                        and n.name == "Save" and showing(n)) if is_enabled(b)], 5)
        press(one(save, "the panel's \"Save\" button"))
        wait_for(f"{target} is written", lambda: os.path.exists(target) and os.path.getsize(target) > 0, 20)
        rows = csv_rows(target)
        if not rows or rows[0] != ["PATH", "SIZE", "DUPLICATE OF PATH", "REMOVED"]:
            raise StepFailed(f"the file's header is {rows[:1]}")
        by_path = {r[0]: r for r in rows[1:] if r}
        if marked not in by_path or by_path[marked][3] != "YES" or by_path[marked][2] != master:
            raise StepFailed(f"the removed copy {marked} is not listed as removed duplicate of {master}: {rows}")
        others = [p for p in by_path if p != marked]
        if [p for p in others if by_path[p][3] != "NO"] or len(by_path) != 2:
            raise StepFailed(f"the file should list the other duplicate as present: {rows}")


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


STORIES = {
    "new-user-finds-a-drive": new_user_finds_a_drive,
    "drive-comes-and-goes": drive_comes_and_goes,
    "open-mount-quit": open_mount_quit,
    "check-a-drive": check_a_drive,
    "find-duplicates": find_duplicates,
    "make-room-for-a-volume": make_room_for_a_volume,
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
