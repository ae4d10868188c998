// The DTED module's internals: for the module itself, its tests and its
// fuzzers. What the module offers is in dtedformat.h.
#pragma once

#include "dtedformat.h"
#include "dtedshade.h"

#include <algorithm>
#include <array>

// Per data record besides its elevations: sentinel and block count (4),
// longitude count (2), latitude count (2) and checksum (4).
constexpr int kDtedRecordOverhead = 12;
// Records read at a time: about a megabyte of whole records.
constexpr int kDtedBlockBytes = 1 << 20;

// Whole records of recordBytes in about `bytes`: at least one, at most
// `most`.
inline int DtedRecordsIn(int bytes, Tcl_WideInt recordBytes, int most)
{
    const int n = recordBytes >= bytes ? 1 : static_cast<int>(bytes / recordBytes);
    return std::max(std::min(n, most), 1);
}
// Elevations below this are void and take no part in the statistics.
constexpr int VOID_THRESHOLD = -32000;

struct DtedOptions {
    int nchan;
    short min;
    short max;
    float gamma;
    bool nomap;
    bool verbose;
    // Shaded relief: the lighting, the light's direction and altitude in
    // degrees and the vertical exaggeration.
    bool shade;
    DtedLighting lighting;
    double azimuth;
    double altitude;
    double zfactor;
    bool checksum;  // verify each record's sentinel and checksum
    int subsample;  // every subsample-th post of every subsample-th record
    Tcl_Obj *colors;     // -colors as given (borrowed from the format), or null
    Tcl_Obj *colorMode;  // -colormode as given, or null
};

// The header fields the module reads: each an offset from the "UHL" as the
// standard places it, with its width, its name in messages and its label in
// the verbose report in kDtedFields.
enum DtedField {
    DTED_LONGITUDE = 4,
    DTED_LATITUDE = 12,
    DTED_EW_INTERVAL = 20,
    DTED_NS_INTERVAL = 24,
    DTED_ACCURACY = 28,
    DTED_SECURITY = 32,
    DTED_UHL_COLUMNS = 47,  // the user header label's count of longitude lines
    DTED_UHL_ROWS = 51,     // and of latitude points
    DTED_LEVEL = 139,
    DTED_ROWS = 361,
    DTED_COLUMNS = 365,
    DTED_COVERAGE = 369
};
struct DtedFieldInfo {
    DtedField field;
    int width;
    const char *name;   // as messages name it
    const char *label;  // as the report labels it (null: not reported)
};
// In the report's order.
constexpr DtedFieldInfo kDtedFields[] = {
    {DTED_LONGITUDE, 8, "longitude of origin", "Longitude of origin"},
    {DTED_LATITUDE, 8, "latitude of origin", "Latitude of origin"},
    {DTED_EW_INTERVAL, 4, "longitude interval", "East-West interval"},
    {DTED_NS_INTERVAL, 4, "latitude interval", "North-South interval"},
    {DTED_ACCURACY, 4, "vertical accuracy", "Vertical accuracy"},
    {DTED_SECURITY, 3, "security code", "Security Code"},
    {DTED_LEVEL, 5, "DTED level", "DTED level"},
    {DTED_ROWS, 4, "number of rows", "Number of rows"},
    {DTED_COLUMNS, 4, "number of columns", "Number of columns"},
    {DTED_COVERAGE, 2, "cell coverage", "Cell coverage"},
    {DTED_UHL_COLUMNS, 4, "number of columns", nullptr},
    {DTED_UHL_ROWS, 4, "number of rows", nullptr},
};
constexpr const DtedFieldInfo &DtedFieldOf(DtedField f)
{
    for (const DtedFieldInfo &i : kDtedFields) {
        if (i.field == f) {
            return i;
        }
    }
    return kDtedFields[0];  // every field is in the table
}
constexpr int DtedFieldWidth(DtedField f)
{
    return DtedFieldOf(f).width;
}

