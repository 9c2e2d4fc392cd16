#!/usr/bin/python3
"""Draws the stand-in host's small icons (run from this directory; the outputs are committed)."""
import math
import os

from PIL import Image, ImageDraw

SIZE = 32


def canvas():
    return Image.new("RGBA", (SIZE, SIZE), (0, 0, 0, 0))


def save(image, name):
    image.save(name)


def pause():
    im = canvas()
    d = ImageDraw.Draw(im)
    d.rectangle([8, 6, 13, 25], fill=(40, 40, 40, 255))
    d.rectangle([18, 6, 23, 25], fill=(40, 40, 40, 255))
    return im


def play():
    im = canvas()
    ImageDraw.Draw(im).polygon([(9, 6), (25, 16), (9, 26)], fill=(30, 120, 30, 255))
    return im


def stop():
    im = canvas()
    ImageDraw.Draw(im).rectangle([8, 8, 23, 23], fill=(40, 40, 40, 255))
    return im


def record():
    im = canvas()
    ImageDraw.Draw(im).ellipse([7, 7, 24, 24], fill=(200, 30, 30, 255))
    return im


def io():
    im = canvas()
    d = ImageDraw.Draw(im)
    d.rectangle([5, 5, 26, 26], outline=(40, 40, 120, 255), width=3)
    d.line([(16, 9), (16, 22)], fill=(40, 40, 120, 255), width=3)
    return im


def spinner():
    frames = []
    for f in range(8):
        im = Image.new("RGBA", (SIZE, SIZE), (255, 255, 255, 0))
        d = ImageDraw.Draw(im)
        for k in range(8):
            angle = 2 * math.pi * k / 8
            shade = 60 + 24 * ((k - f) % 8)
            x, y = 16 + 11 * math.cos(angle), 16 + 11 * math.sin(angle)
            d.ellipse([x - 3, y - 3, x + 3, y + 3], fill=(shade, shade, shade, 255))
        frames.append(im.convert("P"))
    os.makedirs("icons/32", exist_ok=True)
    frames[0].save("icons/32/LoadingSpinner.gif", save_all=True, append_images=frames[1:], duration=80, loop=0)


if __name__ == "__main__":
    save(pause(), "PlaybackPause.png")
    save(play(), "PlaybackPlay.png")
    save(stop(), "PlaybackStop.png")
    save(record(), "RecordIcon.png")
    save(io(), "IO.png")
    spinner()
