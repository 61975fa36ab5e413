#!/usr/bin/python3
"""Decodes a file of ping frames (uint32 LE byte count, then one serialized
Zq_ping_message) with the classes generated from the schema and prints one
line per frame: ping_cnt num_head num_beams time_ns latitude longitude.

Usage: frame_decoder.py CLASSES_DIR FRAMES_FILE
"""

import struct
import sys

sys.path.insert(0, sys.argv[1])
import zq_ping_message_pb2 as zq  # noqa: E402

data = open(sys.argv[2], "rb").read()
pos = 0
while pos + 4 <= len(data):
    (size,) = struct.unpack_from("<I", data, pos)
    pos += 4
    msg = zq.Zq_ping_message()
    msg.ParseFromString(data[pos:pos + size])
    pos += size
    if len(msg.Zq_beam_data) != msg.num_beams:
        print("beam count mismatch", file=sys.stderr)
        sys.exit(1)
    t = msg.timestamp.seconds * 1000000000 + msg.timestamp.nanos
    print(msg.ping_cnt, msg.num_head, msg.num_beams, t, repr(msg.latitude_deg), repr(msg.longitude_deg))
if pos != len(data):
    print("trailing bytes", file=sys.stderr)
    sys.exit(1)
