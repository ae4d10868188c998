// The RAW module's commands: quill::raw::info (the header as a dictionary),
// quill::raw::samples (a region's samples as data), quill::raw::statistics
// (what an automatic stretch takes) and quill::raw::options (the format's
// option names).
#include "rawinternal.h"

#include "../frame/commands.h"

#include <cstring>

namespace {

constexpr const char *kUsage = "fileName | -data data";

// The format of a command's option words, and the read core's view of the
// data it names: a source over the file or the data.
template <class Use>
int WithRawSource(Tcl_Interp *interp, const CommandTarget &t, Tcl_Obj *format, Use &&use)
{
    return WithCommandSource(interp, "RAW", t.data, t.target, RawSignature(format), use);
}

// quill::raw::info fileName|-data data ?formatOptions?
int InfoCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    if (CommandTargetOf(interp, objc, objv, "fileName|-data data ?formatOptions?", &t) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj *format = FormatOf("raw", objc - t.rest, objv + t.rest);
    Tcl_IncrRefCount(format);
    const int result = WithRawSource(interp, t, format, [&](Source &src) {
        RawOptions options;
        RawHeader header;
        if (RawParseOptions(interp, format, &options) != TCL_OK ||
            !RawResolveHeader(interp, options, &src, &header) || !RawCheckGeometry(interp, header, &src)) {
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, RawHeaderDict(header, src.Offset()));
        return TCL_OK;
    });
    Tcl_DecrRefCount(format);
    return result;
}

// The words of samples and statistics after the target: -from x1 y1 ?x2
// y2? (samples only) among the format options, which make the format.
struct RegionWords {
    bool from;
    ReadRequest request;
    Tcl_Obj *format;
};

int RegionWordsOf(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], bool fromAllowed, RegionWords *out)
{
    out->from = false;
    out->request = RegionRequest(0, 0, -1, -1);
    Tcl_Obj *options = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(options);
    for (int k = 0; k < objc; k++) {
        if (fromAllowed && std::strcmp(Tcl_GetString(objv[k]), "-from") == 0) {
            // Two or four numbers, as Tk's -from takes them.
            int count = 0;
            while (count < 4 && k + 1 + count < objc) {
                int v;
                if (Tcl_GetIntFromObj(nullptr, objv[k + 1 + count], &v) != TCL_OK) {
                    break;
                }
                count++;
            }
            if (count != 2 && count != 4) {
                count = count > 2 ? 2 : count;
            }
            if (count < 2) {
                Tcl_DecrRefCount(options);
                return Fail(interp, "RAW", "OPTION", "the -from option takes x1 y1 ?x2 y2?");
            }
            if (ParseFrom(interp, "RAW", objv + k + 1, count, &out->request) != TCL_OK) {
                Tcl_DecrRefCount(options);
                return TCL_ERROR;
            }
            out->from = true;
            k += count;
            continue;
        }
        Tcl_ListObjAppendElement(nullptr, options, objv[k]);
    }
    Tcl_Size n = 0;
    Tcl_Obj **words = nullptr;
    Tcl_ListObjGetElements(nullptr, options, &n, &words);
    out->format = FormatOf("raw", static_cast<int>(n), words);
    Tcl_IncrRefCount(out->format);
    Tcl_DecrRefCount(options);
    return TCL_OK;
}

// quill::raw::samples fileName|-data data ?-from x1 y1 ?x2 y2?? ?formatOptions?
int SamplesCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    RegionWords w;
    if (CommandTargetOf(interp, objc, objv, "fileName|-data data ?-from x1 y1 ?x2 y2?? ?formatOptions?", &t) !=
            TCL_OK ||
        RegionWordsOf(interp, objc - t.rest, objv + t.rest, true, &w) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header first, for the size -from is checked against; then the
    // read, from the start again.
    RawHeader header;
    int result = WithRawSource(interp, t, w.format, [&](Source &src) {
        RawOptions options;
        if (RawParseOptions(interp, w.format, &options) != TCL_OK ||
            !RawResolveHeader(interp, options, &src, &header) || !RawCheckGeometry(interp, header, &src)) {
            return TCL_ERROR;
        }
        return ResolveFrom(interp, "RAW", header.width, header.height, &w.request);
    });
    if (result == TCL_OK) {
        result = WithRawSource(interp, t, w.format, [&](Source &src) {
            SampleSink sink;
            if (RawCommonRead(interp, src, "InlineData", w.format, w.request, sink, nullptr) != TCL_OK) {
                return TCL_ERROR;
            }
            Tcl_Obj *dict = Tcl_NewDictObj();
            PutKey(dict, "width", Tcl_NewIntObj(w.request.width));
            PutKey(dict, "height", Tcl_NewIntObj(w.request.height));
            PutKey(dict, "nchan", Tcl_NewIntObj(header.numChan));
            PutKey(dict, "pixeltype", Tcl_NewStringObj(RawPixelTypeName(header.pixelType), -1));
            Tcl_Obj *data = sink.Take();
            PutKey(dict, "data", data != nullptr ? data : Tcl_NewByteArrayObj(nullptr, 0));
            Tcl_SetObjResult(interp, dict);
            return TCL_OK;
        });
    }
    Tcl_DecrRefCount(w.format);
    return result;
}

// quill::raw::statistics fileName|-data data ?formatOptions?
int StatisticsCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    RegionWords w;
    if (CommandTargetOf(interp, objc, objv, "fileName|-data data ?formatOptions?", &t) != TCL_OK ||
        RegionWordsOf(interp, objc - t.rest, objv + t.rest, false, &w) != TCL_OK) {
        return TCL_ERROR;
    }
    const int result = WithRawSource(interp, t, w.format, [&](Source &src) {
        StatisticsSink sink;
        if (RawCommonRead(interp, src, "InlineData", w.format, w.request, sink, nullptr) != TCL_OK) {
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, sink.Dict());
        return TCL_OK;
    });
    Tcl_DecrRefCount(w.format);
    return result;
}

// quill::raw::options
int OptionsCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, RawOptionNames());
    return TCL_OK;
}

}  // namespace

int RawCreateCommands(Tcl_Interp *interp)
{
    struct Command {
        const char *name;
        Tcl_ObjCmdProc *proc;
    };
    static constexpr Command kCommands[] = {{"::quill::raw::info", InfoCommand},
                                            {"::quill::raw::samples", SamplesCommand},
                                            {"::quill::raw::statistics", StatisticsCommand},
                                            {"::quill::raw::options", OptionsCommand}};
    for (const Command &c : kCommands) {
        // Creates the namespace ::quill::raw as well when there is none yet.
        if (Tcl_CreateObjCommand(interp, c.name, c.proc, nullptr, nullptr) == nullptr) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}
