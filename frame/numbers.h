// Numbers: the host's byte order and the narrowing of doubles to floats.
#pragma once

#include "basestubs.h"

#include <cfloat>
#include <cmath>

bool HostIsLittleEndian();
// "Intel" on a little-endian host, "Motorola" on a big-endian one.
const char *HostByteOrderName();

// double to single precision, out-of-range values becoming infinite (a plain
// conversion of those is undefined). Inline: it sits in per-sample loops.
inline float ToSingle(double value)
{
    return value > FLT_MAX ? HUGE_VALF : value < -FLT_MAX ? -HUGE_VALF : static_cast<float>(value);
}
