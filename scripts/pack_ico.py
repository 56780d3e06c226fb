#!/usr/bin/python3
"""Packs square RGBA images into one .ico: 32-bit BMP entries up to 64 px, PNG for 256 px.
Usage: pack_ico.py WORKDIR OUT.ico SIZE... (WORKDIR holds SIZE.rgba and SIZE.png)."""
import os
import struct
import sys


def bmp_entry(rgba, size):
    # BITMAPINFOHEADER with doubled height (colour image + AND mask), rows bottom-up, BGRA.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(size - 1, -1, -1):
        row = bytearray()
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all visible: the alpha channel decides
    return header + b"".join(rows) + mask


def main():
    work, out, sizes = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3:]]
    images = []
    for size in sizes:
        if size >= 256:
            with open(os.path.join(work, f"{size}.png"), "rb") as f:
                images.append((size, f.read()))
        else:
            with open(os.path.join(work, f"{size}.rgba"), "rb") as f:
                images.append((size, bmp_entry(f.read(), size)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(directory + entries + b"".join(data for _, data in images))


if __name__ == "__main__":
    main()
