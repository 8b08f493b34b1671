"""The bench's Debian 12 disk image: debootstrap from the build machine's
own apt sources, the packages a real desktop machine of the suite's users
has (systemd, udev, polkitd, the file-system tools) and every package the
suite's .deb depends on and recommends, so that the guest needs no network.

The image is cached outside the clone, in a folder named by its recipe's
digest: the recipe is this file, the files of guest/image/, the package
list (the .deb's fields included) and the apt sources. A changed recipe
gives a new folder; older ones are removed once the new one is complete.

What the cache folder holds:
    root.img        the root file system (ext4, sparse), never booted
                    itself: each run boots a copy-on-write overlay of it
    vmlinuz, initrd.img
    id_ed25519      the key the driver logs in with (root and both accounts)
    recipe.json     what the image was made from
"""

import glob
import hashlib
import inspect
import json
import os
import re
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_IMAGE_FILES = os.path.join(os.path.dirname(HERE), "guest", "image")

SUITE = "bookworm"
IMAGE_SIZE = "8G"

# The accounts of the guest. The passwords are the bench's own, in a
# machine that exists for one run and is reached only through a loopback
# forward of this machine.
ADMIN = ("vadmin", "vadmin-pw-3141")
USER = ("vuser", "vuser-pw-2718")

# What a Debian 12 desktop machine of the suite's users has, beside what
# the suite's package asks for.
BASE_PACKAGES = [
    # boot and the system's services
    "linux-image-amd64", "initramfs-tools", "systemd", "systemd-sysv", "udev", "dbus", "dbus-user-session",
    "libpam-systemd", "polkitd", "pkexec", "sudo", "openssh-server", "kmod", "procps", "kbd", "login", "passwd",
    "util-linux", "acl", "iproute2",
    # the desktop session the stories drive: an X server, the accessibility
    # bus and its Python client, fonts, screenshots
    "xvfb", "x11-utils", "at-spi2-core", "python3-dogtail", "python3-pil", "fonts-dejavu-core", "python3",
    # the file systems of a Linux machine and their tools
    "e2fsprogs", "dosfstools", "exfatprogs", "btrfs-progs", "xfsprogs", "ntfs-3g",
    # partitions
    "gdisk", "parted", "fdisk",
]