// The image size a header block claims. A field that holds no number leaves
// its flag false (and its value 0).
struct DtedGeometry {
    int rows;
    int columns;
    bool rowsRead;
    bool columnsRead;
};

enum DtedGeometryCheck {
    DTED_GEOMETRY_OK,
    DTED_GEOMETRY_INVALID,  // no usable size or channel count
    DTED_GEOMETRY_SHORT     // the source is known to end inside the data records
};

int DtedParseOptions(Tcl_Interp *interp, Tcl_Obj *format, DtedOptions *options);

// The number of a four-character size field at a header offset: blanks,
// decimal digits, blanks, nothing else; false for anything else.
bool DtedHeaderNumber(const DtedHeaderBlock &block, DtedField field, int *out);
DtedGeometry DtedHeaderGeometry(const DtedHeaderBlock &block);
// Whether the claimed grid can be read with nchan channels from what the
// source may still deliver; an invalid one (a size field without a count, a
// count of the user header label that differs from it) appends why when
// interp is given.
// A short source appends nothing: the loader tells where the data ends. The
// size fields, parsed once, go to *geometry when given.
DtedGeometryCheck DtedCheckGeometry(Tcl_Interp *interp, const DtedHeaderBlock &block, int nchan,
                                    const Source *src, DtedGeometry *geometry = nullptr);
// Reads the header block; false with why (and the error code) when the
// stream does not start with one.
bool DtedReadHeaderBlock(Tcl_Interp *interp, Source *src, DtedHeaderBlock *block);
// A stored post in host terms: big-endian (swapped on a little-endian host)
// sign and magnitude, as the DTED standard writes it (0xFFFF, -32767, marks a
// void). Some producers write negatives in two's complement by mistake: a
// negative whose magnitude exceeds 16000, other than the void marker, is
// taken as one of those, as GDAL takes it. Written as selects, so that a
// loop over a record vectorises.
inline short DtedPost(unsigned short stored, bool swap)
{
    const unsigned short v = swap ? static_cast<unsigned short>((stored >> 8) | (stored << 8)) : stored;
    const unsigned short magnitude = v & 0x7fff;
    const unsigned short negative = v >> 15;
    // -magnitude when negative, as a 16-bit pattern.
    const unsigned short signMagnitude = static_cast<unsigned short>((magnitude ^ (0 - negative)) + negative);
    // Negative with a magnitude above 16000 (0x8000 + 16000), but the void.
    const bool mistaken = (v > 0x8000 + 16000) & (v != 0xffff);
    const int post = mistaken ? v : signMagnitude;
    return static_cast<short>(post >= 0x8000 ? post - 0x10000 : post);
}



// The stretch of one channel between min and max onto -32768 ... 32767:
// scale and offset in single precision, or flat (max equal to min), which
// stores every post as 0, the middle grey, and every void as -32767, black.
struct DtedStretch {
    float scale;
    float offset;
    short min;
    bool flat;
};
DtedStretch DtedStretchOf(short min, short max);

// The stretch of a read whose valid posts span min ... max: over them, or
// over the options' limits (ChooseRange).
inline DtedStretch DtedReadStretch(const DtedOptions &o, short min, short max)
{
    short low, high;
    ChooseRange<short>(o.nomap, o.min, o.max, 1, &min, &max, &low, &high);
    return DtedStretchOf(low, high);
}

// A post stretched: voids take the minimum; 0.5 is added to the result and
// it is truncated toward zero, clamped in double before it is converted.
// Voids are black in every mapping, a flat one included.
inline short DtedStretchPost(short v, const DtedStretch &s)
{
    if (s.flat) {
        return v < VOID_THRESHOLD ? short(-32767) : short(0);
    }
    const double e = v < VOID_THRESHOLD ? s.min : v;
    const double r = e * s.scale + s.offset + 0.5;
    return r < -32768.0 ? short(-32768) : r > 32767.0 ? short(32767) : static_cast<short>(static_cast<int>(r));
}

