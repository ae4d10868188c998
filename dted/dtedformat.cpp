// The DTED photo format: options, the header block and recognition, the
// loading of elevations, the mapping to grey and the read pipeline.
#include "dtedinternal.h"
#include "dtedconvert.h"
#include "dtedshade.h"
#include "dtedtile.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr const char *kOptionNames[] = {"-verbose", "-nchan",    "-min",     "-max",    "-gamma",    "-nomap",
                                        "-shade",   "-azimuth", "-altitude", "-zfactor", "-lighting", "-checksum",
                                        "-subsample", "-colors", "-colormode", nullptr};
enum {
    OPT_VERBOSE,
    OPT_NCHAN,
    OPT_MIN,
    OPT_MAX,
    OPT_GAMMA,
    OPT_NOMAP,
    OPT_SHADE,
    OPT_AZIMUTH,
    OPT_ALTITUDE,
    OPT_ZFACTOR,
    OPT_LIGHTING,
    OPT_CHECKSUM,
    OPT_SUBSAMPLE,
    OPT_COLORS,
    OPT_COLORMODE,
    OPT_COUNT
};

// Coloured strips: half of that (their pixels stay in the cache until Tk
// takes them); a shade's records a quarter of a megabyte at a time, into a
// strip of about 2 MB of posts (each strip costs a call of the kernel a
// row), a coloured one of 1 MB.
constexpr int kColourBlockBytes = 1 << 19;
constexpr int kShadeBlockBytes = 1 << 18;
constexpr int kShadeStripBytes = 1 << 21, kColourShadeStripBytes = 1 << 20;

// The rows transposed together: 32 posts, one cache line of each record.
constexpr int kBand = 32;

// A four-byte header field as stored, quoted for a message.
QuotedBytes ShowField(const DtedHeaderBlock &block, DtedField field)
{
    return QuoteBytes(block.bytes + field, DtedFieldWidth(field));
}

// Whether the user header label's count `uhlField` is no number or `count`,
// the one read from `field`; else appends why, quoting both fields.
bool UhlCountAgrees(Tcl_Interp *interp, const DtedHeaderBlock &block, DtedField uhlField, int count, DtedField field)
{
    int uhl = 0;
    if (!DtedHeaderNumber(block, uhlField, &uhl) || uhl == count) {
        return true;
    }
    Fail(interp, "DTED", "HEADER", "DTED handler: the %s \"%s\" differs from the user header label's \"%s\"\n",
         DtedFieldOf(field).name, ShowField(block, field).text, ShowField(block, uhlField).text);
    return false;
}

// The failure of a load: the data ended (or reading it failed) inside a
// column, or, with no column at fault, a buffer could not be had.
int AppendLoadFailure(Tcl_Interp *interp, const Source *src, int failedColumn, int columns)
{
    if (failedColumn >= 0) {
        return ShortReadError(interp, "DTED", *src, "DTED handler: the data ends inside column %d of %d\n",
                              failedColumn + 1, columns);
    }
    return Fail(interp, "DTED", "MEMORY", "DTED handler: not enough memory to read the data records\n");
}

// An elevation limit: any number, whole metres toward zero, within the
// range of posts.
int LimitOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, short *out)
{
    double limit = 0.0;
    if (RealOption(interp, name, value, 0.0, &limit) != TCL_OK) {
        return TCL_ERROR;
    }
    const double whole = std::trunc(limit);
    if (!(whole >= -32767.0 && whole <= 32767.0)) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "expected elevation between -32767 and 32767 for option \"", name,
                             "\" but got \"", Tcl_GetString(value), "\"", nullptr);
        }
        return TCL_ERROR;
    }
    *out = static_cast<short>(whole);
    return TCL_OK;
}

// A real option that must be a finite number within low ... high; out of
// it, "expected <expected> for option ..." says what it takes.
int BoundedOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, double fallback, double low, double high,
                  const char *expected, double *out)
{
    if (RealOption(interp, name, value, fallback, out) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!(*out >= low && *out <= high)) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "expected ", expected, " for option \"", name, "\" but got \"",
                             Tcl_GetString(value), "\"", nullptr);
        }
        return TCL_ERROR;
    }
    return TCL_OK;
}

constexpr const char *kFinite = "finite floating-point number";

// The options as given, without the error code.
int ParseOptions(Tcl_Interp *interp, Tcl_Obj *format, DtedOptions *options)
{
    Tcl_Obj *values[OPT_COUNT] = {};
    if (ParseFormatOptions(interp, format, kOptionNames, values) != TCL_OK) {
        return TCL_ERROR;
    }
    DtedOptions o = {};
    double gamma = 1.0;
    if (IntOption(interp, "-nchan", values[OPT_NCHAN], 1, &o.nchan) != TCL_OK ||
        LimitOption(interp, "-min", values[OPT_MIN], &o.min) != TCL_OK ||
        LimitOption(interp, "-max", values[OPT_MAX], &o.max) != TCL_OK ||
        RealOption(interp, "-gamma", values[OPT_GAMMA], 1.0, &gamma) != TCL_OK ||
        BooleanOption(interp, values[OPT_VERBOSE], false, "invalid verbose mode \"", &o.verbose) != TCL_OK ||
        BooleanOption(interp, values[OPT_NOMAP], false, "invalid nomap mode \"", &o.nomap) != TCL_OK ||
        BooleanOption(interp, values[OPT_SHADE], false, "invalid shade mode \"", &o.shade) != TCL_OK ||
        BoundedOption(interp, "-azimuth", values[OPT_AZIMUTH], 315.0, -DBL_MAX, DBL_MAX, kFinite, &o.azimuth) !=
            TCL_OK ||
        BoundedOption(interp, "-altitude", values[OPT_ALTITUDE], 45.0, 0.0, 90.0, "degrees between 0 and 90",
                      &o.altitude) != TCL_OK ||
        BoundedOption(interp, "-zfactor", values[OPT_ZFACTOR], 1.0, -DBL_MAX, DBL_MAX, kFinite, &o.zfactor) !=
            TCL_OK ||
        BooleanOption(interp, values[OPT_CHECKSUM], false, "invalid checksum mode \"", &o.checksum) != TCL_OK ||
        SubsampleOption(interp, values[OPT_SUBSAMPLE], &o.subsample) != TCL_OK) {
        return TCL_ERROR;
    }
    o.gamma = ToSingle(gamma);
    const char *lighting = OptionText(values[OPT_LIGHTING], kDtedLightingNames[DTED_LIGHT_SINGLE]);
    const int light = MatchWord(lighting, kDtedLightingNames, kDtedLightingCount);
    if (light < 0) {
        AppendText(interp, "invalid lighting \"", lighting, "\": should be ",
                   ListWords(kDtedLightingNames, kDtedLightingCount, ", ").text);
        return TCL_ERROR;
    }
    o.lighting = static_cast<DtedLighting>(light);
    o.colors = values[OPT_COLORS];
    o.colorMode = values[OPT_COLORMODE];
    *options = o;
    return TCL_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

int DtedParseOptions(Tcl_Interp *interp, Tcl_Obj *format, DtedOptions *options)
{
    if (ParseOptions(interp, format, options) != TCL_OK) {
        return FormatError(interp, "DTED", "OPTION");
    }
    return TCL_OK;
}

Tcl_Obj *DtedOptionNames()
{
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (const char *const *name = kOptionNames; *name != nullptr; name++) {
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(*name, -1));
    }
    return list;
}

