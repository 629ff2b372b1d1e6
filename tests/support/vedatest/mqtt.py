"""vedahost publishing to a broker, and a reader of what arrives there."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import unittest

import paho.mqtt.client as mqtt

from vedatest.broker import READER_PASSWORD, SITE_PASSWORD, Broker
from vedatest.net import wait_until
from vedatest.programs import PLUGIN, VEDAHOST
from vedatest.simulator import Simulator

SITE = "plant7"
PREFIX = "vedadud/" + SITE
UNIT = PREFIX + "/1"
# Bit 8017 of the indoor unit: "电源过欠压故障", reported under the one id of
# mode 0.
ALARM_COIL = "8017"
ALARM_NAME = "电源过欠压故障"


class Reader:
    """A paho subscriber to `topics` (vedadud/#), by default with a session
    that survives the broker's restarts; keeps every message it gets with
    its retain flag."""

    def __init__(self, port, topics=("vedadud/#",), client_id="test-reader",
                 clean_session=False):
        self.messages = []
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id=client_id, clean_session=clean_session)
        self.client.username_pw_set("reader", READER_PASSWORD)
        self.client.reconnect_delay_set(0.2, 1)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe([(t, 1) for t in topics])
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port, keepalive=10)
        self.client.loop_start()

    def _on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload, message.retain))

    def on(self, topic):
        with self.lock:
            return [payload for t, payload, _ in self.messages if t == topic]

    def last(self, topic):
        payloads = self.on(topic)
        return payloads[-1] if payloads else None

    def events(self):
        return [json.loads(p) for p in self.on(UNIT + "/alarms")]

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=1).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def Unit(time_scale="0.001"):
    """vedasim with its fault commands on standard input; unit time nearly
    stands still, so every round gives the same document (unless a faster
    `time_scale` lets its measurements drift)."""
    return Simulator("--tcp", "127.0.0.1:0", "--time-scale", time_scale, commands=True)


class Host:
    """vedahost polling `unit` twice a second and publishing to `broker`."""

    def __init__(self, folder, unit, broker, *extra, password=SITE_PASSWORD, history=True,
                 url=None, history_path=None, interval="0.5"):
        self.folder = folder
        pw = os.path.join(folder, "site.pw")
        with open(pw, "w") as f:
            f.write("site:" + password + "\n")
        os.chmod(pw, 0o600)
        settings = os.path.join(folder, "settings.json")
        with open(settings, "w") as f:
            json.dump({"appSetting": {"b_mode": 0}}, f)
        self.history = history_path or os.path.join(folder, "history.sqlite")
        self.args = [VEDAHOST, "--plugin", PLUGIN, "--tcp", unit.address, "--settings", settings,
                     "--interval", interval, "--mqtt", url or f"mqtt://127.0.0.1:{broker.port}",
                     "--mqtt-site", SITE, "--mqtt-password-file", pw,
                     *(["--history", self.history] if history else ["--no-history"]), *extra]
        self.process = None

    def start(self):
        self.err = open(os.path.join(self.folder, "host.err"), "ab")
        self.out = open(os.path.join(self.folder, "host.out"), "ab")
        self.process = subprocess.Popen(self.args, stdout=self.out, stderr=self.err,
                                        stdin=subprocess.DEVNULL, cwd=self.folder)
        return self

    def stop(self):
        """Stops vedahost with Ctrl-C; a clean stop exits 0 (a sanitizer's
        report would not)."""
        status = None
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                status = self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.err.close()
            self.out.close()
        self.process = None
        if status is not None and status != 0:
            raise AssertionError(f"vedahost exited with {status}:\n" + self.stderr())

    def stderr(self):
        with open(os.path.join(self.folder, "host.err"), "rb") as f:
            return f.read().decode()

    def stdout(self):
        with open(os.path.join(self.folder, "host.out"), "rb") as f:
            return f.read().decode()

    def stored_events(self):
        """How many alarm events the history file holds."""
        with sqlite3.connect(self.history, timeout=10) as db:
            return db.execute("SELECT count(*) FROM alarm_events").fetchone()[0]


class MqttCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vedahost-mqtt-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.broker = Broker(self.folder)
        self.broker.start()
        self.addCleanup(self.broker.stop)
        self.unit = Unit().__enter__()
        self.addCleanup(self.unit.__exit__, None, None, None)
        self.reader = Reader(self.broker.port)
        self.addCleanup(self.reader.close)
        wait_until(lambda: self.reader.client.is_connected(), what="the reader to connect")

    def host(self, *extra, **kwargs):
        host = Host(self.folder, self.unit, self.broker, *extra, **kwargs).start()
        self.addCleanup(host.stop)
        return host

    def wait_for(self, predicate, what, host=None, timeout=20.0):
        try:
            return wait_until(predicate, timeout, what)
        except AssertionError:
            raise AssertionError("timed out waiting for " + what +
                                 ("\nvedahost said:\n" + host.stderr() if host else ""))
