// The RAW module's samples: loading with statistics, the stretch onto 8-bit
// pixels sample by sample, and the fast paths a read takes, which give the
// same bytes.
#include "rawinternal.h"

#include <cfloat>
#include <climits>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

template <class T> T SwapBytes(T value)
{
    // Any sample type, by its bytes.
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (size_t k = 0; k < sizeof(T) / 2; k++) {
        std::swap(bytes[k], bytes[sizeof(T) - 1 - k]);
    }
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}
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

// Statistics as the verbose report prints them: floating-point values as
// %f of the single-precision value the stretch uses, whole numbers as they
// are.
template <class T> void PrintStat(T value)
{
    if constexpr (std::is_floating_point_v<T>) {
        PrintStdout(" %f", static_cast<double>(static_cast<float>(value)));
    } else {
        PrintStdout(" %lld", static_cast<long long>(value));
    }
}

// Whether a sample lowers the minimum, or raises the maximum: for floating
// point only samples finite in single precision do (one infinite sample
// would make the stretch of its channel black; NaN fails every comparison;
// a double beyond single precision maps as the infinity it becomes).
template <class T> bool Lowers(T v, T lo)
{
    if constexpr (std::is_floating_point_v<T>) {
        return v < lo && v >= -FLT_MAX;
    }
    return v < lo;
}
template <class T> bool Raises(T v, T hi)
{
    if constexpr (std::is_floating_point_v<T>) {
        return v > hi && v <= FLT_MAX;
    }
    return v > hi;
}

// The whole blocks of kLanes = 16 x N float samples of a row folded into the
// lanes' extremes l and h, eight lanes at a time, each lane updated in the
// order and by the comparisons of GatherPixels' loop, so that the result is
// the same to the bit (the sign of a zero included). Returns the samples
// done.
template <int N>
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) int GatherFloatsAvx2(const float *row, int count, float *l, float *h)
{
    constexpr int kLanes = 16 * N, V = kLanes / 8;
    __m256 lo[V], hi[V];
    for (int q = 0; q < V; q++) {
        lo[q] = _mm256_loadu_ps(l + 8 * q);
        hi[q] = _mm256_loadu_ps(h + 8 * q);
    }
    const __m256 least = _mm256_set1_ps(-FLT_MAX), most = _mm256_set1_ps(FLT_MAX);
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (int q = 0; q < V; q++) {
            const __m256 v = _mm256_loadu_ps(row + i + 8 * q);
            const __m256 lower =
                _mm256_and_ps(_mm256_cmp_ps(v, lo[q], _CMP_LT_OQ), _mm256_cmp_ps(v, least, _CMP_GE_OQ));
            const __m256 higher =
                _mm256_and_ps(_mm256_cmp_ps(v, hi[q], _CMP_GT_OQ), _mm256_cmp_ps(v, most, _CMP_LE_OQ));
            lo[q] = _mm256_blendv_ps(lo[q], v, lower);
            hi[q] = _mm256_blendv_ps(hi[q], v, higher);
        }
    }
    for (int q = 0; q < V; q++) {
        _mm256_storeu_ps(l + 8 * q, lo[q]);
        _mm256_storeu_ps(h + 8 * q, hi[q]);
    }
    return i;
}

// The same for 16-bit samples, sixteen lanes at a time: whole numbers, so
// that any order gives the same extremes.
template <int N>
__attribute__((target("avx2"))) int GatherShortsAvx2(const unsigned short *row, int count, unsigned short *l,
                                                       unsigned short *h)
{
    constexpr int kLanes = 16 * N, V = kLanes / 16;
    __m256i lo[V], hi[V];
    for (int q = 0; q < V; q++) {
        lo[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(l + 16 * q));
        hi[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(h + 16 * q));
    }
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (int q = 0; q < V; q++) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + i + 16 * q));
            lo[q] = _mm256_min_epu16(lo[q], v);
            hi[q] = _mm256_max_epu16(hi[q], v);
        }
    }
    for (int q = 0; q < V; q++) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(l + 16 * q), lo[q]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(h + 16 * q), hi[q]);
    }
    return i;
}
#else
int GatherFloatsAvx2(const float *, int, float *, float *)
{
    return 0;
}
template <int N> int GatherShortsAvx2(const unsigned short *, int, unsigned short *, unsigned short *)
{
    return 0;
}
#endif

