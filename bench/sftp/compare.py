"""Runs the SFTP client's benchmark and OpenSSH's sftp alternately on the same file and server, and prints
wall time, throughput, CPU seconds and peak memory of every run, the medians, and the ratio."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time


def measure(command):
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    output = process.stdout.read() + process.stderr.read()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command[0]} failed: {output.strip()}")
    return {
        "wall": wall,
        "cpu": usage.ru_utime + usage.ru_stime,
        "rss": usage.ru_maxrss / 1024.0,
        "output": output,
    }


def main():
    parser = argparse.ArgumentParser()
    for name in ("ours", "host", "port", "user", "key", "host-key", "path", "known-hosts", "batch"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bytes", type=int, required=True)
    arguments = parser.parse_args()

    ours = [arguments.ours, "--host", arguments.host, "--port", arguments.port, "--user", arguments.user,
            "--key", arguments.key, "--host-key", arguments.host_key, "--path", arguments.path]
    theirs = ["sftp", "-q", "-b", arguments.batch, "-i", arguments.key, "-P", arguments.port,
              "-o", "UserKnownHostsFile=" + arguments.known_hosts, "-o", "StrictHostKeyChecking=yes",
              "-o", "BatchMode=yes", "-F", "/dev/null", f"{arguments.user}@{arguments.host}"]

    mib = arguments.bytes / (1024 * 1024)
    results = {"quillmere": [], "sftp": []}
    print(f"{'run':<10} {'round':>5} {'wall s':>8} {'MiB/s':>8} {'CPU s':>7} {'peak MiB':>9}  transfer only")
    for round_number in range(1, arguments.rounds + 1):
        for name, command in (("quillmere", ours), ("sftp", theirs)):
            result = measure(command)
            results[name].append(result)
            extra = ""
            match = re.search(r"MiB/s=([0-9.]+)", result["output"])
            if match:
                extra = f"{match.group(1)} MiB/s"
            print(f"{name:<10} {round_number:>5} {result['wall']:>8.2f} {mib / result['wall']:>8.1f} "
                  f"{result['cpu']:>7.2f} {result['rss']:>9.1f}  {extra}")

    print()
    medians = {}
    for name, runs in results.items():
        wall = statistics.median(run["wall"] for run in runs)
        medians[name] = mib / wall
        print(f"median {name:<10} {medians[name]:8.1f} MiB/s  CPU {statistics.median(run['cpu'] for run in runs):.2f} s"
              f"  peak {max(run['rss'] for run in runs):.1f} MiB")
    print(f"ratio quillmere/sftp {medians['quillmere'] / medians['sftp']:.2f}")


if __name__ == "__main__":
    main()
