"""Many TCP units on one vedahost: past the 1024 descriptors a select() can
watch, a silent unit among a thousand, and a stop that ends all I/O at once."""
import json
import os
import resource
import select
import signal
import subprocess
import tempfile
import time
import unittest

from vedatest.programs import PLUGIN, VEDAHOST, trace_lines
from vedatest.servers import SilentServer
from vedatest.simulator import Simulator
from vedatest.web import rounds_completed, web_address

PER_SIM = 550  # units one vedasim serves
# Units at one address and connection would share it (a gateway's): each unit
# takes a connection of its own, one of the 16 a site file may give an address.
CONNECTIONS_PER_ADDRESS = 16
LISTENERS = (PER_SIM + CONNECTIONS_PER_ADDRESS - 1) // CONNECTIONS_PER_ADDRESS
FIXED_ID_MODE = {"appSetting": {"b_mode": 0}}


def hard_file_limit():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return float("inf") if hard == resource.RLIM_INFINITY else hard


def low_soft_limit():
    """Run in the child: the soft limit a login shell gives, below what the
    site needs, so that vedahost must raise its own."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))


class Simulators:
    """Enough vedasim processes for `units` units."""

    def __init__(self, units):
        self.units = units

    def __enter__(self):
        self.sims = []
        self.addresses = []
        for _ in range((self.units + PER_SIM - 1) // PER_SIM):
            sim = Simulator("--tcp", "127.0.0.1:0", "--max-clients", str(PER_SIM + 10),
                                "--listeners", str(LISTENERS))
            self.sims.append(sim.__enter__())
            more = sim.process.stdout.readline().decode()
            prefix = "vedasim: also listening on ports "
            if not more.startswith(prefix):
                raise RuntimeError("vedasim gave no more ports: " + more)
            host = sim.address.rsplit(":", 1)[0]
            self.addresses.append([sim.address] + [f"{host}:{port}" for port in
                                                   more[len(prefix):].strip().split(",")])
        return self

    def __exit__(self, *exc):
        for sim in self.sims:
            sim.__exit__(*exc)

    def unit(self, index):
        """The site entry of unit `index`: a connection no other unit shares."""
        in_sim = index % PER_SIM
        return {"tcp": self.addresses[index // PER_SIM][in_sim // CONNECTIONS_PER_ADDRESS],
                "connection": in_sim % CONNECTIONS_PER_ADDRESS + 1}


def write_site(directory, units, interval):
    site = os.path.join(directory, "site.json")
    with open(site, "w", encoding="utf-8") as f:
        json.dump({"units": [dict(data_id=i + 1, interval=interval, settings=FIXED_ID_MODE, **unit)
                             for i, unit in enumerate(units)]}, f)
    return site


def rounds_per_unit(stdout):
    counts = {}
    for call in trace_lines(stdout):
        if call["call"] == "SendSP":
            counts[call["unit"]] = counts.get(call["unit"], 0) + 1
    return counts


@unittest.skipIf(hard_file_limit() < 1400, "the hard open-file limit is below 1400")
class ManyUnits(unittest.TestCase):
    def test_1100_units_each_complete_their_rounds(self):
        units = 1100
        with Simulators(units) as sims, tempfile.TemporaryDirectory() as d:
            site = write_site(d, [sims.unit(i) for i in range(units)], 0.5)
            result = subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--config", site, "--rounds",
                                     "2", "--trace", "--no-history", "--timeout-ms", "3500"],
                                    capture_output=True, timeout=120, stdin=subprocess.DEVNULL,
                                    preexec_fn=low_soft_limit)
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 0, err[-2000:])
        self.assertNotIn("round failed", err)
        self.assertNotIn("open files", err)
        rounds = rounds_per_unit(result.stdout)
        self.assertEqual(sorted(rounds), list(range(1, units + 1)))
        self.assertTrue(all(count >= 2 for count in rounds.values()), rounds)

    def test_a_silent_unit_holds_up_no_other_and_a_stop_ends_at_once(self):
        units = 1000
        silent = SilentServer(close_at_once=False)
        with Simulators(units) as sims, tempfile.TemporaryDirectory() as d:
            # The silent unit is the first of every I/O thread's share, dealt
            # out in turn: one in the first few.
            entries = [{"tcp": f"127.0.0.1:{silent.port}"}] + [
                sims.unit(i) for i in range(units)]
            site = write_site(d, entries, 1.0)
            # Rounds are counted from /metrics: a trace of 1000 units is more
            # than its writer keeps pace with, and would slow every round.
            # The page's address is on the run's output.
            with open(os.path.join(d, "err"), "w+b") as err_file, \
                    open(os.path.join(d, "out"), "wb") as out_file:
                process = subprocess.Popen([VEDAHOST, "--plugin", PLUGIN, "--config", site,
                                            "--no-history", "--timeout-ms", "3500",
                                            "--web", "127.0.0.1:0"],
                                           stdout=out_file, stderr=err_file,
                                           stdin=subprocess.DEVNULL, preexec_fn=low_soft_limit)
                try:
                    web = web_address(lambda: read_text(out_file.name))
                    # Counted from when every unit has made its first round, so
                    # that a slow start on a busy machine is not counted.
                    others = range(2, units + 2)
                    before = wait_for_rounds(web, others)
                    self.assertIsNotNone(before, "not every unit made a first round")
                    time.sleep(10)
                    after = rounds_completed(web)
                    process.send_signal(signal.SIGTERM)
                    signalled = time.monotonic()
                    closed_after = wait_closed(silent.held, signalled, seconds=10)
                    process.wait(timeout=30)
                    exited_after = time.monotonic() - signalled
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                err_file.seek(0)
                err = err_file.read().decode()
        self.assertEqual(process.returncode, 0, err[-2000:])
        self.assertEqual(after.get(1, 0), 0)
        # At 1 s a unit has about 10 rounds in 10 s. The silent unit takes 3.5 s
        # a request (7 s with its retry): had it held up the units sharing its
        # thread, they would have had 2 at most.
        for unit in others:
            self.assertGreaterEqual(after.get(unit, 0) - before[unit], 6,
                                    (unit, before[unit], after.get(unit)))
        self.assertIn("data id 1: round failed", err)
        # The silent unit's wait ends at the stop and its port closes its
        # connection at once; the rest of the run is taken down without
        # waiting out a reply timeout.
        self.assertIsNotNone(closed_after, "the silent unit's connection was never closed")
        self.assertLess(closed_after, 0.5)
        self.assertLess(exited_after, 3.5)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode()


def wait_for_rounds(web, units, seconds=60):
    """Rounds completed (as rounds_completed) once every unit in `units` has
    made one, or None after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            counts = rounds_completed(web)
        except OSError:
            counts = {}
        if all(counts.get(unit, 0) > 0 for unit in units):
            return counts
        time.sleep(0.2)
    return None


