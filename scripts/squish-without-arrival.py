#!/usr/bin/env python3
"""Prints the .sqd of the Squish area BASE with the arrival date of every
message (stamped by the clock at import) set to zero, for comparing areas
written by two runs byte for byte."""
import struct
import sys

FRAME_HEADER_SIZE = 28
DATE_ARRIVED = 168  # in the message header, which follows the frame header
INDEX_RECORD_SIZE = 12

base = sys.argv[1]
data = bytearray(open(base + ".sqd", "rb").read())
index = open(base + ".sqi", "rb").read()
for at in range(0, len(index) - INDEX_RECORD_SIZE + 1, INDEX_RECORD_SIZE):
    (frame,) = struct.unpack_from("<I", index, at)
    start = frame + FRAME_HEADER_SIZE + DATE_ARRIVED
    if start + 4 > len(data):
        sys.exit(f"{base}.sqi points past the end of {base}.sqd")
    data[start:start + 4] = bytes(4)
sys.stdout.buffer.write(data)
