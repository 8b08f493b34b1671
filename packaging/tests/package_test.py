"""The .deb: made by CPack from the build, its contents against the table,
judged by lintian, and installed and removed with dpkg in a scratch root
(its maintainer scripts run outside a chroot with DPKG_ROOT set, so the
scratch root needs no shell of its own); its lintian overrides, as the build
writes them for other places, judged by lintian on a small package."""

import glob
import os
import re
import shutil
import stat
import subprocess
import unittest

from install_support import (HELPER_LABEL, SETTINGS, TOOLS, ScratchFolder, expected_tree, have, lintian, read_text,
                             rel, run, tree_of)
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

    def test_the_file_is_named_by_version_and_architecture_and_carries_its_scripts(self):
        version = self.field("Version")
        architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"velmora_{version}_{architecture}.deb")
        info = run(["dpkg-deb", "--info", self.deb], check=True).stdout
        # " 1234 bytes,    12 lines   *  postinst   #!/bin/sh": the scripts, executable.
        scripts = {m.group(1) for m in re.finditer(r"^\s*\d+ bytes,\s+\d+ lines\s+\*\s+(\S+)", info, re.M)}
        self.assertLessEqual({"postinst", "prerm", "postrm"}, scripts, info)
        with ScratchFolder("velmora-control") as control:
            run(["dpkg-deb", "--control", self.deb, control], check=True)
            postinst = read_text(os.path.join(control, "postinst"))
            prerm = read_text(os.path.join(control, "prerm"))
        # velmorad's socket listens once installed and stops with the removal.
        self.assertRegex(postinst, r"systemctl enable --now [^\n]*\bvelmorad\.socket\b")
        self.assertRegex(prerm, r"systemctl disable --now [^\n]*\bvelmorad\.socket\b")
        self.assertRegex(prerm, r"systemctl stop [^\n]*\bvelmorad\.service\b")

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
        result = lintian(["--fail-on", "error", "--tag-display-limit", "0", self.deb])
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


# One maintainer script run in a private mount namespace: /run and the
# folder above the logs are tmpfs there, and systemctl and systemd-tmpfiles
# are stand-ins that write down how they were called. The last line says
# the log folder's mode afterwards ("none": no folder).
IN_NAMESPACE = r"""
set -e
script="$1"; action="$2"; systemd="$3"; calls="$4"; fake="$5"; covered="$6"; logs="$7"; old_logs="$8"
for folder in $covered; do mount -t tmpfs -o mode=0755 tmpfs "$folder"; done
if [ "$systemd" = yes ]; then mkdir -p /run/systemd/system; fi
if [ "$old_logs" = yes ]; then mkdir -p "$logs"; touch "$logs/vls.tlg"; fi
PATH="$fake:$PATH" "$script" "$action" >/dev/null
echo "logs:$(stat -c %a "$logs" 2>/dev/null || echo none)" >> "$calls"
"""


def covered_folders():
    """The folders the namespace covers with a tmpfs, so that the scripts
    (which remove the suite's leftovers, make the log folder and look for
    /run/systemd/system) touch nothing of the machine's: the nearest existing
    folder above each place they write, /run included."""
    places = [os.path.join(SETTINGS["tools_dir"], "x"), os.path.join(SETTINGS["bundle_path"], "x"),
              os.path.join(SETTINGS["helper_folder"], "x"), os.path.join(SETTINGS["blessing_unit_dir"], "x"),
              SETTINGS["logs_dir"], os.path.join(SETTINGS["socket_folder"], "x"), "/run/systemd/system"]
    out = []
    for place in places:
        folder = os.path.dirname(place)
        while not os.path.isdir(folder):
            folder = os.path.dirname(folder)
        if folder == "/":
            raise unittest.SkipTest(f"{place}: no folder above it but /, which the test cannot cover")
        if not any(folder == c or folder.startswith(c + "/") for c in out):
            out = [c for c in out if not c.startswith(folder + "/")] + [folder]
    return out


