// RAW samples: the three loaders (byte order, statistics, short streams, the
// printed statistics), the whole-image normalisation and the row conversion
// to bytes with and without the gamma table.
#include "../kit/direct.h"
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// A NaN compares unequal even to itself, so expected NaN results are checked with std::isnan and
// not with EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A source over bytes held by the test; `unknown` hides the length, as a
// pipe would.
struct Stream : kit::Stream {
    explicit Stream(const std::string &bytes, bool unknown = false) : kit::Stream(bytes, unknown) {}
};

// The flag asks for the high byte first, so 0x1234 is stored as 12 34 whatever the host.
std::string BigEndian16(const std::vector<unsigned> &values)
{
    return kit::ShortSamples(values, true);
}
std::string LittleEndian16(const std::vector<unsigned> &values)
{
    return kit::ShortSamples(values, false);
}
std::string BigEndianFloats(const std::vector<float> &values)
{
    return kit::FloatSamples(values, true);
}
// Passing the host's own order gives bytes that match floats in memory, so such a stream is loaded
// with swap false.
std::string HostFloats(const std::vector<float> &values)
{
    return kit::FloatSamples(values, kit::HostIsBigEndian());
}

// ---------------------------------------------------------------------------
// Loaders

TEST(RawLoad, ShortByteOrders)
{
    // A Motorola file differs from a little-endian host (and matches a
    // big-endian one), an Intel file the other way round.
    const bool little = HostIsLittleEndian();
    struct Case {
        std::string bytes;
        bool swap;
    };
    // The swap flag is relative: it tells whether the file's order differs from the host's, not
    // which order the file has. Each case therefore derives it from the host, and both must load
    // the same three values.
    const Case cases[] = {
        {BigEndian16({0x1234, 0xABCD, 0x00FF}), little},
        {LittleEndian16({0x1234, 0xABCD, 0x00FF}), !little},
    };
    for (const Case &c : cases) {
        Stream stream(c.bytes);
        unsigned short samples[3] = {};
        ChannelStats stats;
        ASSERT_TRUE(RawLoadShort(samples, &stream.src, 3, 1, 1, c.swap, false, &stats));
        EXPECT_EQ(samples[0], 0x1234);
        EXPECT_EQ(samples[1], 0xABCD);
        EXPECT_EQ(samples[2], 0x00FF);
        // The extremes must come from the swapped values. Taken from the bytes as stored in the
        // wrong order they would be those of 0x3412, 0xCDAB and 0xFF00, with a minimum of 0x3412
        // instead of 0x00FF.
        EXPECT_EQ(stats.min[0], float(0x00FF));
        EXPECT_EQ(stats.max[0], float(0xABCD));
    }
    // Without swapping the bytes stay as stored.
    Stream stream("\x12\x34");
    unsigned short sample = 0;
    ChannelStats stats;
    ASSERT_TRUE(RawLoadShort(&sample, &stream.src, 1, 1, 1, false, false, &stats));
    // Copying the same two bytes into a short gives the expected value for the host at hand:
    // 0x3412 on a little-endian one, 0x1234 on a big-endian one.
    unsigned short stored;
    std::memcpy(&stored, "\x12\x34", 2);
    EXPECT_EQ(sample, stored);
}

TEST(RawLoad, FloatByteOrders)
{
    const std::vector<float> values = {1.5f, -0.25f, 3e10f};
    // The choice of bytes and the swap flag of the load follow the same host check and must change
    // together. The values can be compared exactly, since reordering bytes involves no arithmetic.
    Stream swapped(HostIsLittleEndian() ? BigEndianFloats(values) : HostFloats(values));
    float samples[3] = {};
    ChannelStats stats;
    ASSERT_TRUE(RawLoadFloat(samples, &swapped.src, 3, 1, 1, HostIsLittleEndian(), false, &stats));
    EXPECT_EQ(samples[0], 1.5f);
    EXPECT_EQ(samples[1], -0.25f);
    EXPECT_EQ(samples[2], 3e10f);

    Stream host(HostFloats(values));
    // The same values now form one column, 1 wide and 3 high, so the extremes have to be gathered
    // across rows.
    ASSERT_TRUE(RawLoadFloat(samples, &host.src, 1, 3, 1, false, false, &stats));
    EXPECT_EQ(samples[0], 1.5f);
    EXPECT_EQ(stats.min[0], -0.25f);
    EXPECT_EQ(stats.max[0], 3e10f);
}

