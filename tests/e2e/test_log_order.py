"""The log is in the order of what happened: a line reaches the log before
anything that follows it can be seen by a client.

The server logs to a pipe that the test fills up, so that the server's next
log write blocks. Whatever follows the blocked line (a reply, a close frame,
the end of the connection) must not reach the client until the test reads
the pipe again.
"""

import fcntl
import os
import select
import socket
import subprocess
import termios
import time
import unittest

from harness import (BIN, DEADLINE, FAILED, OP_CLOSE, OP_TEXT, POLL, UUID4, Client,
                     closePayload, frame, freePort, parseLog, upgradeRequest)

F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032

# How long the client is sure to see nothing while the log is blocked.
QUIET = 0.5


class PipeLogServer:
    """The binary with its log on a small pipe that the test reads when it
    chooses. It has the attributes Client needs (port, upgraded)."""

    def __init__(self):
        if not (BIN and os.access(BIN, os.X_OK)):
            raise RuntimeError("CARDTABLE_BIN must name the server binary, not %r" % BIN)
        self.upgraded = 0
        self.readEnd, self.writeEnd = os.pipe()
        fcntl.fcntl(self.writeEnd, F_SETPIPE_SZ, 4096)
        self.capacity = fcntl.fcntl(self.writeEnd, F_GETPIPE_SZ)
        self.port = freePort()
        self.proc = subprocess.Popen([BIN, "-addr=127.0.0.1:%d" % self.port],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.writeEnd)
        self.pending = b""
        deadline = time.monotonic() + DEADLINE
        lines = []
        while "listening" not in lines:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("server does not start: %r" % lines)
            lines += self.read(POLL)
        # "listening" comes before the listener opens; a connection that
        # sends nothing logs nothing.
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(POLL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
        os.close(self.readEnd)
        os.close(self.writeEnd)

    def buffered(self):
        """Bytes in the pipe, not yet read."""
        return int.from_bytes(fcntl.ioctl(self.readEnd, termios.FIONREAD, b"\0\0\0\0"),
                              "little")

    def fill(self):
        """Fills the pipe to the brim: the server's next log write blocks."""
        self.read(0)
        self.assertEmptyPipe()
        os.write(self.writeEnd, b"-" * (self.capacity - 1) + b"\n")
        self.assertFull()

    def assertEmptyPipe(self):
        if self.buffered() != 0:
            raise AssertionError("the pipe still holds %d bytes" % self.buffered())

    def assertFull(self):
        if self.buffered() != self.capacity:
            raise AssertionError("the pipe holds %d of %d bytes" % (self.buffered(), self.capacity))

    def read(self, wait):
        """The log entries that arrive within `wait` seconds (whole lines),
        with the test's filler left out."""
        data = b""
        deadline = time.monotonic() + wait
        while True:
            ready, _, _ = select.select([self.readEnd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            data += os.read(self.readEnd, 65536)
        self.pending += data
        end = self.pending.rfind(b"\n") + 1
        whole, self.pending = self.pending[:end], self.pending[end:]
        filler = b"-" * (self.capacity - 1) + b"\n"
        return parseLog(whole.replace(filler, b""))

    def readUntil(self, count):
        """At least `count` more entries, waiting for them at most DEADLINE."""
        lines = []
        deadline = time.monotonic() + DEADLINE
        while len(lines) < count and time.monotonic() < deadline:
            lines += self.read(POLL)
        return lines


def quiet(client):
    """Whether nothing (no byte, no end of stream) reaches `client` for QUIET seconds."""
    ready, _, _ = select.select([client.sock], [], [], QUIET)
    return not ready and not client.buf


class LogBeforeWhatFollowsTest(unittest.TestCase):
    """For each exchange: with the log blocked the client sees nothing of
    what follows the logged lines; once the test reads the log, the lines
    are there and then the client gets its answer."""

    def setUp(self):
        self.server = PipeLogServer()
        self.addCleanup(self.server.stop)

    def client(self, upgraded=True):
        c = Client(self.server)
        self.addCleanup(c.close)
        if upgraded:
            c.upgrade()
        return c

    def blockLogThen(self, client, send, lines):
        """Fills the log, sends `send`, checks that the client sees nothing
        until the log is read, and that the log then holds `lines`."""
        self.server.fill()
        client.send(send)
        if not quiet(client):
            self.fail("the client saw %r while its line was not logged"
                      % (client.buf or client.sock.recv(4096)))
        self.assertEqual(self.server.readUntil(len(lines)), lines)

    def testGameInitReplyAfterItsLines(self):
        c = self.client()
        self.blockLogThen(c, frame(OP_TEXT, b'{"type":"game.init"}'),
                          ["{game.init <nil>}", "Initializing game"])
        f = c.readFrame()
        self.assertEqual(f.opcode, OP_TEXT)
        self.assertRegex(f.payload.decode(),
                         r'^\{"type":"game\.init\.result","data":\{"gameID":"%s"\}\}\n$' % UUID4)

    def testEndOfConnectionAfterARefusedMessage(self):
        c = self.client()
        self.blockLogThen(c, frame(OP_TEXT, b"5"),
                          [FAILED + "json: cannot unmarshal number into value of type DataObject"])
        self.assertEqual(c.recvUntilClosed(), b"")

    def testCloseEchoAfterTheLinesOfItsEnd(self):
        c = self.client()
        self.blockLogThen(c, frame(OP_CLOSE, closePayload(1001, b"bye")),
                          ["closed connection",
                           FAILED + "websocket: close 1001 (going away): bye"])
        self.assertEqual(c.recvUntilClosed(), bytes([0x88, 2]) + closePayload(1001))

    def testFailedUpgradeReplyAfterItsLine(self):
        c = self.client(upgraded=False)
        self.blockLogThen(c, upgradeRequest(headers=["Host: localhost"]),
                          ["websocket: the client is not using the websocket protocol: "
                           "'upgrade' token not found in 'Connection' header"])
        head, body = c.readResponse()
        self.assertTrue(head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head)
        self.assertEqual(body, b"Bad Request\n")

    def testDataBeforeHandshakeClosedAfterItsLine(self):
        c = self.client(upgraded=False)
        self.blockLogThen(c, upgradeRequest() + frame(OP_TEXT, b'{"type":"game.init"}'),
                          ["websocket: client sent data before handshake is complete"])
        self.assertEqual(c.recvUntilClosed(), b"")


if __name__ == "__main__":
    unittest.main()
