#!/usr/bin/env python3
"""Writes downloader/common/hidden_characters.inc: the ranges of code points of the Unicode categories
Cc, Cf, Zl and Zp (controls, format characters, line and paragraph separators), which change how
a name shows without showing themselves. Run it with a newer Python to follow a newer Unicode."""
import os
import sys
import unicodedata

CATEGORIES = {"Cc", "Cf", "Zl", "Zp"}


def ranges():
    found, start = [], None
    for code in range(0x110000 + 1):
        inside = code <= 0x10FFFF and unicodedata.category(chr(code)) in CATEGORIES
        if inside and start is None:
            start = code
        elif not inside and start is not None:
            found.append((start, code - 1))
            start = None
    return found


def main():
    out = os.path.join(os.path.dirname(__file__), "..", "downloader", "common",
                       "hidden_characters.inc")
    with open(out if len(sys.argv) < 2 else sys.argv[1], "w") as f:
        f.write("// Made by scripts/unicode_categories.py from Unicode %s: the code points of the\n"
                "// categories Cc, Cf, Zl and Zp, as ranges {first, last}, in order.\n"
                % unicodedata.unidata_version)
        for first, last in ranges():
            f.write("{0x%04X, 0x%04X},\n" % (first, last))


if __name__ == "__main__":
    main()