class MaintainerScripts(unittest.TestCase):
    """The scripts of the package's control folder, run as dpkg runs them,
    against a stand-in service manager."""

    sockets = f"velmorad.socket dmservice.socket {HELPER_LABEL}.socket"
    services = f"velmorad.service dmservice.service {HELPER_LABEL}.service"

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the scripts run as root, as dpkg runs them (not root here)")
        if run(["unshare", "--mount", "--propagation", "private", "true"]).returncode != 0:
            self.skipTest("this machine refuses a private mount namespace")

    def run_script(self, name, action, systemd, dpkg_root, old_logs):
        with ScratchFolder("velmora-scripts") as folder:
            fake = os.path.join(folder, "bin")
            os.mkdir(fake)
            calls = os.path.join(folder, "calls")
            open(calls, "w").close()
            for program in ("systemctl", "systemd-tmpfiles"):
                with open(os.path.join(fake, program), "w") as f:
                    f.write(f'#!/bin/sh\necho "{program} $*" >> "{calls}"\n')
                os.chmod(os.path.join(fake, program), 0o755)
            env = dict(os.environ)
            env.pop("DPKG_ROOT", None)
            logs = SETTINGS["logs_dir"]
            if dpkg_root:
                env["DPKG_ROOT"] = os.path.join(folder, "root")
                logs = env["DPKG_ROOT"] + logs
            script = os.path.join(SETTINGS["build_dir"], "packaging", "control", name)
            result = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_NAMESPACE, "sh", script,
                          action, "yes" if systemd else "no", calls, fake, " ".join(covered_folders()), logs,
                          "yes" if old_logs else "no"], env=env)
            self.assertEqual(result.returncode, 0, result.stdout)
            with open(calls) as f:
                return [line.strip() for line in f if line.strip()]

    def test_the_scripts_hand_the_units_to_a_running_systemd_and_nothing_else(self):
        # script, argument, systemd runs, DPKG_ROOT set, logs there before:
        # the calls made, then the log folder's mode.
        cases = [
            ("postinst", "configure", True, False, False,
             ["systemd-tmpfiles --create velmora.conf", "systemctl daemon-reload",
              f"systemctl enable --now {self.sockets}", "logs:750"]),
            ("postinst", "configure", False, False, False, ["logs:750"]),
            ("postinst", "configure", True, True, False, ["logs:750"]),
            ("prerm", "remove", True, False, False,
             [f"systemctl disable --now {self.sockets}", f"systemctl stop {self.services}", "logs:none"]),
            ("prerm", "remove", False, False, False, [f"systemctl disable {self.sockets}", "logs:none"]),
            ("prerm", "remove", True, True, False,
             [f"systemctl --root={{root}} disable {self.sockets}", "logs:none"]),
            ("prerm", "upgrade", True, False, False, ["logs:none"]),
            ("postrm", "remove", True, False, True, ["systemctl daemon-reload", "logs:755"]),
            ("postrm", "purge", True, False, True, ["systemctl daemon-reload", "logs:none"]),
            ("postrm", "purge", False, False, True, ["logs:none"]),
            ("postrm", "upgrade", True, False, True, ["logs:755"]),
        ]
        for name, action, systemd, dpkg_root, old_logs, expected in cases:
            with self.subTest(script=name, action=action, systemd=systemd, dpkg_root=dpkg_root):
                calls = self.run_script(name, action, systemd, dpkg_root, old_logs)
                calls = [re.sub(r"--root=\S+", "--root={root}", c) for c in calls]
                self.assertEqual(calls, expected)


