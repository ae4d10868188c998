// Colour tables and colour maps: the forms of a gdaldem colour file the
// parser takes and refuses, the colour of values by each mode against fixed
// values, the 16-bit table against the direct path, and, where GDAL and
// matplotlib are installed, every colour against gdaldem color-relief (on
// generated grids of the RAW sample types and on both real tiles) and every
// entry of the built-in maps against matplotlib.
#include "../kit/testkit.h"

#include "../../frame/colours.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string Show(Rgba c)
{
    return std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + " " + std::to_string(c.a);
}

// A table parsed from text, or the reason it was refused. Tables allocate
// through Tcl, which the kit's interpreter sets up.
struct Parsed {
    ColourTable table;
    ColourMessage message = {};
    bool ok = false;
    explicit Parsed(const std::string &text)
    {
        kit::Interp();
        ok = table.Parse(text.data(), Tcl_Size(text.size()), &message);
    }
};

// A parsed table as text: its entries in the order of the text, each
// "value=r g b a" ("25%=..." for a percentage), then "nv=r g b a" when it
// has a void entry and "alpha" when some entry gives one.
std::string Describe(const ColourTable &t)
{
    std::vector<const ColourEntry *> entries;
    for (int i = 0; i < t.Count(); i++) {
        entries.push_back(&t.Entry(i));
    }
    std::sort(entries.begin(), entries.end(), [](const ColourEntry *a, const ColourEntry *b) { return a->order < b->order; });
    std::string out;
    for (const ColourEntry *e : entries) {
        char value[64];
        std::snprintf(value, sizeof value, "%.17g%s", e->percent ? e->given * 100.0 : e->given, e->percent ? "%" : "");
        out += std::string(out.empty() ? "" : ", ") + value + "=" + Show(e->colour);
    }
    if (t.HasVoidEntry()) {
        out += ", nv=" + Show(t.VoidColour());
    }
    if (t.HasAlpha()) {
        out += ", alpha";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Parsing

TEST(ColourTableParse, AcceptedForms)
{
    struct Case {
        const char *text;
        const char *entries;
    };
    const Case cases[] = {
        // Separators: blanks, tabs, commas, colons, in runs and mixed.
        {"10 255 0 0", "10=255 0 0 255"},
        {"10\t255\t0\t0\n20,0,255,0\n30:0:0:255", "10=255 0 0 255, 20=0 255 0 255, 30=0 0 255 255"},
        {"  10 ,, 1 ::\t 2 , 3  ", "10=1 2 3 255"},
        // Alpha as a fifth field; fields past it are ignored (labels).
        {"0 1 2 3 4", "0=1 2 3 4, alpha"},
        {"0,1,2,3,255,sea level,more", "0=1 2 3 255, alpha"},
        // Line ends: LF, CR LF, CR; blank lines and a last line without one.
        {"1 red\r\n2 blue\r3 green\n\n   \n\t\n4 white", "1=255 0 0 255, 2=0 0 255 255, 3=0 255 0 255, 4=255 255 255 255"},
        // Comments: a first field starting with # or /, after any blanks.
        {"# 5 red\n  # 6 red\n/7 red\n// 8 red\n,#9 red\n1 black", "1=0 0 0 255"},
        // A line of one field is skipped, as gdaldem skips it.
        {"100\nred\n1 black", "1=0 0 0 255"},
        // Names in any case, with gdaldem's values; a third field is alpha.
        {"1 White\n2 BLACK\n3 red\n4 green\n5 blue\n6 yellow\n7 magenta\n8 cyan",
         "1=255 255 255 255, 2=0 0 0 255, 3=255 0 0 255, 4=0 255 0 255, 5=0 0 255 255, 6=255 255 0 255, "
         "7=255 0 255 255, 8=0 255 255 255"},
        {"1 aqua\n2 grey\n3 gray\n4 orange\n5 brown\n6 purple\n7 violet\n8 indigo",
         "1=0 191 191 255, 2=191 191 191 255, 3=191 191 191 255, 4=255 127 0 255, 5=191 127 63 255, "
         "6=127 0 255 255, 7=127 0 255 255, 8=0 127 255 255"},
        {"1 red 128", "1=255 0 0 128, alpha"},
        // Numbers as C reads them: sign, fraction, exponent, hexadecimal.
        {"+10 red\n-2.5 red\n.5 red\n5. red\n1e2 red\n-1.5E-1 red\n0x1A red\n-0X10 red\n0x1p3 red",
         "10=255 0 0 255, -2.5=255 0 0 255, 0.5=255 0 0 255, 5=255 0 0 255, 100=255 0 0 255, "
         "-0.14999999999999999=255 0 0 255, 26=255 0 0 255, -16=255 0 0 255, 8=255 0 0 255"},
        // Components: decimal integers 0 ... 255, a plus sign or leading zeros allowed.
        {"0 +255 007 -0", "0=255 7 0 255"},
        // Percentages, 0 ... 100, as numbers.
        {"0% red\n12.5% blue\n100% green\n1e1% white",
         "0%=255 0 0 255, 12.5%=0 0 255 255, 100%=0 255 0 255, 10%=255 255 255 255"},
        // nv in any case, with or without alpha; the first one counts.
        {"nv 1 2 3\n0 red", "0=255 0 0 255, nv=1 2 3 255"},
        {"NV 1 2 3 0\nNv red\n0 red", "0=255 0 0 255, nv=1 2 3 0, alpha"},
        {"0 red\nnV grey 7", "0=255 0 0 255, nv=191 191 191 7, alpha"},
        // Equal values are kept, in the order of the text.
        {"5 red\n5 blue\n-1 green", "5=255 0 0 255, 5=0 0 255 255, -1=0 255 0 255"},
        // A GMT palette: after "# COLOR_MODEL = RGB" lines of eight fields
        // give two entries, N the void, B, F and other lines are skipped.
        {"1 red\n# COLOR_MODEL = RGB\n0 0 0 255 100 0 255 0\n100 0 255 0 200 255 0 0\nB 0 0 0\nF 9 9 9\nn 128 "
         "128 128\n300 white\n300 1 2 3 4 5\n",
         "1=255 0 0 255, 0=0 0 255 255, 100=0 255 0 255, 100=0 255 0 255, 200=255 0 0 255, nv=128 128 128 255"},
        // Only such a line starts one: not after a blank, nor another model word.
        {"  # COLOR_MODEL = HSV\n1 red", "1=255 0 0 255"},
    };
    for (const Case &c : cases) {
        Parsed p(c.text);
        ASSERT_TRUE(p.ok) << c.text << ": " << p.message.text;
        EXPECT_EQ(Describe(p.table), c.entries) << c.text;
        EXPECT_FALSE(p.message.memory);
    }
}

TEST(ColourTableParse, RefusedForms)
{
    const std::string names = "should be red green blue [alpha] or a name: white, black, red, green, blue, yellow, "
                              "magenta, cyan, aqua, grey, gray, orange, brown, purple, violet or indigo";
    const std::string number = "should be a finite number, a percentage or nv";
    const std::string component = "should be an integer from 0 to 255";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        // What gdaldem refuses.
        {"", "it has no entries (nor is it the name of a colour map: viridis, magma, inferno, plasma, cividis, "
             "turbo or terrain)"},
        {"# only\n\n// comments\n100\n", "it has no entries (nor is it the name of a colour map: viridis, magma, "
                                          "inferno, plasma, cividis, turbo or terrain)"},
        {"vir", "it has no entries (nor is it the name of a colour map: viridis, magma, inferno, plasma, cividis, "
                "turbo or terrain)"},
        {"1 red\n2 fuchsia", "line 2: unknown colour \"fuchsia\": " + names},
        {"1 255 0", "line 1: unknown colour \"255\": a colour of numbers is red, green and blue (and alpha)"},
        {"150% red", "line 1: invalid percentage \"150%\": should be from 0% to 100%"},
        {"-1% red", "line 1: invalid percentage \"-1%\": should be from 0% to 100%"},
        {"1 red\n#COLOR_MODEL = HSV\n", "line 2: only COLOR_MODEL = RGB is supported"},
        {"# COLOR_MODEL=RGB\n", "line 1: only COLOR_MODEL = RGB is supported"},
        // Only nv: no colour for any value.
        {"nv red", "it has no entry but nv"},
        // Fields gdaldem would read as other numbers (atof, atoi) or as 0.
        {"abc red", "line 1: invalid value \"abc\": " + number},
        {"12abc red", "line 1: invalid value \"12abc\": " + number},
        {"\"0\" red", "line 1: invalid value \"\"0\"\": " + number},
        {"B 0 0 0", "line 1: invalid value \"B\": " + number},
        {"1e red", "line 1: invalid value \"1e\": " + number},
        {"0x red", "line 1: invalid value \"0x\": " + number},
        {"+-1 red", "line 1: invalid value \"+-1\": " + number},
        {"0x-1 red", "line 1: invalid value \"0x-1\": " + number},
        {"% red", "line 1: invalid value \"%\": " + number},
        {"inf red", "line 1: invalid value \"inf\": " + number},
        {"-Infinity red", "line 1: invalid value \"-Infinity\": " + number},
        {"nan red", "line 1: invalid value \"nan\": " + number},
        {"1e400 red", "line 1: invalid value \"1e400\": " + number},
        {"10% red\nabc% red", "line 2: invalid percentage \"abc%\": should be a number from 0% to 100%"},
        {"50%% red", "line 1: invalid percentage \"50%%\": should be a number from 0% to 100%"},
        {"nan% red", "line 1: invalid percentage \"nan%\": should be a number from 0% to 100%"},
        {"0 300 0 0", "line 1: invalid red \"300\": " + component},
        {"0 0 -5 0", "line 1: invalid green \"-5\": " + component},
        {"0 0 0 12.7", "line 1: invalid blue \"12.7\": " + component},
        {"0 0 0 0x10", "line 1: invalid blue \"0x10\": " + component},
        {"0 1 2 3 256", "line 1: invalid alpha \"256\": " + component},
        {"0 1 2 3 label", "line 1: invalid alpha \"label\": " + component},
        {"0 red green", "line 1: invalid alpha \"green\": " + component},
        {"0 red # comment", "line 1: invalid red \"red\": " + component},
        {"0 1 2 +", "line 1: invalid blue \"+\": " + component},
        {"# COLOR_MODEL = RGB\n0 0 0 0 x 0 0 0", "line 2: invalid value \"x\": " + number},
        {"# COLOR_MODEL = RGB\nN 0 0 256", "line 2: invalid blue \"256\": " + component},
        {"1;2;3;4", "it has no entries (nor is it the name of a colour map: viridis, magma, inferno, plasma, "
                    "cividis, turbo or terrain)"},
        // Quotes are cut at 40 bytes, on a character's first byte; control
        // characters are shown as \xHH.
        {"0 " + std::string(45, 'x'), "line 1: unknown colour \"" + std::string(40, 'x') + "...\": " + names},
        {"0 " + std::string(39, 'x') + "\xc3\xa9yz", "line 1: unknown colour \"" + std::string(39, 'x') + "...\": " + names},
        {std::string("1\x01 red"), "line 1: invalid value \"1\\x01\": " + number},
    };
    for (const Case &c : cases) {
        Parsed p(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(std::string(p.message.text), c.message) << c.text;
        EXPECT_FALSE(p.message.memory);
    }
}

// Lines made of the pieces tables are made of, with stray ones among
// them: each text parses or is refused with a message, and an accepted one
// colours any value (under the sanitizers: without a fault).
TEST(ColourTableParse, ArbitraryTextParsesOrIsRefused)
{
    const char *values[] = {"0", "-3.5", "1e3", "0x1F", "50%", "100%", "nv", "NV", "N", "B", "#", "/x", "", "1e999", "%"};
    const char *fields[] = {"0", "255", "7", "red", "Grey", "indigo", "128", "300", "-1", "x", "\xc3\xa9", ""};
    const char *separators[] = {" ", "\t", ",", ":", " ,: "};
    const char *ends[] = {"\n", "\r\n", "\r", "\n\n", "\n# COLOR_MODEL = RGB\n"};
    unsigned state = 2024;
    auto pick = [&state](int n) {
        state = state * 1103515245u + 12345u;
        return int((state >> 16) % unsigned(n));
    };
    int accepted = 0, refused = 0;
    for (int round = 0; round < 4000; round++) {
        std::string text;
        for (int line = 1 + pick(6); line > 0; line--) {
            // Mostly values and shapes of lines that parse, now and then
            // a stray one.
            text += values[pick(8) == 0 ? 8 + pick(7) : pick(8)];
            for (int f = pick(8) == 0 ? pick(9) : 1 + pick(4); f > 0; f--) {
                text += separators[pick(sizeof separators / sizeof separators[0])];
                text += fields[pick(8) == 0 ? 7 + pick(5) : pick(7)];
            }
            text += ends[pick(pick(12) == 0 ? 5 : 4)];
        }
        Parsed p(text);
        if (p.ok) {
            accepted++;
            EXPECT_GT(p.table.Count(), 0) << text;
            p.table.Resolve(-100.0, 300.0);
            for (double v : {-kInf, -1e9, -1.0, 0.0, 0.5, 7.0, 49.999, 255.0, 1e9, kInf, kNaN}) {
                for (ColourMode mode : {ColourMode::kInterpolate, ColourMode::kNearest, ColourMode::kExact}) {
                    p.table.Colour(v, mode);
                }
            }
        } else {
            refused++;
            EXPECT_GT(std::strlen(p.message.text), 0u) << text;
        }
    }
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}

// A refused table leaves nothing of an earlier one behind.
TEST(ColourTableParse, ARefusalClearsTheTable)
{
    kit::Interp();
    ColourTable t;
    ColourMessage m;
    ASSERT_TRUE(t.Parse("nv 1 2 3 4\n0% red 3\n", 17, &m));
    EXPECT_TRUE(t.HasAlpha());
    EXPECT_TRUE(t.HasPercentages());
    EXPECT_FALSE(t.Parse("0 fuchsia", 9, &m));
    EXPECT_EQ(t.Count(), 0);
    EXPECT_FALSE(t.HasAlpha());
    EXPECT_FALSE(t.HasPercentages());
    EXPECT_FALSE(t.HasVoidEntry());
    EXPECT_EQ(Show(t.VoidColour()), "0 0 0 255");
    EXPECT_EQ(Show(t.Colour(5.0, ColourMode::kInterpolate)), "0 0 0 255");
}

// The error a read reports, with its handler's name and code.
TEST(ColourTableParse, TheErrorNamesTheHandler)
{
    Parsed p("1 red\n2 pink");
    ASSERT_FALSE(p.ok);
    kit::ResetResult();
    EXPECT_EQ(ColourTableFail(kit::Interp(), "DTED", p.message), TCL_ERROR);
    EXPECT_EQ(kit::Result(), "DTED handler: invalid colour table: line 2: unknown colour \"pink\": should be red "
                             "green blue [alpha] or a name: white, black, red, green, blue, yellow, magenta, cyan, "
                             "aqua, grey, gray, orange, brown, purple, violet or indigo\n");
    EXPECT_EQ(kit::ErrorCode(), "QUILL DTED COLORS");
    ColourMessage memory = {"not enough memory for 9 entries", true};
    kit::ResetResult();
    EXPECT_EQ(ColourTableFail(kit::Interp(), "RAW", memory), TCL_ERROR);
    EXPECT_EQ(kit::Result(), "RAW handler: invalid colour table: not enough memory for 9 entries\n");
    EXPECT_EQ(kit::ErrorCode(), "QUILL RAW MEMORY");
    EXPECT_EQ(ColourTableFail(nullptr, "RAW", memory), TCL_ERROR);
}

// ---------------------------------------------------------------------------
// Colours by value, worked out by hand from gdaldem's rule

Rgba At(const ColourTable &t, double v, ColourMode mode = ColourMode::kInterpolate)
{
    return t.Colour(v, mode);
}

TEST(ColourTableColour, InterpolationRoundsAsGdaldem)
{
    // Over 10 units each channel climbs by 10, 20, 30 or 0 ... 255: the
    // colour is (int)(0.45 + c0 + ratio x (c1 - c0)).
    Parsed p("0 0 0 0 0\n10 10 20 30 255\n");
    ASSERT_TRUE(p.ok);
    struct Case {
        double v;
        const char *colour;
    };
    const Case cases[] = {
        {0.0, "0 0 0 0"},
        {2.5, "2 5 7 64"},       // 2.95, 5.45, 7.95, 64.2
        {2.54, "2 5 8 65"},      // 2.99, 5.53, 8.07, 65.22
        {2.6, "3 5 8 66"},       // 3.05, 5.65, 8.25, 66.75
        {5.0, "5 10 15 127"},    // 127.5 + 0.45 = 127.95
        {9.99, "10 20 30 255"},  // 10.44, 20.43, 30.42, 255.19 clamped
        {10.0, "10 20 30 255"},
        // Clamped to the first and last entries.
        {-1.0, "0 0 0 0"},
        {-kInf, "0 0 0 0"},
        {1e300, "10 20 30 255"},
        {kInf, "10 20 30 255"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Show(At(p.table, c.v)), c.colour) << c.v;
    }
    // A void, and NaN: the nv colour, else opaque black.
    EXPECT_EQ(Show(At(p.table, kNaN)), "0 0 0 255");
    Parsed nv("0 0 0 0 0\n10 10 20 30 255\nnv 9 8 7 6");
    EXPECT_EQ(Show(At(nv.table, kNaN)), "9 8 7 6");
    EXPECT_EQ(Show(At(nv.table, kNaN, ColourMode::kExact)), "9 8 7 6");
    EXPECT_EQ(Show(At(nv.table, kNaN, ColourMode::kNearest)), "9 8 7 6");
}

TEST(ColourTableColour, EntriesAreSortedByValue)
{
    Parsed p("100 255 255 255\n0 black\n50 0 0 200\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(Show(At(p.table, 25.0)), "0 0 100 255");
    EXPECT_EQ(Show(At(p.table, 75.0)), "127 127 227 255");  // 0.45 + 127.5 and 0.45 + 227.5
    EXPECT_EQ(Show(At(p.table, 50.0)), "0 0 200 255");
}

TEST(ColourTableColour, NearestTakesTheUpperEntryOnATie)
{
    Parsed p("0 red\n10 green\n30 blue");
    ASSERT_TRUE(p.ok);
    struct Case {
        double v;
        const char *colour;
    };
    const Case cases[] = {
        {-5.0, "255 0 0 255"}, {4.99, "255 0 0 255"}, {5.0, "0 255 0 255"}, {10.0, "0 255 0 255"},
        {19.9, "0 255 0 255"}, {20.0, "0 0 255 255"}, {99.0, "0 0 255 255"}, {kInf, "0 0 255 255"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Show(At(p.table, c.v, ColourMode::kNearest)), c.colour) << c.v;
    }
}

TEST(ColourTableColour, ExactMatchesEveryEntry)
{
    // Every entry's value matches, not only the first (gdaldem 3.6 matches
    // only the first); equal values give the first of them in the text.
    Parsed p("0 red\n10 green 100\n30 blue\n30 white\n");
    ASSERT_TRUE(p.ok);
    struct Case {
        double v;
        const char *colour;
    };
    const Case cases[] = {
        {0.0, "255 0 0 255"},   {10.0, "0 255 0 100"}, {30.0, "0 0 255 255"}, {-1.0, "0 0 0 0"},
        {5.0, "0 0 0 0"},       {10.000001, "0 0 0 0"}, {31.0, "0 0 0 0"},     {kInf, "0 0 0 0"},
        {-kInf, "0 0 0 0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Show(At(p.table, c.v, ColourMode::kExact)), c.colour) << c.v;
    }
    EXPECT_TRUE(ColoursHaveAlpha(p.table, ColourMode::kInterpolate));
    Parsed opaque("0 red\n10 green\n");
    EXPECT_FALSE(ColoursHaveAlpha(opaque.table, ColourMode::kNearest));
    EXPECT_TRUE(ColoursHaveAlpha(opaque.table, ColourMode::kExact));
}

TEST(ColourTableColour, EqualValuesAreBalancedAsGdaldemDoes)
{
    // Two entries at 50, halfway between 0 and 100: gdaldem moves them half
    // a unit of 50 x DBL_EPSILON apart each way, so that 50 itself is their
    // blend and either side is one of them.
    Parsed mid("0 0 0 0\n50 200 200 200\n50 100 100 100\n100 0 0 0\n");
    ASSERT_TRUE(mid.ok);
    EXPECT_EQ(Show(At(mid.table, 50.0)), "150 150 150 255");  // 0.45 + 200 - 50
    EXPECT_EQ(Show(At(mid.table, 49.99)), "200 200 200 255");
    EXPECT_EQ(Show(At(mid.table, 50.01)), "100 100 100 255");
    EXPECT_EQ(Show(At(mid.table, 50.0, ColourMode::kNearest)), "100 100 100 255");
    EXPECT_EQ(Show(At(mid.table, 50.0, ColourMode::kExact)), "200 200 200 255");
    EXPECT_EQ(mid.table.Entry(1).value, 50.0);
    EXPECT_EQ(mid.table.Entry(1).balanced, 50.0 - 0.5 * 50.0 * DBL_EPSILON);
    EXPECT_EQ(mid.table.Entry(2).balanced, 50.0 + 0.5 * 50.0 * DBL_EPSILON);
    // Three of them: the middle one stays, the others move a unit each way.
    Parsed three("0 0 0 0\n50 201 3 1\n50 0 0 0\n50 100 100 100\n100 0 0 0\n");
    EXPECT_EQ(Show(At(three.table, 50.0)), "0 0 0 255");
    // At the table's start the run moves up; at its end it stays, and the
    // value takes the first of the run.
    Parsed start("50 201 3 1\n50 0 0 0\n100 0 0 0\n");
    EXPECT_EQ(Show(At(start.table, 50.0)), "201 3 1 255");
    Parsed end("0 0 0 0\n50 201 3 1\n50 0 0 0\n");
    EXPECT_EQ(Show(At(end.table, 50.0)), "201 3 1 255");
    EXPECT_EQ(Show(At(end.table, 51.0)), "0 0 0 255");
    // At 0 the units are 0: nothing moves, 0 takes the first of the run
    // and values above it start from the last.
    Parsed zero("-10 0 0 0\n0 100 0 0\n0 0 100 0\n10 0 0 200\n");
    EXPECT_EQ(Show(At(zero.table, 0.0)), "100 0 0 255");
    EXPECT_EQ(Show(At(zero.table, 5.0)), "0 50 100 255");  // 0.45 + 100 - 50, 0.45 + 100
}

TEST(ColourTableColour, PercentagesResolveAgainstTheRange)
{
    Parsed p("0% 0 0 0\n50% 100 0 0\n100% 200 0 0\n20 0 0 255\n");
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.table.HasPercentages());
    p.table.Resolve(10.0, 30.0);
    EXPECT_EQ(Show(At(p.table, 15.0)), "50 0 0 255");
    // 50% and 20 share the value 20: the first in the text (50%) at 20,
    // the other from there on.
    EXPECT_EQ(Show(At(p.table, 20.0, ColourMode::kExact)), "100 0 0 255");
    EXPECT_EQ(Show(At(p.table, 25.0)), "100 0 127 255");
    EXPECT_EQ(Show(At(p.table, 30.0)), "200 0 0 255");
    // Resolved again over another range; a backward range reverses them.
    p.table.Resolve(0.0, 200.0);
    EXPECT_EQ(Show(At(p.table, 10.0)), "0 0 127 255");  // between 0% (0) and 20 (20)
    EXPECT_EQ(Show(At(p.table, 100.0, ColourMode::kExact)), "100 0 0 255");
    p.table.Resolve(30.0, 10.0);
    EXPECT_EQ(Show(At(p.table, 10.0)), "200 0 0 255");
    EXPECT_EQ(Show(At(p.table, 30.0)), "0 0 0 255");
    // A range that is not finite (no data) counts as 0 ... 0.
    p.table.Resolve(kInf, kNaN);
    EXPECT_EQ(Show(At(p.table, 0.0, ColourMode::kExact)), "0 0 0 255");
    EXPECT_EQ(Show(At(p.table, 20.0, ColourMode::kExact)), "0 0 255 255");
}

TEST(ColourTableColour, ExtremeEntriesStayDefined)
{
    // Entries more than the largest double apart: the distances overflow,
    // the ratio is taken over halves instead.
    Parsed p("-1.7e308 0 0 0\n1.7e308 255 255 255\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(Show(At(p.table, 0.0)), "127 127 127 255");      // 0.45 + 127.5
    EXPECT_EQ(Show(At(p.table, 1.6e308)), "247 247 247 255");  // 0.45 + 255 x 1.65 / 1.7
    EXPECT_EQ(Show(At(p.table, 1.7e308)), "255 255 255 255");
    EXPECT_EQ(Show(At(p.table, -1.7e308)), "0 0 0 255");
}

// ---------------------------------------------------------------------------
// The colour maps

TEST(ColourMaps, FoundByTheirExactNames)
{
    const char *names[] = {"viridis", "magma", "inferno", "plasma", "cividis", "turbo", "terrain"};
    for (int i = 0; i < kColourMapCount; i++) {
        const ColourMap *m = FindColourMap(names[i], Tcl_Size(std::strlen(names[i])));
        ASSERT_NE(m, nullptr) << names[i];
        EXPECT_EQ(m, &kColourMaps[i]);
        EXPECT_STREQ(m->name, names[i]);
    }
    for (const char *other : {"", "v", "virid", "Viridis", "VIRIDIS", "viridis ", "viridis_r", "gray", "jet"}) {
        EXPECT_EQ(FindColourMap(other, Tcl_Size(std::strlen(other))), nullptr) << other;
    }
    // The length counts, not a terminating null.
    EXPECT_EQ(FindColourMap("magmax", 5), &kColourMaps[1]);
}

// ---------------------------------------------------------------------------
// Against the references: gdaldem color-relief and matplotlib, run by
// tests/unit/colours_ref.py with Debian's Python. Without them the tests
// are skipped, with the reason; in CI (CI or QUILL_CI set) they fail.

bool InCI()
{
    for (const char *name : {"QUILL_CI", "CI"}) {
        const char *v = std::getenv(name);
        if (v != nullptr) {
            const std::string s = v;
            if (s != "" && s != "0" && s != "false" && s != "FALSE" && s != "no") {
                return true;
            }
        }
    }
    return false;
}

#define REQUIRE_REFERENCE(have, what)                                                                          \
    do {                                                                                                       \
        if (!(have)) {                                                                                         \
            if (InCI()) {                                                                                      \
                FAIL() << "missing in CI: " << what;                                                           \
            }                                                                                                  \
            GTEST_SKIP() << "skipped: " << what;                                                               \
        }                                                                                                      \
    } while (0)

// A word for the shell, in single quotes.
std::string ShellWord(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs a command through the shell (without a sanitizer runtime preloaded,
// which the references are not built for); its exit status and what it
// printed, standard error included.
struct Ran {
    int status;
    std::string out;
};
Ran Shell(const std::string &command)
{
    Ran r = {-1, ""};
    FILE *p = popen(("env -u LD_PRELOAD " + command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
        r.out.append(buffer, n);
    }
    r.status = pclose(p);
    return r;
}

const std::string kPython = "/usr/bin/python3";

std::string Reference(const std::string &args)
{
    return kPython + " " + ShellWord(std::string(QUILL_SOURCE_DIR) + "/tests/unit/colours_ref.py") + " " + args;
}

bool HaveGdal()
{
    static const bool have =
        Shell(kPython + " -c 'from osgeo import gdal; import numpy, shutil, sys; sys.exit(not shutil.which(\"gdaldem\"))'")
            .status == 0;
    return have;
}

bool HaveMatplotlib()
{
    static const bool have = Shell(kPython + " -c 'import matplotlib'").status == 0;
    return have;
}

const char *const kNoGdal = "no gdaldem, or no GDAL and numpy for /usr/bin/python3 (tools/setup-deps.sh test)";

// A file's bytes, as gdaldem wrote them.
std::vector<unsigned char> ReadBytes(const std::string &path)
{
    const std::string bytes = kit::ReadFile(path);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

TEST(ColourMaps, EveryEntryIsMatplotlibs)
{
    REQUIRE_REFERENCE(HaveMatplotlib(), "no matplotlib for /usr/bin/python3 (python3-matplotlib, tools/setup-deps.sh test)");
    std::string names;
    for (const ColourMap &m : kColourMaps) {
        names += std::string(" ") + m.name;
    }
    const Ran r = Shell(Reference("maps" + names));
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    for (const ColourMap &m : kColourMaps) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << m.name;
        std::istringstream values(line);
        int differ = 0, count = 0, v = 0;
        for (int i = 0; i < 256; i++) {
            for (int c = 0; c < 3; c++) {
                ASSERT_TRUE(values >> v) << m.name << " " << i;
                count++;
                if (v != m.rgb[i][c]) {
                    differ++;
                    ADD_FAILURE() << m.name << " level " << i << " channel " << c << ": " << int(m.rgb[i][c])
                                  << ", matplotlib " << v;
                }
            }
        }
        EXPECT_EQ(count, 768) << m.name;
        EXPECT_FALSE(values >> v) << m.name << ": more than 256 levels";
        EXPECT_EQ(differ, 0) << m.name;
    }
}

// The tables the grids are coloured by: names with gdaldem's values and
// every separator, an alpha, nv; percentages with equal values; no alpha
// nor nv (the void as gdaldem colours its number); a GMT palette.
// A table and a short name for the messages.
struct Table {
    const char *name;
    const char *text;
};
const Table kNamesTable = {"names",
    "# names, every separator\n"
    "/ a comment of the other kind\n"
    "-20 blue\n"
    "0,cyan\n"
    "10:green\n"
    "40\tyellow 200\n"
    "60 , orange\n"
    "70 brown\n"
    "80 :red\r\n"
    "90 purple\n"
    "100:255:255:255:255\n"
    "nv\t0,0,0:0\n"};
const Table kPercentTable = {"percentages",
    "0% 0 0 128\n"
    "25% 0 128 255 255\n"
    "25% 0 200 0 255\n"
    "50% 255 255 0 128\n"
    "62.5%,255,128,0\n"
    "100% 128 0 0 64\n"
    "nv 255 0 255 255\n"};
const Table kPlainTable = {"plain",
    "-10 0 0 0\n"
    "0 20 40 60\n"
    "0 60 40 20\n"
    "37.5 1 2 3\n"
    "37.5 100 2 3\n"
    "90 250 250 250\n"};
const Table kPaletteTable = {"GMT palette",
    "# COLOR_MODEL = RGB\n"
    "-20 0 0 255 40 0 255 0\n"
    "40 0 255 0 120 255 0 0\n"
    "B 0 0 0\n"
    "F 255 255 255\n"
    "N 128 128 128\n"};

// A grid of one GDAL type, with its nodata value ("none", a number, "nan"),
// and the values it holds (as that type holds them).
struct Grid {
    const char *type;
    std::string nodata;
    std::vector<double> values;

    bool VoidIsANumber() const { return nodata != "none" && nodata != "nan"; }
    bool IsVoid(double v) const { return std::isnan(v) || (VoidIsANumber() && v == std::stod(nodata)); }
};

// gdaldem's colours of a grid or a tile: the band count, GDAL's statistics
// range, the pixels.
struct Relief {
    int bands = 0;
    double low = 0.0, high = 0.0;
    std::vector<unsigned char> pixels;
};

// The options of gdaldem for our mode: alpha where our photo has it; the
// nearest entry for nearest and exact mode (exact mode's colours at entry
// values are the nearest entry's).
std::string GdaldemOptions(const ColourTable &t, ColourMode mode)
{
    std::string o = ColoursHaveAlpha(t, mode) ? " -alpha" : "";
    return o + (mode == ColourMode::kInterpolate ? "" : " -nearest_color_entry");
}

// The lowest and highest value that is not a void: the read's own range.
void OwnRange(const std::vector<double> &values, const Grid *grid, double *min, double *max)
{
    *min = kInf;
    *max = -kInf;
    for (double v : values) {
        if (std::isfinite(v) && !(grid != nullptr ? grid->IsVoid(v) : false)) {
            *min = std::min(*min, v);
            *max = std::max(*max, v);
        }
    }
}

// Compares every pixel: ours against gdaldem's (within one level per
// channel) where gdaldem's rule is ours; voids (of the grid, or the tile's
// voidValue) against the void colour, and where the table has no nv entry
// gdaldem's colour of the void against ours of the number it holds; exact
// mode against gdaldem's nearest entry at entry values, transparent black
// elsewhere. Returns the count of pixels that differ by one level.
int ComparePixels(const ColourTable &t, ColourMode mode, const std::vector<double> &values, const Grid *grid,
                  double voidValue, const Relief &ref, const std::string &what)
{
    const int bands = ref.bands;
    EXPECT_EQ(bands, ColoursHaveAlpha(t, mode) ? 4 : 3) << what;
    EXPECT_EQ(ref.pixels.size(), values.size() * bands) << what;
    if (ref.pixels.size() != values.size() * bands) {
        return 0;
    }
    int offByOne = 0, wrong = 0, beyond = 0, shared = 0;
    for (size_t k = 0; k < values.size(); k++) {
        const double v = values[k];
        const bool isVoid = grid != nullptr ? grid->IsVoid(v) : v == voidValue;
        const unsigned char *g = &ref.pixels[k * bands];
        const Rgba gd = {g[0], g[1], g[2], static_cast<unsigned char>(bands == 4 ? g[3] : 255)};
        const Rgba ours = isVoid ? t.VoidColour() : t.Colour(v, mode);
        const double n = grid != nullptr && grid->VoidIsANumber() ? std::stod(grid->nodata) : kNaN;
        const bool pastVoid = (n < t.Entry(0).value && v < n) || (n > t.Entry(t.Count() - 1).value && v > n);
        if (!isVoid && t.HasVoidEntry() && pastVoid) {
            // gdaldem puts the nv entry on the value scale, at the void's
            // number (outside the entries here): values beyond it take the
            // void's colour there. Ours are coloured as any value.
            EXPECT_EQ(Show(gd), Show(t.VoidColour())) << what << ": value " << v << " beyond the void";
            beyond++;
            continue;
        }
        int equal = 0, moved = 0;
        for (int i = 0; i < t.Count(); i++) {
            equal += t.Entry(i).value == v;
            moved += t.Entry(i).value == v && t.Entry(i).balanced != v;
        }
        if (mode == ColourMode::kExact && moved > 0) {
            // Entries of one value that gdaldem moved apart: its nearest
            // entry there is the upper of the two around the value, ours
            // the first in the text (ColourTableColour.ExactMatchesEveryEntry).
            shared++;
            continue;
        }
        Rgba expect = gd;
        if (isVoid) {
            if (!t.HasVoidEntry()) {
                // gdaldem colours it as its number, we black.
                if (!std::isnan(v)) {
                    const Rgba number = t.Colour(v, mode == ColourMode::kExact ? ColourMode::kNearest : mode);
                    EXPECT_EQ(Show(gd), Show(number)) << what << ": void " << v << " at " << k;
                }
                expect = {0, 0, 0, 255};
            } else if (std::isnan(v) && (grid == nullptr || grid->nodata != "nan")) {
                // Not gdaldem's nodata: it looks NaN up as a number.
                expect = t.VoidColour();
            }
        } else if (mode == ColourMode::kExact && equal == 0) {
            expect = {0, 0, 0, 0};
        }
        const int d = std::max({std::abs(ours.r - expect.r), std::abs(ours.g - expect.g), std::abs(ours.b - expect.b),
                                std::abs(ours.a - expect.a)});
        offByOne += d == 1;
        if (d > 1 && ++wrong <= 10) {
            ADD_FAILURE() << what << ": value " << v << " (pixel " << k << "): ours " << Show(ours) << ", gdaldem "
                          << Show(expect);
        }
    }
    EXPECT_EQ(wrong, 0) << what;
    if (beyond + shared > 0) {
        std::printf("%s: %d values beyond the void, %d at a value of entries moved apart, left out\n",
                    what.c_str(), beyond, shared);
    }
    return offByOne;
}

// Colours a grid by gdaldem and by the table in each mode, and compares.
void CompareGrid(const Grid &grid, const Table &named)
{
    const char *table = named.text;
    kit::TempDir dir;
    ASSERT_TRUE(kit::WriteFile(dir.File("values"), std::string(reinterpret_cast<const char *>(grid.values.data()),
                                                               grid.values.size() * sizeof(double))));
    ASSERT_TRUE(kit::WriteFile(dir.File("table"), table));
    Parsed p(table);
    ASSERT_TRUE(p.ok) << p.message.text;
    double min = 0.0, max = 0.0;
    OwnRange(grid.values, &grid, &min, &max);
    p.table.Resolve(min, max);
    for (ColourMode mode : {ColourMode::kInterpolate, ColourMode::kNearest, ColourMode::kExact}) {
        const std::string what = std::string(grid.type) + " grid, " + named.name + " table, " + kColourModeWords[int(mode)];
        const Ran r = Shell(Reference("relief " + ShellWord(dir.File("values")) + " " + grid.type + " " + grid.nodata +
                                      " " + ShellWord(dir.File("table")) + " " + ShellWord(dir.File("out")) +
                                      GdaldemOptions(p.table, mode)));
        ASSERT_EQ(r.status, 0) << what << ":\n" << table << r.out;
        Relief ref;
        std::istringstream(r.out) >> ref.bands >> ref.low >> ref.high;
        ref.pixels = ReadBytes(dir.File("out"));
        if (p.table.HasPercentages()) {
            // gdaldem's percentages are of the same range as ours.
            EXPECT_EQ(ref.low, min) << what;
            EXPECT_EQ(ref.high, max) << what;
        }
        const int offByOne = ComparePixels(p.table, mode, grid.values, &grid, kNaN, ref, what);
        if (offByOne > 0) {
            std::printf("%s: %d pixels one level off\n", what.c_str(), offByOne);
        }
    }
}

// Values of a float grid: a spread of random ones, every entry of the
// tables above and the points halfway, values a little off them, the
// range's ends (-60, 160: 25% is -5, 50% 50, 62.5% 77.5), voids, and with
// `extremes` infinities.
std::vector<double> FloatValues(bool extremes, double voidValue)
{
    std::vector<double> v;
    unsigned state = 12345;
    for (int i = 0; i < 2000; i++) {
        state = state * 1103515245u + 12345u;
        v.push_back(static_cast<float>(-60.0 + 220.0 * ((state >> 8) & 0xFFFF) / 65535.0));
    }
    for (double e : {-60.0, 160.0, -20.0, -10.0, -5.0, 0.0, 10.0, 37.5, 40.0, 50.0, 60.0, 70.0, 77.5, 80.0, 90.0,
                     100.0, 120.0}) {
        for (double d : {0.0, -1.0, 1.0, -0.001, 0.001, 2.5, -2.5}) {
            v.push_back(static_cast<float>(e + d));
        }
    }
    for (int i = 0; i < 5; i++) {
        v.push_back(voidValue);
    }
    v.push_back(kNaN);
    if (extremes) {
        v.push_back(kInf);
        v.push_back(-kInf);
        v.push_back(3e38);
        v.push_back(-3e38);
    }
    return v;
}

TEST(GdaldemColours, FloatGrids)
{
    REQUIRE_REFERENCE(HaveGdal(), kNoGdal);
    // gdaldem counts infinite samples in the range of its percentages, a
    // read does not: they stay out of the grid that has them.
    CompareGrid({"Float32", "-9999", FloatValues(true, -9999.0)}, kNamesTable);
    CompareGrid({"Float32", "-9999", FloatValues(false, -9999.0)}, kPercentTable);
    CompareGrid({"Float32", "-9999", FloatValues(true, -9999.0)}, kPlainTable);
    CompareGrid({"Float32", "none", FloatValues(true, -9999.0)}, kPaletteTable);
    // NaN as gdaldem's nodata: the nv entry's colour.
    CompareGrid({"Float32", "nan", FloatValues(false, kNaN)}, kPercentTable);
}

// gdaldem 3.6's own exact mode, where it works: at the value of its first
// entry (tables without nv, which it would place first), the same colour.
TEST(GdaldemColours, ExactAgreesAtTheFirstEntry)
{
    REQUIRE_REFERENCE(HaveGdal(), kNoGdal);
    const Grid grid = {"Float32", "none", FloatValues(false, 0.0)};
    kit::TempDir dir;
    ASSERT_TRUE(kit::WriteFile(dir.File("values"), std::string(reinterpret_cast<const char *>(grid.values.data()),
                                                               grid.values.size() * sizeof(double))));
    for (const char *table : {kPlainTable.text, kPaletteTable.text, "10 1 2 3 4\n20 5 6 7 8\n"}) {
        ASSERT_TRUE(kit::WriteFile(dir.File("table"), table));
        Parsed p(table);
        ASSERT_TRUE(p.ok) << p.message.text;
        const Ran r = Shell(Reference("relief " + ShellWord(dir.File("values")) + " Float32 none " +
                                      ShellWord(dir.File("table")) + " " + ShellWord(dir.File("out")) +
                                      " -alpha -exact_color_entry"));
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<unsigned char> exact = ReadBytes(dir.File("out"));
        ASSERT_EQ(exact.size(), grid.values.size() * 4);
        int matched = 0;
        for (size_t k = 0; k < grid.values.size(); k++) {
            const double v = grid.values[k];
            if (v == p.table.Entry(0).value) {
                const Rgba gd = {exact[4 * k], exact[4 * k + 1], exact[4 * k + 2], exact[4 * k + 3]};
                EXPECT_EQ(Show(p.table.Colour(v, ColourMode::kExact)), Show(gd)) << table;
                matched++;
            }
        }
        EXPECT_GT(matched, 0) << table << ": no sample at the first entry";
    }
}

TEST(GdaldemColours, ByteGrids)
{
    REQUIRE_REFERENCE(HaveGdal(), kNoGdal);
    std::vector<double> bytes;
    for (int v = 0; v < 256; v++) {
        bytes.push_back(v);
    }
    // The void at the top, above every entry.
    CompareGrid({"Byte", "255", bytes}, kNamesTable);
    CompareGrid({"Byte", "255", bytes}, kPercentTable);
    CompareGrid({"Byte", "255", bytes}, kPlainTable);
}

TEST(GdaldemColours, ShortGrids)
{
    REQUIRE_REFERENCE(HaveGdal(), kNoGdal);
    // Every 16-bit value once: more pixels than 65536 would make gdaldem
    // colour through its own table of every value, as the reads will.
    std::vector<double> words;
    for (int v = 0; v < 65536; v++) {
        words.push_back(v);
    }
    words.push_back(0);
    const Table wide = {"wide",
        "0 black\n"
        "1000 0 0 255 128\n"
        "1000 0 255 0\n"
        "30000.5 red\n"
        "65000 white 10\n"
        "nv 1 2 3\n"};
    CompareGrid({"UInt16", "65535", words}, wide);
    CompareGrid({"UInt16", "65535", words}, kPercentTable);
    CompareGrid({"UInt16", "none", words}, {"steep", "0% black\n10% grey\n10% blue\n100% white\n"});
}

// Both real tiles, every post, as GDAL reads their elevations, against
// gdaldem with a hypsometric table and a table of percentages.
void CompareTile(const char *name)
{
    const std::string path = std::string(QUILL_DATA_DIR) + "/dted/" + name;
    REQUIRE_REFERENCE(std::ifstream(path).good(), "no real tile " + path + " (configure with -DQUILL_DATA_DIR=...)");
    REQUIRE_REFERENCE(HaveGdal(), kNoGdal);
    const Table tables[] = {
        {"hypsometric", "# metres\n"
        "nv 255 0 255\n"
        "-100 0 0 96\n"
        "0 0 64 160\n"
        "0 0 128 64\n"
        "100 green\n"
        "400 191 191 64\n"
        "800 brown\n"
        "1200 grey 200\n"
        "1600 white\n"},
        {"percentages", "nv black\n"
        "0% 0 0 0\n"
        "10% blue\n"
        "50% 0 255 0\n"
        "50% 255 255 0\n"
        "90% 255 0 0\n"
        "100% white\n"},
    };
    kit::TempDir dir;
    for (const Table &named : tables) {
        const char *table = named.text;
        ASSERT_TRUE(kit::WriteFile(dir.File("table"), table));
        Parsed p(table);
        ASSERT_TRUE(p.ok) << p.message.text;
        for (ColourMode mode : {ColourMode::kInterpolate, ColourMode::kNearest, ColourMode::kExact}) {
            const std::string what = std::string(name) + ", " + named.name + " table, " + kColourModeWords[int(mode)];
            const Ran r = Shell(Reference("tile " + ShellWord(path) + " " + ShellWord(dir.File("table")) + " " +
                                          ShellWord(dir.File("out")) + " " + ShellWord(dir.File("posts")) +
                                          GdaldemOptions(p.table, mode)));
            ASSERT_EQ(r.status, 0) << what << ":\n" << table << r.out;
            Relief ref;
            int width = 0, height = 0;
            double nodata = 0.0;
            std::istringstream(r.out) >> ref.bands >> ref.low >> ref.high >> width >> height >> nodata;
            EXPECT_EQ(nodata, -32767.0);
            ref.pixels = ReadBytes(dir.File("out"));
            const std::vector<unsigned char> bytes = ReadBytes(dir.File("posts"));
            ASSERT_EQ(bytes.size(), size_t(width) * height * 2) << what;
            std::vector<double> posts(bytes.size() / 2);
            int voids = 0;
            for (size_t k = 0; k < posts.size(); k++) {
                short s;
                std::memcpy(&s, &bytes[2 * k], 2);
                posts[k] = s;
                voids += s == -32767;
            }
            // The range without voids, as the read stretches over.
            double min = kInf, max = -kInf;
            for (double v : posts) {
                if (v != -32767.0) {
                    min = std::min(min, v);
                    max = std::max(max, v);
                }
            }
            EXPECT_EQ(ref.low, min) << what;
            EXPECT_EQ(ref.high, max) << what;
            p.table.Resolve(min, max);
            const int offByOne = ComparePixels(p.table, mode, posts, nullptr, -32767.0, ref, what);
            if (offByOne > 0) {
                std::printf("%s: %d posts one level off\n", what.c_str(), offByOne);
            }
            std::printf("%s %s: %zu posts, %d voids\n", name, kColourModeWords[int(mode)], posts.size(), voids);
        }
    }
}

TEST(GdaldemColours, TileN00E006) { CompareTile("n00_e006_3arc_v2.dt1"); }
TEST(GdaldemColours, TileN33W116) { CompareTile("n33_w116_3arc_v2.dt1"); }

}  // namespace
