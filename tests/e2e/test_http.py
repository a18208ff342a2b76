"""The HTTP side of the real binary over loopback sockets: the replies the
HTTP layer makes itself, refused heads, the upgrade checks and their failure
reply, the 101 reply, keep-alive, request bodies, and data sent before the
handshake is complete."""

import os
import socket
import struct
import time
import unittest

import harness
from harness import upgradeRequest, switchingProtocols, SAMPLE_KEY

# Sent after a reply that keeps the connection open: it must be answered.
FOLLOW_UP = b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"
FOLLOW_UP_REPLY = b"HTTP/1.1 200 OK\r\nDate: {DATE}\r\nContent-Length: 0\r\n\r\n"

CHECK1 = ("websocket: the client is not using the websocket protocol: "
          "'upgrade' token not found in 'Connection' header")
CHECK2 = ("websocket: the client is not using the websocket protocol: "
          "'websocket' token not found in 'Upgrade' header")
CHECK3 = "websocket: the client is not using the websocket protocol: request method is not GET"
CHECK4 = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"
CHECK5 = ("websocket: not a websocket handshake: "
          "'Sec-WebSocket-Key' header is missing or blank")
EARLY_DATA = "websocket: client sent data before handshake is complete"

MAX_HEAD = 1048576 + 4096


def head(*lines):
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def upgradeHeaders(**replace):
    """The header lines of a valid upgrade; a keyword names a header to
    replace (underscores for hyphens), None drops it."""
    base = {"Host": "localhost", "Upgrade": "websocket", "Connection": "Upgrade",
            "Sec-WebSocket-Key": SAMPLE_KEY, "Sec-WebSocket-Version": "13"}
    for name, value in replace.items():
        base[name.replace("_", "-")] = value
    return ["%s: %s" % (n, v) for n, v in base.items() if v is not None]


def failureReply(status, version="1.1", extra=b""):
    reason = {400: b"Bad Request", 405: b"Method Not Allowed"}[status]
    body = reason + b"\n"
    return (b"HTTP/%s %d %s\r\n" % (version.encode(), status, reason)
            + b"Content-Type: text/plain; charset=utf-8\r\n"
            + b"Sec-Websocket-Version: 13\r\n"
            + b"X-Content-Type-Options: nosniff\r\n"
            + b"Date: {DATE}\r\n"
            + b"Content-Length: %d\r\n" % len(body)
            + extra + b"\r\n" + body)


def rejection(code, reason, text):
    return (b"HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n%s" % (code, reason, text))


def moved(location, bodyFor="GET", version="1.1", href=None):
    """The 301 reply; `href` is the HTML-escaped location in the body."""
    body = b'<a href="%s">Moved Permanently</a>.\n\n' % (href or location).encode()
    lines = b"HTTP/%s 301 Moved Permanently\r\n" % version.encode()
    if bodyFor in ("GET", "HEAD"):
        lines += b"Content-Type: text/html; charset=utf-8\r\n"
    lines += b"Location: %s\r\nDate: {DATE}\r\n" % location.encode()
    if bodyFor in ("GET", "HEAD"):
        lines += b"Content-Length: %d\r\n\r\n" % len(body)
    else:
        lines += b"Content-Length: 0\r\n\r\n"
    return lines + (body if bodyFor == "GET" else b"")


class HttpTest(harness.ServerTest):

    def exchange(self, request, expected, keptOpen, bodyless=False):
        """Sends `request` on a new connection, compares the reply, then
        checks whether the connection stayed open."""
        c = self.connect()
        c.send(request)
        got = b"".join(c.readResponse(bodyless))
        self.assertReply(got, expected)
        self.assertConnectionState(c, keptOpen)
        return c

    def assertConnectionState(self, c, keptOpen):
        if keptOpen:
            c.send(FOLLOW_UP)
            self.assertReply(b"".join(c.readResponse()), FOLLOW_UP_REPLY)
        else:
            self.assertEqual(c.recvUntilClosed(), b"")


