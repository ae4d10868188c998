// What the formats' Tcl commands share.
#include "commands.h"

#include <cstring>

// Takes a format command from its words to a read: CommandTargetOf splits off the file name or
// data, ParseFrom turns region words into a request, and ResolveFrom must follow once the image's
// size is known, since a corner-only region has no size before that. FormatOf and PutKey build Tcl
// values. No state is kept between calls; failures leave their message in the interpreter.
Tcl_Channel OpenForCommand(Tcl_Interp *interp, const char *handler, Tcl_Obj *fileName)
{
    // As Tk refuses a photo's -file there: no file system in a safe
    // interpreter.
    if (Tcl_IsSafe(interp)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("can't read a file in a safe interpreter", -1));
        FormatError(interp, handler, "SAFE");
        return nullptr;
    }
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, fileName, "r", 0);
    if (chan == nullptr) {
        return nullptr;
    }
    if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
        // Closed with a null interpreter so that the message of the failed option stays in place.
        Tcl_Close(nullptr, chan);
        return nullptr;
    }
    return chan;
}

int CommandTargetOf(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const char *usage, CommandTarget *out)
{
    if (objc < 2 || (objc == 2 && std::strcmp(Tcl_GetString(objv[1]), "-data") == 0)) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return TCL_ERROR;
    }
    // A word that starts with a dash where the file name stands is an
    // option: -data alone.
    if (Tcl_GetString(objv[1])[0] == '-') {
        static constexpr const char *kOptions[] = {"-data", nullptr};
        int index = 0;
        // The exact match guards objv[2] below: a lone "-d" passes the count check above, and
        // accepted as an abbreviation it would have no word after it.
        if (Tcl_GetIndexFromObj(interp, objv[1], kOptions, "option", TCL_EXACT, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        *out = CommandTarget{true, objv[2], 3};
        return TCL_OK;
    }
    *out = CommandTarget{false, objv[1], 2};
    return TCL_OK;
}

Tcl_Obj *FormatOf(const char *name, int objc, Tcl_Obj *const objv[])
{
    Tcl_Obj *format = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, format, Tcl_NewStringObj(name, -1));
    for (int k = 0; k < objc; k++) {
        Tcl_ListObjAppendElement(nullptr, format, objv[k]);
    }
    return format;
}

int ParseFrom(Tcl_Interp *interp, const char *handler, Tcl_Obj *const objv[], int count, ReadRequest *request)
{
    // Room for four values, so count must not exceed 4.
    int v[4] = {0, 0, -1, -1};
    for (int k = 0; k < count; k++) {
        if (Tcl_GetIntFromObj(interp, objv[k], &v[k]) != TCL_OK) {
            return FormatError(interp, handler, "OPTION");
        }
        if (v[k] < 0) {
            return Fail(interp, handler, "OPTION", "value(s) for the -from option must be non-negative");
        }
    }
    // The corners may come in either order: 50 10 20 40 gives corner 20,10 and size 30 x 30. Equal
    // coordinates give size 0, which ResolveFrom does not take for the corner-only -1.
    if (count == 4) {
        *request = RegionRequest(v[0] < v[2] ? v[0] : v[2], v[1] < v[3] ? v[1] : v[3],
                                 v[2] > v[0] ? v[2] - v[0] : v[0] - v[2], v[3] > v[1] ? v[3] - v[1] : v[1] - v[3]);
    } else {
        *request = RegionRequest(v[0], v[1], -1, -1);
    }
    return TCL_OK;
}

int ResolveFrom(Tcl_Interp *interp, const char *handler, int imageWidth, int imageHeight, ReadRequest *request)
{
    ReadRequest &r = *request;
    if (r.width < 0) {
        r.width = imageWidth - r.srcX;
        r.height = imageHeight - r.srcY;
    }
    // A corner beyond the image is caught here too: x 120 in a width of 100 has become width -20
    // above. The sums are wide because two large ints could overflow.
    if (r.srcX < 0 || r.srcY < 0 || r.width < 0 || r.height < 0 || Tcl_WideInt(r.srcX) + r.width > imageWidth ||
        Tcl_WideInt(r.srcY) + r.height > imageHeight) {
        return Fail(interp, handler, "OPTION", "coordinates for -from option extend outside source image");
    }
    return TCL_OK;
}

void PutKey(Tcl_Obj *dict, const char *key, Tcl_Obj *value)
{
    // The dictionary must be unshared, or Tcl panics; a key already present gets the new value.
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value);
}

int CreateCommands(Tcl_Interp *interp, const CommandEntry *commands, int count)
{
    for (int i = 0; i < count; i++) {
        if (Tcl_CreateObjCommand(interp, commands[i].name, commands[i].proc, nullptr, nullptr) == nullptr) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}