TEST(RawLoad, StatisticsPerChannel)
{
    // Two rows of two pixels of three channels.
    const std::string bytes = {10, 20, 30, 11, 5, 90, /* row 2 */ 12, 21, 31, 9, 25, 29};
    Stream stream(bytes + "TRAILER");
    unsigned char samples[12] = {};
    ChannelStats stats;
    // No byte sample can produce -99, so an entry that still holds it after the load was not
    // written. All four entries are filled although the load has three channels.
    for (int c = 0; c < 4; c++) {
        stats.min[c] = stats.max[c] = -99.0f;
    }
    ASSERT_TRUE(RawLoadByte(samples, &stream.src, 2, 2, 3, false, &stats));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(samples), 12), bytes);
    // Samples are interleaved, so channel 0 is every third byte: 10, 11, 12 and 9. Its minimum
    // sits in the last pixel and its maximum in the row's first.
    EXPECT_EQ(stats.min[0], 9.0f);
    EXPECT_EQ(stats.max[0], 12.0f);
    EXPECT_EQ(stats.min[1], 5.0f);
    EXPECT_EQ(stats.max[1], 25.0f);
    EXPECT_EQ(stats.min[2], 29.0f);
    EXPECT_EQ(stats.max[2], 90.0f);
    // Only nchan entries are touched, and nothing after the last row is read.
    EXPECT_EQ(stats.min[3], -99.0f);
    EXPECT_EQ(stats.max[3], -99.0f);
    // The load takes exactly 2 x 2 x 3 = 12 bytes, which leaves the source at the first byte of
    // the trailer.
    EXPECT_EQ(stream.Next(), 'T');
}

TEST(RawLoad, StatisticsOfLongRowsForEveryChannelCount)
{
    // Rows long enough to cross the loader's blocks of pixels, with the
    // extremes of each channel in different places.
    for (int nchan : {1, 3, 4}) {
        // The widths lie just below, at and just above 16, and 53 = 3 x 16 + 5 leaves a remainder
        // after several groups of 16. Width 1 has no full group at all.
        for (int width : {1, 15, 16, 17, 53}) {
            const int height = 3;
            std::vector<unsigned short> values(size_t(width) * height * nchan);
            // The seed depends on both loop variables, so each combination has its own samples,
            // yet a failure repeats with the same data on the next run.
            unsigned seed = 12345u + unsigned(nchan * 100 + width);
            for (auto &v : values) {
                seed = seed * 1103515245u + 12345u;
                // The upper half of the state is used because the low bits of such a generator
                // repeat after short periods.
                v = static_cast<unsigned short>(seed >> 16);
            }
            float lo[4] = {1e30f, 1e30f, 1e30f, 1e30f}, hi[4] = {-1e30f, -1e30f, -1e30f, -1e30f};
            for (size_t i = 0; i < values.size(); i++) {
                float v = values[i];
                // The reference extremes are found one sample at a time, with i % nchan as the
                // channel, so they do not depend on how the loader groups pixels.
                lo[i % nchan] = v < lo[i % nchan] ? v : lo[i % nchan];
                hi[i % nchan] = v > hi[i % nchan] ? v : hi[i % nchan];
            }
            // The bytes are copied straight from memory and are already in host order, hence swap
            // false in the load below.
            Stream stream(std::string(reinterpret_cast<const char *>(values.data()), values.size() * 2));
            std::vector<unsigned short> samples(values.size());
            ChannelStats stats;
            ASSERT_TRUE(RawLoadShort(samples.data(), &stream.src, width, height, nchan, false, false, &stats));
            EXPECT_EQ(samples, values);
            for (int c = 0; c < nchan; c++) {
                EXPECT_EQ(stats.min[c], lo[c]) << nchan << " channels, width " << width << ", channel " << c;
                EXPECT_EQ(stats.max[c], hi[c]) << nchan << " channels, width " << width << ", channel " << c;
            }
        }
    }
}

TEST(RawLoad, NotANumberNeverChangesTheStatistics)
{
    // Channel 0 holds only NaN and keeps the starting extremes.
    Stream stream(HostFloats({kNaN, 0.5f, 1.0f, kNaN, -2.0f, kNaN}));
    float samples[6];
    ChannelStats stats;
    ASSERT_TRUE(RawLoadFloat(samples, &stream.src, 2, 1, 3, false, false, &stats));
    // Comparisons with NaN are false, so neither extreme is replaced and the minimum stays above
    // the maximum. RawNormaliseFloat is tested with this inverted range further down.
    EXPECT_EQ(stats.min[0], 1e30f);
    EXPECT_EQ(stats.max[0], -1e30f);
    EXPECT_EQ(stats.min[1], -2.0f);
    EXPECT_EQ(stats.max[1], 0.5f);
    // Channel 2 holds 1.0 and then NaN: the later NaN must not displace the value already found.
    EXPECT_EQ(stats.min[2], 1.0f);
    EXPECT_EQ(stats.max[2], 1.0f);
    EXPECT_TRUE(std::isnan(samples[0]));
    EXPECT_EQ(samples[4], -2.0f);
}

