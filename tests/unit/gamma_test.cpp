// The gamma table (its values, its limits and their message) and the 8-bit
// interpolation between its entries.
#include "../kit/testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

struct Built {
    bool ok;
    GammaTable table;
};

Built Build(float gamma)
{
    Built b{};
    b.table.fill(-5.0f);
    b.ok = BuildGammaTable(b.table, gamma);
    return b;
}

// (i / 255)^(1 / gamma) worked in long double, independently of the table.
long double Power(int i, float gamma)
{
    return std::pow(static_cast<long double>(i) / 255.0L, 1.0L / static_cast<long double>(gamma));
}

TEST(GammaTable, EntriesAreThePowersOfTheRamp)
{
    // Chosen points against the long double power: single precision holds
    // each entry within a unit or two in its last place, and the ramp's
    // step, 1/255, is itself held in single precision (5.9e-8 above, in
    // relative terms), which the power multiplies by 1/gamma.
    const float gammas[] = {std::nextafter(0.01f, 1.0f), 0.1f, 0.4f, 0.5f, 1.0f, 1.6f, 2.0f, 2.2f, 10.0f, 100.0f};
    const int points[] = {1, 2, 3, 17, 64, 100, 127, 128, 200, 254};
    for (float gamma : gammas) {
        Built b = Build(gamma);
        ASSERT_TRUE(b.ok) << gamma;
        for (int i : points) {
            const long double want = Power(i, gamma);
            const long double relative = 1.2e-7L + 6.5e-8L / gamma;
            EXPECT_NEAR(static_cast<long double>(b.table[i]), want, relative * want + 1e-38L)
                << "gamma " << gamma << " entry " << i;
        }
    }
    // Values worked out by hand: sqrt(64/255), sqrt(128/255), (128/255)^2,
    // (200/255)^(1/2.2), (1/255)^(1/2.2), (1/255)^(1/100).
    struct Entry {
        float gamma;
        int i;
        double value;
    };
    const Entry entries[] = {
        {2.0f, 64, 0.5009794}, {2.0f, 128, 0.7084919}, {0.5f, 128, 0.2519646}, {2.2f, 200, 0.8954489},
        {2.2f, 1, 0.0805597},  {100.0f, 1, 0.9460947}, {100.0f, 254, 0.9999607},
    };
    for (const Entry &e : entries) {
        EXPECT_NEAR(Build(e.gamma).table[e.i], e.value, 2e-7) << e.gamma << " " << e.i;
    }
}

