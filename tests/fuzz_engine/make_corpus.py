#!/usr/bin/env python3
"""Writes the seed corpora of the four libFuzzer targets:

  tests/fuzz_decoder/corpus       libx264 streams of several profiles and
                                  sizes, and the same streams in the target's
                                  length-prefixed RTP payload form
  tests/fuzz_codec_parse/corpus   the same Annex-B streams
  tests/fuzz_entropy/corpus       slice data behind each CAVLC/CABAC mode byte
  tests/fuzz_engine/corpus        engine messages in each arrival mode

Usage: make_corpus.py SOURCE_DIR   (needs ffmpeg with libx264)
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
    sys.exit("usage: make_corpus.py SOURCE_DIR (the source tree's root)")
root = sys.argv[1]


def write(folder, name, data):
    d = os.path.join(root, "tests", folder, "corpus")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def nal_units(stream):
    """Splits an Annex-B stream into NAL units (without start codes)."""
    units, i, start = [], 0, None
    while i + 3 <= len(stream):
        if stream[i:i + 3] == b"\x00\x00\x01":
            if start is not None:
                units.append(stream[start:i].rstrip(b"\x00"))
            start = i + 3
            i += 3
        else:
            i += 1
    if start is not None:
        units.append(stream[start:])
    return [u for u in units if u]


def rtp_form(stream):
    """Each payload led by a byte: length (7 bits) and the marker bit, with
    single-unit packets and FU-A fragments of at most 127 bytes."""
    out = bytearray()
    for nal in nal_units(stream):
        marker = 0x80 if (nal[0] & 0x1F) in (1, 5) else 0
        if len(nal) <= 127:
            packets = [nal]
        else:
            body, packets = nal[1:], []
            for k in range(0, len(body), 125):
                piece = body[k:k + 125]
                s = 0x80 if k == 0 else 0
                e = 0x40 if k + 125 >= len(body) else 0
                packets.append(bytes([(nal[0] & 0xE0) | 28, s | e | (nal[0] & 0x1F)]) + piece)
        for j, p in enumerate(packets):
            out.append(len(p) | (marker if j == len(packets) - 1 else 0))
            out += p
    return bytes(out)


streams = {}
with tempfile.TemporaryDirectory() as tmp:
    for profile, size, frames, extra in [
        ("baseline", "64x48", 3, []),
        ("main", "64x48", 3, []),
        ("high", "64x48", 3, ["-x264-params", "8x8dct=1"]),
        ("baseline", "176x144", 2, []),
        ("high", "176x144", 2, ["-x264-params", "bframes=0:8x8dct=1"]),
    ]:
        path = os.path.join(tmp, "s.264")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=%s:rate=10" % size, "-frames:v", str(frames), "-pix_fmt", "yuv420p",
                        "-c:v", "libx264", "-profile:v", profile, "-preset", "fast"] + extra +
                       ["-f", "h264", path], check=True)
        with open(path, "rb") as f:
            streams["x264-%s-%s" % (profile, size)] = f.read()

for name, s in streams.items():
    write("fuzz_decoder", name + ".264", s)
    write("fuzz_decoder", name + ".rtp", rtp_form(s))
    write("fuzz_codec_parse", name + ".264", s)
    # Slice data (the bytes after each slice's first header bytes) behind
    # CAVLC and CABAC mode bytes.
    slices = [u for u in nal_units(s) if (u[0] & 0x1F) in (1, 5)]
    for k, mode in enumerate((0x00, 0x05, 0x81, 0x86)):
        if slices:
            write("fuzz_entropy", "%s-%02x.bin" % (name, mode), bytes([mode]) + slices[k % len(slices)][2:600])


def message(t, w1, w2, payload=b""):
    if payload:
        w2 = (w2 & ~0xFFF) | len(payload)
    return struct.pack("<B3xII", t, w1, w2) + payload


def name_id(n):
    """The participant id: CRC-32 without its final inversion."""
    return zlib.crc32(n.encode()) ^ 0xFFFFFFFF


bob, me = name_id("bob"), name_id("me")
texts = b"bob\x00text\x00" + struct.pack("<I", 64)
for t in (2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 27, 29, 31, 32, 33,
          34, 35, 36, 37, 38, 39, 40, 41, 42, 46, 47, 48, 50, 51, 54, 128):
    payload = b"127.0.0.1\x00127.0.0.1\x00" if t in (29, 35) else texts
    for w1 in (bob, me):
        m = message(t, w1, 3 | 7000 << 16, payload)
        tag = "%03d-%s" % (t, "bob" if w1 == bob else "me")
        write("fuzz_engine", "relay-" + tag, bytes([0]) + struct.pack("<I", bob) + m)
        write("fuzz_engine", "link-" + tag, bytes([1]) + m)
