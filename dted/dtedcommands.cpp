// The DTED module's commands: quill::dted::info (a tile's header as a
// dictionary), quill::dted::samples (a region's elevations as data),
// quill::dted::elevation (the elevation at places), quill::dted::statistics
// (what an automatic stretch takes) and quill::dted::options (the format's
// option names).
#include "dtedtile.h"

#include "../frame/commands.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr const char *kUsage = "fileName | -data data";

template <class Use>
int WithDtedSource(Tcl_Interp *interp, const CommandTarget &t, Use &&use)
{
    return WithCommandSource(interp, "DTED", t.data, t.target, DtedSignature(nullptr), use);
}

// The header block and its fields of the tile a source starts with.
int Describe(Tcl_Interp *interp, Source &src, DtedHeaderBlock *block, DtedInfo *info)
{
    return DtedReadHeaderBlock(interp, &src, block) && DtedParseInfo(interp, *block, info) ? TCL_OK : TCL_ERROR;
}

// quill::dted::info fileName | -data data
int InfoCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    if (CommandTargetOf(interp, objc, objv, kUsage, &t) != TCL_OK) {
        return TCL_ERROR;
    }
    if (t.rest != objc) {
        Tcl_WrongNumArgs(interp, 1, objv, kUsage);
        return TCL_ERROR;
    }
    return WithDtedSource(interp, t, [&](Source &src) {
        DtedHeaderBlock block;
        DtedInfo info;
        if (Describe(interp, src, &block, &info) != TCL_OK) {
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, DtedInfoDict(block, info));
        return TCL_OK;
    });
}

// The tile's elevations over a region, as the samples sink gives them, and
// the tile's header; the format options a read takes (-checksum).
int ReadElevations(Tcl_Interp *interp, const CommandTarget &t, Tcl_Obj *format, ReadRequest *request,
                   DtedHeaderBlock *block, DtedInfo *info, SampleSink *sink)
{
    DtedOptions options;
    if (DtedParseOptions(interp, format, &options) != TCL_OK) {
        return TCL_ERROR;
    }
    int result = WithDtedSource(interp, t, [&](Source &src) {
        if (Describe(interp, src, block, info) != TCL_OK) {
            return TCL_ERROR;
        }
        // -from is in the coordinates of the image as read.
        return ResolveFrom(interp, "DTED", Subsampled(info->columns, options.subsample),
                           Subsampled(info->rows, options.subsample), request);
    });
    if (result != TCL_OK) {
        return TCL_ERROR;
    }
    return WithDtedSource(interp, t, [&](Source &src) {
        return DtedCommonRead(interp, src, "InlineData", format, *request, *sink, nullptr);
    });
}

// The format options after a command's own: a -format value of "dted" and
// them, and -from x1 y1 ?x2 y2? taken out where `from` is given.
int FormatWords(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], ReadRequest *from, Tcl_Obj **format)
{
    Tcl_Obj *words = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(words);
    for (int k = 0; k < objc; k++) {
        if (from != nullptr && std::strcmp(Tcl_GetString(objv[k]), "-from") == 0) {
            int count = 0, v;
            while (count < 4 && k + 1 + count < objc && Tcl_GetIntFromObj(nullptr, objv[k + 1 + count], &v) == TCL_OK) {
                count++;
            }
            count = count == 3 ? 2 : count;
            if (count < 2) {
                Tcl_DecrRefCount(words);
                return Fail(interp, "DTED", "OPTION", "the -from option takes x1 y1 ?x2 y2?");
            }
            if (ParseFrom(interp, "DTED", objv + k + 1, count, from) != TCL_OK) {
                Tcl_DecrRefCount(words);
                return TCL_ERROR;
            }
            k += count;
            continue;
        }
        Tcl_ListObjAppendElement(nullptr, words, objv[k]);
    }
    Tcl_Size n = 0;
    Tcl_Obj **list = nullptr;
    Tcl_ListObjGetElements(nullptr, words, &n, &list);
    *format = FormatOf("dted", static_cast<int>(n), list);
    Tcl_IncrRefCount(*format);
    Tcl_DecrRefCount(words);
    return TCL_OK;
}

