// Format option words: splitting, lookup, value pairing, word matching, and
// the RAW option table with its defaults and messages.
#include "../kit/testkit.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

namespace {

// Runs format strings through RawParseOptions and compares the return code, the parsed options and
// the interpreter's result with literal expectations. Parse is the route for the RawOptions tests:
// it clears the result, wraps the text as a Tcl object, parses it and copies the outcome into this
// struct, so a later Parse cannot disturb an earlier outcome. The error code is not copied, so a
// test that checks it has to do so before the next Parse. MatchWord is called directly on word
// arrays and takes no interpreter.
struct Parsed {
    int code;
    RawOptions options;
    std::string result;
};

Parsed Parse(const std::string &format)
{
    // The accepted rows expect an empty result, so a message left by the previous parse has to go
    // first.
    kit::ResetResult();
    kit::Obj obj(kit::Text(format));
    Parsed p{};
    p.code = RawParseOptions(kit::Interp(), obj, &p.options);
    p.result = kit::Result();
    return p;
}

TEST(MatchWord, UniquePrefixes)
{
    // The count argument bounds the search, not the array: with 3 the last word, shift, is out of
    // sight, and only the calls passing 4 see two words starting with "sh".
    const char *words[] = {"float", "short", "byte", "shift"};
    EXPECT_EQ(MatchWord("f", words, 3), 0);
    EXPECT_EQ(MatchWord("short", words, 3), 1);
    EXPECT_EQ(MatchWord("b", words, 3), 2);
    EXPECT_EQ(MatchWord("", words, 3), -1);        // empty
    EXPECT_EQ(MatchWord("sh", words, 4), -1);      // ambiguous: short, shift
    // The third letter decides: "sho" fits short but not shift, so the match is unique again and
    // gives index 1.
    EXPECT_EQ(MatchWord("sho", words, 4), 1);
    EXPECT_EQ(MatchWord("Byte", words, 3), -1);    // case-sensitive
    // The typed text must be a prefix of a table word, not the other way round, so one letter too
    // many finds nothing.
    EXPECT_EQ(MatchWord("bytes", words, 3), -1);
}

TEST(RawOptions, DefaultsFromTheNameAlone)
{
    Parsed p = Parse("raw");
    ASSERT_EQ(p.code, TCL_OK) << p.result;
    const RawOptions &o = p.options;
    EXPECT_EQ(o.width, 128);
    EXPECT_EQ(o.height, 128);
    EXPECT_EQ(o.nchan, 1);
    // The default follows the machine the test runs on, so the expectation is computed instead of
    // fixed.
    EXPECT_EQ(o.byteOrder, HostIsLittleEndian() ? ORDER_INTEL : ORDER_MOTOROLA);
    EXPECT_EQ(o.scanOrder, SCAN_TOP_DOWN);
    EXPECT_EQ(o.pixelType, PIXEL_BYTE);
    EXPECT_EQ(o.min, 0.0f);
    EXPECT_EQ(o.max, 0.0f);
    EXPECT_EQ(o.gamma, 1.0f);
    EXPECT_FALSE(o.nomap);
    EXPECT_FALSE(o.verbose);
    // With the header in use by default, the 128 x 128 above matters only once -useheader is off;
    // otherwise the size comes from the header.
    EXPECT_TRUE(o.useheader);
}

TEST(RawOptions, ValuesAndAbbreviations)
{
    Parsed p = Parse("raw -width 12 -height 0x20 -nchan { 3 } -byteorder M -scanorder B -pixeltype s "
                     "-min 10 -g 2.5 -useheader off -nomap T -verbose yes -width 640");
    ASSERT_EQ(p.code, TCL_OK) << p.result;
    EXPECT_EQ(p.options.width, 640);  // a later occurrence replaces an earlier one
    EXPECT_EQ(p.options.height, 32);  // integers as Tcl reads them
    EXPECT_EQ(p.options.nchan, 3);
    EXPECT_EQ(p.options.byteOrder, ORDER_MOTOROLA);
    EXPECT_EQ(p.options.scanOrder, SCAN_BOTTOM_UP);
    EXPECT_EQ(p.options.pixelType, PIXEL_SHORT);
    EXPECT_EQ(p.options.min, 10.0f);
    // Giving one limit leaves the other at its default, and a min of 10 above a max of 0 is
    // accepted here.
    EXPECT_EQ(p.options.max, 0.0f);
    EXPECT_EQ(p.options.gamma, 2.5f);
    EXPECT_FALSE(p.options.useheader);
    EXPECT_TRUE(p.options.nomap);    // booleans as Tcl reads them, any case
    EXPECT_TRUE(p.options.verbose);
    // Names and values are taken in pairs, so "-.5" after -max is its value although it starts
    // with a dash.
    EXPECT_EQ(Parse("raw -min 1e2 -max -.5").options.min, 100.0f);
    EXPECT_EQ(Parse("raw -min 1e2 -max -.5").options.max, -0.5f);
    EXPECT_FALSE(Parse("raw -useheader no").options.useheader);
    // As a Tcl boolean a nonzero number is true, so 2 passes, while "2x" is refused in the Errors
    // test.
    EXPECT_TRUE(Parse("raw -verbose 2").options.verbose);
}

TEST(RawOptions, LargeNumbers)
{
    // Integers that do not fit an int are refused, quoted, rather than
    // wrapped as Tcl's int reading wraps 2147483648 ... 4294967295.
    struct Case {
        const char *format;
        int code;
        // Compared only for accepted rows; the 0 in the refused rows is a filler.
        int width;
        const char *result;
    };
    // Several refused numbers would wrap to plausible values: 4294967297 is 2^32 + 1 and would
    // become 1, and -18446744073709551613 is 3 - 2^64 and would become 3, both valid channel
    // counts. Without the range check such a typo would read as a good image.
    const Case cases[] = {
        {"raw -width 2147483647", TCL_OK, INT_MAX, ""},
        {"raw -width -2147483648", TCL_OK, INT_MIN, ""},
        {"raw -width 0x7fffffff", TCL_OK, INT_MAX, ""},
        {"raw -width 2147483648", TCL_ERROR, 0, "expected integer for option \"-width\" but got \"2147483648\""},
        {"raw -width 4294967295", TCL_ERROR, 0, "expected integer for option \"-width\" but got \"4294967295\""},
        {"raw -width -2147483649", TCL_ERROR, 0, "expected integer for option \"-width\" but got \"-2147483649\""},
        {"raw -width 99999999999", TCL_ERROR, 0, "expected integer for option \"-width\" but got \"99999999999\""},
        {"raw -nchan 4294967297", TCL_ERROR, 0, "expected integer for option \"-nchan\" but got \"4294967297\""},
        // Beyond 64 bits signed, which Tcl 8.6's wide reading wraps.
        {"raw -width 18446744073709551615", TCL_ERROR, 0,
         "expected integer for option \"-width\" but got \"18446744073709551615\""},
        {"raw -width -18446744073709551615", TCL_ERROR, 0,
         "expected integer for option \"-width\" but got \"-18446744073709551615\""},
        {"raw -nchan -18446744073709551613", TCL_ERROR, 0,
         "expected integer for option \"-nchan\" but got \"-18446744073709551613\""},
        {"raw -width 0b100", TCL_OK, 4, ""},
        {"raw -width { 4 }", TCL_OK, 4, ""},
    };
    for (const Case &c : cases) {
        const auto p = Parse(c.format);
        EXPECT_EQ(p.code, c.code) << c.format;
        EXPECT_EQ(p.result, c.result) << c.format;
        if (c.code == TCL_OK) {
            EXPECT_EQ(p.options.width, c.width) << c.format;
        }
    }
    // Floating-point options are not range-checked like the integers: 1e300 is beyond single
    // precision and becomes infinity.
    EXPECT_TRUE(std::isinf(Parse("raw -gamma 1e300").options.gamma));
    EXPECT_TRUE(std::isinf(Parse("raw -max -1e300").options.max));
}

TEST(RawOptions, Errors)
{
    struct Case {
        const char *format;
        const char *message;
    };
    // A missing value and an empty one differ: "-verbose" at the end has no value, "-verbose {}"
    // has one that is invalid. Option names are quoted as typed, so -verb is not expanded, and "o"
    // is refused because it begins both on and off. In the row with "-byteorder x -gamma y" the
    // gamma is reported though it comes later in the text.
    const Case cases[] = {
        {"raw -verbose", "No value for option \"-verbose\""},
        {"raw -verb", "No value for option \"-verb\""},
        {"raw -byteorder x", "Invalid byteorder mode \"x\": Should be Intel or Motorola"},
        {"raw -byteorder {}", "Invalid byteorder mode \"\": Should be Intel or Motorola"},
        {"raw -verbose {}", "invalid verbose mode \"\": should be 1 or 0, on or off, true or false"},
        {"raw -verbose o", "invalid verbose mode \"o\": should be 1 or 0, on or off, true or false"},
        {"raw -useheader 2x", "invalid useheader mode \"2x\": should be 1 or 0, on or off, true or false"},
        {"raw -nomap maybe", "invalid nomap mode \"maybe\": should be 1 or 0, on or off, true or false"},
        {"raw -scanorder bottomup", "invalid scanline order \"bottomup\": should be TopDown or BottomUp"},
        {"raw -pixeltype long", "invalid pixel type \"long\": should be float, short, byte, int16, uint32, int32 or double"},
        {"raw -pixeltype {}", "invalid pixel type \"\": should be float, short, byte, int16, uint32, int32 or double"},
        {"raw -width abc", "expected integer for option \"-width\" but got \"abc\""},
        {"raw -width 1e2", "expected integer for option \"-width\" but got \"1e2\""},
        {"raw -height 12abc", "expected integer for option \"-height\" but got \"12abc\""},
        {"raw -nchan 3x", "expected integer for option \"-nchan\" but got \"3x\""},
        {"raw -width 99999999999", "expected integer for option \"-width\" but got \"99999999999\""},
        {"raw -gamma abc", "expected floating-point number for option \"-gamma\" but got \"abc\""},
        {"raw -min NaN", "expected floating-point number for option \"-min\" but got \"NaN\""},
        {"raw -max {}", "expected floating-point number for option \"-max\" but got \"\""},
        // Only the value validated first is reported: numbers, then words.
        {"raw -pixeltype long -nomap x -byteorder y",
         "Invalid byteorder mode \"y\": Should be Intel or Motorola"},
        {"raw -scanorder x -nomap x", "invalid nomap mode \"x\": should be 1 or 0, on or off, true or false"},
        {"raw -byteorder x -gamma y", "expected floating-point number for option \"-gamma\" but got \"y\""},
        {"raw {unbalanced", "unmatched open brace in list"},
    };
    for (const Case &c : cases) {
        Parsed p = Parse(c.format);
        EXPECT_EQ(p.code, TCL_ERROR) << c.format;
        EXPECT_EQ(p.result, c.message) << c.format;
        // Even the unbalanced list, whose message is Tcl's own, carries this error code.
        EXPECT_EQ(kit::ErrorCode(), "QUILL RAW OPTION") << c.format;
    }
}

TEST(RawOptions, UnknownAndAmbiguousNames)
{
    // The first name fits no option; -m fits both -min and -max, and -n both -nchan and -nomap.
    for (const char *format : {"raw -bogus 1", "raw -m 1", "raw -n 1"}) {
        Parsed p = Parse(format);
        EXPECT_EQ(p.code, TCL_ERROR) << format;
        // Only a fragment is looked for, so the test does not depend on how the message lists the
        // option names.
        EXPECT_NE(p.result.find("format option"), std::string::npos) << p.result;
    }
    EXPECT_NE(Parse("raw -m 1").result.find("ambiguous"), std::string::npos);
    EXPECT_EQ(Parse("raw -g 3").options.gamma, 3.0f);
}

}  // namespace
