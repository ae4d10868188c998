// The DTED photo format: options, the header block and recognition, the
// loading of elevations, the mapping to grey and the read pipeline.
#include "dtedinternal.h"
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
                                        "-shade",   "-azimuth", "-altitude", "-zfactor", "-checksum", nullptr};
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
    OPT_CHECKSUM,
    OPT_COUNT
};

// Records read at a time: about a megabyte of whole records.
constexpr int kBlockBytes = 1 << 20;
// The rows transposed together: 32 posts, one cache line of each record.
constexpr int kBand = 32;

// A four-byte header field as stored, quoted for a message.
QuotedBytes ShowField(const DtedHeaderBlock &block, int offset)
{
    return QuoteBytes(block.bytes + offset, 4);
}

// Whether the user header label's count at `uhlOffset` is no number or
// `count`, the one read at `offset`; else appends why, quoting both fields.
bool UhlCountAgrees(Tcl_Interp *interp, const DtedHeaderBlock &block, int uhlOffset, int count, int offset,
                    const char *what)
{
    int uhl = 0;
    if (!DtedHeaderNumber(block, uhlOffset, &uhl) || uhl == count) {
        return true;
    }
    Fail(interp, "DTED", "HEADER",
         "DTED handler: the number of %s \"%s\" differs from the user header label's \"%s\"\n", what,
         ShowField(block, offset).text, ShowField(block, uhlOffset).text);
    return false;
}

