"""The Debian package made by cpack from this build tree: lintian, its
contents and dependencies, the unit checked by systemd-analyze verify in the
unpacked package, and the unit's command lines run by hand from the
unpacked package (dpkg -x) against the packaged vedasim."""
import glob
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["VEDADUD_BUILD"]
SITE = "plant"  # the instance name
ROUNDS = 3


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vedadud_package_")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        made = run("cpack", "-G", "DEB", "-B", cls.dir,
                   "--config", os.path.join(BUILD, "CPackConfig.cmake"))
        if made.returncode != 0:
            raise AssertionError(made.stdout + made.stderr)
        (cls.deb,) = glob.glob(os.path.join(cls.dir, "vedadud_*.deb"))
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True, timeout=60)
        cls.multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()
        cls.unit_file = os.path.join(cls.root, "usr/lib/systemd/system/vedahost@.service")

    def test_lintian_finds_no_error(self):
        done = run("lintian", "--fail-on", "error", self.deb)
        errors = [l for l in done.stdout.splitlines() if l.startswith("E: ")]
        self.assertEqual(errors, [])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_contents_where_debian_expects_them(self):
        listing = run("dpkg", "-c", self.deb).stdout
        paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
        for path in ["/usr/bin/vedahost", "/usr/bin/vedasim",
                     f"/usr/lib/{self.multiarch}/vedadud/vedadud.so",
                     "/usr/lib/systemd/system/vedahost@.service",
                     "/usr/share/doc/vedadud/copyright", "/usr/share/doc/vedadud/README.md",
                     "/usr/share/doc/vedadud/changelog.gz"]:
            self.assertIn(path, paths)
        with open(os.path.join(self.root, "usr/share/doc/vedadud/copyright")) as f:
            self.assertTrue(f.readline().startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))

    def test_dependencies_come_from_the_shared_libraries(self):
        depends = run("dpkg-deb", "-f", self.deb, "Depends").stdout
        for library in ["libmodbus5", "libsqlite3-0", "libjsoncpp25", "libmosquitto1",
                        "libyaml-cpp0.7", "libc6"]:
            self.assertRegex(depends, r"\b" + re.escape(library) + r" \(>= ")

    def test_version_names_the_installed_plugin(self):
        done = run(os.path.join(self.root, "usr/bin/vedahost"), "--version")
        self.assertEqual(done.returncode, 0, done.stderr)
        plugin = os.path.join(self.root, f"usr/lib/{self.multiarch}/vedadud/vedadud.so")
        self.assertEqual(done.stdout.splitlines()[1], f"plug-in {plugin} (vedadud)")

    def test_systemd_analyze_verify(self):
        # verify in the unpacked package, so that it finds /usr/bin/vedahost
        # there; the targets the unit names come from this machine.
        units = os.path.join(self.root, "usr/lib/systemd/system")
        for pattern in ["*.target", "*.slice", "systemd-journald*.socket"]:
            for path in glob.glob(os.path.join("/lib/systemd/system", pattern)):
                shutil.copy(path, units)
        done = run("systemd-analyze", "verify", "--root=" + self.root,
                   f"vedahost@{SITE}.service")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.strip(), "")

    def unit_settings(self):
        settings = {}
        with open(self.unit_file) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, value = line.rstrip("\n").split("=", 1)
                    settings.setdefault(key, []).append(value)
        return settings

    def test_unit_states_what_a_site_needs(self):
        s = self.unit_settings()
        self.assertEqual(s["StateDirectory"], ["vedahost/%i"])
        self.assertEqual(s["Restart"], ["on-failure"])
        self.assertEqual(s["DynamicUser"], ["yes"])
        self.assertEqual(s["ProtectSystem"], ["strict"])
        self.assertGreaterEqual(int(s["LimitNOFILE"][0]), 65536)
        self.assertIn("dialout", s["SupplementaryGroups"])
        for key in ["ProtectHome", "NoNewPrivileges", "PrivateTmp", "RestrictAddressFamilies"]:
            self.assertIn(key, s)

    def expand(self, command, state):
        """A unit command line as systemd would run it for the instance,
        with /usr and /etc taken inside the unpacked package."""
        text = command.replace("%i", SITE).replace("%S", state)
        words = []
        for word in shlex.split(text):
            if word == "$VEDAHOST_OPTIONS":
                words += shlex.split(self.options)
                continue
            for top in ["/usr/", "/etc/"]:
                if word.startswith(top):
                    word = self.root + word
            words.append(word)
        return words

    def test_unit_command_lines_run_by_hand_against_vedasim(self):
        etc = os.path.join(self.root, "etc/vedahost")
        os.makedirs(etc, exist_ok=True)
        state = os.path.join(self.root, "var/lib")
        os.makedirs(os.path.join(state, "vedahost", SITE))  # StateDirectory=
        sim = subprocess.Popen([os.path.join(self.root, "usr/bin/vedasim"), "--tcp",
                                "127.0.0.1:0"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(sim.wait, 10)
        self.addCleanup(sim.terminate)
        self.addCleanup(sim.stdout.close)
        address = sim.stdout.readline().rsplit(" ", 1)[1].strip()
        with open(os.path.join(etc, SITE + ".json"), "w") as f:
            f.write('{"units": [{"data_id": 5, "name": "room 5", "tcp": "%s", "interval": 0.2,'
                    ' "settings": {"appSetting": {"b_mode": 0}}}]}' % address)
        # What /etc/vedahost/plant.env would hold, with a round count so
        # that the run ends by itself.
        self.options = f"--rounds {ROUNDS}"
        s = self.unit_settings()
        cwd = self.root + s["WorkingDirectory"][0]
        (pre,) = s["ExecStartPre"]
        (start,) = s["ExecStart"]
        self.assertNotIn("--plugin", start)

        checked = run(*self.expand(pre, state), cwd=cwd)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn("1 unit, no problems found", checked.stdout)

        ran = run(*self.expand(start, state), cwd=cwd)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertNotIn("cannot load plug-in", ran.stderr)
        history = os.path.join(state, "vedahost", SITE, "history.sqlite")
        stored = run(os.path.join(self.root, "usr/bin/vedahost"), "history", "--history", history,
                     "--data-id", "5")
        self.assertEqual(stored.returncode, 0, stored.stderr)
        self.assertGreaterEqual(len(stored.stdout.splitlines()), ROUNDS)


if __name__ == "__main__":
    unittest.main()