class OwnReplies(HttpTest):
    """Requests the HTTP layer answers itself; they never reach the handler,
    so nothing is logged."""

    def testTable(self):
        cases = [
            ("OPTIONS * answered 200",
             head("OPTIONS * HTTP/1.1", "Host: x"),
             b"HTTP/1.1 200 OK\r\nDate: {DATE}\r\nContent-Length: 0\r\n\r\n", True),
            ("OPTIONS * over HTTP/1.0 closes",
             head("OPTIONS * HTTP/1.0"),
             b"HTTP/1.0 200 OK\r\nDate: {DATE}\r\nContent-Length: 0\r\n\r\n", False),
            ("OPTIONS * over HTTP/1.0 with keep-alive",
             head("OPTIONS * HTTP/1.0", "Connection: Keep-Alive"),
             b"HTTP/1.0 200 OK\r\nDate: {DATE}\r\nContent-Length: 0\r\n"
             b"Connection: keep-alive\r\n\r\n", True),
            ("OPTIONS * asking for close",
             head("OPTIONS * HTTP/1.1", "Host: x", "Connection: close"),
             b"HTTP/1.1 200 OK\r\nDate: {DATE}\r\nContent-Length: 0\r\n"
             b"Connection: close\r\n\r\n", False),
            ("GET * refused",
             head("GET * HTTP/1.1", "Host: x"),
             b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: {DATE}\r\n"
             b"Content-Length: 0\r\n\r\n", False),
            ("DELETE * refused",
             head("DELETE * HTTP/1.1", "Host: x"),
             b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: {DATE}\r\n"
             b"Content-Length: 0\r\n\r\n", False),
            ("// moved to /",
             head("GET // HTTP/1.1", "Host: x"), moved("/"), True),
            ("// moved even with the upgrade headers",
             head("GET // HTTP/1.1", *upgradeHeaders()), moved("/"), True),
            ("dot segments, query kept, & escaped in the body",
             head("GET //a/./b/../c?x=1&y HTTP/1.1", "Host: x"),
             moved("/a/c?x=1&y", href="/a/c?x=1&amp;y"), True),
            ("an empty query adds no ?",
             head("GET //? HTTP/1.1", "Host: x"), moved("/"), True),
            (".. never above the root",
             head("GET /../a HTTP/1.1", "Host: x"), moved("/a"), True),
            ("a trailing slash stays",
             head("GET /a//b/ HTTP/1.1", "Host: x"), moved("/a/b/"), True),
            ("/a/b/.. loses its trailing part",
             head("GET /a/b/.. HTTP/1.1", "Host: x"), moved("/a"), True),
            ("absolute form",
             head("GET http://x//a?q HTTP/1.1", "Host: x"), moved("/a?q"), True),
            ("HEAD: the GET length, no body",
             head("HEAD //a HTTP/1.1", "Host: x"), moved("/a", bodyFor="HEAD"), True),
            ("POST: no type, no body",
             head("POST /./a HTTP/1.1", "Host: x", "Content-Length: 0"),
             moved("/a", bodyFor="POST"), True),
            ("HTTP/1.0 status line, closed after",
             head("GET // HTTP/1.0"), moved("/", version="1.0"), False),
            ("CONNECT host:port is not found",
             head("CONNECT example.com:443 HTTP/1.1", "Host: example.com:443"),
             b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"X-Content-Type-Options: nosniff\r\nDate: {DATE}\r\nContent-Length: 19\r\n"
             b"\r\n404 page not found\n", True),
            ("an Expect other than 100-continue",
             head("GET / HTTP/1.1", "Host: x", "Expect: 200-ok"),
             b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: {DATE}\r\n"
             b"Content-Length: 0\r\n\r\n", False),
        ]
        for name, request, expected, keptOpen in cases:
            with self.subTest(name):
                self.exchange(request, expected, keptOpen,
                              bodyless=request.startswith(b"HEAD "))
        self.assertLog([])


