"""The memory budget: a server whose RLIMIT_DATA is 64 MiB (so a budget of
48 MiB) flooded with game.init refuses what would grow it and keeps serving
what it holds; and memory taken in a burst comes back.

Not under the sanitizers: their shadow memory counts against RLIMIT_DATA,
and their own allocator decides what is resident."""

import os
import resource
import socket
import struct
import threading
import time
import unittest

import harness

MIB = 1 << 20
LIMIT = 64 * MIB
BUDGET = LIMIT - 16 * MIB  # an eighth of the limit, but at least 16 MiB, is left as room
SANITIZED = any(name in os.environ for name in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"))

CLOSE_1013 = harness.closePayload(1013)
GAME_REFUSED = "Failed to read message memory budget reached: game.init refused"


def dataLimit():
    resource.setrlimit(resource.RLIMIT_DATA, (LIMIT, LIMIT))


def residentBytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def sendUntilClosed(client, data):
    """Sends `data`, or as much of it as the server reads before it closes."""
    try:
        client.sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def flood(server, stop):
    """game.init back to back on one connection, replies read, until the
    server closes it; then again on a new one until `stop` is set or an
    upgrade is refused. The close codes seen."""
    codes = []
    batch = harness.frame(harness.OP_TEXT, harness.GAME_INIT) * 256
    while not stop.is_set():
        c = harness.Client(server)
        c.send(harness.upgradeRequest())
        if not c.recvUntil(b"\r\n\r\n").startswith(b"HTTP/1.1 101"):
            c.close()
            return codes
        c.sock.setblocking(False)
        closed = False
        while not closed:
            try:
                c.sock.send(batch)
            except BlockingIOError:
                pass
            except OSError:
                break
            try:
                c.buf += c.sock.recv(1 << 16)
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                break
            while len(c.buf) >= 2 and len(c.buf) >= 2 + (c.buf[1] & 0x7F):
                n = c.buf[1] & 0x7F
                if c.buf[0] & 0x0F == harness.OP_CLOSE:
                    codes.append(struct.unpack(">H", c.buf[2:4])[0])
                    closed = True
                    break
                c.buf = c.buf[2 + n:]
        c.close()
    return codes


@unittest.skipIf(SANITIZED, "the sanitizers' shadow memory counts against RLIMIT_DATA")
class AtTheBudget(harness.OwnServersTest):
    def testAFloodIsRefusedAndTheRestIsStillServed(self):
        server = self.startServer(cpus=harness.allowedCpus(2), preexec=dataLimit)
        # Connected before the flood, and so served after it.
        watcher = self.newClient(server)
        self.upgrade(watcher)
        late = self.newClient(server)
        self.upgrade(late)

        stop = threading.Event()
        results = []
        floods = [threading.Thread(target=lambda: results.append(flood(server, stop))) for _ in range(4)]
        for f in floods:
            f.start()
        deadline = time.monotonic() + 60
        while not any(GAME_REFUSED == line for line in server.lines()) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        stop.set()
        for f in floods:
            f.join(30)
        self.assertIn(1013, [code for codes in results for code in codes], "no flood was refused")
        self.assertTrue(server.alive())
        self.assertLess(residentBytes(server.proc.pid), BUDGET + 4 * MIB)
        # What the flood's connections held comes back to the count as they
        # go, and the count is brought in line with what is resident once a
        # second: past two of those, it stays where it is while nothing
        # happens.
        time.sleep(2.5)

        # A game.init at the budget: logged, no game, and the connection
        # closed with 1013. What the flood's connections held may have made
        # room for a few games first: those are answered, each with its two
        # lines, until the budget is reached.
        mark = server.mark()
        answered = 0
        while True:
            late.sendText(harness.GAME_INIT)
            f = late.readFrame()
            if f.opcode != harness.OP_TEXT or answered == 100000:
                break
            answered += 1
        self.assertEqual((f.opcode, f.payload), (harness.OP_CLOSE, CLOSE_1013))
        self.assertEqual(late.recvUntilClosed(), b"")
        self.assertEqual(server.waitLines(mark, 2 * answered + 2),
                         ["{game.init <nil>}", "Initializing game"] * answered + ["{game.init <nil>}", GAME_REFUSED])

        # A connected player is still served: pings, other messages.
        mark = server.mark()
        watcher.ping(b"still there")
        watcher.sendText(b'{"type":"chat","data":"hi"}')
        watcher.ping(b"logged")
        self.assertEqual(server.waitLines(mark, 1), ["{chat hi}"])

        # New work is refused before the upgrade: the health check's OPTIONS
        # *, a new player, an unfinished head.
        c = self.newClient(server)
        c.send(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(c.recvUntilClosed().startswith(b"HTTP/1.1 503 Service Unavailable\r\n"))
        mark = server.mark()
        c = self.newClient(server)
        c.send(harness.upgradeRequest())
        self.assertEqual(c.recvUntilClosed(),
                         b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         b"Connection: close\r\n\r\n503 Service Unavailable: memory budget reached")
        c = self.newClient(server)
        c.send(b"GET / HTTP/1.1\r\nHost: x\r\nX: unfinished")
        self.assertTrue(c.recvUntilClosed().startswith(b"HTTP/1.1 503 Service Unavailable\r\n"))
        self.assertEqual(server.waitLines(mark, 2), ["websocket: memory budget reached: upgrade refused",
                                                     "http: memory budget reached: request refused"])

        # A message in progress is not kept across a wait. Half a MiB of it:
        # the count is exact to a few tens of KiB a thread, and the refused
        # game.init left room for less than one game on its own thread only.
        mark = server.mark()
        # The server may stop reading it and close before all of it is sent.
        sender = threading.Thread(target=sendUntilClosed, args=(
            watcher, harness.frame(harness.OP_TEXT, b'{"type":"chat","data":"' + b"a" * (MIB // 2), fin=False)))
        sender.start()
        f = watcher.readFrame()
        sender.join(30)
        self.assertEqual((f.opcode, f.payload), (harness.OP_CLOSE, CLOSE_1013))
        self.assertEqual(server.waitLines(mark, 1),
                         ["Failed to read message memory budget reached: message refused"])
        self.assertTrue(server.alive())


@unittest.skipIf(SANITIZED, "the sanitizers' allocator decides what is resident")
class AfterABurst(harness.OwnServersTest):
    def burst(self, server, idle):
        value = b'{"type":"x","data":"' + b"a" * (MIB - 100)
        held = []
        for i in range(96):
            c = harness.Client(server)
            if i % 4 == 3:
                c.send(b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"b" * (MIB - 100))
            else:
                self.upgrade(c)
                c.sendFrame(harness.OP_TEXT, value, fin=False)
            held.append(c)
        deadline = time.monotonic() + 10
        while residentBytes(server.proc.pid) < idle + 40 * MIB and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreater(residentBytes(server.proc.pid), idle + 40 * MIB, "the burst did not take memory")
        for c in held:
            c.close()

    def testMemoryComesBack(self):
        workers = 2
        server = self.startServer(cpus=harness.allowedCpus(workers))
        self.assertServes(server)
        time.sleep(1.5)
        idle = residentBytes(server.proc.pid)

        # Unfinished values just under the first value's 1 MiB, and
        # unfinished heads just under their limit, held at once; twice, as
        # an allocator that keeps what it was given back shows the second
        # time.
        for burst in range(2):
            self.burst(server, idle)
            bound = idle + workers * 8 * MIB
            deadline = time.monotonic() + 5
            while residentBytes(server.proc.pid) > bound and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertLessEqual(residentBytes(server.proc.pid), bound, "after burst %d" % (burst + 1))
        self.assertServes(server)


if __name__ == "__main__":
    unittest.main()
