"""Helpers for the end-to-end tests: run the server binary (on a loopback
port, or with any command line), read its log, and talk to it over raw
sockets (HTTP requests, the WebSocket opening handshake, masked client
frames and the server's frames).

The binary comes from the environment variable CARDTABLE_BIN. Every data
frame a client reads must be a message of the protocol document
(docs/asyncapi.yaml) that the server sends, by its schema.
"""

import base64
import collections
import datetime
import email.utils
import functools
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import jsonschema
import yaml

BIN = os.environ.get("CARDTABLE_BIN", "")
PROTOCOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                        "asyncapi.yaml")
DEADLINE = 5.0  # seconds any one wait may take
POLL = 0.005    # seconds between two looks at the log

# A log entry: local date, local time, the message.
STAMP = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

# IMF-fixdate (RFC 7231 section 7.1.1.1).
IMF_FIXDATE = (r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
               r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
               r"\d{2}:\d{2}:\d{2} GMT")

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"

# RFC 6455 section 1.3.
SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

FAILED = "Failed to read message "

GAME_INIT = b'{"type":"game.init"}'
GAME_INIT_REPLY = rb'^\{"type":"game\.init\.result","data":\{"gameID":"' + UUID4.encode() + rb'"\}\}\n$'

OP_CONT, OP_TEXT, OP_BINARY = 0x0, 0x1, 0x2
OP_CLOSE, OP_PING, OP_PONG = 0x8, 0x9, 0xA

Frame = collections.namedtuple("Frame", "fin rsv opcode masked payload raw")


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


