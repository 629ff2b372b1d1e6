"""vedahost --mqtt-discovery against a real Mosquitto broker and vedasim.

Every config message is checked against the keys and types the
home-automation hub's MQTT discovery documentation gives for its sensor,
binary_sensor, number and switch platforms (the tables below), and every
template is rendered with Jinja2, as the hub renders it, on a real message of
the topic it reads.
"""
import json
import math
import os
import re
import shutil
import tempfile
import time
import unittest

import jinja2
import paho.mqtt.client as mqtt

from vedatest.broker import READER_PASSWORD, Broker
from vedatest.mqtt import PREFIX, UNIT, Host, Reader, Unit
from vedatest.net import wait_until

# --- The discovery schema, as its documentation gives it -----------------------

# <discovery_prefix>/<component>/[<node_id>/]<object_id>/config; node and
# object ids of [a-zA-Z0-9_-] only.
ID = r"[a-zA-Z0-9_-]+"

STR, INT, FLOAT, BOOL, LIST, DICT = "string", "integer", "float", "boolean", "list", "map"
TEMPLATE = "template"  # a string that Jinja2 must parse


def type_ok(kind, value):
    if kind in (STR, TEMPLATE):
        return isinstance(value, str)
    if kind == INT:
        return isinstance(value, int) and not isinstance(value, bool)
    if kind == FLOAT:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == BOOL:
        return isinstance(value, bool)
    if kind == LIST:
        return isinstance(value, list)
    if kind == DICT:
        return isinstance(value, dict)
    raise ValueError(kind)


# Keys every MQTT entity platform documents.
COMMON = {
    "availability": LIST, "availability_mode": STR, "availability_template": TEMPLATE,
    "availability_topic": STR, "payload_available": STR, "payload_not_available": STR,
    "device": DICT, "origin": DICT, "enabled_by_default": BOOL, "encoding": STR,
    "entity_category": STR, "entity_picture": STR, "icon": STR,
    "json_attributes_template": TEMPLATE, "json_attributes_topic": STR, "name": STR,
    "object_id": STR, "default_entity_id": STR, "platform": STR, "qos": INT,
    "unique_id": STR,
}
# Per platform: its own keys (type) and the required ones.
PLATFORMS = {
    "sensor": ({
        "state_topic": STR, "value_template": TEMPLATE, "device_class": STR,
        "state_class": STR, "unit_of_measurement": STR, "suggested_display_precision": INT,
        "expire_after": INT, "force_update": BOOL, "last_reset_value_template": TEMPLATE,
        "options": LIST,
    }, {"state_topic"}),
    "binary_sensor": ({
        "state_topic": STR, "value_template": TEMPLATE, "device_class": STR,
        "payload_on": STR, "payload_off": STR, "expire_after": INT, "force_update": BOOL,
        "off_delay": INT,
    }, {"state_topic"}),
    "number": ({
        "command_topic": STR, "command_template": TEMPLATE, "state_topic": STR,
        "value_template": TEMPLATE, "device_class": STR, "unit_of_measurement": STR,
        "min": FLOAT, "max": FLOAT, "step": FLOAT, "mode": STR, "optimistic": BOOL,
        "payload_reset": STR, "retain": BOOL,
    }, {"command_topic"}),
    "switch": ({
        "command_topic": STR, "command_template": TEMPLATE, "state_topic": STR,
        "value_template": TEMPLATE, "device_class": STR, "payload_on": STR,
        "payload_off": STR, "state_on": STR, "state_off": STR, "optimistic": BOOL,
        "retain": BOOL,
    }, {"command_topic"}),
}
DEVICE = {
    "configuration_url": STR, "connections": LIST, "hw_version": STR, "identifiers": LIST,
    "manufacturer": STR, "model": STR, "model_id": STR, "name": STR, "serial_number": STR,
    "suggested_area": STR, "sw_version": STR, "via_device": STR,
}
ORIGIN = ({"name": STR, "sw_version": STR, "support_url": STR}, {"name"})
AVAILABILITY = ({"topic": STR, "payload_available": STR, "payload_not_available": STR,
                 "value_template": TEMPLATE}, {"topic"})
