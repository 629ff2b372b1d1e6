"""Debian's mosquitto on a free loopback port, with a configuration file of
the test's own."""
import os
import shutil
import socket
import subprocess

from vedatest.net import free_port, wait_until

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
SITE_PASSWORD = "site-secret"
READER_PASSWORD = "reader-secret"


class Mosquitto:
    """mosquitto listening on loopback only, configured with `general`
    settings and then `bridge` ones, its file and log kept in `folder`;
    start() and stop() may be called again and again."""

    name = "mosquitto"

    def __init__(self, folder, general, bridge=""):
        self.folder = folder
        self.port = free_port()
        self.process = None
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\n" + general +
                    # As root it would switch to the mosquitto user, who cannot
                    # read the test's private folder.
                    ("user root\n" if os.geteuid() == 0 else "") + bridge)

    def start(self):
        self.log = open(os.path.join(self.folder, "broker.log"), "ab")
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return self.process.poll() is not None
        wait_until(accepts, what=self.name + " to listen")
        if self.process.poll() is not None:
            raise RuntimeError("mosquitto did not start: " + open(self.log.name).read())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        if self.process:
            self.log.close()
        self.process = None


class Broker(Mosquitto):
    """mosquitto with users "site" (publishes under vedadud/plant7) and
    "reader" (reads everything, may write commands), kept in `folder`."""

    def __init__(self, folder):
        passwd = os.path.join(folder, "passwd")
        for i, (user, password) in enumerate([("site", SITE_PASSWORD),
                                              ("reader", READER_PASSWORD)]):
            subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) +
                           [passwd, user, password], check=True, capture_output=True)
        acl = os.path.join(folder, "acl")
        with open(acl, "w") as f:
            f.write("user site\ntopic readwrite vedadud/plant7/#\n\n"
                    "user reader\ntopic read vedadud/#\ntopic write vedadud/+/+/set\n")
        super().__init__(folder, "allow_anonymous false\n"
                         f"password_file {passwd}\nacl_file {acl}\n"
                         # The reader's session outlives a restart of the broker.
                         f"persistence true\npersistence_location {folder}/\n")

    def without_persistence(self):
        """From its next start on, the broker keeps no retained message and
        no session across a restart."""
        with open(self.conf) as f:
            lines = [l for l in f if not l.startswith("persistence")]
        with open(self.conf, "w") as f:
            f.writelines(lines)


class SiteBroker(Mosquitto):
    """A site's own mosquitto (anonymous, loopback) bridging vedadud/plant7/#
    to `central` with mosquitto's own bridge, as docs/FLEET.md shows it."""

    name = "the site's mosquitto"

    def __init__(self, folder, central):
        folder = os.path.join(folder, "site-broker")
        os.makedirs(folder, exist_ok=True)
        super().__init__(folder, "allow_anonymous true\n",
                         f"connection central\naddress 127.0.0.1:{central.port}\n"
                         "remote_clientid bridge-plant7\nremote_username site\n"
                         f"remote_password {SITE_PASSWORD}\ntopic vedadud/plant7/# out 1\n"
                         "cleansession false\nrestart_timeout 1 2\n")
