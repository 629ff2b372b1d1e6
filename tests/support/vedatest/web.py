"""vedahost's web page as a test finds it."""
import re
import time
import urllib.request


def web_address(read_output, seconds=30):
    """HOST:PORT of vedahost's web page, from the line it writes at start
    (with the run's own output, or on standard error when there is none):
    `read_output` returns what it has written so far. Given --web
    127.0.0.1:0 the system picks a port no other process holds; a port
    picked free beforehand may be taken by then (a simulator's thousand
    listeners, or the runner's own connections)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        match = re.search(r"vedahost: web page at http://([^/\s]+)/", read_output())
        if match:
            return match.group(1)
        time.sleep(0.05)
    raise AssertionError("vedahost did not say where its web page is:\n" + read_output()[-2000:])


def rounds_completed(web):
    """Each unit's rounds completed, by data id, from the run's /metrics."""
    with urllib.request.urlopen(f"http://{web}/metrics", timeout=10) as response:
        text = response.read().decode()
    counts = {}
    for match in re.finditer(r'^vedahost_rounds_completed_total\{unit="(\d+)"\} (\S+)$', text,
                             re.MULTILINE):
        counts[int(match.group(1))] = int(float(match.group(2)))
    return counts
