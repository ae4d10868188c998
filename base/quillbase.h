// The stand-in base package "quill::base": byte streams over channels and data
// objects, argument normalisation for Tk 8.6, photo block output and format
// value splitting, offered to the format modules as a QuillBaseStubs table.
#pragma once

#include "basestubs.h"

// The table the package provides as its client data (also used directly by
// the tests, which replace single operations with doubles).
const QuillBaseStubs *QuillBaseTable();

extern "C" {
DLLEXPORT int Quillbase_Init(Tcl_Interp *interp);
DLLEXPORT int Quillbase_SafeInit(Tcl_Interp *interp);
}
