// The fast paths of a read against the oracle (tests/kit/direct.h), which
// works the documented arithmetic sample by sample and shares no code with
// the library: the same bytes on every value they can meet. Tables of every
// 16-bit value are checked on all 65536; the fused float rows on edge values
// and random ones; large reads, which take the fast paths, against reads of
// small sub-regions, which do not; DTED's records read a block at a time
// against the posts the oracle decodes; reads in two passes against the
// whole load of a stream read once, from every kind of source.
#include "../kit/direct.h"
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "../../dted/dtedinternal.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The gammas to convert through, 1 being none: each with the library's
// table and the oracle's.
struct Gammas {
    float gamma;
    const GammaTable *table;
    const direct::Gamma *oracle;
};
std::vector<Gammas> Tables()
{
    static GammaTable two2, point4;
    static const direct::Gamma none(1.0f), oracle22(2.2f), oracle04(0.4f);
    kit::Interp();
    BuildGammaTable(two2, 2.2f);
    BuildGammaTable(point4, 0.4f);
    return {{1.0f, nullptr, &none}, {2.2f, &two2, &oracle22}, {0.4f, &point4, &oracle04}};
}

// The vector levels this processor runs, the portable loops first: every
// fast path is compared at each of them.
std::vector<SimdLevel> Levels()
{
    std::vector<SimdLevel> levels = {SIMD_PORTABLE};
    for (SimdLevel level : {SIMD_AVX2, SIMD_AVX512}) {
        if (level <= HostSimd()) {
            levels.push_back(level);
        }
    }
    return levels;
}

const char *LevelName(SimdLevel level)
{
    return level == SIMD_AVX512 ? "AVX-512" : level == SIMD_AVX2 ? "AVX2" : "portable";
}

// ---------------------------------------------------------------------------
// Short samples: the byte of every value of each channel

TEST(FastPath, ShortTablesGiveTheOraclesBytesOfEveryValue)
{
    const float ranges[][2] = {{0, 65535}, {1000, 50000}, {50000, 1000}, {7, 7},        {0, 255},
                               {30000, 30001}, {-1e30f, 1e30f}, {0, 0},   {65535, 65535}};
    for (const Gammas &g : Tables()) {
        for (const auto &range : ranges) {
            const RawStretch stretch = RawStretchOf(65535.0, range[0], range[1]);
            std::vector<unsigned char> want(65536);
            for (unsigned v = 0; v < 65536; v++) {
                want[v] = direct::ShortByte(static_cast<unsigned short>(v), range[0], range[1], *g.oracle);
            }
            // The tables and the sample-by-sample path of small regions, and
            // the vectors at each level (without a gamma), on rows in the
            // host's order and in the other one (the stored words, swapped
            // by the path).
            for (SimdLevel level : Levels()) {
                for (bool tables : {true, false}) {
                    for (bool swap : {false, true}) {
                        std::vector<unsigned short> row(65536);
                        for (unsigned v = 0; v < 65536; v++) {
                            row[v] = swap ? static_cast<unsigned short>((v >> 8) | (v << 8)) : static_cast<unsigned short>(v);
                        }
                        RawShortRows rows;
                        ASSERT_TRUE(rows.Prepare(&stretch, 1, false, g.table, swap, tables, nullptr, level));
                        EXPECT_EQ(rows.vectors, g.table == nullptr && level != SIMD_PORTABLE);
                        std::vector<unsigned char> fast(65536);
                        rows.Convert(65536, row.data(), fast.data());
                        for (unsigned v = 0; v < 65536; v++) {
                            ASSERT_EQ(fast[v], want[v]) << v << " in " << range[0] << " ... " << range[1] << ", gamma "
                                                        << g.gamma << (tables ? ", tables" : "") << (swap ? ", swapped" : "")
                                                        << ", " << LevelName(level);
                        }
                    }
                }
            }
        }
    }
}