TEST(RawLoad, ShortStreamsFail)
{
    // Each load must fail both when the source knows its length and when the shortage shows only
    // by reading.
    for (bool unknown : {false, true}) {
        // Ends inside the last row.
        Stream bytes(std::string(4 * 3 - 1, 'x'), unknown);
        unsigned char b[12];
        ChannelStats stats;
        EXPECT_FALSE(RawLoadByte(b, &bytes.src, 4, 3, 1, false, &stats));

        // Seven of the eight bytes needed: the stream ends in the middle of the last sample, not
        // between two samples.
        Stream shorts(std::string(2 * 2 * 2 - 1, 'x'), unknown);
        unsigned short s[4];
        EXPECT_FALSE(RawLoadShort(s, &shorts.src, 2, 2, 1, true, false, &stats));

        Stream floats(std::string(4 * 3 - 2, 'x'), unknown);
        float f[3];
        EXPECT_FALSE(RawLoadFloat(f, &floats.src, 1, 1, 3, false, false, &stats));
    }
    // Exactly enough is enough.
    Stream exact(std::string(12, 'x'));
    unsigned char b[12];
    ChannelStats stats;
    EXPECT_TRUE(RawLoadByte(b, &exact.src, 4, 3, 1, false, &stats));
}

// Returns what the load prints. The load's own result is not passed on, so callers check it inside
// the lambda.
template <class F> std::string Printed(F &&load)
{
    return kit::CaptureStdout(load);
}

TEST(RawLoad, VerboseStatistics)
{
    // The blocks share one set of statistics, so each load has to start its extremes afresh. The
    // first block leaves a minimum of 0.25 in channel 0, while the second must print 65535.
    ChannelStats stats;
    {
        Stream stream(HostFloats({0.25f, 3.0f, 7.0f, 2.0f, -1.5f, 7.0f}));
        float f[6];
        std::string text = Printed([&] { EXPECT_TRUE(RawLoadFloat(f, &stream.src, 2, 1, 3, false, true, &stats)); });
        EXPECT_EQ(text, "\tMinimum pixel values : 0.250000 -1.500000 7.000000\n"
                        "\tMaximum pixel values : 2.000000 3.000000 7.000000\n");
    }
    {
        Stream stream(LittleEndian16({65535, 65535, 65535}));
        unsigned short s[3];
        bool swap = !HostIsLittleEndian();
        std::string text =
            Printed([&] { EXPECT_TRUE(RawLoadShort(s, &stream.src, 1, 3, 1, swap, true, &stats)); });
        EXPECT_EQ(text, "\tMinimum pixel values : 65535\n\tMaximum pixel values : 65535\n");
    }
    {
        Stream stream(LittleEndian16({1000, 7, 40000, 2, 8, 39999}));
        unsigned short s[6];
        bool swap = !HostIsLittleEndian();
        std::string text =
            Printed([&] { EXPECT_TRUE(RawLoadShort(s, &stream.src, 2, 1, 3, swap, true, &stats)); });
        EXPECT_EQ(text, "\tMinimum pixel values : 2 7 39999\n\tMaximum pixel values : 1000 8 40000\n");
    }
    {
        // The cast is needed because 200 does not fit a signed char inside braces. The loader
        // reads the byte as unsigned, so the maximum is 200 and not -56.
        Stream stream(std::string{3, 2, 1, 0, 10, (char)200});
        unsigned char b[6];
        std::string text = Printed([&] { EXPECT_TRUE(RawLoadByte(b, &stream.src, 2, 1, 3, true, &stats)); });
        EXPECT_EQ(text, "\tMinimum pixel values : 0 2 1\n\tMaximum pixel values : 3 10 200\n");
    }
    {
        // Quiet without verbose, and a failing load prints nothing.
        Stream stream(std::string(3, 'x'));
        unsigned char b[4];
        std::string text = Printed([&] { RawLoadByte(b, &stream.src, 2, 1, 1, false, &stats); });
        EXPECT_EQ(text, "");
        text = Printed([&] { EXPECT_FALSE(RawLoadByte(b, &stream.src, 2, 1, 1, true, &stats)); });
        EXPECT_EQ(text, "");
    }
}

