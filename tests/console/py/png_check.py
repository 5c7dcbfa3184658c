#!/usr/bin/env python3
"""Reads the console's screenshots: a PNG decoder of its own (zlib and the
five row filters, 8-bit RGB or RGBA, no interlace), written from the public
PNG standard, and the checks the console tests make of a page's picture.

One request per line on standard input, one answer line each:
  pixel FILE X Y              -> the colour at (X, Y) as RRGGBB
  count FILE COLOUR           -> how many pixels have exactly COLOUR (RRGGBB)
  layout FILE MENU TEXT       -> where the pixels of colour MENU (the menu's
                                 links) lie against those of colour TEXT that
                                 are not above the menu (the content): "left",
                                 "above" or "other", then the boxes
A request that cannot be answered gives "ERROR <why>".
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_png(path):
    """(width, height, rows of (r, g, b) tuples)."""
    data = open(path, "rb").read()
    if data[:8] != SIGNATURE:
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError("bad CRC in chunk %r" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        raise ValueError("no IHDR")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unsupported PNG: depth %d colour type %d interlace %d" % (depth, colour, interlace))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        ftype, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        unfilter(ftype, line, prev, bpp)
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(ftype, line, prev, bpp):
    for i in range(len(line)):
        left = line[i - bpp] if i >= bpp else 0
        up = prev[i]
        upleft = prev[i - bpp] if i >= bpp else 0
        if ftype == 1:
            line[i] = (line[i] + left) & 0xFF
        elif ftype == 2:
            line[i] = (line[i] + up) & 0xFF
        elif ftype == 3:
            line[i] = (line[i] + (left + up) // 2) & 0xFF
        elif ftype == 4:
            line[i] = (line[i] + paeth(left, up, upleft)) & 0xFF
        elif ftype != 0:
            raise ValueError("bad filter type %d" % ftype)


def colour(text):
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def box(points):
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return min(xs), min(ys), max(xs), max(ys)


def layout(path, menu, text):
    _, _, rows = read_png(path)
    menu, text = colour(menu), colour(text)
    links = [(x, y) for y, row in enumerate(rows) for x, c in enumerate(row) if c == menu]
    if not links:
        return "ERROR no pixel of the menu's colour"
    mx0, my0, mx1, my1 = box(links)
    content = [(x, y) for y, row in enumerate(rows) for x, c in enumerate(row) if c == text and y >= my0]
    if not content:
        return "ERROR no pixel of the text colour beside or below the menu"
    cx0, cy0, cx1, cy1 = box(content)
    boxes = "menu %d,%d-%d,%d content %d,%d-%d,%d" % (mx0, my0, mx1, my1, cx0, cy0, cx1, cy1)
    beside = [p for p in content if p[1] <= my1]
    if beside and mx1 < min(p[0] for p in beside):
        return "left " + boxes
    if my1 < cy0:
        return "above " + boxes
    return "other " + boxes


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "pixel":
                _, _, rows = read_png(words[1])
                print("%02X%02X%02X" % rows[int(words[3])][int(words[2])])
            elif words[0] == "count":
                _, _, rows = read_png(words[1])
                wanted = colour(words[2])
                print(sum(c == wanted for row in rows for c in row))
            elif words[0] == "layout":
                print(layout(words[1], words[2], words[3]))
            else:
                print("ERROR unknown request " + words[0])
        except (OSError, ValueError, IndexError, zlib.error) as e:
            print("ERROR %s" % e)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
