// The RAW header: line reading, field parsing and its messages, header
// writing, the geometry checks and the match core with its Tk wrapper.
#include "../kit/testkit.h"
#include "rawprocs.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// A source over bytes held by the test; `unknown` hides the length, as a
// pipe would.
struct Stream : kit::Stream {
    // Only forwards to the kit's stream. The library functions are given its src member, and
    // Next() hands the tests the following byte, which shows exactly where the reading stopped.
    explicit Stream(const std::string &bytes, bool unknown = false) : kit::Stream(bytes, unknown) {}
};

// A source that tells `left` bytes to come (-1: unknown) and holds none,
// for the checks that look at that bound alone.
class LengthSource : public Source {
public:
    explicit LengthSource(Tcl_WideInt left) : Source("InlineData")
    {
        // The base constructor takes only the kind of source, so the length is put into its fields
        // afterwards.
        left_ = left;
        rereads_ = left >= 0;
    }

private:
    // Delivers no bytes, so a geometry check can pass or fail only on the length told above.
    int ReadNext(void *, int) override { return 0; }
};

// A valid header for a 4 x 2 image of one byte per pixel, so 8 bytes of samples belong to it. The
// position of a line is the index that HeaderWith and the test tables use (0 is Magic, 6 is
// PixelType), so reordering or inserting lines here shifts all those cases.
const std::vector<std::string> kLines = {"Magic=RAW",       "Width=4",           "Height=2",      "NumChan=1",
                                         "ByteOrder=Intel", "ScanOrder=TopDown", "PixelType=byte"};

// Puts the ending after the last line too, because the reader refuses a line without its line
// feed. A test that needs an unfinished last line joins the others and appends that one by hand.
std::string Join(const std::vector<std::string> &lines, const char *end = "\n")
{
    std::string text;
    for (const std::string &line : lines) {
        text += line + end;
    }
    return text;
}

// The header lines with line `index` replaced.
std::string HeaderWith(size_t index, const std::string &line)
{
    // Works on a copy, so the shared lines stay valid for the next case.
    std::vector<std::string> lines = kLines;
    lines[index] = line;
    return Join(lines);
}

struct Parsed {
    bool ok;
    std::string result;
    RawHeader header;
};

Parsed ParseHeader(Stream &stream)
{
    kit::ResetResult();
    Parsed p{};
    p.header = RawDefaultHeader();
    p.ok = RawReadHeader(kit::Interp(), &stream.src, &p.header);
    p.result = kit::Result();
    return p;
}

// For tests that need only the outcome; the stream is gone on return, and with it the reading
// position.
Parsed ParseHeader(const std::string &bytes)
{
    Stream stream(bytes);
    return ParseHeader(stream);
}

std::string Unable(const char *field)
{
    // Ends in a line feed because messages are appended one after another: when a line cannot be
    // read at all, the reader's own message comes first and this one follows it.
    return std::string("Unable to parse header field ") + field + "\n";
}

// ---------------------------------------------------------------------------
// Header lines

TEST(RawHeaderLine, LongestLineFitsAndTheNextCharacterFails)
{
    // The longest line that fits: 99 characters and the terminator fill the 100 bytes the reader
    // may use.
    const std::string line99(99, 'x');
    {
        Stream stream(line99 + "\nrest");
        // One byte more than the reader may use. The '#' in the last place is a guard: if it
        // changes, the reader wrote past its 100 bytes.
        char buffer[101];
        buffer[100] = '#';
        kit::ResetResult();
        ASSERT_TRUE(RawReadHeaderLine(buffer, &stream.src, kit::Interp()));
        EXPECT_EQ(std::string(buffer), line99);
        EXPECT_EQ(buffer[100], '#');
        EXPECT_EQ(kit::Result(), "");
        // The line feed has been consumed and nothing behind it, so the next read starts right at
        // the following line.
        EXPECT_EQ(stream.Next(), 'r');
    }
    // The 100th character fails the line, with or without a line feed after
    // it; the terminator still lands inside the 100 bytes.
    for (const std::string tail : {"y\n", "y", "yzzz\n"}) {
        // Three ways to go one too far: a line of exactly 100 characters, the same without a line
        // feed before the stream ends, and a longer line. All give the same message.
        Stream stream(line99 + tail);
        char buffer[101];
        buffer[100] = '#';
        kit::ResetResult();
        EXPECT_FALSE(RawReadHeaderLine(buffer, &stream.src, kit::Interp()));
        // Quoted up to 40 characters, then cut.
        EXPECT_EQ(kit::Result(), "RAW handler: Error reading header line (" + line99.substr(0, 40) + "...)\n");
        EXPECT_EQ(buffer[99], '\0');
        EXPECT_EQ(buffer[100], '#');
    }
}

