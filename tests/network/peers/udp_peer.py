#!/usr/bin/env python3
"""A raw UDP peer for the UDP socket tests (standard library only).

Binds 127.0.0.1:0 (or the port given as first argument), prints PORT=<n>, then runs the commands it reads
from stdin, one per line, answering each with one line:
  send <port> <text>          one datagram to 127.0.0.1:<port>                   -> SENT
  sendsize <port> <n>         one datagram of <n> pattern bytes                  -> SENT
  spam <port> <n>             <n> datagrams "<own port>:<i>" as fast as it can   -> SENT
  expect                      waits for one datagram                             -> GOT <sender port> <hex>
  echo <n>                    returns <n> datagrams to their senders             -> ECHOED
  mjoin <group> <port>        a second socket on 0.0.0.0:<port>, joined to the group on 127.0.0.1 -> JOINED
  mexpect                     waits for one datagram on that socket              -> GOT <sender port> <hex>
  msend <group> <port> <text> one datagram to the group, TTL 1, loopback on, out through 127.0.0.1 -> SENT
A wait that sees nothing within 10 s answers TIMEOUT.
"""
import socket
import struct
import sys


def pattern(count):
    return bytes((i * 7 + 3) & 0xFF for i in range(count))


def receive(sock):
    try:
        data, sender = sock.recvfrom(65536)
    except socket.timeout:
        return "TIMEOUT"
    return "GOT %d %s" % (sender[1], data.hex())


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0))
    sock.settimeout(10)
    own_port = sock.getsockname()[1]
    print("PORT=%d" % own_port, flush=True)
    group_sock = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "send":
            text = line.rstrip("\n").split(" ", 2)[2] if len(words) > 2 else ""
            sock.sendto(text.encode(), ("127.0.0.1", int(words[1])))
            print("SENT", flush=True)
        elif command == "sendsize":
            sock.sendto(pattern(int(words[2])), ("127.0.0.1", int(words[1])))
            print("SENT", flush=True)
        elif command == "spam":
            for i in range(int(words[2])):
                sock.sendto(("%d:%d" % (own_port, i)).encode(), ("127.0.0.1", int(words[1])))
            print("SENT", flush=True)
        elif command == "expect":
            print(receive(sock), flush=True)
        elif command == "echo":
            for _ in range(int(words[1])):
                try:
                    data, sender = sock.recvfrom(65536)
                except socket.timeout:
                    break
                sock.sendto(data, sender)
            print("ECHOED", flush=True)
        elif command == "mjoin":
            group_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            group_sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            group_sock.bind(("0.0.0.0", int(words[2])))
            request = struct.pack("4s4s", socket.inet_aton(words[1]), socket.inet_aton("127.0.0.1"))
            group_sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, request)
            group_sock.settimeout(10)
            print("JOINED", flush=True)
        elif command == "mexpect":
            print(receive(group_sock), flush=True)
        elif command == "msend":
            text = line.rstrip("\n").split(" ", 3)[3] if len(words) > 3 else ""
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
            sock.sendto(text.encode(), (words[1], int(words[2])))
            print("SENT", flush=True)


if __name__ == "__main__":
    main()