// ---------------------------------------------------------------------------
// Header block

bool DtedHeaderNumber(const DtedHeaderBlock &block, DtedField field, int *out)
{
    // Exactly the field's characters: blanks, decimal digits, blanks. The
    // standard right-justifies with zeros; lenient producers pad with blanks
    // on either side.
    const char *p = block.bytes + field;
    const char *end = p + DtedFieldWidth(field);
    while (p < end && *p == ' ') {
        p++;
    }
    int value = 0, digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++, digits++) {
        value = value * 10 + (*p - '0');
    }
    while (p < end && *p == ' ') {
        p++;
    }
    if (digits == 0 || p != end) {
        return false;
    }
    *out = value;
    return true;
}

DtedGeometry DtedHeaderGeometry(const DtedHeaderBlock &block)
{
    DtedGeometry g = {};
    g.rowsRead = DtedHeaderNumber(block, DTED_ROWS, &g.rows);
    g.columnsRead = DtedHeaderNumber(block, DTED_COLUMNS, &g.columns);
    return g;
}

DtedGeometryCheck DtedCheckGeometry(Tcl_Interp *interp, const DtedHeaderBlock &block, int nchan, const Source *src,
                                    DtedGeometry *geometry)
{
    const DtedGeometry g = DtedHeaderGeometry(block);
    if (geometry != nullptr) {
        *geometry = g;
    }
    for (const DtedField f : {DTED_ROWS, DTED_COLUMNS}) {
        if (!(f == DTED_ROWS ? g.rowsRead && g.rows >= 1 : g.columnsRead && g.columns >= 1)) {
            Fail(interp, "DTED", "HEADER", "DTED handler: invalid %s \"%s\"\n", DtedFieldOf(f).name,
                 ShowField(block, f).text);
            return DTED_GEOMETRY_INVALID;
        }
    }
    // GDAL sizes a tile by the user header label's counts: where they are
    // numbers other than these, the two would show different images.
    if (!UhlCountAgrees(interp, block, DTED_UHL_ROWS, g.rows, DTED_ROWS) ||
        !UhlCountAgrees(interp, block, DTED_UHL_COLUMNS, g.columns, DTED_COLUMNS)) {
        return DTED_GEOMETRY_INVALID;
    }
    // The samples are placed one per position: more channels would leave
    // most of the grid unwritten.
    if (nchan != 1) {
        Fail(interp, "DTED", "SIZE", "DTED handler: invalid channel count %d: should be 1\n", nchan);
        return DTED_GEOMETRY_INVALID;
    }
    // Four-digit fields keep every grid far below these limits; checked all
    // the same so that the arithmetic below can never overflow.
    const Tcl_WideInt rows = g.rows, columns = g.columns;
    if (!PhotoSizeFits(columns, rows) || columns * rows * 2 > kMaxBufferBytes) {
        Fail(interp, "DTED", "SIZE", "DTED handler: image size %d x %d is too large\n", g.columns, g.rows);
        return DTED_GEOMETRY_INVALID;
    }
    if (src != nullptr && !src->MayHold(columns * (kDtedRecordOverhead + 2 * rows))) {
        return DTED_GEOMETRY_SHORT;
    }
    return DTED_GEOMETRY_OK;
}

bool DtedReadHeaderBlock(Tcl_Interp *interp, Source *src, DtedHeaderBlock *block)
{
    const DtedBlockRead read = DtedReadLabelledBlock(src, block);
    if (read == DTED_BLOCK_OK) {
        return true;
    }
    if (read == DTED_BLOCK_CUT || src->Error() != 0) {
        ShortReadError(interp, "DTED", *src, "DTED handler: the data ends inside the %d bytes of the header block\n",
                       kDtedHeaderBytes);
    } else {
        Fail(interp, "DTED", "HEADER", "DTED handler: the data does not start with a DTED header block\n");
    }
    return false;
}

int DtedCommonMatch(Tcl_Interp *interp, Tcl_Obj *format, Source &src, int *widthPtr, int *heightPtr)
{
    DtedOptions options = {};
    if (DtedParseOptions(interp, format, &options) != TCL_OK) {
        // Recognised, so that the read reports the option error.
        ReportNoSize(widthPtr, heightPtr);
        return 1;
    }
    DtedHeaderBlock block;
    if (!DtedReadHeaderBlock(interp, &src, &block)) {
        // Asked for by name, the stream is this format's to refuse: the read
        // says why. Otherwise other formats try it.
        if (format == nullptr) {
            return 0;
        }
        ReportNoSize(widthPtr, heightPtr);
        return 1;
    }
    // A DTED header whose grid cannot be read is still recognised, with no
    // size, so that Tk allocates nothing and the read says what is wrong.
    DtedGeometry g;
    if (DtedCheckGeometry(nullptr, block, options.nchan, &src, &g) == DTED_GEOMETRY_OK) {
        // Read every N-th post of every N-th record, the image is that much
        // smaller.
        *widthPtr = Subsampled(g.columns, options.subsample);
        *heightPtr = Subsampled(g.rows, options.subsample);
    } else {
        ReportNoSize(widthPtr, heightPtr);
    }
    return 1;
}

DataSignature DtedSignature(Tcl_Obj *)
{
    // Tiles copied from tape start with their labels.
    static constexpr const char *kLabels[] = {"VOL", "HDR", nullptr};
    return DataSignature{"UHL", -1, kLabels};
}

// ---------------------------------------------------------------------------
// Elevations

namespace {

// A line of the loader when the data ends early, printed only on request:
// the read's error says the same.
void PrintCut(bool verbose, const char *line)
{
    if (verbose) {
        PrintStdout("%s", line);
    }
}

}  // namespace

void DtedPrintStatistics(short min, short max)
{
    if (min > max) {
        PrintStdout("\tMinimum pixel values : none\n");
        PrintStdout("\tMaximum pixel values : none\n");
    } else {
        PrintStdout("\tMinimum pixel values : %d\n", min);
        PrintStdout("\tMaximum pixel values : %d\n", max);
    }
    FlushStdout();
}

