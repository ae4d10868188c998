// The DTED module: options, header recognition, the record loader and its
// statistics, the mapping to grey and the read core on a fake photo.
#include "../kit/direct.h"
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "dtedoptions.h"
#include "../../dted/dtedinternal.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Fixtures (the stream builders are the test kit's)

// A byte stream over a kept data object.
struct Stream : kit::Stream {
    explicit Stream(const std::string &bytes) : kit::Stream(bytes) {}
};

// ---------------------------------------------------------------------------
// Options

TEST(DtedOptions, Defaults)
{
    // With the format name alone, min and max both stay 0, and that pair stands for no limits
    // given: the Mappings test reads "dted" over the tile's own range of 0 to 50, while -max 25
    // sets a range itself.
    ParsedDted p = ParseDted("dted");
    ASSERT_EQ(p.code, TCL_OK) << p.result;
    EXPECT_EQ(p.options.nchan, 1);
    EXPECT_EQ(p.options.min, 0);
    EXPECT_EQ(p.options.max, 0);
    EXPECT_EQ(p.options.gamma, 1.0f);
    EXPECT_FALSE(p.options.nomap);
    EXPECT_FALSE(p.options.verbose);
}

// One format string covers several rules at once: -g is enough to name -gamma, limits lose their
// fraction, and a repeated option overwrites the earlier one. The first -nomap t must still parse,
// although the later off hides its value.
TEST(DtedOptions, ValuesAndConversions)
{
    ParsedDted p = ParseDted("dted -min 12.7 -max 30000.9 -g 2.5 -nchan 3 -nomap t -verbose YES -nomap off");
    ASSERT_EQ(p.code, TCL_OK) << p.result;
    EXPECT_EQ(p.options.min, 12);     // whole metres toward zero
    EXPECT_EQ(p.options.max, 30000);
    EXPECT_EQ(p.options.gamma, 2.5f);
    EXPECT_EQ(p.options.nchan, 3);
    EXPECT_FALSE(p.options.nomap);    // the later occurrence wins
    EXPECT_TRUE(p.options.verbose);   // booleans as Tcl reads them
    // Limits: any number within the range of posts, toward zero.
    const std::pair<const char *, int> limits[] = {{"-100", -100}, {"-12.7", -12},   {"1e3", 1000},
                                                   {"0x10", 16},   {"32767.9", 32767}, {"-32767", -32767}};
    // -12.7 gives -12, not the -13 that rounding down would give. 32767.9 passes because its whole
    // part is still 32767, while the Errors test has -32768 refused, so the range is the same on
    // both sides of zero.
    for (const auto &l : limits) {
        ParsedDted q = ParseDted(std::string("dted -min ") + l.first);
        EXPECT_EQ(q.code, TCL_OK) << l.first << q.result;
        EXPECT_EQ(q.options.min, l.second) << l.first;
    }
    // -nch is enough to tell -nchan from -nomap. The parser takes 0 here as it takes 3 above; the
    // count is judged later, so "-nchan 3" parses but gets no size from the match and an error
    // from the read.
    EXPECT_EQ(ParseDted("dted -nch 0").options.nchan, 0);
}

