// The RAW photo format: options, header and recognition, the read pipeline,
// the write and the module's init.
#include "rawinternal.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr const char *kOptionNames[] = {"-verbose", "-width", "-height", "-nchan",
                                        "-byteorder", "-scanorder", "-pixeltype", "-min",
                                        "-max", "-gamma", "-useheader", "-nomap",
                                        nullptr};
enum {
    OPT_VERBOSE, OPT_WIDTH, OPT_HEIGHT, OPT_NCHAN, OPT_BYTEORDER, OPT_SCANORDER,
    OPT_PIXELTYPE, OPT_MIN, OPT_MAX, OPT_GAMMA, OPT_USEHEADER, OPT_NOMAP, OPT_COUNT
};

constexpr const char *kByteOrders[] = {"Intel", "Motorola"};
constexpr const char *kScanOrders[] = {"TopDown", "BottomUp"};
constexpr const char *kPixelTypes[] = {"float", "short", "byte"};

const char *PixelTypeName(int type)
{
    return type >= PIXEL_FLOAT && type <= PIXEL_BYTE ? kPixelTypes[type] : "Unknown";
}

const char *ScanOrderName(int order)
{
    return order == SCAN_TOP_DOWN ? "TopDown" : "BottomUp";
}

bool ValidChannelCount(int nchan)
{
    return nchan == 1 || nchan == 3 || nchan == 4;
}

// The message of a stream that ends before the samples its header claims.
constexpr const char *kShortData = "RAW handler: the data ends before the %s bytes of samples of the %d x %d image\n";

ProductText ClaimedBytes(const RawHeader &header)
{
    return ExactProduct(Tcl_WideInt(header.width) * header.height, header.numChan, RawSampleSize(header.pixelType));
}

int ShortDataError(Tcl_Interp *interp, const RawHeader &header)
{
    return Fail(interp, "RAW", "TRUNCATED", kShortData, ClaimedBytes(header).text, header.width, header.height);
}

// ---------------------------------------------------------------------------
// Header fields

// The first run of non-blank characters after "key=", or null.
const char *HeaderValue(const char *line, const char *key, size_t *length)
{
    size_t keyLength = std::strlen(key);
    if (std::strncmp(line, key, keyLength) != 0 || line[keyLength] != '=') {
        return nullptr;
    }
    const char *value = line + keyLength + 1;
    while (*value != '\0' && std::strchr(" \t\r\v\f", *value) != nullptr) {
        value++;
    }
    size_t n = 0;
    while (value[n] != '\0' && std::strchr(" \t\r\v\f", value[n]) == nullptr) {
        n++;
    }
    *length = n;
    return n > 0 ? value : nullptr;
}

// What the leading decimal integer of a header value is.
enum class HeaderNumber { kInt, kNone, kTooLarge };

// The leading decimal integer of a value (an optional sign and digits);
// `length` gets the characters it takes, so that one too large for an int
// can be quoted as the file gives it.
HeaderNumber HeaderInt(const char *value, int *out, size_t *length)
{
    const char *digits = value + (*value == '+' || *value == '-');
    const char *end = digits;
    long long n = 0;
    for (; *end >= '0' && *end <= '9'; end++) {
        // Held just beyond any int once past it, so that it cannot overflow.
        n = n * 10 + (*end - '0');
        n = n > Tcl_WideInt(INT_MAX) + 1 ? Tcl_WideInt(INT_MAX) + 2 : n;
    }
    *length = static_cast<size_t>(end - value);
    if (end == digits) {
        return HeaderNumber::kNone;
    }
    if (*value == '-') {
        n = -n;
    }
    if (n > INT_MAX || n < INT_MIN) {
        return HeaderNumber::kTooLarge;
    }
    *out = static_cast<int>(n);
    return HeaderNumber::kInt;
}

bool WordIs(const char *value, size_t length, const char *word)
{
    return std::strlen(word) == length && std::strncmp(value, word, length) == 0;
}

// Reads one header line and takes its value; appends the parse message and
// returns null on failure.
const char *ReadField(Tcl_Interp *interp, Source *src, char line[100], const char *key, size_t *length)
{
    const char *value = nullptr;
    if (RawReadHeaderLine(line, src, interp)) {
        value = HeaderValue(line, key, length);
    }
    // A stream that could not be read has its own message.
    if (value == nullptr && src->error == 0) {
        AppendText(interp, "Unable to parse header field ", key, "\n");
    }
    return value;
}