// The grey of a stretched post: through the gamma table, or v / 257 + 128.
inline unsigned char DtedByte(short v, const GammaTable *table)
{
    if (table != nullptr) {
        return Interpolate(*table, (v * (1.0 / 65535.0) + 0.5) * 255.0);
    }
    const double r = v * (1.0 / 257.0) + 128.0;
    return r >= 255.0 ? 255 : r < 0.0 ? 0 : static_cast<unsigned char>(static_cast<int>(r));
}

void DtedReport(const DtedHeaderBlock &block, const DtedOptions &options, const char *message);
// The statistics lines of a read: "none" for both where no post is valid
// (the starting extremes, 32767 and -32768, are no range).
void DtedPrintStatistics(short min, short max);

// The grey of a valid post p by one formula in single precision, fitted to
// the exact mapping of a stretch without gamma (DtedByte of
// DtedStretchPost):
//   q = p clamped into low ... high,
//   grey = (q - low) x a + (q < kink ? below : above), truncated;
// a void is voidGrey. Two offsets, since the stretch truncates toward zero:
// its result steps a little later below 0 than above it. The exact mapping
// is flat below low and above high, so the clamp changes no grey.
struct DtedLinearGrey {
    short low, high;
    int kink;  // low ... high + 1
    float a, below, above;
    unsigned char voidGrey;
};

// Fits the formula to a stretch and checks it against the exact grey of
// every post in low ... high; false where it does not give them all (a
// stretch that falls, or whose greys no such formula gives), and the read
// takes the exact mapping.
bool DtedFitLinearGrey(const DtedStretch &stretch, DtedLinearGrey *out);

// The formula's grey of a decoded post.
inline unsigned char DtedLinearGreyOf(const DtedLinearGrey &g, short post)
{
    if (post < VOID_THRESHOLD) {
        return g.voidGrey;
    }
    const int q = post < g.low ? g.low : post > g.high ? g.high : post;
    const float x = static_cast<float>(q - g.low) * g.a + (q < g.kink ? g.below : g.above);
    // Within 0 ... 255 for every q: the fit checked each one.
    return static_cast<unsigned char>(static_cast<int>(x));
}

// The grey of a post: of a stored word, whose table is indexed by the word
// read as big-endian (byte-swapped on a little-endian host, so that nearby
// elevations look up nearby entries), decoding, stretch and grey in one
// lookup; or of a decoded post (`decoded`), indexed by its bits. A region of
// no more posts than the table has converts post by post instead.
struct DtedGreyOfPost {
    bool table;
    bool swap;
    bool decoded;
    DtedStretch stretch;
    const GammaTable *gammaTable;
    ByteTable greys;

    bool Prepare(const DtedOptions &o, const GammaTable *gamma, const Region &region, short min, short max,
                 bool hostSwaps, bool decodedPosts)
    {
        stretch = DtedReadStretch(o, min, max);
        gammaTable = gamma;
        swap = hostSwaps && !decodedPosts;
        decoded = decodedPosts;
        table = Tcl_WideInt(region.cols) * region.rows > kTableCutoff;
        return !table || greys.Fill([&](unsigned short v) {
            return DtedByte(DtedStretchPost(decoded ? static_cast<short>(v) : DtedPost(v, false), stretch), gammaTable);
        });
    }
    unsigned char operator()(unsigned short word) const
    {
        if (table) {
            return greys.Bytes()[swap ? static_cast<unsigned short>((word >> 8) | (word << 8)) : word];
        }
        const short post = decoded ? static_cast<short>(word) : DtedPost(word, swap);
        return DtedByte(DtedStretchPost(post, stretch), gammaTable);
    }
};

