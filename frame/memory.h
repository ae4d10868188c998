// Buffers: the limits of what a decoder allocates and the owner of one
// Tcl_AttemptAlloc'd buffer.
#pragma once

#include "../base/basestubs.h"
#include <climits>

// The largest buffer any decoder allocates: Tcl 8.6 counts in int.
constexpr Tcl_WideInt kMaxBufferBytes = INT_MAX;

// True when Tk can hold a photo of width x height: it indexes pixels with int.
inline bool PhotoSizeFits(Tcl_WideInt width, Tcl_WideInt height)
{
    // Divided, not multiplied: sizes from a region in degrees can be far
    // beyond what a product of two 64-bit numbers holds.
    constexpr Tcl_WideInt kPixels = (Tcl_WideInt(INT_MAX) - 3) / 4;
    return width >= 0 && height >= 0 && (height == 0 || width <= kPixels / height);
}

// Owns one Tcl_AttemptAlloc'd buffer and releases it on every exit path.
class TclBuffer {
public:
    TclBuffer() = default;
    ~TclBuffer() { Release(); }
    TclBuffer(const TclBuffer &) = delete;
    TclBuffer &operator=(const TclBuffer &) = delete;

    // Allocates `bytes` bytes (at most kMaxBufferBytes); false when refused.
    bool Allocate(Tcl_WideInt bytes);
    void Release();
    template <class T> T *As() const { return reinterpret_cast<T *>(ptr_); }

private:
    char *ptr_ = nullptr;
};
