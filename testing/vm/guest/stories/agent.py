#!/usr/bin/python3
"""An authentication agent that answers with a password, for one check.

    agent.py ACTION < password          (one check, then the JSON result)
    agent.py --serve < password         (an agent for this process's whole
                                         session until killed)

For one check, pkttyagent runs on a pseudo-terminal, registered for this
process; the password read from standard input is typed at its prompt.
For the session (pkttyagent registers for one process only), this
program is the agent itself: it registers with polkit for the session on
the system bus and answers each request through polkit's own helper
(polkit-agent-helper-1), which asks PAM and tells polkit the outcome.
The one check is pkcheck with user interaction for this process: its
status (0 authorised, 1 not, 3 dismissed), whether the agent prompted, and
what the agent printed."""

import json
import os
import pty
import select
import subprocess
import sys
import termios
import time


def start_agent(password, subject_args):
    ready_r, ready_w = os.pipe()
    os.set_inheritable(ready_w, True)
    pid, master = pty.fork()
    if pid == 0:
        os.close(ready_r)
        os.execvp("pkttyagent", ["pkttyagent", "--notify-fd", str(ready_w)] + subject_args)
    os.close(ready_w)
    # The agent closes the descriptor once it is registered.
    select.select([ready_r], [], [], 20)
    os.close(ready_r)
    return pid, master


def pump(master, password, transcript, state):
    readable, _, _ = select.select([master], [], [], 0.2)
    if not readable:
        return True
    try:
        data = os.read(master, 4096)
    except OSError:
        return False
    if not data:
        return False
    text = data.decode(errors="replace")
    transcript.append(text)
    if "Password:" in "".join(transcript)[state["answered_upto"]:]:
        if state["prompted"]:
            # Asked again: the password was refused. The user gives up
            # (the agent ends), as one who knows no other password would.
            return False
        # Typed once the agent has turned the echo off: it flushes what
        # came before.
        limit = time.monotonic() + 10
        while termios.tcgetattr(master)[3] & termios.ECHO and time.monotonic() < limit:
            time.sleep(0.05)
        time.sleep(0.2)
        os.write(master, password.encode() + b"\n")
        state["answered_upto"] = len("".join(transcript))
        state["prompted"] = True
    return True


AGENT_XML = """<node><interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
<method name="BeginAuthentication"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="a{ss}" direction="in"/><arg type="s" direction="in"/>
<arg type="a(sa{sv})" direction="in"/></method>
<method name="CancelAuthentication"><arg type="s" direction="in"/></method>
</interface></node>"""
HELPERS = ["/usr/lib/polkit-1/polkit-agent-helper-1", "/usr/libexec/polkit-agent-helper-1"]


def helper_answer(user, cookie, password):
    """polkit's helper, run for `user` with the request's cookie, given
    the password at its prompt; its last line (SUCCESS or FAILURE)."""
    helper = next(h for h in HELPERS if os.path.exists(h))
    child = subprocess.Popen([helper, user], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    child.stdin.write(cookie + "\n")
    child.stdin.flush()
    last = ""
    for line in child.stdout:
        line = line.rstrip("\n")
        last = line
        print(f"helper: {line}", flush=True)
        if line.startswith("PAM_PROMPT_ECHO_OFF") or line.startswith("PAM_PROMPT_ECHO_ON"):
            child.stdin.write(password + "\n")
            child.stdin.flush()
        elif line in ("SUCCESS", "FAILURE"):
            break
    child.stdin.close()
    child.wait()
    return last


def serve(password):
    import pwd
    import threading
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    info = Gio.DBusNodeInfo.new_for_xml(AGENT_XML).interfaces[0]

    def called(connection, sender, path, interface, method, parameters, invocation):
        if method == "CancelAuthentication":
            invocation.return_value(None)
            return
        action, message, _, _, cookie, identities = parameters.unpack()
        users = [pwd.getpwuid(int(details["uid"])).pw_name for kind, details in identities if kind == "unix-user"]
        print(f"asked: {action} ({message}) as one of {users}", flush=True)

        def answer():
            outcome = helper_answer(users[0], cookie, password) if users else "FAILURE"
            print(f"answered: {outcome}", flush=True)
            GLib.idle_add(lambda: invocation.return_value(None) if outcome == "SUCCESS" else
                          invocation.return_dbus_error("org.freedesktop.PolicyKit1.Error.Failed", outcome))
        threading.Thread(target=answer, daemon=True).start()

    path = "/org/velmora/bench/AuthenticationAgent"
    bus.register_object(path, info, called, None, None)
    subject = GLib.Variant("(sa{sv})", ("unix-session", {"session-id": GLib.Variant("s", os.environ["XDG_SESSION_ID"])}))
    bus.call_sync("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                  "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent",
                  GLib.Variant.new_tuple(subject, GLib.Variant("s", "C.UTF-8"), GLib.Variant("s", path)),
                  None, Gio.DBusCallFlags.NONE, -1, None)
    print(f"registered for session {os.environ['XDG_SESSION_ID']}", flush=True)
    GLib.MainLoop().run()


def main():
    password = sys.stdin.readline().rstrip("\n")
    transcript, state = [], {"answered_upto": 0, "prompted": False}
    if sys.argv[1:] == ["--serve"]:
        serve(password)
        return 0
    action = sys.argv[1]
    me = str(os.getpid())
    agent, master = start_agent(password, ["--process", me])
    check = subprocess.Popen(["pkcheck", "--action-id", action, "--process", me, "--allow-user-interaction"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    limit = time.monotonic() + 60
    while check.poll() is None and time.monotonic() < limit:
        if not pump(master, password, transcript, state):
            try:
                os.kill(agent, 15)
            except OSError:
                pass
            check.wait(30)
            break
    if check.poll() is None:
        check.kill()
    out, err = check.communicate()
    for _ in range(5):
        pump(master, password, transcript, state)
    try:
        os.kill(agent, 15)
        os.waitpid(agent, 0)
    except OSError:
        pass
    print(json.dumps({"rc": check.returncode, "prompted": state["prompted"],
                      "transcript": "".join(transcript), "pkcheck": out + err}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
