// The command quill::dted::mosaic: adjacent tiles read into one photo, each
// placed by its own origin on the posts' common lattice, as if they were one
// tile: one automatic range, the shade across the seams, -subsample and
// -checksum over them all.
#include "dtedconvert.h"
#include "dtedtile.h"

#include "../frame/commands.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A tile of the mosaic: its file and its header's fields.
struct MosaicTile {
    Tcl_Obj *file;
    DtedInfo info;
    int ewTenths, nsTenths;
    // Its south-west post on the mosaic's lattice: columns east and rows
    // north of the first tile's south-west post.
    Tcl_WideInt column, row;
};

// A failure about one tile: its message, after the name of its file.
int TileFailure(Tcl_Interp *interp, Tcl_Obj *file)
{
    std::string message = Tcl_GetStringResult(interp);
    const std::string prefix = "DTED handler: ";
    if (message.compare(0, prefix.size(), prefix) == 0) {
        message.erase(0, prefix.size());
    }
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_ResetResult(interp);
    AppendText(interp, "DTED handler: tile \"", Tcl_GetString(file), "\": ", message.c_str());
    Tcl_SetReturnOptions(interp, options);
    Tcl_DecrRefCount(options);
    return TCL_ERROR;
}

// The header of every tile; their lattice checked: one spacing, origins on
// one lattice of posts.
int ReadTiles(Tcl_Interp *interp, Tcl_Obj *files, std::vector<MosaicTile> *tiles)
{
    Tcl_Size count = 0;
    Tcl_Obj **names = nullptr;
    if (Tcl_ListObjGetElements(interp, files, &count, &names) != TCL_OK) {
        return FormatError(interp, "DTED", "OPTION");
    }
    if (count == 0) {
        return Fail(interp, "DTED", "OPTION", "DTED handler: a mosaic takes one tile or more\n");
    }
    for (Tcl_Size k = 0; k < count; k++) {
        MosaicTile t = {};
        t.file = names[k];
        DtedHeaderBlock block;
        Tcl_Channel chan = OpenForCommand(interp, "DTED", names[k]);
        if (chan == nullptr) {
            return TCL_ERROR;
        }
        const bool read = WithChannelSource(chan, Tcl_GetString(names[k]), [&](Source &src) {
            return DtedReadHeaderBlock(interp, &src, &block) && DtedParseInfo(interp, block, &t.info) &&
                   DtedIntervalField(block, DTED_EW_INTERVAL, &t.ewTenths) &&
                   DtedIntervalField(block, DTED_NS_INTERVAL, &t.nsTenths);
        });
        Tcl_Close(nullptr, chan);
        if (!read) {
            return TileFailure(interp, names[k]);
        }
        if (!tiles->empty()) {
            const MosaicTile &first = tiles->front();
            if (t.ewTenths != first.ewTenths || t.nsTenths != first.nsTenths) {
                return Fail(interp, "DTED", "MOSAIC",
                            "DTED handler: the tiles \"%s\" and \"%s\" differ in spacing: %g\" x %g\" and %g\" x %g\"\n",
                            Tcl_GetString(first.file), Tcl_GetString(names[k]), first.info.lonInterval,
                            first.info.latInterval, t.info.lonInterval, t.info.latInterval);
            }
        }
        tiles->push_back(t);
    }
    // Each origin on the first tile's lattice, in whole posts.
    const MosaicTile &first = tiles->front();
    const double dx = first.info.lonInterval / 3600.0, dy = first.info.latInterval / 3600.0;
    for (MosaicTile &t : *tiles) {
        const double cx = (t.info.longitude - first.info.longitude) / dx;
        const double cy = (t.info.latitude - first.info.latitude) / dy;
        if (std::fabs(cx - std::round(cx)) > 1e-6 || std::fabs(cy - std::round(cy)) > 1e-6) {
            return Fail(interp, "DTED", "MOSAIC",
                        "DTED handler: the tiles \"%s\" and \"%s\" lie on different lattices of posts\n",
                        Tcl_GetString(first.file), Tcl_GetString(t.file));
        }
        t.column = static_cast<Tcl_WideInt>(std::llround(cx));
        t.row = static_cast<Tcl_WideInt>(std::llround(cy));
    }
    return TCL_OK;
}

