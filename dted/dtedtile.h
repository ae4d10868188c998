// What a DTED tile tells about itself besides its posts: the tape labels
// that may stand in front of its header block, the header fields as the
// info command and the photo's metadata give them, and the checks of its
// data records (their places and checksums). Internal to the DTED module,
// like dtedinternal.h.
#pragma once

#include "dtedinternal.h"

#include <cstdint>

// The volume label ("VOL") and the header label ("HDR") of a tile copied
// from tape: 80 bytes each, in that order, either one optional.
constexpr int kDtedLabelBytes = 80;

enum DtedBlockRead {
    DTED_BLOCK_OK,       // the whole header block, labels passed over
    DTED_BLOCK_FOREIGN,  // the stream does not start as a DTED tile
    DTED_BLOCK_CUT       // it starts as one and ends inside the header block
};

// Reads the header block (from its "UHL" on) into block, passing over the
// tape labels in front of it.
DtedBlockRead DtedReadLabelledBlock(Source *src, DtedHeaderBlock *block);

// Header fields of numbers, as every reader of the header parses them: each
// group of digits may be led by blanks, as lenient producers pad them.
// A UHL coordinate DDDMMSSH at `offset` in degrees, the second of
// `hemispheres` ("EW" or "NS") negative, at most maxDegrees from 0.
bool DtedCoordinateField(const DtedHeaderBlock &block, int offset, const char *hemispheres, int maxDegrees,
                         double *out);
// A spacing in tenths of seconds of arc (four characters), above 0.
bool DtedIntervalField(const DtedHeaderBlock &block, int offset, int *tenths);

// The header fields that have a meaning beyond their text, parsed.
struct DtedInfo {
    double longitude;    // of the south-west post, degrees, west negative
    double latitude;     // of the south-west post, degrees, south negative
    double lonInterval;  // seconds of arc between posts along a profile's neighbours
    double latInterval;  // seconds of arc between the posts of a profile
    int columns;         // as the read finds them
    int rows;
    int level;  // 0, 1 or 2
    bool hasVerticalAccuracy;
    int verticalAccuracy;  // metres
};

// Parses the header block; false with the message and the error code
// {QUILL DTED HEADER} when a field does not parse.
bool DtedParseInfo(Tcl_Interp *interp, const DtedHeaderBlock &block, DtedInfo *info);
// The dictionary of a parsed header block, a new object (reference count 0).
Tcl_Obj *DtedInfoDict(const DtedHeaderBlock &block, const DtedInfo &info);

// The key under which a read puts that dictionary into the photo's metadata.
constexpr const char *kDtedMetadataKey = "DTED";

// What the check of a data record found wrong.
enum DtedFaultKind {
    DTED_FAULT_SENTINEL,  // its first byte is not 0xAA
    DTED_FAULT_CHECKSUM,  // its checksum is not the sum of its bytes
    DTED_FAULT_COUNT      // its longitude count is not its place: misplaced data
};
struct DtedRecordFault {
    int column;  // index of the record at fault, -1 when none
    DtedFaultKind kind;
    uint32_t stored;    // the checksum, or the longitude count, the record holds
    uint32_t computed;  // the sum of its bytes, or its place (the column counted from 0)
};

// Checks `count` whole records of `rows` posts held one after another, the
// first being column `first`: each one's longitude count, which must be its
// column counted from 0, and with `checksum` first its sentinel and its
// checksum; false with the first faulty record.
bool DtedCheckRecords(const unsigned char *records, int count, int rows, int first, bool checksum,
                      DtedRecordFault *fault);
// Appends the message of a fault in a tile of `columns` columns and sets
// the error code, {QUILL DTED CHECKSUM} or {QUILL DTED RECORD} for a
// misplaced record; returns TCL_ERROR.
int DtedAppendRecordFault(Tcl_Interp *interp, const DtedRecordFault &fault, int columns);

// The format's option names, as a list; a new object.
Tcl_Obj *DtedOptionNames();
// Creates the module's commands quill::dted::info, samples, elevation,
// statistics, options and mosaic in an interpreter.
int DtedCreateCommands(Tcl_Interp *interp);
// Reads the tiles `files` into the photo as one mosaic, over their posts or
// those within `region` ({west south east north}, or null), with the read's
// `format`; the mosaic's place and size as the interpreter result.
int DtedMosaic(Tcl_Interp *interp, Tk_PhotoHandle photo, Tcl_Obj *files, Tcl_Obj *region, Tcl_Obj *format);
int DtedCreateMosaicCommand(Tcl_Interp *interp);
