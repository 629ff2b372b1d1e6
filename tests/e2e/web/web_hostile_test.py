"""vedahost --web --simulate against hostile clients over real loopback sockets:
slow and idle connections held while a normal client asks for the overview, a
100 MB chunked POST, requests the server must refuse with a 4xx and a JSON
reason, and the token file's warning and trimming."""
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from vedatest.programs import PLUGIN, VEDAHOST
from vedatest.streams import LineQueue

TOKEN = "t0ken-for-the-hostile-test"
# A request must arrive whole within this time (the server's fixed limit).
RECEIVE_TIME = 10
IDLE = 1000
SLOW = 50
# Connections the server takes from one address; the test spreads its own.
PER_ADDRESS = 25


def rss_kib(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def connect(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def read_answer(sock, timeout=5):
    """Whatever arrives until the server closes or `timeout` passes."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0


class WebHostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Room for the held connections, here and in vedahost (which inherits it).
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 4096
        if hard != resource.RLIM_INFINITY and hard < want:
            raise unittest.SkipTest(f"the hard limit of open files ({hard}) is below {want}")
        if soft != resource.RLIM_INFINITY and soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        cls.dir = tempfile.mkdtemp(prefix="vedahost_hostile_")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.token_file = os.path.join(cls.dir, "token")
        with open(cls.token_file, "w") as f:
            f.write("  " + TOKEN + " \t\n")
        os.chmod(cls.token_file, 0o644)
        cls.host = subprocess.Popen(
            [VEDAHOST, "--plugin", PLUGIN, "--simulate", "--no-history", "--interval", "1",
             "--web", "127.0.0.1:0", "--web-token", cls.token_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=cls.dir)
        cls.addClassCleanup(cls._stop, cls.host)
        cls.host_lines = LineQueue(cls.host.stdout)
        cls.host_errors = LineQueue(cls.host.stderr)
        line = cls.host_lines.wait_for("vedahost: web page at ")
        cls.url = line.split(" at ", 1)[1].split(" ", 1)[0].rstrip("/")
        cls.port = int(cls.url.rsplit(":", 1)[1])

    @staticmethod
    def _stop(process):
        if process.poll() is not None:
            return
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def overview_seconds(self):
        start = time.monotonic()
        with urllib.request.urlopen(self.url + "/", timeout=5) as response:
            self.assertEqual(response.status, 200)
            self.assertIn(b"<html", response.read())
        return time.monotonic() - start

    def raw(self, request, source="127.0.0.1"):
        s = connect(self.port, source)
        try:
            s.sendall(request)
            answer = read_answer(s)
        finally:
            s.close()
        head, _, body = answer.partition(b"\r\n\r\n")
        return status_of(answer), head, body

    def test_the_token_file_is_trimmed_and_warned_about(self):
        # The warning came before the page's line, which setUpClass waited for.
        lines = []
        while not self.host_errors.lines.empty():
            lines.append(self.host_errors.lines.get())
        self.assertIn(f"vedahost: web: other users can read the token file {self.token_file} "
                      "(chmod 600 it)\n", lines)
        host = "127.0.0.1:%d" % self.port

        def command(body):
            return ("POST /api/units/1/control HTTP/1.1\r\nHost: %s\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: %d\r\n\r\n%s" % (host, len(body), body)).encode()
        status, _, body = self.raw(command("action=&token=" + TOKEN))
        # Past the token: the action is what is refused.
        self.assertEqual(status, 400, body)
        self.assertIn("unknown action", json.loads(body)["error"])
        status, _, body = self.raw(command("action=&token=%20" + TOKEN))
        self.assertEqual(status, 403, body)

    def test_refusals_are_4xx_with_a_json_reason(self):
        host = b"127.0.0.1:%d" % self.port
        deep = b"[" * 1001 + b"]" * 1001

        def req(method, target, extra=b"", body=b"", host=host):
            return (method + b" " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\n" + extra +
                    b"Content-Length: %d\r\n\r\n" % len(body) + body)
        cases = [
            ("unit=abc", req(b"GET", b"/api/alarms?unit=abc"), 400),
            ("unit=1x", req(b"GET", b"/api/alarms?unit=1x"), 400),
            ("unit=0x18", req(b"GET", b"/api/alarms?unit=0x18"), 400),
            ("deep JSON without a token",
             req(b"POST", b"/api/units/1/control", b"Content-Type: application/json\r\n", deep),
             400),
            ("set-point 0x18",
             req(b"POST", b"/api/units/1/control",
                 b"Content-Type: application/x-www-form-urlencoded\r\n",
                 b"action=return_air_temperature&value=0x18&token=" + TOKEN.encode()), 400),
            ("set-point ' 24.5'",
             req(b"POST", b"/api/units/1/control", b"Content-Type: application/json\r\n",
                 b'{"action":"return_air_temperature","value":" 24.5","token":"%s"}'
                 % TOKEN.encode()), 400),
            ("Host 127.0.0.1.evil.example",
             req(b"GET", b"/metrics", host=b"127.0.0.1.evil.example"), 421),
            ("Host [::1].evil.example", req(b"GET", b"/api/units", host=b"[::1].evil.example"),
             421),
            ("Host localhost.evil", req(b"GET", b"/", host=b"localhost.evil"), 421),
            ("DELETE /api/units", req(b"DELETE", b"/api/units"), 405),
            ("GET control", req(b"GET", b"/api/units/1/control"), 405),
            ("NUL in the head", req(b"GET", b"/api/units", b"X-A: \x00\r\n"), 400),
            ("non-UTF-8 path", req(b"GET", b"/api/\xff\xfe"), 404),
        ]
        for what, request, expected in cases:
            with self.subTest(what):
                status, head, body = self.raw(request)
                self.assertEqual(status, expected, body)
                self.assertIn(b"Content-Type: application/json", head)
                self.assertIsInstance(json.loads(body.decode("utf-8"))["error"], str)
        # Exactly the page's own origin commands: a name that begins like it does not.
        origin = b"http://" + host + b".evil.example"
        status, _, body = self.raw(req(
            b"POST", b"/api/units/1/control",
            b"Origin: " + origin + b"\r\nContent-Type: application/x-www-form-urlencoded\r\n",
            b"action=on&token=" + TOKEN.encode()))
        self.assertEqual(status, 403, body)
        self.assertIn("origin", json.loads(body)["error"])

    def test_a_chunked_body_is_refused_as_it_arrives(self):
        time.sleep(1)  # a round or two, so the figure before is settled
        rss_before, peak_before = rss_kib(self.host.pid)
        s = connect(self.port, "127.0.0.1")
        s.settimeout(5)
        s.sendall(b"POST /api/units/1/control HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                  % self.port)
        # 100 MB in chunks of 8 KB, each within the 16 KB limit.
        chunk = b"2000\r\n" + b"[" * 0x2000 + b"\r\n"
        sent = 0
        answer = b""
        try:
            while sent < 100 * 1024 * 1024:
                s.sendall(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
        answer = read_answer(s, timeout=2)
        s.close()
        rss_after, peak_after = rss_kib(self.host.pid)
        print(f"\nchunked POST: {sent / 1e6:.1f} MB sent before the server stopped reading; "
              f"VmRSS {rss_before} -> {rss_after} KiB, VmHWM {peak_before} -> {peak_after} KiB")
        self.assertLess(sent, 20 * 1024 * 1024)
        if answer:
            self.assertEqual(status_of(answer), 413, answer[:200])
        self.assertLess(peak_after - peak_before, 16 * 1024)
        self.assertLess(self.overview_seconds(), 1)

    def test_the_overview_is_answered_while_idle_and_slow_clients_are_held(self):
        idle = []
        slow = []
        try:
            # Idle clients from 40 loopback addresses, slow ones from 50 more.
            for i in range(IDLE):
                idle.append(connect(self.port, "127.0.2.%d" % (1 + i // PER_ADDRESS)))
            for i in range(SLOW):
                s = connect(self.port, "127.0.3.%d" % (1 + i))
                s.sendall(b"G")
                slow.append(s)
            started = time.monotonic()
            head = b"ET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: " + b"a" * 100
            times = []
            drip = 0
            # One header byte every 3 s from each slow client; the overview in between.
            while time.monotonic() - started < RECEIVE_TIME - 3:
                for s in slow:
                    s.sendall(head[drip:drip + 1])
                drip += 1
                for _ in range(3):
                    times.append(self.overview_seconds())
                    time.sleep(0.9)
            print(f"\noverview with {len(idle)} idle and {len(slow)} slow connections held: "
                  f"median {statistics.median(times) * 1000:.1f} ms, "
                  f"slowest {max(times) * 1000:.1f} ms of {len(times)}")
            self.assertLess(max(times), 1.0)
            # The slow clients are cut off once their time is up, whatever they still send.
            for s in slow:
                s.setblocking(False)
            cut = set()
            deadline = started + RECEIVE_TIME + 5
            while len(cut) < len(slow) and time.monotonic() < deadline:
                for n, s in enumerate(slow):
                    if n in cut:
                        continue
                    try:
                        if s.recv(4096):
                            cut.add(n)
                        else:
                            cut.add(n)
                    except BlockingIOError:
                        try:
                            s.send(head[drip:drip + 1])
                        except OSError:
                            cut.add(n)
                    except OSError:
                        cut.add(n)
                time.sleep(0.5)
            self.assertEqual(len(cut), len(slow))
            # The idle ones were held to the same limit, not dropped before it.
            answer = read_answer(idle[0], timeout=5)
            self.assertEqual(status_of(answer), 408, answer[:200])
            self.assertLess(self.overview_seconds(), 1)
        finally:
            for s in idle + slow:
                s.close()


if __name__ == "__main__":
    unittest.main()
