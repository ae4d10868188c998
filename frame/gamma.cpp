// The gamma table and the 8-bit interpolation between its entries.
#include "gamma.h"

#include "messages.h"
#include "numbers.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The bounds as every message and page states them.
constexpr const char *kGammaBounds = "should be from 0.01 to 100 in single precision";

bool GammaInRange(double gamma)
{
    return gamma >= 0.01 && gamma <= 100.0;
}

// A refused gamma in as few digits (six at least, as %g) as tell it from the
// bounds: read back, the text is the same single-precision value and still
// out of range (0.01 is refused as 0.0099999998, 0.001 shows as 0.001).
struct GammaText {
    char text[32];
};
GammaText ShowGamma(float gamma)
{
    GammaText g = {};
    for (int digits = 6; digits <= 9; digits++) {
        std::snprintf(g.text, sizeof g.text, "%.*g", digits, static_cast<double>(gamma));
        const double back = std::strtod(g.text, nullptr);
        if (ToSingle(back) == gamma && !GammaInRange(back)) {
            break;
        }
    }
    return g;
}

}  // namespace

bool BuildGammaTable(GammaTable &table, float gamma)
{
    // Written so that NaN fails as well: pow with a NaN exponent would fill
    // the table with NaN.
    if (!GammaInRange(gamma)) {
        return false;
    }
    const double e = 1.0 / gamma;
    const float k = 1.0f / 255.0f;
    for (int i = 0; i < 256; i++) {
        table[i] = static_cast<float>(std::pow(i * static_cast<double>(k), e));
    }
    table[256] = 1.0f;
    return true;
}

int PrepareGamma(Tcl_Interp *interp, const char *handler, float gamma, bool used, bool verbose, GammaTable *table,
                 const GammaTable **gammaTable)
{
    *gammaTable = nullptr;
    if (!used || gamma == 1.0f) {
        return TCL_OK;
    }
    if (!BuildGammaTable(*table, gamma)) {
        if (verbose) {
            PrintStdout("Invalid gamma value %f\n", static_cast<double>(gamma));
        }
        return Fail(interp, handler, "OPTION", "%s handler: invalid gamma value %s: %s\n", handler,
                    ShowGamma(gamma).text, kGammaBounds);
    }
    *gammaTable = table;
    return TCL_OK;
}
