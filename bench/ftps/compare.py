"""Runs the FTPS client's benchmark and curl alternately against the same loopback server and files, and
prints wall time, throughput, CPU seconds and peak memory of every run, the medians and their ratio; then
the time per small file (open, read, close of a 4 KiB file) of both."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def measure(command, environment=None):
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=environment)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    output = process.stdout.read() + process.stderr.read()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command[0]} failed: {output.strip()}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss": usage.ru_maxrss / 1024.0,
            "output": output}


def url(arguments, path):
    scheme = "ftps" if arguments.implicit else "ftp"
    return f"{scheme}://{arguments.host}:{arguments.port}/{path}"


def curl_config(arguments, paths):
    # The password stays off the command line.
    config = tempfile.NamedTemporaryFile("w", suffix=".curlrc", delete=False)
    config.write(f'user = "{arguments.user}:{os.environ["QM_PASSWORD"]}"\n')
    for path in paths:
        config.write(f'url = "{url(arguments, path)}"\noutput = "/dev/null"\n')
    config.close()
    return config.name


def main():
    parser = argparse.ArgumentParser()
    for name in ("ours", "host", "port", "user", "certificate-der", "certificate-pem", "large", "small-folder",
                 "small-local-folder"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--implicit", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bytes", type=int, required=True)
    parser.add_argument("--small-count", type=int, default=100)
    arguments = parser.parse_args()

    connection = [arguments.ours, "--host", arguments.host, "--port", arguments.port, "--user", arguments.user,
                  "--certificate", arguments.certificate_der] + (["--implicit"] if arguments.implicit else [])
    curl = ["curl", "-sS", "--ssl-reqd", "--tlsv1.2", "--cacert", arguments.certificate_pem,
            "--ftp-method", "nocwd"]

    large_config = curl_config(arguments, [arguments.large])
    small_names = sorted(os.listdir(arguments.small_local_folder))[:arguments.small_count]
    small_config = curl_config(arguments, [arguments.small_folder + "/" + name for name in small_names])
    try:
        mib = arguments.bytes / (1024 * 1024)
        large = {"quillmere": [], "curl": []}
        commands = {"quillmere": connection + ["large", "--path", arguments.large],
                    "curl": curl + ["-K", large_config]}
        print(f"{'1 GiB':<10} {'round':>5} {'wall s':>8} {'MiB/s':>8} {'CPU s':>7} {'peak MiB':>9}")
        for round_number in range(1, arguments.rounds + 1):
            for name in ("quillmere", "curl"):
                result = measure(commands[name])
                large[name].append(result)
                print(f"{name:<10} {round_number:>5} {result['wall']:>8.2f} {mib / result['wall']:>8.1f} "
                      f"{result['cpu']:>7.2f} {result['rss']:>9.1f}")
        medians = {}
        for name, runs in large.items():
            medians[name] = mib / statistics.median(run["wall"] for run in runs)
            print(f"median {name:<10} {medians[name]:8.1f} MiB/s  CPU "
                  f"{statistics.median(run['cpu'] for run in runs):.2f} s  peak "
                  f"{max(run['rss'] for run in runs):.1f} MiB")
        print(f"ratio quillmere/curl {medians['quillmere'] / medians['curl']:.2f}")

        print()
        count = len(small_names)
        ours = measure(connection + ["small", "--folder", arguments.small_folder, "--count", str(count)])
        theirs = measure(curl + ["-K", small_config])
        details = re.search(r"files=.*", ours["output"])
        print(f"small files ({count} of 4 KiB, one session): quillmere {details.group(0) if details else ''}")
        print(f"  quillmere process {ours['wall']:.2f} s (login and listing included)")
        print(f"  curl, one process reusing its connection: {theirs['wall']:.2f} s, "
              f"{theirs['wall'] * 1000 / count:.2f} ms per file (login included)")
    finally:
        os.unlink(large_config)
        os.unlink(small_config)


if __name__ == "__main__":
    main()
