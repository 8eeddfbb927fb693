#!/usr/bin/env python3
"""Benchmark driver: runs our relay and its peers on loopback in front of the
same backends, interleaved (A B C ... then again, starting one further on),
and prints a markdown table of medians, spread and our ratios to each peer.

Run through bench/run.sh, which builds the tools first. Every load is bounded
in count and time; every process started here is ended here, by its PID.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

LOOPBACK = "127.0.0.1"
ROOT = Path(__file__).resolve().parent.parent


# ---------------------------------------------------------------- processes

def children_of(pid):
    """Every live descendant of `pid` (nginx workers, socat's forks)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def process_tree(pid):
    return [pid] + children_of(pid)


def cpu_seconds(pid):
    """utime+stime of the process tree, reaped children included."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for index, p in enumerate(process_tree(pid)):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
        if index == 0:
            total += int(fields[13]) + int(fields[14])
    return total / tick


def pss_kib(pid):
    """Proportional resident memory of the process tree: the fair sum for
    relays that fork a process per connection."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


def kernel_kib(readings=5):
    """The kernel's memory that a session's threads and sockets take:
    KernelStack, Slab and PageTables of /proc/meminfo. It is the whole
    machine's, so it is read just before and while the sessions are held,
    the median of a few readings a tenth of a second apart, so that another
    process's passing burst counts less; what the client and the backend
    hold for their own sockets is the same for every relay."""
    wanted = {"KernelStack:", "Slab:", "PageTables:"}
    totals = []
    for reading in range(readings):
        if reading:
            time.sleep(0.1)
        total = 0
        with open("/proc/meminfo") as f:
            for line in f:
                fields = line.split()
                if fields and fields[0] in wanted:
                    total += int(fields[1])
        totals.append(total)
    return statistics.median(totals)


def load_average():
    return os.getloadavg()[0]


def listening_ports(pid):
    """The TCP ports the process tree of `pid` listens on, from its own
    descriptors and the kernel's socket tables."""
    inodes = set()
    for p in process_tree(pid):
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                try:
                    target = os.readlink(f"/proc/{p}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            continue
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            continue
    return ports


def listening(port):
    """Whether something listens on `port` (read from /proc, so that no probe
    connection reaches the backend)."""
    wanted = f":{port:04X} "
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and (fields[1][-5:] + " ") == wanted:
                        return True
        except OSError:
            continue
    return False


def wait_listening(port, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if listening(port):
            return True
        time.sleep(0.02)
    return False


def free_port():
    """A port below the ephemeral range, so that none of the run's own
    outgoing connections can take it between this check and the bind (our
    relay binds the any-address)."""
    for _ in range(1000):
        port = random.randrange(20000, 32700)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


RUNNING = []


def stop_all():
    for process in list(RUNNING):
        process.stop()


class Started:
    """A process this driver started, ended by its PID (and its descendants,
    which it started through it)."""

    def __init__(self, argv, cwd=None, cpu=None, stdin=None, stdout=None, env=None):
        if cpu is not None:
            argv = ["taskset", "-c", str(cpu)] + argv
        self.argv = argv
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=stdout or subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True,
                                     env=None if env is None else {**os.environ, **env})
        self.pid = self.proc.pid
        RUNNING.append(self)

    def stop(self):
        if self in RUNNING:
            RUNNING.remove(self)
        if self.proc.poll() is not None:
            return
        descendants = children_of(self.pid)
        try:
            os.kill(self.pid, signal.SIGTERM)
            self.proc.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=5)
        for child in descendants:
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass


# ---------------------------------------------------------------- relays

class Relay:
    """One relay under test: `start` puts it on `port` in front of
    127.0.0.1:`backend` and returns the process (None for a direct
    connection)."""

    holds_sessions = True

    def __init__(self, name, tools):
        self.name = name
        self.tools = tools

    def available(self):
        return True

    def version(self):
        return ""


class Direct(Relay):
    def start(self, workdir, port, backend, cpu=None):
        return None


# What the unit that /INSTALL writes sets in the relay's environment, so that
# ours runs here as it runs as a service.
UNIT_ENVIRONMENT = {"GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0"}


class Quorvex(Relay):
    binary = "quorvex"

    def available(self):
        return Path(self.tools.get(self.binary, "")).exists()

    def version(self):
        return "this tree"

    # Settings lines appended for this tree's relay alone (--quorvex-extra),
    # so that a feature's cost is measured against the same build without it.
    extra = ""
    # Its environment; --quorvex-env changes it for this tree's relay alone.
    environment = UNIT_ENVIRONMENT

    def start(self, workdir, port, backend, cpu=None):
        shutil.copy(self.tools[self.binary], workdir / "quorvex")
        (workdir / "quorvex.ini").write_text(
            f"[Redirection]\nInport={port}\nOutport={backend}\nRemotehost={LOOPBACK}\n"
            f"Knownhosts={LOOPBACK}\nMaxSessions=10000\n" + self.extra.replace("\\n", "\n"))
        return Started([str(workdir / "quorvex")], cwd=workdir, cpu=cpu, env=self.environment)

    def start_rules(self, workdir, ports, backend):
        """A settings file of rule sections alone, one rule a port, all to
        127.0.0.1:`backend`."""
        shutil.copy(self.tools[self.binary], workdir / "quorvex")
        (workdir / "quorvex.ini").write_text("".join(
            f"[Redirection:rule{index}]\nInport={port}\nOutport={backend}\nRemotehost={LOOPBACK}\n"
            f"Knownhosts={LOOPBACK}\nMaxSessions=100\n\n" for index, port in enumerate(ports, 1)))
        return Started([str(workdir / "quorvex")], cwd=workdir, env=self.environment)


class Baseline(Quorvex):
    """Another build of ours (--baseline), run as one more peer, so that a
    change is measured against what it changes in the same interleaved run."""
    binary = "baseline"
    extra = ""
    environment = UNIT_ENVIRONMENT

    def version(self):
        return self.tools.get("baseline", "")


class Haproxy(Relay):
    def available(self):
        return shutil.which("haproxy") is not None

    def version(self):
        out = subprocess.run(["haproxy", "-v"], capture_output=True, text=True).stdout
        return out.split()[2] if out else ""

    # What a user who chases throughput adds; the plain peer adds nothing.
    tuning_global = ""
    tuning_defaults = ""

    def start(self, workdir, port, backend, cpu=None):
        cfg = workdir / "haproxy.cfg"
        cfg.write_text(
            f"global\n  maxconn 9500\n{self.tuning_global}"
            f"defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 300s\n  timeout server 300s\n"
            f"{self.tuning_defaults}"
            f"frontend relay\n  bind {LOOPBACK}:{port}\n  default_backend echo\n"
            f"backend echo\n  server s1 {LOOPBACK}:{backend}\n")
        return Started(["haproxy", "-f", str(cfg), "-db"], cwd=workdir, cpu=cpu)


class Haproxy64k(Haproxy):
    """haproxy tuned for speed: 64 KiB buffers (16 KiB as shipped) and
    splicing wherever the kernel can."""
    # maxpipes: the pipes it keeps for splicing count against the descriptor
    # limit (20,000 here) beside two a connection of its 9,500.
    tuning_global = "  tune.bufsize 65536\n  maxpipes 256\n"
    tuning_defaults = "  option splice-auto\n"


class Nginx(Relay):
    MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
    tuning = ""

    def available(self):
        return shutil.which("nginx") is not None and Path(self.MODULE).exists()

    def version(self):
        out = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr
        return out.strip().split("/")[-1]

    def start(self, workdir, port, backend, cpu=None):
        conf = workdir / "nginx.conf"
        conf.write_text(
            f"load_module {self.MODULE};\n"
            f"daemon off;\nmaster_process on;\nworker_processes auto;\nworker_rlimit_nofile 20000;\n"
            f"pid {workdir}/nginx.pid;\nerror_log {workdir}/error.log;\n"
            "events { worker_connections 20000; }\n"
            f"stream {{ server {{ listen {LOOPBACK}:{port}; proxy_pass {LOOPBACK}:{backend};{self.tuning} }} }}\n")
        return Started(["nginx", "-p", str(workdir), "-c", str(conf), "-e", str(workdir / "error.log")],
                       cwd=workdir, cpu=cpu)


class Nginx64k(Nginx):
    """nginx tuned for speed: a 64 KiB buffer per direction (16 KiB as shipped)."""
    tuning = " proxy_buffer_size 64k;"


class Rinetd(Relay):
    def available(self):
        return shutil.which("rinetd") is not None

    def version(self):
        out = subprocess.run(["rinetd", "-v"], capture_output=True, text=True).stdout
        return out.split()[-1] if out else ""

    def start(self, workdir, port, backend, cpu=None):
        conf = workdir / "rinetd.conf"
        conf.write_text(f"{LOOPBACK} {port} {LOOPBACK} {backend}\n")
        return Started(["rinetd", "-f", "-c", str(conf)], cwd=workdir, cpu=cpu)


class Socat(Relay):
    # It forks a process per connection and here accepts only a few
    # connections a second while it does: thousands of held sessions would
    # take longer than the run.
    holds_sessions = False

    def available(self):
        return shutil.which("socat") is not None

    def version(self):
        out = subprocess.run(["socat", "-V"], capture_output=True, text=True).stdout
        match = re.search(r"socat version (\S+)", out)
        return match.group(1) if match else ""

    def start(self, workdir, port, backend, cpu=None):
        return Started(["socat", f"TCP-LISTEN:{port},bind={LOOPBACK},reuseaddr,fork",
                        f"TCP:{LOOPBACK}:{backend}"], cwd=workdir, cpu=cpu)


RELAYS = {"quorvex": Quorvex, "baseline": Baseline, "haproxy": Haproxy, "haproxy64k": Haproxy64k, "nginx": Nginx,
          "nginx64k": Nginx64k, "rinetd": Rinetd, "socat": Socat, "direct": Direct}


# ---------------------------------------------------------------- measurements

class Bench:
    def __init__(self, args, tools):
        self.args = args
        self.tools = tools
        self.failures = []
        self.notes = []

    def client(self, mode, port, *options, cpu=None, timeout=120):
        argv = [self.tools["client"], mode, "--port", str(port)] + [str(o) for o in options]
        if cpu is not None:
            argv = ["taskset", "-c", str(cpu)] + argv
        out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout).stdout.strip()
        return json.loads(out.splitlines()[-1]) if out else {"error": "no output"}

    def echo_backend(self, workdir, *options, cpu=None):
        out = open(workdir / f"echo-{time.monotonic_ns()}.out", "w+")
        backend = Started([self.tools["echo"]] + [str(o) for o in options], cpu=cpu, stdout=out)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            out.seek(0)
            match = re.match(r"port (\d+)", out.read())
            if match:
                return backend, int(match.group(1))
            time.sleep(0.01)
        backend.stop()
        raise RuntimeError("echo backend did not start")

    def in_front(self, relay, workdir, backend_port, cpu=None):
        """Starts `relay` and returns (process, the port clients use)."""
        if isinstance(relay, Direct):
            return None, backend_port
        port = free_port()
        process = relay.start(workdir, port, backend_port, cpu)
        if not wait_listening(port):
            process.stop()
            raise RuntimeError(f"{relay.name} did not listen on {port}")
        return process, port

    def note(self, relay, what, result):
        if "error" in result:
            self.failures.append(f"{relay.name} {what}: {result['error']}")
            return False
        return True

    # Each group starts its relay afresh and returns {metric: value}.

    def throughput(self, relay, workdir):
        if not shutil.which("iperf3"):
            return {}
        backend_port = free_port()
        server = Started(["iperf3", "-s", "-p", str(backend_port), "--idle-timeout", "60"])
        results = {}
        process = None
        try:
            if not wait_listening(backend_port):
                raise RuntimeError("iperf3 server did not start")
            process, port = self.in_front(relay, workdir, backend_port)
            for streams in (1, 8):
                cpu, gigabytes = 0.0, 0.0
                for reverse in (False, True):
                    before = cpu_seconds(process.pid) if process else 0.0
                    argv = ["iperf3", "-c", LOOPBACK, "-p", str(port), "-t", str(self.args.seconds),
                            "-P", str(streams), "-J", "--connect-timeout", "3000"] + (["-R"] if reverse else [])
                    run = subprocess.run(argv, capture_output=True, text=True, timeout=self.args.seconds + 30)
                    after = cpu_seconds(process.pid) if process else 0.0
                    try:
                        end = json.loads(run.stdout)["end"]["sum_received"]
                    except (ValueError, KeyError):
                        self.failures.append(f"{relay.name} iperf3 -P {streams}{' -R' if reverse else ''} failed")
                        continue
                    key = f"tput{streams}_{'down' if reverse else 'up'}"
                    results[key] = end["bits_per_second"] / 1e9
                    cpu += after - before
                    gigabytes += end["bytes"] / 1e9
                if process and gigabytes > 0:
                    results[f"cpu{streams}"] = cpu / gigabytes
        finally:
            if process:
                process.stop()
            server.stop()
        return results

    def full_duplex(self, relay, workdir):
        """iperf3 --bidir: one stream each way at once, --bidir-runs runs on
        one start of the relay. Each direction's median over the runs, and
        the lowest of either direction in any run (a direction that fell)."""
        if not shutil.which("iperf3"):
            return {}
        backend_port = free_port()
        server = Started(["iperf3", "-s", "-p", str(backend_port), "--idle-timeout", "60"])
        ups, downs = [], []
        process = None
        try:
            if not wait_listening(backend_port):
                raise RuntimeError("iperf3 server did not start")
            process, port = self.in_front(relay, workdir, backend_port)
            for _ in range(self.args.bidir_runs):
                argv = ["iperf3", "-c", LOOPBACK, "-p", str(port), "-t", str(self.args.seconds), "--bidir", "-J",
                        "--connect-timeout", "3000"]
                run = subprocess.run(argv, capture_output=True, text=True, timeout=self.args.seconds + 30)
                try:
                    end = json.loads(run.stdout)["end"]
                    up = end["sum_received"]["bits_per_second"] / 1e9
                    down = end["sum_received_bidir_reverse"]["bits_per_second"] / 1e9
                except (ValueError, KeyError):
                    self.failures.append(f"{relay.name} iperf3 --bidir failed")
                    continue
                if end["sum_received"]["bytes"] == 0 and end["sum_received_bidir_reverse"]["bytes"] == 0:
                    # The iperf3 server gives the first stream it accepts the
                    # receiving role: when a relay's two connections reach it
                    # in the other order, both ends send and neither reads.
                    self.failures.append(f"{relay.name} iperf3 --bidir: nothing moved either way (its two streams "
                                         "reached the server in the other order)")
                    continue
                ups.append(up)
                downs.append(down)
        finally:
            if process:
                process.stop()
            server.stop()
        if not ups:
            return {}
        return {"bidir_up": median(ups), "bidir_down": median(downs), "bidir_low": min(ups + downs)}

    def round_trip(self, relay, workdir, pinned):
        cpu = self.args.pin_cpu if pinned else None
        backend, backend_port = self.echo_backend(workdir, "--threads", 1 if pinned else 4, cpu=cpu)
        process = None
        try:
            process, port = self.in_front(relay, workdir, backend_port, cpu=cpu)
            result = self.client("rtt", port, "--size", 64, "--count", self.args.round_trips, "--seconds", 30,
                                 cpu=cpu)
        finally:
            if process:
                process.stop()
            backend.stop()
        if not self.note(relay, "round trip", result):
            return {}
        tag = "rtt1" if pinned else "rtt"
        return {f"{tag}_p50": result["p50_us"], f"{tag}_p99": result["p99_us"]}

    def connection_rate(self, relay, workdir):
        backend, backend_port = self.echo_backend(workdir, "--threads", 4, "--close-after", 16)
        process, results = None, {}
        try:
            process, port = self.in_front(relay, workdir, backend_port)
            for clients in (1, 16):
                before = cpu_seconds(process.pid) if process else 0.0
                result = self.client("rate", port, "--clients", clients, "--seconds", self.args.seconds,
                                     "--max", 2_000_000, timeout=self.args.seconds + 60)
                after = cpu_seconds(process.pid) if process else 0.0
                if self.note(relay, f"rate with {clients} clients", result):
                    results[f"cps{clients}"] = result["per_second"]
                    results[f"slow{clients}"] = result["slow_connects"]
                    results[f"conns{clients}"] = result["connections"]
                    if process and result["connections"]:
                        results[f"cpc{clients}"] = (after - before) * 1e6 / result["connections"]
        finally:
            if process:
                process.stop()
            backend.stop()
        if isinstance(relay, Quorvex) and results:
            # The rate counts only with both log lines of every session written.
            text = (workdir / "quorvex.log").read_bytes().decode("latin-1")
            established = text.count("SUCCESS: Connection established")
            closed = text.count("SUCCESS: Session closed")
            wanted = results.get("conns1", 0) + results.get("conns16", 0)
            results["log_lines_ok"] = 1.0 if established >= wanted and closed >= wanted else 0.0
            if not results["log_lines_ok"]:
                self.failures.append(f"quorvex log: {established} established, {closed} closed, {wanted} sessions")
        return results

    def hold(self, port, sessions, size):
        argv = [self.tools["client"], "hold", "--port", str(port), "--sessions", str(sessions), "--size",
                str(size), "--wait", "120"]
        return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def release(self, relay, hold, sessions):
        """Lets a held batch echo once more and end; True when every echo came back."""
        hold.stdin.write("go\n")
        hold.stdin.flush()
        last = json.loads(hold.stdout.readline() or '{"error":"no output"}')
        hold.wait(timeout=60)
        if not self.note(relay, f"hold {sessions}", last):
            return False
        if last["echoed_before"] == sessions and last["echoed_after"] == sessions:
            return True
        self.failures.append(f"{relay.name} hold {sessions}: echoed {last}")
        return False

    def idle_memory(self, relay, workdir, sessions):
        """Resident memory per held session, and the connection rate of 16
        clients while they are held: the cost curve."""
        if isinstance(relay, Direct) or not relay.holds_sessions:
            return {}
        # The held sessions echo 8 bytes twice and the rate's connections 16
        # once, so the backend ends each after its last echo.
        backend, backend_port = self.echo_backend(workdir, "--threads", 4, "--close-after", 16)
        process, results = None, {}
        try:
            process, port = self.in_front(relay, workdir, backend_port)
            time.sleep(0.2)
            before, kernel_before = pss_kib(process.pid), kernel_kib()
            hold = self.hold(port, sessions, 8)
            try:
                first = json.loads(hold.stdout.readline() or '{"error":"no output"}')
                if self.note(relay, f"hold {sessions}", first):
                    time.sleep(1.0)  # let the last sessions settle into their wait
                    held, kernel_held = pss_kib(process.pid), kernel_kib()
                    rate = self.client("rate", port, "--clients", 16, "--seconds", self.args.curve_seconds,
                                       "--max", 2_000_000, timeout=self.args.curve_seconds + 60)
                    if self.release(relay, hold, sessions):
                        results[f"mem{sessions}"] = (held - before) / sessions
                        results[f"memk{sessions}"] = (kernel_held - kernel_before) / sessions
                        results[f"memall{sessions}"] = results[f"mem{sessions}"] + results[f"memk{sessions}"]
                        if self.note(relay, f"rate with {sessions} held", rate):
                            results[f"cpsheld{sessions}"] = rate["per_second"]
            finally:
                if hold.poll() is None:
                    hold.kill()
                    hold.wait()
        finally:
            if process:
                process.stop()
            backend.stop()
        return results

    def memory_rounds(self, relay, workdir):
        """Resident memory of an idle relay after the first and the last of
        ten rounds of 2,000 concurrent sessions, and after it has sat idle."""
        if isinstance(relay, Direct) or not relay.holds_sessions:
            return {}
        backend, backend_port = self.echo_backend(workdir, "--threads", 4)
        process, results, sessions = None, {}, self.args.round_sessions
        try:
            process, port = self.in_front(relay, workdir, backend_port)
            time.sleep(0.2)
            results["rss_start"] = pss_kib(process.pid) / 1024
            for round_number in range(1, self.args.rounds + 1):
                hold = self.hold(port, sessions, 16)
                try:
                    first = json.loads(hold.stdout.readline() or '{"error":"no output"}')
                    if not self.note(relay, f"round {round_number}", first) or \
                            not self.release(relay, hold, sessions):
                        return {}
                finally:
                    if hold.poll() is None:
                        hold.kill()
                        hold.wait()
                time.sleep(0.5)  # the sessions' own ends
                if round_number == 1:
                    results["rss_round1"] = pss_kib(process.pid) / 1024
            results["rss_round10"] = pss_kib(process.pid) / 1024
            results["rss_growth"] = results["rss_round10"] - results["rss_round1"]
            time.sleep(self.args.idle_seconds)
            results["rss_idle"] = pss_kib(process.pid) / 1024
        finally:
            if process:
                process.stop()
            backend.stop()
        return results

    # ------------------------------------------ many connections, small messages

    def http_backend(self, workdir):
        """nginx serving a 64-byte file over keep-alive HTTP, four workers:
        the backend of the wrk group. Returns (process, port)."""
        www = workdir / "www"
        www.mkdir(exist_ok=True)
        (www / "small.txt").write_bytes(b"q" * 63 + b"\n")
        port = free_port()
        temp = "".join(f"{kind}_temp_path {workdir}/http-{kind};\n" for kind in
                       ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        # The scratch directory is the driver's alone; workers that would
        # drop to another user could not read the file.
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = workdir / "http-backend.conf"
        conf.write_text(
            f"daemon off;\nmaster_process on;\nworker_processes 4;\nworker_rlimit_nofile 20000;\n{user}"
            f"pid {workdir}/http-backend.pid;\nerror_log {workdir}/http-backend-error.log;\n"
            "events { worker_connections 20000; }\n"
            f"http {{\naccess_log off;\n{temp}keepalive_requests 100000000;\nkeepalive_timeout 300s;\n"
            f"server {{ listen {LOOPBACK}:{port}; root {www}; }}\n}}\n")
        backend = Started(["nginx", "-p", str(workdir), "-c", str(conf), "-e", str(workdir / "http-backend-error.log")],
                          cwd=workdir)
        if not wait_listening(port):
            backend.stop()
            raise RuntimeError("the nginx HTTP backend did not listen")
        return backend, port

    def wrk(self, relay, port, connections):
        """One wrk run: (requests, requests a second), or None when it failed
        or met any error."""
        argv = ["wrk", "-t", "4", "-c", str(connections), "-d", f"{self.args.seconds}s", "--timeout", "5s",
                f"http://{LOOPBACK}:{port}/small.txt"]
        run = subprocess.run(argv, capture_output=True, text=True, timeout=self.args.seconds + 30)
        done = re.search(r"(\d+) requests in", run.stdout)
        rate = re.search(r"Requests/sec:\s*([\d.]+)", run.stdout)
        trouble = [m.group(0) for m in re.finditer(r"(Socket errors:.*|Non-2xx or 3xx responses: \d+)", run.stdout)]
        if run.returncode != 0 or not done or not rate or trouble:
            what = "; ".join(trouble) or (run.stderr.strip() or run.stdout.strip())[-200:]
            self.failures.append(f"{relay.name} wrk -c {connections}: {what or 'no output'}")
            return None
        return int(done.group(1)), float(rate.group(1))

    def small_http(self, relay, workdir):
        """wrk (4 threads, keep-alive) for a 64-byte file, at each connection
        count: requests a second, and the relay's CPU per request."""
        if not shutil.which("wrk") or not shutil.which("nginx"):
            self.skip("the HTTP small-message group needs wrk and nginx (scripts/install-deps.sh bench)")
            return {}
        backend, backend_port = self.http_backend(workdir)
        process, results = None, {}
        try:
            process, port = self.in_front(relay, workdir, backend_port)
            for connections in self.args.connections:
                before = cpu_seconds(process.pid) if process else 0.0
                outcome = self.wrk(relay, port, connections)
                after = cpu_seconds(process.pid) if process else 0.0
                if outcome:
                    requests, rate = outcome
                    results[f"http{connections}"] = rate
                    if process and requests:
                        results[f"httpcpu{connections}"] = (after - before) * 1e6 / requests
        finally:
            if process:
                process.stop()
            backend.stop()
        return results

    def redis_backend(self, workdir):
        port = free_port()
        backend = Started(["redis-server", "--port", str(port), "--bind", LOOPBACK, "--save", "",
                           "--appendonly", "no", "--daemonize", "no", "--dir", str(workdir),
                           "--logfile", str(workdir / "redis.log"), "--maxclients", "4000"], cwd=workdir)
        if not wait_listening(port):
            backend.stop()
            raise RuntimeError("redis-server did not listen")
        return backend, port

    @staticmethod
    def redis_commands(port):
        """The commands redis-server has processed so far, asked of it
        directly (INFO stats), not through the relay."""
        with socket.create_connection((LOOPBACK, port), timeout=5) as s:
            s.sendall(b"*2\r\n$4\r\nINFO\r\n$5\r\nstats\r\n")
            reply = b""
            while b"total_commands_processed:" not in reply or not reply.endswith(b"\r\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        match = re.search(rb"total_commands_processed:(\d+)", reply)
        if not match:
            raise RuntimeError("redis-server gave no command count")
        return int(match.group(1))

    def small_redis(self, relay, workdir):
        """redis-benchmark -t get (4 threads) against a local redis-server,
        at each connection count: GETs a second and the relay's CPU per GET.
        redis-benchmark runs for a count and, with threads, ends only on a
        250 ms tick, which would round its own rate by up to a sixteenth in
        4 s: so it is asked for more than it can do, the rate is what the
        server processed over --seconds after a second of warming up, and
        the benchmark is then ended."""
        if not shutil.which("redis-benchmark") or not shutil.which("redis-server"):
            self.skip("the redis small-message group needs redis-server and redis-benchmark "
                      "(scripts/install-deps.sh bench)")
            return {}
        backend, backend_port = self.redis_backend(workdir)
        process, results = None, {}
        try:
            process, port = self.in_front(relay, workdir, backend_port)
            for connections in self.args.connections:
                load = Started(["redis-benchmark", "-h", LOOPBACK, "-p", str(port), "-c", str(connections),
                                "-n", "2000000000", "-t", "get", "--threads", "4", "-q"], cwd=workdir)
                try:
                    time.sleep(1.0)
                    first, before, started = self.redis_commands(backend_port), \
                        cpu_seconds(process.pid) if process else 0.0, time.monotonic()
                    time.sleep(self.args.seconds)
                    last, after, ended = self.redis_commands(backend_port), \
                        cpu_seconds(process.pid) if process else 0.0, time.monotonic()
                    still_running = load.proc.poll() is None
                finally:
                    load.stop()
                requests = last - first - 1  # the INFO that asked
                if not still_running or requests <= 0:
                    self.failures.append(f"{relay.name} redis-benchmark -c {connections}: ended early "
                                         f"(exit {load.proc.returncode}) or served nothing")
                    continue
                results[f"redis{connections}"] = requests / (ended - started)
                if process:
                    results[f"rediscpu{connections}"] = (after - before) * 1e6 / requests
        finally:
            if process:
                process.stop()
            backend.stop()
        return results

    # ------------------------------------------------------------ many rules

    def rules(self, relay, workdir):
        """Our relay's resident memory with 64 rules and no traffic, against
        one rule; then one echo through every rule. A relay that does not
        listen on every rule's port gets no figure but a note of what it
        served."""
        if not isinstance(relay, Quorvex):
            return {}
        backend, backend_port = self.echo_backend(workdir, "--threads", 2)
        results = {}
        try:
            memory = {}
            for count in (1, self.args.rules):
                ports = [free_port() for _ in range(count)]
                while len(set(ports)) < count:
                    ports = [free_port() for _ in range(count)]
                rundir = workdir / f"rules-{count}"
                rundir.mkdir()
                process = relay.start_rules(rundir, ports, backend_port)
                try:
                    served = self.settled_listeners(process, set(ports))
                    if served != set(ports):
                        self.skip(f"{relay.name} with {count} rule section(s) and no [Redirection] listened on "
                                  f"{len(served)} port(s) ({', '.join(map(str, sorted(served))) or 'none'}) "
                                  f"where the rules name {count}, so there is no figure for many rules (a relay "
                                  "that reads no rule sections listens on its default port alone)")
                        return {}
                    memory[count] = pss_kib(process.pid)
                    for port in ports:
                        if not self.echo_once(port):
                            self.failures.append(f"{relay.name} {count} rules: no echo through the rule on {port}")
                            return {}
                finally:
                    process.stop()
            results[f"rules{self.args.rules}"] = (memory[self.args.rules] - memory[1]) / 1024
            results["rules1_rss"] = memory[1] / 1024
            results[f"rules{self.args.rules}_rss"] = memory[self.args.rules] / 1024
        finally:
            backend.stop()
        return results

    @staticmethod
    def settled_listeners(process, wanted, seconds=5.0):
        """The ports the relay listens on once every wanted one is up, or
        once the set has not changed for a second (a relay that listens on
        other ports than the file names)."""
        deadline = time.monotonic() + seconds
        served, steady_since = set(), time.monotonic()
        while time.monotonic() < deadline and process.proc.poll() is None:
            now = listening_ports(process.pid)
            if now != served:
                served, steady_since = now, time.monotonic()
            if served == wanted or (served and time.monotonic() - steady_since >= 1.0):
                break
            time.sleep(0.05)
        time.sleep(0.5)  # the listener threads' first wait
        return listening_ports(process.pid)

    @staticmethod
    def echo_once(port):
        message = b"rule-echo"
        try:
            with socket.create_connection((LOOPBACK, port), timeout=5) as s:
                s.sendall(message)
                got = b""
                while len(got) < len(message):
                    chunk = s.recv(64)
                    if not chunk:
                        break
                    got += chunk
                return got == message
        except OSError:
            return False

    def skip(self, message):
        """A group that cannot run here says so once, on standard error and
        in the table's notes; it is no failure."""
        if message not in self.notes:
            self.notes.append(message)
            print(f"note: {message}", file=sys.stderr, flush=True)

    def groups(self):
        yield "throughput", self.throughput
        yield "full duplex", self.full_duplex
        yield "round trip", lambda r, w: self.round_trip(r, w, pinned=False)
        yield "round trip on one CPU", lambda r, w: self.round_trip(r, w, pinned=True)
        yield "connection rate", self.connection_rate
        yield "many connections, http", self.small_http
        yield "many connections, redis", self.small_redis
        for sessions in self.args.sessions:
            yield f"{sessions} idle sessions", lambda r, w, n=sessions: self.idle_memory(r, w, n)
        yield "memory over rounds", self.memory_rounds
        yield "many rules", self.rules


# ---------------------------------------------------------------- report

METRICS = [
    # key, label, unit, higher is better
    ("tput1_up", "throughput, 1 stream, client to server", "Gb/s", True),
    ("tput1_down", "throughput, 1 stream, server to client", "Gb/s", True),
    ("tput8_up", "throughput, 8 streams, client to server", "Gb/s", True),
    ("tput8_down", "throughput, 8 streams, server to client", "Gb/s", True),
    ("bidir_up", "full duplex (--bidir), client to server, median of the runs", "Gb/s", True),
    ("bidir_down", "full duplex (--bidir), server to client, median of the runs", "Gb/s", True),
    ("bidir_low", "full duplex (--bidir), lowest direction of any run", "Gb/s", True),
    ("cpu1", "relay CPU per GB, 1 stream", "s/GB", False),
    ("cpu8", "relay CPU per GB, 8 streams", "s/GB", False),
    ("rtt_p50", "64-byte round trip p50", "µs", False),
    ("rtt_p99", "64-byte round trip p99", "µs", False),
    ("rtt1_p50", "64-byte round trip p50, one CPU", "µs", False),
    ("rtt1_p99", "64-byte round trip p99, one CPU", "µs", False),
    ("cps1", "connections/s, 1 client", "1/s", True),
    ("cps16", "connections/s, 16 clients", "1/s", True),
    ("slow16", "connects of 1 s or more, 16 clients", "count", False),
    ("cpc1", "relay CPU per connection, 1 client", "µs", False),
    ("cpc16", "relay CPU per connection, 16 clients", "µs", False),
    ("rss_start", "resident memory at start", "MiB", False),
    ("rss_round1", "resident memory after round 1 of 2,000 sessions", "MiB", False),
    ("rss_round10", "resident memory after round 10", "MiB", False),
    ("rss_growth", "resident memory growth, round 1 to round 10", "MiB", False),
    ("rss_idle", "resident memory after sitting idle", "MiB", False),
]


def memory_metrics(sessions):
    return ([(f"mem{n}", f"resident memory per idle session, {n:,} held", "KiB", False) for n in sessions] +
            [(f"memk{n}", f"kernel memory per idle session (KernelStack + Slab + PageTables), {n:,} held", "KiB",
              False) for n in sessions] +
            [(f"memall{n}", f"resident and kernel memory per idle session, {n:,} held", "KiB", False)
             for n in sessions] +
            [(f"cpsheld{n}", f"connections/s, 16 clients, {n:,} sessions held", "1/s", True) for n in sessions])


def small_message_metrics(connections):
    return ([(f"http{n}", f"wrk, 64-byte file, {n:,} connections, requests/s", "1/s", True) for n in connections] +
            [(f"redis{n}", f"redis-benchmark GET, {n:,} connections, requests/s", "1/s", True)
             for n in connections] +
            [(f"httpcpu{n}", f"relay CPU per wrk request, {n:,} connections", "µs", False) for n in connections] +
            [(f"rediscpu{n}", f"relay CPU per redis GET, {n:,} connections", "µs", False) for n in connections])


def rules_metrics(rules):
    return [(f"rules{rules}", f"resident memory of {rules} rules over one, no traffic", "MiB", False),
            ("rules1_rss", "resident memory with one rule, no traffic", "MiB", False),
            (f"rules{rules}_rss", f"resident memory with {rules} rules, no traffic", "MiB", False)]


def all_metrics(args):
    return (METRICS + small_message_metrics(args.connections) + memory_metrics(args.sessions)
            + rules_metrics(args.rules))


def targets(args):
    """(metric, rule, limit, against): our value against the best peer's
    (tuned ones included), or an absolute bound; "beside" shows a figure
    that has no limit next to the one that has."""
    most = max(args.sessions, default=0)
    return [
        ("tput1_up", ">=", 1.1, "best"),
        ("tput1_down", ">=", 1.1, "best"),
        ("tput8_up", ">=", 1.1, "best"),
        ("tput8_down", ">=", 1.1, "best"),
        ("bidir_up", ">=", 0.9, "best"),
        ("bidir_down", ">=", 0.9, "best"),
        ("bidir_low", ">=", 0.5, "best median"),
        ("cpu1", "<=", 0.8, "best"),
        ("cpu8", "<=", 0.8, "best"),
        ("rtt1_p50", "<=", 1.0, "best"),
        ("rtt1_p99", "<=", 1.0, "best"),
        ("cps1", ">=", 1.0, "best"),
        ("cps16", ">=", 1.0, "best"),
    ] + [(f"{tool}{n}", ">=", 1.0, "best") for tool in ("http", "redis") for n in args.connections if n >= 400] + [
        (f"mem{most}", "<=", 9.7, "absolute"),
        (f"memall{most}", "", None, "beside"),
        ("rss_growth", "<=", 2.0, "absolute"),
        (f"rules{args.rules}", "<=", 1.0, "absolute"),
    ]


def fmt(value, unit):
    if value is None:
        return "–"
    if unit == "1/s":
        return f"{value:,.0f}"
    if unit == "count":
        return f"{value:.0f}"
    return f"{value:.3g}" if value < 100 else f"{value:,.0f}"


def median(values):
    return statistics.median(values) if values else None


def cpu_model():
    """The processor's name from /proc/cpuinfo, or empty text."""
    try:
        with open("/proc/cpuinfo") as info:
            return next(l.split(":", 1)[1].strip() for l in info if l.startswith("model name"))
    except (OSError, StopIteration):
        return ""


def per_rep_ratio(samples, metric, peer_name):
    """Median of ours divided by the peer's, repetition by repetition."""
    ours = samples.get("quorvex", {}).get(metric, [])
    theirs = samples.get(peer_name, {}).get(metric, [])
    return median([a / b for a, b in zip(ours, theirs) if b])


def header_lines(relays, peers, args, started, elapsed):
    uname = os.uname()
    lines = [f"# Quorvex benchmark, {time.strftime('%Y-%m-%d %H:%M', time.localtime(started))}", "",
             f"{os.cpu_count()} CPUs ({cpu_model()}), Linux {uname.release}; {args.reps} interleaved repetitions, "
             f"{args.seconds} s per throughput and rate run, {args.round_trips} round trips per run; "
             f"whole run {elapsed / 60:.1f} min."]
    if peers:
        lines.append("Peers: " + ", ".join(f"{r.name} {r.version()}" for r in peers) + ".")
    lines.append("")
    return lines


def target_row(samples, metrics, peers, target):
    """One row of the targets table, or None where a figure is missing."""
    metric, rule, limit, against = target
    if not any(k == metric for k, _, _, _ in metrics):
        return None
    label, unit, higher = next((l, u, h) for k, l, u, h in metrics if k == metric)
    ours = median(samples.get("quorvex", {}).get(metric, []))
    if ours is None:
        return None
    if against == "best median":
        return lowest_run_row(samples, peers, label, unit, rule, limit)
    if against == "beside":
        return f"| {label} | {fmt(ours, unit)} {unit} | — | — | — | — |"
    if against == "absolute":
        ok = ours <= limit if rule == "<=" else ours >= limit
        return f"| {label} | {fmt(ours, unit)} {unit} | — | — | {rule} {limit:g} {unit} | {'yes' if ok else 'no'} |"
    if against == "best":
        # Another build of ours is no peer to beat.
        candidates = [(median(samples.get(p.name, {}).get(metric, [])), p.name) for p in peers
                      if not isinstance(p, Baseline)]
        candidates = [c for c in candidates if c[0] is not None]
        if not candidates:
            return None
        _, peer = (max if higher else min)(candidates)
    else:
        peer = against
    ratio = per_rep_ratio(samples, metric, peer)
    if ratio is None:
        return None
    ok = ratio >= limit if rule == ">=" else ratio <= limit
    theirs = median(samples[peer][metric])
    return (f"| {label} | {fmt(ours, unit)} {unit} | {peer} {fmt(theirs, unit)} | {ratio:.2f} | {rule} {limit:g} "
            f"| {'yes' if ok else 'no'} |")


def lowest_run_row(samples, peers, label, unit, rule, limit):
    """Our lowest direction of any full-duplex run, against the median of
    the best peer in the direction where the best peer moves least: no run
    may fall below that share of what a peer keeps up."""
    ours = min(samples.get("quorvex", {}).get("bidir_low", []), default=None)
    best = []
    for metric in ("bidir_up", "bidir_down"):
        medians = [(median(samples.get(p.name, {}).get(metric, [])), p.name) for p in peers]
        medians = [m for m in medians if m[0] is not None]
        if medians:
            best.append(max(medians))
    if ours is None or not best:
        return None
    theirs, peer = min(best)
    ratio = ours / theirs if theirs else 0.0
    ok = ratio >= limit
    return (f"| {label} | {fmt(ours, unit)} {unit} | {peer} {fmt(theirs, unit)} | {ratio:.2f} | {rule} {limit:g} "
            f"| {'yes' if ok else 'no'} |")


def targets_lines(samples, metrics, peers, args):
    rows = [target_row(samples, metrics, peers, target) for target in targets(args)]
    return (["## Targets", "", "| target | quorvex | against | ratio | limit | met |", "|---|---|---|---|---|---|"]
            + [row for row in rows if row is not None] + [""])


def ratios_lines(samples, metrics, peers):
    if not peers:
        return []
    lines = ["## Ratios of quorvex to each peer (median of the per-repetition ratios)", "",
             "| measurement | " + " | ".join(p.name for p in peers) + " |", "|---|" + "---|" * len(peers)]
    for metric, label, unit, higher in metrics:
        if metric.startswith("slow") or not samples.get("quorvex", {}).get(metric):
            continue
        ratios = [per_rep_ratio(samples, metric, p.name) for p in peers]
        cells = ["–" if ratio is None else f"{ratio:.2f}" for ratio in ratios]
        lines.append(f"| {label} ({'higher' if higher else 'lower'} is better) | " + " | ".join(cells) + " |")
    return lines + [""]


def median_cell(values, unit):
    if not values:
        return "–"
    if len(values) == 1:
        return fmt(values[0], unit)
    return f"{fmt(median(values), unit)} [{fmt(min(values), unit)} – {fmt(max(values), unit)}]"


def medians_lines(samples, metrics, relays):
    lines = ["## Medians [min – max]", "", "| measurement | unit | " + " | ".join(r.name for r in relays) + " |",
             "|---|---|" + "---|" * len(relays)]
    for metric, label, unit, higher in metrics:
        if not any(samples.get(r.name, {}).get(metric) for r in relays):
            continue
        cells = [median_cell(samples.get(r.name, {}).get(metric, []), unit) for r in relays]
        lines.append(f"| {label} | {unit} | " + " | ".join(cells) + " |")
    return lines + [""]


def load_lines(loads):
    """How loaded the shared machine was: the 1-minute load average as each
    measurement started (the run's own load included), by group."""
    if not loads:
        return []
    everything = [value for values in loads.values() for value in values]
    lines = ["## Load average", "",
             f"The 1-minute load average as each measurement started, the run's own processes included: median "
             f"{median(everything):.2f} [{min(everything):.2f} – {max(everything):.2f}].", "",
             "| group | median | min | max |", "|---|---|---|---|"]
    for group, values in loads.items():
        lines.append(f"| {group} | {median(values):.2f} | {min(values):.2f} | {max(values):.2f} |")
    return lines + [""]


def notes_lines(relays, args, failures, notes):
    lines = [f"Note: {note}." for note in notes] + ([""] if notes else [])
    unheld = [r.name for r in relays if not r.holds_sessions]
    if unheld and args.sessions:
        lines += [f"Not held: {', '.join(unheld)}, which forks a process per connection and accepts only a few "
                  "connections a second while it does; thousands of held sessions would outlast the run.", ""]
    if failures:
        lines += ["## Runs that failed", ""] + [f"- {failure}" for failure in failures] + [""]
    return lines


def report(samples, relays, args, bench, loads, started, elapsed):
    """samples[relay][metric] = [value per repetition]."""
    metrics = all_metrics(args)
    peers = [r for r in relays if r.name not in ("quorvex", "direct")]
    lines = (header_lines(relays, peers, args, started, elapsed) + targets_lines(samples, metrics, peers, args)
             + ratios_lines(samples, metrics, peers) + medians_lines(samples, metrics, relays)
             + load_lines(loads) + notes_lines(relays, args, bench.failures, bench.notes))
    return "\n".join(lines)


def cost_curve(samples, relays, sessions, path):
    """Connections per second, resident memory per session and resident and
    kernel memory per session against the sessions held, one line per
    relay, as a PNG beside the table. False when
    matplotlib is missing or there is nothing to draw."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, (rate_axis, memory_axis, whole_axis) = plt.subplots(1, 3, figsize=(16, 4.2))
    drawn = False
    for relay in relays:
        figures = samples.get(relay.name, {})
        for axis, key in ((rate_axis, "cpsheld"), (memory_axis, "mem"), (whole_axis, "memall")):
            points = [(n, median(figures.get(f"{key}{n}", []))) for n in sessions]
            points = [(n, v) for n, v in points if v is not None]
            if points:
                axis.plot([n for n, _ in points], [v for _, v in points], marker="o", label=relay.name,
                          linewidth=2.5 if relay.name == "quorvex" else 1.2)
                drawn = True
    if not drawn:
        plt.close(figure)
        return False
    rate_axis.set(title="connections/s, 16 clients, while sessions are held", xlabel="sessions held",
                  ylabel="connections/s")
    memory_axis.set(title="resident memory per held session", xlabel="sessions held", ylabel="KiB")
    whole_axis.set(title="resident and kernel memory per held session", xlabel="sessions held", ylabel="KiB")
    for axis in (rate_axis, memory_axis, whole_axis):
        axis.set_xscale("log")
        axis.set_xticks(sessions, [f"{n:,}" for n in sessions])
        axis.set_ylim(bottom=0)
        axis.grid(alpha=0.3)
        axis.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build-bench"), help="build directory with the tools")
    parser.add_argument("--relays", default="quorvex,haproxy,haproxy64k,nginx,nginx64k,rinetd,socat,direct")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=4, help="length of each throughput and rate run")
    parser.add_argument("--round-trips", type=int, default=20000)
    parser.add_argument("--bidir-runs", type=int, default=7,
                        help="iperf3 --bidir runs per relay and repetition (three repetitions: 21 runs)")
    parser.add_argument("--sessions", default="1000,3000,9000",
                        help="idle sessions to hold for the cost curve, comma separated")
    parser.add_argument("--curve-seconds", type=int, default=2,
                        help="length of the rate run while sessions are held")
    parser.add_argument("--rounds", type=int, default=10, help="rounds of the memory-over-rounds group")
    parser.add_argument("--round-sessions", type=int, default=2000, help="concurrent sessions of each round")
    parser.add_argument("--idle-seconds", type=int, default=7,
                        help="how long the relay sits idle after the rounds before its memory is read")
    parser.add_argument("--connections", default="10,100,400,1000",
                        help="keep-alive connections of the small-message groups (wrk, redis-benchmark)")
    parser.add_argument("--rules", type=int, default=64, help="rules of the many-rules group, against one")
    parser.add_argument("--groups", default="", help="only the groups whose names contain one of these words")
    parser.add_argument("--pin-cpu", type=int, default=min(2, (os.cpu_count() or 1) - 1),
                        help="the CPU of the one-CPU round trip")
    parser.add_argument("--quorvex-extra", default="",
                        help="settings lines (\\n between them) added after [Redirection]'s for this tree's relay only, "
                             "for example '\\n[Status]\\nPort=19100\\n'")
    parser.add_argument("--quorvex-env", default="",
                        help="NAME=VALUE pairs (blank between them) that replace the unit's environment for this tree's "
                             "relay only, for example 'GLIBC_TUNABLES=glibc.pthread.stack_cache_size=1048576'")
    parser.add_argument("--baseline", default="", help="another quorvex binary, run as the relay 'baseline'")
    parser.add_argument("--out", default="", help="also write the table (and .json beside it) here")
    args = parser.parse_args()
    args.sessions = [int(s) for s in args.sessions.split(",") if s]
    args.connections = [int(c) for c in args.connections.split(",") if c]
    Quorvex.extra = args.quorvex_extra
    if args.quorvex_env:
        Quorvex.environment = dict(pair.split("=", 1) for pair in args.quorvex_env.split())

    build = Path(args.build)
    tools = {"quorvex": str(build / "quorvex"), "client": str(build / "bench" / "quorvex_bench_client"),
             "echo": str(build / "bench" / "quorvex_bench_echo"), "baseline": args.baseline}
    for key in ("client", "echo"):
        if not Path(tools[key]).exists():
            sys.exit(f"missing {tools[key]}: build first (bench/run.sh does)")

    relays = []
    for name in args.relays.split(","):
        relay = RELAYS[name](name, tools)
        if relay.available():
            relays.append(relay)
        else:
            print(f"skipping {name}: not installed (bench/run.sh --install brings the peers)", file=sys.stderr)

    # A stop from outside still ends every process started here.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = Bench(args, tools)
    samples, loads = {}, {}
    started = time.time()
    groups = [(n, g) for n, g in bench.groups()
              if not args.groups or any(w in n for w in args.groups.split(","))]
    with tempfile.TemporaryDirectory(prefix="quorvex-bench-") as scratch:
        try:
            for rep in range(args.reps):
                for group_name, group in groups:
                    # A B C ... then B C ... A: no relay always runs first.
                    order = relays[rep % len(relays):] + relays[:rep % len(relays)]
                    for relay in order:
                        workdir = Path(scratch) / f"{relay.name}-{rep}-{group_name.replace(' ', '-')}"
                        workdir.mkdir()
                        load = load_average()
                        loads.setdefault(group_name, []).append(load)
                        print(f"[rep {rep + 1}/{args.reps}] {group_name}: {relay.name} (load {load:.2f})",
                              file=sys.stderr, flush=True)
                        try:
                            values = group(relay, workdir)
                        except (RuntimeError, subprocess.TimeoutExpired, OSError, ValueError) as error:
                            bench.failures.append(f"{relay.name} {group_name}: {error}")
                            continue
                        for metric, value in values.items():
                            samples.setdefault(relay.name, {}).setdefault(metric, []).append(value)
        finally:
            stop_all()
    table = report(samples, relays, args, bench, loads, started, time.time() - started)
    print(table)
    if args.out:
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(table + "\n")
        out.with_suffix(".json").write_text(json.dumps(dict(samples, _load_average=loads), indent=1, sort_keys=True)
                                            + "\n")
        chart = out.with_name("cost_curve.png")
        if cost_curve(samples, relays, args.sessions, chart):
            with out.open("a") as f:
                f.write(f"\n## Cost curve\n\n![connections/s and memory per session against sessions held]"
                        f"({chart.name})\n")
    return 1 if bench.failures else 0


if __name__ == "__main__":
    sys.exit(main())
