#!/usr/bin/env python3
"""A viewer of the live video channel written from the protocol by hand (standard library only), that reads
as fast, as slowly or as little as a test asks.

Usage: video_viewer.py <port> <receive buffer bytes> <mode> [<arg>]
Connects to 127.0.0.1:<port> with the given receive buffer (0: the system's; with one, also Ethernet-sized
segments), performs the opening handshake
and prints "OPEN". A handshake the server refuses (the connection closes unanswered) prints "REFUSED" and is
tried again every 50 ms until one succeeds. Then, by mode:
  read            reads everything as it comes;
  rate <bytes/s>  reads at most that many bytes per second;
  stall <n>       reads <n> messages, prints "STALLED" and reads nothing more until its input ends;
  send <bytes> <fragment bytes>
                  sends one binary message of <bytes> zero bytes in fragments of at most the given size
                  ("SENT" when all went, "SENDFAILED" when the server stopped it), reading meanwhile until the
                  server closes.
Every binary message prints "PACKET <frameId> <key> <lagMs> <length>": key is 1 for an MPEG-4 intra picture
(the first picture header's coding type), lagMs the receive time minus the packet's sender time. A close
frame prints "CLOSECODE <code>"; the end of the connection prints "CLOSED".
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


def connect(port, receive_buffer):
    """A socket whose opening handshake succeeded, and the bytes read after the server's answer."""
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            # Segments of an Ethernet link, not of the loopback device (64 KiB), whose receiver would take in
            # segments far beyond so small a buffer.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1448)
        sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        answer = b""
        try:
            while b"\r\n\r\n" not in answer:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
        if answer.startswith(b"HTTP/1.1 101") and b"\r\n\r\n" in answer:
            return sock, answer.split(b"\r\n\r\n", 1)[1]
        say("REFUSED")
        sock.close()
        time.sleep(0.05)


def is_key_frame(payload):
    """MPEG-4 Part 2: the first picture (VOP) header's two coding-type bits are 00 for an intra picture."""
    at = payload.find(b"\x00\x00\x01\xb6")
    return at >= 0 and at + 4 < len(payload) and (payload[at + 4] >> 6) == 0


class Reader:
    def __init__(self, sock, pending, rate=0):
        self.sock = sock
        self.pending = pending
        self.rate = rate
        self.started = time.monotonic()
        self.taken = 0

    def recv(self):
        size = 65536
        if self.rate:
            # Never ahead of the allowance: wait until the next small piece is due.
            size = 2048
            due = self.started + (self.taken + size) / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        chunk = self.sock.recv(size)
        self.taken += len(chunk)
        return chunk

    def exactly(self, n):
        while len(self.pending) < n:
            chunk = self.recv()
            if not chunk:
                raise EOFError
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def frame(self):
        first, second = self.exactly(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self.exactly(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self.exactly(8))[0]
        return first & 0x0F, self.exactly(length)


def report(opcode, payload):
    if opcode == 0x2:
        if len(payload) < 28:
            say(f"BAD short {len(payload)}")
            return
        _, frame_id, sender_ms = struct.unpack("<iiq", payload[:16])
        lag = int(time.time() * 1000) - sender_ms
        say(f"PACKET {frame_id} {1 if is_key_frame(payload[28:]) else 0} {lag} {len(payload)}")
    elif opcode == 0x8:
        code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
        say(f"CLOSECODE {code}")


def read_frames(reader, limit=None):
    count = 0
    try:
        while limit is None or count < limit:
            opcode, payload = reader.frame()
            report(opcode, payload)
            if opcode == 0x8:
                break
            count += 1
    except (EOFError, OSError):
        pass


def send_big(sock, total, fragment):
    """One binary message of `total` zero bytes, masked with a zero key (which leaves the payload as it is)."""
    sent = 0
    try:
        while True:
            size = min(fragment, total - sent)
            last = sent + size >= total
            opcode = 0x2 if sent == 0 else 0x0
            first = (0x80 if last else 0) | opcode
            if size < 126:
                header = struct.pack("!BB", first, 0x80 | size)
            elif size < 65536:
                header = struct.pack("!BBH", first, 0x80 | 126, size)
            else:
                header = struct.pack("!BBQ", first, 0x80 | 127, size)
            sock.sendall(header + b"\0\0\0\0")
            block = bytes(min(size, 1 << 20))
            left = size
            while left:
                piece = block[:min(left, len(block))]
                sock.sendall(piece)
                left -= len(piece)
            sent += size
            if last:
                break
        say("SENT")
    except OSError as error:
        say(f"SENDFAILED {error}")


def main():
    port, receive_buffer, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    sock, pending = connect(port, receive_buffer)
    say("OPEN")
    if mode == "read":
        read_frames(Reader(sock, pending))
    elif mode == "rate":
        read_frames(Reader(sock, pending, rate=int(sys.argv[4])))
    elif mode == "stall":
        read_frames(Reader(sock, pending), limit=int(sys.argv[4]))
        say("STALLED")
        sys.stdin.read()
    elif mode == "send":
        # Sent while reading, so that the server's close frame is seen however far the sending got.
        threading.Thread(target=send_big, args=(sock, int(sys.argv[4]), int(sys.argv[5])), daemon=True).start()
        read_frames(Reader(sock, pending))
    say("CLOSED")
    sock.close()


if __name__ == "__main__":
    main()
