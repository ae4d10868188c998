// What a DTED tile tells about itself: tape labels in front of the header,
// the parsed header and its dictionary, record checksums, and the read that
// gives the dictionary as metadata.
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "../../dted/dtedtile.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A label here is three letters padded with spaces to the full label length. The name must be
// exactly three characters: replace() swaps three bytes for the whole name, so a longer or shorter
// one would change the label's length and shift whatever follows it.
std::string Label(const char *name)
{
    std::string label(kDtedLabelBytes, ' ');
    label.replace(0, 3, name);
    return label;
}

// Four columns from west to east, each with its three posts from south to north, so a photo shows
// the last post of a column in its top row. The -32767 is the void value. Several tests below use
// this 4 by 3 tile and name its size and pixels outright, so a change here has to be carried into
// them.
const std::string kTile = kit::DtedTile({{0, 10, 20}, {30, 40, 50}, {60, 70, -32767}, {5, 6, 7}});

// ---------------------------------------------------------------------------
// Tape labels

TEST(DtedLabels, PassedOverInFrontOfTheHeader)
{
    struct Case {
        const char *what;
        std::string bytes;
        // OK means the header was found and read, CUT that the data ended inside a label or header
        // already recognised, FOREIGN that the bytes are not a DTED tile.
        DtedBlockRead read;
    };
    // Only the beginnings of this header are used, to end the data inside it.
    const std::string head = kit::DtedHeaderText("0002", "0003");
    // The labels may be missing, but those present must come as VOL, then HDR, each at most once.
    // Three bytes are what it takes to recognise a piece: "HDR" alone after a volume label is CUT,
    // while "UH" is FOREIGN. Labels with nothing behind them are FOREIGN too, since no header has
    // begun.
    const Case cases[] = {
        {"no labels", kTile, DTED_BLOCK_OK},
        {"volume and header labels", Label("VOL") + Label("HDR") + kTile, DTED_BLOCK_OK},
        {"a header label alone", Label("HDR") + kTile, DTED_BLOCK_OK},
        {"a volume label alone", Label("VOL") + kTile, DTED_BLOCK_OK},
        {"header label first", Label("HDR") + Label("VOL") + kTile, DTED_BLOCK_FOREIGN},
        {"two volume labels", Label("VOL") + Label("VOL") + kTile, DTED_BLOCK_FOREIGN},
        {"a label and no UHL", Label("VOL") + std::string(4000, 'x'), DTED_BLOCK_FOREIGN},
        {"lower-case labels", Label("vol") + kTile, DTED_BLOCK_FOREIGN},
        {"a label cut short", Label("VOL").substr(0, 79), DTED_BLOCK_CUT},
        {"the header label cut short", Label("VOL") + Label("HDR").substr(0, 3), DTED_BLOCK_CUT},
        {"labels, then the UHL cut short", Label("VOL") + Label("HDR") + head.substr(0, 50), DTED_BLOCK_CUT},
        {"labels, then the block cut short", Label("VOL") + Label("HDR") + head.substr(0, 3000), DTED_BLOCK_CUT},
        {"labels and nothing else", Label("VOL") + Label("HDR"), DTED_BLOCK_FOREIGN},
        {"empty", "", DTED_BLOCK_FOREIGN},
        {"two bytes", "UH", DTED_BLOCK_FOREIGN},
    };
    for (const Case &c : cases) {
        kit::Stream s(c.bytes);
        DtedHeaderBlock block;
        EXPECT_EQ(DtedReadLabelledBlock(&s.src, &block), c.read) << c.what;
        if (c.read == DTED_BLOCK_OK) {
            // The block holds the header alone, without the labels that were passed over.
            EXPECT_EQ(std::string(block.bytes, kDtedHeaderBytes), kTile.substr(0, kDtedHeaderBytes)) << c.what;
            // What follows is the first data record.
            EXPECT_EQ(s.Next(), 0xaa) << c.what;
        }
    }
}

