"""The installed tree: what `cmake --install` puts down, checked against the
table of install_support, with Debian's own checkers (systemd-analyze,
desktop-file-validate, xmllint against polkit's DTD, systemd-tmpfiles,
openssl) as the judges of the files."""

import configparser
import hashlib
import os
import plistlib
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import unittest

from install_support import (HELPER_LABEL, MONITOR_UNIT, POLICY, SETTINGS, TOOLS, UNITS, ScratchFolder,
                             expected_tree, have, install_into, read_text, rel, run, tree_of)
import install_support


class StagedInstall(unittest.TestCase):
    root = None
    scratch = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = ScratchFolder()
        cls.root = cls.scratch.__enter__()
        install_into(cls.root, "destdir")
        cls.tree = tree_of(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.__exit__(None, None, None)

    def staged(self, place, *more):
        return os.path.join(self.root, rel(place), *more)


class TreeTable(StagedInstall):
    def test_the_tree_is_the_table_with_its_modes(self):
        expected = expected_tree()
        found = {path: (kind, mode) for path, (kind, mode, _, _, _) in self.tree.items()}
        self.assertEqual(sorted(set(found) - set(expected)), [], "installed but not in the table")
        self.assertEqual(sorted(set(expected) - set(found)), [], "in the table but not installed")
        for path, (kind, mode) in expected.items():
            self.assertEqual(found[path], (kind, mode), f"{path}: kind and mode")

    def test_nothing_is_writable_by_anyone_but_its_owner(self):
        for path, (kind, mode, _, _, _) in self.tree.items():
            self.assertEqual(mode & 0o022, 0, f"{path} is writable by its group or others ({mode:o})")
            self.assertEqual(mode & 0o7000, 0, f"{path} has a set-id or sticky bit ({mode:o})")
            self.assertIn(kind, ("d", "f"), f"{path} is neither a file nor a folder")

    def test_everything_is_roots_when_root_installs(self):
        if os.geteuid() != 0:
            self.skipTest("owners are the installer's; root's only when root installs (not root here)")
        for path, (_, _, uid, gid, _) in self.tree.items():
            self.assertEqual((uid, gid), (0, 0), path)

    def test_prefix_and_destdir_stage_the_same_tree(self):
        with ScratchFolder() as other:
            install_into(other, "prefix")
            self.assertEqual(tree_of(other), self.tree)


class BundleContents(StagedInstall):
    def bundle(self, *more):
        return self.staged(SETTINGS["bundle_path"], *more)

    def test_the_tools_folder_holds_the_bundles_own_bytes(self):
        pairs = [(self.staged(SETTINGS["tools_dir"], name), self.bundle("Contents/Helpers", name)) for name in TOOLS]
        pairs.append((self.staged(SETTINGS["tools_dir"], MONITOR_UNIT),
                      self.bundle("Contents/SharedSupport", MONITOR_UNIT)))
        pairs.append((self.staged(SETTINGS["helper_folder"], HELPER_LABEL),
                      self.bundle("Contents/Library/LaunchServices", HELPER_LABEL)))
        for installed, in_bundle in pairs:
            self.assertEqual(run(["cmp", installed, in_bundle]).returncode, 0, f"{installed} differs from the bundle")

    def test_the_installed_daemon_is_not_the_test_build(self):
        # The test build of velmorad takes a tools folder, peers and more on
        # its command line and serves a scripted tool; the installed one has
        # none of that code.
        with open(self.staged(SETTINGS["tools_dir"], "velmorad"), "rb") as f:
            text = f.read()
        self.assertNotIn(b"startTestTool:", text)
        self.assertNotIn(b"--tools", text)
        self.assertNotIn(b"--peer", text)

    def test_the_signature_checks_with_openssl_and_every_digest_with_hashlib(self):
        signature_folder = self.bundle("Contents/_CodeSignature")
        manifest_path = os.path.join(signature_folder, "CodeResources")
        verify = run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", SETTINGS["public_key"], "-rawin",
                      "-in", manifest_path, "-sigfile", os.path.join(signature_folder, "CodeSignature")])
        self.assertEqual(verify.returncode, 0, verify.stdout)
        with open(manifest_path, "rb") as f:
            manifest = plistlib.load(f)
        listed = {path: bytes(digest) for path, digest in manifest["Files"].items()}
        on_disk = {}
        bundle = self.bundle()
        for folder, _, files in os.walk(bundle):
            for name in files:
                path = os.path.relpath(os.path.join(folder, name), bundle)
                if path in ("Contents/_CodeSignature/CodeResources", "Contents/_CodeSignature/CodeSignature"):
                    continue
                with open(os.path.join(folder, name), "rb") as f:
                    on_disk[path] = hashlib.sha256(f.read()).digest()
        self.assertEqual(sorted(listed), sorted(on_disk))
        for path, digest in on_disk.items():
            self.assertEqual(listed[path], digest, f"{path} changed after signing")

    def test_the_info_plist_names_the_application_and_its_signing_key(self):
        with open(self.bundle("Contents/Info.plist"), "rb") as f:
            info = plistlib.load(f)
        self.assertEqual(info["CFBundleIdentifier"], "com.kestrunelabs.Velmora2")
        self.assertEqual(info["CFBundleExecutable"], "Velmora")
        self.assertEqual(info["KTSigningKey"], SETTINGS["signing_kind"])
        if SETTINGS["signing_kind"] == "development":
            # A throw-away key of this build folder, never one in the sources.
            key = os.path.realpath(SETTINGS["private_key"])
            self.assertTrue(key.startswith(os.path.realpath(SETTINGS["build_dir"]) + "/"), key)
            self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)

    def test_the_install_plan_names_what_the_install_put_down(self):
        with open(self.bundle("Contents/Resources/BOM.plist"), "rb") as f:
            plan = plistlib.load(f)
        entries = plan["Install"]["Resources"]
        sources = set()
        for entry in entries:
            self.assertEqual((entry["User"], entry["Group"]), ("root", "root"), entry)
            target = self.staged(entry["To"])
            self.assertTrue(os.path.exists(target), f"{entry['To']} is not installed")
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), int(entry["Mask"], 8), entry)
            if "From" in entry:
                sources.add(entry["From"])
                self.assertEqual(run(["cmp", self.bundle(entry["From"]), target]).returncode, 0, entry)
        self.assertEqual(sources, {f"Contents/Helpers/{t}" for t in TOOLS} |
                         {f"Contents/SharedSupport/{MONITOR_UNIT}"})
        self.assertEqual([e["Path"] for e in plan["Uninstall"]["Resources"]], [SETTINGS["tools_dir"]])


