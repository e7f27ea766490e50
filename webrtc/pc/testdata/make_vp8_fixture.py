"""Writes vp8_320x240.rtp: two seconds of 320x240 VP8 at 30 frames per second
as RTP payloads (VP8 payload descriptor included), the first frame a keyframe.

Usage: /usr/bin/python3 make_vp8_fixture.py [OUT]

Format, big-endian, one record per packet:
  u32 RTP timestamp (90 kHz, first frame at 0), u8 marker (1 on a frame's last
  packet), u16 payload length, payload bytes.
"""

import fractions
import struct
import sys

import av
import numpy
from aiortc.codecs.vpx import Vp8Encoder

WIDTH, HEIGHT, FPS, SECONDS = 320, 240, 30, 2


def frame(i):
    # A moving gradient with a bar, so every frame differs and decodes visibly.
    x = numpy.arange(WIDTH, dtype=numpy.uint16)
    y = numpy.arange(HEIGHT, dtype=numpy.uint16)[:, None]
    img = numpy.zeros((HEIGHT, WIDTH, 3), dtype=numpy.uint8)
    img[..., 0] = ((x + i * 4) % 256).astype(numpy.uint8)
    img[..., 1] = ((y + i * 2) % 256).astype(numpy.uint8)
    img[..., 2] = 128
    bar = (i * 8) % WIDTH
    img[:, bar:bar + 16, :] = 255
    f = av.VideoFrame.from_ndarray(img, format="rgb24")
    f.pts = i * 3000
    f.time_base = fractions.Fraction(1, 90000)
    return f


def main(out):
    enc = Vp8Encoder()
    records = []
    for i in range(FPS * SECONDS):
        payloads, _ = enc.encode(frame(i), force_keyframe=(i == 0))
        for k, p in enumerate(payloads):
            records.append(struct.pack(">IBH", i * 3000, 1 if k == len(payloads) - 1 else 0, len(p)) + p)
    with open(out, "wb") as f:
        f.write(b"".join(records))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "vp8_320x240.rtp")
