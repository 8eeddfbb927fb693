#!/usr/bin/env python3
"""Tests what an admin gets: the install rules, the Debian package and the
Windows ZIPs, each from the real build output.

  package_test.py install <build-dir>      cmake --install into a scratch prefix
  package_test.py deb <file.deb>           lintian, hardening-check; install, run, upgrade, remove and purge
                                           in a scratch root
  package_test.py zip <file.zip> <arch>    contents of one Windows archive

Every relay it starts listens on a port the system picks (Inport=0), read
back from /proc, and talks to loopback only. The removal of a registered
service runs, as root, in a private mount namespace whose unit directory is
an empty tmpfs: the machine's own units are never touched."""

import contextlib
import os
import re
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


def stripped(path):
    """Whether an ELF file holds no symbol table and no debug sections."""
    sections = run(["readelf", "-S", "-W", path]).stdout
    return ".text" in sections and ".symtab" not in sections and ".debug_" not in sections


def hardened(path, what):
    """hardening-check (devscripts) on an executable: PIE, stack protector,
    fortified calls, read-only relocations, immediate binding. Debian 12's
    toolchain marks no executable for control-flow protection (its start
    files carry no such mark, so a one-line main fails that line too) and
    its dpkg-buildflags does not ask for it: that line alone is left out."""
    result = run(["hardening-check", "--nocfprotection", path])
    return check(result.returncode == 0, f"{what} passes hardening-check", result.stdout + result.stderr)


def test_install(build_dir):
    with tempfile.TemporaryDirectory(prefix="quorvex-install-") as prefix:
        result = run(["cmake", "--install", build_dir, "--prefix", prefix])
        check(result.returncode == 0, "cmake --install succeeds", result.stderr)
        names = sorted(os.listdir(prefix))
        check(names == ["README.md", "quorvex", "quorvex.ini", "quorvex.ini.sample", "share"], f"installed files {names}")
        check(stripped(os.path.join(prefix, "quorvex")), "the installed executable is stripped, as the package's is")
        hardened(os.path.join(prefix, "quorvex"), "the installed executable")
        manual = os.path.join(prefix, "share/man/man8/quorvex.8")
        check(os.path.isfile(manual) and read(manual).startswith(".TH QUORVEX 8"), "the manual page quorvex(8)")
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


def lintian_errors(deb):
    """The errors lintian finds in the package, but those of its /opt layout:
    the relay keeps its settings and log beside the executable, in a folder
    of its own."""
    result = run(["lintian", "--fail-on", "none", "--display-info", deb])
    errors = [line for line in result.stdout.splitlines() if line.startswith("E: ")]
    return [line for line in errors if "dir-or-file-in-opt" not in line], result.stdout + result.stderr


def test_deb(deb):
    fields = run(["dpkg-deb", "-f", deb]).stdout
    for line in ["Package: quorvex", "Version: 1.0", "Section: net", "Maintainer: Quorvex Maintainers <"]:
        check(line in fields, f"control has {line!r}")
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    check("libc6" in depends and "libstdc++6" in depends, f"dependencies from the libraries used: {depends.strip()}")
    paths = [line.split()[-1] for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines()]
    folders = {"./usr/", "./usr/share/", "./usr/share/doc/", "./usr/share/man/"}
    check(all(p.startswith(("./opt/", "./usr/share/doc/quorvex", "./usr/share/man/man8")) or p in folders
              for p in paths) and
          "./opt/quorvex/quorvex" in paths and "./usr/share/doc/quorvex/copyright" in paths and
          "./usr/share/doc/quorvex/changelog.gz" in paths and "./usr/share/man/man8/quorvex.8.gz" in paths,
          f"contents {paths}")
    errors, said = lintian_errors(deb)
    check(not errors, "lintian finds no error but the /opt layout", said)
    weak = [tag for tag in ("hardening-no-bindnow", "hardening-no-fortify-functions", "hardening-no-relro",
                            "hardening-no-pie") if tag in said]
    check(not weak, f"lintian finds the executable hardened: {weak or 'no hardening tag'}", said)
    with tempfile.TemporaryDirectory(prefix="quorvex-contents-") as contents:
        run(["dpkg-deb", "-x", deb, contents])
        hardened(os.path.join(contents, "opt/quorvex/quorvex"), "the package's executable")
    with tempfile.TemporaryDirectory(prefix="quorvex-control-") as control:
        run(["dpkg-deb", "-e", deb, control])
        scripts = sorted(os.listdir(control))
        check(scripts == ["control", "md5sums", "postinst", "prerm"], f"control files {scripts} (no conffiles, no postrm)")
        check("systemctl" not in read(os.path.join(control, "postinst")), "postinst registers and starts nothing")

    with tempfile.TemporaryDirectory(prefix="quorvex-root-") as root:
        folder = scratch_root(root)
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
    test_removal_with_a_unit(deb)