TEST(RawHeaderLine, EndOfStreamQuotesWhatWasGathered)
{
    struct Case {
        // A std::string with an explicit length where needed, since one row starts with a NUL byte
        // that would end a C string.
        std::string bytes;
        std::string quoted;
    };
    // Always valid text: printable ASCII and ISO 8859-1 bytes as characters,
    // other bytes escaped, 40 bytes at the most.
    const Case cases[] = {{"", ""},
                          {"Wid", "Wid"},
                          {"a\rb", "a\\x0db"},
                          {std::string("\0\x7f\x80\x9f\\", 5), "\\x00\\x7f\\x80\\x9f\\"},
                          {"\xe9t\xe9 \xa0\xff", "\xc3\xa9t\xc3\xa9 \xc2\xa0\xc3\xbf"},
                          {std::string(40, '\xe9'), [] {
                               // The limit of 40 counts bytes of the file, not of the message: 40
                               // bytes of 0xe9 become 80 bytes of UTF-8 and are still quoted
                               // whole, without dots.
                               std::string e;
                               for (int i = 0; i < 40; i++) {
                                   e += "\xc3\xa9";
                               }
                               return e;
                           }()},
                          {std::string(41, '\x01'), [] {
                               // One byte over the limit: the first 40 are escaped to four
                               // characters each, 160 in all, and the dots stand for the 41st.
                               std::string e;
                               for (int i = 0; i < 40; i++) {
                                   e += "\\x01";
                               }
                               return e + "...";
                           }()}};
    for (const Case &c : cases) {
        Stream stream(c.bytes);
        char buffer[100];
        kit::ResetResult();
        EXPECT_FALSE(RawReadHeaderLine(buffer, &stream.src, kit::Interp()));
        EXPECT_EQ(kit::Result(), "RAW handler: Error reading header line (" + c.quoted + ")\n");
    }
}

TEST(RawHeaderLine, KeepsCarriageReturnsAndStopsAtTheLineFeed)
{
    Stream stream("Magic=RAW\r\n\nX");
    char buffer[100];
    kit::ResetResult();
    ASSERT_TRUE(RawReadHeaderLine(buffer, &stream.src, kit::Interp()));
    // The line reader strips only the line feed. Dropping the carriage return is left to the field
    // parsing, which treats it as white space after the value.
    EXPECT_EQ(std::string(buffer), "Magic=RAW\r");
    // An empty line is a successful read of an empty string, unlike the end of the stream, which
    // fails.
    ASSERT_TRUE(RawReadHeaderLine(buffer, &stream.src, kit::Interp()));
    EXPECT_EQ(std::string(buffer), "");
    EXPECT_EQ(stream.Next(), 'X');
}

// ---------------------------------------------------------------------------
// Header fields

TEST(RawHeader, ParsesEveryFieldAndStopsBeforeTheSamples)
{
    // The values differ from RawDefaultHeader's or from kLines', so a field that was skipped would
    // show. The trailing "S" plays the first sample byte.
    Stream stream(Join({"Magic=RAW", "Width=640", "Height=480", "NumChan=3", "ByteOrder=Motorola",
                        "ScanOrder=BottomUp", "PixelType=float"}) +
                  "S");
    Parsed p = ParseHeader(stream);
    ASSERT_TRUE(p.ok) << p.result;
    EXPECT_EQ(p.result, "");
    EXPECT_EQ(p.header.width, 640);
    EXPECT_EQ(p.header.height, 480);
    EXPECT_EQ(p.header.numChan, 3);
    EXPECT_EQ(p.header.byteOrder, ORDER_MOTOROLA);
    EXPECT_EQ(p.header.scanOrder, SCAN_BOTTOM_UP);
    EXPECT_EQ(p.header.pixelType, PIXEL_FLOAT);
    // The samples begin right after the line feed of the PixelType line, so a reader that took one
    // byte more would shift the whole image.
    EXPECT_EQ(stream.Next(), 'S');
}

TEST(RawHeader, CarriageReturnLineFeedLines)
{
    // Each line reaches the field parser as "PixelType=short\r" and the like, so this passes only
    // because white space after a value is ignored.
    Parsed p = ParseHeader(Join({"Magic=RAW", "Width=7", "Height=5", "NumChan=1", "ByteOrder=Intel",
                                 "ScanOrder=TopDown", "PixelType=short"},
                                "\r\n"));
    ASSERT_TRUE(p.ok) << p.result;
    EXPECT_EQ(p.header.width, 7);
    EXPECT_EQ(p.header.height, 5);
    EXPECT_EQ(p.header.byteOrder, ORDER_INTEL);
    EXPECT_EQ(p.header.scanOrder, SCAN_TOP_DOWN);
    EXPECT_EQ(p.header.pixelType, PIXEL_SHORT);
}

