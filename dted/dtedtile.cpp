// What a DTED tile tells about itself besides its posts: tape labels, the
// header fields parsed and as a dictionary, and the checks of its records.
#include "dtedtile.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

// A field that does not parse: the message quoting it as stored, the header
// error code; false.
bool Invalid(Tcl_Interp *interp, const DtedHeaderBlock &block, DtedField field)
{
    const DtedFieldInfo &f = DtedFieldOf(field);
    Fail(interp, "DTED", "HEADER", "DTED handler: invalid %s \"%s\"\n", f.name,
         QuoteBytes(block.bytes + field, f.width).text);
    return false;
}

// The `width` characters at `offset` as a decimal number: digits, led by
// blanks or not; false when anything else or no digit stands there.
bool Digits(const DtedHeaderBlock &block, int offset, int width, int *out)
{
    int value = 0, digits = 0;
    for (int k = 0; k < width; k++) {
        const char c = block.bytes[offset + k];
        if (c == ' ' && digits == 0) {
            continue;
        }
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        digits++;
    }
    *out = value;
    return digits > 0;
}

// A spacing in seconds of arc.
bool Interval(const DtedHeaderBlock &block, int offset, double *out)
{
    int tenths = 0;
    if (!DtedIntervalField(block, offset, &tenths)) {
        return false;
    }
    *out = tenths / 10.0;
    return true;
}

// The length of a text field: up to its width or its first NUL.
int TextLength(const DtedHeaderBlock &block, int offset, int width)
{
    const void *nul = std::memchr(block.bytes + offset, '\0', width);
    return nul != nullptr ? static_cast<int>(static_cast<const char *>(nul) - (block.bytes + offset)) : width;
}

// The UHL vertical accuracy: metres, blank-padded digits, or "NA" (padded
// with blanks or '$') or blanks where the producer does not state it.
bool VerticalAccuracy(const DtedHeaderBlock &block, bool *has, int *metres)
{
    const char *p = block.bytes + DTED_ACCURACY;
    int end = TextLength(block, DTED_ACCURACY, DtedFieldWidth(DTED_ACCURACY));
    while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == '$')) {
        end--;
    }
    int start = 0;
    while (start < end && p[start] == ' ') {
        start++;
    }
    if (start == end || (end - start == 2 && p[start] == 'N' && p[start + 1] == 'A')) {
        *has = false;
        *metres = 0;
        return true;
    }
    int value = 0;
    for (int k = start; k < end; k++) {
        if (p[k] < '0' || p[k] > '9') {
            return false;
        }
        value = value * 10 + (p[k] - '0');
    }
    *has = true;
    *metres = value;
    return true;
}

// A text field as a Tcl string: its bytes up to its width or a NUL, each
// byte one character (ISO 8859-1).
Tcl_Obj *TextObj(const DtedHeaderBlock &block, int offset, int width)
{
    const int length = TextLength(block, offset, width);
    std::string utf;
    for (int k = 0; k < length; k++) {
        const unsigned char b = static_cast<unsigned char>(block.bytes[offset + k]);
        if (b < 0x80) {
            utf += static_cast<char>(b);
        } else {
            utf += static_cast<char>(0xc0 | (b >> 6));
            utf += static_cast<char>(0x80 | (b & 0x3f));
        }
    }
    return Tcl_NewStringObj(utf.data(), static_cast<int>(utf.size()));
}

// Text fields of the header records: key, offset from the "UHL", width.
struct TextField {
    const char *key;
    int offset;
    int width;
};

// Before the vertical accuracy: the UHL's own security code and reference.
constexpr TextField kUhlFields[] = {
    {"security", DTED_SECURITY, DtedFieldWidth(DTED_SECURITY)},
    {"reference", 35, 12},
};

// After it, in the order of the records: the data set identification
// (DSI, from offset 80) and the accuracy description (ACC, from 728).
constexpr TextField kOtherFields[] = {
    {"securityDSI", 83, 1},
    {"referenceDSI", 144, 15},
    {"dataEdition", 167, 2},
    {"matchMergeVersion", 169, 1},
    {"maintenanceDate", 170, 4},
    {"matchMergeDate", 174, 4},
    {"maintenanceDescription", 178, 4},
    {"producer", 182, 8},
    {"verticalDatum", 221, 3},
    {"horizontalDatum", 224, 5},
    {"digitizingSystem", 229, 10},
    {"compilationDate", 239, 4},
    {"partialCellIndicator", DTED_COVERAGE, DtedFieldWidth(DTED_COVERAGE)},
    {"horizontalAccuracy", 731, 4},
    {"verticalAccuracyACC", 735, 4},
    {"relHorizontalAccuracy", 739, 4},
    {"relVerticalAccuracy", 743, 4},
};

