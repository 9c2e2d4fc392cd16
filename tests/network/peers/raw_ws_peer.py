#!/usr/bin/env python3
"""A raw WebSocket client written from the protocol by hand (standard library only), for hostile input.

Usage: raw_ws_peer.py <port> <row>
Connects to 127.0.0.1:<port>, prints "LOCALPORT=<n>", performs the opening handshake by hand (unless the
row needs otherwise), sends the row's bytes and then reads until the server closes the connection, printing
"HANDSHAKE <status line>", "FRAME <opcode> <length>" for every frame received (close frames also
"CLOSECODE <code>") and finally "CLOSED". Rows are listed in ROWS below.

Rows that send one binary message of the numbered pattern (see pattern()) in fragments: "fragments-ones"
(3000 fragments of one byte) and "fragments-mixed" (fragments of sizes around the servers' buffer steps, an
empty one and pings between them). Rows that stay after the handshake and never answer a ping (each frame
received is reported as above): "silent" sends nothing; "chatter <count> <ms>" sends <count> text messages
"chatter <n>", one every <ms> milliseconds; "trickle <count> <ms>" sends one binary message of the pattern
in <count> fragments of one byte, one every <ms> milliseconds. Those print "SENT" once everything is sent.

Row "burst-and-vanish" sends 50 small binary messages in one write after its handshake and closes the
connection at once, without reading; it prints "CLOSED".

Row "late-upgrade" instead waits for a line "upgrade" on stdin before its handshake, then prints
"MESSAGE <payload>" for every text or binary frame until the server closes.
"""
import base64
import os
import socket
import struct
import sys
import threading
import time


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


def pattern(length):
    """Every 4-byte word holds its own index times an odd constant, little-endian: a misplaced chunk shows."""
    words = (length + 3) // 4
    data = b"".join(struct.pack("<I", (w * 0x9E3779B1) & 0xFFFFFFFF) for w in range(words))
    return data[:length]


def fragments(payload, sizes, pings_every=0):
    """The payload as one binary message cut into fragments of the given sizes (the last takes the rest)."""
    out = []
    at = 0
    for index, size in enumerate(sizes):
        piece = payload[at:at + size] if index + 1 < len(sizes) else payload[at:]
        at += len(piece)
        last = index + 1 == len(sizes)
        out.append(frame(0x2 if index == 0 else 0x0, piece, fin=last))
        if pings_every and not last and index % pings_every == 0:
            out.append(frame(0x9, b"between"))
    return b"".join(out)


MIXED_SIZES = [1, 1535, 1, 1536, 1537, 0, 3071, 3072, 3073, 2, 65535, 65536, 65537, 3]
FRAGMENT_ROWS = {
    "fragments-ones": lambda: fragments(pattern(3000), [1] * 3000),
    "fragments-mixed": lambda: fragments(pattern(sum(MIXED_SIZES)), MIXED_SIZES, pings_every=3),
}


def stay(sock, rest, row, args):
    """Rows that keep the connection after the handshake and never answer a ping."""
    def send():
        if row == "chatter":
            count, interval = int(args[0]), int(args[1]) / 1000.0
            for n in range(count):
                time.sleep(interval)
                sock.sendall(frame(0x1, f"chatter {n}".encode()))
        elif row == "trickle":
            count, interval = int(args[0]), int(args[1]) / 1000.0
            data = pattern(count)
            for n in range(count):
                time.sleep(interval)
                sock.sendall(frame(0x2 if n == 0 else 0x0, data[n:n + 1], fin=n + 1 == count))
        say("SENT")

    if row != "silent":
        threading.Thread(target=send, daemon=True).start()

    def on_frame(opcode, payload):
        say(f"FRAME {opcode} {len(payload)}")

    try:
        read_frames(sock, rest, on_frame)
    except OSError as error:
        say(f"ERROR {error}")
    say("CLOSED")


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

    if row == "burst-and-vanish":
        handshake(sock, host)
        sock.sendall(b"".join(frame(0x2, f"vanishing {n}".encode()) for n in range(50)))
        sock.close()
        say("CLOSED")
        return

    if row in ("silent", "chatter", "trickle"):
        sock.settimeout(None)
        stay(sock, handshake(sock, host), row, sys.argv[3:])
        return

    if row == "plain-http":
        sock.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        rest = b""
    else:
        rest = handshake(sock, host)
        sock.sendall(FRAGMENT_ROWS[row]() if row in FRAGMENT_ROWS else ROWS[row])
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
