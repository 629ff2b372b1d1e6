"""Serial lines for a test: linked pseudo-terminals."""
import os
import re
import subprocess
import tempfile
import time


class PtyPair:
    """Two linked pseudo-terminals made by socat, known by links in a
    directory of the test's own: a /dev/pts name is used again by the next
    pseudo-terminal made once this one is gone, perhaps another test's, which
    a link never is. `a` and `b` are the links' paths."""

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="pty-")
        self.a, self.b = (os.path.join(self.dir.name, end) for end in ("a", "b"))
        self.process = subprocess.Popen(
            ["socat", "-d", "-d", f"pty,raw,echo=0,link={self.a}", f"pty,raw,echo=0,link={self.b}"],
            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        made = 0
        while made < 2:
            line = self.process.stderr.readline().decode()
            if not line:
                self.__exit__()
                raise RuntimeError("socat made no pseudo-terminals")
            if re.search(r"PTY is \S+", line):
                made += 1
        # socat names each pseudo-terminal before it makes the link to it.
        deadline = time.monotonic() + 10
        while not (os.path.islink(self.a) and os.path.islink(self.b)):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.__exit__()
                raise RuntimeError("socat made no links to its pseudo-terminals")
            time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()  # socat removes its links as it ends
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        self.dir.cleanup()