TEST(RawHeader, AcceptedValueForms)
{
    struct Case {
        // Index into kLines of the line that text replaces; the other fields are then expected
        // with the values of kLines.
        size_t line;
        std::string text;
        int width, height, numChan;
        PixelType type;
    };
    // A number ends at the first character that is not a digit, so "12abc" gives 12 and "33 44"
    // gives 33. A word ends at white space, so "short junk" gives short. White space before a
    // value is skipped, including tabs and vertical tabs. 2147483647 is the largest width an int
    // holds. The last row is 9 characters and 90 spaces, which makes 99.
    const Case cases[] = {
        {0, "Magic= RAW", 4, 2, 1, PIXEL_BYTE},
        {0, "Magic=\t RAW \t", 4, 2, 1, PIXEL_BYTE},
        {1, "Width=12abc", 12, 2, 1, PIXEL_BYTE},
        {1, "Width=+9", 9, 2, 1, PIXEL_BYTE},
        {1, "Width= 33 44", 33, 2, 1, PIXEL_BYTE},
        {1, "Width=2147483647", INT_MAX, 2, 1, PIXEL_BYTE},
        {2, "Height=\v3\f", 4, 3, 1, PIXEL_BYTE},
        {3, "NumChan=3", 4, 2, 3, PIXEL_BYTE},
        {6, "PixelType=short junk", 4, 2, 1, PIXEL_SHORT},
        {6, "PixelType=float", 4, 2, 1, PIXEL_FLOAT},
        // The longest line the reader takes: 99 characters.
        {0, "Magic=RAW" + std::string(90, ' '), 4, 2, 1, PIXEL_BYTE},
    };
    for (const Case &c : cases) {
        Parsed p = ParseHeader(HeaderWith(c.line, c.text));
        ASSERT_TRUE(p.ok) << c.text << ": " << p.result;
        EXPECT_EQ(p.header.width, c.width) << c.text;
        EXPECT_EQ(p.header.height, c.height) << c.text;
        EXPECT_EQ(p.header.numChan, c.numChan) << c.text;
        EXPECT_EQ(p.header.pixelType, c.type) << c.text;
    }
}

TEST(RawHeader, RefusedLinesAndTheirMessages)
{
    const std::string badOrder = "Invalid value for header field ByteOrder:Must be Intel or Motorola\n";
    const std::string badScan = "Invalid value for header field ScanOrder:Must be TopDown or BottomUp\n";
    const std::string badType = "Invalid value for header field PixelType:Must be float,short,byte,int16,uint32,int32 or double\n";
    struct Case {
        size_t line;
        std::string text;
        std::string message;
    };
    // Two kinds of refusal. "Unable to parse" means that the field name did not match or no value
    // followed, as with "Width=" or "Width=abc"; "Invalid value" means that a value was read and
    // not accepted. Words must be exact, so "Int" is refused here although the format options take
    // abbreviations. The range is checked before the sign: -99999999999 does not fit, while -5
    // must be greater than zero. Only the number is quoted, without a trailing x, and after 40
    // characters it is cut: the plus sign and 39 nines.
    const Case cases[] = {
        {0, "Magic=RAW2", "Invalid value for header field Magic:Must be \"RAW\"\n"},
        {0, "Magic=RA", "Invalid value for header field Magic:Must be \"RAW\"\n"},
        {0, "Magic=raw", "Invalid value for header field Magic:Must be \"RAW\"\n"},
        {0, "Magic=", Unable("Magic")},
        {0, "Magic=  \r", Unable("Magic")},
        {0, " Magic=RAW", Unable("Magic")},
        {0, "magic=RAW", Unable("Magic")},
        {0, "Magic RAW", Unable("Magic")},
        {0, "P6", Unable("Magic")},
        {0, "Magic=RAW" + std::string(91, ' '),
         "RAW handler: Error reading header line (Magic=RAW" + std::string(31, ' ') + "...)\n" + Unable("Magic")},
        {0, "Magic=\xe9\xe9", "Invalid value for header field Magic:Must be \"RAW\"\n"},
        {1, "Width=abc", Unable("Width")},
        {1, "Width=-x", Unable("Width")},
        {1, "Width=", Unable("Width")},
        {1, "WidthX=4", Unable("Width")},
        {1, "Width=0", "Invalid value for header field Width:Must be greater than zero\n"},
        {1, "Width=-5", "Invalid value for header field Width:Must be greater than zero\n"},
        // A number that does not fit an int, quoted as the file gives it.
        {1, "Width=-99999999999", "Invalid value for header field Width:\"-99999999999\" does not fit an int\n"},
        {1, "Width=99999999999", "Invalid value for header field Width:\"99999999999\" does not fit an int\n"},
        {1, "Width=2147483648x", "Invalid value for header field Width:\"2147483648\" does not fit an int\n"},
        {1, "Width=-2147483649", "Invalid value for header field Width:\"-2147483649\" does not fit an int\n"},
        {1, "Width=+" + std::string(60, '9'),
         "Invalid value for header field Width:\"+" + std::string(39, '9') + "...\" does not fit an int\n"},
        {2, "Height=4294967297", "Invalid value for header field Height:\"4294967297\" does not fit an int\n"},
        {1, "Height=2", Unable("Width")},  // the lines must come in their order
        {2, "Height=abc", Unable("Height")},
        {2, "Height=0", "Invalid value for header field Height:Must be greater than zero\n"},
        {3, "NumChan=2", "Invalid value for header field NumChan:Must be 1, 3 or 4\n"},
        {3, "NumChan=5", "Invalid value for header field NumChan:Must be 1, 3 or 4\n"},
        {3, "NumChan=0", "Invalid value for header field NumChan:Must be 1, 3 or 4\n"},
        {3, "NumChan=x", Unable("NumChan")},
        {4, "ByteOrder=intel", badOrder},
        {4, "ByteOrder=Int", badOrder},
        {4, "ByteOrder=", Unable("ByteOrder")},
        {5, "ScanOrder=bottomup", badScan},
        {5, "ScanOrder=TopDownX", badScan},
        {5, "ScanOrder", Unable("ScanOrder")},
        {6, "PixelType=long", badType},
        {6, "PixelType=Byte", badType},
        {6, "PixelType=", Unable("PixelType")},
    };
    for (const Case &c : cases) {
        Parsed p = ParseHeader(HeaderWith(c.line, c.text));
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(p.result, c.message) << c.text;
        // Without an interpreter the same refusal, and no message anywhere.
        kit::ResetResult();
        // The first parse has consumed its stream, so the second needs a new one over the same
        // bytes.
        Stream stream(HeaderWith(c.line, c.text));
        RawHeader header = RawDefaultHeader();
        EXPECT_FALSE(RawReadHeader(nullptr, &stream.src, &header)) << c.text;
        EXPECT_EQ(kit::Result(), "") << c.text;
    }
}

