// The steps of a read that both formats share: the range each channel is
// stretched over, a byte for every 16-bit value, the order of stored rows,
// and the passes over a stream of units, a chunk at a time, that fill a sink.
#pragma once

#include "base.h"
#include "memory.h"
#include "messages.h"
#include "sink.h"
#include "source.h"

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

// Regions of more samples than a 16-bit table has entries convert through
// one; smaller ones sample by sample, which is cheaper than filling it.
constexpr Tcl_WideInt kTableCutoff = 65536;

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

// A stream holds units of a fixed size (pixels, rows, records) one after
// another from byte `start` on; a pass reads them a chunk at a time, through
// a buffer of a few hundred KB.
constexpr int kChunkBytes = 256 * 1024;

// Units of unitBytes a chunk holds: as many as fit kChunkBytes, at least one.
inline int ChunkUnits(Tcl_WideInt unitBytes)
{
    return unitBytes >= kChunkBytes ? 1 : static_cast<int>(kChunkBytes / (unitBytes > 0 ? unitBytes : 1));
}

// The units of a stream.
struct UnitStream {
    Tcl_WideInt start;      // the offset of the first unit
    Tcl_WideInt unitBytes;  // at most kMaxBufferBytes
    Tcl_WideInt units;
    int chunkUnits;  // units the first pass reads at a time
};

// Reads units [first, last) into `chunk` (room for chunkUnits units), a
// chunk at a time, at their offsets (`again`) or in order, and hands each
// to visit(firstUnit, count, bytes). TCL_OK when all were read; TCL_BREAK
// when the source came up short, *reached then the offset from s.start
// that its bytes reached; the visitor's TCL_ERROR otherwise.
template <class Visit>
int ReadUnits(Source &src, const UnitStream &s, bool again, Tcl_WideInt first, Tcl_WideInt last,
              unsigned char *chunk, int chunkUnits, Tcl_WideInt *reached, Visit &&visit)
{
    for (Tcl_WideInt u = first; u < last; u += chunkUnits) {
        const int n = static_cast<int>(last - u < chunkUnits ? last - u : chunkUnits);
        const int want = static_cast<int>(n * s.unitBytes);
        const int got = again ? src.ReadAt(s.start + u * s.unitBytes, chunk, want) : src.Read(chunk, want);
        if (got != want) {
            *reached = u * s.unitBytes + got;
            return TCL_BREAK;
        }
        if (visit(u, n, chunk) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// The first pass of a decode over every unit of a stream: each chunk of
// units handed to visit(first, count, bytes), read in order where the
// source reads once, at offsets where it rereads (frame/pipeline.h's
// RunPasses takes it as its first pass).
template <class Visit>
auto ScanUnits(Source &src, const UnitStream &stream, Tcl_WideInt *reached, Visit &&visit)
{
    return [&src, &stream, reached, &visit](Tcl_Interp *interp, const char *handler) {
        TclBuffer chunk;
        if (!chunk.Allocate(stream.chunkUnits * stream.unitBytes)) {
            return Fail(interp, handler, "MEMORY", "%s handler: not enough memory to read the data\n", handler);
        }
        return ReadUnits(src, stream, src.Rereads(), 0, stream.units, chunk.As<unsigned char>(), stream.chunkUnits,
                         reached, visit);
    };
}

// The passes of a decode, written once for both formats. The first pass,
// firstPass(interp, handler), reads what the conversion needs to know of the
// whole image (its statistics, its checks): every sample a stream read once
// holds, in order, so that it also keeps what the second pass needs; where
// the source rereads, only when `scan` asks, the source otherwise being only
// checked to still hold `end` bytes. Then prepare() readies the conversion,
// the sink begins with `layout` in bands of bandRows rows, and
// fill(top, n, band) fills each band of region rows top ... top + n - 1
// (reading again what it needs where the source rereads), which the sink
// then takes. Each step answers TCL_OK, TCL_BREAK for a source that came up
// short (the step having set where, for shortData), or TCL_ERROR with its
// message; shortData() gives the message of a short source.
template <class FirstPass, class Prepare, class Fill, class ShortData>
int RunPasses(Tcl_Interp *interp, const char *handler, Source &src, bool scan, Tcl_WideInt end,
              FirstPass &&firstPass, Prepare &&prepare, Sink &sink, const SinkLayout &layout, int bandRows,
              Fill &&fill, ShortData &&shortData)
{
    if (!src.Rereads() || scan) {
        const int code = firstPass(interp, handler);
        if (code != TCL_OK) {
            return code == TCL_BREAK ? shortData() : TCL_ERROR;
        }
    } else if (!src.HoldsUpTo(end)) {
        // A file cut since it was opened is still refused before a row is put.
        return shortData();
    }
    if (prepare() != TCL_OK || sink.Begin(interp, handler, layout, bandRows) != TCL_OK) {
        return TCL_ERROR;
    }
    for (int top = 0; top < layout.rows; top += bandRows) {
        const int n = layout.rows - top < bandRows ? layout.rows - top : bandRows;
        const int code = fill(top, n, sink.Band(top, n));
        if (code != TCL_OK) {
            return code == TCL_BREAK ? shortData() : TCL_ERROR;
        }
        if (sink.Done(top, n) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}
