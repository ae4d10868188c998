// The RAW module's samples: loading with statistics, the stretch onto 8-bit
// pixels sample by sample, and the fast paths a read takes, which give the
// same bytes.
#include "rawinternal.h"

#include <cfloat>
#include <climits>
#include <cstring>
#include <limits>

namespace {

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

// Whether a sample lowers the minimum, or raises the maximum: for floats
// only finite samples do (one infinite sample would make the stretch of its
// channel black; NaN fails every comparison).
template <class T> bool Lowers(T v, T lo)
{
    return v < lo;
}
template <> bool Lowers(float v, float lo)
{
    return v < lo && v >= -FLT_MAX;
}
template <class T> bool Raises(T v, T hi)
{
    return v > hi;
}
template <> bool Raises(float v, float hi)
{
    return v > hi && v <= FLT_MAX;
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
                lo[c] = Lowers(row[i], lo[c]) ? row[i] : lo[c];
                hi[c] = Raises(row[i], hi[c]) ? row[i] : hi[c];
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

}  // namespace

template <class T> void RawGatherer<T>::Start(int channels)
{
    nchan = channels;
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
        GatherRow(row, rowSamples, nchan, lo, hi);
    }
}

template <class T> void RawGatherer<T>::Finish(bool verbose, ChannelStats *stats) const
{
    for (int c = 0; c < nchan; c++) {
        stats->min[c] = static_cast<float>(lo[c]);
        stats->max[c] = static_cast<float>(hi[c]);
    }
    if (verbose) {
        // Statistics of short and byte samples are whole numbers within the
        // sample range, so the conversions below are exact. A float channel
        // without a finite sample keeps its starting extremes: "none".
        PrintStdout("\tMinimum pixel values :");
        for (int c = 0; c < nchan; c++) {
            if (stats->min[c] > stats->max[c]) {
                PrintStdout(" none");
            } else {
                PrintStat(stats->min[c], T());
            }
        }
        PrintStdout("\n\tMaximum pixel values :");
        for (int c = 0; c < nchan; c++) {
            if (stats->min[c] > stats->max[c]) {
                PrintStdout(" none");
            } else {
                PrintStat(stats->max[c], T());
            }
        }
        PrintStdout("\n");
        FlushStdout();
    }
}

template struct RawGatherer<float>;
template struct RawGatherer<unsigned short>;
template struct RawGatherer<unsigned char>;

void RawSwapSamples(float *samples, ptrdiff_t count)
{
    for (ptrdiff_t i = 0; i < count; i++) {
        samples[i] = SwapBytes(samples[i]);
    }
}

namespace {

// Reads the rows straight into the buffer, brings them into host order and
// gathers the channel statistics, a chunk of rows at a time, each small
// enough that its samples are still in the cache when they are swapped and
// gathered.
template <class T>
bool RawLoad(T *buffer, Source *src, int width, int height, int nchan, bool swap, bool verbose,
             ChannelStats *stats)
{
    RawGatherer<T> gather;
    gather.Start(nchan);
    const int rowSamples = width * nchan;
    const int rowBytes = rowSamples * static_cast<int>(sizeof(T));
    const int chunkRows = ChunkUnits(rowBytes);
    for (int r = 0; r < height; r += chunkRows) {
        const int n = height - r < chunkRows ? height - r : chunkRows;
        T *rows = buffer + static_cast<ptrdiff_t>(r) * rowSamples;
        if (SourceRead(src, rows, n * rowBytes) != n * rowBytes) {
            return false;
        }
        gather.Add(rows, n, rowSamples, swap);
    }
    gather.Finish(verbose, stats);
    return true;
}

}  // namespace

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

RawStretch RawStretchOf(double numerator, float min, float max)
{
    const double q = numerator / (static_cast<double>(max) - min);
    RawStretch s = {ToSingle(q), ToSingle(-(q * min)), false};
    s.flat = !(std::isfinite(s.scale) && std::isfinite(s.offset));
    return s;
}

namespace {

// The stretch of each channel but a fourth that is alpha.
int StretchedChannels(int nchan, bool alpha)
{
    return alpha ? nchan - 1 : nchan;
}

}  // namespace

