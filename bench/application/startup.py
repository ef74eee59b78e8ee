#!/usr/bin/env python3
"""Start-up time to the first window drawn and idle resident memory of the real application.

    bench/application/startup.py BUILD_DIR [--rounds N] [--jobs 10000] [--connections 20]
                                 [--all-transfers-keys ctrl+shift+t]

Each round starts `quillmere` with a home of its own on an Xvfb display and a session bus that activates
nothing (no keyring, no notification server), and measures from the
process start to the first top-level window painted and flushed (bench/application/FirstPaint.cpp, preloaded),
then the resident memory (VmRSS) once it has been idle for a few seconds. Scenarios: "cold" (an empty home: the
first launch) and "seeded" (a data folder with JOBS finished downloads and CONNECTIONS saved connections). With
--all-transfers-keys the seeded rounds also open the All Transfers window with those keys and measure again.
Prints the load average before and after, since the machine is shared."""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

IDLE_SECONDS = 5.0


def rss_mib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def start_display():
    display = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    number = display.stdout.readline().strip()
    if not number:
        sys.exit("Xvfb did not start")
    return display, ":" + number


# The harness's private bus: it activates nothing.
BUS_CONFIGURATION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support", "ui",
                                 "session-bus.conf")


def start_bus(folder):
    bus = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={BUS_CONFIGURATION}",
                            f"--address=unix:dir={folder}"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        sys.exit("dbus-daemon did not start")
    return bus, address


def environment_for(home, display, paint_file, build):
    env = {key: value for key, value in os.environ.items() if key != "WAYLAND_DISPLAY"}
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.update({
        "HOME": home, "DISPLAY": display, "QT_QPA_PLATFORM": "xcb",
        "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_STATE_HOME": os.path.join(home, "state"),
        "XDG_RUNTIME_DIR": runtime,
        "LD_PRELOAD": os.path.join(build, "bench", "application", "quillmere-first-paint.so"),
        "QUILLMERE_FIRST_PAINT_FILE": paint_file,
    })
    return env


def wait_for(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


def one_round(build, display, seed, args):
    home = tempfile.mkdtemp(prefix="quillmere-startup-")
    try:
        paint_file = os.path.join(home, "first-paint")
        env = environment_for(home, display, paint_file, build)
        if seed:
            subprocess.run([os.path.join(build, "bench", "application", "quillmere-seed-data-folder"),
                            os.path.join(home, "data", "Quillmere"), str(args.jobs), str(args.connections)],
                           check=True, env=env)
        started = time.monotonic_ns()
        process = subprocess.Popen([os.path.join(build, "src", "Quillmere", "quillmere")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_for(lambda: os.path.exists(paint_file) and os.path.getsize(paint_file) > 0, 60):
                raise RuntimeError("no window was drawn within 60 s")
            with open(paint_file, encoding="ascii") as painted:
                startup_ms = (int(painted.read()) - started) / 1e6
            time.sleep(IDLE_SECONDS)
            result = {"startup": startup_ms, "rss": rss_mib(process.pid)}
            if seed and args.all_transfers_keys:
                subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "Quillmere",
                                "windowfocus", "--sync", "key", args.all_transfers_keys],
                               env=env, check=True, stdout=subprocess.DEVNULL)
                time.sleep(IDLE_SECONDS)
                result["rss_all_transfers"] = rss_mib(process.pid)
            return result
        finally:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def summary(values, unit):
    return f"median {statistics.median(values):.0f} {unit}, max {max(values):.0f} {unit}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=10000)
    parser.add_argument("--connections", type=int, default=20)
    parser.add_argument("--all-transfers-keys")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    display, name = start_display()
    bus_folder = tempfile.mkdtemp(prefix="quillmere-startup-bus-")
    bus, os.environ["DBUS_SESSION_BUS_ADDRESS"] = start_bus(bus_folder)
    try:
        for scenario, seed in (("cold", False), ("seeded", True)):
            rounds = [one_round(build, name, seed, args) for _ in range(args.rounds)]
            label = scenario if not seed else f"{scenario} ({args.jobs} jobs, {args.connections} connections)"
            print(f"{label}: start-up to first window drawn {summary([r['startup'] for r in rounds], 'ms')}; "
                  f"idle resident memory {summary([r['rss'] for r in rounds], 'MiB')}")
            if "rss_all_transfers" in rounds[0]:
                print(f"{label}, All Transfers open: idle resident memory "
                      f"{summary([r['rss_all_transfers'] for r in rounds], 'MiB')}")
    finally:
        for process in (bus, display):
            process.terminate()
            process.wait()
        shutil.rmtree(bus_folder, ignore_errors=True)
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
