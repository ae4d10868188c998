// Colour tables and colour maps: the text of a gdaldem color-relief colour
// file read into entries, the colour of a sample by the three ways gdaldem
// picks one, the colour of every 16-bit word at once, and the built-in maps
// that colour an 8-bit grey.
#pragma once

#include "../base/basestubs.h"
#include "memory.h"

#include <cmath>

// One colour: red, green, blue and alpha, 0 ... 255.
struct Rgba {
    unsigned char r, g, b, a;
};
static_assert(sizeof(Rgba) == 4, "a colour is four bytes, as a photo pixel");

// How a sample between entries takes its colour: linear between the two
// entries around it (gdaldem's default), the nearer of them
// (-nearest_color_entry), or only an entry's own value (-exact_color_entry,
// other samples transparent black).
enum class ColourMode { kInterpolate, kNearest, kExact };
// The option words of the modes, in the order of ColourMode.
constexpr int kColourModeCount = 3;
constexpr const char *kColourModeWords[kColourModeCount] = {"interpolate", "nearest", "exact"};

// Why a table did not parse: a message without the handler's name, such as
// `line 3: unknown colour "pink" ...`; `memory` when the entries could not
// be allocated (code MEMORY, else COLORS).
struct ColourMessage {
    char text[400];
    bool memory;
};

// One entry of a table as written: a sample value, or a fraction 0 ... 1 of
// the range (a percentage), its place in the text and its colour; then, once
// resolved, its value on the scale and the value that interpolation and the
// nearest entry search use (see ColourTable::Resolve).
struct ColourEntry {
    double given;
    bool percent;
    int order;
    Rgba colour;
    double value;
    double balanced;
};

// A parsed colour table. Parse reads the text; Resolve places the entries on
// the value scale (percentages against a range) and must come before Colour.
class ColourTable {
public:
    ColourTable() = default;
    ColourTable(const ColourTable &) = delete;
    ColourTable &operator=(const ColourTable &) = delete;

    // Reads the text of a colour file (`length` bytes, any line ends); false
    // with the reason in *message when it does not parse.
    bool Parse(const char *text, Tcl_Size length, ColourMessage *message);
    // Whether some entry (nv included) gives an alpha: the photo is RGBA.
    bool HasAlpha() const { return alpha_; }
    // Whether some entry is a percentage: Resolve then needs the range.
    bool HasPercentages() const { return percentages_; }
    // The colour of a void: the first nv entry's, else opaque black.
    Rgba VoidColour() const { return voidColour_; }
    bool HasVoidEntry() const { return hasVoid_; }
    // The entries other than nv, sorted by value once resolved.
    int Count() const { return count_; }
    const ColourEntry &Entry(int i) const { return entries_.As<ColourEntry>()[i]; }

    // Places percentages at min + fraction x (max - min) (a range that is
    // not finite counts as 0 ... 0), sorts the entries by value, those of
    // one value kept in the order of the text, and moves runs of equal
    // values apart by a few units in the last place as gdaldem does.
    void Resolve(double min, double max);
    // The colour of a sample's own value; NaN is a void.
    Rgba Colour(double value, ColourMode mode) const;

private:
    TclBuffer entries_;
    int count_ = 0;
    bool alpha_ = false;
    bool percentages_ = false;
    bool hasVoid_ = false;
    Rgba voidColour_ = {0, 0, 0, 255};
};

// Whether a photo coloured by the table in this mode has alpha: the table
// gives one, or exact mode makes unmatched samples transparent.
inline bool ColoursHaveAlpha(const ColourTable &table, ColourMode mode)
{
    return table.HasAlpha() || mode == ColourMode::kExact;
}

// The error of a table that did not parse: "<handler> handler: invalid
// colour table: <message>", code {QUILL handler COLORS} (MEMORY when it was
// memory); returns TCL_ERROR.
int ColourTableFail(Tcl_Interp *interp, const char *handler, const ColourMessage &message);

// The colour of every 16-bit word, 4 bytes (RGBA) each, indexed by the word:
// made once per read for DTED and 16-bit RAW samples instead of a search per
// sample.
class ColourWords {
public:
    // Fills the table with colourOf(w) for w = 0 ... count - 1: every
    // 16-bit word, or every byte (count 256); false when it cannot be
    // allocated, and the caller colours directly.
    template <class F>
    bool FillWith(F &&colourOf, int count = 65536)
    {
        if (!buffer_.Allocate(Tcl_WideInt(count) * 4)) {
            return false;
        }
        Rgba *colours = buffer_.As<Rgba>();
        for (int w = 0; w < count; w++) {
            colours[w] = colourOf(static_cast<unsigned short>(w));
        }
        return true;
    }
    const unsigned char *Bytes() const { return buffer_.As<unsigned char>(); }
    Rgba Of(unsigned short w) const { return buffer_.As<Rgba>()[w]; }

private:
    TclBuffer buffer_;
};

// The built-in colour maps, as matplotlib gives them for 256 levels
// (frame/colourmaps.cpp, made by tools/make-colourmaps.py).
struct ColourMap {
    const char *name;
    unsigned char rgb[256][3];
};
constexpr int kColourMapCount = 7;
extern const ColourMap kColourMaps[kColourMapCount];
// The map of that exact name (case included), or null.
const ColourMap *FindColourMap(const char *name, Tcl_Size length);

// What -colors and -colormode ask of a read: grey (neither given), a
// built-in map applied to the grey, or a table of the samples' own values.
struct ColourChoice {
    const ColourMap *map = nullptr;
    bool tabled = false;
    ColourTable table;
    ColourMode mode = ColourMode::kInterpolate;

    bool Active() const { return map != nullptr || tabled; }
    // The photo's channels: RGB, or RGBA where the table gives alpha.
    int Channels() const { return tabled && ColoursHaveAlpha(table, mode) ? 4 : 3; }
};
// Reads the values of -colors (a map's name or a table's text; null when
// not given) and -colormode (null for interpolate) into a choice; an error
// with its message and code, {QUILL handler COLORS} for a table that does
// not parse and {QUILL handler OPTION} for a bad mode.
int PrepareColours(Tcl_Interp *interp, const char *handler, Tcl_Obj *colors, Tcl_Obj *mode, ColourChoice *out);
// The colour of a grey through a map, or the map's void colour (black).
inline Rgba MapColour(const ColourMap &map, unsigned char grey)
{
    return Rgba{map.rgb[grey][0], map.rgb[grey][1], map.rgb[grey][2], 255};
}
