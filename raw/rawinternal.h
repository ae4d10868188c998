// The RAW module's internals: for the module itself, its tests and its
// fuzzers. What the module offers is in rawformat.h.
#pragma once

#include "rawformat.h"

#include <cmath>
#include <cstdint>

struct RawOptions {
    int width;
    int height;
    int nchan;
    ScanOrder scanOrder;
    ByteOrder byteOrder;
    PixelType pixelType;
    float min;
    float max;
    float gamma;
    bool nomap;
    bool verbose;
    bool useheader;
    bool hasNodata;  // -nodata given: samples of that value are voids
    double nodata;
    int subsample;  // every subsample-th sample of every subsample-th row
    Tcl_Obj *colors;     // -colors as given (borrowed from the format), or null
    Tcl_Obj *colorMode;  // -colormode as given, or null
};

// Per-channel minimum and maximum of the loaded samples.
struct ChannelStats {
    float min[4];
    float max[4];
};

// A read or write in progress: its header, the samples it holds and its
// line of 8-bit pixels, released on every exit path.
struct RawImage {
    RawHeader header;
    TclBuffer samples;
    TclBuffer line;
};

// Bytes per sample of each pixel type.
constexpr int RawSampleSize(PixelType type)
{
    constexpr int kSizes[] = {4, 2, 1, 2, 4, 4, 8};
    return type >= 0 && type < int(sizeof kSizes / sizeof kSizes[0]) ? kSizes[type] : 1;
}

// ---------------------------------------------------------------------------
// Options and header

int RawParseOptions(Tcl_Interp *interp, Tcl_Obj *format, RawOptions *options);

RawHeader RawDefaultHeader();
bool RawReadHeaderLine(char buffer[100], Source *src, Tcl_Interp *interp);
bool RawReadHeader(Tcl_Interp *interp, Source *src, RawHeader *header);
// The seven header lines; false once a write comes up short (nothing more is
// written then).
// The seven lines of a header as written (the host's byte order); returns
// their length.
constexpr int kRawHeaderTextBytes = 160;
int RawHeaderText(const RawHeader &header, char text[kRawHeaderTextBytes]);
bool RawWriteHeader(StreamHandle *handle, const RawHeader *header);
// The pixel type a header word names, whole.
bool RawPixelTypeOf(const char *word, PixelType *out);
// The header of a stream: read from it, or made of the options when the
// header is not used; false with the header's messages (and the error code).
bool RawResolveHeader(Tcl_Interp *interp, const RawOptions &options, Source *src, RawHeader *header);
// True when the header describes an image this reader can hold and the source
// may still deliver its samples; otherwise appends why (when interp is given).
bool RawCheckGeometry(Tcl_Interp *interp, const RawHeader &header, const Source *src);
// The bytes of samples a header describes.
Tcl_WideInt RawSampleBytes(const RawHeader &header);

void RawReport(const RawOptions &options, const RawHeader &header, const char *fileName, const char *message);

// The name of a pixel type, as the header and -pixeltype give it.
const char *RawPixelTypeName(PixelType type);
// The header as the info command gives it: width, height, nchan,
// pixeltype, byteorder, scanorder and start, the offset of the first
// sample; a new object.
Tcl_Obj *RawHeaderDict(const RawHeader &header, Tcl_WideInt start);
// The format's option names, as a list; a new object.
Tcl_Obj *RawOptionNames();
// Creates the module's commands quill::raw::info, samples, statistics and
// options in an interpreter.
int RawCreateCommands(Tcl_Interp *interp);

// ---------------------------------------------------------------------------
// Samples

// Each channel's minimum and maximum gathered a chunk of rows at a time:
// Start (with the void value that takes no part, when there is one), then
// Add for every chunk (brought into host order in place when swap), then
// Finish, which prints them when verbose.
template <class T> struct RawGatherer {
    int nchan;
    SimdLevel simd;  // float and short rows a vector at a time (the host's, found at Start); the same result
    bool hasVoid;
    T nodata;
    T lo[4];
    T hi[4];
    void Start(int channels, const T *voidValue = nullptr);
    void Add(T *rows, int count, int rowSamples, bool swap);
    void Finish(bool verbose, ChannelStats *stats) const;
};
extern template struct RawGatherer<float>;
extern template struct RawGatherer<unsigned short>;
extern template struct RawGatherer<unsigned char>;
extern template struct RawGatherer<int16_t>;
extern template struct RawGatherer<uint32_t>;
extern template struct RawGatherer<int32_t>;
extern template struct RawGatherer<double>;
// Samples brought from the other byte order, in place.
template <class T> void RawSwapSamples(T *samples, ptrdiff_t count);
inline void RawSwapSamples(unsigned char *, ptrdiff_t) {}

