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

bool HostHasAvx2()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}
