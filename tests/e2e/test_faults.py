"""The real binary under failures of its surroundings: the descriptor limit
reached while accepting, the random source failing for one connection, and a
client that stops reading while the server writes to it.

The binary comes from the environment variable CARDTABLE_BIN; the getrandom
interposer from CARDTABLE_GETRANDOM_SHIM, or else from its place in the same
build tree (tests/fault/getrandom_fail.so).
"""

import base64
import hashlib
import os
import re
import resource
import select
import socket
import struct
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("CARDTABLE_BIN", "")
SHIM = os.environ.get("CARDTABLE_GETRANDOM_SHIM") or os.path.normpath(
    os.path.join(os.path.dirname(BIN), "..", "..", "tests", "fault", "getrandom_fail.so"))
DEADLINE = 10.0  # seconds any one wait may take, unless stated otherwise

STAMP = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
ACCEPT = base64.b64encode(hashlib.sha1(
    (KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
GAME_INIT = b'{"type":"game.init"}'
REPLY = re.compile(rb'^\{"type":"game\.init\.result","data":\{"gameID":"'
                   rb'[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\}\}\n$')


def freePort():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def allowedCpus(count):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < count:
        raise unittest.SkipTest("needs %d CPUs, has %d" % (count, len(cpus)))
    return ",".join(str(c) for c in cpus[:count])


def kernelBufferLimits():
    """The most a TCP receive and a TCP send buffer can grow to here."""
    limits = []
    for name in ("tcp_rmem", "tcp_wmem"):
        with open("/proc/sys/net/ipv4/" + name) as f:
            limits.append(int(f.read().split()[2]))
    return limits


def waitFor(what, test, limit=DEADLINE, server=None):
    end = time.monotonic() + limit
    while True:
        result = test()
        if result:
            return result
        if time.monotonic() > end:
            tail = "; log ends: %r" % server.log()[-2000:] if server else ""
            raise AssertionError("timed out waiting for " + what + tail)
        time.sleep(0.01)


class Server:
    """The binary on a free loopback port, its log in a temporary file."""

    def __init__(self, case, cpus=None, env=None, preexec=None):
        self.port = freePort()
        # The server appends through a file of its own; this side reads
        # through another, so that reading never moves the writer's offset.
        fd, path = tempfile.mkstemp(prefix="cardtable-log-")
        os.close(fd)
        self.logFile = open(path, "rb")
        case.addCleanup(self.logFile.close)
        command = [BIN, "-addr", "127.0.0.1:%d" % self.port]
        if cpus is not None:
            command = ["taskset", "-c", cpus] + command
        with open(path, "ab") as writer:
            os.unlink(path)
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=writer, env=env, preexec_fn=preexec)
        case.addCleanup(self.stop)
        waitFor("the line 'listening'", lambda: b" listening\n" in self.log())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)

    def alive(self):
        return self.proc.poll() is None

    def log(self):
        self.logFile.seek(0)
        return self.logFile.read()

    def lines(self):
        """The log's finished lines (one being written is left out)."""
        return self.log().split(b"\n")[:-1]

    def messages(self):
        """The messages of the timestamped lines, in order (trace lines left out)."""
        return [line[20:] for line in self.lines() if STAMP.match(line)]

    def connect(self, rcvbuf=None, sndbuf=None):
        """A TCP connection; refused attempts (listener not open yet) are retried."""
        end = time.monotonic() + DEADLINE
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf is not None:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            if sndbuf is not None:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
            s.settimeout(DEADLINE)
            try:
                s.connect(("127.0.0.1", self.port))
                return s
            except ConnectionRefusedError:
                s.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.01)


