#!/usr/bin/env python3
"""Tests what an admin gets: the install rules, the Debian package and the
Windows ZIPs, each from the real build output.

  package_test.py install <build-dir>      cmake --install into a scratch prefix
  package_test.py deb <file.deb>           install, run, upgrade and purge in a scratch root
  package_test.py zip <file.zip> <arch>    contents of one Windows archive

Every relay it starts listens on a port the system picks (Inport=0), read
back from /proc, and talks to loopback only."""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

failures = []


def check(ok, what, detail=""):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        if detail:
            print("     " + detail.strip().replace("\n", "\n     "))
        failures.append(what)
    return ok


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


def listening_port(pid, deadline):
    """The TCP port the process listens on, from its socket inodes and
    /proc/net/tcp; None if it does not listen before the deadline."""
    while time.monotonic() < deadline:
        inodes = set()
        with contextlib.suppress(OSError):
            for fd in os.listdir(f"/proc/{pid}/fd"):
                with contextlib.suppress(OSError):
                    link = os.readlink(f"/proc/{pid}/fd/{fd}")
                    if link.startswith("socket:["):
                        inodes.add(link[8:-1])
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    return int(fields[1].split(":")[1], 16)
        time.sleep(0.05)
    return None


def relays_once(exe):
    """Runs the installed executable as the service in front of a loopback
    backend, relays one exchange and stops it; checks the log it wrote."""
    folder = os.path.dirname(exe)
    with socket.create_server(("127.0.0.1", 0)) as backend:
        port = backend.getsockname()[1]
        write(os.path.join(folder, "quorvex.ini"),
              f"[Redirection]\nInport=0\nOutport={port}\nRemotehost=127.0.0.1\nKnownhosts=127.0.0.1\nMaxSessions=2\n")
        relay = subprocess.Popen([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            inport = listening_port(relay.pid, time.monotonic() + 10)
            if not check(inport is not None, "the installed relay listens"):
                return
            backend.settimeout(10)
            with socket.create_connection(("127.0.0.1", inport), timeout=10) as client:
                remote, _ = backend.accept()
                with remote:
                    remote.settimeout(10)
                    client.sendall(b"up")
                    check(remote.recv(16) == b"up", "bytes reach the backend")
                    remote.sendall(b"down")
                    check(client.recv(16) == b"down", "bytes come back to the client")
        finally:
            relay.send_signal(signal.SIGTERM)
            code = relay.wait(timeout=10)
        check(code == 0, f"the relay stops on SIGTERM with exit code 0 (got {code})")
        log = read(os.path.join(folder, "quorvex.log"))
        check(f"[SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:{port}]" in log,
              "its log beside it has the session")


def test_install(build_dir):
    with tempfile.TemporaryDirectory(prefix="quorvex-install-") as prefix:
        result = run(["cmake", "--install", build_dir, "--prefix", prefix])
        check(result.returncode == 0, "cmake --install succeeds", result.stderr)
        names = sorted(os.listdir(prefix))
        check(names == ["README.md", "quorvex", "quorvex.ini", "quorvex.ini.sample"], f"installed files {names}")
        ini = os.path.join(prefix, "quorvex.ini")
        check(read(ini) == read(os.path.join(prefix, "quorvex.ini.sample")), "quorvex.ini made from the sample")
        write(ini, "[Redirection]\nMaxSessions=7\n")
        run(["cmake", "--install", build_dir, "--prefix", prefix])
        check(read(ini) == "[Redirection]\nMaxSessions=7\n", "a second install keeps the admin's quorvex.ini")
        relays_once(os.path.join(prefix, "quorvex"))


def dpkg(root, *args):
    # Maintainer scripts run outside the scratch root (which has no shell)
    # and find it in DPKG_ROOT; the scratch root has no libc6 to satisfy
    # the dependencies, so those are not checked.
    return run(["dpkg", f"--root={root}", f"--log={root}/dpkg.log", "--force-script-chrootless",
                "--force-depends", "--force-not-root", *args])


def test_deb(deb):
    fields = run(["dpkg-deb", "-f", deb]).stdout
    for line in ["Package: quorvex", "Version: 1.0", "Section: net", "Maintainer: "]:
        check(line in fields, f"control has {line!r}")
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    check("libc6" in depends and "libstdc++6" in depends, f"dependencies from the libraries used: {depends.strip()}")
    paths = [line.split()[-1] for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines()]
    check(all(p.startswith("./opt/") for p in paths) and "./opt/quorvex/quorvex" in paths, f"contents {paths}")
    with tempfile.TemporaryDirectory(prefix="quorvex-control-") as control:
        run(["dpkg-deb", "-e", deb, control])
        scripts = sorted(os.listdir(control))
        check(scripts == ["control", "md5sums", "postinst"], f"control files {scripts} (no conffiles, no prerm or postrm)")
        check("systemctl" not in read(os.path.join(control, "postinst")), "postinst registers and starts nothing")

    with tempfile.TemporaryDirectory(prefix="quorvex-root-") as root:
        os.makedirs(f"{root}/var/lib/dpkg/updates")
        os.makedirs(f"{root}/var/lib/dpkg/info")
        write(f"{root}/var/lib/dpkg/status", "")
        folder = f"{root}/opt/quorvex"
        result = dpkg(root, "-i", deb)
        check(result.returncode == 0, "dpkg -i into a scratch root", result.stderr)
        check(read(f"{folder}/quorvex.ini") == read(f"{folder}/quorvex.ini.sample"), "postinst made quorvex.ini")
        result = run([f"{folder}/quorvex", "/CHECK"])
        check(result.returncode == 0 and "OK: the service would relay" in result.stdout,
              "the installed executable checks the sample settings", result.stdout + result.stderr)
        relays_once(f"{folder}/quorvex")
        admins = read(f"{folder}/quorvex.ini")
        result = dpkg(root, "-i", deb)
        check(result.returncode == 0 and read(f"{folder}/quorvex.ini") == admins, "an upgrade keeps quorvex.ini",
              result.stderr)
        result = dpkg(root, "-P", "quorvex")
        check(result.returncode == 0, "dpkg -P purges it", result.stderr)
        left = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        check(left == ["quorvex.ini", "quorvex.log"], f"a purge leaves the admin's files: {left}")


def test_zip(path, arch):
    with zipfile.ZipFile(path) as archive:
        names = sorted(archive.namelist())
        check(names == ["README.txt", "quorvex.exe", "quorvex.ini"], f"{arch}: archive holds {names}")
        for text in ["quorvex.ini", "README.txt"]:
            content = archive.read(text)
            check(content.count(b"\n") > 3 and content.count(b"\n") == content.count(b"\r\n"),
                  f"{arch}: {text} has CR LF line ends")
        readme = archive.read("README.txt").decode()
        check(all(word in readme for word in ["/CHECK", "/INSTALL", "net start QuorvexSrv", "/UNINSTALL"]),
              f"{arch}: README.txt has the install steps")
        exe = archive.read("quorvex.exe")
        pe = int.from_bytes(exe[0x3C:0x40], "little")
        machine = int.from_bytes(exe[pe + 4:pe + 6], "little")
        expected = {"x86_64": 0x8664, "i686": 0x14C}[arch]
        check(exe[pe:pe + 4] == b"PE\0\0" and machine == expected, f"{arch}: quorvex.exe is for {arch}")
        check("Redirection" in archive.read("quorvex.ini").decode(), f"{arch}: quorvex.ini is the sample")


def main():
    what = sys.argv[1]
    if what == "install":
        test_install(sys.argv[2])
    elif what == "deb":
        test_deb(sys.argv[2])
    elif what == "zip":
        test_zip(sys.argv[2], sys.argv[3])
    else:
        sys.exit(f"package_test.py: unknown test {what}")
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
