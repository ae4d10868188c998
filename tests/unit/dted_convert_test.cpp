// The conversions of a DTED read's second pass against the oracle
// (tests/kit/direct.cpp): the fitted grey formula over every post, blocks of
// records into greys and posts (the AVX2 tiles and the portable loop), and
// colours under a shade.
#include "../kit/direct.h"
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "../../dted/dtedconvert.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Stretches as reads take them: a tile's range (the benchmark's, a real
// tile's, narrow and wide ones), -nomap's 0 ... 255, limits beyond the data,
// ranges of one, a few and all levels, and the widest.
const std::pair<short, short> kRanges[] = {
    {-221, 3539}, {0, 255}, {0, 1000}, {12, 57}, {100, 354}, {5, 260}, {-500, 8000}, {-25, 32000},
    {1078, 8310}, {-32767, 32767}, {-300, -200}, {0, 1}, {7, 9}, {-16000, 16000}, {698, 20698}, {-1, 1},
    {32000, 32767}, {-32000, -31990}};

// Every post's grey by the fitted formula is the oracle's, the voids and
// the posts beyond the range included; the fit holds for every range here.
TEST(DtedConvert, TheFittedGreyIsTheOraclesForEveryPost)
{
    std::vector<std::pair<short, short>> ranges(std::begin(kRanges), std::end(kRanges));
    std::mt19937 random(7);
    for (int k = 0; k < 60; k++) {
        const int a = int(random() % 64000) - 32000, b = a + 1 + int(random() % (k < 30 ? 5000 : 60000));
        ranges.push_back({short(a), short(std::min(b, 32767))});
    }
    const direct::Gamma none;
    for (const auto &range : ranges) {
        const DtedStretch stretch = DtedStretchOf(range.first, range.second);
        DtedLinearGrey g;
        ASSERT_TRUE(DtedFitLinearGrey(stretch, &g)) << range.first << " ... " << range.second;
        int wrong = 0;
        for (int post = -32768; post <= 32767; post++) {
            const unsigned char want = direct::DtedGrey(short(post), range.first, range.second, none);
            wrong += DtedLinearGreyOf(g, short(post)) != want;
        }
        EXPECT_EQ(wrong, 0) << range.first << " ... " << range.second;
    }
}

// A flat stretch and one that falls (-min above -max) are left to the exact
// mapping.
TEST(DtedConvert, FlatAndFallingStretchesAreNotFitted)
{
    DtedLinearGrey g;
    EXPECT_FALSE(DtedFitLinearGrey(DtedStretchOf(5, 5), &g));
    EXPECT_FALSE(DtedFitLinearGrey(DtedStretchOf(2000, -100), &g));
}

// Records of random words (every kind: positive, sign and magnitude, two's
// complement by mistake, the void), as stored.
std::string RandomRecords(int count, int rows, unsigned seed)
{
    std::mt19937 random(seed);
    std::string records;
    for (int b = 0; b < count; b++) {
        std::vector<unsigned> words(static_cast<size_t>(rows));
        for (unsigned &w : words) {
            const unsigned kind = random() % 8;
            w = kind == 0 ? 0xffff : kind == 1 ? 0x8000 | (random() % 16001) : kind == 2 ? 0xbe81 + random() % 0x417e
                                                                                         : random() % 4000;
        }
        records += kit::DtedRecordOfWords(words, b);
    }
    return records;
}

