// Fixtures for what hostile input found, and the bound on the memory a stream
// can make a read claim: bounded by what a photo can address, and refused as
// 0 x 0 by the match (then with a message by the read) where the stream's
// length is known; a stream of unknown length runs short in the loader.
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "../../dted/dtedinternal.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string RawFile(const std::string &width, const std::string &height, int nchan, const char *pixelType,
                    size_t samples)
{
    return "Magic=RAW\nWidth=" + width + "\nHeight=" + height + "\nNumChan=" + std::to_string(nchan) +
           "\nByteOrder=Intel\nScanOrder=TopDown\nPixelType=" + pixelType + "\n" + std::string(samples, '\x40');
}

// A DTED header block for the size fields given (four characters each) and
// `records` data records of `rows` elevations of 5, each holding its place.
std::string DtedFile(const std::string &rowsField, const std::string &columnsField, int records, int rows)
{
    std::string block(kDtedHeaderBytes, ' ');
    block.replace(0, 4, "UHL1");
    block.replace(DTED_ROWS, 4, rowsField);
    block.replace(DTED_COLUMNS, 4, columnsField);
    for (int i = 0; i < records; i++) {
        block += kit::DtedRecordOfWords(std::vector<unsigned>(size_t(rows), 5), i);
    }
    return block;
}

// What Tk sees of one stream: the match's answer, then the read's outcome.
struct Outcome {
    int recognised = 0;
    int width = -1;
    int height = -1;
    int code = -1;
    std::string result;
    std::string printed;
    kit::FakePhoto photo;
};

// Match, then read of the whole matched size (at least 1 x 1, as -file does),
// each from a source that `with` runs a use over (with(use) returns what
// use(source) returns).
template <class With>
void RunCores(Outcome &o, bool dted, const std::string &format, With with)
{
    kit::ResetResult();
    kit::Obj formatObj(kit::Text(format));
    o.recognised = with([&](Source &src) {
        return dted ? DtedCommonMatch(kit::Interp(), formatObj, src, &o.width, &o.height)
                    : RawCommonMatch(kit::Interp(), formatObj, src, &o.width, &o.height);
    });
    kit::ResetResult();
    const int w = o.width < 1 ? 1 : o.width, h = o.height < 1 ? 1 : o.height;
    o.printed = kit::CaptureStdout([&] {
        o.code = with([&](Source &src) {
            return dted ? kit::ReadPhoto<DtedCores>(src, "InlineData", formatObj, o.photo.Handle(), 0, 0, w, h, 0, 0)
                        : kit::ReadPhoto<RawCores>(src, "InlineData", formatObj, o.photo.Handle(), 0, 0, w, h, 0, 0);
        });
    });
    o.result = kit::Result();
}

void RunData(Outcome &o, bool dted, const std::string &format, const std::string &bytes)
{
    kit::Obj data(kit::Bytes(bytes));
    RunCores(o, dted, format, [&](auto &&use) {
        BytesSource src(data);
        return use(src);
    });
}

// Runs a stream through a channel as Tk does: seeks to the start before the
// match and before the read.
void RunChannel(Outcome &o, bool dted, const std::string &format, Tcl_Channel chan)
{
    RunCores(o, dted, format, [&](auto &&use) {
        Tcl_Seek(chan, 0, SEEK_SET);
        return WithChannelSource(chan, "InlineData", use);
    });
}

// ---------------------------------------------------------------------------
// Claims a known length cannot hold: 0 x 0 from the match, an error from the
// read before anything is allocated or the photo touched.

TEST(ClaimBound, RawDataClaimsBeyondTheStream)
{
    struct Case {
        std::string bytes;
        const char *format;
        const char *message;
    };
    const Case cases[] = {
        {RawFile("20000", "20000", 1, "byte", 20), "raw",
         "RAW handler: the data ends before the 400000000 bytes of samples of the 20000 x 20000 image\n"},
        {RawFile("2000000000", "2000000000", 3, "float", 20), "raw",
         "RAW handler: the data ends before the 48000000000000000000 bytes of samples of the 2000000000 x 2000000000 "
         "image\n"},
        {RawFile("3", "2", 3, "float", 71), "raw",
         "RAW handler: the data ends before the 72 bytes of samples of the 3 x 2 image\n"},
        {std::string(100, 'x'), "raw -useheader 0 -width 2000000000 -height 1",
         "RAW handler: the data ends before the 2000000000 bytes of samples of the 2000000000 x 1 image\n"},
        {std::string(100, 'x'), "raw -useheader 0 -width 11 -height 10",
         "RAW handler: the data ends before the 110 bytes of samples of the 11 x 10 image\n"},
    };
    for (const Case &c : cases) {
        Outcome o;
        RunData(o, false, c.format, c.bytes);
        EXPECT_EQ(o.recognised, 1) << c.message;
        EXPECT_EQ(o.width, 0) << c.message;
        EXPECT_EQ(o.height, 0) << c.message;
        EXPECT_EQ(o.code, TCL_ERROR) << c.message;
        EXPECT_EQ(o.result, c.message);
        EXPECT_EQ(o.photo.expands, 0) << c.message;
        EXPECT_EQ(o.photo.puts, 0) << c.message;
    }
}