TEST(DtedLabels, TheMatchAndTheReadSeeTheTileBehindThem)
{
    // The same tile bare, behind both labels and behind one: the size and pixels expected below
    // are the same for all three.
    for (const std::string &bytes : {kTile, Label("VOL") + Label("HDR") + kTile, Label("HDR") + kTile}) {
        kit::Stream s(bytes);
        kit::Obj format(kit::Text("dted -nomap 1"));
        // With -nomap 1 these small elevations come out as the grey values themselves, so the
        // pixels can be compared with the posts directly.
        int width = -1, height = -1;
        // The sizes start at -1, which no tile has, so the checks below show that the match really
        // set them.
        EXPECT_EQ(DtedCommonMatch(kit::Interp(), format, s.src, &width, &height), 1);
        EXPECT_EQ(width, 4);
        EXPECT_EQ(height, 3);
        // The read gets a stream of its own, because the match has already taken bytes from the
        // first.
        kit::Stream again(bytes);
        kit::FakePhoto photo;
        kit::ResetResult();
        ASSERT_EQ(kit::ReadPhoto<DtedCores>(again.src, "InlineData", format, photo.Handle(), 0, 0, 4, 3, 0, 0), TCL_OK)
            << kit::Result();
        // Rows from the top, so north first: the columns' last posts 20, 50, void and 7, then 10,
        // 40, 70, 6, then 0, 30, 60, 5. The void comes out as 0.
        EXPECT_EQ(photo.Reds(), (std::vector<int>{20, 50, 0, 7, 10, 40, 70, 6, 0, 30, 60, 5}));
    }
}

// ---------------------------------------------------------------------------
// Record checks

TEST(DtedChecksum, EveryByteOfARecordCounts)
{
    // Columns 10, 11 and 12 of a tile: each record holds its place.
    const std::vector<std::vector<int>> columns = {{1, 2, 3}, {-4, 500, -32767}, {32767, 0, 9}};
    std::string records;
    for (size_t i = 0; i < columns.size(); i++) {
        records += kit::DtedRecord(columns[i], int(i) + 10);
    }
    // Two bytes for each of the three posts on top of the fixed part: 12 + 6 = 18 bytes a record.
    const int recordBytes = kDtedRecordOverhead + 2 * 3;
    auto *bytes = reinterpret_cast<unsigned char *>(&records[0]);
    DtedRecordFault fault = {};
    // The arguments after the bytes are three records, three posts in each, and 10 as the column
    // of the first record. A column of -1 afterwards stands for no fault.
    ASSERT_TRUE(DtedCheckRecords(bytes, 3, 3, 10, true, &fault));
    EXPECT_EQ(fault.column, -1);
    // The sum of record 11 as stored: 0xAA, its longitude count 11, the
    // words 0x8004, 0x01F4 and 0xFFFF.
    const uint32_t sum = 0xaa + 11 + 0x80 + 4 + 1 + 0xf4 + 0xff + 0xff;
    for (int at = 0; at < recordBytes; at++) {
        std::string changed = records;
        // Flipping this one bit moves the byte by 64 up or down, so no change can leave the sum as
        // it was. Only the middle record is touched: record 10 must still pass, and the fault must
        // name 11.
        changed[recordBytes + at] = char(changed[recordBytes + at] ^ 0x40);
        auto *c = reinterpret_cast<unsigned char *>(&changed[0]);
        ASSERT_FALSE(DtedCheckRecords(c, 3, 3, 10, true, &fault)) << at;
        EXPECT_EQ(fault.column, 11) << at;
        // The sum is checked before the count: a changed count byte is a
        // damaged record.
        EXPECT_EQ(fault.kind, at == 0 ? DTED_FAULT_SENTINEL : DTED_FAULT_CHECKSUM) << at;
        // The last four bytes are the stored checksum. A change before them leaves the stored sum
        // right, and a change within them leaves the computed one right, so the untouched side can
        // be compared. The sentinel fault at byte 0 has to fill in the stored sum as well.
        if (at < recordBytes - 4) {
            EXPECT_EQ(fault.stored, sum) << at;
        } else {
            EXPECT_EQ(fault.computed, sum) << at;
        }
    }
    // A byte moved between two records keeps no sum.
    std::string swapped = records;
    // Byte 9 is the low byte of a record's first post: 1 in record 10 and 4 in record 11. The swap
    // raises one sum by 3 and lowers the other by 3, so the total over both is unchanged, yet each
    // record is wrong by itself. The first of them is reported.
    std::swap(swapped[9], swapped[recordBytes + 9]);
    ASSERT_FALSE(DtedCheckRecords(reinterpret_cast<unsigned char *>(&swapped[0]), 3, 3, 10, true, &fault));
    EXPECT_EQ(fault.column, 10);
}