def scratch_root(root):
    """An empty dpkg database in `root`; the package's folder there."""
    os.makedirs(f"{root}/var/lib/dpkg/updates")
    os.makedirs(f"{root}/var/lib/dpkg/info")
    write(f"{root}/var/lib/dpkg/status", "")
    return f"{root}/opt/quorvex"


# Runs in the private namespace: the unit directory an empty tmpfs, no
# running systemd to be seen, then the steps given as "$@", one shell
# command each, and what is left of the unit and its link.
PRIVATE_UNITS = """
mount -t tmpfs tmpfs /etc/systemd/system
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
for step in "$@"; do sh -ec "$step" >>"$STEPS_LOG" 2>&1 || echo "step failed: $step"; done
test -e /etc/systemd/system/QuorvexSrv.service && echo unit-left && cat /etc/systemd/system/QuorvexSrv.service
test -L /etc/systemd/system/multi-user.target.wants/QuorvexSrv.service && echo link-left
exit 0
"""


def with_private_units(root, *steps):
    """What is left after `steps` in a private unit directory: the lines the
    namespace printed, and the steps' own output."""
    steps_log = f"{root}/steps.log"
    write(steps_log, "")
    result = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", PRIVATE_UNITS, "sh", *steps],
                 env=dict(os.environ, STEPS_LOG=steps_log))
    return result.stdout.splitlines() + result.stderr.splitlines(), read(steps_log)


def test_removal_with_a_unit(deb):
    """Remove and purge with the service registered: the prerm stops it and
    removes its unit and its links; an upgrade keeps them, and a unit for
    another executable stays."""
    if os.geteuid() != 0:
        print("skip removal with a registered unit: needs root for a private mount namespace")
        return
    with tempfile.TemporaryDirectory(prefix="quorvex-root-") as root:
        folder = scratch_root(root)
        dpkg_args = f"dpkg --root={root} --log={root}/dpkg.log --force-script-chrootless --force-depends"
        exe = f"{folder}/quorvex"
        check(dpkg(root, "-i", deb).returncode == 0, "dpkg -i before the removals")
        enable = "systemctl --root=/ enable QuorvexSrv.service"
        left, said = with_private_units(root, f"{exe} /INSTALL /SILENT", enable,
                                        "test -L /etc/systemd/system/multi-user.target.wants/QuorvexSrv.service",
                                        f"{dpkg_args} -i {deb}",
                                        "test -e /etc/systemd/system/QuorvexSrv.service",
                                        f"{dpkg_args} -r quorvex")
        check(left == [], f"remove after /INSTALL, systemctl enable and an upgrade: unit and link gone {left}", said)
        check(os.path.isfile(f"{folder}/quorvex.ini") and not os.path.exists(exe), "remove keeps quorvex.ini")

        check(dpkg(root, "-i", deb).returncode == 0, "dpkg -i again")
        left, said = with_private_units(root, f"{exe} /INSTALL /SILENT", f"{dpkg_args} -P quorvex")
        check(left == [], f"purge after /INSTALL: unit gone {left}", said)

        check(dpkg(root, "-i", deb).returncode == 0, "dpkg -i once more")
        foreign = ("printf '[Service]\\nExecStart=\"/srv/other/quorvex\"\\n' "
                   ">/etc/systemd/system/QuorvexSrv.service")
        left, said = with_private_units(root, foreign, f"{dpkg_args} -r quorvex")
        check(left[:1] == ["unit-left"] and 'ExecStart="/srv/other/quorvex"' in left,
              f"remove leaves a unit for another executable alone {left}", said)

        # The unit as /INSTALL writes it for this folder, measured as systemd
        # would sandbox it.
        check(dpkg(root, "-i", deb).returncode == 0, "dpkg -i for the unit's measure")
        unit = "/etc/systemd/system/QuorvexSrv.service"
        left, said = with_private_units(root, f"{exe} /INSTALL /SILENT",
                                        f"systemd-analyze security --offline=true --no-pager {unit}")
        score = re.search(r"Overall exposure level for QuorvexSrv.service: ([0-9.]+)", said)
        check(score is not None and float(score.group(1)) <= 2.0,
              f"systemd-analyze security of the unit: {score.group(1) if score else None} (at most 2.0)", said)


def test_zip(path, arch):
    with zipfile.ZipFile(path) as archive:
        names = sorted(archive.namelist())
        check(names == ["README.txt", "quorvex.exe", "quorvex.ini", "quorvex.ini.sample"], f"{arch}: archive holds {names}")
        check(archive.read("quorvex.ini") == archive.read("quorvex.ini.sample"),
              f"{arch}: quorvex.ini.sample is the sample, for upgrades that keep an edited quorvex.ini")
        for text in ["quorvex.ini", "quorvex.ini.sample", "README.txt"]:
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