def _run(argv, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(argv, **kwargs)


def default_cache():
    configured = os.environ.get("VELMORA_VM_CACHE")
    if configured:
        return configured
    if os.geteuid() != 0:
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        return os.path.join(base, "velmora-vm")
    return "/var/tmp/velmora-vm"


def _deb822_entries(text):
    entries, current = [], {}
    for line in text.splitlines() + [""]:
        if not line.strip():
            if current:
                entries.append(current)
            current = {}
            continue
        if line.startswith("#"):
            continue
        if line[0] in " \t" and current:
            key = list(current)[-1]
            current[key] += " " + line.strip()
            continue
        key, _, value = line.partition(":")
        current[key.strip()] = value.strip()
    return entries


def apt_sources(root="/"):
    """The Debian archives the build machine installs from: a list of
    (uri, suites, components, options), read from its apt configuration,
    both formats. Archives that do not carry the Debian 12 suites
    (another vendor's) are left out."""
    found = []
    folder = os.path.join(root, "etc/apt")
    one_line = [os.path.join(folder, "sources.list")] + sorted(glob.glob(os.path.join(folder, "sources.list.d/*.list")))
    for path in one_line:
        try:
            text = open(path).read()
        except OSError:
            continue
        for line in text.splitlines():
            line = line.split("#", 1)[0].strip()
            m = re.match(r"^deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line)
            if m:
                found.append((m.group(2), [m.group(3)], m.group(4).split(), (m.group(1) or "").strip()))
    for path in sorted(glob.glob(os.path.join(folder, "sources.list.d/*.sources"))):
        try:
            text = open(path).read()
        except OSError:
            continue
        for entry in _deb822_entries(text):
            if "deb" not in entry.get("Types", "").split() or entry.get("Enabled", "yes") == "no":
                continue
            for uri in entry.get("URIs", "").split():
                found.append((uri, entry.get("Suites", "").split(), entry.get("Components", "").split(), ""))
    return [s for s in found if any(suite.split("-")[0].split("/")[0] == SUITE for suite in s[1])]


def main_mirror(sources):
    for uri, suites, components, _ in sources:
        if SUITE in suites and "main" in components:
            return uri
    raise RuntimeError("the build machine's apt configuration names no archive of Debian 12 (bookworm) main")


def deb_relations(deb):
    """Package names of the .deb's Depends and Recommends (each
    alternative's first, versions dropped)."""
    names = []
    for field in ("Depends", "Recommends"):
        value = _run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True).stdout.strip()
        for relation in value.split(","):
            relation = relation.strip()
            if not relation:
                continue
            first = relation.split("|")[0].strip()
            name = re.split(r"[\s(\[:]", first, maxsplit=1)[0]
            if name:
                names.append(name)
    return names


def recipe(deb):
    sources = apt_sources()
    packages = sorted(set(BASE_PACKAGES + deb_relations(deb)))
    digest = hashlib.sha256()
    # The code that makes the image is part of the recipe; the rest of this
    # file is not.
    for made_by in (_sources_text, _Chroot, _install_image_files, _configure, build):
        digest.update(inspect.getsource(made_by).encode())
    for path in sorted(glob.glob(os.path.join(GUEST_IMAGE_FILES, "**"), recursive=True)):
        if os.path.isfile(path):
            digest.update(os.path.relpath(path, GUEST_IMAGE_FILES).encode() + b"\0")
            with open(path, "rb") as f:
                digest.update(f.read())
    description = {"suite": SUITE, "sources": sources, "packages": packages, "size": IMAGE_SIZE,
                   "accounts": [ADMIN, USER]}
    digest.update(json.dumps(description, sort_keys=True).encode())
    description["digest"] = digest.hexdigest()[:16]
    return description


def _sources_text(sources):
    lines = []
    for uri, suites, components, options in sources:
        for suite in suites:
            lines.append("deb %s%s %s %s" % (options + " " if options else "", uri, suite, " ".join(components)))
    return "\n".join(lines) + "\n"


class _Chroot:
    """proc, sys, dev and the name service bound into the folder while
    packages install; all undone on the way out, whatever happened."""

    def __init__(self, root):
        self.root = root
        self.mounted = []

    def __enter__(self):
        for fs, target, args in (("proc", "proc", ["-t", "proc", "proc"]),
                                 ("sysfs", "sys", ["-t", "sysfs", "sysfs"]),
                                 ("dev", "dev", ["--rbind", "/dev"])):
            path = os.path.join(self.root, target)
            os.makedirs(path, exist_ok=True)
            _run(["mount"] + args + [path])
            if fs == "dev":
                _run(["mount", "--make-rslave", path])
            self.mounted.append(path)
        return self

    def run(self, argv, **kwargs):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LC_ALL": "C.UTF-8",
               "HOME": "/root"}
        return _run(["chroot", self.root] + argv, env=env, **kwargs)

    def __exit__(self, *exc):
        for path in reversed(self.mounted):
            subprocess.run(["umount", "-R", "-l", path], check=False)
        return False


def _write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def _install_image_files(root):
    """guest/image/ mirrors the guest's tree: each file goes to its place."""
    for path in sorted(glob.glob(os.path.join(GUEST_IMAGE_FILES, "**"), recursive=True)):
        if not os.path.isfile(path):
            continue
        rel = os.path.relpath(path, GUEST_IMAGE_FILES)
        target = os.path.join(root, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)
        os.chmod(target, 0o755 if os.access(path, os.X_OK) else 0o644)


