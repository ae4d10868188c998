// Streams that fail or change under a read: an error reading the stream is
// told apart from its end, and a read never puts a size other than the one
// its match told Tk. The streams are channels of a test type that fails
// with EIO from a chosen offset, or tells a length other than what it holds.
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "../../dted/dtedformat.h"
#include "../../raw/rawformat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// What a test channel holds and how it misbehaves.
struct Faulty {
    std::string bytes;
    Tcl_WideInt at = 0;
    Tcl_WideInt failAt = -1;     // reads from here on fail with EIO; -1 never
    Tcl_WideInt toldEnd = -1;    // what seeking to the end tells; -1 the true end
    // Once this many bytes have been delivered, the channel holds
    // `rewritten` instead (a file rewritten while it is read); -1 never.
    Tcl_WideInt rewriteAfter = -1;
    std::string rewritten;
    Tcl_WideInt delivered = 0;
};

int FaultyInput(ClientData data, char *buffer, int toRead, int *error)
{
    auto *f = static_cast<Faulty *>(data);
    if (f->failAt >= 0 && f->at >= f->failAt) {
        *error = EIO;
        return -1;
    }
    Tcl_WideInt end = Tcl_WideInt(f->bytes.size());
    end = f->failAt >= 0 && f->failAt < end ? f->failAt : end;
    const int n = static_cast<int>(end - f->at < toRead ? end - f->at : toRead);
    f->bytes.copy(buffer, size_t(n), size_t(f->at));
    f->at += n;
    f->delivered += n;
    if (f->rewriteAfter >= 0 && f->delivered >= f->rewriteAfter) {
        f->bytes = f->rewritten;
        f->rewriteAfter = -1;
    }
    return n;
}

int FaultyOutput(ClientData, const char *, int, int *error)
{
    *error = EINVAL;
    return -1;
}

long long FaultyWideSeek(ClientData data, long long offset, int mode, int *)
{
    auto *f = static_cast<Faulty *>(data);
    const Tcl_WideInt end = f->toldEnd >= 0 ? f->toldEnd : Tcl_WideInt(f->bytes.size());
    f->at = (mode == SEEK_SET ? 0 : mode == SEEK_CUR ? f->at : end) + offset;
    return f->at;
}

#if TCL_MAJOR_VERSION < 9
int FaultySeek(ClientData data, long offset, int mode, int *error)
{
    return static_cast<int>(FaultyWideSeek(data, offset, mode, error));
}
#endif

void FaultyWatch(ClientData, int) {}

int FaultyHandle(ClientData, int, ClientData *)
{
    return TCL_ERROR;
}

int FaultyClose2(ClientData, Tcl_Interp *, int)
{
    return 0;
}

// The channel type, seekable or not: a seekable one is read twice at
// offsets, the other once in order.
const Tcl_ChannelType *FaultyType(bool seekable)
{
    static Tcl_ChannelType types[2];
    Tcl_ChannelType &t = types[seekable];
    if (t.typeName == nullptr) {
        t.typeName = seekable ? "faulty-seekable" : "faulty";
        t.version = TCL_CHANNEL_VERSION_5;
#if TCL_MAJOR_VERSION < 9
        t.closeProc = TCL_CLOSE2PROC;
        t.seekProc = seekable ? FaultySeek : nullptr;
#endif
        t.close2Proc = FaultyClose2;
        t.inputProc = FaultyInput;
        t.outputProc = FaultyOutput;
        t.wideSeekProc = seekable ? FaultyWideSeek : nullptr;
        t.watchProc = FaultyWatch;
        t.getHandleProc = FaultyHandle;
    }
    return &t;
}

// A channel over a Faulty, binary, released at the end of the test.
struct FaultyChannel {
    Faulty state;
    Tcl_Channel chan;
    FaultyChannel(const std::string &bytes, bool seekable)
    {
        kit::Interp();
        state.bytes = bytes;
        static int serial = 0;
        const std::string name = "faulty" + std::to_string(serial++);
        chan = Tcl_CreateChannel(FaultyType(seekable), name.c_str(), &state, TCL_READABLE);
        Tcl_RegisterChannel(nullptr, chan);
        Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
    }
    ~FaultyChannel() { Tcl_UnregisterChannel(nullptr, chan); }
};

