// Format option words: splitting, lookup, value pairing, word matching, and
// the RAW option table with its defaults and messages.
#include "../kit/testkit.h"
#include "../../raw/rawformat.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
    int code;
    RawOptions options;
    std::string result;
};

Parsed Parse(const std::string &format)
{
    kit::ResetResult();
    kit::Obj obj(kit::Text(format));
    Parsed p{};
    p.code = RawParseOptions(kit::Interp(), obj, &p.options);
    p.result = kit::Result();
    return p;
}

TEST(MatchWord, PrefixesInCandidateOrder)
{
    const char *words[] = {"1", "true", "on", "0", "false", "off"};
    EXPECT_EQ(MatchWord("", words, 6), 0);
    EXPECT_EQ(MatchWord("t", words, 6), 1);
    EXPECT_EQ(MatchWord("o", words, 6), 2);  // "on" is tried before "off"
    EXPECT_EQ(MatchWord("of", words, 6), 5);
    EXPECT_EQ(MatchWord("True", words, 6), -1);
    EXPECT_EQ(MatchWord("truex", words, 6), -1);
}

TEST(RawOptions, DefaultsFromTheNameAlone)
{
    Parsed p = Parse("raw");
    ASSERT_EQ(p.code, TCL_OK) << p.result;
    const RawOptions &o = p.options;
    EXPECT_EQ(o.width, 128);
    EXPECT_EQ(o.height, 128);
    EXPECT_EQ(o.nchan, 1);
    EXPECT_EQ(o.byteOrder, HostIsLittleEndian() ? ORDER_INTEL : ORDER_MOTOROLA);
    EXPECT_EQ(o.scanOrder, SCAN_TOP_DOWN);
    EXPECT_EQ(o.pixelType, PIXEL_BYTE);
    EXPECT_EQ(o.min, 0.0f);
    EXPECT_EQ(o.max, 0.0f);
    EXPECT_EQ(o.gamma, 1.0f);
    EXPECT_FALSE(o.nomap);
    EXPECT_FALSE(o.verbose);
    EXPECT_TRUE(o.useheader);
}

TEST(RawOptions, ValuesAndAbbreviations)
{
    Parsed p = Parse("raw -width 12abc -height abc -nchan 3 -byteorder M -scanorder B -pixeltype s "
                     "-min 10 -g 2.5 -useheader off -nomap t -verbose {} -width 640");
    ASSERT_EQ(p.code, TCL_OK) << p.result;
    EXPECT_EQ(p.options.width, 640);  // a later occurrence replaces an earlier one
    EXPECT_EQ(p.options.height, 0);
    EXPECT_EQ(p.options.nchan, 3);
    EXPECT_EQ(p.options.byteOrder, ORDER_MOTOROLA);
    EXPECT_EQ(p.options.scanOrder, SCAN_BOTTOM_UP);
    EXPECT_EQ(p.options.pixelType, PIXEL_SHORT);
    EXPECT_EQ(p.options.min, 10.0f);
    EXPECT_EQ(p.options.max, 0.0f);
    EXPECT_EQ(p.options.gamma, 2.5f);
    EXPECT_FALSE(p.options.useheader);
    EXPECT_TRUE(p.options.nomap);
    EXPECT_TRUE(p.options.verbose);  // the empty value matches "1"
    EXPECT_EQ(Parse("raw -width 12abc").options.width, 12);
    EXPECT_EQ(Parse("raw -pixeltype {}").options.pixelType, PIXEL_FLOAT);
}

TEST(RawOptions, HugeNumbersSaturate)
{
    EXPECT_EQ(Parse("raw -width 99999999999").options.width, INT_MAX);
    EXPECT_EQ(Parse("raw -height -99999999999").options.height, INT_MIN);
    EXPECT_TRUE(std::isinf(Parse("raw -gamma 1e300").options.gamma));
}

TEST(RawOptions, Errors)
{
    struct Case {
        const char *format;
        const char *message;
    };
    const Case cases[] = {
        {"raw -verbose", "No value for option \"-verbose\""},
        {"raw -verb", "No value for option \"-verb\""},
        {"raw -byteorder x", "Invalid byteorder mode \"x\": Should be Intel or Motorola"},
        {"raw -verbose True", "invalid verbose mode \"True\": should be 1 or 0, on or off, true or false"},
        {"raw -useheader 2", "invalid useheader mode \"2\": should be 1 or 0, on or off, true or false"},
        {"raw -nomap yes", "invalid nomap mode \"yes\": should be 1 or 0, on or off, true or false"},
        {"raw -scanorder bottomup", "invalid scanline order \"bottomup\": should be TopDown or BottomUp"},
        {"raw -pixeltype long", "invalid pixel type \"long\": should be float, short or byte"},
        // Only the value validated first is reported.
        {"raw -pixeltype long -nomap x -byteorder y",
         "Invalid byteorder mode \"y\": Should be Intel or Motorola"},
        {"raw -scanorder x -nomap x", "invalid nomap mode \"x\": should be 1 or 0, on or off, true or false"},
        {"raw {unbalanced", "unmatched open brace in list"},
    };
    for (const Case &c : cases) {
        Parsed p = Parse(c.format);
        EXPECT_EQ(p.code, TCL_ERROR) << c.format;
        EXPECT_EQ(p.result, c.message) << c.format;
    }
}

TEST(RawOptions, UnknownAndAmbiguousNames)
{
    for (const char *format : {"raw -bogus 1", "raw -m 1", "raw -n 1"}) {
        Parsed p = Parse(format);
        EXPECT_EQ(p.code, TCL_ERROR) << format;
        EXPECT_NE(p.result.find("format option"), std::string::npos) << p.result;
    }
    EXPECT_NE(Parse("raw -m 1").result.find("ambiguous"), std::string::npos);
    EXPECT_EQ(Parse("raw -g 3").options.gamma, 3.0f);
}

}  // namespace
