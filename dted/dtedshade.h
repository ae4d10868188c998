// Shaded relief of DTED posts, as gdaldem hillshade computes it: Horn's 3 x 3
// slope, lit by one of its four lightings from an azimuth and an altitude,
// grey 1 ... 255 (0 ... 255 for igor) and 0 for voids. The kernel shades one
// image row from the decoded posts of that row and its two neighbours, so
// that any pipeline that holds three rows at a time (a whole grid, or bands
// with one row of context) can call it.
#pragma once

#include "dtedformat.h"

// The lightings of a shaded relief, as gdaldem hillshade's default,
// -multidirectional, -combined and -igor compute them; the option's words in
// the same order.
enum DtedLighting { DTED_LIGHT_SINGLE, DTED_LIGHT_MULTIDIRECTIONAL, DTED_LIGHT_COMBINED, DTED_LIGHT_IGOR };
constexpr int kDtedLightingCount = 4;
constexpr const char *kDtedLightingNames[kDtedLightingCount] = {"single", "multidirectional", "combined", "igor"};

// The lighting, the light, the vertical exaggeration and the post spacing of
// a shaded read, reduced to the factors of the lighting's formula. Single
// precision: four posts a vector instruction (eight with AVX2), and a grey
// within a thousandth of a level of the exact one (the combined lighting's
// within a few hundredths where the light falls squarely on the ground: the
// arc cosine of a cosine near 1 magnifies its last bit, as it does
// gdaldem's). The exaggeration scales
// the slopes alone (z / 8 over the spacing, the factors of Horn's sums), so
// that no factor holds a power of it: any finite z factor leaves level
// ground its grey, and a slope overflows only where gdaldem's denominator
// does.
struct DtedShader {
    float ewScale;    // z / (8 east-west spacing in metres)
    float nsScale;    // -z / (8 north-south spacing): image rows run southward
    float sinAlt254;  // 254 sin(altitude)
    float cosAz254;   // 254 cos(azimuth) cos(altitude)
    float sinAz254;   // 254 sin(azimuth) cos(altitude)
    bool avx2;        // the interior eight posts a vector where the processor can; the same greys
    DtedLighting lighting;
    // Combined: the unit vector towards the light.
    float sinAlt;       // sin(altitude)
    float cosAzCosAlt;  // cos(azimuth) cos(altitude)
    float sinAzCosAlt;  // sin(azimuth) cos(altitude)
    // Multidirectional: the direction of the slope without the exaggeration
    // (for the weights of its four lights, from the direction alone), the
    // lights from 225, 270, 315 and 360 degrees at the altitude, half each.
    float ewUnit;       // 1 / east-west spacing
    float nsUnit;       // -1 / north-south spacing
    float sinAlt127;    // 127 sin(altitude)
    float cosAlt127;    // 127 cos(altitude): the lights from 270 and 360 degrees
    float diagonal127;  // 127 cos(225 degrees) cos(altitude): those from 225 and 315
    float level;        // 1 + 254 sin(altitude): level ground
    // Igor: the direction of Horn's sums that faces away from the light, and
    // the z factor's sign (a negative factor brightens the slopes, to 255).
    float awayCos;    // cos(270 degrees - azimuth)
    float awaySin;    // sin(270 degrees - azimuth)
    float slopeSign;  // 1 or -1
};

// The shader for a lighting, a light (degrees, azimuth clockwise from north)
// and a vertical exaggeration (any finite number), over posts ewMetres apart
// from west to east and nsMetres apart from south to north (both positive
// and finite); avx2 as the processor has it. Multidirectional takes no
// azimuth, igor no altitude, as gdaldem takes them.
DtedShader DtedShaderOf(double azimuth, double altitude, double zfactor, double ewMetres, double nsMetres,
                        DtedLighting lighting = DTED_LIGHT_SINGLE);

// The grey (0 ... 255) of one 3 x 3 window of elevations, w[0 ... 8] from the
// north-west, row by row, west to east; no void test.
unsigned char DtedShadeWindow(const DtedShader &s, const int *w);

// Shades posts x0 ... x1 - 1 (0 <= x0 <= x1 <= columns) of one image row into
// out[0 ... x1 - x0 - 1]: `row` holds the row's `columns` posts, west first;
// `north` and `south` the rows on either side, null at the tile's northern
// and southern edges. A post whose 3 x 3 neighbourhood within the tile holds
// a void is 0; posts on the tile's edges take the missing neighbours as
// gdaldem's -compute_edges does (extrapolated from the two nearest); a tile
// less than two posts wide or high is 0 throughout, as gdaldem leaves it.
void DtedShadeRow(const DtedShader &s, const short *north, const short *row, const short *south, int columns, int x0,
                  int x1, unsigned char *out);
// The same over rows that hold only some of the tile's posts: element 0 of
// `north`, `row` and `south` is the post of tile column `first`, and each
// holds the posts of columns max(x0 - 1, 0) ... min(x1, columns - 1). A
// strip of columns shades as the whole tile does: its edges are the tile's.
void DtedShadeRowFrom(const DtedShader &s, const short *north, const short *row, const short *south, int first,
                      int columns, int x0, int x1, unsigned char *out);

// The spacing of a tile's posts in metres: the header's intervals (tenths of
// a second of arc) at 111,120 m a degree of latitude, and for longitude that
// times the cosine of the latitude midway between the tile's southern and
// northern rows. False, with why and the error code when interp is given,
// when an interval or the latitude of origin does not read or leaves no
// spacing.
struct DtedSpacing {
    double ewMetres;
    double nsMetres;
};
// With `step`, of the posts of every step-th row and column read, from the
// north-west post: step times the spacing, at the middle latitude of the
// rows taken.
bool DtedShadeSpacing(Tcl_Interp *interp, const DtedHeaderBlock &block, int rows, DtedSpacing *out, int step = 1);
// The spacing of posts `ewTenths` and `nsTenths` tenths of a second of arc
// apart whose rows run from latitude `south` to `north`, times step; false
// (with the message, when interp is given) past a pole.
bool DtedSpacingBetween(Tcl_Interp *interp, int ewTenths, int nsTenths, double south, double north, int step,
                        DtedSpacing *out);
