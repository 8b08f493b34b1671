"""The guest's accounts and sessions, as the stories use them: commands run
as root, in an account's console session (through the session runner that
its login started), or in a new ssh session of the account; the console
session made the active one of seat0; the probe client run as Velmora's
program; an authentication agent answering with a password."""

import json
import os
import shlex
import socket
import subprocess
import tempfile
import time
import types

BENCH = "/var/lib/vmbench"
EXTRA = os.path.join(BENCH, "extra")
HERE = os.path.dirname(os.path.abspath(__file__))
VELMORA_PROGRAM = "/opt/kestrune/Velmora.app/Contents/MacOS/Velmora"
PROBE_CLIENT = os.path.join(EXTRA, "velmorad_probe_client")

with open(os.path.join(BENCH, "accounts.json")) as _f:
    _accounts = json.load(_f)
ADMIN = _accounts["admin"]["name"]
USER = _accounts["user"]["name"]
ACCOUNTS = {ADMIN: _accounts["admin"]["password"], USER: _accounts["user"]["password"]}
TTY = {USER: 1, ADMIN: 2}


def sh(command, env=None, timeout=300, input=None):
    """A command as root: a shell line or an argv; the finished process
    (text), never raising for its status."""
    full = dict(os.environ, LC_ALL="C.UTF-8")
    full.update(env or {})
    try:
        return subprocess.run(command, shell=isinstance(command, str), capture_output=True, text=True, env=full,
                              timeout=timeout, input=input)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(command, 124, _text(e.stdout), _text(e.stderr) + "\n(timed out)")


def _text(data):
    if data is None:
        return ""
    return data.decode(errors="replace") if isinstance(data, bytes) else data


def uid_of(user):
    import pwd
    return pwd.getpwnam(user).pw_uid


def in_session(user, argv, env=None, timeout=300, input=None, background=None):
    """Runs argv in the account's console session (its login on seat0):
    the finished command as .returncode, .stdout, .stderr; or, with
    background (a log file's path), its pid as .pid once started."""
    path = f"/run/user/{uid_of(user)}/vmbench.sock"
    deadline = time.monotonic() + 60
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            break
        except OSError as e:
            s.close()
            if time.monotonic() > deadline:
                return types.SimpleNamespace(returncode=127, stdout="", stderr=f"no session runner of {user}: {e}",
                                             pid=None)
            time.sleep(1)
    with s:
        s.settimeout(timeout + 30)
        request = {"argv": list(argv), "env": env or {}, "timeout": timeout, "input": input or "",
                   "background": background}
        s.sendall(json.dumps(request).encode() + b"\n")
        data = b""
        try:
            while not data.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            return types.SimpleNamespace(returncode=124, stdout="", stderr="the session runner did not answer",
                                         pid=None)
    answer = json.loads(data or b"{}")
    return types.SimpleNamespace(returncode=answer.get("rc"), stdout=answer.get("stdout", ""),
                                 stderr=answer.get("stderr", ""), pid=answer.get("pid"))


def wait_until(probe, timeout, interval=0.25):
    """Polls `probe` until it returns something true or `timeout` seconds
    have passed; its last value."""
    limit = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() >= limit:
            return value
        time.sleep(interval)


def ssh_argv(user):
    """ssh to the account on this machine's own loopback, with the bench's key."""
    return ["ssh", "-i", os.path.join(EXTRA, "id_ed25519"), "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", f"{user}@127.0.0.1"]


def over_ssh(user, command, timeout=300):
    """A shell line in a new ssh session of the account (a remote session
    for logind and polkit)."""
    return sh(ssh_argv(user) + [command], timeout=timeout)


def sessions():
    """logind's sessions: (id, user, seat, tty, active, remote)."""
    found = []
    listing = sh("loginctl list-sessions --no-legend").stdout
    for line in listing.splitlines():
        fields = line.split()
        if not fields:
            continue
        sid = fields[0]
        props = dict(l.split("=", 1) for l in sh(f"loginctl show-session {sid} -p Name -p Seat -p TTY -p Active "
                                                  f"-p Remote -p State").stdout.splitlines() if "=" in l)
        found.append((sid, props.get("Name"), props.get("Seat"), props.get("TTY"), props.get("Active") == "yes",
                      props.get("Remote") == "yes"))
    return found


def sessions_text():
    return "\n".join(" ".join(str(x) for x in s) for s in sessions())


def activate(user):
    """Makes the account's console session the active one of seat0."""
    tty = f"tty{TTY[user]}"
    sh(f"chvt {TTY[user]}")
    return wait_until(lambda: any(s[1] == user and s[3] == tty and s[4] for s in sessions()), 30, 0.5)


def plist_file(value):
    """A property-list file of `value` that every account may read."""
    import plistlib
    folder = os.path.join(BENCH, "tmp")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    fd, path = tempfile.mkstemp(suffix=".plist", dir=folder)
    with os.fdopen(fd, "wb") as f:
        plistlib.dump(value, f)
    os.chmod(path, 0o644)
    return path


def console_session(user):
    """The id of the account's console session on seat0."""
    tty = f"tty{TTY[user]}"
    return next((s[0] for s in sessions() if s[1] == user and s[3] == tty), None)


class SshSession:
    """A new ssh session of the account, held open while in use: its
    logind session id as .id."""

    def __init__(self, user):
        self.user = user
        self.process = None
        self.id = None

    def __enter__(self):
        self.process = subprocess.Popen(ssh_argv(self.user) + ["echo session=$XDG_SESSION_ID; exec sleep 600"],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if line.startswith("session="):
            self.id = line.strip().split("=", 1)[1] or None
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        return False


def as_velmora(user, arguments, socket_path, session_id, timeout=120):
    """Runs the daemon's probe client as the account, in one of its logind
    sessions, at Velmora's place (velmorad admits only the installed
    application's program): in a mount namespace of its own the client is
    bound over the program's path, the process joins the session's scope
    (logind and polkit know a process's session by its control group),
    and drops to the account's ids before it runs."""
    scope = sh(f"loginctl show-session {session_id} -p Scope --value").stdout.strip()
    uid = uid_of(user)
    procs = f"/sys/fs/cgroup/user.slice/user-{uid}.slice/{scope}/cgroup.procs"
    inner = ('mount --bind "$0" ' + shlex.quote(VELMORA_PROGRAM) + ' && echo $$ > ' + shlex.quote(procs)
             + ' && exec setpriv --reuid ' + user + ' --regid ' + user + ' --init-groups --reset-env '
             + shlex.quote(VELMORA_PROGRAM) + ' "$@"')
    argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", inner, PROBE_CLIENT, socket_path] + list(arguments)
    return sh(argv, timeout=timeout)


def authenticate(user, action, password):
    """pkcheck with user interaction for a process of the account's
    console session, with an authentication agent (pkttyagent on a
    pseudo-terminal) that types `password` at its prompt. The agent's
    JSON: rc, prompted, transcript."""
    done = in_session(user, ["python3", os.path.join(HERE, "agent.py"), action], input=password + "\n", timeout=120)
    try:
        return json.loads(done.stdout)
    except ValueError:
        return {"rc": None, "prompted": False, "transcript": done.stdout + done.stderr}
