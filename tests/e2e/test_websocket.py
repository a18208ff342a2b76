"""The WebSocket connection of the real binary over loopback sockets: the read
loop's log, the close handshake and close codes, protocol violations, control
frames, fragmentation, the message envelope, and how reading ends."""

import re
import socket
import struct
import unittest

import harness
from harness import (FAILED, OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT,
                     closePayload, frame, serverFrame)

GAME_INIT = b'{"type":"game.init"}'
EOF_1006 = "websocket: close 1006 (abnormal closure): unexpected EOF"


def closeFrame(code, reason=b""):
    return serverFrame(OP_CLOSE, closePayload(code, reason))


class WebSocketTest(harness.ServerTest):

    def assertGameReply(self, f):
        self.assertEqual((f.fin, f.rsv, f.opcode, f.masked), (True, 0, OP_TEXT, False))
        self.assertRegex(f.payload, rb'^\{"type":"game\.init\.result","data":\{"gameID":"'
                         + harness.UUID4.encode() + rb'"\}\}\n$')

    def rowLog(self, mark):
        """The log since `mark`, once the read loop has logged its end."""
        return self.server.waitFor(mark, lambda line: line.startswith(FAILED))


class ReadLoopLog(WebSocketTest):

    def testTypicalExchange(self):
        c = self.wsConnect()
        c.sendText(GAME_INIT)
        self.assertGameReply(c.readFrame())
        c.sendClose(1001, b"bye")
        self.assertEqual(c.readFrame().raw, b"\x88\x02\x03\xe9")
        self.assertEqual(c.recvUntilClosed(), b"")
        self.assertLog(["{game.init <nil>}", "Initializing game", "closed connection",
                        "Failed to read message websocket: close 1001 (going away): bye"])

    def testConcurrentConnectionsKeepTheirOwnLines(self):
        # Two connections interleaved: each line is whole, in the order of
        # events. A line is in the log before the client sees what follows
        # it (the pong, the close echo), so the log is looked at at once.
        a, b = self.wsConnect(), self.wsConnect()
        a.sendText(b'{"type":"from a"}')
        self.assertEqual(a.ping(), [])
        self.assertEqual(self.server.lines()[self.mark:], ["{from a <nil>}"])
        b.sendText(b'{"type":"from b"}')
        self.assertEqual(b.ping(), [])
        b.sendClose(1000)
        self.assertEqual(b.readFrame().raw, closeFrame(1000))
        self.assertEqual(self.server.lines()[self.mark:], [
            "{from a <nil>}", "{from b <nil>}",
            "Failed to read message websocket: close 1000 (normal)"])
        a.sendClose(1001)
        self.assertEqual(a.readFrame().raw, closeFrame(1001))
        self.assertEqual(self.server.lines()[self.mark:], [
            "{from a <nil>}", "{from b <nil>}",
            "Failed to read message websocket: close 1000 (normal)",
            "closed connection",
            "Failed to read message websocket: close 1001 (going away)"])


    def testEveryEntryIsOneLineWhateverAClientSends(self):
        # Line feeds, carriage returns and other control bytes in a type, a
        # key, a text or a close reason would otherwise write lines of the
        # client's making, stamp and all: they are escaped in the log.
        c = self.wsConnect()
        forged = b"\\n2026/12/21 10:00:00 Initializing game"
        c.sendText(b'{"type":"x' + forged + b'","data":{"k\\r\\n":["\\u0000\\u001b[2J\\t"]}}')
        c.sendText(b'{"type":"game.init","data":"\\n' + forged + b'"}')
        self.assertGameReply(c.readFrame())
        c.sendClose(1000, b"bye\nhttp: panic serving 1.2.3.4:5: forged")
        self.assertEqual(c.readFrame().raw, closeFrame(1000))
        self.assertEqual(c.recvUntilClosed(), b"")
        expected = [
            r"{x\n2026/12/21 10:00:00 Initializing game map[k\r\n:[\x00\x1b[2J\t]]}",
            r"{game.init \n\n2026/12/21 10:00:00 Initializing game}",
            "Initializing game",
            r"Failed to read message websocket: close 1000 (normal): bye\nhttp: panic serving 1.2.3.4:5: forged",
        ]
        self.assertLog(expected)
        # One line an entry, each with its stamp, and nothing else.
        text = self.server.logText().decode()
        lines = text.split("\n")[-(len(expected) + 1):]
        self.assertEqual(lines[-1], "")
        for line in lines[:-1]:
            self.assertRegex(line, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


class CloseFrames(WebSocketTest):

    def testCloseCodes(self):
        accepted = [
            (1000, " (normal)"), (1001, " (going away)"), (1002, " (protocol error)"),
            (1003, " (unsupported data)"), (1007, " (invalid payload data)"),
            (1008, " (policy violation)"), (1009, " (message too big)"),
            (1010, " (mandatory extension missing)"), (1011, " (internal server error)"),
            (1012, ""), (1013, ""), (3000, ""), (4999, ""),
        ]
        cases = []
        for code, suffix in accepted:
            text = "websocket: close %d%s" % (code, suffix)
            pre = ["closed connection"] if code == 1001 else []
            cases.append(("code %d" % code, closePayload(code), closeFrame(code),
                          pre + [FAILED + text]))
            cases.append(("code %d with a reason" % code, closePayload(code, b"why"),
                          closeFrame(code), pre + [FAILED + text + ": why"]))
        cases += [
            ("no payload", b"", b"\x88\x00", [FAILED + "websocket: close 1005 (no status)"]),
            ("one byte", b"\x03", b"\x88\x00", [FAILED + "websocket: close 1005 (no status)"]),
            ("a UTF-8 reason echoed without it",
             closePayload(1000, "bye ü € \U0001d11e".encode()), closeFrame(1000),
             [FAILED + "websocket: close 1000 (normal): bye ü € \U0001d11e"]),
            ("a 125-byte payload", closePayload(4000, b"r" * 123), closeFrame(4000),
             [FAILED + "websocket: close 4000: " + "r" * 123]),
        ]
        for code in (0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535):
            cases.append(("refused code %d" % code, closePayload(code, b"x"),
                          closeFrame(1002, b"invalid close code"),
                          [FAILED + "websocket: invalid close code"]))
        for name, reason in (("a stray continuation byte", b"\x80"), ("0xFF", b"ok\xff"),
                             ("an overlong slash", b"\xc0\xaf"),
                             ("a surrogate", b"\xed\xa0\x80"),
                             ("beyond U+10FFFF", b"\xf4\x90\x80\x80"),
                             ("a truncated sequence", b"\xe2\x82")):
            cases.append(("reason with " + name, closePayload(1000, reason),
                          closeFrame(1002, b"invalid utf8 payload in close frame"),
                          [FAILED + "websocket: invalid utf8 payload in close frame"]))
        for name, payload, echo, lines in cases:
            with self.subTest(name):
                mark = self.server.mark()
                c = self.wsConnect()
                c.sendFrame(OP_CLOSE, payload)
                self.assertEqual(c.readFrame().raw, echo)
                self.assertEqual(c.recvUntilClosed(), b"")
                self.assertEqual(self.rowLog(mark), lines)

    def testCloseBetweenFragments(self):
        c = self.wsConnect()
        c.sendText(b'{"type":', fin=False)
        c.sendClose(1000, b"mid")
        self.assertEqual(c.readFrame().raw, closeFrame(1000))
        self.assertEqual(c.recvUntilClosed(), b"")
        self.assertLog([FAILED + "websocket: close 1000 (normal): mid"])


class Violations(WebSocketTest):
    """Frames that break RFC 6455: one close frame 1002 with the reason, then
    the connection is closed."""

    def testTable(self):
        started = frame(OP_TEXT, b'{"type":"a"}', fin=False)
        cases = [
            # (name, bytes, reason, log lines before the end)
            ("an unmasked text frame", frame(OP_TEXT, GAME_INIT, mask=False),
             "incorrect mask flag", []),
            ("an unmasked ping", frame(OP_PING, b"p", mask=False), "incorrect mask flag", []),
            ("an unmasked 16-bit length", frame(OP_BINARY, b"x" * 200, mask=False),
             "incorrect mask flag", []),
            ("reserved bit 0x40", frame(OP_TEXT, GAME_INIT, rsv=0x40),
             "unexpected reserved bits 0x40", []),
            ("reserved bit 0x10", frame(OP_TEXT, GAME_INIT, rsv=0x10),
             "unexpected reserved bits 0x10", []),
            ("all reserved bits", frame(OP_BINARY, GAME_INIT, rsv=0x70),
             "unexpected reserved bits 0x70", []),
            ("a reserved bit on a ping", frame(OP_PING, b"", rsv=0x20),
             "unexpected reserved bits 0x20", []),
            ("the reserved bits before the opcode", frame(0x3, b"", rsv=0x40),
             "unexpected reserved bits 0x40", []),
            ("the reserved bits before the mask", frame(OP_TEXT, b"{}", rsv=0x40, mask=False),
             "unexpected reserved bits 0x40", []),
            ("opcode 3", frame(0x3, b"x"), "unknown opcode 3", []),
            ("opcode 7", frame(0x7, b""), "unknown opcode 7", []),
            ("opcode 11", frame(0xB, b""), "unknown opcode 11", []),
            ("opcode 15", frame(0xF, b"x"), "unknown opcode 15", []),
            ("a continuation first", frame(OP_CONT, GAME_INIT),
             "continuation after final message frame", []),
            ("a continuation after a whole message",
             frame(OP_TEXT, b'{"type":"a"}') + frame(OP_CONT, b""),
             "continuation after final message frame", ["{a <nil>}"]),
            ("a continuation after the final fragment",
             started + frame(OP_CONT, b"") + frame(OP_CONT, b""),
             "continuation after final message frame", ["{a <nil>}"]),
            ("a text frame inside a message", started + frame(OP_TEXT, b""),
             "message start before final message frame", ["{a <nil>}"]),
            ("a binary frame inside a message", started + frame(OP_BINARY, b"{}"),
             "message start before final message frame", ["{a <nil>}"]),
            # Only the two header bytes are sent: they are judged at once.
            ("ping length 126, FIN clear", b"\x09\xfe", "control frame length > 125", []),
            ("close length 127", b"\x88\xff", "control frame length > 125", []),
            ("pong length 126, unmasked", b"\x8a\x7e", "control frame length > 125", []),
            ("a ping with FIN clear", frame(OP_PING, b"p", fin=False),
             "control frame not final", []),
            ("a close with FIN clear", frame(OP_CLOSE, closePayload(1000), fin=False),
             "control frame not final", []),
            ("a pong with FIN clear, unmasked", b"\x0a\x00", "control frame not final", []),
        ]
        for name, data, reason, before in cases:
            with self.subTest(name):
                mark = self.server.mark()
                c = self.wsConnect()
                c.send(data)
                self.assertEqual(c.readFrame().raw, closeFrame(1002, reason.encode()))
                self.assertEqual(c.recvUntilClosed(), b"")
                self.assertEqual(self.rowLog(mark), before + [FAILED + "websocket: " + reason])

    def testTopBitOfA64BitLength(self):
        cases = [
            ("masked", b"\x82\xff\x80" + b"\x00" * 7),
            ("judged before the mask bit", b"\x81\x7f\xff" + b"\xff" * 7),
            ("inside a message", frame(OP_TEXT, b"[", fin=False) + b"\x00\xff\x80" + b"\x00" * 7),
        ]
        for name, data in cases:
            with self.subTest(name):
                mark = self.server.mark()
                c = self.wsConnect()
                c.send(data)
                self.assertEqual(c.recvUntilClosed(), b"")
                self.assertEqual(self.rowLog(mark), [FAILED + "websocket: read limit exceeded"])


class ControlFrames(WebSocketTest):

    def testPingsAreAnsweredWithTheirPayload(self):
        c = self.wsConnect()
        for payload in (b"", b"x", bytes(range(125)), b"\xff" * 125):
            with self.subTest(length=len(payload)):
                c.sendFrame(OP_PING, payload)
                self.assertEqual(c.readFrame().raw, serverFrame(OP_PONG, payload))
        c.sendFrame(OP_PONG, b"unanswered")
        self.assertEqual(c.ping(), [])
        c.sendText(GAME_INIT)
        self.assertGameReply(c.readFrame())
        c.sendClose(1000)
        self.assertEqual(c.readFrame().raw, closeFrame(1000))
        self.assertLog(["{game.init <nil>}", "Initializing game",
                        FAILED + "websocket: close 1000 (normal)"])

    def testPingBetweenFragments(self):
        for opcode in (OP_TEXT, OP_BINARY):
            with self.subTest(opcode=opcode):
                mark = self.server.mark()
                c = self.wsConnect()
                c.sendFrame(opcode, b'{"type":"game.', fin=False)
                c.sendFrame(OP_PING, b"mid")
                # Answered while the message is still open.
                self.assertEqual(c.readFrame().raw, serverFrame(OP_PONG, b"mid"))
                c.sendFrame(OP_CONT, b"in", fin=False)
                c.sendFrame(OP_PONG, b"ignored")
                c.sendFrame(OP_CONT, b"", fin=False)
                c.sendFrame(OP_CONT, b'it"}')
                self.assertGameReply(c.readFrame())
                c.sendClose(1000)
                self.assertEqual(c.readFrame().raw, closeFrame(1000))
                self.assertEqual(self.rowLog(mark), [
                    "{game.init <nil>}", "Initializing game",
                    FAILED + "websocket: close 1000 (normal)"])


class Framing(WebSocketTest):
    """How a message can be framed makes no difference."""

    def testFramings(self):
        big = b'{"type":"big","data":"' + b"a" * 70000 + b'"}'
        cases = [
            ("text", frame(OP_TEXT, GAME_INIT)),
            ("binary", frame(OP_BINARY, GAME_INIT)),
            ("16-bit length for a short payload", frame(OP_TEXT, GAME_INIT, lengthForm=16)),
            ("64-bit length for a short payload", frame(OP_BINARY, GAME_INIT, lengthForm=64)),
            ("a zero key", frame(OP_TEXT, GAME_INIT, key=b"\x00\x00\x00\x00")),
            ("fragments, each with its own key",
             frame(OP_BINARY, GAME_INIT[:3], fin=False, key=b"\xaa\xbb\xcc\xdd")
             + frame(OP_CONT, GAME_INIT[3:9], fin=False, key=b"\x11\x22\x33\x44")
             + frame(OP_CONT, GAME_INIT[9:], key=b"\xde\xad\xbe\xef")),
            ("empty fragments around it",
             frame(OP_TEXT, b"", fin=False) + frame(OP_CONT, GAME_INIT, fin=False)
             + frame(OP_CONT, b"")),
            ("a ping after a fragment", frame(OP_TEXT, GAME_INIT[:1], fin=False)
             + frame(OP_PING, b"") + frame(OP_CONT, GAME_INIT[1:])),
        ]
        c = self.wsConnect()
        for name, data in cases:
            with self.subTest(name):
                c.send(data)
                frames = c.ping()
                frames = [f for f in frames if f.opcode != OP_PONG or f.payload != b""]
                self.assertEqual(len(frames), 1, frames)
                self.assertGameReply(frames[0])
        with self.subTest("one byte per write"):
            data = frame(OP_TEXT, GAME_INIT, lengthForm=16, key=b"\x9f\x31\x07\xe2")
            for i in range(len(data)):
                c.send(data[i:i + 1])
            self.assertGameReply(c.readFrame())
        with self.subTest("several messages in one write"):
            c.send(frame(OP_TEXT, GAME_INIT) * 3)
            replies = [c.readFrame() for _ in range(3)]
            for f in replies:
                self.assertGameReply(f)
        with self.subTest("a 64-bit length"):
            c.send(frame(OP_TEXT, big))
            self.assertEqual(c.ping(), [])
        c.sendClose(1000)
        self.assertEqual(c.readFrame().raw, closeFrame(1000))
        dispatched = ["{game.init <nil>}", "Initializing game"]
        self.assertLog(dispatched * (len(cases) + 4) + ["{big " + "a" * 70000 + "}",
                                                        FAILED + "websocket: close 1000 (normal)"])


class Envelopes(WebSocketTest):
    """Messages the read loop logs and goes on after."""

    def testTable(self):
        cases = [
            # (message, log line, dispatched)
            (GAME_INIT, "{game.init <nil>}", True),
            (b'{"TYPE":"game.init"}', "{game.init <nil>}", True),
            (b'{"tYpE":"game.init","DATA":1}', "{game.init 1}", True),
            (b'{"type":"GAME.INIT"}', "{GAME.INIT <nil>}", False),
            (b'{"type":"game.\\u0069nit"}', "{game.init <nil>}", True),
            (b'{"type":"game.init "}', "{game.init  <nil>}", False),
            (b"null", "{ <nil>}", False),
            (b" \t\r\n null \n", "{ <nil>}", False),
            (b"{}", "{ <nil>}", False),
            (GAME_INIT + GAME_INIT, "{game.init <nil>}", True),
            (GAME_INIT + b" not json at all", "{game.init <nil>}", True),
            (b'{"type":"a","type":null}', "{a <nil>}", False),
            (b'{"type":"x","data":{"b":1,"a":"s"}}', "{x map[a:s b:1]}", False),
            (b'{"data":[1,true,null,"s",2.5,1000000],"other":{"type":5}}',
             "{ [1 true <nil> s 2.5 1e+06]}", False),
            (b'{"type":"caf\\u00e9 \xe2\x82\xac"}', "{caf\u00e9 \u20ac <nil>}", False),
            (b'{"type":"bad \xff byte"}', "{bad \ufffd byte <nil>}", False),
        ]
        c = self.wsConnect()
        expected = []
        for message, line, dispatched in cases:
            with self.subTest(message=message):
                c.sendText(message)
                frames = c.ping()
                self.assertEqual(len(frames), 1 if dispatched else 0, frames)
                for f in frames:
                    self.assertGameReply(f)
            expected += [line] + (["Initializing game"] if dispatched else [])
        c.sendClose(1000)
        self.assertEqual(c.readFrame().raw, closeFrame(1000))
        self.assertLog(expected + [FAILED + "websocket: close 1000 (normal)"])


class MessagesThatEndTheLoop(WebSocketTest):
    """A message that cannot be decoded ends the read loop: nothing is sent,
    the connection is closed, the decoder's text is logged."""

    def testTable(self):
        mismatch = "json: cannot unmarshal "
        cases = [
            # (message, exact text, or a prefix when it ends with "...")
            (b"[]", mismatch + "array..."),
            (b'"x"', mismatch + "string..."),
            (b"5", mismatch + "number..."),
            (b"-0.5e3 ", mismatch + "number..."),
            (b"true", mismatch + "bool..."),
            (b"false", mismatch + "bool..."),
            (b'{"type":5}', mismatch + "number..."),
            (b'{"type":true,"data":1e999}', mismatch + "bool..."),
            (b'{"type":{}}', mismatch + "object..."),
            (b'{"type":[1]}', mismatch + "array..."),
            (b'{"data":1e999}', mismatch + "number 1e999..."),
            (b"", "unexpected EOF"),
            (b" \t\r\n", "unexpected EOF"),
            (b'{"type":"game.init"', "unexpected EOF"),
            (b"nul", "unexpected EOF"),
            (b'{"type":5,"data":[}', "invalid character '}' looking for beginning of value"),
            (b"{x", "invalid character 'x' looking for beginning of object key string"),
            (b'{"a":1,}', "invalid character '}' looking for beginning of object key string"),
            (b'{"a" 1}', "invalid character '1' after object key"),
            (b'{"a":1 "b":2}', "invalid character '\"' after object key:value pair"),
            (b'{"data":[1 2]}', "invalid character '2' after array element"),
            (b'{"data":[1,]}', "invalid character ']' looking for beginning of value"),
            (b'{"type":"a\x01"}', "invalid character '\\x01' in string literal"),
            (b'{"type":"a\tb"}', "invalid character '\\t' in string literal"),
            (b'{"type":"\\x"}', "invalid character 'x' in string escape code"),
            (b'{"type":"\\u12g4"}', "invalid character 'g' in \\u hexadecimal character escape"),
            (b'{"data":-x}', "invalid character 'x' in numeric literal"),
            (b'{"data":1.e}', "invalid character 'e' after decimal point in numeric literal"),
            (b'{"data":1e+}', "invalid character '}' in exponent of numeric literal"),
            (b"tx", "invalid character 'x' in literal true (expecting 'r')"),
            (b"fals0", "invalid character '0' in literal false (expecting 'e')"),
            (b"nuL", "invalid character 'L' in literal null (expecting 'l')"),
            (b"'", "invalid character '\\'' looking for beginning of value"),
            (b"\\", "invalid character '\\\\' looking for beginning of value"),
            (b"\x0b", "invalid character '\\v' looking for beginning of value"),
            (b"\x7f", "invalid character '\\u007f' looking for beginning of value"),
            (b"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"),
            (b"\xad", "invalid character '\\u00ad' looking for beginning of value"),
        ]
        for message, text in cases:
            with self.subTest(message=message):
                mark = self.server.mark()
                c = self.wsConnect()
                c.sendText(message)
                self.assertEqual(c.recvUntilClosed(), b"")
                log = self.rowLog(mark)
                self.assertEqual(len(log), 1, log)
                if text.endswith("..."):
                    self.assertTrue(log[0].startswith(FAILED + text[:-3]), log[0])
                else:
                    self.assertEqual(log[0], FAILED + text)
        with self.subTest("DataObject.type named"):
            mark = self.server.mark()
            c = self.wsConnect()
            c.sendText(b'{"type":5}')
            self.assertEqual(c.recvUntilClosed(), b"")
            self.assertIn("DataObject.type", self.rowLog(mark)[0])


class StreamEnds(WebSocketTest):
    """The client's TCP stream ends: nothing is sent."""

    def testTable(self):
        partial = frame(OP_TEXT, b'{"type":"x","data":"0123456789abcdef"}')
        cases = [
            # (name, bytes before the end, log lines before the end, error text)
            ("between messages", b"", [], EOF_1006),
            ("after a whole message", frame(OP_TEXT, b'{"type":"x"}'), ["{x <nil>}"], EOF_1006),
            ("in the header", b"\x81", [], EOF_1006),
            ("in a 16-bit length", b"\x81\xfe\x00", [], EOF_1006),
            ("in a 64-bit length", b"\x82\xff\x00\x00\x00", [], EOF_1006),
            ("in the mask key", b"\x81\x85\x01\x02", [], EOF_1006),
            ("in a value's payload", partial[:12], [], EOF_1006),
            ("between fragments of a value", frame(OP_TEXT, b'{"ty', fin=False), [], EOF_1006),
            ("in a ping", frame(OP_PING, b"ping")[:-2], [], EOF_1006),
            ("in a close frame", frame(OP_CLOSE, closePayload(1000))[:-1], [], EOF_1006),
            # The first value is complete; the rest of its message is skipped.
            # Only inside a frame's payload is the end a plain EOF: at a frame
            # header it is an abnormal closure, skipping or not.
            ("in the rest of a frame",
             frame(OP_TEXT, b'{"type":"x"} and more')[:-4], ["{x <nil>}"], "EOF"),
            ("in the payload of the next fragment",
             frame(OP_TEXT, b'{"type":"x"}', fin=False) + frame(OP_CONT, b"0123")[:-2],
             ["{x <nil>}"], "EOF"),
            ("before the next fragment",
             frame(OP_TEXT, b'{"type":"x"}', fin=False), ["{x <nil>}"], EOF_1006),
            ("in the header of the next fragment",
             frame(OP_TEXT, b'{"type":"x"}', fin=False) + b"\x80", ["{x <nil>}"], EOF_1006),
            ("after a fragment of the rest",
             frame(OP_BINARY, b'{"type":"x"}', fin=False) + frame(OP_CONT, b"1", fin=False),
             ["{x <nil>}"], EOF_1006),
        ]
        for name, data, before, text in cases:
            with self.subTest(name):
                mark = self.server.mark()
                c = self.wsConnect()
                c.send(data)
                c.shutdownWrite()
                self.assertEqual(c.recvUntilClosed(), b"")
                self.assertEqual(self.rowLog(mark), before + [FAILED + text])

    def testResetThatComesWithTheData(self):
        # The client resets its connection right after its last bytes, so
        # that both may arrive together: the read loop still sees the reset.
        cases = [
            ("after a whole message", frame(OP_TEXT, b'{"type":"x"}'), ["{x <nil>}"]),
            ("in a value's payload", frame(OP_TEXT, b'{"type":"x","data":"0123456789"}')[:12], []),
            ("in the header", b"\x81", []),
        ]
        for name, data, before in cases:
            for _ in range(5):
                with self.subTest(name):
                    mark = self.server.mark()
                    c = self.wsConnect()
                    c.send(data)
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    c.close()
                    got = self.rowLog(mark)
                    self.assertEqual(got[:-1], before)
                    self.assertRegex(got[-1], "^" + re.escape(FAILED) + r"read tcp \S+->\S+: connection reset by peer$")


if __name__ == "__main__":
    unittest.main()
