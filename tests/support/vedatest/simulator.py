"""vedasim, the simulated unit, for the length of a `with`."""
import subprocess
import tempfile

from vedatest.programs import VEDASIM


class Simulator:
    """vedasim with `args` (by default one unit on a free loopback port); its
    first line says where it listens (`address`). With `commands` its
    standard input takes fault commands (command()); further lines of its
    standard output are left to the test (process.stdout)."""

    def __init__(self, *args, commands=False):
        self.args = (list(args) or ["--tcp", "127.0.0.1:0"]) + (["--commands-stdin"] if commands
                                                                else [])
        self.commands = commands

    def __enter__(self):
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [VEDASIM, *self.args], stdout=subprocess.PIPE, stderr=self.errors,
            stdin=subprocess.PIPE if self.commands else subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        if "listening on" not in line:
            self.__exit__()
            raise RuntimeError("vedasim did not start: " + line + self.stderr())
        self.address = line.rsplit(" ", 1)[1].strip()
        return self

    def command(self, text):
        """Sends one command; fails unless vedasim takes it."""
        self.process.stdin.write((text + "\n").encode())
        self.process.stdin.flush()
        while True:
            answer = self.process.stdout.readline().decode()
            if not answer or answer.startswith("vedasim: error"):
                raise RuntimeError(f"vedasim refused '{text}': {answer}")
            if answer.startswith("vedasim: ok"):
                return

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        if self.process.stdin:
            self.process.stdin.close()
        self.errors.close()