def allowedCpus(count):
    """The first `count` CPUs this process may run on, as taskset takes
    them; skips the test when there are fewer."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < count:
        raise unittest.SkipTest("needs %d CPUs, has %d" % (count, len(cpus)))
    return ",".join(str(c) for c in cpus[:count])


def acceptValue(key):
    """Sec-WebSocket-Accept for a key as sent (RFC 6455 section 4.2.2)."""
    digest = hashlib.sha1((key + GUID).encode("latin-1")).digest()
    return base64.b64encode(digest).decode()


def switchingProtocols(key):
    return ("HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n\r\n" % acceptValue(key)).encode()


def upgradeRequest(path="/", key=SAMPLE_KEY, version="HTTP/1.1", method="GET",
                   headers=None):
    """A WebSocket upgrade request head. `headers` replaces the default
    header lines when given (a list of "Name: value" texts)."""
    if headers is None:
        headers = ["Host: localhost",
                   "Upgrade: websocket",
                   "Connection: Upgrade",
                   "Sec-WebSocket-Key: " + key,
                   "Sec-WebSocket-Version: 13"]
    lines = ["%s %s %s" % (method, path, version)] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def frame(opcode, payload=b"", fin=True, rsv=0, mask=True, key=b"\x01\x02\x03\x04",
          lengthForm=None, length=None):
    """A client frame. lengthForm 16 or 64 forces that extended length form;
    `length` overrides the length written in the header."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    maskBit = 0x80 if mask else 0
    if lengthForm == 64 or (lengthForm is None and n > 0xFFFF):
        head += bytes([maskBit | 127]) + struct.pack(">Q", n)
    elif lengthForm == 16 or (lengthForm is None and n > 125):
        head += bytes([maskBit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([maskBit | n])
    if not mask:
        return head + payload
    return head + key + maskBytes(payload, key)


def maskBytes(payload, key, offset=0):
    return bytes(b ^ key[(i + offset) % 4] for i, b in enumerate(payload))


def closePayload(code, reason=b""):
    return struct.pack(">H", code) + reason


def serverFrame(opcode, payload=b""):
    """The bytes of a server frame: FIN, no mask, shortest length."""
    n = len(payload)
    if n <= 125:
        head = bytes([0x80 | opcode, n])
    elif n <= 0xFFFF:
        head = bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", n)
    return head + payload


def _resolved(document, node):
    """`node`, or what its $ref points at within `document`."""
    while isinstance(node, dict) and "$ref" in node:
        path = node["$ref"].removeprefix("#/").split("/")
        node = functools.reduce(lambda n, key: n[key.replace("~1", "/").replace("~0", "~")],
                                path, document)
    return node


@functools.cache
def serverMessageValidator():
    """A validator of the messages the server sends, from the protocol
    document: the payloads of its `send` operations and of the replies of
    its operations, any one of them."""
    with open(PROTOCOL) as f:
        document = yaml.safe_load(f)
    payloads = []
    for operation in document["operations"].values():
        messages = list(operation["messages"]) if operation["action"] == "send" else []
        messages += _resolved(document, operation.get("reply", {})).get("messages", [])
        for message in messages:
            payload = _resolved(document, message)["payload"]
            if payload not in payloads:
                payloads.append(payload)
    if not payloads:
        raise AssertionError("%s names no message the server sends" % PROTOCOL)
    schema = {"anyOf": payloads}
    resolver = jsonschema.RefResolver(base_uri="", referrer=document)
    return jsonschema.Draft7Validator(schema, resolver=resolver)


def checkServerMessage(payload):
    """Fails unless `payload` (a whole data message of the server's) is a
    message of the protocol document."""
    try:
        value = json.loads(payload)
    except ValueError as e:
        raise AssertionError("server message is not JSON (%s): %r" % (e, payload))
    error = jsonschema.exceptions.best_match(serverMessageValidator().iter_errors(value))
    if error is not None:
        raise AssertionError("server message %r does not match the protocol document: %s at %s"
                             % (payload, error.message, error.json_path))


def parseLog(data, entries=None, strict=False):
    """Appends the messages of the log entries in `data` (whole lines) to
    `entries`. A line without a stamp continues the entry before it, unless
    `strict`, where every line must be an entry of its own."""
    entries = [] if entries is None else entries
    for line in data.split(b"\n")[:-1]:
        if STAMP.match(line):
            entries.append(line[20:].decode("utf-8", "replace"))
        elif entries and not strict:
            entries[-1] += "\n" + line.decode("utf-8", "replace")
        else:
            raise AssertionError("not a log line: %r" % line)
    return entries


def logMessages(data):
    """The messages of a finished log in which every line is an entry of
    its own, ending with a line feed; fails on anything else."""
    if data and not data.endswith(b"\n"):
        raise AssertionError("log ends inside a line: %r" % data)
    return parseLog(data, strict=True)


class Process:
    """The binary with a command line of the caller's, its standard error in
    a file that is read as it grows. `program` runs in its place (a link to
    it, say). `cpus` pins it (taskset's form), `env`
    and `preexec` go to Popen; standard output is a pipe, or with
    `quiet` the null device."""

    def __init__(self, args, env=None, cpus=None, preexec=None, quiet=False, program=None):
        if not (BIN and os.access(BIN, os.X_OK)):
            raise RuntimeError("CARDTABLE_BIN must name the server binary, not %r" % BIN)
        command = [program or BIN] + list(args)
        if cpus is not None:
            command = ["taskset", "-c", cpus] + command
        # The binary appends through its own open file; this side reads
        # through another, so neither moves the other's offset.
        fd, path = tempfile.mkstemp(prefix="cardtable-log-")
        os.close(fd)
        with open(path, "ab") as log:
            self.reader = open(path, "rb")
            os.unlink(path)
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL if quiet else subprocess.PIPE,
                                         stderr=log, env=env, preexec_fn=preexec)
        self.entries, self.pending = [], b""

    def stop(self):
        """Kills the process if it still runs; idempotent."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
        if not self.reader.closed:
            if self.proc.stdout is not None:
                self.proc.stdout.close()
            self.reader.close()

    def alive(self):
        return self.proc.poll() is None

    def finish(self, limit=DEADLINE):
        """Waits for the process to end by itself: (status, standard error);
        fails when it is still running after `limit` seconds."""
        try:
            status = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise AssertionError("still running; standard error: %r" % self.logText())
        return status, self.logText()

    def stdout(self):
        """Standard output up to its end (the process has ended)."""
        return self.proc.stdout.read()

    def logText(self):
        """The whole log so far."""
        return os.pread(self.reader.fileno(), 1 << 24, 0)

    def lines(self):
        """The log entries so far (whole lines only)."""
        self.pending += self.reader.read()
        end = self.pending.rfind(b"\n") + 1
        if end:
            parseLog(self.pending[:end], self.entries)
            self.pending = self.pending[end:]
        return list(self.entries)

    def mark(self):
        return len(self.lines())

    def waitLines(self, mark, count):
        """The entries after `mark`, once there are at least `count` of them
        (or at the deadline)."""
        deadline = time.monotonic() + DEADLINE
        while True:
            got = self.lines()[mark:]
            if len(got) >= count or time.monotonic() > deadline or not self.alive():
                return got
            time.sleep(POLL)

    def waitFor(self, mark, predicate, limit=DEADLINE):
        """The entries after `mark` once one of them satisfies `predicate`
        (or after `limit` seconds)."""
        deadline = time.monotonic() + limit
        while True:
            got = self.lines()[mark:]
            if any(predicate(line) for line in got) or time.monotonic() > deadline \
                    or not self.alive():
                return got
            time.sleep(POLL)


class Server(Process):
    """The binary, running on a free loopback port, its log in a file. The
    options of Process apply. With `probe`, it is ready once a connection
    to it has been made (and closed); without, once it logs "listening",
    so that the first connection a test makes is the first it accepts
    (Client retries a connection refused meanwhile)."""

    def __init__(self, env=None, cpus=None, preexec=None, probe=True, deadline=DEADLINE):
        self.upgraded = 0  # connections this side has seen upgraded
        self.deadline = deadline  # for the start, and for a Client's waits
        for _ in range(5):
            self.port = freePort()
            super().__init__(["-addr=127.0.0.1:%d" % self.port], env=env, cpus=cpus,
                             preexec=preexec, quiet=True)
            if self._waitListening(probe):
                return
            last = self.logText()
            self.stop()
        raise RuntimeError("server does not listen: %r" % last)

    def _waitListening(self, probe):
        deadline = time.monotonic() + self.deadline
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False  # the port was taken meanwhile, most likely
            if self.lines()[:1] == ["listening"]:
                if not probe:
                    return True
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return True
                except OSError:
                    pass
            time.sleep(POLL)
        return False

    def waitReadLoopsEnded(self):
        """Waits until every connection seen upgraded has logged its end;
        whether they all have."""
        deadline = time.monotonic() + DEADLINE
        while True:
            ended = sum(1 for line in self.lines() if line.startswith(FAILED))
            if ended >= self.upgraded or time.monotonic() > deadline or not self.alive():
                return ended >= self.upgraded
            time.sleep(POLL)


class Client:
    """A raw TCP client with a receive buffer. `rcvbuf` and `sndbuf` set the
    socket's buffer sizes before it connects. A refused connection (the
    listener not open yet) is tried again, and each wait ends, after the
    server's deadline."""

    def __init__(self, server, rcvbuf=None, sndbuf=None):
        self.server = server
        wait = getattr(server, "deadline", DEADLINE)  # any object with a port will do
        deadline = time.monotonic() + wait
        while True:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf is not None:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            if sndbuf is not None:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
            self.sock.settimeout(wait)
            try:
                self.sock.connect(("127.0.0.1", server.port))
                break
            except ConnectionRefusedError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(POLL)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def shutdownWrite(self):
        self.sock.shutdown(socket.SHUT_WR)

    def _fill(self):
        """Reads more; False at the end of the stream."""
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def recvExactly(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise AssertionError("stream ended after %r, %d bytes wanted"
                                     % (self.buf, n))
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def recvUntil(self, marker):
        while marker not in self.buf:
            if not self._fill():
                raise AssertionError("stream ended after %r, before %r" % (self.buf, marker))
        end = self.buf.index(marker) + len(marker)
        data, self.buf = self.buf[:end], self.buf[end:]
        return data

    def recvUntilClosed(self):
        """Everything up to the end of the stream (a reset ends it too)."""
        try:
            while self._fill():
                pass
        except ConnectionResetError:
            pass
        data, self.buf = self.buf, b""
        return data

    # HTTP

    def readResponse(self, bodyless=False):
        """One response: its head (status line and header lines, with the
        empty line) and its body by Content-Length, or to the end of the
        stream when there is none. `bodyless`: the reply to a HEAD request."""
        head = self.recvUntil(b"\r\n\r\n")
        if bodyless or head.startswith(b"HTTP/1.1 101 "):
            return head, b""
        m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
        if m is None:
            return head, self.recvUntilClosed()
        return head, self.recvExactly(int(m.group(1)))

    def upgrade(self, request=None):
        """Sends an upgrade request and expects the 101 reply."""
        self.send(request or upgradeRequest())
        head = self.recvUntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101 "):
            raise AssertionError("upgrade refused: %r" % (head + self.buf))
        self.server.upgraded += 1
        return head

    # WebSocket

    def sendFrame(self, opcode, payload=b"", **kw):
        self.send(frame(opcode, payload, **kw))

    def sendText(self, text, **kw):
        self.sendFrame(OP_TEXT, text, **kw)

    def sendClose(self, code=None, reason=b""):
        self.sendFrame(OP_CLOSE, b"" if code is None else closePayload(code, reason))

    def readFrame(self):
        head = self.recvExactly(2)
        n = head[1] & 0x7F
        ext = b""
        if n == 126:
            ext = self.recvExactly(2)
            n = struct.unpack(">H", ext)[0]
        elif n == 127:
            ext = self.recvExactly(8)
            n = struct.unpack(">Q", ext)[0]
        key = self.recvExactly(4) if head[1] & 0x80 else b""
        payload = self.recvExactly(n)
        f = Frame(fin=bool(head[0] & 0x80), rsv=head[0] & 0x70, opcode=head[0] & 0x0F,
                  masked=bool(head[1] & 0x80), payload=payload,
                  raw=head + ext + key + payload)
        # The server's replies are whole messages in one frame each.
        if f.opcode in (OP_TEXT, OP_BINARY) and f.fin:
            checkServerMessage(payload)
        return f

    def ping(self, payload=b"sync"):
        """Sends a ping and returns the frames that came before its pong.
        Since frames are answered in order, this proves the server has dealt
        with everything sent before it."""
        self.sendFrame(OP_PING, payload)
        before = []
        while True:
            f = self.readFrame()
            if f.opcode == OP_PONG and f.payload == payload:
                return before
            before.append(f)


class ServerTest(unittest.TestCase):
    """One server per test class. Each test sees the log from its start
    (self.mark); at its end its sockets are closed and the read loops of the
    connections it upgraded must have logged their end, so the next test
    starts on a quiet log."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.clients = []
        self.mark = self.server.mark()

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.assertTrue(self.server.alive(), "server ended: %r" % self.server.logText())
        self.assertTrue(self.server.waitReadLoopsEnded(),
                        "read loops still running: %r" % self.server.lines())
        for line in self.server.lines()[self.mark:]:
            self.assertFalse(line.startswith("http: panic"), line)
        # Reports of a sanitized build (UBSan goes on after its report).
        text = self.server.logText()
        for marker in (b"runtime error:", b"Sanitizer"):
            self.assertNotIn(marker, text)

    def connect(self):
        c = Client(self.server)
        self.clients.append(c)
        return c

    def wsConnect(self, request=None):
        c = self.connect()
        c.upgrade(request)
        return c

    def log(self, count):
        """The log entries since the test began, once there are `count`."""
        return self.server.waitLines(self.mark, count)

    def assertLog(self, expected):
        """The log since the test began is exactly `expected`."""
        self.assertEqual(self.log(len(expected)), expected)

    def assertDate(self, value):
        """`value` is an IMF-fixdate close to now."""
        if isinstance(value, bytes):
            value = value.decode()
        self.assertRegex(value, "^" + IMF_FIXDATE + "$")
        when = email.utils.parsedate_to_datetime(value)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((when - now).total_seconds()), 5, value)

    def assertReply(self, got, expected):
        """`got` equals `expected`, in which b"{DATE}" stands for a Date value."""
        pattern = re.escape(expected).replace(re.escape(b"{DATE}"), b"(.*?)")
        m = re.fullmatch(pattern, got, re.S)
        self.assertIsNotNone(m, "\n got: %r\nwant: %r" % (got, expected))
        for date in m.groups():
            self.assertDate(date)


class OwnServersTest(unittest.TestCase):
    """For tests that start servers of their own (with Server's options),
    each stopped when the test ends, and talk to them through Client. Their
    waits are longer, as they run the server under strain."""

    deadline = 10.0  # seconds any one wait may take

    def startServer(self, **options):
        server = Server(deadline=self.deadline, **options)
        self.addCleanup(server.stop)
        return server

    def newClient(self, server, **options):
        c = Client(server, **options)
        self.addCleanup(c.close)
        return c

    def upgrade(self, c):
        self.assertEqual(c.upgrade(), switchingProtocols(SAMPLE_KEY))

    def gameInit(self, c):
        c.sendText(GAME_INIT)
        f = c.readFrame()
        self.assertTrue(f.fin and not f.masked, f)
        self.assertEqual(f.opcode, OP_TEXT)
        self.assertRegex(f.payload, GAME_INIT_REPLY)
        return f.payload

    def closeGoingAway(self, c):
        c.sendClose(1001)
        f = c.readFrame()
        self.assertEqual((f.opcode, f.payload), (OP_CLOSE, closePayload(1001)))

    def assertServes(self, server):
        c = self.newClient(server)
        self.upgrade(c)
        self.gameInit(c)
        self.closeGoingAway(c)
        c.close()