// Folds one row of N-channel pixels into the running per-channel extremes.
// The extremes are kept per lane over 16 pixels at a time, so that every
// lane belongs to one channel and the inner loop vectorises; the lanes are
// folded into the channels at the end. A NaN sample fails both comparisons
// and changes nothing.
template <int N, class T>
void GatherPixels(const T *row, int count, T *lo, T *hi, bool gatherAvx2)
{
    constexpr int kLanes = 16 * N;
    T l[kLanes], h[kLanes];
    for (int k = 0; k < kLanes; k++) {
        l[k] = lo[k % N];
        h[k] = hi[k % N];
    }
    int i = 0;
    if constexpr (std::is_same_v<T, float>) {
        if (gatherAvx2) {
            i = GatherFloatsAvx2<N>(row, count, l, h);
        }
    } else if constexpr (std::is_same_v<T, unsigned short>) {
        if (gatherAvx2) {
            i = GatherShortsAvx2<N>(row, count, l, h);
        }
    }
    for (; i + kLanes <= count; i += kLanes) {
        for (int k = 0; k < kLanes; k++) {
            T v = row[i + k];
            l[k] = Lowers(v, l[k]) ? v : l[k];
            h[k] = Raises(v, h[k]) ? v : h[k];
        }
    }
    for (int k = 0; i + k < count; k++) {
        T v = row[i + k];
        l[k] = Lowers(v, l[k]) ? v : l[k];
        h[k] = Raises(v, h[k]) ? v : h[k];
    }
    for (int k = 0; k < kLanes; k++) {
        lo[k % N] = l[k] < lo[k % N] ? l[k] : lo[k % N];
        hi[k % N] = h[k] > hi[k % N] ? h[k] : hi[k % N];
    }
}

// Folds the samples of a row that are not the void value into the
// channels' extremes, sample by sample.
template <class T>
void GatherWithVoids(const T *row, int count, int nchan, T *lo, T *hi, T nodata)
{
    for (int c = 0; c < nchan && c < 4; c++) {
        for (int i = c; i < count; i += nchan) {
            const T v = row[i];
            const bool counts = !(v == nodata);
            lo[c] = counts && Lowers(v, lo[c]) ? v : lo[c];
            hi[c] = counts && Raises(v, hi[c]) ? v : hi[c];
        }
    }
}

template <class T>
void GatherRow(const T *row, int count, int nchan, T *lo, T *hi, bool avx2)
{
    switch (nchan) {
    case 1:
        GatherPixels<1>(row, count, lo, hi, avx2);
        break;
    case 3:
        GatherPixels<3>(row, count, lo, hi, avx2);
        break;
    default:
        GatherPixels<4>(row, count, lo, hi, avx2);
        break;
    }
}

// Starting extremes: 1e30 and -1e30 for floating point (kept by a channel
// without a finite sample); for whole numbers the type's own limits, which
// the first sample replaces, so that the statistics are gathered in the
// sample type.
template <class T> T FirstLow()
{
    if constexpr (std::is_floating_point_v<T>) {
        return T(1e30f);
    }
    return std::numeric_limits<T>::max();
}
template <class T> T FirstHigh()
{
    if constexpr (std::is_floating_point_v<T>) {
        return T(-1e30f);
    }
    return std::numeric_limits<T>::lowest();
}

}  // namespace

template <class T> void RawGatherer<T>::Start(int channels, const T *voidValue)
{
    nchan = channels;
    avx2 = HostHasAvx2();
    hasVoid = voidValue != nullptr;
    nodata = hasVoid ? *voidValue : T();
    for (int c = 0; c < 4; c++) {
        lo[c] = FirstLow<T>();
        hi[c] = FirstHigh<T>();
    }
}

