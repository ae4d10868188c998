// What the formats' Tcl commands share: the stream a command reads (a file
// or -data), a region given as Tk's -from gives it, format options given as
// words after the command's own, and dictionaries.
#pragma once

#include "messages.h"
#include "sink.h"
#include "source.h"

// Opens a file for a command that reads it, binary; null with Tcl's message,
// or refused in a safe interpreter ({QUILL handler SAFE}), as Tk refuses a
// photo's -file there.
Tcl_Channel OpenForCommand(Tcl_Interp *interp, const char *handler, Tcl_Obj *fileName);

// Runs use(source) over what a command reads: the file `target` names, or,
// with `data`, the data object `target` (the bytes or base64 text, told
// apart as -data tells them by the signature). A file is closed again after
// the call.
template <class Use>
int WithCommandSource(Tcl_Interp *interp, const char *handler, bool data, Tcl_Obj *target,
                      const DataSignature &signature, Use &&use)
{
    if (data) {
        if (!DataHoldsBytes(target)) {
            return NotBytesError(interp, handler);
        }
        HeldOutput held;
        return WithDataSource(target, signature, use);
    }
    Tcl_Channel chan = OpenForCommand(interp, handler, target);
    if (chan == nullptr) {
        return TCL_ERROR;
    }
    int result;
    {
        HeldOutput held;
        result = WithChannelSource(chan, Tcl_GetString(target), use);
    }
    // A channel only read from has nothing to lose at its close.
    Tcl_Close(nullptr, chan);
    return result;
}

// The words of a command after its name: `fileName` or `-data data` first,
// then its own options and format options. Where `data` is true, target is
// the data object; words[first ...] are the rest.
struct CommandTarget {
    bool data;
    Tcl_Obj *target;
    int rest;  // index of the first word after the target
};
// Takes the target from objv[1...]; an error with the usage message when
// there is none.
int CommandTargetOf(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const char *usage, CommandTarget *out);

// A -format value made of a format's name and option words: what a read
// with that -format takes. A new object (reference count 0).
Tcl_Obj *FormatOf(const char *name, int objc, Tcl_Obj *const objv[]);

// Tk's -from x1 y1 ?x2 y2?: the region's corner and size in *request; with
// only x1 y1, up to the image's far corner (width and height -1 until the
// image's size is known: ResolveFrom).
int ParseFrom(Tcl_Interp *interp, const char *handler, Tcl_Obj *const objv[], int count, ReadRequest *request);
// A request's region checked against the image, as Tk checks -from: an
// error when it extends outside; a corner-only region reaches the far
// corner.
int ResolveFrom(Tcl_Interp *interp, const char *handler, int imageWidth, int imageHeight, ReadRequest *request);

// A format's Tcl commands, each by its full name (which creates its
// namespace as well when there is none yet).
struct CommandEntry {
    const char *name;
    Tcl_ObjCmdProc *proc;
};
int CreateCommands(Tcl_Interp *interp, const CommandEntry *commands, int count);

// Puts key and value into a dictionary object.
void PutKey(Tcl_Obj *dict, const char *key, Tcl_Obj *value);
