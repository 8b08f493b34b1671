#!/usr/bin/python3
"""The bench's stories, run as root inside the guest (a Debian 12 machine
with systemd, udev, polkitd and two console logins on seat0: the ordinary
user on tty1, the administrator on tty2).

    guest.py install-package DEB   records /opt, installs DEB with apt
    guest.py story NAME            runs one story

A story prints each check it makes ("ok: ..." or "FAIL: ..." with what it
saw) and exits 1 when one failed. Its pictures and logs go to
/var/lib/vmbench/out/NAME/, which the driver copies out."""

import json
import os
import pwd
import re
import socket
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import session  # noqa: E402
from session import ACCOUNTS, ADMIN, USER, sh, in_session, activate, wait_until  # noqa: E402

BENCH = "/var/lib/vmbench"
STATE = os.path.join(BENCH, "state")
EXTRA = os.path.join(BENCH, "extra")
PACKAGE = "velmora"
# A condition a story checks, broken on purpose (bench story --break WHAT),
# to see that the story fails: "acl" gives the user an ACL entry on the
# story disk's nodes, "polkit-rule" adds a rule that grants every action.
BREAK = os.environ.get("VMBENCH_BREAK", "")


class Story:
    def __init__(self, name):
        self.name = name
        self.failures = []
        self.known = []
        self.out = os.path.join(BENCH, "out", name)
        sh(f"rm -rf {self.out}")
        os.makedirs(self.out, exist_ok=True)
        # The users' programs write their pictures here too.
        os.chmod(self.out, 0o1777)

    def step(self, text):
        print(f"\n-- {text}", flush=True)

    def expect(self, condition, what, evidence="", known=None):
        """One check. `known` names the open issue that mends a failure the
        bench has shown on every run so far: such a failure is printed as
        "KNOWN" with its evidence and does not fail the story (every other
        check still does); once it passes it says so, and the mark goes."""
        if condition:
            print(f"ok: {what}" + (f" (marked known for {known}: the mark can go)" if known else ""), flush=True)
        else:
            if known:
                self.known.append(f"{what} [{known}]")
                print(f"KNOWN ({known}): {what}", flush=True)
            else:
                self.failures.append(what)
                print(f"FAIL: {what}", flush=True)
            if evidence:
                print("  " + str(evidence).strip().replace("\n", "\n  "), flush=True)
        return bool(condition)

    def note(self, text):
        print(f"   {text}", flush=True)

    def save(self, name, text):
        with open(os.path.join(self.out, name), "w") as f:
            f.write(text)

    def end(self):
        for line in self.known:
            print(f"known failure: {line}", flush=True)
        if self.failures:
            print(f"\nstory {self.name}: FAILED ({len(self.failures)} checks): " + "; ".join(self.failures),
                  flush=True)
            return 1
        print(f"\nstory {self.name}: passed" + (f", {len(self.known)} known failures" if self.known else ""),
              flush=True)
        return 0


def package_files():
    return sh(f"dpkg-query -L {PACKAGE}").stdout.split()


def package_units(kind=None):
    units = [os.path.basename(p) for p in package_files()
             if re.match(r"^/(usr/)?lib/systemd/system/[^/]+\.(service|socket)$", p)]
    return sorted(u for u in units if kind is None or u.endswith("." + kind))


def unit_property(unit, prop):
    return sh(f"systemctl show -p {prop} --value {unit}").stdout.strip()


# -- set-up -----------------------------------------------------------------

def install_package(deb):
    os.makedirs(STATE, exist_ok=True)
    with open(os.path.join(STATE, "opt-before.txt"), "w") as f:
        f.write(sh("find /opt -xdev -printf '%M %u:%g %p\\n' | sort").stdout)
    with open(os.path.join(STATE, "units-before.txt"), "w") as f:
        f.write(sh("systemctl list-unit-files --no-legend --no-pager | awk '{print $1}' | sort").stdout)
    os.chmod(os.path.dirname(deb), 0o755)
    os.chmod(deb, 0o644)
    started = time.monotonic()
    done = sh(f"apt-get install -y -o Dpkg::Use-Pty=0 {deb}", env={"DEBIAN_FRONTEND": "noninteractive"},
              timeout=900)
    record = {"rc": done.returncode, "output": done.stdout + done.stderr, "seconds": time.monotonic() - started}
    with open(os.path.join(STATE, "install.json"), "w") as f:
        json.dump(record, f)
    print(record["output"])
    return done.returncode


