// The stand-in base package: data objects read raw or decoded from base64,
// string output encoded as base64, channels, the argument normalisations for
// Tk 8.6 (through the format procedures that rely on them) and the
// splitting of format values.
#include "../kit/testkit.h"
#include "../kit/fixtures.h"
#include "../../base/quillbase.h"
#include "../../raw/rawformat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QuillBaseStubs &Base()
{
    kit::Interp();
    return *QuillBaseTable();
}

// Everything a data object yields, read `chunk` bytes at a time.
std::string ReadAll(Tcl_Obj *data, int firstByte, int chunk = 1000)
{
    StreamHandle handle = {};
    Base().beginDataRead(data, firstByte, &handle);
    std::string out;
    char buffer[1000];
    for (;;) {
        int got = Base().readBytes(&handle, buffer, chunk);
        if (got <= 0) {
            break;
        }
        out.append(buffer, size_t(got));
    }
    // An ended stream stays ended.
    EXPECT_EQ(Base().readBytes(&handle, buffer, chunk), 0);
    return out;
}

std::string ReadText(const std::string &text, int firstByte = 'M', int chunk = 1000)
{
    kit::Obj obj(kit::Text(text));
    return ReadAll(obj, firstByte, chunk);
}

std::string Binary(size_t n)
{
    std::string bytes;
    for (size_t i = 0; i < n; i++) {
        bytes += char((i * 37 + 11) & 0xff);
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// Data objects

TEST(BaseDataRead, Base64TextIsDecoded)
{
    EXPECT_EQ(ReadText("aGVsbG8gd29ybGQ="), "hello world");
    EXPECT_EQ(ReadText(" aGVs\tbG8g\r\nd29y\vbGQ=\f\n"), "hello world");
    EXPECT_EQ(ReadText("aGVsbG8gd29ybGQ", 'M', 1), "hello world");  // unpadded, byte by byte
    EXPECT_EQ(ReadText("", 'M'), "");
    EXPECT_EQ(ReadText("   \n", 'M'), "");
    const std::string bytes = Binary(1000);
    EXPECT_EQ(ReadText(kit::Base64(bytes), 'M', 7), bytes);
    // Only text that starts with the expected byte is taken as it stands.
    EXPECT_EQ(ReadText("TWFu", 'U'), "Man");
}

TEST(BaseDataRead, BadCharactersAndPaddingEndTheStream)
{
    EXPECT_EQ(ReadText("aGVs*bG8g"), "hel");
    EXPECT_EQ(ReadText("aGk=aGVs"), "hi");
    EXPECT_EQ(ReadText("aGVsb-G8g"), "hel");      // the bits before the bad character form no byte
    // A byte that is no UTF-8 is no base64 either: Tcl 8.6 takes it as
    // U+0080, which ends the stream there; Tcl 9 as U+20AC (cp1252), which
    // leaves the text without bytes, so nothing is read.
#if TCL_MAJOR_VERSION < 9
    EXPECT_EQ(ReadText("aGVs\x80" "bG8g"), "hel");
#else
    EXPECT_EQ(ReadText("aGVs\x80" "bG8g"), "");
#endif
    EXPECT_EQ(ReadText("=aGVs"), "");
}

TEST(BaseDataRead, RawWhenTheFirstByteIsTheExpectedOne)
{
    EXPECT_EQ(ReadText("Magic=RAW\n*="), "Magic=RAW\n*=");
    EXPECT_EQ(ReadText("UHL1", 'U'), "UHL1");
    // The same text decoded when another first byte is expected.
    EXPECT_EQ(ReadText("Magic", 'U'), kit::FromBase64("Magic"));
    EXPECT_NE(ReadText("Magic", 'U'), "Magic");

    // Byte arrays and strings alike: the expected first byte decides.
    const std::string bytes = std::string("\0\1aGk=", 6) + Binary(300);
    kit::Obj binary(kit::Bytes(bytes));
    EXPECT_EQ(ReadAll(binary, 0), bytes);
    EXPECT_EQ(ReadAll(binary, 0, 5), bytes);
    kit::Obj encoded(kit::Bytes(kit::Base64(bytes)));
    EXPECT_EQ(ReadAll(encoded, -1), bytes);

    // A string with a character above U+00FF: Tcl 8.6 makes bytes of it by
    // keeping each character's low byte, as Tk 8.6 keeps them; Tcl 9 makes
    // none, and the stream is empty whichever first byte is expected.
    kit::Obj text(kit::Text("\xc4\x80hi"));  // U+0100 then "hi"
    Tcl_Size length = 0;
    const bool bytesOfText = Tcl_GetByteArrayFromObj(text, &length) != nullptr;
#if TCL_MAJOR_VERSION < 9
    EXPECT_TRUE(bytesOfText);
    EXPECT_EQ(ReadAll(text, 0), std::string("\0hi", 3));
#else
    EXPECT_FALSE(bytesOfText);
    EXPECT_EQ(ReadAll(text, 0), "");
    EXPECT_EQ(ReadAll(text, 'M'), "");
#endif
}

TEST(BaseDataRead, NeverReadsPastTheData)
{
    kit::Obj obj(kit::Bytes("abc"));
    StreamHandle handle = {};
    Base().beginDataRead(obj, 'a', &handle);
    char buffer[10] = {};
    EXPECT_EQ(Base().readBytes(&handle, buffer, 2), 2);
    EXPECT_EQ(Base().readBytes(&handle, buffer + 2, 8), 1);
    EXPECT_EQ(std::string(buffer), "abc");
    EXPECT_EQ(Base().readBytes(&handle, buffer, 8), 0);
    EXPECT_EQ(Base().readBytes(&handle, buffer, 0), 0);
}

// ---------------------------------------------------------------------------
// String output

struct StringOut {
    Tcl_DString text;
    StreamHandle handle = {};
    StringOut()
    {
        kit::Interp();
        Tcl_DStringInit(&text);
        Base().beginStringWrite(&text, &handle);
    }
    ~StringOut() { Tcl_DStringFree(&text); }
    int Write(const std::string &bytes) { return Base().writeBytes(&handle, bytes.data(), int(bytes.size())); }
    std::string Finish()
    {
        Base().putByte(STREAM_FINISH, &handle);
        return std::string(Tcl_DStringValue(&text), size_t(Tcl_DStringLength(&text)));
    }
};

TEST(BaseStringWrite, Base64WithPadding)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"Many", "TWFueQ=="},
                          {std::string("\xff\0\x80", 3), "/wCA"}};
    for (const Case &c : cases) {
        StringOut out;
        EXPECT_EQ(out.Write(c.bytes), int(c.bytes.size()));
        EXPECT_EQ(out.Finish(), c.text) << c.text;
    }
}

