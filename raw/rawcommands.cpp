// The RAW module's commands: quill::raw::info (the header as a dictionary),
// quill::raw::samples (a region's samples as data), quill::raw::statistics
// (what an automatic stretch takes) and quill::raw::options (the format's
// option names).
#include "rawinternal.h"

#include "../frame/commands.h"

#include <cstring>
#include <iterator>

namespace {

// The format of a command's option words, and the read core's view of the
// data it names: a source over the file or the data.
template <class Use>
int WithRawSource(Tcl_Interp *interp, const CommandTarget &t, Tcl_Obj *format, Use &&use)
{
    // The callback gets a source for the length of this one call, so a command that needs the data
    // twice, as the samples command does, calls this twice.
    return WithCommandSource(interp, "RAW", t.data, t.target, RawSignature(format), use);
}

// quill::raw::info fileName | -data data ?formatOptions?
int InfoCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    if (CommandTargetOf(interp, objc, objv, "fileName | -data data ?formatOptions?", &t) != TCL_OK) {
        return TCL_ERROR;
    }
    // t.rest is the index of the first word after the target, so what follows it becomes the
    // options of a "raw" format. The reference taken next keeps the new object alive through the
    // parsing and the source's use of it.
    Tcl_Obj *format = FormatOf("raw", objc - t.rest, objv + t.rest);
    Tcl_IncrRefCount(format);
    const int result = WithRawSource(interp, t, format, [&](Source &src) {
        RawOptions options;
        RawHeader header;
        // The order matters: resolving the header needs the parsed options, and the geometry check
        // needs the resolved header. The first failure ends the chain.
        if (RawParseOptions(interp, format, &options) != TCL_OK ||
            !RawResolveHeader(interp, options, &src, &header) || !RawCheckGeometry(interp, header, &src)) {
            return TCL_ERROR;
        }
        // The offset is taken once the header is resolved, so it is the position the source has
        // reached by then.
        Tcl_SetObjResult(interp, RawHeaderDict(header, src.Offset()));
        return TCL_OK;
    });
    // The returns above leave only the lambda, so this release is reached on failure as well as on
    // success.
    Tcl_DecrRefCount(format);
    return result;
}

// The words of samples and statistics after the target: -from x1 y1 ?x2
// y2? (samples only) among the format options, which make the format.
struct RegionWords {
    bool from;
    ReadRequest request;
    // Set only when RegionWordsOf succeeds; it then carries one reference, which the command must
    // release.
    Tcl_Obj *format;
};

// Sorts the words in one pass: -from with its numbers goes into the request, everything else into
// a list that becomes the format. On TCL_OK the caller owns a reference to out->format; on
// TCL_ERROR there is nothing to release, which is why the commands return at once. With
// fromAllowed false, -from is kept as an ordinary option word.
int RegionWordsOf(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], bool fromAllowed, RegionWords *out)
{
    out->from = false;
    // Without -from the request stays at this value, a width and height of -1, which stands for
    // the whole image.
    out->request = RegionRequest(0, 0, -1, -1);
    Tcl_Obj *options = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(options);
    for (int k = 0; k < objc; k++) {
        if (fromAllowed && std::strcmp(Tcl_GetString(objv[k]), "-from") == 0) {
            // Two or four numbers, as Tk's -from takes them.
            int count = 0;
            // Counts the integers that follow, four at most. The null interpreter keeps the word
            // that ends the run from leaving an error message: in "-from 10 20 -nchan 1" the count
            // stops at 2 on "-nchan".
            while (count < 4 && k + 1 + count < objc) {
                int v;
                if (Tcl_GetIntFromObj(nullptr, objv[k + 1 + count], &v) != TCL_OK) {
                    break;
                }
                count++;
            }
            // Three numbers count as two, and the third is left for the option words. With none or
            // one the count stays as it is and fails below.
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
            // Skips the numbers just used, and the loop's own k++ steps past the last. With -from
            // at k = 0 and four numbers, k becomes 4 and the next word looked at is 5.
            k += count;
            continue;
        }
        Tcl_ListObjAppendElement(nullptr, options, objv[k]);
    }
    Tcl_Size n = 0;
    Tcl_Obj **words = nullptr;
    // The words point into the list's own storage, so the list is released only after FormatOf has
    // used them.
    Tcl_ListObjGetElements(nullptr, options, &n, &words);
    out->format = FormatOf("raw", static_cast<int>(n), words);
    Tcl_IncrRefCount(out->format);
    Tcl_DecrRefCount(options);
    return TCL_OK;
}

