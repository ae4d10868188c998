// The command quill::dted::info: the header of a tile as a dictionary,
// from a file or from data, without reading its posts.
#include "dtedtile.h"

namespace {

// The dictionary of the tile a source starts with, as the interpreter result.
int Describe(Tcl_Interp *interp, Source *src)
{
    DtedHeaderBlock block;
    DtedInfo info;
    if (!DtedReadHeaderBlock(interp, src, &block) || !DtedParseInfo(interp, block, &info)) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, DtedInfoDict(block, info));
    return TCL_OK;
}

// quill::dted::info fileName
// quill::dted::info -data data      (the bytes, or base64 text, as -data takes)
int InfoCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static constexpr const char *kOptions[] = {"-data", nullptr};
    if (objc == 3) {
        int index = 0;
        if (Tcl_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        if (!DataHoldsBytes(objv[2])) {
            return NotBytesError(interp, "DTED");
        }
        Source src = DataSource(objv[2], DtedSignature(nullptr));
        return Describe(interp, &src);
    }
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "fileName | -data data");
        return TCL_ERROR;
    }
    // As Tk refuses a photo's -file there: no file system in a safe
    // interpreter.
    if (Tcl_IsSafe(interp)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("can't read a file in a safe interpreter", -1));
        return FormatError(interp, "DTED", "SAFE");
    }
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, objv[1], "r", 0);
    if (chan == nullptr) {
        return TCL_ERROR;
    }
    if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
        Tcl_Close(nullptr, chan);
        return TCL_ERROR;
    }
    Source src = ChannelSource(chan, Tcl_GetString(objv[1]));
    const int result = Describe(interp, &src);
    // A channel only read from has nothing to lose at its close.
    Tcl_Close(nullptr, chan);
    return result;
}

}  // namespace

int DtedCreateInfoCommand(Tcl_Interp *interp)
{
    // Creates the namespace ::quill::dted as well when there is none yet.
    return Tcl_CreateObjCommand(interp, "::quill::dted::info", InfoCommand, nullptr, nullptr) != nullptr ? TCL_OK
                                                                                                           : TCL_ERROR;
}
