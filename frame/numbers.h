// Numbers: the host's byte order and the narrowing of doubles to floats.
#pragma once

#include "basestubs.h"

bool HostIsLittleEndian();
// "Intel" on a little-endian host, "Motorola" on a big-endian one.
const char *HostByteOrderName();

// double to single precision, out-of-range values becoming infinite.
float ToSingle(double value);