// The failure of a load: the data ended (or reading it failed) inside a
// column, or, with no column at fault, a buffer could not be had.
int AppendLoadFailure(Tcl_Interp *interp, const Source *src, int failedColumn, int columns)
{
    if (failedColumn >= 0) {
        return ShortReadError(interp, "DTED", src, "DTED handler: the data ends inside column %d of %d\n",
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
        BooleanOption(interp, values[OPT_CHECKSUM], false, "invalid checksum mode \"", &o.checksum) != TCL_OK) {
        return TCL_ERROR;
    }
    o.gamma = ToSingle(gamma);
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

// ---------------------------------------------------------------------------
// Header block

bool DtedHeaderNumber(const DtedHeaderBlock &block, int offset, int *out)
{
    // Exactly the field's four characters: blanks, decimal digits, blanks.
    // The standard right-justifies with zeros; lenient producers pad with
    // blanks on either side.
    const char *p = block.bytes + offset;
    const char *end = p + 4;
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
    if (!g.rowsRead || g.rows < 1) {
        Fail(interp, "DTED", "HEADER", "DTED handler: invalid number of rows \"%s\"\n",
             ShowField(block, DTED_ROWS).text);
        return DTED_GEOMETRY_INVALID;
    }
    if (!g.columnsRead || g.columns < 1) {
        Fail(interp, "DTED", "HEADER", "DTED handler: invalid number of columns \"%s\"\n",
             ShowField(block, DTED_COLUMNS).text);
        return DTED_GEOMETRY_INVALID;
    }
    // GDAL sizes a tile by the user header label's counts: where they are
    // numbers other than these, the two would show different images.
    if (!UhlCountAgrees(interp, block, DTED_UHL_ROWS, g.rows, DTED_ROWS, "rows") ||
        !UhlCountAgrees(interp, block, DTED_UHL_COLUMNS, g.columns, DTED_COLUMNS, "columns")) {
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
    if (!SourceMayHold(src, columns * (kDtedRecordOverhead + 2 * rows))) {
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
    if (read == DTED_BLOCK_CUT || src->error != 0) {
        ShortReadError(interp, "DTED", src, "DTED handler: the data ends inside the %d bytes of the header block\n",
                       kDtedHeaderBytes);
    } else {
        Fail(interp, "DTED", "HEADER", "DTED handler: the data does not start with a DTED header block\n");
    }
    return false;
}

int DtedCommonMatch(DtedHeaderBlock *blockOut, Tcl_Interp *interp, Tcl_Obj *format, Source *src, int *widthPtr,
                    int *heightPtr)
{
    DtedOptions options = {};
    if (DtedParseOptions(interp, format, &options) != TCL_OK) {
        // Recognised, so that the read reports the option error.
        ReportNoSize(widthPtr, heightPtr);
        return 1;
    }
    DtedHeaderBlock block;
    if (!DtedReadHeaderBlock(interp, src, &block)) {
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
    if (DtedCheckGeometry(nullptr, block, options.nchan, src, &g) == DTED_GEOMETRY_OK) {
        *widthPtr = g.columns;
        *heightPtr = g.rows;
    } else {
        ReportNoSize(widthPtr, heightPtr);
    }
    if (blockOut != nullptr) {
        *blockOut = block;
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

// The statistics lines of a read: "none" for both where no post is valid
// (the starting extremes, 32767 and -32768, are no range).
void PrintStatistics(short min, short max)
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

// The statistics of `count` records as DecodeRecords gathers them, without
// storing the posts: sixteen posts at a time with AVX2, each decoded as
// DtedPost decodes it (whole numbers: the same extremes in any order). Only
// for a processor with AVX2: the caller chooses (HostHasAvx2), so that no
// instruction of this function runs before that choice.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void RecordStatsAvx2(const unsigned char *records, int count, int rows, bool swap,
                                                      short *min, short *max)
{
    const int recordBytes = kDtedRecordOverhead + 2 * rows;
    const __m256i swapBytes = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4,
                                               7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i low15 = _mm256_set1_epi16(0x7fff), signBit = _mm256_set1_epi16(-0x8000),
                  mistakenAbove = _mm256_set1_epi16(16000), allOnes = _mm256_set1_epi16(-1),
                  voidBelow = _mm256_set1_epi16(VOID_THRESHOLD - 1), highest = _mm256_set1_epi16(32767),
                  lowest = _mm256_set1_epi16(-32768);
    __m256i lo = highest, hi = lowest;
    int l = *min, h = *max;
    for (int b = 0; b < count; b++) {
        const unsigned char *words = records + ptrdiff_t(b) * recordBytes + 8;
        int j = 0;
        for (; j + 16 <= rows; j += 16) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(words + 2 * j));
            v = swap ? _mm256_shuffle_epi8(v, swapBytes) : v;
            // Sign and magnitude: -magnitude where the sign bit is set.
            const __m256i negative = _mm256_srai_epi16(v, 15);
            const __m256i signMagnitude =
                _mm256_sub_epi16(_mm256_xor_si256(_mm256_and_si256(v, low15), negative), negative);
            // Above 0x8000 + 16000 as unsigned (compared with the sign bit
            // flipped), but the void: two's complement written by mistake.
            const __m256i mistaken =
                _mm256_andnot_si256(_mm256_cmpeq_epi16(v, allOnes),
                                    _mm256_cmpgt_epi16(_mm256_xor_si256(v, signBit), mistakenAbove));
            const __m256i post = _mm256_blendv_epi8(signMagnitude, v, mistaken);
            const __m256i valid = _mm256_cmpgt_epi16(post, voidBelow);
            lo = _mm256_min_epi16(lo, _mm256_blendv_epi8(highest, post, valid));
            hi = _mm256_max_epi16(hi, _mm256_blendv_epi8(lowest, post, valid));
        }
        for (; j < rows; j++) {
            unsigned short word;
            std::memcpy(&word, words + 2 * j, 2);
            const int v = DtedPost(word, swap);
            l = v >= VOID_THRESHOLD && v < l ? v : l;
            h = v >= VOID_THRESHOLD && v > h ? v : h;
        }
    }
    short lanes[2][16];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes[0]), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes[1]), hi);
    for (int k = 0; k < 16; k++) {
        l = lanes[0][k] < l ? lanes[0][k] : l;
        h = lanes[1][k] > h ? lanes[1][k] : h;
    }
    *min = static_cast<short>(l);
    *max = static_cast<short>(h);
}
#else
// Never chosen without AVX2; the portable statistics all the same.
void RecordStatsAvx2(unsigned char *records, int count, int rows, bool swap, short *min, short *max)
{
    DecodeRecords(records, count, rows, swap, min, max);
}
#endif

// Stores decoded records first ... first + count - 1 as grid columns, a band
// of kBand rows at a time: the band's posts of every record are a cache line
// or two each, and each grid row of the band receives one contiguous run.
void TransposeRecords(const unsigned char *records, int count, int rows, short *grid, int columns, int first)
{
    const ptrdiff_t stride = (kDtedRecordOverhead + 2 * rows) / 2;
    const auto *posts = reinterpret_cast<const short *>(records + 8);
    for (int j0 = 0; j0 < rows; j0 += kBand) {
        const int j1 = rows - j0 < kBand ? rows : j0 + kBand;
        for (int j = j0; j < j1; j++) {
            short *out = grid + ptrdiff_t(j) * columns + first;
            const short *in = posts + j;
            for (int b = 0; b < count; b++) {
                out[b] = in[b * stride];
            }
        }
    }
}

}  // namespace

