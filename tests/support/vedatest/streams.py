"""A child's output read as it comes."""
import queue
import threading
import time


class LineQueue:
    """Reads a process's stream on a thread, so that it never blocks on a full pipe."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            self.lines.put(raw.decode(errors="replace"))

    def wait_for(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if line.startswith(prefix):
                return line.strip()
        raise AssertionError("no line starting with " + repr(prefix))

