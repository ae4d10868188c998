// The DTED shaded relief: the hillshade kernel against a reference written
// from the geometry of light and surface, its edges and voids, rows shaded in
// parts, the spacing of posts from the header, the options and the read.
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "dtedoptions.h"
#include "../../dted/dtedinternal.h"
#include "../../dted/dtedshade.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Light {
    double azimuth, altitude, zfactor, ew, ns;
};

// The grey of a window by the geometry: the surface normal from Horn's
// gradients (east and north positive), the unit vector towards the light
// (azimuth clockwise from north), grey 1 + 254 cos(angle), at least 1, as
// a real number before rounding; 1 too where the square of the exaggerated
// gradient passes single precision, where gdaldem's denominator overflows
// (*nearOverflow tells a window within a rounding of that bound).
double ReferenceShade(const Light &l, const int *w, bool *nearOverflow = nullptr)
{
    const double dzEast = ((w[2] + 2.0 * w[5] + w[8]) - (w[0] + 2.0 * w[3] + w[6])) / (8.0 * l.ew) * l.zfactor;
    const double dzNorth = ((w[0] + 2.0 * w[1] + w[2]) - (w[6] + 2.0 * w[7] + w[8])) / (8.0 * l.ns) * l.zfactor;
    const double square = dzEast * dzEast + dzNorth * dzNorth;
    if (nearOverflow != nullptr) {
        *nearOverflow = std::fabs(square / FLT_MAX - 1.0) < 1e-5;
    }
    if (square > FLT_MAX) {
        return 1.0;
    }
    const double nx = -dzEast, ny = -dzNorth, nz = 1.0;
    const double norm = std::sqrt(nx * nx + ny * ny + nz * nz);
    const double az = l.azimuth * kPi / 180.0, alt = l.altitude * kPi / 180.0;
    const double lx = std::sin(az) * std::cos(alt), ly = std::cos(az) * std::cos(alt), lz = std::sin(alt);
    const double c = (nx * lx + ny * ly + nz * lz) / norm;
    return c > 0.0 ? 1.0 + 254.0 * c : 1.0;
}

DtedShader ShaderOf(const Light &l, DtedLighting lighting = DTED_LIGHT_SINGLE)
{
    return DtedShaderOf(l.azimuth, l.altitude, l.zfactor, l.ew, l.ns, lighting);
}

// The other lightings by their definitions, in double precision, as real
// numbers before rounding; 1 where the square of the exaggerated gradient
// passes single precision, as gdaldem gives it there (*nearOverflow as
// above). Multidirectional: the single light's shades from 225, 270, 315
// and 360 degrees at the altitude, each weighted by the square of the sine
// of its azimuth less the slope's aspect, half their sum. Combined: the
// angle between the light and the normal times the slope's angle, over
// (pi / 2)^2, taken from 1. Igor: the slope's angle (its sign the z
// factor's) over 90 degrees times how near the aspect of Horn's plain sums
// lies to 270 degrees less the azimuth, taken from 1, times 255.
double ReferenceLighting(DtedLighting lighting, const Light &l, const int *w, bool *nearOverflow = nullptr)
{
    const double sumWest = (w[0] + 2.0 * w[3] + w[6]) - (w[2] + 2.0 * w[5] + w[8]);
    const double sumSouth = (w[6] + 2.0 * w[7] + w[8]) - (w[0] + 2.0 * w[1] + w[2]);
    const double dzEast = -sumWest / (8.0 * l.ew) * l.zfactor;
    const double dzNorth = -sumSouth / (8.0 * l.ns) * l.zfactor;
    const double square = dzEast * dzEast + dzNorth * dzNorth;
    if (nearOverflow != nullptr) {
        *nearOverflow = std::fabs(square / FLT_MAX - 1.0) < 1e-5;
    }
    const double slope = std::atan(std::sqrt(square));
    const double alt = l.altitude * kPi / 180.0;
    switch (lighting) {
    case DTED_LIGHT_SINGLE:
        return ReferenceShade(l, w);
    case DTED_LIGHT_MULTIDIRECTIONAL: {
        if (square > FLT_MAX) {
            return 1.0;
        }
        if (sumWest == 0.0 && sumSouth == 0.0) {
            return 1.0 + 254.0 * std::sin(alt);
        }
        // The aspect as gdaldem takes it: atan2 of the northward and
        // westward rises.
        const double aspect = std::atan2(dzNorth, -dzEast);
        double sum = 0.0;
        for (double azimuth : {225.0, 270.0, 315.0, 360.0}) {
            const double weight = std::pow(std::sin(aspect - azimuth * kPi / 180.0), 2);
            const Light one{azimuth, l.altitude, l.zfactor, l.ew, l.ns};
            sum += weight * (ReferenceShade(one, w) - 1.0);
        }
        return 1.0 + sum / 2.0;
    }
    case DTED_LIGHT_COMBINED: {
        if (square > FLT_MAX) {
            return 1.0;
        }
        const double nx = -dzEast, ny = -dzNorth, nz = 1.0;
        const double norm = std::sqrt(nx * nx + ny * ny + nz * nz);
        const double az = l.azimuth * kPi / 180.0;
        const double lx = std::sin(az) * std::cos(alt), ly = std::cos(az) * std::cos(alt), lz = std::sin(alt);
        const double c = (nx * lx + ny * ly + nz * lz) / norm;
        const double combined = 1.0 - std::acos(std::fmax(-1.0, std::fmin(1.0, c))) * slope / (kPi * kPi / 4.0);
        return combined > 0.0 ? 1.0 + 254.0 * combined : 1.0;
    }
    case DTED_LIGHT_IGOR: {
        const double aspect = std::atan2(sumSouth, sumWest) * 180.0 / kPi;
        double apart = std::fabs(std::fmod(aspect - (270.0 - l.azimuth), 360.0));
        apart = apart > 180.0 ? 360.0 - apart : apart;
        const double degrees = slope * 180.0 / kPi * (l.zfactor < 0.0 ? -1.0 : 1.0);
        return std::fmin(255.0, 255.0 * (1.0 - degrees / 90.0 * (1.0 - apart / 180.0)));
    }
    }
    return -1.0;
}