TEST(GammaTable, ItsShape)
{
    const float gammas[] = {std::nextafter(0.01f, 1.0f), 0.3f, 0.5f, 1.0f, 1.6f, 2.2f, 7.0f, 100.0f};
    for (float gamma : gammas) {
        Built b = Build(gamma);
        ASSERT_TRUE(b.ok) << gamma;
        // From black to white: 0 at 0, 1 at the last entry of the ramp (to
        // single precision, and the power of its step's error) and at the
        // entry past it.
        EXPECT_EQ(b.table[0], 0.0f) << gamma;
        EXPECT_NEAR(b.table[255], 1.0f, 1.2e-7 + 6.5e-8 / gamma) << gamma;
        EXPECT_EQ(b.table[256], 1.0f) << gamma;
        // Never falling over the ramp; rising strictly where single
        // precision can tell the neighbours apart (a tiny gamma keeps
        // entries below the smallest float, a huge one entries just under
        // 1). Entry 256 is 1 exactly, which the ramp's last entry may pass
        // by its step's error (checked above): no byte tells them apart.
        for (int i = 1; i < 256; i++) {
            EXPECT_GE(b.table[i], b.table[i - 1]) << gamma << " " << i;
            if (Power(i - 1, gamma) > 1e-30L && Power(i, gamma) - Power(i - 1, gamma) > 1e-6L * Power(i, gamma)) {
                EXPECT_GT(b.table[i], b.table[i - 1]) << gamma << " " << i;
            }
        }
        // Concave above gamma 1 (a brightening curve, each step no larger
        // than the one before), convex below, a straight ramp at 1: to
        // within the rounding of single precision.
        for (int i = 1; i < 255; i++) {
            const double bend = double(b.table[i + 1]) - 2.0 * double(b.table[i]) + double(b.table[i - 1]);
            if (gamma > 1.0f) {
                EXPECT_LE(bend, 3e-7) << gamma << " " << i;
            } else if (gamma < 1.0f) {
                EXPECT_GE(bend, -3e-7) << gamma << " " << i;
            } else {
                EXPECT_NEAR(bend, 0.0, 3e-7) << i;
            }
        }
        // Above 1 every middle entry lies above the ramp, below 1 under it.
        for (int i = 1; i < 255; i++) {
            const float ramp = static_cast<float>(i / 255.0);
            if (gamma > 1.0f) {
                EXPECT_GT(b.table[i], ramp) << gamma << " " << i;
            } else if (gamma < 1.0f) {
                EXPECT_LT(b.table[i], ramp) << gamma << " " << i;
            } else {
                EXPECT_NEAR(b.table[i], ramp, 1.2e-7f) << i;
            }
        }
    }
    // A larger gamma brightens every middle entry further.
    for (int i = 1; i < 255; i++) {
        EXPECT_LT(Build(1.6f).table[i], Build(2.2f).table[i]) << i;
        EXPECT_LT(Build(0.3f).table[i], Build(0.5f).table[i]) << i;
    }
}

TEST(GammaTable, Limits)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, bool> cases[] = {
        {100.0f, true}, {std::nextafter(0.01f, 1.0f), true},  // the first single above 0.01
        // 0.01 in single precision lies just below the double limit.
        {0.01f, false}, {100.01f, false}, {0.0f, false}, {-2.0f, false}, {inf, false}, {nan, false},
    };
    for (const auto &c : cases) {
        Built b = Build(c.first);
        EXPECT_EQ(b.ok, c.second) << c.first;
        if (!b.ok) {
            // Left as it was: unbuilt.
            EXPECT_EQ(b.table[0], -5.0f);
            EXPECT_EQ(b.table[256], -5.0f);
        }
    }
}

// The table a read uses: none for gamma 1.0 or where gamma plays no part;
// where it is used, a gamma out of range is an error that shows the value
// with the digits that tell it from the bounds, and prints its line only
// when verbose.
TEST(GammaTable, PreparedWhereUsed)
{
    struct Case {
        float gamma;
        bool used;
        bool verbose;
        int code;
        bool table;
        std::string printed;
        std::string message;
    };
    const std::string bounds = ": should be from 0.01 to 100 in single precision\n";
    const Case cases[] = {
        {1.0f, true, true, TCL_OK, false, "", ""},
        {2.0f, true, true, TCL_OK, true, "", ""},
        {2.0f, false, false, TCL_OK, false, "", ""},
        {200.0f, false, true, TCL_OK, false, "", ""},
        {100.0f, true, true, TCL_OK, true, "", ""},
        {0.01f, true, true, TCL_ERROR, false, "Invalid gamma value 0.010000\n",
         "RAW handler: invalid gamma value 0.0099999998" + bounds},
        {0.01f, true, false, TCL_ERROR, false, "", "RAW handler: invalid gamma value 0.0099999998" + bounds},
        {100.01f, true, true, TCL_ERROR, false, "Invalid gamma value 100.010002\n",
         "RAW handler: invalid gamma value 100.01" + bounds},
        {100.0001f, true, false, TCL_ERROR, false, "", "RAW handler: invalid gamma value 100.0001" + bounds},
        {-2.0f, true, true, TCL_ERROR, false, "Invalid gamma value -2.000000\n",
         "RAW handler: invalid gamma value -2" + bounds},
        {std::numeric_limits<float>::infinity(), true, true, TCL_ERROR, false, "Invalid gamma value inf\n",
         "RAW handler: invalid gamma value inf" + bounds},
    };
    for (const Case &c : cases) {
        kit::ResetResult();
        GammaTable table;
        const GammaTable *lookup = &table;
        int code = TCL_OK;
        std::string printed = kit::CaptureStdout(
            [&] { code = PrepareGamma(kit::Interp(), "RAW", c.gamma, c.used, c.verbose, &table, &lookup); });
        EXPECT_EQ(code, c.code) << c.gamma;
        EXPECT_EQ(lookup != nullptr, c.table) << c.gamma;
        EXPECT_EQ(printed, c.printed) << c.gamma;
        EXPECT_EQ(kit::Result(), c.message) << c.gamma;
        if (code == TCL_ERROR) {
            EXPECT_EQ(kit::ErrorCode(), "QUILL RAW OPTION");
        }
    }
    EXPECT_EQ(Build(2.0f).table[200], [] {
        GammaTable table;
        const GammaTable *lookup = nullptr;
        PrepareGamma(kit::Interp(), "RAW", 2.0f, true, false, &table, &lookup);
        return table[200];
    }());
}

