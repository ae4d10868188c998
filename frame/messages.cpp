// Pieces of the interpreter result, error codes, lines on standard output.
#include "messages.h"

#include <cstdarg>
#include <cstdio>

void AppendFormatted(Tcl_Interp *interp, const char *format, ...)
{
    if (interp == nullptr) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Tcl_AppendResult(interp, text, nullptr);
}

int FormatError(Tcl_Interp *interp, const char *handler, const char *code)
{
    if (interp != nullptr) {
        Tcl_SetErrorCode(interp, "QUILL", handler, code, nullptr);
    }
    return TCL_ERROR;
}

void PrintStdout(const char *format, ...)
{
    Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT);
    if (out == nullptr) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Tcl_WriteChars(out, text, -1);
}

void FlushStdout()
{
    Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT);
    if (out != nullptr) {
        Tcl_Flush(out);
    }
}
