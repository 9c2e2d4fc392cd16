#!/usr/bin/env python3
"""Peers that make a server (or a UDP socket) log as fast as they can (standard library only).

Usage: flood_peer.py <kind> <port> <seconds>
Repeats one kind of connection against 127.0.0.1:<port> for <seconds>, as fast as it can, then prints
"DONE <count>" with the number of rounds and ends. Kinds:
  tcp-leave      connects and closes at once (an orderly close).
  tcp-reset      connects and resets at once (SO_LINGER 0).
  tcp-send-reset connects, sends a line, and resets.
  ws-unmasked    completes the WebSocket opening handshake, sends one unmasked frame (a protocol violation
                 for a client) and closes.
  ws-close       completes the handshake, sends a close frame and closes.
  ws-bad-upgrade sends an HTTP request that is no WebSocket upgrade and closes.
  udp-vanish     sends one datagram from a socket that is closed at once, so an answer to it finds no port
                 (the answering side learns that from the system, once a datagram).
"""
import base64
import os
import socket
import struct
import sys
import time


def handshake(sock, port):
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        data = sock.recv(4096)
        if not data:
            return False
        answer += data
    return answer.startswith(b"HTTP/1.1 101")


def masked(opcode, payload):
    key = os.urandom(4)
    return struct.pack("!BB", 0x80 | opcode, 0x80 | len(payload)) + key + bytes(
        b ^ key[i % 4] for i, b in enumerate(payload))


def drain(sock):
    """Reads until the server closes (bounded), so that its side ends before ours resets."""
    sock.settimeout(2)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def tcp_round(kind, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.connect(("127.0.0.1", port))
        if kind == "tcp-send-reset":
            sock.sendall(b"hello\n")
        if kind in ("tcp-reset", "tcp-send-reset"):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif kind == "ws-unmasked":
            if handshake(sock, port):
                sock.sendall(struct.pack("!BB", 0x82, 5) + b"hello")
                drain(sock)
        elif kind == "ws-close":
            if handshake(sock, port):
                sock.sendall(masked(0x8, struct.pack("!H", 1000)))
                drain(sock)
        elif kind == "ws-bad-upgrade":
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            drain(sock)
    except OSError:
        pass
    finally:
        sock.close()


def udp_round(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.sendto(b"hello", ("127.0.0.1", port))
    except OSError:
        pass
    finally:
        sock.close()


def main():
    kind, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        if kind == "udp-vanish":
            udp_round(port)
            # Not faster than the answers can come back: each must find its port closed, not reused.
            time.sleep(0.0002)
        else:
            tcp_round(kind, port)
        rounds += 1
    print("DONE %d" % rounds, flush=True)


if __name__ == "__main__":
    main()
