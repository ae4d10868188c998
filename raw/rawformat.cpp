// The RAW photo format: options, header and recognition, the read pipeline,
// the write and the module's init.
#include "rawinternal.h"

#include <algorithm>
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
                                        "-nodata", "-subsample", "-colors", "-colormode", nullptr};
enum {
    OPT_VERBOSE, OPT_WIDTH, OPT_HEIGHT, OPT_NCHAN, OPT_BYTEORDER, OPT_SCANORDER,
    OPT_PIXELTYPE, OPT_MIN, OPT_MAX, OPT_GAMMA, OPT_USEHEADER, OPT_NOMAP, OPT_NODATA, OPT_SUBSAMPLE, OPT_COLORS, OPT_COLORMODE, OPT_COUNT
};

// The words of the header's and the options' word fields, each in the
// order of its enum (frame/rawformat.h); scan orders list TopDown first.
constexpr const char *kByteOrders[] = {"Intel", "Motorola"};
constexpr const char *kScanOrders[] = {"TopDown", "BottomUp"};
// Later types after the earlier ones, so that a prefix that named one still
// names the same.
constexpr const char *kPixelTypes[] = {"float", "short", "byte", "int16", "uint32", "int32", "double"};
constexpr int kPixelTypeCount = int(sizeof kPixelTypes / sizeof kPixelTypes[0]);

// The seven lines of a RAW header, in the order they stand: the key, and the
// words its value may be (none for a number). The read, the write, the
// report and the messages take them from here.
struct RawField {
    const char *key;
    const char *const *words;
    int count;
};
constexpr const char *kMagicWords[] = {"RAW"};
enum { FIELD_MAGIC, FIELD_WIDTH, FIELD_HEIGHT, FIELD_NUMCHAN, FIELD_BYTEORDER, FIELD_SCANORDER, FIELD_PIXELTYPE };
constexpr RawField kFields[] = {
    {"Magic", kMagicWords, 1},       {"Width", nullptr, 0},          {"Height", nullptr, 0},
    {"NumChan", nullptr, 0},         {"ByteOrder", kByteOrders, 2}, {"ScanOrder", kScanOrders, 2},
    {"PixelType", kPixelTypes, kPixelTypeCount},
};

const char *PixelTypeName(int type)
{
    return type >= 0 && type < kPixelTypeCount ? kPixelTypes[type] : "Unknown";
}

const char *ScanOrderName(int order)
{
    return order == SCAN_TOP_DOWN ? "TopDown" : "BottomUp";
}

