// The DTED photo format: gridded terrain elevations (Digital Terrain Elevation
// Data) shown as one grey channel, north at the top. Reading only: the format
// has no write procedures. What the module offers: its cores, as Tk's
// procedures call them, and its two init functions. Its internals are in
// dtedinternal.h.
#pragma once

#include "../frame/photoformat.h"

// The User Header Label, Data Set Identification and Accuracy Description
// records in front of the data records.
constexpr int kDtedHeaderBytes = 3428;

// The header block as read; the fields used are ASCII at fixed offsets.
struct DtedHeaderBlock {
    char bytes[kDtedHeaderBytes];
};

// How DTED data objects are told from base64 text.
DataSignature DtedSignature(Tcl_Obj *format);
// Recognises a DTED stream and reports its size (1), or refuses it (0).
int DtedCommonMatch(Tcl_Interp *interp, Tcl_Obj *format, Source &src, int *widthPtr, int *heightPtr);
// Decodes the region a request asks for into a sink, north at the top: 8-bit
// greys (elevations or shaded relief), or the elevations themselves; with
// metadataOut (Tk 9's dictionary), puts the header's dictionary there under
// the key "DTED".
int DtedCommonRead(Tcl_Interp *interp, Source &src, const char *fileName, Tcl_Obj *format, const ReadRequest &request,
                   Sink &sink, Tcl_Obj *metadataOut);

// The cores behind the format's Tk procedures (frame/procs.h). DTED is read
// only: no write procedures.
struct DtedCores {
    static constexpr bool kWrites = false;
    static constexpr bool kMetadata = true;
    static constexpr const char *kHandler = "DTED";
    static constexpr auto Signature = DtedSignature;
    static constexpr auto Match = DtedCommonMatch;
    static constexpr auto Read = DtedCommonRead;
};

extern "C" {
DLLEXPORT int Quilldted_Init(Tcl_Interp *interp);
DLLEXPORT int Quilldted_SafeInit(Tcl_Interp *interp);
}
