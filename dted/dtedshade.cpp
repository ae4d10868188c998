// Shaded relief: the hillshade kernel over rows of decoded posts, and the
// spacing of a tile's posts from its header.
#include "dtedshade.h"

#include "dtedinternal.h"
#include "dtedtile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

constexpr double kDegrees = 3.14159265358979323846 / 180.0;
// Metres in a degree of latitude (60 nautical miles).
constexpr double kMetresPerDegree = 111120.0;

// The grey of the slope (x, y), Horn's east-west and north-south sums times
// the z factor over 8 times the spacing: the cosine of the angle between the
// light and the surface's normal, times 254, plus 1; 1 where the light does
// not reach (or the arithmetic gives no number), rounded to the nearest
// level. A slope so steep that x^2 + y^2 overflows has the grey 1, as
// gdaldem gives it where its denominator overflows single precision.
// Forced inline, as everything the interior loop calls: the loop is then
// compiled for the processor of the function it is inlined into, the AVX2
// copy's included.
inline __attribute__((always_inline)) int ShadeOf(const DtedShader &s, float x, float y)
{
    const float c = (s.sinAlt254 - (y * s.cosAz254 - x * s.sinAz254)) / std::sqrt(1.0f + (x * x + y * y));
    const float shade = c > 0.0f ? 1.0f + c : 1.0f;
    // Selected before the one conversion, so that the loop vectorises.
    const float rounded = shade < 254.5f ? shade + 0.5f : 255.0f;
    return static_cast<int>(rounded);
}

inline __attribute__((always_inline)) short Lower(short a, short b)
{
    return a < b ? a : b;
}

inline __attribute__((always_inline)) bool Void(int v)
{
    return v < VOID_THRESHOLD;
}

// The grey of post x of a row on the tile's edge (x on the western or eastern
// edge, or the row on the northern or southern one), its window completed as
// gdaldem's -compute_edges completes it: on the northern and southern rows a
// missing row is extrapolated from the row and the one beyond it, 2 a - b,
// and a missing column repeats the post's own; on the other rows a missing
// column is extrapolated along each row.
unsigned char EdgePost(const DtedShader &s, const short *north, const short *row, const short *south, int columns,
                       int x)
{
    const int west = x > 0 ? x - 1 : x;
    const int east = x < columns - 1 ? x + 1 : x;
    // Every post the window is made of lies in the 3 x 3 neighbourhood.
    for (const short *r : {north, row, south}) {
        for (int k = west; r != nullptr && k <= east; k++) {
            if (Void(r[k])) {
                return 0;
            }
        }
    }
    int w[9];
    if (north == nullptr || south == nullptr) {
        const int cols[3] = {west, x, east};
        for (int c = 0; c < 3; c++) {
            const int k = cols[c];
            w[3 + c] = row[k];
            w[c] = north != nullptr ? north[k] : 2 * row[k] - south[k];
            w[6 + c] = south != nullptr ? south[k] : 2 * row[k] - north[k];
        }
    } else {
        const short *rows[3] = {north, row, south};
        for (int r = 0; r < 3; r++) {
            const short *p = rows[r];
            w[3 * r] = x > 0 ? p[x - 1] : 2 * p[0] - p[1];
            w[3 * r + 1] = p[x];
            w[3 * r + 2] = x < columns - 1 ? p[x + 1] : 2 * p[x] - p[x - 1];
        }
    }
    return DtedShadeWindow(s, w);
}

