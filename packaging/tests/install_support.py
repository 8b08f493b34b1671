"""Shared support of the tests of the installed suite.

The build's places come from install_settings.json, which CMake writes next
to the tests (packaging/tests/CMakeLists.txt). The table of what an install
holds is written out here, independently of the install rules, so that a
rule that drops, adds or misplaces a file, or gives it another mode, shows.
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SKIP_STATUS = 77

# The programs of the tools folder and of the bundle's Helpers.
TOOLS = [
    "velmorad", "dmservice", "vlscan", "vlse", "vldupe", "vlfs", "vlprobe", "vldefrag", "vlfsclone",
    "makeignivane", "logsift", "fsck_hfs", "fsck_exfat", "fsck_msdos", "fsck_apfs", "newfs_hfs",
    "newfs_msdos", "newfs_exfat", "newfs_apfs", "diskutil",
]
HELPER_LABEL = "com.kestrunelabs.Velmora.vurid"
MONITOR_UNIT = "com.kestrunelabs.VLMonitor.service"
POLICY = "com.kestrunelabs.velmora.policy"
UNITS = [
    "velmorad.socket", "velmorad.service", "dmservice.socket", "dmservice.service",
    HELPER_LABEL + ".socket", HELPER_LABEL + ".service",
]


def settings_path():
    """The settings file: the first argument (taken off the command line
    before unittest reads it)."""
    if len(sys.argv) > 1 and sys.argv[1].endswith(".json"):
        return os.path.abspath(sys.argv.pop(1))
    raise SystemExit("usage: " + sys.argv[0] + " <install_settings.json> [unittest arguments]")


SETTINGS_PATH = settings_path()
with open(SETTINGS_PATH, encoding="utf-8") as _f:
    SETTINGS = json.load(_f)


def rel(path):
    """A place of the build settings as a path below an install root."""
    return path.lstrip("/")


def expected_tree(settings=SETTINGS):
    """{relative path: (kind, mode)} of everything an install puts down,
    folders on the way included ('d' folder, 'f' file)."""
    table = {}
    tools = rel(settings["tools_dir"])
    bundle = rel(settings["bundle_path"])
    for name in TOOLS:
        table[f"{tools}/{name}"] = ("f", 0o755)
        table[f"{bundle}/Contents/Helpers/{name}"] = ("f", 0o755)
    table[f"{tools}/{MONITOR_UNIT}"] = ("f", 0o644)
    for folder in ["Contents", "Contents/MacOS", "Contents/Helpers", "Contents/Library",
                   "Contents/Library/LaunchServices", "Contents/SharedSupport", "Contents/Resources",
                   "Contents/Resources/help", "Contents/Resources/mime", "Contents/Resources/mime/packages",
                   "Contents/_CodeSignature"]:
        table[f"{bundle}/{folder}"] = ("d", 0o755)
    for name in settings["macos_programs"]:
        table[f"{bundle}/Contents/MacOS/{name}"] = ("f", 0o755)
    table[f"{bundle}/Contents/Info.plist"] = ("f", 0o644)
    table[f"{bundle}/Contents/Library/LaunchServices/{HELPER_LABEL}"] = ("f", 0o755)
    table[f"{bundle}/Contents/SharedSupport/{MONITOR_UNIT}"] = ("f", 0o644)
    table[f"{bundle}/Contents/Resources/BOM.plist"] = ("f", 0o644)
    table[f"{bundle}/Contents/Resources/{POLICY}"] = ("f", 0o644)
    table[f"{bundle}/Contents/Resources/Velmora.svg"] = ("f", 0o644)
    table[f"{bundle}/Contents/Resources/Colors.plist"] = ("f", 0o644)
    # The UI kit's artwork: the speedometer's dial and needles, the HUD's
    # carbon fibre.
    for name in ("KTSpeedometerDial.svg", "KTSpeedometerNeedle.svg", "KTSpeedometerNeedleShort.svg",
                 "KTCarbonFiber.png"):
        table[f"{bundle}/Contents/Resources/{name}"] = ("f", 0o644)
    table[f"{bundle}/Contents/Resources/mime/packages/velmora.xml"] = ("f", 0o644)
    table[f"{bundle}/Contents/Resources/help/index.html"] = ("f", 0o644)
    # The icon pack drawn by packaging/make_icon_pack.py.
    for name in ("en.lproj/Info.plist", "Circle.png", "Square.png", "Triangle.png", "Diamond.png"):
        table[f"{bundle}/Contents/Resources/Icons/Shapes.iconmerepack/{name}"] = ("f", 0o644)
    table[f"{bundle}/Contents/_CodeSignature/CodeResources"] = ("f", 0o644)
    table[f"{bundle}/Contents/_CodeSignature/CodeSignature"] = ("f", 0o644)
    table[f"{rel(settings['helper_folder'])}/{HELPER_LABEL}"] = ("f", 0o755)
    for unit in UNITS:
        table[f"{rel(settings['unit_dir'])}/{unit}"] = ("f", 0o644)
    table[f"{rel(settings['polkit_dir'])}/{POLICY}"] = ("f", 0o644)
    table[f"{rel(settings['tmpfiles_dir'])}/velmora.conf"] = ("f", 0o644)
    table[rel(settings["logs_dir"])] = ("d", 0o750)
    table[f"{rel(settings['doc_dir'])}/copyright"] = ("f", 0o644)
    table[f"{rel(settings['doc_dir'])}/changelog.gz"] = ("f", 0o644)
    table["usr/share/lintian/overrides/velmora"] = ("f", 0o644)
    if "Velmora" in settings["macos_programs"]:
        table[f"{rel(settings['desktop_dir'])}/{settings['desktop_id']}.desktop"] = ("f", 0o644)
        table[f"{rel(settings['icons_dir'])}/scalable/apps/{settings['desktop_id']}.svg"] = ("f", 0o644)
        table[f"{rel(settings['metainfo_dir'])}/{settings['desktop_id']}.metainfo.xml"] = ("f", 0o644)
    if "Vigilor" in settings["macos_programs"]:
        table[f"{rel(settings['service_menus_dir'])}/vigilor-secure-erase.desktop"] = ("f", 0o644)
        table[f"{rel(settings['nemo_actions_dir'])}/vigilor-secure-erase.nemo_action"] = ("f", 0o644)
    # Every folder on the way: 0755.
    for path in list(table):
        parent = os.path.dirname(path)
        while parent and parent not in table:
            table[parent] = ("d", 0o755)
            parent = os.path.dirname(parent)
    return table


def tree_of(root):
    """{relative path: (kind, mode, uid, gid, size)} of everything below root."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            kind = "d" if stat.S_ISDIR(st.st_mode) else "f" if stat.S_ISREG(st.st_mode) else "l" \
                if stat.S_ISLNK(st.st_mode) else "?"
            size = st.st_size if kind == "f" else 0
            out[os.path.relpath(path, root)] = (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, size)
    return out


