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

# Application sharing as a sharer sends it: share data (type 10) and remote
# control (type 11). Their word 1 is the control word, not a sender: the
# sender comes from the link or the relay's stamp. Each message arrives over
# the relay (mode 0) and a member's link (mode 1), and again on a machine
# that shares a window (modes 5 and 6), where remote control is replayed.


def share_word(value, kind_or_y, slot, last=False, new_size=False):
    return (value & 0xFFF) << 20 | (kind_or_y & 0xFFF) << 8 | (slot & 0x3F) << 2 | (2 if last else 0) | \
        (1 if new_size else 0)


def share_message(word, payload, length=None):
    """Type 10: the length field is the whole second word."""
    return struct.pack("<B3xII", 10, word, len(payload) if length is None else length) + payload


def remote_control(kind, value, second):
    return struct.pack("<B3xiBxH", 11, value, kind, second & 0xFFFF)


def png(width, height, pixel):
    """An RGBA PNG of width x height, pixel(x, y) -> (r, g, b, a)."""
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def arrow(x, y):
    """The arrow cursor's shape: a black outline around a white body."""
    if y >= 16 or x > y:
        return (0, 0, 0, 0)
    return (0, 0, 0, 255) if x == 0 or x == y or y == 15 else (255, 255, 255, 255)


def share_fragments(stream, slot, origin, budget, first_new_size):
    """The pieces of every NAL unit of a picture: at most the budget, at
    most 960 bytes; bit 1 on a unit's last piece, bit 0 on the last piece of
    the first unit of a new-size picture."""
    out, new_size = [], first_new_size
    for unit in nal_units(stream):
        unit = b"\x00\x00\x00\x01" + unit
        at = 0
        while at < len(unit):
            piece = unit[at:at + min(budget, 960)]
            at += len(piece)
            last = at == len(unit)
            out.append(share_message(share_word(origin[0], origin[1], slot, last, last and new_size), piece))
            if last:
                new_size = False
    return out


share = []
for kind in range(4):  # minimised, restored, foreground, stopped: 16 bytes each
    share.append(("state%d" % kind, share_message(share_word(4095, kind, 0), bytes(range(16)))))
share.append(("state-short", share_message(share_word(4095, 3, 0), bytes(16), length=15)))
share.append(("state-long", share_message(share_word(4095, 1, 0), bytes(16), length=17)))
share.append(("state-slot63", share_message(share_word(4095, 0, 63), bytes(16))))
share.append(("kind9", share_message(share_word(4095, 9, 0), bytes(16))))
cursors = [
    ("cursor-arrow", 0, 0, png(32, 32, arrow)),
    ("cursor-hotspot", 15, 15, png(32, 32, lambda x, y: (x * 8, y * 8, 128, 255 if (x + y) % 3 else 0))),
    ("cursor-64", 1, 2, png(64, 64, lambda x, y: (0, 255, 0, 255))),
    ("cursor-65x10", 1, 1, png(65, 10, lambda x, y: (255, 0, 0, 255))),
    ("cursor-1x1", 0, 0, png(1, 1, lambda x, y: (0, 0, 0, 255))),
]
for name, hx, hy, image in cursors:
    share.append((name, share_message(share_word(4095, 4, 0), bytes([hx, hy]) + image)))
arrow_png = png(32, 32, arrow)
share.append(("cursor-truncated", share_message(share_word(4095, 4, 0), bytes([3, 4]) + arrow_png[:len(arrow_png) // 2])))
share.append(("cursor-badcrc", share_message(share_word(4095, 4, 0), bytes([3, 4]) + arrow_png[:-5] + b"\x00" * 5)))
share.append(("cursor-notpng", share_message(share_word(4095, 4, 0), bytes([1, 2]) + b"\x42" * 100)))
share.append(("cursor-hotonly", share_message(share_word(4095, 4, 0), bytes([1, 2]))))
share.append(("cursor-empty", share_message(share_word(4095, 4, 0), b"")))
# Picture fragments of real streams: a new-size picture in slot 0 at
# (16, 24) cut at the 320 kbit/s budget (800 bytes), key and normal pictures
# in slot 5 in 960-byte pieces, and pieces whose length field lies.
for name, stream in streams.items():
    if name not in ("x264-main-64x48", "x264-high-176x144"):
        continue
    pieces = share_fragments(stream, 0, (16, 24), 800, True) + share_fragments(stream, 5, (4094, 4095), 960, False)
    for k, m in enumerate(pieces[:24]):
        share.append(("%s-piece%02d" % (name, k), m))
    if pieces:
        word, _ = struct.unpack("<II", pieces[0][4:12])
        body = pieces[0][12:]
        share.append(("%s-lying-long" % name, share_message(word | 2, body, length=len(body) + 1000)))
        share.append(("%s-lying-huge" % name, share_message(word | 2, body, length=1000001)))
        share.append(("%s-lying-short" % name, share_message(word | 2, body, length=1)))
share.append(("empty-last-piece", share_message(share_word(10, 10, 1, True), b"")))
# Remote control: every kind, keys with a letter, Left and a non-ASCII
# text unit, a press at (100, 120), wheel steps both ways, positions beyond
# the window and beyond the desktop.
rows = [(k, 100, 120) for k in range(16)] + [
    (1, 0x41, 0x61), (2, 0x41, 0x61), (2, 0x01000012, 0), (1, 0x01000012, 0), (2, 0xC9, 0xE9), (1, 0xC9, 0xE9),
    (2, 0x01000023, 0), (2, 0x21, 0xD83D), (2, 0x01000001, 9), (15, 0, -1), (15, 2, 0), (15, -0x8000, 0x7FFF),
    (3, 5000, 5000), (4, -1, -1), (3, 0x7FFFFFFF, 0xFFFF), (11, 500, 300), (200, 1, 1)]
for k, (kind, value, second) in enumerate(rows):
    share.append(("rc%02d-kind%d" % (k, kind), remote_control(kind, value, second)))
# bob announces a share (23, value 2), so relayed share packets count.
share.append(("announce", message(23, bob, 2)))
for name, m in share:
    for mode in (0, 1, 5, 6):
        lead = bytes([mode]) + (struct.pack("<I", bob) if mode % 5 == 0 else b"")
        write("fuzz_engine", "share-%s-m%d" % (name, mode), lead + m)
