"""The real binary with a client that stops reading: the reply write that
blocks gives up after its time limit, others are served meanwhile, and the
connection ends at the client's next ping.

Its own test file, as it waits out the 10-second write limit: run beside the
others (ctest -j), that wait costs the end-to-end run no time of its own.
The binary comes from the environment variable CARDTABLE_BIN.
"""

import select
import time
import unittest

import harness
from harness import GAME_INIT, GAME_INIT_REPLY, OP_PING, OP_TEXT, frame

DEADLINE = 10.0  # seconds any one wait may take, unless stated otherwise


def kernelBufferLimits():
    """The most a TCP receive and a TCP send buffer can grow to here."""
    limits = []
    for name in ("tcp_rmem", "tcp_wmem"):
        with open("/proc/sys/net/ipv4/" + name) as f:
            limits.append(int(f.read().split()[2]))
    return limits


class SlowReader(harness.OwnServersTest):

    # A client that sends requests but never reads the replies: the blocked
    # reply write gives up after 10 seconds, the failure is remembered, and
    # the client's next ping ends the read loop with it.
    def test_blocked_reply_write_fails_and_ends_at_next_ping(self):
        server = self.startServer()
        # A small receive buffer, so that the server's replies soon block; a
        # send buffer large enough that the requests are not paced by the
        # server's delayed acknowledgements, 4 KiB each, once it stops
        # reading: filling its receive buffer that way could outlast the
        # 10-second write limit, after which it reads on.
        clientSendBuffer = 1 << 20
        x = self.newClient(server, rcvbuf=4096, sndbuf=clientSendBuffer)
        self.upgrade(x)
        xPort = x.sock.getsockname()[1]
        request = frame(OP_TEXT, GAME_INIT)
        batch = request * 256
        x.sock.setblocking(False)
        sent = 0
        pending = b""
        # Send until the server stops reading: its reply write is blocked.
        # Until then the kernel may take in as much as the server's receive
        # buffer can grow to, and the requests whose replies fill its send
        # buffer (a reply is longer than its request); and this client's own
        # send buffer holds up to twice what was asked for.
        receiveLimit, sendLimit = kernelBufferLimits()
        limit = receiveLimit + sendLimit + 2 * clientSendBuffer + 16_000_000
        startedAt = time.monotonic()
        while sent < limit:
            if not pending:
                pending = batch
            _, writable, _ = select.select([], [x.sock], [], 2.0)
            if not writable:
                break
            try:
                n = x.sock.send(pending)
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
                  % (server.port, xPort))
        self.assertNotIn(failed, server.lines())

        # The write has been blocked for at least the 2s above; wait until
        # its 10s are surely over. The server then reads on, dropping replies.
        time.sleep(max(0.0, 10.5 - (time.monotonic() - blockedSince)))
        x.sock.setblocking(True)
        x.sock.settimeout(DEADLINE)
        x.send(pending + frame(OP_PING, b"are you there"))
        messages = server.waitFor(0, lambda m: m == failed, limit=2 * DEADLINE)
        self.assertEqual(messages.count(failed), 1, "the read loop did not end: %r" % messages[-20:])
        # What reached the client before the end of the stream is replies
        # only, the last one possibly cut where the write gave up: no pong.
        received = x.recvUntilClosed()
        frames = 0
        while len(received) >= 2:
            n = received[1] & 0x7F
            if n >= 126 or len(received) < 2 + n:
                break
            self.assertEqual(received[0], 0x81)
            self.assertRegex(received[2:2 + n], GAME_INIT_REPLY)
            received = received[2 + n:]
            frames += 1
        self.assertGreater(frames, 0)
        self.assertLess(len(received), 2 + len(b'{"type":"game.init.result","data":{"gameID":""}}\n') + 36)
        self.assertServes(server)
        self.assertTrue(server.alive())


if __name__ == "__main__":
    unittest.main()