class RefusedHeads(HttpTest):
    """Heads that cannot be read: the reply is written straight to the
    socket, which is then closed; the handler never runs."""

    def testTable(self):
        bad = rejection(400, b"Bad Request", b"400 Bad Request")

        def because(text):
            return rejection(400, b"Bad Request", b"400 Bad Request: " + text)
        cases = [
            ("no Host in HTTP/1.1", head("GET / HTTP/1.1"),
             because(b"missing required Host header")),
            ("no Host, later minor version", head("GET / HTTP/1.7", "Upgrade: websocket"),
             because(b"missing required Host header")),
            ("two Host lines", head("GET / HTTP/1.1", "Host: a", "host: a"),
             because(b"too many Host headers")),
            ("a Host with a slash", head("GET / HTTP/1.1", "Host: a/b"),
             because(b"malformed Host header")),
            ("a Host with a blank", head("GET / HTTP/1.1", "Host: a b"),
             because(b"malformed Host header")),
            ("a blank before the colon", head("GET / HTTP/1.1", "Host: x", "X : y"),
             because(b"invalid header name")),
            ("an empty header name", head("GET / HTTP/1.1", "Host: x", ": y"),
             because(b"invalid header name")),
            ("a control byte in a value", head("GET / HTTP/1.1", "Host: x", "X: a\x01b"),
             because(b"invalid header value")),
            ("DEL in a value", head("GET / HTTP/1.1", "Host: x", "X: a\x7fb"),
             because(b"invalid header value")),
            ("HTTP/2.0", head("GET / HTTP/2.0", "Host: x"),
             because(b"unsupported protocol version")),
            ("HTTP/0.9", head("GET / HTTP/0.9", "Host: x"),
             because(b"unsupported protocol version")),
            ("the request line is read first", head("GET / HTTP/3.0"),
             because(b"unsupported protocol version")),
            ("header lines before the Host count",
             head("GET / HTTP/1.1", "Host: a", "Host: b", "X\x01: y"),
             because(b"invalid header name")),
            ("a version not of the form", head("GET / HTTP/1.10", "Host: x"), bad),
            ("no version", head("GET /", "Host: x"), bad),
            ("lower-case protocol", head("GET / http/1.1", "Host: x"), bad),
            ("a blank in the target", head("GET /a b HTTP/1.1", "Host: x"), bad),
            ("a bad escape in the target", head("GET /%zz HTTP/1.1", "Host: x"), bad),
            ("a method that is not a token", head("G(T / HTTP/1.1", "Host: x"), bad),
            ("a header line without a colon", head("GET / HTTP/1.1", "Host: x", "Nope"), bad),
            ("a folded header line", head("GET / HTTP/1.1", "Host: x", "X: a", " b"), bad),
            ("a Content-Length that is no number",
             head("POST / HTTP/1.1", "Host: x", "Content-Length: abc"), bad),
            ("conflicting Content-Length lines",
             head("POST / HTTP/1.1", "Host: x", "Content-Length: 1", "Content-Length: 2"), bad),
            ("an unknown transfer coding",
             head("POST / HTTP/1.1", "Host: x", "Transfer-Encoding: gzip"),
             rejection(501, b"Not Implemented", b"Unsupported transfer encoding")),
            ("chunked after another coding",
             head("POST / HTTP/1.1", "Host: x", "Transfer-Encoding: gzip, chunked"),
             rejection(501, b"Not Implemented", b"Unsupported transfer encoding")),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                c = self.connect()
                c.send(request)
                self.assertEqual(c.recvUntilClosed(), expected)
        self.assertLog([])

    def testHeadOverTheLimit(self):
        c = self.connect()
        filler = MAX_HEAD + 1 - len(b"GET / HTTP/1.1\r\nHost: x\r\nX: ")
        c.send(b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * filler)
        self.assertEqual(c.recvUntilClosed(), rejection(
            431, b"Request Header Fields Too Large", b"431 Request Header Fields Too Large"))
        self.assertLog([])

    def testHeadAtTheLimitIsRead(self):
        c = self.connect()
        start = b"GET / HTTP/1.1\r\nHost: x\r\nX: "
        c.send(start + b"a" * (MAX_HEAD - len(start) - 4) + b"\r\n\r\n")
        self.assertReply(b"".join(c.readResponse()), failureReply(400))
        self.assertLog([CHECK1])


class UpgradeFailures(HttpTest):
    """The five checks of the upgrade, in their order; the failure reply and
    its log line."""

    def testTable(self):
        h = upgradeHeaders
        cases = [
            # (name, request, status, log text)
            ("a plain GET", head("GET / HTTP/1.1", "Host: x"), 400, CHECK1),
            ("a plain POST: check 1 first",
             head("POST / HTTP/1.1", "Host: x", "Content-Length: 0"), 400, CHECK1),
            ("POST with Connection only: check 2 before the method",
             head("POST / HTTP/1.1", *h(Upgrade=None)), 400, CHECK2),
            ("POST with the upgrade headers", head("POST / HTTP/1.1", *h()), 405, CHECK3),
            ("a lower-case get", head("get / HTTP/1.1", *h()), 405, CHECK3),
            ("upgrade;x", head("GET / HTTP/1.1", *h(Connection="upgrade;x")), 400, CHECK1),
            ("upgrade/1", head("GET / HTTP/1.1", *h(Connection="upgrade/1")), 400, CHECK1),
            ("upgrade x", head("GET / HTTP/1.1", *h(Connection="upgrade x")), 400, CHECK1),
            ("a leading comma", head("GET / HTTP/1.1", *h(Connection=",upgrade")), 400, CHECK1),
            ("an empty element",
             head("GET / HTTP/1.1", *h(Connection="a,,upgrade")), 400, CHECK1),
            ("a repeated Connection line is searched",
             head("GET / HTTP/1.1", "Connection: keep-alive", *h(Upgrade=None)), 400, CHECK2),
            ("websocket/13", head("GET / HTTP/1.1", *h(Upgrade="websocket/13")), 400, CHECK2),
            ("a non-ASCII K is not folded",
             head("GET / HTTP/1.1", *h(Upgrade="websoc\u212aet".encode().decode("latin-1"))),
             400, CHECK2),
            ("version 8", head("GET / HTTP/1.1", *h(Sec_WebSocket_Version="8")), 400, CHECK4),
            ("no version", head("GET / HTTP/1.1", *h(Sec_WebSocket_Version=None)), 400, CHECK4),
            ("version 13.0",
             head("GET / HTTP/1.1", *h(Sec_WebSocket_Version="13.0")), 400, CHECK4),
            ("no key", head("GET / HTTP/1.1", *h(Sec_WebSocket_Key=None)), 400, CHECK5),
            ("a blank key", head("GET / HTTP/1.1", *h(Sec_WebSocket_Key=" ")), 400, CHECK5),
            ("an empty first key line",
             head("GET / HTTP/1.1", *h(Sec_WebSocket_Key=""), "Sec-WebSocket-Key: " + SAMPLE_KEY),
             400, CHECK5),
            ("the raw path is not decoded",
             head("GET /%2e%2e/a HTTP/1.1", "Host: x"), 400, CHECK1),
        ]
        for name, request, status, text in cases:
            with self.subTest(name):
                mark = self.server.mark()
                self.exchange(request, failureReply(status), True)
                self.assertEqual(self.server.waitLines(mark, 1), [text])

    def testConnectionLines(self):
        # The extra Connection line of the failure reply follows the version
        # and the keep-alive rule; so does whether the connection stays open.
        cases = [
            ("HTTP/1.1 asking for close",
             head("GET / HTTP/1.1", "Host: x", "Connection: close"),
             failureReply(400, extra=b"Connection: close\r\n"), False),
            ("HTTP/1.0",
             head("GET / HTTP/1.0"), failureReply(400, "1.0"), False),
            ("HTTP/1.0 with keep-alive",
             head("GET / HTTP/1.0", "Connection: keep-alive"),
             failureReply(400, "1.0", b"Connection: keep-alive\r\n"), True),
            ("HTTP/1.0 with keep-alive, 405",
             head("POST / HTTP/1.0", "Connection: keep-alive, Upgrade", "Upgrade: websocket",
                  "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + SAMPLE_KEY),
             failureReply(405, "1.0", b"Connection: keep-alive\r\n"), True),
        ]
        for name, request, expected, keptOpen in cases:
            with self.subTest(name):
                self.exchange(request, expected, keptOpen)
        self.assertLog([CHECK1, CHECK1, CHECK1, CHECK3])

    def testRejectedThenUpgradedOnOneConnection(self):
        c = self.connect()
        c.send(head("GET /x HTTP/1.1", *upgradeHeaders(Sec_WebSocket_Version="8")))
        self.assertReply(b"".join(c.readResponse()), failureReply(400))
        c.send(head("POST /x HTTP/1.1", *upgradeHeaders()))
        self.assertReply(b"".join(c.readResponse()), failureReply(405))
        self.assertEqual(c.upgrade(), switchingProtocols(SAMPLE_KEY))
        self.assertEqual(c.ping(b"alive"), [])
        c.sendClose(1001)
        self.assertEqual(c.readFrame().raw, b"\x88\x02\x03\xe9")
        self.assertLog([CHECK4, CHECK3, "closed connection",
                           "Failed to read message websocket: close 1001 (going away)"])


class StreamEndsWithTheRequest(HttpTest):
    """The client's end of the stream arrives together with its last request:
    the server must see it, though no later data announces it."""

    def testTable(self):
        EOF_1006 = "Failed to read message websocket: close 1006 (abnormal closure): unexpected EOF"
        cases = [
            # (name, request, reply, log)
            ("a reply that keeps the connection open",
             head("GET / HTTP/1.1", "Host: x"), failureReply(400), [CHECK1]),
            ("the HTTP layer's own reply", FOLLOW_UP, FOLLOW_UP_REPLY, []),
            ("an upgrade", head("GET / HTTP/1.1", *upgradeHeaders()), switchingProtocols(SAMPLE_KEY),
             [EOF_1006]),
        ]
        for name, request, reply, log in cases:
            with self.subTest(name):
                mark = self.server.mark()
                c = self.connect()
                c.send(request)
                c.shutdownWrite()
                self.assertReply(b"".join(c.readResponse()), reply)
                self.assertEqual(c.recvUntilClosed(), b"")
                if log:
                    self.assertEqual(self.server.waitLines(mark, len(log)), log)


class ResetWithTheRequest(HttpTest):
    """The client resets its connection right after its bytes, so that both
    may arrive together: the server sees the reset and lets the connection
    go, though no later data announces it."""

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.server.proc.pid))

    def settledDescriptors(self):
        """The server's descriptor count once it has stopped changing for a
        moment (connections of earlier tests may still be closing)."""
        last, since = self.descriptors(), time.monotonic()
        deadline = since + harness.DEADLINE
        while time.monotonic() - since < 0.3 and time.monotonic() < deadline:
            time.sleep(harness.POLL)
            now = self.descriptors()
            if now != last:
                last, since = now, time.monotonic()
        return last

    def testTable(self):
        cases = [
            ("part of a head", b"GET / HTTP/1.1\r\nHo"),
            ("a whole head answered by the HTTP layer", FOLLOW_UP),
            ("part of an upgrade head", head("GET / HTTP/1.1", *upgradeHeaders())[:-3]),
        ]
        # A reply proves the workers are up (they open their descriptors
        # before the first accept).
        warm = self.connect()
        warm.send(FOLLOW_UP)
        warm.readResponse()
        warm.close()
        quiet = self.settledDescriptors()
        for name, data in cases:
            with self.subTest(name):
                clients = []
                for _ in range(20):
                    c = self.connect()
                    c.send(data)
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    c.close()
                    clients.append(c)
                # The count may fall to `quiet` while the listener has yet
                # to accept the last of these, so it must stay there a
                # moment. Generous: the machine may be busy with other tests.
                deadline = time.monotonic() + 2 * harness.DEADLINE
                since = None
                while time.monotonic() < deadline:
                    if self.descriptors() > quiet:
                        since = None
                    elif since is None:
                        since = time.monotonic()
                    elif time.monotonic() - since >= 0.3:
                        break
                    time.sleep(harness.POLL)
                self.assertLessEqual(self.descriptors(), quiet, "connections left open")


