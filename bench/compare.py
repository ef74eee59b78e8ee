"""Times the engine's benchmark driver and the peer tools on the same loopback servers and data, round by
round and alternately, and prints every run, then a table of medians, the engine's ratio to each peer, its
peak memory and the target of each scenario.

Run by bench/run.sh, which builds the programs, starts the servers and exports their QM_* description."""

import argparse
import fnmatch
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

MIB = 1024 * 1024
RUN_TIMEOUT_SECONDS = 3600
RELAY_DELAY_MS = 25
ENGINE = "engine"
EDITOR_DEFAULT_LIMIT = 3
JOBS = 2000
RELAY_JOBS = 200
MANY_JOBS = 10000


def env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this through bench/run.sh")
    return value


@dataclass
class Command:
    argv: list
    environment: dict = field(default_factory=dict)  # added to this process's environment
    destination: Optional[Path] = None  # where the downloaded files land, counted after the run


@dataclass
class Tool:
    name: str
    command: Callable[[Path], Command]  # given a fresh, empty folder of its own
    # Not a peer but what bounds the engine, named by what it leaves out: "transport alone" (the file read
    # over the same protocol into nothing, no disk involved; it prints the byte count it received, which
    # stands in for counting files), "durability aside" (the engine itself with its syncs turned off) or
    # "disk alone" (the engine's local file steps and flushes for the same jobs, without network or engine),
    # or "floor" (the least local work and flushes that any download keeping the same promise needs).
    bound: str = ""


@dataclass
class Scenario:
    key: str
    title: str
    per_files: bool  # files/s rather than MiB/s
    expected_files: int
    expected_bytes: int
    tools: list  # the engine first, then the peers
    target: str
    servers: tuple
    relay: bool = False


@dataclass
class Result:
    seconds: Optional[float] = None
    cpu: Optional[float] = None
    peak_kib: Optional[int] = None
    failure: Optional[str] = None
    data_bytes: Optional[int] = None  # the engine's writes to its data folder (queue file and journal)
    queue_file_bytes: Optional[int] = None  # the queue file's size at the end
    listing_seconds: Optional[float] = None  # the driver's listing of the jobs' folders, left out of `seconds`


@dataclass
class FileList:
    """Files downloaded one job each: remote paths and, for each, a name of its own in one folder."""
    remote: list
    names: list

    @staticmethod
    def of(local_root, relative_folder, remote_root, count):
        paths = sorted(p for p in (Path(local_root) / relative_folder).rglob("*") if p.is_file())[:count]
        relative = [str(p.relative_to(local_root)) for p in paths]
        names = ["-".join(Path(r).relative_to(relative_folder).parts) for r in relative]
        return FileList([f"{remote_root}/{r}" for r in relative], names), relative


def count_files(path):
    if not path.exists():
        return 0, 0
    if path.is_file():
        return 1, path.stat().st_size
    files = 0
    total = 0
    for directory, _, names in os.walk(path):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files += 1
                total += os.path.getsize(path)
    return files, total


