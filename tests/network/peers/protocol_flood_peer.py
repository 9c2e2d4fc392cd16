#!/usr/bin/env python3
"""A peer of the connection latency test that repeats one of its words, or connects and never reads
(standard library only).

Usage: protocol_flood_peer.py <transport> <port> <action> [<seconds> [<text>]]
  transport  tcp, ws (a WebSocket opening handshake done by hand, text frames) or udp.
  port       0: listen on 127.0.0.1 (print "PORT=<n>") and serve one connection, as the peer of a client;
             otherwise connect to 127.0.0.1:<port>, as the client of a server. For udp (port 0), the socket
             binds 127.0.0.1:0, prints "PORT=<n>" and sends to the port it then reads on stdin.
  action     flood: sends <text> ("STOP" by default) as fast as it can for <seconds>, reading all the while,
                    then prints "DONE SENT <n> REPLIES <m>", <m> being the "Latency: " answers received, and
                    ends. Over tcp the texts go out back to back in large writes (so one read holds many);
                    over ws one frame each, over udp one datagram each.
             lines: as flood, but sends "START" first and then lines that all differ ("<n> <word>\n"), so that
                    the other side, a receiver, handles and forwards every one.
             mute:  connects (with a small receive buffer), completes the handshake, prints "CONNECTED" and
                    never reads again; ends on a line on stdin.
"""
import os
import socket
import struct
import sys
import threading
import time

from flood_peer import handshake as client_handshake
from latency_peer import websocket_handshake as server_handshake

ANSWER = b"Latency: "


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def text_frame(payload, masked):
    header = struct.pack("!B", 0x81)
    if not masked:
        return header + struct.pack("!B", len(payload)) + payload
    key = os.urandom(4)
    return header + struct.pack("!B", 0x80 | len(payload)) + key + bytes(
        b ^ key[i % 4] for i, b in enumerate(payload))


class Replies:
    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()

    def add(self, n):
        with self.lock:
            self.count += n


def read_stream(sock, replies):
    tail = b""
    try:
        while True:
            data = sock.recv(1 << 16)
            if not data:
                return
            joined = tail + data
            replies.add(joined.count(ANSWER))
            # Keeps what could be the start of an answer split over two reads, never a whole one.
            tail = joined[-(len(ANSWER) - 1):]
    except OSError:
        return


def read_frames(sock, replies):
    try:
        while True:
            first, second = recv_exact(sock, 2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", recv_exact(sock, 2))[0]
            elif length == 127:
                length = struct.unpack("!Q", recv_exact(sock, 8))[0]
            key = recv_exact(sock, 4) if second & 0x80 else None
            payload = recv_exact(sock, length)
            if key:
                payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            if first & 0x0F == 0x8:
                return
            if first & 0x0F == 0x1 and payload.startswith(ANSWER):
                replies.add(1)
    except (OSError, EOFError):
        return


def distinct_line(n):
    return b"%d %x-%d peer words\n" % (n, (n * 2654435761) & 0xFFFFFFFF, n % 977)


def flood_stream(sock, transport, seconds, text, masked, distinct=False):
    replies = Replies()
    reader = threading.Thread(target=read_frames if transport == "ws" else read_stream, args=(sock, replies),
                              daemon=True)
    reader.start()
    wrap = (lambda payload: text_frame(payload, masked)) if transport == "ws" else (lambda payload: payload)
    batch = 256 if transport == "ws" else 4096
    if distinct:
        sock.sendall(wrap(b"START\n"))
    chunk = wrap(text) * batch
    sent = 0
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            if distinct:
                chunk = b"".join(wrap(distinct_line(sent + i)) for i in range(batch))
            sock.sendall(chunk)
            sent += batch
    except OSError:
        pass
    # Answers to the last texts may still be on their way.
    time.sleep(0.3)
    say("DONE SENT %d REPLIES %d" % (sent, replies.count))


def flood_udp(port, seconds, text, distinct=False):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    say("PORT=%d" % sock.getsockname()[1])
    replies = Replies()

    def read():
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if data.startswith(ANSWER):
                replies.add(1)

    threading.Thread(target=read, daemon=True).start()
    # The other side's port comes on stdin once it has bound it, so that no datagram goes to a port nobody reads.
    port = int(sys.stdin.readline())
    if distinct:
        sock.sendto(b"START\n", ("127.0.0.1", port))
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for _ in range(256):
            try:
                sock.sendto(distinct_line(sent) if distinct else text, ("127.0.0.1", port))
                sent += 1
            except OSError:
                # A full buffer or a refused port: the flood goes on.
                pass
    time.sleep(0.3)
    say("DONE SENT %d REPLIES %d" % (sent, replies.count))


def main():
    transport, port, action = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
    text = sys.argv[5].encode() if len(sys.argv) > 5 else b"STOP"
    if transport == "udp":
        flood_udp(port, seconds, text, action == "lines")
        return
    if port == 0:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if action == "mute":
            # Set before the connection exists, so the window it offers stays small.
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        say("PORT=%d" % listener.getsockname()[1])
        sock, _ = listener.accept()
        listener.close()
        if transport == "ws" and not server_handshake(sock):
            say("FAILED handshake")
            return
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if action == "mute":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", port))
        if transport == "ws" and not client_handshake(sock, port):
            say("FAILED handshake")
            return
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if action == "mute":
        say("CONNECTED")
        sys.stdin.readline()
    else:
        # A client's frames are masked, a server's are not.
        flood_stream(sock, transport, seconds, text, masked=port != 0, distinct=action == "lines")
    sock.close()


if __name__ == "__main__":
    main()