// One channel's stretch between min and max onto 0 ... numerator: scale and
// offset in single precision, or flat when the range has no finite scale
// (max equal to min), in which case the channel is one mid grey.
struct RawStretch {
    float scale;
    float offset;
    bool flat;
};
RawStretch RawStretchOf(double numerator, float min, float max);

// A float sample stretched onto 0 ... 1: clamped, a result that is not a
// number passes.
inline float RawStretchFloat(float v, const RawStretch &s)
{
    if (s.flat) {
        return 0.5f;
    }
    const float r = ToSingle(static_cast<double>(v) * s.scale + s.offset);
    return r < 0.0f ? 0.0f : r > 1.0f ? 1.0f : r;
}

// A short sample stretched onto 0 ... 65535, truncated toward zero.
inline unsigned short RawStretchShort(unsigned short v, const RawStretch &s)
{
    if (s.flat) {
        return 32768;
    }
    // Clamped before the conversion.
    const double r = static_cast<double>(v) * s.scale + s.offset;
    return r >= 65535.0 ? 65535 : r > 0.0 ? static_cast<unsigned short>(r) : 0;
}

// The byte of a stretched float: through the gamma table, or v x 255 + 0.5
// truncated (NaN gives 0 without the table, 255 with it).
inline unsigned char RawFloatByte(float v, const GammaTable *table)
{
    if (table != nullptr) {
        const double c = v >= 0.0f ? (v < 1.0f ? v : 1.0) : std::isnan(v) ? 1.0 : 0.0;
        return Interpolate(*table, c * 255.0);
    }
    const double r = static_cast<double>(v) * 255.0 + 0.5;
    // NaN fails both comparisons.
    return r >= 255.0 ? 255 : r >= 0.0 ? static_cast<unsigned char>(r) : 0;
}

// The byte of a stretched short: through the gamma table, or its high byte.
inline unsigned char RawShortByte(unsigned short v, const GammaTable *table)
{
    if (table != nullptr) {
        const double c = v * (1.0 / 65535.0);
        return Interpolate(*table, (c < 1.0 ? c : 1.0) * 255.0);
    }
    return static_cast<unsigned char>(v >> 8);
}

// The alpha byte of a sample, which takes no part in the stretch or gamma:
// float 0 ... 1 scaled (clamped, NaN opaque), short by its high byte.
inline unsigned char RawAlphaByte(float v)
{
    const double r = static_cast<double>(v) * 255.0 + 0.5;
    return r >= 0.0 ? (r < 255.0 ? static_cast<unsigned char>(r) : 255) : std::isnan(r) ? 255 : 0;
}
inline unsigned char RawAlphaByte(unsigned short v)
{
    return static_cast<unsigned char>(v >> 8);
}

// The fast paths of a read, one row of `pixels` pixels of nchan channels at
// a time, with each channel's stretch (a fourth alpha channel when `alpha`):
// stretch and byte fused in one pass over the row for float samples, with
// the channels' scales and offsets held in registers; with AVX2 four
// samples at a time, with AVX-512 eight (`simd`, the host's after Prepare,
// may be lowered). Every level gives the same bytes.
struct RawFloatRows {
    int nchan;
    bool alpha;
    SimdLevel simd;
    const GammaTable *table;
    RawStretch channel[4];
    bool Prepare(const RawStretch *stretch, int nchan, bool alpha, const GammaTable *table);
    void Convert(int pixels, const float *row, unsigned char *out) const;
};
// ... and for short samples without a gamma, where the processor has AVX2
// or AVX-512 (`simd`, given to Prepare), the stretch worked a vector of
// samples at a time in double precision as the direct path works it, which
// needs no table; otherwise the byte of every value of each channel, or
// sample by sample where a region is smaller than the tables (tables
// false). With swap the rows hold the samples in the other byte order: the
// tables are indexed by the stored word, the vectors and the direct path
// swap each.
struct RawShortRows {
    int nchan;
    bool alpha;
    bool swap;
    bool tables;
    bool vectors;  // the stretch a vector at a time: no gamma, simd above portable
    SimdLevel simd;
    const GammaTable *table;
    RawStretch stretch[4];
    ByteTable channel[4];
    bool voids;
    unsigned short nodata;
    // voidValue: the samples of that value show black (alpha aside).
    bool Prepare(const RawStretch *stretch, int nchan, bool alpha, const GammaTable *table, bool swap = false,
                 bool tables = true, const unsigned short *voidValue = nullptr, SimdLevel simd = HostSimd());
    void Convert(int pixels, const unsigned short *row, unsigned char *out) const;
};
