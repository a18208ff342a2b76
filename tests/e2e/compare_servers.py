#!/usr/bin/env python3
"""Side-by-side check of two builds of the server on loopback: the same
requests, refusals, upgrade failures, frames and messages sent to each, and
what each answered and logged compared byte for byte once dates, game IDs
and player-dependent parts are masked. For a change that should alter
nothing on the wire or in the log.

Usage: compare_servers.py OLD_BIN NEW_BIN
Prints each case that differs, with both sides, and exits with status 1 if
any does.
"""

import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

UPGRADE = harness.upgradeRequest()


def head(*lines):
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def frame(opcode, payload=b"", fin=True, **kw):
    return harness.frame(opcode, payload, fin=fin, **kw)


def text(payload):
    return frame(harness.OP_TEXT, payload)


def close(code, reason=b""):
    return frame(harness.OP_CLOSE, struct.pack(">H", code) + reason)


WS = UPGRADE  # every WebSocket case starts with a plain upgrade

# Each case: a name, and the pieces sent one after another (a short pause
# between them), after which everything the server sends until it closes
# (or a second of silence) is the answer.
CASES = [
    ("plain GET", [head("GET / HTTP/1.1", "Host: x")]),
    ("POST without upgrade", [head("POST / HTTP/1.1", "Host: x", "Content-Length: 0")]),
    ("POST with upgrade headers", [UPGRADE.replace(b"GET", b"POST", 1)]),
    ("HTTP/1.0 GET", [head("GET / HTTP/1.0")]),
    ("version 8 only", [UPGRADE.replace(b"Sec-WebSocket-Version: 13", b"Sec-WebSocket-Version: 8")]),
    ("version 8 and 13", [UPGRADE.replace(b"Sec-WebSocket-Version: 13", b"Sec-WebSocket-Version: 8, 13")]),
    ("no key", [re.sub(rb"Sec-WebSocket-Key: [^\r]*\r\n", b"", UPGRADE)]),
    ("OPTIONS *", [head("OPTIONS * HTTP/1.1", "Host: x")]),
    ("GET *", [head("GET * HTTP/1.1", "Host: x")]),
    ("redirect //a/./b/../c?q=1", [head("GET //a/./b/../c?q=1 HTTP/1.1", "Host: x")]),
    ("redirect HEAD", [head("HEAD /a/../ HTTP/1.1", "Host: x")]),
    ("CONNECT host:port", [head("CONNECT example.com:443 HTTP/1.1", "Host: x")]),
    ("Expect other", [head("GET / HTTP/1.1", "Host: x", "Expect: something")]),
    ("head too large", [b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * (1 << 20) + b"\r\n" + b"b" * 8192]),
    ("transfer coding gzip", [head("POST / HTTP/1.1", "Host: x", "Transfer-Encoding: gzip")]),
    ("no Host", [head("GET / HTTP/1.1")]),
    ("two Hosts", [head("GET / HTTP/1.1", "Host: a", "Host: b")]),
    ("bad Host", [head("GET / HTTP/1.1", "Host: a b")]),
    ("bad header name", [head("GET / HTTP/1.1", "Host: x", "Bad Name: v")]),
    ("bad header value", [b"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n"]),
    ("HTTP/2.0", [head("GET / HTTP/2.0", "Host: x")]),
    ("malformed request line", [b"GET\r\n\r\n"]),
    ("refused then upgraded on one connection", [head("GET / HTTP/1.1", "Host: x"), UPGRADE, text(b'{"type":"x"}'),
                                                 close(1001)]),
    ("chunked body skipped, then another", [head("POST / HTTP/1.1", "Host: x", "Transfer-Encoding: chunked")
                                            + b"3\r\nabc\r\n0\r\n\r\n" + head("GET / HTTP/1.1", "Host: x")]),
    ("data before handshake", [UPGRADE + text(b'{"type":"game.init"}')]),
    ("game.init twice then going away", [WS, text(b'{"type":"game.init"}'), text(b'{"type":"game.init","data":[1]}'),
                                         close(1001, b"bye")]),
    ("printed forms", [WS, text(b'{"type":"x","data":{"b":1,"a":"s","c":[true,null,1e6,0.00001,-0.0]}}'),
                       text(b"null"), text(b'{"TYPE":"game.init"}'), text(b'{"type":"GAME.INIT"}'),
                       text(b'{"type":"game.\\u0069nit"}'), close(1000)]),
    ("type mismatch", [WS, text(b'{"type":5}')]),
    ("top-level array", [WS, text(b"[1,2]")]),
    ("syntax error", [WS, text(b'{"type":"x",}')]),
    ("truncated value", [WS, text(b'{"type":"x"')]),
    ("empty message", [WS, text(b"")]),
    ("ping 125", [WS, frame(harness.OP_PING, b"p" * 125), close(1000)]),
    ("ping inside a fragmented message", [WS, frame(harness.OP_TEXT, b'{"type":', fin=False),
                                          frame(harness.OP_PING, b"x"),
                                          frame(harness.OP_CONT, b'"y"}'), close(1000)]),
    ("close 1005 written", [WS, close(1005)]),
    ("close 3000", [WS, close(3000, b"why")]),
    ("close empty payload", [WS, frame(harness.OP_CLOSE, b"")]),
    ("close reason not UTF-8", [WS, close(1000, b"\xff")]),
    ("unmasked frame", [WS, harness.frame(harness.OP_TEXT, b"{}", mask=False)]),
    ("reserved bit", [WS, bytes([0xC1]) + frame(harness.OP_TEXT, b"{}")[1:]]),
    ("unknown opcode", [WS, bytes([0x83]) + frame(harness.OP_TEXT, b"{}")[1:]]),
    ("control too long", [WS, bytes([0x09, 0xFE, 0, 200]) + b"\0" * 4 + b"p" * 200]),
    ("continuation first", [WS, frame(harness.OP_CONT, b"{}")]),
    ("start inside a message", [WS, frame(harness.OP_TEXT, b"{", fin=False), text(b"{}")]),
    ("64-bit length top bit", [WS, bytes([0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0])]),
    ("message over 1 MiB", [WS, text(b'{"type":"' + b"a" * (1 << 20) + b'"}')]),
    ("too deep", [WS, text(b'{"type":"x","data":' + b"[" * 10001 + b"]" * 10001 + b"}")]),
    ("end of stream mid-frame", [WS, text(b'{"type":"x"}')[:5], "eof"]),
]