namespace {

// What a record cut short after `at` of its bytes lacks, as its reads meet
// it: the 8 bytes in front of the posts, the posts, the checksum.
const char *CutMessage(int at, int rows)
{
    return at < 8 ? "Error reading column header\n"
           : at < 8 + 2 * rows ? "Error reading elevation data\n"
                               : "Error reading checksum\n";
}

// Decodes the posts of `count` records held one after another, in place, and
// widens the statistics by the valid ones. Three loops over each record, so
// that each vectorises: the decoding, the minimum, the maximum.
void DecodeRecords(unsigned char *records, int count, int rows, bool swap, short *min, short *max)
{
    const int recordBytes = kDtedRecordOverhead + 2 * rows;
    int lo = *min, hi = *max;
    for (int b = 0; b < count; b++) {
        auto *words = reinterpret_cast<unsigned short *>(records + ptrdiff_t(b) * recordBytes + 8);
        auto *posts = reinterpret_cast<short *>(words);
        for (int j = 0; j < rows; j++) {
            posts[j] = DtedPost(words[j], swap);
        }
        for (int j = 0; j < rows; j++) {
            const int v = posts[j];
            lo = std::min(lo, v >= VOID_THRESHOLD ? v : 32767);
        }
        for (int j = 0; j < rows; j++) {
            const int v = posts[j];
            hi = std::max(hi, v >= VOID_THRESHOLD ? v : -32768);
        }
    }
    *min = static_cast<short>(lo);
    *max = static_cast<short>(hi);
}

// Stores decoded records first ... first + count - 1 as grid columns, rows
// north first, a band of kBand rows at a time: the band's posts of every
// record are a cache line or two each, and each grid row of the band
// receives one contiguous run.
void TransposeRecords(const unsigned char *records, int count, int rows, short *grid, int columns, int first)
{
    const ptrdiff_t stride = (kDtedRecordOverhead + 2 * rows) / 2;
    const auto *posts = reinterpret_cast<const short *>(records + 8);
    for (int j0 = 0; j0 < rows; j0 += kBand) {
        const int j1 = rows - j0 < kBand ? rows : j0 + kBand;
        for (int j = j0; j < j1; j++) {
            short *out = grid + ptrdiff_t(rows - 1 - j) * columns + first;
            const short *in = posts + j;
            for (int b = 0; b < count; b++) {
                out[b] = in[b * stride];
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Mapping

DtedStretch DtedStretchOf(short min, short max)
{
    DtedStretch s = {0.0f, 0.0f, min, false};
    const int range = max - min;
    // A flat channel has no finite scale.
    s.flat = range == 0;
    if (!s.flat) {
        const double q = 65535.0 / range;
        s.scale = static_cast<float>(q);
        s.offset = static_cast<float>(-32768.0 - min * q);
    }
    return s;
}

void DtedColourOfPost::Row(const short *posts, int count, Rgba *out) const
{
    // The table of words is indexed by a decoded post's bits: the posts of
    // a tile touch a few kilobytes of it.
    const Rgba *colours = reinterpret_cast<const Rgba *>(words.Bytes());
    for (int x = 0; x < count; x++) {
        out[x] = colours[static_cast<unsigned short>(posts[x])];
    }
}

// ---------------------------------------------------------------------------
// Report

void DtedReport(const DtedHeaderBlock &block, const DtedOptions &options, const char *message)
{
    ReportLines lines;
    char text[256];
    std::snprintf(text, sizeof text, "%s\n", message);
    lines.Write(text);
    for (const DtedFieldInfo &f : kDtedFields) {
        if (f.label == nullptr) {
            continue;
        }
        // Printed as stored, up to the field's width or a NUL, as valid text.
        const char *field = block.bytes + f.field;
        const QuotedBytes value = QuoteBytes(field, static_cast<int>(strnlen(field, f.width)));
        std::snprintf(text, sizeof text, "\t%-21s: %s\n", f.label, value.text);
        lines.Write(text);
    }
    std::snprintf(text, sizeof text, "\tNo. of channels      : %d\n", options.nchan);
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tGamma correction     : %f\n", static_cast<double>(options.gamma));
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tMinimum map value    : %d\n", options.min);
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tMaximum map value    : %d\n", options.max);
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tHost byte order      : %s\n", HostByteOrderName());
    lines.Write(text);
    if (options.shade) {
        // The lighting named when it is not the default one, and only the
        // parts of the light it takes.
        const DtedLighting l = options.lighting;
        char azimuth[64] = "", altitude[64] = "";
        if (l != DTED_LIGHT_MULTIDIRECTIONAL) {
            std::snprintf(azimuth, sizeof azimuth, "azimuth %g, ", options.azimuth);
        }
        if (l != DTED_LIGHT_IGOR) {
            std::snprintf(altitude, sizeof altitude, "altitude %g, ", options.altitude);
        }
        std::snprintf(text, sizeof text, "\tShaded relief        : %s%s%s%sz factor %g\n",
                      l != DTED_LIGHT_SINGLE ? kDtedLightingNames[l] : "", l != DTED_LIGHT_SINGLE ? ", " : "",
                      azimuth, altitude, options.zfactor);
        lines.Write(text);
    }
    lines.Finish();
}

// ---------------------------------------------------------------------------
// Grids

int DtedGridMapper::Prepare(Tcl_Interp *interp, const DtedOptions &options, const GammaTable *gammaTable,
                            const DtedGrid &grid, const Region &region, bool samples, ColourChoice *colours)
{
    options_ = options;
    gammaTable_ = gammaTable;
    grid_ = grid;
    region_ = region;
    samples_ = samples;
    colours_ = colours != nullptr && colours->Active() && !samples ? colours : nullptr;
    if (samples) {
        return TCL_OK;
    }
    auto noMemory = [interp] {
        return Fail(interp, "DTED", "MEMORY", "DTED handler: not enough memory to read the data records\n");
    };
    if (colours_ != nullptr &&
        (!colour_.Prepare(*colours, options, gammaTable, grid.min, grid.max, false, true) ||
         (options.shade && (!shades_.Allocate(region.cols) || !colourRow_.Allocate(Tcl_WideInt(region.cols) * 4))))) {
        return noMemory();
    }
    if (options.shade) {
        shader_ = DtedShaderOf(options.azimuth, options.altitude, options.zfactor, grid.spacing.ewMetres,
                               grid.spacing.nsMetres, options.lighting);
        for (int v = 0; v < 256; v++) {
            shadeGreys_[v] = gammaTable != nullptr ? Interpolate(*gammaTable, v) : static_cast<unsigned char>(v);
        }
        return TCL_OK;
    }
    linear_ = colours_ == nullptr && gammaTable == nullptr && Tcl_WideInt(region.cols) * region.rows > kTableCutoff &&
              DtedFitLinearGrey(DtedReadStretch(options, grid.min, grid.max), &line_);
    if (colours_ == nullptr && !linear_ &&
        !grey_.Prepare(options, gammaTable, region, grid.min, grid.max, false, true)) {
        return noMemory();
    }
    return TCL_OK;
}

SinkLayout DtedGridMapper::Layout(const Region &region, bool samples, const ColourChoice *colours)
{
    const int channels = !samples && colours != nullptr && colours->Active() ? colours->Channels() : 1;
    return SinkLayout{region.cols, region.rows, channels, samples ? 2 : 1, channels == 4};
}

const short *DtedGridMapper::Row(int i) const
{
    return i >= 0 && i < grid_.rows ? grid_.posts + ptrdiff_t(i) * grid_.columns : nullptr;
}

void DtedGridMapper::Fill(int top, int n, unsigned char *band) const
{
    const Region &g = region_;
    const SinkLayout layout = Layout(g, samples_, colours_);
    const ptrdiff_t pitch = layout.Pitch();
    const int channels = layout.channels;
    for (int k = 0; k < n; k++) {
        const int i = g.srcY + top + k;
        const short *row = Row(i);
        unsigned char *pixels = band + k * pitch;
        if (samples_) {
            std::memcpy(pixels, row + g.srcX, size_t(g.cols) * 2);
            continue;
        }
        if (options_.shade) {
            ShadeRow(Row(i - 1), row, Row(i + 1), 0, g.srcX, g.srcX + g.cols, pixels,
                     colours_ != nullptr ? colours_->Channels() : 1);
            continue;
        }
        if (colours_ == nullptr && linear_) {
            DtedGreysOfPosts(line_, row + g.srcX, g.cols, pixels, HostHasAvx2());
            continue;
        }
        if (colours_ == nullptr) {
            for (int x = 0; x < g.cols; x++) {
                pixels[x] = grey_(static_cast<unsigned short>(row[g.srcX + x]));
            }
            continue;
        }
        for (int x = 0; x < g.cols; x++) {
            const Rgba c = colour_(static_cast<unsigned short>(row[g.srcX + x]));
            unsigned char *p = pixels + ptrdiff_t(x) * channels;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            if (channels == 4) {
                p[3] = c.a;
            }
        }
    }
}

void DtedGridMapper::ShadeRow(const short *north, const short *row, const short *south, int first, int x0, int x1,
                              unsigned char *pixels, int colourBytes) const
{
    unsigned char *shades = colours_ != nullptr ? shades_.As<unsigned char>() : pixels;
    const int cols = x1 - x0;
    // Posts beyond the grid's edges shade the posts on them.
    DtedShadeRowFrom(shader_, north, row, south, first, grid_.columns, x0, x1, shades);
    if (gammaTable_ != nullptr) {
        for (int x = 0; x < cols; x++) {
            shades[x] = shadeGreys_[shades[x]];
        }
    }
    if (colours_ == nullptr) {
        return;
    }
    // Each post's colour, then each colour channel times the shade's grey.
    const short *posts = row + (x0 - first);
    Rgba *colours = colourRow_.As<Rgba>();
    colour_.Row(posts, cols, colours);
    DtedShadeColours(colours, shades, posts, cols, colourBytes, pixels, shader_.avx2);
}

// ---------------------------------------------------------------------------
// Read

namespace {

// What a read settles before it decodes a post: the options, the header
// block, the size, the gamma table and the region it delivers.
struct DtedReading {
    Tcl_Interp *interp;
    DtedOptions options;
    DtedHeaderBlock block;
    DtedGeometryCheck check;
    GammaTable table;
    const GammaTable *gammaTable;
    DtedSpacing spacing;  // with -shade only
    int columns, rows;
    Tcl_WideInt recordBytes;
    RowOrder order;  // grid rows are stored south first
    // The image as read: every step-th post of every step-th record, from
    // the north-west post.
    int step;
    int width, height;
    Region region;
    ColourChoice colours;  // -colors: a map of the grey, or a table of the elevations
};

// Parses the options, reads the header block, checks the grid and the gamma,
// and prints the report; an error leaves its message and code.
int PrepareRead(Tcl_Interp *interp, Source &src, Tcl_Obj *format, bool samples, DtedReading *r)
{
    r->interp = interp;
    r->options = DtedOptions{};
    if (DtedParseOptions(interp, format, &r->options) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header block is read again: Tk rewound the stream after its match.
    if (!DtedReadHeaderBlock(interp, &src, &r->block)) {
        return TCL_ERROR;
    }
    // Checked before the region: Tk sizes an unusable grid 0 x 0, and an
    // empty region must not turn its error into a silent success.
    DtedGeometry g;
    r->check = DtedCheckGeometry(interp, r->block, r->options.nchan, &src, &g);
    // Samples take no colours, but their options are refused as a read
    // refuses them.
    ColourChoice unused;
    if (r->check == DTED_GEOMETRY_INVALID ||
        PrepareColours(interp, "DTED", r->options.colors, r->options.colorMode, samples ? &unused : &r->colours) !=
            TCL_OK ||
        PrepareGamma(interp, "DTED", r->options.gamma, !samples && !r->colours.tabled, r->options.verbose, &r->table,
                     &r->gammaTable) !=
            TCL_OK) {
        return TCL_ERROR;
    }
    r->columns = g.columns;
    r->rows = g.rows;
    r->recordBytes = kDtedRecordOverhead + 2 * Tcl_WideInt(g.rows);
    r->order = RowOrder{g.rows, true};
    r->step = r->options.subsample;
    r->width = Subsampled(g.columns, r->step);
    r->height = Subsampled(g.rows, r->step);
    r->spacing = DtedSpacing{};
    if (!samples && r->options.shade && r->check == DTED_GEOMETRY_OK &&
        !DtedShadeSpacing(interp, r->block, r->rows, &r->spacing, r->step)) {
        return TCL_ERROR;
    }
    if (r->options.verbose) {
        DtedReport(r->block, r->options, "Reading image:");
    }
    return TCL_OK;
}

// The failure of a read that came up short `reached` bytes into the records
// (or reading failed there): the loader's line of where, printed only with
// -verbose, then the message.
int ShortData(const DtedReading &r, const Source &src, Tcl_WideInt reached)
{
    const int column = static_cast<int>(reached / r.recordBytes);
    PrintCut(r.options.verbose, CutMessage(static_cast<int>(reached % r.recordBytes), r.rows));
    return AppendLoadFailure(r.interp, &src, column, r.columns);
}

// A stream known to end inside its records: read through them without a
// grid, so that the failure says where the data ends. One that turns out
// whole has grown while it was read.
int FailShort(const DtedReading &r, Source &src)
{
    const UnitStream stream = {src.Offset(), r.recordBytes, r.columns, ChunkUnits(r.recordBytes)};
    TclBuffer chunk;
    if (!chunk.Allocate(stream.chunkUnits * stream.unitBytes)) {
        return AppendLoadFailure(r.interp, nullptr, -1, r.columns);
    }
    Tcl_WideInt reached = -1;
    if (ReadUnits(src, stream, false, 0, r.columns, chunk.As<unsigned char>(), stream.chunkUnits, &reached,
                  [](Tcl_WideInt, int, unsigned char *) { return TCL_OK; }) == TCL_BREAK) {
        return ShortData(r, src, reached);
    }
    return Fail(r.interp, "DTED", "CHANGED", "DTED handler: the data changed while it was read\n");
}

// Values of records first ... first + count - 1 (grid columns) into the
// region's image, north first, through a tile of kTile x kTile values:
// kTile posts of kTile records converted into the tile, whose rows are then
// copied whole into the image, so that the reads of the records and the
// writes of the image both run along memory. value(word) gives the image's
// value (a grey, a decoded post) of a stored word.
constexpr int kTile = 16;

template <class Out, class Value>
void TransposeRecordsInto(const DtedReading &r, const unsigned char *records, int first, int count, Value &&value,
                          Out *image, ptrdiff_t pitch, int left)
{
    const Region &g = r.region;
    const ptrdiff_t stride = r.recordBytes / 2;
    const auto *posts = reinterpret_cast<const unsigned short *>(records + 8);
    // The grid rows of the region's first and last image rows.
    const int top = r.order.ImageRow(g.srcY);
    const int bottom = r.order.ImageRow(g.srcY + g.rows - 1);
    Out tile[kTile][kTile];
    // A band of kTile image rows at a time, across every record of the block.
    for (int j0 = bottom; j0 <= top; j0 += kTile) {
        const int nj = top + 1 - j0 < kTile ? top + 1 - j0 : kTile;
        for (int b0 = 0; b0 < count; b0 += kTile) {
            const int nb = count - b0 < kTile ? count - b0 : kTile;
            Out *column = image + (first - left + b0);
            for (int b = 0; b < nb; b++) {
                const unsigned short *in = posts + (b0 + b) * stride + j0;
                if (nj == kTile) {
                    // A whole column of the tile: a loop of fixed length.
                    for (int j = 0; j < kTile; j++) {
                        tile[j][b] = value(in[j]);
                    }
                } else {
                    for (int j = 0; j < nj; j++) {
                        tile[j][b] = value(in[j]);
                    }
                }
            }
            for (int j = 0; j < nj; j++) {
                Out *row = column + ptrdiff_t(r.order.ImageRow(j0 + j) - g.srcY) * pitch;
                if (nb == kTile) {
                    std::memcpy(row, tile[j], sizeof tile[j]);  // one move
                } else {
                    std::memcpy(row, tile[j], size_t(nb) * sizeof(Out));
                }
            }
        }
    }
}

// The statistics lines, and the statistics handed to the sink.
void GiveStatistics(const DtedReading &r, Sink &sink, short min, short max)
{
    if (r.options.verbose) {
        DtedPrintStatistics(min, max);
    }
    const double low = min, high = max;
    sink.Statistics(1, &low, &high, true);
}

// Records in the first pass: each checked (its place, and with -checksum its
// sum) before it is decoded, so that a fault fails the read before a row is
// put; decoded for the statistics (voids left out).
struct RecordScan {
    const DtedReading &r;
    bool swap;
    bool avx2;
    SimdLevel simd;  // of the greys by the formula
    short min = 32767, max = -32768;
    DtedRecordFault fault = {-1, DTED_FAULT_COUNT, 0, 0};

    int Check(Tcl_WideInt first, int count, const unsigned char *bytes)
    {
        if (!DtedCheckRecords(bytes, count, r.rows, static_cast<int>(first), r.options.checksum, &fault)) {
            return DtedAppendRecordFault(r.interp, fault, r.columns);
        }
        return TCL_OK;
    }
    int Gather(Tcl_WideInt first, int count, unsigned char *bytes)
    {
        if (Check(first, count, bytes) != TCL_OK) {
            return TCL_ERROR;
        }
        DtedRecordStats(bytes, count, r.rows, swap, &min, &max, avx2);
        return TCL_OK;
    }
};

// A read of a stream that rereads, in two passes over the records with no
// grid of elevations: the first scans every record (when statistics are
// printed, stretched over or asked for, or records checked: always); the
// second reads the region's records again, checks them again (the stream
// may no longer hold them as they were), and converts each post straight
// into the region's image, taken by the sink as one band.
template <class Out>
int DecodeTwice(DtedReading &r, Source &src, Sink &sink, bool samples)
{
    const bool swap = HostIsLittleEndian();
    const Region &g = r.region;
    const UnitStream stream = {src.Offset(), r.recordBytes, r.columns,
                               std::min(r.columns, ChunkUnits(r.recordBytes))};
    // The first pass reads chunks small enough to stay in the cache between
    // the read and the decoding; the second, blocks of about a megabyte, so
    // that each image row receives whole cache lines from one block instead
    // of parts of lines from several (a fifth faster on a 3601-post tile).
    // Colours: RGB or RGBA pixels of 3 or 4 bytes; opaque ones, where the
    // sink takes them, a strip of columns at a time, each post its colour
    // by its decoded value.
    constexpr bool coloured = sizeof(Out) >= 3;
    const SinkLayout layout = coloured ? SinkLayout{g.cols, g.rows, int(sizeof(Out)), 1, sizeof(Out) == 4}
                                       : SinkLayout{g.cols, g.rows, 1, int(sizeof(Out)), false};
    const bool strips = coloured && sink.TakesStrips(layout);
    const int blockRecords = DtedRecordsIn(strips ? kColourBlockBytes : kDtedBlockBytes, r.recordBytes, g.cols);
    TclBuffer block;
    if (!block.Allocate(blockRecords * r.recordBytes)) {
        return AppendLoadFailure(r.interp, nullptr, -1, r.columns);
    }
    RecordScan scan{r, swap, HostHasAvx2(), HostSimd()};
    DtedGreyOfPost grey;
    DtedColourOfPost colour;
    // Greys of a stretch without gamma, of a region larger than a table,
    // by the fitted formula where it gives every grey.
    DtedLinearGrey line = {};
    bool linear = false;
    auto prepare = [&] {
        GiveStatistics(r, sink, scan.min, scan.max);
        linear = !samples && !coloured && r.gammaTable == nullptr &&
                 Tcl_WideInt(g.cols) * g.rows > kTableCutoff &&
                 DtedFitLinearGrey(DtedReadStretch(r.options, scan.min, scan.max), &line);
        const bool ready =
            samples || linear ||
            (coloured ? colour.Prepare(r.colours, r.options, r.gammaTable, scan.min, scan.max, swap, strips)
                      : grey.Prepare(r.options, r.gammaTable, r.region, scan.min, scan.max, swap, false));
        return ready ? TCL_OK : AppendLoadFailure(r.interp, nullptr, -1, r.columns);
    };
    // The posts of the region's rows, south first.
    const int jHigh = r.rows - 1 - g.srcY, jLow = jHigh - g.rows + 1;
    Tcl_WideInt reached = -1;
    // The region's columns first ... first + count - 1 of a block into an
    // image whose rows are `pitch` values apart and start at column left.
    auto convert = [&](Tcl_WideInt first, int count, unsigned char *bytes, Out *image, ptrdiff_t pitch, int left) {
        if (scan.Check(first, count, bytes) != TCL_OK) {
            return TCL_ERROR;
        }
        const int at = static_cast<int>(first);
        if constexpr (sizeof(Out) == 1) {
            if (linear) {
                DtedRecordsToGreys(line, bytes, count, r.rows, jLow, jHigh, swap, image + (at - left), pitch,
                                   scan.simd);
                return TCL_OK;
            }
        }
        if constexpr (sizeof(Out) == 2) {
            TransposeRecordsInto(r, bytes, at, count, [swap](unsigned short w) { return DtedPost(w, swap); }, image,
                                 pitch, left);
        } else if constexpr (coloured) {
            TransposeRecordsInto(r, bytes, at, count, [&colour](unsigned short w) {
                const Rgba c = colour(w);
                Out pixel;
                std::memcpy(&pixel, &c, sizeof(Out));
                return pixel;
            }, image, pitch, left);
        } else if (grey.table && swap) {
            const unsigned char *greys = grey.greys.Bytes();
            TransposeRecordsInto(r, bytes, at, count, [greys](unsigned short w) {
                return greys[static_cast<unsigned short>((w >> 8) | (w << 8))];
            }, image, pitch, left);
        } else {
            TransposeRecordsInto(r, bytes, at, count, grey, image, pitch, left);
        }
        return TCL_OK;
    };
    auto fill = [&](int, int, unsigned char *band) {
        Out *image = reinterpret_cast<Out *>(band);
        return ReadUnits(src, stream, true, g.srcX, g.srcX + g.cols, block.As<unsigned char>(), blockRecords, &reached,
                         [&](Tcl_WideInt first, int count, unsigned char *bytes) {
                             return convert(first, count, bytes, image, g.cols, g.srcX);
                         });
    };
    auto gather = [&](Tcl_WideInt first, int count, unsigned char *bytes) { return scan.Gather(first, count, bytes); };
    auto shortData = [&] { return ShortData(r, src, reached); };
    if (!strips) {
        return RunPasses(r.interp, "DTED", src, true, 0, ScanUnits(src, stream, &reached, gather), prepare, sink,
                         layout, std::max(g.rows, 1), fill, shortData);
    }
    // Records are columns: the photo takes each block's strip of columns
    // as soon as it is converted, through a strip of the block's width.
    const int code = ScanUnits(src, stream, &reached, gather)(r.interp, "DTED");
    if (code != TCL_OK) {
        return code == TCL_BREAK ? shortData() : TCL_ERROR;
    }
    // Each block's posts decoded into image columns first, then coloured
    // row by row straight into the strip, whose pixels are four bytes, the
    // fourth unused (Tk takes them as opaque): a pass less than packing
    // each row into RGB.
    TclBuffer decoded;
    if (!decoded.Allocate(Tcl_WideInt(blockRecords) * std::max(g.rows, 1) * 2)) {
        return AppendLoadFailure(r.interp, nullptr, -1, r.columns);
    }
    const SinkLayout stripLayout = {g.cols, g.rows, 4, 1, false};
    if (prepare() != TCL_OK || sink.BeginStrips(r.interp, "DTED", stripLayout, blockRecords) != TCL_OK) {
        return TCL_ERROR;
    }
    short *posts = decoded.As<short>();
    unsigned char *strip = sink.Strip();
    const ptrdiff_t pitch = sink.StripPitch();
    auto visit = [&](Tcl_WideInt first, int count, unsigned char *bytes) {
        if (scan.Check(first, count, bytes) != TCL_OK) {
            return TCL_ERROR;
        }
        DtedRecordsToPosts(bytes, count, r.rows, jLow, jHigh, swap, posts, count, scan.avx2);
        for (int y = 0; y < g.rows; y++) {
            colour.Row(posts + ptrdiff_t(y) * count, count, reinterpret_cast<Rgba *>(strip + y * pitch));
        }
        return sink.DoneStrip(static_cast<int>(first) - g.srcX, count);
    };
    const int read = ReadUnits(src, stream, true, g.srcX, g.srcX + g.cols, block.As<unsigned char>(), blockRecords,
                               &reached, visit);
    return read == TCL_BREAK ? shortData() : read;
}

// A shaded read of a stream that rereads, without a grid of the whole
// tile: the records a block at a time, each block's posts transposed into a
// strip of columns that keeps the two columns before it, and the columns
// whose neighbours have come shaded as the whole tile shades them
// (DtedShadeRowFrom: the strip's edges are not the tile's). Grey, the
// region's image is put whole after the last record, so that a fault fails
// the read with the photo untouched; coloured, the photo takes each strip of
// columns once shaded. The shade needs no statistics: a grey read reads the
// records once, in order, checking every one (as the grid's load did), and
// gathers the statistics only to print them; colours (a map stretches the
// posts, a table's percentages take their range) read them in a first pass,
// then the region's records and the columns on either side.
int DecodeShadeStrips(DtedReading &r, Source &src, Sink &sink)
{
    const Region &g = r.region;
    const bool coloured = r.colours.Active();
    const bool swap = HostIsLittleEndian();
    const bool avx2 = HostHasAvx2();
    const SinkLayout layout = DtedGridMapper::Layout(g, false, &r.colours);
    const int blockRecords = DtedRecordsIn(kShadeBlockBytes, r.recordBytes, r.columns);
    // The grid rows and columns the shade takes: the region's and one on
    // either side, within the tile.
    const int topRow = std::max(0, g.srcY - 1), bottomRow = std::min(r.rows - 1, g.srcY + g.rows);
    const int stripRows = bottomRow - topRow + 1;
    const int jHigh = r.rows - 1 - topRow, jLow = r.rows - 1 - bottomRow;
    const int needFirst = std::max(0, g.srcX - 1), needEnd = std::min(r.columns, g.srcX + g.cols + 1);
    // Room for a block beside the two columns kept, and for more blocks
    // where a strip holds them.
    const int stripColumns =
        DtedRecordsIn(coloured ? kColourShadeStripBytes : kShadeStripBytes, 2 * Tcl_WideInt(stripRows), r.columns);
    const int stripWidth = std::max(stripColumns, blockRecords) + 2;
    TclBuffer block, strip;
    if (!block.Allocate(Tcl_WideInt(blockRecords) * r.recordBytes) ||
        !strip.Allocate(Tcl_WideInt(stripWidth) * stripRows * 2)) {
        return AppendLoadFailure(r.interp, nullptr, -1, r.columns);
    }
    short *posts = strip.As<short>();
    const UnitStream stream = {src.Offset(), r.recordBytes, r.columns, std::min(r.columns, ChunkUnits(r.recordBytes))};
    RecordScan scan{r, swap, avx2, HostSimd()};
    Tcl_WideInt reached = -1;
    auto shortData = [&] { return ShortData(r, src, reached); };
    const bool gather = !coloured && (r.options.verbose || sink.WantsStatistics());
    if (coloured) {
        auto visit = [&](Tcl_WideInt first, int count, unsigned char *bytes) { return scan.Gather(first, count, bytes); };
        const int code = ScanUnits(src, stream, &reached, visit)(r.interp, "DTED");
        if (code != TCL_OK) {
            return code == TCL_BREAK ? shortData() : TCL_ERROR;
        }
        GiveStatistics(r, sink, scan.min, scan.max);
    }
    DtedGridMapper mapper;
    const DtedGrid grid = {nullptr, r.columns, r.rows, scan.min, scan.max, r.spacing};
    // Coloured, the strip's opaque pixels are four bytes, the fourth
    // unused: stored a vector at a time.
    const SinkLayout stripLayout = {g.cols, g.rows, 4, 1, false};
    if (mapper.Prepare(r.interp, r.options, r.gammaTable, grid, g, false, &r.colours) != TCL_OK ||
        (coloured ? sink.BeginStrips(r.interp, "DTED", stripLayout, stripWidth)
                  : sink.Reserve(r.interp, "DTED", layout, std::max(g.rows, 1))) != TCL_OK) {
        return TCL_ERROR;
    }
    unsigned char *out = coloured ? sink.Strip() : sink.Band(0, g.rows);
    const ptrdiff_t pitch = coloured ? sink.StripPitch() : layout.Pitch();
    // The strip holds grid columns stripFirst ... stripFirst + filled - 1;
    // the region's columns before `done` are shaded.
    int stripFirst = needFirst, filled = 0, done = g.srcX;
    auto shade = [&](int end) {
        for (int y = 0; y < g.rows; y++) {
            const int i = g.srcY + y;
            const short *row = posts + ptrdiff_t(i - topRow) * stripWidth;
            unsigned char *pixels = out + y * pitch + (coloured ? 0 : ptrdiff_t(done - g.srcX));
            mapper.ShadeRow(i > 0 ? row - stripWidth : nullptr, row, i < r.rows - 1 ? row + stripWidth : nullptr,
                            stripFirst, done, end, pixels, coloured ? stripLayout.channels : 1);
        }
        const int code = coloured ? sink.DoneStrip(done - g.srcX, end - done) : TCL_OK;
        done = end;
        return code;
    };
    auto visit = [&](Tcl_WideInt first, int count, unsigned char *bytes) {
        if (scan.Check(first, count, bytes) != TCL_OK) {
            return TCL_ERROR;
        }
        if (gather) {
            DtedRecordStats(bytes, count, r.rows, swap, &scan.min, &scan.max, avx2);
        }
        const int b0 = std::max(static_cast<int>(first), needFirst);
        const int b1 = std::min(static_cast<int>(first) + count, needEnd);
        if (b0 >= b1) {
            return TCL_OK;
        }
        DtedRecordsToPosts(bytes + (b0 - first) * r.recordBytes, b1 - b0, r.rows, jLow, jHigh, swap, posts + filled,
                           stripWidth, avx2);
        filled += b1 - b0;
        // Once the strip has no room for another block, or holds the last
        // column: a column is shaded once the one east of it has come (or
        // it is the tile's last).
        const int have = stripFirst + filled;
        if (have < needEnd && filled + blockRecords <= stripWidth) {
            return TCL_OK;
        }
        const int end = std::min(g.srcX + g.cols, have == needEnd ? have : have - 1);
        if (end > done && shade(end) != TCL_OK) {
            return TCL_ERROR;
        }
        // The next column shaded needs the one west of it.
        const int keep = std::max(stripFirst, done - 1);
        if (keep > stripFirst) {
            const int kept = have - keep;
            for (int k = 0; k < stripRows; k++) {
                short *row = posts + ptrdiff_t(k) * stripWidth;
                std::memmove(row, row + (keep - stripFirst), size_t(kept) * 2);
            }
            stripFirst = keep;
            filled = kept;
        }
        return TCL_OK;
    };
    const int readFirst = coloured ? needFirst : 0, readEnd = coloured ? needEnd : r.columns;
    const int code = ReadUnits(src, stream, true, readFirst, readEnd, block.As<unsigned char>(), blockRecords,
                               &reached, visit);
    if (code != TCL_OK) {
        return code == TCL_BREAK ? shortData() : TCL_ERROR;
    }
    if (coloured) {
        return TCL_OK;
    }
    if (gather) {
        GiveStatistics(r, sink, scan.min, scan.max);
    }
    if (sink.Begin(r.interp, "DTED", layout, std::max(g.rows, 1)) != TCL_OK) {
        return TCL_ERROR;
    }
    return sink.Done(0, g.rows);
}

// A stream read once, as pipes and base64 text are, every shaded read,
// which needs the rows around each row, and every subsampled read: every
// record checked, decoded and transposed into a grid of the posts read as
// it arrives, with the statistics; then the region's rows, a band at a
// time, each post its grey, its shade, or itself. Subsampled, the grid holds
// only the posts taken, north first, and a stream that rereads is read at
// the records taken alone.
int DecodeGrid(DtedReading &r, Source &src, Sink &sink)
{
    const bool samples = sink.TakesSamples();
    const int step = r.step;
    const int gridColumns = step == 1 ? r.columns : r.width;
    TclBuffer grid;
    if (!grid.Allocate(Tcl_WideInt(gridColumns) * (step == 1 ? r.rows : r.height) * 2)) {
        return Fail(r.interp, "DTED", "MEMORY", "DTED handler: not enough memory for the %d x %d elevation grid\n",
                    gridColumns, step == 1 ? r.rows : r.height);
    }
    short *posts = grid.As<short>();
    const bool swap = HostIsLittleEndian();
    RecordScan scan{r, swap, false, SIMD_PORTABLE};
    // Records are read in blocks of about a megabyte here: each is decoded
    // where it lies before its posts are scattered into the grid.
    const int blockRecords = DtedRecordsIn(kDtedBlockBytes, r.recordBytes, r.columns);
    const UnitStream stream = {src.Offset(), r.recordBytes, r.columns, blockRecords};
    // The posts taken of stored record b (every step-th from the northern
    // one), decoded into grid column b / step, north first.
    auto takePosts = [&](const unsigned char *record, int b) {
        const auto *words = reinterpret_cast<const unsigned short *>(record + 8);
        for (int i = 0; i < r.height; i++) {
            const short v = DtedPost(words[r.rows - 1 - i * step], swap);
            posts[ptrdiff_t(i) * r.width + b / step] = v;
            scan.min = v >= VOID_THRESHOLD && v < scan.min ? v : scan.min;
            scan.max = v >= VOID_THRESHOLD && v > scan.max ? v : scan.max;
        }
    };
    auto visit = [&](Tcl_WideInt first, int count, unsigned char *bytes) {
        if (scan.Check(first, count, bytes) != TCL_OK) {
            return TCL_ERROR;
        }
        if (step == 1) {
            DecodeRecords(bytes, count, r.rows, swap, &scan.min, &scan.max);
            TransposeRecords(bytes, count, r.rows, posts, r.columns, static_cast<int>(first));
            return TCL_OK;
        }
        for (int k = 0; k < count; k++) {
            const int b = static_cast<int>(first) + k;
            if (b % step == 0) {
                takePosts(bytes + k * r.recordBytes, b);
            }
        }
        return TCL_OK;
    };
    Tcl_WideInt reached = -1;
    // Subsampled, a stream that rereads is read at the records taken.
    auto scanTaken = [&](Tcl_Interp *, const char *) {
        TclBuffer record;
        if (!record.Allocate(r.recordBytes)) {
            return AppendLoadFailure(r.interp, nullptr, -1, r.columns);
        }
        unsigned char *bytes = record.As<unsigned char>();
        for (int b = 0; b < r.columns; b += step) {
            const int want = static_cast<int>(r.recordBytes);
            const int got = src.ReadAt(stream.start + b * r.recordBytes, bytes, want);
            if (got != want) {
                reached = b * r.recordBytes + got;
                return TCL_BREAK;
            }
            if (visit(b, 1, bytes) != TCL_OK) {
                return TCL_ERROR;
            }
        }
        return TCL_OK;
    };
    DtedGridMapper mapper;
    auto prepare = [&] {
        GiveStatistics(r, sink, scan.min, scan.max);
        DtedGrid g = {posts, gridColumns, r.height, scan.min, scan.max, r.spacing};
        return mapper.Prepare(r.interp, r.options, r.gammaTable, g, r.region, samples, &r.colours);
    };
    const SinkLayout layout = mapper.Layout(r.region, samples, &r.colours);
    auto fill = [&](int top, int n, unsigned char *band) {
        mapper.Fill(top, n, band);
        return TCL_OK;
    };
    const int band = ChunkUnits(layout.Pitch());
    auto shortData = [&] { return ShortData(r, src, reached); };
    // The grid is wanted whatever the source: the first pass keeps it.
    if (step > 1 && src.Rereads()) {
        return RunPasses(r.interp, "DTED", src, true, 0, scanTaken, prepare, sink, layout, band, fill, shortData);
    }
    return RunPasses(r.interp, "DTED", src, true, 0, ScanUnits(src, stream, &reached, visit), prepare, sink, layout,
                     band, fill, shortData);
}

}  // namespace

int DtedCommonRead(Tcl_Interp *interp, Source &src, const char *, Tcl_Obj *format, const ReadRequest &request,
                   Sink &sink, Tcl_Obj *metadataOut)
{
    DtedReading r;
    const bool samples = sink.TakesSamples();
    if (PrepareRead(interp, src, format, samples, &r) != TCL_OK) {
        return TCL_ERROR;
    }
    if (r.check == DTED_GEOMETRY_SHORT) {
        return FailShort(r, src);
    }
    if (CheckMatchedSize(interp, "DTED", request, r.width, r.height) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header as the info command gives it; a tile whose other fields do
    // not parse reads as ever, without it.
    DtedInfo info;
    if (metadataOut != nullptr && DtedParseInfo(nullptr, r.block, &info)) {
        Tcl_DictObjPut(nullptr, metadataOut, Tcl_NewStringObj(kDtedMetadataKey, -1), DtedInfoDict(r.block, info));
    }
    r.region = ClipRegion(r.width, r.height, request.srcX, request.srcY, request.width, request.height);
    if (!sink.TakesRows()) {
        // Statistics only: a pass over the records, no region.
        r.region = Region{0, 0, 0, 0};
        return r.step > 1 ? DecodeGrid(r, src, sink) : DecodeTwice<unsigned char>(r, src, sink, true);
    }
    if (r.region.Empty()) {
        return TCL_OK;
    }
    // A shaded relief needs the rows around each one: strips of columns
    // with their neighbours, or the whole grid of a stream read once (and
    // of a shade in colours with alpha, whose rows are put one at a time).
    const bool shaded = r.options.shade && !samples;
    if (shaded && src.Rereads() && r.step == 1 &&
        sink.TakesStrips(DtedGridMapper::Layout(r.region, false, &r.colours))) {
        return DecodeShadeStrips(r, src, sink);
    }
    if (!src.Rereads() || shaded || r.step > 1) {
        return DecodeGrid(r, src, sink);
    }
    if (samples) {
        return DecodeTwice<short>(r, src, sink, true);
    }
    if (r.colours.Active()) {
        return r.colours.Channels() == 4 ? DecodeTwice<Rgba>(r, src, sink, false)
                                         : DecodeTwice<std::array<unsigned char, 3>>(r, src, sink, false);
    }
    return DecodeTwice<unsigned char>(r, src, sink, false);
}

// ---------------------------------------------------------------------------
// Module

extern "C" int Quilldted_Init(Tcl_Interp *interp)
{
    if (InitFormat<DtedCores>(interp, "dted", "quill::dted") != TCL_OK) {
        return TCL_ERROR;
    }
    return DtedCreateCommands(interp);
}

extern "C" int Quilldted_SafeInit(Tcl_Interp *interp)
{
    return Quilldted_Init(interp);
}