// ---------------------------------------------------------------------------
// Normalisation

std::vector<float> NormalisedFloats(std::vector<float> samples, int nchan, std::vector<float> min,
                                    std::vector<float> max)
{
    // The normalisation works in place on the by-value copy, which is then returned. The minima
    // come first and the maxima last in the call. Pixels form one row here and one column in
    // NormalisedShorts; the sample count must be a multiple of nchan.
    RawNormaliseFloat(min.data(), samples.data(), int(samples.size()) / nchan, 1, nchan, max.data());
    return samples;
}

std::vector<unsigned short> NormalisedShorts(std::vector<unsigned short> samples, int nchan, std::vector<float> min,
                                             std::vector<float> max)
{
    RawNormaliseShort(min.data(), samples.data(), 1, int(samples.size()) / nchan, nchan, max.data());
    return samples;
}

TEST(RawNormaliseFloat, StretchesAndClamps)
{
    EXPECT_EQ(NormalisedFloats({0.0f, 0.5f, 1.0f}, 1, {0}, {1}), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    // The result is (v - 2) / 4: 3 gives 0.25, while 1 and 7 give -0.25 and 1.25 and are clamped.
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

TEST(RawNormaliseFloat, NotANumberPassesAndFlatChannelsTurnGrey)
{
    std::vector<float> out = NormalisedFloats({kNaN, 0.25f}, 1, {0}, {1});
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 0.25f);
    // Max equal to min, or a limit that is not a number, has no finite scale:
    // the channel becomes mid-grey while the others are stretched.
    EXPECT_EQ(NormalisedFloats({0.7f, 2.0f, 5.0f, 0.7f, 4.0f, 5.0f}, 3, {0.7f, 2, 5}, {0.7f, 4, 5}),
              (std::vector<float>{0.5f, 0.0f, 0.5f, 0.5f, 1.0f, 0.5f}));
    // With an unusable limit the samples no longer matter: even NaN and infinity become 0.5,
    // unlike the NaN above that passes through a valid range.
    EXPECT_EQ(NormalisedFloats({1.0f, kNaN, -kInf}, 1, {kNaN}, {0}), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(NormalisedFloats({1.0f, 2.0f}, 1, {0}, {kNaN}), (std::vector<float>{0.5f, 0.5f}));
    // The starting extremes that a channel of NaN only keeps still stretch.
    out = NormalisedFloats({kNaN, 0.0f}, 1, {1e30f}, {-1e30f});
    // The range runs from 1e30 to -1e30, so 0 lands halfway: -1e30 / -2e30 = 0.5.
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 0.5f);
}

TEST(RawNormaliseShort, StretchesTruncatesAndClamps)
{
    using V = std::vector<unsigned short>;
    EXPECT_EQ(NormalisedShorts({0, 0x12FF, 65535}, 1, {0}, {65535}), (V{0, 0x12FF, 65535}));
    // The nomap range: 0 ... 255 becomes 0 ... 65535, higher values clamp.
    EXPECT_EQ(NormalisedShorts({0, 100, 255, 256, 300, 65535}, 1, {0}, {255}),
              (V{0, 25700, 65535, 65535, 65535, 65535}));
    // Truncated, no rounding term: 1 x 32767.5 gives 32767.
    EXPECT_EQ(NormalisedShorts({0, 1, 2, 3}, 1, {0}, {2}), (V{0, 32767, 65535, 65535}));
    EXPECT_EQ(NormalisedShorts({5, 10, 20, 30}, 1, {10}, {20}), (V{0, 0, 65535, 65535}));
    // A reversed range has the scale -6553.5: 5 gives 32767.5, truncated to 32767, and 20 falls
    // below zero and clamps to 0.
    EXPECT_EQ(NormalisedShorts({0, 5, 10, 20}, 1, {10}, {0}), (V{65535, 32767, 0, 0}));
    // Per channel: ranges 100 ... 105, 0 ... 3 and 10 ... 25 (exact scales).
    EXPECT_EQ(NormalisedShorts({100, 0, 10, 105, 1, 11, 103, 3, 25, 99, 9, 30}, 3, {100, 0, 10}, {105, 3, 25}),
              (V{0, 0, 0, 65535, 21845, 4369, 39321, 65535, 65535, 0, 65535, 65535}));
    // The scale 655.35 is stored in single precision (655.349976), which
    // brings the max just short of 65535.
    EXPECT_EQ(NormalisedShorts({100, 200}, 1, {100}, {200}), (V{0, 65534}));
}

TEST(RawNormaliseShort, FlatChannelsTurnGrey)
{
    using V = std::vector<unsigned short>;
    // 32768 is the mid-grey of shorts, as 0.5 is for floats. The middle channel still stretches by
    // 21845.
    EXPECT_EQ(NormalisedShorts({1000, 0, 7, 1000, 3, 7}, 3, {1000, 0, 7}, {1000, 3, 7}),
              (V{32768, 0, 32768, 32768, 65535, 32768}));
    EXPECT_EQ(NormalisedShorts({1, 2}, 1, {kNaN}, {0}), (V{32768, 32768}));
    EXPECT_EQ(NormalisedShorts({1, 2}, 1, {5}, {5}), (V{32768, 32768}));
}

// ---------------------------------------------------------------------------
// Rows to bytes

std::vector<int> FloatBytes(const std::vector<float> &row, const GammaTable *table)
{
    // The filler 77 makes a byte that the conversion skips stand out where 0 or 255 is expected.
    // Returning ints lets a failure print numbers instead of characters.
    std::vector<unsigned char> out(row.size(), 77);
    RawFloatRowToBytes(int(row.size()), out.data(), row.data(), table);
    return std::vector<int>(out.begin(), out.end());
}

std::vector<int> ShortBytes(const std::vector<unsigned short> &row, const GammaTable *table)
{
    std::vector<unsigned char> out(row.size(), 77);
    RawShortRowToBytes(int(row.size()), out.data(), row.data(), table);
    return std::vector<int>(out.begin(), out.end());
}

GammaTable Table(float gamma)
{
    GammaTable table;
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a table.
    EXPECT_TRUE(BuildGammaTable(table, gamma));
    return table;
}

TEST(RawFloatRowToBytes, WithoutTheTable)
{
    using V = std::vector<int>;
    EXPECT_EQ(FloatBytes({0.0f, 0.5f, 1.0f}, nullptr), (V{0, 128, 255}));
    // v x 255 + 0.5 truncated: 0.001 gives 0, 0.998 254, 0.999 255, 0.3 77.
    EXPECT_EQ(FloatBytes({0.001f, 0.998f, 0.999f, 0.3f, 0.0019f}, nullptr), (V{0, 254, 255, 77, 0}));
    // Out-of-range values and infinities clamp to the ends, and NaN becomes 0. With a gamma table
    // NaN becomes 255 instead, as the next test shows.
    EXPECT_EQ(FloatBytes({-1.0f, 2.0f, kNaN, kInf, -kInf, 3e38f, -3e38f}, nullptr), (V{0, 255, 0, 255, 0, 255, 0}));
}

TEST(RawFloatRowToBytes, WithTheTable)
{
    using V = std::vector<int>;
    GammaTable two = Table(2.0f);
    // 0.5 lies between entries 127 and 128: sqrt blend x 255 gives 180.
    EXPECT_EQ(FloatBytes({0.0f, 0.5f, 1.0f}, &two), (V{0, 180, 255}));
    EXPECT_EQ(FloatBytes({-0.5f, 1.5f, kNaN, kInf, -kInf}, &two), (V{0, 255, 255, 255, 0}));
    GammaTable one = Table(1.0f);
    // Gamma 1 leaves values unchanged, so the results match the conversion without a table: 0.25 x
    // 255 = 63.75 rounds to 64.
    EXPECT_EQ(FloatBytes({0.0f, 0.5f, 0.25f, 1.0f}, &one), (V{0, 128, 64, 255}));
}

TEST(RawShortRowToBytes, HighByteWithoutTheTable)
{
    using V = std::vector<int>;
    // Without a table the low byte is dropped with no rounding: 0x12FF gives 0x12 and 0x00FF gives
    // 0.
    EXPECT_EQ(ShortBytes({0x12FF, 0x0000, 0x00FF, 0xFF00, 0xFFFF, 0x8000}, nullptr), (V{0x12, 0, 0, 255, 255, 128}));
}

TEST(RawShortRowToBytes, WithTheTable)
{
    using V = std::vector<int>;
    GammaTable two = Table(2.0f);
    // 32768 is about half of 65535, so it must give the same 180 as the float 0.5 does with this
    // table.
    EXPECT_EQ(ShortBytes({0, 32768, 65535}, &two), (V{0, 180, 255}));
    GammaTable half = Table(0.5f);
    // (128/255)^2 x 255 = 64.25.
    EXPECT_EQ(ShortBytes({0, 32896, 65535}, &half), (V{0, 64, 255}));
}

}  // namespace