bool ReadIntField(Tcl_Interp *interp, Source *src, const char *key, int *out)
{
    char line[100];
    size_t length = 0;
    const char *value = ReadField(interp, src, line, key, &length);
    if (value == nullptr) {
        return false;
    }
    size_t numberLength = 0;
    switch (HeaderInt(value, out, &numberLength)) {
    case HeaderNumber::kInt:
        return true;
    case HeaderNumber::kNone:
        AppendText(interp, "Unable to parse header field ", key, "\n");
        return false;
    case HeaderNumber::kTooLarge:
        break;
    }
    const QuotedBytes number = QuoteBytes(value, static_cast<int>(numberLength));
    AppendText(interp, "Invalid value for header field ", key, ":\"", number.text, "\" does not fit an int\n");
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

namespace {

// The options as given, without the error code: the match parses them
// without messages.
int ParseOptions(Tcl_Interp *interp, Tcl_Obj *format, RawOptions *options)
{
    Tcl_Obj *values[OPT_COUNT] = {};
    if (ParseFormatOptions(interp, format, kOptionNames, values) != TCL_OK) {
        return TCL_ERROR;
    }
    RawOptions o = {};
    double min = 0.0, max = 0.0, gamma = 1.0;
    if (IntOption(interp, "-width", values[OPT_WIDTH], 128, &o.width) != TCL_OK ||
        IntOption(interp, "-height", values[OPT_HEIGHT], 128, &o.height) != TCL_OK ||
        IntOption(interp, "-nchan", values[OPT_NCHAN], 1, &o.nchan) != TCL_OK ||
        RealOption(interp, "-min", values[OPT_MIN], 0.0, &min) != TCL_OK ||
        RealOption(interp, "-max", values[OPT_MAX], 0.0, &max) != TCL_OK ||
        RealOption(interp, "-gamma", values[OPT_GAMMA], 1.0, &gamma) != TCL_OK) {
        return TCL_ERROR;
    }
    o.min = ToSingle(min);
    o.max = ToSingle(max);
    o.gamma = ToSingle(gamma);

    const char *byteOrder = OptionText(values[OPT_BYTEORDER], HostByteOrderName());
    const int order = MatchWord(byteOrder, kByteOrders, 2);
    if (order < 0) {
        if (interp != nullptr) {
            AppendText(interp, "Invalid byteorder mode \"", byteOrder, "\": Should be ", "Intel", " or ",
                             "Motorola");
        }
        return TCL_ERROR;
    }
    o.byteOrder = order == 0 ? ORDER_INTEL : ORDER_MOTOROLA;
    if (BooleanOption(interp, values[OPT_VERBOSE], false, "invalid verbose mode \"", &o.verbose) != TCL_OK ||
        BooleanOption(interp, values[OPT_USEHEADER], true, "invalid useheader mode \"", &o.useheader) != TCL_OK ||
        BooleanOption(interp, values[OPT_NOMAP], false, "invalid nomap mode \"", &o.nomap) != TCL_OK) {
        return TCL_ERROR;
    }
    const char *scanText = OptionText(values[OPT_SCANORDER], "TopDown");
    const int scanOrder = MatchWord(scanText, kScanOrders, 2);
    if (scanOrder < 0) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "invalid scanline order \"", scanText, "\": should be TopDown or BottomUp",
                             nullptr);
        }
        return TCL_ERROR;
    }
    o.scanOrder = scanOrder == 0 ? SCAN_TOP_DOWN : SCAN_BOTTOM_UP;
    const char *typeText = OptionText(values[OPT_PIXELTYPE], "byte");
    const int pixelType = MatchWord(typeText, kPixelTypes, 3);
    if (pixelType < 0) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "invalid pixel type \"", typeText, "\": should be float, short or byte",
                             nullptr);
        }
        return TCL_ERROR;
    }
    o.pixelType = static_cast<PixelType>(pixelType);
    *options = o;
    return TCL_OK;
}

}  // namespace

int RawParseOptions(Tcl_Interp *interp, Tcl_Obj *format, RawOptions *options)
{
    if (ParseOptions(interp, format, options) != TCL_OK) {
        return FormatError(interp, "RAW", "OPTION");
    }
    return TCL_OK;
}

// ---------------------------------------------------------------------------
// Header

RawHeader RawDefaultHeader()
{
    return RawHeader{{'R', 'A', 'W', '\0'}, 1, 128, 128, SCAN_TOP_DOWN, ORDER_INTEL, PIXEL_BYTE};
}

bool RawReadHeaderLine(char buffer[100], Source *src, Tcl_Interp *interp)
{
    // 99 characters and the terminator: a longer line fails when its 100th
    // character arrives, so the terminator always stays inside the buffer.
    int stored = 0;
    for (;;) {
        char byte = 0;
        if (SourceRead(src, &byte, 1) != 1) {
            break;
        }
        if (byte == '\n') {
            buffer[stored] = '\0';
            return true;
        }
        if (stored == 99) {
            break;
        }
        buffer[stored++] = byte;
    }
    buffer[stored] = '\0';
    if (src->error != 0) {
        ReadIoError(interp, "RAW", src);
        return false;
    }
    const QuotedBytes line = QuoteBytes(buffer, stored);
    AppendText(interp, "RAW handler: Error reading header line (", line.text, ")\n");
    return false;
}