TEST(RawHeader, TheFirstFailureEndsTheParse)
{
    std::vector<std::string> lines = kLines;
    lines[1] = "Width=0";
    lines[3] = "NumChan=9";
    lines[6] = "PixelType=long";
    Parsed p = ParseHeader(Join(lines));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.result, "Invalid value for header field Width:Must be greater than zero\n");
}

TEST(RawHeader, StreamEndingInsideALine)
{
    struct Case {
        std::string bytes;
        std::string message;
    };
    // In the last row the text "PixelType=byte" is complete and would be valid, yet it fails
    // because the stream ends before its line feed. With the stream ending right after a line,
    // nothing was gathered and the quotation is empty.
    const Case cases[] = {
        {"Magic=RAW\nWidth=4\nHei", "RAW handler: Error reading header line (Hei)\n" + Unable("Height")},
        {"Magic=RAW\nWidth=4\n", "RAW handler: Error reading header line ()\n" + Unable("Height")},
        {"", "RAW handler: Error reading header line ()\n" + Unable("Magic")},
        {Join({kLines.begin(), kLines.end() - 1}) + "PixelType=byte",
         "RAW handler: Error reading header line (PixelType=byte)\n" + Unable("PixelType")},
    };
    for (const Case &c : cases) {
        Parsed p = ParseHeader(c.bytes);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.result, c.message);
    }
}

// ---------------------------------------------------------------------------
// Writing the header

std::string WrittenHeader(const RawHeader &header)
{
    kit::Interp();
    // Declared before the handle that refers to it, so it is destroyed after the handle.
    kit::ByteSink sink;
    StreamHandle handle = kit::SinkHandle(&sink);
    EXPECT_TRUE(RawWriteHeader(&handle, &header));
    return sink.bytes;
}

