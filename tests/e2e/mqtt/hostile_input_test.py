"""Hostile and careless input against vedahost: command payloads on a real
Mosquitto broker's <unit>/set topic, --control on the command line, controls
and JSON files of a site, a flood of valid commands and very large ones.

Whatever comes in, vedahost keeps running, refuses what it cannot take with
a reason, keeps its rounds at their interval and keeps no more memory.
"""
import json
import os
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as mqtt

from vedatest.broker import READER_PASSWORD
from vedatest.mqtt import UNIT, MqttCase, Reader
from vedatest.net import wait_until
from vedatest.programs import run_vedahost
from vedatest.web import rounds_completed, web_address

DEEP = "[" * 1001 + "]" * 1001
SET_POINT = '{"signal_id":"150800310010","SetValue":24.5}'
MB = 1024 * 1024


def sanitized(pid):
    """True when the process runs under a sanitizer, whose allocator keeps
    freed memory in quarantine."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line or "libtsan" in line for line in f)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for " + str(pid))


class TimedReader(Reader):
    """A Reader that also notes when each message came."""

    def __init__(self, port):
        self.timed = []
        super().__init__(port)

    def _on_message(self, client, userdata, message):
        super()._on_message(client, userdata, message)
        with self.lock:
            self.timed.append((time.monotonic(), message.topic, message.payload))

    def times(self, topic):
        with self.lock:
            return [(t, p) for t, top, p in self.timed if top == topic]


# What is sent on <unit>/set, and what the refusal's reason must say. Every
# one is refused with status 3; none may stop the run.
PAYLOADS = [
    ("a JSON array 1,001 deep as the command", '{"code":310,"input":' + DEEP + "}",
     "neither a JSON object nor CODE INPUT"),
    ("an array 1,001 deep inside a set-point",
     '{"code":310,"input":{"signal_id":"150800310010","SetValue":24.5,"x":' + DEEP + "}}",
     "neither a JSON object nor CODE INPUT"),
    ("CODE INPUT with an array 1,001 deep", "310 " + DEEP, "is not a JSON object"),
    ("a command of 4,097 bytes", "310 " + SET_POINT + " " * (4097 - 4 - len(SET_POINT)),
     "more than the 4096"),
    ("a command padded to 10 MB", "310 " + SET_POINT + " " * (10 * MB), "more than the 4096"),
    ("a NUL byte after the command",
     b'{"code":310,"input":' + SET_POINT.encode() + b"}\x00", "NUL"),
    ("a NUL escaped inside the input", '{"code":320,"input":"140800280010\\u0000"}', "NUL"),
    ("a byte that is not UTF-8",
     b'310 {"signal_id":"150800310010","SetValue":24.5,"n":"\xff"}', "not UTF-8"),
    ("an overlong UTF-8 form", b'310 {"signal_id":"150800310010","SetValue":24.5,"n":"\xc0\xaf"}',
     "not UTF-8"),
    ("a register address in hex", "206 0xDB6,1", "not a list of register values"),
    ("a register list in hex", '{"code":206,"input":[0xDB6,1]}',
     "neither a JSON object nor CODE INPUT"),
    ("a set-point text in hex", '310 {"signal_id":"150800310010","SetValue":"0x18"}',
     "plain decimal"),
    ("a set-point text with a leading space",
     '310 {"signal_id":"150800310010","SetValue":" 24.5"}', "plain decimal"),
    ("a set-point text with an exponent", '310 {"signal_id":"150800310010","SetValue":"2.45e1"}',
     "plain decimal"),
    ("a register value with a space", "206 3510, 1", "not a list of register values"),
    ("a register value with a sign", "206 3510,+1", "not a list of register values"),
    ("a code written 310.0", '{"code":310.0,"input":' + SET_POINT + "}", "whole-number"),
    ("a register written 1.0", '{"code":206,"input":[3510,1.0]}', "not 0-65535"),
]


class MqttPayloads(MqttCase):
    def test_each_bad_payload_is_refused_with_a_reason_and_polling_goes_on(self):
        host = self.host("--mqtt-commands", "--mqtt-document-interval", "0", history=False)
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        for what, payload, reason in PAYLOADS:
            with self.subTest(what):
                before = len(self.reader.on(UNIT + "/result"))
                self.reader.publish(UNIT + "/set", payload)
                self.wait_for(lambda: len(self.reader.on(UNIT + "/result")) > before or
                              host.process.poll() is not None, "the refusal", host, timeout=10)
                self.assertIsNone(host.process.poll(), "vedahost ended:\n" + host.stderr())
                result = json.loads(self.reader.last(UNIT + "/result"))
                self.assertEqual((result["status"], result["result"]), (3, -1), result)
                self.assertIn(reason, result["reason"])
                # A refusal names a long input by its size, never whole.
                self.assertLess(len(result["reason"]), 400)
        # Rounds went on, and a valid command, even at the size limit, still runs.
        documents = len(self.reader.on(UNIT + "/document"))
        padded = '{"code":310,"input":{"signal_id":"150800310010","SetValue":26.5},"id":"ok"}'
        padded += " " * (4096 - len(padded))
        before = len(self.reader.on(UNIT + "/result"))
        self.reader.publish(UNIT + "/set", padded)
        self.wait_for(lambda: len(self.reader.on(UNIT + "/result")) > before, "the result", host)
        self.assertEqual(json.loads(self.reader.last(UNIT + "/result")),
                         {"control": 310, "result": 0, "status": 1, "unit": 1, "id": "ok"})
        self.wait_for(lambda: len(self.reader.on(UNIT + "/document")) > documents + 2,
                      "more documents", host)


class CommandLoad(MqttCase):
    def setUp(self):
        super().setUp()
        # Timestamps for every message, in place of the plain reader.
        self.reader.close()
        self.reader = TimedReader(self.broker.port)
        self.addCleanup(self.reader.close)
        wait_until(lambda: self.reader.client.is_connected(), what="the reader to connect")

    def sender(self):
        client = mqtt.Client(client_id="test-flood")
        client.username_pw_set("reader", READER_PASSWORD)
        client.max_queued_messages_set(0)
        client.max_inflight_messages_set(1000)
        client.connect("127.0.0.1", self.broker.port, keepalive=30)
        client.loop_start()
        self.addCleanup(client.disconnect)
        self.addCleanup(client.loop_stop)
        return client

    def test_a_flood_of_commands_neither_starves_rounds_nor_runs_late(self):
        host = self.host("--mqtt-commands", "--mqtt-document-interval", "0",
                         "--web", "127.0.0.1:0", history=False)
        web = web_address(lambda: host.stdout() + host.stderr())
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        rounds = []
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    n = rounds_completed(web).get(1)
                except OSError:
                    n = None
                if n is not None:
                    rounds.append((time.monotonic(), n))
                time.sleep(0.2)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        self.addCleanup(sampler.join)
        self.addCleanup(sampling.set)
        self.wait_for(lambda: rounds, "rounds on /metrics", host)
        client = self.sender()
        sent = {}
        flood_start = time.monotonic()
        infos = []
        for i in range(10000):
            value = 20 + (i % 100) / 10
            payload = json.dumps({"code": 310, "id": i, "input": {
                "signal_id": "150800310010", "SetValue": value}})
            sent[i] = time.monotonic()
            infos.append(client.publish(UNIT + "/set", payload, qos=1))
        for info in infos:
            info.wait_for_publish(timeout=60)
        flood_sent = time.monotonic()
        # Every command the broker delivered ends, one way or the other.
        def settled():
            results = self.reader.times(UNIT + "/result")
            return results and time.monotonic() - results[-1][0] > 3
        self.wait_for(settled, "the results to stop coming", host, timeout=120)
        flood_end = time.monotonic()
        sampling.set()
        results = [(t, json.loads(p)) for t, p in self.reader.times(UNIT + "/result")]
        refused_full = [r for _, r in results if "queue is full" in r.get("reason", "")]
        acknowledged = [(t, r) for t, r in results if r["status"] == 1]
        self.assertGreater(len(refused_full), 0)
        self.assertGreater(len(acknowledged), 0)
        for r in refused_full:
            self.assertEqual((r["status"], r["result"]), (3, -1))
        # Nothing ran late: a command that ran did so within the queue's age
        # limit (30 s) of being sent, with a second for the result to come.
        lateness = max(t - sent[r["id"]] for t, r in acknowledged)
        self.assertLess(lateness, 31, lateness)
        # Rounds kept their interval (0.5 s) meanwhile. They are counted from
        # /metrics, answered by the web threads: documents go out from the
        # MQTT thread, which the flood keeps busy, so a gap between two
        # documents says when that thread got to the board, not whether the
        # unit was polled. Any two samples 2.5 s apart (five intervals) must
        # show a round between them, however late the sampler woke.
        samples = [(t, n) for t, n in rounds if flood_start <= t <= flood_end]
        self.assertGreater(samples[-1][1] - samples[0][1],
                           (samples[-1][0] - samples[0][0]) / 0.5 * 0.5, samples)
        stalls = [(b[0] - a[0], a[1]) for i, a in enumerate(samples)
                  for b in samples[i + 1:] if b[0] - a[0] >= 2.5 and b[1] == a[1]]
        self.assertEqual(stalls, [])
        documents = [t for t, _ in self.reader.times(UNIT + "/document")
                     if flood_start <= t <= flood_end]
        gaps = [b - a for a, b in zip(documents, documents[1:])]
        self.assertGreater(len(documents), 0)
        self.assertNotIn(b"offline", [p for _, p in self.reader.times(UNIT + "/status")])
        print(f"\nflood: {len(results)} results in {flood_end - flood_start:.1f} s "
              f"(sent in {flood_sent - flood_start:.1f} s), {len(acknowledged)} ran, "
              f"{len(refused_full)} refused as the queue was full, latest ran "
              f"{lateness:.1f} s after it was sent; {samples[-1][1] - samples[0][1]} rounds in "
              f"{samples[-1][0] - samples[0][0]:.1f} s; {len(documents)} documents, the longest "
              f"gap between two as received {max(gaps, default=0):.2f} s", flush=True)
        # A later command runs, and nothing queued earlier undoes it.
        client.publish(UNIT + "/set", json.dumps({"code": 310, "id": "after", "input": {
            "signal_id": "150800310010", "SetValue": 26.5}}), qos=1).wait_for_publish(10)
        self.wait_for(lambda: json.loads(self.reader.last(UNIT + "/result")).get("id") == "after",
                      "the later command's result", host)
        self.assertEqual(json.loads(self.reader.last(UNIT + "/result"))["status"], 1)
        self.wait_for(lambda: json.loads(self.reader.last(UNIT + "/document"))["document"]
                      ["回风温度设定值"] == 26.5, "the later set-point in a document", host)
        time.sleep(2)
        self.assertEqual(json.loads(self.reader.last(UNIT + "/document"))["document"]
                         ["回风温度设定值"], 26.5)

    def test_forty_commands_of_ten_megabytes_are_not_kept(self):
        host = self.host("--mqtt-commands", history=False)
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        time.sleep(1)
        before = rss_kib(host.process.pid)
        client = self.sender()
        payload = "310 " + SET_POINT + " " * (10 * MB)
        for _ in range(40):
            client.publish(UNIT + "/set", payload, qos=1).wait_for_publish(30)
        self.wait_for(lambda: len(self.reader.on(UNIT + "/result")) >= 40, "40 refusals", host,
                      timeout=60)
        after = rss_kib(host.process.pid)
        for payload in self.reader.on(UNIT + "/result"):
            self.assertIn("more than the 4096", json.loads(payload)["reason"])
        print(f"\nRSS {before / 1024:.1f} MiB before 40 commands of 10 MiB, "
              f"{after / 1024:.1f} MiB after", flush=True)
        # Each is refused at once and freed: far less than one of them stays.
        if not sanitized(host.process.pid):
            self.assertLess(after - before, 8 * 1024, (before, after))


def run_host(*args, timeout=30):
    return run_vedahost(*args, timeout=timeout)


# --control CODE INPUT that cannot be a command: a usage error naming why,
# before any unit is tried (the address below is never contacted).
CONTROLS = [
    # (an input starting with "[" the option parser takes for its own syntax)
    ("an object holding an array 1,001 deep", "310", '{"x":' + DEEP + "}", "is not a JSON object"),
    ("a set-point with a member 1,001 deep", "310",
     '{"signal_id":"150800310010","SetValue":24.5,"x":' + DEEP + "}", "is not a JSON object"),
    ("an on/off object 1,001 deep", "320", '{"signal_id":' + DEEP + "}", "neither a signal id"),
    ("an input of 100 KB", "310", SET_POINT + " " * 100000, "more than the 4096"),
    ("a byte that is not UTF-8", "310", b'{"signal_id":"150800310010","SetValue":"\xff"}',
     "not UTF-8"),
    ("a register address in hex", "206", "0xDB6,1", "not a list of register values"),
    ("a register value with a space", "206", "3510, 1", "not a list of register values"),
    ("a set-point text in hex", "310", '{"signal_id":"150800310010","SetValue":"0x18"}',
     "plain decimal"),
    ("a set-point text with a trailing space", "310",
     '{"signal_id":"150800310010","SetValue":"24.5 "}', "plain decimal"),
]


class CommandLine(unittest.TestCase):
    def test_each_bad_control_is_a_usage_error_with_one_line(self):
        for what, code, text, reason in CONTROLS:
            with self.subTest(what):
                done = run_host("--tcp", "127.0.0.1:1", "--control", code, text)
                err = done.stderr.decode(errors="replace")
                self.assertEqual(done.returncode, 2, err[:500])
                lines = [l for l in err.splitlines() if l.startswith("vedahost: ")]
                self.assertEqual(len(lines), 1, err[:500])
                self.assertTrue(lines[0].startswith(f"vedahost: --control {code}: "), lines[0][:200])
                self.assertIn(reason, lines[0])
                self.assertLess(len(lines[0]), 400)

    def test_bad_site_controls_and_json_files_refuse_the_start_with_one_line(self):
        with tempfile.TemporaryDirectory() as d:
            deep_file = os.path.join(d, "deep.json")
            with open(deep_file, "w") as f:
                f.write('{"appSetting":' + DEEP + "}")
            cases = [
                ("a control 1,001 deep", {"controls": [[310, DEEP]]}, "is not a JSON object"),
                ("a control padded to 10 MB", {"controls": [[310, SET_POINT + " " * (10 * MB)]]},
                 "more than the 4096"),
                ("a control with a NUL", {"controls": [[320, "140800280010\u0000"]]}, "NUL"),
                ("a settings file 1,001 deep", {"settings": "deep.json"},
                 f"settings file {deep_file} nests deeper than 64 levels"),
            ]
            site = os.path.join(d, "site.json")
            for what, extra, reason in cases:
                with self.subTest(what):
                    with open(site, "w") as f:
                        json.dump({"units": [dict({"data_id": 1, "tcp": "127.0.0.1:1"}, **extra)]},
                                  f)
                    done = run_host("--config", site, "--no-history")
                    err = done.stderr.decode(errors="replace")
                    self.assertGreater(done.returncode, 0, err[:500])
                    # (the plug-in's own lines go to standard error too)
                    lines = [l for l in err.splitlines() if l.startswith("vedahost: ")]
                    self.assertEqual(len(lines), 1, err[:500])
                    self.assertIn(reason, lines[0])
                    self.assertLess(len(lines[0]), 400)
            with self.subTest("a site file 1,001 deep"):
                with open(site, "w") as f:
                    f.write('{"units":' + DEEP + "}")
                done = run_host("--config", site, "--no-history")
                self.assertGreater(done.returncode, 0)
                self.assertEqual(done.stderr.decode().splitlines(),
                                 [f"vedahost: site file {site} nests deeper than 64 levels"])
            with self.subTest("a site file that is not JSON keeps its message"):
                with open(site, "w") as f:
                    f.write('{"units": [1 2]}')
                done = run_host("--config", site, "--no-history")
                self.assertEqual(done.stderr.decode().splitlines(),
                                 [f"vedahost: site file {site} is not valid JSON: Line 1, "
                                  "Column 14: Missing ',' or ']' in array declaration"])


if __name__ == "__main__":
    unittest.main()
