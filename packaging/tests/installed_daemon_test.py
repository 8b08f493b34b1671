"""The installed velmorad, end to end: the suite is staged, and in a private
mount namespace its tree is put where the build says it lives (the tools
folder, the bundle), with a socket folder and a machine log folder of the
namespace's own. There the installed velmorad (not the test build) is
started directly as root, and a client at the application's place in the
bundle asks it to verify an HFS+ volume on a loop device: once as root, and
once as uid 65534, whom the daemon serves but not with a disk request. The
disk model's vlprobe and the daemon's fsck_hfs are the installed ones,
found through the tools folder, and the agent's unit goes from the tools
folder's master into the client's home (root's home, covered by a tmpfs).

The namespace part runs in a child (`unshare --mount`) that reports what it
saw as JSON; the tests judge that report. It runs twice: on this machine as
it is, and as if the machine held a part of the suite already (an empty
tools folder), where the namespace's places must be laid all the same. Nothing of the machine is touched:
the mounts die with the child, the loop device is detached, and the image
lives in a scratch folder."""

import json
import os
import plistlib
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import install_support
from install_support import MONITOR_UNIT, SETTINGS, ScratchFolder, have, install_into, rel, run

NOBODY = 65534
SOCKET_NAME = "com.kestrunelabs.Velmora.sock"


def why_not():
    if os.geteuid() != 0:
        return "needs root: a mount namespace, a loop device and velmorad itself (not root here)"
    for program in ("unshare", "losetup", "setpriv", "mount", "umount"):
        if not have(program):
            return f"{program} is not installed"
    probe = run(["unshare", "--mount", "--propagation", "private", "true"])
    if probe.returncode != 0:
        return "this machine refuses a private mount namespace: " + probe.stdout.strip()
    return None


