// The DTED photo format.
#include "dtedformat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kOptionNames[] = {"-verbose", "-nchan", "-min", "-max", "-gamma", "-nomap", nullptr};
enum { OPT_VERBOSE, OPT_NCHAN, OPT_MIN, OPT_MAX, OPT_GAMMA, OPT_NOMAP, OPT_COUNT };

// Records read ahead and scattered together: each grid row then receives a
// contiguous run of this many values instead of one value per cache line.
constexpr int kBatchRecords = 32;

// A four-byte header field as stored, for messages: bytes that are not
// printable ASCII show as '?' so the result stays valid text.
struct FieldText {
    char text[5];
};
FieldText ShowField(const DtedHeaderBlock &block, int offset)
{
    FieldText f = {};
    for (int k = 0; k < 4; k++) {
        unsigned char b = static_cast<unsigned char>(block.bytes[offset + k]);
        f.text[k] = b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?';
    }
    return f;
}

bool IsScanSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A stored post in host terms: big-endian sign and magnitude, as the DTED
// standard writes it (0xFFFF, -32767, marks a void). Some producers write
// negatives in two's complement by mistake: a negative whose magnitude
// exceeds 16000, other than the void marker, is taken as one of those, as
// GDAL takes it.
inline short Elevation(unsigned short stored, bool swap)
{
    const unsigned v = swap ? ((stored >> 8) | (stored << 8)) & 0xffffu : stored;
    if ((v & 0x8000u) == 0) {
        return static_cast<short>(v);
    }
    const int magnitude = static_cast<int>(v & 0x7fffu);
    if (magnitude > 16000 && magnitude != 32767) {
        return static_cast<short>(static_cast<int>(v) - 0x10000);
    }
    return static_cast<short>(-magnitude);
}

// Stores records first ... first + count - 1, held one after another in
// scratch, as grid columns, and widens the statistics by their valid values.
void ScatterBatch(const unsigned short *scratch, int rows, int count, short *grid, int columns, int first,
                  bool swap, short *min, short *max)
{
    short lo = *min, hi = *max;
    for (int j = 0; j < rows; j++) {
        short *out = grid + ptrdiff_t(j) * columns + first;
        const unsigned short *in = scratch + j;
        for (int b = 0; b < count; b++) {
            short v = Elevation(in[ptrdiff_t(b) * rows], swap);
            out[b] = v;
            if (v >= VOID_THRESHOLD) {
                hi = v > hi ? v : hi;
                lo = v < lo ? v : lo;
            }
        }
    }
    *min = lo;
    *max = hi;
}

int AppendLoadFailure(Tcl_Interp *interp, int failedColumn, int columns)
{
    if (failedColumn >= 0) {
        AppendFormatted(interp, "DTED handler: the data ends inside column %d of %d\n", failedColumn + 1, columns);
        return FormatError(interp, "DTED", "TRUNCATED");
    }
    Tcl_AppendResult(interp, "DTED handler: not enough memory to read the data records\n", nullptr);
    return FormatError(interp, "DTED", "MEMORY");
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
        BooleanOption(interp, values[OPT_NOMAP], false, "invalid nomap mode \"", &o.nomap) != TCL_OK) {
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
    // By hand rather than sscanf: the block is not terminated. A NUL ends the
    // conversion as it would end sscanf's string.
    const char *p = block.bytes + offset;
    const char *end = block.bytes + kDtedHeaderBytes;
    while (p < end && IsScanSpace(*p)) {
        p++;
    }
    int width = 4;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
        width--;
    }
    int value = 0, digits = 0;
    for (; width > 0 && p < end && *p >= '0' && *p <= '9'; p++, width--, digits++) {
        value = value * 10 + (*p - '0');
    }
    if (digits == 0) {
        return false;
    }
    *out = negative ? -value : value;
    return true;
}

DtedGeometry DtedHeaderGeometry(const DtedHeaderBlock &block)
{
    DtedGeometry g = {};
    g.rowsRead = DtedHeaderNumber(block, DTED_ROWS, &g.rows);
    g.columnsRead = DtedHeaderNumber(block, DTED_COLUMNS, &g.columns);
    return g;
}

