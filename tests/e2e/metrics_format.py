#!/usr/bin/env python3
"""The status port's /metrics read by the Prometheus client's own text
parser (Debian's python3-prometheus-client), and by promtool where it is
installed: the real executable, a rule to an echo backend of this test's
own on loopback, three sessions of known sizes.

Usage: metrics_format.py QUORVEX_EXECUTABLE"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.request

from loopback_peers import echo_backend, free_port, wait_until

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # ctest reads 77 as skipped: scripts/install-deps.sh base installs it.
    print("SKIP: python3-prometheus-client is not installed", flush=True)
    sys.exit(77)


def main():
    exe = sys.argv[1]
    failures = []
    work = tempfile.mkdtemp(prefix="quorvex-metrics-")
    relay = None
    backend = echo_backend()
    try:
        shutil.copy(exe, os.path.join(work, "quorvex"))
        inport, status_port = free_port(), free_port()
        with open(os.path.join(work, "quorvex.ini"), "w") as ini:
            ini.write(f"[Redirection:echo]\nInport={inport}\nRemotehost=127.0.0.1:{backend.getsockname()[1]}\n"
                      f"MaxSessions=4\n[Status]\nPort={status_port}\n")
        relay = subprocess.Popen([os.path.join(work, "quorvex")], cwd=work, stderr=subprocess.DEVNULL)

        def up(port):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        # The probe of the rule's port is a session of its own, with no bytes.
        if not wait_until(lambda: up(status_port)) or not wait_until(lambda: up(inport)):
            failures.append("the relay never listened on both ports")
            return failures
        sizes = [0, 10, 5000, 70000]
        for size in sizes[1:]:
            with socket.create_connection(("127.0.0.1", inport), timeout=10) as client:
                data = os.urandom(size)
                client.sendall(data)
                received = b""
                while len(received) < size:
                    chunk = client.recv(65536)
                    if not chunk:
                        break
                    received += chunk
                if received != data:
                    failures.append(f"the {size}-byte session did not come back whole")

        def scrape():
            with urllib.request.urlopen(f"http://127.0.0.1:{status_port}/metrics", timeout=10) as answer:
                return answer.headers.get("Content-Type"), answer.read().decode()

        def ended(text):
            families = {f.name: f for f in text_string_to_metric_families(text)}
            ends = families.get("quorvex_session_ends")
            return ends is not None and sum(s.value for s in ends.samples) == len(sizes)
        content_type, text = scrape()
        if not wait_until(lambda: ended(scrape()[1])):
            failures.append("the ends never summed to the sessions")
        content_type, text = scrape()
        if not content_type.startswith("text/plain; version=0.0.4"):
            failures.append(f"content type {content_type!r}")
        families = {f.name: f for f in text_string_to_metric_families(text)}

        def value(family, **labels):
            for sample in families[family].samples:
                if all(sample.labels.get(k) == v for k, v in labels.items()) and sample.name.endswith("_total"):
                    return sample.value
            for sample in families[family].samples:
                if all(sample.labels.get(k) == v for k, v in labels.items()):
                    return sample.value
            return None
        rule = "Redirection:echo"
        expected = {
            ("quorvex_sessions_admitted", (("rule", rule),)): len(sizes),
            ("quorvex_bytes", (("rule", rule), ("from", "client"))): sum(sizes),
            ("quorvex_bytes", (("rule", rule), ("from", "remote"))): sum(sizes),
            ("quorvex_sessions_live", (("rule", rule),)): 0,
            ("quorvex_sessions_limit", (("rule", rule),)): 4,
        }
        for (family, labels), want in expected.items():
            if family not in families:
                failures.append(f"no family {family}")
                continue
            got = value(family, **dict(labels))
            if got != want:
                failures.append(f"{family}{dict(labels)} is {got}, not {want}")
        for family, kind in (("quorvex_bytes", "counter"), ("quorvex_sessions_live", "gauge"),
                             ("quorvex_session_ends", "counter"), ("quorvex_info", "gauge")):
            if family in families and families[family].type != kind:
                failures.append(f"{family} is a {families[family].type}, not a {kind}")
        promtool = shutil.which("promtool")
        if promtool:
            checked = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True)
            if checked.returncode != 0:
                failures.append(f"promtool check metrics: {checked.stdout}{checked.stderr}")
        else:
            print("promtool is not installed: its check is left out", flush=True)
    finally:
        if relay:
            relay.send_signal(signal.SIGTERM)
            try:
                relay.wait(10)
            except subprocess.TimeoutExpired:
                relay.kill()
        backend.close()
        shutil.rmtree(work, ignore_errors=True)
    return failures


if __name__ == "__main__":
    found = main()
    for failure in found:
        print("FAIL:", failure, flush=True)
    sys.exit(1 if found else 0)