// The colour of a post (-colors), from a table of the colour of every
// 16-bit word indexed as DtedGreyOfPost indexes its greys (a stored word
// byte-swapped, or a decoded post's bits): a built-in map of the post's grey
// through the stretch (without gamma under a shade, whose grey takes it),
// voids black; or a table of the elevations, voids its void colour, its
// percentages of the stretch's range (the options', else the tile's).
struct DtedColourOfPost {
    bool swap;
    ColourWords words;
    bool Prepare(ColourChoice &colours, const DtedOptions &o, const GammaTable *gamma, short min, short max,
                 bool hostSwaps, bool decoded)
    {
        const DtedStretch stretch = DtedReadStretch(o, min, max);
        const GammaTable *gammaTable = o.shade ? nullptr : gamma;
        if (colours.tabled) {
            const bool own = RangeFromStatistics(false, o.min, o.max);
            colours.table.Resolve(own ? min : o.min, own ? max : o.max);
        }
        swap = hostSwaps && !decoded;
        return words.FillWith([&](unsigned short v) {
            const short post = decoded ? static_cast<short>(v) : DtedPost(v, false);
            if (colours.tabled) {
                return post < VOID_THRESHOLD ? colours.table.VoidColour()
                                             : colours.table.Colour(post, colours.mode);
            }
            return post < VOID_THRESHOLD ? Rgba{0, 0, 0, 255}
                                         : MapColour(*colours.map, DtedByte(DtedStretchPost(post, stretch), gammaTable));
        });
    }
    Rgba operator()(unsigned short word) const
    {
        return words.Of(swap ? static_cast<unsigned short>((word >> 8) | (word << 8)) : word);
    }
    // The colours of `count` decoded posts (prepared for them).
    void Row(const short *posts, int count, Rgba *out) const;
};

// A grid of decoded posts, rows north first, with the statistics of its
// posts and their spacing (for the shade).
struct DtedGrid {
    const short *posts;
    int columns, rows;
    short min, max;
    DtedSpacing spacing;
};

// What a read makes of a region of a grid: 8-bit greys of the elevations
// through the stretch, or of the shaded relief, or the posts themselves
// (`samples`); Fill writes region rows top ... top + n - 1 into a band of
// the layout's pitch.
class DtedGridMapper {
public:
    // An error (a table that could not be had) leaves its message and code.
    // With colours (-colors), each post its colour, under a shade the colour
    // times the shade's grey.
    int Prepare(Tcl_Interp *interp, const DtedOptions &options, const GammaTable *gammaTable, const DtedGrid &grid,
                const Region &region, bool samples, ColourChoice *colours = nullptr);
    static SinkLayout Layout(const Region &region, bool samples, const ColourChoice *colours = nullptr);
    void Fill(int top, int n, unsigned char *band) const;
    // A shaded read: the pixels of columns x0 ... x1 - 1 of one row from the
    // row's posts and its neighbours' (null beyond the tile), element 0 of
    // each being the post of grid column `first` (DtedShadeRowFrom), into
    // `pixels`, a pixel each column: a grey, or under colours their
    // `colourBytes` (3, 4 with alpha or, opaque, the fourth byte unused).
    void ShadeRow(const short *north, const short *row, const short *south, int first, int x0, int x1,
                  unsigned char *pixels, int colourBytes) const;

private:
    const short *Row(int i) const;
    const ColourChoice *colours_ = nullptr;
    DtedColourOfPost colour_;
    TclBuffer shades_;   // a row of the shade, under colours
    TclBuffer colourRow_;  // a row of colours, under a shade
    DtedOptions options_ = {};
    const GammaTable *gammaTable_ = nullptr;
    DtedGrid grid_ = {};
    Region region_ = {};
    bool samples_ = false;
    DtedGreyOfPost grey_;
    // Greys by the fitted formula (DtedLinearGrey) where it gives them all.
    bool linear_ = false;
    DtedLinearGrey line_ = {};
    DtedShader shader_ = {};
    std::array<unsigned char, 256> shadeGreys_ = {};
};