bool DtedLoadElevations(int columns, short *grid, Source *src, int rows, int nchan, bool swap, bool verbose,
                        short *min, short *max, int *failedColumn, DtedRecordFault *fault, bool checksum)
{
    DtedRecordFault ownFault;
    if (fault == nullptr) {
        fault = &ownFault;
    }
    *fault = DtedRecordFault{-1, DTED_FAULT_COUNT, 0, 0};
    int failedAt = -1;
    if (failedColumn == nullptr) {
        failedColumn = &failedAt;
    }
    *failedColumn = -1;
    min[0] = 32767;
    max[0] = -32768;
    const Tcl_WideInt recordBytes = kDtedRecordOverhead + 2 * Tcl_WideInt(rows);
    if (nchan != 1 || rows < 1 || columns < 0 || recordBytes > kMaxBufferBytes) {
        return false;
    }
    int blockRecords = recordBytes >= kBlockBytes ? 1 : static_cast<int>(kBlockBytes / recordBytes);
    blockRecords = columns < blockRecords ? (columns > 0 ? columns : 1) : blockRecords;
    TclBuffer block;
    if (!block.Allocate(blockRecords * recordBytes)) {
        return false;
    }
    unsigned char *records = block.As<unsigned char>();
    for (int first = 0; first < columns; first += blockRecords) {
        const int count = columns - first < blockRecords ? columns - first : blockRecords;
        const int want = static_cast<int>(count * recordBytes);
        const int got = SourceRead(src, records, want);
        if (got != want) {
            *failedColumn = first + static_cast<int>(got / recordBytes);
            PrintCut(verbose, CutMessage(static_cast<int>(got % recordBytes), rows));
            return false;
        }
        if (grid != nullptr && !DtedCheckRecords(records, count, rows, first, checksum, fault)) {
            return false;
        }
        if (grid != nullptr) {
            DecodeRecords(records, count, rows, swap, &min[0], &max[0]);
            TransposeRecords(records, count, rows, grid, columns, first);
        }
    }
    if (verbose) {
        PrintStatistics(min[0], max[0]);
    }
    return true;
}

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

// ---------------------------------------------------------------------------
// Report

void DtedReport(const DtedHeaderBlock &block, const DtedOptions &options, const char *message)
{
    struct Field {
        const char *label;
        int offset;
        int width;
    };
    static constexpr Field kFields[] = {
        {"Longitude of origin  ", DTED_LONGITUDE, 8}, {"Latitude of origin   ", DTED_LATITUDE, 8},
        {"East-West interval   ", DTED_EW_INTERVAL, 4}, {"North-South interval ", DTED_NS_INTERVAL, 4},
        {"Vertical accuracy    ", DTED_ACCURACY, 4}, {"Security Code        ", DTED_SECURITY, 3},
        {"DTED level           ", DTED_LEVEL, 5},    {"Number of rows       ", DTED_ROWS, 4},
        {"Number of columns    ", DTED_COLUMNS, 4},  {"Cell coverage        ", DTED_COVERAGE, 2},
    };
    ReportLines lines;
    char text[256];
    std::snprintf(text, sizeof text, "%s\n", message);
    lines.Write(text);
    for (const Field &f : kFields) {
        // Printed as stored, up to the field's width or a NUL, as valid text.
        const char *field = block.bytes + f.offset;
        const QuotedBytes value = QuoteBytes(field, static_cast<int>(strnlen(field, f.width)));
        std::snprintf(text, sizeof text, "\t%s: %s\n", f.label, value.text);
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
        std::snprintf(text, sizeof text, "\tShaded relief        : azimuth %g, altitude %g, z factor %g\n",
                      options.azimuth, options.altitude, options.zfactor);
        lines.Write(text);
    }
    lines.Finish();
}

// ---------------------------------------------------------------------------
// Read

