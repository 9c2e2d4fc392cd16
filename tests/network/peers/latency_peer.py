#!/usr/bin/env python3
"""An independent end of the connection latency test, over TCP (standard library only).

Listens on 127.0.0.1, prints PORT=<n>, accepts one connection and plays one role:
  receiver   echoes every time-stamp line it receives, five lines merged into one write, every seventh line
             split over two writes; prints "SEEN 50" once 50 lines came; on "STOP" answers
             "Latency: 0.000000", prints "STOPPED" and ends. A batch not yet full at "STOP" is never sent.
  sender     waits for a line "go" on stdin, then sends "START" and <count> time-stamp lines (time stamps 5 ms
             in the past, ids 0..count-1) in merged and split writes, waits until every echo is back, sends
             "STOP" and reads the "Latency: " answer. Prints "RESULT OK <answer>" when every line came back
             exactly once, byte for byte and in order, and the answer has six decimals; otherwise
             "RESULT FAIL <reason>".
Hostile ends of a sender's test (each prints "SEEN 50" once 50 time-stamp lines came, and ends when the
connection does):
  sink       reads everything and never answers.
  slow       reads 4 KiB every 10 ms through a small receive buffer, so what the sender writes mostly waits;
             prints "READ <n>" each time another 256 KiB were read.
  ws-slow    the same behind a WebSocket opening handshake (answered by hand, the frames never parsed).
  double     echoes every time-stamp line twice.
  shift <k>  echoes every time-stamp line with its id raised by k (default 3): the echo names a line sent
             later, so its round trip would come out below zero.
  echo       echoes every time-stamp line once, as fast as it can (never "START" or "STOP", which would turn
             the sender into a receiver).
Clients of a sender that serves (its connection a server), given the server's port instead of listening:
  churn <port> <seconds>  connects, echoes what comes for 100 ms, leaves, and again, for <seconds>; prints
                          "SEEN 50" once 50 time-stamp lines came back, then "ROUNDS <n>" and ends.
  mute <port>             connects with a small receive buffer and never reads; prints "CONNECTED" and
                          stays until a line on stdin.
"""
import base64
import hashlib
import re
import socket
import sys
import time

LINE = re.compile(rb"^\[TIMESTAMP\]:-?\d+\[ID\]:-?\d+$")
ANSWER = re.compile(rb"Latency: (-?\d+\.\d{6}|-?nan)$")


def now_ms():
    return int(time.time() * 1000)


def receiver(conn):
    buffer = b""
    batch = bytearray()
    batch_lines = 0
    split_at = None
    seen = 0
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buffer += data
        stop = buffer.find(b"STOP")
        usable = buffer if stop < 0 else buffer[:stop]
        usable = usable.replace(b"START", b"")
        *lines, rest = usable.split(b"\n")
        buffer = rest if stop < 0 else b""
        for line in lines:
            if not LINE.match(line):
                continue
            seen += 1
            if seen == 50:
                print("SEEN 50", flush=True)
            if seen % 7 == 0:
                split_at = len(batch) + (len(line) + 1) // 2
            batch += line + b"\n"
            batch_lines += 1
            if batch_lines == 5:
                if split_at is None:
                    conn.sendall(batch)
                else:
                    conn.sendall(batch[:split_at])
                    conn.sendall(batch[split_at:])
                batch = bytearray()
                batch_lines = 0
                split_at = None
        if stop >= 0:
            conn.sendall(b"Latency: 0.000000")
            print("STOPPED", flush=True)
            return


def sender(conn, count):
    if sys.stdin.readline().strip() != "go":
        print("RESULT FAIL no go", flush=True)
        return
    base = now_ms() - 5
    lines = [b"[TIMESTAMP]:%d[ID]:%d\n" % (base + i, i) for i in range(count)]
    expected = b"".join(lines)
    writes = [b"START\n" + lines[0] + lines[1]]
    i = 2
    pattern = 0
    while i < count:
        if pattern % 3 == 0:  # three lines merged
            writes.append(b"".join(lines[i:i + 3]))
            i += 3
        elif pattern % 3 == 1:  # one line split in the middle of its id marker
            cut = lines[i].find(b"[ID]") + 2
            writes.append(lines[i][:cut])
            writes.append(lines[i][cut:])
            i += 1
        else:  # the end of one line and the start of the next in one write
            if i + 1 < count:
                cut = len(lines[i + 1]) // 3
                writes.append(lines[i] + lines[i + 1][:cut])
                writes.append(lines[i + 1][cut:])
                i += 2
            else:
                writes.append(lines[i])
                i += 1
        pattern += 1
    for chunk in writes:
        conn.sendall(chunk)
        # Keeps the writes apart on the wire most of the time; correctness never depends on it.
        time.sleep(0.002)
    received = b""
    conn.settimeout(10)
    try:
        while len(received) < len(expected):
            data = conn.recv(65536)
            if not data:
                break
            received += data
    except socket.timeout:
        pass
    if received != expected:
        print("RESULT FAIL echoes differ: got %d bytes, expected %d" % (len(received), len(expected)), flush=True)
        return
    conn.sendall(b"STOP")
    answer = b""
    try:
        while not ANSWER.search(answer):
            data = conn.recv(65536)
            if not data:
                break
            answer += data
    except socket.timeout:
        pass
    match = ANSWER.search(answer)
    if not match or not answer.startswith(b"Latency: "):
        print("RESULT FAIL answer %r" % answer, flush=True)
        return
    print("RESULT OK %s" % answer.decode(), flush=True)


