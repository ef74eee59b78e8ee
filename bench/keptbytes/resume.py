"""Resume -> first new byte after a Pause at full speed, cold cache, per disk, job kind and driver.

Run by bench/keptbytes/resume.sh, which mounts the disks, starts the servers and exports their QM_*
description. Prints every run, then the medians."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

MODES = ("resume", "restart")


def env(name):
    value = os.environ.get(name)
    if value is None:
        sys.exit(f"{name} is not set: run bench/keptbytes/resume.sh")
    return value


def pairs(values):
    return [tuple(value.split("=", 1)) for value in values]


def jobs():
    remote_root = env("QM_SSHD_REMOTE_ROOT")
    big_size = int(env("QM_DATA_BENCH_SIZE"))
    many_bytes = int(env("QM_DATA_MANY_COUNT")) * int(env("QM_DATA_MANY_SIZE"))
    return [
        ("1 GiB file", ["--file", f"{remote_root}/{env('QM_DATA_BENCH_FILE')}"], big_size // 2),
        (f"{int(env('QM_DATA_MANY_COUNT')):,}-file folder", ["--folder", f"{remote_root}/{env('QM_DATA_MANY_DIR')}"],
         many_bytes // 2),
    ]


def run_once(driver, mount, work, job, mode):
    _, what, pause_at = job
    destination = Path(mount) / "bench-resume"
    data = Path(work) / "resume-data"
    for folder in (destination, data):
        shutil.rmtree(folder, ignore_errors=True)
    argv = [driver, "--data", str(data), "--destination", str(destination), "--protocol", "sftp",
            "--host", env("QM_HOST"), "--port", env("QM_SSHD_PORT"), "--user", env("QM_USER"),
            "--host-key", env("QM_SSHD_HOST_KEY_ED25519"), "--key-file", env("QM_KEY_ED25519"),
            *what, "--pause-at", str(pause_at), "--after-pause", mode, "--drop-caches"]
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=900)
    finally:
        for folder in (destination, data):
            shutil.rmtree(folder, ignore_errors=True)
    values = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    if done.returncode != 0 or "resume_to_first_byte_seconds" not in values:
        print(f"  failed ({done.returncode}): {done.stderr.strip()[-400:]} {done.stdout.split()}", file=sys.stderr)
        return None
    return float(values["resume_to_first_byte_seconds"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", required=True)
    parser.add_argument("--driver", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--disk", action="append", required=True, help="KIND=MOUNT")
    parser.add_argument("--modes", default=",".join(MODES))
    options = parser.parse_args()
    drivers = pairs(options.driver)
    disks = pairs(options.disk)
    modes = options.modes.split(",")
    results = {}
    for round_number in range(1, options.rounds + 1):
        # The drivers take turns first from round to round, so that neither always meets a warmer machine.
        order = drivers if round_number % 2 else list(reversed(drivers))
        for disk, mount in disks:
            for job in jobs():
                for mode in modes:
                    for name, path in order:
                        seconds = run_once(path, mount, options.work, job, mode)
                        shown = "failed" if seconds is None else f"{seconds:8.3f} s"
                        print(f"round {round_number}  {disk:6} {job[0]:18} {mode:8} {name:12} {shown}", flush=True)
                        if seconds is not None:
                            results.setdefault((disk, job[0], mode, name), []).append(seconds)
    print("\nmedian Resume -> first new byte (s), cold cache, after a Pause at full speed")
    print(f"| disk | job | resumed | {' | '.join(name for name, _ in drivers)} |")
    print(f"|---|---|---|{'---|' * len(drivers)}")
    for disk, _ in disks:
        for job in jobs():
            for mode in modes:
                cells = []
                for name, _ in drivers:
                    runs = results.get((disk, job[0], mode, name))
                    cells.append(f"{statistics.median(runs):.2f} ({len(runs)})" if runs else "-")
                print(f"| {disk} | {job[0]} | {mode} | {' | '.join(cells)} |")


if __name__ == "__main__":
    main()
