"""vedahost --mqtt against a real Mosquitto broker, watched with paho-mqtt.

The broker runs on a free loopback port with a password file and an ACL:
vedahost logs in as "site", the test's subscriber as "reader". vedasim is the
unit; its fault commands (on standard input) raise and clear alarms.
"""
import errno
import json
import os
import re
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as mqtt

from vedatest.broker import READER_PASSWORD, SiteBroker
from vedatest.mqtt import ALARM_COIL, ALARM_NAME, PREFIX, UNIT, Host, MqttCase, Unit
from vedatest.net import free_port, wait_until
from vedatest.programs import PLUGIN, VEDAHOST


class Publishing(MqttCase):
    def test_document_arrives_in_utf8_and_matches_the_export(self):
        host = self.host("--print-document", "--mqtt-document-interval", "0")
        self.wait_for(lambda: len(self.reader.on(UNIT + "/document")) >= 3, "documents", host)
        host.stop()
        payload = self.reader.last(UNIT + "/document")
        # Real UTF-8, no \u escapes.
        self.assertIn("回风平均温度".encode(), payload)
        self.assertNotIn(b"\\u", payload)
        message = json.loads(payload.decode("utf-8"))
        self.assertEqual(message["data_id"], 1)
        self.assertGreater(message["completed_at"], 0)
        printed = [json.loads(line) for line in host.stdout().splitlines() if line.startswith("{")]
        self.assertGreaterEqual(len(printed), 3)
        # The export as it is; the document at each signal's precision.
        self.assertEqual(message["document"], shown(printed[-1]))
        self.assertEqual(message["document"]["回风温度设定值"], 24.0)
        self.assertIsNone(LONG_REAL.search(payload), payload)
        self.assertTrue(any(LONG_REAL.search(line.encode()) for line in host.stdout().splitlines()
                            if line.startswith("{")), "the export keeps its long reals")
        # The broker kept the last one for a newcomer.
        retained = subscribe_once(self.broker.port, UNIT + "/document")
        self.assertEqual(json.loads(retained)["document"], shown(printed[-1]))

    def test_documents_come_at_the_set_rate(self):
        # Rounds every 0.5 s, documents every 2 s: far fewer documents than rounds.
        host = self.host("--print-document", "--mqtt-document-interval", "2")
        self.wait_for(lambda: len(self.reader.on(UNIT + "/document")) >= 2, "documents", host)
        host.stop()
        rounds = sum(1 for line in host.stdout().splitlines() if line.startswith("{"))
        documents = len(self.reader.on(UNIT + "/document"))
        self.assertLessEqual(documents, rounds // 3 + 1, (documents, rounds))

    def test_alarm_raised_and_cleared_give_one_event_each(self):
        host = self.host()
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        self.assertEqual(self.reader.last(PREFIX + "/status"), b"online")
        self.assertEqual(json.loads(self.reader.last(UNIT + "/alarms/active")), [])
        self.unit.command(f"alarm {ALARM_COIL} on")
        self.wait_for(lambda: len(self.reader.events()) >= 1, "the raised event", host)
        active = self.wait_for(lambda: json.loads(self.reader.last(UNIT + "/alarms/active")),
                               "the active list", host)
        self.assertEqual([a["name"] for a in active], [ALARM_NAME])
        self.unit.command(f"alarm {ALARM_COIL} off")
        self.wait_for(lambda: len(self.reader.events()) >= 2, "the cleared event", host)
        self.wait_for(lambda: json.loads(self.reader.last(UNIT + "/alarms/active")) == [],
                      "an empty active list", host)
        # A few more rounds: still one event each.
        documents = len(self.reader.on(UNIT + "/document"))
        self.wait_for(lambda: host.stored_events() >= 2, "the stored events", host)
        time.sleep(1.5)
        host.stop()
        events = self.reader.events()
        self.assertEqual([(e["event"], e["name"], e["data_id"]) for e in events],
                         [("raised", ALARM_NAME, 1), ("cleared", ALARM_NAME, 1)])
        self.assertLessEqual(events[0]["at"], events[1]["at"])
        self.assertTrue(events[0]["time"].endswith("Z"))
        self.assertGreaterEqual(documents, 1)
        # A newcomer gets the active list (retained), and no event (not retained):
        # the broker sends retained messages in the order of the subscriptions.
        retained = subscribe_retained(self.broker.port, [UNIT + "/alarms", UNIT + "/alarms/active"])
        self.assertEqual(list(retained), [UNIT + "/alarms/active"])
        self.assertEqual(json.loads(retained[UNIT + "/alarms/active"]), [])

    def test_killed_host_reads_offline_through_the_last_will(self):
        host = self.host()
        self.wait_for(lambda: self.reader.last(PREFIX + "/status") == b"online", "online", host)
        host.process.kill()
        self.wait_for(lambda: self.reader.last(PREFIX + "/status") == b"offline",
                      "the last will", host)
        self.assertEqual(subscribe_once(self.broker.port, PREFIX + "/status"), b"offline")

    def test_clean_stop_marks_the_process_and_the_unit_offline(self):
        host = self.host()
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        host.stop()
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"offline", "unit offline")
        self.assertEqual(self.reader.last(PREFIX + "/status"), b"offline")

    def test_unit_status_follows_its_communication_alarm(self):
        host = self.host("--comm-alarm-after", "1", "--timeout-ms", "200", "--retries", "0")
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        self.unit.command("silent on")
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"offline",
                      "the unit offline", host)
        # The process itself is still there.
        self.assertEqual(self.reader.last(PREFIX + "/status"), b"online")
        self.unit.command("silent off")
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online",
                      "the unit back online", host)
        self.assertEqual(self.reader.on(UNIT + "/status"), [b"online", b"offline", b"online"])
        # The runner's own alarm came and went as events too.
        events = self.wait_for(lambda: [e for e in self.reader.events() if e["runner"]][1:] and
                               [e for e in self.reader.events() if e["runner"]],
                               "the communication alarm's events", host)
        self.assertEqual([(e["event"], e["alarm_id"]) for e in events],
                         [("raised", "vedahost.comm"), ("cleared", "vedahost.comm")])

    def test_wrong_password_is_refused_with_one_clear_line(self):
        host = self.host(password="not-the-password")
        self.wait_for(lambda: "refused" in host.stderr(), "the refusal", host)
        time.sleep(2)  # a few attempts with back-off
        host.stop()
        lines = [l for l in host.stderr().splitlines() if "mqtt" in l]
        refused = [l for l in lines if "refused" in l]
        self.assertEqual(len(refused), 1, lines)
        self.assertIn("not authorised", refused[0])
        self.assertIn("user site from", refused[0])
        self.assertNotIn("not-the-password", host.stderr())
        self.assertEqual(self.reader.on(UNIT + "/document"), [])


