"""The user's side of an end-to-end run, inside dbus-run-session as that
user: the accessibility bus (at-spi-bus-launcher, on this session bus),
its address written to ADDRESS_FILE for the driver, then the program,
until it ends or this process is asked to end.

    python3 user_session.py ADDRESS_FILE PROGRAM [ARGUMENT...]"""

import os
import signal
import subprocess
import sys
import time

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def bus_address(deadline):
    """The accessibility bus's address, asked of org.a11y.Bus until the
    deadline; None when it never answered."""
    while time.monotonic() < deadline:
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                            "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                           capture_output=True, text=True, timeout=10)
        # ('unix:path=/tmp/dbus-XXXX,guid=...',)
        if r.returncode == 0 and "'" in r.stdout:
            return r.stdout.split("'")[1]
        time.sleep(0.1)
    return None


def main(address_file, program, arguments):
    children = []

    def finish(*_):
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
        for child in reversed(children):
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    children.append(subprocess.Popen([LAUNCHER, "--launch-immediately"]))
    address = bus_address(time.monotonic() + 15)
    if address is None:
        print("the accessibility bus did not answer", file=sys.stderr)
        finish()
    # Written whole, then renamed: the driver never reads half an address.
    with open(address_file + ".new", "w") as f:
        f.write(address + "\n")
    os.chmod(address_file + ".new", 0o644)
    os.rename(address_file + ".new", address_file)
    app = subprocess.Popen([program] + arguments)
    children.append(app)
    status = app.wait()
    print(f"{os.path.basename(program)} ended with status {status}", file=sys.stderr)
    children.remove(app)
    finish()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
