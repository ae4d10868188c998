// The gamma table and the 8-bit interpolation between its entries.
#pragma once

#include "../base/basestubs.h"
#include <array>

using GammaTable = std::array<float, 257>;

// Builds the table for gamma; false when gamma lies outside 0.01 ... 100 (or
// is not a number). The single-precision gamma is compared with the limits in
// double precision, so a gamma of 0.01 lies just below the lower one.
bool BuildGammaTable(GammaTable &table, float gamma);
// The table a read converts through: null for a gamma of exactly 1.0 or when
// `used` is false, else `table`, built. A gamma out of range where it would be
// used is an error (QUILL <handler> OPTION), after the "Invalid gamma value"
// line on standard output when `verbose` is set.
int PrepareGamma(Tcl_Interp *interp, const char *handler, float gamma, bool used, bool verbose, GammaTable *table,
                 const GammaTable **gammaTable);

// The byte for lookup position x (nominally 0 ... 255) by linear
// interpolation between two table entries.
inline unsigned char Interpolate(const GammaTable &table, double x)
{
    // Positions outside the table (and NaN) are pinned to its ends; the small
    // negative positions DTED produces keep their fraction.
    if (!(x > -1.0)) {
        x = 0.0;
    } else if (x > 255.0) {
        x = 255.0;
    }
    int i = static_cast<int>(x);
    double f = x - i;
    double r = ((1.0 - f) * table[i] + f * table[i + 1]) * 255.0 + 0.5;
    if (r >= 255.0) {
        return 255;
    }
    if (r < 0.0) {
        return 0;
    }
    return static_cast<unsigned char>(static_cast<int>(r));
}
