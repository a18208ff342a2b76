"""deploy/haproxy.cfg for real: HAProxy from a copy of it, with the listen
address, the server lines and the process settings replaced and the
per-source limits made easier to reach, in front of three instances of the
built binary on loopback. Checks that clients are
served and spread, that a dead instance is passed over, that the per-source
limits refuse what is over them, and that health checks leave no trace in
the instances' logs.

The binary comes from CARDTABLE_BIN, HAProxy from PATH or /usr/sbin."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import FAILED, OP_TEXT  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CFG = os.path.join(ROOT, "deploy", "haproxy.cfg")
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

GAME_INIT = b'{"type":"game.init"}'
REPLY = re.compile(rb'\{"type":"game\.init\.result","data":\{"gameID":"('
                   + harness.UUID4.encode() + rb')"\}\}\n')
GAME_INIT_LINE = "{game.init <nil>}"

# What the instances may log in these tests: start-up and what clients cause.
EXPECTED_LINE = re.compile(r"^(listening|\{game\.init <nil>\}|Initializing game|closed connection|"
                           + re.escape(FAILED) + r".*)$")

# Open connections per source allowed by the test copy (the committed file
# allows more than is worth opening in a test).
TEST_CONN_CUR = 10
# The period over which the test copy counts new connections per source: the
# same number as the committed file, over ten times as long, so that a test
# on a busy machine still opens them within one period.
TEST_CONN_RATE_PERIOD = "10s"

# Process settings for the test: HAProxy in the foreground as this user, its
# log on standard error, its statistics on a socket in the test's folder.
TEST_GLOBAL = """global
    maxconn 2000
    log stderr format raw local0 info
    stats socket %s/admin.sock