DtedGeometryCheck DtedCheckGeometry(Tcl_Interp *interp, const DtedHeaderBlock &block, int nchan, const Source *src)
{
    const DtedGeometry g = DtedHeaderGeometry(block);
    if (!g.rowsRead || g.rows < 1) {
        AppendFormatted(interp, "DTED handler: invalid number of rows \"%s\"\n", ShowField(block, DTED_ROWS).text);
        FormatError(interp, "DTED", "HEADER");
        return DTED_GEOMETRY_INVALID;
    }
    if (!g.columnsRead || g.columns < 1) {
        AppendFormatted(interp, "DTED handler: invalid number of columns \"%s\"\n",
                        ShowField(block, DTED_COLUMNS).text);
        FormatError(interp, "DTED", "HEADER");
        return DTED_GEOMETRY_INVALID;
    }
    // The samples are placed one per position: more channels would leave
    // most of the grid unwritten.
    if (nchan != 1) {
        AppendFormatted(interp, "DTED handler: invalid channel count %d: should be 1\n", nchan);
        FormatError(interp, "DTED", "SIZE");
        return DTED_GEOMETRY_INVALID;
    }
    // Four-digit fields keep every grid far below these limits; checked all
    // the same so that the arithmetic below can never overflow.
    const Tcl_WideInt rows = g.rows, columns = g.columns;
    if (!PhotoSizeFits(columns, rows) || columns * rows * 2 > kMaxBufferBytes) {
        AppendFormatted(interp, "DTED handler: image size %d x %d is too large\n", g.columns, g.rows);
        FormatError(interp, "DTED", "SIZE");
        return DTED_GEOMETRY_INVALID;
    }
    if (!SourceMayHold(src, columns * (kDtedRecordOverhead + 2 * rows))) {
        return DTED_GEOMETRY_SHORT;
    }
    return DTED_GEOMETRY_OK;
}

bool DtedReadHeaderBlock(Tcl_Interp *interp, Source *src, DtedHeaderBlock *block)
{
    *block = DtedHeaderBlock{};
    const int got = SourceRead(src, block->bytes, kDtedHeaderBytes);
    const bool startsRight = got >= 3 && std::memcmp(block->bytes, "UHL", 3) == 0;
    if (got == kDtedHeaderBytes && startsRight) {
        return true;
    }
    if (startsRight) {
        AppendFormatted(interp, "DTED handler: the data ends inside the %d bytes of the header block\n",
                        kDtedHeaderBytes);
        FormatError(interp, "DTED", "TRUNCATED");
    } else {
        AppendFormatted(interp, "DTED handler: the data does not start with a DTED header block\n");
        FormatError(interp, "DTED", "HEADER");
    }
    return false;
}