class InstalledDaemon(unittest.TestCase):
    report = None

    @classmethod
    def setUpClass(cls):
        reason = why_not()
        if reason:
            raise unittest.SkipTest(reason)
        cls.scratch = ScratchFolder("velmora-installed")
        root = cls.scratch.__enter__()
        stage = os.path.join(root, "stage")
        os.mkdir(stage, 0o755)
        install_into(stage, "destdir")
        # The client stands in for the application, at its place in the
        # (staged) bundle: the program velmorad serves.
        client = os.path.join(stage, rel(SETTINGS["bundle_path"]), "Contents/MacOS/Velmora")
        shutil.copyfile(SETTINGS["probe_client"], client)
        os.chmod(client, 0o755)
        cls.report, cls.child_output = cls.run_child(root, stage, "work")
        # Once more on a machine that holds a part of the suite already (an
        # empty tools folder, as an install that stopped half-way leaves it).
        try:
            cls.partial_report, cls.partial_output = cls.run_child(root, stage, "work-partial", "--partial")
        except AssertionError as failed:
            cls.partial_report, cls.partial_output = None, str(failed)

    @classmethod
    def run_child(cls, root, stage, name, *options):
        """The namespace part in a child of its own: its report and output."""
        work = os.path.join(root, name)
        os.mkdir(work, 0o755)
        child = run(["unshare", "--mount", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                     install_support.SETTINGS_PATH, "--inside", stage, work, *options], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, timeout=300)
        output = child.stdout + child.stderr
        lines = [l for l in child.stdout.splitlines() if l.startswith("{")]
        if child.returncode == install_support.SKIP_STATUS:
            raise unittest.SkipTest(child.stdout.strip().splitlines()[-1] if child.stdout.strip() else "skipped")
        if child.returncode != 0 or not lines:
            raise AssertionError(f"the namespace child ended with {child.returncode}:\n{output}")
        return json.loads(lines[-1]), output

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "scratch"):
            cls.scratch.__exit__(None, None, None)

    def test_velmorad_listens_in_its_socket_folder_and_ends_on_sigterm(self):
        self.assertEqual(self.report["socket"], os.path.join(SETTINGS["socket_folder"], SOCKET_NAME))
        self.assertTrue(self.report["socket_is_socket"], self.child_output)
        self.assertEqual(self.report["daemon_status"], 0, self.child_output)

    def test_the_disk_models_vlprobe_reads_the_volume(self):
        probe = self.report["probe"]
        self.assertEqual(probe["program"], SETTINGS["tools_dir"] + "/vlprobe")
        self.assertEqual(probe["status"], 0, self.child_output)
        self.assertEqual(probe["name"], "Velmora Install")
        self.assertTrue(probe["journaled"])
        self.assertIn(probe["fstype"], (2, 3, 4, 5), "not an HFS+ type")

    def test_an_administrators_verify_runs_the_installed_fsck_hfs(self):
        lines = self.report["root_verify"]["lines"]
        self.assertIn("startFsckCheck ok", "\n".join(lines), self.child_output)
        self.assertTrue(any("appears to be OK" in l for l in lines), lines)
        self.assertTrue(any(l.startswith("endAsyncCommand") and 'error = ""' in l for l in lines), lines)
        self.assertEqual(self.report["root_verify"]["status"], 0, lines)

    def test_without_the_tools_folders_fsck_hfs_the_verify_fails(self):
        # The checker is looked up in the tools folder only: with it gone,
        # no command starts (a negative serial), or the one that starts
        # ends with an error.
        lines = self.report["verify_without_checker"]["lines"]
        started = [l for l in lines if l.startswith("startFsckCheck ")]
        self.assertEqual(len(started), 1, lines)
        ends = [l for l in lines if l.startswith("endAsyncCommand")]
        refused = started[0].startswith("startFsckCheck ok -")
        self.assertTrue(refused or (len(ends) == 1 and 'error = ""' not in ends[0]), lines)
        self.assertFalse(any("appears to be OK" in l for l in lines), lines)

    def test_a_client_of_uid_65534_is_served_but_refused_the_verify(self):
        lines = self.report["nobody_verify"]["lines"]
        text = "\n".join(lines)
        self.assertIn("setUIProxy ok", text)  # a peer the daemon accepted
        self.assertIn("startFsckCheck error not authorised", text)
        self.assertNotIn("progressReport", text)

    def test_the_agents_unit_goes_from_the_tools_folder_into_the_clients_home(self):
        monitor = self.report["monitor"]
        self.assertIn("install ok true", monitor["lines"], self.child_output)
        self.assertTrue(monitor["exists"], monitor)
        self.assertEqual((monitor["same"], monitor["mode"], monitor["uid"]), (True, 0o644, 0), monitor)

    def test_the_agents_master_unit_is_found_and_only_its_absence_is_logged(self):
        # The installed master is what the copy above read; taken away, the
        # copy is refused and the daemon logs that the master is missing:
        # that line is in the log once, for that request alone.
        self.assertIn("install ok false", self.report["monitor_without_master"]["lines"], self.child_output)
        log = self.report["log_text"]
        self.assertEqual(log["status"], 0, log["lines"])
        missing = [l for l in log["lines"] if "master agent file is missing!" in l]
        self.assertEqual(len(missing), 1, missing)

    def test_a_machine_that_holds_part_of_the_suite_runs_the_installed_daemon_all_the_same(self):
        report = self.partial_report
        self.assertIsNotNone(report, self.partial_output)
        self.assertTrue(report["socket_is_socket"], self.partial_output)
        self.assertEqual(report["probe"]["program"], SETTINGS["tools_dir"] + "/vlprobe")
        self.assertEqual(report["probe"]["status"], 0, self.partial_output)
        self.assertTrue(any("appears to be OK" in l for l in report["root_verify"]["lines"]), self.partial_output)
        self.assertEqual(report["daemon_status"], 0, self.partial_output)

    def test_the_daemon_writes_its_trace_log_into_the_machine_log_folder(self):
        logs = self.report["logs"]
        self.assertTrue(any(os.path.basename(p).startswith("vls_") and p.endswith(".tlg") for p in logs), logs)
        self.assertTrue(all(p.startswith(SETTINGS["logs_dir"] + "/") for p in logs), logs)