// The posts of the mosaic on the lattice: columns [west, east], rows
// [south, north], whole posts east and north of the first tile's origin.
struct Lattice {
    Tcl_WideInt west, east, south, north;
};

int LatticeOf(Tcl_Interp *interp, const std::vector<MosaicTile> &tiles, Tcl_Obj *region, Lattice *out)
{
    const MosaicTile &first = tiles.front();
    Lattice l = {first.column, first.column + first.info.columns - 1, first.row, first.row + first.info.rows - 1};
    for (const MosaicTile &t : tiles) {
        l.west = std::min(l.west, t.column);
        l.east = std::max(l.east, t.column + t.info.columns - 1);
        l.south = std::min(l.south, t.row);
        l.north = std::max(l.north, t.row + t.info.rows - 1);
    }
    if (region != nullptr) {
        // The posts within the region, on the lattice; a small tolerance for
        // degrees written in decimal.
        Tcl_Size n = 0;
        Tcl_Obj **words = nullptr;
        double w, s, e, nn;
        if (Tcl_ListObjGetElements(nullptr, region, &n, &words) != TCL_OK || n != 4 ||
            Tcl_GetDoubleFromObj(nullptr, words[0], &w) != TCL_OK || Tcl_GetDoubleFromObj(nullptr, words[1], &s) != TCL_OK ||
            Tcl_GetDoubleFromObj(nullptr, words[2], &e) != TCL_OK || Tcl_GetDoubleFromObj(nullptr, words[3], &nn) != TCL_OK ||
            !(w < e) || !(s < nn) || !std::isfinite(w + s + e + nn)) {
            return Fail(interp, "DTED", "OPTION",
                        "DTED handler: -region takes {west south east north} in degrees, west below east and south "
                        "below north, not \"%s\"\n",
                        QuoteBytes(Tcl_GetString(region), static_cast<int>(std::strlen(Tcl_GetString(region)))).text);
        }
        const double dx = first.info.lonInterval / 3600.0, dy = first.info.latInterval / 3600.0;
        const double x0 = first.info.longitude, y0 = first.info.latitude;
        // Beyond any tile's lattice of reasonable size: refused as too large below.
        auto index = [](double v) { return std::fabs(v) < 1e15 ? v : std::copysign(1e15, v); };
        l.west = static_cast<Tcl_WideInt>(std::ceil(index((w - x0) / dx - 1e-9)));
        l.east = static_cast<Tcl_WideInt>(std::floor(index((e - x0) / dx + 1e-9)));
        l.south = static_cast<Tcl_WideInt>(std::ceil(index((s - y0) / dy - 1e-9)));
        l.north = static_cast<Tcl_WideInt>(std::floor(index((nn - y0) / dy + 1e-9)));
        if (l.east < l.west || l.north < l.south) {
            return Fail(interp, "DTED", "OPTION", "DTED handler: the region holds no post\n");
        }
    }
    *out = l;
    return TCL_OK;
}