constexpr DtedLighting kLightings[] = {DTED_LIGHT_SINGLE, DTED_LIGHT_MULTIDIRECTIONAL, DTED_LIGHT_COMBINED,
                                       DTED_LIGHT_IGOR};

// A grid of rows x columns posts, image row 0 the northern one, row-major.
struct Grid {
    int columns;
    int rows;
    std::vector<short> posts;
    const short *Row(int y) const { return y >= 0 && y < rows ? &posts[size_t(y) * columns] : nullptr; }
    int At(int x, int y) const { return posts[size_t(y) * columns + x]; }
};

Grid RandomGrid(int columns, int rows, unsigned seed, double voidShare)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> height(-300, 3000);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Grid g{columns, rows, std::vector<short>(size_t(columns) * rows)};
    for (auto &p : g.posts) {
        p = static_cast<short>(unit(rng) < voidShare ? -32767 : height(rng));
    }
    return g;
}

std::vector<int> ShadeImageRow(const DtedShader &s, const Grid &g, int y, int x0, int x1)
{
    std::vector<unsigned char> out(size_t(x1 - x0) + 1, 0xEE);
    DtedShadeRow(s, g.Row(y - 1), g.Row(y), g.Row(y + 1), g.columns, x0, x1, out.data());
    EXPECT_EQ(out.back(), 0xEE) << "wrote past x1";
    return std::vector<int>(out.begin(), out.end() - 1);
}

// ---------------------------------------------------------------------------
// The formula

