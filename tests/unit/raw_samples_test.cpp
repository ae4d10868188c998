// RAW samples: what a read gives of them (host order, statistics, short
// streams, the printed statistics) through the sinks of samples and of
// statistics, the stretch of one sample and its byte with and without the
// gamma table, the library's against fixed values and the oracle's.
#include "../kit/direct.h"
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// A NaN compares unequal even to itself, so expected NaN results are checked with std::isnan and
// not with EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::string LittleEndian16(const std::vector<unsigned> &values)
{
    return kit::ShortSamples(values, false);
}
std::string HostFloats(const std::vector<float> &values)
{
    return kit::FloatSamples(values, kit::HostIsBigEndian());
}

// ---------------------------------------------------------------------------
// The samples and statistics a read gives

// A headerless stream of samples read whole, into a sink of samples and into
// one of statistics, from a source of the kind given.
struct Loaded {
    kit::SampleRead samples;
    kit::SampleRead statistics;
};

Loaded Load(const std::string &bytes, const std::string &format, int width, int height,
            kit::SourceKind kind = kit::SOURCE_MEMORY)
{
    kit::Obj fmt(kit::Text(format));
    Loaded l;
    kit::WithSource(kind, bytes, "samples.raw", [&](Source &src) {
        l.samples = kit::ReadSamples<RawCores>(src, "samples.raw", fmt, RegionRequest(0, 0, width, height));
        return l.samples.code;
    });
    kit::WithSource(kind, bytes, "samples.raw", [&](Source &src) {
        l.statistics = kit::ReadStatistics<RawCores>(src, "samples.raw", fmt);
        return l.statistics.code;
    });
    return l;
}

std::string Headerless(int width, int height, int nchan, const char *type, const char *order)
{
    return "raw -useheader 0 -width " + std::to_string(width) + " -height " + std::to_string(height) + " -nchan " +
           std::to_string(nchan) + " -pixeltype " + type + " -byteorder " + order;
}

