#!/usr/bin/python3
"""Runs commands for the bench's driver inside this console login session
(the account's session on seat0, which logind, the user manager and polkit
see as a local one). It listens on $XDG_RUNTIME_DIR/vmbench.sock, a folder
only the account and root may enter, and takes requests from root alone
(the peer's credentials, read from the socket).

A request is one JSON line: {"argv": [...], "env": {...}, "timeout": s,
"input": "...", "background": log-path or null}. The answer is one JSON
line: {"rc": n, "stdout": "...", "stderr": "..."} or, for a background
command, {"pid": n}. Commands run with this session's environment.
"""

import json
import os
import socket
import struct
import subprocess
import threading

runtime = os.environ.get("XDG_RUNTIME_DIR") or f"/run/user/{os.getuid()}"
path = os.path.join(runtime, "vmbench.sock")
session_env = dict(os.environ)
session_env.setdefault("XDG_RUNTIME_DIR", runtime)
session_env.setdefault("DBUS_SESSION_BUS_ADDRESS", f"unix:path={runtime}/bus")
children = []


def peer_uid(conn):
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


def serve(conn):
    with conn:
        if peer_uid(conn) != 0:
            return
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
            if len(data) > 1 << 20:
                return
        request = json.loads(data)
        env = dict(session_env)
        env.update(request.get("env") or {})
        try:
            if request.get("background"):
                log = open(request["background"], "ab")
                child = subprocess.Popen(request["argv"], env=env, cwd=request.get("cwd") or os.path.expanduser("~"),
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
                children.append(child)
                answer = {"pid": child.pid}
            else:
                done = subprocess.run(request["argv"], env=env, cwd=request.get("cwd") or os.path.expanduser("~"),
                                      input=(request.get("input") or "").encode(), capture_output=True,
                                      timeout=request.get("timeout") or 300)
                answer = {"rc": done.returncode, "stdout": done.stdout.decode(errors="replace"),
                          "stderr": done.stderr.decode(errors="replace")}
        except subprocess.TimeoutExpired as e:
            answer = {"rc": 124, "stdout": (e.stdout or b"").decode(errors="replace"),
                      "stderr": (e.stderr or b"").decode(errors="replace") + "\n(timed out)"}
        except OSError as e:
            answer = {"rc": 127, "stdout": "", "stderr": str(e)}
        conn.sendall(json.dumps(answer).encode() + b"\n")
        for child in list(children):
            if child.poll() is not None:
                children.remove(child)


def main():
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(8)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
