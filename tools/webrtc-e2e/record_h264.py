#!/usr/bin/env python3
"""Writes a short H.264 stream for answerers that cannot encode (the Windows build):
constrained baseline pictures of a moving test pattern, each access unit as a
4-byte big-endian length and its Annex B bytes.

  record_h264.py OUT [--size WIDTHxHEIGHT] [--frames N]
"""
import argparse
import struct
import sys

import av
import numpy


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out")
    p.add_argument("--size", default="320x240")
    p.add_argument("--frames", type=int, default=90)
    a = p.parse_args()
    width, height = (int(v) for v in a.size.split("x"))
    codec = av.CodecContext.create("libx264", "w")
    codec.width, codec.height, codec.pix_fmt = width, height, "yuv420p"
    codec.framerate = 30
    codec.options = {"profile": "baseline", "level": "3.1", "tune": "zerolatency",
                     "x264-params": "keyint=30:repeat-headers=1:bframes=0"}
    with open(a.out, "wb") as out:
        def write(packets):
            for packet in packets:
                data = bytes(packet)
                out.write(struct.pack(">I", len(data)) + data)
        for i in range(a.frames):
            img = numpy.zeros((height, width, 3), dtype=numpy.uint8)
            img[:, :, 0] = (numpy.arange(width) + 4 * i) % 256
            img[:, :, 1] = (numpy.arange(height)[:, None] + 2 * i) % 256
            frame = av.VideoFrame.from_ndarray(img, format="rgb24").reformat(format="yuv420p")
            frame.pts = i
            write(codec.encode(frame))
        write(codec.encode(None))
    return 0


if __name__ == "__main__":
    sys.exit(main())