namespace {

// What a read settles before it loads a post: the options, the header
// block, whether the grid can be read, and the gamma table.
struct DtedRead {
    DtedOptions options;
    DtedHeaderBlock block;
    DtedGeometryCheck check;
    DtedGeometry geometry;  // the size fields, parsed once
    GammaTable table;
    const GammaTable *lookup;
    DtedSpacing spacing;  // with -shade only
    // The grid, and where its greys go: the photo, Tk's destination and
    // requested width, the region of the image.
    int columns, rows;
    RowOrder order;  // grid rows are stored south first
    Tcl_Interp *interp;
    Tk_PhotoHandle photo;
    int destX, destY, width;
    Region region;
};

// Parses the options, reads the header block, checks the grid and the gamma,
// and prints the report; an error leaves its message and code.
int PrepareRead(Tcl_Interp *interp, Source *src, Tcl_Obj *format, DtedRead *r)
{
    r->options = DtedOptions{};
    if (DtedParseOptions(interp, format, &r->options) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header block is read again: Tk rewound the stream after its match.
    if (!DtedReadHeaderBlock(interp, src, &r->block)) {
        return TCL_ERROR;
    }
    // Checked before the region: Tk sizes an unusable grid 0 x 0, and an
    // empty region must not turn its error into a silent success.
    r->check = DtedCheckGeometry(interp, r->block, r->options.nchan, src, &r->geometry);
    if (r->check == DTED_GEOMETRY_INVALID ||
        PrepareGamma(interp, "DTED", r->options.gamma, true, r->options.verbose, &r->table, &r->lookup) != TCL_OK) {
        return TCL_ERROR;
    }
    r->spacing = DtedSpacing{};
    if (r->options.shade && r->check == DTED_GEOMETRY_OK &&
        !DtedShadeSpacing(interp, r->block, r->geometry.rows, &r->spacing)) {
        return TCL_ERROR;
    }
    if (r->options.verbose) {
        DtedReport(r->block, r->options, "Reading image:");
    }
    return TCL_OK;
}

// The grey of a post: of a stored word, whose table is indexed by the word
// read as big-endian (byte-swapped on a little-endian host, so that nearby
// elevations look up nearby entries), decoding, stretch and grey in one
// lookup; or of a decoded post (`decoded`), indexed by its bits. A region of
// no more posts than the table has converts post by post instead.
struct GreyOfPost {
    bool table;
    bool swap;
    bool decoded;
    DtedStretch stretch;
    const GammaTable *lookup;
    ByteTable greys;

    bool Prepare(const DtedRead &r, short min, short max, bool hostSwaps, bool decodedPosts)
    {
        short low, high;
        ChooseRange<short>(r.options.nomap, r.options.min, r.options.max, 1, &min, &max, &low, &high);
        stretch = DtedStretchOf(low, high);
        lookup = r.lookup;
        swap = hostSwaps && !decodedPosts;
        decoded = decodedPosts;
        table = Tcl_WideInt(r.region.cols) * r.region.rows > 65536;
        return !table || greys.Fill([&](unsigned short v) {
            return DtedByte(DtedStretchPost(decoded ? static_cast<short>(v) : DtedPost(v, false), stretch), lookup);
        });
    }
    unsigned char operator()(unsigned short word) const
    {
        if (table) {
            return greys.Bytes()[swap ? static_cast<unsigned short>((word >> 8) | (word << 8)) : word];
        }
        const short post = decoded ? static_cast<short>(word) : DtedPost(word, swap);
        return DtedByte(DtedStretchPost(post, stretch), lookup);
    }
};

// Puts the region's rows of a loaded grid, north first, a band at a time:
// fill(row, north, south, pixels) makes the greys of the region's columns of
// one grid row, given the grid rows north and south of it (null beyond the
// grid's edges). The row order maps image rows to grid rows here alone.
template <class Fill>
int PutGridRows(const DtedRead &r, const short *posts, Fill &&fill)
{
    const Region &g = r.region;
    const int band = ChunkUnits(g.cols);
    RowPutter put;
    if (put.Begin(r.interp, "DTED", r.photo, g, r.destX, r.destY, r.width, 1, false, TK_PHOTO_COMPOSITE_OVERLAY,
                  band) != TCL_OK) {
        return TCL_ERROR;
    }
    const auto gridRow = [&](int i) {
        return i >= 0 && i < r.rows ? posts + ptrdiff_t(r.order.ImageRow(i)) * r.columns : nullptr;
    };
    for (int top = g.srcY; top < g.srcY + g.rows; top += band) {
        const int n = g.srcY + g.rows - top < band ? g.srcY + g.rows - top : band;
        for (int k = 0; k < n; k++) {
            const int i = top + k;
            fill(gridRow(i), gridRow(i - 1), gridRow(i + 1), put.Line(k));
        }
        if (put.Put(top, n) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// Puts the region's rows of a grid of decoded posts, each post through its
// grey.
int PutGreys(const DtedRead &r, const short *posts, short min, short max)
{
    GreyOfPost grey;
    if (!grey.Prepare(r, min, max, false, true)) {
        return AppendLoadFailure(r.interp, nullptr, -1, r.columns);
    }
    const int srcX = r.region.srcX, cols = r.region.cols;
    return PutGridRows(r, posts, [&](const short *row, const short *, const short *, unsigned char *pixels) {
        for (int x = 0; x < cols; x++) {
            pixels[x] = grey(static_cast<unsigned short>(row[srcX + x]));
        }
    });
}

// Puts the region's rows, each post the grey of the shaded relief around
// it, through the gamma table when there is one. Posts beyond the grid's
// edges shade the posts on them.
int PutShades(const DtedRead &r, const short *posts)
{
    const DtedOptions &o = r.options;
    const DtedShader shader = DtedShaderOf(o.azimuth, o.altitude, o.zfactor, r.spacing.ewMetres, r.spacing.nsMetres);
    std::array<unsigned char, 256> greys;
    for (int v = 0; v < 256; v++) {
        greys[v] = r.lookup != nullptr ? Interpolate(*r.lookup, v) : static_cast<unsigned char>(v);
    }
    const int srcX = r.region.srcX, cols = r.region.cols;
    return PutGridRows(r, posts, [&](const short *row, const short *north, const short *south,
                                     unsigned char *pixels) {
        DtedShadeRow(shader, north, row, south, r.columns, srcX, srcX + cols, pixels);
        if (r.lookup != nullptr) {
            for (int k = 0; k < cols; k++) {
                pixels[k] = greys[pixels[k]];
            }
        }
    });
}

// A stream read once, as pipes and base64 text are, and every shaded read,
// which needs the whole grid: every record loaded into the grid with the
// statistics, then the region's greys put.
int ReadOnce(DtedRead &r, Source *src)
{
    TclBuffer grid;
    if (!grid.Allocate(Tcl_WideInt(r.columns) * r.rows * 2)) {
        return Fail(r.interp, "DTED", "MEMORY", "DTED handler: not enough memory for the %d x %d elevation grid\n",
                    r.columns, r.rows);
    }
    short min[4], max[4];
    int failedColumn = -1;
    DtedRecordFault fault = {-1, DTED_FAULT_COUNT, 0, 0};
    if (!DtedLoadElevations(r.columns, grid.As<short>(), src, r.rows, 1, HostIsLittleEndian(), r.options.verbose,
                            min, max, &failedColumn, &fault, r.options.checksum)) {
        return fault.column >= 0 ? DtedAppendRecordFault(r.interp, fault, r.columns)
                                 : AppendLoadFailure(r.interp, src, failedColumn, r.columns);
    }
    if (r.options.shade) {
        return PutShades(r, grid.As<short>());
    }
    return PutGreys(r, grid.As<short>(), min[0], max[0]);
}


// Greys of records first ... first + count - 1 (grid columns) into the
// region's grey image, north first, through a tile of kTile x kTile greys:
// kTile posts of kTile records looked up into the tile, whose rows are then
// copied whole into the image, so that the reads of the records and the
// writes of the image both run along memory.
constexpr int kTile = 16;

template <class Grey>
void TransposeGreys(const DtedRead &r, const unsigned char *records, int first, int count, Grey &&grey,
                    unsigned char *image)
{
    const Region &g = r.region;
    const ptrdiff_t stride = (kDtedRecordOverhead + 2 * ptrdiff_t(r.rows)) / 2;
    const auto *posts = reinterpret_cast<const unsigned short *>(records + 8);
    // The grid rows of the region's first and last image rows.
    const int top = r.order.ImageRow(g.srcY);
    const int bottom = r.order.ImageRow(g.srcY + g.rows - 1);
    unsigned char tile[kTile][kTile];
    // A band of kTile grey rows at a time, across every record of the block.
    for (int j0 = bottom; j0 <= top; j0 += kTile) {
        const int nj = top + 1 - j0 < kTile ? top + 1 - j0 : kTile;
        for (int b0 = 0; b0 < count; b0 += kTile) {
            const int nb = count - b0 < kTile ? count - b0 : kTile;
            unsigned char *column = image + (first - g.srcX + b0);
            for (int b = 0; b < nb; b++) {
                const unsigned short *in = posts + (b0 + b) * stride + j0;
                if (nj == kTile) {
                    // A whole column of the tile: a loop of fixed length.
                    for (int j = 0; j < kTile; j++) {
                        tile[j][b] = grey(in[j]);
                    }
                } else {
                    for (int j = 0; j < nj; j++) {
                        tile[j][b] = grey(in[j]);
                    }
                }
            }
            for (int j = 0; j < nj; j++) {
                unsigned char *row = column + ptrdiff_t(r.order.ImageRow(j0 + j) - g.srcY) * g.cols;
                if (nb == kTile) {
                    std::memcpy(row, tile[j], kTile);  // one move
                } else {
                    std::memcpy(row, tile[j], size_t(nb));
                }
            }
        }
    }
}

// A read of a stream that rereads, in two passes over the records with no
// grid of elevations: the first decodes each block of records as it is read
// for the statistics (voids left out) and finds a short stream before a row
// is put; the second reads the region's records again, looks up each
// post's grey straight into the region's grey image, put once.
int ReadTwice(DtedRead &r, Source *src)
{
    const bool swap = HostIsLittleEndian();
    const Tcl_WideInt start = SourceOffset(src);
    const Tcl_WideInt recordBytes = kDtedRecordOverhead + 2 * Tcl_WideInt(r.rows);
    // The first pass reads blocks small enough to stay in the cache between
    // the read and the decoding; the second, blocks of about a megabyte, so
    // that each grey row receives whole cache lines from one block instead
    // of parts of lines from several (a fifth faster on a 3601-post tile).
    int blockRecords = ChunkUnits(recordBytes);
    blockRecords = r.columns < blockRecords ? r.columns : blockRecords;
    int greyRecords = recordBytes >= kBlockBytes ? 1 : static_cast<int>(kBlockBytes / recordBytes);
    greyRecords = r.columns < greyRecords ? r.columns : greyRecords;
    greyRecords = greyRecords < blockRecords ? blockRecords : greyRecords;
    TclBuffer block;
    if (start < 0 || !block.Allocate(greyRecords * recordBytes)) {
        return AppendLoadFailure(r.interp, src, -1, r.columns);
    }
    unsigned char *records = block.As<unsigned char>();
    short min = 32767, max = -32768;
    Tcl_WideInt delivered = 0;
    const bool avx2 = HostHasAvx2();
    // The first pass checks every record (its place, and with -checksum its
    // sum) before it decodes it, so that a fault fails the read before a row
    // is put; the second checks again the bytes it reads, which the stream
    // may no longer hold as they were.
    DtedRecordFault fault = {-1, DTED_FAULT_COUNT, 0, 0};
    const int firstPass = ReadUnits(src, start, recordBytes, 0, r.columns, records, blockRecords, &delivered,
                                    [&](int first, int count, unsigned char *bytes) {
                                        if (!DtedCheckRecords(bytes, count, r.rows, first, r.options.checksum,
                                                              &fault)) {
                                            return TCL_ERROR;
                                        }
                                        if (avx2) {
                                            RecordStatsAvx2(bytes, count, r.rows, swap, &min, &max);
                                        } else {
                                            DecodeRecords(bytes, count, r.rows, swap, &min, &max);
                                        }
                                        return TCL_OK;
                                    });
    if (firstPass == TCL_ERROR && fault.column >= 0) {
        return DtedAppendRecordFault(r.interp, fault, r.columns);
    }
    if (firstPass != TCL_OK) {
        PrintCut(r.options.verbose, CutMessage(static_cast<int>(delivered % recordBytes), r.rows));
        return AppendLoadFailure(r.interp, src, static_cast<int>(delivered / recordBytes), r.columns);
    }
    if (r.options.verbose) {
        PrintStatistics(min, max);
    }
    GreyOfPost grey;
    if (!grey.Prepare(r, min, max, swap, false)) {
        return AppendLoadFailure(r.interp, src, -1, r.columns);
    }
    const Region &g = r.region;
    RowPutter put;
    if (put.Begin(r.interp, "DTED", r.photo, g, r.destX, r.destY, r.width, 1, false, TK_PHOTO_COMPOSITE_OVERLAY,
                  g.rows) != TCL_OK) {
        return TCL_ERROR;
    }
    unsigned char *image = put.Line(0);
    const int code = ReadUnits(src, start, recordBytes, g.srcX, g.srcX + g.cols, records, greyRecords, &delivered,
                               [&](int first, int count, unsigned char *bytes) {
                                   if (!DtedCheckRecords(bytes, count, r.rows, first, r.options.checksum,
                                                         &fault)) {
                                       return TCL_ERROR;
                                   }
                                   if (grey.table && swap) {
                                       const unsigned char *greys = grey.greys.Bytes();
                                       TransposeGreys(r, bytes, first, count, [greys](unsigned short w) {
                                           return greys[static_cast<unsigned short>((w >> 8) | (w << 8))];
                                       }, image);
                                   } else {
                                       TransposeGreys(r, bytes, first, count, grey, image);
                                   }
                                   return TCL_OK;
                               });
    if (code == TCL_ERROR && fault.column >= 0) {
        return DtedAppendRecordFault(r.interp, fault, r.columns);
    }
    if (code != TCL_OK) {
        const Tcl_WideInt at = Tcl_WideInt(g.srcX) * recordBytes + delivered;
        PrintCut(r.options.verbose, CutMessage(static_cast<int>(at % recordBytes), r.rows));
        return AppendLoadFailure(r.interp, src, static_cast<int>(at / recordBytes), r.columns);
    }
    return put.Put(g.srcY, g.rows);
}

}  // namespace

int DtedMetadataRead(Tcl_Interp *interp, Source *src, const char *, Tcl_Obj *format, Tk_PhotoHandle photo,
                     int destX, int destY, int width, int height, int srcX, int srcY, Tcl_Obj *metadataOut)
{
    DtedRead r;
    if (PrepareRead(interp, src, format, &r) != TCL_OK) {
        return TCL_ERROR;
    }
    const DtedGeometry &g = r.geometry;
    r.columns = g.columns;
    r.rows = g.rows;
    r.order = RowOrder{g.rows, true};
    r.interp = interp;
    if (r.check == DTED_GEOMETRY_SHORT) {
        // Known to end inside the records: read them without a grid, so that
        // the loader prints where the data ends, and fail. A stream that
        // turns out whole has grown while it was read.
        short min[4], max[4];
        int failedColumn = -1;
        if (DtedLoadElevations(r.columns, nullptr, src, r.rows, 1, HostIsLittleEndian(), r.options.verbose, min,
                               max, &failedColumn)) {
            return Fail(interp, "DTED", "CHANGED", "DTED handler: the data changed while it was read\n");
        }
        return AppendLoadFailure(interp, src, failedColumn, r.columns);
    }
    if (CheckMatchedSize(interp, "DTED", src, r.columns, r.rows) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header as the info command gives it; a tile whose other fields do
    // not parse reads as ever, without it.
    DtedInfo info;
    if (metadataOut != nullptr && DtedParseInfo(nullptr, r.block, &info)) {
        Tcl_DictObjPut(nullptr, metadataOut, Tcl_NewStringObj(kDtedMetadataKey, -1), DtedInfoDict(r.block, info));
    }
    r.region = ClipRegion(r.columns, r.rows, srcX, srcY, width, height);
    if (r.region.Empty()) {
        return TCL_OK;
    }
    r.photo = photo;
    r.destX = destX;
    r.destY = destY;
    r.width = width;
    // A shaded relief needs the rows around each one: the whole grid.
    return SourceRereads(src) && !r.options.shade ? ReadTwice(r, src) : ReadOnce(r, src);
}

int DtedCommonRead(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo,
                   int destX, int destY, int width, int height, int srcX, int srcY)
{
    return DtedMetadataRead(interp, src, fileName, format, photo, destX, destY, width, height, srcX, srcY, nullptr);
}

// ---------------------------------------------------------------------------
// Module

extern "C" int Quilldted_Init(Tcl_Interp *interp)
{
    if (InitFormat<DtedCores>(interp, "dted", "quill::dted") != TCL_OK) {
        return TCL_ERROR;
    }
    return DtedCreateInfoCommand(interp);
}

extern "C" int Quilldted_SafeInit(Tcl_Interp *interp)
{
    return Quilldted_Init(interp);
}