void RawNormaliseFloat(const float *min, float *buffer, int width, int height, int nchan, const float *max,
                       bool alpha)
{
    RawStretch stretch[4];
    const int stretched = StretchedChannels(nchan, alpha);
    for (int c = 0; c < stretched; c++) {
        stretch[c] = RawStretchOf(1.0, min[c], max[c]);
    }
    const ptrdiff_t count = static_cast<ptrdiff_t>(width) * height * nchan;
    for (ptrdiff_t i = 0; i < count; i += nchan) {
        for (int c = 0; c < stretched; c++) {
            buffer[i + c] = RawStretchFloat(buffer[i + c], stretch[c]);
        }
    }
}

void RawNormaliseShort(const float *min, unsigned short *buffer, int width, int height, int nchan,
                       const float *max, bool alpha)
{
    RawStretch stretch[4];
    const int stretched = StretchedChannels(nchan, alpha);
    for (int c = 0; c < stretched; c++) {
        stretch[c] = RawStretchOf(65535.0, min[c], max[c]);
    }
    const ptrdiff_t count = static_cast<ptrdiff_t>(width) * height * nchan;
    for (ptrdiff_t i = 0; i < count; i += nchan) {
        for (int c = 0; c < stretched; c++) {
            buffer[i + c] = RawStretchShort(buffer[i + c], stretch[c]);
        }
    }
}

void RawFloatRowToBytes(int count, unsigned char *out, const float *row, const GammaTable *table)
{
    for (int i = 0; i < count; i++) {
        out[i] = RawFloatByte(row[i], table);
    }
}

void RawShortRowToBytes(int count, unsigned char *out, const unsigned short *row, const GammaTable *table)
{
    for (int i = 0; i < count; i++) {
        out[i] = RawShortByte(row[i], table);
    }
}

// ---------------------------------------------------------------------------
// Fast paths

bool RawFloatRows::Prepare(const RawStretch *stretch, int channels, bool withAlpha, const GammaTable *gamma,
                           int pixels)
{
    nchan = channels;
    alpha = withAlpha;
    table = gamma;
    for (int c = 0; c < nchan; c++) {
        // Alpha samples are converted on their own afterwards; any stretch
        // will do for them here.
        channel[c] = alpha && c == 3 ? stretch[0] : stretch[c];
    }
    const Tcl_WideInt count = Tcl_WideInt(pixels) * nchan;
    if (!scale.Allocate(count * 8) || !offset.Allocate(count * 8) || !flat.Allocate(count * 4) ||
        !stretched.Allocate(count * 4)) {
        return false;
    }
    for (Tcl_WideInt k = 0; k < count; k++) {
        const RawStretch &s = channel[k % nchan];
        scale.As<double>()[k] = s.scale;
        offset.As<double>()[k] = s.offset;
        flat.As<float>()[k] = s.flat ? 1.0f : 0.0f;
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
    } else {
        const double *sc = scale.As<double>();
        const double *of = offset.As<double>();
        const float *fl = flat.As<float>();
        float *t = stretched.As<float>();
        // RawStretchFloat, then RawFloatByte without the table, written as
        // selects in two loops, so that each vectorises. The stretch clamps in
        // double before it narrows: a result beyond 0 ... 1 clamps to the same
        // end either way, and NaN passes both.
        for (int k = 0; k < count; k++) {
            double x = static_cast<double>(row[k]) * sc[k] + of[k];
            x = x < 0.0 ? 0.0 : x;
            x = x > 1.0 ? 1.0 : x;
            const float v = static_cast<float>(x);
            t[k] = fl[k] != 0.0f ? 0.5f : v;
        }
        for (int k = 0; k < count; k++) {
            // Clamped first (NaN to 0), so that the conversion needs no branch.
            double r = static_cast<double>(t[k]) * 255.0 + 0.5;
            r = r >= 0.0 ? r : 0.0;
            r = r < 255.0 ? r : 255.0;
            out[k] = static_cast<unsigned char>(static_cast<int>(r));
        }
    }
    if (alpha) {
        for (int k = 3; k < count; k += 4) {
            out[k] = RawAlphaByte(row[k]);
        }
    }
}

bool RawShortRows::Prepare(const RawStretch *channelStretch, int channels, bool withAlpha, const GammaTable *gamma,
                           bool stored, bool useTables)
{
    nchan = channels;
    alpha = withAlpha;
    swap = stored;
    tables = useTables;
    table = gamma;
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
                                      return RawShortByte(RawStretchShort(value(v), s), table);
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
                out[k + c] = alpha && c == 3 ? RawAlphaByte(v) : RawShortByte(RawStretchShort(v, stretch[c]), table);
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
