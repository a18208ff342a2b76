"""Python client test: Debian's python3-websockets talks to the real server,
and every byte the server sends is also captured from the transport and
parsed as RFC 6455 frames, so the wire form of the replies is checked too."""

import asyncio
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

from websockets.legacy.client import WebSocketClientProtocol, connect

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
STEP_TIMEOUT = 5.0
ACCEPT_DEADLINE = 10.0
STOP_DEADLINE = 5.0
START_ATTEMPTS = 3

# Every request that must be answered with a fresh game; the first two are
# the plain request a browser client sends.
GAME_INIT_REQUESTS = [
    ("text game.init", '{"type":"game.init"}'),
    ("the same text game.init again", '{"type":"game.init"}'),
    ("binary game.init with data", b'{"type":"game.init","data":{"seats":4}}'),
]


def expected_reply(game_id):
    return '{"type":"game.init.result","data":{"gameID":"%s"}}\n' % game_id


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def stop(process):
    """Ends the server and returns what it logged."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    log = process.stderr.read()
    process.stderr.close()
    return log.decode(errors="replace")


def start_server():
    """Starts CARDTABLE_BIN on a free loopback port; returns (process, port).
    A port taken between probing and binding is retried."""
    binary = os.environ.get("CARDTABLE_BIN")
    if not binary:
        raise RuntimeError("CARDTABLE_BIN is not set: it must name the cardtable binary")
    log = ""
    for _ in range(START_ATTEMPTS):
        port = free_port()
        process = subprocess.Popen([binary, "-addr", "127.0.0.1:%d" % port],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        deadline = time.monotonic() + ACCEPT_DEADLINE
        while time.monotonic() < deadline:
            if process.poll() is not None:
                break
            if accepts(port):
                return process, port
            time.sleep(0.02)
        else:
            stop(process)
            raise RuntimeError("server did not accept on port %d within %gs" % (port, ACCEPT_DEADLINE))
        log = stop(process)
    raise RuntimeError("server exited before accepting, %d times; last log:\n%s"
                       % (START_ATTEMPTS, log))


class RecordingProtocol(WebSocketClientProtocol):
    """The library's client protocol, also keeping every byte received."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.raw = bytearray()

    def data_received(self, data):
        self.raw += data
        super().data_received(data)


def parse_server_frames(raw):
    """Splits the captured bytes into the handshake head and the frames after it."""
    head, sep, rest = bytes(raw).partition(b"\r\n\r\n")
    assert sep, "no end of the handshake response in the captured bytes"
    frames = []
    at = 0
    while at < len(rest):
        assert len(rest) - at >= 2, "truncated frame header"
        b0, b1 = rest[at], rest[at + 1]
        length, header_size = b1 & 0x7F, 2
        if length == 126:
            (length,) = struct.unpack_from("!H", rest, at + 2)
            header_size = 4
        elif length == 127:
            (length,) = struct.unpack_from("!Q", rest, at + 2)
            header_size = 10
        masked = bool(b1 & 0x80)
        start = at + header_size + (4 if masked else 0)
        assert start + length <= len(rest), "truncated frame"
        frames.append({"fin": bool(b0 & 0x80), "rsv": b0 & 0x70, "opcode": b0 & 0x0F,
                       "masked": masked, "length_field": b1 & 0x7F,
                       "payload": rest[start:start + length]})
        at = start + length
    return head.decode("latin-1"), frames


class PythonClientTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.process, cls.port = start_server()

    @classmethod
    def tearDownClass(cls):
        sys.stderr.write("server log:\n" + stop(cls.process))

    async def test_game_init_replies_and_going_away_echo(self):
        uri = "ws://127.0.0.1:%d/" % self.port
        ws = await asyncio.wait_for(
            connect(uri, create_protocol=RecordingProtocol, compression=None), STEP_TIMEOUT)
        game_ids = []
        try:
            for name, request in GAME_INIT_REQUESTS:
                with self.subTest(request=name):
                    await ws.send(request)
                    reply = await asyncio.wait_for(ws.recv(), STEP_TIMEOUT)
                    self.assertIsInstance(reply, str, "reply must be a text message")
                    game_id = json.loads(reply).get("data", {}).get("gameID")
                    self.assertRegex(str(game_id), UUID_V4)
                    self.assertEqual(reply, expected_reply(game_id))
                    self.assertEqual(len(reply.encode()), 85)
                    game_ids.append(game_id)
            self.assertEqual(len(set(game_ids)), len(GAME_INIT_REQUESTS), game_ids)

            # An unknown type is not answered: the next thing on the wire is the close echo.
            await ws.send('{"type":"game.unknown"}')
        finally:
            await asyncio.wait_for(ws.close(code=1001), STEP_TIMEOUT)
        self.assertEqual(ws.close_code, 1001)
        self.assertEqual(ws.close_reason, "")

        head, frames = parse_server_frames(ws.raw)
        self.assertTrue(head.startswith("HTTP/1.1 101 Switching Protocols\r\n"), head)
        self.assertEqual(len(frames), len(GAME_INIT_REQUESTS) + 1,
                         "one frame per reply, then the close frame")
        for (name, _), frame, game_id in zip(GAME_INIT_REQUESTS, frames, game_ids):
            with self.subTest(frame=name):
                self.assertEqual(
                    {k: frame[k] for k in ("fin", "rsv", "opcode", "masked", "length_field")},
                    {"fin": True, "rsv": 0, "opcode": 1, "masked": False, "length_field": 85})
                self.assertEqual(frame["payload"], expected_reply(game_id).encode())
        close = frames[-1]
        self.assertEqual((close["fin"], close["opcode"], close["masked"], close["payload"]),
                         (True, 8, False, b"\x03\xe9"), "close echo: code 1001, no reason")


if __name__ == "__main__":
    unittest.main()