"""

SOURCES = iter(range(1, 10**6))


def freshSource():
    """A loopback address that no earlier client used: 127.1.x.y."""
    n = next(SOURCES)
    return "127.1.%d.%d" % (n // 250, n % 250 + 1)


def committedSetting(pattern):
    """The one match of `pattern` in the committed configuration."""
    with open(CFG) as f:
        found = re.findall(pattern, f.read(), re.M)
    if len(found) != 1:
        raise AssertionError("%r found %d times in %s" % (pattern, len(found), CFG))
    return found[0]


def checkInterval():
    """Seconds between two health checks of an instance."""
    return float(committedSetting(r"^\s*default-server .*\binter (\d+)s\b"))


def checkFall():
    return int(committedSetting(r"^\s*default-server .*\bfall (\d+)\b"))


def connRateLimit():
    return int(committedSetting(r"sc_conn_rate\(0\) gt (\d+)"))


def configForTest(bindPort, serverPorts, folder, statsPort):
    """The committed configuration with the listen addresses (the clients'
    and the statistics'), the server lines, the process settings, the
    open-connection limit and the period of the connection rate replaced."""
    with open(CFG) as f:
        text = f.read()

    def replaceOnce(pattern, repl, text, count=1):
        new, n = re.subn(pattern, repl, text, flags=re.M)
        if n != count:
            raise AssertionError("%r found %d times in %s" % (pattern, n, CFG))
        return new

    def bindIn(section, port, text):
        """`bind` of the section `section` on 127.0.0.1:`port`."""
        return replaceOnce(r"^(%s\n(?:[ \t#].*\n|\n)*?[ \t]*)bind \S+$" % re.escape(section),
                           r"\g<1>bind 127.0.0.1:%d" % port, text)

    text = replaceOnce(r"^global\n(?:[ \t#].*\n|\n)*", TEST_GLOBAL % folder + "\n", text)
    text = bindIn("frontend cardtable", bindPort, text)
    text = bindIn("frontend stats", statsPort, text)
    text = replaceOnce(r"(sc_conn_cur\(0\) gt )\d+", r"\g<1>%d" % TEST_CONN_CUR, text)
    text = replaceOnce(r"(store .*\bconn_rate\()\d+s\)", r"\g<1>%s)" % TEST_CONN_RATE_PERIOD,
                       text)
    servers = "".join("    server cardtable-%d 127.0.0.1:%d\n" % (p, p) for p in serverPorts)
    text = replaceOnce(r"^[ \t]*server \S+ \S+\n(?:[ \t]*server \S+ \S+\n)*", servers, text)
    return text


class HAProxy:
    """HAProxy from a test copy of the configuration, on a free loopback port,
    its log (standard error) in a file."""

    def __init__(self, serverPorts):
        self.dir = tempfile.mkdtemp(prefix="cardtable-haproxy-")
        try:
            self._start(serverPorts)
        except BaseException:
            self.remove()
            raise

    def _start(self, serverPorts):
        self.cfg = os.path.join(self.dir, "haproxy.cfg")
        self.logPath = os.path.join(self.dir, "log")
        for _ in range(5):
            self.port = harness.freePort()
            self.statsPort = harness.freePort()
            with open(self.cfg, "w") as f:
                f.write(configForTest(self.port, serverPorts, self.dir, self.statsPort))
            with open(self.logPath, "ab") as log:
                self.proc = subprocess.Popen([HAPROXY, "-db", "-f", self.cfg],
                                             stdin=subprocess.DEVNULL,
                                             stdout=log, stderr=log)
            if self._waitListening():
                return
            self.stop()
        raise RuntimeError("haproxy does not listen: %r" % self.logText())

    def _waitListening(self):
        """Whether this HAProxy came up. It binds its listeners one after
        another and serves none before all are bound, so a connection to the
        clients' port alone may meet one that is about to exit for want of a
        later port (taken meanwhile by another process's connection). An
        answer on the statistics socket with this process's ID comes only
        from one that bound them all."""
        deadline = time.monotonic() + harness.DEADLINE
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if ("Pid: %d\n" % self.proc.pid) in self.command("show info"):
                    # A connection that sends nothing: not logged, not counted
                    # against any test's source address.
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return True
            except OSError:
                pass
            time.sleep(harness.POLL)
        return False

    def command(self, line):
        """The answer of the statistics socket to one command."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(harness.DEADLINE)
            s.connect(os.path.join(self.dir, "admin.sock"))
            s.sendall(line.encode() + b"\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.decode()

    def logText(self):
        with open(self.logPath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def waitLog(self, pattern, seconds):
        """Whether a log line matching `pattern` appears within `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if re.search(pattern, self.logText(), re.M):
                return True
            time.sleep(0.02)
        return False

    def serverHealth(self):
        """Each server's health check state: name -> (health, rise, fall).
        A server is up from health `rise` on, and at `rise + fall - 1` once
        it has passed enough checks to need `fall` failures to go down."""
        lines = self.command("show stat").splitlines()
        fields = lines[0].lstrip("# ").split(",")
        health = {}
        for line in lines[1:]:
            row = dict(zip(fields, line.split(",")))
            if row.get("check_health"):
                health[row["svname"]] = tuple(int(row[k]) for k in
                                              ("check_health", "check_rise", "check_fall"))
        return health

    def waitChecksSettled(self):
        """Waits until every server has passed enough checks to need `fall`
        failed ones to go down, as in a balancer that has run a while."""
        deadline = time.monotonic() + 3 * checkInterval() + harness.DEADLINE
        while time.monotonic() < deadline:
            health = self.serverHealth()
            if health and all(h == r + f - 1 for h, r, f in health.values()):
                return
            time.sleep(0.05)
        raise AssertionError("health checks not settled: %r" % self.serverHealth())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=harness.DEADLINE)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Client(harness.Client):
    """A raw WebSocket client of HAProxy's port, from a given source address."""

    def __init__(self, port, source):
        self.buf = b""
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=harness.DEADLINE,
                                             source_address=(source, 0))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def upgradeChecked(self):
        self.send(harness.upgradeRequest())
        self.checkUpgraded(self.recvUntil(b"\r\n\r\n"))

    def checkUpgraded(self, head):
        """The reply head is a 101 with the accept value unchanged (HAProxy
        writes header names in lower case)."""
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101 "):
            raise AssertionError("upgrade refused: %r" % (head + self.buf))
        headers = dict((name.strip().lower(), value.strip())
                       for name, _, value in (line.partition(":") for line in lines[1:] if line))
        if headers.get("sec-websocket-accept") != harness.SAMPLE_ACCEPT:
            raise AssertionError("accept value changed: %r" % headers)

    def refused(self):
        """True when the connection ends without a byte of reply to an
        upgrade request (what a client over a limit sees, HAProxy having
        closed the connection on accepting it), False when it is upgraded."""
        try:
            self.send(harness.upgradeRequest())
            while b"\r\n\r\n" not in self.buf and self._fill():
                pass
        except (BrokenPipeError, ConnectionResetError):
            pass
        if b"\r\n\r\n" not in self.buf:
            if self.buf:
                raise AssertionError("reply cut short: %r" % self.buf)
            return True
        self.checkUpgraded(self.recvUntil(b"\r\n\r\n"))
        return False

    def gameInit(self):
        """Sends game.init; the game ID of the reply, after checking it."""
        self.sendText(GAME_INIT)
        f = self.readFrame()
        if f.opcode != OP_TEXT or not f.fin:
            raise AssertionError("not a whole text message: %r" % (f,))
        m = REPLY.fullmatch(f.payload)
        if m is None:
            raise AssertionError("not a game.init.result: %r" % f.payload)
        return m.group(1).decode()


class DeployTest(unittest.TestCase):
    """Three instances and HAProxy in front of them, new for each test."""

    def setUp(self):
        self.instances = []
        self.clients = []
        self.proxy = None
        self.addCleanup(self.cleanUp)
        self.instances = [harness.Server() for _ in range(3)]
        self.proxy = HAProxy([s.port for s in self.instances])
        # The configuration raised no warning.
        self.assertNotRegex(self.proxy.logText(), r"(?m)^\[(ALERT|WARNING)\]")

    def cleanUp(self):
        for c in self.clients:
            c.close()
        if self.proxy:
            self.proxy.stop()
        for s in self.instances:
            s.stop()
        if self.proxy:
            self.proxy.remove()

    def tearDown(self):
        # The health checks, and HAProxy's own connections, log nothing.
        for s in self.instances:
            for line in s.lines():
                self.assertRegex(line, EXPECTED_LINE, "instance on %d logged" % s.port)

    def connect(self, source):
        c = Client(self.proxy.port, source)
        self.clients.append(c)
        return c

    def refused(self, source):
        """Whether a client from `source` is refused. HAProxy closes such a
        connection as it accepts it, which the client may see already while
        connecting."""
        try:
            c = self.connect(source)
        except ConnectionResetError:
            return True
        return c.refused()

    def served(self, source):
        """A client from `source` that was upgraded and got a game (its ID
        in gameID)."""
        c = self.connect(source)
        c.upgradeChecked()
        c.gameID = c.gameInit()
        return c

    def gameInits(self, server):
        return sum(1 for line in server.lines() if line == GAME_INIT_LINE)

    def waitGameInits(self, counts):
        """The game.init lines of each instance, once they add up to
        `counts` in total (or at the deadline)."""
        deadline = time.monotonic() + harness.DEADLINE
        while True:
            got = [self.gameInits(s) for s in self.instances]
            if sum(got) >= counts or time.monotonic() > deadline:
                return got
            time.sleep(harness.POLL)

    def failure(self):
        return "\nhaproxy log:\n%s" % self.proxy.logText()


class Balancing(DeployTest):

    def testClientsAreServedAndSpreadOverTheInstances(self):
        # 300 clients held open at once, from 60 source addresses, five
        # each: under both per-source limits.
        sources = [freshSource() for _ in range(60)]
        clients = [self.served(sources[i % len(sources)]) for i in range(300)]
        self.assertEqual(len(set(c.gameID for c in clients)), 300)
        counts = self.waitGameInits(300)
        self.assertEqual(sum(counts), 300, self.failure())
        for n in counts:
            self.assertGreaterEqual(n, 300 // 5, counts)


class Failover(DeployTest):

    def kill(self, instance):
        instance.proc.kill()
        instance.proc.wait()

    def testInstancesThatDieArePassedOver(self):
        # As in a balancer that has run a while: one failed check does not
        # take an instance out yet.
        self.proxy.waitChecksSettled()

        # The instances are idle, so the next new connections go round them
        # all, the dead one included: the one that meets it is retried on
        # another at once, and that failure marks it down.
        first = self.instances[0]
        self.kill(first)
        start = time.monotonic()
        for _ in range(30):
            self.served(freshSource())
        self.assertLess(time.monotonic() - start, checkInterval(), self.failure())
        self.assertEqual(self.gameInits(first), 0)
        self.assertEqual(sum(self.waitGameInits(30)), 30, self.failure())
        self.assertTrue(self.proxy.waitLog(r"cardtable-%d is DOWN, reason: Health analyze"
                                           % first.port, 1), self.failure())

        # No client goes to the next one that dies: the checks alone find it
        # gone, after `fall` failures in a row, the first within an interval.
        second = self.instances[1]
        self.kill(second)
        before = self.gameInits(second)
        seconds = checkFall() * checkInterval() + 1
        self.assertTrue(self.proxy.waitLog(r"cardtable-%d is DOWN, reason: Layer4 connection "
                                           r"problem" % second.port, seconds), self.failure())
        for _ in range(10):
            self.served(freshSource())
        self.assertEqual(self.gameInits(second), before)
        self.assertEqual(sum(self.waitGameInits(40)), 40, self.failure())


def dataLimit64MiB():
    import resource
    resource.setrlimit(resource.RLIMIT_DATA, (64 << 20, 64 << 20))


def fill(server):
    """game.init on a connection straight to the instance until it closes
    with 1013, the instance having reached its memory budget."""
    c = harness.Client(server)
    c.upgrade()
    batch = harness.frame(OP_TEXT, GAME_INIT) * 512
    c.sock.setblocking(False)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            c.sock.send(batch)
        except (BlockingIOError, BrokenPipeError, ConnectionResetError):
            pass
        try:
            data = c.sock.recv(1 << 16)
            if not data:
                break
            c.buf += data
        except BlockingIOError:
            time.sleep(0.001)
        while len(c.buf) >= 2 and len(c.buf) >= 2 + (c.buf[1] & 0x7F):
            if c.buf[0] & 0x0F == harness.OP_CLOSE:
                code = int.from_bytes(c.buf[2:4], "big")
                c.close()
                return code
            c.buf = c.buf[2 + (c.buf[1] & 0x7F):]
    c.close()
    return None


class FullInstance(DeployTest):
    """Two instances, the first small enough to fill with games in a moment."""

    def setUp(self):
        self.instances = []
        self.clients = []
        self.proxy = None
        self.addCleanup(self.cleanUp)
        self.instances = [harness.Server(preexec=dataLimit64MiB), harness.Server()]
        self.proxy = HAProxy([s.port for s in self.instances])

    def testNewClientsAllGetGamesWhileOneInstanceIsFull(self):
        self.proxy.waitChecksSettled()
        full, other = self.instances
        self.assertEqual(fill(full), 1013)
        # Its health check fails now, so it is passed over for new clients.
        seconds = checkFall() * checkInterval() + 1
        self.assertTrue(self.proxy.waitLog(r"cardtable-%d is DOWN, reason: Layer7 wrong status" % full.port,
                                           seconds), self.failure())
        before = self.gameInits(full)
        clients = [self.served(freshSource()) for _ in range(40)]
        self.assertEqual(len(set(c.gameID for c in clients)), 40)
        self.assertEqual(self.gameInits(full), before)
        self.assertEqual(self.waitGameInits(before + 40)[1], 40, self.failure())


class SourceLimits(DeployTest):

    def testOpenConnectionsPerSource(self):
        source = freshSource()
        held = [self.served(source) for _ in range(TEST_CONN_CUR)]
        self.assertTrue(self.refused(source), self.failure())
        # Not the instances' doing: another source is served meanwhile.
        self.served(freshSource())
        # One closed, one more is let in.
        held[0].sendClose(1000)
        self.assertEqual(held[0].readFrame().opcode, harness.OP_CLOSE)
        self.assertEqual(held[0].recvUntilClosed(), b"")
        # HAProxy may count the close a moment after it has closed; a few
        # tries keep this source well under its rate limit.
        for attempt in range(3):
            time.sleep(0.1)
            if not self.refused(source):
                break
        else:
            self.fail("still refused after a connection closed" + self.failure())
        self.clients[-1].gameInit()

    def testNewConnectionsPerSecondPerSource(self):
        limit = connRateLimit()
        source = freshSource()
        # The limit's worth of sessions in a burst, each closed before the
        # next opens (so the open-connection limit is never near): all served.
        for i in range(limit):
            c = self.connect(source)
            c.upgradeChecked()
            c.close()
        # Past it, refused. The rate is an estimate over a sliding period,
        # which a burst across the boundary of two periods can put a little
        # low.
        refusedAt = None
        for i in range(limit, 2 * limit):
            if self.refused(source):
                refusedAt = i
                break
            self.clients.pop().close()
        self.assertIsNotNone(refusedAt, self.failure())
        self.assertLessEqual(refusedAt, limit + 2)
        # Others are served meanwhile.
        self.served(freshSource())


if __name__ == "__main__":
    unittest.main()
