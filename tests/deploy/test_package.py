"""The Debian package, built with CPack from the build tree: its control
fields, its files (the binary, the systemd unit, the HAProxy example, the
README, the developer console), and its unit as systemd reads it.

CARDTABLE_CPACK_CONFIG names the build tree's CPackConfig.cmake,
CARDTABLE_VERSION the project's version, CARDTABLE_CPACK the cpack binary."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CONFIG = os.environ.get("CARDTABLE_CPACK_CONFIG", "")
VERSION = os.environ.get("CARDTABLE_VERSION", "")
CPACK = os.environ.get("CARDTABLE_CPACK", "cpack")

UNIT = "usr/lib/systemd/system/cardtable@.service"

# The regular files of the package, with the source each is a copy of.
FILES = {
    "usr/bin/cardtable": None,
    UNIT: "deploy/cardtable@.service",
    "usr/share/doc/cardtable/README.md": "README.md",
    "usr/share/doc/cardtable/examples/haproxy.cfg": "deploy/haproxy.cfg",
    "usr/share/cardtable/index.html": "client/index.html",
}


def run(*command, **kw):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **kw)


class Package(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(CONFIG):
            raise RuntimeError("CARDTABLE_CPACK_CONFIG must name CPackConfig.cmake, not %r"
                               % CONFIG)
        cls.dir = tempfile.mkdtemp(prefix="cardtable-package-")
        built = run(CPACK, "-G", "DEB", "--config", CONFIG, "-B", cls.dir)
        if built.returncode != 0:
            shutil.rmtree(cls.dir)
            raise RuntimeError("cpack failed:\n%s%s" % (built.stdout, built.stderr))
        arch = run("dpkg", "--print-architecture").stdout.strip()
        cls.arch = arch
        cls.deb = os.path.join(cls.dir, "cardtable_%s_%s.deb" % (VERSION, arch))
        cls.root = os.path.join(cls.dir, "root")
        extracted = run("dpkg-deb", "-x", cls.deb, cls.root)
        if extracted.returncode != 0:
            shutil.rmtree(cls.dir)
            raise RuntimeError("dpkg-deb -x failed: %s" % extracted.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def field(self, name):
        got = run("dpkg-deb", "--field", self.deb, name)
        self.assertEqual(got.returncode, 0, got.stderr)
        return got.stdout.strip()

    def testControlFields(self):
        self.assertEqual(self.field("Package"), "cardtable")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), self.arch)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        self.assertNotEqual(self.field("Description"), "")
        # What the binary links, found by dpkg-shlibdeps.
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        for library in ("libc6", "libssl3", "libstdc++6"):
            self.assertIn(library, depends)
        # The maintainer scripts that tell systemd about the unit.
        info = run("dpkg-deb", "--info", self.deb).stdout
        for script in ("postinst", "prerm", "postrm"):
            self.assertRegex(info, r"(?m)^\s+\d+ bytes,\s+\d+ lines\s+\*\s+%s\s" % script)

    def testContents(self):
        listing = run("dpkg-deb", "--contents", self.deb)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files = {}
        for line in listing.stdout.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = (mode, owner)
        self.assertEqual(sorted(files), sorted(FILES))
        for path, (mode, owner) in files.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                self.assertEqual(mode, "-rwxr-xr-x" if path.startswith("usr/bin/") else "-rw-r--r--")
                source = FILES[path]
                if source:
                    with open(os.path.join(ROOT, source), "rb") as want, \
                            open(os.path.join(self.root, path), "rb") as got:
                        self.assertEqual(got.read(), want.read())

    def testBinaryRuns(self):
        got = run(os.path.join(self.root, "usr/bin/cardtable"), "-h")
        self.assertEqual(got.returncode, 2)
        self.assertRegex(got.stderr, r"^Usage of .*cardtable:\n  -addr string\n")

    def testUnitVerifies(self):
        # systemd-analyze on the unpacked package, with the host's own units
        # beside it for the targets the unit is ordered after; the unit's
        # command must be found in the package.
        root = os.path.join(self.dir, "systemd-root")
        shutil.copytree(self.root, root, symlinks=True)
        shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                        symlinks=True, dirs_exist_ok=True)
        got = run("systemd-analyze", "verify", "--root=" + root, "cardtable@8001.service")
        self.assertEqual((got.returncode, got.stdout + got.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