TEST(DtedOptions, Errors)
{
    struct Case {
        const char *format;
        const char *message;
    };
    // The messages quote the option as it was typed, so -verb is not spelled out in full. The word
    // o is refused because it could begin either on or off. The unclosed brace already fails when
    // the format is split into words, before an option is looked at.
    const Case cases[] = {
        {"dted -verbose", "No value for option \"-verbose\""},
        {"dted -min 1 -verb", "No value for option \"-verb\""},
        {"dted -verbose maybe", "invalid verbose mode \"maybe\": should be 1 or 0, on or off, true or false"},
        {"dted -verbose {}", "invalid verbose mode \"\": should be 1 or 0, on or off, true or false"},
        {"dted -verbose o", "invalid verbose mode \"o\": should be 1 or 0, on or off, true or false"},
        {"dted -nomap 1.5x", "invalid nomap mode \"1.5x\": should be 1 or 0, on or off, true or false"},
        // verbose is checked before nomap
        {"dted -nomap x -verbose z", "invalid verbose mode \"z\": should be 1 or 0, on or off, true or false"},
        {"dted -max 70000", "expected elevation between -32767 and 32767 for option \"-max\" but got \"70000\""},
        {"dted -min -32768", "expected elevation between -32767 and 32767 for option \"-min\" but got \"-32768\""},
        {"dted -min Inf", "expected elevation between -32767 and 32767 for option \"-min\" but got \"Inf\""},
        {"dted -min abc", "expected floating-point number for option \"-min\" but got \"abc\""},
        {"dted -max 300x", "expected floating-point number for option \"-max\" but got \"300x\""},
        {"dted -gamma {}", "expected floating-point number for option \"-gamma\" but got \"\""},
        {"dted -nchan 1.0", "expected integer for option \"-nchan\" but got \"1.0\""},
        {"dted {unbalanced", "unmatched open brace in list"},
    };
    for (const Case &c : cases) {
        ParsedDted p = ParseDted(c.format);
        EXPECT_EQ(p.code, TCL_ERROR) << c.format;
        EXPECT_EQ(p.result, c.message) << c.format;
        // One error code serves the whole table, the malformed list included, so a script can
        // recognise an option error without comparing message texts.
        EXPECT_EQ(kit::ErrorCode(), "QUILL DTED OPTION") << c.format;
    }
    // -m could be -min or -max and -n could be -nchan or -nomap, while -width matches nothing. All
    // three share the words "format option"; the two ambiguous ones are told apart below.
    for (const char *format : {"dted -m 1", "dted -n 1", "dted -width 3"}) {
        ParsedDted p = ParseDted(format);
        EXPECT_EQ(p.code, TCL_ERROR) << format;
        EXPECT_NE(p.result.find("format option"), std::string::npos) << p.result;
    }
    EXPECT_NE(ParseDted("dted -m 1").result.find("ambiguous"), std::string::npos);
    EXPECT_NE(ParseDted("dted -n 1").result.find("ambiguous"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Header fields and recognition

// Exactly the four characters of a size field: blanks, digits, blanks.
TEST(DtedHeader, SizeFieldsAreFourCharacters)
{
    // The value counts only where rowsRead is true. Refused fields carry 0 as a filler that is not
    // compared.
    struct Case {
        std::string rows;
        bool rowsRead;
        int value;
    };
    // The two fields with a NUL are built with an explicit length of 4. Built from the pointer
    // alone, the string would end at the NUL and the field would no longer be four characters
    // long.
    const Case cases[] = {
        {"0121", true, 121},
        {" 121", true, 121},
        {"121 ", true, 121},
        {" 012", true, 12},
        {"  7 ", true, 7},
        {"0000", true, 0},
        {"9999", true, 9999},
        {"12x4", false, 0},
        {"1 21", false, 0},  // a blank between digits
        {"    ", false, 0},
        {"+121", false, 0},
        {"-012", false, 0},
        {"\t121", false, 0},
        {std::string("12\0" "9", 4), false, 0},
        {std::string("121\0", 4), false, 0},
        {"abcd", false, 0},
    };
    for (const Case &c : cases) {
        // The copy below fills the block with kDtedHeaderBytes bytes, so the text from the kit
        // must be at least that long.
        DtedHeaderBlock block;
        // The column field behind holds digits, which a field read past its
        // four characters would take.
        std::memcpy(block.bytes, kit::DtedHeaderText(c.rows, "3456").data(), kDtedHeaderBytes);
        // No accepted field can give -1, since a sign is refused. A call that reported success
        // without storing a number would therefore show.
        int value = -1;
        EXPECT_EQ(DtedHeaderNumber(block, DTED_ROWS, &value), c.rowsRead) << '"' << c.rows << '"';
        if (c.rowsRead) {
            EXPECT_EQ(value, c.value) << '"' << c.rows << '"';
        }
        // The two fields are judged apart: rows such as "12x4" clear rowsRead, yet the columns are
        // still read as 3456.
        const DtedGeometry g = DtedHeaderGeometry(block);
        EXPECT_EQ(g.rowsRead, c.rowsRead) << '"' << c.rows << '"';
        EXPECT_TRUE(g.columnsRead);
        EXPECT_EQ(g.columns, 3456);
    }
}

// What one match gives back: its return value and the two sizes as it left them. For a stream that
// is not recognised these are still the values Match put there beforehand.
struct Matched {
    int recognised;
    int width;
    int height;
};

Matched Match(const std::string &bytes, const char *format = "dted")
{
    Stream s(bytes);
    // A null format: Tk tries every format, not this one by name.
    Tcl_Obj *fmt = format != nullptr ? kit::Text(format) : nullptr;
    // -7 is neither a real size nor the 0 that means "recognised, size unknown", so the table in
    // Recognition can tell sizes left alone from sizes set to 0.
    Matched m{-1, -7, -7};
    m.recognised = DtedCommonMatch(kit::Interp(), fmt, s.src, &m.width, &m.height);
    // The format may be null here, so it is held as a plain pointer and its reference is dropped
    // by hand, where the other helpers hold it in a kit::Obj.
    if (fmt != nullptr) {
        Tcl_DecrRefCount(fmt);
    }
    return m;
}

TEST(DtedMatch, Recognition)
{
    // A record takes 12 bytes besides its posts, 8 before them and 4 of checksum after them, and 2
    // bytes for each post. With 121 rows that is 254 bytes, and 121 columns make 30734 bytes
    // behind the header. The match looks at the length and not into the records, so zeros will do.
    const std::string full = kit::DtedHeaderText("0121", "0121") + std::string(121 * (12 + 2 * 121), '\0');
    struct Case {
        const char *what;
        std::string bytes;
        const char *format;
        Matched expected;
    };
    // This copy differs from the full tile in its first three bytes alone, so nothing but the case
    // of the letters can explain a refusal.
    std::string lower = full;
    lower.replace(0, 3, "uhl");
    // Three outcomes occur. {1, columns, rows} is a tile whose header and length agree. {1, 0, 0}
    // is claimed without a size, so that the read gets the chance to report the reason. {0, -7,
    // -7} is declined with the sizes untouched, which leaves the stream to other formats; it
    // occurs just where the format is null.
    const Case cases[] = {
        {"0121 fields", full, "dted", {1, 121, 121}},
        // Blanks on either side of the digits: the field alone, not run on.
        {"blank before the rows", kit::DtedHeaderText(" 121", "0121") + full.substr(kDtedHeaderBytes), "dted", {1, 121, 121}},
        {"blank after the columns", kit::DtedHeaderText("0121", "121 ") + full.substr(kDtedHeaderBytes), "dted", {1, 121, 121}},
        {"12x4 rows", kit::DtedHeaderText("12x4", "0121") + full.substr(kDtedHeaderBytes), "dted", {1, 0, 0}},
        {"header only, 3428 bytes", kit::DtedHeaderText("0121", "0121"), "dted", {1, 0, 0}},
        {"one byte short of the records", full.substr(0, full.size() - 1), "dted", {1, 0, 0}},
        {"3427 bytes", full.substr(0, kDtedHeaderBytes - 1), nullptr, {0, -7, -7}},
        {"lower-case uhl", lower, nullptr, {0, -7, -7}},
        {"empty", "", nullptr, {0, -7, -7}},
        // Asked for by name, what is not DTED is recognised without a size:
        // the read says why.
        {"3427 bytes, by name", full.substr(0, kDtedHeaderBytes - 1), "dted", {1, 0, 0}},
        {"lower-case uhl, by name", lower, "dted -nomap 1", {1, 0, 0}},
        {"empty, by name", "", "dted", {1, 0, 0}},
        {"0121 fields, not by name", full, nullptr, {1, 121, 121}},
        {"rows without a number", kit::DtedHeaderText("abcd", "0121") + full.substr(kDtedHeaderBytes), "dted", {1, 0, 0}},
        {"columns without a number", kit::DtedHeaderText("0121", "----") + full.substr(kDtedHeaderBytes), "dted", {1, 0, 0}},
        {"zero rows", kit::DtedHeaderText("0000", "0121"), "dted", {1, 0, 0}},
        {"negative columns", kit::DtedHeaderText("0121", "-005"), "dted", {1, 0, 0}},
        {"three channels", full, "dted -nchan 3", {1, 0, 0}},
        {"bad option, nothing read", "", "dted -verbose", {1, 0, 0}},
        {"bad option word", "garbage", "dted -nomap maybe", {1, 0, 0}},
    };
    for (const Case &c : cases) {
        Matched m = Match(c.bytes, c.format);
        EXPECT_EQ(m.recognised, c.expected.recognised) << c.what;
        EXPECT_EQ(m.width, c.expected.width) << c.what;
        EXPECT_EQ(m.height, c.expected.height) << c.what;
    }
}

TEST(DtedMatch, TakesTheHeaderBlockAlone)
{
    // The match reads the header block and stops at the first record.
    const std::string bytes = kit::DtedTile({{1, 2}, {3, 4}, {5, 6}});
    // Three records of two posts: the width is the number of records and the height the number of
    // posts in one, hence 3 by 2 below.
    Stream s(bytes);
    kit::Obj fmt(kit::Text("dted"));
    int w = 0, h = 0;
    ASSERT_EQ(DtedCommonMatch(kit::Interp(), fmt, s.src, &w, &h), 1);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(s.src.Offset(), kDtedHeaderBytes);
    // 0xaa is the byte that opens a data record. Taking it from the stream confirms the position
    // by content as well as by the offset, so a read could go on from here.
    EXPECT_EQ(s.Next(), 0xaa);
}

// ---------------------------------------------------------------------------
// Loading: the posts and statistics a read gives, through the sinks of
// samples and of statistics

// A tile's region read into samples (its posts in host order, north first)
// from a stream read again or read once.
kit::SampleRead ReadPosts(const std::string &bytes, const char *format, int columns, int rows, bool once = false)
{
    kit::Stream s(bytes, once);
    kit::Obj fmt(kit::Text(format));
    // The region starts at the first column and the northern row, so a caller that passes the
    // tile's full size gets the whole grid back.
    return kit::ReadSamples<DtedCores>(s.src, "t", fmt, RegionRequest(0, 0, columns, rows));
}

// Reads the statistics of a tile in place of its posts. No region is passed, and the result comes
// back as text in the samples member, such as "min -100 max 592".
kit::SampleRead ReadTileStatistics(const std::string &bytes, const char *format, bool once = false)
{
    kit::Stream s(bytes, once);
    kit::Obj fmt(kit::Text(format));
    return kit::ReadStatistics<DtedCores>(s.src, "t", fmt);
}

std::vector<short> Posts(const std::string &samples)
{
    // The samples are raw bytes in a string, two for each post, which need not be aligned for
    // short. Copying them avoids reading through a cast pointer, and since they are in host order
    // no swap is needed.
    std::vector<short> v(samples.size() / 2);
    std::memcpy(v.data(), samples.data(), v.size() * 2);
    return v;
}

TEST(DtedLoad, SignAndMagnitudeIntoEveryColumn)
{
    struct Case {
        unsigned word;
        short post;
    };
    // A word with its top bit set is taken as sign and magnitude down to -16000 and as two's
    // complement beyond that. 0xBE80 has magnitude 16000 and stays -16000. 0xBE81 has magnitude
    // 16001, so it is read as 48769 - 65536 = -16767. 0xFFFF is the exception: it stays -32767,
    // where two's complement would make it -1 and lose the void.
    const Case cases[] = {
        {0x012C, 300},    {0x7FFF, 32767},  {0x0000, 0},
        {0x8005, -5},     {0x8000, 0},      {0xBE80, -16000},  // sign and magnitude
        {0xFFFF, -32767},                                      // the void marker
        {0xFFFE, -2},     {0xBE81, -16767},                    // beyond 16000: two's complement by mistake
        {0xFD00, -768},   // what would be -32000 in sign and magnitude reads as two's complement
        {0x8300, -768},   // and two's complement -32000 as sign and magnitude
    };
    std::vector<unsigned> words;
    for (const Case &c : cases) {
        words.push_back(c.word);
        // The post as the library decodes one word, and as the oracle does.
        const unsigned short stored = static_cast<unsigned short>(c.word);
        unsigned short asRead;
        // These are the two bytes in file order, high byte first. Copied into a short on a
        // little-endian host, 0x012C becomes 0x2C01, and the second argument of DtedPost asks for
        // the swap back to 300. The call with the word itself needs no swap on either kind of
        // host.
        const unsigned char big[2] = {static_cast<unsigned char>(c.word >> 8), static_cast<unsigned char>(c.word)};
        std::memcpy(&asRead, big, 2);
        EXPECT_EQ(DtedPost(stored, false), c.post) << std::hex << c.word;
        EXPECT_EQ(DtedPost(asRead, HostIsLittleEndian()), c.post) << std::hex << c.word;
        EXPECT_EQ(direct::DtedPostOf(big[0], big[1]), c.post) << std::hex << c.word;
    }
    // One row for each case, so the tile is 3 columns by 11 rows. The constant column shows a
    // shift between columns, and having the words twice shows that a later column is decoded like
    // the one before it.
    const int rows = int(words.size());
    // Column 0 holds 77 everywhere; columns 1 and 2 the words.
    const std::string records = kit::DtedRecordOfWords(std::vector<unsigned>(size_t(rows), 77), 0) +
                                kit::DtedRecordOfWords(words, 1) + kit::DtedRecordOfWords(words, 2);
    const std::string tile = kit::DtedHeaderText(kit::DtedField(rows), "0003") + records;
    // The same expectations hold for both kinds of stream, so the way the loader gets its bytes
    // must not change a post.
    for (bool once : {false, true}) {
        const kit::SampleRead read = ReadPosts(tile, "dted", 3, rows, once);
        ASSERT_EQ(read.code, TCL_OK) << read.result;
        EXPECT_EQ(read.layout.valueBytes, 2);
        const std::vector<short> grid = Posts(read.samples);
        ASSERT_EQ(grid.size(), size_t(3) * rows);
        for (int j = 0; j < rows; j++) {
            // Records run from south to north and the grid from north to south. With 11 rows, the
            // first case (j = 0) lands in grid row 10 and the last one (j = 10) in row 0.
            const int i = rows - 1 - j;  // north first: the last post of each record on top
            EXPECT_EQ(grid[size_t(i) * 3 + 1], cases[j].post) << std::hex << cases[j].word;
            EXPECT_EQ(grid[size_t(i) * 3 + 2], cases[j].post) << std::hex << cases[j].word;
            EXPECT_EQ(grid[size_t(i) * 3], 77);
        }
        // This compares the whole buffer byte for byte with the oracle, which works from the raw
        // records, so the order of rows and columns is checked a second way.
        EXPECT_EQ(read.samples, direct::DtedSamples(3, rows, records, {0, 0, 3, rows}));
    }
}

TEST(DtedLoad, BatchesFillEveryColumn)
{
    // More columns than one batch, and not a multiple of it.
    const int rows = 3, columns = 70;
    std::vector<std::vector<int>> posts(columns);
    for (int i = 0; i < columns; i++) {
        for (int j = 0; j < rows; j++) {
            // The value names its place: with three rows, i * 10 + j - 100 is different for each
            // post. Column 33, post 2 holds 232, so a batch written to the wrong column cannot
            // pass unnoticed.
            posts[i].push_back(i * 10 + j - 100);
        }
    }
    const std::string bytes = kit::DtedTile(posts);
    for (bool once : {false, true}) {
        const kit::SampleRead read = ReadPosts(bytes, "dted", columns, rows, once);
        ASSERT_EQ(read.code, TCL_OK) << read.result;
        const std::vector<short> grid = Posts(read.samples);
        for (int i = 0; i < columns; i++) {
            for (int j = 0; j < rows; j++) {
                ASSERT_EQ(grid[size_t(rows - 1 - j) * columns + i], i * 10 + j - 100) << i << "," << j;
            }
        }
        // The extremes lie in the first and the last column: 0 * 10 + 0 - 100 = -100 and 69 * 10 +
        // 2 - 100 = 592. Statistics that left out the last, partly filled batch would give a
        // smaller maximum.
        EXPECT_EQ(ReadTileStatistics(bytes, "dted", once).samples, "min -100 max 592");
    }
}

TEST(DtedLoad, StatisticsSkipVoids)
{
    struct Case {
        std::vector<std::vector<int>> posts;
        const char *statistics;
        const char *printed;
    };
    // The printed member begins after "Minimum pixel values : " and runs on through the maximum
    // line. -16000 counts as a real elevation and becomes the minimum, although it is the last
    // value that is read as sign and magnitude.
    const Case cases[] = {
        {{{-32767, 5}, {-16000, 100}}, "min -16000 max 100", "-16000\n\tMaximum pixel values : 100"},  // -32767 is void
        // No valid post: no range, whatever the starting extremes are.
        {{{-32767, -32767}, {-32767, -32767}}, "min {{}} max {{}}", "none\n\tMaximum pixel values : none"},
        {{{7, 7}}, "min 7 max 7", "7\n\tMaximum pixel values : 7"},
    };
    for (const Case &c : cases) {
        for (bool once : {false, true}) {
            const kit::SampleRead read = ReadTileStatistics(kit::DtedTile(c.posts), "dted -verbose 1", once);
            ASSERT_EQ(read.code, TCL_OK) << read.result;
            EXPECT_EQ(read.samples, c.statistics);
            // The statistics lines close the report.
            const size_t at = read.printed.find("\tMinimum pixel values");
            ASSERT_NE(at, std::string::npos) << read.printed;
            // The comparison runs to the end of the output, so a line printed after the statistics
            // would make it fail too.
            EXPECT_EQ(read.printed.substr(at), std::string("\tMinimum pixel values : ") + c.printed + "\n");
        }
    }
}

TEST(DtedLoad, TruncationMessages)
{
    const std::vector<std::vector<int>> posts = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}};
    const std::string tile = kit::DtedTile(posts);
    const size_t recordBytes = 12 + 2 * 3;
    // Two whole records of 18 bytes stand before this offset, so each length in the table cuts the
    // tile inside its third column.
    const size_t third = kDtedHeaderBytes + 2 * recordBytes;
    struct Case {
        size_t length;
        const char *printed;
    };
    // The lengths probe both ends of the three parts of a record: bytes 0 to 7 are the column
    // header, 8 to 13 the three posts and 14 to 17 the checksum. A cut at 17 lacks a single byte
    // and all posts are there, yet the read still fails.
    const Case cases[] = {
        {third, "Error reading column header\n"},
        {third + 3, "Error reading column header\n"},
        {third + 7, "Error reading column header\n"},
        {third + 8, "Error reading elevation data\n"},
        {third + 13, "Error reading elevation data\n"},
        {third + 14, "Error reading checksum\n"},
        {third + 17, "Error reading checksum\n"},
    };
    for (const Case &c : cases) {
        // Into a photo and into samples, a stream of known length and one
        // read once; the lines only when verbose, after the report, and no
        // statistics after a failure.
        for (bool samples : {false, true}) {
            for (bool once : {false, true}) {
                for (bool verbose : {true, false}) {
                    kit::Stream s(tile.substr(0, c.length), once);
                    kit::Obj fmt(kit::Text(verbose ? "dted -verbose 1" : "dted"));
                    kit::SampleRead read;
                    if (samples) {
                        read = kit::ReadSamples<DtedCores>(s.src, "t", fmt, RegionRequest(0, 0, 5, 3));
                    } else {
                        kit::FakePhoto photo;
                        kit::ResetResult();
                        // On this path the output, the code and the result are gathered by hand,
                        // so that the checks below can treat both sinks alike.
                        read.printed = kit::CaptureStdout([&] {
                            read.code = kit::ReadPhoto<DtedCores>(s.src, "t", fmt, photo.Handle(), 0, 0, 5, 3, 0, 0);
                        });
                        read.result = kit::Result();
                        // Columns 1 and 2 are complete, but nothing of them may reach the photo:
                        // the greys are put after the whole load has succeeded.
                        EXPECT_EQ(photo.puts, 0) << c.length;
                    }
                    EXPECT_EQ(read.code, TCL_ERROR) << c.length;
                    // Columns are counted from 1 in the message. The error itself does not depend
                    // on -verbose, on the sink or on the kind of stream; the printed lines alone
                    // do.
                    EXPECT_EQ(read.result, "DTED handler: the data ends inside column 3 of 5\n") << c.length;
                    const size_t report = read.printed.find("Reading image:");
                    EXPECT_EQ(report, verbose ? 0 : std::string::npos) << c.length;
                    const size_t at = read.printed.find("Error reading");
                    // Everything from "Error reading" to the end must equal the one expected line,
                    // so a second message behind it would show. Without -verbose the text must be
                    // missing altogether.
                    EXPECT_EQ(at == std::string::npos ? "" : read.printed.substr(at), verbose ? c.printed : "")
                        << c.length << (once ? " once" : "") << (samples ? " samples" : "");
                    EXPECT_EQ(read.printed.find("pixel values"), std::string::npos) << c.length;
                }
            }
        }
    }
}

TEST(DtedLoad, OnlyOneChannel)
{
    // The option parser accepts a count of 2, so the refusal has to come from the read. It must
    // come before the photo is enlarged and before any sample is delivered, and with the code
    // SIZE, not OPTION.
    for (bool samples : {false, true}) {
        kit::Stream s(kit::DtedTile({{1, 2}}));
        kit::Obj fmt(kit::Text("dted -nchan 2"));
        kit::SampleRead read;
        kit::FakePhoto photo;
        if (samples) {
            read = kit::ReadSamples<DtedCores>(s.src, "t", fmt, RegionRequest(0, 0, 1, 2));
        } else {
            kit::ResetResult();
            read.code = kit::ReadPhoto<DtedCores>(s.src, "t", fmt, photo.Handle(), 0, 0, 1, 2, 0, 0);
            read.result = kit::Result();
            read.errorCode = kit::ErrorCode();
        }
        EXPECT_EQ(read.code, TCL_ERROR);
        EXPECT_EQ(read.result, "DTED handler: invalid channel count 2: should be 1\n");
        EXPECT_EQ(read.errorCode, "QUILL DTED SIZE");
        EXPECT_EQ(read.samples, "");
        EXPECT_EQ(photo.expands, 0);
    }
}

// ---------------------------------------------------------------------------
// Mapping

// Greys of stretched posts, and posts stretched: the library's per-post
// functions, which its tables and paths are built of, each checked against
// the oracle as well.
std::vector<int> Bytes(const std::vector<short> &values, const GammaTable *table = nullptr, float gamma = 1.0f)
{
    // A caller that passes a table must also pass the gamma it was built with. Left at the default
    // of 1, the oracle comparison below is skipped, which is what the identity table in
    // GammaTablePath relies on.
    const direct::Gamma oracle(table != nullptr ? gamma : 1.0f);
    std::vector<int> out;
    for (short v : values) {
        out.push_back(DtedByte(v, table));
        // (A table built for gamma 1, which no read uses, has no oracle.)
        if (table == nullptr || gamma != 1.0f) {
            EXPECT_EQ(out.back(), direct::DtedGreyOfStretched(v, oracle)) << "the oracle at " << v;
        }
    }
    return out;
}

std::vector<short> Normalised(std::vector<short> grid, short min, short max)
{
    // The limits may come in either order, and equal ones are allowed; the stretch is derived once
    // and then applied post by post.
    const DtedStretch stretch = DtedStretchOf(min, max);
    for (short &v : grid) {
        // The oracle must be asked first, because the next line overwrites the post it needs.
        const short oracle = direct::DtedStretched(v, min, max);
        v = DtedStretchPost(v, stretch);
        EXPECT_EQ(v, oracle) << "the oracle between " << min << " and " << max;
    }
    return grid;
}

TEST(DtedMapping, DirectBytes)
{
    // The expected greys fit v / 257 + 128 cut to a whole number: -1 gives 127.996 and so 127,
    // while 0 and 1 both give 128. The ends give 0.498 and 255.498, so no clamping is needed.
    EXPECT_EQ(Bytes({-32768, -1, 0, 1, 32767}), (std::vector<int>{0, 127, 128, 128, 255}));
}

TEST(DtedMapping, Stretch)
{
    struct Case {
        const char *what;
        std::vector<short> grid;
        short min, max;
        std::vector<short> normalised;
        std::vector<int> bytes;
    };
    // Between two different limits a post becomes (v - min) * 65535 / (max - min) - 32768, plus
    // 0.5, cut toward zero and clamped. From 0 to 500 the ends give -32767 and 32767. With limits
    // 100 and 0 the slope is negative, so 200 falls below the range and clamps to -32768. For
    // 30000 to 30001 the offset -1966082768 becomes -1966082816 as a float, which lowers both ends
    // by 48: one clamps and the other is 32719.
    const Case cases[] = {
        {"0 to 500, a void", {0, 500, -32767}, 0, 500, {-32767, 32767, -32767}, {0, 255, 0}},
        {"backwards, -min 100", {0, 100, 200, -100}, 100, 0, {32767, -32767, -32768, 32767}, {255, 0, 0, 255}},
        {"all void", {-32768, -32767, -32001}, 32767, -32768, {-32767, -32767, -32767}, {0, 0, 0}},
        // A flat channel is mid grey, but its voids black.
        {"flat", {7, 1000, -32767, -32768}, 7, 7, {0, 0, -32767, -32767}, {128, 128, 0, 0}},
        {"flat at the extremes", {-32768, 32767}, 32767, 32767, {-32767, 0}, {0, 128}},
        // Single-precision offset: its rounding moves both ends.
        {"narrow and far from zero", {30000, 30001}, 30000, 30001, {-32768, 32719}, {0, 255}},
    };
    for (const Case &c : cases) {
        std::vector<short> n = Normalised(c.grid, c.min, c.max);
        EXPECT_EQ(n, c.normalised) << c.what;
        EXPECT_EQ(Bytes(n), c.bytes) << c.what;
    }
}

TEST(DtedMapping, NomapShowsElevationsAsBytes)
{
    std::vector<short> grid;
    for (int e = -300; e <= 600; e++) {
        grid.push_back(short(e));
    }
    grid.push_back(-32767);
    // Limits 0 and 255 make the slope exactly 257, which the step to grey divides out again.
    // Elevation 100 stretches to -7067, and -7067 / 257 + 128 is 100.5, hence grey 100.
    std::vector<int> bytes = Bytes(Normalised(grid, 0, 255));
    // The loop stops before the last entry, the void, which is checked on its own below.
    for (size_t k = 0; k + 1 < grid.size(); k++) {
        int e = grid[k];
        ASSERT_EQ(bytes[k], e < 0 ? 0 : e > 255 ? 255 : e) << e;
    }
    EXPECT_EQ(bytes.back(), 0);
}

TEST(DtedMapping, GammaTablePath)
{
    GammaTable identity, two;
    ASSERT_TRUE(BuildGammaTable(identity, 1.0f));
    ASSERT_TRUE(BuildGammaTable(two, 2.0f));
    // The table path spans -0.002 ... 254.998: both ends stay in the table.
    EXPECT_EQ(Bytes({-32768, 32767}, &two, 2.0f), (std::vector<int>{0, 255}));
    // Post 0 lies at 127.5 on the table's scale of 0 to 255, the middle, so gamma 2 gives 0.7071 x
    // 255 = 180.3 and grey 180.
    EXPECT_EQ(Bytes({0}, &two, 2.0f), (std::vector<int>{180}));  // sqrt(0.5) x 255
    // With the identity table the path agrees with the direct one to a step.
    std::vector<short> all;
    // A step of 97 samples the whole range with 676 posts and, being no divisor of 257, meets the
    // grey boundaries at varying distances.
    for (int v = -32768; v <= 32767; v += 97) {
        all.push_back(short(v));
    }
    std::vector<int> direct = Bytes(all), table = Bytes(all, &identity);
    for (size_t k = 0; k < all.size(); k++) {
        // The two paths cut or round at different points, so near a boundary they may differ by
        // one grey. More than one step would mean that the table is entered at the wrong place.
        ASSERT_LE(std::abs(direct[k] - table[k]), 1) << all[k];
    }
}

// ---------------------------------------------------------------------------
// Read core

struct ReadRun {
    // What a read into a photo leaves behind: the Tcl code, the interpreter's result, and the text
    // printed to standard output.
    int code;
    std::string result;
    std::string printed;
};

ReadRun Read(const std::string &bytes, const char *format, kit::FakePhoto &photo, int destX, int destY, int width,
             int height, int srcX, int srcY, bool unknownLength = false)
{
    // The result is cleared first so that a message left by an earlier read cannot pass for this
    // one's. The error code is not kept in ReadRun, so a test has to ask for it before its next
    // read.
    kit::ResetResult();
    kit::Stream s(bytes, unknownLength);
    kit::Obj fmt(kit::Text(format));
    ReadRun run{};
    run.printed = kit::CaptureStdout([&] {
        run.code = kit::ReadPhoto<DtedCores>(s.src, "InlineData", fmt, photo.Handle(), destX, destY, width, height,
                                             srcX, srcY);
    });
    run.result = kit::Result();
    return run;
}

// Records (a0, a1), (b0, b1), (c0, c1) with the values shown as bytes.
const std::string kThreeByTwo = kit::DtedTile({{0, 10}, {20, 30}, {40, 50}});

TEST(DtedRead, NorthAtTheTop)
{
    kit::FakePhoto photo;
    ReadRun run = Read(kThreeByTwo, "dted -nomap 1", photo, 0, 0, 3, 2, 0, 0);
    ASSERT_EQ(run.code, TCL_OK) << run.result;
    EXPECT_EQ(photo.width, 3);
    EXPECT_EQ(photo.height, 2);
    // The top row consists of the second post of each record (10, 30, 50) and the bottom row of
    // the first (0, 20, 40).
    EXPECT_EQ(photo.Reds(), (std::vector<int>{10, 30, 50, 0, 20, 40}));
    EXPECT_EQ(photo.At(1, 0)[1], 30);  // grey: green and blue as red
    EXPECT_EQ(photo.At(1, 0)[3], 255);
    EXPECT_EQ(photo.puts, 1);  // the region's greys in one put
    EXPECT_EQ(photo.expands, 1);
}

TEST(DtedRead, Regions)
{
    struct Case {
        // The first two numbers are the place in the photo, and srcX and srcY are the place in the
        // tile, counted from its north-west corner. The photo's size is the destination offset
        // plus the region's size.
        const char *what;
        int destX, destY, width, height, srcX, srcY;
        int photoWidth, photoHeight;
        std::vector<int> reds;
    };
    // For the moved region, tile pixel (2, 0) is 50 and goes to photo pixel (1, 2). The photo
    // therefore grows to 2 by 3, and the five pixels that were not written stay 0.
    const Case cases[] = {
        {"srcY 1 skips the northern row", 0, 0, 3, 1, 0, 1, 3, 1, {0, 20, 40}},
        {"columns 1 and 2", 0, 0, 2, 2, 1, 0, 2, 2, {30, 50, 20, 40}},
        {"moved by -to", 1, 2, 1, 1, 2, 0, 2, 3, {0, 0, 0, 0, 0, 50}},
        {"the rest from (1, 1)", 0, 0, 2, 1, 1, 1, 2, 1, {20, 40}},
    };
    for (const Case &c : cases) {
        kit::FakePhoto photo;
        ReadRun run = Read(kThreeByTwo, "dted -nomap 1", photo, c.destX, c.destY, c.width, c.height, c.srcX, c.srcY);
        ASSERT_EQ(run.code, TCL_OK) << c.what << ": " << run.result;
        EXPECT_EQ(photo.width, c.photoWidth) << c.what;
        EXPECT_EQ(photo.height, c.photoHeight) << c.what;
        EXPECT_EQ(photo.Reds(), c.reds) << c.what;
    }
    // Empty regions change nothing.
    for (auto region : {std::vector<int>{0, 0, 0, 2, 0, 0}, {0, 0, 3, 0, 0, 0}, {0, 0, 3, 2, 3, 0}, {0, 0, 3, 2, 0, 2}}) {
        // The four regions are zero width, zero height, a start just right of the last column and
        // a start just below the last row. They succeed, and the photo is neither enlarged nor
        // written.
        kit::FakePhoto photo;
        ReadRun run = Read(kThreeByTwo, "dted", photo, region[0], region[1], region[2], region[3], region[4], region[5]);
        EXPECT_EQ(run.code, TCL_OK) << run.result;
        EXPECT_EQ(photo.expands + photo.puts, 0);
    }
}

TEST(DtedRead, Mappings)
{
    struct Case {
        const char *format;
        std::vector<int> reds;
    };
    // Top row a1 b1 c1 = 10, 30, void; bottom row 0, 20, 50. The statistics
    // run from 0 to 50 (the void is left out) and the void shows as the
    // minimum. With 0 ... 50, 10 stretches to -19660, 20 to -6553, 30 to 6553.
    const std::string withVoid = kit::DtedTile({{0, 10}, {20, 30}, {50, -32767}});
    // The greys follow from the stretched values through v / 257 + 128. By default 10 becomes
    // -19660 and then 51.5, which is cut to 51. With equal limits all real posts are mid grey, and
    // the void still turns black, as it does in every case here.
    const Case cases[] = {
        {"dted", {51, 153, 0, 0, 102, 255}},
        {"dted -nomap off", {51, 153, 0, 0, 102, 255}},
        {"dted -nomap 1", {10, 30, 0, 0, 20, 50}},
        // q = 163.8375, offset -16384.25: 0 -> -16383, 50 -> -8191, void (-100) -> -32767
        {"dted -min -100 -max 300", {70, 83, 0, 64, 77, 96}},
        {"dted -min 5 -max 5", {128, 128, 0, 128, 128, 128}},
        // -max alone sets the range 0 ... 25: 10 -> -6553, 20 -> 19660, 30 clamps
        {"dted -max 25", {102, 255, 0, 0, 204, 255}},
        // Square roots through the table: 0.2 -> 114, 0.6 -> 198, 0.4 -> 161
        {"dted -gamma 2", {114, 198, 0, 0, 161, 255}},
    };
    for (const Case &c : cases) {
        kit::FakePhoto photo;
        ReadRun run = Read(withVoid, c.format, photo, 0, 0, 3, 2, 0, 0);
        ASSERT_EQ(run.code, TCL_OK) << c.format << ": " << run.result;
        EXPECT_EQ(photo.Reds(), c.reds) << c.format;
    }
}

TEST(DtedRead, Failures)
{
    const std::string cut = kit::DtedTile({{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}});
    // A record of this tile has 16 bytes: 8 of column header, 4 of posts and 4 of checksum.
    // Offsets 1, 9 and 13 from here therefore fall into these three parts in turn.
    const size_t third = kDtedHeaderBytes + 2 * (12 + 4);
    struct Case {
        const char *what;
        std::string bytes;
        const char *format;
        std::vector<int> region;  // width, height
        bool unknownLength;
        const char *result;
        const char *printed;
        const char *code;
    };
    // The header field's bytes are quoted one by one: 0xff becomes the two UTF-8 bytes c3 bf,
    // while 0x01 and NUL become visible escapes. Gamma 0.01 is refused because its nearest float,
    // 0.0099999998, lies just under the limit. The stream that is not DTED is 4010 bytes long,
    // more than a header block, so its message concerns the content and not the length. Two rows
    // ask for 0 x 0 and still fail, so cut data is found even when no pixels are wanted.
    const Case cases[] = {
        {"cut in the elevations", cut.substr(0, third + 9), "dted", {5, 2}, false,
         "DTED handler: the data ends inside column 3 of 5\n", "", "TRUNCATED"},
        {"cut, length unknown", cut.substr(0, third + 9), "dted", {5, 2}, true,
         "DTED handler: the data ends inside column 3 of 5\n", "", "TRUNCATED"},
        {"cut, as Tk asks for it: 0 x 0", cut.substr(0, third + 1), "dted", {0, 0}, false,
         "DTED handler: the data ends inside column 3 of 5\n", "", "TRUNCATED"},
        {"cut in the checksum", cut.substr(0, third + 13), "dted", {5, 2}, false,
         "DTED handler: the data ends inside column 3 of 5\n", "", "TRUNCATED"},
        {"cut in the header block", cut.substr(0, 1000), "dted", {0, 0}, false,
         "DTED handler: the data ends inside the 3428 bytes of the header block\n", "", "TRUNCATED"},
        {"rows without a number", kit::DtedHeaderText("ab12", "0003") + cut.substr(kDtedHeaderBytes), "dted", {0, 0}, false,
         "DTED handler: invalid number of rows \"ab12\"\n", "", "HEADER"},
        {"no columns", kit::DtedHeaderText("0002", "0000"), "dted", {0, 0}, false,
         "DTED handler: invalid number of columns \"0000\"\n", "", "HEADER"},
        // Bytes of the field quoted as valid text: ISO 8859-1, escapes.
        {"unprintable field", kit::DtedHeaderText(std::string("\x01\xff\0z", 4), "0003"), "dted", {0, 0}, false,
         "DTED handler: invalid number of rows \"\\x01\xc3\xbf\\x00z\"\n", "", "HEADER"},
        {"blank between digits", kit::DtedHeaderText("1 21", "0003"), "dted", {0, 0}, false,
         "DTED handler: invalid number of rows \"1 21\"\n", "", "HEADER"},
        {"12x4", kit::DtedHeaderText("12x4", "0003"), "dted", {0, 0}, false,
         "DTED handler: invalid number of rows \"12x4\"\n", "", "HEADER"},
        {"blank columns", kit::DtedHeaderText("0002", "    "), "dted", {0, 0}, false,
         "DTED handler: invalid number of columns \"    \"\n", "", "HEADER"},
        {"three channels", cut, "dted -nchan 3", {0, 0}, false,
         "DTED handler: invalid channel count 3: should be 1\n", "", "SIZE"},
        {"gamma out of range", cut, "dted -gamma 200", {5, 2}, false,
         "DTED handler: invalid gamma value 200: should be from 0.01 to 100 in single precision\n", "", "OPTION"},
        {"gamma 0.01", cut, "dted -gamma 0.01", {5, 2}, false,
         "DTED handler: invalid gamma value 0.0099999998: should be from 0.01 to 100 in single precision\n", "",
         "OPTION"},
        // The lines on standard output come only with -verbose.
        {"gamma 0.01, verbose", cut, "dted -gamma 0.01 -verbose 1", {5, 2}, false,
         "DTED handler: invalid gamma value 0.0099999998: should be from 0.01 to 100 in single precision\n",
         "Invalid gamma value 0.010000\n", "OPTION"},
        {"cut in the elevations, verbose", cut.substr(0, third + 9), "dted -verbose 1", {5, 2}, false,
         "DTED handler: the data ends inside column 3 of 5\n", "Error reading elevation data\n", "TRUNCATED"},
        {"cut, as Tk asks for it, verbose", cut.substr(0, third + 1), "dted -verbose 1", {0, 0}, false,
         "DTED handler: the data ends inside column 3 of 5\n", "Error reading column header\n", "TRUNCATED"},
        {"not DTED", "Magic=RAW\n" + std::string(4000, 'x'), "dted", {5, 2}, false,
         "DTED handler: the data does not start with a DTED header block\n", "", "HEADER"},
        // Option messages stand once.
        {"trailing option", cut, "dted -verbose", {5, 2}, false, "No value for option \"-verbose\"", "", "OPTION"},
        {"bad nomap", cut, "dted -nomap maybe", {5, 2}, false,
         "invalid nomap mode \"maybe\": should be 1 or 0, on or off, true or false", "", "OPTION"},
    };
    for (const Case &c : cases) {
        kit::FakePhoto photo;
        ReadRun run = Read(c.bytes, c.format, photo, 0, 0, c.region[0], c.region[1], 0, 0, c.unknownLength);
        EXPECT_EQ(run.code, TCL_ERROR) << c.what;
        // This must be read before the next run, because Read resets the interpreter.
        EXPECT_EQ(kit::ErrorCode(), std::string("QUILL DTED ") + c.code) << c.what;
        EXPECT_EQ(run.result, c.result) << c.what;
        // With -verbose the report may come first.
        if (std::string(c.format).find("-verbose 1") == std::string::npos) {
            EXPECT_EQ(run.printed, c.printed) << c.what;
        } else {
            const std::string printed = c.printed;
            // The expected text has to be the end of the output, whatever report precedes it. If
            // the output is shorter than the expected text, the offset is 0, so the comparison
            // fails normally instead of substr throwing.
            const size_t at = run.printed.size() >= printed.size() ? run.printed.size() - printed.size() : 0;
            EXPECT_EQ(run.printed.substr(at), printed) << c.what;
        }
        EXPECT_EQ(photo.puts, 0) << c.what;
    }
}

TEST(DtedRead, PhotoFailures)
{
    // A photo that cannot grow stops the read before the first put. The text is the same as for a
    // failed put, so the count of puts is what tells the two apart.
    kit::FakePhoto refusesExpand;
    refusesExpand.failExpand = true;
    ReadRun run = Read(kThreeByTwo, "dted", refusesExpand, 0, 0, 3, 2, 0, 0);
    EXPECT_EQ(run.code, TCL_ERROR);
    EXPECT_EQ(run.result, "not enough free memory for image buffer");
    EXPECT_EQ(refusesExpand.puts, 0);

    kit::FakePhoto refusesPut;
    refusesPut.failPut = true;
    run = Read(kThreeByTwo, "dted", refusesPut, 0, 0, 3, 2, 0, 0);
    EXPECT_EQ(run.code, TCL_ERROR);
    EXPECT_EQ(run.result, "not enough free memory for image buffer");
    // Stops at the first failed row; the one other put is the pixel put
    // back that makes Tk show the photo's size.
    EXPECT_EQ(refusesPut.puts, 2);

    // The right edge would be INT_MAX - 1 + 3, which an int cannot hold. The read must notice this
    // and report it instead of wrapping to a negative width.
    kit::FakePhoto tooFar;
    run = Read(kThreeByTwo, "dted", tooFar, INT_MAX - 1, 0, 3, 2, 0, 0);
    EXPECT_EQ(run.code, TCL_ERROR);
    // The start of the message is enough here; the sizes that follow are left out of the check.
    EXPECT_NE(run.result.find("DTED handler: a photo of"), std::string::npos) << run.result;
}

TEST(DtedRead, VerboseReport)
{
    kit::FakePhoto photo;
    // Limits and statistics are separate lines of the report: the map values show -min cut to 12
    // and the unset maximum as 0, while the pixel values give the tile's own range of -5 to 300
    // with the void left out.
    ReadRun run = Read(kit::DtedTile({{-5, 12}, {-32767, 300}}), "dted -verbose 1 -min 12.7 -g 2", photo, 0, 0, 2, 2, 0, 0);
    ASSERT_EQ(run.code, TCL_OK) << run.result;
    // The whole output is compared, so the order and the padding of the lines count too. The byte
    // order is the one part that depends on the machine, and its name is therefore asked for at
    // run time.
    EXPECT_EQ(run.printed, std::string("Reading image:\n"
                                       "\tLongitude of origin  : 0060000E\n"
                                       "\tLatitude of origin   : 0000000N\n"
                                       "\tEast-West interval   : 0030\n"
                                       "\tNorth-South interval : 0030\n"
                                       "\tVertical accuracy    : 0008\n"
                                       "\tSecurity Code        : U  \n"
                                       "\tDTED level           : DTED1\n"
                                       "\tNumber of rows       : 0002\n"
                                       "\tNumber of columns    : 0002\n"
                                       "\tCell coverage        : 99\n"
                                       "\tNo. of channels      : 1\n"
                                       "\tGamma correction     : 2.000000\n"
                                       "\tMinimum map value    : 12\n"
                                       "\tMaximum map value    : 0\n"
                                       "\tHost byte order      : ") +
                               HostByteOrderName() +
                               "\n"
                               "\tMinimum pixel values : -5\n"
                               "\tMaximum pixel values : 300\n");
}

}  // namespace
