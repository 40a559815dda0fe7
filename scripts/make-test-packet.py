#!/usr/bin/env python3
"""Prints a QWK MESSAGES.DAT of COUNT messages for conferences 1 and 2 in
runs of varied length, with bodies from one to about forty blocks, public
and private, some with bytes above 127: the same packet on every call."""
import random
import sys

BLOCK = 128


def field(block, offset, width, text):
    data = text.encode("latin-1")[:width]
    block[offset:offset + len(data)] = data


count = int(sys.argv[1])
rng = random.Random(7)
packet = bytearray(b"Produced by the Tobrane Windows check".ljust(BLOCK))
conference = 1
run_left = 0
for number in range(1, count + 1):
    if run_left == 0:
        conference = 3 - conference
        run_left = rng.randint(1, 60)
    run_left -= 1
    lines = [f"Message {number} of the Windows check, line {i}." for i in range(rng.choice([1, 3, 12, 80]))]
    if number % 7 == 0:
        lines.append("Caf\xe9 \x81\xe4 and a high byte")
    body = "\xe3".join(lines).encode("latin-1") + b"\xe3"
    body_blocks = (len(body) + BLOCK - 1) // BLOCK
    header = bytearray(b" " * BLOCK)
    header[0:1] = b"*" if number % 5 == 0 else b" "
    field(header, 1, 7, str(number))
    field(header, 8, 8, f"{number % 12 + 1:02}-{number % 28 + 1:02}-24")
    field(header, 16, 5, f"{number % 24:02}:{number % 60:02}")
    field(header, 21, 25, f"Reader {number % 9}")
    field(header, 46, 25, f"Writer {number % 13}")
    field(header, 71, 25, f"Subject {number}")
    field(header, 116, 6, str(body_blocks + 1))
    header[122] = 0xE1
    header[123:125] = conference.to_bytes(2, "little")
    header[125:127] = number.to_bytes(2, "little")
    packet += header + body.ljust(body_blocks * BLOCK, b" ")
sys.stdout.buffer.write(packet)