class LintianOverrides(unittest.TestCase):
    """The overrides follow the places the build is configured with: a small
    package with files at each place, the overrides the build would write
    for them, and lintian as the judge."""

    def setUp(self):
        if not have("lintian") or not have("dpkg-deb"):
            self.skipTest("lintian or dpkg-deb is not installed")

    def overrides_for(self, folder, places, logs):
        output = os.path.join(folder, "overrides")
        result = run([SETTINGS["cmake"], "-DTEMPLATE=" + os.path.join(SETTINGS["source_dir"],
                                                                       "packaging/debian/lintian-overrides.in"),
                      "-DOUTPUT=" + output, "-DLOGS_DIR=" + logs, "-DPLACES=" + ";".join(places + [logs]), "-P",
                      os.path.join(SETTINGS["source_dir"], "packaging/lintian_overrides.cmake")])
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(output, encoding="utf-8") as f:
            return f.read()

    def lintian_of(self, folder, places, logs):
        tree = os.path.join(folder, "tree")
        for place in places:
            os.makedirs(tree + place, 0o755, exist_ok=True)
            with open(os.path.join(tree + place, "file"), "w") as f:
                f.write("x\n")
        os.makedirs(tree + logs, exist_ok=True)
        os.chmod(tree + logs, 0o750)
        doc = os.path.join(tree, "usr/share/doc/velmora")
        os.makedirs(doc, exist_ok=True)
        for source in (os.path.join(SETTINGS["source_dir"], "packaging/debian/copyright"),
                       os.path.join(SETTINGS["build_dir"], "packaging/doc/changelog.gz")):
            shutil.copyfile(source, os.path.join(doc, os.path.basename(source)))
        overrides = os.path.join(tree, "usr/share/lintian/overrides")
        os.makedirs(overrides)
        with open(os.path.join(overrides, "velmora"), "w", encoding="utf-8") as f:
            f.write(self.overrides_for(folder, places, logs))
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN/control"), "w", encoding="utf-8") as f:
            f.write("Package: velmora\nVersion: 1.0.0\nArchitecture: all\nSection: admin\nPriority: optional\n"
                    "Maintainer: Kestrune Labs <packages@kestrunelabs.example>\n"
                    "Description: disk maintenance suite\n the places of the suite, for lintian\n")
        for path, dirs, files in os.walk(tree):
            for name in dirs:
                if os.path.join(path, name) != tree + logs:
                    os.chmod(os.path.join(path, name), 0o755)
            for name in files:
                os.chmod(os.path.join(path, name), 0o644)
        deb = os.path.join(folder, "velmora_1.0.0_all.deb")
        run(["dpkg-deb", "--root-owner-group", "--build", tree, deb], check=True)
        return lintian(["-I", "--show-overrides", "--tag-display-limit", "0", deb]).stdout.splitlines()

    def test_the_places_in_opt_and_the_log_folder_are_overridden_wherever_the_build_puts_them(self):
        # tools folder and bundle, log folder: the tags lintian reports
        # overridden (none is left as an error or a warning of those tags).
        cases = [
            ([SETTINGS["tools_dir"], SETTINGS["bundle_path"]], SETTINGS["logs_dir"]),
            (["/opt/vtest/Tools", "/opt/vtest/Velmora.app"], "/var/log/vtest"),
            (["/opt/Velmora", "/opt/other/Velmora.app"], "/var/log/velmora"),
            (["/usr/lib/velmora/tools", "/usr/lib/velmora/Velmora.app"], "/var/log/velmora"),
        ]
        for places, logs in cases:
            with self.subTest(places=places, logs=logs), ScratchFolder("velmora-lintian") as folder:
                lines = self.lintian_of(folder, places, logs)
                tagged = [l for l in lines
                          if re.match(r"^[EW]: velmora: (dir-or-file-in-opt|non-standard-dir-perm)", l)]
                self.assertEqual(tagged, [], "\n".join(lines))
                mismatched = [l for l in lines if "mismatched-override" in l or "unused-override" in l]
                self.assertEqual(mismatched, [], "\n".join(lines))
                in_opt = [p for p in places if p.startswith("/opt/")]
                overridden = [l for l in lines if l.startswith("O: velmora: dir-or-file-in-opt")]
                for place in in_opt:
                    self.assertTrue(any(f"[{rel(place)}/file]" in l for l in overridden), "\n".join(lines))
                if not in_opt:
                    self.assertEqual(overridden, [])
                self.assertTrue(any(l.startswith("O: velmora: non-standard-dir-perm") and f"[{rel(logs)}/]" in l
                                    for l in lines), "\n".join(lines))


def ancestors(path):
    """path and every folder above it, relative."""
    out = set()
    while path:
        out.add(path)
        path = os.path.dirname(path)
    return out


if __name__ == "__main__":
    install_support.main()