// Whether a -nodata value can be a sample of the type: any number for the
// floating-point types, a whole number within the type's range for the
// others.
bool NodataFits(double value, PixelType type)
{
    struct Range {
        double low, high;
    };
    constexpr Range kRanges[] = {{0, 0}, {0, 65535}, {0, 255}, {-32768, 32767}, {0, 4294967295.0},
                                 {-2147483648.0, 2147483647}, {0, 0}};
    if (type == PIXEL_FLOAT || type == PIXEL_DOUBLE) {
        return true;
    }
    const Range r = kRanges[type];
    return value >= r.low && value <= r.high && value == std::trunc(value);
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
    if (value == nullptr && src->Error() == 0) {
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
        RealOption(interp, "-gamma", values[OPT_GAMMA], 1.0, &gamma) != TCL_OK ||
        RealOption(interp, "-nodata", values[OPT_NODATA], 0.0, &o.nodata) != TCL_OK ||
        SubsampleOption(interp, values[OPT_SUBSAMPLE], &o.subsample) != TCL_OK) {
        return TCL_ERROR;
    }
    o.hasNodata = values[OPT_NODATA] != nullptr;
    o.colors = values[OPT_COLORS];
    o.colorMode = values[OPT_COLORMODE];
    o.min = ToSingle(min);
    o.max = ToSingle(max);
    o.gamma = ToSingle(gamma);

    const char *byteOrder = OptionText(values[OPT_BYTEORDER], HostByteOrderName());
    const int order = MatchWord(byteOrder, kByteOrders, 2);
    if (order < 0) {
        AppendText(interp, "Invalid byteorder mode \"", byteOrder, "\": Should be ",
                   ListWords(kByteOrders, 2, ", ").text);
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
        AppendText(interp, "invalid scanline order \"", scanText, "\": should be ", ListWords(kScanOrders, 2, ", ").text);
        return TCL_ERROR;
    }
    o.scanOrder = scanOrder == 0 ? SCAN_TOP_DOWN : SCAN_BOTTOM_UP;
    const char *typeText = OptionText(values[OPT_PIXELTYPE], "byte");
    const int pixelType = MatchWord(typeText, kPixelTypes, kPixelTypeCount);
    if (pixelType < 0) {
        AppendText(interp, "invalid pixel type \"", typeText, "\": should be ",
                   ListWords(kPixelTypes, kPixelTypeCount, ", ").text);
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
    return RawHeader{1, 128, 128, SCAN_TOP_DOWN, ORDER_INTEL, PIXEL_BYTE};
}

bool RawReadHeaderLine(char buffer[100], Source *src, Tcl_Interp *interp)
{
    // 99 characters and the terminator: a longer line fails when its 100th
    // character arrives, so the terminator always stays inside the buffer.
    int stored = 0;
    for (;;) {
        char byte = 0;
        if (src->Read(&byte, 1) != 1) {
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
    if (src->Error() != 0) {
        ReadIoError(interp, "RAW", *src);
        return false;
    }
    const QuotedBytes line = QuoteBytes(buffer, stored);
    AppendText(interp, "RAW handler: Error reading header line (", line.text, ")\n");
    return false;
}

bool RawReadHeader(Tcl_Interp *interp, Source *src, RawHeader *header)
{
    for (int f = FIELD_MAGIC; f <= FIELD_PIXELTYPE; f++) {
        const RawField &field = kFields[f];
        const char *invalid = "Invalid value for header field ";
        if (field.words == nullptr) {
            int value = 0;
            if (!ReadIntField(interp, src, field.key, &value)) {
                return false;
            }
            const bool valid = f == FIELD_NUMCHAN ? ValidChannelCount(value) : value >= 1;
            if (!valid) {
                AppendText(interp, invalid, field.key, ":",
                           f == FIELD_NUMCHAN ? "Must be 1, 3 or 4\n" : "Must be greater than zero\n");
                return false;
            }
            (f == FIELD_WIDTH ? header->width : f == FIELD_HEIGHT ? header->height : header->numChan) = value;
            continue;
        }
        char line[100];
        size_t n = 0;
        const char *v = ReadField(interp, src, line, field.key, &n);
        if (v == nullptr) {
            return false;
        }
        // Words whole and case-sensitive, unlike options.
        int word = 0;
        while (word < field.count && !WordIs(v, n, field.words[word])) {
            word++;
        }
        if (word == field.count) {
            if (f == FIELD_MAGIC) {
                AppendText(interp, invalid, field.key, ":Must be \"RAW\"\n");
            } else {
                AppendText(interp, invalid, field.key, ":Must be ", ListWords(field.words, field.count, ",").text,
                           "\n");
            }
            return false;
        }
        switch (f) {
        case FIELD_BYTEORDER:
            header->byteOrder = word == 0 ? ORDER_INTEL : ORDER_MOTOROLA;
            break;
        case FIELD_SCANORDER:
            header->scanOrder = word == 0 ? SCAN_TOP_DOWN : SCAN_BOTTOM_UP;
            break;
        case FIELD_PIXELTYPE:
            header->pixelType = static_cast<PixelType>(word);
            break;
        default:
            break;
        }
    }
    return true;
}

int RawHeaderText(const RawHeader &header, char text[kRawHeaderTextBytes])
{
    int length = 0;
    for (int f = FIELD_MAGIC; f <= FIELD_PIXELTYPE; f++) {
        char value[16];
        switch (f) {
        case FIELD_WIDTH:
        case FIELD_HEIGHT:
        case FIELD_NUMCHAN:
            std::snprintf(value, sizeof value, "%d",
                          f == FIELD_WIDTH ? header.width : f == FIELD_HEIGHT ? header.height : header.numChan);
            break;
        default:
            // The host's byte order: the samples are written as it holds them.
            std::snprintf(value, sizeof value, "%s",
                          f == FIELD_MAGIC       ? "RAW"
                          : f == FIELD_BYTEORDER ? HostByteOrderName()
                          : f == FIELD_SCANORDER ? ScanOrderName(header.scanOrder)
                                                 : PixelTypeName(header.pixelType));
            break;
        }
        length += std::snprintf(text + length, size_t(kRawHeaderTextBytes - length), "%s=%s\n", kFields[f].key,
                                value);
    }
    return length;
}

bool RawWriteHeader(StreamHandle *handle, const RawHeader *header)
{
    // Checked: a full disk may refuse the header already.
    char text[kRawHeaderTextBytes];
    const int length = RawHeaderText(*header, text);
    return BaseWriteBytes(handle, text, length) == length;
}

bool RawPixelTypeOf(const char *word, PixelType *out)
{
    for (int k = 0; k < kPixelTypeCount; k++) {
        if (std::strcmp(word, kPixelTypes[k]) == 0) {
            *out = static_cast<PixelType>(k);
            return true;
        }
    }
    return false;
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
    if (src != nullptr && !src->MayHold(RawSampleBytes(header))) {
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
            if (src == nullptr || src->Error() == 0) {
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

int RawCommonMatch(Tcl_Interp *interp, Tcl_Obj *format, Source &src, int *widthPtr, int *heightPtr)
{
    RawOptions options;
    if (RawParseOptions(interp, format, &options) != TCL_OK) {
        // Recognised, so that the read reports the option error.
        ReportNoSize(widthPtr, heightPtr);
        return 1;
    }
    RawHeader header;
    if (!RawResolveHeader(interp, options, &src, &header)) {
        // Asked for by name, the stream is this format's to refuse: the read
        // gives the header's own message. Otherwise other formats try it.
        if (format == nullptr) {
            return 0;
        }
        ReportNoSize(widthPtr, heightPtr);
        return 1;
    }
    if (RawCheckGeometry(nullptr, header, &src)) {
        // Read every N-th sample of every N-th row, the image is that much smaller.
        *widthPtr = Subsampled(header.width, options.subsample);
        *heightPtr = Subsampled(header.height, options.subsample);
    } else {
        ReportNoSize(widthPtr, heightPtr);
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

const char *RawPixelTypeName(PixelType type)
{
    return PixelTypeName(type);
}

Tcl_Obj *RawHeaderDict(const RawHeader &header, Tcl_WideInt start)
{
    Tcl_Obj *dict = Tcl_NewDictObj();
    auto put = [dict](const char *key, Tcl_Obj *value) { Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value); };
    put("width", Tcl_NewIntObj(header.width));
    put("height", Tcl_NewIntObj(header.height));
    put("nchan", Tcl_NewIntObj(header.numChan));
    put("pixeltype", Tcl_NewStringObj(PixelTypeName(header.pixelType), -1));
    put("byteorder", Tcl_NewStringObj(kByteOrders[header.byteOrder == ORDER_INTEL ? 0 : 1], -1));
    put("scanorder", Tcl_NewStringObj(ScanOrderName(header.scanOrder), -1));
    put("start", Tcl_NewWideIntObj(start));
    return dict;
}

Tcl_Obj *RawOptionNames()
{
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (const char *const *name = kOptionNames; *name != nullptr; name++) {
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(*name, -1));
    }
    return list;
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

// What a read settles before it decodes a sample: the options, the header,
// the gamma table, and the region it delivers in the order its rows are
// stored.
struct RawReading {
    Tcl_Interp *interp;
    RawOptions options;
    RawHeader header;
    GammaTable table;
    const GammaTable *gammaTable;
    bool alpha;  // the fourth channel of a file with a header
    bool swap;   // the file's byte order is not the host's
    Region region;
    RowOrder order;
    ColourChoice colours;  // -colors: a map of the grey, or a table of the values
};

// Parses the options, resolves the header, checks the geometry (and that
// it is the size the match told) and the gamma, and prints the report; an
// error leaves its message and code.
int PrepareRead(Tcl_Interp *interp, Source &src, const char *fileName, Tcl_Obj *format, const ReadRequest &request,
                bool samples, RawReading *r)
{
    r->interp = interp;
    if (RawParseOptions(interp, format, &r->options) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header is read again: Tk rewound the stream after its match.
    RawHeader &header = r->header;
    if (!RawResolveHeader(interp, r->options, &src, &header) || !RawCheckGeometry(interp, header, &src) ||
        CheckMatchedSize(interp, "RAW", request, Subsampled(header.width, r->options.subsample),
                         Subsampled(header.height, r->options.subsample)) != TCL_OK) {
        return TCL_ERROR;
    }
    if (r->options.hasNodata && !NodataFits(r->options.nodata, header.pixelType)) {
        return Fail(interp, "RAW", "OPTION", "RAW handler: the void value %.17g of -nodata is no %s sample\n",
                    r->options.nodata, PixelTypeName(header.pixelType));
    }
    // Samples take no colours, but their options are refused as a read
    // refuses them.
    ColourChoice unused;
    if (PrepareColours(interp, "RAW", r->options.colors, r->options.colorMode, samples ? &unused : &r->colours) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    if (r->colours.Active() && header.numChan != 1) {
        return Fail(interp, "RAW", "COLORS",
                    "RAW handler: -colors colours single-channel images, not images of %d channels\n",
                    header.numChan);
    }
    // A table colours the samples' own values: no gamma there.
    const bool mapped = !samples && header.pixelType != PIXEL_BYTE && !r->colours.tabled;
    if (PrepareGamma(interp, "RAW", r->options.gamma, mapped, r->options.verbose, &r->table, &r->gammaTable) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    if (r->options.verbose) {
        RawReport(r->options, header, fileName, "Reading image:");
    }
    // Headerless dumps are often padded to four samples: their fourth is
    // ignored.
    r->alpha = r->options.useheader && header.numChan == 4;
    r->swap = (header.byteOrder == ORDER_INTEL) != HostIsLittleEndian();
    r->order = RowOrder{header.height, header.scanOrder != SCAN_TOP_DOWN};
    return TCL_OK;
}

int NoMemory(Tcl_Interp *interp, const RawHeader &header)
{
    return Fail(interp, "RAW", "MEMORY", "RAW handler: not enough memory for the %d x %d image\n", header.width,
                header.height);
}

// The failure of a read that came up short: the data ended, or reading it
// failed.
int ShortData(const RawReading &r, const Source &src)
{
    const RawHeader &h = r.header;
    return ShortReadError(r.interp, "RAW", src, kShortData, ClaimedBytes(h).text, h.width, h.height);
}

// The void value in the file's own type, where -nodata gives one that a
// sample of the type can be.
template <class T>
bool VoidValue(const RawOptions &o, T *out)
{
    if (!o.hasNodata) {
        return false;
    }
    if constexpr (std::is_floating_point_v<T>) {
        *out = static_cast<T>(std::is_same_v<T, float> ? double(ToSingle(o.nodata)) : o.nodata);
        return true;
    } else {
        const double low = double(std::numeric_limits<T>::lowest()), high = double(std::numeric_limits<T>::max());
        if (!(o.nodata >= low && o.nodata <= high) || o.nodata != std::trunc(o.nodata)) {
            return false;
        }
        *out = static_cast<T>(o.nodata);
        return true;
    }
}

// Voids show black: the pixels' values of the samples equal to the void
// value (alpha aside).
template <class T>
void BlackVoids(const T *in, int pixels, int nchan, bool alpha, T nodata, unsigned char *out)
{
    const int colours = alpha ? 3 : nchan;
    for (ptrdiff_t k = 0; k < ptrdiff_t(pixels) * nchan; k += nchan) {
        for (int c = 0; c < colours; c++) {
            out[k + c] = in[k + c] == nodata ? 0 : out[k + c];
        }
    }
}

// The converters of each pixel type: Convert turns `pixels` pixels of the
// region, as the stream holds them (`stored`) or in host order, into what
// the sink takes; it may bring them into host order in place first.
struct ByteConverter {
    int nchan;
    bool voids, alpha;
    unsigned char nodata;
    void Convert(int pixels, unsigned char *in, unsigned char *out) const
    {
        std::memcpy(out, in, size_t(pixels) * nchan);
        if (voids) {
            BlackVoids(in, pixels, nchan, alpha, nodata, out);
        }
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
    bool voids, alpha;
    float nodata;
    RawFloatRows rows;
    void Convert(int pixels, float *in, unsigned char *out) const
    {
        if (swap) {
            RawSwapSamples(in, ptrdiff_t(pixels) * nchan);
        }
        rows.Convert(pixels, in, out);
        if (voids) {
            BlackVoids(in, pixels, nchan, alpha, nodata, out);
        }
    }
};

// A sample of the other types as single precision, as a float file holding
// the same values would hold it.
template <class T>
inline float AsSingle(T v)
{
    return ToSingle(static_cast<double>(v));
}

// Signed 16-bit samples: the byte of every stored word of each channel, as
// the float path maps the word's value, or sample by sample for a region
// smaller than the tables.
struct Int16Converter {
    int nchan;
    bool swap, alpha, voids, tables;
    int16_t nodata;
    const GammaTable *gammaTable;
    RawStretch stretch[4];
    ByteTable channel[4];
    unsigned char ByteOf(int c, unsigned short word) const
    {
        const unsigned short host = swap ? static_cast<unsigned short>((word >> 8) | (word << 8)) : word;
        int16_t v;
        std::memcpy(&v, &host, 2);
        if (alpha && c == 3) {
            return RawAlphaByte(AsSingle(v));
        }
        return voids && v == nodata ? 0 : RawFloatByte(RawStretchFloat(AsSingle(v), stretch[c]), gammaTable);
    }
    void Convert(int pixels, int16_t *in, unsigned char *out) const
    {
        const auto *words = reinterpret_cast<const unsigned short *>(in);
        const ptrdiff_t count = ptrdiff_t(pixels) * nchan;
        for (ptrdiff_t k = 0; k < count; k += nchan) {
            for (int c = 0; c < nchan; c++) {
                out[k + c] = tables ? channel[c].Bytes()[words[k + c]] : ByteOf(c, words[k + c]);
            }
        }
    }
};

// 32-bit integer and double samples: converted to single precision a piece
// at a time, then mapped as float samples.
template <class T>
struct WideConverter {
    bool swap;
    int nchan;
    bool voids, alpha;
    T nodata;
    RawFloatRows rows;
    void Convert(int pixels, T *in, unsigned char *out) const
    {
        if (swap) {
            RawSwapSamples(in, ptrdiff_t(pixels) * nchan);
        }
        constexpr int kScratch = 3072;  // a multiple of 1, 3 and 4 channels
        float single[kScratch];
        const int step = kScratch / nchan;
        for (int done = 0; done < pixels; done += step) {
            const int m = pixels - done < step ? pixels - done : step;
            const T *from = in + ptrdiff_t(done) * nchan;
            for (int k = 0; k < m * nchan; k++) {
                single[k] = AsSingle(from[k]);
            }
            rows.Convert(m, single, out + ptrdiff_t(done) * nchan);
            if (voids) {
                BlackVoids(from, m, nchan, alpha, nodata, out + ptrdiff_t(done) * nchan);
            }
        }
    }
};

// The samples themselves, in host order.
template <class T>
struct SampleCopy {
    bool swap;
    int nchan;
    void Convert(int pixels, T *in, unsigned char *out) const
    {
        const ptrdiff_t count = ptrdiff_t(pixels) * nchan;
        if (swap) {
            RawSwapSamples(in, count);
        }
        std::memcpy(out, in, size_t(count) * sizeof(T));
    }
};

// Whether a converter's Convert leaves the stored bytes as they are: whole
// rows in stored order can then be read straight into the sink's band.
template <class C>
bool CopiesBytes(const C &)
{
    return false;
}
bool CopiesBytes(const ByteConverter &c)
{
    return !c.voids;
}
template <class T>
bool CopiesBytes(const SampleCopy<T> &c)
{
    return !c.swap;
}

// The index of an 8- or 16-bit sample in a table of colours by stored
// word: a byte its value, two bytes their bits as they lie in memory.
template <class T>
unsigned short WordOfSample(T v)
{
    if constexpr (sizeof(T) == 1) {
        return static_cast<unsigned char>(v);
    } else {
        unsigned short w;
        std::memcpy(&w, &v, sizeof w);
        return w;
    }
}
template <class T>
T SampleOfWord(unsigned short w)
{
    if constexpr (sizeof(T) == 1) {
        return static_cast<T>(w);
    } else {
        T v;
        std::memcpy(&v, &w, sizeof v);
        return v;
    }
}

// The colours of a single channel (-colors): a built-in map of the grey the
// inner converter gives, voids black; or a table of the samples' own values,
// voids its void colour; RGB, or RGBA where the table gives alpha. 8- and
// 16-bit samples through the colour of every stored word.
template <class T, class Inner>
struct ColourStage {
    Inner grey;
    const ColourChoice *colours;
    int channels;
    bool swap;  // the samples come in the other byte order
    bool voids;
    T nodata;
    bool byWord;
    ColourWords words;

    // A sample in host order, and whether it is a void.
    T Host(T v) const
    {
        if (swap) {
            RawSwapSamples(&v, 1);
        }
        return v;
    }
    bool IsVoid(T v) const
    {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) {
                return true;
            }
        }
        return voids && v == nodata;
    }
    Rgba Colour(T stored, unsigned char g) const
    {
        const T v = Host(stored);
        if (colours->tabled) {
            return IsVoid(v) ? colours->table.VoidColour() : colours->table.Colour(double(v), colours->mode);
        }
        return IsVoid(v) ? Rgba{0, 0, 0, 255} : MapColour(*colours->map, g);
    }
    void Put(Rgba c, unsigned char *out) const
    {
        out[0] = c.r, out[1] = c.g, out[2] = c.b;
        if (channels == 4) {
            out[3] = c.a;
        }
    }
    void Convert(int pixels, T *in, unsigned char *out) const
    {
        if constexpr (sizeof(T) <= 2) {
            if (byWord) {
                for (int k = 0; k < pixels; k++) {
                    Put(words.Of(WordOfSample(in[k])), out + ptrdiff_t(k) * channels);
                }
                return;
            }
        }
        constexpr int kPiece = 1024;
        T piece[kPiece];
        unsigned char greys[kPiece];
        for (int done = 0; done < pixels; done += kPiece) {
            const int m = pixels - done < kPiece ? pixels - done : kPiece;
            // Kept as stored: the grey's conversion may bring them into host
            // order in place.
            std::memcpy(piece, in + done, size_t(m) * sizeof(T));
            if (!colours->tabled) {
                grey.Convert(m, in + done, greys);
            }
            for (int k = 0; k < m; k++) {
                Put(Colour(piece[k], greys[k]), out + ptrdiff_t(done + k) * channels);
            }
        }
    }
};

// The stretch of every channel but alpha, between the chosen range.
void ChannelStretch(const RawReading &r, const ChannelStats &stats, double numerator, RawStretch *stretch)
{
    const int nchan = r.header.numChan;
    float min[4], max[4];
    ChooseRange(r.options.nomap, r.options.min, r.options.max, nchan, stats.min, stats.max, min, max);
    for (int c = 0; c < nchan; c++) {
        stretch[c] = RawStretchOf(numerator, min[c], max[c]);
    }
}

// Readies a converter over the statistics; false when a table could not be
// had.
bool PrepareConverter(const RawReading &r, const ChannelStats &, bool, ByteConverter *c)
{
    c->nchan = r.header.numChan;
    c->alpha = r.alpha;
    c->voids = VoidValue(r.options, &c->nodata);
    return true;
}

// Short samples through the byte of every stored value of each channel, or
// sample by sample for a region smaller than the tables.
bool PrepareConverter(const RawReading &r, const ChannelStats &stats, bool stored, ShortConverter *c)
{
    RawStretch stretch[4];
    ChannelStretch(r, stats, 65535.0, stretch);
    const bool tables = Tcl_WideInt(r.region.cols) * r.region.rows > kTableCutoff;
    unsigned short nodata = 0;
    const bool voids = VoidValue(r.options, &nodata);
    return c->rows.Prepare(stretch, r.header.numChan, r.alpha, r.gammaTable, stored && r.swap, tables,
                           voids ? &nodata : nullptr);
}

bool PrepareConverter(const RawReading &r, const ChannelStats &stats, bool stored, FloatConverter *c)
{
    RawStretch stretch[4];
    ChannelStretch(r, stats, 1.0, stretch);
    c->swap = stored && r.swap;
    c->nchan = r.header.numChan;
    c->alpha = r.alpha;
    c->voids = VoidValue(r.options, &c->nodata);
    return c->rows.Prepare(stretch, r.header.numChan, r.alpha, r.gammaTable);
}

bool PrepareConverter(const RawReading &r, const ChannelStats &stats, bool stored, Int16Converter *c)
{
    ChannelStretch(r, stats, 1.0, c->stretch);
    c->nchan = r.header.numChan;
    c->swap = stored && r.swap;
    c->alpha = r.alpha;
    c->voids = VoidValue(r.options, &c->nodata);
    c->gammaTable = r.gammaTable;
    c->tables = Tcl_WideInt(r.region.cols) * r.region.rows > kTableCutoff;
    for (int k = 0; c->tables && k < c->nchan; k++) {
        if (!c->channel[k].Fill([&](unsigned short word) { return c->ByteOf(k, word); })) {
            return false;
        }
    }
    return true;
}

template <class T>
bool PrepareConverter(const RawReading &r, const ChannelStats &stats, bool stored, WideConverter<T> *c)
{
    RawStretch stretch[4];
    ChannelStretch(r, stats, 1.0, stretch);
    c->swap = stored && r.swap;
    c->nchan = r.header.numChan;
    c->alpha = r.alpha;
    c->voids = VoidValue(r.options, &c->nodata);
    return c->rows.Prepare(stretch, r.header.numChan, r.alpha, r.gammaTable);
}

// Colours: the table's percentages against the stretch's range (the
// options', else the data's), and the colour of every stored word for 8-
// and 16-bit samples over a region larger than such a table.
template <class T, class Inner>
bool PrepareConverter(RawReading &r, const ChannelStats &stats, bool stored, ColourStage<T, Inner> *c)
{
    if (!r.colours.tabled && !PrepareConverter(r, stats, stored, &c->grey)) {
        return false;
    }
    if (r.colours.tabled) {
        const bool own = RangeFromStatistics(false, r.options.min, r.options.max);
        r.colours.table.Resolve(own ? stats.min[0] : r.options.min, own ? stats.max[0] : r.options.max);
    }
    c->colours = &r.colours;
    c->channels = r.colours.Channels();
    c->swap = stored && r.swap;
    c->voids = VoidValue(r.options, &c->nodata);
    c->byWord = sizeof(T) <= 2 && Tcl_WideInt(r.region.cols) * r.region.rows > kTableCutoff;
    if constexpr (sizeof(T) <= 2) {
        if (!c->byWord) {
            return true;
        }
        // Every stored word (a byte's first 256), and its grey, at once.
        const int count = sizeof(T) == 1 ? 256 : 65536;
        TclBuffer words, greys;
        if (!words.Allocate(count * Tcl_WideInt(sizeof(T))) || !greys.Allocate(count)) {
            return false;
        }
        for (int w = 0; w < count; w++) {
            words.As<T>()[w] = SampleOfWord<T>(static_cast<unsigned short>(w));
        }
        if (!r.colours.tabled) {
            TclBuffer copy;
            if (!copy.Allocate(count * Tcl_WideInt(sizeof(T)))) {
                return false;
            }
            std::memcpy(copy.As<T>(), words.As<T>(), size_t(count) * sizeof(T));
            c->grey.Convert(count, copy.As<T>(), greys.As<unsigned char>());
        }
        return c->words.FillWith([&](unsigned short w) {
            return c->Colour(words.As<T>()[w], r.colours.tabled ? 0 : greys.As<unsigned char>()[w]);
        }, count);
    }
    return true;
}

template <class T>
bool PrepareConverter(const RawReading &r, const ChannelStats &, bool stored, SampleCopy<T> *c)
{
    c->swap = stored && r.swap;
    c->nchan = r.header.numChan;
    return true;
}

// Reads the taken pixels x0 ... x0 + count - 1 (columns of the image as
// read, every N-th of the stored row) of stored row s, a piece at a time,
// each piece's pixels one after another in `chunk` (room for chunkPixels
// stored pixels): piece(first, m, bytes) for each piece of m pixels from
// column x0 + first on. TCL_OK, TCL_BREAK where the source came up short, or
// the piece's error.
template <class Piece>
int ReadTaken(Source &src, Tcl_WideInt rowStart, int pixelBytes, int step, int x0, int count, unsigned char *chunk,
              int chunkPixels, Piece &&piece)
{
    // Taken pixels whose span of stored pixels fits a chunk.
    const int per = (chunkPixels - 1) / step + 1;
    for (int x = x0; x < x0 + count; x += per) {
        const int m = x0 + count - x < per ? x0 + count - x : per;
        const int want = ((m - 1) * step + 1) * pixelBytes;
        if (src.ReadAt(rowStart + Tcl_WideInt(x) * step * pixelBytes, chunk, want) != want) {
            return TCL_BREAK;
        }
        // Packed: the stored pixels between the taken ones dropped.
        for (int k = 1; step > 1 && k < m; k++) {
            std::memcpy(chunk + ptrdiff_t(k) * pixelBytes, chunk + ptrdiff_t(k) * step * pixelBytes, size_t(pixelBytes));
        }
        const int code = piece(x - x0, m, chunk);
        if (code != TCL_OK) {
            return code;
        }
    }
    return TCL_OK;
}

// Decodes the region of samples of type T into the sink through Converter.
// The region is of the image as read: every N-th sample of every N-th row
// (-subsample), from the top-left sample as the photo shows it. The passes
// (frame/pipeline.h) read the stream: the first gathers each channel's
// statistics of the samples taken (where they are printed or stretched
// over), and from a stream read once keeps the region's samples in host
// order; the second converts the region's rows a band at a time, read again
// from a stream that rereads: without subsampling whole rows a chunk at a
// time where a row fits a chunk, else pieces of the region's part of each
// row (a file may be far wider than any buffer).
template <class T, class Converter>
int Decode(RawReading &r, Source &src, bool scan, Sink &sink)
{
    const RawHeader &h = r.header;
    const Region &g = r.region;
    const int nchan = h.numChan;
    const int step = r.options.subsample;
    const bool again = src.Rereads();
    const int pixelBytes = nchan * int(sizeof(T));
    const Tcl_WideInt rowBytes = Tcl_WideInt(h.width) * pixelBytes;
    const int chunkRows = step == 1 && rowBytes <= kChunkBytes ? ChunkUnits(rowBytes) : 0;
    const int chunkPixels = ChunkUnits(pixelBytes);
    const UnitStream stream = {src.Offset(), pixelBytes, Tcl_WideInt(h.width) * h.height, chunkPixels};
    const int takenWidth = Subsampled(h.width, step), takenHeight = Subsampled(h.height, step);
    // The stored row of row v of the image as read.
    auto storedRow = [&](int v) { return r.order.ImageRow(v * step); };
    auto rowStart = [&](int s) { return stream.start + s * rowBytes; };

    // A stream read once: the region's samples, its rows top down, as they
    // arrive; a stream read again: a chunk of stored rows or pixels.
    const Tcl_WideInt regionRow = Tcl_WideInt(g.cols) * pixelBytes;
    TclBuffer kept, rows, taken;
    if (!again ? regionRow * g.rows > kMaxBufferBytes || !kept.Allocate(regionRow * g.rows)
               : !rows.Allocate(chunkRows > 0 ? chunkRows * rowBytes : Tcl_WideInt(chunkPixels) * pixelBytes)) {
        return NoMemory(r.interp, h);
    }
    if (step > 1 && !again && !taken.Allocate(Tcl_WideInt(chunkPixels) * pixelBytes)) {
        return NoMemory(r.interp, h);
    }
    RawGatherer<T> gather;
    T nodata = T();
    gather.Start(nchan, VoidValue(r.options, &nodata) ? &nodata : nullptr);
    bool gathered = false;
    // A run of stored pixels in stream order: its taken pixels gathered, and
    // kept where they lie in the region.
    auto visit = [&](Tcl_WideInt p, int n, unsigned char *bytes) {
        gathered = true;
        if (step == 1) {
            gather.Add(reinterpret_cast<T *>(bytes), 1, n * nchan, r.swap);
        }
        for (Tcl_WideInt s = p / h.width; s <= (p + n - 1) / h.width; s++) {
            const int y = r.order.ImageRow(static_cast<int>(s));
            if (y % step != 0) {
                continue;
            }
            const int v = y / step;
            // The run's part of this row, and its first taken column.
            const Tcl_WideInt lo = std::max(p, s * h.width), hi = std::min(p + n, (s + 1) * h.width);
            Tcl_WideInt x = (lo - s * h.width + step - 1) / step * step;
            if (step > 1) {
                // The taken pixels of the part, one after another.
                int m = 0;
                unsigned char *packed = taken.As<unsigned char>();
                for (Tcl_WideInt at = s * h.width + x; at < hi; at += step, m++) {
                    std::memcpy(packed + ptrdiff_t(m) * pixelBytes, bytes + (at - p) * pixelBytes, size_t(pixelBytes));
                }
                gather.Add(reinterpret_cast<T *>(packed), 1, m * nchan, r.swap);
                if (!again && v >= g.srcY && v < g.srcY + g.rows) {
                    const int first = static_cast<int>(x / step);
                    for (int k = 0; k < m; k++) {
                        const int col = first + k;
                        if (col >= g.srcX && col < g.srcX + g.cols) {
                            std::memcpy(kept.As<unsigned char>() + (v - g.srcY) * regionRow +
                                            Tcl_WideInt(col - g.srcX) * pixelBytes,
                                        packed + ptrdiff_t(k) * pixelBytes, size_t(pixelBytes));
                        }
                    }
                }
                continue;
            }
            if (!again && v >= g.srcY && v < g.srcY + g.rows) {
                const Tcl_WideInt from = std::max(lo, s * h.width + g.srcX);
                const Tcl_WideInt to = std::min(hi, s * h.width + g.srcX + g.cols);
                if (to > from) {
                    std::memcpy(kept.As<unsigned char>() + (v - g.srcY) * regionRow +
                                    (from - s * h.width - g.srcX) * pixelBytes,
                                bytes + (from - p) * pixelBytes, size_t(to - from) * pixelBytes);
                }
            }
        }
        return TCL_OK;
    };
    // With subsampling, a stream read again gathers only the rows taken.
    auto scanTaken = [&](Tcl_Interp *, const char *) {
        unsigned char *chunk = rows.As<unsigned char>();
        for (int v = 0; v < takenHeight; v++) {
            const int code = ReadTaken(src, rowStart(storedRow(v)), pixelBytes, step, 0, takenWidth, chunk, chunkPixels,
                                       [&](int, int m, unsigned char *bytes) {
                                           gather.Add(reinterpret_cast<T *>(bytes), 1, m * nchan, r.swap);
                                           return TCL_OK;
                                       });
            if (code != TCL_OK) {
                return code;
            }
        }
        gathered = true;
        return TCL_OK;
    };
    Converter converter;
    auto prepare = [&] {
        ChannelStats stats = {};
        if (gathered) {
            gather.Finish(r.options.verbose, &stats);
            double lows[4], highs[4];
            for (int c = 0; c < nchan; c++) {
                // Floating-point statistics as the stretch takes them.
                lows[c] = std::is_floating_point_v<T> ? double(stats.min[c]) : double(gather.lo[c]);
                highs[c] = std::is_floating_point_v<T> ? double(stats.max[c]) : double(gather.hi[c]);
                if (gather.lo[c] > gather.hi[c]) {
                    lows[c] = 1.0, highs[c] = 0.0;
                }
            }
            sink.Statistics(nchan, lows, highs, !std::is_floating_point_v<T>);
        }
        return PrepareConverter(r, stats, again, &converter) ? TCL_OK : NoMemory(r.interp, h);
    };
    const bool samples = sink.TakesSamples();
    // Pixels of the samples' channels, or colours of a single one.
    const bool coloured = !samples && r.colours.Active();
    const int channels = coloured ? r.colours.Channels() : nchan;
    const SinkLayout layout = {g.cols, g.rows, channels, samples ? int(sizeof(T)) : 1,
                               coloured ? channels == 4 : r.alpha && !samples};
    const ptrdiff_t pitch = layout.Pitch();
    const ptrdiff_t outPixel = ptrdiff_t(channels) * layout.valueBytes;
    const int band = again && chunkRows > 0 ? chunkRows : ChunkUnits(pitch);
    // Fills region rows top ... top + n - 1.
    auto fill = [&](int top, int n, unsigned char *out) {
        if (!again) {
            for (int k = 0; k < n; k++) {
                converter.Convert(g.cols, reinterpret_cast<T *>(kept.As<unsigned char>() + (top + k) * regionRow),
                                  out + k * pitch);
            }
            return TCL_OK;
        }
        unsigned char *chunk = rows.As<unsigned char>();
        if (chunkRows > 0) {
            // Stored rows s0 ... s0 + n - 1, in one read: into the band where
            // they are its rows as they stand.
            const int s0 = r.order.First(Region{g.srcX, g.srcY + top, g.cols, n});
            const int want = static_cast<int>(n * rowBytes);
            const bool straight = CopiesBytes(converter) && !r.order.bottomUp && pitch == rowBytes;
            if (src.ReadAt(rowStart(s0), straight ? out : chunk, want) != want) {
                return TCL_BREAK;
            }
            if (straight) {
                return TCL_OK;
            }
            for (int s = s0; s < s0 + n; s++) {
                T *in = reinterpret_cast<T *>(chunk + (s - s0) * rowBytes) + ptrdiff_t(g.srcX) * nchan;
                converter.Convert(g.cols, in, out + (r.order.ImageRow(s) - g.srcY - top) * pitch);
            }
            return TCL_OK;
        }
        for (int k = 0; k < n; k++) {
            unsigned char *line = out + k * pitch;
            const int code = ReadTaken(src, rowStart(storedRow(g.srcY + top + k)), pixelBytes, step, g.srcX, g.cols,
                                       chunk, chunkPixels, [&](int first, int m, unsigned char *bytes) {
                                           converter.Convert(m, reinterpret_cast<T *>(bytes), line + first * outPixel);
                                           return TCL_OK;
                                       });
            if (code != TCL_OK) {
                return code;
            }
        }
        return TCL_OK;
    };
    Tcl_WideInt reached = -1;
    const Tcl_WideInt end = stream.start + stream.units * stream.unitBytes;
    if (step > 1 && again) {
        return RunPasses(r.interp, "RAW", src, scan, end, scanTaken, prepare, sink, layout, band, fill,
                         [&] { return ShortData(r, src); });
    }
    return RunPasses(r.interp, "RAW", src, scan, end, ScanUnits(src, stream, &reached, visit), prepare, sink, layout,
                     band, fill, [&] { return ShortData(r, src); });
}

// The region through the converter of its pixel type and sink: the samples
// themselves, or 8-bit pixels. The statistics are gathered where they are
// printed or stretched over; byte samples are the pixels already, their
// statistics only printed.
template <class T, class Converter>
int DecodeAs(RawReading &r, Source &src, Sink &sink)
{
    const bool verbose = r.options.verbose;
    if (sink.TakesSamples()) {
        return Decode<T, SampleCopy<T>>(r, src, verbose || sink.WantsStatistics(), sink);
    }
    const bool stretched = !std::is_same_v<T, unsigned char> &&
                           RangeFromStatistics(r.options.nomap, r.options.min, r.options.max);
    if (r.colours.tabled) {
        // A table's percentages are of the data's range where no option gives one.
        const bool ranged = r.colours.table.HasPercentages() && RangeFromStatistics(false, r.options.min, r.options.max);
        return Decode<T, ColourStage<T, Converter>>(r, src, verbose || ranged, sink);
    }
    if (r.colours.Active()) {
        return Decode<T, ColourStage<T, Converter>>(r, src, verbose || stretched, sink);
    }
    return Decode<T, Converter>(r, src, verbose || stretched, sink);
}

int DecodeRegion(RawReading &r, Source &src, Sink &sink)
{
    switch (r.header.pixelType) {
    case PIXEL_FLOAT:
        return DecodeAs<float, FloatConverter>(r, src, sink);
    case PIXEL_SHORT:
        return DecodeAs<unsigned short, ShortConverter>(r, src, sink);
    case PIXEL_INT16:
        return DecodeAs<int16_t, Int16Converter>(r, src, sink);
    case PIXEL_UINT32:
        return DecodeAs<uint32_t, WideConverter<uint32_t>>(r, src, sink);
    case PIXEL_INT32:
        return DecodeAs<int32_t, WideConverter<int32_t>>(r, src, sink);
    case PIXEL_DOUBLE:
        return DecodeAs<double, WideConverter<double>>(r, src, sink);
    case PIXEL_BYTE:
        break;
    }
    return DecodeAs<unsigned char, ByteConverter>(r, src, sink);
}

}  // namespace

int RawCommonRead(Tcl_Interp *interp, Source &src, const char *fileName, Tcl_Obj *format, const ReadRequest &request,
                  Sink &sink, Tcl_Obj *metadataOut)
{
    RawReading r;
    const Tcl_WideInt start = src.Offset();
    if (PrepareRead(interp, src, fileName, format, request, sink.TakesSamples(), &r) != TCL_OK) {
        return TCL_ERROR;
    }
    const RawHeader &h = r.header;
    if (metadataOut != nullptr) {
        Tcl_DictObjPut(nullptr, metadataOut, Tcl_NewStringObj("RAW", -1), RawHeaderDict(h, src.Offset() - start));
    }
    // The image as read: every N-th sample of every N-th row.
    r.region = ClipRegion(Subsampled(h.width, r.options.subsample), Subsampled(h.height, r.options.subsample),
                          request.srcX, request.srcY, request.width, request.height);
    if (!sink.TakesRows()) {
        // Statistics only: a pass over the samples, no region.
        r.region = Region{0, 0, 0, 0};
        return DecodeRegion(r, src, sink);
    }
    if (r.region.Empty()) {
        return TCL_OK;
    }
    // A file may be larger than any photo: what is put must fit one.
    if (!sink.TakesSamples() && !PhotoSizeFits(r.region.cols, r.region.rows)) {
        return Fail(interp, "RAW", "SIZE", "RAW handler: image size %d x %d is too large\n", r.region.cols,
                    r.region.rows);
    }
    return DecodeRegion(r, src, sink);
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
    image.header = RawHeader{nchan, block->width, block->height, options.scanOrder, ORDER_INTEL, PIXEL_BYTE};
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
    if (InitFormat<RawCores>(interp, "raw", "quill::raw") != TCL_OK) {
        return TCL_ERROR;
    }
    return RawCreateCommands(interp);
}

extern "C" int Quillraw_SafeInit(Tcl_Interp *interp)
{
    return Quillraw_Init(interp);
}
