#!/usr/bin/python3
"""Writes the listing icons of brelk as 16x16 PNG files.

Each icon is drawn below as 16 rows of 16 characters; every character names
a colour of the palette ('.' is transparent). Run it in this directory (or
give the output directory as the only argument) after changing a drawing;
the written files are committed, so a build never runs this script.
Only the standard library is used.
"""

import os
import struct
import sys
import zlib

PALETTE = {
    ".": (0, 0, 0, 0),
    "k": (0, 0, 0, 255),
    "g": (128, 128, 128, 255),
    "w": (255, 255, 255, 255),
    "y": (240, 200, 60, 255),
    "o": (200, 140, 30, 255),
    "b": (40, 90, 200, 255),
    "c": (120, 180, 240, 255),
    "r": (200, 40, 40, 255),
    "G": (40, 150, 60, 255),
    "p": (140, 60, 170, 255),
}

ICONS = {
    # A folder.
    "dir.png": [
        "................",
        "................",
        "..ooooo.........",
        ".oyyyyyo........",
        ".oyyyyyyoooooooo",
        ".oyyyyyyyyyyyyyo",
        ".oyyyyyyyyyyyyyo",
        ".oyyyyyyyyyyyyyo",
        ".oyyyyyyyyyyyyyo",
        ".oyyyyyyyyyyyyyo",
        ".oyyyyyyyyyyyyyo",
        ".oyyyyyyyyyyyyyo",
        ".oyyyyyyyyyyyyyo",
        ".ooooooooooooooo",
        "................",
        "................",
    ],
    # An arrow bending up and to the left: the parent directory.
    "dirup.png": [
        "................",
        "....k...........",
        "...kbk..........",
        "..kbbbk.........",
        ".kbbbbbk........",
        "kkkkbkkkk.......",
        "....bk..........",
        "....bk..........",
        "....bk..........",
        "....bk..........",
        "....bbbbbbbbbk..",
        "....kkkkkkkkbk..",
        "............bk..",
        "............bk..",
        "............kk..",
        "................",
    ],
    # Two chain links.
    "link.png": [
        "................",
        "................",
        "................",
        "..kkkkk.........",
        ".kgggggk........",
        "kgk...kgk.......",
        "kgk...kgkkkkk...",
        "kgk..kgggggggk..",
        ".kgggggk...kgk..",
        "..kkkkkk...kgk..",
        "........kgk.kgk.",
        ".........kgggggk",
        "..........kkkkk.",
        "................",
        "................",
        "................",
    ],
    # An eye: view the object.
    "view.png": [
        "................",
        "................",
        "................",
        "................",
        ".....kkkkkk.....",
        "...kkwwwwwwkk...",
        "..kwwwbbbbwwwk..",
        ".kwwwbbkkbbwwwk.",
        ".kwwwbbkkbbwwwk.",
        "..kwwwbbbbwwwk..",
        "...kkwwwwwwkk...",
        ".....kkkkkk.....",
        "................",
        "................",
        "................",
        "................",
    ],
    # An arrow down onto a tray: download the object.
    "download.png": [
        "................",
        "......kkkk......",
        "......kGGk......",
        "......kGGk......",
        "......kGGk......",
        "......kGGk......",
        "...kkkkGGkkkk...",
        "....kGGGGGGk....",
        ".....kGGGGk.....",
        "......kGGk......",
        ".......kk.......",
        ".k............k.",
        ".k............k.",
        ".kkkkkkkkkkkkkk.",
        "................",
        "................",
    ],
    # A menu: a list of entries with bullets.
    "menu.png": [
        "................",
        ".kkkkkkkkkkkkkk.",
        ".kwwwwwwwwwwwwk.",
        ".kwbbwkkkkkkwwk.",
        ".kwwwwwwwwwwwwk.",
        ".kwbbwkkkkkwwwk.",
        ".kwwwwwwwwwwwwk.",
        ".kwbbwkkkkkkkwk.",
        ".kwwwwwwwwwwwwk.",
        ".kwbbwkkkkwwwwk.",
        ".kwwwwwwwwwwwwk.",
        ".kwbbwkkkkkkwwk.",
        ".kwwwwwwwwwwwwk.",
        ".kkkkkkkkkkkkkk.",
        "................",
        "................",
    ],
    # A page of text with a folded corner.
    "text.png": [
        "..kkkkkkkkk.....",
        "..kwwwwwwwkk....",
        "..kwwwwwwwkwk...",
        "..kwkkkkwwkkkk..",
        "..kwwwwwwwwwwk..",
        "..kwkkkkkkkkwk..",
        "..kwwwwwwwwwwk..",
        "..kwkkkkkkkwwk..",
        "..kwwwwwwwwwwk..",
        "..kwkkkkkkkkwk..",
        "..kwwwwwwwwwwk..",
        "..kwkkkkkwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kkkkkkkkkkkk..",
        "................",
    ],
    # A page under a magnifying glass: a searchable index.
    "index.png": [
        "kkkkkkkkk.......",
        "kwwwwwwwkk......",
        "kwkkkkwwkwk.....",
        "kwwwwwwwkkkk....",
        "kwkkkkkkkkwk....",
        "kwwwwwkkkkwk....",
        "kwkkkkcccckkk...",
        "kwwwwkcwwcckk...",
        "kwkkkkcwcccck...",
        "kwwwwkccccckk...",
        "kwwwwwkcccck....",
        "kkkkkkkkkkkkk...",
        "..........kkk...",
        "...........kkk..",
        "............kkk.",
        ".............kk.",
    ],
    # A framed picture with a sun and hills.
    "image.png": [
        "................",
        "kkkkkkkkkkkkkkkk",
        "kccccccccccccyyk",
        "kcccccccccccyyyk",
        "kccccccccccccyyk",
        "kcccccccccccccck",
        "kccccGcccccccccc",
        "kcccGGGccccccGck",
        "kccGGGGGccccGGGk",
        "kcGGGGGGGccGGGGk",
        "kGGGGGGGGGGGGGGk",
        "kGGGGGGGGGGGGGGk",
        "kGGGGGGGGGGGGGGk",
        "kkkkkkkkkkkkkkkk",
        "................",
        "................",
    ],
    # Two joined notes.
    "sound.png": [
        "................",
        "......kkkkkkkkk.",
        "......kkkkkkkkk.",
        "......k.......k.",
        "......k.......k.",
        "......k.......k.",
        "......k.......k.",
        "......k.......k.",
        "......k.......k.",
        "......k.......k.",
        "...kkkk....kkkk.",
        "..kpppk...kpppk.",
        "..kpppk...kpppk.",
        "...kkk.....kkk..",
        "................",
        "................",
    ],
    # A strip of film.
    "movie.png": [
        "................",
        "kkkkkkkkkkkkkkkk",
        "kwkwkwkwkwkwkwkk",
        "kkkkkkkkkkkkkkkk",
        "kcccccckcccccckk",
        "kcccccckcccccckk",
        "kcyyyccckcyyyckk",
        "kcyyyccckcyyyckk",
        "kcccccckcccccckk",
        "kcccccckcccccckk",
        "kkkkkkkkkkkkkkkk",
        "kwkwkwkwkwkwkwkk",
        "kkkkkkkkkkkkkkkk",
        "................",
        "................",
        "................",
    ],
    # A terminal screen with a prompt.
    "telnet.png": [
        "................",
        ".kkkkkkkkkkkkkk.",
        ".kggggggggggggk.",
        ".kgkkkkkkkkkkgk.",
        ".kgkGkkkkkkkkgk.",
        ".kgkkGkkkkkkkgk.",
        ".kgkGkkGGGkkkgk.",
        ".kgkkkkkkkkkkgk.",
        ".kgkkkkkkkkkkgk.",
        ".kgkkkkkkkkkkgk.",
        ".kggggggggggggk.",
        ".kkkkkkkkkkkkkk.",
        "......kggk......",
        "....kkkkkkkk....",
        "....kggggggk....",
        "....kkkkkkkk....",
    ],
    # A page of ones and zeros.
    "binary.png": [
        "..kkkkkkkkk.....",
        "..kwwwwwwwkk....",
        "..kwwwwwwwkwk...",
        "..kwkwwkkwkkkk..",
        "..kwkwkwwkwwwk..",
        "..kwkwkwwkwwwk..",
        "..kwkwwkkwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwkkwwkwwwk..",
        "..kwkwwkwkwwwk..",
        "..kwkwwkwkwwwk..",
        "..kwwkkwwkwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kkkkkkkkkkkk..",
        "................",
    ],
    # A page with a question mark.
    "unknown.png": [
        "..kkkkkkkkk.....",
        "..kwwwwwwwkk....",
        "..kwwwwwwwkwk...",
        "..kwwwrrrwkkkk..",
        "..kwwrwwwrwwwk..",
        "..kwwwwwwrwwwk..",
        "..kwwwwwrwwwwk..",
        "..kwwwwrwwwwwk..",
        "..kwwwwrwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwrwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kkkkkkkkkkkk..",
        "................",
    ],
    # A box tied with a band: a compressed file.
    "compressed.png": [
        "................",
        "................",
        "..kkkkkkkkkkkk..",
        ".kooooorroooook.",
        ".kkkkkkrrkkkkkk.",
        ".koyyyyrryyyyok.",
        ".koyyyyrryyyyok.",
        ".korrrrrrrrrrok.",
        ".korrrrrrrrrrok.",
        ".koyyyyrryyyyok.",
        ".koyyyyrryyyyok.",
        ".koyyyyrryyyyok.",
        ".kkkkkkkkkkkkkk.",
        "................",
        "................",
        "................",
    ],
    # A page with a coloured title band: a hypertext document.
    "html.png": [
        "..kkkkkkkkk.....",
        "..kwwwwwwwkk....",
        "..kwwwwwwwkwk...",
        "..kbbbbbbbkkkk..",
        "..kbbbbbbbbbbk..",
        "..kwwwwwwwwwwk..",
        "..kwkkkkkkkkwk..",
        "..kwwwwwwwwwwk..",
        "..kwkkbbbkkkwk..",
        "..kwwwwwwwwwwk..",
        "..kwkkkkkkkwwk..",
        "..kwwwwwwwwwwk..",
        "..kwkkkkbbbkwk..",
        "..kwwwwwwwwwwk..",
        "..kkkkkkkkkkkk..",
        "................",
    ],
}

def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

def png_bytes(rows):
    if len(rows) != 16 or any(len(r) != 16 for r in rows):
        raise ValueError("an icon must be 16 rows of 16 characters")
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter type None
        for ch in row:
            raw.extend(PALETTE[ch])
    header = struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))

def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, rows in sorted(ICONS.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png_bytes(rows))

if __name__ == "__main__":
    main()
