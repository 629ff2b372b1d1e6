"""The programs under test (ctest gives their paths; by hand they default to
build/ of the source tree) and the Modbus peers of tests/support/peers."""
import json
import os
import subprocess

SUPPORT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.dirname(os.path.dirname(SUPPORT))
BUILD = os.path.join(SOURCE, "build")

VEDAHOST = os.environ.get("VEDAHOST", os.path.join(BUILD, "vedahost"))
PLUGIN = os.environ.get("VEDADUD_PLUGIN", os.path.join(BUILD, "vedadud.so"))
VEDASIM = os.environ.get("VEDASIM", os.path.join(BUILD, "vedasim"))

# Debian's interpreter, where pymodbus lives.
PYTHON = "/usr/bin/python3"
PEERS = os.path.join(SUPPORT, "peers")
PYMODBUS_PEER = os.path.join(PEERS, "pymodbus_unit.py")
SCRIPTED_PEER = os.path.join(PEERS, "scripted_unit.py")
HOSTILE_PEER = os.path.join(PEERS, "hostile_unit.py")


def run_vedahost(*args, timeout=60, cwd=None):
    """vedahost with the built plug-in and `args`, to its end, its output kept."""
    return subprocess.run([VEDAHOST, "--plugin", PLUGIN, *args], capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)


def run_host(*args, timeout=60):
    """vedahost with the built plug-in; without a history file unless one is given."""
    history = [] if "--history" in args else ["--no-history"]
    return subprocess.run([VEDAHOST, "--plugin", PLUGIN, *history, *args], capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def trace_lines(stdout):
    """The host calls --trace wrote on standard output, parsed."""
    return [json.loads(line) for line in stdout.decode().splitlines()
            if line.startswith('{"call"')]