TEST(BaseStringWrite, PiecesJoinAndLargeOutputRoundTrips)
{
    StringOut pieces;
    pieces.Write("M");
    pieces.Write("a");
    Base().putByte('n', &pieces.handle);  // a plain byte code writes that byte
    pieces.Write("y");
    EXPECT_EQ(pieces.Finish(), "TWFueQ==");

    // More than one internal block of text, in uneven pieces.
    const std::string bytes = Binary(10000);
    StringOut big;
    for (size_t at = 0; at < bytes.size(); at += 1234) {
        std::string piece = bytes.substr(at, 1234);
        EXPECT_EQ(big.Write(piece), int(piece.size()));
    }
    const std::string text = big.Finish();
    EXPECT_EQ(text, kit::Base64(bytes));
    EXPECT_EQ(ReadText(text), bytes);  // 'M' is not where base64 of these bytes starts
}

// ---------------------------------------------------------------------------
// Channels

TEST(BaseChannels, WriteChannelIsBinaryWithThePermissions)
{
    kit::TempDir dir;
    const std::string file = dir.path + "/out.raw";
    kit::ResetResult();
    Tcl_Channel chan = Base().openWriteChannel(kit::Interp(), file.c_str(), 0640);
    ASSERT_NE(chan, nullptr) << kit::Result();
    StreamHandle handle = {};
    handle.channel = chan;
    handle.state = STREAM_STATE_CHANNEL;
    const std::string bytes("a\nb\r\n\0\xff\x1a", 8);
    EXPECT_EQ(Base().writeBytes(&handle, bytes.data(), int(bytes.size())), 8);
    ASSERT_EQ(Tcl_Close(kit::Interp(), chan), TCL_OK);

    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0640u & ~mask);
    EXPECT_EQ(info.st_size, 8);

    // Read back through a channel handle.
    Tcl_Channel in = Tcl_OpenFileChannel(kit::Interp(), file.c_str(), "r", 0);
    ASSERT_NE(in, nullptr);
    Tcl_SetChannelOption(nullptr, in, "-translation", "binary");
    StreamHandle reader = {};
    reader.channel = in;
    reader.state = STREAM_STATE_CHANNEL;
    char buffer[20];
    EXPECT_EQ(Base().readBytes(&reader, buffer, 20), 8);
    EXPECT_EQ(std::string(buffer, 8), bytes);
    EXPECT_EQ(Base().readBytes(&reader, buffer, 20), 0);
    Tcl_Close(nullptr, in);
}

TEST(BaseChannels, UnopenableFileGivesTclsMessage)
{
    kit::TempDir dir;
    const std::string file = dir.path + "/missing/out.raw";
    kit::ResetResult();
    EXPECT_EQ(Base().openWriteChannel(kit::Interp(), file.c_str(), 0644), nullptr);
    EXPECT_EQ(kit::Result(), "couldn't open \"" + file + "\": no such file or directory");
}

// ---------------------------------------------------------------------------
// Argument normalisation and format splitting