TEST(DtedRecordPlace, EachRecordHoldsItsColumn)
{
    // Records whose checksums are right, numbered as given, checked as
    // columns 254 ... 257 (counts past one byte): whether they pass, and
    // the fault's column, the count stored and the one expected.
    struct Case {
        const char *what;
        std::vector<int> numbers;
        // The first record found out of place, or -1 when all four pass.
        int column;
        uint32_t stored;
    };
    // In the swapped case the record at column 255 holds 256, and checking stops there. In the
    // little-endian case 256, which is 0x0100, has its bytes reversed and reads as 0x0001, hence
    // the stored 1.
    const Case cases[] = {
        {"in place", {254, 255, 256, 257}, -1, 0},
        {"two swapped", {254, 256, 255, 257}, 255, 256},
        {"counted from 1", {255, 256, 257, 258}, 254, 255},
        {"all zero", {0, 0, 0, 0}, 254, 0},
        {"the last misplaced", {254, 255, 256, 1257}, 257, 1257},
        {"the count little-endian", {254, 255, 1, 257}, 256, 1},
    };
    for (const Case &c : cases) {
        std::string records;
        for (int n : c.numbers) {
            records += kit::DtedRecord({n, -n}, n);
        }
        // The place is checked whether or not checksums are asked for, and the outcome must be the
        // same both ways.
        for (bool checksum : {false, true}) {
            DtedRecordFault fault = {};
            const bool ok =
                DtedCheckRecords(reinterpret_cast<unsigned char *>(&records[0]), 4, 2, 254, checksum, &fault);
            EXPECT_EQ(ok, c.column < 0) << c.what;
            EXPECT_EQ(fault.column, c.column) << c.what;
            if (c.column >= 0) {
                EXPECT_EQ(fault.kind, DTED_FAULT_COUNT) << c.what;
                EXPECT_EQ(fault.stored, c.stored) << c.what;
                // For a misplaced record the fault's computed field carries the count that was
                // expected, which is the column itself.
                EXPECT_EQ(fault.computed, uint32_t(c.column)) << c.what;
            }
        }
    }
}