def make_certificates(folder):
    """A CA, a server certificate for 127.0.0.1 and a client certificate."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.pem")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    for name, extra in (("server", ["-extfile", "san.ext"]), ("client", [])):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
                "-keyout", f"{name}.key", "-out", f"{name}.csr")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-out", f"{name}.pem", *extra)


class Tls(MqttCase):
    def test_mqtts_with_a_ca_file_and_a_client_certificate(self):
        make_certificates(self.folder)
        tls_port = free_port()
        f = self.folder
        with open(self.broker.conf, "a") as conf:
            conf.write(f"listener {tls_port} 127.0.0.1\ncafile {f}/ca.pem\n"
                       f"certfile {f}/server.pem\nkeyfile {f}/server.key\n"
                       "require_certificate true\n")
        self.broker.stop()
        self.broker.start()
        wait_until(lambda: self.reader.client.is_connected(), what="the reader to reconnect")
        host = self.host("--mqtt-ca-file", f + "/ca.pem", "--mqtt-cert-file", f + "/client.pem",
                         "--mqtt-key-file", f + "/client.key", url=f"mqtts://127.0.0.1:{tls_port}")
        self.wait_for(lambda: self.reader.last(UNIT + "/document"), "a document over TLS", host)
        self.assertIn(f"connected to mqtts://127.0.0.1:{tls_port}", host.stderr())


def shown(document):
    """The document at each signal's own precision, as a person reads it: the
    numeric members are tenths values (one decimal) and whole values (none),
    so each is its real rounded to one decimal; the rest as exported."""
    return {k: round(v, 1) if isinstance(v, float) else v for k, v in document.items()}


# A real with more than one decimal: no value a person reads has one.
LONG_REAL = re.compile(rb"[:,\[]-?\d+\.\d{2,}")


def rebuild(messages, unit=UNIT):
    """A consumer of <U>/document and <U>/changes, as docs/FLEET.md shows it:
    the documents it holds after each message, and the sequence numbers at
    which it saw a gap (it then waits for the next full document)."""
    documents, gaps, current, seq, at = [], [], None, 0, 0
    for topic, payload, _ in messages:
        if topic not in (unit + "/document", unit + "/changes"):
            continue
        message = json.loads(payload)
        if message["seq"] <= seq and message["completed_at"] <= at:
            continue  # had already: sent again, or retained and read again
        if topic.endswith("/document"):
            current = message["document"]
        elif current is not None and message["seq"] == seq + 1:
            for path, value in message["set"]:
                target = current
                for key in path[:-1]:
                    target = target[key]
                target[path[-1]] = value
            for path in message.get("removed", []):
                target = current
                for key in path[:-1]:
                    target = target[key]
                del target[path[-1]]
        else:
            if current is not None:
                gaps.append(message["seq"])
            current = None
            continue
        seq, at = message["seq"], message["completed_at"]
        documents.append(json.dumps(current, sort_keys=True, ensure_ascii=False))
    return documents, gaps


class Changes(MqttCase):
    def assert_subsequence(self, rebuilt, printed):
        """Every rebuilt document is one the host printed, in the same order
        (the publisher may take two quick rounds as one)."""
        at = 0
        for i, document in enumerate(rebuilt):
            try:
                at = printed.index(document, at) + 1
            except ValueError:
                self.fail(f"rebuilt document {i} of {len(rebuilt)} is none the host printed "
                          f"from its round {at} on")

    def test_a_consumer_rebuilds_every_document_through_drift_an_alarm_and_a_broker_restart(self):
        unit = Unit("600").__enter__()
        self.addCleanup(unit.__exit__, None, None, None)
        host = Host(self.folder, unit, self.broker, "--print-document",
                    "--mqtt-changes-interval", "0", "--mqtt-document-interval", "3",
                    interval="0.25").start()
        self.addCleanup(host.stop)
        changes = lambda: self.reader.on(UNIT + "/changes")
        self.wait_for(lambda: len(changes()) >= 10, "changes", host)
        unit.command(f"alarm {ALARM_COIL} on")
        self.wait_for(lambda: len(self.reader.events()) >= 1, "the raised event", host)
        self.broker.stop()
        self.wait_for(lambda: "lost the broker" in host.stderr(), "the lost line", host)
        time.sleep(1)
        self.broker.start()
        self.wait_for(lambda: "is back" in host.stderr(), "the back line", host)
        before = len(changes())
        self.wait_for(lambda: len(changes()) >= before + 10, "changes after the restart", host)
        host.stop()
        printed = [json.dumps(shown(json.loads(line)), sort_keys=True, ensure_ascii=False)
                   for line in host.stdout().splitlines() if line.startswith("{")]
        with self.reader.lock:
            messages = list(self.reader.messages)
        rebuilt, gaps = rebuild(messages)
        self.assertEqual(gaps, [], [(t.rsplit("/", 1)[1], json.loads(p)["seq"], r)
                                    for t, p, r in messages
                                    if t in (UNIT + "/document", UNIT + "/changes")])
        self.assertGreaterEqual(len(rebuilt), 20)
        self.assert_subsequence(rebuilt, printed)
        # The unit drifted (changes carried values) and full documents came
        # between the changes; both carry values at their signals' precision.
        self.assertTrue(any(json.loads(p)["set"] for p in changes()))
        self.assertEqual([p for t, p, _ in messages if t in (UNIT + "/document", UNIT + "/changes")
                          and LONG_REAL.search(p)], [])
        self.assertGreaterEqual(len(self.reader.on(UNIT + "/document")), 3)
        # Live messages come in order (a retained document read again on the
        # reader's new subscription after the restart is an older one).
        seqs = [json.loads(p)["seq"] for t, p, retained in messages
                if t in (UNIT + "/document", UNIT + "/changes") and not retained]
        self.assertEqual(seqs, sorted(seqs))

        # A consumer that missed one change sees the gap, holds no document
        # until the next full one, and from there on rebuilds them again.
        ours = [i for i, (t, _, _) in enumerate(messages)
                if t in (UNIT + "/document", UNIT + "/changes")]
        index = next(i for i, j in zip(ours, ours[1:])
                     if messages[i][0] == messages[j][0] == UNIT + "/changes"
                     and any(messages[k][0] == UNIT + "/document" for k in ours if k > j))
        missed = json.loads(messages[index][1])["seq"]
        rebuilt_missing, gaps = rebuild(messages[:index] + messages[index + 1:])
        self.assertEqual(gaps, [missed + 1])
        self.assertLess(len(rebuilt_missing), len(rebuilt))
        self.assert_subsequence(rebuilt_missing, printed)


    def test_a_consumer_stays_exact_when_a_full_outbox_drops_changes(self):
        # 20 kB of outbox hold the last few messages of an outage of many rounds:
        # whether the oldest kept one is a change (a gap the consumer sees) or a
        # full document depends on the rounds; either way the consumer must hold
        # no wrong document and be in step again after the outage.
        unit = Unit("600").__enter__()
        self.addCleanup(unit.__exit__, None, None, None)
        host = Host(self.folder, unit, self.broker, "--print-document",
                    "--mqtt-changes-interval", "0", "--mqtt-outbox-mb", "0.02",
                    interval="0.25").start()
        self.addCleanup(host.stop)
        changes = lambda: self.reader.on(UNIT + "/changes")
        self.wait_for(lambda: len(changes()) >= 4, "changes", host)
        self.broker.stop()
        self.wait_for(lambda: "lost the broker" in host.stderr(), "the lost line", host)
        self.wait_for(lambda: "dropping the oldest documents" in host.stderr(),
                      "documents dropped from the outbox", host)
        self.broker.start()
        self.wait_for(lambda: "is back" in host.stderr(), "the back line", host)
        seen = len(self.reader.messages)

        def changes_after_a_new_document():
            with self.reader.lock:
                later = [t for t, _, _ in self.reader.messages[seen:]]
            if UNIT + "/document" not in later:
                return False
            after = later[len(later) - later[::-1].index(UNIT + "/document"):]
            return after.count(UNIT + "/changes") >= 3
        self.wait_for(changes_after_a_new_document, "a full document and changes after it", host)
        host.stop()
        printed = [json.dumps(shown(json.loads(line)), sort_keys=True, ensure_ascii=False)
                   for line in host.stdout().splitlines() if line.startswith("{")]
        with self.reader.lock:
            messages = list(self.reader.messages)
        rebuilt, gaps = rebuild(messages)
        self.assertLessEqual(len(gaps), 1, gaps)
        self.assert_subsequence(rebuilt, printed)
        # Messages were dropped (the live sequence jumps), and the consumer
        # holds the last document the broker got.
        seqs = [json.loads(p)["seq"] for t, p, retained in messages
                if t in (UNIT + "/document", UNIT + "/changes") and not retained]
        self.assertTrue(any(b > a + 1 for a, b in zip(seqs, seqs[1:])), seqs)
        # From the full document after the outage on, every message rebuilds.
        last_document = max(i for i, (t, _, retained) in enumerate(messages)
                            if t == UNIT + "/document" and not retained)
        after, gaps_after = rebuild(messages[last_document:])
        self.assertEqual(gaps_after, [])
        self.assertGreaterEqual(len(after), 4)
        self.assertEqual(after, rebuilt[-len(after):])


class Bridge(MqttCase):
    def test_every_event_reaches_the_central_broker_through_its_outage(self):
        site = SiteBroker(self.folder, self.broker)
        site.start()
        self.addCleanup(site.stop)
        host = self.host(url=f"mqtt://127.0.0.1:{site.port}")
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online",
                      "online at the central broker", host)
        self.unit.command(f"alarm {ALARM_COIL} on")
        self.wait_for(lambda: len(self.reader.events()) >= 1, "the raised event", host)
        self.broker.stop()  # the central broker goes away
        self.unit.command(f"alarm {ALARM_COIL} off")
        self.wait_for(lambda: host.stored_events() >= 2, "the cleared event stored", host)
        self.unit.command(f"alarm {ALARM_COIL} on")
        self.wait_for(lambda: host.stored_events() >= 3, "the raised event stored", host)
        self.unit.command(f"alarm {ALARM_COIL} off")
        self.wait_for(lambda: host.stored_events() >= 4, "the second cleared event stored", host)
        time.sleep(0.5)
        self.broker.start()
        self.wait_for(lambda: len(self.reader.events()) >= 4, "the events after the outage", host)
        host.stop()
        events = [(e["event"], e["name"], e["at"]) for e in self.reader.events()]
        # At least once: a repeat may come, never a loss or a change of order.
        unique = [e for i, e in enumerate(events) if e not in events[:i]]
        self.assertEqual([e[0] for e in unique], ["raised", "cleared", "raised", "cleared"],
                         events)
        self.assertTrue(all(e[1] == ALARM_NAME for e in unique))
        self.assertEqual(sorted(unique, key=lambda e: e[2]), unique)


class StoreAndForward(MqttCase):
    def raise_and_clear_while_away(self, host):
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        self.broker.stop()
        self.wait_for(lambda: "lost the broker" in host.stderr(), "the lost line", host)
        self.unit.command(f"alarm {ALARM_COIL} on")
        self.wait_for(lambda: host.stored_events() >= 1, "the raised event stored", host)
        self.unit.command(f"alarm {ALARM_COIL} off")
        self.wait_for(lambda: host.stored_events() >= 2, "the cleared event stored", host)

    def assert_both_events_in_order(self, host):
        self.wait_for(lambda: len(self.reader.events()) >= 2, "the queued events", host)
        events = self.reader.events()
        self.assertEqual([(e["event"], e["name"]) for e in events],
                         [("raised", ALARM_NAME), ("cleared", ALARM_NAME)])

    def test_events_raised_while_the_broker_is_away_arrive_in_order(self):
        host = self.host()
        self.raise_and_clear_while_away(host)
        self.broker.start()
        self.assert_both_events_in_order(host)
        self.wait_for(lambda: "is back" in host.stderr(), "the back line", host)
        host.stop()
        lines = [l for l in host.stderr().splitlines() if l.startswith("vedahost: mqtt: ")]
        lost = [l for l in lines if "lost the broker" in l]
        back = [l for l in lines if "is back" in l]
        self.assertEqual((len(lost), len(back)), (1, 1), lines)
        self.assertIn("queued", lost[0])
        # At least the two events (and documents) waited for the broker.
        queued = int(back[0].split("sending ")[1].split(" ")[0])
        self.assertGreaterEqual(queued, 2, lines)

    def test_a_restart_while_the_broker_is_away_loses_no_event(self):
        host = self.host()
        self.raise_and_clear_while_away(host)
        host.stop()
        self.assertIn("stay in the outbox", host.stderr())
        again = self.host()
        time.sleep(1)
        self.broker.start()
        self.assert_both_events_in_order(again)

    def test_without_a_history_file_the_outbox_is_kept_in_memory(self):
        host = self.host(history=False)
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        self.broker.stop()
        self.wait_for(lambda: "lost the broker" in host.stderr(), "the lost line", host)
        self.unit.command(f"alarm {ALARM_COIL} on")
        time.sleep(1.5)
        self.broker.start()
        self.wait_for(lambda: len(self.reader.events()) >= 1, "the queued event", host)
        self.assertEqual(self.reader.events()[0]["event"], "raised")
        active = self.wait_for(lambda: json.loads(self.reader.last(UNIT + "/alarms/active")),
                               "the active list", host)
        self.assertEqual([a["name"] for a in active], [ALARM_NAME])


class AckSwallowingProxy:
    """A loopback TCP proxy in front of `broker_port`. The connections it takes
    while holding pass everything to the broker and everything back except the
    broker's PUBACKs: what the host publishes reaches the broker, and the
    acknowledgement never comes back. `cut` closes those connections; the
    ones after it pass everything both ways."""

    PUBACK = 4  # MQTT packet type

    def __init__(self, broker_port):
        self.broker_port = broker_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.holding = True
        self.swallowed = 0
        self.lock = threading.Lock()
        self.sockets = []  # of the connections taken while holding
        self.opened = []  # every connection's sockets, closed at the end
        self.threads = []
        self.closing = False
        self.accepting = threading.Thread(target=self._accept)
        self.accepting.start()

    @staticmethod
    def _packet_length(buffer):
        """The length of the whole packet at the start of `buffer`, or None
        while it is not all there."""
        remaining, shift = 0, 0
        for at in range(1, min(len(buffer), 5)):
            remaining |= (buffer[at] & 0x7F) << shift
            shift += 7
            if buffer[at] & 0x80 == 0:
                total = at + 1 + remaining
                return total if len(buffer) >= total else None
        return None

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            client.settimeout(None)
            try:
                upstream = socket.create_connection(("127.0.0.1", self.broker_port))
            except OSError:  # the broker is away: so is the proxy
                client.close()
                continue
            with self.lock:
                self.opened += [client, upstream]
                hold = self.holding
                if hold:
                    self.sockets += [client, upstream]
            for source, sink, swallow in ((client, upstream, False), (upstream, client, hold)):
                thread = threading.Thread(target=self._pump, args=(source, sink, swallow))
                thread.start()
                self.threads.append(thread)

    def _pump(self, source, sink, swallow):
        buffer = b""
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if not swallow:
                    sink.sendall(data)
                    continue
                buffer += data
                while (length := self._packet_length(buffer)) is not None:
                    packet, buffer = buffer[:length], buffer[length:]
                    if packet[0] >> 4 == self.PUBACK:
                        with self.lock:
                            self.swallowed += 1
                    else:
                        sink.sendall(packet)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            self.holding = False
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.closing = True
        self.accepting.join()
        self.listener.close()
        self.cut()
        for s in self.opened:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self.threads:
            thread.join(timeout=10)
        for s in self.opened:
            s.close()


class Reconnect(MqttCase):
    """What a broker that went away leaves unacknowledged or forgets."""

    def hand_over_unacknowledged(self):
        """vedahost behind a proxy that swallows the broker's PUBACKs, with
        the raised event taken by the broker (the reader has it) and never
        acknowledged."""
        self.proxy = AckSwallowingProxy(self.broker.port)
        self.addCleanup(self.proxy.close)
        host = self.host(url=f"mqtt://127.0.0.1:{self.proxy.port}")
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        self.unit.command(f"alarm {ALARM_COIL} on")
        self.wait_for(lambda: len(self.reader.events()) == 1, "the raised event", host)
        self.wait_for(lambda: self.proxy.swallowed >= 1, "an acknowledgement swallowed", host)
        return host

    def assert_sent_again(self, host):
        """At least once: the broker took the event, but as vedahost never
        heard so, it sends it again."""
        self.wait_for(lambda: len(self.reader.events()) >= 2, "the event sent again", host)
        first, again = self.reader.events()[:2]
        self.assertEqual(first["event"], "raised")
        self.assertEqual(again, first)

    def test_messages_in_flight_when_the_connection_drops_are_sent_again(self):
        host = self.hand_over_unacknowledged()
        self.proxy.cut()
        self.wait_for(lambda: "is back" in host.stderr(), "the back line", host)
        self.assert_sent_again(host)

    def test_a_message_the_broker_never_acknowledged_stays_for_the_next_run(self):
        host = self.hand_over_unacknowledged()
        host.stop()
        self.assertRegex(host.stderr(), r"not sent stays? in the outbox in ")
        again = self.host()  # straight to the broker
        self.assert_sent_again(again)

    def test_states_are_published_again_to_a_broker_that_lost_them(self):
        host = self.host()
        self.unit.command(f"alarm {ALARM_COIL} on")
        self.wait_for(lambda: self.reader.last(UNIT + "/alarms/active") not in (None, b"[]"),
                      "the active list", host)
        self.broker.stop()
        self.broker.without_persistence()
        self.wait_for(lambda: "lost the broker" in host.stderr(), "the lost line", host)
        self.broker.start()
        self.wait_for(lambda: "is back" in host.stderr(), "the back line", host)
        topics = [UNIT + "/alarms/active", UNIT + "/status", PREFIX + "/status"]

        def newcomer_sees_the_states():
            try:
                got = subscribe_retained(self.broker.port, topics)
            except AssertionError:  # not even the process status yet
                return None
            return len(got) == len(topics) and got

        got = self.wait_for(newcomer_sees_the_states, "the states on the restarted broker", host,
                            timeout=10)
        self.assertEqual([a["name"] for a in json.loads(got[UNIT + "/alarms/active"])],
                         [ALARM_NAME])
        self.assertEqual((got[UNIT + "/status"], got[PREFIX + "/status"]), (b"online", b"online"))


def fill(path):
    """Writes zeros to `path` until its file system is full."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    block = b"\0" * 65536
    try:
        while True:
            try:
                if os.write(fd, block) == 0:
                    return
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                if len(block) == 1:
                    return
                block = block[:len(block) // 2]
    finally:
        os.close(fd)


class DiskFull(MqttCase):
    """The history file (and so the outbox) on a small tmpfs that the test
    fills while the broker is away."""

    TOGGLES = 13  # 26 alarm events

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        super().setUp()
        self.disk = os.path.join(self.folder, "disk")
        os.mkdir(self.disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", self.disk], check=True,
                       capture_output=True)
        self.addCleanup(subprocess.run, ["umount", self.disk], check=False)

    def trouble_lines(self, host):
        """vedahost's lines about the outbox file, but for the stop line."""
        return [l for l in host.stderr().splitlines()
                if l.startswith("vedahost: mqtt: ") and self.disk in l and "next run" not in l]

    @staticmethod
    def queued(host, kind):
        """How many events (kind 0) or documents (1) the outbox file holds."""
        db = sqlite3.connect(host.history, timeout=10)
        try:
            return db.execute("SELECT count(*) FROM mqtt_outbox WHERE kind = ?",
                              (kind,)).fetchone()[0]
        finally:
            db.close()  # an open file would keep the tmpfs busy

    def printed_alarm(self, host):
        text = host.stdout()
        complete = text[:text.rfind("\n") + 1]  # the last line may be still being written
        printed = [l for l in complete.splitlines() if l.startswith("{")]
        return json.loads(printed[-1]).get(ALARM_NAME) if printed else None

    def toggle(self, host, normal, times):
        """Raises and clears the alarm `times` times, each seen by the runner."""
        for toggle in range(times):
            for state in ("on", "off"):
                self.unit.command(f"alarm {ALARM_COIL} {state}")
                # The runner has read it once a printed document shows it.
                self.wait_for(lambda: (self.printed_alarm(host) == normal) == (state == "off"),
                              f"toggle {toggle} {state} in a document", host)

    def test_events_reach_a_connected_broker_from_memory_while_the_disk_is_full(self):
        host = self.host("--print-document", interval="0.2",
                         history_path=os.path.join(self.disk, "history.sqlite"))
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        normal = self.printed_alarm(host)
        filler = os.path.join(self.disk, "filler")
        fill(filler)
        self.toggle(host, normal, 3)
        self.wait_for(lambda: "full" in " ".join(self.trouble_lines(host)),
                      "the outbox to find the disk full", host, timeout=30)
        self.wait_for(lambda: len(self.reader.events()) >= 6, "the events from memory", host)
        self.assertTrue(os.path.exists(filler))  # still full
        os.remove(filler)
        self.wait_for(lambda: len(self.trouble_lines(host)) >= 2, "the end of the trouble", host)
        time.sleep(1.0)  # nothing more comes
        host.stop()
        self.assertEqual([e["event"] for e in self.reader.events()], ["raised", "cleared"] * 3)
        lines = self.trouble_lines(host)
        self.assertEqual(len(lines), 2, lines)

    def test_every_alarm_event_arrives_after_the_disk_was_full_and_the_broker_away(self):
        host = self.host("--print-document", "--mqtt-document-interval", "0", interval="0.2",
                         history_path=os.path.join(self.disk, "history.sqlite"))
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        normal = self.printed_alarm(host)
        self.broker.stop()
        self.wait_for(lambda: "lost the broker" in host.stderr(), "the lost line", host)
        # Documents queued before the disk fills: the room the events take.
        self.wait_for(lambda: self.queued(host, 1) >= 20, "documents in the outbox", host)
        filler = os.path.join(self.disk, "filler")
        fill(filler)
        self.wait_for(lambda: "full" in " ".join(self.trouble_lines(host)),
                      "the outbox to find the disk full", host, timeout=30)
        self.toggle(host, normal, self.TOGGLES)
        time.sleep(1.0)  # a few more rounds on the full disk
        during = self.trouble_lines(host)
        os.remove(filler)
        self.wait_for(lambda: len(self.trouble_lines(host)) >= 2, "the end of the trouble", host)
        self.broker.start()
        try:
            wait_until(lambda: len(self.reader.events()) >= 2 * self.TOGGLES, 40, "every event")
        except AssertionError:
            pass  # the comparison below shows what came
        time.sleep(1.0)  # nothing more comes
        host.stop()
        events = self.reader.events()
        self.assertEqual([e["event"] for e in events], ["raised", "cleared"] * self.TOGGLES,
                         f"{len(events)} events arrived")
        self.assertEqual({e["name"] for e in events}, {ALARM_NAME})
        lines = self.trouble_lines(host)
        self.assertEqual(len(during), 1, during)
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("full", lines[0])


class TopicNames(unittest.TestCase):
    """Names that cannot be MQTT topics refuse the start with one line
    naming them; a valid non-ASCII name is published."""

    def run_host(self, *args, units=None, mqtt=None):
        with tempfile.TemporaryDirectory() as folder:
            extra = ["--tcp", "127.0.0.1:1"]
            if units is not None:
                site = os.path.join(folder, "site.json")
                with open(site, "wb") as f:
                    f.write(json.dumps({"units": units, **({"mqtt": mqtt} if mqtt else {})},
                                       ensure_ascii=False).encode("utf-8", "surrogateescape"))
                extra = ["--config", site]
            return subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--no-history", "--rounds", "1",
                                   "--mqtt", "mqtt://127.0.0.1:1", *extra, *args],
                                  capture_output=True, timeout=30, stdin=subprocess.DEVNULL)

    def test_bad_names_are_refused_at_start_with_one_line(self):
        long = "x" * 70000
        one = [{"tcp": "127.0.0.1:1"}]

        def named(name):
            return [{"tcp": "127.0.0.1:1", "name": name}]
        # Flags, the site file's units and "mqtt" object, a piece of text the
        # one line must hold. A site file's text is written as UTF-8, where a
        # lone surrogate \udcXX stands for the byte XX.
        cases = [
            (["--mqtt-prefix", "$SYS/x"], None, None, "'$SYS/x' starts with '$'"),
            (["--mqtt-prefix", "$share/g"], None, None, "'$share/g' starts with '$'"),
            (["--mqtt-prefix", b"plant\xff"], None, None, "'plant\\xFF' is not valid UTF-8"),
            (["--mqtt-prefix", "plant\uffff"], None, None, "U+FFFF"),
            (["--mqtt-prefix", "plant\ufdd0/x"], None, None, "U+FDD0"),
            (["--mqtt-prefix", "p/" + long], None, None, "70002 bytes"),
            (["--mqtt-site", b"\xffsite"], None, None, "'\\xFFsite' is not valid UTF-8"),
            (["--mqtt-site", "site\U0010ffff"], None, None, "U+10FFFF"),
            (["--mqtt-site", "s\x01"], None, None, "U+0001"),
            (["--mqtt-site", long], None, None, "70000 bytes"),
            (["--mqtt-client-id", b"id\xc0\xaf"], None, None, "'id\\xC0\\xAF'"),
            ([], one, {"site": "s\u0000"}, "U+0000"),
            ([], one, {"prefix": "$SYS"}, "'$SYS' starts with '$'"),
            ([], named("crac\udcff"), None, "unit 1: its name 'crac\\xFF' is not valid UTF-8"),
            ([], named("crac\uffff"), None, "U+FFFF"),
            ([], named("crac\ufffe"), None, "U+FFFE"),
            ([], named("crac\U0001fffe"), None, "U+1FFFE"),
            ([], named("crac\udcef\udcbf\udcbf"), None, "U+FFFF"),
            ([], named("crac\udced\udca0\udc80"), None, "'crac\\xED\\xA0\\x80'"),
            ([], named("ok") + [{"tcp": "127.0.0.1:2", "data_id": 2, "name": long}], None,
             "unit 2: its name 'xxxx"),
            # The level fits, the longest topic (<prefix>/<U>/alarms/active) does not.
            (["--mqtt-site", "s"], named("y" * 65512), None, "65536 bytes"),
        ]
        for args, units, mqtt, text in cases:
            with self.subTest(args=[a[:40] for a in args], mqtt=mqtt,
                              units=[u.get("name", "")[:40] for u in units or []]):
                args = [a if isinstance(a, bytes) else a.encode() for a in args]
                result = self.run_host(*args, units=units, mqtt=mqtt)
                err = result.stderr.decode("utf-8", "replace")
                self.assertEqual(result.returncode, 1, err[:400])
                # The plug-in may speak for itself as its units are made;
                # vedahost says one line.
                own = [l for l in err.splitlines() if l.startswith("vedahost: ")]
                self.assertEqual(len(own), 1, err[:400])
                self.assertIn(text, own[0])
                self.assertLess(len(own[0]), 300, own[0][:400])


