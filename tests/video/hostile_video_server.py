#!/usr/bin/env python3
"""A live video server written by hand from the WebSocket protocol (standard library only), for hostile input.

Usage: hostile_video_server.py <mode> <seconds> [packet file]
Listens on two free ports of 127.0.0.1 (from 20000 to 49999), the video channel and the control channel, and prints
"PORTS <video> <control>". Each accepted connection gets the opening handshake by hand; what the client sends
is read and thrown away. When the video client has connected, the server sends binary messages as fast as the
connection takes them for <seconds> seconds, prints "FLOODED <messages>", and then keeps both connections
open and quiet until stdin ends.

Modes:
  one-byte  messages of one byte each (no video packet at all)
  garbage   28-byte video headers (codec 6, random frame ids, 320 x 240) with random payloads
  legit     the packets of the packet file (each a 4-byte little-endian length and the payload, one encoded
            frame each) in a loop behind valid headers (codec 6, frame ids counting up, 320 x 240)
  flip      as legit, but the codec id changes with every packet (6, 2, 0 in turn: MPEG-4, H.264, HEVC), so
            that a receiver reopens its decoder for each
  stall     as legit, but paced at 30 frames a second: <seconds> s of frames, then "STALLED" and 3 s without a
            byte, then "RESUMED" and frames again until stdin ends (no "FLOODED" line)
A server of <seconds> 0 sends nothing: it answers the opening handshakes and then stays silent, a stalled server
that never answers a closing handshake either.

Connections that never come up (<seconds> is ignored; "PORTS" and then "FLOODED 0" once the video connection came):
  mute        accepts both connections and never answers their opening handshakes
  mute-video  answers the control channel's handshake; accepts the video connection and never answers it
  close-video answers the control channel's handshake; closes the video connection as soon as it comes
  close-after-handshake  answers both handshakes, then closes the video connection at once
"""
import base64
import hashlib
import os
import random
import socket
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def frame(payload):
    """One unmasked binary frame, as a server sends it."""
    n = len(payload)
    if n < 126:
        header = struct.pack("!BB", 0x82, n)
    elif n < 65536:
        header = struct.pack("!BBH", 0x82, 126, n)
    else:
        header = struct.pack("!BBQ", 0x82, 127, n)
    return header + payload


def video_header(frame_id, payload_size, codec=6):
    return struct.pack("<iiqiii", codec, frame_id, int(time.time() * 1000), 320, 240, payload_size)


def handshake(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        request += chunk
    key = b""
    for line in request.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return True


def drain(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def blocks(mode, packet_file):
    """Endless chunks of ready frames for the mode."""
    rng = random.Random(57)
    if mode == "one-byte":
        blob = b"".join(frame(bytes([i & 0xFF])) for i in range(20000))
        while True:
            yield blob, 20000
    elif mode == "garbage":
        frames = []
        for _ in range(512):
            payload = rng.randbytes(rng.randrange(1, 2048))
            frames.append(frame(video_header(rng.randrange(-2**31, 2**31), len(payload)) + payload))
        blob = b"".join(frames)
        while True:
            yield blob, len(frames)
    else:
        packets = []
        with open(packet_file, "rb") as f:
            data = f.read()
        at = 0
        while at + 4 <= len(data):
            (n,) = struct.unpack_from("<I", data, at)
            packets.append(data[at + 4:at + 4 + n])
            at += 4 + n
        codecs = (6, 2, 0) if mode == "flip" else (6,)
        frame_id = 0
        while True:
            chunk = []
            for p in packets:
                codec = codecs[frame_id % len(codecs)]
                chunk.append(frame(video_header(frame_id, len(p), codec) + p))
                frame_id += 1
            yield b"".join(chunk), len(packets)


def stall(conn, seconds, packet_file):
    """Frames at 30 a second for `seconds`, 3 s of silence, frames again until stdin ends."""
    stop = threading.Event()

    def watch_stdin():
        sys.stdin.read()
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    frames = (frame_blob for blob, _ in blocks("legit", packet_file) for frame_blob in split_frames(blob))
    period = 1.0 / 30.0
    try:
        for phase_end, line in ((time.monotonic() + seconds, "STALLED"), (None, None)):
            due = time.monotonic()
            while not stop.is_set() and (phase_end is None or time.monotonic() < phase_end):
                conn.sendall(next(frames))
                due += period
                stop.wait(max(0.0, due - time.monotonic()))
            if line:
                say(line)
                if stop.wait(3.0):
                    return
                say("RESUMED")
    except OSError:
        pass


def split_frames(blob):
    """The WebSocket frames of a chunk, one by one (each a binary frame with a 2- or 8-byte length)."""
    at = 0
    while at < len(blob):
        length = blob[at + 1] & 0x7F
        head = 2
        if length == 126:
            (length,) = struct.unpack_from(">H", blob, at + 2)
            head = 4
        elif length == 127:
            (length,) = struct.unpack_from(">Q", blob, at + 2)
            head = 10
        yield blob[at:at + head + length]
        at += head + length


def main():
    mode, seconds = sys.argv[1], float(sys.argv[2])
    packet_file = sys.argv[3] if len(sys.argv) > 3 else None
    listeners = []
    # The stream takes ports from 1025 to 50000 only; the system's own choice may lie above.
    chooser = random.Random()
    while len(listeners) < 2:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", chooser.randrange(20000, 50000)))
        except OSError:
            s.close()
            continue
        s.listen(4)
        listeners.append(s)
    video_listener, control_listener = listeners
    held = []

    def serve_control():
        while True:
            try:
                conn, _ = control_listener.accept()
            except OSError:
                return
            held.append(conn)
            if mode == "mute":
                continue
            if handshake(conn):
                threading.Thread(target=drain, args=(conn,), daemon=True).start()

    threading.Thread(target=serve_control, daemon=True).start()
    say("PORTS %d %d" % (video_listener.getsockname()[1], control_listener.getsockname()[1]))

    conn, _ = video_listener.accept()
    held.append(conn)
    if mode in ("mute", "mute-video", "close-video", "close-after-handshake"):
        if mode == "close-after-handshake":
            handshake(conn)
        if mode in ("close-video", "close-after-handshake"):
            conn.close()
        say("FLOODED 0")
        sys.stdin.read()
        return
    if not handshake(conn):
        say("FLOODED 0")
        return
    threading.Thread(target=drain, args=(conn,), daemon=True).start()
    if mode == "stall":
        stall(conn, seconds, packet_file)
        return
    sent = 0
    deadline = time.monotonic() + seconds
    try:
        for blob, count in blocks(mode, packet_file):
            if time.monotonic() >= deadline:
                break
            conn.sendall(blob)
            sent += count
    except OSError:
        pass
    say("FLOODED %d" % sent)
    sys.stdin.read()


if __name__ == "__main__":
    main()