TEST(DtedChecksum, TheLoaderStopsAtTheFirstFault)
{
    std::string body;
    for (int i = 0; i < 5; i++) {
        body += kit::DtedRecord({i, i + 1}, i);
    }
    std::string bad = body;
    // Records of two posts take 16 bytes, so this is the low byte of the first post of record 3.
    // It turns from 3 to 2, and the sum no longer fits.
    bad[3 * 16 + 9] ^= 1;
    // Records 1 and 2 swapped: whole records with their sums, out of place.
    const std::string swapped = body.substr(0, 16) + body.substr(32, 16) + body.substr(16, 16) + body.substr(48);
    struct Case {
        const std::string *records;
        bool checksum;
        // -1 marks a read that must succeed; the kind is then not looked at.
        int column;
        DtedFaultKind kind;
    };
    // A damaged post goes unnoticed unless -checksum is on, but swapped records fail either way.
    // Their sums are right, so even with -checksum the fault is the count.
    const Case cases[] = {
        {&body, false, -1, DTED_FAULT_COUNT},    {&body, true, -1, DTED_FAULT_COUNT},
        {&bad, false, -1, DTED_FAULT_COUNT},     {&bad, true, 3, DTED_FAULT_CHECKSUM},
        {&swapped, false, 1, DTED_FAULT_COUNT},  {&swapped, true, 1, DTED_FAULT_COUNT},
    };
    const std::string head = kit::DtedHeaderText("0002", "0005");
    for (const Case &c : cases) {
        const char *format = c.checksum ? "dted -checksum 1" : "dted";
        kit::Obj fmt(kit::Text(format));
        const std::string what = std::string(format) + " column " + std::to_string(c.column);
        // Read once (the grid) and read twice (the records at their
        // offsets), into samples and into a photo: a fault fails the read
        // before anything is delivered.
        for (bool once : {false, true}) {
            kit::Stream s(head + *c.records, once);
            const kit::SampleRead read = kit::ReadSamples<DtedCores>(s.src, "t", fmt, RegionRequest(0, 0, 5, 2));
            kit::Stream again(head + *c.records, once);
            kit::FakePhoto photo;
            kit::ResetResult();
            const int code = kit::ReadPhoto<DtedCores>(again.src, "t", fmt, photo.Handle(), 0, 0, 5, 2, 0, 0);
            // Samples and photo must leave the same result text, on success as well as on failure.
            EXPECT_EQ(kit::Result(), read.result) << what;
            if (c.column < 0) {
                EXPECT_EQ(read.code, TCL_OK) << what << ": " << read.result;
                EXPECT_EQ(code, TCL_OK) << what;
                continue;
            }
            EXPECT_EQ(read.code, TCL_ERROR) << what;
            EXPECT_EQ(code, TCL_ERROR) << what;
            EXPECT_EQ(read.samples, "") << what;
            EXPECT_EQ(photo.puts, 0) << what;
            // Faults count columns from 0, messages from 1: column 3 is printed as "column 4 of
            // 5".
            const std::string place = "column " + std::to_string(c.column + 1) + " of 5";
            if (c.kind == DTED_FAULT_CHECKSUM) {
                // Only the start of the message is compared; the two sums follow it.
                EXPECT_EQ(read.result.find("DTED handler: checksum mismatch in " + place + ":"), 0u) << read.result;
                EXPECT_EQ(read.errorCode, "QUILL DTED CHECKSUM") << what;
            } else {
                EXPECT_EQ(read.result, "DTED handler: misplaced data: the record of " + place +
                                           " holds the longitude count 2, not 1\n");
                EXPECT_EQ(read.errorCode, "QUILL DTED RECORD") << what;
            }
        }
    }
}

TEST(DtedChecksum, Messages)
{
    kit::ResetResult();
    // The fault's fields are the column, the kind, the stored value and the computed one. A
    // sentinel fault prints neither value and shares its error code with the checksum mismatch.
    // TCL_ERROR comes back so that a caller can return it straight on.
    EXPECT_EQ(DtedAppendRecordFault(kit::Interp(), DtedRecordFault{0, DTED_FAULT_SENTINEL, 1, 2}, 1201), TCL_ERROR);
    EXPECT_EQ(kit::Result(), "DTED handler: the record of column 1 of 1201 does not start with the sentinel 0xAA\n");
    EXPECT_EQ(kit::ErrorCode(), "QUILL DTED CHECKSUM");
    kit::ResetResult();
    // The largest 32-bit sum has to be printed unsigned, and the last column, 1200, as 1201 of
    // 1201.
    DtedAppendRecordFault(kit::Interp(), DtedRecordFault{1200, DTED_FAULT_CHECKSUM, 4294967295u, 0}, 1201);
    EXPECT_EQ(kit::Result(), "DTED handler: checksum mismatch in column 1201 of 1201: stored 4294967295, computed 0\n");
    EXPECT_EQ(kit::ErrorCode(), "QUILL DTED CHECKSUM");
    kit::ResetResult();
    // The column is printed counting from 1, but the counts as the record holds them, from 0:
    // column 3 should hold 2.
    DtedAppendRecordFault(kit::Interp(), DtedRecordFault{2, DTED_FAULT_COUNT, 65535, 2}, 1201);
    EXPECT_EQ(kit::Result(),
              "DTED handler: misplaced data: the record of column 3 of 1201 holds the longitude count 65535, not 2\n");
    EXPECT_EQ(kit::ErrorCode(), "QUILL DTED RECORD");
}