template <class T> void RawGatherer<T>::Add(T *rows, int count, int rowSamples, bool swap)
{
    for (int k = 0; k < count; k++) {
        T *row = rows + static_cast<ptrdiff_t>(k) * rowSamples;
        if (swap) {
            for (int i = 0; i < rowSamples; i++) {
                row[i] = SwapBytes(row[i]);
            }
        }
        if (hasVoid) {
            GatherWithVoids(row, rowSamples, nchan, lo, hi, nodata);
        } else {
            GatherRow(row, rowSamples, nchan, lo, hi, avx2);
        }
    }
}

template <class T> void RawGatherer<T>::Finish(bool verbose, ChannelStats *stats) const
{
    for (int c = 0; c < nchan; c++) {
        // Single precision as the stretch takes them: the same value a float
        // file holding the converted samples gives, the conversion keeping
        // order.
        stats->min[c] = ToSingle(static_cast<double>(lo[c]));
        stats->max[c] = ToSingle(static_cast<double>(hi[c]));
    }
    if (verbose) {
        // A channel without a sample that counts keeps its starting
        // extremes: "none".
        PrintStdout("\tMinimum pixel values :");
        for (int c = 0; c < nchan; c++) {
            if (lo[c] > hi[c]) {
                PrintStdout(" none");
            } else {
                PrintStat(lo[c]);
            }
        }
        PrintStdout("\n\tMaximum pixel values :");
        for (int c = 0; c < nchan; c++) {
            if (lo[c] > hi[c]) {
                PrintStdout(" none");
            } else {
                PrintStat(hi[c]);
            }
        }
        PrintStdout("\n");
        FlushStdout();
    }
}

template struct RawGatherer<float>;
template struct RawGatherer<unsigned short>;
template struct RawGatherer<unsigned char>;
template struct RawGatherer<int16_t>;
template struct RawGatherer<uint32_t>;
template struct RawGatherer<int32_t>;
template struct RawGatherer<double>;

template <class T> void RawSwapSamples(T *samples, ptrdiff_t count)
{
    for (ptrdiff_t i = 0; i < count; i++) {
        samples[i] = SwapBytes(samples[i]);
    }
}
template void RawSwapSamples(float *, ptrdiff_t);
template void RawSwapSamples(unsigned short *, ptrdiff_t);
template void RawSwapSamples(int16_t *, ptrdiff_t);
template void RawSwapSamples(uint32_t *, ptrdiff_t);
template void RawSwapSamples(int32_t *, ptrdiff_t);
template void RawSwapSamples(double *, ptrdiff_t);

RawStretch RawStretchOf(double numerator, float min, float max)
{
    const double q = numerator / (static_cast<double>(max) - min);
    RawStretch s = {ToSingle(q), ToSingle(-(q * min)), false};
    s.flat = !(std::isfinite(s.scale) && std::isfinite(s.offset));
    return s;
}

// ---------------------------------------------------------------------------
// Fast paths