// quill::raw::samples fileName | -data data ?-from x1 y1 ?x2 y2?? ?formatOptions?
int SamplesCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    RegionWords w;
    // RegionWordsOf depends on the t.rest that CommandTargetOf fills in, so it must be second.
    if (CommandTargetOf(interp, objc, objv, "fileName | -data data ?-from x1 y1 ?x2 y2?? ?formatOptions?", &t) !=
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
        // -from is in the coordinates of the image as read.
        return ResolveFrom(interp, "RAW", Subsampled(header.width, options.subsample),
                           Subsampled(header.height, options.subsample), &w.request);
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
            // The sink has no array for an empty region. An empty byte array keeps the "data" key
            // present, which SamplesDictOf insists on.
            PutKey(dict, "data", data != nullptr ? data : Tcl_NewByteArrayObj(nullptr, 0));
            Tcl_SetObjResult(interp, dict);
            return TCL_OK;
        });
    }
    Tcl_DecrRefCount(w.format);
    return result;
}

// quill::raw::statistics fileName | -data data ?formatOptions?
int StatisticsCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    RegionWords w;
    // No region is accepted here, so the request stays at the whole image and no earlier pass over
    // the header is needed.
    if (CommandTargetOf(interp, objc, objv, "fileName | -data data ?formatOptions?", &t) != TCL_OK ||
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

// A samples dictionary as quill::raw::samples gives it, checked: its size,
// channels, pixel type and the bytes those take.
struct SamplesDict {
    RawHeader header;
    // Points into the dictionary's data value without holding a reference, so the dictionary must
    // outlive this struct.
    const unsigned char *bytes;
    Tcl_Size length;
};

// Goes from the keys to the numbers, the pixel type, the geometry and last the data's length, so
// each check can rely on those before it. The result is complete only on TCL_OK.
int SamplesDictOf(Tcl_Interp *interp, Tcl_Obj *dict, SamplesDict *out)
{
    auto get = [&](const char *key, Tcl_Obj **value) {
        if (Tcl_DictObjGet(interp, dict, Tcl_NewStringObj(key, -1), value) != TCL_OK) {
            return FormatError(interp, "RAW", "OPTION");
        }
        // A missing key is not an error to Tcl_DictObjGet: it returns TCL_OK with a null value, so
        // it needs its own test.
        if (*value == nullptr) {
            return Fail(interp, "RAW", "OPTION", "RAW handler: the samples have no \"%s\"\n", key);
        }
        return TCL_OK;
    };
    Tcl_Obj *width, *height, *nchan, *type, *data;
    if (get("width", &width) != TCL_OK || get("height", &height) != TCL_OK || get("nchan", &nchan) != TCL_OK ||
        get("pixeltype", &type) != TCL_OK || get("data", &data) != TCL_OK) {
        return TCL_ERROR;
    }
    // The defaults fill the header fields that the dictionary does not carry.
    RawHeader h = RawDefaultHeader();
    if (IntOption(interp, "width", width, 0, &h.width) != TCL_OK ||
        IntOption(interp, "height", height, 0, &h.height) != TCL_OK ||
        IntOption(interp, "nchan", nchan, 0, &h.numChan) != TCL_OK) {
        return FormatError(interp, "RAW", "OPTION");
    }
    if (!RawPixelTypeOf(Tcl_GetString(type), &h.pixelType)) {
        return Fail(interp, "RAW", "OPTION", "RAW handler: invalid pixel type \"%s\" of the samples\n",
                    QuoteBytes(Tcl_GetString(type), static_cast<int>(std::strlen(Tcl_GetString(type)))).text);
    }
    // There is no source to measure against, so null is passed; the data's length is compared
    // separately below.
    if (!RawCheckGeometry(interp, h, nullptr)) {
        return TCL_ERROR;
    }
    if (!DataHoldsBytes(data)) {
        return NotBytesError(interp, "RAW");
    }
    out->bytes = Tcl_GetByteArrayFromObj(data, &out->length);
    // The length must match exactly: a 4 x 2 image of 3 byte channels takes 24 bytes, and 23 or 25
    // are refused.
    if (Tcl_WideInt(out->length) != RawSampleBytes(h)) {
        return Fail(interp, "RAW", "SIZE",
                    "RAW handler: the samples' data is %lld bytes, where a %d x %d image of %d %s a pixel takes %lld\n",
                    static_cast<long long>(out->length), h.width, h.height, h.numChan, RawPixelTypeName(h.pixelType),
                    static_cast<long long>(RawSampleBytes(h)));
    }
    // WriteSamples sends the rows in the order they are held, so the header must name that order.
    h.scanOrder = SCAN_TOP_DOWN;
    out->header = h;
    return TCL_OK;
}

// The header and the samples into a stream, a megabyte at a time.
bool WriteSamples(StreamHandle *handle, const SamplesDict &s)
{
    if (!RawWriteHeader(handle, &s.header)) {
        return false;
    }
    constexpr Tcl_Size kPiece = 1 << 20;
    for (Tcl_Size at = 0; at < s.length; at += kPiece) {
        // The last piece is what remains: 2500000 bytes go out as 1048576, 1048576 and 402848.
        // Each piece fits the int count, whatever the total length.
        const int n = static_cast<int>(s.length - at < kPiece ? s.length - at : kPiece);
        if (BaseWriteBytes(handle, s.bytes + at, n) != n) {
            return false;
        }
    }
    return true;
}

// quill::raw::write fileName samples | -data samples
int WriteCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    // The count is tested first, so objv[1] is not touched when it may be absent.
    const bool data = objc == 3 && std::strcmp(Tcl_GetString(objv[1]), "-data") == 0;
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "fileName samples | -data samples");
        return TCL_ERROR;
    }
    SamplesDict s;
    // The samples are checked before any file is opened, so a bad dictionary does not reach the
    // target.
    if (SamplesDictOf(interp, objv[2], &s) != TCL_OK) {
        return TCL_ERROR;
    }
    if (data) {
        // The bytes themselves, as the format reads them from -data.
        char header[kRawHeaderTextBytes];
        const int length = RawHeaderText(s.header, header);
        Tcl_Obj *bytes = Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(header), length);
        // Growing the array may move it, so the place for the samples is worked out from the
        // returned pointer, just past the header text. The object is new and unshared, so it may
        // be changed in place.
        unsigned char *at = Tcl_SetByteArrayLength(bytes, length + s.length) + length;
        std::memcpy(at, s.bytes, size_t(s.length));
        Tcl_SetObjResult(interp, bytes);
        return TCL_OK;
    }
    // Comes after the -data branch, so a safe interpreter can still get the bytes as a result;
    // only writing a file is refused.
    if (Tcl_IsSafe(interp)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("can't write a file in a safe interpreter", -1));
        return FormatError(interp, "RAW", "SAFE");
    }
    const char *fileName = Tcl_GetString(objv[1]);
    FileReplacement file;
    StreamHandle handle;
    if (!file.OpenStream(interp, fileName, &handle)) {
        return TCL_ERROR;
    }
    if (!WriteSamples(&handle, s)) {
        // The error number is read straight after the failed write, before another call can change
        // it.
        return WriteError(interp, "RAW", fileName, Tcl_GetErrno());
    }
    // Reached only when the header and all samples were written; its result is the command's.
    return file.Finish(interp, "RAW", fileName);
}

}  // namespace

int RawCreateCommands(Tcl_Interp *interp)
{
    static constexpr CommandEntry kCommands[] = {{"::quill::raw::info", InfoCommand},
                                            {"::quill::raw::samples", SamplesCommand},
                                            {"::quill::raw::statistics", StatisticsCommand},
                                            {"::quill::raw::write", WriteCommand},
                                            {"::quill::raw::options", OptionsCommand}};
    // The count comes from the table, so a new command needs only a row there.
    return CreateCommands(interp, kCommands, static_cast<int>(std::size(kCommands)));
}
