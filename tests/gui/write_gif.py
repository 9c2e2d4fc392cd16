#!/usr/bin/python3
"""Writes an animated GIF of solid-colour frames for the spinner tests.

Usage: write_gif.py <path> <loop> <frame duration ms> <r,g,b> [<r,g,b> ...]
<loop> is the count written into the file's loop extension, or "none" to write no loop extension (the
animation then plays once).
"""
import sys

from PIL import Image


def main():
    path, loop, duration = sys.argv[1], sys.argv[2], int(sys.argv[3])
    colours = [tuple(int(c) for c in text.split(",")) for text in sys.argv[4:]]
    frames = [Image.new("RGB", (32, 32), colour) for colour in colours]
    options = {} if loop == "none" else {"loop": int(loop)}
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=duration, **options)


if __name__ == "__main__":
    main()