# -- 1. install -------------------------------------------------------------

def story_install(story):
    story.step("the package installed through apt, its maintainer scripts without an error")
    with open(os.path.join(STATE, "install.json")) as f:
        record = json.load(f)
    output = record["output"]
    story.save("apt-install.txt", output)
    story.expect(record["rc"] == 0, f"apt-get install ./… ended with status 0 (it ended {record['rc']})", output[-3000:])
    status = sh(f"dpkg-query -W -f='${{Status}}' {PACKAGE}").stdout
    story.expect(status == "install ok installed", f"dpkg says {status!r}")
    errors = [line for line in output.splitlines()
              if line.startswith("E:") or "dpkg: error" in line or "returned error exit status" in line
              or re.search(r"\b(postinst|preinst|prerm|postrm)\b.*(fail|error)", line, re.I)]
    story.expect(not errors, "no error from apt, dpkg or a maintainer script", "\n".join(errors))
    for line in output.splitlines():
        if line.startswith("W:"):
            story.note(f"apt warned: {line}")

    story.step("the units the package installs pass systemd-analyze verify")
    units = package_units()
    story.expect(units, f"the package installs units: {units}")
    paths = [p for p in package_files() if os.path.basename(p) in units]
    verify = sh("systemd-analyze verify " + " ".join(paths))
    story.save("systemd-analyze-verify.txt", verify.stdout + verify.stderr)
    ours = [line for line in (verify.stdout + verify.stderr).splitlines() if any(u in line for u in units)]
    story.expect(verify.returncode == 0 and not ours,
                 f"systemd-analyze verify: status {verify.returncode}, {len(ours)} lines about the package's units",
                 "\n".join(ours) or verify.stderr[-2000:])

    story.step("the sockets are enabled and listening; no service runs before a client comes")
    for unit in package_units("socket"):
        enabled = sh(f"systemctl is-enabled {unit}").stdout.strip()
        active = sh(f"systemctl is-active {unit}").stdout.strip()
        story.expect(enabled == "enabled" and active == "active", f"{unit}: {enabled}, {active}")
        listen = unit_property(unit, "Listen")
        for path in re.findall(r"(/\S+) \(Stream\)", listen):
            st = os.stat(path)
            story.expect(oct(st.st_mode & 0o7777) == "0o666" and st.st_uid == 0,
                         f"{unit} listens on {path}, root's, mode {oct(st.st_mode & 0o7777)}")
    for unit in package_units("service"):
        story.note(f"{unit}: {sh(f'systemctl is-active {unit}').stdout.strip()}")

    story.step("the folders of tmpfiles.d")
    for path, mode in (("/run/velmora", None), ("/var/log/velmora", 0o750)):
        try:
            st = os.stat(path)
            story.expect(st.st_uid == 0 and (mode is None or st.st_mode & 0o7777 == mode),
                         f"{path}: root's, mode {oct(st.st_mode & 0o7777)}")
        except OSError as e:
            story.expect(False, f"{path} exists", e)

    story.step("systemd-analyze security of the package's services")
    for unit in package_units("service"):
        report = sh(f"systemd-analyze security --no-pager {unit}")
        story.save(f"security-{unit}.txt", report.stdout + report.stderr)
        overall = [line for line in report.stdout.splitlines() if "Overall exposure level" in line]
        story.expect(overall, f"{unit}: {overall[0].strip() if overall else report.stderr.strip()}")
    return story.end()


# -- 2. socket activation ---------------------------------------------------

def listen_path(socket_unit):
    found = re.findall(r"(/\S+) \(Stream\)", unit_property(socket_unit, "Listen"))
    return found[0] if found else None


def monotonic_of(unit, prop):
    value = unit_property(unit, prop)
    return int(value) / 1e6 if value.isdigit() and int(value) > 0 else None


def active(unit):
    return unit_property(unit, "ActiveState") == "active"