# --- inside the private mount namespace ---------------------------------------------------


def mount(*argv):
    result = run(["mount"] + list(argv))
    if result.returncode != 0:
        raise RuntimeError(f"mount {' '.join(argv)}: {result.stdout}")


def drop_copied_scratch_mounts():
    """The namespace starts with a copy of every mount, other tests' mounts
    in the temporary folder among them; a copy would hold their devices
    busy while this namespace lives. Detaches them here."""
    temp = os.path.realpath(tempfile.gettempdir())
    points = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point.startswith(temp + "/"):
                points.append(point)
    for point in sorted(points, key=len, reverse=True):
        run(["umount", "-l", point])


class Places:
    """Makes places of the build visible in this namespace without writing
    outside it: a place the machine lacks is made inside a tmpfs mounted
    over the nearest existing folder above it. Every such tmpfs is mounted
    before any place is used, so that none hides a place mounted before it
    (a machine may hold some of the places and not others)."""

    def __init__(self, places):
        covers = []
        for place in places:
            if os.path.isdir(place):
                continue
            above = os.path.dirname(place)
            while not os.path.isdir(above):
                above = os.path.dirname(above)
            if above == "/":
                raise unittest.SkipTest(f"{place}: no folder above it but /, which this test cannot cover")
            covers.append(above)
        self.ours = sorted({c for c in covers if not any(c.startswith(o + "/") for o in covers)})
        for folder in self.ours:
            mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", folder)
        for place in places:
            os.makedirs(place, mode=0o755, exist_ok=True)

    def _inside_ours(self, path):
        return any(path == t or path.startswith(t + "/") for t in self.ours)

    def bind(self, source, place):
        mount("--bind", source, place)

    def fresh(self, place, mode):
        if not self._inside_ours(place):
            mount("-t", "tmpfs", "-o", f"mode={mode:o}", "tmpfs", place)
        os.chmod(place, mode)


def leave_part_of_the_suite():
    """What an install that stopped half-way leaves: the tools folder, empty,
    and nothing else of the suite (made inside a tmpfs of this namespace)."""
    tools = SETTINGS["tools_dir"]
    above = os.path.dirname(tools)
    while not os.path.isdir(above):
        above = os.path.dirname(above)
    if above == "/":
        raise unittest.SkipTest(f"{tools}: no folder above it but /, which this test cannot cover")
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", above)
    os.makedirs(tools, mode=0o755)


def lines_of(result):
    return [l for l in result.stdout.splitlines() if l.strip()]