def lftp_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Peers:
    """Builds the commands of the engine and of every peer from the servers' description."""

    def __init__(self, driver, work, sftp_bench, nosync, durable_steps):
        self.driver = driver
        self.work = work
        self.sftp_bench = sftp_bench
        self.nosync = nosync
        self.durable_steps = durable_steps
        self.host = env("QM_HOST")
        self.user = env("QM_USER")
        self.password = env("QM_PASSWORD")
        self.sshd_port = os.environ.get("QM_SSHD_PORT")  # only while sshd runs, as every other server
        self.relay_port = None  # set while the relay runs
        self.relay_known_hosts = work / "relay_known_hosts"
        curl_config = work / "curlrc"
        # The password stays off every command line: curl reads it from a private file, lftp and the driver
        # from their environment.
        curl_config.write_text(f'user = "{self.user}:{self.password}"\n')
        curl_config.chmod(0o600)
        self.curl_config = curl_config

    # --- SFTP ----------------------------------------------------------------------------------------------

    def ssh_options(self, known_hosts):
        # -F /dev/null: OpenSSH's defaults, whatever the machine's configuration says.
        return ["-F", "/dev/null", "-i", env("QM_KEY_ED25519"), "-o", f"UserKnownHostsFile={known_hosts}",
                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes"]

    def sftp_server(self, server, through_relay=False):
        """Port, known hosts file and Ed25519 host key line of "sshd" (or the relay in front of it) or "rclone"."""
        if server == "rclone":
            return env("QM_RCLONE_PORT"), env("QM_RCLONE_KNOWN_HOSTS"), env("QM_RCLONE_HOST_KEY")
        if through_relay:
            return self.relay_port, self.relay_known_hosts, env("QM_SSHD_HOST_KEY_ED25519")
        return self.sshd_port, env("QM_SSHD_KNOWN_HOSTS"), env("QM_SSHD_HOST_KEY_ED25519")

    def sftp(self, remote, recursive=False, through_relay=False, server="sshd"):
        return self.sftp_batch(lambda out: f'get {"-r " if recursive else ""}"{remote}" "{out}"\n', through_relay,
                               server)

    def sftp_files(self, files, through_relay=False):
        """One `get` line per file, into one folder under the names the engine gives them."""
        def lines(out):
            return f'lmkdir "{out}"\n' + "".join(f'get "{remote}" "{out}/{name}"\n'
                                                 for remote, name in zip(files.remote, files.names))
        return self.sftp_batch(lines, through_relay)

    def sftp_batch(self, lines, through_relay, server="sshd"):
        def command(folder):
            out = folder / "out"
            batch = folder / "batch"
            batch.write_text(lines(out))
            port, known_hosts, _ = self.sftp_server(server, through_relay)
            return Command(["sftp", "-q", "-b", str(batch), "-P", str(port)] + self.ssh_options(known_hosts) +
                           [f"{self.user}@{self.host}"], destination=out)
        return command

    def lftp_sftp(self, remote):
        def command(folder):
            out = folder / "out"
            ssh = " ".join(["ssh", "-a", "-x"] + self.ssh_options(env("QM_SSHD_KNOWN_HOSTS")))
            script = (f"set sftp:connect-program {lftp_quote(ssh)}; "
                      f"open -u {lftp_quote(self.user + ',')} -p {self.sshd_port} sftp://{self.host}; "
                      f"get {lftp_quote(remote)} -o {lftp_quote(str(out))}")
            return Command(["lftp", "-c", script], destination=out)
        return command

    def ssh_cat(self, remote):
        """The SSH transport alone, with the cipher the engine prefers: the file piped to a byte count."""
        def command(folder):
            ssh = ["ssh", "-a", "-x", "-c", "aes128-gcm@openssh.com", "-p", str(self.sshd_port)] + \
                self.ssh_options(env("QM_SSHD_KNOWN_HOSTS")) + [f"{self.user}@{self.host}", f"cat {shlex.quote(remote)}"]
            return Command(["sh", "-c", f"{shlex.join(ssh)} | wc -c"])
        return command

    # --- FTPS ----------------------------------------------------------------------------------------------

    def ftps_port(self, implicit):
        return env("QM_FTPS_IMPLICIT_PORT" if implicit else "QM_FTPS_EXPLICIT_PORT")

    def curl(self, relative, implicit):
        def command(folder):
            out = folder / "out"
            scheme = "ftps" if implicit else "ftp"
            url = f"{scheme}://{self.host}:{self.ftps_port(implicit)}/{relative}"
            return Command(["curl", "-sS", "--ssl-reqd", "--cacert", env("QM_FTPS_CERT_PEM"), "-K",
                            str(self.curl_config), "-o", str(out), url], destination=out)
        return command

    def curl_null(self, relative, implicit):
        """The FTPS transport alone: curl into /dev/null, printing the byte count it received."""
        def command(folder):
            command = self.curl(relative, implicit)(folder)
            argv = list(command.argv)
            argv[argv.index("-o") + 1] = "/dev/null"
            return Command(argv[:-1] + ["-w", "%{size_download}\n", argv[-1]])
        return command

    def lftp_ftps(self, action, implicit=False):
        """`action(out)` is the lftp command that downloads into `out`."""
        def command(folder):
            out = folder / "out"
            scheme = "ftps" if implicit else "ftp"
            script = (f"set ssl:ca-file {lftp_quote(env('QM_FTPS_CERT_PEM'))}; set ssl:verify-certificate yes; "
                      "set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ftp:ssl-protect-list yes; "
                      f"open --env-password -u {lftp_quote(self.user)} -p {self.ftps_port(implicit)} "
                      f"{scheme}://{self.host}; {action(lftp_quote(str(out)))}")
            return Command(["lftp", "-c", script], {"LFTP_PASSWORD": self.password}, destination=out)
        return command

    # --- the engine ----------------------------------------------------------------------------------------

    def engine(self, protocol, remote=None, folder_job=False, through_relay=False, files=None, synced=True,
               server="sshd"):
        """One job of `remote`, or with `files` one job per file at the editor's default limit of 3. Not
        `synced`: with the no-sync shim preloaded, every flush to stable storage returns at once."""
        def command(folder):
            out = folder / "out"
            argv = [str(self.driver), "--data", str(folder / "data"), "--destination", str(out),
                    "--protocol", protocol, "--host", self.host, "--user", self.user]
            if files is not None:
                listing = folder / "files"
                listing.write_text("".join(f"{remote}\t{name}\n" for remote, name in zip(files.remote, files.names)))
                argv += ["--files-from", str(listing), "--limit", str(EDITOR_DEFAULT_LIMIT)]
            else:
                argv += ["--folder" if folder_job else "--file", remote]
            if protocol == "sftp":
                port, _, host_key = self.sftp_server(server, through_relay)
                # Signed in with the key the OpenSSH peers use: the server's check of a password (its
                # deliberately slow hash) is no part of a download, and the peers do not pay it.
                argv += ["--port", str(port), "--host-key", host_key, "--key-file", env("QM_KEY_ED25519")]
            else:
                argv += ["--port", self.ftps_port(protocol == "ftpsImplicit"), "--certificate",
                         env("QM_FTPS_CERT_DER")]
            environment = {"QUILLMERE_BENCH_PASSWORD": self.password}
            if not synced:
                environment["LD_PRELOAD"] = str(self.nosync)
            return Command(argv, environment, destination=out)
        return command

    def disk_steps(self, files, size, model="engine"):
        """The local steps for `files` jobs of `size` bytes at the engine's default limit, with no network and
        no engine. Model "engine": files made, written in chunks, renamed and flushed as the engine does, in
        the same lanes. Model "floor": the least a durable download needs, each file's data flushed, one
        rename, the folder flush and the journal commit shared by the jobs waiting on them."""
        def command(folder):
            out = folder / "out"
            return Command([str(self.durable_steps), "--destination", str(out), "--data", str(folder / "data"),
                            "--files", str(files), "--size", str(size), "--limit", str(EDITOR_DEFAULT_LIMIT),
                            "--model", model],
                           destination=out)
        return command

    def sftp_session(self, remote, server="sshd"):
        """The engine's own SFTP client reading the file into memory, as the engine does, without a disk."""
        def command(folder):
            port, _, host_key = self.sftp_server(server)
            bench = [str(self.sftp_bench), "--host", self.host, "--port", str(port), "--user",
                     self.user, "--key", env("QM_KEY_ED25519"), "--host-key", host_key, "--path", remote]
            return Command(["sh", "-c", f"{shlex.join(bench)} | sed -n 's/^bytes=\\([0-9]*\\) .*/\\1/p'"])
        return command


def scenarios(peers):
    # Each server's values are there only while it runs, and it runs only when a scenario that uses it is picked.
    sftp_root = os.environ.get("QM_SSHD_REMOTE_ROOT", "")
    rclone_root = os.environ.get("QM_RCLONE_REMOTE_ROOT", "").rstrip("/")
    # Only the FTPS scenarios use it, and the FTPS servers run only when one of them is picked.
    ftps_root = os.environ.get("QM_FTPS_REMOTE_ROOT", "")
    big = env("QM_DATA_BENCH_FILE")
    big_size = int(env("QM_DATA_BENCH_SIZE"))
    many = env("QM_DATA_MANY_DIR")
    many_count = int(env("QM_DATA_MANY_COUNT"))
    many_bytes = many_count * int(env("QM_DATA_MANY_SIZE"))
    lots = env("QM_DATA_BENCH_MANY_DIR")
    lots_count = int(env("QM_DATA_BENCH_MANY_COUNT"))
    lots_bytes = lots_count * int(env("QM_DATA_MANY_SIZE"))
    ftps_file = []
    for implicit in (False, True):
        mode = "implicit" if implicit else "explicit"
        protocol = "ftpsImplicit" if implicit else "ftpsExplicit"
        ftps_file.append(Scenario(
            f"ftps-{mode}-file", f"FTPS {mode} 1 GiB file", False, 1, big_size,
            [Tool(ENGINE, peers.engine(protocol, f"{ftps_root}/{big}")),
             Tool("curl", peers.curl(big, implicit)),
             Tool("lftp", peers.lftp_ftps(lambda out: f"get {lftp_quote(big)} -o {out}", implicit)),
             Tool("curl > /dev/null", peers.curl_null(big, implicit), bound="transport alone"),
             Tool("engine, no syncs", peers.engine(protocol, f"{ftps_root}/{big}", synced=False),
                  bound="durability aside"),
             Tool("file steps", peers.disk_steps(1, big_size), bound="disk alone")],
            ">= 1.0x curl", ("ftps",)))
    file_size = int(env("QM_DATA_MANY_SIZE"))
    data = env("QM_DATA_DIR")
    sftp_jobs, _ = FileList.of(data, many, sftp_root, JOBS)
    relay_jobs = FileList(sftp_jobs.remote[:RELAY_JOBS], sftp_jobs.names[:RELAY_JOBS])
    ftps_jobs, ftps_relative = FileList.of(data, many, ftps_root, JOBS)
    lots_jobs, _ = FileList.of(data, lots, sftp_root, MANY_JOBS)
    mget = " ".join(lftp_quote(path) for path in ftps_relative)
    return [
        Scenario("sftp-file", "SFTP 1 GiB file", False, 1, big_size,
                 [Tool(ENGINE, peers.engine("sftp", f"{sftp_root}/{big}")),
                  Tool("sftp", peers.sftp(f"{sftp_root}/{big}")),
                  Tool("lftp", peers.lftp_sftp(f"{sftp_root}/{big}")),
                  Tool("ssh cat > /dev/null", peers.ssh_cat(f"{sftp_root}/{big}"), bound="transport alone"),
                  Tool("engine's client", peers.sftp_session(f"{sftp_root}/{big}"),
                       bound="transport alone"),
                  Tool("engine, no syncs", peers.engine("sftp", f"{sftp_root}/{big}", synced=False),
                       bound="durability aside"),
                  Tool("file steps", peers.disk_steps(1, big_size), bound="disk alone")],
                 ">= 1.0x sftp (aim: past lftp)", ("sshd",)),
        Scenario("rclone-file", "SFTP 1 GiB file from rclone serve sftp", False, 1, big_size,
                 [Tool(ENGINE, peers.engine("sftp", f"{rclone_root}/{big}", server="rclone")),
                  Tool("sftp", peers.sftp(f"{rclone_root}/{big}", server="rclone")),
                  Tool("engine's client", peers.sftp_session(f"{rclone_root}/{big}", server="rclone"),
                       bound="transport alone")],
                 ">= 0.9x sftp", ("rclone",)),
        *ftps_file,
        Scenario("sftp-folder", f"SFTP folder, {many_count:,} files of 4 KiB", True, many_count, many_bytes,
                 [Tool(ENGINE, peers.engine("sftp", f"{sftp_root}/{many}", folder_job=True)),
                  Tool("sftp -r", peers.sftp(f"{sftp_root}/{many}", recursive=True))],
                 ">= 1.0x sftp -r", ("sshd",)),
        Scenario("sftp-folder-20000", f"SFTP folder, {lots_count:,} files of 4 KiB", True, lots_count,
                 lots_bytes,
                 [Tool(ENGINE, peers.engine("sftp", f"{sftp_root}/{lots}", folder_job=True)),
                  Tool("sftp -r", peers.sftp(f"{sftp_root}/{lots}", recursive=True))],
                 f">= 2/3 of the engine's {many_count:,}-file figure", ("sshd",)),
        Scenario("ftps-folder", f"FTPS explicit folder, {many_count:,} files of 4 KiB", True, many_count,
                 many_bytes,
                 [Tool(ENGINE, peers.engine("ftpsExplicit", f"{ftps_root}/{many}", folder_job=True)),
                  Tool("lftp mirror", peers.lftp_ftps(lambda out: f"mirror {lftp_quote(many)} {out}")),
                  Tool("lftp mirror -P8",
                       peers.lftp_ftps(lambda out: f"mirror --parallel=8 {lftp_quote(many)} {out}"))],
                 ">= 5.0x lftp mirror", ("ftps",)),
        Scenario("sftp-relay", f"SFTP 1 GiB file, {RELAY_DELAY_MS} ms each way", False, 1, big_size,
                 [Tool(ENGINE, peers.engine("sftp", f"{sftp_root}/{big}", through_relay=True)),
                  Tool("sftp", peers.sftp(f"{sftp_root}/{big}", through_relay=True))],
                 ">= 2.0x sftp", ("sshd",), relay=True),
        Scenario("sftp-jobs", f"SFTP, {JOBS:,} files of 4 KiB as {JOBS:,} jobs", True, JOBS, JOBS * file_size,
                 [Tool(ENGINE, peers.engine("sftp", files=sftp_jobs)),
                  Tool("sftp -b", peers.sftp_files(sftp_jobs)),
                  Tool("engine, no syncs", peers.engine("sftp", files=sftp_jobs, synced=False),
                       bound="durability aside"),
                  Tool("file steps", peers.disk_steps(JOBS, file_size), bound="disk alone"),
                  Tool("least durable steps", peers.disk_steps(JOBS, file_size, model="floor"),
                       bound="floor")],
                 ">= 1.0x sftp -b", ("sshd",)),
        Scenario("sftp-jobs-relay", f"SFTP, {RELAY_JOBS} files as {RELAY_JOBS} jobs, {RELAY_DELAY_MS} ms each way",
                 True, RELAY_JOBS, RELAY_JOBS * file_size,
                 [Tool(ENGINE, peers.engine("sftp", files=relay_jobs, through_relay=True)),
                  Tool("sftp -b", peers.sftp_files(relay_jobs, through_relay=True))],
                 ">= 2.0x sftp -b", ("sshd",), relay=True),
        Scenario("ftps-jobs", f"FTPS explicit, {JOBS:,} files as {JOBS:,} jobs", True, JOBS, JOBS * file_size,
                 [Tool(ENGINE, peers.engine("ftpsExplicit", files=ftps_jobs)),
                  Tool("lftp mget", peers.lftp_ftps(lambda out: f"mget -d -O {out} {mget}"))],
                 ">= 2.0x lftp mget", ("ftps",)),
        Scenario("sftp-jobs-10000", f"SFTP, {MANY_JOBS:,} files as {MANY_JOBS:,} jobs", True, MANY_JOBS,
                 MANY_JOBS * file_size, [Tool(ENGINE, peers.engine("sftp", files=lots_jobs))],
                 f">= 0.8x the engine's {JOBS:,}-job rate; data folder written < 20x transfers.json", ("sshd",)),
    ]


def measure(command):
    """Wall seconds, CPU seconds (the tool and the children it waited for), failure, output."""
    environment = dict(os.environ)
    environment.update(command.environment)
    with tempfile.TemporaryFile("w+") as output:
        start = time.monotonic()
        process = subprocess.Popen(command.argv, env=environment, stdout=output, stderr=subprocess.STDOUT)
        timer = threading.Timer(RUN_TIMEOUT_SECONDS, process.kill)
        timer.start()
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.monotonic() - start
        timed_out = not timer.is_alive()
        timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        output.seek(0)
        text = output.read()
    if timed_out:
        return None, None, f"timed out after {RUN_TIMEOUT_SECONDS} s", text
    if process.returncode != 0:
        tail = "\n".join(text.strip().splitlines()[-20:])
        print(f"$ {' '.join(command.argv)}\n{tail}", file=sys.stderr)
        return None, None, f"exit status {process.returncode}", text
    return seconds, usage.ru_utime + usage.ru_stime, None, text


def driver_values(output):
    values = {}
    for line in output.splitlines():
        parts = line.split()
        if len(parts) == 2:
            values[parts[0]] = parts[1]
    return values


def run_once(scenario, tool, folder):
    folder.mkdir(parents=True)
    command = tool.command(folder)
    seconds, cpu, failure, output = measure(command)
    result = Result(seconds=seconds, cpu=cpu, failure=failure)
    if failure is None and tool.bound and command.destination is None:
        received = output.split()[-1] if output.split() else ""
        if received != str(scenario.expected_bytes):
            result.failure = f"received {received or 'nothing'} bytes; expected {scenario.expected_bytes}"
    elif failure is None:
        files, total = count_files(command.destination)
        if (files, total) != (scenario.expected_files, scenario.expected_bytes):
            result.failure = (f"got {files} files, {total} bytes; expected {scenario.expected_files} files, "
                              f"{scenario.expected_bytes} bytes")
        if tool.name == ENGINE:
            values = driver_values(output)
            result.peak_kib = int(values["peak_rss_kib"]) if "peak_rss_kib" in values else None
            result.data_bytes = int(values["data_bytes_written"]) if "data_bytes_written" in values else None
            result.queue_file_bytes = int(values["queue_file_bytes"]) if "queue_file_bytes" in values else None
            # Jobs made one a file carry the versions that the driver lists first, as the application's
            # browser had listed them before the user chose to download: that listing is not the download's.
            if "listing_seconds" in values:
                result.listing_seconds = float(values["listing_seconds"])
                result.seconds -= result.listing_seconds
    shutil.rmtree(folder, ignore_errors=True)
    # The next run starts on a quiet disk, not behind this one's write-back and freed blocks.
    os.sync()
    return result


def rate(scenario, seconds):
    if seconds is None or seconds <= 0:
        return None
    return scenario.expected_files / seconds if scenario.per_files else scenario.expected_bytes / MIB / seconds


def unit(scenario):
    return "files/s" if scenario.per_files else "MiB/s"


class Relay:
    """The delay relay in front of sshd, for as long as a scenario needs it."""

    def __init__(self, program, peers):
        self.process = subprocess.Popen(
            [str(program), "--listen", "0", "--to", f"{peers.host}:{peers.sshd_port}", "--delay-ms",
             str(RELAY_DELAY_MS)], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.process.kill()
            sys.exit("the relay did not start")
        port = int(line.strip().rsplit(":", 1)[1])
        peers.relay_port = port
        # The same host keys, known under the relay's port.
        entries = []
        for line in Path(env("QM_SSHD_KNOWN_HOSTS")).read_text().splitlines():
            name, _, key = line.partition(" ")
            if name == f"[{peers.host}]:{peers.sshd_port}":
                entries.append(f"[{peers.host}]:{port} {key}")
        peers.relay_known_hosts.write_text("\n".join(entries) + "\n")

    def stop(self):
        self.process.terminate()
        self.process.wait()


def run_scenario(scenario, rounds, peers, work, relay_program):
    relay = Relay(relay_program, peers) if scenario.relay else None
    results = {tool.name: [] for tool in scenario.tools}
    try:
        for round_number in range(rounds):
            # Each round starts with the next tool, so none is always first after another's writes.
            shift = round_number % len(scenario.tools)
            for tool in scenario.tools[shift:] + scenario.tools[:shift]:
                folder = work / scenario.key / f"round{round_number + 1}" / tool.name.replace(" ", "_")
                result = run_once(scenario, tool, folder)
                results[tool.name].append(result)
                if result.failure:
                    text = f"FAILED: {result.failure}"
                else:
                    text = (f"{result.seconds:8.2f} s {rate(scenario, result.seconds):9.1f} {unit(scenario):<7}"
                            f"  CPU {result.cpu:6.2f} s")
                    if result.peak_kib is not None:
                        text += f"  peak {result.peak_kib / 1024:.0f} MiB"
                    if result.listing_seconds is not None:
                        text += f"  (listing {result.listing_seconds:.2f} s left out)"
                    if result.data_bytes is not None and result.queue_file_bytes:
                        text += (f"  data written {result.data_bytes / MIB:.1f} MiB "
                                 f"({result.data_bytes / result.queue_file_bytes:.1f}x transfers.json)")
                print(f"{scenario.key:<19} round {round_number + 1}  {tool.name:<16} {text}", flush=True)
    finally:
        if relay:
            relay.stop()
    return results


def median_rate(scenario, runs):
    rates = [rate(scenario, run.seconds) for run in runs if run.failure is None]
    if not rates or len(rates) < len(runs):
        return None
    return statistics.median(rates)


def summary(scenario, results, medians):
    engine_rate = medians[scenario.key].get(ENGINE)
    peers = [tool.name for tool in scenario.tools if tool.name != ENGINE and not tool.bound]
    bounds = [tool for tool in scenario.tools if tool.bound]
    peer_texts = []
    ratios = {}
    for name in peers:
        peer_rate = medians[scenario.key].get(name)
        if peer_rate is None:
            peer_texts.append(f"{name}: failed")
            continue
        ratio = engine_rate / peer_rate if engine_rate is not None else None
        ratios[name] = ratio
        peer_texts.append(f"{name} {peer_rate:.1f}" + (f" ({ratio:.2f}x)" if ratio is not None else ""))
    for tool in bounds:
        bound_rate = medians[scenario.key].get(tool.name)
        if bound_rate is not None:
            peer_texts.append(f"{tool.bound} ({tool.name}) {bound_rate:.1f}" +
                              (f", engine at {engine_rate / bound_rate:.2f}x of it" if engine_rate else ""))
    peaks = [run.peak_kib for run in results[ENGINE] if run.peak_kib is not None]
    peak = max(peaks) / 1024 if peaks else None

    def at_least(peer, factor):
        return None if ratios.get(peer) is None else ratios[peer] >= factor

    met = None
    if engine_rate is not None:
        if scenario.key == "sftp-folder-20000":
            base = medians.get("sftp-folder", {}).get(ENGINE)
            met = None if base is None else engine_rate >= base * 2 / 3
        elif scenario.key == "ftps-folder":
            met = at_least("lftp mirror", 5.0)
        elif scenario.key in ("sftp-relay", "sftp-jobs-relay"):
            met = at_least(peers[0], 2.0)
        elif scenario.key == "ftps-jobs":
            met = at_least("lftp mget", 2.0)
        elif scenario.key == "sftp-jobs-10000":
            base = medians.get("sftp-jobs", {}).get(ENGINE)
            written = [run.data_bytes / run.queue_file_bytes for run in results[ENGINE]
                       if run.data_bytes is not None and run.queue_file_bytes]
            if written:
                peer_texts.append(f"data folder written {max(written):.1f}x transfers.json at most")
            met = None if base is None or not written else (engine_rate >= base * 0.8 and max(written) < 20)
            if base is not None:
                peer_texts.append(f"{engine_rate / base:.2f}x the {JOBS:,}-job rate")
        else:
            met = at_least(peers[0], 1.0)
    target = scenario.target
    if not scenario.per_files:
        target += "; peak <= 64 MiB"
        if met is not None and peak is not None:
            met = met and peak <= 64
    engine_text = "failed" if engine_rate is None else f"{engine_rate:.1f}"
    return (f"| {scenario.title} ({unit(scenario)}) | {engine_text} | {'; '.join(peer_texts)} | "
            f"{'' if peak is None else f'{peak:.0f} MiB'} | {target} | "
            f"{'n/a' if met is None else ('met' if met else 'not met')} |")


def durable_write_rate(folder):
    """MiB/s of writing 256 MiB and syncing it, where the downloads land: the engine's files are synced before
    they count as downloaded, the peers' are not, so this bounds the engine's file scenarios."""
    path = folder / "disk-probe"
    block = b"\0" * MIB
    start = time.monotonic()
    with open(path, "wb") as file:
        for _ in range(256):
            file.write(block)
        file.flush()
        os.fsync(file.fileno())
    seconds = time.monotonic() - start
    path.unlink()
    return 256 / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="all",
                        help="comma-separated scenario names or patterns (sftp-*), or all")
    parser.add_argument("--driver", type=Path)
    parser.add_argument("--relay", type=Path)
    parser.add_argument("--sftp-bench", type=Path)
    parser.add_argument("--nosync", type=Path)
    parser.add_argument("--durable-steps", type=Path)
    parser.add_argument("--work", type=Path)
    parser.add_argument("--list", action="store_true", help="print the scenario names and the servers they need")
    arguments = parser.parse_args()

    patterns = [pattern.strip() for pattern in arguments.only.split(",") if pattern.strip()]
    names = ["sftp-file", "rclone-file", "ftps-explicit-file", "ftps-implicit-file", "sftp-folder", "sftp-folder-20000",
             "ftps-folder", "sftp-relay", "sftp-jobs", "sftp-jobs-relay", "ftps-jobs", "sftp-jobs-10000"]
    chosen = [name for name in names if arguments.only == "all" or
              any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns)]
    unknown = [pattern for pattern in patterns
               if pattern != "all" and not any(fnmatch.fnmatchcase(name, pattern) for name in names)]
    if unknown or not chosen:
        sys.exit(f"unknown scenario {', '.join(unknown) or arguments.only}; choose from {', '.join(names)}")
    if arguments.list:
        servers = {"sftp": "sshd", "ftps": "ftps", "rclone": "rclone"}
        print(" ".join(sorted({servers[name.split("-")[0]] for name in chosen})))
        return

    peers = Peers(arguments.driver, arguments.work, arguments.sftp_bench, arguments.nosync,
                  arguments.durable_steps)
    selected = [scenario for scenario in scenarios(peers) if scenario.key in chosen]
    load_before = os.getloadavg()
    print(f"{len(selected)} scenarios, {arguments.rounds} rounds; load average {load_before[0]:.2f} "
          f"{load_before[1]:.2f} {load_before[2]:.2f}; {os.cpu_count()} CPUs; disk write with sync "
          f"{durable_write_rate(arguments.work):.0f} MiB/s", flush=True)
    started = time.monotonic()
    medians = {}
    all_results = {}
    for scenario in selected:
        results = run_scenario(scenario, arguments.rounds, peers, arguments.work, arguments.relay)
        all_results[scenario.key] = results
        medians[scenario.key] = {name: median_rate(scenario, runs) for name, runs in results.items()}
    load_after = os.getloadavg()

    print()
    print(f"Medians of {arguments.rounds} rounds; {(time.monotonic() - started) / 60:.1f} min; load average at the "
          f"end {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f}")
    print()
    print("| Scenario | Engine | Peers (engine's ratio) | Engine peak memory | Target | |")
    print("|---|---|---|---|---|---|")
    for scenario in selected:
        print(summary(scenario, all_results[scenario.key], medians))
    failed = any(run.failure for results in all_results.values() for runs in results.values() for run in runs)
    if failed:
        print("\nSome runs failed; the end of their output is above.", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