// The post `posts` - 1 intervals from an origin, in degrees: the origin is
// whole seconds and the interval whole tenths of a second, so the edge is a
// whole number of tenths, divided once into the nearest double (46.0875, not
// the 46.087500000000006 of adding the parts).
double FarEdge(double origin, int posts, double intervalSeconds)
{
    const double tenths = std::round(origin * 36000.0) + (posts - 1) * std::round(intervalSeconds * 10.0);
    return tenths / 36000.0;
}

void Put(Tcl_Obj *dict, const char *key, Tcl_Obj *value)
{
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Fields of numbers

bool DtedCoordinateField(const DtedHeaderBlock &block, int offset, const char *hemispheres, int maxDegrees,
                         double *out)
{
    int degrees = 0, minutes = 0, seconds = 0;
    if (!Digits(block, offset, 3, &degrees) || !Digits(block, offset + 3, 2, &minutes) ||
        !Digits(block, offset + 5, 2, &seconds) || minutes > 59 || seconds > 59) {
        return false;
    }
    const char h = block.bytes[offset + 7];
    if (h != hemispheres[0] && h != hemispheres[1]) {
        return false;
    }
    if ((degrees * 60 + minutes) * 60 + seconds > maxDegrees * 3600) {
        return false;
    }
    // Whole seconds divided once: the nearest double to the coordinate.
    const double value = ((degrees * 60 + minutes) * 60 + seconds) / 3600.0;
    *out = h == hemispheres[1] ? -value : value;
    return true;
}

bool DtedIntervalField(const DtedHeaderBlock &block, int offset, int *tenths)
{
    return Digits(block, offset, 4, tenths) && *tenths > 0;
}

// ---------------------------------------------------------------------------
// Tape labels

DtedBlockRead DtedReadLabelledBlock(Source *src, DtedHeaderBlock *block)
{
    *block = DtedHeaderBlock{};
    char *first = block->bytes;
    int got = src->Read(first, kDtedLabelBytes);
    // Each label takes the place of the record read before it.
    for (const char *label : {"VOL", "HDR"}) {
        if (got >= 3 && std::memcmp(first, label, 3) == 0) {
            if (got < kDtedLabelBytes) {
                return DTED_BLOCK_CUT;
            }
            got = src->Read(first, kDtedLabelBytes);
        }
    }
    if (got < 3 || std::memcmp(first, "UHL", 3) != 0) {
        return DTED_BLOCK_FOREIGN;
    }
    const int rest = kDtedHeaderBytes - kDtedLabelBytes;
    if (got < kDtedLabelBytes || src->Read(first + kDtedLabelBytes, rest) != rest) {
        return DTED_BLOCK_CUT;
    }
    return DTED_BLOCK_OK;
}

// ---------------------------------------------------------------------------
// Header fields

bool DtedParseInfo(Tcl_Interp *interp, const DtedHeaderBlock &block, DtedInfo *info)
{
    DtedInfo i = {};
    if (!DtedCoordinateField(block, DTED_LONGITUDE, "EW", 180, &i.longitude)) {
        return Invalid(interp, block, DTED_LONGITUDE);
    }
    if (!DtedCoordinateField(block, DTED_LATITUDE, "NS", 90, &i.latitude)) {
        return Invalid(interp, block, DTED_LATITUDE);
    }
    if (!Interval(block, DTED_EW_INTERVAL, &i.lonInterval)) {
        return Invalid(interp, block, DTED_EW_INTERVAL);
    }
    if (!Interval(block, DTED_NS_INTERVAL, &i.latInterval)) {
        return Invalid(interp, block, DTED_NS_INTERVAL);
    }
    if (!VerticalAccuracy(block, &i.hasVerticalAccuracy, &i.verticalAccuracy)) {
        return Invalid(interp, block, DTED_ACCURACY);
    }
    // "DTED" and the level's digit.
    if (std::memcmp(block.bytes + DTED_LEVEL, "DTED", 4) != 0 || block.bytes[DTED_LEVEL + 4] < '0' ||
        block.bytes[DTED_LEVEL + 4] > '2') {
        return Invalid(interp, block, DTED_LEVEL);
    }
    i.level = block.bytes[DTED_LEVEL + 4] - '0';
    // The size as the read takes it, with the read's messages.
    DtedGeometry g;
    if (DtedCheckGeometry(interp, block, 1, nullptr, &g) != DTED_GEOMETRY_OK) {
        return false;
    }
    i.columns = g.columns;
    i.rows = g.rows;
    *info = i;
    return true;
}

Tcl_Obj *DtedInfoDict(const DtedHeaderBlock &block, const DtedInfo &info)
{
    Tcl_Obj *dict = Tcl_NewDictObj();
    Put(dict, "longitude", Tcl_NewDoubleObj(info.longitude));
    Put(dict, "latitude", Tcl_NewDoubleObj(info.latitude));
    Put(dict, "lonInterval", Tcl_NewDoubleObj(info.lonInterval));
    Put(dict, "latInterval", Tcl_NewDoubleObj(info.latInterval));
    Put(dict, "columns", Tcl_NewIntObj(info.columns));
    Put(dict, "rows", Tcl_NewIntObj(info.rows));
    // The outermost posts: the origin is the south-west one.
    Put(dict, "west", Tcl_NewDoubleObj(info.longitude));
    Put(dict, "south", Tcl_NewDoubleObj(info.latitude));
    Put(dict, "east", Tcl_NewDoubleObj(FarEdge(info.longitude, info.columns, info.lonInterval)));
    Put(dict, "north", Tcl_NewDoubleObj(FarEdge(info.latitude, info.rows, info.latInterval)));
    Put(dict, "level", Tcl_NewIntObj(info.level));
    for (const TextField &f : kUhlFields) {
        Put(dict, f.key, TextObj(block, f.offset, f.width));
    }
    Put(dict, "verticalAccuracy",
        info.hasVerticalAccuracy ? Tcl_NewIntObj(info.verticalAccuracy) : Tcl_NewStringObj("", 0));
    for (const TextField &f : kOtherFields) {
        Put(dict, f.key, TextObj(block, f.offset, f.width));
    }
    return dict;
}

// ---------------------------------------------------------------------------
// Records

bool DtedCheckRecords(const unsigned char *records, int count, int rows, int first, bool checksum,
                      DtedRecordFault *fault)
{
    const ptrdiff_t recordBytes = kDtedRecordOverhead + 2 * ptrdiff_t(rows);
    const ptrdiff_t summed = recordBytes - 4;
    for (int b = 0; b < count; b++) {
        const unsigned char *r = records + b * recordBytes;
        if (checksum) {
            uint32_t sum = 0;
            for (ptrdiff_t k = 0; k < summed; k++) {
                sum += r[k];
            }
            const unsigned char *c = r + summed;
            const uint32_t stored =
                uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | uint32_t(c[3]);
            if (r[0] != 0xaa || sum != stored) {
                *fault = DtedRecordFault{first + b, r[0] != 0xaa ? DTED_FAULT_SENTINEL : DTED_FAULT_CHECKSUM,
                                         stored, sum};
                return false;
            }
        }
        // Big-endian, counted from 0 at the western edge.
        const uint32_t place = uint32_t(first + b);
        const uint32_t longitudeCount = uint32_t(r[4]) << 8 | r[5];
        if (longitudeCount != place) {
            *fault = DtedRecordFault{first + b, DTED_FAULT_COUNT, longitudeCount, place};
            return false;
        }
    }
    *fault = DtedRecordFault{-1, DTED_FAULT_COUNT, 0, 0};
    return true;
}

int DtedAppendRecordFault(Tcl_Interp *interp, const DtedRecordFault &fault, int columns)
{
    switch (fault.kind) {
    case DTED_FAULT_SENTINEL:
        return Fail(interp, "DTED", "CHECKSUM",
                    "DTED handler: the record of column %d of %d does not start with the sentinel 0xAA\n",
                    fault.column + 1, columns);
    case DTED_FAULT_CHECKSUM:
        return Fail(interp, "DTED", "CHECKSUM",
                    "DTED handler: checksum mismatch in column %d of %d: stored %lu, computed %lu\n",
                    fault.column + 1, columns, static_cast<unsigned long>(fault.stored),
                    static_cast<unsigned long>(fault.computed));
    case DTED_FAULT_COUNT:
        break;
    }
    return Fail(interp, "DTED", "RECORD",
                "DTED handler: misplaced data: the record of column %d of %d holds the longitude count %lu, "
                "not %lu\n",
                fault.column + 1, columns, static_cast<unsigned long>(fault.stored),
                static_cast<unsigned long>(fault.computed));
}