class RequestBodies(HttpTest):
    """The body of a request the handler refused is skipped, so the next
    request on the connection is read from the right place."""

    def testBodiesAreSkipped(self):
        cases = [
            ("Content-Length", [
                head("POST / HTTP/1.1", "Host: x", "Content-Length: 11") + b"GET / HTTP/"]),
            ("Content-Length, body in pieces", [
                head("PUT / HTTP/1.1", "Host: x", "Content-Length: 6"), b"ab", b"cd", b"ef"]),
            ("chunked with extensions and trailers", [
                head("POST / HTTP/1.1", "Host: x", "Transfer-Encoding: chunked")
                + b"5;name=value\r\nhello\r\nA\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n"]),
            ("chunked, upper-case coding, split", [
                head("POST / HTTP/1.1", "Host: x", "Transfer-Encoding: Chunked") + b"3\r",
                b"\nab", b"c\r\n0\r", b"\n\r\n"]),
        ]
        for name, pieces in cases:
            with self.subTest(name):
                c = self.connect()
                for piece in pieces:
                    c.send(piece)
                self.assertReply(b"".join(c.readResponse()), failureReply(400))
                # The next request arrives right after the body.
                c.send(FOLLOW_UP)
                self.assertReply(b"".join(c.readResponse()), FOLLOW_UP_REPLY)
        self.assertLog([CHECK1] * len(cases))

    def testBothFramingsCloseAfterTheReply(self):
        # Content-Length beside Transfer-Encoding is how a request is
        # smuggled past a proxy that frames by the length: the reply says
        # the connection closes, and it does, whatever follows.
        c = self.connect()
        c.send(head("POST / HTTP/1.1", "Host: x", "Content-Length: 100", "Transfer-Encoding: chunked")
               + b"1\r\nz\r\n0\r\n\r\n" + FOLLOW_UP)
        self.assertReply(c.recvUntilClosed(), failureReply(400, extra=b"Connection: close\r\n"))
        self.assertLog([CHECK1])

    def testPipelinedAfterABody(self):
        # Body and the next two requests in one write: answered in order,
        # and the last one upgrades.
        c = self.connect()
        c.send(head("POST //a HTTP/1.1", "Host: x", "Content-Length: 4") + b"GET "
               + head("GET / HTTP/1.1", "Host: x", "Transfer-Encoding: chunked")
               + b"2\r\n{}\r\n0\r\n\r\n")
        self.assertReply(b"".join(c.readResponse()), moved("/a", bodyFor="POST"))
        self.assertReply(b"".join(c.readResponse()), failureReply(400))
        self.assertEqual(c.upgrade(), switchingProtocols(SAMPLE_KEY))
        c.sendClose(1000)
        self.assertEqual(c.readFrame().raw, b"\x88\x02\x03\xe8")
        self.assertLog([CHECK1, "Failed to read message websocket: close 1000 (normal)"])


