// Shaded relief of DTED posts, as gdaldem hillshade computes it: Horn's 3 x 3
// slope, a light from an azimuth and an altitude, grey 1 ... 255 and 0 for
// voids. The kernel shades one image row from the decoded posts of that row
// and its two neighbours, so that any pipeline that holds three rows at a
// time (a whole grid, or bands with one row of context) can call it.
#pragma once

#include "dtedformat.h"

// The light, the vertical exaggeration and the post spacing of a shaded
// read, reduced to the factors of the hillshade formula. Single precision:
// four posts a vector instruction (eight with AVX2), and a grey within a
// thousandth of a level of the exact one. The exaggeration scales the slopes
// alone (z / 8 over the spacing, the factors of Horn's sums), so that no
// factor holds a power of it: any finite z factor leaves level ground its
// grey, and a slope overflows only where gdaldem's denominator does.
struct DtedShader {
    float ewScale;    // z / (8 east-west spacing in metres)
    float nsScale;    // -z / (8 north-south spacing): image rows run southward
    float sinAlt254;  // 254 sin(altitude)
    float cosAz254;   // 254 cos(azimuth) cos(altitude)
    float sinAz254;   // 254 sin(azimuth) cos(altitude)
    bool avx2;        // the interior eight posts a vector where the processor can; the same greys
};

// The shader for a light (degrees, azimuth clockwise from north) and a
// vertical exaggeration (any finite number), over posts ewMetres apart from
// west to east and nsMetres apart from south to north (both positive and
// finite); avx2 as the processor has it.
DtedShader DtedShaderOf(double azimuth, double altitude, double zfactor, double ewMetres, double nsMetres);

// The grey (1 ... 255) of one 3 x 3 window of elevations, w[0 ... 8] from the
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
