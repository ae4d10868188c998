// The oracle of the mappings (direct.h), sample by sample, in plain
// arithmetic.
#include "direct.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace direct {

namespace {

// Copies the lowest-addressed byte of a 16-bit 1: it is 1 where the low byte is stored first, and
// 0 otherwise.
bool HostLittle()
{
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Bytes to a byte; clamps in double first.
unsigned char ByteOf(double r)
{
    if (!(r >= 0.0)) {
        return 0;  // below, or not a number
    }
    if (r >= 255.0) {
        return 255;
    }
    // Both ends are settled before this cast, because converting a double outside the range of int
    // is undefined.
    return static_cast<unsigned char>(static_cast<int>(r));
}

// Maps v to v * scale + offset. The two are rounded to single precision but kept as doubles, so
// the product and sum are worked in double. When flat is set they are not usable and the stretch
// functions return the middle value instead.
struct Stretch {
    double scale, offset;  // single-precision values
    bool flat;
};

Stretch StretchOf(double numerator, float min, float max)
{
    // The difference is taken in double, so two far-apart floats cannot overflow it. Equal ends
    // divide by zero, which gives an infinite q that the flat test catches.
    const double q = numerator / (double(max) - double(min));
    Stretch s;
    s.scale = Single(q);
    // Uses the unrounded q, not s.scale; starting from the rounded scale could change the last bit
    // of the offset. With numerator 65535, min 0 and max 255, q is 257 and the offset is zero.
    s.offset = Single(-(q * double(min)));
    s.flat = !std::isfinite(s.scale) || !std::isfinite(s.offset);
    return s;
}

float StretchFloat(float v, const Stretch &s)
{
    if (s.flat) {
        return 0.5f;
    }
    // Narrowed before the clamps, so they see the rounded value. NaN fails both comparisons below
    // and is returned as it is.
    const float r = Single(double(v) * s.scale + s.offset);
    if (r < 0.0f) {
        return 0.0f;
    }
    if (r > 1.0f) {
        return 1.0f;
    }
    return r;
}

unsigned char ByteOfStretched(float v, const Gamma &gamma)
{
    if (!gamma.on) {
        // A flat channel arrives as 0.5 and becomes 0.5 * 255 + 0.5 = 128. NaN becomes 0 in
        // ByteOf.
        return ByteOf(double(v) * 255.0 + 0.5);
    }
    double c;
    // Only the gamma path sends NaN to the top of the table; without gamma the same NaN gives 0
    // above.
    if (std::isnan(v)) {
        c = 1.0;
    } else if (v < 0.0f) {
        c = 0.0;
    } else if (v >= 1.0f) {
        c = 1.0;
    } else {
        c = v;
    }
    return gamma.At(c * 255.0);
}

unsigned short StretchShort(unsigned short v, const Stretch &s)
{
    if (s.flat) {
        return 32768;
    }
    // Unlike the float stretch, the result stays in double and is cut off without adding a half.
    // With scale 257 and offset 0, sample 10 gives 2570, whose high byte is 10 again; sample 300
    // gives 77100 and is clamped to 65535.
    const double r = double(v) * s.scale + s.offset;
    if (r >= 65535.0) {
        return 65535;
    }
    if (!(r > 0.0)) {
        return 0;
    }
    return static_cast<unsigned short>(r);
}

unsigned char ByteOfStretchedShort(unsigned short v, const Gamma &gamma)
{
    if (!gamma.on) {
        return static_cast<unsigned char>(v / 256);
    }
    double c = v * (1.0 / 65535.0);
    c = c < 1.0 ? c : 1.0;
    return gamma.At(c * 255.0);
}

// The sizes and kinds of the sample types.
int SizeOf(const std::string &type)
{
    // Names not listed here, such as float, uint32 and int32, fall through to 4 bytes.
    return type == "byte" ? 1 : type == "short" || type == "int16" ? 2 : type == "double" ? 8 : 4;
}
bool Floating(const std::string &type)
{
    return type == "float" || type == "double";
}

// Sample k of the stream, as a number; `stored` its bytes in host order.
double SampleAt(const RawLayout &l, const std::string &samples, size_t k, unsigned char *host)
{
    const int size = SizeOf(l.type);
    unsigned char b[8];
    for (int i = 0; i < size; i++) {
        b[i] = static_cast<unsigned char>(samples[k * size + i]);
    }
    // Most significant byte first.
    unsigned char big[8];
    for (int i = 0; i < size; i++) {
        big[i] = l.bigEndian ? b[i] : b[size - 1 - i];
    }
    const bool little = HostLittle();
    for (int i = 0; i < size; i++) {
        host[i] = little ? big[size - 1 - i] : big[i];
    }
    uint64_t u = 0;
    for (int i = 0; i < size; i++) {
        // Builds the value arithmetically, so the host's byte order plays no part: 01 then 02
        // gives 0x0102 = 258.
        u = (u << 8) | big[i];
    }
    if (l.type == "byte" || l.type == "short" || l.type == "uint32") {
        return double(u);
    }
    if (l.type == "int16") {
        // Undoes two's complement by hand: 0xFFFE is 65534, less 65536 gives -2.
        return u >= 0x8000 ? double(int64_t(u) - 0x10000) : double(u);
    }
    if (l.type == "int32") {
        return u >= 0x80000000u ? double(int64_t(u) - 0x100000000ll) : double(u);
    }
    if (l.type == "float") {
        const uint32_t bits = uint32_t(u);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// The image's samples as numbers, in stored order.
std::vector<double> Values(const RawLayout &l, const std::string &samples)
{
    // Widened before multiplying, so that large images do not overflow int.
    const size_t count = size_t(l.width) * l.height * l.nchan;
    std::vector<double> v(count);
    unsigned char host[8];
    for (size_t k = 0; k < count; k++) {
        v[k] = SampleAt(l, samples, k, host);
    }
    return v;
}

// The void value in the file's type, where -nodata gives one it can hold.
bool VoidOf(const RawLayout &l, const RawMapping &m, double *out)
{
    if (!m.hasNodata) {
        return false;
    }
    // A float file holds -9999.9 only as its nearest single, so the unrounded double would match
    // no sample.
    if (l.type == "float") {
        *out = Single(m.nodata);
        return true;
    }
    if (l.type == "double") {
        *out = m.nodata;
        return true;
    }
    *out = m.nodata;
    // A fractional value cannot equal a whole-number sample, so it counts as no void at all.
    return std::trunc(m.nodata) == m.nodata;
}

// The stored row of image row i.
int StoredRow(const RawLayout &l, int i)
{
    return l.bottomUp ? l.height - 1 - i : i;
}

}  // namespace

float Single(double v)
{
    // A double beyond the float range must not reach the cast, where the result is undefined. NaN
    // fails both tests and is converted as NaN.
    if (v > FLT_MAX) {
        return std::numeric_limits<float>::infinity();
    }
    if (v < -FLT_MAX) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
}

Gamma::Gamma(float gamma) : on(gamma != 1.0f)
{
    const float step = 1.0f / 255.0f;
    for (int i = 0; i < 256; i++) {
        // With gamma 2, entry 64 is the square root of 64/255, about 0.501, which At turns into
        // byte 128.
        entry[i] = static_cast<float>(std::pow(i * double(step), 1.0 / double(gamma)));
    }
    // Lets At read entry[i + 1] when x is exactly 255.
    entry[256] = 1.0f;
}

unsigned char Gamma::At(double x) const
{
    // NaN is replaced here because it could not be converted to an index. Values between -1 and 0
    // also give index 0, with a negative f; a stretched DTED value of -32768 arrives as about
    // -0.002.
    if (std::isnan(x) || x <= -1.0) {
        x = 0.0;
    } else if (x > 255.0) {
        x = 255.0;
    }
    const int i = static_cast<int>(x);  // toward zero: a small negative x keeps its fraction
    const double f = x - i;
    return ByteOf(((1.0 - f) * entry[i] + f * entry[i + 1]) * 255.0 + 0.5);
}

unsigned char FloatByte(float v, float min, float max, const Gamma &gamma)
{
    return ByteOfStretched(StretchFloat(v, StretchOf(1.0, min, max)), gamma);
}

unsigned char ShortByte(unsigned short v, float min, float max, const Gamma &gamma)
{
    return ByteOfStretchedShort(StretchShort(v, StretchOf(65535.0, min, max)), gamma);
}

unsigned short ShortStretched(unsigned short v, float min, float max)
{
    return StretchShort(v, StretchOf(65535.0, min, max));
}

float FloatStretched(float v, float min, float max)
{
    return StretchFloat(v, StretchOf(1.0, min, max));
}

unsigned char FloatAlpha(float v)
{
    // ByteOf would turn NaN into 0, which is fully transparent, so it is caught first.
    if (std::isnan(v)) {
        return 255;
    }
    return ByteOf(double(v) * 255.0 + 0.5);
}

unsigned char ShortAlpha(unsigned short v)
{
    return static_cast<unsigned char>(v / 256);
}

// The word 0x8005 is sign and magnitude and gives -5. 0xFFFE lies above 0x8000 + 16000 and is read
// as two's complement, giving -2. 0xFFFF is kept out of that branch and becomes -32767, which the
// void tests recognise.
short DtedPostOf(unsigned char high, unsigned char low)
{
    const int word = high * 256 + low;
    if (word > 0x8000 + 16000 && word != 0xffff) {
        return static_cast<short>(word - 65536);  // two's complement
    }
    const int magnitude = word % 0x8000;
    return static_cast<short>(word >= 0x8000 ? -magnitude : magnitude);
}

short DtedStretched(short post, short min, short max)
{
    const bool isVoid = post < -32000;
    const int range = int(max) - int(min);
    if (range == 0) {
        // Without gamma these become grey 0 for a void and 128 for a real post, so voids stay
        // distinct on level ground.
        return isVoid ? -32767 : 0;
    }
    const double q = 65535.0 / range;
    const double scale = static_cast<float>(q);
    const double offset = static_cast<float>(-32768.0 - min * q);
    const double e = isVoid ? min : post;
    // With min 0 and max 1000, scale is about 65.535 and offset -32768. Post 0 gives -32767.5, cut
    // toward zero to -32767; post 500 gives 0; post 1000 just passes 32767 and is clamped.
    const double r = e * scale + offset + 0.5;
    if (r < -32768.0) {
        return -32768;
    }
    if (r > 32767.0) {
        return 32767;
    }
    return static_cast<short>(static_cast<int>(r));
}

unsigned char DtedGrey(short post, short min, short max, const Gamma &gamma)
{
    return DtedGreyOfStretched(DtedStretched(post, min, max), gamma);
}

unsigned char DtedGreyOfStretched(short v, const Gamma &gamma)
{
    if (gamma.on) {
        return gamma.At((v / 65535.0 + 0.5) * 255.0);
    }
    const double r = v / 257.0 + 128.0;
    if (r < 0.0) {
        return 0;
    }
    return ByteOf(r);
}

namespace {

// Each channel's statistics, as the read gathers them (before single
// precision): false for a channel without a sample that counts.
struct Extremes {
    double min[4], max[4];
    bool any[4];
};

Extremes RawStatistics(const RawLayout &l, const RawMapping &m, const std::string &samples)
{
    const std::vector<double> v = Values(l, samples);
    double nodata = 0;
    const bool voids = VoidOf(l, m, &nodata);
    Extremes e = {};
    for (int c = 0; c < l.nchan; c++) {
        e.any[c] = false;
        // Samples are interleaved, so channel c starts at index c and recurs every nchan values.
        for (size_t k = c; k < v.size(); k += l.nchan) {
            const double s = v[k];
            if (std::isnan(s) || s > FLT_MAX || s < -FLT_MAX || (voids && s == nodata)) {
                continue;
            }
            if (!e.any[c] || s < e.min[c]) {
                e.min[c] = s;
            }
            if (!e.any[c] || s > e.max[c]) {
                e.max[c] = s;
            }
            // Set only after both comparisons, so that the first counted sample becomes minimum
            // and maximum alike.
            e.any[c] = true;
        }
    }
    return e;
}

}  // namespace

std::vector<unsigned char> RawPixels(const RawLayout &l, const RawMapping &m, const std::string &samples,
                                     const Area &area)
{
    const std::vector<double> v = Values(l, samples);
    // Statistics cover the whole image, not just the area, so a pixel gets the same colour
    // whichever region is read.
    const Extremes e = RawStatistics(l, m, samples);
    double nodata = 0;
    const bool voids = VoidOf(l, m, &nodata);
    const bool floating = Floating(l.type);
    // The range of each channel, in single precision.
    float min[4], max[4];
    for (int c = 0; c < l.nchan; c++) {
        if (m.nomap) {
            min[c] = 0;
            // Both limits at 0 mean none were given. If only one is set, the other is used as 0.
            max[c] = 255;
        } else if (m.min != 0 || m.max != 0) {
            min[c] = m.min;
            max[c] = m.max;
        } else if (e.any[c]) {
            min[c] = Single(e.min[c]);
            max[c] = Single(e.max[c]);
        } else if (floating) {
            // This reversed pair is not flat: scale is about -5e-31 and offset 0.5. Only NaN,
            // infinite or out-of-range samples and voids can meet it.
            min[c] = 1e30f;
            max[c] = -1e30f;
        } else {
            // The starting extremes of whole numbers: the type's limits.
            const double high = l.type == "byte" ? 255 : l.type == "short" ? 65535 : l.type == "int16" ? 32767
                                : l.type == "uint32" ? 4294967295.0 : 2147483647.0;
            const double low = l.type == "int16" ? -32768 : l.type == "int32" ? -2147483648.0 : 0;
            // A whole-number sample is left out of the statistics only when it is void, and voids
            // are painted 0 below, so this range does not reach a pixel.
            min[c] = Single(high);
            max[c] = Single(low);
        }
    }
    const Gamma gamma(m.gamma);
    std::vector<unsigned char> out(size_t(area.cols) * area.rows * 4);
    for (int y = 0; y < area.rows; y++) {
        const int s = StoredRow(l, area.y + y);
        for (int x = 0; x < area.cols; x++) {
            unsigned char bytes[4] = {0, 0, 0, 255};
            for (int c = 0; c < l.nchan; c++) {
                // For width 4 and 3 channels, row 1, column 2, channel 1 is index (4 + 2) * 3 + 1
                // = 19.
                const double sample = v[(size_t(s) * l.width + area.x + x) * l.nchan + c];
                unsigned char b;
                // Tested before the void, so an alpha sample equal to the void value keeps its own
                // meaning.
                if (l.alpha && c == 3) {
                    b = l.type == "byte" ? static_cast<unsigned char>(sample)
                        : l.type == "short" ? ShortAlpha(static_cast<unsigned short>(sample))
                                            : FloatAlpha(Single(sample));
                } else if (voids && sample == nodata) {
                    b = 0;
                } else if (l.type == "byte") {
                    b = static_cast<unsigned char>(sample);
                } else if (l.type == "short") {
                    b = ShortByte(static_cast<unsigned short>(sample), min[c], max[c], gamma);
                } else {
                    b = FloatByte(Single(sample), min[c], max[c], gamma);
                }
                // A fourth channel that is not alpha is dropped, leaving the pixel opaque. With
                // two channels, blue stays 0.
                if (c < 3 || l.alpha) {
                    bytes[c] = b;
                }
            }
            unsigned char *p = &out[(size_t(y) * area.cols + x) * 4];
            if (l.nchan == 1) {
                p[0] = p[1] = p[2] = bytes[0];
                p[3] = 255;
            } else {
                std::memcpy(p, bytes, 4);
            }
        }
    }
    return out;
}

std::string RawSamples(const RawLayout &l, const std::string &samples, const Area &area)
{
    const int size = SizeOf(l.type);
    std::string out;
    unsigned char host[8];
    for (int y = 0; y < area.rows; y++) {
        const int s = StoredRow(l, area.y + y);
        for (int x = 0; x < area.cols; x++) {
            for (int c = 0; c < l.nchan; c++) {
                // Called for the bytes it leaves in host; the returned number is not needed.
                SampleAt(l, samples, (size_t(s) * l.width + area.x + x) * l.nchan + c, host);
                out.append(reinterpret_cast<const char *>(host), size_t(size));
            }
        }
    }
    return out;
}

short DtedPostAt(const std::string &records, int rows, int i, int j)
{
    // Each record takes 12 bytes besides its posts, 8 of them in front. With 3 rows a record is 18
    // bytes, so post 2 of record 1 starts at 18 + 8 + 4 = 30.
    const size_t at = size_t(i) * (12 + 2 * size_t(rows)) + 8 + 2 * size_t(j);
    return DtedPostOf(static_cast<unsigned char>(records[at]), static_cast<unsigned char>(records[at + 1]));
}

// When every post is void, min and max keep their reversed starting values, 32767 and -32768.
bool DtedStatistics(int columns, int rows, const std::string &records, short *min, short *max)
{
    bool any = false;
    *min = 32767;
    *max = -32768;
    for (int i = 0; i < columns; i++) {
        for (int j = 0; j < rows; j++) {
            const short p = DtedPostAt(records, rows, i, j);
            if (p < -32000) {
                continue;
            }
            *min = p < *min ? p : *min;
            *max = p > *max ? p : *max;
            any = true;
        }
    }
    return any;
}

std::vector<unsigned char> DtedPixels(int columns, int rows, const std::string &records, const DtedMapping &m,
                                      const Area &area)
{
    short min, max;
    // The result can be ignored: an all-void tile gets scale -1 and offset -1, so its posts
    // stretch to -32767 and, without gamma, come out black.
    DtedStatistics(columns, rows, records, &min, &max);
    if (m.nomap) {
        min = 0;
        max = 255;
    } else if (m.min != 0 || m.max != 0) {
        min = m.min;
        max = m.max;
    }
    const Gamma gamma(m.gamma);
    std::vector<unsigned char> out(size_t(area.cols) * area.rows * 4);
    for (int y = 0; y < area.rows; y++) {
        const int j = rows - 1 - (area.y + y);  // north at the top
        for (int x = 0; x < area.cols; x++) {
            const unsigned char g = DtedGrey(DtedPostAt(records, rows, area.x + x, j), min, max, gamma);
            unsigned char *p = &out[(size_t(y) * area.cols + x) * 4];
            p[0] = p[1] = p[2] = g;
            p[3] = 255;
        }
    }
    return out;
}

std::string DtedSamples(int, int rows, const std::string &records, const Area &area)
{
    std::string out;
    for (int y = 0; y < area.rows; y++) {
        const int j = rows - 1 - (area.y + y);
        for (int x = 0; x < area.cols; x++) {
            // Posts are written decoded, so the sign-and-magnitude form is gone, but voids stay in
            // as their negative values.
            const short p = DtedPostAt(records, rows, area.x + x, j);
            out.append(reinterpret_cast<const char *>(&p), 2);
        }
    }
    return out;
}

}  // namespace direct