CHOICES = {
    "availability_mode": {"all", "any", "latest"},
    "entity_category": {"config", "diagnostic"},
    "state_class": {"measurement", "measurement_angle", "total", "total_increasing"},
    "mode": {"auto", "box", "slider"},
}
# Device classes and, for the sensor and number ones used here, the units
# each allows.
UNITS = {
    "temperature": {"°C", "°F", "K"},
    "humidity": {"%"},
    "pressure": {"cbar", "bar", "hPa", "mmHg", "inHg", "kPa", "mbar", "Pa", "psi"},
    "current": {"A", "mA"},
    "voltage": {"V", "mV", "µV", "kV", "MV"},
    "frequency": {"Hz", "kHz", "MHz", "GHz"},
    "power": {"W", "kW", "MW", "GW", "TW", "mW", "BTU/h"},
    "duration": {"d", "h", "min", "s", "ms", "µs"},
}
BINARY_CLASSES = {
    "battery", "battery_charging", "carbon_monoxide", "cold", "connectivity", "door",
    "garage_door", "gas", "heat", "light", "lock", "moisture", "motion", "moving", "occupancy",
    "opening", "plug", "power", "presence", "problem", "running", "safety", "smoke", "sound",
    "tamper", "update", "vibration", "window",
}
SWITCH_CLASSES = {"outlet", "switch"}

# --- What a user of the hub should get, from the unit's documented signals -----

# Sensors reading the document: object id -> (member, unit, device class).
DOCUMENT_SENSORS = {
    "return_air_temperature": ("回风平均温度", "°C", "temperature"),
    "supply_air_temperature": ("送风平均温度", "°C", "temperature"),
    "return_air_humidity": ("机组回风湿度", "%", "humidity"),
    "supply_air_humidity": ("机组送风湿度", "%", "humidity"),
    "outdoor_temperature": ("外机环境温度", "°C", "temperature"),
    "suction_pressure": ("吸气压力值", "bar", "pressure"),
    "condensing_pressure": ("外机冷凝压力", "bar", "pressure"),
}
# The set-points and the ranges the unit accepts (code 310: 18.0-40.0 and
# 10.0-95.0, at most one decimal).
SET_POINTS = {
    "return_air_temperature_set_point": ("回风温度设定值", "150800310010", 18.0, 40.0, "°C"),
    "return_air_humidity_set_point": ("回风湿度设定值", "150800340010", 10.0, 95.0, "%"),
}
ON_OFF_MEMBER = "开/关机"  # the unit's on/off command register, "开机" or "关机"
ALARM_COIL = "8017"


def schema_problems(topic, config):
    """Why `config` on `topic` is not what the discovery schema documents."""
    found = re.fullmatch(rf"[^/+#]+(?:/[^/+#]+)*/(\w+)/({ID})/({ID})/config", topic)
    if not found or found.group(1) not in PLATFORMS:
        return [f"{topic}: not <prefix>/<component>/<node_id>/<object_id>/config"]
    own, required = PLATFORMS[found.group(1)]
    allowed = {**COMMON, **own}
    problems = [f"{topic}: unknown key {k!r}" for k in config if k not in allowed]
    problems += [f"{topic}: no {k!r}" for k in sorted(required | {"unique_id", "device"})
                 if k not in config]
    for key, value in config.items():
        kind = allowed.get(key)
        if kind and not type_ok(kind, value):
            problems.append(f"{topic}: {key!r} is not a {kind}: {value!r}")
        if kind == TEMPLATE and isinstance(value, str):
            try:
                jinja2.Environment().parse(value)
            except jinja2.TemplateSyntaxError as e:
                problems.append(f"{topic}: {key!r} does not parse: {e}")
        if key in CHOICES and value not in CHOICES[key]:
            problems.append(f"{topic}: {key!r} is {value!r}, not one of {sorted(CHOICES[key])}")
    device = config.get("device", {})
    problems += [f"{topic}: device: unknown key {k!r}" for k in device if k not in DEVICE]
    problems += [f"{topic}: device: {k!r} is not a {t}" for k, t in DEVICE.items()
                 if k in device and not type_ok(t, device[k])]
    if not device.get("identifiers"):
        problems.append(f"{topic}: the device has no identifiers")
    for entries, (keys, needed), what in ((config.get("availability", []), AVAILABILITY,
                                           "availability"),
                                          ([config["origin"]] if "origin" in config else [],
                                           ORIGIN, "origin")):
        for entry in entries:
            problems += [f"{topic}: {what}: unknown key {k!r}" for k in entry if k not in keys]
            problems += [f"{topic}: {what}: no {k!r}" for k in needed if k not in entry]
            problems += [f"{topic}: {what}: {k!r} is not a {t}" for k, t in keys.items()
                         if k in entry and not type_ok(t, entry[k])]
    if "availability" in config and "availability_topic" in config:
        problems.append(f"{topic}: availability and availability_topic together")
    component, device_class = found.group(1), config.get("device_class")
    if device_class is not None:
        classes = {"binary_sensor": BINARY_CLASSES, "switch": SWITCH_CLASSES}.get(component, UNITS)
        if device_class not in classes:
            problems.append(f"{topic}: device_class {device_class!r} is not one this test knows")
        elif component in ("sensor", "number") and \
                config.get("unit_of_measurement") not in UNITS[device_class]:
            problems.append(f"{topic}: {config.get('unit_of_measurement')!r} is no unit of "
                            f"{device_class}")
    if component == "number" and not config.get("min", 1) < config.get("max", 100):
        problems.append(f"{topic}: min is not below max")
    return problems


