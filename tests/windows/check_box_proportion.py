#!/usr/bin/python3
"""Compares two pictures of the "Προηγμένες Επιλογές" window, taken at two scales: its
three check boxes (white squares on the window's grey) must grow as much as the
label above them (the height of its ink), so that check marks do not stay small
while the text grows.

usage: check_box_proportion.py SMALL.png LARGE.png
Prints the sizes it found; fails when a picture does not show three check boxes under
a label, or when the boxes and the text did not grow alike (within 15 %).
"""
import subprocess
import sys


def load(path):
    """(width, height, rows of grey levels) of a picture, read through ImageMagick."""
    ppm = subprocess.run(["convert", path, "-colorspace", "gray", "-depth", "8", "pgm:-"],
                         check=True, capture_output=True).stdout
    fields = ppm.split(maxsplit=4)
    if fields[0] != b"P5":
        raise ValueError("%s: no grey map from convert" % path)
    width, height = int(fields[1]), int(fields[2])
    pixels = fields[4]
    return width, height, [pixels[y * width:(y + 1) * width] for y in range(height)]


def white_squares(width, height, rows):
    """Bounding boxes (x, y, w, h) of the square areas of pure white: a check box's inside."""
    seen = [bytearray(width) for _ in range(height)]
    squares = []
    for y0 in range(height):
        for x0 in range(width):
            if seen[y0][x0] or rows[y0][x0] < 252:
                continue
            stack, pixels = [(x0, y0)], []
            seen[y0][x0] = 1
            while stack:
                x, y = stack.pop()
                pixels.append((x, y))
                for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                    if 0 <= nx < width and 0 <= ny < height and not seen[ny][nx] and rows[ny][nx] >= 252:
                        seen[ny][nx] = 1
                        stack.append((nx, ny))
            xs, ys = [p[0] for p in pixels], [p[1] for p in pixels]
            w, h = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
            # The check mark takes part of the inside, but most of it stays white.
            if w >= 6 and abs(w - h) <= 1 and len(pixels) >= 0.4 * w * h:
                squares.append((min(xs), min(ys), w, h))
    return squares


def ink_height(rows, top, bottom):
    """The height of the first line of text between top and bottom: from the first row
    that holds ink (darker than the window's grey) to the last before a gap of 4 blank
    rows (an accent stands a row or two above its letter; the next thing down, a focus
    frame, further)."""
    inked = [y for y in range(top, bottom) if min(rows[y]) < 200]
    if not inked:
        return 0
    last = inked[0]
    for y in inked[1:]:
        if y - last > 4:
            break
        last = y
    return last - inked[0] + 1


def measure(path):
    width, height, rows = load(path)
    squares = white_squares(width, height, rows)
    if len(squares) != 3:
        raise ValueError("%s: %d check boxes found instead of 3: %s" % (path, len(squares), squares))
    box = sum(s[2] for s in squares) / 3.0
    # The label lies above the boxes' row.
    text = ink_height(rows, 0, min(s[1] for s in squares) - 2)
    if text == 0:
        raise ValueError("%s: no text above the check boxes" % path)
    print("%s: check boxes %.1f pixels wide inside, label %d pixels high" % (path, box, text))
    return box, text


def main():
    (small_box, small_text), (large_box, large_text) = measure(sys.argv[1]), measure(sys.argv[2])
    box_growth, text_growth = large_box / small_box, large_text / small_text
    print("check boxes grew %.2f times, the text %.2f times" % (box_growth, text_growth))
    if abs(box_growth / text_growth - 1) > 0.15:
        print("FAIL: the check boxes and the text did not grow alike")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
