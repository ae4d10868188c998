// Microbenchmarks through the test kit (real Tcl, fake Tk photo), on the same
// images as the photo benchmark (bench/inputs.h): first the inner loops of
// the read cores one at a time, then whole cores. Every benchmark counts
// samples: items_per_second, and per_sample, the time of one sample in
// seconds with an SI prefix (1.5n is 1.5 ns).
#include "../tests/kit/testkit.h"
#include "../dted/dtedinternal.h"
#include "../dted/dtedshade.h"
#include "../raw/rawinternal.h"
#include "inputs.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace benchinput;

// ---------------------------------------------------------------------------
// Inputs, made once per process on first use

// Items and time per sample for `samples` samples an iteration.
void CountSamples(benchmark::State &state, int64_t samples)
{
    // Must run after the timed loop, when the iteration count is final. The cast keeps the product
    // in 64 bits: 200 iterations of 16,777,216 samples make 3,355,443,200, more than a 32-bit int
    // holds.
    state.SetItemsProcessed(int64_t(state.iterations()) * samples);
    // The rate flag multiplies by the iterations and divides by the elapsed time, giving samples
    // per second; the invert flag turns that into seconds per sample. For example, 16,777,216
    // samples in about 25.17 ms an iteration come out as 1.5n.
    state.counters["per_sample"] =
        benchmark::Counter(double(samples), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const std::string &DtedFile()
{
    static const std::string tile = DtedTile(benchinput::DtedGrid(kDtedSide), kDtedSide);
    return tile;
}

// A stream read once, in order, as a pipe or base64 text is, over bytes the
// benchmark keeps: the whole load, with nothing copied to make the source.
class OnceSource : public Source {
public:
    explicit OnceSource(const std::string &bytes) : Source("InlineData"), bytes_(bytes) {}

private:
    int ReadNext(void *buffer, int count) override
    {
        const size_t at = size_t(offset_);
        const size_t n = at >= bytes_.size() ? 0 : std::min(size_t(count), bytes_.size() - at);
        std::memcpy(buffer, bytes_.data() + at, n);
        return static_cast<int>(n);
    }
    const std::string &bytes_;
};

// The direct path, sample by sample through the library's per-sample
// functions: the whole buffer stretched in place, then converted row by
// row, as a read would without its tables and its fused loops. The fast
// paths are measured against it.
namespace directpath {

void NormaliseShort(unsigned short *buffer, ptrdiff_t count, float min, float max)
{
    const RawStretch stretch = RawStretchOf(65535.0, min, max);
    for (ptrdiff_t i = 0; i < count; i++) {
        buffer[i] = RawStretchShort(buffer[i], stretch);
    }
}

void NormaliseFloat(float *buffer, ptrdiff_t pixels, int nchan, const float *min, const float *max)
{
    RawStretch stretch[4];
    for (int c = 0; c < nchan; c++) {
        stretch[c] = RawStretchOf(1.0, min[c], max[c]);
    }
    for (ptrdiff_t i = 0; i < pixels * nchan; i += nchan) {
        for (int c = 0; c < nchan; c++) {
            buffer[i + c] = RawStretchFloat(buffer[i + c], stretch[c]);
        }
    }
}

void ShortRowToBytes(int count, unsigned char *out, const unsigned short *row, const GammaTable *table)
{
    for (int i = 0; i < count; i++) {
        out[i] = RawShortByte(row[i], table);
    }
}

void FloatRowToBytes(int count, unsigned char *out, const float *row, const GammaTable *table)
{
    for (int i = 0; i < count; i++) {
        out[i] = RawFloatByte(row[i], table);
    }
}

void DtedNormalise(short *grid, ptrdiff_t count, short min, short max)
{
    const DtedStretch stretch = DtedStretchOf(min, max);
    for (ptrdiff_t i = 0; i < count; i++) {
        grid[i] = DtedStretchPost(grid[i], stretch);
    }
}

void DtedRowToBytes(int count, const short *row, const GammaTable *table, unsigned char *out)
{
    for (int i = 0; i < count; i++) {
        out[i] = DtedByte(row[i], table);
    }
}

}  // namespace directpath

// The loaded elevation grid (row-major, host order, north first, as a read
// into samples gives it) and its statistics.
struct DtedLoaded {
    std::vector<short> grid;
    short min;
    short max;
};
const DtedLoaded &DtedGridLoaded()
{
    static const DtedLoaded loaded = [] {
        DtedLoaded l;
        kit::Obj format(kit::Text("dted"));
        OnceSource src(DtedFile());
        const kit::SampleRead read =
            kit::ReadSamples<DtedCores>(src, "InlineData", format, RegionRequest(0, 0, kDtedSide, kDtedSide));
        OnceSource again(DtedFile());
        const kit::SampleRead stats = kit::ReadStatistics<DtedCores>(again, "InlineData", format);
        int min = 0, max = 0;
        if (read.code != TCL_OK || stats.code != TCL_OK ||
            std::sscanf(stats.samples.c_str(), "min %d max %d", &min, &max) != 2) {
            std::abort();
        }
        l.grid.resize(read.samples.size() / 2);
        std::memcpy(l.grid.data(), read.samples.data(), l.grid.size() * 2);
        l.min = static_cast<short>(min);
        l.max = static_cast<short>(max);
        return l;
    }();
    return loaded;
}

// The grid after normalisation, as the row conversion meets it.
const std::vector<short> &DtedNormalised()
{
    static const std::vector<short> grid = [] {
        const DtedLoaded &l = DtedGridLoaded();
        std::vector<short> g = l.grid;
        directpath::DtedNormalise(g.data(), ptrdiff_t(g.size()), l.min, l.max);
        return g;
    }();
    return grid;
}

// The 4096 * 4096 = 16,777,216 samples in host order, made on the first call and shared. Code that
// changes samples in place must copy them first, as BM_RawShortNormalise does.
const std::vector<uint16_t> &ShortSamples()
{
    static const std::vector<uint16_t> v = ShortImage(kShortSide);
    return v;
}

// The short samples as the file stores them (Motorola).
const std::string &ShortStored()
{
    static const std::string bytes = ShortBytes(ShortSamples(), true);
    return bytes;
}

// Three interleaved channels, so pixel x of row y starts at element (y * kFloatSide + x) * 3. The
// first and last pixels are forced to 0 and 1, which gives each channel a known range.
const std::vector<float> &FloatSamples()
{
    static const std::vector<float> v = FloatRgbImage(kFloatSide);
    return v;
}

const std::string &FloatStored()
{
    static const std::string bytes = FloatBytesIntel(FloatSamples());
    return bytes;
}

const std::string &ByteStored()
{
    static const std::string bytes = [] {
        const std::vector<uint8_t> v = ByteRgbImage(kByteSide);
        return std::string(v.begin(), v.end());
    }();
    return bytes;
}

// The load of headerless samples read once, as pipes and base64 text are:
// every sample read a chunk at a time, brought into the host's order, its
// channel's statistics gathered; read into a sink of statistics, which takes
// no rows.
void Load(benchmark::State &state, const std::string &stored, const std::string &format, int side, int nchan)
{
    kit::Obj fmt(kit::Text(format));
    for (auto _ : state) {
        OnceSource src(stored);
        StatisticsSink sink;
        if (RawCommonRead(kit::Interp(), src, "InlineData", fmt, RegionRequest(0, 0, side, side), sink, nullptr) !=
            TCL_OK) {
            state.SkipWithError(kit::Result().c_str());
            break;
        }
        benchmark::DoNotOptimize(&sink);
    }
    CountSamples(state, int64_t(side) * side * nchan);
}

std::string Headerless(int side, int nchan, const char *type, const char *order)
{
    return "raw -useheader 0 -width " + std::to_string(side) + " -height " + std::to_string(side) + " -nchan " +
           std::to_string(nchan) + " -pixeltype " + type + " -byteorder " + order;
}

// Built once and then shared, so the benchmarks that take the table do not time its making: the
// callers below fetch it as an argument, before their loops start.
const GammaTable &Gamma22()
{
    static const GammaTable table = [] {
        GammaTable t;
        BuildGammaTable(t, 2.2f);
        return t;
    }();
    return table;
}


// ---------------------------------------------------------------------------
// RAW short grey 4096 x 4096

void BM_RawShortLoad(benchmark::State &state)
{
    Load(state, ShortStored(), Headerless(kShortSide, 1, "short", "Motorola"), kShortSide, 1);
}

void BM_RawShortNormalise(benchmark::State &state)
{
    const int side = kShortSide;
    const std::vector<uint16_t> &samples = ShortSamples();
    std::vector<unsigned short> buffer(samples.begin(), samples.end());
    for (auto _ : state) {
        directpath::NormaliseShort(buffer.data(), ptrdiff_t(buffer.size()), 0.0f, 65535.0f);
        benchmark::DoNotOptimize(buffer.data());
        state.PauseTiming();
        std::memcpy(buffer.data(), samples.data(), samples.size() * 2);
        state.ResumeTiming();
    }
    CountSamples(state, int64_t(side) * side);
}

// One row after another over the whole image, into one line, as a read puts them.
void ShortRows(benchmark::State &state, const GammaTable *table)
{
    const int side = kShortSide;
    const std::vector<uint16_t> &samples = ShortSamples();
    std::vector<unsigned char> line(side);
    for (auto _ : state) {
        for (int r = 0; r < side; r++) {
            directpath::ShortRowToBytes(side, line.data(), samples.data() + size_t(r) * side, table);
            benchmark::DoNotOptimize(line.data());
        }
    }
    CountSamples(state, int64_t(side) * side);
}
void BM_RawShortRowToBytes(benchmark::State &state) { ShortRows(state, nullptr); }
void BM_RawShortRowToBytesGamma(benchmark::State &state) { ShortRows(state, &Gamma22()); }

// The read's fast path: the byte of every value, as stretched, looked up.
void ShortRowsTable(benchmark::State &state, const GammaTable *table)
{
    const int side = kShortSide;
    const std::vector<unsigned short> &samples = ShortSamples();
    std::vector<unsigned char> line(side);
    // The bounds 1000 and 60000 lie inside the image's range of 0 to 65535, so there are samples
    // beyond both of them.
    const RawStretch stretch = RawStretchOf(65535.0, 1000.0f, 60000.0f);
    RawShortRows rows;
    kit::Interp();  // the tables are allocated through Tcl
    // Prepared before the loop, so the result is the cost of converting rows, without that of
    // setting up the lookup.
    if (!rows.Prepare(&stretch, 1, false, table)) {
        state.SkipWithError("no memory");
        return;
    }
    for (auto _ : state) {
        for (int r = 0; r < side; r++) {
            rows.Convert(side, samples.data() + size_t(r) * side, line.data());
            benchmark::DoNotOptimize(line.data());
        }
    }
    CountSamples(state, int64_t(side) * side);
}
void BM_RawShortRowsTable(benchmark::State &state) { ShortRowsTable(state, nullptr); }
void BM_RawShortRowsTableGamma(benchmark::State &state) { ShortRowsTable(state, &Gamma22()); }

// ---------------------------------------------------------------------------
// RAW float RGB 2048 x 2048

void BM_RawFloatLoad(benchmark::State &state)
{
    Load(state, FloatStored(), Headerless(kFloatSide, 3, "float", "Intel"), kFloatSide, 3);
}

void BM_RawFloatNormalise(benchmark::State &state)
{
    const int side = kFloatSide;
    const std::vector<float> &samples = FloatSamples();
    std::vector<float> buffer = samples;
    const float min[3] = {0.0f, 0.0f, 0.0f}, max[3] = {1.0f, 1.0f, 1.0f};
    for (auto _ : state) {
        directpath::NormaliseFloat(buffer.data(), ptrdiff_t(side) * side, 3, min, max);
        benchmark::DoNotOptimize(buffer.data());
        state.PauseTiming();
        std::memcpy(buffer.data(), samples.data(), samples.size() * 4);
        state.ResumeTiming();
    }
    CountSamples(state, int64_t(side) * side * 3);
}

void FloatRows(benchmark::State &state, const GammaTable *table)
{
    const int side = kFloatSide;
    const std::vector<float> &samples = FloatSamples();
    std::vector<unsigned char> line(size_t(side) * 3);
    for (auto _ : state) {
        for (int r = 0; r < side; r++) {
            directpath::FloatRowToBytes(side * 3, line.data(), samples.data() + size_t(r) * side * 3, table);
            benchmark::DoNotOptimize(line.data());
        }
    }
    CountSamples(state, int64_t(side) * side * 3);
}
void BM_RawFloatRowToBytes(benchmark::State &state) { FloatRows(state, nullptr); }
void BM_RawFloatRowToBytesGamma(benchmark::State &state) { FloatRows(state, &Gamma22()); }

// The read's fast path: stretch and byte fused, row by row, from the samples
// as loaded.
void FloatRowsFused(benchmark::State &state, const GammaTable *table)
{
    const int side = kFloatSide;
    const std::vector<float> &samples = FloatSamples();
    std::vector<unsigned char> line(size_t(side) * 3);
    // The channels get different bounds on purpose to cover three cases: 0 to 1 is the range of
    // the data, 0.1 to 0.9 leaves samples beyond both ends, and -1 to 2 encloses them all.
    const RawStretch stretch[3] = {RawStretchOf(1.0, 0.0f, 1.0f), RawStretchOf(1.0, 0.1f, 0.9f),
                                   RawStretchOf(1.0, -1.0f, 2.0f)};
    RawFloatRows rows;
    if (!rows.Prepare(stretch, 3, false, table)) {
        state.SkipWithError("no memory");
        return;
    }
    for (auto _ : state) {
        for (int r = 0; r < side; r++) {
            rows.Convert(side, samples.data() + size_t(r) * side * 3, line.data());
            benchmark::DoNotOptimize(line.data());
        }
    }
    CountSamples(state, int64_t(side) * side * 3);
}
void BM_RawFloatRowsFused(benchmark::State &state) { FloatRowsFused(state, nullptr); }
void BM_RawFloatRowsFusedGamma(benchmark::State &state) { FloatRowsFused(state, &Gamma22()); }

// ---------------------------------------------------------------------------
// RAW byte RGB 4096 x 4096: the rows are loaded with their statistics and put
// as they are.

void BM_RawByteLoad(benchmark::State &state)
{
    Load(state, ByteStored(), Headerless(kByteSide, 3, "byte", "Intel"), kByteSide, 3);
}

// ---------------------------------------------------------------------------
// DTED level 2, 3601 x 3601

// Reads the records once, in order, checks and decodes them and scatters
// them into the row-major grid with the void-aware statistics, which a sink
// of samples then takes.
void BM_DtedLoad(benchmark::State &state)
{
    const int side = kDtedSide;
    kit::Obj format(kit::Text("dted"));
    const std::string &file = DtedFile();  // made before the timing
    for (auto _ : state) {
        OnceSource src(file);
        SampleSink sink;
        if (DtedCommonRead(kit::Interp(), src, "InlineData", format, RegionRequest(0, 0, side, side), sink, nullptr) !=
            TCL_OK) {
            state.SkipWithError(kit::Result().c_str());
            break;
        }
        kit::Obj posts(sink.Take());
        benchmark::DoNotOptimize(Tcl_GetByteArrayFromObj(posts, nullptr));
    }
    CountSamples(state, int64_t(side) * side);
}

void BM_DtedNormalise(benchmark::State &state)
{
    const int side = kDtedSide;
    const DtedLoaded &loaded = DtedGridLoaded();
    std::vector<short> grid = loaded.grid;
    for (auto _ : state) {
        directpath::DtedNormalise(grid.data(), ptrdiff_t(grid.size()), loaded.min, loaded.max);
        benchmark::DoNotOptimize(grid.data());
        state.PauseTiming();
        std::memcpy(grid.data(), loaded.grid.data(), grid.size() * 2);
        state.ResumeTiming();
    }
    CountSamples(state, int64_t(side) * side);
}

void DtedRows(benchmark::State &state, const GammaTable *table)
{
    const int side = kDtedSide;
    const std::vector<short> &grid = DtedNormalised();
    std::vector<unsigned char> line(side);
    for (auto _ : state) {
        for (int r = 0; r < side; r++) {
            directpath::DtedRowToBytes(side, grid.data() + size_t(r) * side, table, line.data());
            benchmark::DoNotOptimize(line.data());
        }
    }
    CountSamples(state, int64_t(side) * side);
}
void BM_DtedRowToBytes(benchmark::State &state) { DtedRows(state, nullptr); }
void BM_DtedRowToBytesGamma(benchmark::State &state) { DtedRows(state, &Gamma22()); }

// The read's fast path: the grey of every post, stretched and converted,
// looked up for the loaded grid.
void DtedGreys(benchmark::State &state, const GammaTable *table)
{
    const int side = kDtedSide;
    const DtedLoaded &loaded = DtedGridLoaded();
    const DtedStretch stretch = DtedStretchOf(loaded.min, loaded.max);
    ByteTable greys;
    if (!greys.Fill([&](unsigned short v) { return DtedByte(DtedStretchPost(static_cast<short>(v), stretch), table); })) {
        state.SkipWithError("no memory");
        return;
    }
    std::vector<unsigned char> line(side);
    for (auto _ : state) {
        for (int r = 0; r < side; r++) {
            const short *row = loaded.grid.data() + size_t(r) * side;
            for (int k = 0; k < side; k++) {
                line[k] = greys.Bytes()[static_cast<unsigned short>(row[k])];
            }
            benchmark::DoNotOptimize(line.data());
        }
    }
    CountSamples(state, int64_t(side) * side);
}
void BM_DtedGreys(benchmark::State &state) { DtedGreys(state, nullptr); }
void BM_DtedGreysGamma(benchmark::State &state) { DtedGreys(state, &Gamma22()); }

// The shaded relief of every post of the loaded grid, row by row, at level
// 2's spacing at 45 degrees of latitude.
void BM_DtedShade(benchmark::State &state)
{
    const int side = kDtedSide;
    const DtedLoaded &loaded = DtedGridLoaded();
    const DtedShader shader = DtedShaderOf(315, 45, 1, 30.87 * 0.7071, 30.87);
    std::vector<unsigned char> line(side);
    for (auto _ : state) {
        for (int r = 0; r < side; r++) {
            const short *row = loaded.grid.data() + size_t(r) * side;
            // North first: grid row r - 1 lies north of row r.
            DtedShadeRow(shader, r > 0 ? row - side : nullptr, row, r + 1 < side ? row + side : nullptr, side, 0,
                         side, line.data());
            benchmark::DoNotOptimize(line.data());
        }
    }
    CountSamples(state, int64_t(side) * side);
}

// ---------------------------------------------------------------------------
// Whole cores: options to photo, with the fake photo's own copying included.

void ReadCore(benchmark::State &state, const std::string &file, int side, int64_t samples, bool dted,
              const char *options)
{
    kit::Obj data(kit::Bytes(file));
    kit::Obj format(kit::Text(options));
    for (auto _ : state) {
        kit::FakePhoto photo;
        BytesSource src(data);
        int code = dted ? kit::ReadPhoto<DtedCores>(src, "InlineData", format, photo.Handle(), 0, 0, side, side, 0, 0)
                        : kit::ReadPhoto<RawCores>(src, "InlineData", format, photo.Handle(), 0, 0, side, side, 0, 0);
        if (code != TCL_OK) {
            state.SkipWithError(kit::Result().c_str());
            break;
        }
        benchmark::DoNotOptimize(photo.rgba.data());
    }
    CountSamples(state, samples);
}

// Puts the header in front of the samples. Nothing here compares the two: the type, channel count
// and byte order named must be those the samples were encoded with, and the samples must fill side
// * side * nchan values.
std::string RawFile(const char *type, int side, int nchan, const char *byteOrder, const std::string &samples)
{
    return RawHeaderText(side, side, nchan, byteOrder, type) + samples;
}

void BM_DtedRead(benchmark::State &state)
{
    ReadCore(state, DtedFile(), kDtedSide, int64_t(kDtedSide) * kDtedSide, true, "dted");
}
void BM_DtedReadGamma(benchmark::State &state)
{
    // Same tile as BM_DtedRead, so the difference between the two is what the gamma option adds.
    ReadCore(state, DtedFile(), kDtedSide, int64_t(kDtedSide) * kDtedSide, true, "dted -gamma 1.6");
}
void BM_DtedReadShade(benchmark::State &state)
{
    ReadCore(state, DtedFile(), kDtedSide, int64_t(kDtedSide) * kDtedSide, true, "dted -shade 1");
}
void BM_RawReadShort(benchmark::State &state)
{
    // The file string is built before ReadCore starts its loop. The library may call this function
    // several times while it settles the iteration count, and each call builds the string anew,
    // outside the time.
    ReadCore(state, RawFile("short", kShortSide, 1, "Motorola", ShortBytes(ShortSamples(), true)), kShortSide,
             int64_t(kShortSide) * kShortSide, false, "raw");
}
void BM_RawReadShortGamma(benchmark::State &state)
{
    ReadCore(state, RawFile("short", kShortSide, 1, "Motorola", ShortBytes(ShortSamples(), true)), kShortSide,
             int64_t(kShortSide) * kShortSide, false, "raw -gamma 2.2");
}
void BM_RawReadFloatRGB(benchmark::State &state)
{
    // Samples, not pixels, are counted: 2048 * 2048 * 3 = 12,582,912, which makes per_sample
    // comparable with the single-channel reads.
    ReadCore(state, RawFile("float", kFloatSide, 3, "Intel", FloatBytesIntel(FloatSamples())), kFloatSide,
             int64_t(kFloatSide) * kFloatSide * 3, false, "raw");
}
void BM_RawReadByteRGB(benchmark::State &state)
{
    const std::vector<uint8_t> v = ByteRgbImage(kByteSide);
    ReadCore(state, RawFile("byte", kByteSide, 3, "Intel", std::string(v.begin(), v.end())), kByteSide,
             int64_t(kByteSide) * kByteSide * 3, false, "raw");
}

// Times the writer from a photo block to a sink in memory, so no disk or channel is involved.
void BM_RawWrite(benchmark::State &state)
{
    const int side = kByteSide;
    std::vector<unsigned char> pixels(size_t(side) * side * 4, 77);
    // Four bytes a pixel and side * 4 = 16384 bytes a row, with red, green, blue and alpha at
    // offsets 0 to 3.
    Tk_PhotoImageBlock block{pixels.data(), side, side, side * 4, 4, {0, 1, 2, 3}};
    kit::Obj format(kit::Text("raw -nchan 3"));
    for (auto _ : state) {
        // A new sink for each pass keeps the output from piling up across iterations. It is
        // declared before the handle that points to it, and so outlives it.
        kit::ByteSink sink;
        StreamHandle handle = kit::SinkHandle(&sink);
        RawCommonWrite(kit::Interp(), "InlineData", &handle, format, &block);
        benchmark::DoNotOptimize(sink.bytes.data());
    }
    CountSamples(state, int64_t(side) * side * 3);
}

}  // namespace

// Inner loops, one function each.
BENCHMARK(BM_RawShortLoad)->Unit(benchmark::kMillisecond);
// A benchmark runs only if it is registered here. The unit sets the scale of the time columns and
// leaves per_sample in seconds.
BENCHMARK(BM_RawShortNormalise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawShortRowToBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawShortRowToBytesGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawShortRowsTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawShortRowsTableGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFloatLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFloatNormalise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFloatRowToBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFloatRowToBytesGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFloatRowsFused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFloatRowsFusedGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawByteLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedNormalise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedRowToBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedRowToBytesGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedGreys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedGreysGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedShade)->Unit(benchmark::kMillisecond);
// Whole cores.
BENCHMARK(BM_DtedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedReadGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedReadShade)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadShort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadShortGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadFloatRGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadByteRGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond);
