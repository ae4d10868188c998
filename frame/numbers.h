// Numbers: the host's byte order and processor, and the narrowing of doubles
// to floats.
#pragma once

#include "../base/basestubs.h"

#include <cfloat>
#include <cmath>

bool HostIsLittleEndian();
// "Intel" on a little-endian host, "Motorola" on a big-endian one.
const char *HostByteOrderName();
// Whether the processor runs AVX2 code (loops built for it beside the
// portable ones, giving the same results), asked once.
bool HostHasAvx2();
// Whether it runs AVX-512 code of the F, BW, DQ and VL kinds (the system
// saving the wide registers too), asked once.
bool HostHasAvx512();
// The vector instructions a fast path may use, found once at run time: AVX2,
// or AVX-512 beside it. Every level gives the same results as the portable
// loops; a lower level than the host's may be chosen (the tests compare
// them).
enum SimdLevel { SIMD_PORTABLE = 0, SIMD_AVX2 = 1, SIMD_AVX512 = 2 };
SimdLevel HostSimd();
// A function built for AVX-512, for x86 code only.
#define QUILL_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

// double to single precision, out-of-range values becoming infinite (a plain
// conversion of those is undefined). Inline: it sits in per-sample loops.
inline float ToSingle(double value)
{
    // Selected before the one conversion, so that loops over it vectorise.
    const double d = value > FLT_MAX ? HUGE_VAL : value < -FLT_MAX ? -HUGE_VAL : value;
    return static_cast<float>(d);
}

// The decimal digits of a product of non-negative factors, exact however
// large (a claim's byte count may pass 64 bits).
struct ProductText {
    char text[48];
};
ProductText ExactProduct(Tcl_WideInt a, Tcl_WideInt b, Tcl_WideInt c);
