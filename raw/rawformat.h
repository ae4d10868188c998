// The RAW photo format: raw 8-bit, 16-bit or float samples behind a seven-line
// text header, or headerless with the geometry given as format options. What
// the module offers: its cores, as Tk's procedures call them, and its two
// init functions. Its internals are in rawinternal.h.
#pragma once

#include "../frame/photoformat.h"

enum ScanOrder { SCAN_BOTTOM_UP = 0, SCAN_TOP_DOWN = 1 };
enum ByteOrder { ORDER_INTEL = 0, ORDER_MOTOROLA = 1 };
// Samples: float 32-bit IEEE, short unsigned 16-bit, byte unsigned 8-bit,
// int16 signed 16-bit, uint32 and int32 32-bit, double 64-bit IEEE.
enum PixelType {
    PIXEL_FLOAT = 0,
    PIXEL_SHORT = 1,
    PIXEL_BYTE = 2,
    PIXEL_INT16 = 3,
    PIXEL_UINT32 = 4,
    PIXEL_INT32 = 5,
    PIXEL_DOUBLE = 6
};

// The seven header lines of a RAW stream, or the options standing for them.
struct RawHeader {
    int numChan;
    int width;
    int height;
    ScanOrder scanOrder;
    ByteOrder byteOrder;
    PixelType pixelType;
};

// How RAW data objects are told from base64 text under these options.
DataSignature RawSignature(Tcl_Obj *format);
// Recognises a RAW stream and reports its size (1), or refuses it (0).
int RawCommonMatch(Tcl_Interp *interp, Tcl_Obj *format, Source &src, int *widthPtr, int *heightPtr);
// Decodes the region a request asks for into a sink: 8-bit pixels, or the
// samples themselves; with metadataOut (Tk 9's dictionary), puts the
// header's dictionary there under the key "RAW".
int RawCommonRead(Tcl_Interp *interp, Source &src, const char *fileName, Tcl_Obj *format, const ReadRequest &request,
                  Sink &sink, Tcl_Obj *metadataOut);
// Checks a write's options, all of them, and refuses an empty block, before
// anything is opened: a refused write leaves the file it names as it was.
int RawCheckWrite(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block);
// Writes a photo block as a RAW stream, checked as RawCheckWrite does; every
// write checked, the bytes flushed before the verbose report. A write that
// fails gives "RAW handler: error writing "<fileName>": <reason>" and the
// error code {QUILL RAW WRITE}.
int RawCommonWrite(Tcl_Interp *interp, const char *fileName, StreamHandle *handle, Tcl_Obj *format,
                   Tk_PhotoImageBlock *block);

// The cores behind the format's Tk procedures (frame/procs.h).
struct RawCores {
    static constexpr bool kWrites = true;
    static constexpr bool kMetadata = true;
    static constexpr const char *kHandler = "RAW";
    static constexpr auto Signature = RawSignature;
    static constexpr auto Match = RawCommonMatch;
    static constexpr auto Read = RawCommonRead;
    static constexpr auto CheckWrite = RawCheckWrite;
    static constexpr auto Write = RawCommonWrite;
};

extern "C" {
DLLEXPORT int Quillraw_Init(Tcl_Interp *interp);
DLLEXPORT int Quillraw_SafeInit(Tcl_Interp *interp);
}
