"""scripts/run on this machine, twice in a row, then scripts/run --uninstall,
with a listing of the machine's folders before and after.

This installs the suite into the system (the .deb where dpkg is present)
and starts velmorad as root, so it runs only where that is wanted: on a
throw-away machine, with VELMORA_TEST_SYSTEM_INSTALL=1, and only on a clean
one: where any of the suite's places is there already (another install, or
one that stopped half-way), it is skipped, since the uninstall would take
that away too. The runs have no display: each must leave a picture of
Velmora's main window (run on a private X server) in build/run/, and one
that shows a window, not a blank screen. The listings are
kept in the build folder (packaging/tests/scripts_run_{before,after}.txt), with
what each run printed. Both installs are tried: the package, and the
install rules into the real places."""

import os
import re
import struct
import subprocess
import unittest

import install_support
from install_support import SETTINGS, run

# Folders whose contents change for reasons of their own (the package
# manager's logs and caches, other programs' run-time files, scratch space,
# the checkouts and builds of /work) and are not listed.
NOT_LISTED = ["/proc", "/sys", "/dev", "/tmp", "/var/tmp", "/work", "/home", "/root", "/var/cache",
              "/var/lib/apt", "/var/lib/dpkg", "/var/lib/systemd", "/var/log/apt", "/var/log/dpkg.log",
              "/var/log/journal", "/run/user", "/run/mount", "/run/udev", "/run/lock", "/run/blkid",
              "/run/systemd", "/run/dbus"]


def listing():
    skip = set(NOT_LISTED) | {SETTINGS["source_dir"], SETTINGS["build_dir"]}
    out = set()
    for folder, dirs, files in os.walk("/", topdown=True):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in dirs + files:
            path = os.path.join(folder, name)
            if path not in skip:
                out.add(path)
    return out


def suite_places():
    """The suite's own places on this machine, whatever installed them."""
    return [SETTINGS["tools_dir"], SETTINGS["bundle_path"], SETTINGS["logs_dir"],
            os.path.join(SETTINGS["helper_folder"], install_support.HELPER_LABEL),
            os.path.join(SETTINGS["polkit_dir"], install_support.POLICY),
            os.path.join(SETTINGS["unit_dir"], "velmorad.service")]


class ScriptsRun(unittest.TestCase):
    def setUp(self):
        if os.environ.get("VELMORA_TEST_SYSTEM_INSTALL") != "1":
            self.skipTest("installs the suite into this machine and runs velmorad as root: set "
                          "VELMORA_TEST_SYSTEM_INSTALL=1 on a throw-away machine")
        if os.geteuid() != 0 and run(["sudo", "-n", "true"]).returncode != 0:
            self.skipTest("needs root or sudo without a password")
        # A clean machine: the uninstall removes the suite's folders whole,
        # so that what another install put there would go with them.
        present = [p for p in suite_places() if os.path.lexists(p)]
        if present or "installed" in self.installed_package():
            self.skipTest("the suite is installed here already, wholly or in part: " +
                          ", ".join(present or ["the velmora package"]))

    def scripts_run(self, how, *args):
        env = dict(os.environ, VELMORA_BUILD_DIR=SETTINGS["build_dir"], VELMORA_INSTALL_WITH=how)
        # No display: the application runs on the script's own X server.
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
            env.pop(name, None)
        return run([os.path.join(SETTINGS["source_dir"], "scripts/run")] + list(args), env=env, timeout=3000)

    def installed_package(self):
        if run(["which", "dpkg-query"]).returncode != 0:
            return ""
        return run(["dpkg-query", "-W", "-f=${Status}", "velmora"]).stdout

    def keep(self, name, text):
        """What a run printed, kept in the build folder beside the listings."""
        with open(os.path.join(SETTINGS["build_dir"], "packaging", "tests", name), "w", encoding="utf-8") as f:
            f.write(text)

    def twice_then_uninstall(self, how):
        before = listing()
        for round in (1, 2):
            result = self.scripts_run(how)
            self.keep(f"scripts_run_{how}_round{round}.txt", result.stdout)
            self.assertEqual(result.returncode, 0, f"round {round}:\n{result.stdout[-6000:]}")
            self.assertIn(f"== installing the suite ({how})", result.stdout)
            self.assertIn("The volume /dev/loop", result.stdout, f"round {round}")
            self.assertIn("appears to be OK", result.stdout, f"round {round}")
            self.assertIn("endAsyncCommand: {     error = \"\"; }", result.stdout, f"round {round}")
            self.check_window_picture(result.stdout, f"round {round}")
            if how == "package":
                self.assertEqual(self.installed_package(), "install ok installed")
            self.assertTrue(os.access(os.path.join(SETTINGS["tools_dir"], "velmorad"), os.X_OK))
        removed = self.scripts_run(how, "--uninstall")
        self.keep(f"scripts_run_{how}_uninstall.txt", removed.stdout)
        self.assertEqual(removed.returncode, 0, removed.stdout)
        after = listing()
        folder = os.path.join(SETTINGS["build_dir"], "packaging", "tests")
        for name, paths in (("before", before), ("after", after)):
            with open(os.path.join(folder, f"scripts_run_{how}_{name}.txt"), "w", encoding="utf-8") as f:
                f.write("\n".join(sorted(paths)) + "\n")
        print(f"{how}: listed {len(before)} paths before, {len(after)} after; "
              f"added {sorted(after - before)}, gone {sorted(before - after)}")
        self.assertEqual(sorted(after - before), [], "left behind by the install")
        self.assertEqual(sorted(before - after), [], "taken away by the uninstall")
        self.assertNotIn("installed", self.installed_package())
        self.assertFalse(os.path.exists(os.path.join(SETTINGS["build_dir"], "scripts-run-installed.txt")))

    def check_window_picture(self, output, when):
        """The pictures the run names, of the main window and of the
        finished tool run, are in build/run/ and show a window: PNGs of a
        window's size, of more than a few colours, not the same."""
        pictures = [self.check_picture(output, when, what) for what in ("the main window", "the finished check")]
        with open(pictures[0], "rb") as first, open(pictures[1], "rb") as second:
            self.assertNotEqual(first.read(), second.read(), f"{when}: the tool run changed nothing")

    def check_picture(self, output, when, what):
        m = re.search(rf"^screenshot of {what}: (.*\.png)$", output, re.M)
        self.assertIsNotNone(m, f"{when}: no screenshot of {what} named\n{output[-3000:]}")
        path = m.group(1)
        self.assertEqual(os.path.dirname(path), os.path.join(SETTINGS["build_dir"], "run"), when)
        with open(path, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", f"{when}: {path} is no PNG")
        width, height = struct.unpack(">II", head[16:24])
        self.assertGreaterEqual(min(width, height), 200, f"{when}: {path} is {width}x{height}")
        # A blank screen, or a window not yet drawn, is of one or two colours.
        # (Debian's python3 reads it, through GdkPixbuf.)
        counted = run(["/usr/bin/python3", os.path.join(SETTINGS["source_dir"], "tests", "e2e", "xscreen.py"),
                       "colours", path], check=True)
        self.assertGreater(int(counted.stdout.split()[-1]), 8, f"{when}: {path} looks blank")
        return path

    def test_the_package_twice_in_a_row_then_uninstall_leaves_the_machine_as_it_was(self):
        if run(["which", "dpkg"]).returncode != 0:
            self.skipTest("no dpkg here")
        self.twice_then_uninstall("package")

    def test_the_install_rules_twice_in_a_row_then_uninstall_leave_the_machine_as_it_was(self):
        self.twice_then_uninstall("files")


if __name__ == "__main__":
    install_support.main()
