#!/usr/bin/env python3
"""The PROXY header both ways against real peers from Debian, on loopback:
the real executable with SendProxy in front of haproxy (accept-proxy) or
nginx (listen ... proxy_protocol), whose own logs must name the test's
client; and haproxy (send-proxy, send-proxy-v2) in front of the relay with
AcceptProxyFrom, whose log must admit and name the client haproxy saw.

Usage: proxy_interop.py QUORVEX_EXECUTABLE haproxy|nginx
Exits 77 (skipped) when the peer is not installed."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from loopback_peers import echo_backend, free_port, wait_until

CLIENT = "127.0.0.2"    # the test's client, as every log must name it
BALANCER = "127.0.0.9"  # where haproxy in front of the relay connects from


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def talk(port, request, source=CLIENT):
    """Sends `request` from `source` and reads the answer to its end."""
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            data = s.recv(65536)
            if not data:
                return answer
            answer += data


class Processes:
    """Every process the test starts, each ended by its own PID."""

    def __init__(self):
        self.started = []

    def start(self, arguments, cwd, log):
        out = open(log, "wb")
        process = subprocess.Popen(arguments, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
        self.started.append((process, out))
        return process

    def end_all(self):
        for process, out in reversed(self.started):
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.kill(process.pid, signal.SIGKILL)
                    process.wait()
            out.close()
        self.started = []


def start_relay(processes, work, keys):
    """The relay in `work` with one [Redirection] of `keys`; its port."""
    shutil.copy(sys.argv[1], os.path.join(work, "quorvex"))
    port = free_port()
    with open(os.path.join(work, "quorvex.ini"), "w") as ini:
        ini.write(f"[Redirection]\nInport={port}\nMaxSessions=4\n{keys}")
    processes.start([os.path.join(work, "quorvex")], work, os.path.join(work, "stderr.txt"))
    if not wait_until(lambda: "Listener UP" in read(os.path.join(work, "quorvex.log"))):
        raise RuntimeError("the relay did not start: " + read(os.path.join(work, "quorvex.log")))
    return port


def start_haproxy(processes, work, body):
    config = os.path.join(work, "haproxy.cfg")
    with open(config, "w") as f:
        f.write("global\n  log stdout format raw local0\n"
                "defaults\n  mode tcp\n  log global\n  timeout connect 5s\n  timeout client 10s\n"
                "  timeout server 10s\n" + body)
    log = os.path.join(work, "haproxy.log")
    process = processes.start(["haproxy", "-db", "-f", config], work, log)
    return process, log


def start_nginx(processes, work, body):
    os.makedirs(os.path.join(work, "nginx"), exist_ok=True)
    config = os.path.join(work, "nginx", "nginx.conf")
    module = "/usr/lib/nginx/modules/ngx_stream_module.so"
    with open(config, "w") as f:
        f.write((f"load_module {module};\n" if os.path.exists(module) else "") +
                f"daemon off;\nmaster_process off;\npid {work}/nginx/nginx.pid;\n"
                f"error_log {work}/nginx/error.log info;\nevents {{ worker_connections 64; }}\n" + body)
    log = os.path.join(work, "nginx", "stdout.txt")
    process = processes.start(["nginx", "-p", os.path.join(work, "nginx"), "-e", f"{work}/nginx/error.log",
                               "-c", config], work, log)
    return process, log


def behind_relay(peer, send_proxy, failures):
    """The relay with SendProxy in front of the peer: the peer's own log
    and its answer name the test's client, not the relay."""
    work = tempfile.mkdtemp(prefix=f"quorvex-{peer}-behind-")
    processes = Processes()
    name = f"{peer} behind the relay, SendProxy={send_proxy}"
    try:
        peer_port = free_port()
        if peer == "haproxy":
            process, log = start_haproxy(processes, work,
                                         f"frontend f\n  bind 127.0.0.1:{peer_port} accept-proxy\n  mode http\n"
                                         "  log-format \"client=%ci:%cp\"\n"
                                         "  http-request return status 200 content-type text/plain "
                                         "lf-string \"%[src]\\n\"\n")
            request = b"GET / HTTP/1.0\r\n\r\n"
        else:
            process, log = start_nginx(processes, work,
                                       "stream {\n  log_format seen 'client=$proxy_protocol_addr';\n"
                                       f"  access_log {work}/nginx/access.log seen;\n"
                                       f"  server {{\n    listen 127.0.0.1:{peer_port} proxy_protocol;\n"
                                       "    return \"$proxy_protocol_addr\\n\";\n  }\n}\n")
            log = os.path.join(work, "nginx", "access.log")
            # nginx answers without reading: bytes it never read would make
            # its close a reset.
            request = b""
        if not wait_until(lambda: process.poll() is None and accepts(peer_port)):
            failures.append(f"{name}: the peer did not start: " + read(log) + read(f"{work}/nginx/error.log"))
            return
        relay_port = start_relay(processes, work, f"Remotehost=127.0.0.1:{peer_port}\nKnownhosts={CLIENT}\n"
                                                  f"SendProxy={send_proxy}\n")
        try:
            answer = talk(relay_port, request)
        except OSError as error:
            failures.append(f"{name}: the client's exchange failed: {error}")
            return
        if not answer.rstrip().endswith(CLIENT.encode()):
            failures.append(f"{name}: the peer answered {answer!r}, not the client's address")
        if not wait_until(lambda: f"client={CLIENT}" in read(log)):
            failures.append(f"{name}: the peer's log does not name {CLIENT}: {read(log)!r}")
        else:
            line = next(l for l in read(log).splitlines() if f"client={CLIENT}" in l)
            print(f"{name}: the peer logged: {line}", flush=True)
    finally:
        processes.end_all()
        shutil.rmtree(work, ignore_errors=True)