def measure_idle_quit(story, service, connect, what, idle_limit, known=None):
    """Connects (connect() returns once the client is gone, with its time
    of leaving on CLOCK_MONOTONIC), and checks that the service started
    and then quit by itself within idle_limit seconds of it."""
    if not wait_until(lambda: not active(service), 60):
        # Still running from an earlier check that failed: stopped, so that
        # this one is measured on its own.
        story.note(f"{service} is still active from before: stopped for this check")
        sh(f"systemctl stop {service}")
    entered_before = monotonic_of(service, "ActiveEnterTimestampMonotonic") or 0
    left, evidence = connect()
    started = (monotonic_of(service, "ActiveEnterTimestampMonotonic") or 0) > entered_before
    story.expect(started, f"{what}: the connection started {service}", evidence)
    if not started:
        return
    quit_ = wait_until(lambda: not active(service), idle_limit + 20)
    inactive_at = monotonic_of(service, "InactiveEnterTimestampMonotonic")
    if not quit_ or inactive_at is None:
        story.expect(False, f"{what}: {service} quits by itself once idle",
                     f"still {unit_property(service, 'ActiveState')} {idle_limit + 20} s after the client left\n"
                     + sh(f"journalctl -b -u {service} --no-pager -n 6").stdout, known=known)
        return
    after = inactive_at - left
    result = unit_property(service, "Result")
    story.expect(after <= idle_limit and result == "success",
                 f"{what}: {service} quit {after:.1f} s after its last client left (at most {idle_limit} s), "
                 f"result {result}", known=known)


def raw_connection(path, user):
    """A connection of `user` through a program velmorad does not admit:
    it is answered with one refusal and closed."""
    def connect():
        code = ("import socket,sys,time\n"
                "s=socket.socket(socket.AF_UNIX); s.settimeout(20); s.connect(sys.argv[1]); data=b''\n"
                "while True:\n"
                "  try: chunk=s.recv(65536)\n"
                "  except socket.timeout: break\n"
                "  if not chunk: break\n"
                "  data+=chunk\n"
                "s.close(); print(len(data), time.monotonic())\n")
        done = sh(["runuser", "-u", user, "--", "python3", "-c", code, path], timeout=60)
        fields = done.stdout.split()
        left = float(fields[1]) if len(fields) == 2 else time.monotonic()
        return left, f"the client read {fields[0] if fields else '?'} bytes: {done.stderr.strip()}"
    return connect


def root_connection(path):
    def connect():
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        time.sleep(1)
        s.close()
        return time.monotonic(), ""
    return connect


def story_socket_activation(story):
    sockets = {u[:-len(".socket")]: listen_path(u) for u in package_units("socket")}
    story.note(f"sockets: {sockets}")
    daemon = sockets.get("velmorad")
    story.expect(daemon, "velmorad.socket listens on a path")
    if not daemon:
        return story.end()

    # Each service ends 10 s after its last client left; the margin is for
    # a loaded machine under software emulation.
    idle = 20
    story.step("an ordinary user's connection that velmorad refuses starts it, and it quits 10 s after")
    measure_idle_quit(story, "velmorad.service", raw_connection(daemon, USER), "a refused connection", idle,
                      known="issue 77")

    story.step("the application's connection (Velmora's program in the user's session) starts velmorad, "
               "is served, and velmorad quits 10 s after it left")

    def velmora_client():
        done = session.as_velmora(USER, ["calls", "getPID", session.plist_file([])], daemon,
                                  session.console_session(USER))
        return time.monotonic(), done.stdout + done.stderr
    left_evidence = {}

    def connect():
        left, evidence = velmora_client()
        left_evidence["text"] = evidence
        return left, evidence
    measure_idle_quit(story, "velmorad.service", connect, "an admitted connection", idle)
    story.expect(re.search(r"^getPID ok \d+", left_evidence.get("text", ""), re.M),
                 "velmorad answered the admitted client's getPID", left_evidence.get("text"))

    for name in sorted(sockets):
        if name == "velmorad" or not sockets[name]:
            continue
        story.step(f"{name}: a connection starts it and it quits once idle")
        measure_idle_quit(story, f"{name}.service", root_connection(sockets[name]), f"{name}", idle,
                          known="issue 77" if name == "dmservice" else None)
    return story.end()


# -- 3. polkit ----------------------------------------------------------------

POLICY = "/usr/share/polkit-1/actions/com.kestrunelabs.velmora.policy"
RC_OF = {"yes": 0, "no": 1}  # every auth_* is 2: a challenge


def policy_defaults():
    tree = ET.parse(POLICY)
    actions = {}
    for action in tree.getroot().iter("action"):
        defaults = action.find("defaults")
        actions[action.get("id")] = {kind: defaults.findtext(f"allow_{kind}").strip()
                                     for kind in ("any", "inactive", "active")}
    return actions


def expected_rc(value):
    return RC_OF.get(value, 2)