def upgradeRequest():
    return ("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % KEY).encode()


def recvExactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def upgrade(s):
    s.sendall(upgradeRequest())
    head = recvExactly(s, 129)
    expected = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: %s\r\n\r\n" % ACCEPT).encode()
    assert head == expected, head


def frame(opcode, payload, fin=True):
    """A masked client frame."""
    mask = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def readFrame(s):
    """(opcode, payload) of the next server frame, which must be final and unmasked."""
    b0, b1 = recvExactly(s, 2)
    assert b0 & 0x80 and not b1 & 0x80, (b0, b1)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recvExactly(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recvExactly(s, 8))[0]
    return b0 & 0x0F, recvExactly(s, n)


def gameInit(s):
    s.sendall(frame(1, GAME_INIT))
    opcode, payload = readFrame(s)
    assert opcode == 1 and REPLY.match(payload), (opcode, payload)
    return payload


def drain(s):
    """Everything the server still sends, up to the end of the stream."""
    data = bytearray()
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return bytes(data)
            data += chunk
    except ConnectionResetError:
        return bytes(data)


class Faults(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not (BIN and os.access(BIN, os.X_OK)):
            raise RuntimeError("CARDTABLE_BIN must name the server binary, not %r" % BIN)

    def newClient(self, server, **options):
        s = server.connect(**options)
        self.addCleanup(s.close)
        return s

    def assertServes(self, server):
        s = self.newClient(server)
        upgrade(s)
        gameInit(s)
        s.sendall(frame(8, struct.pack("!H", 1001)))
        self.assertEqual(readFrame(s), (8, b"\x03\xe9"))
        s.close()

    # Too few descriptors for the event loops themselves: serving cannot
    # start, which ends the process with the fatal line, not a crash.
    def test_too_few_descriptors_to_start_is_fatal(self):
        with open(BIN, "rb") as f:
            if b"__ubsan_handle_dynamic_type_cache_miss" in f.read():
                self.skipTest("UBSan's vptr check needs free descriptors")

        def tinyLimit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (8, 8))
        with tempfile.TemporaryFile() as log:
            proc = subprocess.run([BIN, "-addr", "127.0.0.1:%d" % freePort()], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log, preexec_fn=tinyLimit,
                                  timeout=DEADLINE)
            log.seek(0)
            lines = log.read().split(b"\n")
        self.assertEqual(proc.returncode, 1)
        self.assertTrue(STAMP.match(lines[0]) and lines[0].endswith(b" listening"), lines)
        self.assertTrue(STAMP.match(lines[1]) and lines[1][20:].startswith(b"listen and serve"), lines)
        self.assertEqual(lines[2:], [b""])

    # Accepting with the descriptors used up: the retry waits double from
    # 5ms up to 1s, and accepting resumes once descriptors are free again.
    def test_accept_retries_while_out_of_descriptors(self):
        # UndefinedBehaviorSanitizer checks a dynamic type by probing memory
        # through a new pipe; with no descriptor free the probe fails, and it
        # reports the accept error's category as an invalid object and ends
        # the process. That check cannot be suppressed at run time.
        with open(BIN, "rb") as f:
            if b"__ubsan_handle_dynamic_type_cache_miss" in f.read():
                self.skipTest("UBSan's vptr check needs free descriptors")

        def lowLimit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))
        server = Server(self, cpus=allowedCpus(1), preexec=lowLimit)
        prefix = ("http: Accept error: accept tcp 127.0.0.1:%d: too many open files; retrying in "
                  % server.port).encode()
        waits = [b"5ms", b"10ms", b"20ms", b"40ms", b"80ms", b"160ms", b"320ms", b"640ms", b"1s"]

        def acceptErrors(start=0):
            return [m[len(prefix):] for m in server.messages()[start:] if m.startswith(prefix)]

        def fillUp():
            # Upgraded clients hold a descriptor each; the rest wait in the
            # listen queue, and the server's accept fails.
            clients = []
            for _ in range(30):
                s = self.newClient(server)
                s.sendall(upgradeRequest())
                clients.append(s)
            return clients

        clients = fillUp()
        waitFor("a 1s retry", lambda: b"1s" in acceptErrors(), server=server)
        answered, _, _ = select.select(clients, [], [], 0.5)
        upgraded = len(answered)
        self.assertGreater(upgraded, 0)
        self.assertLess(upgraded, len(clients))
        seen = acceptErrors()
        self.assertEqual(seen[:len(waits)], waits)
        self.assertTrue(all(w == b"1s" for w in seen[len(waits):]), seen)

        for s in clients:
            s.close()
        self.assertServes(server)  # accepted within a retry wait of at most 1s

        # The successful accepts have reset the wait: the next run of
        # failures starts again at 5ms.
        mark = len(server.messages())
        again = fillUp()
        waitFor("accept errors after the recovery", lambda: acceptErrors(mark), server=server)
        self.assertEqual(acceptErrors(mark)[0], b"5ms")
        for s in again:
            s.close()
        self.assertServes(server)
        self.assertTrue(server.alive())

    # getrandom failing for the second worker loop's first draw: that
    # connection is aborted with a call trace in the log, while the first
    # loop, which drew its block before, goes on serving.
    def test_random_source_failure_aborts_one_connection(self):
        flagDir = tempfile.TemporaryDirectory()
        self.addCleanup(flagDir.cleanup)
        flag = os.path.join(flagDir.name, "fail")
        self.assertTrue(os.access(SHIM, os.R_OK), "no getrandom interposer at " + SHIM)
        env = dict(os.environ)
        env["LD_PRELOAD"] = SHIM
        env["CARDTABLE_TEST_GETRANDOM_FAIL"] = flag
        # An instrumented binary's runtime need not come first in the preload list.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
        # Two worker loops; the listener hands them connections in turn, and
        # no probe connection is made, so client A goes to loop 0, B to loop 1.
        server = Server(self, cpus=allowedCpus(2), env=env)

        a = self.newClient(server)
        upgrade(a)  # loop 0 fills its block of random bytes: the player ID
        gameInit(a)

        open(flag, "w").close()
        b = self.newClient(server)
        bPort = b.getsockname()[1]
        upgrade(b)  # the 101 goes out before the read loop draws the player ID
        self.assertEqual(drain(b), b"")  # closed, nothing sent after the 101
        panic = ("http: panic serving 127.0.0.1:%d: getrandom: Input/output error" % bPort).encode()

        def panicLogged():
            # The entry and its trace go out in one write; wait until it is whole.
            log = server.log()
            return panic in log and log.endswith(b"\n")
        waitFor("the panic entry", panicLogged, server=server)
        lines = server.lines()
        at = [i for i, line in enumerate(lines) if line[20:] == panic]
        self.assertEqual(len(at), 1, lines)
        at = at[0]
        trace = []
        for line in lines[at + 1:]:
            if STAMP.match(line):
                break
            trace.append(line)
        self.assertTrue(trace, "no call trace after the panic line")
        self.assertLessEqual(sum(len(t) + 1 for t in trace), 64 * 1024)

        gameInit(a)  # loop 0 draws from the block it already holds
        os.remove(flag)
        self.assertServes(server)  # loop 0
        self.assertServes(server)  # loop 1, whose first fill now succeeds
        a.sendall(frame(8, struct.pack("!H", 1001)))
        self.assertEqual(readFrame(a), (8, b"\x03\xe9"))
        self.assertTrue(server.alive())
        self.assertEqual(sum(1 for m in server.messages() if m.startswith(b"http: panic serving")), 1)

    # A client that sends requests but never reads the replies: the blocked
    # reply write gives up after 10 seconds, the failure is remembered, and
    # the client's next ping ends the read loop with it.
    def test_blocked_reply_write_fails_and_ends_at_next_ping(self):
        server = Server(self)
        x = self.newClient(server, rcvbuf=4096, sndbuf=4096)
        upgrade(x)
        xPort = x.getsockname()[1]
        request = frame(1, GAME_INIT)
        batch = request * 256
        x.setblocking(False)
        sent = 0
        pending = b""
        # Send until the server stops reading: its reply write is blocked.
        # Until then the kernel may take in as much as the server's receive
        # buffer can grow to, and the requests whose replies fill its send
        # buffer (a reply is longer than its request).
        receiveLimit, sendLimit = kernelBufferLimits()
        limit = receiveLimit + sendLimit + 16_000_000
        startedAt = time.monotonic()
        while sent < limit:
            if not pending:
                pending = batch
            _, writable, _ = select.select([], [x], [], 2.0)
            if not writable:
                break
            try:
                n = x.send(pending)
            except BlockingIOError:
                continue
            pending = pending[n:]
            sent += n
        else:
            self.fail("the server kept reading %d bytes of requests in %.1fs"
                      % (sent, time.monotonic() - startedAt))
        blockedSince = time.monotonic()

        # Others are served meanwhile.
        self.assertServes(server)
        failed = ("Failed to read message write tcp 127.0.0.1:%d->127.0.0.1:%d: i/o timeout"
                  % (server.port, xPort)).encode()
        self.assertNotIn(failed, server.log())

        # The write has been blocked for at least the 2s above; wait until
        # its 10s are surely over. The server then reads on, dropping replies.
        time.sleep(max(0.0, 10.5 - (time.monotonic() - blockedSince)))
        x.setblocking(True)
        x.settimeout(DEADLINE)
        x.sendall(pending + frame(9, b"are you there"))
        waitFor("the read loop's end", lambda: failed in server.log(), limit=2 * DEADLINE)
        messages = server.messages()
        self.assertEqual(messages.count(failed), 1)
        # What reached the client before the end of the stream is replies
        # only, the last one possibly cut where the write gave up: no pong.
        received = drain(x)
        frames = 0
        while len(received) >= 2:
            n = received[1] & 0x7F
            if n >= 126 or len(received) < 2 + n:
                break
            self.assertEqual(received[0], 0x81)
            self.assertRegex(received[2:2 + n], REPLY)
            received = received[2 + n:]
            frames += 1
        self.assertGreater(frames, 0)
        self.assertLess(len(received), 2 + len(b'{"type":"game.init.result","data":{"gameID":""}}\n') + 36)
        self.assertServes(server)
        self.assertTrue(server.alive())


if __name__ == "__main__":
    unittest.main()
