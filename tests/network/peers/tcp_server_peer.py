#!/usr/bin/env python3
"""A raw TCP server peer for the TCP client tests (standard library only).

Listens on 127.0.0.1, prints PORT=<n>, then serves connections one after another in the given mode:
  echo          writes back whatever arrives
  burst <n>     writes <n> pattern bytes in one sendall, then echoes
  close         closes the connection (FIN) once the first bytes arrived; prints CLOSED
  reset         reads nothing until a line "reset" comes on stdin, then resets the connection; prints RESET
  close-at-once closes every connection (FIN) as soon as it is accepted
  reset-at-once resets every connection as soon as it is accepted
Every accepted connection is announced as ACCEPTED.
"""
import socket
import struct
import sys
import threading


def pattern(count):
    return bytes((i * 7 + 3) & 0xFF for i in range(count))


def serve(conn, mode, arg):
    if mode == "reset-at-once":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    if mode in ("close-at-once", "reset-at-once"):
        conn.close()
        return
    with conn:
        if mode == "burst":
            conn.sendall(pattern(arg))
        if mode == "close":
            conn.recv(65536)
            conn.shutdown(socket.SHUT_RDWR)
            print("CLOSED", flush=True)
            return
        if mode == "reset":
            sys.stdin.readline()
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            print("RESET", flush=True)
            return
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "echo"
    arg = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if mode == "reset":
        # A small receive buffer, so that a large write stalls on this peer.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT=%d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        print("ACCEPTED", flush=True)
        if mode in ("close-at-once", "reset-at-once"):
            serve(conn, mode, arg)
            continue
        threading.Thread(target=serve, args=(conn, mode, arg), daemon=True).start()


if __name__ == "__main__":
    main()
