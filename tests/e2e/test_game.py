"""Game creation through the real binary: the exact reply to "game.init",
fresh game IDs, the request's data ignored, and many clients at once each
getting only their own replies."""

import re
import threading
import unittest

import harness
from harness import FAILED, OP_BINARY, OP_TEXT

GAME_INIT = b'{"type":"game.init"}'
REPLY = re.compile(rb'\{"type":"game\.init\.result","data":\{"gameID":"('
                   + harness.UUID4.encode() + rb')"\}\}\n')


class GameTest(harness.ServerTest):

    def gameID(self, f):
        """The game ID of a reply frame, after checking its every byte."""
        self.assertEqual(f.raw[:2], b"\x81\x55")  # FIN, text, unmasked, 85 bytes
        self.assertEqual(len(f.payload), 85)
        m = REPLY.fullmatch(f.payload)
        self.assertIsNotNone(m, f.raw)
        return m.group(1).decode()

    def closeNormally(self, c):
        c.sendClose(1000)
        self.assertEqual(c.readFrame().raw, b"\x88\x02\x03\xe8")
        self.assertEqual(c.recvUntilClosed(), b"")


class Replies(GameTest):

    def testReplyBytes(self):
        c = self.wsConnect()
        c.sendText(GAME_INIT)
        f = c.readFrame()
        gameID = self.gameID(f)
        self.assertEqual(f.raw, b'\x81\x55{"type":"game.init.result","data":{"gameID":"%s"}}\n'
                         % gameID.encode())
        # Exactly one frame per request.
        self.assertEqual(c.ping(), [])
        self.closeNormally(c)
        self.assertLog(["{game.init <nil>}", "Initializing game",
                        FAILED + "websocket: close 1000 (normal)"])

    def testEveryRequestMakesANewGame(self):
        c = self.wsConnect()
        c.sendText(GAME_INIT)
        first = self.gameID(c.readFrame())
        c.sendText(GAME_INIT)
        second = self.gameID(c.readFrame())
        self.assertNotEqual(first, second)
        self.closeNormally(c)
        self.assertLog(["{game.init <nil>}", "Initializing game"] * 2
                       + [FAILED + "websocket: close 1000 (normal)"])

    def testDataIsNotLookedAt(self):
        cases = [
            (b'{"type":"game.init"}', "<nil>"),
            (b'{"type":"game.init","data":null}', "<nil>"),
            (b'{"data":{"gameID":"mine","players":[1,2]},"type":"game.init"}',
             "map[gameID:mine players:[1 2]]"),
            (b'{"type":"game.init","data":42}', "42"),
            (b'{"type":"game.init","data":"text"}', "text"),
            (b'{"type":"game.init","data":[true,false]}', "[true false]"),
        ]
        c = self.wsConnect()
        ids = set()
        for message, form in cases:
            with self.subTest(message=message):
                c.sendFrame(OP_BINARY if form == "42" else OP_TEXT, message)
                frames = c.ping()
                self.assertEqual(len(frames), 1, frames)
                ids.add(self.gameID(frames[0]))
        self.assertEqual(len(ids), len(cases))
        self.closeNormally(c)
        expected = []
        for _, form in cases:
            expected += ["{game.init %s}" % form, "Initializing game"]
        self.assertLog(expected + [FAILED + "websocket: close 1000 (normal)"])

    def testOnlyGameInitIsAnswered(self):
        c = self.wsConnect()
        for message in (b'{"type":"game.init.result"}', b'{"type":"Game.init"}',
                        b'{"type":"game.init2"}', b'{"data":"game.init"}'):
            c.sendText(message)
        c.sendText(GAME_INIT)
        frames = c.ping()
        self.assertEqual(len(frames), 1, frames)
        self.gameID(frames[0])
        self.closeNormally(c)
        self.assertLog(["{game.init.result <nil>}", "{Game.init <nil>}", "{game.init2 <nil>}",
                        "{ game.init}", "{game.init <nil>}", "Initializing game",
                        FAILED + "websocket: close 1000 (normal)"])

    def testGamesOutliveTheirClient(self):
        # A client that goes away leaves the server serving the next one.
        c = self.wsConnect()
        c.sendText(GAME_INIT)
        first = self.gameID(c.readFrame())
        c.sendClose(1001)
        self.assertEqual(c.readFrame().raw, b"\x88\x02\x03\xe9")
        # The read loop's end is in the log before its echo goes out.
        self.assertEqual(self.server.lines()[self.mark:],
                         ["{game.init <nil>}", "Initializing game", "closed connection",
                          FAILED + "websocket: close 1001 (going away)"])
        d = self.wsConnect()
        d.sendText(GAME_INIT)
        self.assertNotEqual(self.gameID(d.readFrame()), first)
        self.closeNormally(d)
        self.assertLog(["{game.init <nil>}", "Initializing game", "closed connection",
                        FAILED + "websocket: close 1001 (going away)",
                        "{game.init <nil>}", "Initializing game",
                        FAILED + "websocket: close 1000 (normal)"])


class ManyClients(GameTest):

    CLIENTS = 50
    REQUESTS = 8

    def testEachClientGetsItsOwnReplies(self):
        clients = [self.wsConnect() for _ in range(self.CLIENTS)]
        results = [None] * self.CLIENTS
        errors = []
        start = threading.Barrier(self.CLIENTS)

        def run(i):
            c = clients[i]
            try:
                start.wait(timeout=harness.DEADLINE)
                ids = []
                for n in range(self.REQUESTS):
                    c.sendText(GAME_INIT)
                    if n % 2:
                        c.sendText(b'{"type":"noise","data":%d}' % i)
                # Every frame before the pong answers this client's requests.
                frames = c.ping(b"client %d" % i)
                for f in frames:
                    m = REPLY.fullmatch(f.payload)
                    if f.raw[:2] != b"\x81\x55" or m is None:
                        raise AssertionError("client %d got %r" % (i, f.raw))
                    ids.append(m.group(1).decode())
                c.sendClose(1000)
                if c.readFrame().raw != b"\x88\x02\x03\xe8":
                    raise AssertionError("client %d: no close echo" % i)
                results[i] = ids
            except Exception as e:  # reported on the test's thread
                errors.append("client %d: %r" % (i, e))

        threads = [threading.Thread(target=run, args=(i,)) for i in range(self.CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=4 * harness.DEADLINE)
        self.assertFalse(any(t.is_alive() for t in threads), "clients still running")
        self.assertEqual(errors, [])
        for i, ids in enumerate(results):
            self.assertEqual(len(ids), self.REQUESTS, "client %d" % i)
        every = [gameID for ids in results for gameID in ids]
        self.assertEqual(len(set(every)), self.CLIENTS * self.REQUESTS)

        self.assertTrue(self.server.waitReadLoopsEnded())
        log = self.server.lines()[self.mark:]
        self.assertEqual(log.count("{game.init <nil>}"), self.CLIENTS * self.REQUESTS)
        self.assertEqual(log.count("Initializing game"), self.CLIENTS * self.REQUESTS)
        self.assertEqual(log.count(FAILED + "websocket: close 1000 (normal)"), self.CLIENTS)
        noise = sorted(line for line in log if line.startswith("{noise "))
        self.assertEqual(noise, sorted("{noise %d}" % i for i in range(self.CLIENTS)
                                       for _ in range(self.REQUESTS // 2)))
        self.assertEqual(len(log), self.CLIENTS * (2 * self.REQUESTS + self.REQUESTS // 2 + 1))


if __name__ == "__main__":
    unittest.main()