namespace {

// One sample's byte without the gamma table: RawStretchFloat, then
// RawFloatByte, written as selects. The stretch clamps in double before it
// narrows: a result beyond 0 ... 1 clamps to the same end either way, and
// NaN passes both; the byte clamps first (NaN to 0), so that the conversion
// needs no branch.
inline unsigned char FusedByte(float sample, double scale, double offset, bool flat)
{
    double x = static_cast<double>(sample) * scale + offset;
    x = x < 0.0 ? 0.0 : x;
    x = x > 1.0 ? 1.0 : x;
    const float v = flat ? 0.5f : static_cast<float>(x);
    double r = static_cast<double>(v) * 255.0 + 0.5;
    r = r >= 0.0 ? r : 0.0;
    r = r < 255.0 ? r : 255.0;
    return static_cast<unsigned char>(static_cast<int>(r));
}

// The portable loop: pixel by pixel, each channel's scale and offset in
// locals.
template <int N>
void FusedPixels(const RawStretch *channel, int first, int pixels, const float *row, unsigned char *out)
{
    double scale[N], offset[N];
    bool flat[N];
    for (int c = 0; c < N; c++) {
        scale[c] = channel[c].scale;
        offset[c] = channel[c].offset;
        flat[c] = channel[c].flat;
    }
    for (int x = first; x < pixels; x++) {
        for (int c = 0; c < N; c++) {
            out[N * x + c] = FusedByte(row[N * x + c], scale[c], offset[c], flat[c]);
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Four samples at a time in double, in the order of FusedByte: max and min
// against the limits are its selects (a NaN passes max(0, x) and min(1, x)
// as it passes the selects, and max(r, 0) turns it into 0). For N channels
// the pattern of channels repeats every P vectors of four samples; a block
// is 16 x P samples. Returns the pixels done; the rest go through the
// portable loop.
template <int N>
__attribute__((target("avx2"))) int FusedPixelsAvx2(const RawStretch *channel, int pixels, const float *row,
                                                      unsigned char *out)
{
    constexpr int P = N == 3 ? 3 : 1;
    constexpr int kBlock = 16 * P;
    __m256d scale[P], offset[P];
    __m128 flat[P];
    for (int q = 0; q < P; q++) {
        double s[4], o[4];
        float f[4];
        for (int l = 0; l < 4; l++) {
            const RawStretch &c = channel[(4 * q + l) % N];
            s[l] = c.scale;
            o[l] = c.offset;
            f[l] = c.flat ? -1.0f : 0.0f;  // the sign bit selects
        }
        scale[q] = _mm256_loadu_pd(s);
        offset[q] = _mm256_loadu_pd(o);
        flat[q] = _mm_loadu_ps(f);
    }
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), k255 = _mm256_set1_pd(255.0),
                  half = _mm256_set1_pd(0.5);
    const __m128 halfGrey = _mm_set1_ps(0.5f);
    const int count = pixels * N;
    int k = 0;
    for (; k + kBlock <= count; k += kBlock) {
        for (int g = 0; g < P; g++) {
            __m128i quads[4];
            for (int v = 0; v < 4; v++) {
                const int q = (4 * g + v) % P;
                __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(row + k + 16 * g + 4 * v));
                x = _mm256_add_pd(_mm256_mul_pd(x, scale[q]), offset[q]);
                x = _mm256_max_pd(zero, x);
                x = _mm256_min_pd(one, x);
                const __m128 t = _mm_blendv_ps(_mm256_cvtpd_ps(x), halfGrey, flat[q]);
                __m256d r = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(t), k255), half);
                r = _mm256_max_pd(r, zero);
                r = _mm256_min_pd(r, k255);
                quads[v] = _mm256_cvttpd_epi32(r);
            }
            const __m128i words = _mm_packs_epi32(quads[0], quads[1]);
            const __m128i words2 = _mm_packs_epi32(quads[2], quads[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k + 16 * g), _mm_packus_epi16(words, words2));
        }
    }
    return k / N;
}

#else
template <int N> int FusedPixelsAvx2(const RawStretch *, int, const float *, unsigned char *)
{
    return 0;
}
#endif

template <int N>
void Fused(const RawFloatRows &rows, int pixels, const float *row, unsigned char *out)
{
    const int done = rows.avx2 ? FusedPixelsAvx2<N>(rows.channel, pixels, row, out) : 0;
    FusedPixels<N>(rows.channel, done, pixels, row, out);
}

}  // namespace

bool RawFloatRows::Prepare(const RawStretch *stretch, int channels, bool withAlpha, const GammaTable *gamma)
{
    nchan = channels;
    alpha = withAlpha;
    table = gamma;
    avx2 = HostHasAvx2();
    for (int c = 0; c < nchan; c++) {
        // Alpha samples are converted on their own afterwards; any stretch
        // will do for them here.
        channel[c] = alpha && c == 3 ? stretch[0] : stretch[c];
    }
    return true;
}

