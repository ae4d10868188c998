// The RAW photo format.
#include "rawformat.h"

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

Tcl_WideInt SampleBytes(const RawHeader &header)
{
    return Tcl_WideInt(header.width) * header.height * header.numChan * RawSampleSize(header.pixelType);
}

void AppendShortData(Tcl_Interp *interp, const RawHeader &header)
{
    AppendFormatted(interp, "RAW handler: the data ends before the %lld bytes of samples of the %d x %d image\n",
                    static_cast<long long>(SampleBytes(header)), header.width, header.height);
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

// The leading decimal integer of a value, saturated to int; false when the
// value does not start with one.
bool HeaderInt(const char *value, int *out)
{
    const char *digits = value + (*value == '+' || *value == '-');
    if (*digits < '0' || *digits > '9') {
        return false;
    }
    // Saturated to int: a huge Width then fails as too large.
    const long long n = std::strtoll(value, nullptr, 10);
    *out = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
    return true;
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
        Tcl_AppendResult(interp, "Unable to parse header field ", key, "\n", nullptr);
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
    if (!HeaderInt(value, out)) {
        Tcl_AppendResult(interp, "Unable to parse header field ", key, "\n", nullptr);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Loading

template <class T> T SwapBytes(T value);
template <> unsigned char SwapBytes(unsigned char value)
{
    return value;
}
template <> unsigned short SwapBytes(unsigned short value)
{
    return static_cast<unsigned short>((value >> 8) | (value << 8));
}
template <> float SwapBytes(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits = __builtin_bswap32(bits);
    std::memcpy(&value, &bits, 4);
    return value;
}

void PrintStat(float value, float)
{
    PrintStdout(" %f", static_cast<double>(value));
}
void PrintStat(float value, unsigned short)
{
    PrintStdout(" %d", static_cast<int>(static_cast<unsigned short>(value)));
}
void PrintStat(float value, unsigned char)
{
    PrintStdout(" %d", static_cast<int>(static_cast<unsigned char>(value)));
}

// Whether a sample takes part in the statistics: every whole number, and
// every float but NaN and the infinities (one infinite sample would make the
// stretch of its channel black).
template <class T> bool Counts(T)
{
    return true;
}
template <> bool Counts(float v)
{
    return v - v == 0.0f;
}

// Folds one row of N-channel pixels into the running per-channel extremes.
// The extremes are kept per lane over 16 pixels at a time, so that every
// lane belongs to one channel and the inner loop vectorises; the lanes are
// folded into the channels at the end. A NaN sample fails both comparisons
// and changes nothing.
template <int N, class T>
void GatherPixels(const T *row, int count, T *lo, T *hi)
{
    constexpr int kLanes = 16 * N;
    T l[kLanes], h[kLanes];
    for (int k = 0; k < kLanes; k++) {
        l[k] = lo[k % N];
        h[k] = hi[k % N];
    }
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (int k = 0; k < kLanes; k++) {
            T v = row[i + k];
            l[k] = Counts(v) && v < l[k] ? v : l[k];
            h[k] = Counts(v) && v > h[k] ? v : h[k];
        }
    }
    for (int k = 0; i + k < count; k++) {
        T v = row[i + k];
        l[k] = Counts(v) && v < l[k] ? v : l[k];
        h[k] = Counts(v) && v > h[k] ? v : h[k];
    }
    for (int k = 0; k < kLanes; k++) {
        lo[k % N] = l[k] < lo[k % N] ? l[k] : lo[k % N];
        hi[k % N] = h[k] > hi[k % N] ? h[k] : hi[k % N];
    }
}

template <class T>
void GatherRow(const T *row, int count, int nchan, T *lo, T *hi)
{
    switch (nchan) {
    case 1:
        GatherPixels<1>(row, count, lo, hi);
        break;
    case 3:
        GatherPixels<3>(row, count, lo, hi);
        break;
    case 4:
        GatherPixels<4>(row, count, lo, hi);
        break;
    default:
        // Other counts never get past the geometry check; kept correct all
        // the same, channel by channel.
        for (int c = 0; c < nchan && c < 4; c++) {
            for (int i = c; i < count; i += nchan) {
                lo[c] = Counts(row[i]) && row[i] < lo[c] ? row[i] : lo[c];
                hi[c] = Counts(row[i]) && row[i] > hi[c] ? row[i] : hi[c];
            }
        }
        break;
    }
}

// Starting extremes: 1e30 and -1e30 for floats (kept by a channel of NaN
// only); for whole numbers the type's own limits, which the first sample
// replaces, so that the statistics are gathered in the sample type.
template <class T> T FirstLow()
{
    return std::numeric_limits<T>::max();
}
template <> float FirstLow<float>()
{
    return 1e30f;
}
template <class T> T FirstHigh()
{
    return std::numeric_limits<T>::lowest();
}
template <> float FirstHigh<float>()
{
    return -1e30f;
}

// Reads the rows straight into the buffer, brings them into host order and
// gathers the channel statistics.
template <class T>
bool RawLoad(T *buffer, Source *src, int width, int height, int nchan, bool swap, bool verbose,
             ChannelStats *stats)
{
    T lo[4], hi[4];
    for (int c = 0; c < nchan; c++) {
        lo[c] = FirstLow<T>();
        hi[c] = FirstHigh<T>();
    }
    const int rowSamples = width * nchan;
    const int rowBytes = rowSamples * static_cast<int>(sizeof(T));
    for (int r = 0; r < height; r++) {
        T *row = buffer + static_cast<ptrdiff_t>(r) * rowSamples;
        if (SourceRead(src, row, rowBytes) != rowBytes) {
            return false;
        }
        if (swap) {
            for (int i = 0; i < rowSamples; i++) {
                row[i] = SwapBytes(row[i]);
            }
        }
        GatherRow(row, rowSamples, nchan, lo, hi);
    }
    for (int c = 0; c < nchan; c++) {
        stats->min[c] = static_cast<float>(lo[c]);
        stats->max[c] = static_cast<float>(hi[c]);
    }
    if (verbose) {
        // Statistics of short and byte samples are whole numbers within the
        // sample range, so the conversions below are exact.
        PrintStdout("\tMinimum pixel values :");
        for (int c = 0; c < nchan; c++) {
            PrintStat(stats->min[c], T());
        }
        PrintStdout("\n\tMaximum pixel values :");
        for (int c = 0; c < nchan; c++) {
            PrintStat(stats->max[c], T());
        }
        PrintStdout("\n");
        FlushStdout();
    }
    return true;
}

// Scale and offset of one channel's stretch; false when the range has no
// finite scale (max equal to min), in which case the channel is one grey.
bool Stretch(double numerator, float min, float max, float *scale, float *offset)
{
    double q = numerator / (static_cast<double>(max) - min);
    *scale = ToSingle(q);
    *offset = ToSingle(-(q * min));
    return std::isfinite(*scale) && std::isfinite(*offset);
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
            Tcl_AppendResult(interp, "Invalid byteorder mode \"", byteOrder, "\": Should be ", "Intel", " or ",
                             "Motorola", nullptr);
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
    Tcl_AppendResult(interp, "RAW handler: Error reading header line (", buffer, ")\n", nullptr);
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
        Tcl_AppendResult(interp, "Invalid value for header field Magic:", "Must be \"RAW\"\n", nullptr);
        return false;
    }
    std::memcpy(header->magic, "RAW", 4);

    if (!ReadIntField(interp, src, "Width", &header->width)) {
        return false;
    }
    if (header->width < 1) {
        Tcl_AppendResult(interp, "Invalid value for header field Width:", "Must be greater than zero\n", nullptr);
        return false;
    }
    if (!ReadIntField(interp, src, "Height", &header->height)) {
        return false;
    }
    if (header->height < 1) {
        Tcl_AppendResult(interp, "Invalid value for header field Height:", "Must be greater than zero\n", nullptr);
        return false;
    }
    if (!ReadIntField(interp, src, "NumChan", &header->numChan)) {
        return false;
    }
    if (!ValidChannelCount(header->numChan)) {
        Tcl_AppendResult(interp, "Invalid value for header field NumChan:", "Must be 1, 3 or 4\n", nullptr);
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
        Tcl_AppendResult(interp, "Invalid value for header field ByteOrder:", "Must be ", "Intel", " or ",
                         "Motorola", "\n", nullptr);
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
        Tcl_AppendResult(interp, "Invalid value for header field ScanOrder:", "Must be ", "TopDown", " or ",
                         "BottomUp", "\n", nullptr);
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
        Tcl_AppendResult(interp, "Invalid value for header field PixelType:", "Must be ", "float", ",", "short",
                         " or ", "byte", "\n", nullptr);
        return false;
    }
    return true;
}

bool RawWriteHeader(StreamHandle *handle, const RawHeader *header)
{
    char text[64];
    auto put = [&](int length) { BaseWriteBytes(handle, text, length); };
    put(std::snprintf(text, sizeof text, "Magic=%s\n", "RAW"));
    put(std::snprintf(text, sizeof text, "Width=%d\n", header->width));
    put(std::snprintf(text, sizeof text, "Height=%d\n", header->height));
    put(std::snprintf(text, sizeof text, "NumChan=%d\n", header->numChan));
    put(std::snprintf(text, sizeof text, "ByteOrder=%s\n", HostByteOrderName()));
    put(std::snprintf(text, sizeof text, "ScanOrder=%s\n", ScanOrderName(header->scanOrder)));
    put(std::snprintf(text, sizeof text, "PixelType=%s\n", PixelTypeName(header->pixelType)));
    return true;
}

bool RawCheckGeometry(Tcl_Interp *interp, const RawHeader &header, const Source *src)
{
    if (!ValidChannelCount(header.numChan)) {
        AppendFormatted(interp, "RAW handler: invalid channel count %d: should be 1, 3 or 4\n", header.numChan);
        return FormatError(interp, "RAW", "SIZE") == TCL_OK;
    }
    if (header.width < 1 || header.height < 1) {
        AppendFormatted(interp, "RAW handler: invalid image size %d x %d: must be greater than zero\n",
                        header.width, header.height);
        return FormatError(interp, "RAW", "SIZE") == TCL_OK;
    }
    if (!PhotoSizeFits(header.width, header.height) || SampleBytes(header) > kMaxBufferBytes) {
        AppendFormatted(interp, "RAW handler: image size %d x %d is too large\n", header.width, header.height);
        return FormatError(interp, "RAW", "SIZE") == TCL_OK;
    }
    if (!SourceMayHold(src, SampleBytes(header))) {
        AppendShortData(interp, header);
        return FormatError(interp, "RAW", "TRUNCATED") == TCL_OK;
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
    return DataSignature{nullptr, SampleBytes(header)};
}

// ---------------------------------------------------------------------------
// Samples

bool RawLoadFloat(float *buffer, Source *src, int width, int height, int nchan, bool swap, bool verbose,
                  ChannelStats *stats)
{
    return RawLoad(buffer, src, width, height, nchan, swap, verbose, stats);
}

bool RawLoadShort(unsigned short *buffer, Source *src, int width, int height, int nchan, bool swap,
                  bool verbose, ChannelStats *stats)
{
    return RawLoad(buffer, src, width, height, nchan, swap, verbose, stats);
}

bool RawLoadByte(unsigned char *buffer, Source *src, int width, int height, int nchan, bool verbose,
                 ChannelStats *stats)
{
    return RawLoad(buffer, src, width, height, nchan, false, verbose, stats);
}

void RawNormaliseFloat(const float *min, float *buffer, int width, int height, int nchan, const float *max,
                       bool alpha)
{
    float scale[4], offset[4];
    bool flat[4];
    const int stretched = alpha ? nchan - 1 : nchan;
    for (int c = 0; c < stretched; c++) {
        flat[c] = !Stretch(1.0, min[c], max[c], &scale[c], &offset[c]);
    }
    const ptrdiff_t count = static_cast<ptrdiff_t>(width) * height * nchan;
    for (ptrdiff_t i = 0; i < count; i += nchan) {
        for (int c = 0; c < stretched; c++) {
            float &v = buffer[i + c];
            if (flat[c]) {
                v = 0.5f;
                continue;
            }
            // A narrow range stretches samples past the float range: ToSingle
            // makes them infinite (then 1) where a plain conversion is undefined.
            v = ToSingle(static_cast<double>(v) * scale[c] + offset[c]);
            if (v < 0.0f) {
                v = 0.0f;
            } else if (v > 1.0f) {
                v = 1.0f;
            }
        }
    }
}

void RawNormaliseShort(const float *min, unsigned short *buffer, int width, int height, int nchan,
                       const float *max, bool alpha)
{
    float scale[4], offset[4];
    bool flat[4];
    const int stretched = alpha ? nchan - 1 : nchan;
    for (int c = 0; c < stretched; c++) {
        flat[c] = !Stretch(65535.0, min[c], max[c], &scale[c], &offset[c]);
    }
    const ptrdiff_t count = static_cast<ptrdiff_t>(width) * height * nchan;
    for (ptrdiff_t i = 0; i < count; i += nchan) {
        for (int c = 0; c < stretched; c++) {
            unsigned short &v = buffer[i + c];
            if (flat[c]) {
                v = 32768;
                continue;
            }
            // Clamped before the conversion, which truncates toward zero.
            double r = static_cast<double>(v) * scale[c] + offset[c];
            v = r >= 65535.0 ? 65535 : r > 0.0 ? static_cast<unsigned short>(r) : 0;
        }
    }
}

void RawFloatRowToBytes(int count, unsigned char *out, const float *row, const GammaTable *table)
{
    if (table != nullptr) {
        for (int i = 0; i < count; i++) {
            float v = row[i];
            double c = v >= 0.0f ? (v < 1.0f ? v : 1.0) : std::isnan(v) ? 1.0 : 0.0;
            out[i] = Interpolate(*table, c * 255.0);
        }
        return;
    }
    for (int i = 0; i < count; i++) {
        double r = static_cast<double>(row[i]) * 255.0 + 0.5;
        // NaN fails both comparisons and gives 0.
        out[i] = r >= 255.0 ? 255 : r >= 0.0 ? static_cast<unsigned char>(r) : 0;
    }
}

void RawShortRowToBytes(int count, unsigned char *out, const unsigned short *row, const GammaTable *table)
{
    if (table != nullptr) {
        for (int i = 0; i < count; i++) {
            double c = row[i] * (1.0 / 65535.0);
            out[i] = Interpolate(*table, (c < 1.0 ? c : 1.0) * 255.0);
        }
        return;
    }
    for (int i = 0; i < count; i++) {
        out[i] = static_cast<unsigned char>(row[i] >> 8);
    }
}

unsigned char RawAlphaByte(float v)
{
    // NaN fails both comparisons: opaque.
    const double r = static_cast<double>(v) * 255.0 + 0.5;
    return r >= 0.0 ? (r < 255.0 ? static_cast<unsigned char>(r) : 255) : std::isnan(r) ? 255 : 0;
}

unsigned char RawAlphaByte(unsigned short v)
{
    return static_cast<unsigned char>(v >> 8);
}

// ---------------------------------------------------------------------------
// Report

void RawReport(const RawOptions &options, const RawHeader &header, const char *fileName, const char *message)
{
    Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT);
    if (out == nullptr) {
        return;
    }
    char text[128];
    Tcl_WriteChars(out, message, -1);
    Tcl_WriteChars(out, " ", -1);
    Tcl_WriteChars(out, fileName, -1);
    Tcl_WriteChars(out, "\n", -1);
    std::snprintf(text, sizeof text, "\tSize in pixel    : %d x %d\n", header.width, header.height);
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tNo. of channels  : %d\n", header.numChan);
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tPixel type       : %s\n", PixelTypeName(header.pixelType));
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tVertical encoding: %s\n", ScanOrderName(header.scanOrder));
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tGamma correction : %f\n", static_cast<double>(options.gamma));
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tMinimum map value: %f\n", static_cast<double>(options.min));
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tMaximum map value: %f\n", static_cast<double>(options.max));
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tHost byte order  : %s\n", HostByteOrderName());
    Tcl_WriteChars(out, text, -1);
    std::snprintf(text, sizeof text, "\tFile byte order  : %s\n",
                  header.byteOrder == ORDER_INTEL ? "Intel" : "Motorola");
    Tcl_WriteChars(out, text, -1);
    Tcl_Flush(out);
}

// ---------------------------------------------------------------------------
// Read

namespace {

// Overwrites the alpha bytes of a converted row of 4-channel pixels with
// the alpha of their samples, which takes no part in the stretch or gamma.
template <class T>
void PutAlpha(int count, unsigned char *out, const T *row)
{
    for (int k = 3; k < count; k += 4) {
        out[k] = RawAlphaByte(row[k]);
    }
}

}  // namespace

int RawCommonRead(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo,
                  int destX, int destY, int width, int height, int srcX, int srcY)
{
    RawOptions options;
    if (RawParseOptions(interp, format, &options) != TCL_OK) {
        return TCL_ERROR;
    }
    RawImage image;
    // The header is read again: Tk rewound the stream after its match.
    if (!RawResolveHeader(interp, options, src, &image.header)) {
        return TCL_ERROR;
    }
    const RawHeader &header = image.header;
    if (!RawCheckGeometry(interp, header, src)) {
        return TCL_ERROR;
    }
    GammaTable table;
    const GammaTable *lookup = nullptr;
    if (PrepareGamma(interp, "RAW", options.gamma, header.pixelType != PIXEL_BYTE, &table, &lookup) != TCL_OK) {
        return TCL_ERROR;
    }
    if (options.verbose) {
        RawReport(options, header, fileName, "Reading image:");
    }

    const int fileWidth = header.width;
    const int fileHeight = header.height;
    int cols = Tcl_WideInt(srcX) + width > fileWidth ? fileWidth - srcX : width;
    int rows = Tcl_WideInt(srcY) + height > fileHeight ? fileHeight - srcY : height;
    if (cols <= 0 || rows <= 0 || srcX < 0 || srcY < 0 || srcX >= fileWidth || srcY >= fileHeight) {
        return TCL_OK;
    }

    const int nchan = header.numChan;
    // The fourth channel of a file with a header is alpha; headerless dumps
    // are often padded to four samples, so theirs is ignored.
    const bool alpha = options.useheader && nchan == 4;
    const bool swap = (header.byteOrder == ORDER_INTEL) != HostIsLittleEndian();
    const Tcl_WideInt samples = Tcl_WideInt(nchan) * fileWidth * fileHeight;
    TclBuffer &slot = header.pixelType == PIXEL_FLOAT ? image.floats
                      : header.pixelType == PIXEL_SHORT ? image.shorts
                                                        : image.bytes;
    // Byte rows are put straight from the samples: only the other types need
    // the line buffer.
    if (!slot.Allocate(samples * RawSampleSize(header.pixelType)) ||
        (header.pixelType != PIXEL_BYTE && !image.line.Allocate(Tcl_WideInt(nchan) * fileWidth))) {
        AppendFormatted(interp, "RAW handler: not enough memory for the %d x %d image\n", fileWidth, fileHeight);
        return FormatError(interp, "RAW", "MEMORY");
    }
    ChannelStats stats;
    bool loaded = false;
    switch (header.pixelType) {
    case PIXEL_FLOAT:
        loaded = RawLoadFloat(slot.As<float>(), src, fileWidth, fileHeight, nchan, swap, options.verbose, &stats);
        break;
    case PIXEL_SHORT:
        loaded = RawLoadShort(slot.As<unsigned short>(), src, fileWidth, fileHeight, nchan, swap,
                              options.verbose, &stats);
        break;
    case PIXEL_BYTE:
        loaded = RawLoadByte(slot.As<unsigned char>(), src, fileWidth, fileHeight, nchan, options.verbose, &stats);
        break;
    }
    if (!loaded) {
        AppendShortData(interp, header);
        return FormatError(interp, "RAW", "TRUNCATED");
    }

    float mins[4], maxs[4];
    for (int c = 0; c < nchan; c++) {
        if (options.nomap) {
            mins[c] = 0.0f;
            maxs[c] = 255.0f;
        } else if (options.min != 0.0f || options.max != 0.0f) {
            mins[c] = options.min;
            maxs[c] = options.max;
        } else {
            mins[c] = stats.min[c];
            maxs[c] = stats.max[c];
        }
    }
    if (header.pixelType == PIXEL_FLOAT) {
        RawNormaliseFloat(mins, slot.As<float>(), fileWidth, fileHeight, nchan, maxs, alpha);
    } else if (header.pixelType == PIXEL_SHORT) {
        RawNormaliseShort(mins, slot.As<unsigned short>(), fileWidth, fileHeight, nchan, maxs, alpha);
    }

    if (ExpandPhoto(interp, photo, Tcl_WideInt(destX) + cols, Tcl_WideInt(destY) + rows, "RAW") != TCL_OK) {
        return TCL_ERROR;
    }
    unsigned char *pixels =
        header.pixelType == PIXEL_BYTE ? nullptr : image.line.As<unsigned char>() + ptrdiff_t(srcX) * nchan;
    Tk_PhotoImageBlock block = RowBlock(pixels, cols, nchan, nchan * fileWidth);
    if (alpha) {
        block.offset[3] = 3;
    }
    const int count = cols * nchan;
    // Short samples through the gamma table: a region larger than the 65536
    // values converts through the byte of every value, made by
    // RawShortRowToBytes itself.
    TclBuffer byteTable;
    const unsigned char *byteOf = nullptr;
    if (header.pixelType == PIXEL_SHORT && lookup != nullptr && Tcl_WideInt(count) * rows > 65536 &&
        byteTable.Allocate(65536 * 3)) {
        auto *values = reinterpret_cast<unsigned short *>(byteTable.As<unsigned char>() + 65536);
        for (int v = 0; v < 65536; v++) {
            values[v] = static_cast<unsigned short>(v);
        }
        RawShortRowToBytes(65536, byteTable.As<unsigned char>(), values, lookup);
        byteOf = byteTable.As<unsigned char>();
    }
    // Alpha rows replace what is there: the photo then holds the file's
    // transparency, as a read of any other format would leave it.
    const int rule = alpha ? TK_PHOTO_COMPOSITE_SET : TK_PHOTO_COMPOSITE_OVERLAY;
    int y = destY;
    // Only the rows and columns that are put are converted.
    for (int i = srcY; i < srcY + rows; i++) {
        int stored = header.scanOrder == SCAN_TOP_DOWN ? i : fileHeight - 1 - i;
        ptrdiff_t first = (ptrdiff_t(stored) * fileWidth + srcX) * nchan;
        switch (header.pixelType) {
        case PIXEL_FLOAT:
            RawFloatRowToBytes(count, pixels, slot.As<float>() + first, lookup);
            if (alpha) {
                PutAlpha(count, pixels, slot.As<float>() + first);
            }
            break;
        case PIXEL_SHORT:
            if (byteOf != nullptr) {
                const unsigned short *row = slot.As<unsigned short>() + first;
                for (int k = 0; k < count; k++) {
                    pixels[k] = byteOf[row[k]];
                }
            } else {
                RawShortRowToBytes(count, pixels, slot.As<unsigned short>() + first, lookup);
            }
            if (alpha) {
                PutAlpha(count, pixels, slot.As<unsigned short>() + first);
            }
            break;
        case PIXEL_BYTE:
            // Byte samples are the pixels already: put the stored row itself.
            block.pixelPtr = slot.As<unsigned char>() + first;
            break;
        }
        if (BasePutPhotoBlock(interp, photo, &block, destX, y, width, 1, rule) != TCL_OK) {
            return TCL_ERROR;
        }
        y++;
    }
    return TCL_OK;
}

// ---------------------------------------------------------------------------
// Write

int RawCommonWrite(Tcl_Interp *interp, const char *fileName, StreamHandle *handle, Tcl_Obj *format,
                   Tk_PhotoImageBlock *block)
{
    RawOptions options;
    if (RawParseOptions(interp, format, &options) != TCL_OK) {
        return TCL_ERROR;
    }
    const int nchan = options.nchan;
    if (!ValidChannelCount(nchan)) {
        AppendFormatted(interp, "RAW handler: invalid channel count %d: should be 1, 3 or 4\n", nchan);
        return FormatError(interp, "RAW", "SIZE");
    }
    RawImage image;
    image.header = RawHeader{{'R', 'A', 'W', '\0'}, nchan, block->width, block->height, options.scanOrder,
                             ORDER_INTEL, PIXEL_BYTE};
    const Tcl_WideInt lineBytes = Tcl_WideInt(block->width) * nchan;
    if (!image.bytes.Allocate(lineBytes)) {
        AppendFormatted(interp, "RAW handler: not enough memory for a line of %d pixels\n", block->width);
        return FormatError(interp, "RAW", "MEMORY");
    }
    RawWriteHeader(handle, &image.header);

    const int *offset = block->offset;
    const int green = offset[1] - offset[0];
    const int blue = offset[2] - offset[0];
    // Tk hands blocks without alpha (-grayscale, -background, an opaque
    // photo) with the alpha offset outside the pixel: those are opaque.
    const bool hasAlpha = offset[3] >= 0 && offset[3] < block->pixelSize && offset[3] != offset[0] &&
                          offset[3] != offset[1] && offset[3] != offset[2];
    const int alpha = offset[3] - offset[0];
    unsigned char *line = image.bytes.As<unsigned char>();
    for (int r = 0; r < block->height; r++) {
        // A BottomUp file stores the bottom row first.
        int blockRow = options.scanOrder == SCAN_TOP_DOWN ? r : block->height - 1 - r;
        const unsigned char *p = block->pixelPtr + ptrdiff_t(blockRow) * block->pitch + offset[0];
        unsigned char *q = line;
        for (int x = 0; x < block->width; x++, p += block->pixelSize) {
            *q++ = p[0];
            if (nchan > 1) {
                *q++ = p[green];
                *q++ = p[blue];
                if (nchan == 4) {
                    *q++ = hasAlpha ? p[alpha] : 255;
                }
            }
        }
        if (BaseWriteBytes(handle, line, static_cast<int>(lineBytes)) != lineBytes) {
            Tcl_AppendResult(interp, "RAW handler: error writing image data\n", nullptr);
            return FormatError(interp, "RAW", "WRITE");
        }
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
