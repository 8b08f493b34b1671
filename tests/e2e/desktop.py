"""What the end-to-end stories run on: a private X server (Xvfb), velmorad's
test mode as root, and Velmora as an unprivileged user in a desktop session
of that user's own (dbus-run-session with the accessibility bus), reached
through AT-SPI (python3-dogtail) by this process, which stays root to
attach, mount and detach the loop devices a story plugs.

The conventions of testing/run_as_user.h hold here too: what the user runs
or reads is copied into a scratch folder the user can enter (0755 below the
temporary folder), never run from the build tree, which may lie below a
folder only root may enter; the user runs with every id dropped, no other
group, in "/".

Every wait is a poll with a deadline (wait_for); a step that fails saves a
picture of the screen and says which step it was (Story.step). Where the
machine refuses what a story needs (root, a loop device, Xvfb, the
accessibility bus) the run ends with SKIP (77) and the reason."""

import contextlib
import json
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
NOBODY = 65534
HERE = os.path.dirname(os.path.abspath(__file__))
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
DISK_REQUEST_DELAY_MS = 1500


class Skipped(Exception):
    """The machine refuses what the run needs; the message says what."""


class StepFailed(AssertionError):
    pass


def wait_for(what, probe, timeout=15.0, interval=0.1):
    """Polls `probe` until it returns something true, for at most
    `timeout` seconds; that value, or StepFailed naming `what`. A probe
    that raises counts as not yet (its last error is reported)."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Exception as error:  # the accessibility tree changes under us
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise StepFailed(f"{what}: not within {timeout:g} s{detail}")
        time.sleep(interval)


def dogtail_tree(action_delay=0.2):
    """dogtail's tree module, set up for the stories: no check of the
    desktop's accessibility setting (the session turns it on), short
    searches (every wait is the caller's), no debug log."""
    from dogtail.config import config
    config.checkForA11y = False
    config.searchCutoffCount = 1
    config.searchBackoffDuration = 0.1
    config.actionDelay = action_delay
    config.logDebugToStdOut = False
    config.logDebugToFile = False
    import dogtail.tree
    return dogtail.tree


def run(argv, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 60)
    return subprocess.run(argv, **kwargs)


def as_user(uid=NOBODY):
    """subprocess arguments that run a child as the user with every id
    dropped (runAsUser with Drop::allIds), in "/"."""
    return dict(user=uid, group=uid, extra_groups=[], cwd="/")


class XServer:
    """Xvfb on a display number it picks itself (-displayfd)."""

    def __init__(self, folder, size="1440x900x24"):
        if not shutil.which("Xvfb"):
            raise Skipped("Xvfb is not installed (xvfb)")
        read, write = os.pipe()
        self.log = open(os.path.join(folder, "xvfb.log"), "w")
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset", "-screen", "0", size],
            pass_fds=(write,), stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip().isdigit():
            self.close()
            raise Skipped("Xvfb did not start: " + open(self.log.name).read()[-500:])
        self.display = ":" + number.strip().decode()

    def close(self):
        end(self.process)
        self.log.close()


def end(process, grace=5.0):
    """Ends a process this run started, with its process group: TERM, then
    KILL after `grace` seconds."""
    if process is None or process.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def end_pid(pid, grace=5.0):
    """Ends a process of the run's that is no child of this one (started
    by a program of the run's): TERM, then KILL after `grace` seconds."""
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            os.kill(pid, 0)
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)


class LoopDevice:
    """A loop device over an image file, detached when closed."""

    def __init__(self, image, read_only=False, partitions=False):
        r = run(["losetup", "--find", "--show"] + (["--read-only"] if read_only else []) +
                (["--partscan"] if partitions else []) + [image])
        if r.returncode != 0:
            raise Skipped("no loop device: " + (r.stderr.strip() or "losetup failed"))
        self.device = r.stdout.strip()
        self.name = os.path.basename(self.device)

    def partition(self, number):
        """The device node of one of its partitions ("/dev/loop3p1")."""
        return f"{self.device}p{number}"

    def size(self):
        return int(run(["blockdev", "--getsize64", self.device], check=True).stdout)

    def close(self):
        if self.device:
            run(["losetup", "-d", self.device])
            self.device = None