def in_front_of_relay(option, failures):
    """haproxy with send-proxy or send-proxy-v2 in front of the relay: the
    relay admits the client haproxy saw (Knownhosts names it, never
    haproxy) and logs it with haproxy's address after it."""
    work = tempfile.mkdtemp(prefix="quorvex-haproxy-front-")
    processes = Processes()
    backend = echo_backend()
    name = f"haproxy {option} in front of the relay"
    try:
        relay_port = start_relay(processes, work,
                                 f"Remotehost=127.0.0.1:{backend.getsockname()[1]}\nKnownhosts={CLIENT}\n"
                                 f"AcceptProxyFrom={BALANCER}\n")
        front_port = free_port()
        process, log = start_haproxy(processes, work,
                                     f"frontend f\n  bind 127.0.0.1:{front_port}\n  default_backend b\n"
                                     f"backend b\n  server relay 127.0.0.1:{relay_port} {option} "
                                     f"source {BALANCER}\n")
        if not wait_until(lambda: process.poll() is None and accepts(front_port)):
            failures.append(f"{name}: haproxy did not start: " + read(log))
            return
        payload = b"hello through haproxy"
        try:
            answer = talk(front_port, payload)
        except OSError as error:
            failures.append(f"{name}: the client's exchange failed: {error}")
            return
        if answer != payload:
            failures.append(f"{name}: the echo came back as {answer!r}")
        relay_log = os.path.join(work, "quorvex.log")
        established = f"SUCCESS: Connection established from IP = {CLIENT} via {BALANCER}. Redirection to host"
        if not wait_until(lambda: established in read(relay_log)):
            failures.append(f"{name}: the relay's log has no \"{established}\": {read(relay_log)!r}")
        else:
            line = next(l for l in read(relay_log).splitlines() if established in l)
            print(f"{name}: the relay logged: {line}", flush=True)
    finally:
        processes.end_all()
        backend.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    peer = sys.argv[2]
    if shutil.which(peer) is None and not os.path.exists(f"/usr/sbin/{peer}"):
        print(f"SKIP: {peer} is not installed (scripts/install-deps.sh base installs it)", flush=True)
        return 77
    os.environ["PATH"] += os.pathsep + "/usr/sbin"
    failures = []
    for send_proxy in (1, 2):
        behind_relay(peer, send_proxy, failures)
    if peer == "haproxy":
        for option in ("send-proxy", "send-proxy-v2"):
            in_front_of_relay(option, failures)
    for failure in failures:
        print("FAILED: " + failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