bool RawReadHeader(Tcl_Interp *interp, Source *src, RawHeader *header)
{
    char line[100];
    size_t n = 0;
    const char *v = ReadField(interp, src, line, "Magic", &n);
    if (v == nullptr) {
        return false;
    }
    if (!WordIs(v, n, "RAW")) {
        AppendText(interp, "Invalid value for header field Magic:", "Must be \"RAW\"\n");
        return false;
    }
    std::memcpy(header->magic, "RAW", 4);

    if (!ReadIntField(interp, src, "Width", &header->width)) {
        return false;
    }
    if (header->width < 1) {
        AppendText(interp, "Invalid value for header field Width:", "Must be greater than zero\n");
        return false;
    }
    if (!ReadIntField(interp, src, "Height", &header->height)) {
        return false;
    }
    if (header->height < 1) {
        AppendText(interp, "Invalid value for header field Height:", "Must be greater than zero\n");
        return false;
    }
    if (!ReadIntField(interp, src, "NumChan", &header->numChan)) {
        return false;
    }
    if (!ValidChannelCount(header->numChan)) {
        AppendText(interp, "Invalid value for header field NumChan:", "Must be 1, 3 or 4\n");
        return false;
    }

    if ((v = ReadField(interp, src, line, "ByteOrder", &n)) == nullptr) {
        return false;
    }
    if (WordIs(v, n, "Intel")) {
        header->byteOrder = ORDER_INTEL;
    } else if (WordIs(v, n, "Motorola")) {
        header->byteOrder = ORDER_MOTOROLA;
    } else {
        AppendText(interp, "Invalid value for header field ByteOrder:", "Must be ", "Intel", " or ",
                         "Motorola", "\n");
        return false;
    }

    if ((v = ReadField(interp, src, line, "ScanOrder", &n)) == nullptr) {
        return false;
    }
    if (WordIs(v, n, "TopDown")) {
        header->scanOrder = SCAN_TOP_DOWN;
    } else if (WordIs(v, n, "BottomUp")) {
        header->scanOrder = SCAN_BOTTOM_UP;
    } else {
        AppendText(interp, "Invalid value for header field ScanOrder:", "Must be ", "TopDown", " or ",
                         "BottomUp", "\n");
        return false;
    }

    if ((v = ReadField(interp, src, line, "PixelType", &n)) == nullptr) {
        return false;
    }
    if (WordIs(v, n, "float")) {
        header->pixelType = PIXEL_FLOAT;
    } else if (WordIs(v, n, "short")) {
        header->pixelType = PIXEL_SHORT;
    } else if (WordIs(v, n, "byte")) {
        header->pixelType = PIXEL_BYTE;
    } else {
        AppendText(interp, "Invalid value for header field PixelType:", "Must be ", "float", ",", "short",
                         " or ", "byte", "\n");
        return false;
    }
    return true;
}

bool RawWriteHeader(StreamHandle *handle, const RawHeader *header)
{
    char text[64];
    // Every line checked: a full disk may refuse the header already.
    bool written = true;
    auto put = [&](int length) {
        written = written && BaseWriteBytes(handle, text, length) == length;
    };
    put(std::snprintf(text, sizeof text, "Magic=%s\n", "RAW"));
    put(std::snprintf(text, sizeof text, "Width=%d\n", header->width));
    put(std::snprintf(text, sizeof text, "Height=%d\n", header->height));
    put(std::snprintf(text, sizeof text, "NumChan=%d\n", header->numChan));
    put(std::snprintf(text, sizeof text, "ByteOrder=%s\n", HostByteOrderName()));
    put(std::snprintf(text, sizeof text, "ScanOrder=%s\n", ScanOrderName(header->scanOrder)));
    put(std::snprintf(text, sizeof text, "PixelType=%s\n", PixelTypeName(header->pixelType)));
    return written;
}

Tcl_WideInt RawSampleBytes(const RawHeader &header)
{
    const Tcl_WideInt pixelBytes = Tcl_WideInt(header.numChan) * RawSampleSize(header.pixelType);
    if (header.width < 1 || header.height < 1 || pixelBytes < 1) {
        return 0;
    }
    // Held at the largest length, which no stream reaches, rather than
    // overflowing.
    const Tcl_WideInt pixels = Tcl_WideInt(header.width) * header.height;
    return pixels > LLONG_MAX / pixelBytes ? LLONG_MAX : pixels * pixelBytes;
}

bool RawCheckGeometry(Tcl_Interp *interp, const RawHeader &header, const Source *src)
{
    if (!ValidChannelCount(header.numChan)) {
        Fail(interp, "RAW", "SIZE", "RAW handler: invalid channel count %d: should be 1, 3 or 4\n", header.numChan);
        return false;
    }
    if (header.width < 1 || header.height < 1) {
        Fail(interp, "RAW", "SIZE", "RAW handler: invalid image size %d x %d: must be greater than zero\n",
             header.width, header.height);
        return false;
    }
    // The image itself may be larger than a photo: a read puts only its
    // region, which must fit one.
    if (!SourceMayHold(src, RawSampleBytes(header))) {
        ShortDataError(interp, header);
        return false;
    }
    return true;
}