def inside(stage, work):
    drop_copied_scratch_mounts()
    # Root's home, where the agent's unit goes for a client run by root.
    home = pwd.getpwuid(0).pw_dir
    places = Places([SETTINGS["tools_dir"], SETTINGS["bundle_path"], SETTINGS["socket_folder"], SETTINGS["logs_dir"],
                     home])
    places.bind(os.path.join(stage, rel(SETTINGS["tools_dir"])), SETTINGS["tools_dir"])
    places.bind(os.path.join(stage, rel(SETTINGS["bundle_path"])), SETTINGS["bundle_path"])
    places.fresh(SETTINGS["socket_folder"], 0o755)
    places.fresh(SETTINGS["logs_dir"], 0o750)
    places.fresh(home, 0o700)

    report = {}
    tools = SETTINGS["tools_dir"]
    socket = os.path.join(SETTINGS["socket_folder"], SOCKET_NAME)
    client = SETTINGS["bundle_path"] + "/Contents/MacOS/Velmora"
    report["socket"] = socket

    daemon = subprocess.Popen([os.path.join(tools, "velmorad")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    loop = None
    try:
        for _ in range(200):
            if os.path.exists(socket):
                break
            time.sleep(0.05)
        report["socket_is_socket"] = os.path.exists(socket) and (os.stat(socket).st_mode & 0o170000) == 0o140000

        image = os.path.join(work, "volume.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        run([os.path.join(tools, "newfs_hfs"), "-J", "-v", "Velmora Install", image], check=True)
        attached = run(["losetup", "--find", "--show", image])
        if attached.returncode != 0:
            print("no loop device here: " + attached.stdout.strip())
            sys.exit(install_support.SKIP_STATUS)
        loop = attached.stdout.strip()
        name = os.path.basename(loop)

        # The disk model runs <tools folder>/vlprobe on a media.
        vlprobe = tools + "/vlprobe"
        probed = subprocess.run([vlprobe, loop], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        facts = plistlib.loads(probed.stdout) if probed.returncode == 0 else {}
        report["probe"] = {"program": vlprobe, "status": probed.returncode, "name": facts.get("name"),
                           "journaled": facts.get("journaled"), "fstype": facts.get("fstype")}
        fstype = str(facts.get("fstype", 4))

        verify = run([client, socket, "check", name, fstype], timeout=120)
        report["root_verify"] = {"status": verify.returncode, "lines": lines_of(verify)}

        checker = os.path.join(tools, "fsck_hfs")
        os.rename(checker, checker + ".away")
        try:
            missing = run([client, socket, "check", name, fstype], timeout=120)
        finally:
            os.rename(checker + ".away", checker)
        report["verify_without_checker"] = {"status": missing.returncode, "lines": lines_of(missing)}

        # The agent's unit, copied from the tools folder's master into the
        # client's ~/.config/systemd/user, whose folders are missing.
        monitor = run([client, socket, "monitor", "/"], timeout=60)
        job = os.path.join(home, ".config/systemd/user", MONITOR_UNIT)
        master = os.path.join(tools, MONITOR_UNIT)
        report["monitor"] = {"lines": lines_of(monitor), "job": job, "exists": os.path.isfile(job)}
        if os.path.isfile(job):
            st = os.lstat(job)
            with open(job, "rb") as a, open(master, "rb") as b:
                report["monitor"].update(same=a.read() == b.read(), mode=st.st_mode & 0o7777, uid=st.st_uid)

        # Without the master in the tools folder there is nothing to copy:
        # the answer is a refusal, and the daemon's log says why.
        os.rename(master, master + ".away")
        try:
            unmastered = run([client, socket, "monitor", "/"], timeout=60)
        finally:
            os.rename(master + ".away", master)
        report["monitor_without_master"] = {"lines": lines_of(unmastered)}

        nobody = run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", client, socket, "check",
                      name, fstype], timeout=120)
        report["nobody_verify"] = {"status": nobody.returncode, "lines": lines_of(nobody)}
    finally:
        if loop:
            run(["losetup", "-d", loop])
        daemon.send_signal(signal.SIGTERM)
        try:
            report["daemon_status"] = daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            report["daemon_status"] = "did not end on SIGTERM"
    logs = []
    for folder, _, files in os.walk(SETTINGS["logs_dir"]):
        logs += [os.path.join(folder, f) for f in files]
    report["logs"] = logs
    # The daemon's trace log as the installed logsift decodes it, once the
    # daemon has ended (and so written everything).
    decoded = subprocess.run([os.path.join(tools, "logsift"), "--no-color", SETTINGS["logs_dir"]],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    report["log_text"] = {"status": decoded.returncode, "lines": lines_of(decoded)}
    print(json.dumps(report))


if __name__ == "__main__":
    if len(sys.argv) in (4, 5) and sys.argv[1] == "--inside":
        try:
            if sys.argv[4:] == ["--partial"]:
                leave_part_of_the_suite()
            inside(sys.argv[2], sys.argv[3])
        except unittest.SkipTest as skip:
            print(str(skip))
            sys.exit(install_support.SKIP_STATUS)
    else:
        install_support.main()
