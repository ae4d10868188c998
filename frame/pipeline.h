// The steps of a read that both formats share: the region Tk asks for, the
// range each channel is stretched over, a byte for every 16-bit value, the
// order of stored rows, a stream read twice in chunks, and rows put into a
// photo grown once.
#pragma once

#include "base.h"
#include "memory.h"
#include "source.h"

// The part of an image a read puts: Tk's region, clipped to the image.
struct Region {
    int srcX;
    int srcY;
    int cols;
    int rows;
    bool Empty() const { return cols <= 0 || rows <= 0; }
};

// Tk's region (srcX, srcY, width, height) clipped to an image of
// imageWidth x imageHeight; empty when nothing of it lies inside.
Region ClipRegion(int imageWidth, int imageHeight, int srcX, int srcY, int width, int height);

// Whether a mapping stretches each channel over its statistics: neither
// nomap nor a limit given.
template <class T>
bool RangeFromStatistics(bool nomap, T optionMin, T optionMax)
{
    return !nomap && optionMin == 0 && optionMax == 0;
}

// The range each of nchan channels is stretched over: 0 ... 255 with nomap;
// the options' limits, one range for all channels, when either is not 0 (a
// limit given alone pairs with 0); else the channel's statistics.
template <class T>
void ChooseRange(bool nomap, T optionMin, T optionMax, int nchan, const T *statsMin, const T *statsMax, T *min,
                 T *max)
{
    for (int c = 0; c < nchan; c++) {
        if (nomap) {
            min[c] = 0;
            max[c] = 255;
        } else if (RangeFromStatistics(nomap, optionMin, optionMax)) {
            min[c] = statsMin[c];
            max[c] = statsMax[c];
        } else {
            min[c] = optionMin;
            max[c] = optionMax;
        }
    }
}

// The byte of every 16-bit value, indexed by the value as unsigned: a
// conversion that depends on the value alone, made once per read instead of
// once per sample.
class ByteTable {
public:
    // Fills the table with byteOf(v) for v = 0 ... 65535; false when the
    // table cannot be allocated, and the caller converts directly.
    template <class F>
    bool Fill(F &&byteOf)
    {
        if (!buffer_.Allocate(65536)) {
            return false;
        }
        unsigned char *bytes = buffer_.As<unsigned char>();
        for (unsigned v = 0; v < 65536; v++) {
            bytes[v] = byteOf(static_cast<unsigned short>(v));
        }
        return true;
    }
    const unsigned char *Bytes() const { return buffer_.As<unsigned char>(); }

private:
    TclBuffer buffer_;
};

// Grows the photo to hold width x height pixels, refusing sizes Tk cannot
// address; an error leaves its message in the result.
int ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, Tcl_WideInt width, Tcl_WideInt height,
                const char *handlerName);


// Where the stored rows of an image go: a stream holds them top first, or
// bottom first.
struct RowOrder {
    int height;
    bool bottomUp;
    // The image row stored row s holds, and the stored row of image row i:
    // the mapping is its own inverse.
    int ImageRow(int s) const { return bottomUp ? height - 1 - s : s; }
    // The stored rows [First, First + region.rows) that hold the region.
    int First(const Region &region) const { return bottomUp ? height - region.srcY - region.rows : region.srcY; }
};

// Rows of 8-bit pixels on their way into a photo: opaque rows gathered into
// bands and put a band at a time, rows with alpha put one at a time (after
// every put of several rows with alpha Tk rescans the whole photo's alpha).
class RowPutter {
public:
    // Grows the photo once to hold the region at (destX, destY) and makes
    // room for a band of up to bandRows rows of the region's width; an error
    // leaves its message and code.
    int Begin(Tcl_Interp *interp, const char *handler, Tk_PhotoHandle photo, const Region &region, int destX,
              int destY, int width, int nchan, bool alpha, int rule, int bandRows);
    // Line k of the band: the pixels of the region's columns.
    unsigned char *Line(int k) const { return band_.As<unsigned char>() + ptrdiff_t(k) * pitch_; }
    // Puts lines 0 ... n - 1 as image rows top ... top + n - 1 (top at or
    // below the region's first row). Each put covers Tk's requested width:
    // where that is wider than the region's row, Tk repeats the row across it.
    int Put(int top, int n);

private:
    Tcl_Interp *interp_ = nullptr;
    Tk_PhotoHandle photo_ = nullptr;
    Region region_ = {};
    int destX_ = 0, destY_ = 0, width_ = 0, rule_ = 0, pitch_ = 0;
    Tk_PhotoImageBlock block_ = {};
    bool alpha_ = false;
    TclBuffer band_;
};

// A stream read twice holds units of a fixed size (rows, records) one after
// another from byte `start` on; each pass reads the units it needs a chunk
// at a time, through a buffer of a few hundred KB.
constexpr int kChunkBytes = 256 * 1024;

// Units of unitBytes a chunk holds: as many as fit kChunkBytes, at least one.
inline int ChunkUnits(Tcl_WideInt unitBytes)
{
    return unitBytes >= kChunkBytes ? 1 : static_cast<int>(kChunkBytes / unitBytes);
}

// Reads units [first, last) into `chunk` (room for chunkUnits units), a
// chunk at a time, and hands each to visit(firstUnit, count, bytes).
// TCL_OK when all were read; TCL_BREAK when the source ends early, with the
// bytes it delivered from unit `first` on in *delivered; the visitor's error
// otherwise.
template <class Visit>
int ReadUnits(Source *src, Tcl_WideInt start, Tcl_WideInt unitBytes, int first, int last, unsigned char *chunk,
              int chunkUnits, Tcl_WideInt *delivered, Visit &&visit)
{
    Tcl_WideInt done = 0;
    for (int u = first; u < last; u += chunkUnits) {
        const int n = last - u < chunkUnits ? last - u : chunkUnits;
        const int want = static_cast<int>(n * unitBytes);
        const int got = SourceReadAt(src, start + u * unitBytes, chunk, want);
        done += got;
        if (got != want) {
            *delivered = done;
            return TCL_BREAK;
        }
        if (visit(u, n, chunk) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    *delivered = done;
    return TCL_OK;
}