class NonAsciiNames(MqttCase):
    def test_chinese_unit_and_prefix_are_published(self):
        site = os.path.join(self.folder, "site.json")
        with open(site, "w", encoding="utf-8") as f:
            json.dump({"units": [{"tcp": self.unit.address, "name": "机房一号", "interval": 0.5,
                                  "settings": {"appSetting": {"b_mode": 0}}}]}, f,
                      ensure_ascii=False)
        prefix = PREFIX + "/三楼"
        host = Host(self.folder, self.unit, self.broker, "--config", site, "--mqtt-prefix", prefix,
                    "--mqtt-document-interval", "0")
        for flag in ("--tcp", "--settings", "--interval"):  # the site file has them
            at = host.args.index(flag)
            del host.args[at:at + 2]
        host.start()
        self.addCleanup(host.stop)
        self.wait_for(lambda: self.reader.last(prefix + "/机房一号/status") == b"online",
                      "the unit online under its Chinese name", host)
        document = self.wait_for(lambda: self.reader.last(prefix + "/机房一号/document"),
                                 "a document", host)
        self.assertEqual(json.loads(document)["name"], "机房一号")
        self.assertIn("publishing under " + prefix, host.stderr())


class Commands(MqttCase):
    def test_a_command_on_set_reaches_the_unit_and_its_result_arrives(self):
        host = self.host("--print-document", "--mqtt-commands", "--mqtt-document-interval", "0")
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        self.reader.publish(UNIT + "/set", json.dumps(
            {"code": 310, "input": {"signal_id": "150800310010", "SetValue": 26.5}, "id": "t1"}))
        result = self.wait_for(lambda: self.reader.last(UNIT + "/result"), "the result", host)
        self.assertEqual(json.loads(result),
                         {"control": 310, "result": 0, "status": 1, "unit": 1, "id": "t1"})
        self.wait_for(lambda: json.loads(self.reader.last(UNIT + "/document"))["document"]
                      ["回风温度设定值"] == 26.5, "the new set-point in a document", host)
        # A command the unit refuses says why.
        self.reader.publish(UNIT + "/set", "206 3501,999")
        self.wait_for(lambda: len(self.reader.on(UNIT + "/result")) >= 2, "the second result",
                      host)
        refused = json.loads(self.reader.last(UNIT + "/result"))
        self.assertEqual((refused["control"], refused["status"]), (206, 3))
        self.assertTrue(refused["reason"])

    def test_each_command_gets_one_line_naming_its_source_command_and_outcome(self):
        # As the page's commands are logged: who sent it (the topic), what
        # (code and input, and the sender's id), how it ended (the result and
        # status the sender gets on <U>/result, with its reason), or why it
        # was refused.
        host = self.host("--mqtt-commands")
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        source = UNIT + "/set"
        set_point = '{"SetValue":26.5,"signal_id":"150800310010"}'
        cases = [
            # payload, what the line names, whether the unit's queue takes it
            ('{"code":310,"input":' + set_point + ',"id":"t1"}',
             f"control 310 '{set_point}' from {source} (id \"t1\")", True),
            ("206 3501,999", f"control 206 '3501,999' from {source}", True),
            ('{"code":999,"input":"1","id":5}', f"control 999 '1' from {source} (id 5)", False),
            ("switch it off", f"a command from {source}", False),
            # Nothing from outside ends the line: no forged line after it.
            ("206 3510,1\nvedahost: mqtt: forged",
             f"control 206 '3510,1\\u000Avedahost: mqtt: forged' from {source}", False),
        ]
        for payload, command, accepted in cases:
            results = len(self.reader.on(UNIT + "/result"))
            self.reader.publish(source, payload)
            self.wait_for(lambda: len(self.reader.on(UNIT + "/result")) > results,
                          "the result of " + payload, host)
            result = json.loads(self.reader.last(UNIT + "/result"))
            if accepted:
                expected = (f"vedahost: mqtt: data id 1: {command}: result {result['result']}, "
                            f"status {result['status']}" +
                            (f" ({result['reason']})" if "reason" in result else ""))
            else:
                self.assertEqual(result["status"], 3, payload)
                reason = result["reason"].replace("\n", "\\u000A")
                expected = f"vedahost: mqtt: data id 1: refused {command}: {reason}"
            lines = lambda: [l for l in host.stderr().splitlines() if source in l]
            self.wait_for(lambda: expected in lines(), "the line " + expected, host, timeout=5)
            self.assertEqual(lines().count(expected), 1, lines())
        forged = [l for l in host.stderr().splitlines() if l.startswith("vedahost: mqtt: forged")]
        self.assertEqual(forged, [])
        # The unit took the set-point and refused the raw write.
        self.assertIn(f"{source} (id \"t1\"): result 0, status 1", host.stderr())
        self.assertRegex(host.stderr(), f"{source}: result -?[0-9]+, status 3 \\(.+\\)")

    def test_commands_are_not_taken_unless_asked_for(self):
        host = self.host("--print-document")
        self.wait_for(lambda: self.reader.last(UNIT + "/status") == b"online", "online", host)
        self.reader.publish(UNIT + "/set", "206 3510,0")
        time.sleep(1.5)
        host.stop()
        self.assertEqual(self.reader.on(UNIT + "/result"), [])
        printed = [json.loads(line) for line in host.stdout().splitlines() if line.startswith("{")]
        self.assertEqual(printed[-1]["开/关状态"], "开机")