TEST(FastPath, ShortTablesOfSeveralChannelsAlphaAndVoids)
{
    // Three stretches and an alpha channel, every value in every channel;
    // with a void value, its samples black but in alpha.
    const float min[4] = {0, 1000, 60000, 0}, max[4] = {65535, 2000, 100, 0};
    RawStretch stretch[4];
    for (int c = 0; c < 3; c++) {
        stretch[c] = RawStretchOf(65535.0, min[c], max[c]);
    }
    for (int nchan : {3, 4}) {
        const bool alpha = nchan == 4;
        std::vector<unsigned short> row(size_t(65536) * nchan);
        for (size_t k = 0; k < row.size(); k++) {
            row[k] = static_cast<unsigned short>(k / nchan);
        }
        for (const Gammas &g : Tables()) {
            for (SimdLevel level : Levels()) {
                for (bool tables : {true, false}) {
                    for (bool voids : {false, true}) {
                        for (bool swap : {false, true}) {
                            const unsigned short nodata = 1500;
                            // The stored words: swapped when the path swaps them back.
                            std::vector<unsigned short> stored(row);
                            for (unsigned short &w : stored) {
                                w = swap ? static_cast<unsigned short>((w >> 8) | (w << 8)) : w;
                            }
                            RawShortRows rows;
                            ASSERT_TRUE(rows.Prepare(stretch, nchan, alpha, g.table, swap, tables,
                                                     voids ? &nodata : nullptr, level));
                            // Whole rows, and short ones that end inside a block of vectors.
                            for (int length : {65536, 61, 5}) {
                                std::vector<unsigned char> fast(row.size(), 77);
                                rows.Convert(length, stored.data(), fast.data());
                                for (size_t k = 0; k < row.size(); k++) {
                                    const int c = int(k % nchan);
                                    const unsigned char want = k >= size_t(length) * nchan ? 77
                                                               : alpha && c == 3           ? direct::ShortAlpha(row[k])
                                                               : voids && row[k] == nodata ? 0
                                                                                           : direct::ShortByte(row[k], min[c], max[c], *g.oracle);
                                    ASSERT_EQ(fast[k], want)
                                        << "value " << k / nchan << " channel " << c << " of " << nchan << ", gamma "
                                        << g.gamma << (tables ? ", tables" : "") << (voids ? ", voids" : "")
                                        << (swap ? ", swapped" : "") << ", " << LevelName(level) << ", " << length
                                        << " pixels";
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Float samples: stretch and byte fused

// Floats a stretch can meet: the ends of the range and beyond, zeros of both
// signs, subnormals, the infinities and NaN, the values either side of every
// byte's edge, and random bits of every exponent.
std::vector<float> EdgeAndRandomFloats()
{
    std::vector<float> v = {0.0f,  -0.0f, 1.0f,  -1.0f,      0.5f,     FLT_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX,
                            1e-45f, -1e-45f, kInf, -kInf,     kNaN,     1e30f,   -1e30f,   2.0f,    0.25f};
    v.push_back(std::nextafter(1.0f, 2.0f));
    v.push_back(std::nextafter(1.0f, 0.0f));
    v.push_back(std::nextafter(0.0f, -1.0f));
    for (int b = 0; b <= 255; b++) {
        const float edge = static_cast<float>((b + 0.5) / 255.0);
        v.push_back(edge);
        v.push_back(std::nextafter(edge, 0.0f));
        v.push_back(std::nextafter(edge, 2.0f));
    }
    std::mt19937 random(20261222);
    for (int k = 0; k < 20000; k++) {
        uint32_t bits = random();
        float f;
        std::memcpy(&f, &bits, 4);
        v.push_back(f);
        v.push_back(std::uniform_real_distribution<float>(-0.5f, 1.5f)(random));
    }
    return v;
}

TEST(FastPath, FusedFloatRowsGiveTheOraclesBytes)
{
    const float ranges[][2] = {{0, 1},      {-1, 2},     {0.25f, 0.75f}, {1, 0},        {5, 5},
                               {0, 1e-30f}, {-FLT_MAX, FLT_MAX}, {0, kInf},  {kNaN, 1},     {-3e38f, 3e38f},
                               {0.1f, std::nextafter(0.1f, 1.0f)}};
    const std::vector<float> values = EdgeAndRandomFloats();
    for (int nchan : {1, 3, 4}) {
        const bool alpha = nchan == 4;
        // Pixels whose channels take the values in turn.
        const int pixels = int(values.size());
        std::vector<float> row(size_t(pixels) * nchan);
        for (size_t k = 0; k < row.size(); k++) {
            row[k] = values[(k / nchan + k % nchan * 7919) % values.size()];
        }
        for (const Gammas &g : Tables()) {
            for (size_t r = 0; r < sizeof ranges / sizeof ranges[0]; r++) {
                // Each channel its own range: this one and the next ones.
                float min[4], max[4];
                RawStretch stretch[4];
                for (int c = 0; c < nchan; c++) {
                    const auto &range = ranges[(r + c) % (sizeof ranges / sizeof ranges[0])];
                    min[c] = range[0];
                    max[c] = range[1];
                    stretch[c] = RawStretchOf(1.0, min[c], max[c]);
                }
                std::vector<unsigned char> want(row.size());
                for (size_t k = 0; k < row.size(); k++) {
                    const int c = int(k % nchan);
                    want[k] = alpha && c == 3 ? direct::FloatAlpha(row[k])
                                              : direct::FloatByte(row[k], min[c], max[c], *g.oracle);
                }
                // The portable loop and, where the processor has them, the
                // AVX2 and AVX-512 ones; whole rows and short ones, which end
                // inside a block.
                for (SimdLevel level : Levels()) {
                    RawFloatRows rows;
                    ASSERT_TRUE(rows.Prepare(stretch, nchan, alpha, g.table));
                    rows.simd = level;
                    for (int length : {pixels, 61, 5}) {
                        std::vector<unsigned char> fast(row.size(), 77);
                        rows.Convert(length, row.data(), fast.data());
                        for (size_t k = 0; k < row.size(); k++) {
                            const int c = int(k % nchan);
                            const unsigned char expected = k >= size_t(length) * nchan ? 77 : want[k];
                            ASSERT_EQ(fast[k], expected) << "sample " << row[k] << " channel " << c << " of " << nchan
                                                         << ", range " << min[c] << " ... " << max[c] << ", gamma "
                                                         << g.gamma << ", " << LevelName(level) << ", " << length
                                                         << " pixels";
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Large reads against reads of small sub-regions

struct Photo {
    kit::FakePhoto photo;
    int code;
    std::string result;
};

// Reads a region of a stream into a fresh photo at (0, 0), as Tk reads it,
// from a source of the kind given.
template <class Cores>
Photo ReadRegion(const std::string &bytes, const char *format, int srcX, int srcY, int width, int height,
                 kit::SourceKind kind = kit::SOURCE_BYTES, std::string *printed = nullptr)
{
    kit::ResetResult();
    kit::Obj fmt(kit::Text(format));
    Photo p;
    const std::string out = kit::CaptureStdout([&] {
        p.code = kit::WithSource(kind, bytes, "InlineData", [&](Source &src) {
            return kit::ReadPhoto<Cores>(src, "InlineData", fmt, p.photo.Handle(), 0, 0, width, height, srcX, srcY);
        });
    });
    if (printed != nullptr) {
        *printed = out;
    }
    p.result = kit::Result();
    return p;
}

// Compares a whole read with reads of the quarters of the image, pixel by
// pixel, alpha included; a whole read larger than 65536 pixels takes the
// fast paths, the quarters of it do not.
template <class Cores>
void ExpectQuartersAgree(const std::string &bytes, const char *format, int width, int height)
{
    const Photo whole = ReadRegion<Cores>(bytes, format, 0, 0, width, height);
    ASSERT_EQ(whole.code, TCL_OK) << format << ": " << whole.result;
    ASSERT_EQ(whole.photo.width, width);
    ASSERT_EQ(whole.photo.height, height);
    const int halfX = width / 2, halfY = height / 2;
    const int corners[4][4] = {{0, 0, halfX, halfY},
                               {halfX, 0, width - halfX, halfY},
                               {0, halfY, halfX, height - halfY},
                               {halfX, halfY, width - halfX, height - halfY}};
    for (const auto &q : corners) {
        ASSERT_LE(q[2] * q[3], 65536) << "a quarter must take the direct path";
        const Photo part = ReadRegion<Cores>(bytes, format, q[0], q[1], q[2], q[3]);
        ASSERT_EQ(part.code, TCL_OK) << format << ": " << part.result;
        for (int y = 0; y < q[3]; y++) {
            for (int x = 0; x < q[2]; x++) {
                ASSERT_EQ(std::memcmp(part.photo.At(x, y), whole.photo.At(q[0] + x, q[1] + y), 4), 0)
                    << format << " at " << q[0] + x << "," << q[1] + y;
            }
        }
    }
}

TEST(FastPath, LargeShortReadsAgreeWithSmallOnes)
{
    // 300 x 250 pixels of every 16-bit value and then some, in each channel.
    const int width = 300, height = 250;
    for (int nchan : {1, 3, 4}) {
        std::vector<unsigned> samples(size_t(width) * height * nchan);
        for (size_t k = 0; k < samples.size(); k++) {
            samples[k] = unsigned(k * 2654435761u >> 7) & 0xffff;
        }
        for (bool bigEndian : {false, true}) {
            const std::string file = kit::RawHeaderText(width, height, nchan, "short", "BottomUp",
                                                        bigEndian ? "Motorola" : "Intel") +
                                     kit::ShortSamples(samples, bigEndian);
            for (const char *format : {"raw", "raw -gamma 2.2", "raw -min 1000 -max 50000 -gamma 0.4", "raw -nomap 1",
                                       "raw -min 9 -max 9"}) {
                ExpectQuartersAgree<RawCores>(file, format, width, height);
            }
        }
    }
}

TEST(FastPath, LargeFloatReadsAgreeWithSmallOnes)
{
    const int width = 300, height = 250;
    const std::vector<float> values = EdgeAndRandomFloats();
    for (int nchan : {1, 3, 4}) {
        std::vector<float> samples(size_t(width) * height * nchan);
        for (size_t k = 0; k < samples.size(); k++) {
            samples[k] = values[k % values.size()];
        }
        const std::string file =
            kit::RawHeaderText(width, height, nchan, "float", "TopDown", "Motorola") + kit::FloatSamples(samples, true);
        for (const char *format : {"raw", "raw -gamma 2.2", "raw -min -1 -max 2", "raw -nomap 1"}) {
            ExpectQuartersAgree<RawCores>(file, format, width, height);
        }
    }
}

TEST(FastPath, LargeDtedReadsAgreeWithSmallOnes)
{
    const std::string tile = kit::DtedEveryWordTile();
    for (const char *format : {"dted", "dted -gamma 2", "dted -gamma 0.5 -min -100 -max 2000", "dted -nomap 1",
                               "dted -min 5 -max 5", "dted -max -300"}) {
        ExpectQuartersAgree<DtedCores>(tile, format, 256, 257);
    }
}

// ---------------------------------------------------------------------------
// DTED: records read a block at a time against the oracle's posts

TEST(FastPath, DtedRecordsReadInBlocksGiveTheOraclesPosts)
{
    std::mt19937 random(3601);
    // Blocks of whole records: one record, many, and records larger than
    // a block's share; every stored word may come, the void, the words in
    // two's complement by mistake among them.
    const int shapes[][2] = {{1, 1}, {7, 3}, {121, 300}, {1201, 120}, {3601, 160}, {9999, 20}};
    for (const auto &shape : shapes) {
        const int rows = shape[0], columns = shape[1];
        std::string records;
        for (int i = 0; i < columns; i++) {
            std::vector<unsigned> w(rows);
            for (unsigned &word : w) {
                word = random() & 0xffff;
            }
            records += kit::DtedRecordOfWords(w, i);
        }
        const std::string tile = kit::DtedHeaderText(kit::DtedField(rows), kit::DtedField(columns)) + records;
        const std::string posts = direct::DtedSamples(columns, rows, records, {0, 0, columns, rows});
        short lo = 0, hi = 0;
        const bool any = direct::DtedStatistics(columns, rows, records, &lo, &hi);
        const std::string stats = any ? "min " + std::to_string(lo) + " max " + std::to_string(hi) : "min {{}} max {{}}";
        kit::Obj fmt(kit::Text("dted"));
        // The grid of a stream read once, the records read twice at their
        // offsets, and the statistics alone.
        for (kit::SourceKind kind : {kit::SOURCE_MEMORY_ONCE, kit::SOURCE_MEMORY}) {
            kit::SampleRead read;
            kit::WithSource(kind, tile, "t", [&](Source &src) {
                read = kit::ReadSamples<DtedCores>(src, "t", fmt, RegionRequest(0, 0, columns, rows));
                return read.code;
            });
            ASSERT_EQ(read.code, TCL_OK) << read.result;
            EXPECT_TRUE(read.samples == posts) << rows << " x " << columns << " " << kit::SourceKindName(kind);
            kit::SampleRead statistics;
            kit::WithSource(kind, tile, "t", [&](Source &src) {
                statistics = kit::ReadStatistics<DtedCores>(src, "t", fmt);
                return statistics.code;
            });
            ASSERT_EQ(statistics.code, TCL_OK) << statistics.result;
            EXPECT_EQ(statistics.samples, stats) << rows << " x " << columns << " " << kit::SourceKindName(kind);
        }
    }
}

// ---------------------------------------------------------------------------
// RAW bytes: streamed rows against the whole load

TEST(FastPath, StreamedByteRowsAgreeWithTheWholeLoad)
{
    const int width = 64, height = 40;
    std::vector<int> samples(size_t(width) * height * 4);
    for (size_t k = 0; k < samples.size(); k++) {
        samples[k] = int((k * 131) % 251);
    }
    for (int nchan : {1, 3, 4}) {
        for (const char *scan : {"TopDown", "BottomUp"}) {
            const std::string file = kit::RawHeaderText(width, height, nchan, "byte", scan) +
                                     kit::ByteSamples(std::vector<int>(samples.begin(), samples.begin() + width * height * nchan));
            const int regions[][4] = {{0, 0, width, height}, {5, 3, 20, 30}, {0, 39, 64, 1}, {63, 0, 1, 40}, {10, 10, 0, 5}};
            for (const auto &r : regions) {
                // A known length reads twice; an unknown one (a pipe) loads whole.
                const Photo streamed = ReadRegion<RawCores>(file, "raw", r[0], r[1], r[2], r[3]);
                const Photo loaded = ReadRegion<RawCores>(file, "raw", r[0], r[1], r[2], r[3], kit::SOURCE_MEMORY_ONCE);
                ASSERT_EQ(streamed.code, TCL_OK) << streamed.result;
                ASSERT_EQ(loaded.code, TCL_OK) << loaded.result;
                EXPECT_EQ(streamed.photo.width, loaded.photo.width);
                EXPECT_EQ(streamed.photo.height, loaded.photo.height);
                EXPECT_EQ(streamed.photo.rgba, loaded.photo.rgba) << nchan << " " << scan << " " << r[0] << "," << r[1];
            }
        }
    }
}

TEST(FastPath, StatisticsAVectorAtATimeAgreeWithTheLanes)
{
    // Both zeros, NaN, infinities and the largest floats among random
    // values, rows of whole blocks and rows that end inside one: the same
    // extremes to the bit, the sign of a zero included.
    std::vector<float> values = EdgeAndRandomFloats();
    for (float edge : {0.0f, -0.0f, kNaN, kInf, -kInf, FLT_MAX, -FLT_MAX, 0.0f, -0.0f}) {
        values.insert(values.begin() + 100, 50, edge);
    }
    for (int nchan : {1, 3, 4}) {
        for (int width : {1000, 333, 16, 5}) {
            const int height = int(values.size()) / (width * nchan);
            ChannelStats want = {};
            for (SimdLevel level : Levels()) {
                RawGatherer<float> gather;
                gather.Start(nchan);
                gather.simd = level;
                std::vector<float> rows(values.begin(), values.begin() + size_t(width) * height * nchan);
                gather.Add(rows.data(), height, width * nchan, false);
                ChannelStats got = {};
                gather.Finish(false, level == SIMD_PORTABLE ? &want : &got);
                if (level != SIMD_PORTABLE) {
                    EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0)
                        << nchan << " channels, " << width << " wide, " << LevelName(level);
                }
            }
        }
    }
    // Short samples: every value somewhere, the extremes of each channel in
    // the middle of a block and in a row's tail; in host order and stored in
    // the other one, which the gather swaps in place as it goes.
    for (int nchan : {1, 3, 4}) {
        for (int width : {1000, 333, 16, 5}) {
            const int height = 70000 / (width * nchan) + 1;
            std::vector<unsigned short> rows(size_t(width) * height * nchan);
            for (size_t k = 0; k < rows.size(); k++) {
                rows[k] = static_cast<unsigned short>((k * 40503u + k / 7) & 0xffff);
            }
            rows[rows.size() / 2] = 0;
            rows.back() = 65535;
            ChannelStats want = {};
            for (SimdLevel level : Levels()) {
                for (bool swap : {false, true}) {
                    RawGatherer<unsigned short> gather;
                    gather.Start(nchan);
                    gather.simd = level;
                    std::vector<unsigned short> copy = rows;
                    for (unsigned short &w : copy) {
                        w = swap ? static_cast<unsigned short>((w >> 8) | (w << 8)) : w;
                    }
                    gather.Add(copy.data(), height, width * nchan, swap);
                    EXPECT_TRUE(copy == rows) << "the rows in host order after the gather, " << LevelName(level);
                    ChannelStats got = {};
                    gather.Finish(false, level == SIMD_PORTABLE && !swap ? &want : &got);
                    if (level != SIMD_PORTABLE || swap) {
                        EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0)
                            << nchan << " short channels, " << width << " wide, " << LevelName(level)
                            << (swap ? ", swapped" : "");
                    }
                }
            }
        }
    }
    // A channel of infinities and NaN alone, among finite ones, whole
    // blocks and a tail: it keeps its starting extremes at every level, the
    // infinities taking no part beside the others' finite extremes.
    {
        const float nonFinite[] = {kInf, -kInf, kNaN};
        std::vector<float> rows(size_t(3) * 1000);
        for (size_t p = 0; p < 1000; p++) {
            rows[3 * p] = float(p % 97) - 40.0f;
            rows[3 * p + 1] = nonFinite[p % 3];
            rows[3 * p + 2] = p % 5 == 0 ? kInf : p % 5 == 1 ? -kInf : float(p) * 0.5f;
        }
        for (SimdLevel level : Levels()) {
            RawGatherer<float> gather;
            gather.Start(3);
            gather.simd = level;
            gather.Add(rows.data(), 1, int(rows.size()), false);
            ChannelStats got = {};
            gather.Finish(false, &got);
            EXPECT_EQ(got.min[0], -40.0f) << LevelName(level);
            EXPECT_EQ(got.max[0], 56.0f) << LevelName(level);
            EXPECT_EQ(got.min[1], 1e30f) << LevelName(level);
            EXPECT_EQ(got.max[1], -1e30f) << LevelName(level);
            EXPECT_EQ(got.min[2], 1.0f) << LevelName(level);
            EXPECT_EQ(got.max[2], 499.5f) << LevelName(level);
        }
    }
    // All zeros of both signs in a channel: which one is the minimum does
    // not depend on the path.
    std::vector<float> zeros(4096);
    for (size_t k = 0; k < zeros.size(); k++) {
        zeros[k] = (k * 7919) % 3 == 0 ? -0.0f : 0.0f;
    }
    ChannelStats first = {};
    for (SimdLevel level : Levels()) {
        RawGatherer<float> gather;
        gather.Start(1);
        gather.simd = level;
        gather.Add(zeros.data(), 1, int(zeros.size()), false);
        ChannelStats got = {};
        gather.Finish(false, &got);
        if (level == SIMD_PORTABLE) {
            first = got;
        }
        EXPECT_EQ(std::signbit(got.min[0]), std::signbit(first.min[0])) << LevelName(level);
        EXPECT_EQ(std::signbit(got.max[0]), std::signbit(first.max[0])) << LevelName(level);
    }
}

// ---------------------------------------------------------------------------
// Reads in two passes against the whole load

// The same read of every kind of source: each must give the pixels, the
// result and the printed lines of the whole load of a pipe.
template <class Cores>
void ExpectSourcesAgree(const std::string &bytes, const char *format, const int (&r)[4], const std::string &what)
{
    std::string printedOnce;
    const Photo once =
        ReadRegion<Cores>(bytes, format, r[0], r[1], r[2], r[3], kit::SOURCE_MEMORY_ONCE, &printedOnce);
    ASSERT_EQ(once.code, TCL_OK) << what << ": " << once.result;
    for (kit::SourceKind kind : kit::kSourceKinds) {
        if (kind == kit::SOURCE_MEMORY || kind == kit::SOURCE_MEMORY_ONCE) {
            continue;  // the held bytes read again add nothing; read once is the reference
        }
        std::string printed;
        const Photo p = ReadRegion<Cores>(bytes, format, r[0], r[1], r[2], r[3], kind, &printed);
        ASSERT_EQ(p.code, TCL_OK) << what << " source " << kit::SourceKindName(kind) << ": " << p.result;
        EXPECT_EQ(p.result, once.result) << what << " source " << kit::SourceKindName(kind);
        EXPECT_EQ(printed, printedOnce) << what << " source " << kit::SourceKindName(kind);
        ASSERT_EQ(p.photo.width, once.photo.width) << what << " source " << kit::SourceKindName(kind);
        ASSERT_EQ(p.photo.height, once.photo.height) << what << " source " << kit::SourceKindName(kind);
        ASSERT_TRUE(p.photo.rgba == once.photo.rgba) << what << " source " << kit::SourceKindName(kind);
    }
}

TEST(FastPath, RawReadsTwiceAgreeWithTheWholeLoad)
{
    // Rows of several chunks each (a chunk is 256 KB), so that both passes
    // cross chunk ends; regions large enough for the tables and small ones.
    const int width = 301, height = 250;
    const int regions[][4] = {{0, 0, width, height}, {17, 33, 280, 200}, {0, 249, width, 1},
                              {300, 0, 1, height}, {40, 100, 50, 60}};
    const std::vector<float> floats = EdgeAndRandomFloats();
    for (const char *type : {"float", "short", "byte"}) {
        for (int nchan : {1, 3, 4}) {
            const size_t count = size_t(width) * height * nchan;
            for (bool bigEndian : {false, true}) {
                std::string samples;
                if (std::strcmp(type, "float") == 0) {
                    std::vector<float> v(count);
                    for (size_t k = 0; k < count; k++) {
                        v[k] = floats[(k * 7) % floats.size()];
                    }
                    samples = kit::FloatSamples(v, bigEndian);
                } else if (std::strcmp(type, "short") == 0) {
                    std::vector<unsigned> v(count);
                    for (size_t k = 0; k < count; k++) {
                        v[k] = unsigned(k * 2654435761u >> 9) & 0xffff;
                    }
                    samples = kit::ShortSamples(v, bigEndian);
                } else {
                    std::vector<int> v(count);
                    for (size_t k = 0; k < count; k++) {
                        v[k] = int((k * 131) % 251);
                    }
                    samples = kit::ByteSamples(v);
                }
                for (const char *scan : {"TopDown", "BottomUp"}) {
                    const std::string file = kit::RawHeaderText(width, height, nchan, type, scan,
                                                                bigEndian ? "Motorola" : "Intel") +
                                             samples;
                    for (const char *format : {"raw", "raw -gamma 2.2 -verbose 1", "raw -min 10 -max 300"}) {
                        // Every region plainly; the options on a large region and a small one.
                        const bool plain = std::strcmp(format, "raw") == 0;
                        for (const auto &r : regions) {
                            if (!plain && &r != &regions[1] && &r != &regions[4]) {
                                continue;
                            }
                            ExpectSourcesAgree<RawCores>(file, format, r,
                                                         std::string(type) + " " + std::to_string(nchan) + " " +
                                                             scan + (bigEndian ? " Motorola " : " Intel ") + format +
                                                             " at " + std::to_string(r[0]) + "," +
                                                             std::to_string(r[1]));
                        }
                    }
                }
            }
        }
    }
}

TEST(FastPath, HeaderlessRawReadsTwiceAgreeWithTheWholeLoad)
{
    // Without a header the samples start at the stream's first byte, and a
    // fourth channel is not alpha.
    const int width = 200, height = 180;
    std::vector<unsigned> v(size_t(width) * height * 4);
    for (size_t k = 0; k < v.size(); k++) {
        v[k] = unsigned(k * 40503u) & 0xffff;
    }
    const std::string samples = kit::ShortSamples(v, true);
    const int regions[][4] = {{0, 0, width, height}, {3, 5, 190, 170}};
    for (const auto &r : regions) {
        ExpectSourcesAgree<RawCores>(samples,
                                     "raw -useheader 0 -width 200 -height 180 -nchan 4 -pixeltype short "
                                     "-byteorder Motorola -scanorder BottomUp",
                                     r, "headerless");
    }
}

TEST(FastPath, AlphaRowsArePutOneAtATimeOpaqueOnesInBands)
{
    const int width = 300, height = 250;
    for (int nchan : {1, 4}) {
        std::vector<unsigned> v(size_t(width) * height * nchan, 1000);
        const std::string file =
            kit::RawHeaderText(width, height, nchan, "short", "TopDown", "Intel") + kit::ShortSamples(v, false);
        const Photo p = ReadRegion<RawCores>(file, "raw", 0, 0, width, height);
        ASSERT_EQ(p.code, TCL_OK) << p.result;
        if (nchan == 4) {
            EXPECT_EQ(p.photo.puts, height);
        } else {
            EXPECT_LT(p.photo.puts, height / 10);
        }
    }
}

TEST(FastPath, AFileCutWhileItIsReadFailsBeforeARowIsPut)
{
    // The file is cut after the source took its length, as a file another
    // process truncates would be: the first pass finds the end (byte samples
    // without -verbose, which need no first pass, see it from the file's
    // size), nothing is put and the statistics are not printed.
    // Float and short samples whose range the options give need no first
    // pass either.
    const int width = 300, height = 250;
    struct Case {
        const char *type;
        const char *format;
    };
    const Case cases[] = {{"float", "raw -verbose 1"},      {"short", "raw -verbose 1"},
                          {"byte", "raw -verbose 1"},       {"byte", "raw"},
                          {"float", "raw -min 0 -max 100"}, {"short", "raw -nomap 1"}};
    for (const Case &c : cases) {
        const char *type = c.type;
        for (bool pread : {true, false}) {
            const size_t sampleBytes = std::strcmp(type, "float") == 0 ? 4 : std::strcmp(type, "short") == 0 ? 2 : 1;
            const std::string bytes =
                kit::RawHeaderText(width, height, 1, type) + std::string(size_t(width) * height * sampleBytes, '\x07');
            kit::TempFile file(bytes);
            Tcl_Channel chan = kit::OpenBinary(file.path);
            ASSERT_NE(chan, nullptr);
            ASSERT_GE(PlainFileDescriptor(chan), 0);
            kit::ResetResult();
            kit::Obj fmt(kit::Text(c.format));
            kit::FakePhoto photo;
            int code = TCL_OK;
            const std::string printed = kit::CaptureStdout([&] {
                auto read = [&](Source &src) {
                    EXPECT_EQ(truncate(file.path.c_str(), off_t(bytes.size() - 3)), 0);
                    return kit::ReadPhoto<RawCores>(src, "f", fmt, photo.Handle(), 0, 0, width, height, 0, 0);
                };
                if (pread) {
                    FileSource src(chan, "f", PlainFileDescriptor(chan));
                    code = read(src);
                } else {
                    ChannelSource src(chan, "f");
                    code = read(src);
                }
            });
            Tcl_Close(nullptr, chan);
            EXPECT_EQ(code, TCL_ERROR) << type << " " << c.format;
            EXPECT_NE(kit::Result().find("the data ends before"), std::string::npos) << kit::Result();
            EXPECT_EQ(kit::ErrorCode(), "QUILL RAW TRUNCATED");
            EXPECT_EQ(photo.puts, 0) << type << " " << c.format;
            EXPECT_EQ(photo.expands, 0) << type << " " << c.format;
            EXPECT_EQ(printed.find("Minimum pixel values"), std::string::npos) << type << " " << c.format;
        }
    }
}

TEST(FastPath, OnlyPlainBinaryFileChannelsReadThroughTheirDescriptor)
{
    kit::TempFile file("0123456789");
    Tcl_Channel binary = kit::OpenBinary(file.path);
    ASSERT_NE(binary, nullptr);
    ASSERT_GE(PlainFileDescriptor(binary), 0);
    char got[4] = {};
    {
        FileSource a(binary, "f", PlainFileDescriptor(binary));
        EXPECT_TRUE(a.Rereads());
        EXPECT_EQ(a.Left(), 10);
        ASSERT_EQ(a.Read(got, 2), 2);
        EXPECT_EQ(a.Offset(), 2);
        EXPECT_EQ(a.ReadAt(6, got, 4), 4);
        EXPECT_EQ(std::string(got, 4), "6789");
        EXPECT_EQ(a.ReadAt(8, got, 4), 2);
        // A read at an offset leaves the stream where it stood.
        ASSERT_EQ(a.Read(got, 1), 1);
        EXPECT_EQ(got[0], '2');
    }
    // WithChannelSource takes the descriptor of such a channel: a read
    // through pread leaves Tcl's position alone.
    Tcl_Seek(binary, 0, SEEK_SET);
    WithChannelSource(binary, "f", [&](Source &src) {
        EXPECT_EQ(src.ReadAt(5, got, 2), 2);
        return 0;
    });
    EXPECT_EQ(std::string(got, 2), "56");
    Tcl_Close(nullptr, binary);

    // Text mode translates line ends: read through Tcl, never the descriptor.
    Tcl_Channel text = Tcl_OpenFileChannel(nullptr, file.path.c_str(), "r", 0);
    ASSERT_NE(text, nullptr);
    Tcl_SetChannelOption(nullptr, text, "-translation", "crlf");
    EXPECT_EQ(PlainFileDescriptor(text), -1);
    {
        ChannelSource b(text, "f");
        EXPECT_TRUE(b.Rereads());
        EXPECT_EQ(b.ReadAt(3, got, 3), 3);
        EXPECT_EQ(std::string(got, 3), "345");
    }
    Tcl_Close(nullptr, text);

    // A data object's bytes reread; base64 text and a pipe do not.
    kit::Obj bytes(kit::Bytes("abc"));
    BytesSource c(bytes);
    EXPECT_TRUE(c.Rereads());
    EXPECT_EQ(c.ReadAt(1, got, 4), 2);
    EXPECT_EQ(std::string(got, 2), "bc");
    kit::Obj text64(kit::Text(kit::Base64("abcdef")));
    Base64Source d(text64);
    EXPECT_FALSE(d.Rereads());
    EXPECT_GE(d.Left(), 6);  // a bound: the text's length
    kit::Pipe pipe("xyz");
    ChannelSource e(pipe.Channel(), "p");
    EXPECT_FALSE(e.Rereads());
    EXPECT_EQ(e.Left(), -1);
    EXPECT_EQ(e.Read(got, 4), 3);
    EXPECT_EQ(std::string(got, 3), "xyz");
}

TEST(FastPath, DtedReadsTwiceAgreeWithTheWholeLoad)
{
    // Every stored word over 256 records of 257 posts, then a tile of a few
    // records longer than the block of records read at a time (a megabyte),
    // so that both passes cross the ends of blocks.
    const std::string everyWord = kit::DtedEveryWordTile();
    std::mt19937 random(1201);
    std::string tall = kit::DtedHeaderText("4000", "0300");
    for (int i = 0; i < 300; i++) {
        std::vector<int> posts(4000);
        for (int &p : posts) {
            p = int(random() % 4000) - 300;
            p = random() % 50 == 0 ? -32767 : p;
        }
        tall += kit::DtedRecord(posts, i);
    }
    struct Tile {
        const std::string *bytes;
        int columns, rows;
    };
    for (const Tile &t : {Tile{&everyWord, 256, 257}, Tile{&tall, 300, 4000}}) {
        const int regions[][4] = {{0, 0, t.columns, t.rows},
                                  {3, 17, t.columns - 40, t.rows - 30},
                                  {0, t.rows - 1, t.columns, 1},
                                  {t.columns - 1, 0, 1, t.rows},
                                  {10, 20, 100, 200}};
        // Plain greys (the fitted formula, the tables), shades in strips of
        // columns (one pass; two with colours, which put a strip at a
        // time), colours in strips, and colours with alpha, which a read
        // puts whole: each against the grid of a stream read once.
        for (const char *format :
             {"dted", "dted -gamma 2 -verbose 1", "dted -min -100 -max 2000", "dted -nomap 1", "dted -min 5 -max 5",
              "dted -shade 1", "dted -shade 1 -gamma 2 -verbose 1", "dted -shade 1 -lighting multidirectional",
              "dted -shade 1 -lighting combined -checksum 1", "dted -shade 1 -lighting igor -azimuth 100",
              "dted -colors viridis", "dted -colors viridis -gamma 0.5 -min 0 -max 3000",
              "dted -colors {nv 0 0 255\n-300 0 0 0\n0 0 128 0\n50% 200 200 0\n100% white}",
              "dted -colors {nv 0 0 0 0\n0 0 0 128 255\n3000 255 255 255 128}",
              "dted -colors {-300 black\n3000 white} -colormode nearest", "dted -shade 1 -colors terrain",
              "dted -shade 1 -colors {nv 0 0 255\n0 0 128 0\n100% white} -gamma 2",
              "dted -shade 1 -colors {nv 0 0 0 0\n0 0 0 128 255\n3000 255 255 255 128}"}) {
            if (t.bytes == &tall && std::strcmp(format, "dted -min 5 -max 5") == 0) {
                continue;
            }
            for (const auto &r : regions) {
                ExpectSourcesAgree<DtedCores>(*t.bytes, format, r,
                                              std::string(format) + " " + std::to_string(t.rows) + " rows at " +
                                                  std::to_string(r[0]) + "," + std::to_string(r[1]));
            }
        }
    }
}

TEST(FastPath, ADtedFileCutWhileItIsReadFailsAsTheWholeLoadDoes)
{
    // Cut inside a record's header, its posts and its checksum: the first
    // pass finds it, prints what the whole load prints (verbose: the report
    // and where the data ends) and puts nothing.
    const int rows = 600, columns = 2000;
    std::string tile = kit::DtedHeaderText(kit::DtedField(rows), kit::DtedField(columns));
    for (int i = 0; i < columns; i++) {
        tile += kit::DtedRecord(std::vector<int>(rows, i % 700), i);
    }
    const size_t recordBytes = 12 + 2 * rows;
    const size_t header = tile.size() - recordBytes * columns;
    // A shaded read reads the records once, into the grey image it puts
    // after the last: it fails as early, with the photo untouched.
    for (const char *format : {"dted -verbose 1", "dted -shade 1 -verbose 1", "dted -shade 1 -colors terrain -verbose 1"})
    for (size_t kept : {size_t(5), recordBytes * 3 + 400, recordBytes * 1500 + 2, recordBytes * columns - 3}) {
        const size_t cut = header + kept;
        const std::string shortTile = tile.substr(0, cut);
        std::string printedOnce;
        const Photo once =
            ReadRegion<DtedCores>(shortTile, format, 0, 0, columns, rows, kit::SOURCE_MEMORY_ONCE, &printedOnce);
        ASSERT_EQ(once.code, TCL_ERROR);
        EXPECT_NE(printedOnce, "");
        for (bool pread : {true, false}) {
            kit::TempFile file(tile);
            Tcl_Channel chan = kit::OpenBinary(file.path);
            ASSERT_NE(chan, nullptr);
            kit::ResetResult();
            kit::Obj fmt(kit::Text(format));
            kit::FakePhoto photo;
            int code = TCL_OK;
            const std::string printed = kit::CaptureStdout([&] {
                auto read = [&](Source &src) {
                    EXPECT_EQ(truncate(file.path.c_str(), off_t(shortTile.size())), 0);
                    return kit::ReadPhoto<DtedCores>(src, "f", fmt, photo.Handle(), 0, 0, columns, rows, 0, 0);
                };
                if (pread) {
                    FileSource src(chan, "f", PlainFileDescriptor(chan));
                    code = read(src);
                } else {
                    ChannelSource src(chan, "f");
                    code = read(src);
                }
            });
            Tcl_Close(nullptr, chan);
            EXPECT_EQ(code, TCL_ERROR) << format << " " << cut;
            EXPECT_EQ(kit::Result(), once.result) << format << " " << cut;
            EXPECT_EQ(printed, printedOnce) << format << " " << cut;
            EXPECT_EQ(photo.puts + photo.expands, 0) << format << " " << cut;
        }
    }
}

}  // namespace
