// The gamma table and the 8-bit interpolation between its entries.
#include "gamma.h"

#include "messages.h"
#include <cmath>

bool BuildGammaTable(GammaTable &table, float gamma)
{
    // Written so that NaN fails as well: pow with a NaN exponent would fill
    // the table with NaN.
    if (!(gamma >= 0.01 && gamma <= 100.0)) {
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

int PrepareGamma(Tcl_Interp *interp, const char *handler, float gamma, bool used, GammaTable *table,
                 const GammaTable **lookup)
{
    *lookup = nullptr;
    if (!used || gamma == 1.0f) {
        return TCL_OK;
    }
    if (!BuildGammaTable(*table, gamma)) {
        PrintStdout("Invalid gamma value %f\n", static_cast<double>(gamma));
        AppendFormatted(interp, "%s handler: invalid gamma value %g: should be between 0.01 and 100\n", handler,
                        static_cast<double>(gamma));
        return FormatError(interp, handler, "OPTION");
    }
    *lookup = table;
    return TCL_OK;
}
