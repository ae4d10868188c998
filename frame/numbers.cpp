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

bool HostHasAvx512()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return has;
#else
    return false;
#endif
}

SimdLevel HostSimd()
{
    return !HostHasAvx2() ? SIMD_PORTABLE : HostHasAvx512() ? SIMD_AVX512 : SIMD_AVX2;
}

ProductText ExactProduct(Tcl_WideInt a, Tcl_WideInt b, Tcl_WideInt c)
{
    ProductText t = {};
    // Three factors of at most 2^63 each hold within 192 bits: two 128-bit
    // steps, the second on the product's two halves.
    using U = unsigned __int128;
    const U ab = U(a < 0 ? 0 : a) * U(b < 0 ? 0 : b);
    const U low = U(uint64_t(ab)) * U(c < 0 ? 0 : c);
    const U high = U(uint64_t(ab >> 64)) * U(c < 0 ? 0 : c) + (low >> 64);
    // 192-bit value (high << 64) + low's lower half, divided by 10 digit by digit.
    uint64_t words[3] = {uint64_t(high >> 64), uint64_t(high), uint64_t(low)};
    char digits[64];
    int n = 0;
    do {
        U rest = 0;
        for (uint64_t &w : words) {
            const U cur = (rest << 64) | w;
            w = uint64_t(cur / 10);
            rest = cur % 10;
        }
        digits[n++] = static_cast<char>('0' + int(rest));
    } while (words[0] != 0 || words[1] != 0 || words[2] != 0);
    for (int k = 0; k < n; k++) {
        t.text[k] = digits[n - 1 - k];
    }
    t.text[n] = '\0';
    return t;
}