TEST(RawWriteHeader, SevenLinesWithTheHostOrder)
{
    // Taken from the running machine, so the expected text holds on hosts of either byte order.
    const std::string host = HostByteOrderName();
    RawHeader header = RawDefaultHeader();
    header.width = 2;
    header.height = 1;
    EXPECT_EQ(WrittenHeader(header), "Magic=RAW\nWidth=2\nHeight=1\nNumChan=1\nByteOrder=" + host +
                                         "\nScanOrder=TopDown\nPixelType=byte\n");

    // The ByteOrder line follows the host, not the header's field.
    header = RawHeader{3, 640, 480, SCAN_BOTTOM_UP, ORDER_MOTOROLA, PIXEL_FLOAT};
    // Set to the opposite of the host's order on purpose: a writer that used the field would print
    // the other name and fail the comparison below.
    header.byteOrder = HostIsLittleEndian() ? ORDER_MOTOROLA : ORDER_INTEL;
    EXPECT_EQ(WrittenHeader(header), "Magic=RAW\nWidth=640\nHeight=480\nNumChan=3\nByteOrder=" + host +
                                         "\nScanOrder=BottomUp\nPixelType=float\n");

    // Every pixel type by its name, which reads back as the same type; a
    // value beyond them as Unknown.
    const std::pair<PixelType, const char *> types[] = {
        {PIXEL_FLOAT, "float"}, {PIXEL_SHORT, "short"},   {PIXEL_BYTE, "byte"},    {PIXEL_INT16, "int16"},
        {PIXEL_UINT32, "uint32"}, {PIXEL_INT32, "int32"}, {PIXEL_DOUBLE, "double"}};
    for (const auto &t : types) {
        header.pixelType = t.first;
        const std::string text = WrittenHeader(header);
        // The line feeds on both sides pin down the whole line, so a longer name that merely
        // starts the same would not pass.
        EXPECT_NE(text.find(std::string("\nPixelType=") + t.second + "\n"), std::string::npos) << text;
        Parsed back = ParseHeader(text);
        ASSERT_TRUE(back.ok) << back.result;
        EXPECT_EQ(back.header.pixelType, t.first) << t.second;
    }
    // The writer does not refuse a type without a name: WrittenHeader still expects success, and
    // the word it writes is not among those the reader's message lists.
    header.pixelType = static_cast<PixelType>(7);
    const std::string odd = WrittenHeader(header);
    EXPECT_NE(odd.find("\nPixelType=Unknown\n"), std::string::npos) << odd;
}

TEST(RawWriteHeader, ReadsBackAndFailsOnShortWrites)
{
    // The fields come in the order channels, width, height, so this is a 17 x 9 image of three
    // channels.
    RawHeader header{3, 17, 9, SCAN_BOTTOM_UP, ORDER_INTEL, PIXEL_SHORT};
    Parsed p = ParseHeader(WrittenHeader(header) + "data");
    ASSERT_TRUE(p.ok) << p.result;
    EXPECT_EQ(p.header.width, 17);
    EXPECT_EQ(p.header.height, 9);
    EXPECT_EQ(p.header.numChan, 3);
    EXPECT_EQ(p.header.scanOrder, SCAN_BOTTOM_UP);
    EXPECT_EQ(p.header.pixelType, PIXEL_SHORT);
    // The header said Intel, but what comes back is the order the writer put down, which is the
    // host's.
    EXPECT_EQ(p.header.byteOrder, HostIsLittleEndian() ? ORDER_INTEL : ORDER_MOTOROLA);

    // A line cut short, and a sink full before the last line: nothing more
    // is written after the first short write.
    const std::string whole = WrittenHeader(header);
    // The first line takes 10 bytes, so a limit of 12 stops two bytes into the Width line. One
    // byte less than the whole loses only the final line feed, and 0 refuses the very first write.
    for (size_t limit : {size_t(12), whole.size() - 1, size_t(0)}) {
        kit::ByteSink full;
        full.limit = limit;
        StreamHandle handle = kit::SinkHandle(&full);
        EXPECT_FALSE(RawWriteHeader(&handle, &header)) << limit;
        // What arrived must be an exact prefix of the full header; had a later line been tried
        // after the short write, the writer would have gone on regardless.
        EXPECT_EQ(full.bytes, whole.substr(0, limit)) << limit;
    }
    // The counterpart to the limits above: room for exactly the whole header is enough.
    kit::ByteSink exact;
    exact.limit = whole.size();
    StreamHandle handle = kit::SinkHandle(&exact);
    EXPECT_TRUE(RawWriteHeader(&handle, &header));
}

// ---------------------------------------------------------------------------
// Geometry

RawHeader Geometry(int width, int height, int nchan, PixelType type)
{
    // Scan and byte order keep their defaults, as neither changes how many bytes the samples take.
    RawHeader header = RawDefaultHeader();
    header.width = width;
    header.height = height;
    header.numChan = nchan;
    header.pixelType = type;
    return header;
}