TEST(DtedChecksum, TheOptionIsABooleanOffByDefault)
{
    // Values may be any Tcl boolean word, and the option's name may be shortened, as -ch shows.
    for (auto [format, on] : {std::pair{"dted", false}, {"dted -checksum 1", true}, {"dted -checksum off", false},
                              {"dted -ch yes", true}}) {
        kit::Obj obj(kit::Text(format));
        DtedOptions options = {};
        ASSERT_EQ(DtedParseOptions(kit::Interp(), obj, &options), TCL_OK) << format;
        EXPECT_EQ(options.checksum, on) << format;
    }
}

// ---------------------------------------------------------------------------
// The header as metadata

std::string DictText(Tcl_Obj *dict, const char *key)
{
    Tcl_Obj *value = nullptr;
    kit::Obj k(kit::Text(key));
    // A missing key is not an error to Tcl: the call returns TCL_OK and leaves the value null.
    // Both cases give "(none)", so a check on a missing key fails with a readable text.
    if (Tcl_DictObjGet(nullptr, dict, k, &value) != TCL_OK || value == nullptr) {
        return "(none)";
    }
    return Tcl_GetString(value);
}

// The same stream read without metadata: the photo it gives.
kit::FakePhoto PlainRead(const std::string &bytes)
{
    kit::Stream s(bytes);
    kit::FakePhoto photo;
    kit::Obj format(kit::Text("dted"));
    kit::ReadPhoto<DtedCores>(s.src, "InlineData", format, photo.Handle(), 0, 0, 4, 3, 0, 0);
    return photo;
}

TEST(DtedMetadata, AReadPutsTheHeaderUnderDted)
{
    kit::Stream s(Label("HDR") + kTile);
    kit::FakePhoto photo;
    kit::Obj format(kit::Text("dted"));
    // The read adds its key to this very object, which Tcl allows only while a dictionary is
    // unshared, so each test makes a fresh one.
    kit::Obj metadata(Tcl_NewDictObj());
    kit::ResetResult();
    ASSERT_EQ(ReadIntoPhoto<DtedCores>(kit::Interp(), s.src, "InlineData", format, RegionRequest(0, 0, 4, 3),
                                       photo.Handle(), 0, 0, metadata),
              TCL_OK)
        << kit::Result();
    Tcl_Obj *info = nullptr;
    kit::Obj key(kit::Text("DTED"));
    ASSERT_EQ(Tcl_DictObjGet(nullptr, metadata, key, &info), TCL_OK);
    ASSERT_NE(info, nullptr);
    // The info command's dictionary of the same header.
    DtedHeaderBlock block;
    // The tile without its label starts with the header, so its first bytes serve as the block.
    std::memcpy(block.bytes, kTile.data(), kDtedHeaderBytes);
    DtedInfo parsed;
    ASSERT_TRUE(DtedParseInfo(nullptr, block, &parsed));
    kit::Obj expected(DtedInfoDict(block, parsed));
    // Comparing the text covers the keys, their order and their values at once.
    EXPECT_EQ(std::string(Tcl_GetString(info)), Tcl_GetString(expected));
    EXPECT_EQ(DictText(info, "longitude"), "6.0");
    EXPECT_EQ(DictText(info, "columns"), "4");
    // Four columns span three intervals: 0.0025 degrees is 9 seconds of arc, 3 for each interval,
    // added to the origin at 6.0.
    EXPECT_EQ(DictText(info, "east"), "6.0025");
    EXPECT_EQ(DictText(info, "verticalAccuracy"), "8");
    // The pixels are those of a read without metadata.
    EXPECT_EQ(photo.height, 3);
    EXPECT_EQ(photo.Reds(), PlainRead(kTile).Reds());
}