TEST(ClaimBound, ExactlyEnoughDataIsRead)
{
    Outcome o;
    RunData(o, false, "raw", RawFile("3", "2", 3, "float", 72));
    EXPECT_EQ(o.width, 3);
    EXPECT_EQ(o.height, 2);
    EXPECT_EQ(o.code, TCL_OK) << o.result;
    EXPECT_EQ(o.photo.width, 3);
    EXPECT_EQ(o.photo.height, 2);
}

TEST(ClaimBound, DtedDataClaimsBeyondTheStream)
{
    // 9999 x 9999 over two records of two elevations: the loader tells where
    // the data ends, as it would without the bound.
    Outcome o;
    RunData(o, true, "dted", DtedFile("9999", "9999", 2, 2));
    EXPECT_EQ(o.recognised, 1);
    EXPECT_EQ(o.width, 0);
    EXPECT_EQ(o.height, 0);
    EXPECT_EQ(o.code, TCL_ERROR);
    EXPECT_EQ(o.result, "DTED handler: the data ends inside column 1 of 9999\n");
    EXPECT_EQ(o.printed, "");  // the loader's lines only with -verbose
    EXPECT_EQ(o.photo.expands, 0);

    Outcome third;
    RunData(third, true, "dted", DtedFile("0002", "0003", 2, 2) + std::string("\xaa\0\0", 3));
    EXPECT_EQ(third.width, 0);
    EXPECT_EQ(third.result, "DTED handler: the data ends inside column 3 of 3\n");
    EXPECT_EQ(third.printed, "");
}

TEST(ClaimBound, DtedSizesThatAreNoSize)
{
    struct Case {
        const char *rows;
        const char *columns;
        const char *message;
    };
    const Case cases[] = {
        {"-002", "0002", "DTED handler: invalid number of rows \"-002\"\n"},
        {"0002", "-002", "DTED handler: invalid number of columns \"-002\"\n"},
        {"abcd", "0002", "DTED handler: invalid number of rows \"abcd\"\n"},
        {"0002", "  x ", "DTED handler: invalid number of columns \"  x \"\n"},
        {"0000", "0002", "DTED handler: invalid number of rows \"0000\"\n"},
    };
    for (const Case &c : cases) {
        Outcome o;
        RunData(o, true, "dted", DtedFile(c.rows, c.columns, 2, 2));
        EXPECT_EQ(o.recognised, 1) << c.message;
        EXPECT_EQ(o.width, 0) << c.message;
        EXPECT_EQ(o.height, 0) << c.message;
        EXPECT_EQ(o.code, TCL_ERROR) << c.message;
        EXPECT_EQ(o.result, c.message);
        EXPECT_EQ(o.photo.expands, 0) << c.message;
    }
}

TEST(ClaimBound, FileChannelKnowsItsSize)
{
    const std::string bytes = RawFile("20000", "20000", 1, "byte", 20);
    kit::TempFile file(bytes);
    Tcl_Channel chan = kit::OpenBinary(file.path);
    ASSERT_NE(chan, nullptr) << kit::Result();
    Tcl_Seek(chan, 10, SEEK_SET);
    EXPECT_EQ(WithChannelSource(chan, "f", [](Source &src) { return src.Left(); }), Tcl_WideInt(bytes.size()) - 10);
    {
        ChannelSource through(chan, "f");
        EXPECT_EQ(through.Left(), Tcl_WideInt(bytes.size()) - 10);
    }
    EXPECT_EQ(Tcl_Tell(chan), 10);  // looking at the end moves nothing

    Outcome o;
    RunChannel(o, false, "raw", chan);
    EXPECT_EQ(o.width, 0);
    EXPECT_EQ(o.height, 0);
    EXPECT_EQ(o.result,
              "RAW handler: the data ends before the 400000000 bytes of samples of the 20000 x 20000 image\n");
    EXPECT_EQ(o.photo.expands, 0);
    Tcl_Close(nullptr, chan);
}

