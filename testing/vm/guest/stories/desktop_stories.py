"""The stories that drive Velmora in a user's console session: the
installed program started in that session on an X server of its own
(Xvfb), reached through the session's accessibility bus (ui.py, run as
the user), against the installed velmorad, on the guest's virtio disks
with their device nodes as udev made them."""

import json
import os
import re
import stat
import sys
import time

from session import ACCOUNTS, ADMIN, USER, activate, in_session, sh, uid_of, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
# The project's end-to-end helpers, copied into the guest's extra folder.
sys.path.insert(0, "/var/lib/vmbench/extra/e2e")
import stories as e2e  # noqa: E402

VELMORA = "/opt/kestrune/Velmora.app/Contents/MacOS/Velmora"
TOOLS = "/opt/kestrune/Velmora"
DISPLAY_NUMBER = 7


def disk(serial):
    return os.path.realpath(f"/dev/disk/by-id/virtio-{serial}")


class Desktop:
    """Velmora in the account's console session, on display :7."""

    def __init__(self, story, user):
        self.story = story
        self.user = user
        self.display = f":{DISPLAY_NUMBER}"
        self.pids = []

    def __enter__(self):
        activate(self.user)
        return self

    def start_agent(self):
        """An authentication agent for the session that answers with the
        administrator's password, as the desktop's would after the user
        typed it."""
        path = f"/run/user/{uid_of(self.user)}/vmbench-agent-password"
        with open(path, "w") as f:
            f.write(ACCOUNTS[ADMIN] + "\n")
        os.chown(path, uid_of(self.user), uid_of(self.user))
        os.chmod(path, 0o600)
        log = os.path.join(self.story.out, "polkit-agent.log")
        started = in_session(self.user, ["sh", "-c", f"exec python3 {HERE}/agent.py --serve < {path}"],
                             background=log)
        self.pids.append(started.pid)

    def begin(self, with_agent=True):
        """Velmora started in the session (after the authentication agent):
        whether its main window showed, checked in the story."""
        self.story.step(f"Velmora in {self.user}'s session"
                        + (", with an authentication agent that knows the administrator's password" if with_agent
                           else ""))
        if with_agent:
            self.start_agent()
        started = self.start()
        self.story.expect(started, "Velmora's main window shows", self.starting_text())
        return started

    def start(self, timeout=240):
        x_log = os.path.join(self.story.out, "xvfb.log")
        sh(f"rm -f /tmp/.X11-unix/X{DISPLAY_NUMBER} /tmp/.X{DISPLAY_NUMBER}-lock")
        x = in_session(self.user, ["Xvfb", self.display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                       background=x_log)
        self.pids.append(x.pid)
        limit = time.monotonic() + 30
        while not os.path.exists(f"/tmp/.X11-unix/X{DISPLAY_NUMBER}") and time.monotonic() < limit:
            time.sleep(0.5)
        # What a desktop session does at its start: the display is known to
        # the user's service manager and bus, for the programs they start.
        in_session(self.user, ["systemctl", "--user", "import-environment", "DISPLAY"], env={"DISPLAY": self.display})
        in_session(self.user, ["dbus-update-activation-environment", "DISPLAY"], env={"DISPLAY": self.display})
        self.log = os.path.join(self.story.out, "velmora.log")
        env = {"DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
               "QT_ACCESSIBILITY": "1", "NO_AT_BRIDGE": "0", "LANG": "C.UTF-8"}
        app = in_session(self.user, [VELMORA], env=env, background=self.log)
        self.velmora = app.pid
        self.pids.append(app.pid)
        # The main window, or an alert in its place.
        limit = time.monotonic() + timeout
        self.alert = None
        while time.monotonic() < limit and self.running():
            windows = self.ui("windows", timeout=120)
            if isinstance(windows, list):
                alerts = [w for w in windows if w["showing"] and w["role"] in ("alert", "dialog")]
                if alerts:
                    self.alert = alerts[0]
                    return False
                if any(w["showing"] and w["role"] == "frame" and w["name"] == "Velmora" for w in windows):
                    return True
            time.sleep(3)
        return False

    def starting_text(self):
        """What the start left on screen, for a failure's evidence."""
        if self.alert:
            return f"an alert shows instead: {self.alert['texts']}"
        return self.output() or ("the program ended" if not self.running() else "no window")

    def ui(self, *arguments, timeout=300):
        done = in_session(self.user, ["python3", os.path.join(HERE, "ui.py")] + list(arguments),
                          env={"DISPLAY": self.display}, timeout=timeout)
        try:
            return json.loads(done.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {"error": f"ui.py {' '.join(arguments)}: status {done.returncode}: {done.stdout}{done.stderr}"}

    def screenshot(self, name):
        return self.ui("screenshot", os.path.join(self.story.out, name + ".png"))

    def output(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-4000:]
        except (OSError, AttributeError):
            return ""

    def running(self):
        return bool(self.velmora) and os.path.exists(f"/proc/{self.velmora}")

    def quit(self, timeout=60):
        self.ui("keys", "<Control>q")
        limit = time.monotonic() + timeout
        while self.running() and time.monotonic() < limit:
            time.sleep(0.5)
        return not self.running()

    def __exit__(self, *exc):
        for pid in reversed(self.pids):
            if pid:
                sh(f"kill -TERM -- -{pid} 2>/dev/null; kill -TERM {pid} 2>/dev/null")
        time.sleep(1)
        for pid in self.pids:
            if pid:
                sh(f"kill -KILL -- -{pid} 2>/dev/null; kill -KILL {pid} 2>/dev/null")
        self.pids = []
        return False


def acl_entries(path):
    """The named entries of the node's access ACL (user:NAME:…, group:NAME:…)."""
    text = sh(["getfacl", "-p", "--omit-header", path]).stdout
    return [l for l in text.splitlines() if re.match(r"^(user|group):[^:]+:", l)]


def lsblk(node):
    done = sh(["lsblk", "-J", "-b", "-o", "NAME,LABEL,FSTYPE,SIZE,UUID,PARTTYPENAME", node])
    return json.loads(done.stdout or "{}").get("blockdevices", [])


def row_names(rows):
    return [r["name"] for r in rows]


# The file systems of story 4, and the words Information may use for each.
VOLUMES = [
    ("VB_EXT4", "ext4", "8300", ["mkfs.ext4", "-q", "-F", "-L", "VB_EXT4"], ["ext4"]),
    ("VB_VFAT", "vfat", "0700", ["mkfs.vfat", "-n", "VB_VFAT"], ["FAT", "MS-DOS"]),
    ("VB_EXFAT", "exfat", "0700", ["mkfs.exfat", "-L", "VB_EXFAT"], ["exFAT"]),
    ("VB_BTRFS", "btrfs", "8300", ["mkfs.btrfs", "-q", "-f", "-L", "VB_BTRFS"], ["Btrfs"]),
    ("VB_XFS", "xfs", "8300", ["mkfs.xfs", "-q", "-f", "-L", "VB_XFS"], ["XFS"]),
    ("VB_HFS", "hfsplus", "af00", [f"{TOOLS}/newfs_hfs", "-J", "-v", "VB_HFS"], ["Mac OS Extended", "HFS+"]),
]
PART_MIB = 320


def make_story4_disk(story, node):
    sh(f"wipefs -a {node}; sgdisk --zap-all {node}")
    argv = ["sgdisk"]
    for index, (label, _, code, _, _) in enumerate(VOLUMES, 1):
        argv += [f"-n{index}:0:+{PART_MIB}M", f"-t{index}:{code}", f"-c{index}:{label}"]
    done = sh(argv + [node])
    story.expect(done.returncode == 0, "sgdisk made the GPT", done.stdout + done.stderr)
    sh(f"partprobe {node}; udevadm settle")
    for index, (label, _, _, mkfs, _) in enumerate(VOLUMES, 1):
        part = f"{node}{index}"
        done = sh(mkfs + [part])
        story.expect(done.returncode == 0, f"{' '.join(os.path.basename(a) for a in mkfs[:1])} made {label} on {part}",
                     done.stdout + done.stderr)
    sh(f"udevadm trigger --action=change --settle {node}*")


def story_desktop_users_disks(story):
    node = disk("VMBENCH-DISK-1")
    story.step(f"{node}: GPT with ext4, vfat, exfat, btrfs, xfs and HFS+ partitions")
    make_story4_disk(story, node)
    devices = lsblk(node)
    story.save("lsblk.json", json.dumps(devices, indent=1))
    parts = {c["label"]: c for c in (devices[0].get("children") or [])} if devices else {}
    for label, fstype, _, _, _ in VOLUMES:
        found = parts.get(label)
        story.expect(found and found.get("fstype") == fstype,
                     f"lsblk (udev) sees {label} as {found.get('fstype') if found else 'nothing'}")

    if os.environ.get("VMBENCH_BREAK") == "acl":
        story.note(f"broken on purpose: {USER} gets an ACL entry on {node} and its partitions")
        sh(f"setfacl -m u:{USER}:rw {node}*")
    story.step("the device nodes are as udev made them: root:disk 0660, no ACL entry for the user")
    for name in [os.path.basename(node)] + [f"{os.path.basename(node)}{i}" for i in range(1, len(VOLUMES) + 1)]:
        path = f"/dev/{name}"
        st = os.stat(path)
        entries = acl_entries(path)
        story.expect(stat.S_IMODE(st.st_mode) == 0o660 and st.st_gid == 6 and not entries,
                     f"{path}: mode {oct(stat.S_IMODE(st.st_mode))}, group {st.st_gid}, ACL entries {entries}")
    readable = in_session(USER, ["sh", "-c", f"head -c 512 {node} >/dev/null && echo readable || echo refused"])
    story.expect(readable.stdout.strip() == "refused", f"{USER} cannot read {node} ({readable.stdout.strip()})")

    with Desktop(story, USER) as desktop:
        story.step(f"Velmora starts in {USER}'s console session, where nobody types an administrator's password")
        started = desktop.start()
        desktop.screenshot("start-without-password")
        story.expect(started, "Velmora's main window shows without an administrator's password (what only reads "
                              "a disk needs none)", desktop.starting_text(), known="issue 77")
        if desktop.alert:
            desktop.ui("press", desktop.alert["name"], (desktop.alert["buttons"] or ["OK"])[0])
        desktop.__exit__(None, None, None)
    with Desktop(story, USER) as desktop:
        if not desktop.begin():
            desktop.screenshot("no-window")
            return story.end()
        time.sleep(5)
        rows = desktop.ui("rows")
        story.save("rows.json", json.dumps(rows, indent=1))
        desktop.screenshot("sidebar")
        names = row_names(rows) if isinstance(rows, list) else []
        story.note(f"the sidebar's rows: {names}")

        disk_row = os.path.basename(node)
        story.step(f"the disk's row ({disk_row}) shows its page with each volume by its label")
        selected = desktop.ui("select", disk_row)
        story.expect("error" not in selected, f"the row {disk_row!r} is selected", selected)
        time.sleep(3)
        page = desktop.ui("texts")
        page = page if isinstance(page, list) else []
        story.save("disk-page.json", json.dumps(page, indent=1))
        desktop.screenshot("disk-page")
        story.note(f"the disk's page reads: {page}")
        for label, fstype, _, _, _ in VOLUMES:
            story.expect(any(label in t for t in page), f"the disk's page names {label} ({fstype})",
                         known="issue 77")

        story.step("for each volume chosen in the disk's volume chooser: Information names its file system and "
                   "size, and Consistency Check runs to a verdict")
        for label, fstype, _, _, words in VOLUMES:
            desktop.ui("select", disk_row)
            chosen = desktop.ui("choose-volume", label)
            if not story.expect("error" not in chosen, f"the volume chooser offers {label}", chosen.get("error"),
                                known="issue 81"):
                continue
            shown = desktop.ui("open-tool", "Information")
            texts = shown.get("texts", []) if isinstance(shown, dict) else []
            story.save(f"information-{label}.json", json.dumps(shown, indent=1))
            desktop.screenshot(f"information-{label}")
            joined = "\n".join(texts)
            story.expect(any(w.lower() in joined.lower() for w in words),
                         f"Information on {label} names its file system ({' or '.join(words)})",
                         shown.get("error") or joined[:1500], known="issue 77")
            size = int(parts.get(label, {}).get("size") or 0)
            figures = [figure for t in texts for figure, _ in e2e.sized(t)]
            story.expect(any(abs(f - size) <= size * 0.01 for f in figures),
                         f"Information on {label} shows its size ({size} bytes, lsblk)", f"sizes shown: {figures}",
                         known="issue 77")
            desktop.ui("keys", "<Alt>Left")
            tools = desktop.ui("tools")
            check = [t for t in tools if t.get("name") == "Consistency Check"] if isinstance(tools, list) else []
            if not story.expect(check and check[0]["enabled"], f"Consistency Check is offered for {label}",
                                json.dumps(tools), known="issue 78"):
                continue
            ran = desktop.ui("run-tool", "Consistency Check", "600", timeout=700)
            desktop.screenshot(f"check-{label}")
            texts = ran.get("texts", []) if isinstance(ran, dict) else []
            verdict = [t for t in texts if t.startswith("Consistency Check ")]
            story.expect("Consistency Check completed successfully." in verdict,
                         f"the check of {label} ends \"Consistency Check completed successfully.\"",
                         ran.get("error") or verdict or texts[:40], known="issue 78")
            desktop.ui("keys", "<Alt>Left")
        desktop.quit()
    return story.end()


def mount_points(part):
    return sh(["findmnt", "-n", "-o", "TARGET", "-S", part]).stdout.split()


def story_mounts(story):
    node = disk("VMBENCH-DISK-2")
    part = f"{node}1"
    label = "VBMOUNT"
    story.step(f"{node}: one FAT volume {label} with a file")
    sh(f"wipefs -a {node}; sgdisk --zap-all {node}")
    done = sh(["sgdisk", "-n1:0:0", "-t1:0700", node])
    sh(f"partprobe {node}; udevadm settle")
    done = sh(["mkfs.vfat", "-n", label, part])
    story.expect(done.returncode == 0, f"mkfs.vfat made {label}", done.stdout + done.stderr)
    done = sh(f"echo 'the user''s own words' > /tmp/hello.txt && mcopy -i {part} /tmp/hello.txt ::hello.txt")
    story.expect(done.returncode == 0, "mcopy put hello.txt on it", done.stderr)
    sh("udevadm settle")

    with Desktop(story, USER) as desktop:
        if not desktop.begin():
            return story.end()
        time.sleep(5)
        rows = desktop.ui("rows")
        names = row_names(rows) if isinstance(rows, list) else []
        story.note(f"the sidebar's rows: {names}")
        name = label if label in names else os.path.basename(part)
        story.expect(label in names, f"a row named {label!r}", f"rows: {names}", known="issue 77")

        story.step("File > Mount (Shift+Ctrl+M) mounts it at /run/media/<user>/<label>")
        selected = desktop.ui("select", name)
        story.expect("error" not in selected, f"the row {name!r} is selected", selected)
        desktop.ui("keys", "<Shift><Control>m")
        points = wait_until(lambda: mount_points(part), 120)
        desktop.screenshot("mounted")
        want = f"/run/media/{USER}/{label}"
        shown = desktop.ui("windows") if not points else []
        alerts = [w["texts"] for w in shown if w.get("showing") and w.get("role") in ("alert", "dialog")] \
            if isinstance(shown, list) else []
        story.expect(points == [want], f"{part} is mounted at {points} (want {want})",
                     f"alerts shown: {alerts}\n" + desktop.output()
                     + sh("journalctl -b -u velmorad --no-pager -n 8").stdout, known="issue 77")
        if not points:
            # Whether the keys reach the program at all: Window > Activity
            # (Shift+Ctrl+A) shows its window.
            desktop.ui("select", name)
            desktop.ui("keys", "<Shift><Control>a")
            windows = wait_until(lambda: (lambda w: w if isinstance(w, list) and any(
                x["name"] == "Activity" and x["showing"] for x in w) else None)(desktop.ui("windows")), 60)
            story.expect(windows, "the program hears the menus' keys (Shift+Ctrl+A shows Activity): the mount was "
                                  "not refused for want of a key")
            desktop.screenshot("activity")
            desktop.quit()
            return story.end()
        point = points[0]
        mine = in_session(USER, ["cat", f"{point}/hello.txt"])
        story.expect(mine.returncode == 0 and "own words" in mine.stdout, f"{USER} reads {point}/hello.txt",
                     mine.stderr)
        other = sh(["runuser", "-u", ADMIN, "--", "ls", point])
        story.expect(other.returncode != 0, f"{ADMIN}, another account, is refused {point} "
                                            f"({'refused' if other.returncode else 'it lists: ' + other.stdout.strip()})",
                     sh(f"ls -ld /run/media /run/media/{USER} {point}; getfacl -p /run/media/{USER}").stdout,
                     known="issue 77")

        story.step("File > Unmount (Shift+Ctrl+E) unmounts it")
        desktop.ui("select", name)
        desktop.ui("keys", "<Shift><Control>e")
        gone = wait_until(lambda: not mount_points(part), 120)
        story.expect(gone, f"{part} is no longer mounted", mount_points(part))
        story.expect(not os.path.exists(point), f"its folder {point} went with the mount")

        story.step("File > Eject (Ctrl+E) on the mounted volume unmounts it and its drive leaves the sidebar")
        desktop.ui("select", name)
        desktop.ui("keys", "<Shift><Control>m")
        if story.expect(wait_until(lambda: mount_points(part), 120), f"{part} is mounted again"):
            desktop.ui("select", name)
            desktop.ui("keys", "<Control>e")
            unmounted = wait_until(lambda: not mount_points(part), 120)
            story.expect(unmounted, f"after Eject {part} is not mounted", mount_points(part))
            after = wait_until(lambda: (lambda r: r if isinstance(r, list) and name not in row_names(r) else None)(
                desktop.ui("rows")), 60)
            desktop.screenshot("ejected")
            windows = desktop.ui("windows")
            alerts = ([w for w in windows if w.get("showing") and w.get("name") != "Velmora"]
                      if isinstance(windows, list) else [])
            story.expect(after is not None and not alerts,
                         "the ejected volume's row leaves the sidebar and no alert shows",
                         f"rows: {row_names(desktop.ui('rows')) if after is None else row_names(after)}; "
                         f"windows: {windows}")
        desktop.quit()
    return story.end()


MONITOR_UNIT = "com.kestrunelabs.VLMonitor.service"
# What story 6 has shown and no open issue mends yet (the bench's first
# runs name it for the tracker): a Vigilor unit that crashed into its start
# limit (its X server went) is started again by some launches of the
# application and not by others, and the application has no command that
# switches the monitor off.
AGENT_UNFILED = "no issue yet: the monitor's unit"


def user_unit_state(user):
    uid = uid_of(user)
    done = sh(["runuser", "-u", user, "--", "env", f"XDG_RUNTIME_DIR=/run/user/{uid}",
               f"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/{uid}/bus",
               "systemctl", "--user", "is-active", MONITOR_UNIT])
    return done.stdout.strip()


def story_agent(story):
    # A unit an earlier story's session left failed (its X server went)
    # starts again, as in a new login.
    uid = uid_of(USER)
    sh(["runuser", "-u", USER, "--", "env", f"XDG_RUNTIME_DIR=/run/user/{uid}",
        f"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/{uid}/bus", "systemctl", "--user", "reset-failed"])
    with Desktop(story, USER) as desktop:
        if not desktop.begin():
            return story.end()
        story.note(f"before the launch the drive monitor's user unit is {user_unit_state(USER)}")
        story.step("the drive monitor is on from the first launch (its setting's default): Velmora starts its "
                   "user unit")
        # The Vigilor page with its "Enable Vigilor" is not a row of the
        # sidebar: other programs open it (a tool selection), so the
        # setting's default is what switches the monitor on here.
        state = wait_until(lambda: user_unit_state(USER) == "active", 120)
        desktop.screenshot("vigilor-enabled")
        story.expect(state, f"the user unit {MONITOR_UNIT} runs ({user_unit_state(USER)})",
                     sh(f"journalctl -b --no-pager _UID={uid_of(USER)} -n 15").stdout, known=AGENT_UNFILED)

        story.step("the unit survives the application's quit")
        story.expect(desktop.quit(), "Velmora ends on Ctrl+Q")
        time.sleep(5)
        story.expect(user_unit_state(USER) == "active", f"{MONITOR_UNIT} still runs ({user_unit_state(USER)})",
                     known=AGENT_UNFILED)

        story.step("Velmora switches the drive monitor off again")
        story.expect(desktop.start(), "Velmora starts again", desktop.starting_text())
        controls = desktop.ui("texts")
        story.save("texts-after-restart.json", json.dumps(controls, indent=1))
        off = [t for t in (controls if isinstance(controls, list) else []) if "Disable Vigilor" in t]
        story.expect(off, "the application offers \"Disable Vigilor\"",
                     "nothing of the window reads \"Disable Vigilor\": the application has no command that "
                     "switches the monitor off", known=AGENT_UNFILED)
        desktop.quit()
    return story.end()


STORIES = {
    "desktop-users-disks": story_desktop_users_disks,
    "mounts": story_mounts,
    "agent": story_agent,
}
