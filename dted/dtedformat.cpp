// The DTED photo format.
#include "dtedformat.h"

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

// A stored elevation (big-endian two's complement) in host terms.
inline short Elevation(unsigned short stored, bool swap)
{
    unsigned v = swap ? ((stored >> 8) | (stored << 8)) & 0xffffu : stored;
    return static_cast<short>(v >= 0x8000u ? static_cast<int>(v) - 0x10000 : static_cast<int>(v));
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

void AppendLoadFailure(Tcl_Interp *interp, int failedColumn, int columns)
{
    if (failedColumn >= 0) {
        AppendFormatted(interp, "DTED handler: the data ends inside column %d of %d\n", failedColumn + 1, columns);
    } else {
        Tcl_AppendResult(interp, "DTED handler: not enough memory to read the data records\n", nullptr);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

int DtedParseOptions(Tcl_Interp *interp, Tcl_Obj *format, DtedOptions *options)
{
    const char *values[OPT_COUNT] = {"0", "1", "0.0", "0.0", "1.0", "0"};
    if (ParseFormatOptions(interp, format, kOptionNames, values) != TCL_OK) {
        return TCL_ERROR;
    }
    DtedOptions o = {};
    o.nchan = OptionInt(values[OPT_NCHAN]);
    // The limits are whole elevations: 12.7 means 12, and larger numbers keep
    // their low 16 bits.
    o.min = LowShort(OptionInt(values[OPT_MIN]));
    o.max = LowShort(OptionInt(values[OPT_MAX]));
    o.gamma = ToSingle(std::atof(values[OPT_GAMMA]));
    if (ParseBooleanWord(interp, values[OPT_VERBOSE], "invalid verbose mode \"", &o.verbose) != TCL_OK ||
        ParseBooleanWord(interp, values[OPT_NOMAP], "invalid nomap mode \"", &o.nomap) != TCL_OK) {
        return TCL_ERROR;
    }
    *options = o;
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
        if (interp != nullptr) {
            AppendFormatted(interp, "DTED handler: invalid number of rows \"%s\"\n", ShowField(block, DTED_ROWS).text);
        }
        return DTED_GEOMETRY_INVALID;
    }
    if (!g.columnsRead || g.columns < 1) {
        if (interp != nullptr) {
            AppendFormatted(interp, "DTED handler: invalid number of columns \"%s\"\n",
                            ShowField(block, DTED_COLUMNS).text);
        }
        return DTED_GEOMETRY_INVALID;
    }
    // The samples are placed one per position: more channels would leave
    // most of the grid unwritten.
    if (nchan != 1) {
        if (interp != nullptr) {
            AppendFormatted(interp, "DTED handler: invalid channel count %d: should be 1\n", nchan);
        }
        return DTED_GEOMETRY_INVALID;
    }
    // Four-digit fields keep every grid far below these limits; checked all
    // the same so that the arithmetic below can never overflow.
    const Tcl_WideInt rows = g.rows, columns = g.columns;
    if (!PhotoSizeFits(columns, rows) || columns * rows * 2 > kMaxBufferBytes) {
        if (interp != nullptr) {
            AppendFormatted(interp, "DTED handler: image size %d x %d is too large\n", g.columns, g.rows);
        }
        return DTED_GEOMETRY_INVALID;
    }
    if (!SourceMayHold(src, columns * (kDtedRecordOverhead + 2 * rows))) {
        return DTED_GEOMETRY_SHORT;
    }
    return DTED_GEOMETRY_OK;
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
    DtedHeaderBlock block = {};
    if (SourceRead(src, block.bytes, kDtedHeaderBytes) != kDtedHeaderBytes ||
        std::memcmp(block.bytes, "UHL", 3) != 0) {
        return 0;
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

// ---------------------------------------------------------------------------
// Elevations

bool DtedReadColumn(unsigned short *scratch, int rows, Source *src, short *grid, int columns, int i, bool swap)
{
    unsigned char word[4];
    if (SourceRead(src, word, 4) != 4 || SourceRead(src, word, 2) != 2 || SourceRead(src, word, 2) != 2) {
        std::printf("Error reading column header\n");
        return false;
    }
    const int bytes = rows * 2;
    if (SourceRead(src, scratch, bytes) != bytes) {
        std::printf("Error reading elevation data\n");
        return false;
    }
    if (grid != nullptr) {
        for (int j = 0; j < rows; j++) {
            grid[ptrdiff_t(j) * columns + i] = Elevation(scratch[j], swap);
        }
    }
    if (SourceRead(src, word, 4) != 4) {
        std::printf("Error reading checksum\n");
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
        std::printf("\tMinimum pixel values :");
        std::printf(" %d", min[0]);
        std::printf("\n\tMaximum pixel values :");
        std::printf(" %d", max[0]);
        std::printf("\n");
        std::fflush(stdout);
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
    DtedHeaderBlock block = {};
    int matchedWidth = 0, matchedHeight = 0;
    if (!DtedCommonMatch(&block, interp, format, src, &matchedWidth, &matchedHeight)) {
        Tcl_AppendResult(interp, "DTED handler: the data does not start with a DTED header block\n", nullptr);
        return TCL_ERROR;
    }
    DtedOptions options;
    if (DtedParseOptions(interp, format, &options) != TCL_OK) {
        return TCL_ERROR;
    }
    GammaTable table;
    const bool tableBuilt = BuildGammaTable(table, options.gamma);
    // Checked before the region: Tk sizes an unusable grid 0 x 0, and an
    // empty region must not turn its error into a silent success.
    const DtedGeometryCheck check = DtedCheckGeometry(interp, block, options.nchan, src);
    if (check == DTED_GEOMETRY_INVALID) {
        return TCL_ERROR;
    }
    const bool useTable = options.gamma != 1.0f;
    if (useTable && !tableBuilt) {
        AppendFormatted(interp, "DTED handler: invalid gamma value %g: should be between 0.01 and 100\n",
                        static_cast<double>(options.gamma));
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
        AppendLoadFailure(interp, failedColumn, columns);
        return TCL_ERROR;
    }

    const int cols = Tcl_WideInt(srcX) + width > columns ? columns - srcX : width;
    const int shown = Tcl_WideInt(srcY) + height > rows ? rows - srcY : height;
    if (cols <= 0 || shown <= 0 || srcX < 0 || srcY < 0 || srcX >= columns || srcY >= rows) {
        return TCL_OK;
    }

    TclBuffer grid, line;
    if (!grid.Allocate(Tcl_WideInt(columns) * rows * 2) || !line.Allocate(columns)) {
        AppendFormatted(interp, "DTED handler: not enough memory for the %d x %d elevation grid\n", columns, rows);
        return TCL_ERROR;
    }
    short *elevations = grid.As<short>();
    if (!DtedLoadElevations(columns, elevations, src, rows, 1, swap, options.verbose, min, max, &failedColumn)) {
        AppendLoadFailure(interp, failedColumn, columns);
        return TCL_ERROR;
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
    const GammaTable *lookup = useTable ? &table : nullptr;
    // A region larger than the 65536 values converts through the byte of
    // every value, made by DtedRowToBytes itself.
    TclBuffer byteTable;
    const unsigned char *byteOf = nullptr;
    if (Tcl_WideInt(cols) * shown > 65536 && byteTable.Allocate(65536 * 3)) {
        auto *values = reinterpret_cast<short *>(byteTable.As<unsigned char>() + 65536);
        for (int v = 0; v < 65536; v++) {
            values[v] = LowShort(v);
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
// Write

int DtedCommonWrite(Tcl_Interp *, const char *, StreamHandle *, Tcl_Obj *, Tk_PhotoImageBlock *)
{
    // DTED is read only: the frame opens and closes the file, or finishes the
    // string, around this core, which leaves the output empty.
    return TCL_OK;
}

// ---------------------------------------------------------------------------
// Module

namespace {

struct DtedCores {
    static constexpr int kFirstByte = 'U';
    static constexpr auto Match = DtedCommonMatch;
    static constexpr auto Read = DtedCommonRead;
    static constexpr auto Write = DtedCommonWrite;
};

Tk_PhotoImageFormat dtedFormat = MakePhotoFormat<DtedCores>("dted");

}  // namespace

extern "C" int Quilldted_Init(Tcl_Interp *interp)
{
    return InitFormatModule(interp, &dtedFormat, "quill::dted");
}

extern "C" int Quilldted_SafeInit(Tcl_Interp *interp)
{
    return Quilldted_Init(interp);
}
