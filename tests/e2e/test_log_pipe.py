"""The log on a standard error that is a non-blocking pipe (some supervisors
hand one over) which fills while nobody reads it: the server waits for it,
no line is lost, and no reply reaches a client before its line is in the
pipe."""

import fcntl
import os
import select
import subprocess
import termios
import threading
import time
import unittest
import array

import harness

CLIENTS = 8
PER_CLIENT = 400
# Long printed forms, so that the pipe (64 KiB) fills after a few hundred.
MESSAGE = b'{"type":"game.init","data":"' + b"x" * 200 + b'"}'


def pipeUnread(fd):
    """Bytes waiting in the pipe."""
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


class PipeLog:
    """The server with standard error a non-blocking pipe, read on request."""

    def __init__(self):
        readEnd, writeEnd = os.pipe()
        # The flag is the open file's, which the server inherits.
        fcntl.fcntl(writeEnd, fcntl.F_SETFL, fcntl.fcntl(writeEnd, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.port = harness.freePort()
        self.upgraded = 0
        self.proc = subprocess.Popen([harness.BIN, "-addr=127.0.0.1:%d" % self.port], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=writeEnd)
        os.close(writeEnd)
        self.fd = readEnd
        self.data = b""

    def read(self, limit=None):
        """Reads what the pipe holds now (at most `limit` bytes)."""
        while select.select([self.fd], [], [], 0)[0] and (limit is None or limit > 0):
            chunk = os.read(self.fd, 65536 if limit is None else min(limit, 65536))
            if not chunk:
                break
            self.data += chunk
            if limit is not None:
                limit -= len(chunk)

    def count(self, message):
        return sum(1 for line in self.data.split(b"\n") if line[20:] == message)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.fd)


class FullStandardError(unittest.TestCase):
    def testNoLineIsLostAndNoReplyOvertakesItsLine(self):
        log = PipeLog()
        self.addCleanup(log.stop)
        deadline = time.monotonic() + harness.DEADLINE
        while log.count(b"listening") == 0 and time.monotonic() < deadline:
            log.read()
            time.sleep(harness.POLL)
        self.assertEqual(log.count(b"listening"), 1)

        replies = [0] * CLIENTS

        def play(i):
            c = harness.Client(log)
            c.upgrade()
            for _ in range(PER_CLIENT):
                c.sendText(MESSAGE)
                frame = c.readFrame()
                if frame.opcode != harness.OP_TEXT:
                    return
                replies[i] += 1
            c.sendClose(1000)
            c.recvUntilClosed()

        players = [threading.Thread(target=play, args=(i,), daemon=True) for i in range(CLIENTS)]
        for p in players:
            p.start()
        # Nobody reads the pipe for a while: it fills and the server waits.
        time.sleep(1.5)
        seen = sum(replies)
        self.assertLess(seen, CLIENTS * PER_CLIENT, "the server did not wait for its log")
        # Every reply a client has seen has its line in the pipe already.
        log.read(limit=pipeUnread(log.fd))
        self.assertGreaterEqual(log.count(b"Initializing game"), seen)

        # Read from now on: everything goes on, and nothing is lost.
        stop = threading.Event()

        def drain():
            while not stop.is_set():
                log.read()
                time.sleep(harness.POLL)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        for p in players:
            p.join(30)
        time.sleep(0.2)
        stop.set()
        reader.join()
        log.read()
        self.assertEqual(sum(replies), CLIENTS * PER_CLIENT)
        self.assertEqual(log.count(b"Initializing game"), CLIENTS * PER_CLIENT)
        self.assertEqual(log.count(b"{game.init " + b"x" * 200 + b"}"), CLIENTS * PER_CLIENT)
        self.assertEqual(log.count(b"Failed to read message websocket: close 1000 (normal)"), CLIENTS)


if __name__ == "__main__":
    unittest.main()