// quill::dted::samples fileName | -data data ?-from x1 y1 ?x2 y2?? ?-checksum 1?
int SamplesCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    ReadRequest request = RegionRequest(0, 0, -1, -1);
    Tcl_Obj *format = nullptr;
    if (CommandTargetOf(interp, objc, objv, "fileName | -data data ?-from x1 y1 ?x2 y2?? ?-checksum boolean?", &t) !=
            TCL_OK ||
        FormatWords(interp, objc - t.rest, objv + t.rest, &request, &format) != TCL_OK) {
        return TCL_ERROR;
    }
    DtedHeaderBlock block;
    DtedInfo info;
    SampleSink sink;
    int result = ReadElevations(interp, t, format, &request, &block, &info, &sink);
    Tcl_DecrRefCount(format);
    if (result != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj *dict = DtedInfoDict(block, info);
    PutKey(dict, "columns", Tcl_NewIntObj(request.width));
    PutKey(dict, "rows", Tcl_NewIntObj(request.height));
    Tcl_Obj *data = sink.Take();
    PutKey(dict, "data", data != nullptr ? data : Tcl_NewByteArrayObj(nullptr, 0));
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

// The elevation at a place of a tile whose posts are `posts` (north first,
// west to east): the nearest post as gdallocationinfo takes it (the pixel
// whose square holds the place, squares centred on the posts), or the
// bilinear blend of the four around it; NaN for a void.
struct Place {
    bool inside;
    double elevation;  // NaN for a void
};

Place ElevationAt(const DtedInfo &info, const short *posts, double lon, double lat, bool bilinear)
{
    const double dx = info.lonInterval / 3600.0, dy = info.latInterval / 3600.0;
    const double north = info.latitude + (info.rows - 1) * dy;
    auto post = [&](int column, int row) { return posts[ptrdiff_t(row) * info.columns + column]; };
    if (!bilinear) {
        // GDAL's pixel of a place: the inverse of a geotransform whose origin
        // is the north-west post's square's corner.
        const double x0 = info.longitude - 0.5 * dx, y0 = north + 0.5 * dy;
        const double px = std::floor(-x0 / dx + lon * (1.0 / dx));
        const double py = std::floor(y0 / dy + lat * (-1.0 / dy));
        if (!(px >= 0 && px < info.columns && py >= 0 && py < info.rows)) {
            return Place{false, 0.0};
        }
        const short v = post(static_cast<int>(px), static_cast<int>(py));
        return Place{true, v < VOID_THRESHOLD ? NAN : double(v)};
    }
    const double fx = (lon - info.longitude) / dx, fy = (north - lat) / dy;
    if (!(fx >= 0 && fx <= info.columns - 1 && fy >= 0 && fy <= info.rows - 1)) {
        return Place{false, 0.0};
    }
    // The square of posts around the place; on the last column or row, the
    // one before it.
    const int c0 = std::min(static_cast<int>(fx), std::max(info.columns - 2, 0));
    const int r0 = std::min(static_cast<int>(fy), std::max(info.rows - 2, 0));
    const int c1 = std::min(c0 + 1, info.columns - 1), r1 = std::min(r0 + 1, info.rows - 1);
    const double wx = fx - c0, wy = fy - r0;
    const short a = post(c0, r0), b = post(c1, r0), c = post(c0, r1), d = post(c1, r1);
    if (a < VOID_THRESHOLD || b < VOID_THRESHOLD || c < VOID_THRESHOLD || d < VOID_THRESHOLD) {
        return Place{true, NAN};
    }
    const double top = a + (b - a) * wx, bottom = c + (d - c) * wx;
    return Place{true, top + (bottom - top) * wy};
}

// quill::dted::elevation fileName | -data data points ?-interpolation nearest|bilinear?
int ElevationCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    const char *usage = "fileName | -data data points ?-interpolation nearest|bilinear?";
    if (CommandTargetOf(interp, objc, objv, usage, &t) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc - t.rest != 1 && objc - t.rest != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return TCL_ERROR;
    }
    bool bilinear = false;
    if (objc - t.rest == 3) {
        static constexpr const char *kOptions[] = {"-interpolation", nullptr};
        static constexpr const char *kModes[] = {"nearest", "bilinear", nullptr};
        int option = 0, mode = 0;
        if (Tcl_GetIndexFromObj(interp, objv[t.rest + 1], kOptions, "option", 0, &option) != TCL_OK ||
            Tcl_GetIndexFromObj(interp, objv[t.rest + 2], kModes, "interpolation", 0, &mode) != TCL_OK) {
            return FormatError(interp, "DTED", "OPTION");
        }
        bilinear = mode == 1;
    }
    Tcl_Size count = 0;
    Tcl_Obj **points = nullptr;
    if (Tcl_ListObjGetElements(interp, objv[t.rest], &count, &points) != TCL_OK) {
        return FormatError(interp, "DTED", "OPTION");
    }
    // The places first: a bad one fails before the tile is read.
    TclBuffer places;
    if (!places.Allocate(Tcl_WideInt(count) * 2 * Tcl_WideInt(sizeof(double)))) {
        return Fail(interp, "DTED", "MEMORY", "DTED handler: not enough memory for %lld points\n",
                    static_cast<long long>(count));
    }
    double *lonLat = places.As<double>();
    for (Tcl_Size k = 0; k < count; k++) {
        Tcl_Size n = 0;
        Tcl_Obj **pair = nullptr;
        if (Tcl_ListObjGetElements(nullptr, points[k], &n, &pair) != TCL_OK || n != 2 ||
            Tcl_GetDoubleFromObj(nullptr, pair[0], &lonLat[2 * k]) != TCL_OK ||
            Tcl_GetDoubleFromObj(nullptr, pair[1], &lonLat[2 * k + 1]) != TCL_OK) {
            return Fail(interp, "DTED", "OPTION", "DTED handler: a point is a list of longitude and latitude, not \"%s\"\n",
                        QuoteBytes(Tcl_GetString(points[k]), static_cast<int>(std::strlen(Tcl_GetString(points[k])))).text);
        }
    }
    Tcl_Obj *format = Tcl_NewStringObj("dted", -1);
    Tcl_IncrRefCount(format);
    ReadRequest request = RegionRequest(0, 0, -1, -1);
    DtedHeaderBlock block;
    DtedInfo info;
    SampleSink sink;
    const int result = ReadElevations(interp, t, format, &request, &block, &info, &sink);
    Tcl_DecrRefCount(format);
    if (result != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj *data = sink.Take();
    Tcl_IncrRefCount(data);
    Tcl_Size length = 0;
    const auto *posts = reinterpret_cast<const short *>(Tcl_GetByteArrayFromObj(data, &length));
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (Tcl_Size k = 0; k < count; k++) {
        const Place p = ElevationAt(info, posts, lonLat[2 * k], lonLat[2 * k + 1], bilinear);
        if (!p.inside) {
            Tcl_DecrRefCount(list);
            Tcl_DecrRefCount(data);
            return Fail(interp, "DTED", "POINT", "DTED handler: the point \"%s\" lies outside the tile\n",
                        QuoteBytes(Tcl_GetString(points[k]), static_cast<int>(std::strlen(Tcl_GetString(points[k])))).text);
        }
        // A void answers the empty string; a post as the whole number it is.
        Tcl_Obj *value = std::isnan(p.elevation)                        ? Tcl_NewObj()
                         : !bilinear || p.elevation == std::trunc(p.elevation) ? Tcl_NewIntObj(static_cast<int>(p.elevation))
                                                                                : Tcl_NewDoubleObj(p.elevation);
        Tcl_ListObjAppendElement(nullptr, list, value);
    }
    Tcl_DecrRefCount(data);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

// quill::dted::statistics fileName | -data data ?formatOptions?
int StatisticsCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    CommandTarget t;
    Tcl_Obj *format = nullptr;
    if (CommandTargetOf(interp, objc, objv, "fileName | -data data ?formatOptions?", &t) != TCL_OK ||
        FormatWords(interp, objc - t.rest, objv + t.rest, nullptr, &format) != TCL_OK) {
        return TCL_ERROR;
    }
    const int result = WithDtedSource(interp, t, [&](Source &src) {
        StatisticsSink sink;
        if (DtedCommonRead(interp, src, "InlineData", format, RegionRequest(0, 0, -1, -1), sink, nullptr) != TCL_OK) {
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, sink.Dict());
        return TCL_OK;
    });
    Tcl_DecrRefCount(format);
    return result;
}

// quill::dted::options
int OptionsCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, DtedOptionNames());
    return TCL_OK;
}

}  // namespace

int DtedCreateCommands(Tcl_Interp *interp)
{
    static constexpr CommandEntry kCommands[] = {{"::quill::dted::info", InfoCommand},
                                            {"::quill::dted::samples", SamplesCommand},
                                            {"::quill::dted::elevation", ElevationCommand},
                                            {"::quill::dted::statistics", StatisticsCommand},
                                            {"::quill::dted::options", OptionsCommand}};
    if (CreateCommands(interp, kCommands, static_cast<int>(std::size(kCommands))) != TCL_OK) {
        return TCL_ERROR;
    }
    return DtedCreateMosaicCommand(interp);
}
