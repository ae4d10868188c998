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

int ShortDataError(Tcl_Interp *interp, const RawHeader &header)
{
    return Fail(interp, "RAW", "TRUNCATED",
                "RAW handler: the data ends before the %lld bytes of samples of the %d x %d image\n",
                static_cast<long long>(RawSampleBytes(header)), header.width, header.height);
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
    if (value == nullptr) {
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
    return Tcl_WideInt(header.width) * header.height * header.numChan * RawSampleSize(header.pixelType);
}

bool RawCheckGeometry(Tcl_Interp *interp, const RawHeader &header, const Source *src)
{
    if (!ValidChannelCount(header.numChan)) {
        return Fail(interp, "RAW", "SIZE", "RAW handler: invalid channel count %d: should be 1, 3 or 4\n",
                    header.numChan) == TCL_OK;
    }
    if (header.width < 1 || header.height < 1) {
        return Fail(interp, "RAW", "SIZE", "RAW handler: invalid image size %d x %d: must be greater than zero\n",
                    header.width, header.height) == TCL_OK;
    }
    if (!PhotoSizeFits(header.width, header.height) || RawSampleBytes(header) > kMaxBufferBytes) {
        return Fail(interp, "RAW", "SIZE", "RAW handler: image size %d x %d is too large\n", header.width,
                    header.height) == TCL_OK;
    }
    if (!SourceMayHold(src, RawSampleBytes(header))) {
        return ShortDataError(interp, header) == TCL_OK;
    }
    return true;
}

bool RawResolveHeader(Tcl_Interp *interp, const RawOptions &options, Source *src, RawHeader *header)
{
    *header = RawDefaultHeader();
    if (options.useheader) {
        if (!RawReadHeader(interp, src, header)) {
            FormatError(interp, "RAW", "HEADER");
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
    Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT);
    if (out == nullptr) {
        return;
    }
    ReportLines lines(out);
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
    if (!RawResolveHeader(interp, r->options, src, &header) || !RawCheckGeometry(interp, header, src)) {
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

int ShortData(const RawRead &r)
{
    return ShortDataError(r.interp, r.image.header);
}

// Samples of one stored row.
int RowSamples(const RawRead &r)
{
    return r.image.header.width * r.image.header.numChan;
}

// Loads every sample of type T with its statistics; a short stream is an
// error.
template <class T>
int LoadSamples(RawRead &r, Source *src, ChannelStats *stats)
{
    const RawHeader &h = r.image.header;
    if (!r.image.samples.Allocate(RawSampleBytes(h))) {
        return NoMemory(r.interp, h);
    }
    T *samples = r.image.samples.As<T>();
    bool loaded;
    if constexpr (sizeof(T) == 4) {
        loaded = RawLoadFloat(samples, src, h.width, h.height, h.numChan, r.swap, r.options.verbose, stats);
    } else if constexpr (sizeof(T) == 2) {
        loaded = RawLoadShort(samples, src, h.width, h.height, h.numChan, r.swap, r.options.verbose, stats);
    } else {
        loaded = RawLoadByte(samples, src, h.width, h.height, h.numChan, r.options.verbose, stats);
    }
    return loaded ? TCL_OK : ShortData(r);
}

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

// Converts stored rows s0 ... s0 + n - 1, all of the region, into the band
// and puts it: rowOf(s) gives stored row s from its first column,
// convert(samples, pixels) one row of the region.
template <class RowOf, class Convert>
int PutStored(const RawRead &r, RowPutter &put, int s0, int n, RowOf &&rowOf, Convert &&convert)
{
    const int nchan = r.image.header.numChan;
    const int top = r.order.bottomUp ? r.order.ImageRow(s0 + n - 1) : r.order.ImageRow(s0);
    for (int k = 0; k < n; k++) {
        const int s = s0 + k;
        convert(rowOf(s) + ptrdiff_t(r.region.srcX) * nchan, put.Line(r.order.ImageRow(s) - top));
    }
    return put.Put(top, n);
}

// The region's rows of a buffer of every sample, put a band at a time.
template <class T, class Convert>
int PutLoaded(RawRead &r, const T *samples, Convert &&convert)
{
    const RawHeader &h = r.image.header;
    const int rowSamples = RowSamples(r);
    const int band = ChunkUnits(Tcl_WideInt(rowSamples) * int(sizeof(T)));
    RowPutter put;
    if (put.Begin(r.interp, "RAW", r.photo, r.region, r.destX, r.destY, r.width, h.numChan, r.alpha, PutRule(r),
                  band) != TCL_OK) {
        return TCL_ERROR;
    }
    const int first = r.order.First(r.region), last = first + r.region.rows;
    for (int s = first; s < last; s += band) {
        const int n = last - s < band ? last - s : band;
        if (PutStored(r, put, s, n, [&](int row) { return samples + ptrdiff_t(row) * rowSamples; }, convert) !=
            TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// A read of a stream that rereads, in two passes over the samples a chunk of
// rows at a time, with no buffer of the whole image: the first gathers the
// statistics (when they are needed) and finds a short stream before a row is
// put; the second reads the region's rows again, converts and puts them.
template <class T, class Converter, class Prepare>
int ReadTwice(RawRead &r, Source *src, bool needStats, Converter &converter, Prepare &&prepare)
{
    const RawHeader &h = r.image.header;
    const Tcl_WideInt start = SourceOffset(src);
    const int rowSamples = RowSamples(r);
    const Tcl_WideInt rowBytes = Tcl_WideInt(rowSamples) * int(sizeof(T));
    const int chunkRows = ChunkUnits(rowBytes);
    if (start < 0 || !r.image.samples.Allocate(chunkRows * rowBytes)) {
        return NoMemory(r.interp, h);
    }
    unsigned char *chunk = r.image.samples.As<unsigned char>();
    Tcl_WideInt delivered = 0;
    ChannelStats stats = {};
    if (needStats) {
        RawGatherer<T> gather;
        gather.Start(h.numChan);
        auto add = [&](int, int n, unsigned char *rows) {
            gather.Add(reinterpret_cast<T *>(rows), n, rowSamples, r.swap);
            return TCL_OK;
        };
        if (ReadUnits(src, start, rowBytes, 0, h.height, chunk, chunkRows, &delivered, add) != TCL_OK) {
            return ShortData(r);
        }
        gather.Finish(r.options.verbose, &stats);
    } else if (!SourceHoldsUpTo(src, start + RawSampleBytes(h))) {
        // Without a first pass, a file cut since it was opened is still
        // refused before a row is put.
        return ShortData(r);
    }
    // prepare(stats) readies the converter of the stored rows: FromStored
    // brings a chunk's samples into the form its Convert takes.
    if (!prepare(stats)) {
        return NoMemory(r.interp, h);
    }
    RowPutter put;
    if (put.Begin(r.interp, "RAW", r.photo, r.region, r.destX, r.destY, r.width, h.numChan, r.alpha, PutRule(r),
                  chunkRows) != TCL_OK) {
        return TCL_ERROR;
    }
    const int first = r.order.First(r.region);
    const int code = ReadUnits(src, start, rowBytes, first, first + r.region.rows, chunk, chunkRows, &delivered,
                               [&](int s, int n, unsigned char *bytes) {
                                   T *rows = reinterpret_cast<T *>(bytes);
                                   converter.FromStored(rows, ptrdiff_t(n) * rowSamples);
                                   return PutStored(
                                       r, put, s, n, [&](int row) { return rows + ptrdiff_t(row - s) * rowSamples; },
                                       [&](const T *in, unsigned char *out) { converter.Convert(in, out); });
                               });
    return code == TCL_BREAK ? ShortData(r) : code;
}

// The converters of each pixel type, for ReadTwice and the whole load:
// FromStored brings stored samples into what Convert takes.
struct ByteConverter {
    size_t lineBytes;
    void FromStored(unsigned char *, ptrdiff_t) const {}
    void Convert(const unsigned char *in, unsigned char *out) const { std::memcpy(out, in, lineBytes); }
};

struct ShortConverter {
    int cols;
    RawShortRows rows;
    // The tables read the stored words as they stand, in either byte order.
    void FromStored(unsigned short *, ptrdiff_t) const {}
    void Convert(const unsigned short *in, unsigned char *out) const { rows.Convert(cols, in, out); }
};

struct FloatConverter {
    bool swap;
    int cols;
    RawFloatRows rows;
    void FromStored(float *samples, ptrdiff_t count) const
    {
        if (swap) {
            RawSwapSamples(samples, count);
        }
    }
    void Convert(const float *in, unsigned char *out) const { rows.Convert(cols, in, out); }
};

// Short samples through the byte of every stored value of each channel, or
// sample by sample for a region smaller than the tables.
bool PrepareShorts(const RawRead &r, const ChannelStats &stats, bool stored, ShortConverter *c)
{
    RawStretch stretch[4];
    ChannelStretch(r, stats, 65535.0, stretch);
    c->cols = r.region.cols;
    const bool tables = Tcl_WideInt(r.region.cols) * r.region.rows > 65536;
    return c->rows.Prepare(stretch, r.image.header.numChan, r.alpha, r.lookup, stored && r.swap, tables);
}

bool PrepareFloats(const RawRead &r, const ChannelStats &stats, bool stored, FloatConverter *c)
{
    RawStretch stretch[4];
    ChannelStretch(r, stats, 1.0, stretch);
    c->cols = r.region.cols;
    c->swap = stored && r.swap;
    return c->rows.Prepare(stretch, r.image.header.numChan, r.alpha, r.lookup);
}

// A stream read once, as pipes and base64 text are: every sample loaded
// with its statistics, then the region's rows converted and put.
template <class T>
int ReadOnce(RawRead &r, Source *src)
{
    ChannelStats stats;
    if (LoadSamples<T>(r, src, &stats) != TCL_OK) {
        return TCL_ERROR;
    }
    const T *samples = r.image.samples.As<T>();
    if constexpr (sizeof(T) == 4) {
        FloatConverter c;
        if (!PrepareFloats(r, stats, false, &c)) {
            return NoMemory(r.interp, r.image.header);
        }
        return PutLoaded(r, samples, [&](const T *in, unsigned char *out) { c.Convert(in, out); });
    } else if constexpr (sizeof(T) == 2) {
        ShortConverter c;
        if (!PrepareShorts(r, stats, false, &c)) {
            return NoMemory(r.interp, r.image.header);
        }
        return PutLoaded(r, samples, [&](const T *in, unsigned char *out) { c.Convert(in, out); });
    } else {
        const ByteConverter c = {size_t(r.region.cols) * r.image.header.numChan};
        return PutLoaded(r, samples, [&](const T *in, unsigned char *out) { c.Convert(in, out); });
    }
}

int ReadRegion(RawRead &r, Source *src)
{
    const RawHeader &h = r.image.header;
    const bool twice = SourceRereads(src);
    // The first pass only where its statistics are printed or stretched over.
    const bool stats = r.options.verbose || RangeFromStatistics(r.options.nomap, r.options.min, r.options.max);
    switch (h.pixelType) {
    case PIXEL_FLOAT:
        if (twice) {
            FloatConverter c;
            return ReadTwice<float>(r, src, stats, c,
                                    [&](const ChannelStats &stats) { return PrepareFloats(r, stats, true, &c); });
        }
        return ReadOnce<float>(r, src);
    case PIXEL_SHORT:
        if (twice) {
            ShortConverter c;
            auto prepare = [&](const ChannelStats &stats) { return PrepareShorts(r, stats, true, &c); };
            return ReadTwice<unsigned short>(r, src, stats, c, prepare);
        }
        return ReadOnce<unsigned short>(r, src);
    case PIXEL_BYTE:
        break;
    }
    // Byte samples are the pixels already: statistics only to print them.
    if (twice) {
        ByteConverter c = {size_t(r.region.cols) * h.numChan};
        return ReadTwice<unsigned char>(r, src, r.options.verbose, c, [](const ChannelStats &) { return true; });
    }
    return ReadOnce<unsigned char>(r, src);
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