def _configure(chroot, root, key_public):
    _write(os.path.join(root, "etc/hostname"), "velmora-bench\n")
    _write(os.path.join(root, "etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 velmora-bench\n")
    _write(os.path.join(root, "etc/fstab"), "LABEL=vmroot / ext4 rw,errors=remount-ro 0 1\n")
    _write(os.path.join(root, "etc/machine-id"), "")
    for name, password in (ADMIN, USER):
        chroot.run(["useradd", "--create-home", "--shell", "/bin/bash", name])
        chroot.run(["chpasswd"], input=f"{name}:{password}\n".encode())
    chroot.run(["usermod", "-aG", "sudo", ADMIN[0]])
    for name, home in (("root", "/root"), (ADMIN[0], f"/home/{ADMIN[0]}"), (USER[0], f"/home/{USER[0]}")):
        ssh = os.path.join(root, home.lstrip("/"), ".ssh")
        _write(os.path.join(ssh, "authorized_keys"), key_public, 0o600)
        os.chmod(ssh, 0o700)
        chroot.run(["chown", "-R", f"{name}:{name}", f"{home}/.ssh"])
    # A console login for each account: the ordinary user on tty1, the
    # administrator on tty2. Each is a real session on seat0, whose
    # active one the stories choose with chvt.
    for tty, (name, _) in (("tty1", USER), ("tty2", ADMIN)):
        _write(os.path.join(root, f"etc/systemd/system/getty@{tty}.service.d/autologin.conf"),
               "[Service]\nExecStart=\nExecStart=-/sbin/agetty --autologin %s --noclear %%I $TERM\n" % name)
        chroot.run(["systemctl", "enable", f"getty@{tty}.service"])
        profile = os.path.join(root, "home", name, ".bash_profile")
        _write(profile, "# The bench's session: its runner serves the driver's commands in this login\n"
                        "# session (see /usr/local/lib/vmbench/session_runner.py).\n"
                        "case \"$(tty)\" in\n"
                        "  /dev/tty[12]) exec /usr/bin/python3 /usr/local/lib/vmbench/session_runner.py ;;\n"
                        "esac\n")
        chroot.run(["chown", f"{name}:{name}", f"/home/{name}/.bash_profile"])
    chroot.run(["systemctl", "enable", "ssh.service", "serial-getty@ttyS0.service"])
    chroot.run(["systemctl", "set-default", "multi-user.target"])
    # No network in the guest: only the loopback forward of ssh reaches it.
    _write(os.path.join(root, "etc/systemd/network/10-guest.network"),
           "[Match]\nName=en* eth*\n\n[Network]\nDHCP=yes\n")
    chroot.run(["systemctl", "enable", "systemd-networkd.service"])
    # What the stories in the guest know of the accounts: root's alone.
    os.makedirs(os.path.join(root, "var/lib/vmbench"), exist_ok=True)
    _write(os.path.join(root, "var/lib/vmbench/accounts.json"),
           json.dumps({"admin": {"name": ADMIN[0], "password": ADMIN[1]},
                       "user": {"name": USER[0], "password": USER[1]}}), 0o600)


def build(deb, cache, log=print):
    """The cached image for this recipe, made when missing. Returns its
    folder."""
    if shutil.which("debootstrap") is None:
        raise RuntimeError("debootstrap is not installed")
    description = recipe(deb)
    folder = os.path.join(cache, description["digest"])
    if os.path.exists(os.path.join(folder, "recipe.json")):
        return folder
    if os.geteuid() != 0:
        raise PermissionError("making the image needs root (debootstrap, chroot), and no image of this recipe is "
                              f"cached in {cache}")
    os.makedirs(cache, exist_ok=True)
    work = tempfile.mkdtemp(prefix="image-", dir=cache)
    try:
        root = os.path.join(work, "root")
        mirror = main_mirror(description["sources"])
        log(f"image: debootstrap {SUITE} from {mirror}")
        _run(["debootstrap", "--variant=minbase", "--include=apt-utils,ca-certificates", SUITE, root, mirror],
             stdout=subprocess.DEVNULL)
        _write(os.path.join(root, "etc/apt/sources.list"), _sources_text(description["sources"]))
        _write(os.path.join(root, "etc/apt/apt.conf.d/90vmbench"),
               "Acquire::Check-Valid-Until \"false\";\nAPT::Install-Recommends \"false\";\n")
        # No service starts inside the folder while packages install.
        _write(os.path.join(root, "usr/sbin/policy-rc.d"), "#!/bin/sh\nexit 101\n", 0o755)
        shutil.copyfile("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
        key = os.path.join(work, "id_ed25519")
        _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velmora-vm-bench", "-f", key])
        with _Chroot(root) as chroot:
            chroot.run(["apt-get", "update", "-qq"])
            log(f"image: installing {len(description['packages'])} packages")
            chroot.run(["apt-get", "install", "-y", "-qq", "-o", "Dpkg::Use-Pty=0"] + description["packages"],
                       stdout=subprocess.DEVNULL)
            _install_image_files(root)
            _configure(chroot, root, open(key + ".pub").read())
            chroot.run(["apt-get", "clean"])
        os.remove(os.path.join(root, "usr/sbin/policy-rc.d"))
        os.remove(os.path.join(root, "etc/resolv.conf"))
        for name in ("vmlinuz", "initrd.img"):
            shutil.copyfile(os.path.realpath(os.path.join(root, name)), os.path.join(work, name))
        log("image: writing the root file system")
        _run(["mkfs.ext4", "-q", "-F", "-L", "vmroot", "-d", root, os.path.join(work, "root.img"), IMAGE_SIZE])
        subprocess.run(["rm", "-rf", "--one-file-system", root], check=True)
        with open(os.path.join(work, "recipe.json"), "w") as f:
            json.dump(description, f, indent=1)
        os.rename(work, folder)
        work = None
        for other in glob.glob(os.path.join(cache, "*")):
            if other != folder and os.path.exists(os.path.join(other, "recipe.json")):
                shutil.rmtree(other, ignore_errors=True)
        return folder
    finally:
        if work:
            subprocess.run(["rm", "-rf", "--one-file-system", work], check=False)