// Blocks of every shape around the tiles' 16 x 16 (16 x 32 for greys with
// AVX-512, 8 x 16 for posts): the greys and posts of a part of each
// record's posts, into an image wider than the block, by the AVX-512 and
// AVX2 tiles where the processor has them and by the portable loop alone.
TEST(DtedConvert, RecordsIntoColumnsAreTheOraclesWithAndWithoutAvx2)
{
    const direct::Gamma none;
    const short low = -221, high = 3539;
    DtedLinearGrey g;
    ASSERT_TRUE(DtedFitLinearGrey(DtedStretchOf(low, high), &g));
    unsigned seed = 1;
    for (int count : {1, 7, 8, 15, 16, 17, 33, 48}) {
        for (int rows : {1, 15, 16, 17, 31, 32, 33, 40, 48, 70, 100}) {
            const std::string records = RandomRecords(count, rows, seed++);
            const auto *bytes = reinterpret_cast<const unsigned char *>(records.data());
            const int parts[][2] = {{0, rows - 1}, {rows / 3, rows - 1}, {0, rows / 2}, {rows / 4, rows / 4 + rows / 3}};
            for (const auto &part : parts) {
                const int jLow = part[0], jHigh = std::max(part[0], part[1]);
                const int n = jHigh - jLow + 1;
                const ptrdiff_t pitch = count + 5;
                for (SimdLevel simd : {SIMD_PORTABLE, SIMD_AVX2, SIMD_AVX512}) {
                    if (simd > HostSimd()) {
                        continue;
                    }
                    const bool avx2 = simd != SIMD_PORTABLE;
                    const char *name = simd == SIMD_AVX512 ? " AVX-512" : avx2 ? " AVX2" : "";
                    std::vector<unsigned char> greys(size_t(pitch) * n + 1, 0xEE);
                    std::vector<short> posts(size_t(pitch) * n + 1, 0x5555);
                    DtedRecordsToGreys(g, bytes, count, rows, jLow, jHigh, HostIsLittleEndian(), greys.data(), pitch,
                                       simd);
                    DtedRecordsToPosts(bytes, count, rows, jLow, jHigh, HostIsLittleEndian(), posts.data(), pitch,
                                       avx2);
                    int wrong = 0, touched = 0;
                    for (int k = 0; k < n; k++) {
                        for (int x = 0; x < pitch; x++) {
                            const size_t at = size_t(k) * pitch + x;
                            if (x >= count) {
                                touched += greys[at] != 0xEE || posts[at] != 0x5555;
                                continue;
                            }
                            const short post = direct::DtedPostAt(records, rows, x, jHigh - k);
                            wrong += posts[at] != post || greys[at] != direct::DtedGrey(post, low, high, none);
                        }
                    }
                    EXPECT_EQ(wrong, 0) << count << " records of " << rows << ", posts " << jLow << "..." << jHigh
                                        << name;
                    EXPECT_EQ(touched + (greys.back() != 0xEE) + (posts.back() != 0x5555), 0)
                        << "wrote outside the columns: " << count << " x " << rows;
                }
            }
        }
    }
}