// A tile's posts into the grid of a mosaic of every post (no subsample),
// north first, `width` x `height` posts from the lattice's north-west one:
// its records read a block of about a megabyte at a time (only those the
// mosaic takes where the source rereads; in order, all of them), each
// checked, the part of each block within the mosaic decoded and transposed
// into the grid's columns (DtedRecordsToPosts).
int PlaceTile(Tcl_Interp *interp, Source &src, const MosaicTile &t, Tcl_WideInt start, const Lattice &l,
              bool checksum, short *grid, Tcl_WideInt width, Tcl_WideInt height)
{
    const int tileRows = t.info.rows, tileColumns = t.info.columns;
    const Tcl_WideInt recordBytes = kDtedRecordOverhead + 2 * Tcl_WideInt(tileRows);
    // The records and posts the mosaic takes: columns l.west ... and rows
    // l.north ... of the lattice, the posts south first in a record.
    const Tcl_WideInt westmost = l.west - t.column;
    const int first = static_cast<int>(std::max<Tcl_WideInt>(0, westmost));
    const int end = static_cast<int>(std::min<Tcl_WideInt>(tileColumns, westmost + width));
    const int jHigh = static_cast<int>(std::min<Tcl_WideInt>(tileRows - 1, l.north - t.row));
    const int jLow = static_cast<int>(std::max<Tcl_WideInt>(0, l.north - t.row - height + 1));
    const int blockRecords = DtedRecordsIn(kDtedBlockBytes, recordBytes, tileColumns);
    TclBuffer block;
    if (!block.Allocate(blockRecords * recordBytes)) {
        return Fail(interp, "DTED", "MEMORY", "DTED handler: not enough memory to read the data records\n");
    }
    unsigned char *bytes = block.As<unsigned char>();
    const bool again = src.Rereads();
    const bool swap = HostIsLittleEndian(), avx2 = HostHasAvx2();
    for (int c0 = again ? first : 0; c0 < (again ? end : tileColumns); c0 += blockRecords) {
        const int n = std::min(blockRecords, (again ? end : tileColumns) - c0);
        const int want = static_cast<int>(n * recordBytes);
        const int got = again ? src.ReadAt(start + c0 * recordBytes, bytes, want) : src.Read(bytes, want);
        if (got != want) {
            return ShortReadError(interp, "DTED", src, "DTED handler: the data ends inside column %d of %d\n",
                                  c0 + static_cast<int>(got / recordBytes) + 1, tileColumns);
        }
        DtedRecordFault fault;
        if (!DtedCheckRecords(bytes, n, tileRows, c0, checksum, &fault)) {
            return DtedAppendRecordFault(interp, fault, tileColumns);
        }
        const int b0 = std::max(c0, first), b1 = std::min(c0 + n, end);
        if (b0 < b1 && jLow <= jHigh) {
            const Tcl_WideInt top = l.north - t.row - jHigh, column = t.column + b0 - l.west;
            DtedRecordsToPosts(bytes + (b0 - c0) * recordBytes, b1 - b0, tileRows, jLow, jHigh, swap,
                               grid + top * width + column, static_cast<ptrdiff_t>(width), avx2);
        }
    }
    return TCL_OK;
}

// quill::dted::mosaic imageName files ?-region {west south east north}? ?formatOptions?
int MosaicCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "imageName files ?-region {west south east north}? ?formatOptions?");
        return TCL_ERROR;
    }
    Tk_PhotoHandle photo = Tk_FindPhoto(interp, Tcl_GetString(objv[1]));
    if (photo == nullptr) {
        return Fail(interp, "DTED", "OPTION", "DTED handler: \"%s\" is no photo image\n",
                    QuoteBytes(Tcl_GetString(objv[1]), static_cast<int>(std::strlen(Tcl_GetString(objv[1])))).text);
    }
    // -region among the format options.
    Tcl_Obj *region = nullptr;
    Tcl_Obj *words = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(words);
    for (int k = 3; k < objc; k++) {
        if (std::strcmp(Tcl_GetString(objv[k]), "-region") == 0 && k + 1 < objc) {
            region = objv[++k];
        } else {
            Tcl_ListObjAppendElement(nullptr, words, objv[k]);
        }
    }
    Tcl_Size n = 0;
    Tcl_Obj **list = nullptr;
    Tcl_ListObjGetElements(nullptr, words, &n, &list);
    Tcl_Obj *format = FormatOf("dted", static_cast<int>(n), list);
    Tcl_IncrRefCount(format);
    Tcl_DecrRefCount(words);
    HeldOutput held;
    const int result = DtedMosaic(interp, photo, objv[2], region, format);
    Tcl_DecrRefCount(format);
    return result;
}

}  // namespace

