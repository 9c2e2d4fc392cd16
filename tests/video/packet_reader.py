#!/usr/bin/env python3
"""Reads video-channel messages (one per file) with the standard library only and prints, per message,
"codec frameId senderTimeMs width height payloadSize messageLength payloadHex"."""
import struct
import sys

for path in sys.argv[1:]:
    with open(path, "rb") as f:
        data = f.read()
    codec, frame_id, sender_ms, width, height, payload_size = struct.unpack("<iiqiii", data[:28])
    payload = data[28:28 + payload_size]
    print(codec, frame_id, sender_ms, width, height, payload_size, len(data), payload.hex() or "-")
