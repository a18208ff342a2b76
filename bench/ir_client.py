#!/usr/bin/env python3
"""The client of bench/ir_per_reply.sh: one connection, DEPTH game.init
requests in flight, COUNT replies in all (each checked for its size), then
a close with code 1001.

Usage: ir_client.py HOST PORT COUNT DEPTH"""
import os, socket, struct, sys
host, port, count, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
s = socket.create_connection((host, port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(4096)
rest = head.split(b"\r\n\r\n", 1)[1]
payload = b'{"type":"game.init"}'
mask = b"\x01\x02\x03\x04"
frame = bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
sent = min(depth, count)
s.sendall(frame * sent)
got = 0
buf = rest
while got < count:
    while len(buf) >= 87:
        assert buf[0] == 0x81 and buf[1] == 85, buf[:4]
        buf = buf[87:]
        got += 1
        if sent < count:
            s.sendall(frame); sent += 1
    if got >= count: break
    chunk = s.recv(65536)
    if not chunk: raise SystemExit("closed early after %d" % got)
    buf += chunk
close = bytes([0x88, 0x82]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(struct.pack("!H", 1001)))
s.sendall(close)
while s.recv(4096): pass
print(got)