def pkcheck_line(actions):
    return "; ".join(f"pkcheck --action-id {a} --process $$ >/dev/null 2>&1; echo \"{a} $?\"" for a in actions)


def parse_results(text):
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\S+) (\d+)$", text, re.M)}


def story_polkit(story):
    broken = "/etc/polkit-1/rules.d/00-vmbench-broken.rules"
    if BREAK == "polkit-rule":
        story.note(f"broken on purpose: {broken} grants every action")
        os.makedirs(os.path.dirname(broken), exist_ok=True)
        with open(broken, "w") as f:
            f.write("polkit.addRule(function(action, subject) { return polkit.Result.YES; });\n")
        time.sleep(2)
    try:
        return check_polkit(story)
    finally:
        if os.path.exists(broken):
            os.remove(broken)


def check_polkit(story):
    actions = policy_defaults()
    story.note(f"the installed policy: {json.dumps(actions)}")
    story.expect(actions, f"{POLICY} names actions")
    rules = sh("ls /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d").stdout
    story.note(f"polkit rules on the machine: {' '.join(rules.split())}")
    daemon = listen_path("velmorad.socket")
    inspect_request = session.plist_file([{"dev": "vdb"}])
    # Which of velmorad's requests stand for which action: a read-only
    # request (the partition table) and a disk request that changes nothing
    # (releasing a claim the client never took).
    velmorad_calls = {"com.kestrunelabs.velmora.inspect": "getPartitionTable:",
                      "com.kestrunelabs.velmora.disk": "releaseDiskClaim:"}

    def velmorad_answers(user, ssh=False):
        argv = []
        for action, selector in velmorad_calls.items():
            argv += [f"ni:{selector}", inspect_request]
        if ssh:
            with session.SshSession(user) as remote:
                done = session.as_velmora(user, ["calls"] + argv, daemon, remote.id)
        else:
            done = session.as_velmora(user, ["calls"] + argv, daemon, session.console_session(user))
        granted = {}
        for action, selector in velmorad_calls.items():
            line = next((l for l in done.stdout.splitlines() if l.startswith(selector + " ")), None)
            if line is None:
                granted[action] = None
            else:
                granted[action] = not re.search(r"not authori[sz]ed|authentication|needs an administrator|refused",
                                                line)
        return granted, done.stdout + done.stderr

    def check_subject(user, kind, ssh=False):
        what = f"{user} ({'an ssh session' if ssh else 'the ' + kind + ' console session'})"
        if ssh:
            done = session.over_ssh(user, pkcheck_line(actions))
        else:
            done = in_session(user, ["sh", "-c", pkcheck_line(actions)])
        results = parse_results(done.stdout)
        for action, defaults in actions.items():
            want = expected_rc(defaults[kind])
            got = results.get(action)
            story.expect(got == want, f"pkcheck {action} for {what}: {got} (the policy's allow_{kind} is "
                                      f"{defaults[kind]!r}: {want})",
                         done.stdout + done.stderr)
        granted, evidence = velmorad_answers(user, ssh)
        for action, selector in velmorad_calls.items():
            want = actions[action][kind] == "yes"
            story.expect(granted[action] == want,
                         f"velmorad {'serves' if want else 'refuses'} {selector} ({action}) for {what} without "
                         f"asking: {'served' if granted[action] else 'refused' if granted[action] is False else 'no answer'}",
                         evidence)

    story.step(f"with {USER}'s console session active")
    story.expect(activate(USER), f"{USER}'s session on tty1 is the active one", session.sessions_text())
    check_subject(USER, "active")
    check_subject(ADMIN, "inactive")
    story.step(f"with {ADMIN}'s console session active")
    story.expect(activate(ADMIN), f"{ADMIN}'s session on tty2 is the active one", session.sessions_text())
    check_subject(ADMIN, "active")
    check_subject(USER, "inactive")
    story.step("from ssh sessions (remote: polkit's allow_any)")
    for user in (USER, ADMIN):
        check_subject(user, "any", ssh=True)

    story.step(f"the administrator's password, typed into an authentication agent of {USER}'s active session")
    activate(USER)
    disk = "com.kestrunelabs.velmora.disk"
    admin_password = ACCOUNTS[ADMIN]
    wrong = session.authenticate(USER, disk, admin_password + "-wrong")
    story.save("agent-wrong-password.txt", json.dumps(wrong, indent=1))
    story.expect(wrong.get("rc") not in (0, None) and wrong.get("prompted"),
                 f"a wrong password is refused: pkcheck {wrong.get('rc')}, the agent asked "
                 f"{'for a password' if wrong.get('prompted') else 'nothing'}", wrong.get("transcript"))
    right = session.authenticate(USER, disk, admin_password)
    story.save("agent-right-password.txt", json.dumps(right, indent=1))
    story.expect(right.get("rc") == 0 and right.get("prompted"),
                 f"the administrator's password authorises {disk}: pkcheck {right.get('rc')}", right.get("transcript"))
    return story.end()