def wait_closed(connections, since, seconds):
    """Seconds from `since` until every connection in `connections` was
    closed by its peer, or None after `seconds`."""
    left = list(connections)
    closed_at = None
    deadline = since + seconds
    while left and time.monotonic() < deadline:
        readable, _, _ = select.select(left, [], [], 0.01)
        for connection in readable:
            try:
                data = connection.recv(4096)
            except OSError:
                data = b""
            if not data:
                left.remove(connection)
                closed_at = time.monotonic()
    return None if left or closed_at is None else closed_at - since


class OpenFileLimit(unittest.TestCase):
    def test_a_hard_limit_below_the_site_is_said_in_one_line_at_start(self):
        def hard_limit_150():
            resource.setrlimit(resource.RLIMIT_NOFILE, (150, 150))

        with tempfile.TemporaryDirectory() as d:
            # Unreachable units: a counted run ends at their first failure.
            site = write_site(d, [{"tcp": "127.0.0.1:1"} for _ in range(300)], 1.0)
            result = subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--config", site, "--rounds",
                                     "1", "--no-history", "--quiet"], capture_output=True,
                                    timeout=60, stdin=subprocess.DEVNULL,
                                    preexec_fn=hard_limit_150)
        lines = [l for l in result.stderr.decode().splitlines() if "hard limit" in l]
        self.assertEqual(len(lines), 1, result.stderr.decode()[-2000:])
        self.assertIn("open files", lines[0])
        self.assertIn("150", lines[0])
        self.assertTrue(lines[0].startswith("vedahost: "), lines[0])


if __name__ == "__main__":
    unittest.main()
