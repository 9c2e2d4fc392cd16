#!/usr/bin/env python3
"""A raw TCP client peer for the TCP server tests (standard library only).

Connects to 127.0.0.1:<port>, prints CONNECTED <local port>, then runs the commands it reads from stdin,
one per line, answering each with one line:
  send <text>   sends the text                                   -> SENT
  burst <n>     sends <n> pattern bytes in one sendall            -> SENT
  expect <n>    reads until <n> bytes arrived                     -> GOT <hex>   (or EOF <hex>)
  drain <n>     reads and discards <n> bytes                      -> DRAINED <n> (or EOF <count>)
  fin           closes the connection normally                   -> CLOSED
  rst           resets the connection                            -> CLOSED
"""
import socket
import struct
import sys


def pattern(count):
    return bytes((i * 7 + 3) & 0xFF for i in range(count))


def read_exactly(conn, count):
    data = bytearray()
    while len(data) < count:
        chunk = conn.recv(min(1 << 20, count - len(data)))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def main():
    port = int(sys.argv[1])
    conn = socket.create_connection(("127.0.0.1", port))
    print("CONNECTED %d" % conn.getsockname()[1], flush=True)
    for line in sys.stdin:
        command, _, rest = line.rstrip("\n").partition(" ")
        if command == "send":
            conn.sendall(rest.encode())
            print("SENT", flush=True)
        elif command == "burst":
            conn.sendall(pattern(int(rest)))
            print("SENT", flush=True)
        elif command == "expect":
            data = read_exactly(conn, int(rest))
            print("%s %s" % ("GOT" if len(data) == int(rest) else "EOF", data.hex()), flush=True)
        elif command == "drain":
            left = int(rest)
            while left > 0:
                chunk = conn.recv(min(1 << 20, left))
                if not chunk:
                    break
                left -= len(chunk)
            print("DRAINED %d" % int(rest) if left == 0 else "EOF %d" % (int(rest) - left), flush=True)
        elif command in ("fin", "rst"):
            if command == "rst":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            print("CLOSED", flush=True)
            return


if __name__ == "__main__":
    main()
