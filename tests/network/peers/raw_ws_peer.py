#!/usr/bin/env python3
"""A raw WebSocket client written from the protocol by hand (standard library only), for hostile input.

Usage: raw_ws_peer.py <port> <row>
Connects to 127.0.0.1:<port>, prints "LOCALPORT=<n>", performs the opening handshake by hand (unless the
row needs otherwise), sends the row's bytes and then reads until the server closes the connection, printing
"HANDSHAKE <status line>", "FRAME <opcode> <length>" for every frame received (close frames also
"CLOSECODE <code>") and finally "CLOSED". Rows are listed in ROWS below.

Row "late-upgrade" instead waits for a line "upgrade" on stdin before its handshake, then prints
"MESSAGE <payload>" for every text or binary frame until the server closes.
"""
import base64
import os
import socket
import struct
import sys


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def frame(opcode, payload=b"", fin=True, mask=True, rsv=0, length=None):
    """One frame; `length` overrides the announced payload length (the payload is sent as given)."""
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload) if length is None else length
    if n < 126:
        header = struct.pack("!BB", first, (0x80 if mask else 0) | n)
    elif n < 65536:
        header = struct.pack("!BBH", first, (0x80 if mask else 0) | 126, n)
    else:
        header = struct.pack("!BBQ", first, (0x80 if mask else 0) | 127, n)
    if not mask:
        return header + payload
    key = os.urandom(4)
    return header + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


ROWS = {
    # A frame header that announces more than the server's limit of 2^30 bytes, with a few bytes behind it.
    "too-big": frame(0x2, b"x" * 16, length=(1 << 30) + 1),
    # A length with the top bit nearly set: 2^63 - 1.
    "near-2^63": frame(0x2, b"x" * 16, length=(1 << 63) - 1),
    "unmasked": frame(0x1, b"not masked", mask=False),
    "reserved-bits": frame(0x1, b"rsv", rsv=0x4),
    "unknown-opcode": frame(0x3, b"what"),
    "long-control": frame(0x9, b"p" * 126),
    "fragmented-control": frame(0x9, b"half", fin=False),
    "invalid-utf8": frame(0x1, b"\xc3\x28 not utf-8"),
    "continuation-first": frame(0x0, b"no start"),
    # 1000 bytes announced, 10 sent, then this side shuts down its writing half.
    "cut-off": frame(0x2, b"y" * 10, length=1000),
}


def handshake(sock, host):
    key = base64.b64encode(os.urandom(16)).decode()
    request = (
        "GET / HTTP/1.1\r\n"
        f"Host: {host}\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        f"Sec-WebSocket-Key: {key}\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n"
    )
    sock.sendall(request.encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(4096)
        if not chunk:
            break
        response += chunk
    head, _, rest = response.partition(b"\r\n\r\n")
    say("HANDSHAKE " + head.split(b"\r\n")[0].decode(errors="replace"))
    return rest


def read_exact(sock, buffer, n):
    while len(buffer) < n:
        chunk = sock.recv(65536)
        if not chunk:
            return None, buffer
        buffer += chunk
    return buffer[:n], buffer[n:]


def read_frames(sock, buffer, on_frame):
    while True:
        head, buffer = read_exact(sock, buffer, 2)
        if head is None:
            return
        opcode = head[0] & 0x0F
        n = head[1] & 0x7F
        if n == 126:
            extra, buffer = read_exact(sock, buffer, 2)
            if extra is None:
                return
            n = struct.unpack("!H", extra)[0]
        elif n == 127:
            extra, buffer = read_exact(sock, buffer, 8)
            if extra is None:
                return
            n = struct.unpack("!Q", extra)[0]
        payload, buffer = read_exact(sock, buffer, n)
        if payload is None:
            return
        on_frame(opcode, payload)


def main():
    port = int(sys.argv[1])
    row = sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    say(f"LOCALPORT={sock.getsockname()[1]}")
    host = f"127.0.0.1:{port}"

    if row == "late-upgrade":
        sys.stdin.readline()
        rest = handshake(sock, host)

        def on_frame(opcode, payload):
            if opcode in (0x1, 0x2):
                say("MESSAGE " + payload.decode("latin1"))
            elif opcode == 0x8:
                sock.sendall(frame(0x8, payload[:2]))

        read_frames(sock, rest, on_frame)
        say("CLOSED")
        return

    if row == "plain-http":
        sock.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        rest = b""
    else:
        rest = handshake(sock, host)
        sock.sendall(ROWS[row])
        if row == "cut-off":
            sock.shutdown(socket.SHUT_WR)

    def on_frame(opcode, payload):
        say(f"FRAME {opcode} {len(payload)}")
        if opcode == 0x8 and len(payload) >= 2:
            say(f"CLOSECODE {struct.unpack('!H', payload[:2])[0]}")

    try:
        if row == "plain-http":
            while sock.recv(65536):
                pass
        else:
            read_frames(sock, rest, on_frame)
    except OSError as error:
        say(f"ERROR {error}")
    say("CLOSED")


if __name__ == "__main__":
    main()
