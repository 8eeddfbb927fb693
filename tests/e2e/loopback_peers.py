"""Loopback helpers the Python end-to-end tests share: a port to listen on,
an echo backend, and a wait on a condition with a deadline."""

import random
import socket
import threading
import time


def free_port():
    """A port below the ephemeral range that nothing holds on any address:
    there an outgoing connection of a test running beside this one may take
    it at any moment, and the peers cannot bind port 0 and tell it."""
    for _ in range(1000):
        port = random.randrange(20000, 32000)
        probe = socket.socket()
        try:
            probe.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError("no unused port below 32000")


def echo_backend():
    """An echo server on 127.0.0.1 that serves one connection at a time; its
    listening socket, which the caller closes."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                while True:
                    data = connection.recv(65536)
                    if not data:
                        break
                    connection.sendall(data)
    threading.Thread(target=serve, daemon=True).start()
    return listener


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False