// Posts x0 ... x1 - 1 of a row with both neighbours and both columns beside
// each post inside the tile: one pass of selects, so that it vectorises.
inline __attribute__((always_inline)) void InteriorLoop(const DtedShader &s, const short *north, const short *row,
                                                        const short *south, int x0, int x1, unsigned char *out)
{
    for (int k = x0; k < x1; k++) {
        const short a0 = north[k - 1], a1 = north[k], a2 = north[k + 1];
        const short a3 = row[k - 1], a4 = row[k], a5 = row[k + 1];
        const short a6 = south[k - 1], a7 = south[k], a8 = south[k + 1];
        // The lowest of the nine as 16-bit values: a vector minimum the
        // baseline instruction set has.
        const short lowest =
            Lower(Lower(Lower(Lower(a0, a1), Lower(a2, a3)), Lower(Lower(a4, a5), Lower(a6, a7))), a8);
        const float x = static_cast<float>((a0 + 2 * a3 + a6) - (a2 + 2 * a5 + a8)) * s.ewScale;
        const float y = static_cast<float>((a6 + 2 * a7 + a8) - (a0 + 2 * a1 + a2)) * s.nsScale;
        const int grey = ShadeOf(s, x, y);
        out[k - x0] = static_cast<unsigned char>(Void(lowest) ? 0 : grey);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop eight posts a vector: InteriorLoop inlined here is compiled
// for AVX2 (a failed inlining would not compile), each operation the same
// IEEE single-precision operation (no fused multiply-add), so the greys are
// the same. Only for a processor with AVX2: InteriorPosts chooses.
__attribute__((target("avx2"))) void InteriorLoopAvx2(const DtedShader &s, const short *north, const short *row,
                                                      const short *south, int x0, int x1, unsigned char *out)
{
    InteriorLoop(s, north, row, south, x0, x1, out);
}
#endif

void InteriorPosts(const DtedShader &s, const short *north, const short *row, const short *south, int x0, int x1,
                   unsigned char *out)
{
#if defined(__x86_64__) || defined(__i386__)
    if (s.avx2) {
        InteriorLoopAvx2(s, north, row, south, x0, x1, out);
        return;
    }
#endif
    InteriorLoop(s, north, row, south, x0, x1, out);
}

// z / 8 over a spacing as a single-precision factor of Horn's sums: beyond
// single precision the largest float, so that level ground (sums of 0)
// keeps its grey where the square of any slope overflows (and its grey is
// 1); below 1e-18 zero, which changes no grey (Horn's sums, at most 262140,
// times it stay far below the rounding of the grey's terms) and keeps the
// loop off subnormal numbers.
float SlopeScale(double z8, double spacing)
{
    const double k = z8 / spacing;
    if (std::fabs(k) < 1e-18) {
        return 0.0f;
    }
    return static_cast<float>(std::fmax(-FLT_MAX, std::fmin(FLT_MAX, k)));
}

bool SpacingError(Tcl_Interp *interp, const char *what, const DtedHeaderBlock &block, int offset, int width)
{
    Fail(interp, "DTED", "HEADER", "DTED handler: cannot shade: invalid %s \"%s\"\n", what,
         QuoteBytes(block.bytes + offset, width).text);
    return false;
}

}  // namespace

DtedShader DtedShaderOf(double azimuth, double altitude, double zfactor, double ewMetres, double nsMetres)
{
    // Worked out in double, then narrowed.
    const double z8 = zfactor / 8.0;
    const double cosAlt254 = 254.0 * std::cos(altitude * kDegrees);
    DtedShader s = {};
    s.ewScale = SlopeScale(z8, ewMetres);
    s.nsScale = SlopeScale(-z8, nsMetres);
    s.sinAlt254 = ToSingle(254.0 * std::sin(altitude * kDegrees));
    s.cosAz254 = ToSingle(std::cos(azimuth * kDegrees) * cosAlt254);
    s.sinAz254 = ToSingle(std::sin(azimuth * kDegrees) * cosAlt254);
    s.avx2 = HostHasAvx2();
    return s;
}

unsigned char DtedShadeWindow(const DtedShader &s, const int *w)
{
    const float x = static_cast<float>((w[0] + 2 * w[3] + w[6]) - (w[2] + 2 * w[5] + w[8])) * s.ewScale;
    const float y = static_cast<float>((w[6] + 2 * w[7] + w[8]) - (w[0] + 2 * w[1] + w[2])) * s.nsScale;
    return static_cast<unsigned char>(ShadeOf(s, x, y));
}

void DtedShadeRow(const DtedShader &s, const short *north, const short *row, const short *south, int columns, int x0,
                  int x1, unsigned char *out)
{
    if (x1 <= x0) {
        return;
    }
    if (columns < 2 || (north == nullptr && south == nullptr)) {
        std::fill(out, out + (x1 - x0), static_cast<unsigned char>(0));
        return;
    }
    // The interior of the row, where the window lies inside the tile.
    int lo = x0, hi = x1;
    if (north != nullptr && south != nullptr) {
        lo = std::max(x0, 1);
        hi = std::min(x1, columns - 1);
        if (lo < hi) {
            InteriorPosts(s, north, row, south, lo, hi, out + (lo - x0));
        } else {
            lo = hi = x1;
        }
    } else {
        lo = hi = x1;
    }
    for (int x = x0; x < lo; x++) {
        out[x - x0] = EdgePost(s, north, row, south, columns, x);
    }
    for (int x = hi; x < x1; x++) {
        out[x - x0] = EdgePost(s, north, row, south, columns, x);
    }
}

bool DtedSpacingBetween(Tcl_Interp *interp, int ewTenths, int nsTenths, double south, double north, int step,
                        DtedSpacing *out)
{
    // Intervals are in tenths of a second of arc.
    const double nsDegrees = nsTenths / 36000.0;
    const double centre = (south + north) / 2.0;
    const double ewMetres = ewTenths / 36000.0 * kMetresPerDegree * std::cos(centre * kDegrees);
    // A tile that reaches past a pole leaves no east-west spacing.
    if (!(centre < 90.0 && centre > -90.0 && ewMetres > 0.0)) {
        Fail(interp, "DTED", "HEADER", "DTED handler: cannot shade: the tile's middle latitude %.4f lies past a pole\n",
             centre);
        return false;
    }
    out->ewMetres = ewMetres * step;
    out->nsMetres = nsDegrees * kMetresPerDegree * step;
    return true;
}

bool DtedShadeSpacing(Tcl_Interp *interp, const DtedHeaderBlock &block, int rows, DtedSpacing *out, int step)
{
    int ew = 0, ns = 0;
    double latitude = 0.0;
    if (!DtedIntervalField(block, DTED_EW_INTERVAL, &ew)) {
        return SpacingError(interp, "east-west interval", block, DTED_EW_INTERVAL, 4);
    }
    if (!DtedIntervalField(block, DTED_NS_INTERVAL, &ns)) {
        return SpacingError(interp, "north-south interval", block, DTED_NS_INTERVAL, 4);
    }
    if (!DtedCoordinateField(block, DTED_LATITUDE, "NS", 90, &latitude)) {
        return SpacingError(interp, "latitude of origin", block, DTED_LATITUDE, 8);
    }
    // The rows taken: every step-th from the northern one, whose middle is
    // the middle of what is shaded.
    const double nsDegrees = ns / 36000.0;
    const int taken = (rows - 1) / step;
    const double north = latitude + (rows - 1) * nsDegrees;
    return DtedSpacingBetween(interp, ew, ns, north - taken * step * nsDegrees, north, step, out);
}