std::string RawFile(int width, int height, const char *type, size_t bytes)
{
    return "Magic=RAW\nWidth=" + std::to_string(width) + "\nHeight=" + std::to_string(height) +
           "\nNumChan=1\nByteOrder=Intel\nScanOrder=TopDown\nPixelType=" + type + "\n" + std::string(bytes, '\x40');
}

constexpr size_t kRawHeaderBytes = 86;  // RawFile's header for one-digit sizes

// A 3 x 2 tile of posts 1 ... 6.
std::string Tile()
{
    return kit::DtedTile({{1, 2}, {3, 4}, {5, 6}});
}

struct ReadOutcome {
    int code;
    std::string result;
    std::string errorCode;
    kit::FakePhoto photo;
};

// The read core alone, of the region Tk would ask for a w x h image (or of
// the w x h region from srcX, srcY).
template <class Cores>
void ReadCore(ReadOutcome &o, FaultyChannel &c, const char *format, int w, int h, int srcX = 0, int srcY = 0)
{
    kit::ResetResult();
    kit::Obj fmt(kit::Text(format));
    Tcl_Seek(c.chan, 0, SEEK_SET);
    o.code = WithChannelSource(c.chan, "faulty.file", [&](Source &src) {
        return kit::ReadPhoto<Cores>(src, "faulty.file", fmt, o.photo.Handle(), 0, 0, w, h, srcX, srcY);
    });
    o.result = kit::Result();
    o.errorCode = kit::ErrorCode();
}

}  // namespace

// ---------------------------------------------------------------------------
// An error reading the stream is not its end

TEST(StreamErrors, AnErrorReadingIsNotTheEnd)
{
    struct Case {
        bool dted;
        std::string bytes;
        Tcl_WideInt failAt;  // -1: the stream just ends (the bytes are cut instead)
        bool seekable;
        std::string result;
        std::string errorCode;
    };
    const std::string raw = RawFile(4, 3, "float", 48);
    const std::string tile = Tile();
    const int record = 12 + 2 * 2;
    kit::Interp();  // the stubs the Tcl calls below go through
    // The system's reason as Tcl words it ("I/O error" in 8.6, "input/output
    // error" in 9).
    const std::string ioError = std::string("handler: error reading \"faulty.file\": ") + Tcl_ErrnoMsg(EIO) + "\n";
    const Case cases[] = {
        // In the samples, read twice (at offsets) and once (in order).
        {false, raw, kRawHeaderBytes + 20, true, "RAW " + ioError, "QUILL RAW READ"},
        {false, raw, kRawHeaderBytes + 20, false, "RAW " + ioError, "QUILL RAW READ"},
        {false, raw.substr(0, kRawHeaderBytes + 20), -1, false,
         "RAW handler: the data ends before the 48 bytes of samples of the 4 x 3 image\n", "QUILL RAW TRUNCATED"},
        // In the header.
        {false, raw, 5, false, "RAW " + ioError, "QUILL RAW READ"},
        {false, raw.substr(0, 5), -1, false,
         "RAW handler: Error reading header line (Magic)\nUnable to parse header field Magic\n",
         "QUILL RAW HEADER"},
        // In the records of a tile, and in its header block.
        {true, tile, kDtedHeaderBytes + record + 5, true, "DTED " + ioError, "QUILL DTED READ"},
        {true, tile, kDtedHeaderBytes + record + 5, false, "DTED " + ioError, "QUILL DTED READ"},
        {true, tile.substr(0, kDtedHeaderBytes + record + 5), -1, false,
         "DTED handler: the data ends inside column 2 of 3\n", "QUILL DTED TRUNCATED"},
        {true, tile, 100, false, "DTED " + ioError, "QUILL DTED READ"},
        {true, tile.substr(0, 100), -1, false,
         "DTED handler: the data ends inside the 3428 bytes of the header block\n", "QUILL DTED TRUNCATED"},
    };
    for (const Case &c : cases) {
        FaultyChannel chan(c.bytes, c.seekable);
        chan.state.failAt = c.failAt;
        ReadOutcome o;
        if (c.dted) {
            ReadCore<DtedCores>(o, chan, "dted", 3, 2);
        } else {
            ReadCore<RawCores>(o, chan, "raw", 4, 3);
        }
        EXPECT_EQ(o.code, TCL_ERROR) << c.result;
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.errorCode, c.errorCode) << c.result;
        EXPECT_EQ(o.photo.puts, 0) << c.result;
    }
}