int DtedMosaic(Tcl_Interp *interp, Tk_PhotoHandle photo, Tcl_Obj *files, Tcl_Obj *region, Tcl_Obj *format)
{
    DtedOptions options;
    if (DtedParseOptions(interp, format, &options) != TCL_OK) {
        return TCL_ERROR;
    }
    // As a read of one tile refuses it.
    if (options.nchan != 1) {
        return Fail(interp, "DTED", "SIZE", "DTED handler: invalid channel count %d: should be 1\n", options.nchan);
    }
    std::vector<MosaicTile> tiles;
    Lattice l = {};
    if (ReadTiles(interp, files, &tiles) != TCL_OK || LatticeOf(interp, tiles, region, &l) != TCL_OK) {
        return TCL_ERROR;
    }
    const int step = options.subsample;
    const Tcl_WideInt columns = l.east - l.west + 1, rows = l.north - l.south + 1;
    const Tcl_WideInt width = (columns + step - 1) / step, height = (rows + step - 1) / step;
    if (!PhotoSizeFits(width, height)) {
        return Fail(interp, "DTED", "SIZE", "DTED handler: image size %lld x %lld is too large\n",
                    static_cast<long long>(width), static_cast<long long>(height));
    }
    ColourChoice colours;
    GammaTable table;
    const GammaTable *gammaTable = nullptr;
    if (PrepareColours(interp, "DTED", options.colors, options.colorMode, &colours) != TCL_OK ||
        PrepareGamma(interp, "DTED", options.gamma, !colours.tabled, options.verbose, &table, &gammaTable) != TCL_OK) {
        return TCL_ERROR;
    }
    // The posts taken, north first, voids where no tile lies.
    TclBuffer gridBuffer;
    if (!gridBuffer.Allocate(width * height * 2)) {
        return Fail(interp, "DTED", "MEMORY", "DTED handler: not enough memory for the %lld x %lld elevation grid\n",
                    static_cast<long long>(width), static_cast<long long>(height));
    }
    short *grid = gridBuffer.As<short>();
    std::fill(grid, grid + width * height, static_cast<short>(-32767));
    // Each tile in turn, the later ones over the posts they share with the
    // earlier, as gdalbuildvrt places them.
    const bool swap = HostIsLittleEndian();
    for (const MosaicTile &t : tiles) {
        Tcl_Channel chan = OpenForCommand(interp, "DTED", t.file);
        if (chan == nullptr) {
            return TCL_ERROR;
        }
        const int code = WithChannelSource(chan, Tcl_GetString(t.file), [&](Source &src) {
            DtedHeaderBlock block;
            if (!DtedReadHeaderBlock(interp, &src, &block)) {
                return TCL_ERROR;
            }
            const Tcl_WideInt start = src.Offset();
            const int tileRows = t.info.rows;
            if (step == 1) {
                return PlaceTile(interp, src, t, start, l, options.checksum, grid, width, height);
            }
            const Tcl_WideInt recordBytes = kDtedRecordOverhead + 2 * Tcl_WideInt(tileRows);
            TclBuffer record;
            if (!record.Allocate(recordBytes)) {
                return Fail(interp, "DTED", "MEMORY", "DTED handler: not enough memory to read the data records\n");
            }
            unsigned char *bytes = record.As<unsigned char>();
            const auto *posts = reinterpret_cast<const unsigned short *>(bytes + 8);
            for (int c = 0; c < t.info.columns; c++) {
                const Tcl_WideInt mc = t.column + c - l.west;
                // Only the records the mosaic takes are read where the
                // source rereads; in order, all of them.
                const bool taken = mc >= 0 && mc < columns && mc % step == 0;
                if (!taken && src.Rereads()) {
                    continue;
                }
                const int want = static_cast<int>(recordBytes);
                const int got = src.Rereads() ? src.ReadAt(start + c * recordBytes, bytes, want) : src.Read(bytes, want);
                if (got != want) {
                    return ShortReadError(interp, "DTED", src, "DTED handler: the data ends inside column %d of %d\n",
                                          c + 1, t.info.columns);
                }
                DtedRecordFault fault;
                if (!DtedCheckRecords(bytes, 1, tileRows, c, options.checksum, &fault)) {
                    return DtedAppendRecordFault(interp, fault, t.info.columns);
                }
                if (!taken) {
                    continue;
                }
                for (int j = 0; j < tileRows; j++) {
                    const Tcl_WideInt mr = l.north - (t.row + j);
                    if (mr >= 0 && mr < rows && mr % step == 0) {
                        grid[(mr / step) * width + mc / step] = DtedPost(posts[j], swap);
                    }
                }
            }
            return TCL_OK;
        });
        Tcl_Close(nullptr, chan);
        if (code != TCL_OK) {
            return TileFailure(interp, t.file);
        }
    }
    // One range over every post, voids aside.
    short min = 32767, max = -32768;
    for (Tcl_WideInt y = 0; y < height; y++) {
        DtedPostStats(grid + y * width, static_cast<int>(width), &min, &max, HostHasAvx2());
    }
    if (options.verbose) {
        DtedPrintStatistics(min, max);
    }
    // Where the posts taken lie: their spacing, the middle of their rows.
    const MosaicTile &first = tiles.front();
    const double dx = first.info.lonInterval / 3600.0, dy = first.info.latInterval / 3600.0;
    const double west = first.info.longitude + l.west * dx;
    const double north = first.info.latitude + l.north * dy;
    const double east = west + (width - 1) * step * dx;
    const double south = north - (height - 1) * step * dy;
    DtedGrid g = {grid, static_cast<int>(width), static_cast<int>(height), min, max, DtedSpacing{}};
    if (options.shade && !DtedSpacingBetween(interp, first.ewTenths, first.nsTenths, south, north, step, &g.spacing)) {
        return TCL_ERROR;
    }
    const Region all = {0, 0, static_cast<int>(width), static_cast<int>(height)};
    DtedGridMapper mapper;
    if (mapper.Prepare(interp, options, gammaTable, g, all, false, &colours) != TCL_OK) {
        return TCL_ERROR;
    }
    // The photo holds the mosaic alone.
    Tk_PhotoBlank(photo);
    PhotoSink sink(photo, 0, 0, all.cols);
    const SinkLayout layout = DtedGridMapper::Layout(all, false, &colours);
    const int band = ChunkUnits(layout.Pitch());
    if (sink.Begin(interp, "DTED", layout, band) != TCL_OK) {
        return TCL_ERROR;
    }
    for (int top = 0; top < all.rows; top += band) {
        const int n = all.rows - top < band ? all.rows - top : band;
        mapper.Fill(top, n, sink.Band(top, n));
        if (sink.Done(top, n) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    Tcl_Obj *dict = Tcl_NewDictObj();
    PutKey(dict, "west", Tcl_NewDoubleObj(west));
    PutKey(dict, "south", Tcl_NewDoubleObj(south));
    PutKey(dict, "east", Tcl_NewDoubleObj(east));
    PutKey(dict, "north", Tcl_NewDoubleObj(north));
    PutKey(dict, "lonInterval", Tcl_NewDoubleObj(first.info.lonInterval * step));
    PutKey(dict, "latInterval", Tcl_NewDoubleObj(first.info.latInterval * step));
    PutKey(dict, "columns", Tcl_NewWideIntObj(width));
    PutKey(dict, "rows", Tcl_NewWideIntObj(height));
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

int DtedCreateMosaicCommand(Tcl_Interp *interp)
{
    return Tcl_CreateObjCommand(interp, "::quill::dted::mosaic", MosaicCommand, nullptr, nullptr) != nullptr ? TCL_OK
                                                                                                               : TCL_ERROR;
}
