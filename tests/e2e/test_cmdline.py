"""The real binary's command line: where each form of -addr listens, the help
and error texts with exit status 2, where parsing stops, the fatal line when
the address cannot be served, and the form of the log lines.

The binary comes from the environment variable CARDTABLE_BIN.
"""

import datetime
import os
import re
import socket
import tempfile
import time
import unittest

import harness
from harness import BIN, canConnect, freePort, logMessages

DEADLINE = 10.0  # seconds any one wait may take

STAMP = r"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"


def usage(argv0):
    return ("Usage of %s:\n"
            "  -addr string\n"
            "    \thttp service address (default \":8000\")\n" % argv0).encode()


class CommandLine(unittest.TestCase):

    def start(self, args, env=None, program=None):
        """Starts the binary; it is killed when the test ends."""
        proc = harness.Process(args, env=env, program=program)
        self.addCleanup(proc.stop)
        return proc

    def finish(self, proc):
        """Waits for the process to end; returns its status and standard error."""
        return proc.finish(limit=DEADLINE)

    def waitListening(self, proc, port):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if canConnect(port):
                return
            if not proc.alive():
                self.fail("ended with %d: %r" % (proc.proc.returncode, proc.logText()))
            time.sleep(0.02)
        self.fail("not listening on %d: %r" % (port, proc.logText()))

    def testEachFormListensOnItsAddress(self):
        cases = [
            lambda a: ["-addr=" + a],
            lambda a: ["-addr", a],
            lambda a: ["--addr=" + a],
            lambda a: ["--addr", a],
            lambda a: ["-addr=127.0.0.1:1", "--addr", a],  # the last one counts
            lambda a: ["-addr", a, "--", "-bogus"],        # nothing after "--" is read
            lambda a: ["-addr=" + a, "rest", "-h"],        # nor after a non-option
        ]
        for form in cases:
            port = freePort()
            args = form("127.0.0.1:%d" % port)
            with self.subTest(args=args):
                proc = self.start(args)
                self.waitListening(proc, port)
                self.assertTrue(proc.alive())
                self.assertEqual(logMessages(proc.logText()), ["listening"])
                proc.stop()

    def testHelpWritesTheUsageAloneWithStatusTwo(self):
        for args in (["-h"], ["-help"], ["--h"], ["--help"], ["-help=1"],
                     ["-addr=127.0.0.1:1", "--help", "-x"]):
            with self.subTest(args=args):
                status, err = self.finish(self.start(args))
                self.assertEqual(status, 2)
                self.assertEqual(err, usage(BIN))

    def testErrorsWriteTheirLineAndTheUsageWithStatusTwo(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["--x=1"], "flag provided but not defined: -x"),
            (["-Addr=127.0.0.1:1"], "flag provided but not defined: -Addr"),
            (["-addr"], "flag needs an argument: -addr"),
            (["-addr=127.0.0.1:1", "--addr"], "flag needs an argument: -addr"),
            (["---addr=127.0.0.1:1"], "bad flag syntax: ---addr=127.0.0.1:1"),
            (["-=x"], "bad flag syntax: -=x"),
            (["-x", "-h"], "flag provided but not defined: -x"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                proc = self.start(args)
                status, err = self.finish(proc)
                self.assertEqual(status, 2)
                self.assertEqual(err, line.encode() + b"\n" + usage(BIN))
                self.assertEqual(proc.stdout(), b"")

    def testProgramNameIsWrittenAsGiven(self):
        link = os.path.join(tempfile.mkdtemp(), "odd name %s")
        self.addCleanup(os.rmdir, os.path.dirname(link))
        os.symlink(BIN, link)
        self.addCleanup(os.unlink, link)
        status, err = self.finish(self.start(["-help"], program=link))
        self.assertEqual(status, 2)
        self.assertEqual(err, usage(link))

    def testParsingStops(self):
        # The first option names an address without a port; an option after the
        # stop that would be read otherwise would replace it or end with 2.
        bad = "-addr=127.0.0.1"
        fatal = "listen and servelisten tcp: address 127.0.0.1: missing port in address"
        for rest in (["x", "-addr=127.0.0.1:1"], ["-", "-addr=127.0.0.1:1"],
                     ["--", "-addr=127.0.0.1:1"], ["", "-h"], ["x", "-bogus"],
                     ["--", "---"]):
            args = [bad] + rest
            with self.subTest(args=args):
                status, err = self.finish(self.start(args))
                self.assertEqual(status, 1, err)
                self.assertEqual(logMessages(err), ["listening", fatal])

    def testOptionAfterNonOptionIsIgnored(self):
        # The default :8000 is used: it is either served or already taken.
        proc = self.start(["x", "-addr=127.0.0.1:1"])
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if not proc.alive():
                self.assertEqual(proc.proc.returncode, 1)
                self.assertEqual(logMessages(proc.logText()), [
                    "listening",
                    "listen and servelisten tcp :8000: bind: address already in use"])
                return
            if logMessages(proc.logText()) == ["listening"] and canConnect(8000):
                return
            time.sleep(0.02)
        self.fail("neither served nor failed on :8000: %r" % proc.logText())

    def testTakenPortEndsWithTheFatalLine(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        status, err = self.finish(self.start(["-addr=127.0.0.1:%d" % port]))
        self.assertEqual(status, 1)
        self.assertEqual(logMessages(err), [
            "listening",
            "listen and servelisten tcp 127.0.0.1:%d: bind: address already in use" % port])

    def testMissingPortEndsWithTheFatalLine(self):
        status, err = self.finish(self.start(["-addr", "127.0.0.1"]))
        self.assertEqual(status, 1)
        self.assertEqual(logMessages(err), [
            "listening",
            "listen and servelisten tcp: address 127.0.0.1: missing port in address"])

    def testLogLinesCarryTheLocalTime(self):
        # A zone half an hour off UTC tells a local stamp from a UTC one.
        env = dict(os.environ, TZ="XST-05:30")
        zone = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
        port = freePort()
        before = datetime.datetime.now(zone).replace(microsecond=0)
        proc = self.start(["-addr=127.0.0.1:%d" % port], env=env)
        self.waitListening(proc, port)
        after = datetime.datetime.now(zone)
        err = proc.logText()
        m = re.fullmatch(STAMP.encode() + rb" listening\n", err)
        self.assertIsNotNone(m, err)
        stamp = datetime.datetime.strptime(m.group(1).decode(), "%Y/%m/%d %H:%M:%S")
        stamp = stamp.replace(tzinfo=zone)
        self.assertTrue(before <= stamp <= after, "%s not in [%s, %s]" % (stamp, before, after))


if __name__ == "__main__":
    unittest.main()
