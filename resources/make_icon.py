#!/usr/bin/env python3
"""Draws the application icon: two overlapping frames whose shared area is painted in a fill colour.

Writes brinmoss.ico beside this script: one icon group of 96, 48, 32 and 16 pixel images, 24-bit colour
each, every pixel opaque. Plain Python, no imaging library. Run it again after changing the picture and
commit its output; the build only reads the .ico.
"""
import os
import struct

SIZES = (96, 48, 32, 16)

BACKGROUND = (52, 44, 40)   # blue, green, red: the byte order of a 24-bit icon image
FRAME_A = (214, 160, 64)    # the first video
FRAME_B = (96, 200, 120)    # the second video
DIFFERENCE = (200, 40, 230)  # where they meet: the fill colour
OUTLINE = (250, 250, 250)


def pixel_colour(x, y, size):
    """Colour of pixel (x, y), y counted from the top, on a size x size canvas."""
    unit = size / 16.0
    # Frame A spans 1..10 on a 16-unit grid, frame B 6..15; they overlap on 6..10.
    in_a = 1 * unit <= x < 10 * unit and 2 * unit <= y < 10 * unit
    in_b = 6 * unit <= x < 15 * unit and 6 * unit <= y < 14 * unit
    border = max(1, round(unit / 2))
    on_a_edge = in_a and (x < 1 * unit + border or x >= 10 * unit - border
                          or y < 2 * unit + border or y >= 10 * unit - border)
    on_b_edge = in_b and (x < 6 * unit + border or x >= 15 * unit - border
                          or y < 6 * unit + border or y >= 14 * unit - border)
    if on_a_edge or on_b_edge:
        return OUTLINE
    if in_a and in_b:
        return DIFFERENCE
    if in_a:
        return FRAME_A
    if in_b:
        return FRAME_B
    return BACKGROUND


def icon_image(size):
    """One icon image: BITMAPINFOHEADER, bottom-up 24-bit rows, then the all-opaque AND mask."""
    colour_row_bytes = (size * 3 + 3) // 4 * 4
    mask_row_bytes = (size + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 24, 0,
                         (colour_row_bytes + mask_row_bytes) * size, 0, 0, 0, 0)
    rows = bytearray()
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            row += bytes(pixel_colour(x, y, size))
        row += b"\0" * (colour_row_bytes - len(row))
        rows += row
    mask = b"\0" * (mask_row_bytes * size)
    return header + bytes(rows) + mask


def icon_file(sizes):
    images = [icon_image(size) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, image in zip(sizes, images):
        # A width or height of 256 would be written as 0; ours are all smaller.
        entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 24, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


if __name__ == "__main__":
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "brinmoss.ico")
    with open(target, "wb") as output:
        output.write(icon_file(SIZES))