MASKS = [
    (re.compile(rb"Date: [^\r]*"), b"Date: <date>"),
    (re.compile(rb'"gameID":"[0-9a-f-]{36}"'), b'"gameID":"<id>"'),
    (re.compile(rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "), b"<stamp> "),
    (re.compile(rb"127\.0\.0\.1:\d+"), b"127.0.0.1:<port>"),
]


def mask(data):
    for pattern, replacement in MASKS:
        data = pattern.sub(replacement, data)
    return data


def run(binary, pieces):
    """What the server answered and logged for one case, masked."""
    harness.BIN = binary
    server = harness.Server()
    try:
        mark = len(server.logText())
        c = socket.create_connection(("127.0.0.1", server.port))
        c.settimeout(1.0)
        answer = b""
        for piece in pieces:
            if piece == "eof":
                c.shutdown(socket.SHUT_WR)
                continue
            c.sendall(piece)
            time.sleep(0.05)
        try:
            while True:
                chunk = c.recv(1 << 20)
                if not chunk:
                    answer += b"<closed>"
                    break
                answer += chunk
        except socket.timeout:
            answer += b"<open>"
        except ConnectionResetError:
            answer += b"<reset>"
        c.close()
        time.sleep(0.1)
        logged = server.logText()[mark:]
        return mask(answer), mask(logged)
    finally:
        server.stop()


def main():
    old, new = sys.argv[1], sys.argv[2]
    differ = 0
    for name, pieces in CASES:
        a = run(old, pieces)
        b = run(new, pieces)
        if a != b:
            differ += 1
            print("DIFFERS: %s\n  old answer %r\n  new answer %r\n  old log %r\n  new log %r"
                  % (name, a[0][:400], b[0][:400], a[1][:600], b[1][:600]))
    print("%d cases, %d differ" % (len(CASES), differ))
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