# -- 7. removal ---------------------------------------------------------------

def story_removal(story):
    # The package's files and links (not its folders, nor a folder that is a
    # link of the merged /usr, such as /lib).
    files = [p for p in package_files() if not os.path.isdir(p)]
    units = package_units()
    story.step("apt purge velmora")
    done = sh(f"apt-get purge -y -o Dpkg::Use-Pty=0 {PACKAGE}", env={"DEBIAN_FRONTEND": "noninteractive"},
              timeout=600)
    story.save("apt-purge.txt", done.stdout + done.stderr)
    story.expect(done.returncode == 0, f"apt-get purge ended with status {done.returncode}", done.stdout[-2000:] +
                 done.stderr)
    status = sh(f"dpkg-query -W -f='${{Status}}' {PACKAGE}").stdout
    story.expect(status in ("", "unknown ok not-installed", "deinstall ok config-files") and
                 "config-files" not in status, f"dpkg knows the package as {status!r}")
    left = [p for p in files if os.path.lexists(p)]
    story.expect(not left, f"none of the package's {len(files)} files is left", "\n".join(left[:40]))
    story.step("no unit, socket, policy, folder or account is left behind")
    loaded = [u for u in units if unit_property(u, "LoadState") not in ("not-found", "")]
    story.expect(not loaded, f"systemd knows none of {units}",
                 "\n".join(f"{u}: {unit_property(u, 'LoadState')} {unit_property(u, 'ActiveState')}" for u in loaded))
    # Unit files on disk: the sessions' transient scopes come and go.
    with open(os.path.join(STATE, "units-before.txt")) as f:
        before = {u for u in f.read().split() if not u.endswith(".scope")}
    after = {u for u in sh("systemctl list-unit-files --no-legend --no-pager | awk '{print $1}' | sort").stdout.split()
             if not u.endswith(".scope")}
    story.expect(after == before, "the unit files are those before the install",
                 f"new: {sorted(after - before)}; gone: {sorted(before - after)}")
    enabled = sh("find /etc/systemd -name '*velmora*' -o -name '*dmservice*' -o -name '*kestrune*'").stdout.split()
    story.expect(not enabled, "no link of the package's units is left in /etc/systemd", "\n".join(enabled))
    for path in ("/run/velmora", "/var/log/velmora", "/usr/libexec/velmora", POLICY,
                 "/usr/lib/tmpfiles.d/velmora.conf"):
        story.expect(not os.path.lexists(path), f"{path} is gone")
    with open(os.path.join(STATE, "opt-before.txt")) as f:
        opt_before = f.read()
    opt_after = sh("find /opt -xdev -printf '%M %u:%g %p\\n' | sort").stdout
    story.expect(opt_after == opt_before, "/opt is as it was before the install",
                 f"before:\n{opt_before}\nafter:\n{opt_after}", known="no issue yet: dpkg removes /opt")
    accounts_before = set(ACCOUNTS) | {"root"}
    new_accounts = [p.pw_name for p in pwd.getpwall() if p.pw_uid >= 1000 and p.pw_name not in accounts_before
                    and p.pw_name != "nobody"]
    story.expect(not new_accounts, "no account of the package's is left", new_accounts)
    procs = sh("pgrep -a -f '[/]opt/kestrune|[v]elmorad|[d]mservice|[v]urid'").stdout.strip()
    story.expect(not procs, "none of the suite's programs runs", procs)
    return story.end()


STORIES = {
    "install": story_install,
    "socket-activation": story_socket_activation,
    "polkit": story_polkit,
    "removal": story_removal,
}


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "install-package":
        return install_package(sys.argv[2])
    if len(sys.argv) >= 3 and sys.argv[1] == "story":
        name = sys.argv[2]
        if name not in STORIES:
            import desktop_stories
            if name not in desktop_stories.STORIES:
                print(f"no story {name!r}")
                return 2
            return desktop_stories.STORIES[name](Story(name))
        return STORIES[name](Story(name))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