class Machine:
    """The scratch folders, the daemon, the session and the application.

        with Machine(settings) as m:
            app = m.start()        # the accessible application
            ...
    """

    def __init__(self, settings):
        self.settings = settings
        self.processes = []
        self.loops = []
        self.mounts = []
        self.fuse = []
        self.xserver = None
        self.session = None
        self.daemon = None
        # Loop devices velmorad's test mode presents to the program as
        # physical drives (present_as_physical).
        self.physical = []
        # Programs of the user's started outside the session's process
        # group (Velmora opened by the agent), ended with the run.
        self.started_pids = []
        self.shots = settings["screenshots"]

    # -- set-up ------------------------------------------------------------

    def __enter__(self):
        try:
            self._prepare()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _prepare(self):
        if os.geteuid() != 0:
            raise Skipped("needs root: velmorad runs as root, the application as uid 65534")
        if not os.access(BUS_LAUNCHER, os.X_OK):
            raise Skipped(f"no accessibility bus: {BUS_LAUNCHER} is missing (at-spi2-core)")
        if not shutil.which("dbus-run-session"):
            raise Skipped("dbus-run-session is missing (dbus)")
        try:
            pwd.getpwuid(NOBODY)
        except KeyError:
            raise Skipped(f"no user {NOBODY} on this machine")
        self.top = tempfile.mkdtemp(prefix="velmora-e2e.")
        os.chmod(self.top, 0o755)
        if run(["test", "-x", self.top], **as_user()).returncode != 0:
            raise Skipped(f"user {NOBODY} cannot enter the temporary folder {self.top}")
        for folder in ("sock", "daemon-logs", "homes", "mounts", "images", "mnt",
                       "user", "user/Velmora.app", "user/Velmora.app/Contents",
                       "user/Velmora.app/Contents/MacOS", "user/Velmora.app/Contents/Helpers",
                       "user/Velmora.app/Contents/SharedSupport", "user/Velmora.app/Contents/Resources",
                       "user/support", "user/support/Velmora"):
            os.makedirs(self.file(folder), mode=0o755, exist_ok=True)
            os.chmod(self.file(folder), 0o755)
        for folder in ("home", "logs", "defaults", "runtime"):
            path = self.file("user/" + folder)
            os.mkdir(path, 0o700)
            os.chown(path, NOBODY, NOBODY)
        bundle = self.settings["bundle"]
        self.program = self.copy(os.path.join(bundle, "Contents/MacOS/Velmora"), "user/Velmora.app/Contents/MacOS/Velmora", 0o755)
        # The agent goes beside it (where it finds the application it opens)
        # only for a story of the agent's: where it is, the program starts
        # it too, and the other stories keep a session without one.
        self.agent = self.file("user/Velmora.app/Contents/MacOS/Vigilor")
        self.copy(os.path.join(bundle, "Contents/Info.plist"), "user/Velmora.app/Contents/Info.plist", 0o644)
        # The bundle's helper programs where a test run looks for them (the
        # tools folder below VELMORA_SHARED_SUPPORT_DIR): the volume probe the
        # program runs, and what velmorad runs for a task (vldupe and vlse
        # for a clone, vlscan ...).
        helpers = os.path.join(bundle, "Contents/Helpers")
        for name in sorted(os.listdir(helpers)):
            if os.path.isfile(os.path.join(helpers, name)):
                self.copy(os.path.join(helpers, name), "user/support/Velmora/" + name, 0o755)
        # The HFS+ checker velmorad runs from the same folder for a check.
        if self.settings.get("fsck_hfs"):
            self.copy(self.settings["fsck_hfs"], "user/support/Velmora/fsck_hfs", 0o755)
        # The FAT formatter it runs from there for a new volume.
        if self.settings.get("newfs_msdos"):
            self.copy(self.settings["newfs_msdos"], "user/support/Velmora/newfs_msdos", 0o755)
        resources = os.path.join(bundle, "Contents/Resources")
        for folder, dirs, files in os.walk(resources):
            inside = os.path.relpath(folder, resources)
            for d in dirs:
                os.makedirs(self.file(os.path.join("user/Velmora.app/Contents/Resources", inside, d)), 0o755)
            for f in files:
                self.copy(os.path.join(folder, f), os.path.join("user/Velmora.app/Contents/Resources", inside, f),
                          0o644)
        self.user_session = self.copy(os.path.join(HERE, "user_session.py"), "user/user_session.py", 0o644)
        self.tray_script = self.copy(os.path.join(HERE, "tray_menu.py"), "user/tray_menu.py", 0o644)
        self.notify_script = self.copy(os.path.join(HERE, "notifications.py"), "user/notifications.py", 0o644)
        missing = run(["/usr/bin/ldd", self.program], **as_user()).stdout
        if "not found" in missing:
            raise Skipped(f"user {NOBODY} cannot load every library of Velmora:\n{missing}")
        self.xserver = XServer(self.top)
        self.display = self.xserver.display

    def file(self, name):
        return os.path.join(self.top, name)

    def copy(self, source, name, mode):
        to = self.file(name)
        shutil.copyfile(source, to)
        os.chmod(to, mode)
        return to

    def _start_daemon(self):
        socket = self.file("sock/com.kestrunelabs.Velmora.sock")
        log = open(self.file("velmorad.log"), "w")
        env = dict(os.environ, VELMORA_IPC_SOCKET_DIR=self.file("sock"),
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/velmora-e2e-bus")
        daemon = subprocess.Popen(
            [self.settings["velmorad"], "--peer", self.program, "--idle-ms", "600000",
             "--tools", self.file("user/support/Velmora"), "--logs", self.file("daemon-logs"),
             "--homes", self.file("homes"), "--media-root", self.file("mounts"),
             "--administrator", str(NOBODY),
             # Mounts and unmounts take as long as on a slow drive, so that
             # what the program shows meanwhile can be seen.
             "--disk-request-delay-ms", str(DISK_REQUEST_DELAY_MS)]
            + ["--peer", self.agent]
            + [a for loop in self.physical for a in ("--physical-drive", loop.name)],
            stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.processes.append(daemon)
        self.daemon = daemon
        self.socket = socket
        wait_for("velmorad listens on " + socket,
                 lambda: daemon.poll() is not None or os.path.exists(socket), 20)
        if daemon.poll() is not None:
            raise StepFailed("velmorad ended at its start:\n" + open(log.name).read()[-2000:])

    def start(self, timeout=60, metadata=False, agent=False, system_bus=None, file_manager=False,
              notifications=False, idle=False):
        """Starts velmorad, then the user's session with Velmora in it; the
        application's accessible node once its main window is shown. With
        metadata, the session runs the desktop's metadata daemon
        (gvfsd-metadata) first, which gio_info() then reads through. With
        agent, the session runs the agent Vigilor instead, beside a tray
        (a StatusNotifierWatcher of python3-dbusmock), and start() returns
        once the accessibility bus is up: the agent opens Velmora, which
        application() then finds. With system_bus (an address), the
        session's programs take that bus for the system's (a private bus
        with python3-dbusmock's logind, say) instead of none. With
        file_manager, the session has a file manager (a FileManager1 of
        python3-dbusmock) whose calls file_manager_calls() reads; with
        notifications, the session's notification server is python3-dbusmock's
        (notification_daemon, which records every Notify: notifications());
        with idle, its org.freedesktop.ScreenSaver (python3-dbusmock) says the
        user has been away for an hour."""
        if agent:
            built = os.path.join(self.settings["bundle"], "Contents/MacOS/Vigilor")
            if not os.path.isfile(built):
                raise Skipped(f"the bundle holds no agent ({built})")
            self.copy(built, "user/Velmora.app/Contents/MacOS/Vigilor", 0o755)
        self._start_daemon()
        address_file = self.file("user/runtime/a11y-bus")
        self.session_bus_file = address_file + ".session"
        env = {
            "PATH": "/usr/bin:/bin", "USER": "nobody", "LOGNAME": "nobody",
            "HOME": self.file("user/home"), "DISPLAY": self.display,
            "XDG_RUNTIME_DIR": self.file("user/runtime"),
            "XDG_CONFIG_HOME": self.file("user/home/.config"),
            "XDG_STATE_HOME": self.file("user/home/.local/state"),
            "XDG_CACHE_HOME": self.file("user/home/.cache"),
            "VELMORA_IPC_SOCKET_DIR": self.file("sock"),
            "VELMORA_APP_LOGS_DIR": self.file("user/logs"),
            "VELMORA_DEFAULTS_DIR": self.file("user/defaults"),
            "VELMORA_SHARED_SUPPORT_DIR": self.file("user/support"),
            "DBUS_SYSTEM_BUS_ADDRESS": system_bus or "unix:path=/nonexistent/velmora-e2e-bus",
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "NO_AT_BRIDGE": "0",
            "LANG": "C.UTF-8",
        }
        if metadata:
            for program in ("/usr/libexec/gvfsd", "/usr/libexec/gvfsd-metadata", "/usr/bin/gio"):
                if not os.access(program, os.X_OK):
                    raise Skipped(f"{program} is not installed (gvfs, gvfs-daemons, libglib2.0-bin)")
            env["VELMORA_E2E_DESKTOP_METADATA"] = "1"
            env["XDG_DATA_HOME"] = self.file("user/home/.local/share")
        self.session_runs_agent = agent
        if agent or notifications or idle:
            if run(["/usr/bin/python3", "-c", "import dbusmock, dbus"]).returncode != 0:
                raise Skipped("python3-dbusmock is missing")
        if agent:
            env["VELMORA_E2E_TRAY_WATCHER"] = "1"
        # What a program the user starts in the session (run_in_session) sees.
        self.session_env = env
        if file_manager:
            if run(["/usr/bin/python3", "-c", "import dbusmock, dbus"]).returncode != 0:
                raise Skipped("python3-dbusmock is missing")
            env["VELMORA_E2E_FILE_MANAGER"] = "1"
        if notifications:
            if run(["/usr/bin/python3", "-c", "import dbusmock, dbus"]).returncode != 0:
                raise Skipped("python3-dbusmock is missing")
            env["VELMORA_E2E_NOTIFICATIONS"] = "1"
        if idle:
            env["VELMORA_E2E_USER_IDLE"] = "1"
        self.session_log = self.file("session.log")
        with open(self.session_log, "w") as log:
            os.chown(self.session_log, NOBODY, NOBODY)
            self.session = subprocess.Popen(
                ["dbus-run-session", "--", "/usr/bin/python3", self.user_session, address_file,
                 self.agent if agent else self.program],
                stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True, **as_user())
        self.processes.append(self.session)

        def address():
            if self.session.poll() is not None:
                raise Skipped("the user's session ended at its start:\n" + self.session_output())
            with contextlib.suppress(FileNotFoundError):
                text = open(address_file).read().strip()
                return text if text.startswith(("unix:", "tcp:")) else None
        try:
            bus = wait_for("the accessibility bus starts", address, 20)
        except StepFailed as failure:
            raise Skipped(f"the accessibility bus did not start ({failure}):\n" + self.session_output())
        # This process reaches the user's accessibility bus (which admits
        # root) at that address.
        os.environ["AT_SPI_BUS_ADDRESS"] = bus
        os.environ["DISPLAY"] = self.display
        self.tree = dogtail_tree()
        if agent:
            return None
        return self.application(timeout)

    def application(self, timeout=60):
        """Velmora's accessible node once it shows on the accessibility bus."""
        def application():
            if self.session.poll() is not None:
                raise StepFailed("Velmora's session ended:\n" + self.session_output())
            for app in self.tree.root.applications():
                if app.name == "Velmora":
                    return app
        app = wait_for("Velmora appears on the accessibility bus", application, timeout)
        # One the agent started lives outside the session's process group:
        # its pid, to end it with the run.
        with contextlib.suppress(Exception):
            pid = app.get_process_id() if self.session_runs_agent else None
            if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(self.program):
                self.started_pids.append(pid)
        return app

    def tray_menu(self, *arguments):
        """Runs tray_menu.py as the user on the session's bus: the agent's
        tray item as the watcher saw it register, its menu's items or a
        click on one; what the script printed (JSON)."""
        return self._session_script(self.tray_script, arguments)

    def notifications(self, *arguments):
        """Runs notifications.py as the user on the session's bus: the
        Notify calls the session's notification server recorded, or an
        ActionInvoked signal it emits; what the script printed (JSON)."""
        return self._session_script(self.notify_script, arguments)

    def _session_script(self, script, arguments):
        arguments = list(arguments)
        return self._session_python([script] + arguments, f"{os.path.basename(script)} {' '.join(arguments)}")

    def _user_bus_env(self, **more):
        """A small environment of the user's on the session's bus."""
        bus = open(self.session_bus_file).read().strip()
        return dict({"PATH": "/usr/bin:/bin", "HOME": self.file("user/home"), "DBUS_SESSION_BUS_ADDRESS": bus,
                     "XDG_RUNTIME_DIR": self.file("user/runtime")}, **more)

    def run_in_session(self, argv, timeout=60):
        """Runs argv as the user in the session, as a program of the desktop's
        starts it (a file manager's action): the session's environment and
        its bus; the finished process (its output captured)."""
        bus = open(self.session_bus_file).read().strip()
        env = dict(self.session_env, DBUS_SESSION_BUS_ADDRESS=bus)
        return run(argv, env=env, timeout=timeout, **as_user())

    def file_manager_calls(self, method):
        """The argument lists of the calls of `method` ("ShowItems" …) the
        session's file manager (start(file_manager=True)) received, oldest
        first, as python3-dbus reads its call log as the user."""
        script = ("import dbus, json, sys\n"
                  "mock = dbus.Interface(dbus.SessionBus().get_object('org.freedesktop.FileManager1', "
                  "'/org/freedesktop/FileManager1'), 'org.freedesktop.DBus.Mock')\n"
                  "calls = mock.GetMethodCalls(sys.argv[1])\n"
                  "print(json.dumps([[[str(u) for u in args[0]], str(args[1])] for _, args in calls]))\n")
        return self._session_python(["-c", script, method], "the file manager's call log")

    def _session_python(self, arguments, what):
        """What python3 with these arguments (a script's path or "-c" and
        code, then its own), run as the user on the session's bus, prints
        (JSON); `what` names it in the failure."""
        r = run(["/usr/bin/python3"] + list(arguments), env=self._user_bus_env(), **as_user())
        if r.returncode != 0:
            raise StepFailed(f"{what}: {r.stderr.strip() or r.stdout.strip()}")
        return json.loads(r.stdout)

    def seed_defaults(self, domain, values):
        """Writes the user's settings of `domain` (a binary property list, as
        the programs keep them) before start()."""
        import plistlib
        path = self.file(f"user/defaults/{domain}.plist")
        with open(path, "wb") as f:
            plistlib.dump(values, f, fmt=plistlib.FMT_BINARY)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, 0o600)

    def gio_info(self, path, attribute):
        """The attribute's value as `gio info`, run as the user in the
        session's bus, reads it; None when the item has none."""
        env = self._user_bus_env(XDG_DATA_HOME=self.file("user/home/.local/share"))
        r = run(["gio", "info", "-a", attribute, path], env=env, **as_user())
        if r.returncode != 0:
            raise StepFailed(f"gio info {path} failed: {r.stderr.strip()}")
        lead = f"  {attribute}: "
        for line in r.stdout.splitlines():
            if line.startswith(lead):
                return line[len(lead):]
        return None

    def session_ended(self):
        """Whether the user's session has ended (it ends with the program)."""
        return self.session is not None and self.session.poll() is not None

    def daemon_running(self):
        """Whether velmorad still runs and its socket is still there."""
        return self.daemon.poll() is None and os.path.exists(self.socket)

    def session_output(self):
        # Nothing before the session started.
        with contextlib.suppress(OSError, AttributeError):
            return open(self.session_log, errors="replace").read()[-4000:]
        return ""

    # -- what a story plugs ------------------------------------------------

    def image(self, name, size, allocated=False):
        """An image file of `size` zero bytes: sparse, or with all its blocks
        allocated (a drive the program takes for a real one: a loop device
        over a sparse file is one whose writes may find no room, and the
        tools that write a whole drive refuse it)."""
        path = self.file("images/" + name)
        with open(path, "wb") as f:
            f.truncate(size)
            if allocated:
                os.posix_fallocate(f.fileno(), 0, size)
        return path

    def hfs_disk(self, name, size, volume_name):
        """An HFS+ volume made by the suite's newfs_hfs in an image, on a
        loop device."""
        path = self.image(name, size)
        r = run([self.settings["newfs_hfs"], "-J", "-v", volume_name, path])
        if r.returncode != 0:
            raise StepFailed("newfs_hfs failed: " + r.stdout + r.stderr)
        return self.attach(path)

    def partitioned_hfs_disk(self, name, size, start, length, volume_name):
        """A disk of `size` bytes (an image with its blocks allocated) with a GUID partition map
        made by sgdisk: partition 1, `length` bytes from byte `start`, holds
        an HFS+ volume made by the suite's newfs_hfs, and the rest is free.
        On a loop device whose partitions the kernel shows."""
        path = self.image(name, size, allocated=True)
        volume = self.image(name + ".volume", length)
        r = run([self.settings["newfs_hfs"], "-J", "-v", volume_name, volume])
        if r.returncode != 0:
            raise StepFailed("newfs_hfs failed: " + r.stdout + r.stderr)
        first = start // 512
        run(["/usr/sbin/sgdisk", "-o", "-n", f"1:{first}:{first + length // 512 - 1}", "-t", "1:AF00",
             "-c", f"1:{volume_name}", path], check=True)
        run(["dd", f"if={volume}", f"of={path}", "bs=1M", f"seek={start}", "oflag=seek_bytes", "conv=notrunc",
             "status=none"], check=True)
        os.unlink(volume)
        loop = self.attach(path, partitions=True)
        if not os.path.exists(loop.partition(1)):
            run(["partx", "-a", loop.device])
        wait_for(f"the kernel shows {loop.partition(1)}", lambda: os.path.exists(loop.partition(1)), 10)
        return loop

    def slow_hfs_disk(self, name, size, volume_name):
        """An HFS+ volume as hfs_disk makes it, served by the suite's
        faulty_device (a FUSE file system) so that its reads can be slowed
        (slow_reads), on a loop device."""
        path = self.image(name, size)
        r = run([self.settings["newfs_hfs"], "-J", "-v", volume_name, path])
        if r.returncode != 0:
            raise StepFailed("newfs_hfs failed: " + r.stdout + r.stderr)
        return self.faulty_disk(path)

    def faulty_disk(self, path):
        """The image file served by the suite's faulty_device (a FUSE file
        system), whose reads can be slowed (slow_reads) or failed
        (fail_reads), on a loop device."""
        size = os.path.getsize(path)
        tool = self.settings.get("faulty_device")
        if not tool or not os.access("/dev/fuse", os.R_OK | os.W_OK):
            raise Skipped("no FUSE here (/dev/fuse) for the faulty disk")
        point = tempfile.mkdtemp(prefix="fuse.", dir=self.top)
        log = open(point + ".log", "w")
        process = subprocess.Popen([tool, path, point], stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.fuse.append((process, point))
        disk = os.path.join(point, "disk")

        def served():
            if process.poll() is not None:
                raise Skipped("faulty_device ended at its start: " + open(log.name).read()[-500:])
            return os.path.exists(disk) and os.path.getsize(disk) == size
        wait_for(f"faulty_device serves {path}", served, 20)
        loop = self.attach(disk)
        loop.control = os.path.join(point, "control")
        return loop

    def slow_reads(self, loop, ms):
        """From now on every read of the slowed disk waits `ms` milliseconds."""
        with open(loop.control, "w") as control:
            control.write(f"slow 0 {loop.size()} {ms}\n")

    def fail_reads(self, loop, offset, length):
        """From now on every read of the faulty disk that overlaps the bytes
        fails (EIO), as a damaged area of a drive does."""
        with open(loop.control, "w") as control:
            control.write(f"fail {offset} {length}\n")

    def ext4_image(self, name, size, label, allocated=False):
        path = self.image(name, size, allocated)
        # nodiscard: mke2fs would punch holes into an allocated image.
        r = run(["mkfs.ext4", "-q", "-F"] + (["-E", "nodiscard"] if allocated else []) + ["-L", label, path])
        if r.returncode != 0:
            raise Skipped("mkfs.ext4 failed: " + r.stderr)
        return path

    def user_folder(self, name):
        """A folder of the user's own in the user's home; its path."""
        path = self.file("user/home/" + name)
        os.mkdir(path, 0o755)
        os.chown(path, NOBODY, NOBODY)
        return path

    def let_user_read(self, loop, node=None):
        """Lets the user read the loop device (or one of its partitions'
        nodes), as a desktop's seat rules let the user at the session's
        drives (an ACL entry for the user), so the program can tell its file
        system where no udev recorded it."""
        node = node or loop.device
        r = run(["setfacl", "-m", f"u:{NOBODY}:r", node])
        if r.returncode != 0:
            raise Skipped(f"setfacl on {node} is refused: {r.stderr.strip() or 'setfacl failed'}")

    @staticmethod
    def sha256(node, start=0, length=None):
        """The sha256 of a device's bytes, read past the page cache."""
        length = length if length is not None else int(
            run(["blockdev", "--getsize64", node], check=True).stdout)
        dd = subprocess.Popen(["dd", f"if={node}", "bs=1M", f"skip={start}", f"count={length}",
                               "iflag=direct,skip_bytes,count_bytes", "status=none"], stdout=subprocess.PIPE)
        import hashlib
        digest = hashlib.sha256()
        for chunk in iter(lambda: dd.stdout.read(1 << 20), b""):
            digest.update(chunk)
        if dd.wait() != 0:
            raise StepFailed(f"dd could not read {node}")
        return digest.hexdigest()

    def mount_points(self, loop):
        """Where the loop device is mounted, as the mount table says
        (findmnt)."""
        r = run(["findmnt", "-n", "-r", "-o", "TARGET", "--source", loop.device])
        # The raw list writes a space, a tab or a backslash of a path as \xNN.
        return ([re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), line)
                 for line in r.stdout.splitlines() if line] if r.returncode == 0 else [])

    def present_as_physical(self, loop):
        """Has velmorad's test mode present the loop device to the program
        as a physical drive (--physical-drive), so that the Clone page's
        chooser offers it as a target; before start() only."""
        if self.daemon is not None:
            raise StepFailed("present_as_physical after velmorad started")
        self.physical.append(loop)

    def attach(self, image, partitions=False):
        loop = LoopDevice(image, partitions=partitions)
        self.loops.append(loop)
        return loop

    def attach_read_only(self, image):
        """A read-only loop device over the image, to look into what a story
        wrote without changing it."""
        loop = LoopDevice(image, read_only=True)
        self.loops.append(loop)
        return loop

    def mount(self, loop, fstype, read_only=False):
        """Mounts the loop device as root, as a desktop's automounter does;
        the mount point."""
        point = tempfile.mkdtemp(prefix=loop.name + ".", dir=self.file("mnt"))
        r = run(["mount", "-t", fstype] + (["-o", "ro,noload"] if read_only else []) + [loop.device, point])
        if r.returncode != 0:
            raise Skipped(f"mounting {fstype} on {loop.device} is refused: {r.stderr.strip()}")
        self.mounts.append(point)
        return point

    def unmount(self, point):
        r = run(["umount", point])
        if r.returncode != 0:
            raise StepFailed(f"umount {point}: {r.stderr.strip()}")
        self.mounts.remove(point)

    def detach(self, loop):
        loop.close()
        self.loops.remove(loop)

    # -- pictures ----------------------------------------------------------

    def screenshot(self, name):
        """A picture of the whole screen in the screenshots folder; its path
        (None when the X server is gone)."""
        if self.xserver is None:
            return None
        import xscreen
        path = os.path.join(self.shots, name + ".png")
        try:
            xscreen.grab(self.display, path)
        except Exception as error:
            print(f"no screenshot {path}: {error}", file=sys.stderr)
            return None
        return path

    # -- the end -----------------------------------------------------------

    def __exit__(self, *exc):
        # The program and velmorad first: a mount they still had on the way
        # (a volume put back after a clone) would otherwise come after the
        # unmounts below and hold its loop device past the run.
        for pid in self.started_pids:
            end_pid(pid)
        for process in reversed(self.processes):
            end(process)
        for point in reversed(self.mounts):
            run(["umount", "-l", point])
        self.mounts = []
        # What the program had mounted through velmorad.
        for loop in self.loops:
            for point in self.mount_points(loop):
                run(["umount", "-l", point])
        for loop in self.loops:
            loop.close()
        self.loops = []
        # The FUSE servers last: they unmount themselves at TERM.
        for process, point in self.fuse:
            end(process)
            if os.path.ismount(point):
                run(["umount", "-l", point])
        self.fuse = []
        if self.xserver is not None:
            self.xserver.close()
            self.xserver = None
        top = getattr(self, "top", None)
        if top and os.environ.get("VELMORA_E2E_KEEP") != "1":
            shutil.rmtree(top, ignore_errors=True)
        elif top:
            print("kept", top)
        return False


class Story:
    """A story's steps, each named: the first that fails saves a picture
    of the screen and ends the story with its name."""

    def __init__(self, machine, name):
        self.machine = machine
        self.name = name
        self.number = 0

    @contextlib.contextmanager
    def step(self, what):
        self.number += 1
        print(f"  {self.name} / step {self.number}: {what}", flush=True)
        try:
            yield
        except Skipped:
            raise
        except Exception as error:
            shot = self.machine.screenshot(f"{self.name}-step{self.number}")
            raise StepFailed(f"{self.name}, step {self.number} ({what}) failed: {error}"
                             + (f"\n  screenshot: {shot}" if shot else "")) from error


def load_settings(path):
    with open(path) as f:
        settings = json.load(f)
    os.makedirs(settings["screenshots"], exist_ok=True)
    return settings