bool RawResolveHeader(Tcl_Interp *interp, const RawOptions &options, Source *src, RawHeader *header)
{
    *header = RawDefaultHeader();
    if (options.useheader) {
        if (!RawReadHeader(interp, src, header)) {
            // An error reading the stream has its code already.
            if (src == nullptr || src->error == 0) {
                FormatError(interp, "RAW", "HEADER");
            }
            return false;
        }
        return true;
    }
    header->width = options.width;
    header->height = options.height;
    header->numChan = options.nchan;
    header->pixelType = options.pixelType;
    header->scanOrder = options.scanOrder;
    header->byteOrder = options.byteOrder;
    return true;
}

int RawCommonMatch(RawHeader *headerOut, Tcl_Interp *interp, Tcl_Obj *format, Source *src, int *widthPtr,
                   int *heightPtr)
{
    RawOptions options;
    if (RawParseOptions(interp, format, &options) != TCL_OK) {
        // Recognised, so that the read reports the option error.
        ReportNoSize(widthPtr, heightPtr);
        return 1;
    }
    RawHeader header;
    if (!RawResolveHeader(interp, options, src, &header)) {
        // Asked for by name, the stream is this format's to refuse: the read
        // gives the header's own message. Otherwise other formats try it.
        if (format == nullptr) {
            return 0;
        }
        ReportNoSize(widthPtr, heightPtr);
        return 1;
    }
    if (RawCheckGeometry(nullptr, header, src)) {
        *widthPtr = header.width;
        *heightPtr = header.height;
    } else {
        ReportNoSize(widthPtr, heightPtr);
    }
    if (headerOut != nullptr) {
        *headerOut = header;
    }
    return 1;
}

DataSignature RawSignature(Tcl_Obj *format)
{
    RawOptions options;
    if (ParseOptions(nullptr, format, &options) != TCL_OK || options.useheader) {
        return DataSignature{"Magic=", -1};
    }
    RawHeader header;
    RawResolveHeader(nullptr, options, nullptr, &header);
    if (!RawCheckGeometry(nullptr, header, nullptr)) {
        return DataSignature{nullptr, -1};
    }
    return DataSignature{nullptr, RawSampleBytes(header)};
}

// ---------------------------------------------------------------------------
// Report

void RawReport(const RawOptions &options, const RawHeader &header, const char *fileName, const char *message)
{
    ReportLines lines;
    char text[128];
    lines.Write(message);
    lines.Write(" ");
    lines.Write(fileName);
    lines.Write("\n");
    std::snprintf(text, sizeof text, "\tSize in pixel    : %d x %d\n", header.width, header.height);
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tNo. of channels  : %d\n", header.numChan);
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tPixel type       : %s\n", PixelTypeName(header.pixelType));
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tVertical encoding: %s\n", ScanOrderName(header.scanOrder));
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tGamma correction : %f\n", static_cast<double>(options.gamma));
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tMinimum map value: %f\n", static_cast<double>(options.min));
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tMaximum map value: %f\n", static_cast<double>(options.max));
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tHost byte order  : %s\n", HostByteOrderName());
    lines.Write(text);
    std::snprintf(text, sizeof text, "\tFile byte order  : %s\n",
                  header.byteOrder == ORDER_INTEL ? "Intel" : "Motorola");
    lines.Write(text);
    lines.Finish();
}

// ---------------------------------------------------------------------------
// Read