// ---------------------------------------------------------------------------
// A read puts the size its match told Tk, or fails

namespace {

// Tk's sequence on a file: the match, then the read of the size it answered
// (at least 1 x 1, as -file makes it), through the format's procedures.
template <class Cores>
ReadOutcome MatchThenRead(FaultyChannel &c, const char *format, void (*between)(Faulty &))
{
    using P = PhotoFormatProcs<Cores>;
    kit::ResetResult();
    kit::Obj fmt(kit::Text(format));
    int width = -1, height = -1;
    Tcl_Seek(c.chan, 0, SEEK_SET);
    EXPECT_EQ(P::ChannelMatch(c.chan, "faulty.file", fmt, &width, &height, kit::Interp()), 1);
    between(c.state);
    Tcl_Seek(c.chan, 0, SEEK_SET);
    ReadOutcome o;
    o.code = P::ChannelRead(kit::Interp(), c.chan, "faulty.file", fmt, o.photo.Handle(), 0, 0,
                            width < 1 ? 1 : width, height < 1 ? 1 : height, 0, 0);
    o.result = kit::Result();
    o.errorCode = kit::ErrorCode();
    return o;
}

}  // namespace

TEST(StreamChanges, ARawReadPutsTheMatchedSizeOrFails)
{
    const std::string whole = RawFile(4, 3, "byte", 12);
    {
        // Short when matched (so sized 0 x 0), whole when read.
        FaultyChannel c(whole, true);
        c.state.toldEnd = 50;
        ReadOutcome o = MatchThenRead<RawCores>(c, "raw", [](Faulty &f) { f.toldEnd = -1; });
        EXPECT_EQ(o.code, TCL_ERROR);
        EXPECT_EQ(o.result, "RAW handler: the data changed since its size was taken: 0 x 0 then, 4 x 3 now\n");
        EXPECT_EQ(o.errorCode, "QUILL RAW CHANGED");
        EXPECT_EQ(o.photo.expands, 0);
    }
    {
        // Rewritten with another size in between.
        FaultyChannel c(whole, true);
        ReadOutcome o = MatchThenRead<RawCores>(c, "raw", [](Faulty &f) { f.bytes = RawFile(2, 2, "byte", 12); });
        EXPECT_EQ(o.code, TCL_ERROR);
        EXPECT_EQ(o.result, "RAW handler: the data changed since its size was taken: 4 x 3 then, 2 x 2 now\n");
        EXPECT_EQ(o.photo.expands, 0);
    }
    {
        // Unchanged: read as matched.
        FaultyChannel c(whole, true);
        ReadOutcome o = MatchThenRead<RawCores>(c, "raw", [](Faulty &) {});
        EXPECT_EQ(o.code, TCL_OK) << o.result;
        EXPECT_EQ(o.photo.width, 4);
        EXPECT_EQ(o.photo.height, 3);
    }
}