def render(template, payload, **variables):
    """A template rendered as the hub renders a value template: `value` is the
    payload's text, `value_json` the payload read as JSON."""
    text = payload.decode("utf-8")
    try:
        value_json = json.loads(text)
    except ValueError:
        value_json = None
    env = jinja2.Environment(undefined=jinja2.StrictUndefined)
    return env.from_string(template).render(value=variables.get("value", text),
                                            value_json=value_json)


class Collector(Reader):
    """A paho client subscribed to the discovery prefix and vedadud/#; keeps
    every message with its retain flag."""

    def __init__(self, port, discovery_prefix):
        super().__init__(port, topics=(discovery_prefix + "/#", "vedadud/#"),
                         client_id="test-hub", clean_session=True)

    def configs(self):
        """The latest payload of each config topic (empty ones included)."""
        with self.lock:
            return {t: p for t, p, _ in self.messages if t.endswith("/config")}


def retained_configs(port, discovery_prefix, settle=1.0):
    """The non-empty retained config messages a newcomer gets."""
    got = {}
    client = mqtt.Client(client_id="test-newcomer", clean_session=True)
    client.username_pw_set("reader", READER_PASSWORD)
    client.on_connect = lambda c, u, f, rc: c.subscribe(discovery_prefix + "/#", 1)
    client.on_message = lambda c, u, m: got.__setitem__(m.topic, m.payload) if m.retain else None
    client.connect("127.0.0.1", port)
    client.loop_start()
    try:
        time.sleep(settle)
    finally:
        client.loop_stop()
        client.disconnect()
    return {t: json.loads(p) for t, p in got.items() if p}


class DiscoveryBroker(Broker):
    """The test broker, where the site may also write under the discovery
    prefixes and the reader read them."""

    PREFIXES = ("homeassistant", "hub/test")

    def __init__(self, folder):
        super().__init__(folder)
        site = "".join(f"topic readwrite {p}/#\n" for p in self.PREFIXES)
        reader = "".join(f"topic read {p}/#\n" for p in self.PREFIXES)
        with open(os.path.join(folder, "acl"), "w") as f:
            f.write(f"user site\ntopic readwrite vedadud/plant7/#\n{site}\n"
                    f"user reader\ntopic read vedadud/#\ntopic write vedadud/+/+/set\n{reader}")