def run(argv, check=False, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.STDOUT)
    kwargs.setdefault("text", True)
    result = subprocess.run(argv, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} ended with {result.returncode}:\n{result.stdout}")
    return result


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def have(program):
    return shutil.which(program) is not None


def install_into(root, how="destdir"):
    """Installs the build into root: with DESTDIR (prefix "/") or with
    --prefix root."""
    if how == "destdir":
        env = dict(os.environ, DESTDIR=root)
        return run([SETTINGS["cmake"], "--install", SETTINGS["build_dir"], "--prefix", "/"], env=env, check=True)
    return run([SETTINGS["cmake"], "--install", SETTINGS["build_dir"], "--prefix", root], check=True)


class ScratchFolder:
    """A folder that goes away with everything in it."""

    def __init__(self, name="velmora-install"):
        self.path = tempfile.mkdtemp(prefix=name + ".")
        os.chmod(self.path, 0o755)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def main():
    """Runs the module's tests; the exit status is SKIP_STATUS when every
    test was skipped, so that CTest shows the run as skipped."""
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        sys.exit(SKIP_STATUS)
    sys.exit(0)


def lintian(arguments, **kwargs):
    """lintian with these arguments, its temporary files in a folder of its
    own (it leaves some of its databases behind in the temporary folder)."""
    with ScratchFolder("velmora-lintian-tmp") as tmp:
        env = dict(kwargs.pop("env", os.environ), TMPDIR=tmp)
        return run(["lintian"] + list(arguments), env=env, **kwargs)