TEST(RawCheckGeometry, MessagesForUnusableImages)
{
    struct Case {
        RawHeader header;
        Tcl_WideInt left;  // bytes the source may still hold, -1 unknown
        std::string message;
    };
    // The bytes needed are width x height x channels x bytes per sample: 4 x 2 x 3 x 4 gives 96,
    // and 16 against 15 misses by one. The largest claim is 2147483647 squared times 16, which no
    // 64-bit integer holds, so the product must not be formed in plain 64-bit arithmetic or it
    // would wrap to a small number and might pass.
    const Case cases[] = {
        {Geometry(4, 4, 2, PIXEL_BYTE), -1, "RAW handler: invalid channel count 2: should be 1, 3 or 4\n"},
        {Geometry(4, 4, 5, PIXEL_BYTE), -1, "RAW handler: invalid channel count 5: should be 1, 3 or 4\n"},
        {Geometry(4, 4, 0, PIXEL_BYTE), -1, "RAW handler: invalid channel count 0: should be 1, 3 or 4\n"},
        {Geometry(4, 4, -3, PIXEL_BYTE), -1, "RAW handler: invalid channel count -3: should be 1, 3 or 4\n"},
        // The channel count is checked first.
        {Geometry(0, 0, 2, PIXEL_BYTE), -1, "RAW handler: invalid channel count 2: should be 1, 3 or 4\n"},
        {Geometry(0, 5, 1, PIXEL_BYTE), -1, "RAW handler: invalid image size 0 x 5: must be greater than zero\n"},
        {Geometry(3, -5, 1, PIXEL_BYTE), -1,
         "RAW handler: invalid image size 3 x -5: must be greater than zero\n"},
        // A claim beyond any stream (more than 2^63 bytes), counted exactly.
        {Geometry(INT_MAX, INT_MAX, 4, PIXEL_FLOAT), 1 << 30,
         "RAW handler: the data ends before the 73786976226118729744 bytes of samples of the 2147483647 x 2147483647 "
         "image\n"},
        {Geometry(4, 4, 1, PIXEL_BYTE), 15,
         "RAW handler: the data ends before the 16 bytes of samples of the 4 x 4 image\n"},
        {Geometry(4, 2, 3, PIXEL_FLOAT), 0,
         "RAW handler: the data ends before the 96 bytes of samples of the 4 x 2 image\n"},
    };
    for (const Case &c : cases) {
        LengthSource src(c.left);
        kit::ResetResult();
        EXPECT_FALSE(RawCheckGeometry(kit::Interp(), c.header, &src)) << c.message;
        EXPECT_EQ(kit::Result(), c.message);
        // Without an interpreter the answer is the same, silently.
        EXPECT_FALSE(RawCheckGeometry(nullptr, c.header, &src)) << c.message;
    }
}

// An image may be far larger than a photo (Tk indexes pixels with int) or
// any buffer: only the region a read puts must fit one.
TEST(RawCheckGeometry, ImagesOfAnySizeThatTheStreamHolds)
{
    struct Case {
        RawHeader header;
        Tcl_WideInt left;
    };
    // Where the length is known it is exactly the need, for example 4 x 2 x 3 x 2 = 48 or 65536 x
    // 8191 x 16, so equality has to pass. With an unknown length (-1) even the size that was
    // refused above against a known 2^30 bytes is accepted, as there is nothing to compare it
    // with.
    const Case cases[] = {
        {Geometry(65536, 8192, 1, PIXEL_BYTE), -1},
        {Geometry(INT_MAX, INT_MAX, 4, PIXEL_FLOAT), -1},
        {Geometry(65536, 8191, 4, PIXEL_FLOAT), Tcl_WideInt(65536) * 8191 * 16},
        {Geometry(536870911, 1, 1, PIXEL_BYTE), -1},
        {Geometry(536870911, 1, 4, PIXEL_BYTE), -1},
        {Geometry(536870911, 1, 1, PIXEL_FLOAT), -1},
        {Geometry(268435455, 1, 4, PIXEL_SHORT), -1},
        {Geometry(4, 4, 1, PIXEL_BYTE), 16},
        {Geometry(4, 2, 3, PIXEL_SHORT), 48},
        {Geometry(1, 1, 4, PIXEL_FLOAT), 16},
    };
    for (const Case &c : cases) {
        LengthSource src(c.left);
        kit::ResetResult();
        EXPECT_TRUE(RawCheckGeometry(kit::Interp(), c.header, &src)) << kit::Result();
        EXPECT_EQ(kit::Result(), "");
    }
}

// ---------------------------------------------------------------------------
// The match core

struct Matched {
    int recognised;
    // No match gives a size of -7, so finding it afterwards proves that the match did not touch
    // the caller's variables; 0 means that it wrote them.
    int width = -7;
    int height = -7;
    std::string result;
};

// An empty format stands for none: Tk tries every format, not this one by
// name.
Matched Match(Stream &stream, const std::string &format)
{
    kit::ResetResult();
    kit::Obj named(kit::Text(format));
    Tcl_Obj *fmt = format.empty() ? nullptr : static_cast<Tcl_Obj *>(named);
    Matched m{};
    m.width = m.height = -7;
    m.recognised = RawCommonMatch(kit::Interp(), fmt, stream.src, &m.width, &m.height);
    m.result = kit::Result();
    return m;
}

// The header a read of the same stream works with: the options resolved
// against the stream as the match and the read resolve them.
RawHeader Resolved(const std::string &bytes, const std::string &format)
{
    // A stream of its own over the same bytes, because one that went through a match has already
    // lost its header. The expectations in here report a failure but let the caller go on.
    Stream stream(bytes);
    kit::Obj fmt(kit::Text(format));
    RawOptions options;
    EXPECT_EQ(RawParseOptions(kit::Interp(), fmt, &options), TCL_OK) << format;
    RawHeader header = RawDefaultHeader();
    EXPECT_TRUE(RawResolveHeader(kit::Interp(), options, &stream.src, &header)) << format;
    return header;
}

