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
int DtedCommonMatch(DtedHeaderBlock *blockOut, Tcl_Interp *interp, Tcl_Obj *format, Source *src, int *widthPtr,
                    int *heightPtr);
// Reads a stream's region into the photo, north at the top.
int DtedCommonRead(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo,
                   int destX, int destY, int width, int height, int srcX, int srcY);

// The same, putting the header's dictionary into metadataOut (when not
// null) under the key "DTED", as Tk 9's photo formats give metadata.
int DtedMetadataRead(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo,
                     int destX, int destY, int width, int height, int srcX, int srcY, Tcl_Obj *metadataOut);

// The cores behind the format's Tk procedures (frame/procs.h). DTED is read
// only: no write procedures.
struct DtedCores {
    static constexpr bool kWrites = false;
    static constexpr const char *kHandler = "DTED";
    static constexpr auto Signature = DtedSignature;
    static constexpr auto Match = DtedCommonMatch;
    static constexpr auto Read = DtedCommonRead;
    static constexpr auto MetadataRead = DtedMetadataRead;
};

extern "C" {
DLLEXPORT int Quilldted_Init(Tcl_Interp *interp);
DLLEXPORT int Quilldted_SafeInit(Tcl_Interp *interp);
}