// Every post of the formula's range and a few beyond it, stored as sign
// and magnitude (voids among them), through the tiles of each level: each
// grey the oracle's, the kink's and the clamps' posts included, for every
// range whose posts sign and magnitude can store.
TEST(DtedConvert, EveryPostOfTheRangeThroughTheTilesIsTheOracles)
{
    const direct::Gamma none;
    for (const auto &range : kRanges) {
        DtedLinearGrey g;
        ASSERT_TRUE(DtedFitLinearGrey(DtedStretchOf(range.first, range.second), &g));
        // Records of 80 posts, 16 records a tile row.
        // Sign and magnitude stores no post below -16000.
        const int rows = 80, first = std::max(g.low - 40, -16000), last = std::min(g.high + 40, 32767);
        if (last < first) {
            continue;
        }
        const int count = ((last - first + 1 + rows - 1) / rows + 15) / 16 * 16;
        std::string records;
        for (int b = 0; b < count; b++) {
            std::vector<unsigned> words(static_cast<size_t>(rows));
            for (int j = 0; j < rows; j++) {
                const int post = std::min(first + b * rows + j, last);
                words[size_t(j)] = j % 37 == 0 ? 0xffff : post >= 0 ? unsigned(post) : 0x8000u | unsigned(-post);
            }
            records += kit::DtedRecordOfWords(words, b);
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(records.data());
        for (SimdLevel simd : {SIMD_PORTABLE, SIMD_AVX2, SIMD_AVX512}) {
            if (simd > HostSimd()) {
                continue;
            }
            std::vector<unsigned char> greys(size_t(count) * rows);
            DtedRecordsToGreys(g, bytes, count, rows, 0, rows - 1, HostIsLittleEndian(), greys.data(), count, simd);
            int wrong = 0;
            for (int k = 0; k < rows; k++) {
                for (int x = 0; x < count; x++) {
                    const short post = direct::DtedPostAt(records, rows, x, rows - 1 - k);
                    wrong += greys[size_t(k) * count + x] != direct::DtedGrey(post, range.first, range.second, none);
                }
            }
            EXPECT_EQ(wrong, 0) << range.first << " ... " << range.second << ", level " << int(simd);
        }
    }
}

// Rows of decoded posts (a grid's, a mosaic's): their greys by the formula
// and their extremes, with AVX2 and without, against the oracle, for every
// length around the vector's sixteen posts.
TEST(DtedConvert, RowsOfPostsGiveTheOraclesGreysAndExtremes)
{
    const direct::Gamma none;
    const short low = 12, high = 3000;
    DtedLinearGrey g;
    ASSERT_TRUE(DtedFitLinearGrey(DtedStretchOf(low, high), &g));
    std::mt19937 random(16);
    for (int count = 0; count <= 50; count++) {
        std::vector<short> posts(static_cast<size_t>(count));
        for (short &p : posts) {
            const int kind = int(random() % 6);
            p = short(kind == 0 ? -32767 : kind == 1 ? -32000 - int(random() % 700) : int(random() % 6000) - 3000);
        }
        short wantLow = 32767, wantHigh = -32768;
        std::vector<unsigned char> want(static_cast<size_t>(count));
        for (int x = 0; x < count; x++) {
            want[x] = direct::DtedGrey(posts[x], low, high, none);
            if (posts[x] >= -32000) {
                wantLow = std::min(wantLow, posts[x]);
                wantHigh = std::max(wantHigh, posts[x]);
            }
        }
        for (bool avx2 : {false, true}) {
            if (avx2 && !HostHasAvx2()) {
                continue;
            }
            std::vector<unsigned char> got(size_t(count) + 1, 0xEE);
            DtedGreysOfPosts(g, posts.data(), count, got.data(), avx2);
            EXPECT_EQ(got.back(), 0xEE) << count;
            got.pop_back();
            EXPECT_EQ(got, want) << count << (avx2 ? " AVX2" : "");
            short min = 32767, max = -32768;
            DtedPostStats(posts.data(), count, &min, &max, avx2);
            EXPECT_EQ(min, wantLow) << count << (avx2 ? " AVX2" : "");
            EXPECT_EQ(max, wantHigh) << count << (avx2 ? " AVX2" : "");
        }
    }
}

// Colours under a shade, AVX2 against the portable loop and against the
// rounding itself, for every length around the vector's eight pixels and
// both kinds of pixel.
TEST(DtedConvert, ShadedColoursRoundAndKeepVoids)
{
    std::mt19937 random(255);
    for (int count = 0; count <= 40; count++) {
        std::vector<Rgba> colours(size_t(count) + 1);
        std::vector<unsigned char> shades(size_t(count) + 1);
        std::vector<short> posts(size_t(count) + 1);
        for (int x = 0; x < count; x++) {
            colours[x] = Rgba{static_cast<unsigned char>(random()), static_cast<unsigned char>(random()),
                              static_cast<unsigned char>(random()), static_cast<unsigned char>(random())};
            shades[x] = static_cast<unsigned char>(x % 5 == 0 ? 255 * (x % 2) : random());
            posts[x] = static_cast<short>(random() % 7 == 0 ? -32767 : int(random() % 5000) - 300);
        }
        for (int channels : {3, 4}) {
            std::vector<unsigned char> want(size_t(count) * channels);
            for (int x = 0; x < count; x++) {
                const int s = posts[x] < -32000 ? 255 : shades[x];
                const unsigned char c[4] = {colours[x].r, colours[x].g, colours[x].b, colours[x].a};
                for (int k = 0; k < channels; k++) {
                    // Rounded to the nearest, as a real number.
                    want[size_t(x) * channels + k] =
                        static_cast<unsigned char>(k == 3 ? c[3] : int(c[k] * s / 255.0 + 0.5));
                }
            }
            for (bool avx2 : {false, true}) {
                if (avx2 && !HostHasAvx2()) {
                    continue;
                }
                std::vector<unsigned char> got(size_t(count) * channels + 1, 0xEE);
                DtedShadeColours(colours.data(), shades.data(), posts.data(), count, channels, got.data(), avx2);
                EXPECT_EQ(got.back(), 0xEE) << count << " wrote past the row";
                got.pop_back();
                EXPECT_EQ(got, want) << count << " pixels of " << channels << (avx2 ? " AVX2" : "");
            }
        }
    }
}

}  // namespace