TEST(DtedMetadata, AHeaderWhoseOtherFieldsDoNotParseReadsWithout)
{
    std::string tile = kTile;
    // Five bytes replace five, so the fields and records behind the level keep their offsets. The
    // pixels don't depend on this field; the dictionary does.
    tile.replace(DTED_LEVEL, 5, "DTEDX");
    kit::Stream s(tile);
    kit::FakePhoto photo;
    kit::Obj format(kit::Text("dted"));
    kit::Obj metadata(Tcl_NewDictObj());
    kit::ResetResult();
    ASSERT_EQ(ReadIntoPhoto<DtedCores>(kit::Interp(), s.src, "InlineData", format, RegionRequest(0, 0, 4, 3),
                                       photo.Handle(), 0, 0, metadata),
              TCL_OK);
    // The failed parse must leave no message behind, since the read itself succeeds.
    EXPECT_EQ(kit::Result(), "");
    // An empty dictionary is the empty string.
    EXPECT_EQ(std::string(Tcl_GetString(metadata)), "");
    EXPECT_EQ(photo.height, 3);
    EXPECT_EQ(photo.Reds(), PlainRead(tile).Reds());
}

// ---------------------------------------------------------------------------
// The command

// Runs a script in an interpreter that has the command; returns the code,
// the result and the error code.
std::string Eval(Tcl_Interp *interp, const char *script)
{
    const int code = Tcl_Eval(interp, script);
    std::string out = std::to_string(code) + " " + Tcl_GetStringResult(interp);
    if (code != TCL_OK) {
        // The error code is added on failure only, so a success reads "0 4" and a failure "1
        // message | code".
        out += " | " + std::string(Tcl_GetVar(interp, "errorCode", TCL_GLOBAL_ONLY));
    }
    return out;
}

TEST(DtedInfoCommand, ASafeInterpreterReadsDataButNoFile)
{
    // The interpreter returned is not used. The loop makes its own for each half, since making one
    // safe can't be undone.
    kit::Interp();
    for (bool safe : {false, true}) {
        Tcl_Interp *interp = Tcl_CreateInterp();
        if (safe) {
#if TCL_MAJOR_VERSION < 9
            Tcl_MakeSafe(interp);
#else
            // Tcl 9 makes safe interpreters only as children, which need its
            // library scripts, out of the test kit's reach: this half runs
            // under Tcl 8.6 only.
            Tcl_DeleteInterp(interp);
            continue;
#endif
        }
        ASSERT_EQ(DtedCreateCommands(interp), TCL_OK);
        // The tile goes in as a byte array held by a variable, so its binary bytes never have to
        // be quoted in a script.
        Tcl_SetVar2Ex(interp, "tile", nullptr, kit::Bytes(kTile), 0);
        EXPECT_EQ(Eval(interp, "dict get [quill::dted::info -data $tile] columns"), "0 4") << safe;
        const std::string file = Eval(interp, "quill::dted::info /nonexistent/tile.dt1");
        // The same missing path gives two different errors. The safe interpreter is refused before
        // the file is tried, so its message doesn't tell whether the file exists.
        EXPECT_EQ(file, safe ? "1 can't read a file in a safe interpreter | QUILL DTED SAFE"
                             : "1 couldn't open \"/nonexistent/tile.dt1\": no such file or directory | POSIX ENOENT {no such file or directory}")
            << safe;
        Tcl_DeleteInterp(interp);
    }
}

}  // namespace