TEST(RawCommonMatch, SizeFromTheHeader)
{
    // 3 x 2 pixels of 3 channels at 2 bytes need 36 bytes of samples. The "T" behind them shows
    // that data beyond the image is no reason to refuse it.
    const std::string bytes = Join({"Magic=RAW", "Width=3", "Height=2", "NumChan=3", "ByteOrder=Motorola",
                                    "ScanOrder=BottomUp", "PixelType=short"}) +
                              std::string(36, '\0') + "T";
    Stream stream(bytes);
    Matched m = Match(stream, "raw");
    EXPECT_EQ(m.recognised, 1);
    EXPECT_EQ(m.width, 3);
    EXPECT_EQ(m.height, 2);
    EXPECT_EQ(m.result, "");
    // The match consumes the header and stops there; the first sample is still to come.
    EXPECT_EQ(stream.Next(), 0);  // the first sample
    const RawHeader header = Resolved(bytes, "raw");
    EXPECT_EQ(header.numChan, 3);
    EXPECT_EQ(header.byteOrder, ORDER_MOTOROLA);
    EXPECT_EQ(header.scanOrder, SCAN_BOTTOM_UP);
    EXPECT_EQ(header.pixelType, PIXEL_SHORT);
}

TEST(RawCommonMatch, RefusesWhatIsNotRawAndLeavesTheSize)
{
    // Asked without a name, the match must say no and leave the size alone, so that another format
    // can still claim the data.
    Stream stream("P6\n2 2\n255\n............");
    Matched m = Match(stream, "");
    EXPECT_EQ(m.recognised, 0);
    EXPECT_EQ(m.width, -7);
    EXPECT_EQ(m.height, -7);
    // The core appends its reason; the Tk wrapper drops it (below).
    EXPECT_EQ(m.result, Unable("Magic"));

    // A right Magic line is not enough: a bad field further down refuses the data as well. Two
    // channels would need 16 bytes, so the 32 supplied rule out a lack of data as the reason.
    Stream noHeader(HeaderWith(3, "NumChan=2") + std::string(32, 'x'));
    m = Match(noHeader, "");
    EXPECT_EQ(m.recognised, 0);
    EXPECT_EQ(m.width, -7);
}

TEST(RawCommonMatch, ByNameAHeaderThatFailsIsRecognisedWithoutASize)
{
    // So that the read gives the header's own message, not Tk's "couldn't
    // recognize data".
    for (const char *format : {"raw", "raw -nomap 1"}) {
        // The same bytes as in the unnamed match above, which refused them; only the format
        // argument differs.
        Stream stream("P6\n2 2\n255\n............");
        Matched m = Match(stream, format);
        EXPECT_EQ(m.recognised, 1) << format;
        EXPECT_EQ(m.width, 0) << format;
        EXPECT_EQ(m.height, 0) << format;
    }
}

TEST(RawCommonMatch, FourChannelsInTheHeader)
{
    // 4 x 2 pixels with 4 channels of one byte, 32 bytes, so the length check is met exactly.
    const std::string bytes = HeaderWith(3, "NumChan=4") + std::string(4 * 4 * 2, 'x');
    Stream stream(bytes);
    Matched m = Match(stream, "");
    EXPECT_EQ(m.recognised, 1);
    EXPECT_EQ(Resolved(bytes, "raw").numChan, 4);
    EXPECT_EQ(m.width, 4);
    EXPECT_EQ(m.height, 2);
}

TEST(RawCommonMatch, WithoutTheHeaderTheOptionsGiveTheSize)
{
    // Any stream is recognised and nothing is read from it.
    Stream stream("Magic=RAW, or anything else", true);
    // The default 128 x 128 would need 16384 bytes and the text has 27. It passes because the
    // stream hides its length; a known length that short would give 0 x 0.
    Matched m = Match(stream, "raw -useheader 0");
    EXPECT_EQ(m.recognised, 1);
    EXPECT_EQ(m.width, 128);
    EXPECT_EQ(m.height, 128);
    EXPECT_EQ(m.result, "");
    // Still the first byte of the stream: without a header the samples begin at once, so the match
    // must not take any.
    EXPECT_EQ(stream.Next(), 'M');

    const std::string dumpFormat = "raw -useheader 0 -width 3 -height 2 -nchan 3 -pixeltype short -scanorder BottomUp "
                                   "-byteorder Motorola";
    // This stream does tell its length, and the 36 bytes are just what the options ask for.
    Stream dump(std::string(3 * 2 * 3 * 2, '\1'));
    m = Match(dump, dumpFormat);
    EXPECT_EQ(m.recognised, 1);
    EXPECT_EQ(m.width, 3);
    EXPECT_EQ(m.height, 2);
    const RawHeader header = Resolved(std::string(3 * 2 * 3 * 2, '\1'), dumpFormat);
    EXPECT_EQ(header.width, 3);
    EXPECT_EQ(header.height, 2);
    EXPECT_EQ(header.numChan, 3);
    EXPECT_EQ(header.pixelType, PIXEL_SHORT);
    EXPECT_EQ(header.scanOrder, SCAN_BOTTOM_UP);
    EXPECT_EQ(header.byteOrder, ORDER_MOTOROLA);

    // Six bytes for 3 x 2 pixels, relying on the defaults of one channel and one byte per sample.
    Stream again(std::string(6, '\0'));
    m = Match(again, "raw -useheader off -width 3 -height 2");
    EXPECT_EQ(m.recognised, 1);
    EXPECT_EQ(m.width, 3);
    EXPECT_EQ(m.height, 2);
}

