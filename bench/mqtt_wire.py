#!/usr/bin/python3
"""Bytes per unit on the wire from vedahost to its MQTT broker.

Starts one mosquitto on a free loopback port, UNITS vedasim processes (their
drifting measurements, default time scale) and one vedahost polling them at
its default settings (plus any vedahost flags given after --), and a paho
subscriber to vedadud/# that counts every message's topic and payload bytes
and its MQTT PUBLISH overhead (fixed header, topic length, packet id) over
the measured window, which starts once every unit's first document arrived.
Prints per unit: messages per topic kind, bytes per second and kbit/s.

  bench/mqtt_wire.py --vedahost build/vedahost --plugin build/vedadud.so \\
      --vedasim build/vedasim --seconds 300 [--units 1] [-- --interval 1]
"""
import argparse
import collections
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def publish_overhead(topic_bytes, payload_bytes):
    """Fixed header (1 byte + remaining length), topic length, packet id."""
    remaining = 2 + topic_bytes + 2 + payload_bytes
    length_bytes = 1 if remaining < 128 else 2 if remaining < 16384 else 3
    return 1 + length_bytes + 2 + 2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vedahost", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--vedasim", required=True)
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--units", type=int, default=1)
    parser.add_argument("extra", nargs="*", help="vedahost flags, after --")
    args = parser.parse_args()
    for name in ("vedahost", "plugin", "vedasim"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    folder = tempfile.mkdtemp(prefix="mqtt-wire-")
    started = []
    try:
        port = free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n" +
                    ("user root\n" if os.geteuid() == 0 else ""))
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        started.append(broker)
        units = []
        for i in range(args.units):
            sim = subprocess.Popen([args.vedasim, "--tcp", "127.0.0.1:0", "--seed", str(i + 1)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL)
            started.append(sim)
            units.append(sim.stdout.readline().decode().rsplit(" ", 1)[1].strip())
        site = os.path.join(folder, "site.json")
        with open(site, "w") as f:
            f.write('{"units":[' + ",".join(
                f'{{"data_id":{i + 1},"tcp":"{a}","name":"crac-{i + 1:02}"}}'
                for i, a in enumerate(units)) + "]}")

        counts = collections.Counter()
        bytes_by_kind = collections.Counter()
        documents_seen = set()
        window = {"start": None}
        lock = threading.Lock()

        def on_message(client, userdata, message):
            kind = message.topic.rsplit("/", 1)[1]
            with lock:
                if window["start"] is None:
                    if kind == "document":
                        documents_seen.add(message.topic)
                        if len(documents_seen) == args.units:
                            window["start"] = time.monotonic()
                    return
                size = len(message.topic.encode()) + len(message.payload)
                counts[kind] += 1
                bytes_by_kind[kind] += size + publish_overhead(len(message.topic.encode()),
                                                               len(message.payload))

        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        client = mqtt.Client(client_id="wire-counter")
        client.on_connect = lambda c, u, f, rc: c.subscribe("vedadud/#", qos=1)
        client.on_message = on_message
        client.connect("127.0.0.1", port)
        client.loop_start()
        host = subprocess.Popen([args.vedahost, "--plugin", args.plugin, "--config", site,
                                 "--no-history", "--mqtt", f"mqtt://127.0.0.1:{port}",
                                 "--mqtt-site", "plant-0001", *args.extra],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, cwd=folder)
        started.append(host)
        deadline = time.monotonic() + 60
        while window["start"] is None:
            if time.monotonic() > deadline:
                sys.exit("no first document from every unit within 60 s")
            time.sleep(0.1)
        time.sleep(args.seconds)
        with lock:
            elapsed = time.monotonic() - window["start"]
            total = sum(bytes_by_kind.values())
            print(f"window {elapsed:.0f} s, {args.units} unit(s), flags {' '.join(args.extra)}")
            for kind in sorted(counts):
                print(f"  {kind:10} {counts[kind]:6} messages {bytes_by_kind[kind]:9} B")
            per_unit = total / elapsed / args.units
            print(f"per unit: {per_unit:.1f} B/s = {per_unit * 8 / 1000:.3f} kbit/s "
                  "(topic + payload + PUBLISH header)")
        client.loop_stop()
        client.disconnect()
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
