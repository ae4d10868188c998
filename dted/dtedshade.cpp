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
// The angles of the other lightings, in single precision.
constexpr float kPi = 3.14159265358979324f;
constexpr float kHalfPi = 1.57079632679489662f;
constexpr float kQuarterPi = 0.785398163397448310f;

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

// A grey of the other lightings (never NaN: the callers select it away),
// rounded to the nearest level and kept within 0 ... 255.
inline __attribute__((always_inline)) int RoundedGrey(float shade)
{
    const float rounded = shade < 254.5f ? shade + 0.5f : 255.0f;
    return static_cast<int>(rounded > 0.0f ? rounded : 0.0f);
}

// The angle atan(n / d) in 0 ... pi / 2 of n >= 0 and d >= 0, not both
// infinite (0 for 0 / 0): the smaller over the larger, folded about pi / 4
// and a polynomial (Cephes' single-precision arctangent, within 2e-7 of the
// angle), in selects, so that loops over it vectorise where the library's
// atan2f would not.
inline __attribute__((always_inline)) float AngleOf(float n, float d)
{
    const float big = n > d ? n : d;
    const float small = n > d ? d : n;
    const float r = big > 0.0f ? small / big : 0.0f;
    const bool folded = r > 0.414213562f;  // tan(pi / 8)
    const float q = folded ? (r - 1.0f) / (r + 1.0f) : r;
    const float z = q * q;
    const float a = (folded ? kQuarterPi : 0.0f) +
                    ((((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) *
                         z * q +
                     q);
    return n > d ? kHalfPi - a : a;
}

// Each lighting's grey of Horn's sums (west less east, south less north),
// the slope (x, y) being the sums times ewScale and nsScale.
struct SingleLight {
    static inline __attribute__((always_inline)) int Grey(const DtedShader &s, int sx, int sy)
    {
        return ShadeOf(s, static_cast<float>(sx) * s.ewScale, static_cast<float>(sy) * s.nsScale);
    }
};

// Four lights at the altitude, from 225, 270, 315 and 360 degrees, each
// weighted by the square of the sine of the angle between its azimuth and
// the slope's direction (the four weights add up to 2), over the same
// denominator as one light's: 1 + the weighted sum of the four shades
// (each at least 0), each 127 times its cosine. Level ground, with no
// direction, is 1 + 254 sin(altitude). Where the square of the slope
// overflows (or its shades give no number), 1, as gdaldem gives it there.
struct MultidirectionalLight {
    static inline __attribute__((always_inline)) int Grey(const DtedShader &s, int sx, int sy)
    {
        const float fx = static_cast<float>(sx), fy = static_cast<float>(sy);
        const float x = fx * s.ewScale, y = fy * s.nsScale;
        const float u = fx * s.ewUnit, v = fy * s.nsUnit;
        const float uu = u * u, vv = v * v, n = uu + vv;
        const float w225 = 0.5f * n - u * v;
        const float w315 = n - w225;
        const float s225 = s.sinAlt127 + (x - y) * s.diagonal127;
        const float s270 = s.sinAlt127 - x * s.cosAlt127;
        const float s315 = s.sinAlt127 + (x + y) * s.diagonal127;
        const float s360 = s.sinAlt127 - y * s.cosAlt127;
        const float sum = w225 * (s225 > 0.0f ? s225 : 0.0f) + uu * (s270 > 0.0f ? s270 : 0.0f) +
                          w315 * (s315 > 0.0f ? s315 : 0.0f) + vv * (s360 > 0.0f ? s360 : 0.0f);
        const float c = sum / n / std::sqrt(1.0f + (x * x + y * y));
        const float shade = n > 0.0f ? 1.0f + (c > 0.0f ? c : 0.0f) : s.level;
        return RoundedGrey(shade);
    }
};

// One light's angle to the surface's normal times the slope's angle, over
// (pi / 2)^2, taken from 1: 1 + 254 times that, at least 1. Level ground is
// 255; a slope so steep that its square overflows is 1, as gdaldem gives it.
struct CombinedLight {
    static inline __attribute__((always_inline)) int Grey(const DtedShader &s, int sx, int sy)
    {
        const float x = static_cast<float>(sx) * s.ewScale, y = static_cast<float>(sy) * s.nsScale;
        const float square = x * x + y * y;
        const float cosine = (s.sinAlt - (y * s.cosAzCosAlt - x * s.sinAzCosAlt)) / std::sqrt(1.0f + square);
        // Within -1 ... 1 (no number, where the slope overflows, is -1).
        const float lower = cosine > -1.0f ? cosine : -1.0f;
        const float c = lower < 1.0f ? lower : 1.0f;
        const float a = AngleOf(std::sqrt((1.0f - c) * (1.0f + c)), std::fabs(c));
        const float angle = c < 0.0f ? kPi - a : a;
        const float slope = AngleOf(std::sqrt(square), 1.0f);
        const float combined = 1.0f - angle * slope * (4.0f / (kPi * kPi));
        return RoundedGrey(combined > 0.0f ? 1.0f + 254.0f * combined : 1.0f);
    }
};

// 255 times 1 less the slope's angle over 90 degrees (its sign the z
// factor's) times how near the direction of Horn's sums (west less east,
// south less north, neither over the spacing, as gdaldem takes them) lies
// to the direction away from the light: 1 facing straight away, 0 facing
// the light. Level ground is 255, a wall facing away from the light 0; a
// negative z factor gives 255 and more, kept to 255.
struct IgorLight {
    static inline __attribute__((always_inline)) int Grey(const DtedShader &s, int sx, int sy)
    {
        const float fx = static_cast<float>(sx), fy = static_cast<float>(sy);
        const float x = fx * s.ewScale, y = fy * s.nsScale;
        const float slope = AngleOf(std::sqrt(x * x + y * y), 1.0f) * (1.0f / kHalfPi) * s.slopeSign;
        const float along = fx * s.awayCos + fy * s.awaySin;
        const float across = fx * s.awaySin - fy * s.awayCos;
        const float a = AngleOf(std::fabs(across), std::fabs(along));
        const float apart = along < 0.0f ? kPi - a : a;
        return RoundedGrey(255.0f * (1.0f - slope * (1.0f - apart * (1.0f / kPi))));
    }
};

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
unsigned char EdgePost(const DtedShader &s, const short *north, const short *row, const short *south, int first,
                       int columns, int x)
{
    const int west = x > 0 ? x - 1 : x;
    const int east = x < columns - 1 ? x + 1 : x;
    // Every post the window is made of lies in the 3 x 3 neighbourhood.
    for (const short *r : {north, row, south}) {
        for (int k = west; r != nullptr && k <= east; k++) {
            if (Void(r[k - first])) {
                return 0;
            }
        }
    }
    // Post k of a row, k counted in the tile.
    auto at = [first](const short *r, int k) { return int(r[k - first]); };
    int w[9];
    if (north == nullptr || south == nullptr) {
        const int cols[3] = {west, x, east};
        for (int c = 0; c < 3; c++) {
            const int k = cols[c];
            w[3 + c] = at(row, k);
            w[c] = north != nullptr ? at(north, k) : 2 * at(row, k) - at(south, k);
            w[6 + c] = south != nullptr ? at(south, k) : 2 * at(row, k) - at(north, k);
        }
    } else {
        const short *rows[3] = {north, row, south};
        for (int r = 0; r < 3; r++) {
            const short *p = rows[r];
            w[3 * r] = x > 0 ? at(p, x - 1) : 2 * at(p, 0) - at(p, 1);
            w[3 * r + 1] = at(p, x);
            w[3 * r + 2] = x < columns - 1 ? at(p, x + 1) : 2 * at(p, x) - at(p, x - 1);
        }
    }
    return DtedShadeWindow(s, w);
}

// `count` posts of a row, from the ones the rows point at, each with both
// neighbours and both columns beside it inside the tile, in a Light. Horn's
// sums and the lowest of the nine posts are separable: each column's
// weighted sum down its three posts, its difference south less north and
// its lowest post first, then each post's from its column and the two
// beside it (the same whole numbers as summed post by post). Two passes of
// selects a chunk of posts, each of which vectorises.
template <class Light>
inline __attribute__((always_inline)) void InteriorLoop(const DtedShader &s, const short *north, const short *row,
                                                        const short *south, int count, unsigned char *out)
{
    constexpr int kChunk = 256;
    int down[kChunk + 2], across[kChunk + 2];
    short lows[kChunk + 2];
    for (int c0 = 0; c0 < count; c0 += kChunk) {
        const int n = count - c0 < kChunk ? count - c0 : kChunk;
        // Columns c0 - 1 ... c0 + n.
        for (int k = 0; k < n + 2; k++) {
            const int x = c0 + k - 1;
            const short a = north[x], b = row[x], c = south[x];
            down[k] = a + 2 * b + c;
            across[k] = c - a;
            // As 16-bit values: a vector minimum the baseline instruction
            // set has.
            lows[k] = Lower(Lower(a, b), c);
        }
        for (int k = 0; k < n; k++) {
            const int sx = down[k] - down[k + 2];
            const int sy = across[k] + 2 * across[k + 1] + across[k + 2];
            const short lowest = Lower(Lower(lows[k], lows[k + 1]), lows[k + 2]);
            const int grey = Light::Grey(s, sx, sy);
            out[c0 + k] = static_cast<unsigned char>(Void(lowest) ? 0 : grey);
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop eight posts a vector: InteriorLoop inlined here is compiled
// for AVX2 (a failed inlining would not compile), each operation the same
// IEEE single-precision operation (no fused multiply-add), so the greys are
// the same. Only for a processor with AVX2: InteriorPosts chooses.
template <class Light>
__attribute__((target("avx2"))) void InteriorLoopAvx2(const DtedShader &s, const short *north, const short *row,
                                                      const short *south, int count, unsigned char *out)
{
    InteriorLoop<Light>(s, north, row, south, count, out);
}
#endif

template <class Light>
void InteriorPostsIn(const DtedShader &s, const short *north, const short *row, const short *south, int count,
                     unsigned char *out)
{
#if defined(__x86_64__) || defined(__i386__)
    if (s.avx2) {
        InteriorLoopAvx2<Light>(s, north, row, south, count, out);
        return;
    }
#endif
    InteriorLoop<Light>(s, north, row, south, count, out);
}

// The loop of the shader's lighting, chosen once a row, over `count` posts
// from the ones the rows point at.
void InteriorPosts(const DtedShader &s, const short *north, const short *row, const short *south, int count,
                   unsigned char *out)
{
    switch (s.lighting) {
    case DTED_LIGHT_MULTIDIRECTIONAL:
        InteriorPostsIn<MultidirectionalLight>(s, north, row, south, count, out);
        return;
    case DTED_LIGHT_COMBINED:
        InteriorPostsIn<CombinedLight>(s, north, row, south, count, out);
        return;
    case DTED_LIGHT_IGOR:
        InteriorPostsIn<IgorLight>(s, north, row, south, count, out);
        return;
    case DTED_LIGHT_SINGLE:
        break;
    }
    InteriorPostsIn<SingleLight>(s, north, row, south, count, out);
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

bool SpacingError(Tcl_Interp *interp, const char *what, const DtedHeaderBlock &block, DtedField field)
{
    Fail(interp, "DTED", "HEADER", "DTED handler: cannot shade: invalid %s \"%s\"\n", what,
         QuoteBytes(block.bytes + field, DtedFieldWidth(field)).text);
    return false;
}

}  // namespace

DtedShader DtedShaderOf(double azimuth, double altitude, double zfactor, double ewMetres, double nsMetres,
                        DtedLighting lighting)
{
    // Worked out in double, then narrowed.
    const double z8 = zfactor / 8.0;
    const double sinAlt = std::sin(altitude * kDegrees), cosAlt = std::cos(altitude * kDegrees);
    const double cosAlt254 = 254.0 * cosAlt;
    DtedShader s = {};
    s.ewScale = SlopeScale(z8, ewMetres);
    s.nsScale = SlopeScale(-z8, nsMetres);
    s.sinAlt254 = ToSingle(254.0 * sinAlt);
    s.cosAz254 = ToSingle(std::cos(azimuth * kDegrees) * cosAlt254);
    s.sinAz254 = ToSingle(std::sin(azimuth * kDegrees) * cosAlt254);
    s.avx2 = HostHasAvx2();
    s.lighting = lighting;
    s.sinAlt = ToSingle(sinAlt);
    s.cosAzCosAlt = ToSingle(std::cos(azimuth * kDegrees) * cosAlt);
    s.sinAzCosAlt = ToSingle(std::sin(azimuth * kDegrees) * cosAlt);
    s.ewUnit = ToSingle(1.0 / ewMetres);
    s.nsUnit = ToSingle(-1.0 / nsMetres);
    s.sinAlt127 = ToSingle(127.0 * sinAlt);
    s.cosAlt127 = ToSingle(127.0 * cosAlt);
    s.diagonal127 = ToSingle(127.0 * std::cos(225.0 * kDegrees) * cosAlt);
    s.level = ToSingle(1.0 + 254.0 * sinAlt);
    const double away = (270.0 - azimuth) * kDegrees;
    s.awayCos = ToSingle(std::cos(away));
    s.awaySin = ToSingle(std::sin(away));
    s.slopeSign = zfactor < 0.0 ? -1.0f : 1.0f;
    return s;
}

unsigned char DtedShadeWindow(const DtedShader &s, const int *w)
{
    const int sx = (w[0] + 2 * w[3] + w[6]) - (w[2] + 2 * w[5] + w[8]);
    const int sy = (w[6] + 2 * w[7] + w[8]) - (w[0] + 2 * w[1] + w[2]);
    int grey = 0;
    switch (s.lighting) {
    case DTED_LIGHT_SINGLE:
        grey = SingleLight::Grey(s, sx, sy);
        break;
    case DTED_LIGHT_MULTIDIRECTIONAL:
        grey = MultidirectionalLight::Grey(s, sx, sy);
        break;
    case DTED_LIGHT_COMBINED:
        grey = CombinedLight::Grey(s, sx, sy);
        break;
    case DTED_LIGHT_IGOR:
        grey = IgorLight::Grey(s, sx, sy);
        break;
    }
    return static_cast<unsigned char>(grey);
}

void DtedShadeRow(const DtedShader &s, const short *north, const short *row, const short *south, int columns, int x0,
                  int x1, unsigned char *out)
{
    DtedShadeRowFrom(s, north, row, south, 0, columns, x0, x1, out);
}

void DtedShadeRowFrom(const DtedShader &s, const short *north, const short *row, const short *south, int first,
                      int columns, int x0, int x1, unsigned char *out)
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
            const ptrdiff_t at = lo - first;
            InteriorPosts(s, north + at, row + at, south + at, hi - lo, out + (lo - x0));
        } else {
            lo = hi = x1;
        }
    } else {
        lo = hi = x1;
    }
    for (int x = x0; x < lo; x++) {
        out[x - x0] = EdgePost(s, north, row, south, first, columns, x);
    }
    for (int x = hi; x < x1; x++) {
        out[x - x0] = EdgePost(s, north, row, south, first, columns, x);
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
        return SpacingError(interp, "east-west interval", block, DTED_EW_INTERVAL);
    }
    if (!DtedIntervalField(block, DTED_NS_INTERVAL, &ns)) {
        return SpacingError(interp, "north-south interval", block, DTED_NS_INTERVAL);
    }
    if (!DtedCoordinateField(block, DTED_LATITUDE, "NS", 90, &latitude)) {
        return SpacingError(interp, "latitude of origin", block, DTED_LATITUDE);
    }
    // The rows taken: every step-th from the northern one, whose middle is
    // the middle of what is shaded.
    const double nsDegrees = ns / 36000.0;
    const int taken = (rows - 1) / step;
    const double north = latitude + (rows - 1) * nsDegrees;
    return DtedSpacingBetween(interp, ew, ns, north - taken * step * nsDegrees, north, step, out);
}
