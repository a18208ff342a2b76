"""Fair turns on a worker: with the server on one CPU, and so one event loop,
clients that flood their connections in any of the hostile shapes must not
keep another client from being answered. A flooding client writes as fast
as the server reads and reads all that the server writes, so that the
server always finds more to do on its connection; several of them make
every stretch the loop spends away from the other client longer.

The binary comes from the environment variable CARDTABLE_BIN.
"""

import collections
import os
import re
import socket
import threading
import time
import unittest

import harness
from harness import OP_CONT, OP_PING, OP_TEXT

BOUND = 2.0         # seconds within which the other client must be answered
WARMUP = 0.3        # seconds of flood before the other client asks
FLOOD_SECONDS = WARMUP + 2 * BOUND + 2  # no flood lasts longer
FLOOD_BYTES = 16 << 30                  # nor sends more
MIN_FLOOD = 1 << 20  # bytes the floods have sent before the other client asks
FLOODS = 3           # flooding clients at once

GAME_INIT = b'{"type":"game.init"}'
REPLY = re.compile(rb'^\{"type":"game\.init\.result","data":\{"gameID":"'
                   + harness.UUID4.encode() + rb'"\}\}\n$')

ZERO_KEY = b"\0\0\0\0"  # a valid masking key that leaves payloads as they are


def ws(opcode, payload=b"", fin=True, length=None):
    return harness.frame(opcode, payload, fin=fin, key=ZERO_KEY, length=length)


def deepMessage():
    """Just under 1 MiB: 52 members nesting 9,999 arrays each, 10,000 levels
    with the object, in members that no field takes."""
    member = b',"zz":' + b"[" * 9999 + b"]" * 9999
    return b'{"type":"x"' + member * 52 + b"}"


def restOfMessage():
    """A value in the first 12 bytes, then 64 KiB more of its frame and a
    megabyte of one-byte continuation frames, all skipped."""
    first = ws(OP_TEXT, b'{"type":"x"}' + b"x" * (65536 - 12), fin=False)
    return first + ws(OP_CONT, b"x", fin=False) * 150000 + ws(OP_CONT, b"x")


HOST = b"Host: localhost\r\n"
OPTIONS = b"OPTIONS * HTTP/1.1\r\n" + HOST + b"\r\n"

# upgrade: whether the flood follows a WebSocket upgrade; otherwise
# `opening` is sent first and answered by a reply beginning with `answer`.
# Then `lead` is sent once and `unit` over and over.
Shape = collections.namedtuple("Shape", "name upgrade opening answer lead unit")

SHAPES = [
    Shape("deep nesting in a skipped member", True, None, None, b"", ws(OP_TEXT, deepMessage())),
    Shape("endless whitespace before the value", True, None, None,
          ws(OP_TEXT, length=1 << 62), b" \t\r\n" * (1 << 18)),
    Shape("125-byte pings", True, None, None, b"", ws(OP_PING, b"p" * 125) * 8000),
    Shape("game.init requests", True, None, None, b"", ws(OP_TEXT, GAME_INIT) * 40000),
    Shape("pipelined OPTIONS *", False, OPTIONS, b"HTTP/1.1 200 ", b"", OPTIONS * 25000),
    Shape("the rest of a message", True, None, None, b"", restOfMessage()),
    Shape("a Content-Length body", False,
          b"GET / HTTP/1.1\r\n" + HOST + b"Content-Length: 4611686018427387904\r\n\r\n",
          b"HTTP/1.1 400 ", b"", b"body" * (1 << 18)),
    Shape("a body of 1-byte chunks", False,
          b"GET / HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n",
          b"HTTP/1.1 400 ", b"", b"1\r\nx\r\n" * (1 << 17)),
    Shape("bytes after Connection: close", False,
          b"OPTIONS * HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n",
          b"HTTP/1.1 200 ", b"", b"more" * (1 << 18)),
]