class Upgrades(HttpTest):
    """Requests that pass the checks get the 101 reply and a working
    WebSocket connection."""

    def testTable(self):
        h = upgradeHeaders
        odd = "not base64 at all!"
        cases = [
            ("RFC 6455's sample key", upgradeRequest(), SAMPLE_KEY),
            ("any path and query", upgradeRequest("/any/path?x=1"), SAMPLE_KEY),
            ("absolute form", upgradeRequest("http://localhost/a?b=c"), SAMPLE_KEY),
            ("a key that is not base64",
             head("GET / HTTP/1.1", *h(Sec_WebSocket_Key=odd)), odd),
            ("HTTP/1.0 without Host: still HTTP/1.1 101",
             head("GET / HTTP/1.0", *h(Host=None)), SAMPLE_KEY),
            ("an empty Host",
             head("GET / HTTP/1.1", *h(Host="")), SAMPLE_KEY),
            ("versions 8 and 13", head("GET / HTTP/1.1", *h(Sec_WebSocket_Version="8, 13")),
             SAMPLE_KEY),
            ("tokens among others, any case",
             head("GET / HTTP/1.1", *h(Connection="keep-alive, Upgrade",
                                       Upgrade="h2c,\tWebSocket")), SAMPLE_KEY),
            ("lower-case header names",
             head("GET / HTTP/1.1", "host: x", "upgrade: websocket", "connection: upgrade",
                  "sec-websocket-key: " + SAMPLE_KEY, "sec-websocket-version: 13"), SAMPLE_KEY),
            ("the first of two keys",
             head("GET / HTTP/1.1", *h(), "Sec-WebSocket-Key: other"), SAMPLE_KEY),
            ("subprotocols, extensions and origin ignored",
             head("GET / HTTP/1.1", *h(), "Sec-WebSocket-Protocol: chat",
                  "Sec-WebSocket-Extensions: permessage-deflate", "Origin: http://evil.example"),
             SAMPLE_KEY),
            ("bare line feeds", head("GET / HTTP/1.1", *h()).replace(b"\r\n", b"\n"),
             SAMPLE_KEY),
        ]
        for name, request, key in cases:
            with self.subTest(name):
                c = self.connect()
                self.assertEqual(c.upgrade(request), switchingProtocols(key))
                self.assertEqual(len(switchingProtocols(key)), 129)
                self.assertEqual(c.buf, b"")
                c.sendClose(1000)
                self.assertEqual(c.readFrame().raw, b"\x88\x02\x03\xe8")
                self.assertEqual(c.recvUntilClosed(), b"")
        self.assertLog(["Failed to read message websocket: close 1000 (normal)"] * len(cases))

    def testSampleKeyExactBytes(self):
        c = self.connect()
        c.send(upgradeRequest())
        expected = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\n"
                    b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
        self.assertEqual(len(expected), 129)
        self.assertEqual(c.recvExactly(129), expected)
        self.server.upgraded += 1
        # Nothing else follows the 101 reply.
        self.assertEqual(c.ping(), [])


class DataBeforeHandshake(HttpTest):
    """Bytes after a passing upgrade head, in the same write: the socket is
    closed with nothing written."""

    def testTable(self):
        cases = [
            ("a frame", upgradeRequest() + harness.frame(harness.OP_TEXT, '{"type":"game.init"}')),
            ("a pipelined request", upgradeRequest() + FOLLOW_UP),
            ("one byte", upgradeRequest() + b"\x81"),
            ("a body", head("GET / HTTP/1.1", *upgradeHeaders(), "Content-Length: 3") + b"abc"),
        ]
        for name, data in cases:
            with self.subTest(name):
                mark = self.server.mark()
                c = self.connect()
                c.send(data)
                self.assertEqual(c.recvUntilClosed(), b"")
                self.assertEqual(self.server.waitLines(mark, 1), [EARLY_DATA])
        self.assertLog([EARLY_DATA] * len(cases))


if __name__ == "__main__":
    unittest.main()
