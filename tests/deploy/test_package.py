"""The Debian package, built with CPack from the build tree: its control
fields, its files (the binary, the systemd unit, the HAProxy example, the
README, the developer console with the protocol document, and what watches the instances: the log's
folder and rotation, the mtail program, the process exporter's groups, the
drop-ins of both, the Prometheus examples), its conffiles, its units as
systemd reads them, and the log's folder and rotation as systemd-tmpfiles
and logrotate read them.

CARDTABLE_CPACK_CONFIG names the build tree's CPackConfig.cmake,
CARDTABLE_VERSION the project's version, CARDTABLE_CPACK the cpack binary."""

import grp
import os
import re
import shutil
import stat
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
    "usr/share/cardtable/asyncapi.yaml": "docs/asyncapi.yaml",
    "usr/lib/tmpfiles.d/cardtable.conf": "deploy/tmpfiles.conf",
    "etc/logrotate.d/cardtable": "deploy/logrotate.conf",
    "etc/mtail/cardtable.mtail": "deploy/cardtable.mtail",
    "usr/lib/systemd/system/mtail.service.d/cardtable.conf":
        "deploy/mtail.service.d/cardtable.conf",
    "etc/cardtable/process-exporter.yml": "deploy/process-exporter.yml",
    "usr/lib/systemd/system/prometheus-process-exporter.service.d/cardtable.conf":
        "deploy/prometheus-process-exporter.service.d/cardtable.conf",
    "usr/share/doc/cardtable/examples/prometheus/prometheus.yml": "deploy/prometheus.yml",
    "usr/share/doc/cardtable/examples/prometheus/alerts.yml": "deploy/alerts.yml",
}

# The services the drop-ins change, and the programs their commands run,
# which systemd-analyze must find beside them.
DROP_IN_UNITS = ["mtail.service", "prometheus-process-exporter.service"]
DROP_IN_COMMANDS = ["/usr/bin/sh", "/usr/bin/test", "/usr/bin/kill", "/usr/bin/mtail",
                    "/usr/bin/prometheus-process-exporter"]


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

    def testConffilesAreTheFilesUnderEtc(self):
        got = run("dpkg-deb", "--info", self.deb, "conffiles")
        self.assertEqual(got.returncode, 0, got.stderr)
        listed = got.stdout.split()
        self.assertEqual(sorted(listed), sorted("/" + p for p in FILES if p.startswith("etc/")))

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

    def testDropInsVerify(self):
        # mtail's and the process exporter's own units from the host, with
        # the package's drop-ins, and the programs they run.
        root = os.path.join(self.dir, "drop-in-root")
        shutil.copytree(self.root, root, symlinks=True)
        shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                        symlinks=True, dirs_exist_ok=True)
        os.symlink("usr/bin", os.path.join(root, "bin"))
        for command in DROP_IN_COMMANDS:
            shutil.copy(command, os.path.join(root, command.lstrip("/")))
        got = run("systemd-analyze", "verify", "--root=" + root, *DROP_IN_UNITS)
        self.assertEqual((got.returncode, got.stdout + got.stderr), (0, ""))

    def testLogFolderIsMadeForGroupAdm(self):
        # systemd-tmpfiles on the unpacked package, with the host's users
        # and groups.
        root = os.path.join(self.dir, "tmpfiles-root")
        shutil.copytree(self.root, root, symlinks=True)
        os.makedirs(os.path.join(root, "var/log"))
        for name in ("passwd", "group"):
            shutil.copy("/etc/" + name, os.path.join(root, "etc", name))
        got = run("systemd-tmpfiles", "--create", "--root=" + root, "cardtable.conf")
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        folder = os.stat(os.path.join(root, "var/log/cardtable"))
        self.assertEqual(oct(stat.S_IMODE(folder.st_mode)), oct(0o2750))
        self.assertEqual((folder.st_uid, folder.st_gid), (0, grp.getgrnam("adm").gr_gid))

    def testLogRotationReads(self):
        state = os.path.join(self.dir, "logrotate.state")
        got = run("logrotate", "--debug", "--state", state,
                  os.path.join(self.root, "etc/logrotate.d/cardtable"))
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("rotating pattern: /var/log/cardtable/*.log", got.stderr + got.stdout)
        self.assertNotRegex(got.stderr + got.stdout, r"(?im)^error")


if __name__ == "__main__":
    unittest.main()