TEST(StreamChanges, ADtedReadPutsTheMatchedSizeOrFails)
{
    {
        FaultyChannel c(Tile(), true);
        c.state.toldEnd = kDtedHeaderBytes + 20;
        ReadOutcome o = MatchThenRead<DtedCores>(c, "dted", [](Faulty &f) { f.toldEnd = -1; });
        EXPECT_EQ(o.code, TCL_ERROR);
        EXPECT_EQ(o.result, "DTED handler: the data changed since its size was taken: 0 x 0 then, 3 x 2 now\n");
        EXPECT_EQ(o.errorCode, "QUILL DTED CHANGED");
        EXPECT_EQ(o.photo.puts, 0);
    }
    {
        // Short when the read takes its size, whole when it reads the
        // records: the data changed, no memory was short.
        FaultyChannel c(Tile(), true);
        c.state.toldEnd = kDtedHeaderBytes + 20;
        ReadOutcome o;
        ReadCore<DtedCores>(o, c, "dted", 3, 2);
        EXPECT_EQ(o.code, TCL_ERROR);
        EXPECT_EQ(o.result, "DTED handler: the data changed while it was read\n");
        EXPECT_EQ(o.errorCode, "QUILL DTED CHANGED");
    }
    {
        FaultyChannel c(Tile(), true);
        ReadOutcome o = MatchThenRead<DtedCores>(c, "dted", [](Faulty &) {});
        EXPECT_EQ(o.code, TCL_OK) << o.result;
        EXPECT_EQ(o.photo.Reds().size(), 6u);
    }
}

// A file rewritten between the two passes of a read: the second pass checks
// every record it decodes, as the first did.
TEST(StreamChanges, RecordsRewrittenBetweenThePassesAreChecked)
{
    // The 3 x 4 tile of posts 10 c + r, north on top with -nomap; records are
    // 20 bytes, a record's second post 10 bytes into it.
    const std::string tile = kit::DtedTile({{0, 1, 2, 3}, {10, 11, 12, 13}, {20, 21, 22, 23}});
    const int records = kDtedHeaderBytes;
    auto with = [&](int at, const std::string &bytes) { return std::string(tile).replace(size_t(records + at), bytes.size(), bytes); };
    const std::string swapped = tile.substr(size_t(records + 40), 20) + tile.substr(size_t(records + 20), 20);
    struct Case {
        const char *format;
        std::string rewritten;
        int cols;
        std::string result;  // the start of the message, or empty for a read that succeeds
        std::string errorCode;
        std::vector<int> reds;
    };
    const Case cases[] = {
        {"dted -nomap 1", with(30, std::string("\0\x63", 2)), 3, "", "", {3, 13, 23, 2, 12, 22, 1, 99, 21, 0, 10, 20}},
        {"dted -nomap 1 -checksum 1", with(30, std::string("\0\x63", 2)), 3,
         "DTED handler: checksum mismatch in column 2 of 3:", "QUILL DTED CHECKSUM", {}},
        {"dted -nomap 1 -checksum 1", with(50, std::string("\0\x63", 2)), 3,
         "DTED handler: checksum mismatch in column 3 of 3:", "QUILL DTED CHECKSUM", {}},
        {"dted -nomap 1", with(20, swapped), 3,
         "DTED handler: misplaced data: the record of column 2 of 3 holds the longitude count 2, not 1\n",
         "QUILL DTED RECORD", {}},
        {"dted -nomap 1 -checksum 1", with(0, std::string(1, '\0')), 3,
         "DTED handler: the record of column 1 of 3 does not start with the sentinel 0xAA\n", "QUILL DTED CHECKSUM", {}},
        // A region without the rewritten record decodes none of it.
        {"dted -nomap 1 -checksum 1", with(50, std::string("\0\x63", 2)), 2, "", "", {3, 13, 2, 12, 1, 11, 0, 10}},
    };
    for (const Case &c : cases) {
        FaultyChannel chan(tile, true);
        // Tcl's buffer (4 KB) takes the whole file with the header's read,
        // and the records again with the first pass: rewritten then.
        chan.state.rewriteAfter = 2 * Tcl_WideInt(tile.size()) - kDtedHeaderBytes;
        chan.state.rewritten = c.rewritten;
        ReadOutcome o;
        ReadCore<DtedCores>(o, chan, c.format, c.cols, 4);
        if (c.result.empty()) {
            EXPECT_EQ(o.code, TCL_OK) << c.format << ": " << o.result;
            EXPECT_EQ(o.photo.Reds(), c.reds) << c.format;
        } else {
            EXPECT_EQ(o.code, TCL_ERROR) << c.format;
            EXPECT_EQ(o.result.substr(0, c.result.size()), c.result);
            EXPECT_EQ(o.errorCode, c.errorCode) << c.result;
        }
    }
}
