"""The real binary's command line: where each form of -addr listens, the help
and error texts with exit status 2, where parsing stops, the fatal line when
the address cannot be served, and the form of the log lines.

The binary comes from the environment variable CARDTABLE_BIN.
"""

import datetime
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("CARDTABLE_BIN", "")
DEADLINE = 10.0  # seconds any one wait may take

STAMP = r"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"
LINE = re.compile(r"^" + STAMP + r" (.*)$")


def usage(argv0):
    return ("Usage of %s:\n"
            "  -addr string\n"
            "    \thttp service address (default \":8000\")\n" % argv0).encode()


def freePort():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def canConnect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def logMessages(data):
    """The messages of the log's lines; fails on a line of another form."""
    text = data.decode()
    assert text.endswith("\n") or text == "", repr(text)
    messages = []
    for line in text.splitlines():
        m = LINE.match(line)
        assert m, "not a log line: %r" % line
        messages.append(m.group(2))
    return messages


class CommandLine(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not (BIN and os.access(BIN, os.X_OK)):
            raise RuntimeError("CARDTABLE_BIN must name the server binary, not %r" % BIN)

    def start(self, args, env=None):
        """Starts the binary; it is killed when the test ends."""
        # The binary appends through a file of its own; this side reads
        # through another, so that reading never moves the writer's offset.
        fd, path = tempfile.mkstemp(prefix="cardtable-stderr-")
        os.close(fd)
        err = open(path, "rb")
        self.addCleanup(err.close)
        with open(path, "ab") as writer:
            os.unlink(path)
            proc = subprocess.Popen([BIN] + args, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=writer, env=env)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=DEADLINE)
            proc.stdout.close()
        self.addCleanup(stop)
        proc.errFile = err
        return proc

    def stderrOf(self, proc):
        proc.errFile.seek(0)
        return proc.errFile.read()

    def finish(self, proc):
        """Waits for the process to end; returns its status and standard error."""
        try:
            status = proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail("still running; standard error: %r" % self.stderrOf(proc))
        return status, self.stderrOf(proc)

    def waitListening(self, proc, port):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if canConnect(port):
                return
            if proc.poll() is not None:
                self.fail("ended with %d: %r" % (proc.returncode, self.stderrOf(proc)))
            time.sleep(0.02)
        self.fail("not listening on %d: %r" % (port, self.stderrOf(proc)))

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
                self.assertIsNone(proc.poll())
                self.assertEqual(logMessages(self.stderrOf(proc)), ["listening"])
                proc.kill()
                proc.wait(timeout=DEADLINE)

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
                self.assertEqual(proc.stdout.read(), b"")

    def testProgramNameIsWrittenAsGiven(self):
        link = os.path.join(tempfile.mkdtemp(), "odd name %s")
        self.addCleanup(os.rmdir, os.path.dirname(link))
        os.symlink(BIN, link)
        self.addCleanup(os.unlink, link)
        proc = subprocess.run([link, "-help"], capture_output=True, timeout=DEADLINE)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stderr, usage(link))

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
            if proc.poll() is not None:
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(logMessages(self.stderrOf(proc)), [
                    "listening",
                    "listen and servelisten tcp :8000: bind: address already in use"])
                return
            if logMessages(self.stderrOf(proc)) == ["listening"] and canConnect(8000):
                return
            time.sleep(0.02)
        self.fail("neither served nor failed on :8000: %r" % self.stderrOf(proc))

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
        err = self.stderrOf(proc)
        m = re.fullmatch(STAMP.encode() + rb" listening\n", err)
        self.assertIsNotNone(m, err)
        stamp = datetime.datetime.strptime(m.group(1).decode(), "%Y/%m/%d %H:%M:%S")
        stamp = stamp.replace(tzinfo=zone)
        self.assertTrue(before <= stamp <= after, "%s not in [%s, %s]" % (stamp, before, after))


if __name__ == "__main__":
    unittest.main()
