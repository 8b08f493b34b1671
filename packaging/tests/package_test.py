"""The .deb: made by CPack from the build, its contents against the table,
judged by lintian, and installed and removed with dpkg in a scratch root
(its maintainer scripts run outside a chroot with DPKG_ROOT set, so the
scratch root needs no shell of its own)."""

import glob
import os
import re
import stat
import subprocess
import unittest

from install_support import (HELPER_LABEL, SETTINGS, TOOLS, ScratchFolder, expected_tree, have, rel, run,
                             tree_of)
import install_support


def make_package(folder):
    result = run([SETTINGS["cpack"], "-G", "DEB", "--config", os.path.join(SETTINGS["build_dir"], "CPackConfig.cmake"),
                  "-B", folder])
    if result.returncode != 0:
        raise AssertionError("cpack failed:\n" + result.stdout)
    packages = glob.glob(os.path.join(folder, "velmora_*.deb"))
    if len(packages) != 1:
        raise AssertionError(f"cpack made {packages}:\n{result.stdout}")
    return packages[0]


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not have("dpkg-deb") or not have("dpkg-shlibdeps"):
            raise unittest.SkipTest("dpkg-dev is not installed (dpkg-deb, dpkg-shlibdeps)")
        cls.scratch = ScratchFolder("velmora-package")
        cls.folder = cls.scratch.__enter__()
        cls.deb = make_package(cls.folder)

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "scratch"):
            cls.scratch.__exit__(None, None, None)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name], check=True).stdout.strip()

    def test_the_package_holds_the_table_with_its_modes(self):
        listing = run(["dpkg-deb", "-c", self.deb], check=True).stdout
        found = {}
        for line in listing.splitlines():
            # drwxr-xr-x root/root  0 2024-05-01 12:00 ./opt/kestrune/
            parts = line.split(None, 5)
            perms, owner, path = parts[0], parts[1], parts[5]
            path = path[2:].rstrip("/")
            if not path:
                continue
            self.assertEqual(owner, "root/root", path)
            mode = 0
            for i, c in enumerate(perms[1:]):
                if c != "-":
                    mode |= 1 << (8 - i)
            found[path] = ("d" if perms[0] == "d" else "f" if perms[0] == "-" else perms[0], mode)
        expected = expected_tree()
        self.assertEqual(sorted(set(found) ^ set(expected)), [])
        for path, entry in expected.items():
            self.assertEqual(found[path], entry, path)

    def test_the_fields_name_the_package_and_its_dependencies(self):
        self.assertEqual(self.field("Package"), "velmora")
        self.assertEqual(self.field("Architecture"), run(["dpkg", "--print-architecture"]).stdout.strip())
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        # The tools of everyday disk work, and the libraries dpkg-shlibdeps
        # found the programs linked with.
        self.assertLessEqual({"gdisk", "parted", "fdisk", "dosfstools", "exfatprogs", "e2fsprogs", "libc6",
                              "libstdc++6", "libplist3", "libblkid1", "libmount1"}, depends)
        recommends = {d.split()[0] for d in self.field("Recommends").split(", ")}
        self.assertLessEqual({"smartmontools", "clamav", "rsync", "grub2-common", "efibootmgr", "polkitd"},
                             recommends)
        self.assertFalse(depends & recommends)

    def test_lintian_finds_no_error(self):
        if not have("lintian"):
            self.skipTest("lintian is not installed")
        # Overridden tags (the fixed places in /opt, the log folder's mode)
        # are the package's own reasoned exceptions, in
        # /usr/share/lintian/overrides/velmora.
        result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", self.deb])
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual((result.returncode, errors), (0, []), result.stdout)

    def test_dpkg_installs_and_removes_it_leaving_only_the_logs_until_purged(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg installs as root (not root here)")
        with ScratchFolder("velmora-dpkg-root") as root:
            for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
                os.makedirs(os.path.join(root, folder))
            open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
            # The scratch root holds none of the dependencies.
            dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "--log=/dev/null"]

            def ours():
                return {p: e for p, e in tree_of(root).items() if not p.startswith("var/lib")}

            installed = run(dpkg + ["-i", self.deb])
            self.assertEqual(installed.returncode, 0, installed.stdout)
            status = run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"), "-W",
                          "-f=${Status}", "velmora"], check=True).stdout
            self.assertEqual(status, "install ok installed")
            tree = ours()
            for path, (kind, mode) in expected_tree().items():
                self.assertIn(path, tree)
                self.assertEqual(tree[path][:4], (kind, mode, 0, 0), path)

            # What the suite wrote while it ran: a log, and the helper's units
            # and program as its blessing writes them.
            logs = os.path.join(root, rel(SETTINGS["logs_dir"]))
            with open(os.path.join(logs, "vls_2024-05-01T120000.tlg"), "w") as f:
                f.write("a trace log\n")
            blessed = os.path.join(root, rel(SETTINGS["blessing_unit_dir"]))
            os.makedirs(blessed, exist_ok=True)
            for unit in (HELPER_LABEL + ".socket", HELPER_LABEL + ".service"):
                with open(os.path.join(blessed, unit), "w") as f:
                    f.write("[Unit]\n")
            with open(os.path.join(root, rel(SETTINGS["tools_dir"]), "installed-by-the-helper"), "w") as f:
                f.write("x\n")

            removed = run(dpkg + ["-r", "velmora"])
            self.assertEqual(removed.returncode, 0, removed.stdout)
            logs_rel = rel(SETTINGS["logs_dir"])
            # The folders this test made for the helper's units are its own.
            made_here = ancestors(rel(SETTINGS["blessing_unit_dir"]))
            # Folders above the suite's own (/opt) are the system's: the
            # scratch root has them only through this package.
            system = ancestors(os.path.dirname(os.path.dirname(rel(SETTINGS["tools_dir"]))))
            self.assertEqual(set(ours()) - made_here - system,
                             ancestors(logs_rel) | {logs_rel + "/vls_2024-05-01T120000.tlg"})

            purged = run(dpkg + ["-P", "velmora"])
            self.assertEqual(purged.returncode, 0, purged.stdout)
            # Nothing of the suite's is left; of the system's folders above
            # the logs, dpkg takes away those it found empty.
            self.assertLessEqual(set(ours()) - made_here - system, ancestors(os.path.dirname(logs_rel)))


def ancestors(path):
    """path and every folder above it, relative."""
    out = set()
    while path:
        out.add(path)
        path = os.path.dirname(path)
    return out


if __name__ == "__main__":
    install_support.main()