TEST(DtedShade, WindowsAgreeWithTheGeometry)
{
    // Every magnitude of z factor: a 1e20 or more exaggerates most slopes
    // past single precision, but not all.
    const Light lights[] = {
        {315, 45, 1, 92.6, 92.6}, {0, 30, 1, 77.2, 92.6}, {90, 10, 2.5, 30, 30}, {180, 60, 1, 50, 80},
        {247.5, 80, 0.5, 15, 31}, {-45, 45, 1, 92.6, 92.6}, {315, 45, -1, 92.6, 92.6}, {200, 0, 1, 60, 60},
        {315, 45, 1e-20, 92.6, 92.6}, {100, 20, 1e10, 77.2, 92.6}, {30, 70, 2e18, 30, 30}, {315, 45, -1e25, 50, 80},
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> base(-400, 4000), step(-150, 150);
    int exact = 0;
    for (const Light &l : lights) {
        const DtedShader s = ShaderOf(l);
        for (int n = 0; n < 2000; n++) {
            int w[9];
            const int b = base(rng);
            for (int &v : w) {
                v = b + step(rng);
            }
            bool nearOverflow = false;
            const double want = ReferenceShade(l, w, &nearOverflow);
            const int got = DtedShadeWindow(s, w);
            if (nearOverflow) {
                continue;
            }
            // Rounded to the nearest level; within single precision's error
            // of a tie it may go either way.
            if (std::fabs(want - std::floor(want) - 0.5) > 1e-3) {
                ASSERT_EQ(got, static_cast<int>(std::floor(want + 0.5)))
                    << l.azimuth << "/" << l.altitude << " want " << want;
                exact++;
            } else {
                ASSERT_LE(std::fabs(got - want), 0.5 + 1e-3);
            }
        }
    }
    EXPECT_GT(exact, 23800);
}

TEST(DtedShade, FixedGreys)
{
    const int flat[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    // Flat ground: 1 + 254 sin(altitude).
    EXPECT_EQ(DtedShadeWindow(ShaderOf({315, 45, 1, 90, 90}), flat), 181);  // 180.61
    EXPECT_EQ(DtedShadeWindow(ShaderOf({315, 90, 1, 90, 90}), flat), 255);
    EXPECT_EQ(DtedShadeWindow(ShaderOf({315, 0, 1, 90, 90}), flat), 1);
    EXPECT_EQ(DtedShadeWindow(ShaderOf({10, 30, 1, 90, 90}), flat), 128);  // 128.0
    // A slope rising eastward by one metre a metre, the light from the west
    // at 45 degrees: the surface faces it squarely.
    const int eastward[9] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
    EXPECT_EQ(DtedShadeWindow(ShaderOf({270, 45, 1, 1, 1}), eastward), 255);
    // Lit from the east, the same slope is in its own shadow.
    EXPECT_EQ(DtedShadeWindow(ShaderOf({90, 45, 1, 1, 1}), eastward), 1);
    // Lit from the north, at right angles: cos 45 * cos 45 ... 1 + 254 / 2.
    EXPECT_EQ(DtedShadeWindow(ShaderOf({0, 45, 1, 1, 1}), eastward), 128);
    // A z factor of 0 flattens everything.
    EXPECT_EQ(DtedShadeWindow(ShaderOf({90, 45, 0, 1, 1}), eastward), 181);
    // Level ground keeps its grey under any finite z factor. A post one
    // metre below its eastern neighbour, lit from the west at 30 degrees:
    // 128 when flattened, toward 1 + 254 cos 30 (221) as the factor grows,
    // 1 once its exaggerated square passes single precision (beyond 6.6e21
    // here), as gdaldem gives each (up to 1e150; beyond, gdaldem's double
    // arithmetic gives no number).
    const int tilted[9] = {100, 100, 100, 100, 100, 101, 100, 100, 100};
    const std::pair<double, int> factors[] = {
        {1e-300, 128}, {1e-20, 128}, {1, 129}, {-1, 127}, {1e20, 221}, {1e21, 221}, {1e22, 1},
        {1e25, 1},     {1e150, 1},   {1e300, 1}, {DBL_MAX, 1}, {-1e25, 1}, {-DBL_MAX, 1},
    };
    for (const auto &f : factors) {
        EXPECT_EQ(DtedShadeWindow(ShaderOf({315, 45, f.first, 90, 90}), flat), 181) << f.first;
        EXPECT_EQ(DtedShadeWindow(ShaderOf({270, 30, f.first, 90, 90}), tilted), f.second) << f.first;
    }
    // Extreme slopes and lights give a grey, never a number out of range.
    const int cliff[9] = {-32000, -32000, -32000, 0, 0, 0, 32767, 32767, 32767};
    for (const Light &l : {Light{315, 45, 1e300, 1, 1}, Light{0, 90, 1e-300, 1e-300, 1e300}, Light{1e300, 45, 1, 1, 1},
                           Light{0, 0, -1e300, 1e300, 1e-300}}) {
        const int grey = DtedShadeWindow(ShaderOf(l), cliff);
        EXPECT_GE(grey, 1);
        EXPECT_LE(grey, 255);
    }
}

TEST(DtedShade, LightingsAgreeWithTheirDefinitions)
{
    // Lights from every side, spacings unequal, and z factors from tiny to
    // past single precision, negative ones too.
    const Light lights[] = {
        {315, 45, 1, 92.6, 92.6},  {0, 30, 1, 77.2, 92.6},     {90, 10, 2.5, 30, 30},    {180, 60, 1, 50, 80},
        {247.5, 80, 0.5, 15, 31},  {-45, 45, 1, 92.6, 92.6},   {315, 45, -1, 92.6, 92.6}, {200, 0, 1, 60, 60},
        {315, 90, 1, 30, 30},      {315, 45, 1e-20, 92.6, 92.6}, {100, 20, 1e10, 77.2, 92.6}, {30, 70, 2e18, 30, 30},
        {315, 45, -1e25, 50, 80}, {720.5, 45, 3, 30, 20},
    };
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> base(-400, 4000), step(-150, 150), flat(0, 9);
    for (DtedLighting lighting : kLightings) {
        int exact = 0;
        for (const Light &l : lights) {
            const DtedShader s = ShaderOf(l, lighting);
            for (int n = 0; n < 2000; n++) {
                int w[9];
                const int b = base(rng);
                // One window in ten level, one in ten a slope with a level
                // row and column through the post.
                const int kind = flat(rng);
                for (int k = 0; k < 9; k++) {
                    w[k] = kind == 0 ? b : kind == 1 ? b + (k % 3) * step(rng) / 4 : b + step(rng);
                }
                bool nearOverflow = false;
                const double want = ReferenceLighting(lighting, l, w, &nearOverflow);
                const int got = DtedShadeWindow(s, w);
                if (nearOverflow) {
                    continue;
                }
                if (std::fabs(want - std::floor(want) - 0.5) > 1e-3) {
                    ASSERT_EQ(got, static_cast<int>(std::floor(want + 0.5)))
                        << lighting << ": " << l.azimuth << "/" << l.altitude << "/" << l.zfactor << " want " << want;
                    exact++;
                } else {
                    ASSERT_LE(std::fabs(got - want), 0.5 + 1e-3);
                }
            }
        }
        EXPECT_GT(exact, 27800) << lighting;
    }
}

TEST(DtedShade, FixedGreysOfTheLightings)
{
    const int flat[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    // A slope rising eastward by one metre a metre, and by two.
    const int eastward[9] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
    const int steeper[9] = {0, 2, 4, 0, 2, 4, 0, 2, 4};
    struct Case {
        DtedLighting lighting;
        Light light;
        const int *window;
        int grey;
    };
    // The greys gdaldem 3.6 gives the same windows (a 3 x 3 raster of 1 m
    // posts, or 90 m ones for level ground, its middle post).
    const Case cases[] = {
        // Multidirectional: level ground as one light's; the azimuth changes nothing.
        {DTED_LIGHT_MULTIDIRECTIONAL, {315, 45, 1, 90, 90}, flat, 181},
        {DTED_LIGHT_MULTIDIRECTIONAL, {0, 90, 1, 90, 90}, flat, 255},
        {DTED_LIGHT_MULTIDIRECTIONAL, {315, 45, 1, 1, 1}, eastward, 236},
        {DTED_LIGHT_MULTIDIRECTIONAL, {90, 45, 1, 1, 1}, eastward, 236},
        {DTED_LIGHT_MULTIDIRECTIONAL, {315, 30, 1, 1, 1}, steeper, 226},
        // Combined: level ground white, whatever the light.
        {DTED_LIGHT_COMBINED, {315, 45, 1, 90, 90}, flat, 255},
        {DTED_LIGHT_COMBINED, {315, 5, 1, 90, 90}, flat, 255},
        {DTED_LIGHT_COMBINED, {270, 45, 1, 1, 1}, eastward, 255},
        {DTED_LIGHT_COMBINED, {90, 45, 1, 1, 1}, eastward, 128},
        {DTED_LIGHT_COMBINED, {0, 45, 1, 1, 1}, eastward, 170},
        // Igor: level ground white; a slope facing away from the light
        // darkest, facing it white; the altitude changes nothing.
        {DTED_LIGHT_IGOR, {315, 45, 1, 90, 90}, flat, 255},
        {DTED_LIGHT_IGOR, {90, 45, 1, 1, 1}, steeper, 75},
        {DTED_LIGHT_IGOR, {90, 10, 1, 1, 1}, steeper, 75},
        {DTED_LIGHT_IGOR, {270, 45, 1, 1, 1}, steeper, 255},
        {DTED_LIGHT_IGOR, {0, 45, 1, 1, 1}, steeper, 165},
        {DTED_LIGHT_IGOR, {90, 45, -1, 1, 1}, steeper, 255},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DtedShadeWindow(ShaderOf(c.light, c.lighting), c.window), c.grey)
            << c.lighting << ": " << c.light.azimuth << "/" << c.light.altitude << "/" << c.light.zfactor;
    }
    // Extreme slopes and lights give a grey, never a number out of range,
    // in every lighting.
    const int cliff[9] = {-32000, -32000, -32000, 0, 0, 0, 32767, 32767, 32767};
    for (DtedLighting lighting : kLightings) {
        for (const Light &l : {Light{315, 45, 1e300, 1, 1}, Light{0, 90, 1e-300, 1e-300, 1e300},
                               Light{1e300, 45, 1, 1, 1}, Light{0, 0, -1e300, 1e300, 1e-300}}) {
            const int grey = DtedShadeWindow(ShaderOf(l, lighting), cliff);
            EXPECT_GE(grey, lighting == DTED_LIGHT_IGOR ? 0 : 1) << lighting;
            EXPECT_LE(grey, 255) << lighting;
        }
    }
}

// ---------------------------------------------------------------------------
// Rows

// The window gdaldem's -compute_edges builds around post (x, y), written out
// here per case from the grid.
std::vector<int> EdgeWindow(const Grid &g, int x, int y)
{
    auto at = [&](int xx, int yy) { return g.At(xx, yy); };
    const int last = g.columns - 1, bottom = g.rows - 1;
    std::vector<int> w(9);
    if (y == 0 || y == bottom) {
        // Columns clamped; the missing row extrapolated from the two nearest.
        const int cols[3] = {x > 0 ? x - 1 : x, x, x < last ? x + 1 : x};
        for (int c = 0; c < 3; c++) {
            const int k = cols[c];
            w[3 + c] = at(k, y);
            w[c] = y > 0 ? at(k, y - 1) : 2 * at(k, 0) - at(k, 1);
            w[6 + c] = y < bottom ? at(k, y + 1) : 2 * at(k, bottom) - at(k, bottom - 1);
        }
    } else {
        for (int r = 0; r < 3; r++) {
            const int yy = y - 1 + r;
            w[3 * r] = x > 0 ? at(x - 1, yy) : 2 * at(0, yy) - at(1, yy);
            w[3 * r + 1] = at(x, yy);
            w[3 * r + 2] = x < last ? at(x + 1, yy) : 2 * at(last, yy) - at(last - 1, yy);
        }
    }
    return w;
}

bool NeighbourhoodHoldsVoid(const Grid &g, int x, int y)
{
    for (int yy = std::max(0, y - 1); yy <= std::min(g.rows - 1, y + 1); yy++) {
        for (int xx = std::max(0, x - 1); xx <= std::min(g.columns - 1, x + 1); xx++) {
            if (g.At(xx, yy) < -32000) {
                return true;
            }
        }
    }
    return false;
}

TEST(DtedShade, EveryPostAsItsWindowSays)
{
    const Light l{315, 45, 1.5, 77.2, 92.6};
    for (DtedLighting lighting : kLightings) {
        const DtedShader s = ShaderOf(l, lighting);
        for (auto size : {std::pair<int, int>{2, 2}, {2, 5}, {5, 2}, {3, 3}, {37, 23}}) {
            const Grid g = RandomGrid(size.first, size.second, 11 + size.first, 0.04);
            for (int y = 0; y < g.rows; y++) {
                const std::vector<int> row = ShadeImageRow(s, g, y, 0, g.columns);
                for (int x = 0; x < g.columns; x++) {
                    int want = 0;
                    if (!NeighbourhoodHoldsVoid(g, x, y)) {
                        std::vector<int> w(9);
                        const bool edge = x == 0 || y == 0 || x == g.columns - 1 || y == g.rows - 1;
                        if (edge) {
                            w = EdgeWindow(g, x, y);
                        } else {
                            for (int k = 0; k < 9; k++) {
                                w[k] = g.At(x - 1 + k % 3, y - 1 + k / 3);
                            }
                        }
                        want = DtedShadeWindow(s, w.data());
                    }
                    ASSERT_EQ(row[x], want)
                        << lighting << ": " << size.first << "x" << size.second << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(DtedShade, VoidsAndThinTiles)
{
    const DtedShader s = ShaderOf({315, 45, 1, 30, 30});
    // A void darkens its own post and its eight neighbours, on the edges too.
    Grid g{5, 4, std::vector<short>(20, 100)};
    g.posts[1 * 5 + 2] = -32767;  // (2, 1)
    g.posts[3 * 5 + 4] = -32767;  // (4, 3), the south-east corner
    const std::vector<std::vector<int>> want = {
        {181, 0, 0, 0, 181},
        {181, 0, 0, 0, 181},
        {181, 0, 0, 0, 0},
        {181, 181, 181, 0, 0},
    };
    for (int y = 0; y < 4; y++) {
        EXPECT_EQ(ShadeImageRow(s, g, y, 0, 5), want[y]) << y;
    }
    // Tiles one post wide or high have no slope: gdaldem leaves them 0.
    const Grid column{1, 4, std::vector<short>(4, 100)};
    const Grid line{4, 1, std::vector<short>(4, 100)};
    for (int y = 0; y < 4; y++) {
        EXPECT_EQ(ShadeImageRow(s, column, y, 0, 1), std::vector<int>{0});
    }
    EXPECT_EQ(ShadeImageRow(s, line, 0, 0, 4), std::vector<int>(4, 0));
    EXPECT_TRUE(ShadeImageRow(s, line, 0, 2, 2).empty());
}

TEST(DtedShade, PartsOfARowAsTheWholeRow)
{
    const DtedShader s = ShaderOf({120, 35, 2, 40, 60});
    const Grid g = RandomGrid(40, 6, 3, 0.03);
    for (int y = 0; y < g.rows; y++) {
        const std::vector<int> whole = ShadeImageRow(s, g, y, 0, g.columns);
        for (auto part : {std::pair<int, int>{0, 1}, {0, 2}, {1, 39}, {38, 40}, {39, 40}, {5, 17}, {17, 18}}) {
            const std::vector<int> got = ShadeImageRow(s, g, y, part.first, part.second);
            EXPECT_EQ(got, std::vector<int>(whole.begin() + part.first, whole.begin() + part.second))
                << y << ": " << part.first << "..." << part.second;
        }
    }
}

// The AVX2 interior loop against the portable one, to the bit: random and
// steep terrain with voids, lights from every side, rows of every length
// around the vector width, and parts of rows that start and end anywhere.
TEST(DtedShade, Avx2RowsAsThePortableOnes)
{
    if (!HostHasAvx2()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    const Light lights[] = {{315, 45, 1, 30, 30},   {120, 35, 2, 40, 60},     {0, 90, 1e3, 1, 1},
                            {200, 5, 0.1, 90, 20},  {315, 45, 1e19, 30, 30},  {40, 60, -1e300, 30, 30},
                            {80, 20, 1e-25, 30, 30}, {10, 30, -2, 30, 20}};
    unsigned seed = 11;
    for (DtedLighting lighting : kLightings) {
        for (const Light &l : lights) {
            DtedShader vector = ShaderOf(l, lighting);
            DtedShader portable = vector;
            vector.avx2 = true;
            portable.avx2 = false;
            for (int columns : {3, 9, 10, 17, 33, 100}) {
                const Grid g = RandomGrid(columns, 5, seed++, 0.02);
                for (int y = 0; y < g.rows; y++) {
                    for (auto part : {std::pair<int, int>{0, columns}, {1, columns - 1}, {columns / 3, columns}}) {
                        EXPECT_EQ(ShadeImageRow(vector, g, y, part.first, part.second),
                                  ShadeImageRow(portable, g, y, part.first, part.second))
                            << lighting << ": " << columns << " columns, row " << y << ", " << part.first << "..."
                            << part.second;
                    }
                }
            }
        }
    }
}

// Strips of columns shade as the whole grid: each strip holds its columns
// and one on either side (as a read's strips do), its rows point at its
// own first column, and only the tile's edges are edges. Every lighting,
// with AVX2 and without, strips of every width from one column, at the
// tile's edges and inside.
TEST(DtedShade, StripsOfColumnsShadeAsTheWholeGrid)
{
    const Light l = {315, 45, 1, 30, 30};
    unsigned seed = 5;
    for (DtedLighting lighting : kLightings) {
        for (bool avx2 : {false, true}) {
            if (avx2 && !HostHasAvx2()) {
                continue;
            }
            DtedShader s = ShaderOf(l, lighting);
            s.avx2 = avx2;
            for (int columns : {2, 3, 17, 40}) {
                const Grid g = RandomGrid(columns, 6, seed++, 0.05);
                for (int x0 = 0; x0 < columns; x0 += 3) {
                    for (int width : {1, 2, 5, 16, columns}) {
                        const int x1 = std::min(columns, x0 + width);
                        const int first = std::max(0, x0 - 1), end = std::min(columns, x1 + 1);
                        std::vector<short> strip(size_t(end - first) * g.rows);
                        for (int y = 0; y < g.rows; y++) {
                            for (int x = first; x < end; x++) {
                                strip[size_t(y) * (end - first) + (x - first)] = short(g.At(x, y));
                            }
                        }
                        auto row = [&](int y) {
                            return y >= 0 && y < g.rows ? &strip[size_t(y) * (end - first)] : nullptr;
                        };
                        for (int y = 0; y < g.rows; y++) {
                            std::vector<unsigned char> out(size_t(x1 - x0) + 1, 0xEE);
                            DtedShadeRowFrom(s, row(y - 1), row(y), row(y + 1), first, columns, x0, x1, out.data());
                            EXPECT_EQ(out.back(), 0xEE);
                            const std::vector<int> whole = ShadeImageRow(s, g, y, x0, x1);
                            EXPECT_EQ(std::vector<int>(out.begin(), out.end() - 1), whole)
                                << lighting << (avx2 ? " AVX2 " : " ") << columns << " columns, row " << y << ", "
                                << x0 << "..." << x1;
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Spacing from the header

DtedHeaderBlock HeaderWith(const std::vector<std::pair<int, std::string>> &fields)
{
    std::string text = kit::DtedHeaderText("1201", "1201");
    for (const auto &f : fields) {
        text.replace(f.first, f.second.size(), f.second);
    }
    DtedHeaderBlock block;
    std::memcpy(block.bytes, text.data(), kDtedHeaderBytes);
    return block;
}

TEST(DtedShade, SpacingFromTheHeader)
{
    struct Case {
        const char *latitude;
        const char *ew;
        const char *ns;
        int rows;
        double ewMetres, nsMetres;
    };
    // 3 seconds: 92.6 m; the middle of a tile from 33 N over 1200 rows of 3
    // seconds is 33.5 N.
    const Case cases[] = {
        {"0330000N", "0030", "0030", 1201, 92.6 * std::cos(33.5 * kPi / 180), 92.6},
        {"0330000S", "0030", "0030", 1201, 92.6 * std::cos(32.5 * kPi / 180), 92.6},
        {"0000000N", "0060", "0030", 1201, 185.2 * std::cos(0.5 * kPi / 180), 92.6},
        {"0451530N", "0010", "0010", 3601, 30.8666666667 * std::cos((45.258333333333 + 0.5) * kPi / 180), 30.8666666667},
        {"  10000N", " 300", "  30", 2, 926.0 * std::cos((1.0 + 0.5 / 1200) * kPi / 180), 92.6},
    };
    for (const Case &c : cases) {
        const DtedHeaderBlock block =
            HeaderWith({{DTED_LATITUDE, c.latitude}, {DTED_EW_INTERVAL, c.ew}, {DTED_NS_INTERVAL, c.ns}});
        DtedSpacing spacing = {};
        ASSERT_TRUE(DtedShadeSpacing(kit::Interp(), block, c.rows, &spacing)) << c.latitude << kit::Result();
        EXPECT_NEAR(spacing.ewMetres, c.ewMetres, 1e-6) << c.latitude;
        EXPECT_NEAR(spacing.nsMetres, c.nsMetres, 1e-6) << c.latitude;
    }
}

TEST(DtedShade, SpacingThatDoesNotRead)
{
    struct Case {
        std::vector<std::pair<int, std::string>> fields;
        int rows;
        const char *message;
    };
    const Case cases[] = {
        {{{DTED_EW_INTERVAL, "0000"}}, 1201, "DTED handler: cannot shade: invalid east-west interval \"0000\"\n"},
        {{{DTED_EW_INTERVAL, "00 3"}}, 1201, "DTED handler: cannot shade: invalid east-west interval \"00 3\"\n"},
        {{{DTED_NS_INTERVAL, "    "}}, 1201, "DTED handler: cannot shade: invalid north-south interval \"    \"\n"},
        {{{DTED_NS_INTERVAL, "-030"}}, 1201, "DTED handler: cannot shade: invalid north-south interval \"-030\"\n"},
        {{{DTED_LATITUDE, "0330000X"}}, 1201, "DTED handler: cannot shade: invalid latitude of origin \"0330000X\"\n"},
        {{{DTED_LATITUDE, "0336000N"}}, 1201, "DTED handler: cannot shade: invalid latitude of origin \"0336000N\"\n"},
        {{{DTED_LATITUDE, "0910000N"}}, 1201, "DTED handler: cannot shade: invalid latitude of origin \"0910000N\"\n"},
        // Bytes quoted as every header message quotes them.
        {{{DTED_LATITUDE, "03\x01" "0000N"}}, 1201,
         "DTED handler: cannot shade: invalid latitude of origin \"03\\x010000N\"\n"},
        {{{DTED_LATITUDE, "03\xe9" "0000N"}}, 1201,
         "DTED handler: cannot shade: invalid latitude of origin \"03\xc3\xa9" "0000N\"\n"},
        // From 89 N, 3601 rows of 3 seconds reach past the pole.
        {{{DTED_LATITUDE, "0890000N"}}, 3601,
         "DTED handler: cannot shade: the tile's middle latitude 90.5000 lies past a pole\n"},
    };
    for (const Case &c : cases) {
        kit::ResetResult();
        DtedSpacing spacing = {};
        EXPECT_FALSE(DtedShadeSpacing(kit::Interp(), HeaderWith(c.fields), c.rows, &spacing)) << c.message;
        EXPECT_EQ(kit::Result(), c.message);
        EXPECT_EQ(kit::ErrorCode(), "QUILL DTED HEADER");
    }
}

// ---------------------------------------------------------------------------
// Options and the read

TEST(DtedShade, Options)
{
    ParsedDted d = ParseDted("dted");
    ASSERT_EQ(d.code, TCL_OK);
    EXPECT_FALSE(d.options.shade);
    EXPECT_EQ(d.options.azimuth, 315.0);
    EXPECT_EQ(d.options.altitude, 45.0);
    EXPECT_EQ(d.options.zfactor, 1.0);
    ParsedDted p = ParseDted("dted -shade yes -azimuth -30.5 -altitude 90 -zfactor 1e3");
    ASSERT_EQ(p.code, TCL_OK) << p.result;
    EXPECT_TRUE(p.options.shade);
    EXPECT_EQ(p.options.azimuth, -30.5);
    EXPECT_EQ(p.options.altitude, 90.0);
    EXPECT_EQ(p.options.zfactor, 1000.0);
    EXPECT_EQ(ParseDted("dted -sh 1 -al 0 -z -2").options.zfactor, -2.0);

    const std::pair<const char *, const char *> errors[] = {
        {"dted -shade maybe", "invalid shade mode \"maybe\": should be 1 or 0, on or off, true or false"},
        {"dted -shade", "No value for option \"-shade\""},
        {"dted -azimuth west", "expected floating-point number for option \"-azimuth\" but got \"west\""},
        {"dted -azimuth Inf", "expected finite floating-point number for option \"-azimuth\" but got \"Inf\""},
        {"dted -azimuth -inf", "expected finite floating-point number for option \"-azimuth\" but got \"-inf\""},
        {"dted -azimuth 1e999", "expected finite floating-point number for option \"-azimuth\" but got \"1e999\""},
        {"dted -altitude -1", "expected degrees between 0 and 90 for option \"-altitude\" but got \"-1\""},
        {"dted -altitude 90.001", "expected degrees between 0 and 90 for option \"-altitude\" but got \"90.001\""},
        {"dted -altitude NaN", "expected floating-point number for option \"-altitude\" but got \"NaN\""},
        {"dted -zfactor Infinity", "expected finite floating-point number for option \"-zfactor\" but got \"Infinity\""},
        {"dted -zfactor {}", "expected floating-point number for option \"-zfactor\" but got \"\""},
    };
    for (const auto &e : errors) {
        ParsedDted q = ParseDted(e.first);
        EXPECT_EQ(q.code, TCL_ERROR) << e.first;
        EXPECT_EQ(q.result, e.second) << e.first;
        EXPECT_EQ(kit::ErrorCode(), "QUILL DTED OPTION") << e.first;
    }
    // The lighting: single by default, any lighting by a unique prefix.
    EXPECT_EQ(d.options.lighting, DTED_LIGHT_SINGLE);
    const std::pair<const char *, DtedLighting> lightings[] = {
        {"single", DTED_LIGHT_SINGLE},
        {"s", DTED_LIGHT_SINGLE},
        {"multidirectional", DTED_LIGHT_MULTIDIRECTIONAL},
        {"m", DTED_LIGHT_MULTIDIRECTIONAL},
        {"comb", DTED_LIGHT_COMBINED},
        {"igor", DTED_LIGHT_IGOR},
        {"i", DTED_LIGHT_IGOR},
    };
    for (const auto &l : lightings) {
        ParsedDted q = ParseDted(std::string("dted -shade 1 -lighting ") + l.first);
        ASSERT_EQ(q.code, TCL_OK) << l.first << q.result;
        EXPECT_EQ(q.options.lighting, l.second) << l.first;
    }
    for (const char *word : {"x", "{}", "Igor", "igors", "single-light"}) {
        ParsedDted q = ParseDted(std::string("dted -lighting ") + word);
        EXPECT_EQ(q.code, TCL_ERROR) << word;
        EXPECT_EQ(q.result, std::string("invalid lighting \"") + (std::strcmp(word, "{}") == 0 ? "" : word) +
                                "\": should be single, multidirectional, combined or igor")
            << word;
        EXPECT_EQ(kit::ErrorCode(), "QUILL DTED OPTION") << word;
    }
    // -a names both the azimuth and the altitude.
    ParsedDted a = ParseDted("dted -a 10");
    EXPECT_EQ(a.code, TCL_ERROR);
    EXPECT_NE(a.result.find("ambiguous"), std::string::npos) << a.result;
}

struct ReadRun {
    int code;
    std::string result;
    kit::FakePhoto photo;
};

// Reads the region (srcX, srcY, width, height) of a tile into a fresh photo.
ReadRun ReadTile(const std::string &bytes, const std::string &format, int srcX, int srcY, int width, int height)
{
    kit::ResetResult();
    kit::Stream s(bytes);
    kit::Obj fmt(kit::Text(format));
    ReadRun run{};
    run.code = kit::ReadPhoto<DtedCores>(s.src, "InlineData", fmt, run.photo.Handle(), 0, 0, width, height, srcX,
                                         srcY);
    run.result = kit::Result();
    return run;
}

// The posts of a tile of columns x rows, record i holding column i south
// first: a ridge with noise, a void inside and one in the south-east corner.
std::vector<std::vector<int>> RidgeRecords(int columns, int rows)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-20, 20);
    std::vector<std::vector<int>> records(columns, std::vector<int>(rows));
    for (int i = 0; i < columns; i++) {
        for (int j = 0; j < rows; j++) {
            records[i][j] = 500 + 300 * std::abs(i - columns / 2) - 40 * j + noise(rng);
        }
    }
    records[3][4] = -32767;
    records[columns - 1][0] = -32767;
    return records;
}

std::string RidgeTile(int columns, int rows)
{
    return kit::DtedTile(RidgeRecords(columns, rows));
}

TEST(DtedShade, ReadShadesEveryPostAsTheKernel)
{
    const int columns = 19, rows = 13;
    const auto records = RidgeRecords(columns, rows);
    ReadRun run = ReadTile(kit::DtedTile(records), "dted -shade 1 -azimuth 250 -altitude 30 -zfactor 3", 0, 0, columns, rows);
    ASSERT_EQ(run.code, TCL_OK) << run.result;
    ASSERT_EQ(run.photo.width, columns);
    ASSERT_EQ(run.photo.height, rows);
    // The kernel over the same posts, north at the top; the header's 3
    // seconds from 0 N, its middle latitude at 6 rows of 3 seconds.
    Grid g{columns, rows, std::vector<short>(size_t(columns) * rows)};
    for (int x = 0; x < columns; x++) {
        for (int y = 0; y < rows; y++) {
            g.posts[size_t(y) * columns + x] = static_cast<short>(records[x][rows - 1 - y]);
        }
    }
    const double ns = 92.6, ew = 92.6 * std::cos(6 * 3.0 / 3600 * kPi / 180);
    const DtedShader shader = DtedShaderOf(250, 30, 3, ew, ns);
    int zeros = 0;
    for (int y = 0; y < rows; y++) {
        const std::vector<int> want = ShadeImageRow(shader, g, y, 0, columns);
        for (int x = 0; x < columns; x++) {
            ASSERT_EQ(run.photo.At(x, y)[0], want[x]) << x << "," << y;
            zeros += want[x] == 0;
        }
    }
    EXPECT_EQ(zeros, 9 + 4);  // around the inner void and the corner one
}

TEST(DtedShade, ReadOptionsThatApplyAndThatDoNot)
{
    const std::string tile = RidgeTile(11, 9);
    const ReadRun plain = ReadTile(tile, "dted -shade 1", 0, 0, 11, 9);
    ASSERT_EQ(plain.code, TCL_OK) << plain.result;
    // The stretch options have no effect on the shade.
    for (const char *format : {"dted -shade 1 -min 100 -max 200", "dted -shade 1 -nomap 1", "dted -shade 1 -max 7"}) {
        const ReadRun run = ReadTile(tile, format, 0, 0, 11, 9);
        ASSERT_EQ(run.code, TCL_OK) << format << run.result;
        EXPECT_EQ(run.photo.Reds(), plain.photo.Reds()) << format;
    }
    // The gamma applies to it, as to a grey: through the table, voids black.
    GammaTable table;
    ASSERT_TRUE(BuildGammaTable(table, 2.0f));
    const ReadRun gamma = ReadTile(tile, "dted -shade 1 -gamma 2", 0, 0, 11, 9);
    ASSERT_EQ(gamma.code, TCL_OK) << gamma.result;
    const std::vector<int> greys = plain.photo.Reds();
    std::vector<int> want;
    for (int v : greys) {
        want.push_back(Interpolate(table, v));
    }
    EXPECT_EQ(gamma.photo.Reds(), want);
    EXPECT_NE(gamma.photo.Reds(), greys);
    // Regions shade with the posts around them.
    for (auto region : {std::vector<int>{0, 0, 4, 3}, {3, 2, 5, 4}, {7, 6, 4, 3}, {10, 0, 1, 9}, {0, 8, 11, 1}}) {
        const ReadRun part = ReadTile(tile, "dted -shade 1", region[0], region[1], region[2], region[3]);
        ASSERT_EQ(part.code, TCL_OK) << part.result;
        ASSERT_EQ(part.photo.width, region[2]);
        ASSERT_EQ(part.photo.height, region[3]);
        for (int y = 0; y < region[3]; y++) {
            for (int x = 0; x < region[2]; x++) {
                ASSERT_EQ(part.photo.At(x, y)[0], plain.photo.At(region[0] + x, region[1] + y)[0])
                    << region[0] << "," << region[1] << ": " << x << "," << y;
            }
        }
    }
    // A header the spacing cannot be read from fails only a shaded read.
    std::string bad = tile;
    bad.replace(DTED_LATITUDE, 8, "latitude");
    EXPECT_EQ(ReadTile(bad, "dted", 0, 0, 11, 9).code, TCL_OK);
    const ReadRun refused = ReadTile(bad, "dted -shade 1", 0, 0, 11, 9);
    EXPECT_EQ(refused.code, TCL_ERROR);
    EXPECT_EQ(refused.result, "DTED handler: cannot shade: invalid latitude of origin \"latitude\"\n");
    EXPECT_EQ(kit::ErrorCode(), "QUILL DTED HEADER");
    EXPECT_EQ(refused.photo.puts, 0);
}

}  // namespace
