"""One run's guest: a copy-on-write overlay of the cached image, three
blank virtio disks with fixed serials, booted by QEMU with KVM where
/dev/kvm boots a kernel and with software emulation otherwise. The guest
has no network: QEMU's user network is restricted (nothing leaves it), and
its one forward is this machine's loopback to the guest's ssh.

The run's state lives in one folder (the driver's --state): the overlay,
the disks, QEMU's pid, the console's log and state.json (port, how it was
booted)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

DISKS = [("VMBENCH-DISK-1", "2G"), ("VMBENCH-DISK-2", "1G"), ("VMBENCH-DISK-3", "1G")]
MEMORY = "3072"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Guest:
    def __init__(self, state):
        self.state = state
        self.info_path = os.path.join(state, "state.json")
        self.info = {}
        if os.path.exists(self.info_path):
            with open(self.info_path) as f:
                self.info = json.load(f)

    # -- ssh

    def _options(self):
        """What ssh and scp share: the bench's key, no host key kept."""
        return ["-i", self.info["key"], "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", "-o", "BatchMode=yes"]

    def ssh_argv(self, user="root"):
        return (["ssh", "-p", str(self.info["port"])] + self._options()
                + ["-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", f"{user}@127.0.0.1"])

    def ssh(self, command, user="root", timeout=600, check=False, input=None):
        """Runs `command` (a shell line in the guest) over ssh; returns the
        completed process, text."""
        return subprocess.run(self.ssh_argv(user) + [command], capture_output=True, text=True, timeout=timeout,
                              check=check, input=input)

    def copy_in(self, sources, target):
        argv = ["scp", "-q", "-r", "-P", str(self.info["port"])] + self._options() + list(sources) + [
            f"root@127.0.0.1:{target}"]
        subprocess.run(argv, check=True, timeout=600)

    def copy_out(self, source, target):
        argv = ["scp", "-q", "-r", "-P", str(self.info["port"])] + self._options() + [
            f"root@127.0.0.1:{source}", target]
        return subprocess.run(argv, timeout=600).returncode == 0

    # -- life

    def running(self):
        pid = self.info.get("pid")
        if not pid:
            return False
        try:
            os.kill(pid, 0)
        except OSError:
            return False
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return b"qemu-system" in f.read()
        except OSError:
            return False

    def _qemu_argv(self, image, accel, port):
        argv = ["qemu-system-x86_64", "-nodefaults", "-machine", f"q35,accel={accel}", "-m", MEMORY, "-smp", "2",
                "-cpu", "host" if accel == "kvm" else "max",
                "-kernel", os.path.join(image, "vmlinuz"), "-initrd", os.path.join(image, "initrd.img"),
                "-append", "root=LABEL=vmroot rw console=ttyS0,115200 net.ifnames=1 systemd.show_status=0",
                # The root disk first, so that it is vda and the blank
                # disks follow as vdb, vdc and vdd.
                "-drive", f"file={os.path.join(self.state, 'root.qcow2')},if=none,id=root,format=qcow2,cache=unsafe",
                "-device", "virtio-blk-pci,drive=root,serial=VMBENCH-ROOT",
                "-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{port}-:22",
                "-device", "virtio-net-pci,netdev=net0",
                "-display", "none", "-vga", "none", "-monitor", "none",
                "-serial", f"file:{os.path.join(self.state, 'console.log')}",
                "-pidfile", os.path.join(self.state, "qemu.pid"), "-daemonize"]
        for index, (serial, _) in enumerate(DISKS):
            drive = f"disk{index + 1}"
            argv += ["-drive", f"file={os.path.join(self.state, drive + '.qcow2')},if=none,id={drive},format=qcow2",
                     "-device", f"virtio-blk-pci,drive={drive},serial={serial}"]
        return argv

    def boot(self, image, log=print, deadline=900):
        """Boots a fresh overlay of `image` and waits for ssh. Raises with
        the console's tail when the guest does not come up."""
        if shutil.which("qemu-system-x86_64") is None or shutil.which("qemu-img") is None:
            raise FileNotFoundError("QEMU is not installed (qemu-system-x86, qemu-utils)")
        os.makedirs(self.state, exist_ok=True)
        for name in os.listdir(self.state):
            if name.endswith(".qcow2") or name in ("console.log", "qemu.pid", "state.json"):
                os.remove(os.path.join(self.state, name))
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.join(image, "root.img"), os.path.join(self.state, "root.qcow2")], check=True)
        for index, (_, size) in enumerate(DISKS):
            subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2",
                            os.path.join(self.state, f"disk{index + 1}.qcow2"), size], check=True)
        key = os.path.join(self.state, "id_ed25519")
        shutil.copyfile(os.path.join(image, "id_ed25519"), key)
        os.chmod(key, 0o600)
        accels = ["kvm", "tcg"] if os.access("/dev/kvm", os.R_OK | os.W_OK) else ["tcg"]
        last = ""
        for accel in accels:
            port = _free_port()
            started = subprocess.run(self._qemu_argv(image, accel, port), capture_output=True, text=True)
            if started.returncode != 0:
                last = started.stderr.strip()
                log(f"boot: QEMU with {accel} refused: {last}")
                continue
            with open(os.path.join(self.state, "qemu.pid")) as f:
                pid = int(f.read().strip())
            self.info = {"pid": pid, "port": port, "accel": accel, "key": key, "image": image,
                         "booted": time.time()}
            with open(self.info_path, "w") as f:
                json.dump(self.info, f)
            log(f"boot: QEMU ({accel}) pid {pid}, ssh on 127.0.0.1:{port}")
            # KVM that starts but cannot run a guest shows nothing on the
            # console: software emulation is then tried.
            started_at = time.time()
            limit = started_at + deadline
            while time.time() < limit:
                if not self.running():
                    break
                if accel == "kvm" and time.time() - started_at > 30 and "Linux version" not in self.console_tail(10**6):
                    log("boot: the kernel printed nothing in 30 s under KVM")
                    break
                try:
                    if self.ssh("systemctl is-system-running --wait >/dev/null 2>&1; true", timeout=120).returncode == 0:
                        self.info["up"] = time.time()
                        with open(self.info_path, "w") as f:
                            json.dump(self.info, f)
                        log(f"boot: the guest answered after {self.info['up'] - self.info['booted']:.0f} s")
                        return
                except subprocess.TimeoutExpired:
                    pass
                time.sleep(2)
            last = self.console_tail()
            self.kill()
            log(f"boot: no answer with {accel}; the console ended with:\n{last}")
        raise RuntimeError("the guest did not boot:\n" + last)

    def console_tail(self, lines=30):
        try:
            with open(os.path.join(self.state, "console.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return "(no console log)"

    def stop(self, grace=60):
        if not self.running():
            return
        try:
            self.ssh("systemctl poweroff", timeout=20)
        except subprocess.TimeoutExpired:
            pass
        limit = time.time() + grace
        while time.time() < limit and self.running():
            time.sleep(1)
        self.kill()

    def kill(self):
        if self.running():
            os.kill(self.info["pid"], signal.SIGKILL)
            limit = time.time() + 10
            while time.time() < limit and self.running():
                time.sleep(0.2)

    def remove(self):
        for name in os.listdir(self.state):
            if name.endswith(".qcow2"):
                os.remove(os.path.join(self.state, name))