class Discovery(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vedahost-discovery-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.broker = DiscoveryBroker(self.folder)
        self.broker.start()
        self.addCleanup(self.broker.stop)
        self.unit = Unit().__enter__()
        self.addCleanup(self.unit.__exit__, None, None, None)

    def start(self, prefix, *extra):
        collector = Collector(self.broker.port, prefix)
        self.addCleanup(collector.close)
        wait_until(lambda: collector.client.is_connected(), what="the collector to connect")
        host = Host(self.folder, self.unit, self.broker, *extra).start()
        self.addCleanup(host.stop)
        return collector, host

    def wait_for(self, predicate, what, host, timeout=20.0):
        try:
            return wait_until(predicate, timeout, what)
        except AssertionError:
            raise AssertionError("timed out waiting for " + what + "\nvedahost said:\n" +
                                 host.stderr())

    def wait_ready(self, collector, host, count):
        """The unit online, its document and active alarms, `count` configs."""
        self.wait_for(lambda: collector.last(UNIT + "/status") == b"online", "online", host)
        self.wait_for(lambda: collector.last(UNIT + "/document"), "a document", host)
        self.wait_for(lambda: collector.last(UNIT + "/alarms/active"), "active alarms", host)
        self.wait_for(lambda: len(collector.configs()) >= count, f"{count} configs", host)
        return {t: json.loads(p) for t, p in collector.configs().items() if p}

    def by_object(self, configs, prefix):
        """component, object id -> (topic, config)."""
        out = {}
        for topic, config in configs.items():
            parts = topic[len(prefix) + 1:].split("/")
            out[(parts[0], parts[2])] = (topic, config)
        return out

    def check_templates(self, collector, objects):
        """Every value template on its state topic's real last message."""
        for (component, object_id), (topic, config) in objects.items():
            payload = collector.last(config["state_topic"])
            self.assertIsNotNone(payload, f"{topic}: nothing published on its state topic")
            got = render(config["value_template"], payload)
            message = json.loads(payload)
            if object_id in DOCUMENT_SENSORS:
                member, unit, device_class = DOCUMENT_SENSORS[object_id]
                self.assertEqual((config["unit_of_measurement"], config["device_class"],
                                  config["state_class"]), (unit, device_class, "measurement"),
                                 topic)
                self.assertTrue(math.isclose(float(got), message["document"][member]),
                                (topic, got, message["document"][member]))
                # It reads that member, not a value that happens to match.
                changed = json.loads(payload)
                changed["document"][member] = 12.3
                self.assertEqual(float(render(config["value_template"],
                                              json.dumps(changed).encode())), 12.3, topic)
            elif component == "sensor" and config["state_topic"] == UNIT + "/document":
                # Another key signal: one of the document's numbers.
                numbers = [v for v in message["document"].values()
                           if isinstance(v, (int, float))]
                self.assertIn(float(got), numbers, topic)
            elif component == "binary_sensor" and config["state_topic"] == UNIT + "/document":
                self.assertIn(got, (config.get("payload_on", "ON"),
                                    config.get("payload_off", "OFF")), topic)
            elif object_id in SET_POINTS:
                member = SET_POINTS[object_id][0]
                self.assertEqual(float(got), message["document"][member], topic)
            elif component == "switch":
                expected = {"开机": config["state_on"], "关机": config["state_off"]}
                self.assertEqual(got, expected[message["document"][ON_OFF_MEMBER]], topic)
            elif config["state_topic"] == UNIT + "/alarms/active":
                if component == "sensor":
                    self.assertEqual(int(got), len(message), topic)
                else:
                    self.assertEqual(config["device_class"], "problem")
                    self.assertEqual(got, config.get("payload_on", "ON") if message else
                                     config.get("payload_off", "OFF"), topic)

    def test_configs_follow_the_schema_and_their_templates_read_real_messages(self):
        collector, host = self.start("homeassistant", "--mqtt-discovery", "--mqtt-commands",
                                     "--mqtt-document-interval", "1")
        configs = self.wait_ready(collector, host, 10)
        problems = [p for topic, c in configs.items() for p in schema_problems(topic, c)]
        self.assertEqual(problems, [])
        objects = self.by_object(configs, "homeassistant")
        components = {c for c, _ in objects}
        self.assertEqual(components, {"sensor", "binary_sensor", "number", "switch"})
        for key in [("sensor", o) for o in DOCUMENT_SENSORS] + \
                   [("number", o) for o in SET_POINTS] + [("sensor", "active_alarms")]:
            self.assertIn(key, objects)
        # Retained, one device, unique ids, every config under one node id.
        self.assertEqual(retained_configs(self.broker.port, "homeassistant"), configs)
        self.assertEqual(len({c["unique_id"] for c in configs.values()}), len(configs))
        self.assertEqual(len({json.dumps(c["device"], sort_keys=True)
                              for c in configs.values()}), 1)
        self.assertEqual(len({t.split("/")[2] for t in configs}), 1)
        # Availability: the process's and the unit's status, both needed,
        # real topics whose payload now is the available one.
        for topic, config in configs.items():
            self.assertEqual(config["availability_mode"], "all", topic)
            self.assertEqual({a["topic"] for a in config["availability"]},
                             {PREFIX + "/status", UNIT + "/status"}, topic)
            for entry in config["availability"]:
                self.assertEqual(collector.last(entry["topic"]).decode(),
                                 entry.get("payload_available", "online"), topic)
        # The set-points' ranges and step (one decimal).
        for object_id, (member, signal, low, high, unit) in SET_POINTS.items():
            _, config = objects[("number", object_id)]
            self.assertEqual((config["min"], config["max"], config["step"],
                              config["unit_of_measurement"]), (low, high, 0.1, unit))
            self.assertEqual(config["command_topic"], UNIT + "/set")
        self.assertEqual(objects[("switch", "on_off")][1]["command_topic"], UNIT + "/set")
        self.check_templates(collector, objects)

        # An alarm: the count and the problem sensor follow the active list.
        self.unit.command(f"alarm {ALARM_COIL} on")
        self.wait_for(lambda: json.loads(collector.last(UNIT + "/alarms/active")),
                      "the active alarm", host)
        _, problem = objects[("binary_sensor", "problem")]
        _, count = objects[("sensor", "active_alarms")]
        active = collector.last(UNIT + "/alarms/active")
        self.assertEqual(render(problem["value_template"], active), "ON")
        self.assertEqual(render(count["value_template"], active), "1")

        # What the hub sends: a set-point at each end of its range and one
        # that a sum of steps left with a binary fraction, through the command
        # template, and the switch's off and on payloads.
        results = 0
        for object_id, value in (("return_air_temperature_set_point", 40.0),
                                 ("return_air_humidity_set_point", 10.0),
                                 ("return_air_humidity_set_point", 10.0 + 0.1 * 3)):
            _, config = objects[("number", object_id)]
            collector.publish(config["command_topic"],
                              render(config["command_template"], b"", value=value))
            results += 1
            self.wait_for(lambda: len(collector.on(UNIT + "/result")) >= results, "a result",
                          host)
            self.assertEqual(json.loads(collector.last(UNIT + "/result"))["status"], 1,
                             collector.last(UNIT + "/result"))
            member = SET_POINTS[object_id][0]
            # The document holds the unit's tenths as a single-precision real.
            self.wait_for(lambda: round(json.loads(collector.last(UNIT + "/document"))
                                        ["document"][member], 1) == round(value, 1), member, host)
        topic, switch = objects[("switch", "on_off")]
        for payload, state in ((switch["payload_off"], switch["state_off"]),
                               (switch["payload_on"], switch["state_on"])):
            collector.publish(switch["command_topic"], payload)
            results += 1
            self.wait_for(lambda: len(collector.on(UNIT + "/result")) >= results, "a result",
                          host)
            self.assertEqual(json.loads(collector.last(UNIT + "/result"))["status"], 1)
            self.wait_for(lambda: render(switch["value_template"],
                                         collector.last(UNIT + "/document")) == state,
                          "the switch's state " + state, host)

        # A broker that lost its retained messages gets every config again
        # when vedahost reconnects.
        self.broker.stop()
        os.remove(os.path.join(self.folder, "mosquitto.db"))
        self.broker.start()
        again = self.wait_for(lambda: len(retained_configs(self.broker.port, "homeassistant",
                                                           0.3)) == len(configs) or None,
                              "the configs after the reconnect", host)
        self.assertTrue(again)
        self.assertEqual(retained_configs(self.broker.port, "homeassistant"), configs)

    def test_without_commands_no_number_or_switch_and_a_prefix_of_ones_own(self):
        # A run with commands leaves its numbers and switch on the broker; the
        # next run without commands removes them.
        collector, host = self.start("hub/test", "--mqtt-discovery=hub/test", "--mqtt-commands")
        with_commands = self.wait_ready(collector, host, 10)
        self.assertTrue(any("/number/" in t for t in with_commands))
        host.stop()
        collector, host = self.start("hub/test", "--mqtt-discovery", "hub/test")
        self.wait_ready(collector, host, len(with_commands))
        self.wait_for(lambda: set(collector.configs()) >= set(with_commands),
                      "every config topic again", host)
        retained = retained_configs(self.broker.port, "hub/test")
        components = {t.split("/")[2] for t in retained}
        self.assertEqual(components, {"sensor", "binary_sensor"})
        self.assertEqual(set(retained),
                         {t for t in with_commands if t.split("/")[2] in components})
        problems = [p for topic, c in retained.items() for p in schema_problems(topic, c)]
        self.assertEqual(problems, [])
        self.assertEqual(retained_configs(self.broker.port, "homeassistant", 0.3), {})


if __name__ == "__main__":
    unittest.main()