template <class T> std::vector<T> As(const std::string &bytes)
{
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

TEST(RawSamples, ShortByteOrders)
{
    // A Motorola file differs from a little-endian host (and matches a
    // big-endian one), an Intel file the other way round: either comes out
    // in the host's order, and so do its statistics.
    const std::vector<unsigned> values = {0x1234, 0xABCD, 0x00FF};
    for (bool big : {true, false}) {
        const Loaded l = Load(kit::ShortSamples(values, big), Headerless(3, 1, 1, "short", big ? "Motorola" : "Intel"), 3, 1);
        ASSERT_EQ(l.samples.code, TCL_OK) << l.samples.result;
        EXPECT_EQ(As<unsigned short>(l.samples.samples), (std::vector<unsigned short>{0x1234, 0xABCD, 0x00FF}));
        EXPECT_EQ(l.samples.layout.valueBytes, 2);
        EXPECT_EQ(l.statistics.samples, "min 255 max 43981") << big;
    }
    // In the host's own order the bytes stay as stored.
    const Loaded l = Load("\x12\x34", Headerless(1, 1, 1, "short", HostByteOrderName()), 1, 1);
    ASSERT_EQ(l.samples.code, TCL_OK) << l.samples.result;
    EXPECT_EQ(l.samples.samples, "\x12\x34");
}

TEST(RawSamples, ByteOrdersOfEveryWideType)
{
    // Each type from either order, in the host's order: the values as
    // written, the statistics of them.
    struct Case {
        const char *type;
        std::vector<double> values;
        const char *statistics;
    };
    const Case cases[] = {
        {"float", {1.5, -0.25, 3e10}, "min -0.25 max 30000001024.0"},
        {"int16", {-32768, 32767, -2}, "min -32768 max 32767"},
        {"uint32", {4294967295.0, 0, 70000}, "min 0 max 4294967295"},
        {"int32", {-2147483648.0, 2147483647, 5}, "min -2147483648 max 2147483647"},
        {"double", {1e300, -2.5, 0.125}, "min -2.5 max 0.125"},
    };
    for (const Case &c : cases) {
        for (bool big : {true, false}) {
            const std::string stored = kit::TypedSamples(c.type, c.values, big);
            const Loaded l = Load(stored, Headerless(3, 1, 1, c.type, big ? "Motorola" : "Intel"), 3, 1);
            ASSERT_EQ(l.samples.code, TCL_OK) << c.type << ": " << l.samples.result;
            EXPECT_EQ(l.samples.samples, kit::TypedSamples(c.type, c.values, kit::HostIsBigEndian())) << c.type;
            EXPECT_EQ(l.statistics.samples, c.statistics) << c.type << " " << big;
        }
    }
}

TEST(RawSamples, StatisticsPerChannel)
{
    // Two rows of two pixels of three channels; read once, as a pipe would
    // be, nothing after the last row is read.
    const std::string bytes = {10, 20, 30, 11, 5, 90, /* row 2 */ 12, 21, 31, 9, 25, 29};
    kit::Stream stream(bytes + "TRAILER", true);
    kit::Obj fmt(kit::Text(Headerless(2, 2, 3, "byte", "Intel")));
    const kit::SampleRead read = kit::ReadSamples<RawCores>(stream.src, "f", fmt, RegionRequest(0, 0, 2, 2));
    ASSERT_EQ(read.code, TCL_OK) << read.result;
    EXPECT_EQ(read.samples, bytes);
    EXPECT_EQ(stream.Next(), 'T');
    // Only the image's channels have statistics.
    const Loaded l = Load(bytes + "TRAILER", Headerless(2, 2, 3, "byte", "Intel"), 2, 2);
    EXPECT_EQ(l.statistics.samples, "min {9 5 29} max {12 25 90}");
}

TEST(RawSamples, StatisticsOfLongRowsForEveryChannelCount)
{
    // Rows long enough to cross the gatherer's blocks of pixels, with the
    // extremes of each channel in different places; read twice and read
    // once.
    for (int nchan : {1, 3, 4}) {
        for (int width : {1, 15, 16, 17, 53}) {
            const int height = 3;
            std::vector<unsigned short> values(size_t(width) * height * nchan);
            unsigned seed = 12345u + unsigned(nchan * 100 + width);
            for (auto &v : values) {
                seed = seed * 1103515245u + 12345u;
                v = static_cast<unsigned short>(seed >> 16);
            }
            unsigned lo[4] = {65535, 65535, 65535, 65535}, hi[4] = {0, 0, 0, 0};
            for (size_t i = 0; i < values.size(); i++) {
                lo[i % nchan] = std::min<unsigned>(values[i], lo[i % nchan]);
                hi[i % nchan] = std::max<unsigned>(values[i], hi[i % nchan]);
            }
            std::string mins, maxs;
            for (int c = 0; c < nchan; c++) {
                mins += (c ? " " : "") + std::to_string(lo[c]);
                maxs += (c ? " " : "") + std::to_string(hi[c]);
            }
            const std::string want = nchan == 1 ? "min " + mins + " max " + maxs
                                                : "min {" + mins + "} max {" + maxs + "}";
            const std::string bytes(reinterpret_cast<const char *>(values.data()), values.size() * 2);
            for (kit::SourceKind kind : {kit::SOURCE_MEMORY, kit::SOURCE_MEMORY_ONCE}) {
                const Loaded l = Load(bytes, Headerless(width, height, nchan, "short", HostByteOrderName()), width,
                                      height, kind);
                ASSERT_EQ(l.samples.code, TCL_OK) << l.samples.result;
                EXPECT_EQ(As<unsigned short>(l.samples.samples), values);
                EXPECT_EQ(l.statistics.samples, want) << nchan << " channels, width " << width;
            }
        }
    }
}

TEST(RawSamples, NotANumberNeverChangesTheStatistics)
{
    // Channel 0 holds only NaN: no statistics; the gatherer keeps its
    // starting extremes for it, which the stretch then takes.
    const std::vector<float> values = {kNaN, 0.5f, 1.0f, kNaN, -2.0f, kNaN};
    const Loaded l = Load(HostFloats(values), Headerless(2, 1, 3, "float", HostByteOrderName()), 2, 1);
    ASSERT_EQ(l.samples.code, TCL_OK) << l.samples.result;
    EXPECT_EQ(l.statistics.samples, "min {{} -2.0 1.0} max {{} 0.5 1.0}");
    const std::vector<float> samples = As<float>(l.samples.samples);
    ASSERT_EQ(samples.size(), 6u);
    EXPECT_TRUE(std::isnan(samples[0]));
    EXPECT_EQ(samples[4], -2.0f);

    std::vector<float> rows = values;
    RawGatherer<float> gather;
    gather.Start(3);
    gather.Add(rows.data(), 1, 6, false);
    ChannelStats stats;
    gather.Finish(false, &stats);
    EXPECT_EQ(stats.min[0], 1e30f);
    EXPECT_EQ(stats.max[0], -1e30f);
    EXPECT_EQ(stats.min[1], -2.0f);
    EXPECT_EQ(stats.max[1], 0.5f);
    EXPECT_EQ(stats.min[2], 1.0f);
    EXPECT_EQ(stats.max[2], 1.0f);
}

TEST(RawSamples, ShortStreamsFail)
{
    struct Case {
        std::string bytes;
        std::string format;
        int width, height;
    };
    // Each ends inside its last row.
    const Case cases[] = {
        {std::string(4 * 3 - 1, 'x'), Headerless(4, 3, 1, "byte", "Intel"), 4, 3},
        {std::string(2 * 2 * 2 - 1, 'x'), Headerless(2, 2, 1, "short", "Motorola"), 2, 2},
        {std::string(4 * 3 - 2, 'x'), Headerless(1, 1, 3, "float", "Intel"), 1, 1},
        {std::string(8 * 2 - 1, 'x'), Headerless(2, 1, 1, "double", "Intel"), 2, 1},
    };
    for (const Case &c : cases) {
        for (kit::SourceKind kind : {kit::SOURCE_MEMORY, kit::SOURCE_MEMORY_ONCE}) {
            const Loaded l = Load(c.bytes, c.format, c.width, c.height, kind);
            EXPECT_EQ(l.samples.code, TCL_ERROR) << c.format;
            EXPECT_EQ(l.samples.errorCode, "QUILL RAW TRUNCATED") << c.format;
            EXPECT_EQ(l.statistics.code, TCL_ERROR) << c.format;
            EXPECT_EQ(l.statistics.errorCode, "QUILL RAW TRUNCATED") << c.format;
        }
    }
    // Exactly enough is enough.
    const Loaded l = Load(std::string(12, 'x'), Headerless(4, 3, 1, "byte", "Intel"), 4, 3);
    EXPECT_EQ(l.samples.code, TCL_OK) << l.samples.result;
    EXPECT_EQ(l.samples.samples, std::string(12, 'x'));
}

// The statistics lines of a verbose read: what it prints after its report.
std::string StatisticsLines(const std::string &printed)
{
    const size_t at = printed.find("\tMinimum pixel values");
    return at == std::string::npos ? "" : printed.substr(at);
}

TEST(RawSamples, VerboseStatistics)
{
    struct Case {
        std::string bytes;
        std::string format;
        int width, height;
        std::string printed;
    };
    const Case cases[] = {
        {HostFloats({0.25f, 3.0f, 7.0f, 2.0f, -1.5f, 7.0f}), Headerless(2, 1, 3, "float", HostByteOrderName()), 2, 1,
         "\tMinimum pixel values : 0.250000 -1.500000 7.000000\n"
         "\tMaximum pixel values : 2.000000 3.000000 7.000000\n"},
        {LittleEndian16({65535, 65535, 65535}), Headerless(1, 3, 1, "short", "Intel"), 1, 3,
         "\tMinimum pixel values : 65535\n\tMaximum pixel values : 65535\n"},
        {LittleEndian16({1000, 7, 40000, 2, 8, 39999}), Headerless(2, 1, 3, "short", "Intel"), 2, 1,
         "\tMinimum pixel values : 2 7 39999\n\tMaximum pixel values : 1000 8 40000\n"},
        {std::string{3, 2, 1, 0, 10, (char)200}, Headerless(2, 1, 3, "byte", "Intel"), 2, 1,
         "\tMinimum pixel values : 0 2 1\n\tMaximum pixel values : 3 10 200\n"},
        {kit::TypedSamples("int32", {-7, 2147483647}, false), Headerless(2, 1, 1, "int32", "Intel"), 2, 1,
         "\tMinimum pixel values : -7\n\tMaximum pixel values : 2147483647\n"},
    };
    for (const Case &c : cases) {
        for (kit::SourceKind kind : {kit::SOURCE_MEMORY, kit::SOURCE_MEMORY_ONCE}) {
            const Loaded l = Load(c.bytes, c.format + " -verbose 1", c.width, c.height, kind);
            ASSERT_EQ(l.samples.code, TCL_OK) << l.samples.result;
            // After the report, once, by the read into samples and by the
            // read of statistics alike.
            EXPECT_EQ(l.samples.printed.find("Reading image:"), 0u) << c.format;
            EXPECT_EQ(StatisticsLines(l.samples.printed), c.printed) << c.format;
            EXPECT_EQ(StatisticsLines(l.statistics.printed), c.printed) << c.format;
        }
    }
    // Quiet without verbose, and a read that fails prints no statistics.
    const Loaded quiet = Load(std::string(3, 'x'), Headerless(3, 1, 1, "byte", "Intel"), 3, 1);
    EXPECT_EQ(quiet.samples.code, TCL_OK);
    EXPECT_EQ(quiet.samples.printed, "");
    const Loaded cut = Load(std::string(3, 'x'), Headerless(2, 2, 1, "byte", "Intel") + " -verbose 1", 2, 2,
                            kit::SOURCE_MEMORY_ONCE);
    EXPECT_EQ(cut.samples.code, TCL_ERROR);
    EXPECT_EQ(cut.samples.printed.find("Reading image:"), 0u);
    EXPECT_EQ(StatisticsLines(cut.samples.printed), "");
}

// ---------------------------------------------------------------------------
// The stretch of one sample: the library's, which the tables and the gamma
// path use, and the oracle's, each against fixed values

std::vector<float> NormalisedFloats(std::vector<float> samples, int nchan, std::vector<float> min,
                                    std::vector<float> max)
{
    std::vector<float> oracle = samples;
    for (size_t k = 0; k < samples.size(); k++) {
        const int c = int(k % nchan);
        samples[k] = RawStretchFloat(samples[k], RawStretchOf(1.0, min[c], max[c]));
        oracle[k] = direct::FloatStretched(oracle[k], min[c], max[c]);
        EXPECT_EQ(std::memcmp(&samples[k], &oracle[k], 4), 0) << "the oracle at " << k << ": " << oracle[k];
    }
    return samples;
}

std::vector<unsigned short> NormalisedShorts(std::vector<unsigned short> samples, int nchan, std::vector<float> min,
                                             std::vector<float> max)
{
    for (size_t k = 0; k < samples.size(); k++) {
        const int c = int(k % nchan);
        const unsigned short oracle = direct::ShortStretched(samples[k], min[c], max[c]);
        samples[k] = RawStretchShort(samples[k], RawStretchOf(65535.0, min[c], max[c]));
        EXPECT_EQ(samples[k], oracle) << "the oracle at " << k;
    }
    return samples;
}

TEST(RawStretchFloat, StretchesAndClamps)
{
    EXPECT_EQ(NormalisedFloats({0.0f, 0.5f, 1.0f}, 1, {0}, {1}), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(NormalisedFloats({2.0f, 3.0f, 6.0f, 1.0f, 7.0f}, 1, {2}, {6}),
              (std::vector<float>{0.0f, 0.25f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(NormalisedFloats({-kInf, kInf, -1e30f, 1e30f}, 1, {0}, {1}),
              (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    // A -min alone runs the stretch backwards, from 10 down to 0.
    EXPECT_EQ(NormalisedFloats({10.0f, 5.0f, 0.0f, 20.0f}, 1, {10}, {0}),
              (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f}));
    // Channels have their own ranges.
    EXPECT_EQ(NormalisedFloats({2.0f, 4.0f, 0.0f, 3.0f, 5.0f, 10.0f}, 3, {1, 4, 0}, {3, 8, 10}),
              (std::vector<float>{0.5f, 0.0f, 0.0f, 1.0f, 0.25f, 1.0f}));
}

TEST(RawStretchFloat, NotANumberPassesAndFlatChannelsTurnGrey)
{
    std::vector<float> out = NormalisedFloats({kNaN, 0.25f}, 1, {0}, {1});
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 0.25f);
    // Max equal to min, or a limit that is not a number, has no finite scale:
    // the channel becomes mid-grey while the others are stretched.
    EXPECT_EQ(NormalisedFloats({0.7f, 2.0f, 5.0f, 0.7f, 4.0f, 5.0f}, 3, {0.7f, 2, 5}, {0.7f, 4, 5}),
              (std::vector<float>{0.5f, 0.0f, 0.5f, 0.5f, 1.0f, 0.5f}));
    EXPECT_EQ(NormalisedFloats({1.0f, kNaN, -kInf}, 1, {kNaN}, {0}), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(NormalisedFloats({1.0f, 2.0f}, 1, {0}, {kNaN}), (std::vector<float>{0.5f, 0.5f}));
    // The starting extremes that a channel of NaN only keeps still stretch.
    out = NormalisedFloats({kNaN, 0.0f}, 1, {1e30f}, {-1e30f});
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 0.5f);
}

TEST(RawStretchShort, StretchesTruncatesAndClamps)
{
    using V = std::vector<unsigned short>;
    EXPECT_EQ(NormalisedShorts({0, 0x12FF, 65535}, 1, {0}, {65535}), (V{0, 0x12FF, 65535}));
    // The nomap range: 0 ... 255 becomes 0 ... 65535, higher values clamp.
    EXPECT_EQ(NormalisedShorts({0, 100, 255, 256, 300, 65535}, 1, {0}, {255}),
              (V{0, 25700, 65535, 65535, 65535, 65535}));
    // Truncated, no rounding term: 1 x 32767.5 gives 32767.
    EXPECT_EQ(NormalisedShorts({0, 1, 2, 3}, 1, {0}, {2}), (V{0, 32767, 65535, 65535}));
    EXPECT_EQ(NormalisedShorts({5, 10, 20, 30}, 1, {10}, {20}), (V{0, 0, 65535, 65535}));
    EXPECT_EQ(NormalisedShorts({0, 5, 10, 20}, 1, {10}, {0}), (V{65535, 32767, 0, 0}));
    // Per channel: ranges 100 ... 105, 0 ... 3 and 10 ... 25 (exact scales).
    EXPECT_EQ(NormalisedShorts({100, 0, 10, 105, 1, 11, 103, 3, 25, 99, 9, 30}, 3, {100, 0, 10}, {105, 3, 25}),
              (V{0, 0, 0, 65535, 21845, 4369, 39321, 65535, 65535, 0, 65535, 65535}));
    // The scale 655.35 is stored in single precision (655.349976), which
    // brings the max just short of 65535.
    EXPECT_EQ(NormalisedShorts({100, 200}, 1, {100}, {200}), (V{0, 65534}));
}

TEST(RawStretchShort, FlatChannelsTurnGrey)
{
    using V = std::vector<unsigned short>;
    EXPECT_EQ(NormalisedShorts({1000, 0, 7, 1000, 3, 7}, 3, {1000, 0, 7}, {1000, 3, 7}),
              (V{32768, 0, 32768, 32768, 65535, 32768}));
    EXPECT_EQ(NormalisedShorts({1, 2}, 1, {kNaN}, {0}), (V{32768, 32768}));
    EXPECT_EQ(NormalisedShorts({1, 2}, 1, {5}, {5}), (V{32768, 32768}));
}

// ---------------------------------------------------------------------------
// Rows to bytes

// The bytes of stretched samples (0 ... 1, 0 ... 65535), the library's and
// the oracle's (whose stretch over 0 ... 1 and 0 ... 65535 leaves them as
// they are, clamped).
std::vector<int> FloatBytes(const std::vector<float> &row, const GammaTable *table, float gamma = 1.0f)
{
    const direct::Gamma oracle(table != nullptr ? gamma : 1.0f);
    std::vector<int> out;
    for (float v : row) {
        out.push_back(RawFloatByte(v, table));
        // (A table built for gamma 1, which no read uses, has no oracle.)
        if (table == nullptr || gamma != 1.0f) {
            EXPECT_EQ(out.back(), direct::FloatByte(v, 0.0f, 1.0f, oracle)) << "the oracle at " << v;
        }
    }
    return out;
}

std::vector<int> ShortBytes(const std::vector<unsigned short> &row, const GammaTable *table, float gamma = 1.0f)
{
    const direct::Gamma oracle(table != nullptr ? gamma : 1.0f);
    std::vector<int> out;
    for (unsigned short v : row) {
        out.push_back(RawShortByte(v, table));
        EXPECT_EQ(out.back(), direct::ShortByte(v, 0.0f, 65535.0f, oracle)) << "the oracle at " << v;
    }
    return out;
}

GammaTable Table(float gamma)
{
    GammaTable table;
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a table.
    EXPECT_TRUE(BuildGammaTable(table, gamma));
    return table;
}

TEST(RawFloatByte, WithoutTheTable)
{
    using V = std::vector<int>;
    EXPECT_EQ(FloatBytes({0.0f, 0.5f, 1.0f}, nullptr), (V{0, 128, 255}));
    // v x 255 + 0.5 truncated: 0.001 gives 0, 0.998 254, 0.999 255, 0.3 77.
    EXPECT_EQ(FloatBytes({0.001f, 0.998f, 0.999f, 0.3f, 0.0019f}, nullptr), (V{0, 254, 255, 77, 0}));
    EXPECT_EQ(FloatBytes({-1.0f, 2.0f, kNaN, kInf, -kInf, 3e38f, -3e38f}, nullptr), (V{0, 255, 0, 255, 0, 255, 0}));
}

TEST(RawFloatByte, WithTheTable)
{
    using V = std::vector<int>;
    GammaTable two = Table(2.0f);
    // 0.5 lies between entries 127 and 128: sqrt blend x 255 gives 180.
    EXPECT_EQ(FloatBytes({0.0f, 0.5f, 1.0f}, &two, 2.0f), (V{0, 180, 255}));
    EXPECT_EQ(FloatBytes({-0.5f, 1.5f, kNaN, kInf, -kInf}, &two, 2.0f), (V{0, 255, 255, 255, 0}));
    GammaTable one = Table(1.0f);
    EXPECT_EQ(FloatBytes({0.0f, 0.5f, 0.25f, 1.0f}, &one), (V{0, 128, 64, 255}));
}

TEST(RawShortByte, HighByteWithoutTheTable)
{
    using V = std::vector<int>;
    EXPECT_EQ(ShortBytes({0x12FF, 0x0000, 0x00FF, 0xFF00, 0xFFFF, 0x8000}, nullptr), (V{0x12, 0, 0, 255, 255, 128}));
}

TEST(RawShortByte, WithTheTable)
{
    using V = std::vector<int>;
    GammaTable two = Table(2.0f);
    EXPECT_EQ(ShortBytes({0, 32768, 65535}, &two, 2.0f), (V{0, 180, 255}));
    GammaTable half = Table(0.5f);
    // (128/255)^2 x 255 = 64.25.
    EXPECT_EQ(ShortBytes({0, 32896, 65535}, &half, 0.5f), (V{0, 64, 255}));
}

}  // namespace