GammaTable Ramp()
{
    GammaTable table;
    EXPECT_TRUE(BuildGammaTable(table, 1.0f));
    return table;
}

TEST(Interpolate, BlendsNeighbouringEntries)
{
    const GammaTable one = Ramp();
    struct Case {
        double x;
        int byte;
    };
    const Case cases[] = {
        {0.0, 0}, {0.49, 0}, {0.5, 1}, {127.5, 128}, {63.75, 64}, {254.4, 254}, {254.6, 255}, {255.0, 255},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Interpolate(one, c.x), c.byte) << c.x;
    }
    // Gamma 2 at 127.5: between sqrt(127/255) and sqrt(128/255).
    GammaTable two;
    ASSERT_TRUE(BuildGammaTable(two, 2.0f));
    EXPECT_EQ(Interpolate(two, 127.5), 180);
}

TEST(Interpolate, EndsOfTheTable)
{
    // A table with visible steps at its ends: 0.5 and 1.0 first, 0.2 and
    // 0.3 last (entry 256 is read at x = 255 with a zero weight).
    GammaTable t;
    t.fill(0.4f);
    t[0] = 0.5f;
    t[1] = 1.0f;
    t[255] = 0.2f;
    t[256] = 0.3f;
    // x = 255 reads entry 255 alone.
    EXPECT_EQ(Interpolate(t, 255.0), 51);  // 0.2 x 255 + 0.5
    // Slightly below 0 keeps its (negative) fraction: (1.5 x 0.5 - 0.5 x 1.0)
    // x 255 + 0.5 = 64.25.
    EXPECT_EQ(Interpolate(t, -0.5), 64);
    EXPECT_EQ(Interpolate(t, -0.002), 127);  // (1.002 x 0.5 - 0.002) x 255 + 0.5 = 127.76
    // Far outside, and NaN, are pinned to the table's ends.
    EXPECT_EQ(Interpolate(t, -1.0), 128);
    EXPECT_EQ(Interpolate(t, -1e9), 128);
    EXPECT_EQ(Interpolate(t, std::nan("")), 128);
    EXPECT_EQ(Interpolate(t, 300.0), 51);
    EXPECT_EQ(Interpolate(t, 1e300), 51);
}

TEST(Interpolate, ResultsAreClampedToAByte)
{
    GammaTable t;
    t.fill(2.0f);
    t[10] = -1.0f;
    t[11] = -1.0f;
    EXPECT_EQ(Interpolate(t, 3.0), 255);
    EXPECT_EQ(Interpolate(t, 10.5), 0);
    t.fill(254.4f / 255.0f);
    EXPECT_EQ(Interpolate(t, 7.0), 254);
}

}  // namespace