class Flood:
    """One flooding client: once started after its opening, it sends as fast
    as the server takes the bytes, for at most FLOOD_SECONDS and
    FLOOD_BYTES, and a thread of its own reads and drops whatever the
    server sends."""

    def __init__(self, server, shape):
        self.client = harness.Client(server)
        if shape.upgrade:
            self.client.upgrade()
        else:
            self.client.send(shape.opening)
            head = self.client.recvUntil(b"\r\n\r\n")
            if not head.startswith(shape.answer):
                raise AssertionError("opening answered %r" % head)
        self.sock = self.client.sock
        self.sock.settimeout(0.05)  # so that both threads see the stop in time
        self.sent = 0
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._send, args=(shape,), daemon=True),
                        threading.Thread(target=self._read, daemon=True)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def _send(self, shape):
        end = time.monotonic() + FLOOD_SECONDS
        unit = memoryview(shape.unit)
        pending = memoryview(shape.lead) if shape.lead else unit
        while not self.stopping.is_set() and time.monotonic() < end and self.sent < FLOOD_BYTES:
            try:
                n = self.sock.send(pending)
            except socket.timeout:
                continue
            except OSError:
                return  # cut off by the server
            self.sent += n
            pending = pending[n:] if n < len(pending) else unit

    def _read(self):
        buffer = bytearray(1 << 20)
        while not self.stopping.is_set():
            try:
                if self.sock.recv_into(buffer) == 0:
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            if thread.is_alive():
                thread.join(timeout=harness.DEADLINE)
        self.client.close()


def serverOnOneCpu():
    """The server with one CPU, so one event loop; this thread, and the
    flood threads it starts, are then kept off that CPU (the caller puts
    its CPUs back). The server inherits the affinity of the thread that
    starts it, as under taskset."""
    mine = os.sched_getaffinity(0)
    cpu = min(mine)
    os.sched_setaffinity(0, {cpu})
    try:
        return harness.Server()
    finally:
        os.sched_setaffinity(0, mine - {cpu} or mine)


class FairTurnsTest(unittest.TestCase):

    def answered(self, client, what):
        """Sends game.init on an upgraded client; fails unless the reply
        comes within BOUND."""
        client.sock.settimeout(BOUND)
        client.sendText(GAME_INIT)
        try:
            reply = client.readFrame()
        except socket.timeout:
            self.fail("%s: no reply to game.init within %g s" % (what, BOUND))
        self.assertEqual(reply.opcode, OP_TEXT)
        self.assertRegex(reply.payload, REPLY)

    def checkShape(self, shape):
        cpus = os.sched_getaffinity(0)
        server = None
        floods = []
        other = fresh = None
        try:
            server = serverOnOneCpu()
            other = harness.Client(server)
            other.upgrade()
            # All open before any floods: a worker already held would not
            # take up the later ones.
            for _ in range(FLOODS):
                floods.append(Flood(server, shape))
            for flood in floods:
                flood.start()
            time.sleep(WARMUP)
            # Those a held worker does not read stop when their buffers are full.
            self.assertGreaterEqual(max(flood.sent for flood in floods), MIN_FLOOD,
                                    "no flood got going")
            self.answered(other, "a connected client")
            # A connection opened during the flood is handed to the same
            # worker and must be taken up and answered too.
            fresh = harness.Client(server)
            fresh.sock.settimeout(BOUND)
            try:
                fresh.upgrade()
            except socket.timeout:
                self.fail("a new client: no upgrade within %g s" % BOUND)
            self.answered(fresh, "a new client")
        finally:
            for flood in floods:
                flood.stop()
            for client in (other, fresh):
                if client:
                    client.close()
            if server:
                server.stop()
            os.sched_setaffinity(0, cpus)

    def test_a_flood_in_any_shape_leaves_the_worker_to_other_clients(self):
        for shape in SHAPES:
            with self.subTest(shape=shape.name):
                self.checkShape(shape)


if __name__ == "__main__":
    unittest.main()