void RawFloatRows::Convert(int pixels, const float *row, unsigned char *out) const
{
    const int count = pixels * nchan;
    if (table != nullptr) {
        // Through the gamma table: two lookups a sample, no vectors to gain.
        for (int k = 0; k < count; k += nchan) {
            for (int c = 0; c < nchan; c++) {
                out[k + c] = RawFloatByte(RawStretchFloat(row[k + c], channel[c]), table);
            }
        }
    } else if (nchan == 1) {
        Fused<1>(*this, pixels, row, out);
    } else if (nchan == 3) {
        Fused<3>(*this, pixels, row, out);
    } else {
        Fused<4>(*this, pixels, row, out);
    }
    if (alpha) {
        for (int k = 3; k < count; k += 4) {
            out[k] = RawAlphaByte(row[k]);
        }
    }
}

bool RawShortRows::Prepare(const RawStretch *channelStretch, int channels, bool withAlpha, const GammaTable *gamma,
                           bool stored, bool useTables, const unsigned short *voidValue)
{
    nchan = channels;
    alpha = withAlpha;
    swap = stored;
    tables = useTables;
    table = gamma;
    voids = voidValue != nullptr;
    nodata = voids ? *voidValue : 0;
    for (int c = 0; c < nchan; c++) {
        stretch[c] = alpha && c == 3 ? RawStretch{} : channelStretch[c];
    }
    if (!tables) {
        return true;
    }
    for (int c = 0; c < nchan; c++) {
        const RawStretch s = stretch[c];
        auto value = [this](unsigned short v) { return swap ? SwapBytes(v) : v; };
        const bool filled = alpha && c == 3
                                ? channel[c].Fill([&](unsigned short v) { return RawAlphaByte(value(v)); })
                                : channel[c].Fill([&](unsigned short v) {
                                      return voids && value(v) == nodata
                                                 ? static_cast<unsigned char>(0)
                                                 : RawShortByte(RawStretchShort(value(v), s), table);
                                  });
        if (!filled) {
            return false;
        }
    }
    return true;
}

void RawShortRows::Convert(int pixels, const unsigned short *row, unsigned char *out) const
{
    if (!tables) {
        for (int k = 0; k < pixels * nchan; k += nchan) {
            for (int c = 0; c < nchan; c++) {
                const unsigned short v = swap ? SwapBytes(row[k + c]) : row[k + c];
                out[k + c] = alpha && c == 3   ? RawAlphaByte(v)
                             : voids && v == nodata ? static_cast<unsigned char>(0)
                                                    : RawShortByte(RawStretchShort(v, stretch[c]), table);
            }
        }
        return;
    }
    const unsigned char *t0 = channel[0].Bytes();
    switch (nchan) {
    case 1:
        for (int x = 0; x < pixels; x++) {
            out[x] = t0[row[x]];
        }
        break;
    case 3: {
        const unsigned char *t1 = channel[1].Bytes(), *t2 = channel[2].Bytes();
        for (int x = 0; x < pixels; x++) {
            out[3 * x] = t0[row[3 * x]];
            out[3 * x + 1] = t1[row[3 * x + 1]];
            out[3 * x + 2] = t2[row[3 * x + 2]];
        }
        break;
    }
    default: {
        const unsigned char *t1 = channel[1].Bytes(), *t2 = channel[2].Bytes(), *t3 = channel[3].Bytes();
        for (int x = 0; x < pixels; x++) {
            out[4 * x] = t0[row[4 * x]];
            out[4 * x + 1] = t1[row[4 * x + 1]];
            out[4 * x + 2] = t2[row[4 * x + 2]];
            out[4 * x + 3] = t3[row[4 * x + 3]];
        }
        break;
    }
    }
}
