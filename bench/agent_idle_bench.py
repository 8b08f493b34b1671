#!/usr/bin/python3
"""What the agent Vigilor costs while nothing is due: the agent in a user
session of its own (the end-to-end machine of tests/e2e: Xvfb, velmorad's
test mode as root, the agent as user 65534 beside a tray), two ext4 loop
disks that velmorad presents as physical drives, the user idle (the
session's org.freedesktop.ScreenSaver and logind's idle hint, both
python3-dbusmock, on the session bus (desktop.Machine.start's idle) and on
a private system bus), measured
from /proc/<pid> of the agent over a span of minutes (10 by default):

  - CPU seconds: utime + stime of /proc/<pid>/stat, and as a share of one core;
  - wake-ups: voluntary context switches (/proc/<pid>/status and those of
    its threads, /proc/<pid>/task/*/status), in all and per second;
  - resident memory: VmRSS at the start and the end, and VmHWM.

No other program does this work, so there is no peer and no ratio: the
goal is below 0.1 % of one core and below one wake-up a second. Not a test;
run it by hand, as root, after a build:

    sudo python3 bench/agent_idle_bench.py <build folder> [minutes]

With VELMORA_BENCH_SHOW_LOG=1 it prints the session's last lines too.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import desktop  # noqa: E402

SETTLE_SECONDS = 45


def agent_pid(machine):
    """The agent's process: the one running the run's copy of Vigilor."""
    wanted = os.path.realpath(machine.agent)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath(f"/proc/{entry}/exe") == wanted:
                    return int(entry)
            except OSError:
                continue
    return None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold spaces: the fields follow its ")".
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def status_field(path, name):
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def voluntary_switches(pid):
    """The voluntary switches of every thread of the process (the process's
    own line counts only its main thread)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += status_field(f"/proc/{pid}/task/{tid}/status", "voluntary_ctxt_switches")
        except OSError:
            continue  # a thread that ended meanwhile
    return total


def thread_figures(pid):
    """Each thread's name, voluntary switches and CPU seconds, by thread id."""
    ticks = os.sysconf("SC_CLK_TCK")
    figures = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            switches = status_field(f"/proc/{pid}/task/{tid}/status", "voluntary_ctxt_switches")
        except OSError:
            continue
        figures[tid] = (name, switches, (int(fields[11]) + int(fields[12])) / ticks)
    return figures


def private_system_bus(machine):
    """A bus of the user's own standing in for the system bus, with logind
    (the user idle) and UPower (on mains power) of python3-dbusmock; its
    address."""
    socket = machine.file("user/runtime/system_bus_socket")
    address = "unix:path=" + socket
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                           **desktop.as_user())
    machine.processes.append(bus)
    desktop.wait_for("the private system bus listens", lambda: os.path.exists(socket), 10)
    env = dict(PATH="/usr/bin:/bin", DBUS_SYSTEM_BUS_ADDRESS=address, HOME="/")
    for template, parameters in (("logind", None), ("upower", '{"OnBattery": false}')):
        argv = ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", template]
        if parameters:
            argv += ["--parameters", parameters]
        mock = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True, **desktop.as_user())
        machine.processes.append(mock)
    # The user has been away for an hour.
    logind = "org.freedesktop.login1"
    since = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6) - 3600 * 1000000

    def idle_set():
        r = desktop.run(["/usr/bin/python3", "-c", IDLE_HINT, address, str(since)], env=env, **desktop.as_user())
        return r.returncode == 0
    desktop.wait_for(f"{logind} says the user is idle", idle_set, 20, 0.3)
    return address


# Sets logind's IdleHint and IdleSinceHintMonotonic on the mock's manager.
IDLE_HINT = """
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
manager = bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1")
props = dbus.Interface(manager, "org.freedesktop.DBus.Properties")
mock = dbus.Interface(manager, "org.freedesktop.DBus.Mock")
for name, value in (("IdleHint", dbus.Boolean(True)), ("IdleSinceHintMonotonic", dbus.UInt64(int(sys.argv[2])))):
    try:
        props.Set("org.freedesktop.login1.Manager", name, value)
    except dbus.exceptions.DBusException:
        mock.AddProperty("org.freedesktop.login1.Manager", name, value)
"""


def main(argv):
    if len(argv) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    build = argv[0]
    minutes = float(argv[1]) if len(argv) == 2 else 10.0
    settings = desktop.load_settings(os.path.join(build, "tests", "e2e", "e2e_settings.json"))
    try:
        with desktop.Machine(settings) as machine:
            for n in (1, 2):
                image = machine.ext4_image(f"idle{n}.img", 64 * 2**20, f"IDLE{n}", allocated=True)
                loop = machine.attach(image)
                machine.present_as_physical(loop)
                machine.mount(loop, "ext4")
            # Presented as physical, the disks would get the scheduled
            # Physical Check: nothing is to run while measured.
            machine.seed_defaults("com.kestrunelabs.Velmora2.Vigilor", {"monitorPhysical": False})
            bus = private_system_bus(machine)
            machine.start(agent=True, system_bus=bus, idle=True)
            pid = desktop.wait_for("the agent runs", lambda: agent_pid(machine), 30)
            # Its launch over (the drives read, the menu made).
            time.sleep(SETTLE_SECONDS)
            if machine.session_ended():
                print("the agent ended:\n" + machine.session_output())
                return 1
            rss_start = status_field(f"/proc/{pid}/status", "VmRSS")
            threads_start = thread_figures(pid)
            cpu_start, switches_start, t_start = cpu_seconds(pid), voluntary_switches(pid), time.monotonic()
            time.sleep(minutes * 60)
            cpu_end, switches_end, t_end = cpu_seconds(pid), voluntary_switches(pid), time.monotonic()
            threads_end = thread_figures(pid)
            rss_end = status_field(f"/proc/{pid}/status", "VmRSS")
            hwm = status_field(f"/proc/{pid}/status", "VmHWM")
            threads = len(os.listdir(f"/proc/{pid}/task"))
            if os.environ.get("VELMORA_BENCH_SHOW_LOG"):
                print("-- the session's last lines:\n" + machine.session_output())
    except desktop.Skipped as why:
        print(f"SKIP: {why}")
        return desktop.SKIP
    except desktop.StepFailed as failure:
        print(f"FAIL: {failure}")
        return 1
    span = t_end - t_start
    cpu = cpu_end - cpu_start
    wakeups = switches_end - switches_start
    print(f"agent idle for {span:.0f} s (two loop disks, no task due, the user away), {threads} threads:")
    print(f"  CPU {cpu:.2f} s = {100 * cpu / span:.4f} % of one core (goal below 0.1 %)")
    print(f"  wake-ups {wakeups} = {wakeups / span:.3f} per second (goal below 1)")
    print(f"  resident memory {rss_start / 1024:.1f} MiB at the start, {rss_end / 1024:.1f} MiB at the end, "
          f"peak {hwm / 1024:.1f} MiB")
    # Where the wake-ups come from: the busiest threads (one that began
    # during the span counts from zero).
    rows = []
    for tid, (name, switches, cpu_now) in threads_end.items():
        _, switches_then, cpu_then = threads_start.get(tid, (name, 0, 0.0))
        rows.append((switches - switches_then, cpu_now - cpu_then, tid, name))
    print("  busiest threads (wake-ups, CPU s, thread):")
    for woke, used, tid, name in sorted(rows, reverse=True)[:8]:
        print(f"    {woke:8d} {used:7.2f}  {tid} {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