class Settings(unittest.TestCase):
    def run_host(self, *args):
        return subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--no-history", "--rounds", "1",
                               "--tcp", "127.0.0.1:1", *args],
                              capture_output=True, timeout=30, stdin=subprocess.DEVNULL)

    def test_settings_that_cannot_work_are_refused_with_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            site = os.path.join(folder, "site.json")
            with open(site, "w") as f:
                json.dump({"units": [{"tcp": "127.0.0.1:1"}],
                           "mqtt": {"url": "mqtt://127.0.0.1:1", "sitee": "x"}}, f)
            cases = [
                (["--mqtt", "http://broker"], 2, "'http://broker' is not mqtt://"),
                (["--mqtt-site", "x"], 1, "--mqtt-site needs --mqtt URL"),
                (["--mqtt", "mqtt://b", "--mqtt-site", "a/b"], 1, "site name 'a/b' holds '/'"),
                (["--mqtt", "mqtt://b", "--mqtt-password-file", folder + "/none"], 1,
                 "cannot read the password file"),
            ]
            for args, status, text in cases:
                result = self.run_host(*args)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, status, (args, err))
                self.assertIn(text, err, args)
                self.assertEqual(len(err.splitlines()), 1, err)
            result = subprocess.run([VEDAHOST, "--plugin", PLUGIN, "--no-history", "--config", site],
                                    capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
            self.assertIn('unknown key "sitee" (did you mean "site"?)', result.stderr.decode())


def subscribe_retained(port, topics):
    """What a newcomer subscribing to `topics` (in one request) gets from the
    broker's retained store, up to the retained message of the last topic."""
    got = {}
    client = mqtt.Client(client_id="test-newcomer", clean_session=True)
    client.username_pw_set("reader", READER_PASSWORD)
    client.on_connect = lambda c, u, f, rc: c.subscribe([(t, 1) for t in topics])
    client.on_message = lambda c, u, m: got.setdefault(m.topic, m.payload)
    client.connect("127.0.0.1", port)
    client.loop_start()
    try:
        wait_until(lambda: topics[-1] in got, 10, "the retained " + topics[-1])
    finally:
        client.loop_stop()
        client.disconnect()
    return got


def subscribe_once(port, topic):
    """The retained message of `topic`, as a newcomer gets it."""
    return subscribe_retained(port, [topic])[topic]


if __name__ == "__main__":
    unittest.main()