// A stream of unknown length cannot be refused by the match: the claim is
// reported (within the photo's limit) and the loader runs short.
TEST(ClaimBound, PipeRunsShortInTheLoader)
{
    {
        kit::Pipe raw(RawFile("300", "200", 1, "byte", 100));
        ASSERT_NE(raw.Channel(), nullptr);
        EXPECT_EQ(WithChannelSource(raw.Channel(), "p", [](Source &src) { return src.Left(); }), -1);
        Outcome o;
        RunCores(o, false, "raw", [&](auto &&use) { return WithChannelSource(raw.Channel(), "p", use); });
        EXPECT_EQ(o.recognised, 1);
        EXPECT_EQ(o.width, 300);
        EXPECT_EQ(o.height, 200);
    }

    // The read on its own (the match above consumed the pipe's header).
    kit::FakePhoto photo;
    {
        kit::Pipe again(RawFile("300", "200", 1, "byte", 100));
        kit::ResetResult();
        kit::Obj format(kit::Text("raw"));
        const int code = WithChannelSource(again.Channel(), "f", [&](Source &src) {
            return kit::ReadPhoto<RawCores>(src, "f", format, photo.Handle(), 0, 0, 300, 200, 0, 0);
        });
        EXPECT_EQ(code, TCL_ERROR);
        EXPECT_EQ(kit::Result(), "RAW handler: the data ends before the 60000 bytes of samples of the 300 x 200 image\n");
        EXPECT_EQ(photo.expands, 0);
    }

    kit::Pipe dted(DtedFile("0400", "0300", 2, 400));
    kit::ResetResult();
    kit::Obj dtedFormat(kit::Text("dted"));
    int code = TCL_OK;
    std::string printed = kit::CaptureStdout([&] {
        code = WithChannelSource(dted.Channel(), "f", [&](Source &src) {
            return kit::ReadPhoto<DtedCores>(src, "f", dtedFormat, photo.Handle(), 0, 0, 300, 400, 0, 0);
        });
    });
    EXPECT_EQ(code, TCL_ERROR);
    EXPECT_EQ(kit::Result(), "DTED handler: the data ends inside column 3 of 300\n");
    EXPECT_EQ(printed, "");
}

// ---------------------------------------------------------------------------
// Finding: a character device seeks to any position and reports its end at
// 0, so /dev/zero was taken for an empty stream and a headerless read of it
// refused; only a regular file's (or a disk's) end is its size.

TEST(Regress, CharacterDeviceIsAStreamOfUnknownLength)
{
    Tcl_Channel chan = kit::OpenBinary("/dev/zero");
    ASSERT_NE(chan, nullptr) << kit::Result();
    EXPECT_EQ(WithChannelSource(chan, "/dev/zero", [](Source &src) { return src.Left(); }), -1);
    Outcome o;
    RunChannel(o, false, "raw -useheader 0 -width 4 -height 3", chan);
    EXPECT_EQ(o.width, 4);
    EXPECT_EQ(o.height, 3);
    EXPECT_EQ(o.code, TCL_OK) << o.result;
    ASSERT_EQ(o.photo.width, 4);
    ASSERT_EQ(o.photo.height, 3);
    EXPECT_EQ(o.photo.Reds(), std::vector<int>(12, 0));
    Tcl_Close(nullptr, chan);
}

// A range of 1e-30 stretches a sample of 1e10 to 1e40, beyond what a float
// holds: the stretch must saturate (and clamp to white), not convert an
// out-of-range double to float.
TEST(Regress, StretchBeyondTheFloatRangeSaturates)
{
    const float samples[4] = {0.0f, 1e-31f, 1e10f, 3e38f};
    std::string bytes(reinterpret_cast<const char *>(samples), sizeof samples);
    Outcome o;
    RunData(o, false,
            std::string("raw -useheader 0 -width 4 -height 1 -pixeltype float -min 0 -max 1e-30 -byteorder ") +
                HostByteOrderName(),
            bytes);
    ASSERT_EQ(o.code, TCL_OK) << o.result;
    EXPECT_EQ(o.photo.Reds(), (std::vector<int>{0, 26, 255, 255}));
}

}  // namespace
