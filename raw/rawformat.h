// The RAW photo format: raw 8-bit, 16-bit or float samples behind a seven-line
// text header, or headerless with the geometry given as format options.
#pragma once

#include "../frame/photoformat.h"

enum ScanOrder { SCAN_BOTTOM_UP = 0, SCAN_TOP_DOWN = 1 };
enum ByteOrder { ORDER_INTEL = 0, ORDER_MOTOROLA = 1 };
enum PixelType { PIXEL_FLOAT = 0, PIXEL_SHORT = 1, PIXEL_BYTE = 2 };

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
};

struct RawHeader {
    char magic[4];
    int numChan;
    int width;
    int height;
    ScanOrder scanOrder;
    ByteOrder byteOrder;
    PixelType pixelType;
};

// Per-channel minimum and maximum of the loaded samples.
struct ChannelStats {
    float min[4];
    float max[4];
};

// A read or write in progress: the header and its buffers, released on every
// exit path in slot order.
struct RawImage {
    RawHeader header;
    TclBuffer line;
    TclBuffer floats;
    TclBuffer shorts;
    TclBuffer bytes;
    ~RawImage()
    {
        line.Release();
        floats.Release();
        shorts.Release();
        bytes.Release();
    }
};

// Bytes per sample of each pixel type.
constexpr int RawSampleSize(PixelType type)
{
    return type == PIXEL_FLOAT ? 4 : type == PIXEL_SHORT ? 2 : 1;
}

int RawParseOptions(Tcl_Interp *interp, Tcl_Obj *format, RawOptions *options);

RawHeader RawDefaultHeader();
bool RawReadHeaderLine(char buffer[100], Source *src, Tcl_Interp *interp);
bool RawReadHeader(Tcl_Interp *interp, Source *src, RawHeader *header);
bool RawWriteHeader(StreamHandle *handle, const RawHeader *header);
// True when the header describes an image this reader can hold and the source
// may still deliver its samples; otherwise appends why (when interp is given).
bool RawCheckGeometry(Tcl_Interp *interp, const RawHeader &header, const Source *src);
// The header of a stream: read from it, or made of the options when the
// header is not used; false with the header's messages (and the error code).
bool RawResolveHeader(Tcl_Interp *interp, const RawOptions &options, Source *src, RawHeader *header);
int RawCommonMatch(RawHeader *headerOut, Tcl_Interp *interp, Tcl_Obj *format, Source *src, int *widthPtr,
                   int *heightPtr);

// How RAW data objects are told from base64 text under these options.
DataSignature RawSignature(Tcl_Obj *format);

bool RawLoadFloat(float *buffer, Source *src, int width, int height, int nchan, bool swap, bool verbose,
                  ChannelStats *stats);
bool RawLoadShort(unsigned short *buffer, Source *src, int width, int height, int nchan, bool swap,
                  bool verbose, ChannelStats *stats);
bool RawLoadByte(unsigned char *buffer, Source *src, int width, int height, int nchan, bool verbose,
                 ChannelStats *stats);

// Stretch every channel in place, but a fourth that is alpha.
void RawNormaliseFloat(const float *min, float *buffer, int width, int height, int nchan, const float *max,
                       bool alpha = false);
void RawNormaliseShort(const float *min, unsigned short *buffer, int width, int height, int nchan,
                       const float *max, bool alpha = false);
void RawFloatRowToBytes(int count, unsigned char *out, const float *row, const GammaTable *table);
void RawShortRowToBytes(int count, unsigned char *out, const unsigned short *row, const GammaTable *table);

// The alpha byte of a sample: float 0 ... 1 scaled (NaN opaque), short by its
// high byte.
unsigned char RawAlphaByte(float v);
unsigned char RawAlphaByte(unsigned short v);

void RawReport(const RawOptions &options, const RawHeader &header, const char *fileName, const char *message);

int RawCommonRead(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo,
                  int destX, int destY, int width, int height, int srcX, int srcY);
int RawCommonWrite(Tcl_Interp *interp, const char *fileName, StreamHandle *handle, Tcl_Obj *format,
                   Tk_PhotoImageBlock *block);

// The cores behind the format's Tk procedures (frame/photoformat.h).
struct RawCores {
    static constexpr bool kWrites = true;
    static constexpr auto Signature = RawSignature;
    static constexpr auto Match = RawCommonMatch;
    static constexpr auto Read = RawCommonRead;
    static constexpr auto Write = RawCommonWrite;
};

extern "C" {
DLLEXPORT int Quillraw_Init(Tcl_Interp *interp);
DLLEXPORT int Quillraw_SafeInit(Tcl_Interp *interp);
}
