#!/usr/bin/env python3
"""End-to-end cycle of the Windows service under wine.

Usage: service_cycle.py QUORVEX_EXE [QUORVEX_EXE ...]

Makes a fresh wine prefix in a temp directory and, for each executable in
turn: checks that a run without the service manager writes one error entry
to the event log and nothing else, registers the service (/INSTALL, with and
without /SILENT, its failure actions; a second copy's /UNINSTALL must leave
the registration alone), starts it with `net start`, relays a Linux client on
loopback to a Linux backend and compares the bytes, has a client refused by
the admission list and one by the session limit, stops the service with a
session live, checks the log file line by line and the event-log entries,
starts it again with Inport held by another program (it must stop by
itself with its own exit code), then with ListenIPv6=1 for a client from
::1 beside the IPv4 ones, then with a remote entry that names its own port
and relays a session there, then with a log file that cannot be written
(one event-log entry says so), and removes the registration and the event
source. Arguments that are not switches must exit 2 and log nothing. Every
wine call runs under `timeout`; the prefix's wineserver is ended at the
end. Connections go to 127.0.0.0/8 and ::1 only.
"""

import datetime
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.request
import time

SERVICE = "QuorvexSrv"
WINE_TIMEOUT = 60  # seconds for any one wine command
REGISTRY_KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + SERVICE
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\Application" + "\\" + SERVICE
DESCRIPTION = ("Relays TCP connections from admitted clients to the first reachable of a list of backends, for "
               "each forwarding rule of its settings.")
INTERNATIONAL_KEY = r"HKCU\Control Panel\International"
# Regional settings for the first executable's cycle: its log must show
# them, which proves the locale is read and mapped; later cycles use the
# prefix's default (US) formats.
GERMAN_STYLE = {"sShortDate": "dd.MM.yyyy", "sDate": ".", "sTimeFormat": "HH:mm:ss", "sTime": ":",
                "iTime": "1", "iTLZero": "1"}


class Checks:
    """Collects named checks; each prints PASS or FAIL as it is made."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS: {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL: {name}" + (f" -- {detail}" if detail else ""), flush=True)
        return ok


def wait_until(condition, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def free_port(used):
    """A port below Linux's ephemeral range that nothing holds now."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        if port in used:
            continue
        probe = socket.socket()
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            continue
        finally:
            probe.close()
        used.add(port)
        return port
    raise RuntimeError("no free port below 32000")


