"""Loopback ports and waiting for a condition."""
import socket
import time


def free_port():
    """A loopback port no one listens on now (it may be taken before use: a
    program that can bind port 0 and name its port is the safer choice)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=20):
    """Waits until `process` accepts connections on loopback `port`; fails if
    it exits first or takes longer than `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the Modbus peer exited: " + process.stderr.read().decode())
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("the Modbus peer did not start listening")


def wait_until(predicate, timeout=20.0, what="the condition"):
    """The first true value `predicate` returns within `timeout` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)