namespace {

// What a read settles before it loads a sample: the options, the header and
// the gamma table.
struct RawRead {
    RawOptions options;
    RawImage image;
    GammaTable table;
    const GammaTable *lookup;
    bool alpha;  // the fourth channel of a file with a header
    bool swap;   // the file's byte order is not the host's
    // Where the pixels go: the photo, Tk's destination and requested width,
    // the region of the image and the order its rows are stored in.
    Tcl_Interp *interp;
    Tk_PhotoHandle photo;
    int destX, destY, width;
    Region region;
    RowOrder order;
};

// Parses the options, resolves the header, checks the geometry and the
// gamma, and prints the report; an error leaves its message and code.
int PrepareRead(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, RawRead *r)
{
    if (RawParseOptions(interp, format, &r->options) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header is read again: Tk rewound the stream after its match.
    RawHeader &header = r->image.header;
    if (!RawResolveHeader(interp, r->options, src, &header) || !RawCheckGeometry(interp, header, src) ||
        CheckMatchedSize(interp, "RAW", src, header.width, header.height) != TCL_OK) {
        return TCL_ERROR;
    }
    if (PrepareGamma(interp, "RAW", r->options.gamma, header.pixelType != PIXEL_BYTE, r->options.verbose, &r->table,
                     &r->lookup) != TCL_OK) {
        return TCL_ERROR;
    }
    if (r->options.verbose) {
        RawReport(r->options, header, fileName, "Reading image:");
    }
    // Headerless dumps are often padded to four samples: their fourth is
    // ignored.
    r->alpha = r->options.useheader && header.numChan == 4;
    r->swap = (header.byteOrder == ORDER_INTEL) != HostIsLittleEndian();
    return TCL_OK;
}

int NoMemory(Tcl_Interp *interp, const RawHeader &header)
{
    return Fail(interp, "RAW", "MEMORY", "RAW handler: not enough memory for the %d x %d image\n", header.width,
                header.height);
}

// Alpha rows replace what the photo holds: it then has the file's
// transparency, as a read of any other format leaves it.
int PutRule(const RawRead &r)
{
    return r.alpha ? TK_PHOTO_COMPOSITE_SET : TK_PHOTO_COMPOSITE_OVERLAY;
}

// The failure of a read that came up short: the data ended, or reading it
// failed.
int ShortData(const RawRead &r, const Source *src)
{
    const RawHeader &h = r.image.header;
    return ShortReadError(r.interp, "RAW", src, kShortData, ClaimedBytes(h).text, h.width, h.height);
}

// How the samples lie in a stream, and the pieces a pass reads them in: a
// chunk of whole rows where a row fits a chunk, else a chunk of pixels of
// one row (a file may be far wider than any buffer).
struct RawLayout {
    Tcl_WideInt start;       // offset of the first sample, for reads at an offset
    int width;
    int nchan;
    int pixelBytes;
    Tcl_WideInt rowBytes;
    int chunkRows;    // whole rows a chunk holds; 0 where a row is larger than a chunk
    int chunkPixels;  // pixels a piece of a row holds where rows do not fit

    // Bytes of a chunk buffer.
    Tcl_WideInt ChunkBytes() const { return chunkRows > 0 ? chunkRows * rowBytes : Tcl_WideInt(chunkPixels) * pixelBytes; }
};

RawLayout LayoutOf(const RawHeader &h, Tcl_WideInt start)
{
    RawLayout l = {};
    l.start = start;
    l.width = h.width;
    l.nchan = h.numChan;
    l.pixelBytes = h.numChan * RawSampleSize(h.pixelType);
    l.rowBytes = Tcl_WideInt(h.width) * l.pixelBytes;
    l.chunkRows = l.rowBytes <= kChunkBytes ? ChunkUnits(l.rowBytes) : 0;
    l.chunkPixels = ChunkUnits(l.pixelBytes);
    return l;
}

// A piece of stored rows as a pass reads it: `rows` rows from `row` on, of
// `pixels` pixels each from pixel `x` on, held one after another.
struct RawPiece {
    int row;
    int rows;
    int x;
    int pixels;
};

// Reads stored rows [first, last), pixels [x0, x1) of each, piece by piece
// into `chunk` and hands each to visit(piece, bytes): at offsets, or in
// stream order (`sequential`, which takes whole rows). Where a row fits a
// chunk, whole rows are read. TCL_OK when all were read, TCL_BREAK when the
// source came up short, else the visitor's TCL_ERROR.
template <class Visit>
int ReadPieces(Source *src, const RawLayout &l, bool sequential, int first, int last, int x0, int x1,
               unsigned char *chunk, Visit &&visit)
{
    auto read = [&](const RawPiece &p) {
        const int want = static_cast<int>(Tcl_WideInt(p.rows) * p.pixels * l.pixelBytes);
        const Tcl_WideInt at = l.start + (Tcl_WideInt(p.row) * l.width + p.x) * l.pixelBytes;
        const int got = sequential ? SourceRead(src, chunk, want) : SourceReadAt(src, at, chunk, want);
        return got != want ? TCL_BREAK : visit(p, chunk);
    };
    if (l.chunkRows > 0) {
        for (int s = first; s < last; s += l.chunkRows) {
            const int n = last - s < l.chunkRows ? last - s : l.chunkRows;
            const int code = read(RawPiece{s, n, 0, l.width});
            if (code != TCL_OK) {
                return code;
            }
        }
        return TCL_OK;
    }
    for (int s = first; s < last; s++) {
        for (int x = x0; x < x1; x += l.chunkPixels) {
            const int code = read(RawPiece{s, 1, x, x1 - x < l.chunkPixels ? x1 - x : l.chunkPixels});
            if (code != TCL_OK) {
                return code;
            }
        }
    }
    return TCL_OK;
}

// The region's part of a piece: for row k of the piece, the first of its
// pixels in the region (`skip` pixels into the piece's row), how many, and
// where in the region's row they go.
struct RegionPart {
    int skip;
    int count;
    int into;
};

RegionPart PartOf(const RawPiece &p, const Region &g)
{
    const int lo = p.x > g.srcX ? p.x : g.srcX;
    const int hi = p.x + p.pixels < g.srcX + g.cols ? p.x + p.pixels : g.srcX + g.cols;
    return RegionPart{lo - p.x, hi > lo ? hi - lo : 0, lo - g.srcX};
}

// The converters of each pixel type: Convert turns `pixels` stored pixels
// of the region into 8-bit pixels; it may bring them into host order in
// place first.
struct ByteConverter {
    int nchan;
    void Convert(int pixels, unsigned char *in, unsigned char *out) const
    {
        std::memcpy(out, in, size_t(pixels) * nchan);
    }
};

struct ShortConverter {
    RawShortRows rows;
    // The tables read the stored words as they stand, in either byte order.
    void Convert(int pixels, unsigned short *in, unsigned char *out) const { rows.Convert(pixels, in, out); }
};

struct FloatConverter {
    bool swap;
    int nchan;
    RawFloatRows rows;
    void Convert(int pixels, float *in, unsigned char *out) const
    {
        if (swap) {
            RawSwapSamples(in, ptrdiff_t(pixels) * nchan);
        }
        rows.Convert(pixels, in, out);
    }
};

// The stretch of every channel but alpha, between the chosen range.
void ChannelStretch(const RawRead &r, const ChannelStats &stats, double numerator, RawStretch *stretch)
{
    const int nchan = r.image.header.numChan;
    float min[4], max[4];
    ChooseRange(r.options.nomap, r.options.min, r.options.max, nchan, stats.min, stats.max, min, max);
    for (int c = 0; c < nchan; c++) {
        stretch[c] = RawStretchOf(numerator, min[c], max[c]);
    }
}

// Readies the converter of a pixel type over the statistics; `stored`: it
// converts samples as the stream holds them, else in host order.
bool PrepareConverter(const RawRead &r, const ChannelStats &, bool, ByteConverter *c)
{
    c->nchan = r.image.header.numChan;
    return true;
}

// Short samples through the byte of every stored value of each channel, or
// sample by sample for a region smaller than the tables.
bool PrepareConverter(const RawRead &r, const ChannelStats &stats, bool stored, ShortConverter *c)
{
    RawStretch stretch[4];
    ChannelStretch(r, stats, 65535.0, stretch);
    const bool tables = Tcl_WideInt(r.region.cols) * r.region.rows > 65536;
    return c->rows.Prepare(stretch, r.image.header.numChan, r.alpha, r.lookup, stored && r.swap, tables);
}

bool PrepareConverter(const RawRead &r, const ChannelStats &stats, bool stored, FloatConverter *c)
{
    RawStretch stretch[4];
    ChannelStretch(r, stats, 1.0, stretch);
    c->swap = stored && r.swap;
    c->nchan = r.image.header.numChan;
    return c->rows.Prepare(stretch, r.image.header.numChan, r.alpha, r.lookup);
}

// The stored rows of a band of the region: [s0, s0 + n), and the image row
// of the band's first line.
int BandTop(const RawRead &r, int s0, int n)
{
    return r.order.bottomUp ? r.order.ImageRow(s0 + n - 1) : r.order.ImageRow(s0);
}

// A read of a stream that rereads, in two passes over the samples a piece at
// a time, with no buffer of the whole image: the first gathers the
// statistics (when they are needed) and finds a short stream before a row is
// put; the second reads the region's rows again, converts and puts them, a
// band at a time.
template <class T, class Converter>
int ReadTwice(RawRead &r, Source *src, bool needStats)
{
    const RawHeader &h = r.image.header;
    const RawLayout l = LayoutOf(h, SourceOffset(src));
    TclBuffer buffer;
    if (l.start < 0 || !buffer.Allocate(l.ChunkBytes())) {
        return NoMemory(r.interp, h);
    }
    unsigned char *chunk = buffer.As<unsigned char>();
    ChannelStats stats = {};
    if (needStats) {
        RawGatherer<T> gather;
        gather.Start(h.numChan);
        const int code = ReadPieces(src, l, false, 0, h.height, 0, h.width, chunk, [&](const RawPiece &p, unsigned char *bytes) {
            gather.Add(reinterpret_cast<T *>(bytes), p.rows, p.pixels * h.numChan, r.swap);
            return TCL_OK;
        });
        if (code != TCL_OK) {
            return ShortData(r, src);
        }
        gather.Finish(r.options.verbose, &stats);
    } else if (!SourceHoldsUpTo(src, l.start + RawSampleBytes(h))) {
        // Without a first pass, a file cut since it was opened is still
        // refused before a row is put.
        return ShortData(r, src);
    }
    Converter converter;
    if (!PrepareConverter(r, stats, true, &converter)) {
        return NoMemory(r.interp, h);
    }
    const Region &g = r.region;
    const int band = l.chunkRows > 0 ? l.chunkRows : ChunkUnits(Tcl_WideInt(g.cols) * h.numChan);
    RowPutter put;
    if (put.Begin(r.interp, "RAW", r.photo, g, r.destX, r.destY, r.width, h.numChan, r.alpha, PutRule(r), band) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    const int first = r.order.First(g), last = first + g.rows;
    for (int s0 = first; s0 < last; s0 += band) {
        const int n = last - s0 < band ? last - s0 : band;
        const int top = BandTop(r, s0, n);
        const int code = ReadPieces(src, l, false, s0, s0 + n, g.srcX, g.srcX + g.cols, chunk,
                                    [&](const RawPiece &p, unsigned char *bytes) {
                                        const RegionPart part = PartOf(p, g);
                                        for (int k = 0; k < p.rows; k++) {
                                            T *in = reinterpret_cast<T *>(bytes) +
                                                    (ptrdiff_t(k) * p.pixels + part.skip) * h.numChan;
                                            unsigned char *line = put.Line(r.order.ImageRow(p.row + k) - top);
                                            converter.Convert(part.count, in, line + ptrdiff_t(part.into) * h.numChan);
                                        }
                                        return TCL_OK;
                                    });
        if (code == TCL_BREAK) {
            return ShortData(r, src);
        }
        if (put.Put(top, n) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// A stream read once, as pipes and base64 text are: every sample read in
// stream order for the statistics (and to find a short stream before a row
// is put), the region's samples kept in host order, then converted and put.
template <class T, class Converter>
int ReadOnce(RawRead &r, Source *src)
{
    const RawHeader &h = r.image.header;
    const RawLayout l = LayoutOf(h, 0);
    const Region &g = r.region;
    const Tcl_WideInt regionRow = Tcl_WideInt(g.cols) * l.pixelBytes;
    TclBuffer buffer, held;
    if (!buffer.Allocate(l.ChunkBytes()) || regionRow * g.rows > kMaxBufferBytes ||
        !held.Allocate(regionRow * g.rows)) {
        return NoMemory(r.interp, h);
    }
    unsigned char *kept = held.As<unsigned char>();
    const int first = r.order.First(g);
    RawGatherer<T> gather;
    gather.Start(h.numChan);
    const int code = ReadPieces(src, l, true, 0, h.height, 0, h.width, buffer.As<unsigned char>(),
                                [&](const RawPiece &p, unsigned char *bytes) {
                                    gather.Add(reinterpret_cast<T *>(bytes), p.rows, p.pixels * h.numChan, r.swap);
                                    const RegionPart part = PartOf(p, g);
                                    for (int k = 0; k < p.rows; k++) {
                                        const int s = p.row + k;
                                        if (s >= first && s < first + g.rows && part.count > 0) {
                                            std::memcpy(kept + (s - first) * regionRow + Tcl_WideInt(part.into) * l.pixelBytes,
                                                        bytes + (Tcl_WideInt(k) * p.pixels + part.skip) * l.pixelBytes,
                                                        size_t(part.count) * l.pixelBytes);
                                        }
                                    }
                                    return TCL_OK;
                                });
    if (code != TCL_OK) {
        return ShortData(r, src);
    }
    ChannelStats stats;
    gather.Finish(r.options.verbose, &stats);
    Converter converter;
    if (!PrepareConverter(r, stats, false, &converter)) {
        return NoMemory(r.interp, h);
    }
    const int band = ChunkUnits(regionRow);
    RowPutter put;
    if (put.Begin(r.interp, "RAW", r.photo, g, r.destX, r.destY, r.width, h.numChan, r.alpha, PutRule(r), band) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    for (int s0 = first; s0 < first + g.rows; s0 += band) {
        const int n = first + g.rows - s0 < band ? first + g.rows - s0 : band;
        const int top = BandTop(r, s0, n);
        for (int s = s0; s < s0 + n; s++) {
            T *in = reinterpret_cast<T *>(kept + (s - first) * regionRow);
            converter.Convert(g.cols, in, put.Line(r.order.ImageRow(s) - top));
        }
        if (put.Put(top, n) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

template <class T, class Converter>
int ReadSamples(RawRead &r, Source *src, bool needStats)
{
    return SourceRereads(src) ? ReadTwice<T, Converter>(r, src, needStats) : ReadOnce<T, Converter>(r, src);
}

int ReadRegion(RawRead &r, Source *src)
{
    // The first pass only where its statistics are printed or stretched over;
    // byte samples are the pixels already, statistics only to print them.
    const bool stats = r.options.verbose || RangeFromStatistics(r.options.nomap, r.options.min, r.options.max);
    switch (r.image.header.pixelType) {
    case PIXEL_FLOAT:
        return ReadSamples<float, FloatConverter>(r, src, stats);
    case PIXEL_SHORT:
        return ReadSamples<unsigned short, ShortConverter>(r, src, stats);
    case PIXEL_BYTE:
        break;
    }
    return ReadSamples<unsigned char, ByteConverter>(r, src, r.options.verbose);
}

}  // namespace

int RawCommonRead(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo,
                  int destX, int destY, int width, int height, int srcX, int srcY)
{
    RawRead r;
    r.interp = interp;
    if (PrepareRead(interp, src, fileName, format, &r) != TCL_OK) {
        return TCL_ERROR;
    }
    const RawHeader &h = r.image.header;
    r.region = ClipRegion(h.width, h.height, srcX, srcY, width, height);
    if (r.region.Empty()) {
        return TCL_OK;
    }
    // A file may be larger than any photo: what is put must fit one.
    if (!PhotoSizeFits(r.region.cols, r.region.rows)) {
        return Fail(interp, "RAW", "SIZE", "RAW handler: image size %d x %d is too large\n", r.region.cols,
                    r.region.rows);
    }
    r.photo = photo;
    r.destX = destX;
    r.destY = destY;
    r.width = width;
    r.order = RowOrder{h.height, h.scanOrder != SCAN_TOP_DOWN};
    return ReadRegion(r, src);
}

// ---------------------------------------------------------------------------
// Write

namespace {

// The samples of one block row: red; red, green and blue; or those and
// alpha, 255 for a block without alpha. One loop per channel count keeps
// each tight.
void PackRow(const Tk_PhotoImageBlock &block, const unsigned char *p, int nchan, unsigned char *out)
{
    const int *offset = block.offset;
    const int size = block.pixelSize;
    const int green = offset[1] - offset[0];
    const int blue = offset[2] - offset[0];
    // Tk hands blocks without alpha (-grayscale, -background, an opaque
    // photo) with the alpha offset outside the pixel: those are opaque.
    const bool hasAlpha = offset[3] >= 0 && offset[3] < size && offset[3] != offset[0] && offset[3] != offset[1] &&
                          offset[3] != offset[2];
    const int alpha = offset[3] - offset[0];
    p += offset[0];
    const int width = block.width;
    switch (nchan) {
    case 1:
        for (int x = 0; x < width; x++) {
            out[x] = p[ptrdiff_t(x) * size];
        }
        break;
    case 3:
        for (int x = 0; x < width; x++) {
            const unsigned char *q = p + ptrdiff_t(x) * size;
            out[3 * x] = q[0];
            out[3 * x + 1] = q[green];
            out[3 * x + 2] = q[blue];
        }
        break;
    default:
        for (int x = 0; x < width; x++) {
            const unsigned char *q = p + ptrdiff_t(x) * size;
            out[4 * x] = q[0];
            out[4 * x + 1] = q[green];
            out[4 * x + 2] = q[blue];
            out[4 * x + 3] = hasAlpha ? q[alpha] : 255;
        }
        break;
    }
}

// The options of a write, each checked, the channel count included.
int WriteOptions(Tcl_Interp *interp, Tcl_Obj *format, RawOptions *options)
{
    if (RawParseOptions(interp, format, options) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!ValidChannelCount(options->nchan)) {
        return Fail(interp, "RAW", "SIZE", "RAW handler: invalid channel count %d: should be 1, 3 or 4\n",
                    options->nchan);
    }
    return TCL_OK;
}

// What a write refuses: its options, then an empty block, which would make
// a file that the reader refuses.
int CheckWrite(Tcl_Interp *interp, Tcl_Obj *format, const Tk_PhotoImageBlock *block, RawOptions *options)
{
    if (WriteOptions(interp, format, options) != TCL_OK) {
        return TCL_ERROR;
    }
    if (block->width < 1 || block->height < 1) {
        return Fail(interp, "RAW", "SIZE",
                    "RAW handler: cannot write an empty image (%d x %d): a RAW image has at least one pixel\n",
                    block->width, block->height);
    }
    return TCL_OK;
}

}  // namespace

int RawCheckWrite(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block)
{
    RawOptions options;
    return CheckWrite(interp, format, block, &options);
}

int RawCommonWrite(Tcl_Interp *interp, const char *fileName, StreamHandle *handle, Tcl_Obj *format,
                   Tk_PhotoImageBlock *block)
{
    RawOptions options;
    if (CheckWrite(interp, format, block, &options) != TCL_OK) {
        return TCL_ERROR;
    }
    const int nchan = options.nchan;
    RawImage image;
    image.header = RawHeader{{'R', 'A', 'W', '\0'}, nchan, block->width, block->height, options.scanOrder,
                             ORDER_INTEL, PIXEL_BYTE};
    const Tcl_WideInt lineBytes = Tcl_WideInt(block->width) * nchan;
    if (!image.line.Allocate(lineBytes)) {
        return Fail(interp, "RAW", "MEMORY", "RAW handler: not enough memory for a line of %d pixels\n", block->width);
    }
    // The system's reason for a write that came up short is in Tcl's errno.
    if (!RawWriteHeader(handle, &image.header)) {
        return WriteError(interp, "RAW", fileName, Tcl_GetErrno());
    }
    unsigned char *line = image.line.As<unsigned char>();
    for (int r = 0; r < block->height; r++) {
        // A BottomUp file stores the bottom row first.
        const int blockRow = options.scanOrder == SCAN_TOP_DOWN ? r : block->height - 1 - r;
        PackRow(*block, block->pixelPtr + ptrdiff_t(blockRow) * block->pitch, nchan, line);
        if (BaseWriteBytes(handle, line, static_cast<int>(lineBytes)) != lineBytes) {
            return WriteError(interp, "RAW", fileName, Tcl_GetErrno());
        }
    }
    if (!FlushWritten(handle)) {
        return WriteError(interp, "RAW", fileName, Tcl_GetErrno());
    }
    if (options.verbose) {
        RawReport(options, image.header, fileName, "Saving image:");
    }
    return TCL_OK;
}

// ---------------------------------------------------------------------------
// Module

extern "C" int Quillraw_Init(Tcl_Interp *interp)
{
    return InitFormat<RawCores>(interp, "raw", "quill::raw");
}

extern "C" int Quillraw_SafeInit(Tcl_Interp *interp)
{
    return Quillraw_Init(interp);
}