class Wine:
    """Runs wine commands in one prefix, each under `timeout`."""

    def __init__(self, root):
        self.prefix = os.path.join(root, "prefix")
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update(WINEPREFIX=self.prefix, WINEDLLOVERRIDES="mscoree,mshtml=", WINEDEBUG="-all")
        # The session's stderr: services and their processes inherit it, and
        # wine traces there every event-log entry and service status report.
        self.session_log = os.path.join(root, "wine-session.err")
        self.boot_log = os.path.join(root, "wine-boot.log")

    def run(self, *args, debug=None, cwd=None, timeout=WINE_TIMEOUT):
        env = dict(self.env)
        if debug:
            env["WINEDEBUG"] = debug
        # Output goes through files, not pipes: a process that wine starts on
        # the side would hold a pipe open and keep us waiting for its end.
        with tempfile.TemporaryFile("w+", errors="replace") as out, \
                tempfile.TemporaryFile("w+", errors="replace") as err:
            result = subprocess.run(["timeout", str(timeout), "wine", *args], env=env, cwd=cwd, stdout=out,
                                    stderr=err, stdin=subprocess.DEVNULL, timeout=timeout + 10)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(result.args, result.returncode, out.read(), err.read())

    def start(self, *args, debug=None, cwd=None, stderr_path=None):
        env = dict(self.env)
        if debug:
            env["WINEDEBUG"] = debug
        # The child keeps its own copy of the file; ours is closed at once.
        with open(stderr_path or os.devnull, "w") as stderr:
            return subprocess.Popen(["timeout", str(WINE_TIMEOUT), "wine", *args], env=env, cwd=cwd,
                                    stdout=subprocess.DEVNULL, stderr=stderr, stdin=subprocess.DEVNULL)

    def server(self, *args):
        with open(self.boot_log, "a") as log:
            return subprocess.run(["timeout", str(WINE_TIMEOUT), "wineserver", *args], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def boot(self):
        """Prefix set-up: the first boot, then a wineserver kept alive so that
        services live on between commands, then the session the services run in."""
        with open(self.boot_log, "a") as log:
            subprocess.run(["timeout", "180", "wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log, check=True)
        self.server("-w")
        self.server("-p")
        env = dict(self.env, WINEDEBUG="-all,+pid,+eventlog,+service")
        with open(self.session_log, "w") as err:
            subprocess.run(["timeout", str(WINE_TIMEOUT), "wineboot"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=err, check=True)

    def registry_values(self, key, with_types=False):
        """Values of a registry key as {name: text} (or {name: (type, text)}),
        or None when it is absent."""
        result = self.run("reg", "query", key)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                text = parts[2] if len(parts) == 3 else ""
                values[parts[0]] = (parts[1], text) if with_types else text
        return values

    def service_state(self):
        match = re.search(r"STATE\s*:\s*\d+\s+(\w+)", self.run("sc", "query", SERVICE).stdout)
        return match.group(1) if match else None

    def kill(self):
        self.server("-k")


class Backend:
    """An echo server on loopback that remembers how its connections ended."""

    def __init__(self, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.accepted = 0
        self.ended = 0
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._echo, args=(connection,), daemon=True).start()

    def _echo(self, connection):
        connection.settimeout(120)
        try:
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                connection.sendall(data)
        except OSError:
            pass
        finally:
            connection.close()
            with self.lock:
                self.ended += 1

    def counts(self):
        with self.lock:
            return self.accepted, self.ended

    def close(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


def connect_client(port, source="127.0.0.1", destination="127.0.0.1"):
    client = socket.socket()
    client.settimeout(10)
    client.bind((source, 0))
    client.connect((destination, port))
    return client


def relay_round_trip(port, size):
    """Sends `size` random bytes through the relay to the echo backend while
    reading the echo; True when every byte came back unchanged."""
    data = os.urandom(size)
    client = connect_client(port)
    sender = threading.Thread(target=client.sendall, args=(data,), daemon=True)
    sender.start()
    received = bytearray()
    try:
        while len(received) < size:
            chunk = client.recv(65536)
            if not chunk:
                break
            received += chunk
    except OSError:
        pass
    sender.join(10)
    client.close()
    return bytes(received) == data, len(received)


def ended_by_peer(client, timeout=10.0):
    """Whether the other side ends the connection within `timeout`."""
    client.settimeout(timeout)
    try:
        return client.recv(1) == b""
    except (ConnectionResetError, ConnectionAbortedError):
        return True
    except OSError:
        return False


def log_messages(path):
    try:
        with open(path, "rb") as log:
            raw = log.read()
    except FileNotFoundError:
        return None, []
    return raw, [line.decode("latin-1") for line in raw.split(b"\r\n")[:-1]]


def process_running(marker):
    """Whether a process whose command line holds `marker` is still alive."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if marker.encode() in cmdline.read():
                    return True
        except OSError:
            continue
    return False


def line_pattern(german):
    if german:
        return re.compile(r"^\[(\d{2})\.(\d{2})\.(\d{4}) (\d{2}):(\d{2}):(\d{2})\] \[(.*)\]$", re.S)
    return re.compile(r"^\[(\d{1,2})/(\d{1,2})/(\d{4}) ([1-9]|1[0-2]):(\d{2}):(\d{2}) (?:AM|PM)\] \[(.*)\]$", re.S)


def line_date(match, german):
    day, month = (match.group(1), match.group(2)) if german else (match.group(2), match.group(1))
    return datetime.date(int(match.group(3)), int(month), int(day))


SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_RUNNING = 1, 2, 3, 4
ACCEPT_STOP, ACCEPT_SHUTDOWN, ACCEPT_PARAMCHANGE = 0x1, 0x4, 0x8
TRACE_LINE = re.compile(r"^([0-9a-f]+):[0-9a-f]+:(\w+):(eventlog|service):(\w+) (.*)$")


def parse_trace(line):
    """One line of wine's +pid,+eventlog,+service trace: the process, the
    class, the channel, an event-log text or a status report (state,
    accepted controls, wait hint); None for other lines."""
    match = TRACE_LINE.match(line.rstrip("\n"))
    if not match:
        return None
    pid, kind, channel, function, rest = match.groups()
    trace = {"pid": pid, "kind": kind, "channel": channel, "text": None, "status": None}
    if function == "ReportEventW" and rest.startswith('L"'):
        trace["text"] = rest[2:rest.rfind('"')]
    elif function == "SetServiceStatus":
        # handle, type, state, controls accepted, exit code, specific code, checkpoint, wait hint
        fields = rest.split()
        if len(fields) != 8:
            return None
        trace["status"] = (int(fields[2], 0), int(fields[3], 0), int(fields[7], 0))
    else:
        return None
    return trace


def same_messages(entries, messages):
    """Whether the event log holds one entry per log line. The entry follows
    its line, so the process may have ended between the last line and its
    entry."""
    texts = sorted(text for _, text in entries)
    return texts == sorted(messages) or (messages and texts == sorted(messages[:-1]))


class Install:
    """One executable's cycle: where it is installed, its ports and its log."""

    def __init__(self, wine, exe, arch, german, ports):
        self.tag = f"[{arch}] "
        self.arch = arch
        self.german = german
        self.folder = f"Quorvex Relay {arch}"  # a blank in the path: the registration must quote it
        self.dir = os.path.join(wine.prefix, "drive_c", self.folder)
        self.stray_dir = os.path.join(wine.prefix, "drive_c", f"Quorvex Stray {arch}")
        for directory in (self.dir, self.stray_dir):
            os.makedirs(directory)
            shutil.copy(exe, os.path.join(directory, "quorvex.exe"))
        self.exe = f"C:\\{self.folder}\\quorvex.exe"
        self.inport, self.outport = free_port(ports), free_port(ports)
        write_ini(self.dir, f"[Redirection]\nInport={self.inport}\nOutport={self.outport}\nRemotehost=127.0.0.1\n"
                  "Knownhosts=127.0.0.1\nMaxSessions=1\n")
        self.log_path = os.path.join(self.dir, "quorvex.log")
        self.established = ("SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host "
                            f"127.0.0.1:{self.outport}")

    def messages(self):
        return log_messages(self.log_path)[1]

    def has(self, text):
        return any(text in line for line in self.messages())


def write_ini(directory, text):
    with open(os.path.join(directory, "quorvex.ini"), "w", newline="\r\n") as ini:
        ini.write(text)


def set_regional_formats(wine, german):
    for name in GERMAN_STYLE:
        wine.run("reg", "delete", INTERNATIONAL_KEY, "/v", name, "/f")
    if german:
        for name, value in GERMAN_STYLE.items():
            wine.run("reg", "add", INTERNATIONAL_KEY, "/v", name, "/d", value, "/f")


def check_settings(checks, wine, at):
    """/CHECK on the installed settings and on a bad file: the report goes
    to standard error where no box can be shown, and nothing is logged."""
    good = wine.run(at.exe, "/CHECK", cwd=at.dir, debug="-all,+eventlog")
    checks.check(at.tag + "/CHECK of the installed settings: exit 0, the five values, OK",
                 good.returncode == 0 and f"  Inport={at.inport}" in good.stderr and
                 "  MaxSessions=1" in good.stderr and "OK: the service would relay" in good.stderr and
                 "ReportEventW" not in good.stderr, f"rc={good.returncode} {good.stderr!r}")
    sample_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "config", "quorvex.ini")
    with open(sample_path) as sample_file:
        write_ini(at.stray_dir, sample_file.read())
    sample = wine.run(os.path.join(at.stray_dir, "quorvex.exe"), "/CHECK", cwd=at.stray_dir)
    checks.check(at.tag + "/CHECK of the sample settings, comments and all: exit 0 and no warning",
                 sample.returncode == 0 and "OK: the service would relay" in sample.stderr and
                 "WARNING" not in sample.stderr, f"rc={sample.returncode} {sample.stderr!r}")
    write_ini(at.stray_dir, "[Redirection]\nInport=70000\nOutport=80a\nRemotehost=backend.local\n"
              "Knownhosts=localhost,127.1\nRemotehosts=127.0.0.1\n")
    bad = wine.run(os.path.join(at.stray_dir, "quorvex.exe"), "-check", cwd=at.stray_dir, debug="-all,+eventlog")
    os.remove(os.path.join(at.stray_dir, "quorvex.ini"))
    expected = ["  Outport=1801  (default: \"80a\" is not a number)",
                "  MaxSessions=1  (default: no key MaxSessions in [Redirection])",
                "WARNING: Inport 70000 is outside 0..65535: its low 16 bits give port 4464",
                "WARNING: Remotehost entry \"backend.local\" is not an IPv4 address",
                "WARNING: Knownhosts entry \"127.1\" matches no client",
                "WARNING: unknown key \"Remotehosts\" in [Redirection] is ignored (the nearest key the service reads "
                "is Remotehost)",
                "WARNING: Knownhosts holds no IPv4 address", "ERROR: the service would relay nothing"]
    checks.check(at.tag + "/CHECK of a bad file: exit 1, why each default, what can never work, misspelt keys",
                 bad.returncode == 1 and all(line in bad.stderr for line in expected) and
                 "ReportEventW" not in bad.stderr, f"rc={bad.returncode} {bad.stderr!r}")
    if ipv6_loopback():
        write_ini(at.stray_dir, "[Redirection]\nRemotehost=::1,[::1]:9000\nKnownhosts=127.0.0.1\n")
        ipv6 = wine.run(os.path.join(at.stray_dir, "quorvex.exe"), "/CHECK", cwd=at.stray_dir)
        os.remove(os.path.join(at.stray_dir, "quorvex.ini"))
        checks.check(at.tag + "/CHECK of IPv6 remotes: the socket layer is up when it asks, so they can be reached",
                     ipv6.returncode == 0 and "OK: the service would relay" in ipv6.stderr and
                     "WARNING" not in ipv6.stderr, f"rc={ipv6.returncode} {ipv6.stderr!r}")
    else:
        print(f"SKIP: {at.tag}/CHECK of IPv6 remotes: this machine has no IPv6 loopback", flush=True)
    os.mkdir(os.path.join(at.stray_dir, "quorvex.ini"))
    folder = wine.run(os.path.join(at.stray_dir, "quorvex.exe"), "/CHECK", cwd=at.stray_dir)
    os.rmdir(os.path.join(at.stray_dir, "quorvex.ini"))
    checks.check(at.tag + "/CHECK of a quorvex.ini that is a directory names it so",
                 folder.returncode == 1 and "quorvex.ini is a directory, not a file)" in folder.stderr and
                 "no section" not in folder.stderr, f"rc={folder.returncode} {folder.stderr!r}")
    stray_log = os.path.join(at.stray_dir, "quorvex.log")
    os.mkdir(stray_log)
    write_ini(at.stray_dir, "[Redirection]\nRemotehost=127.0.0.1\nKnownhosts=127.0.0.1\n")
    unwritable = wine.run(os.path.join(at.stray_dir, "quorvex.exe"), "/CHECK", cwd=at.stray_dir)
    os.remove(os.path.join(at.stray_dir, "quorvex.ini"))
    os.rmdir(stray_log)
    checks.check(at.tag + "/CHECK warns of a log file it cannot open for appending, and still passes",
                 unwritable.returncode == 0 and "OK: the service would relay" in unwritable.stderr and
                 f"WARNING: the log file C:\\Quorvex Stray {at.arch}\\quorvex.log cannot be opened for appending ("
                 in unwritable.stderr, f"rc={unwritable.returncode} {unwritable.stderr!r}")
    checks.check(at.tag + "/CHECK writes no log", not os.path.exists(at.log_path) and
                 not os.path.exists(os.path.join(at.stray_dir, "quorvex.log")))


def check_switches(checks, wine, at):
    """Arguments that are not switches show the usage and exit 2 without a
    log line; /VERSION and /HELP answer. With no desktop, on standard error."""
    exe = os.path.join(at.stray_dir, "quorvex.exe")
    for argument in ["--help-me", "/CHECKX", "INSTALL", "-?"]:
        result = wine.run(exe, argument, cwd=at.stray_dir)
        checks.check(at.tag + f"{argument!r} is no switch: usage, exit 2",
                     result.returncode == 2 and f'"{argument}" is not a switch of quorvex' in result.stderr and
                     "Usage: quorvex " in result.stderr, f"rc={result.returncode} {result.stderr!r}")
    version = wine.run(exe, "--version", cwd=at.stray_dir)
    helped = wine.run(exe, "/?", cwd=at.stray_dir)
    checks.check(at.tag + "--version and /? answer with exit 0",
                 version.returncode == 0 and version.stderr.strip() == "Quorvex 1.0" and
                 helped.returncode == 0 and "/UNINSTALL" in helped.stderr,
                 f"rc={version.returncode},{helped.returncode} {version.stderr!r} {helped.stderr!r}")
    checks.check(at.tag + "no switch wrote a log", not os.path.exists(os.path.join(at.stray_dir, "quorvex.log")))


def event_source(wine):
    return wine.registry_values(EVENT_SOURCE_KEY, with_types=True)


def register(checks, wine, at):
    installed = wine.run(at.exe, "/INSTALL", cwd=at.dir)
    checks.check(at.tag + "/INSTALL succeeds and reports it", installed.returncode == 0 and
                 "installed successfully" in installed.stderr, f"rc={installed.returncode} {installed.stderr!r}")
    values = wine.registry_values(REGISTRY_KEY) or {}
    expected = {"Type": "0x10", "Start": "0x3", "ErrorControl": "0x1", "DisplayName": "TCPQuorvex",
                "ImagePath": f'"{at.exe}"', "ObjectName": "LocalSystem"}
    checks.check(at.tag + "registration: own process, demand start, normal errors, quoted path, local system",
                 all(values.get(k) == v for k, v in expected.items()) and "DependOnService" not in values and
                 "Group" not in values, f"{values}")
    # wine's sc has no qdescription: the value ChangeServiceConfig2A stores.
    checks.check(at.tag + "the service's description, in the registry", values.get("Description") == DESCRIPTION,
                 f"{values.get('Description')!r}")
    # Restart after 5 s, reset after a day, a stop with the service's own
    # exit code counted as a failure. wine's service manager takes the
    # actions but keeps nothing to read back (no registry value, and
    # QueryServiceConfig2 answers 124 for both levels), and refuses the flag
    # with ERROR_INVALID_LEVEL, which the install names; Windows stores both.
    recovery_stored = "FailureActions" in values and values.get("FailureActionsOnNonCrashFailures") == "0x1"
    flag_refused = ("installed successfully (the service manager does not know the flag that counts a stop with "
                    "the service's own exit code as a failure: Invalid level (124)") in installed.stderr
    checks.check(at.tag + "failure actions set; the flag stored, or its refusal named",
                 installed.returncode == 0 and (recovery_stored or flag_refused), f"{values} {installed.stderr!r}")
    source = {"EventMessageFile": ("REG_EXPAND_SZ", at.exe), "TypesSupported": ("REG_DWORD", "0x7")}
    checks.check(at.tag + "event source: the exe as message file (REG_EXPAND_SZ), TypesSupported 7",
                 event_source(wine) == source, f"{event_source(wine)}")
    again = wine.run(at.exe, "-install", cwd=at.dir)
    checks.check(at.tag + "a second /INSTALL fails, says so and keeps the event source", again.returncode == 1 and
                 "could not be installed" in again.stderr and event_source(wine) == source,
                 f"rc={again.returncode} {again.stderr!r}")
    stray_exe = os.path.join(at.stray_dir, "quorvex.exe")
    for arguments in (["/UNINSTALL"], ["/UNINSTALL", "/SILENT"]):
        other = wine.run(stray_exe, *arguments, cwd=at.stray_dir)
        checks.check(at.tag + f"{' '.join(arguments)} from a second copy refuses, naming the executable the "
                     "registration runs, and removes nothing",
                     other.returncode == 1 and "could not be uninstalled: it runs another executable, " +
                     f'"{at.exe}"' in other.stderr and wine.registry_values(REGISTRY_KEY) == values and
                     event_source(wine) == source, f"rc={other.returncode} {other.stderr!r}")
    silent_out = wine.run(at.exe, "/UNINSTALL", "/SILENT", cwd=at.dir)
    silent_in = wine.run(at.exe, "/Install", "/silent", cwd=at.dir)
    checks.check(at.tag + "/SILENT leaves out the success report",
                 silent_out.returncode == 0 and silent_in.returncode == 0 and
                 not silent_out.stderr.strip() and not silent_in.stderr.strip() and
                 wine.registry_values(REGISTRY_KEY) is not None and event_source(wine) == source,
                 f"rc={silent_out.returncode},{silent_in.returncode} {silent_out.stderr!r} {silent_in.stderr!r}")
    silent_fail = wine.run(at.exe, "/INSTALL", "/SILENT", cwd=at.dir)
    checks.check(at.tag + "/SILENT still reports a failure", silent_fail.returncode == 1 and
                 "could not be installed" in silent_fail.stderr, f"{silent_fail.stderr!r}")


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def port_free(port, family=socket.AF_INET):
    # Closed connections leave TIME_WAIT entries on the port; only a socket
    # still bound or listening there refuses this bind.
    probe = socket.socket(family)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        probe.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
        probe.listen(1)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def start_and_relay(checks, wine, at, backend):
    """net start, then a probe, a relayed exchange and a refused stranger;
    the number of log lines once the probe's session had ended."""
    start = wine.run("net", "start", SERVICE)
    checks.check(at.tag + "net start succeeds", start.returncode == 0, f"rc={start.returncode} {start.stdout!r}")
    checks.check(at.tag + "the service is running", wine.service_state() == "RUNNING")
    checks.check(at.tag + "start lines in the log", wait_until(lambda: at.has("SUCCESS: Listener UP")) and
                 at.has("SUCCESS: Quorvex V1.00 started"))
    # The probe connection is itself a session: wait until it has ended.
    checks.check(at.tag + "the listener accepts on Inport", wait_until(lambda: accepting(at.inport)) and
                 wait_until(lambda: at.has("SUCCESS: Session closed from IP = 127.0.0.1")))
    probe_lines = len(at.messages())

    same, count = relay_round_trip(at.inport, 4 << 20)
    checks.check(at.tag + "4 MiB relayed to the backend and back unchanged", same, f"{count} bytes came back")
    closed = "SUCCESS: Session closed from IP = 127.0.0.1"
    checks.check(at.tag + "the session's closing line is logged",
                 wait_until(lambda: sum(closed in line for line in at.messages()) >= 2))

    before = backend.counts()[0]
    stranger = connect_client(at.inport, source="127.0.0.2")
    checks.check(at.tag + "a client from 127.0.0.2 is disconnected", ended_by_peer(stranger))
    stranger.close()
    checks.check(at.tag + "the refusal is logged and the backend never sees it",
                 wait_until(lambda: at.has("WARNING: Access denied from IP = 127.0.0.2")) and
                 backend.counts()[0] == before)
    return probe_lines


def stop_with_live_session(checks, wine, at, backend):
    """A session up to the limit and one over it, then net stop while the
    first is live."""
    live = connect_client(at.inport)
    live.sendall(b"ping")
    live.settimeout(10)
    checks.check(at.tag + "a second session relays", live.recv(4) == b"ping")
    extra = connect_client(at.inport)
    checks.check(at.tag + "a client over MaxSessions=1 is disconnected", ended_by_peer(extra))
    extra.close()
    checks.check(at.tag + "the limit refusal is logged",
                 wait_until(lambda: at.has("WARNING: Maximum number of sessions exceeded from IP = 127.0.0.1")))

    live_backend_ended = backend.counts()[1]
    stop = wine.run("net", "stop", SERVICE)
    checks.check(at.tag + "net stop succeeds", stop.returncode == 0, f"rc={stop.returncode} {stop.stdout!r}")
    # Read at once: the stop line must be in the file before the service
    # manager is told the service has stopped.
    checks.check(at.tag + "the stop line is in the log when net stop returns", at.has("TCP Quorvex V1.00 was stopped"))
    checks.check(at.tag + "the live session's client is cut", ended_by_peer(live))
    live.close()
    checks.check(at.tag + "the live session's backend connection is cut",
                 wait_until(lambda: backend.counts()[1] > live_backend_ended))
    checks.check(at.tag + "the service is stopped", wine.service_state() == "STOPPED")
    checks.check(at.tag + "the service process has ended", wait_until(lambda: not process_running(at.folder)))
    checks.check(at.tag + "Inport is free again", wait_until(lambda: port_free(at.inport)))


EXPECTED_ORDER = ["SUCCESS: Quorvex V1.00 started", "SUCCESS: Listener UP", None,
                  "SUCCESS: Session closed from IP = 127.0.0.1", "WARNING: Access denied from IP = 127.0.0.2",
                  "WARNING: Maximum number of sessions exceeded from IP = 127.0.0.1", "TCP Quorvex V1.00 was stopped"]


def check_log_file(checks, at, dates_allowed, probe_lines):
    """The log file line by line; returns its messages."""
    raw, lines = log_messages(at.log_path)
    pattern = line_pattern(at.german)
    matches = [pattern.match(line) for line in lines]
    bad = [line for line, match in zip(lines, matches) if match is None]
    checks.check(at.tag + ("every line reads [dd.mm.yyyy hh:mm:ss] [message] CR LF" if at.german else
                           "every line reads [m/d/yyyy h:mm:ss AM|PM] [message] CR LF"),
                 raw is not None and raw.endswith(b"\r\n") and not bad and b"\n" not in raw.replace(b"\r\n", b""),
                 f"bad lines: {bad[:3]}")
    dates = {line_date(m, at.german) for m in matches if m}
    checks.check(at.tag + "the lines carry today's date", dates and dates <= dates_allowed, f"{dates}")
    messages = [m.group(7) for m in matches if m]
    expected_order = [at.established if line is None else line for line in EXPECTED_ORDER]
    position = 0
    for message in messages:
        if position < len(expected_order) and message == expected_order[position]:
            position += 1
    checks.check(at.tag + "start, established, closed, refused, limit and stop lines in order",
                 position == len(expected_order), f"missing from {expected_order[position:position + 1]}: {messages}")
    known = set(expected_order) | {"ERROR: Cannot accept client"}
    checks.check(at.tag + "no other lines", all(m in known for m in messages),
                 f"{[m for m in messages if m not in known]}")
    checks.check(at.tag + "the probe, the relay and the live session each logged their pairing",
                 messages.count(at.established) == 3 and probe_lines >= 3, f"{messages.count(at.established)}")
    return messages


def check_traces(checks, wine, at, messages):
    """The event log and the status reports, as wine traces them for the
    service's process: each entry as a line of its class, each report with
    its state, accepted controls and wait hint."""
    with open(wine.session_log, errors="replace") as err:
        traces = [parse_trace(line) for line in err]
    starts = [t for t in traces if t and t["text"] == "SUCCESS: Quorvex V1.00 started"]
    pid = starts[-1]["pid"] if starts else None
    ours = [t for t in traces if t and t["pid"] == pid]
    entries = [(t["kind"], t["text"]) for t in ours if t["channel"] == "eventlog"]
    expected_entries = [("trace", "SUCCESS: Quorvex V1.00 started"), ("warn", "WARNING: Access denied from IP = 127.0.0.2"),
                        ("trace", at.established), ("trace", "TCP Quorvex V1.00 was stopped")]
    checks.check(at.tag + "event-log entries of the right type (information, warning)",
                 all(e in entries for e in expected_entries) and same_messages(entries, messages),
                 f"{len(entries)} entries for {len(messages)} lines: {entries}")
    reports = [t["status"] for t in ours if t["channel"] == "service"]
    checks.check(at.tag + "status reports: start pending and stop pending accept nothing, running accepts stop, "
                 "shutdown and parameter change, every wait hint 5000 ms",
                 [r[0] for r in reports] == [SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                             SERVICE_STOPPED] and
                 all(r[1] == (ACCEPT_STOP | ACCEPT_SHUTDOWN | ACCEPT_PARAMCHANGE if r[0] == SERVICE_RUNNING else 0)
                     for r in reports) and
                 all(r[2] == 5000 for r in reports), f"(state, accepted, hint): {reports}")
    order = [("stop line" if t["text"] == "TCP Quorvex V1.00 was stopped" else "stopped")
             for t in ours if t["text"] == "TCP Quorvex V1.00 was stopped" or
             (t["status"] and t["status"][0] == SERVICE_STOPPED)]
    checks.check(at.tag + "the stop line is written before the service reports stopped",
                 order == ["stop line", "stopped"], f"{order}")
    # The session cut by the stop writes its closing line in the stop's
    # drain, before the report that lets the service manager end the process.
    closed = [i for i, t in enumerate(ours) if t["text"] == "SUCCESS: Session closed from IP = 127.0.0.1"]
    stopped = [i for i, t in enumerate(ours) if t["status"] and t["status"][0] == SERVICE_STOPPED]
    checks.check(at.tag + "every session's closing entry comes before the service reports stopped",
                 len(closed) == 3 and stopped and max(closed) < stopped[0], f"{closed} {stopped}")


def service_exit_codes(wine):
    """The state, WIN32_EXIT_CODE and SERVICE_EXIT_CODE that `sc query` shows."""
    text = wine.run("sc", "query", SERVICE).stdout
    fields = [re.search(pattern + r"\s*:\s*(\d+)", text) for pattern in ("STATE", "WIN32_EXIT_CODE", "SERVICE_EXIT_CODE")]
    return tuple(int(f.group(1)) if f else None for f in fields), text


def failed_start(checks, wine, at, ports):
    """A start while another program holds Inport: the service never reports
    running, so net start fails, and it stops with its own exit code, which
    the service manager shows; the event log names the port and the reason."""
    os.remove(at.log_path)
    holder = socket.socket()
    holder.bind(("0.0.0.0", free_port(ports)))
    holder.listen(1)
    port = holder.getsockname()[1]
    write_ini(at.dir, f"[Redirection]\nInport={port}\nOutport={at.outport}\n")
    try:
        # wine's net start takes the service manager's acceptance of the
        # start for its outcome, where Windows' waits for the service to
        # leave its start, so the status reports below are what shows it.
        wine.run("net", "start", SERVICE)
        stopped = wait_until(lambda: wine.service_state() == "STOPPED", timeout=20)
        codes, text = service_exit_codes(wine)
        checks.check(at.tag + "a held Inport stops the service: STOPPED, WIN32_EXIT_CODE 1066, SERVICE_EXIT_CODE 1",
                     stopped and codes == (SERVICE_STOPPED, 1066, 1), f"{codes} {text!r}")
    finally:
        holder.close()
    matches = [line_pattern(at.german).match(line) for line in at.messages()]
    messages = [match.group(7) if match else line for match, line in zip(matches, at.messages())]
    checks.check(at.tag + "its log: the start line, the listener's error, the stop line, and no Listener UP",
                 messages == ["SUCCESS: Quorvex V1.00 started", "ERROR: Transport endpoint already in use",
                              "TCP Quorvex V1.00 was stopped"], f"{messages}")
    with open(wine.session_log, errors="replace") as err:
        traces = [parse_trace(line) for line in err]
    told = [t["text"] for t in traces if t and t["text"] and
            t["text"].startswith(f"quorvex: the listener could not be set up on 0.0.0.0 port {port}: bind() failed (")]
    checks.check(at.tag + "the event log names the address, the port and the system's reason", len(told) == 1,
                 f"{told}")
    failed = [t["pid"] for t in traces if t and t["text"] and t["text"].startswith("quorvex: the listener could not")]
    reports = [t["status"][0] for t in traces if t and failed and t["pid"] == failed[-1] and t["channel"] == "service"]
    checks.check(at.tag + "the failed start never reports running: start pending, stop pending, stopped",
                 reports == [SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED], f"{reports}")
    checks.check(at.tag + "the failed service's process has ended", wait_until(lambda: not process_running(at.folder)))


def ipv6_loopback():
    try:
        probe = socket.socket(socket.AF_INET6)
    except OSError:
        return False
    try:
        probe.bind(("::1", 0))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def connect_ipv6(port):
    client = socket.socket(socket.AF_INET6)
    client.settimeout(10)
    client.connect(("::1", port))
    return client


def ipv6_client(checks, wine, at):
    """A start with ListenIPv6=1: a client from ::1 relayed and named by its
    canonical text, sharing MaxSessions=1 with the IPv4 clients, and both
    ports closed by the stop."""
    if not ipv6_loopback():
        print(f"SKIP: {at.tag}IPv6 client: this machine has no IPv6 loopback", flush=True)
        return
    os.remove(at.log_path)
    write_ini(at.dir, f"[Redirection]\nInport={at.inport}\nOutport={at.outport}\nRemotehost=127.0.0.1\n"
              "Knownhosts=127.0.0.1\nMaxSessions=1\nListenIPv6=1\nKnownnets=::1/128\n")
    backend = Backend(at.outport)
    try:
        start = wine.run("net", "start", SERVICE)
        checks.check(at.tag + "net start with ListenIPv6=1", start.returncode == 0 and
                     wait_until(lambda: at.has("SUCCESS: Listener UP")), f"rc={start.returncode} {start.stdout!r}")
        client = None

        def connected():
            nonlocal client
            try:
                client = connect_ipv6(at.inport)
                return True
            except OSError:
                return False
        echoed = False
        if wait_until(connected):
            client.sendall(b"ping6")
            try:
                echoed = client.recv(5) == b"ping6"
            except OSError:
                pass
        checks.check(at.tag + "an IPv6 client from ::1 is relayed to the backend and back", echoed)
        established = ("SUCCESS: Connection established from IP = ::1. Redirection to host "
                       f"127.0.0.1:{at.outport}")
        checks.check(at.tag + "its pairing names ::1", wait_until(lambda: at.has(established)), f"{at.messages()}")
        other = connect_client(at.inport)
        checks.check(at.tag + "an IPv4 client beside it finds MaxSessions=1 taken", ended_by_peer(other) and
                     wait_until(lambda: at.has("WARNING: Maximum number of sessions exceeded from IP = 127.0.0.1")))
        other.close()
        if client:
            client.close()
        checks.check(at.tag + "the IPv6 session's closing line names ::1",
                     wait_until(lambda: at.has("SUCCESS: Session closed from IP = ::1")))
        same, count = relay_round_trip(at.inport, 1 << 20)
        checks.check(at.tag + "the slot it gave back serves an IPv4 client", same, f"{count} bytes came back")
        stop = wine.run("net", "stop", SERVICE)
        checks.check(at.tag + "net stop closes both ports", stop.returncode == 0 and
                     wait_until(lambda: port_free(at.inport) and port_free(at.inport, socket.AF_INET6)) and
                     at.has("TCP Quorvex V1.00 was stopped"), f"rc={stop.returncode} {at.messages()}")
        unexpected = [m for m in at.messages() if m.startswith("ERROR") and m != "ERROR: Cannot accept client"]
        checks.check(at.tag + "no error lines but the stop's cancelled accepts", not unexpected, f"{unexpected}")
    finally:
        backend.close()


def relay_to_entry_port(checks, wine, at, ports):
    """A second start whose one remote entry names its own port, while
    Outport names one nobody holds: a session relayed there, and the line
    naming the entry with its port, written once."""
    own_port = free_port(ports)
    write_ini(at.dir, f"[Redirection]\nInport={at.inport}\nOutport={at.outport}\n"
              f"Remotehost=127.0.0.1:{own_port}\nKnownhosts=127.0.0.1\nMaxSessions=1\n")
    # The first start's log has been checked; this start writes a fresh one.
    os.replace(at.log_path, at.log_path + ".first")
    backend = Backend(own_port)
    try:
        start = wine.run("net", "start", SERVICE)
        checks.check(at.tag + "net start with a host:port entry", start.returncode == 0,
                     f"rc={start.returncode} {start.stdout!r}")
        # The probe is a session of its own: MaxSessions=1 waits for its end.
        checks.check(at.tag + "the listener is up again", wait_until(lambda: at.has("SUCCESS: Listener UP")) and
                     wait_until(lambda: accepting(at.inport)) and
                     wait_until(lambda: at.has("SUCCESS: Session closed from IP = 127.0.0.1")))
        same, count = relay_round_trip(at.inport, 1 << 20)
        checks.check(at.tag + "1 MiB relayed to the entry's own port and back unchanged", same,
                     f"{count} bytes came back")
        established = ("SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host "
                       f"127.0.0.1:{own_port}")
        checks.check(at.tag + "the established line names the entry with its own port",
                     wait_until(lambda: at.has(established)) and not at.has("Cannot connect") and
                     all(f"127.0.0.1:{own_port}:" not in line for line in at.messages()), f"{at.messages()}")
        stop = wine.run("net", "stop", SERVICE)
        checks.check(at.tag + "net stop after the host:port start", stop.returncode == 0 and
                     wait_until(lambda: not process_running(at.folder)), f"rc={stop.returncode} {stop.stdout!r}")
    finally:
        backend.close()


class HeaderBackend(Backend):
    """A backend that keeps every byte of each connection it takes (for
    SendProxy=1, the header line before the client's bytes) and echoes what
    follows the header line."""

    def __init__(self, port):
        self.received = []
        super().__init__(port)

    def _echo(self, connection):
        connection.settimeout(10)
        seen = b""
        header_read = False
        try:
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                seen += data
                with self.lock:
                    if self.received and self.received[-1][0] is connection:
                        self.received[-1] = (connection, seen)
                    else:
                        self.received.append((connection, seen))
                if not header_read:
                    end = seen.find(b"\r\n")
                    if end < 0:
                        continue
                    header_read = True
                    data = seen[end + 2:]
                if data:
                    connection.sendall(data)
        except OSError:
            pass
        finally:
            connection.close()

    def seen(self):
        with self.lock:
            return [data for _, data in self.received]


def proxy_both_ways(checks, wine, at, ports):
    """A start with AcceptProxyFrom and SendProxy: a python balancer bound
    to 127.0.0.9 speaks for 127.0.0.7 in version 1 and 2, which the relay
    admits (Knownhosts names 127.0.0.7 only), logs with the balancer after
    it and names in the header it sends the backend; a balancer that sends
    garbage is closed with its line and reaches no backend, and a plain
    client is relayed meanwhile as ever."""
    backend = HeaderBackend(free_port(ports))
    backend_port = backend.listener.getsockname()[1]
    write_ini(at.dir, f"[Redirection]\nInport={at.inport}\nRemotehost=127.0.0.1:{backend_port}\n"
              "Knownhosts=127.0.0.1,127.0.0.7\nMaxSessions=4\nAcceptProxyFrom=127.0.0.9\nSendProxy=1\n")
    if os.path.exists(at.log_path):
        os.replace(at.log_path, at.log_path + ".proxy")
    signature = bytes([0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A])
    try:
        start = wine.run("net", "start", SERVICE)
        checks.check(at.tag + "net start with AcceptProxyFrom and SendProxy", start.returncode == 0 and
                     wait_until(lambda: at.has("SUCCESS: Listener UP")), f"rc={start.returncode} {start.stdout!r}")
        # The listener's probe from 127.0.0.1 is a plain session of its own.
        checks.check(at.tag + "the listener accepts", wait_until(lambda: accepting(at.inport)) and
                     wait_until(lambda: at.has("SUCCESS: Session closed from IP = 127.0.0.1")))
        passed_on = f"PROXY TCP4 127.0.0.7 127.0.0.1 40000 {at.inport}\r\n".encode()
        headers = {1: passed_on,
                   2: signature + bytes([0x21, 0x11, 0, 12, 127, 0, 0, 7, 127, 0, 0, 1]) +
                   (40000).to_bytes(2, "big") + at.inport.to_bytes(2, "big")}
        for version, header in headers.items():
            balancer = connect_client(at.inport, source="127.0.0.9")
            balancer.sendall(header + b"ping")
            echoed = b""
            try:
                while len(echoed) < 4:
                    chunk = balancer.recv(4 - len(echoed))
                    if not chunk:
                        break
                    echoed += chunk
            except OSError:
                pass
            balancer.close()
            checks.check(at.tag + f"a version {version} header naming 127.0.0.7 is relayed", echoed == b"ping",
                         f"{echoed!r}")
            checks.check(at.tag + f"the backend reads the version 1 header naming 127.0.0.7 (from version {version})",
                         wait_until(lambda: passed_on + b"ping" in backend.seen()), f"{backend.seen()}")
        established = f"SUCCESS: Connection established from IP = 127.0.0.7 via 127.0.0.9. Redirection to host "
        checks.check(at.tag + "both are logged with the balancer after the client",
                     wait_until(lambda: sum(established in line for line in at.messages()) == 2), f"{at.messages()}")

        connections = len(backend.seen())
        hostile = connect_client(at.inport, source="127.0.0.9")
        hostile.sendall(b"GET / HTTP/1.1\r\n\r\n")
        silent = connect_client(at.inport, source="127.0.0.9")
        # While one waits for its header, a plain client is relayed.
        same, count = relay_round_trip(at.inport, 1 << 16)
        checks.check(at.tag + "a plain client is relayed while a balancer's header is awaited",
                     same and not at.has("no PROXY header in time"), f"{count} bytes came back")
        checks.check(at.tag + "garbage from the balancer is closed with its line",
                     ended_by_peer(hostile) and wait_until(lambda: at.has(
                         "WARNING: No valid PROXY header from IP = 127.0.0.9: no PROXY protocol signature")))
        checks.check(at.tag + "silence from the balancer is closed after 3 s with its line",
                     ended_by_peer(silent) and wait_until(lambda: at.has(
                         "WARNING: No valid PROXY header from IP = 127.0.0.9: no PROXY header in time")))
        hostile.close()
        silent.close()
        checks.check(at.tag + "neither reached the backend", len(backend.seen()) == connections + 1,
                     f"{backend.seen()[connections:]}")
        stop = wine.run("net", "stop", SERVICE)
        checks.check(at.tag + "net stop after the PROXY start", stop.returncode == 0 and
                     wait_until(lambda: not process_running(at.folder)), f"rc={stop.returncode} {stop.stdout!r}")
    finally:
        backend.close()


def two_rules(checks, wine, at, ports):
    """A start with two rules, each on its own port and address, with its own
    admission and backend: each client is relayed by its rule or refused by
    it, and every line names the rule."""
    web_port, rdp_port, status_port = free_port(ports), free_port(ports), free_port(ports)
    web_backend, rdp_backend = Backend(free_port(ports)), Backend(free_port(ports))
    write_ini(at.dir, f"[Redirection:web]\nInport={web_port}\nRemotehost=127.0.0.1:{web_backend.listener.getsockname()[1]}\n"
              f"LogSessionDetails=1\n[Redirection:rdp]\nInport={rdp_port}\nListenAddress=127.0.0.3\n"
              f"Remotehost=127.0.0.1:{rdp_backend.listener.getsockname()[1]}\nKnownhosts=127.0.0.5\nMaxSessions=2\n"
              f"[Status]\nPort={status_port}\n")
    os.replace(at.log_path, at.log_path + ".second")
    try:
        start = wine.run("net", "start", SERVICE)
        checks.check(at.tag + "net start with two rules", start.returncode == 0 and
                     wait_until(lambda: at.has("SUCCESS: Listener UP (rule web)") and
                                at.has("SUCCESS: Listener UP (rule rdp)")), f"rc={start.returncode} {at.messages()}")

        def relayed(source, destination, port, backend):
            before = backend.counts()[0]
            try:
                client = connect_client(port, source=source, destination=destination)
                client.sendall(b"rule")
                echoed = client.recv(4) == b"rule"
                client.close()
            except OSError:
                return False
            return echoed and backend.counts()[0] == before + 1
        # The probe is a session of rule web's own: it must have ended first.
        def probe_closed():
            return any("SUCCESS: Session closed from IP = 127.0.0.1;" in line and "(rule web)" in line
                       for line in at.messages())
        checks.check(at.tag + "rule web relays 127.0.0.1 to its backend",
                     wait_until(lambda: accepting(web_port)) and wait_until(probe_closed) and
                     relayed("127.0.0.1", "127.0.0.1", web_port, web_backend))
        checks.check(at.tag + "rule rdp relays 127.0.0.5 on 127.0.0.3 to its own backend",
                     relayed("127.0.0.5", "127.0.0.3", rdp_port, rdp_backend))
        stranger = connect_client(rdp_port, source="127.0.0.1", destination="127.0.0.3")
        checks.check(at.tag + "rule rdp refuses 127.0.0.1, which rule web admits", ended_by_peer(stranger) and
                     wait_until(lambda: at.has("WARNING: Access denied from IP = 127.0.0.1 (rule rdp)")))
        stranger.close()
        checks.check(at.tag + "rule rdp listens on 127.0.0.3 alone", not accepting(rdp_port))
        web_line = ("SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host "
                    f"127.0.0.1:{web_backend.listener.getsockname()[1]} (rule web)")
        rdp_line = ("SUCCESS: Connection established from IP = 127.0.0.5. Redirection to host "
                    f"127.0.0.1:{rdp_backend.listener.getsockname()[1]} (rule rdp)")
        checks.check(at.tag + "the established lines name their rules",
                     wait_until(lambda: at.has(web_line) and at.has(rdp_line)), f"{at.messages()}")
        detailed = re.compile(r"SUCCESS: Session closed from IP = 127\.0\.0\.1; client port \d+, remote 127\.0\.0\.1:"
                              r"\d+, [0-9.]+ s, 4 bytes from the client, 4 bytes from the remote, ended by client_end "
                              r"\(rule web\)")
        checks.check(at.tag + "rule web's closing line tells what its session did",
                     wait_until(lambda: any(detailed.search(line) for line in at.messages())), f"{at.messages()}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{status_port}/metrics", timeout=10) as answer:
                scrape = answer.read().decode()
        except OSError as failure:
            scrape = f"no scrape: {failure}"
        checks.check(at.tag + "/metrics counts each rule's admissions, refusals and bytes",
                     'quorvex_refusals_total{rule="Redirection:rdp",reason="admission"} 1' in scrape and
                     'quorvex_bytes_total{rule="Redirection:rdp",from="client"} 4' in scrape and
                     'quorvex_sessions_admitted_total{rule="Redirection:rdp"} 1' in scrape, scrape[-1500:])
        table = wine.run(at.exe, "/STATUS", cwd=at.dir)
        checks.check(at.tag + "/STATUS shows the running service's table", table.returncode == 0 and
                     "Redirection:rdp" in table.stdout + table.stderr, f"rc={table.returncode} {table.stderr!r}")
        stop = wine.run("net", "stop", SERVICE)
        messages = at.messages()
        checks.check(at.tag + "net stop after two rules: one start line, one stop line, both ports free",
                     stop.returncode == 0 and wait_until(lambda: port_free(web_port) and port_free(rdp_port)) and
                     sum("SUCCESS: Quorvex V1.00 started" in m for m in messages) == 1 and
                     sum("TCP Quorvex V1.00 was stopped" in m for m in messages) == 1, f"rc={stop.returncode} {messages}")
    finally:
        web_backend.close()
        rdp_backend.close()


def client_relays(client, data=b"ping"):
    """Whether `client` gets `data` back from the echo backend."""
    try:
        client.sendall(data)
        client.settimeout(10)
        received = b""
        while len(received) < len(data):
            chunk = client.recv(len(data) - len(received))
            if not chunk:
                break
            received += chunk
        return received == data
    except OSError:
        return False


def param_change(wine, at):
    """Sends the parameter-change control: with `sc control` where the
    service manager's sc has it; wine's (8.0) has no control command, and
    there the relay's own /RELOAD sends the same control (ControlService,
    SERVICE_CONTROL_PARAMCHANGE). The way it went, for the check's name."""
    if wine.run("sc", "control", SERVICE, "paramchange").returncode == 0:
        return "sc control paramchange"
    sent = wine.run(at.exe, "/RELOAD", "/SILENT", cwd=at.dir)
    return "paramchange (by /RELOAD: wine's sc has no control)" if sent.returncode == 0 else "no control sent"


def reload_while_live(checks, wine, at, ports):
    """sc control paramchange while a session lives: a rule added, another's
    admission list changed, the session untouched; /RELOAD; a reload whose
    new rule cannot listen changes nothing."""
    first, second, echo_port = free_port(ports), free_port(ports), free_port(ports)
    rule_a = f"[Redirection:a]\nInport={first}\nRemotehost=127.0.0.1:{echo_port}\nMaxSessions=4\n"
    write_ini(at.dir, rule_a + "Knownhosts=127.0.0.1\n")
    if os.path.exists(at.log_path):
        os.replace(at.log_path, at.log_path + ".third")
    backend = Backend(echo_port)
    live = None
    try:
        start = wine.run("net", "start", SERVICE)
        checks.check(at.tag + "net start with one rule for the reload", start.returncode == 0 and
                     wait_until(lambda: accepting(first)), f"rc={start.returncode} {start.stdout!r}")
        live = connect_client(first)
        checks.check(at.tag + "a live session relays before the reload", client_relays(live))

        write_ini(at.dir, rule_a + "Knownhosts=127.0.0.2\n"
                  f"[Redirection:b]\nInport={second}\nRemotehost=127.0.0.1:{echo_port}\nKnownhosts=127.0.0.1\n")
        sent = param_change(wine, at)
        reloaded = "SUCCESS: Settings reloaded: added b; changed a (Knownhosts)"
        checks.check(at.tag + sent + " reloads: rule b added, a's Knownhosts changed",
                     wait_until(lambda: at.has(reloaded)), f"{at.messages()}")
        checks.check(at.tag + "the live session relays on after the reload", client_relays(live, b"after"))
        denied = connect_client(first)
        checks.check(at.tag + "a's new list refuses 127.0.0.1", ended_by_peer(denied) and
                     wait_until(lambda: at.has("WARNING: Access denied from IP = 127.0.0.1 (rule a)")))
        denied.close()
        admitted = connect_client(first, source="127.0.0.2")
        checks.check(at.tag + "a's new list admits 127.0.0.2", client_relays(admitted))
        admitted.close()
        added = connect_client(second)
        checks.check(at.tag + "the added rule b relays", client_relays(added) and
                     wait_until(lambda: at.has("Redirection to host 127.0.0.1:"
                                               f"{echo_port} (rule b)")))
        added.close()

        switch = wine.run(at.exe, "/RELOAD", cwd=at.dir)
        checks.check(at.tag + "/RELOAD asks the running service, which keeps both rules",
                     switch.returncode == 0 and "asked to reload" in switch.stderr and
                     wait_until(lambda: at.has("SUCCESS: Settings reloaded: kept a, b")),
                     f"rc={switch.returncode} {switch.stderr!r}")

        write_ini(at.dir, rule_a + "Knownhosts=127.0.0.1\n"
                  f"[Redirection:held]\nInport={echo_port}\nListenAddress=127.0.0.1\n")
        param_change(wine, at)
        refused = (f"ERROR: Settings not reloaded: rule held cannot listen on 127.0.0.1 port {echo_port}: "
                   "bind() failed (")
        checks.check(at.tag + "a reload whose new rule cannot listen is refused, naming rule, address and port",
                     wait_until(lambda: at.has(refused)), f"{at.messages()}")
        still = connect_client(second)
        checks.check(at.tag + "after the refused reload, rule b still serves", client_relays(still))
        still.close()
        checks.check(at.tag + "and the live session still relays", client_relays(live, b"still"))

        write_ini(at.dir, f"[Redirection:b]\nInport={second}\nRemotehost=127.0.0.1:{echo_port}\n")
        param_change(wine, at)
        checks.check(at.tag + "a reload that removes the live session's rule closes its port",
                     wait_until(lambda: at.has("SUCCESS: Settings reloaded: removed a; kept b")) and
                     wait_until(lambda: not accepting(first)), f"{at.messages()[-3:]}")
        checks.check(at.tag + "the removed rule's live session relays on", client_relays(live, b"orphan"))

        stop = wine.run("net", "stop", SERVICE)
        # Read at once: the stop waits for the sessions it cut, those of a
        # removed rule too, before the service manager hears it stopped.
        messages = at.messages()
        stop_at = next((i for i, m in enumerate(messages) if "TCP Quorvex V1.00 was stopped" in m), None)
        checks.check(at.tag + "net stop after the reloads: the removed rule's session is cut, its line in the log",
                     stop.returncode == 0 and stop_at is not None and
                     # The shutdown cuts it before the stop line is written, so its
                     # closing line may stand on either side of that line.
                     any("SUCCESS: Session closed from IP = 127.0.0.1 (rule a)" in m for m in messages) and
                     ended_by_peer(live) and wait_until(lambda: not process_running(at.folder)),
                     f"rc={stop.returncode} {stop.stdout!r} {messages[-3:]}")
        stopped = wine.run(at.exe, "/RELOAD", cwd=at.dir)
        checks.check(at.tag + "/RELOAD with the service stopped fails with exit 1 and says so",
                     stopped.returncode == 1 and "could not be reloaded" in stopped.stderr,
                     f"rc={stopped.returncode} {stopped.stderr!r}")
    finally:
        if live is not None:
            live.close()
        backend.close()


def unwritable_log_start(checks, wine, at):
    """A start whose log file cannot be written (a folder stands in its
    place): the service runs, and says so once in the event log, naming the
    file, however many lines fail after."""
    if os.path.exists(at.log_path):
        os.replace(at.log_path, at.log_path + ".second")
    os.mkdir(at.log_path)
    try:
        start = wine.run("net", "start", SERVICE)
        running = start.returncode == 0 and wine.service_state() == "RUNNING"
        stop = wine.run("net", "stop", SERVICE)
        checks.check(at.tag + "with a log file that cannot be written the service starts and stops",
                     running and stop.returncode == 0 and wait_until(lambda: not process_running(at.folder)),
                     f"rc={start.returncode},{stop.returncode} {start.stdout!r}")
    finally:
        os.rmdir(at.log_path)
    with open(wine.session_log, errors="replace") as err:
        traces = [parse_trace(line) for line in err]
    starts = [t for t in traces if t and t["text"] == "SUCCESS: Quorvex V1.00 started"]
    pid = starts[-1]["pid"] if starts else None
    ours = [(t["kind"], t["text"]) for t in traces if t and t["pid"] == pid and t["channel"] == "eventlog"]
    told = [entry for entry in ours if entry[1].startswith("ERROR: Cannot write the log file ")]
    checks.check(at.tag + "it says so once, an error entry naming the file, with the lines' own entries beside it",
                 len(told) == 1 and told[0][0] == "err" and "quorvex.log: " in told[0][1] and
                 "; its lines go to the event log only" in told[0][1] and
                 ("trace", "TCP Quorvex V1.00 was stopped") in ours, f"{ours}")


def unregister(checks, wine, at):
    removed = wine.run(at.exe, "/UNINSTALL", cwd=at.dir)
    checks.check(at.tag + "/UNINSTALL succeeds, the registration and the event source are gone",
                 removed.returncode == 0 and "uninstalled successfully" in removed.stderr and
                 wine.registry_values(REGISTRY_KEY) is None and event_source(wine) is None,
                 f"rc={removed.returncode} {removed.stderr!r} {event_source(wine)}")
    removed_again = wine.run(at.exe, "/UNINSTALL", cwd=at.dir)
    checks.check(at.tag + "a second /UNINSTALL fails and says so", removed_again.returncode == 1 and
                 "could not be uninstalled" in removed_again.stderr, f"{removed_again.stderr!r}")


def check_stray(checks, at, stray, stray_err):
    """The run by hand, started at the beginning of the cycle."""
    try:
        code = stray.wait(WINE_TIMEOUT + 5)
    except subprocess.TimeoutExpired:
        stray.kill()
        code = None
    with open(stray_err, errors="replace") as err:
        stray_traces = err.read()
    entries = re.findall(r":(\w+):eventlog:ReportEventW L\"([^\"]*)", stray_traces)
    # Exit codes reach Linux cut to 8 bits: 1063 becomes 39.
    checks.check(at.tag + "run without the service manager: ends with 1063, one error entry, no log",
                 code == 1063 % 256 and len(entries) == 1 and entries[0][0] == "err" and
                 "1063" in entries[0][1] and not os.path.exists(os.path.join(at.stray_dir, "quorvex.log")),
                 f"code={code} entries={entries}")


def cycle(checks, wine, exe, arch, german, ports):
    at = Install(wine, exe, arch, german, ports)
    set_regional_formats(wine, german)
    # Started by hand: wine's dispatcher waits about 10 s for a service
    # manager that never calls, so this runs alongside the rest.
    stray_err = os.path.join(wine.prefix, "..", f"stray-{arch}.err")
    stray = wine.start(os.path.join(at.stray_dir, "quorvex.exe"), debug="-all,+eventlog", cwd=at.stray_dir,
                       stderr_path=stray_err)
    check_settings(checks, wine, at)
    check_switches(checks, wine, at)
    register(checks, wine, at)
    backend = Backend(at.outport)
    try:
        started_at = datetime.date.today()
        probe_lines = start_and_relay(checks, wine, at, backend)
        stop_with_live_session(checks, wine, at, backend)
    finally:
        backend.close()
    messages = check_log_file(checks, at, {started_at, datetime.date.today()}, probe_lines)
    check_traces(checks, wine, at, messages)
    failed_start(checks, wine, at, ports)
    ipv6_client(checks, wine, at)
    relay_to_entry_port(checks, wine, at, ports)
    proxy_both_ways(checks, wine, at, ports)
    two_rules(checks, wine, at, ports)
    unwritable_log_start(checks, wine, at)
    reload_while_live(checks, wine, at, ports)
    unregister(checks, wine, at)
    check_stray(checks, at, stray, stray_err)


def main():
    exes = sys.argv[1:]
    if not exes:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    checks = Checks()
    root = tempfile.mkdtemp(prefix="quorvex-wine-")
    wine = Wine(root)
    started = time.monotonic()
    try:
        wine.boot()
        ports = set()
        for index, exe in enumerate(exes):
            arch = "i686" if "i686" in exe else "x86_64" if "x86_64" in exe else f"exe{index}"
            cycle(checks, wine, os.path.abspath(exe), arch, german=index == 0, ports=ports)
    finally:
        wine.kill()
        shutil.rmtree(root, ignore_errors=True)
    print(f"windows service cycle ({time.monotonic() - started:.0f} s): "
          f"{checks.passed} passed, {checks.failed} failed", flush=True)
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
