// The steps of a read that both formats share: the region Tk asks for, the
// photo grown once, rows put one at a time.
#pragma once

#include "base.h"
#include "memory.h"

// Grows the photo to hold width x height pixels, refusing sizes Tk cannot
// address; an error leaves its message in the result.
int ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, Tcl_WideInt width, Tcl_WideInt height,
                const char *handlerName);

// A block of one row of nchan 8-bit channels: grey for one channel, red,
// green and blue from the first three otherwise, never alpha.
Tk_PhotoImageBlock RowBlock(unsigned char *pixels, int width, int nchan, int pitch);
