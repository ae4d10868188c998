#!/usr/bin/python3
"""Writes frame/colourmaps.cpp: the built-in colour maps as matplotlib gives
them for 256 levels, cmap(range(256), bytes=True), red, green and blue.

Run once with Debian's Python and python3-matplotlib (tools/setup-deps.sh
test installs it), from the checkout:

    /usr/bin/python3 tools/make-colourmaps.py > frame/colourmaps.cpp

The unit test ColourMaps.EveryEntryIsMatplotlibs compares every entry with
matplotlib again at test time.
"""
import sys

import matplotlib

# The order of kColourMaps, and of the manual's list.
NAMES = ["viridis", "magma", "inferno", "plasma", "cividis", "turbo", "terrain"]


def rows(name):
    rgba = matplotlib.colormaps[name](range(256), bytes=True)
    return [tuple(int(c) for c in rgba[i][:3]) for i in range(256)]


def main():
    out = sys.stdout
    out.write("// The built-in colour maps, 256 levels of red, green and blue each: generated\n")
    out.write("// by tools/make-colourmaps.py from matplotlib %s as cmap(range(256),\n" % matplotlib.__version__)
    out.write("// bytes=True) gives them. Do not edit: regenerate with\n")
    out.write("//   /usr/bin/python3 tools/make-colourmaps.py > frame/colourmaps.cpp\n")
    out.write('#include "colours.h"\n\n')
    out.write("constexpr ColourMap kColourMaps[kColourMapCount] = {\n")
    for name in NAMES:
        out.write('    {"%s",\n     {\n' % name)
        levels = rows(name)
        for start in range(0, 256, 6):
            line = ", ".join("{%d, %d, %d}" % c for c in levels[start:start + 6])
            out.write("         %s,\n" % line)
        out.write("     }},\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