// The normalisations are there so that the format procedures take Tk 8.6's
// argument orders and hand each argument to the cores as what it is: the
// procedures are called here as Tk 8.6 calls them, and what the cores make
// of each argument shows that it arrived where it belongs.
TEST(BaseNormalise, ProceduresTakeTk86sOrderAndTheCoresGetEachArgument)
{
    using Procs = PhotoFormatProcs<RawCores>;
    Tcl_Interp *interp = kit::Interp();

    // The match of a channel: (chan, fileName, format, widthPtr, heightPtr,
    // interp). The size comes from the format's options (not the 128 x 128
    // of none), and the result the match leaves as it was is the
    // interpreter's.
    kit::TempFile headerless(std::string(5 * 7, 'x'));
    Tcl_Channel chan = kit::OpenBinary(headerless.path);
    ASSERT_NE(chan, nullptr);
    kit::Obj size(kit::Text("raw -useheader 0 -width 5 -height 7"));
    Tcl_SetObjResult(interp, kit::Text("before"));
    int width = -1, height = -1;
    EXPECT_EQ(Procs::ChannelMatch(chan, headerless.path.c_str(), size, &width, &height, interp), 1);
    EXPECT_EQ(width, 5);
    EXPECT_EQ(height, 7);
    EXPECT_EQ(kit::Result(), "before");
    Tcl_Close(nullptr, chan);
    // Without a format, the stream's own header: the channel is the stream.
    kit::TempFile file(kit::RawHeaderText(3, 2) + std::string(6, '\0'));
    chan = kit::OpenBinary(file.path);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(Procs::ChannelMatch(chan, file.path.c_str(), nullptr, &width, &height, interp), 1);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
    Tcl_Close(nullptr, chan);

    // The match of data: (data, format, widthPtr, heightPtr, interp).
    kit::Obj data(kit::Bytes(std::string(4 * 3, 'y')));
    kit::Obj fourByThree(kit::Text("raw -useheader 0 -width 4 -height 3"));
    width = height = -7;
    EXPECT_EQ(Procs::StringMatch(data, fourByThree, &width, &height, interp), 1);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 3);
    kit::Obj raw(kit::Bytes(kit::RawHeaderText(2, 5) + std::string(10, 'z')));
    EXPECT_EQ(Procs::StringMatch(raw, nullptr, &width, &height, interp), 1);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 5);
    kit::Obj other(kit::Bytes("P6\n2 2\n255\n"));
    width = height = -7;
    EXPECT_EQ(Procs::StringMatch(other, nullptr, &width, &height, interp), 0);
    EXPECT_EQ(width, -7);

    // The string write: (interp, format, block). The result is the base64
    // text of the block written with the format's options, through the
    // string the normalisation gave.
    unsigned char pixels[2 * 4] = {10, 20, 30, 255, 40, 50, 60, 255};
    Tk_PhotoImageBlock block{pixels, 2, 1, 8, 4, {0, 1, 2, 3}};
    kit::Obj rgb(kit::Text("raw -nchan 3"));
    kit::ResetResult();
    ASSERT_EQ(Procs::StringWrite(interp, rgb, &block), TCL_OK) << kit::Result();
    EXPECT_EQ(kit::FromBase64(kit::Result()),
              kit::RawHeaderText(2, 1, 3, "byte", "TopDown", HostByteOrderName()) + std::string("\x0a\x14\x1e\x28\x32\x3c"));
    // A refused option: the message in the interpreter's result alone.
    kit::Obj two(kit::Text("raw -nchan 2"));
    kit::ResetResult();
    EXPECT_EQ(Procs::StringWrite(interp, two, &block), TCL_ERROR);
    EXPECT_EQ(kit::Result(), "RAW handler: invalid channel count 2: should be 1, 3 or 4\n");
    EXPECT_EQ(kit::ErrorCode(), "QUILL RAW SIZE");
}

TEST(BaseSplitFormat, WordsOfTheFormatValue)
{
    Tcl_Size count = -1;
    Tcl_Obj **words = reinterpret_cast<Tcl_Obj **>(&count);
    EXPECT_EQ(Base().splitFormatObj(kit::Interp(), nullptr, &count, &words), TCL_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(words, nullptr);

    kit::Obj format(kit::Text("raw -nchan {3}"));
    ASSERT_EQ(Base().splitFormatObj(kit::Interp(), format, &count, &words), TCL_OK);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(Tcl_GetString(words[0]), "raw");
    EXPECT_STREQ(Tcl_GetString(words[1]), "-nchan");
    EXPECT_STREQ(Tcl_GetString(words[2]), "3");

    kit::Obj bad(kit::Text("raw {-nchan"));
    kit::ResetResult();
    EXPECT_EQ(Base().splitFormatObj(kit::Interp(), bad, &count, &words), TCL_ERROR);
    EXPECT_EQ(kit::Result(), "unmatched open brace in list");
}

}  // namespace