def websocket_handshake(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        data = conn.recv(4096)
        if not data:
            return False
        request += data
    key = re.search(rb"Sec-WebSocket-Key: *(\S+)", request, re.IGNORECASE).group(1)
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return True


def hostile(conn, role, shift):
    if role == "ws-slow":
        if not websocket_handshake(conn):
            return
        role = "slow"
    if role == "slow":
        print("SEEN 50", flush=True)  # nothing is counted: the sender only has to have started
        total = 0
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if not data:
                return
            if (total + len(data)) // 262144 > total // 262144:
                print("READ %d" % ((total + len(data)) // 262144), flush=True)
            total += len(data)
            time.sleep(0.01)
    buffer = b""
    seen = 0
    while True:
        try:
            data = conn.recv(1 << 20)
        except OSError:
            return
        if not data:
            return
        buffer += data
        if role == "echo":
            end = buffer.rfind(b"\n") + 1
            lines, buffer = buffer[:end].replace(b"START", b""), buffer[end:]
            count = lines.count(b"\n")
            if seen < 50 <= seen + count:
                print("SEEN 50", flush=True)
            seen += count
            try:
                conn.sendall(lines)
            except OSError:
                return
            continue
        *lines, buffer = buffer.split(b"\n")
        out = []
        for line in lines:
            line = line.replace(b"START", b"")
            match = re.match(rb"^(\[TIMESTAMP\]:-?\d+\[ID\]:)(-?\d+)$", line)
            if not match:
                continue
            seen += 1
            if seen == 50:
                print("SEEN 50", flush=True)
            if role == "double":
                out.append(line + b"\n" + line + b"\n")
            elif role == "shift":
                out.append(match.group(1) + b"%d\n" % (int(match.group(2)) + shift))
        if out:
            try:
                conn.sendall(b"".join(out))
            except OSError:
                return


def churn(port, seconds):
    end = time.monotonic() + seconds
    rounds = 0
    seen = 0
    while time.monotonic() < end:
        try:
            conn = socket.create_connection(("127.0.0.1", port))
        except OSError:
            time.sleep(0.01)
            continue
        rounds += 1
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            leave = time.monotonic() + 0.1
            buffer = b""
            try:
                while True:
                    left = leave - time.monotonic()
                    if left <= 0:
                        break
                    conn.settimeout(left)
                    try:
                        data = conn.recv(1 << 16)
                    except socket.timeout:
                        break
                    if not data:
                        break
                    buffer += data
                    end_of_lines = buffer.rfind(b"\n") + 1
                    lines, buffer = buffer[:end_of_lines].replace(b"START", b""), buffer[end_of_lines:]
                    count = lines.count(b"\n")
                    if seen < 50 <= seen + count:
                        print("SEEN 50", flush=True)
                    seen += count
                    conn.sendall(lines)
            except OSError:
                pass
    print("ROUNDS %d" % rounds, flush=True)


def mute(port):
    conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conn.connect(("127.0.0.1", port))
    print("CONNECTED", flush=True)
    sys.stdin.readline()
    conn.close()


def main():
    role = sys.argv[1]
    if role == "churn":
        churn(int(sys.argv[2]), float(sys.argv[3]))
        return
    if role == "mute":
        mute(int(sys.argv[2]))
        return
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if role in ("slow", "ws-slow"):
        # Set before the connection exists, so the window it offers stays small.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT=%d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with conn:
        if role == "receiver":
            receiver(conn)
        elif role in ("sink", "slow", "ws-slow", "double", "shift", "echo"):
            hostile(conn, role, int(sys.argv[2]) if len(sys.argv) > 2 else 3)
            return
        else:
            sender(conn, int(sys.argv[2]) if len(sys.argv) > 2 else 40)
        # Stay until the test is done with the connection.
        sys.stdin.readline()


if __name__ == "__main__":
    main()
