// The contract between the format modules and the base package "quill::base".
// The base package provides a pointer to a QuillBaseStubs table as its package
// client data; the modules do all byte input and output, argument
// normalisation and block output through it.
#pragma once

#include <tcl.h>
#include <tk.h>

#include <climits>
#include <cstdint>

// Tcl 9 counts lengths in Tcl_Size (ptrdiff_t); Tcl 8.6 in int, and its
// headers before 8.6.14 have no Tcl_Size.
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#endif

// The Tcl and Tk versions a build asks the stub libraries for: 8.6 or any
// later one, 9.0 included (a plain "8.6" would refuse 9.0). Each build still
// loads only into the major version whose headers it was compiled with.
constexpr const char *kTclVersions = "8.6-";

// QUILL_VERSION comes from the build: the VERSION of project() in CMakeLists.txt.

enum {
    STREAM_FINISH = 260,        // code for BasePutByte: ends string output
    STREAM_STATE_CHANNEL = 261  // StreamHandle state of a channel handle
};

// Five machine words, a caller's local. The base package fills it for data
// and string streams; for channel I/O the caller sets only the channel and
// the state, so channel I/O depends on no other word.
struct StreamHandle {
    void *data;           // cursor into a data object, or the target string
    Tcl_Channel channel;  // the channel of a channel handle
    intptr_t count;       // bytes left in a data object
    intptr_t state;       // STREAM_STATE_CHANNEL or one of the base's own
    intptr_t codec;       // base64 bits in transit
};

// The base package's operations, in stub-table order.
struct QuillBaseStubs {
    Tcl_Channel (*openWriteChannel)(Tcl_Interp *interp, const char *fileName,
                                    int permissions);
    int (*beginDataRead)(Tcl_Obj *data, int firstByte, StreamHandle *handle);
    int (*beginStringWrite)(Tcl_DString *target, StreamHandle *handle);
    int (*readBytes)(StreamHandle *handle, void *buffer, int count);
    int (*putByte)(int code, StreamHandle *handle);
    int (*writeBytes)(StreamHandle *handle, const void *buffer, int count);
    int (*putPhotoBlock)(Tcl_Interp *interp, Tk_PhotoHandle photo,
                         Tk_PhotoImageBlock *block, int x, int y, int width,
                         int height, int compRule);
    // The three normalisations take the procedure's arguments as an array of
    // pointers in Tk's order and leave them in the canonical order:
    // channel match: interp, channel, file name, format, width ptr, height ptr;
    // string match:  interp, data object, format, width ptr, height ptr;
    // string write:  interp, target Tcl_DString, format, block.
    int (*normaliseChannelMatchArgs)(void *args[6]);
    int (*normaliseStringMatchArgs)(void *args[5]);
    int (*normaliseStringWriteArgs)(Tcl_DString *local, void *args[4]);
    int (*splitFormatObj)(Tcl_Interp *interp, Tcl_Obj *format, Tcl_Size *count,
                          Tcl_Obj ***words);
};