class SystemFiles(StagedInstall):
    def unit_values(self, text, key):
        return [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]

    def verify(self, files, user=False):
        argv = ["systemd-analyze"] + (["--user"] if user else []) + ["verify", "--man=no"] + files
        env = dict(os.environ)
        if user:
            env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="velmora-xdg.")
        try:
            return run(argv, env=env, cwd=os.path.dirname(files[0]))
        finally:
            if user:
                shutil.rmtree(env["XDG_RUNTIME_DIR"], ignore_errors=True)

    def test_the_system_units_pass_systemds_verifier(self):
        if not have("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        with ScratchFolder("velmora-units") as folder:
            copies = []
            for unit in UNITS:
                text = read_text(self.staged(SETTINGS["unit_dir"], unit))
                for program in self.unit_values(text, "ExecStart"):
                    staged = self.staged(program)
                    self.assertTrue(os.access(staged, os.X_OK), f"{unit} runs {program}, which is not installed")
                for listen in self.unit_values(text, "ListenStream"):
                    self.assertEqual(os.path.dirname(listen), SETTINGS["socket_folder"], unit)
                # The verifier looks for the program on this machine: it is
                # shown the staged one.
                text = re.sub(r"^ExecStart=/", "ExecStart=" + self.root + "/", text, flags=re.M)
                copies.append(os.path.join(folder, unit))
                with open(copies[-1], "w", encoding="utf-8") as f:
                    f.write(text)
            result = self.verify(copies)
            self.assertEqual((result.returncode, result.stdout), (0, ""))
            # The verifier does read them: an unknown key is reported.
            with open(copies[1], "a", encoding="utf-8") as f:
                f.write("NoSuchSetting=yes\n")
            self.assertIn("NoSuchSetting", self.verify(copies).stdout)

    def test_the_agents_master_unit_passes_systemds_user_verifier(self):
        if not have("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        text = read_text(self.staged(SETTINGS["tools_dir"], MONITOR_UNIT))
        vigilor = SETTINGS["bundle_path"] + "/Contents/MacOS/Vigilor"
        self.assertEqual(self.unit_values(text, "ExecStart"), [vigilor])
        self.assertEqual(self.unit_values(text, "ConditionFileIsExecutable"), [vigilor])
        stand_in = self.staged(vigilor) if "Vigilor" in SETTINGS["macos_programs"] else "/bin/true"
        with ScratchFolder("velmora-units") as folder:
            copy = os.path.join(folder, MONITOR_UNIT)
            with open(copy, "w", encoding="utf-8") as f:
                f.write(text.replace(vigilor, stand_in))
            result = self.verify([copy], user=True)
            self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_velmorads_service_runs_in_the_hosts_mount_namespace(self):
        # Mounts velmorad makes for its clients must reach the host: no
        # setting that gives the service a file-system namespace or a
        # device policy.
        text = read_text(self.staged(SETTINGS["unit_dir"], "velmorad.service"))
        for key in ["PrivateTmp", "PrivateDevices", "PrivateMounts", "ProtectSystem", "ProtectHome",
                    "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups",
                    "ProtectClock", "ReadOnlyPaths", "InaccessiblePaths", "TemporaryFileSystem", "BindPaths",
                    "DeviceAllow", "DevicePolicy", "MountFlags", "RootDirectory", "RestrictSUIDSGID"]:
            self.assertEqual(self.unit_values(text, key), [], key)
        self.assertEqual(self.unit_values(text, "NoNewPrivileges"), ["yes"])
        caps = set(self.unit_values(text, "CapabilityBoundingSet")[0].split())
        self.assertLessEqual({"CAP_SYS_ADMIN", "CAP_SYS_RAWIO", "CAP_SETUID", "CAP_SETGID", "CAP_DAC_OVERRIDE",
                              "CAP_SYS_PTRACE"}, caps)
        self.assertFalse(caps & {"CAP_SYS_MODULE", "CAP_SYS_BOOT", "CAP_NET_ADMIN", "CAP_SYS_TIME",
                                 "CAP_MAC_ADMIN", "CAP_BPF"}, caps)

    def test_the_policy_is_valid_for_polkit_and_names_the_three_actions(self):
        dtd = "/usr/share/polkit-1/policyconfig-1.dtd"
        if not have("xmllint"):
            self.skipTest("xmllint is not installed")
        if not os.path.exists(dtd):
            self.skipTest(f"polkit's DTD is not installed ({dtd})")
        policy = self.staged(SETTINGS["polkit_dir"], POLICY)
        result = run(["xmllint", "--noout", "--nonet", "--dtdvalid", dtd, policy])
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        expected = {
            "com.kestrunelabs.velmora.inspect": ("no", "no", "yes"),
            "com.kestrunelabs.velmora.disk": ("auth_admin_keep",) * 3,
            "com.kestrunelabs.velmora.install": ("auth_admin_keep",) * 3,
        }
        count = run(["xmllint", "--xpath", "count(/policyconfig/action)", policy], check=True).stdout.strip()
        self.assertEqual(count, str(len(expected)))
        for action, defaults in expected.items():
            found = tuple(run(["xmllint", "--xpath", f"string(/policyconfig/action[@id='{action}']/defaults/{d})",
                               policy], check=True).stdout.strip()
                          for d in ("allow_any", "allow_inactive", "allow_active"))
            self.assertEqual(found, defaults, action)

    def test_tmpfiles_makes_the_socket_and_log_folders(self):
        if not have("systemd-tmpfiles"):
            self.skipTest("systemd-tmpfiles is not installed")
        if os.geteuid() != 0:
            self.skipTest("systemd-tmpfiles gives the folders to root: root only (not root here)")
        conf = self.staged(SETTINGS["tmpfiles_dir"], "velmora.conf")
        with ScratchFolder("velmora-tmpfiles") as root:
            result = run(["systemd-tmpfiles", "--root=" + root, "--create", conf])
            self.assertEqual(result.returncode, 0, result.stdout)
            for place, mode in ((SETTINGS["socket_folder"], 0o755), (SETTINGS["logs_dir"], 0o750)):
                st = os.stat(os.path.join(root, rel(place)))
                self.assertTrue(stat.S_ISDIR(st.st_mode), place)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (mode, 0, 0), place)

    def test_the_desktop_entry_validates_and_starts_the_bundles_program(self):
        if not have("desktop-file-validate"):
            self.skipTest("desktop-file-validate is not installed")
        entry = os.path.join(SETTINGS["build_dir"], "packaging", SETTINGS["desktop_id"] + ".desktop")
        self.assertEqual(SETTINGS["desktop_id"], "com.kestrunelabs.Velmora2", "named after the bus name")
        result = run(["desktop-file-validate", entry])
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        text = read_text(entry)
        # Files and URLs given to the entry reach the program.
        self.assertEqual(self.unit_values(text, "Exec"),
                         [SETTINGS["bundle_path"] + "/Contents/MacOS/Velmora %U"])
        self.assertEqual(self.unit_values(text, "Icon"), [SETTINGS["desktop_id"]])
        installed = self.staged(SETTINGS["desktop_dir"], SETTINGS["desktop_id"] + ".desktop")
        # Installed with the application only: no entry that starts nothing.
        self.assertEqual(os.path.exists(installed), "Velmora" in SETTINGS["macos_programs"])

    def file_manager_command(self, exec_line):
        """The command line a file manager runs for two selected paths, split
        as a shell would split it (shlex): the paths must come after "--"
        as separate arguments, whatever they hold."""
        paths = ["/media/a b/it's", "--help"]
        quoted = " ".join("'" + p.replace("'", "'\\''") + "'" for p in paths)
        self.assertEqual(exec_line.count("%F"), 1, exec_line)
        return shlex.split(exec_line.replace("%F", quoted)), paths

    def test_the_file_manager_actions_run_the_agent_with_the_paths_after_a_double_dash(self):
        if "Vigilor" not in SETTINGS["macos_programs"]:
            self.skipTest("the agent is not built: no file-manager action is installed")
        program = SETTINGS["bundle_path"] + "/Contents/MacOS/Vigilor"
        dolphin = self.staged(SETTINGS["service_menus_dir"], "vigilor-secure-erase.desktop")
        nemo = self.staged(SETTINGS["nemo_actions_dir"], "vigilor-secure-erase.nemo_action")
        if have("desktop-file-validate"):
            result = run(["desktop-file-validate", dolphin])
            self.assertEqual((result.returncode, result.stdout), (0, ""))
        for path, group in ((dolphin, "Desktop Action secureErase"), (dolphin, "Desktop Entry"), (nemo, "Nemo Action")):
            entry = configparser.ConfigParser(interpolation=None, strict=True)
            entry.optionxform = str
            entry.read(path, encoding="utf-8")
            self.assertIn(group, entry, path)
            self.assertEqual(entry[group]["Name"], "Secure Erase", path)
            argv, paths = self.file_manager_command(entry[group]["Exec"])
            self.assertEqual(argv, [program, "--secure-erase", "--"] + paths, path)
        nemo_entry = configparser.ConfigParser(interpolation=None)
        nemo_entry.optionxform = str
        nemo_entry.read(nemo, encoding="utf-8")
        self.assertEqual(nemo_entry["Nemo Action"]["Selection"], "notnone")
        self.assertEqual(nemo_entry["Nemo Action"]["Extensions"], "any;")

    def test_the_appstream_entry_validates_and_launches_the_desktop_entry(self):
        if not have("appstreamcli"):
            self.skipTest("appstreamcli is not installed")
        if "Velmora" not in SETTINGS["macos_programs"]:
            self.skipTest("the application is not built: no entry is installed")
        desktop_id = SETTINGS["desktop_id"]
        metainfo = self.staged(SETTINGS["metainfo_dir"], desktop_id + ".metainfo.xml")
        result = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
        self.assertEqual(result.returncode, 0, result.stdout)
        import xml.etree.ElementTree as ElementTree
        root = ElementTree.parse(metainfo).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), desktop_id)
        # What it launches is the entry installed beside it.
        launchable = root.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text), ("desktop-id", desktop_id + ".desktop"))
        self.assertTrue(os.path.exists(self.staged(SETTINGS["desktop_dir"], launchable.text)))
        # The single instance's bus name, which the desktop uses to reach it.
        self.assertEqual([p.text for p in root.iter("dbus")], [desktop_id])


if __name__ == "__main__":
    install_support.main()