int DtedCommonMatch(DtedHeaderBlock *blockOut, Tcl_Interp *interp, Tcl_Obj *format, Source *src, int *widthPtr,
                    int *heightPtr)
{
    DtedOptions options;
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
    if (DtedCheckGeometry(nullptr, block, options.nchan, src) == DTED_GEOMETRY_OK) {
        const DtedGeometry g = DtedHeaderGeometry(block);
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
    return DataSignature{"UHL", -1};
}

// ---------------------------------------------------------------------------
// Elevations

bool DtedReadColumn(unsigned short *scratch, int rows, Source *src, short *grid, int columns, int i, bool swap)
{
    unsigned char word[4];
    if (SourceRead(src, word, 4) != 4 || SourceRead(src, word, 2) != 2 || SourceRead(src, word, 2) != 2) {
        PrintStdout("Error reading column header\n");
        return false;
    }
    const int bytes = rows * 2;
    if (SourceRead(src, scratch, bytes) != bytes) {
        PrintStdout("Error reading elevation data\n");
        return false;
    }
    if (grid != nullptr) {
        for (int j = 0; j < rows; j++) {
            grid[ptrdiff_t(j) * columns + i] = Elevation(scratch[j], swap);
        }
    }
    if (SourceRead(src, word, 4) != 4) {
        PrintStdout("Error reading checksum\n");
        return false;
    }
    return true;
}

bool DtedLoadElevations(int columns, short *grid, Source *src, int rows, int nchan, bool swap, bool verbose,
                        short *min, short *max, int *failedColumn)
{
    int failedAt = -1;
    if (failedColumn == nullptr) {
        failedColumn = &failedAt;
    }
    *failedColumn = -1;
    min[0] = 32767;
    max[0] = -32768;
    TclBuffer scratch;
    if (nchan != 1 || rows < 1 || columns < 0 || Tcl_WideInt(rows) * 2 * kBatchRecords > kMaxBufferBytes ||
        !scratch.Allocate(Tcl_WideInt(rows) * 2 * kBatchRecords)) {
        return false;
    }
    unsigned short *records = scratch.As<unsigned short>();
    for (int first = 0; first < columns; first += kBatchRecords) {
        const int count = columns - first < kBatchRecords ? columns - first : kBatchRecords;
        for (int b = 0; b < count; b++) {
            // Read only: the batch is stored together below.
            if (!DtedReadColumn(records + ptrdiff_t(b) * rows, rows, src, nullptr, columns, first + b, swap)) {
                *failedColumn = first + b;
                return false;
            }
        }
        if (grid != nullptr) {
            ScatterBatch(records, rows, count, grid, columns, first, swap, &min[0], &max[0]);
        }
    }
    if (verbose) {
        PrintStdout("\tMinimum pixel values : %d\n", min[0]);
        PrintStdout("\tMaximum pixel values : %d\n", max[0]);
        FlushStdout();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Mapping

void DtedNormalise(short *grid, int columns, int rows, int nchan, const short *min, const short *max)
{
    if (nchan < 1 || nchan > 4) {
        return;
    }
    float scale[4] = {}, offset[4] = {};
    bool flat[4] = {};
    for (int c = 0; c < nchan; c++) {
        const int range = max[c] - min[c];
        // A flat channel has no finite scale; it is stored as 0, the middle
        // grey, without converting an infinite value.
        flat[c] = range == 0;
        if (!flat[c]) {
            const double q = 65535.0 / range;
            scale[c] = static_cast<float>(q);
            offset[c] = static_cast<float>(-32768.0 - min[c] * q);
        }
    }
    auto stretch = [&](int c, int v) -> short {
        if (flat[c]) {
            return 0;
        }
        const double e = v < VOID_THRESHOLD ? min[c] : v;
        // Clamped in double first; the conversion then truncates toward zero.
        const double r = e * scale[c] + offset[c] + 0.5;
        return r < -32768.0 ? short(-32768) : r > 32767.0 ? short(32767) : static_cast<short>(static_cast<int>(r));
    };
    const ptrdiff_t positions = ptrdiff_t(columns) * rows;
    // The stretch depends on the value alone: a grid larger than the 65536
    // values is mapped through a table of them.
    TclBuffer lookup;
    if (positions > 65536 && lookup.Allocate(Tcl_WideInt(65536) * 2 * nchan)) {
        short *table = lookup.As<short>();
        for (int c = 0; c < nchan; c++) {
            for (int v = -32768; v <= 32767; v++) {
                table[c * 65536 + (v & 0xffff)] = stretch(c, v);
            }
        }
        for (ptrdiff_t i = 0; i < positions * nchan; i += nchan) {
            for (int c = 0; c < nchan; c++) {
                grid[i + c] = table[c * 65536 + static_cast<unsigned short>(grid[i + c])];
            }
        }
        return;
    }
    for (ptrdiff_t i = 0; i < positions * nchan; i += nchan) {
        for (int c = 0; c < nchan; c++) {
            grid[i + c] = stretch(c, grid[i + c]);
        }
    }
}

void DtedRowToBytes(int count, const short *row, const GammaTable *table, unsigned char *out)
{
    if (table != nullptr) {
        for (int i = 0; i < count; i++) {
            out[i] = Interpolate(*table, (row[i] * (1.0 / 65535.0) + 0.5) * 255.0);
        }
        return;
    }
    for (int i = 0; i < count; i++) {
        const double r = row[i] * (1.0 / 257.0) + 128.0;
        out[i] = r >= 255.0 ? 255 : r < 0.0 ? 0 : static_cast<unsigned char>(static_cast<int>(r));
    }
}

// ---------------------------------------------------------------------------
// Report

void DtedReport(const DtedHeaderBlock &block, const DtedOptions &options, const char *message)
{
    Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT);
    if (out == nullptr) {
        return;
    }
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
    char text[128];
    std::snprintf(text, sizeof text, "%s\n", message);
    Tcl_WriteChars(out, text, -1);
    for (const Field &f : kFields) {
        // Printed as stored, up to the field's width or a NUL.
        std::snprintf(text, sizeof text, "\t%s: %.*s\n", f.label, f.width, block.bytes + f.offset);
        Tcl_WriteChars(out, text, -1);
    }
    std::snprintf(text, sizeof text, "\tNo. of channels      : %d\n", options.nchan);
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tGamma correction     : %f\n", static_cast<double>(options.gamma));
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tMinimum map value    : %d\n", options.min);
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tMaximum map value    : %d\n", options.max);
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tHost byte order      : %s\n", HostByteOrderName());
    Tcl_WriteChars(out, text, -1);
    Tcl_Flush(out);
}

// ---------------------------------------------------------------------------
// Read

int DtedCommonRead(Tcl_Interp *interp, Source *src, const char *, Tcl_Obj *format, Tk_PhotoHandle photo, int destX,
                   int destY, int width, int height, int srcX, int srcY)
{
    DtedOptions options;
    if (DtedParseOptions(interp, format, &options) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header block is read again: Tk rewound the stream after its match.
    DtedHeaderBlock block;
    if (!DtedReadHeaderBlock(interp, src, &block)) {
        return TCL_ERROR;
    }
    // Checked before the region: Tk sizes an unusable grid 0 x 0, and an
    // empty region must not turn its error into a silent success.
    const DtedGeometryCheck check = DtedCheckGeometry(interp, block, options.nchan, src);
    if (check == DTED_GEOMETRY_INVALID) {
        return TCL_ERROR;
    }
    GammaTable table;
    const GammaTable *lookup = nullptr;
    if (PrepareGamma(interp, "DTED", options.gamma, true, &table, &lookup) != TCL_OK) {
        return TCL_ERROR;
    }
    if (options.verbose) {
        DtedReport(block, options, "Reading image:");
    }

    const DtedGeometry g = DtedHeaderGeometry(block);
    const int columns = g.columns, rows = g.rows;
    const bool swap = HostIsLittleEndian();
    short min[4], max[4];
    int failedColumn = -1;
    if (check == DTED_GEOMETRY_SHORT) {
        // Known to end inside the records: read them without a grid, so that
        // the loader prints where the data ends, and fail.
        DtedLoadElevations(columns, nullptr, src, rows, 1, swap, false, min, max, &failedColumn);
        return AppendLoadFailure(interp, failedColumn, columns);
    }

    const int cols = Tcl_WideInt(srcX) + width > columns ? columns - srcX : width;
    const int shown = Tcl_WideInt(srcY) + height > rows ? rows - srcY : height;
    if (cols <= 0 || shown <= 0 || srcX < 0 || srcY < 0 || srcX >= columns || srcY >= rows) {
        return TCL_OK;
    }

    TclBuffer grid, line;
    if (!grid.Allocate(Tcl_WideInt(columns) * rows * 2) || !line.Allocate(columns)) {
        AppendFormatted(interp, "DTED handler: not enough memory for the %d x %d elevation grid\n", columns, rows);
        return FormatError(interp, "DTED", "MEMORY");
    }
    short *elevations = grid.As<short>();
    if (!DtedLoadElevations(columns, elevations, src, rows, 1, swap, options.verbose, min, max, &failedColumn)) {
        return AppendLoadFailure(interp, failedColumn, columns);
    }
    if (options.nomap) {
        min[0] = 0;
        max[0] = 255;
    } else if (options.min != 0 || options.max != 0) {
        min[0] = options.min;
        max[0] = options.max;
    }
    DtedNormalise(elevations, columns, rows, 1, min, max);

    if (ExpandPhoto(interp, photo, Tcl_WideInt(destX) + cols, Tcl_WideInt(destY) + shown, "DTED") != TCL_OK) {
        return TCL_ERROR;
    }
    unsigned char *pixels = line.As<unsigned char>() + srcX;
    Tk_PhotoImageBlock rowBlock = RowBlock(pixels, cols, 1, columns);
    // A region larger than the 65536 values converts through the byte of
    // every value, made by DtedRowToBytes itself.
    TclBuffer byteTable;
    const unsigned char *byteOf = nullptr;
    if (Tcl_WideInt(cols) * shown > 65536 && byteTable.Allocate(65536 * 3)) {
        auto *values = reinterpret_cast<short *>(byteTable.As<unsigned char>() + 65536);
        for (int v = 0; v < 65536; v++) {
            values[v] = static_cast<short>(v - (v >= 32768 ? 65536 : 0));
        }
        DtedRowToBytes(65536, values, lookup, byteTable.As<unsigned char>());
        byteOf = byteTable.As<unsigned char>();
    }
    int y = destY;
    // The last grid row is the northern edge: it goes on top. Only the rows
    // and columns that are put are converted.
    for (int i = srcY; i < srcY + shown; i++) {
        const short *row = elevations + ptrdiff_t(rows - 1 - i) * columns + srcX;
        if (byteOf != nullptr) {
            for (int k = 0; k < cols; k++) {
                pixels[k] = byteOf[static_cast<unsigned short>(row[k])];
            }
        } else {
            DtedRowToBytes(cols, row, lookup, pixels);
        }
        if (BasePutPhotoBlock(interp, photo, &rowBlock, destX, y, width, 1, TK_PHOTO_COMPOSITE_OVERLAY) != TCL_OK) {
            return TCL_ERROR;
        }
        y++;
    }
    return TCL_OK;
}

// ---------------------------------------------------------------------------
// Module

extern "C" int Quilldted_Init(Tcl_Interp *interp)
{
    return InitFormat<DtedCores>(interp, "dted", "quill::dted");
}

extern "C" int Quilldted_SafeInit(Tcl_Interp *interp)
{
    return Quilldted_Init(interp);
}