TEST(RawCommonMatch, BadOptionsAndUnusableGeometryAreRecognisedAsZeroByZero)
{
    struct Case {
        std::string format;
        std::string bytes;
        std::string result;
    };
    // Width=4 is what kLines already says, so this is the plain header of a 4 x 2 image.
    const std::string header44 = HeaderWith(1, "Width=4");
    // Bad options and a bad header leave their message in the result, whereas an unusable geometry
    // leaves it empty. The empty streams have a known length of 0, which is why 65536 x 8192 fails
    // here though RawCheckGeometry takes the same size when the length is unknown. The 4 x 4 image
    // is one byte short with 15, and the headed one with 7.
    const Case cases[] = {
        {"raw -pixeltype long", "", "invalid pixel type \"long\": should be float, short, byte, int16, uint32, int32 or double"},
        {"raw -verbose", "", "No value for option \"-verbose\""},
        {"raw -useheader 0 -nchan 2 -width 2 -height 2", std::string(8, '\0'), ""},
        {"raw -useheader 0 -nchan 7 -width 2 -height 2", std::string(28, '\0'), ""},
        {"raw -useheader 0 -width 0 -height 5", "", ""},
        {"raw -useheader 0 -width 5 -height -1", "", ""},
        {"raw -useheader 0 -width 65536 -height 8192", "", ""},
        {"raw -useheader 0 -width 65536 -height 8191 -nchan 4 -pixeltype float", "", ""},
        {"raw -useheader 0 -width 4 -height 4", std::string(15, '\0'), ""},
        {"raw", HeaderWith(1, "Width=99999999999"),
         "Invalid value for header field Width:\"99999999999\" does not fit an int\n"},
        {"raw", header44 + std::string(7, '\0'), ""},  // 4 x 2 needs 8 bytes
    };
    for (const Case &c : cases) {
        Stream stream(c.bytes);
        Matched m = Match(stream, c.format);
        EXPECT_EQ(m.recognised, 1) << c.format;
        EXPECT_EQ(m.width, 0) << c.format;
        EXPECT_EQ(m.height, 0) << c.format;
        EXPECT_EQ(m.result, c.result) << c.format;
    }
}

// ---------------------------------------------------------------------------
// The Tk wrapper around the match core

using Procs = RawProcs;

TEST(RawMatchForTk, LeavesTheResultAsItFoundIt)
{
    struct Case {
        std::string data;
        std::string format;
        int recognised;
        int width, height;
    };
    // The first two rows are unnamed and refused with the size untouched. The third has the same
    // bad Magic line as the second, but the name turns the answer into recognised with 0 x 0. In
    // the last row the 8 bytes fit the 4 x 2 header, so the real size comes back.
    const Case cases[] = {
        {"P6\n2 2\n255\n", "", 0, -7, -7},
        {HeaderWith(0, "Magic=RAW2"), "", 0, -7, -7},
        {HeaderWith(0, "Magic=RAW2"), "raw", 1, 0, 0},
        {"", "raw -pixeltype long", 1, 0, 0},
        {"", "raw -useheader 0 -nchan 2", 1, 0, 0},
        {HeaderWith(1, "Width=4") + std::string(8, 'x'), "raw", 1, 4, 2},
    };
    for (const Case &c : cases) {
        kit::Obj data(kit::Bytes(c.data));
        kit::Obj named(kit::Text(c.format));
        Tcl_Obj *format = c.format.empty() ? nullptr : static_cast<Tcl_Obj *>(named);
        // A text that no match would write. It must survive unchanged, so the wrapper may neither
        // append the core's message nor clear the result, even for rows such as the bad pixel
        // type, where the core does leave a message.
        Tcl_SetObjResult(kit::Interp(), Tcl_NewStringObj("before", -1));
        int width = -7, height = -7;
        EXPECT_EQ(Procs::StringMatch(data, format, &width, &height, kit::Interp()), c.recognised) << c.format;
        EXPECT_EQ(width, c.width) << c.format;
        EXPECT_EQ(height, c.height) << c.format;
        EXPECT_EQ(kit::Result(), "before") << c.format;
    }
}

}  // namespace
