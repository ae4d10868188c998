// The host's byte order and the narrowing of doubles to floats.
#include "numbers.h"

#include <cstring>

bool HostIsLittleEndian()
{
    const unsigned char bytes[2] = {1, 2};
    unsigned short value;
    std::memcpy(&value, bytes, sizeof value);
    return value == 0x0201;
}

const char *HostByteOrderName()
{
    return HostIsLittleEndian() ? "Intel" : "Motorola";
}
