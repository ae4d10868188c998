// The DTED photo format: gridded terrain elevations (Digital Terrain Elevation
// Data) shown as one grey channel, north at the top. Reading only: the format
// has no write procedures.
#pragma once

#include "../frame/photoformat.h"

// The User Header Label, Data Set Identification and Accuracy Description
// records in front of the data records.
constexpr int kDtedHeaderBytes = 3428;
// Per data record besides its elevations: sentinel and block count (4),
// longitude count (2), latitude count (2) and checksum (4).
constexpr int kDtedRecordOverhead = 12;
// Elevations below this are void and take no part in the statistics.
constexpr int VOID_THRESHOLD = -32000;

struct DtedOptions {
    int nchan;
    short min;
    short max;
    float gamma;
    bool nomap;
    bool verbose;
};

// The header block as read; the fields used are ASCII at fixed offsets.
struct DtedHeaderBlock {
    char bytes[kDtedHeaderBytes];
};

enum DtedField {
    DTED_LONGITUDE = 4,     // 8 wide
    DTED_LATITUDE = 12,     // 8
    DTED_EW_INTERVAL = 20,  // 4
    DTED_NS_INTERVAL = 24,  // 4
    DTED_ACCURACY = 28,     // 4
    DTED_SECURITY = 32,     // 3
    DTED_LEVEL = 139,       // 5
    DTED_ROWS = 361,        // 4
    DTED_COLUMNS = 365,     // 4
    DTED_COVERAGE = 369     // 2
};

// The image size a header block claims. A field that holds no number leaves
// its flag false (and its value 0).
struct DtedGeometry {
    int rows;
    int columns;
    bool rowsRead;
    bool columnsRead;
};

enum DtedGeometryCheck {
    DTED_GEOMETRY_OK,
    DTED_GEOMETRY_INVALID,  // no usable size or channel count
    DTED_GEOMETRY_SHORT     // the source is known to end inside the data records
};

int DtedParseOptions(Tcl_Interp *interp, Tcl_Obj *format, DtedOptions *options);

// The number at a header offset, converted as sscanf's "%4d" converts it.
bool DtedHeaderNumber(const DtedHeaderBlock &block, int offset, int *out);
DtedGeometry DtedHeaderGeometry(const DtedHeaderBlock &block);
// Whether the claimed grid can be read with nchan channels from what the
// source may still deliver; an invalid one appends why when interp is given.
// A short source appends nothing: the loader tells where the data ends.
DtedGeometryCheck DtedCheckGeometry(Tcl_Interp *interp, const DtedHeaderBlock &block, int nchan,
                                    const Source *src);
// Reads the header block; false with why (and the error code) when the
// stream does not start with one.
bool DtedReadHeaderBlock(Tcl_Interp *interp, Source *src, DtedHeaderBlock *block);
int DtedCommonMatch(DtedHeaderBlock *blockOut, Tcl_Interp *interp, Tcl_Obj *format, Source *src, int *widthPtr,
                    int *heightPtr);

// How DTED data objects are told from base64 text.
DataSignature DtedSignature(Tcl_Obj *format);

// Reads data record i into scratch (rows values) and stores its elevations
// as grid column i, in host order; with a null grid it only reads.
bool DtedReadColumn(unsigned short *scratch, int rows, Source *src, short *grid, int columns, int i, bool swap);
// Loads all records into the row-major grid (nchan must be 1) with the void
// aware statistics in min[0] and max[0]; with a null grid it only reads the
// records, with the same messages when the data ends early. failedColumn,
// when given, gets the index of the record the data ends in, or -1 when no
// record was at fault.
bool DtedLoadElevations(int columns, short *grid, Source *src, int rows, int nchan, bool swap, bool verbose,
                        short *min, short *max, int *failedColumn = nullptr);

// Stretches the grid in place onto -32768 ... 32767 between min and max.
void DtedNormalise(short *grid, int columns, int rows, int nchan, const short *min, const short *max);
void DtedRowToBytes(int count, const short *row, const GammaTable *table, unsigned char *out);

void DtedReport(const DtedHeaderBlock &block, const DtedOptions &options, const char *message);

int DtedCommonRead(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo,
                   int destX, int destY, int width, int height, int srcX, int srcY);

// The cores behind the format's Tk procedures (frame/photoformat.h). DTED is
// read only: no write procedures.
struct DtedCores {
    static constexpr bool kWrites = false;
    static constexpr auto Signature = DtedSignature;
    static constexpr auto Match = DtedCommonMatch;
    static constexpr auto Read = DtedCommonRead;
};

extern "C" {
DLLEXPORT int Quilldted_Init(Tcl_Interp *interp);
DLLEXPORT int Quilldted_SafeInit(Tcl_Interp *interp);
}
