// The RAW read core into a fake photo (rows, regions, channels, mapping of
// every pixel type, errors, the report) and the write core into a byte sink,
// with round trips between the two.
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "rawprocs.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using V = std::vector<int>;
// FloatMapping puts this between a 0 and a 1. If it leaked into the minimum or maximum, the two
// ordinary neighbours would also leave their expected 0 and 255, so one row checks both the
// statistics and the mapping of NaN itself.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The defaults describe the simplest image: one channel of bytes, top row first. Tests append the
// samples straight to this text, so width x height x nchan x sample size has to equal the number
// of bytes that follow, unless the test is about short data.
std::string Header(int width, int height, int nchan = 1, const char *type = "byte", const char *scan = "TopDown",
                   const char *order = "Intel")
{
    return kit::RawHeaderText(width, height, nchan, type, scan, order);
}
const auto Bytes = kit::ByteSamples;
// The second argument is true for big-endian samples. It has to agree with the byte order named in
// the header: false goes with Intel, true with Motorola.
const auto Shorts = kit::ShortSamples;
const auto Floats = kit::FloatSamples;

// What Tk asks for: destination, size and source corner.
struct Region {
    // Tests fill this by position, so the order of the fields matters. {1, 5, 2, 2, 0, 1} takes
    // the 2 x 2 block at column 0, row 1 of the image and puts it at column 1, row 5 of the photo.
    int destX, destY, width, height, srcX, srcY;
};
Region Whole(int width, int height)
{
    return Region{0, 0, width, height, 0, 0};
}

// The outcome of one read: the Tcl return code, the interpreter's result text and whatever the
// core printed on standard output. The pixels are not here; they stay in the photo the caller
// passed in.
struct ReadOut {
    int code;
    std::string result;
    std::string printed;
};

// Runs one read of the bytes into the caller's photo, which keeps its put and expand counters for
// the test to look at. With unknownLength the source does not tell its size, so short data can be
// noticed just while loading; otherwise the bytes arrive as a Tcl object whose length is known
// beforehand.
ReadOut Read(kit::FakePhoto &photo, const std::string &bytes, const std::string &format, Region r,
             bool unknownLength = false, const char *fileName = "scan.raw")
{
    kit::ResetResult();
    kit::Obj data(kit::Bytes(bytes));
    kit::Obj fmt(kit::Text(format));
    ReadOut out{};
    // Shared by both branches below, so the two kinds of source differ in nothing but how the
    // bytes are delivered. The file name is passed on even when the bytes come from an object,
    // which lets the report tests choose any name.
    auto read = [&](Source &src) {
        return kit::ReadPhoto<RawCores>(src, fileName, fmt, photo.Handle(), r.destX, r.destY, r.width, r.height, r.srcX,
                                        r.srcY);
    };
    // The capture spans just the read, so printed holds the output of the core and nothing from
    // the test around it. The lambda sets out.code by reference.
    out.printed = kit::CaptureStdout([&] {
        if (unknownLength) {
            // Read once, in order, as a pipe is.
            kit::MemorySource src(bytes, true, fileName);
            out.code = read(src);
        } else {
            out.code = WithFormatData<RawCores>(data, fmt, read);
        }
    });
    // Fetched after the read has returned and before another Read resets the interpreter, so the
    // text belongs to this call.
    out.result = kit::Result();
    return out;
}

// The reds of a whole-image read of a one-row image.
V RowOf(const std::string &bytes, const std::string &format, int width)
{
    kit::FakePhoto photo;
    ReadOut out = Read(photo, bytes, format, Whole(width, 1));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns one. After a failed read the caller still gets the photo's
    // reds and reports a second mismatch.
    EXPECT_EQ(out.code, TCL_OK) << format << ": " << out.result;
    return photo.Reds();
}

// Checks that a one-channel image came out as opaque grey: green and blue equal red, alpha is 255.
// It loops over the photo's own size, so a photo of no pixels passes without a check; callers
// therefore test the size or the reds as well.
void ExpectGrey(const kit::FakePhoto &photo)
{
    for (int y = 0; y < photo.height; y++) {
        for (int x = 0; x < photo.width; x++) {
            const unsigned char *p = photo.At(x, y);
            EXPECT_EQ(p[1], p[0]) << x << "," << y;
            EXPECT_EQ(p[2], p[0]) << x << "," << y;
            EXPECT_EQ(p[3], 255) << x << "," << y;
        }
    }
}

// ---------------------------------------------------------------------------
// Rows, regions and channels

TEST(RawRead, BottomUpShowsTheLastStoredRowOnTop)
{
    kit::FakePhoto photo;
    // The stored rows are 1 2 3 4 and then 5 6 7 8. Bottom-up means the first stored row is the
    // lowest, so the second one has to appear on top.
    ReadOut out = Read(photo, Header(4, 2, 1, "byte", "BottomUp") + Bytes({1, 2, 3, 4, 5, 6, 7, 8}), "raw",
                       Whole(4, 2));
    // ASSERT here, since the photo may have no pixels after a failed read and the checks below
    // would then say nothing useful.
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    EXPECT_EQ(out.result, "");
    EXPECT_EQ(photo.width, 4);
    EXPECT_EQ(photo.height, 2);
    EXPECT_EQ(photo.Reds(), (V{5, 6, 7, 8, 1, 2, 3, 4}));
    ExpectGrey(photo);
    // The photo is brought to its final size in a single step, not grown row by row.
    EXPECT_EQ(photo.expands, 1);
    EXPECT_EQ(photo.puts, 1);  // opaque rows go in one band

    kit::FakePhoto topDown;
    // The same samples with the other scan order in the header keep their stored order, which
    // shows that the flip above comes from the header field alone.
    ASSERT_EQ(Read(topDown, Header(4, 2) + Bytes({1, 2, 3, 4, 5, 6, 7, 8}), "raw", Whole(4, 2)).code, TCL_OK);
    EXPECT_EQ(topDown.Reds(), (V{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RawRead, SourceRowsFromSrcY)
{
    // Three rows of two pixels. The tens digit is the stored row plus one and the units digit is
    // the column, so a wrong value tells where it was taken from.
    const std::string rows = Bytes({10, 11, 20, 21, 30, 31});
    // TopDown: stored rows 1 and 2 go to destY and destY + 1.
    kit::FakePhoto photo;
    ReadOut out = Read(photo, Header(2, 3) + rows, "raw", Region{1, 5, 2, 2, 0, 1});
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    // The photo grows to hold the destination block: destX 1 + width 2 = 3 and destY 5 + height 2
    // = 7.
    EXPECT_EQ(photo.width, 3);
    EXPECT_EQ(photo.height, 7);
    EXPECT_EQ(photo.puts, 1);
    EXPECT_EQ(photo.At(1, 5)[0], 20);
    EXPECT_EQ(photo.At(2, 5)[0], 21);
    EXPECT_EQ(photo.At(1, 6)[0], 30);
    EXPECT_EQ(photo.At(2, 6)[0], 31);
    // Alpha 0 marks a pixel no put has reached. These two lie directly left of the block and
    // directly above it, so an offset wrong by one would show here.
    EXPECT_EQ(photo.At(0, 5)[3], 0);  // untouched
    EXPECT_EQ(photo.At(1, 4)[3], 0);

    // BottomUp: image rows 1 and 2 are stored rows 1 and 0.
    kit::FakePhoto up;
    ASSERT_EQ(Read(up, Header(2, 3, 1, "byte", "BottomUp") + rows, "raw", Region{0, 0, 2, 2, 0, 1}).code, TCL_OK);
    // Image row y is stored row 3 - 1 - y: row 1 finds 20 21 and row 2 finds 10 11.
    EXPECT_EQ(up.Reds(), (V{20, 21, 10, 11}));
}

TEST(RawRead, SourceColumnsAndTheRequestedWidth)
{
    const std::string image = Header(4, 2) + Bytes({1, 2, 3, 4, 5, 6, 7, 8});
    kit::FakePhoto photo;
    // Two columns from column 1 on: 1 2 3 4 gives 2 3, and 5 6 7 8 gives 6 7. The reader has to
    // skip the samples left and right of the region in each row, or the second row would start at
    // the wrong sample.
    ASSERT_EQ(Read(photo, image, "raw", Region{0, 0, 2, 2, 1, 0}).code, TCL_OK);
    EXPECT_EQ(photo.width, 2);
    EXPECT_EQ(photo.Reds(), (V{2, 3, 6, 7}));

    // A region beyond the image is clamped to it (cols 2), while the put is
    // asked for the requested width, which Tk fills by repeating the block.
    kit::FakePhoto wide;
    // From corner (2, 1) the 4 x 2 image has 4 - 2 = 2 columns and 2 - 1 = 1 row left, namely the
    // samples 7 8.
    ASSERT_EQ(Read(wide, image, "raw", Region{0, 0, 6, 5, 2, 1}).code, TCL_OK);
    EXPECT_EQ(wide.puts, 1);
    EXPECT_EQ(wide.width, 6);
    // The height is clamped to the one row left, unlike the width: the photo ends up 1 row high,
    // not the 5 asked for, while 7 8 is repeated three times to fill 6 columns.
    EXPECT_EQ(wide.height, 1);
    EXPECT_EQ(wide.Reds(), (V{7, 8, 7, 8, 7, 8}));
}

TEST(RawRead, RegionsOfEveryLayout)
{
    // A 4 x 3 image whose sample c of image pixel (x, y) is 10 y + 3 x + c,
    // stored in either scan order as each pixel type; -nomap keeps the
    // values as they are.
    const int width = 4, height = 3;
    // Three types, two scan orders and two channel counts make 12 images, and four regions of each
    // make 48 reads. The largest sample is 10 * 2 + 3 * 3 + 2 = 31, so the values fit a byte and
    // -nomap has nothing to clamp.
    for (const char *type : {"byte", "short", "float"}) {
        for (const char *scan : {"TopDown", "BottomUp"}) {
            for (int nchan : {1, 3}) {
                std::vector<float> values;
                for (int r = 0; r < height; r++) {
                    // r counts rows as they are stored and y as they are seen. For BottomUp the
                    // first stored row, r = 0, is image row 2. The value pushed is computed from
                    // y, so the expected pixels below need no knowledge of the scan order.
                    int y = std::string(scan) == "TopDown" ? r : height - 1 - r;
                    for (int x = 0; x < width; x++) {
                        for (int c = 0; c < nchan; c++) {
                            values.push_back(float(10 * y + 3 * x + c));
                        }
                    }
                }
                std::string samples;
                if (std::string(type) == "float") {
                    // Little-endian, to match the Intel default of Header. The samples are whole
                    // numbers, so the conversions to unsigned and int in the other branches lose
                    // nothing.
                    samples = Floats(values, false);
                } else if (std::string(type) == "short") {
                    samples = Shorts(std::vector<unsigned>(values.begin(), values.end()), false);
                } else {
                    samples = Bytes(V(values.begin(), values.end()));
                }
                const std::string image = Header(width, height, nchan, type, scan) + samples;
                // The whole image, a block from its middle, its last column moved down one row,
                // and its bottom row moved right and down. All four lie inside the 4 x 3 image, so
                // no clamping takes place and the photo's size is simply destination plus
                // requested size.
                const Region regions[] = {Whole(width, height), {0, 0, 2, 2, 1, 1}, {3, 1, 1, 3, 3, 0},
                                          {1, 2, 4, 1, 0, 2}};
                for (const Region &g : regions) {
                    kit::FakePhoto photo;
                    ReadOut out = Read(photo, image, "raw -nomap 1", g);
                    ASSERT_EQ(out.code, TCL_OK) << out.result;
                    ASSERT_EQ(photo.width, g.destX + g.width);
                    ASSERT_EQ(photo.height, g.destY + g.height);
                    for (int j = 0; j < g.height; j++) {
                        for (int i = 0; i < g.width; i++) {
                            const unsigned char *p = photo.At(g.destX + i, g.destY + j);
                            // For the region {0, 0, 2, 2, 1, 1} the pixel i = 1, j = 1 is image
                            // pixel (2, 2): 10 * 2 + 3 * 2 = 26.
                            int base = 10 * (g.srcY + j) + 3 * (g.srcX + i);
                            for (int c = 0; c < 3; c++) {
                                // With three channels that pixel is 26, 27, 28. With one channel
                                // the sample is copied to all three colours, so c is left out of
                                // the expected value.
                                EXPECT_EQ(p[c], base + (nchan == 3 ? c : 0))
                                    << type << " " << scan << " " << nchan << " at " << i << "," << j;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(RawRead, EmptyRegionsChangeNothing)
{
    const std::string image = Header(4, 2) + Bytes({1, 2, 3, 4, 5, 6, 7, 8});
    // In order: no width, no height, a source column just past the last one, a source row just
    // past the last one, a corner far outside, and a negative source column. The image itself is
    // complete, so the region alone makes the read empty.
    const Region regions[] = {{0, 0, 0, 2, 0, 0}, {0, 0, 4, 0, 0, 0}, {0, 0, 4, 2, 4, 0},
                              {0, 0, 4, 2, 0, 2}, {0, 0, 4, 2, 9, 9}, {0, 0, 4, 2, -1, 0}};
    for (const Region &r : regions) {
        kit::FakePhoto photo;
        ReadOut out = Read(photo, image, "raw", r);
        // An empty region is a success with an empty result, not an error. The photo is not even
        // expanded, although destination and size of most of these regions would allow it.
        EXPECT_EQ(out.code, TCL_OK);
        EXPECT_EQ(out.result, "");
        EXPECT_EQ(photo.expands, 0);
        EXPECT_EQ(photo.puts, 0);
    }
}

TEST(RawRead, ChannelCounts)
{
    // Three samples a pixel go to red, green and blue in stored order, and alpha is filled with
    // 255.
    kit::FakePhoto rgb;
    ReadOut out = Read(rgb, Header(2, 1, 3) + Bytes({10, 20, 30, 40, 50, 60}), "raw", Whole(2, 1));
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    EXPECT_EQ(std::vector<unsigned char>(rgb.rgba), (std::vector<unsigned char>{10, 20, 30, 255, 40, 50, 60, 255}));

    // Four channels (headerless only): red, green and blue, never alpha.
    kit::FakePhoto four;
    // The fourth samples, 0 and 7, differ from 255 on purpose: if they were taken for alpha, the
    // expected pixels below would not match.
    out = Read(four, Bytes({10, 20, 30, 0, 40, 50, 60, 7}), "raw -useheader 0 -width 2 -height 1 -nchan 4",
               Whole(2, 1));
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    EXPECT_EQ(four.rgba, (std::vector<unsigned char>{10, 20, 30, 255, 40, 50, 60, 255}));

    kit::FakePhoto grey;
    ASSERT_EQ(Read(grey, Header(3, 1) + Bytes({0, 128, 255}), "raw", Whole(3, 1)).code, TCL_OK);
    ExpectGrey(grey);
    EXPECT_EQ(grey.Reds(), (V{0, 128, 255}));
}

TEST(RawRead, ShortRgbStretchesEachChannel)
{
    // Per-channel statistics: red 0 ... 1000, green 500 ... 600, blue flat.
    kit::FakePhoto photo;
    // The samples interleave as red, green, blue: pixel 0 is 0, 500, 9 and pixel 1 is 1000, 600,
    // 9. Red and green each reach 0 and 255 over their own range, and blue, with minimum equal to
    // maximum, becomes 128. With one range of 0 to 1000 for all channels, green 500 would land
    // near 127 instead of 0.
    ReadOut out = Read(photo, Header(2, 1, 3, "short") + Shorts({0, 500, 9, 1000, 600, 9}, false), "raw",
                       Whole(2, 1));
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    EXPECT_EQ(photo.rgba, (std::vector<unsigned char>{0, 0, 128, 255, 255, 255, 128, 255}));
}

// ---------------------------------------------------------------------------
// Mapping of each pixel type

TEST(RawRead, FloatMapping)
{
    const std::string f = Header(3, 1, 1, "float");
    // The middle sample is 0.5 * 255 = 127.5, which becomes 128. Shorts take the other side: a
    // sample halfway through its range gives 127 in ShortMapping.
    EXPECT_EQ(RowOf(f + Floats({0.0f, 0.5f, 1.0f}, false), "raw", 3), (V{0, 128, 255}));
    // The stretch runs between the statistics.
    EXPECT_EQ(RowOf(f + Floats({-2.0f, 0.0f, 2.0f}, false), "raw", 3), (V{0, 128, 255}));
    // Gamma 2 raises the scaled value to the power 1/2: the root of 0.5 is 0.7071, times 255 is
    // 180.3, so 180. The ends 0 and 1 are unchanged by any such power.
    EXPECT_EQ(RowOf(f + Floats({0.0f, 0.5f, 1.0f}, false), "raw -gamma 2", 3), (V{0, 180, 255}));
    // NaN: black without gamma, white with it; the statistics ignore it.
    EXPECT_EQ(RowOf(f + Floats({0.0f, kNaN, 1.0f}, false), "raw", 3), (V{0, 0, 255}));
    EXPECT_EQ(RowOf(f + Floats({0.0f, kNaN, 1.0f}, false), "raw -gamma 2", 3), (V{0, 255, 255}));
    const std::string five = Header(5, 1, 1, "float") + Floats({0.0f, 0.25f, 0.5f, 0.75f, 1.0f}, false);
    // Given limits replace the statistics. 0.5 lies halfway between 0.25 and 0.75 and gives 128; 0
    // and 1 lie outside and are clamped to black and white.
    EXPECT_EQ(RowOf(five, "raw -min 0.25 -max 0.75", 5), (V{0, 0, 128, 255, 255}));
    // Without mapping the floats are taken as pixel values from 0 to 255, not as fractions. They
    // are rounded to the nearest, so 0.25 gives 0, while 0.5 and 0.75 give 1.
    EXPECT_EQ(RowOf(five, "raw -nomap 1", 5), (V{0, 0, 1, 1, 1}));
    // Big-endian samples.
    EXPECT_EQ(RowOf(Header(3, 1, 1, "float", "TopDown", "Motorola") + Floats({-1.0f, 0.0f, 3.0f}, true), "raw", 3),
              (V{0, 64, 255}));
}

TEST(RawRead, FlatChannelsAreMidGrey)
{
    // With minimum equal to maximum there is no range to divide by. The sample counts as halfway
    // instead, which gives 128 whatever its value is.
    const std::string f = Header(3, 1, 1, "float") + Floats({0.7f, 0.7f, 0.7f}, false);
    const std::string s = Header(3, 1, 1, "short") + Shorts({1000, 1000, 1000}, false);
    const std::string ramp = Header(3, 1, 1, "float") + Floats({0.0f, 5.0f, 9.0f}, false);
    EXPECT_EQ(RowOf(f, "raw", 3), (V{128, 128, 128}));
    EXPECT_EQ(RowOf(s, "raw", 3), (V{128, 128, 128}));
    // Here the samples differ but the limits do not, so what decides is the range in use, not the
    // data.
    EXPECT_EQ(RowOf(ramp, "raw -min 5 -max 5", 3), (V{128, 128, 128}));
    // An infinite limit leaves no usable range either and is treated like a flat channel.
    EXPECT_EQ(RowOf(ramp, "raw -min -inf", 3), (V{128, 128, 128}));
    // Gamma still applies to the halfway value: the root of 0.5 times 255 is 180, not 128.
    EXPECT_EQ(RowOf(s, "raw -min 7 -max 7 -gamma 2", 3), (V{180, 180, 180}));
}

TEST(RawRead, ShortMapping)
{
    for (bool big : {false, true}) {
        // One flag chooses both the header's byte order and the layout of the samples, so the
        // expected pixels are the same in both passes. Reading 0x12FF with its bytes swapped would
        // give 0xFF12 and an almost white pixel.
        const std::string h = Header(3, 1, 1, "short", "TopDown", big ? "Motorola" : "Intel");
        // Over the full range a short maps to its high byte. 0x12FF is 4863, and 4863 * 255 /
        // 65535 = 18.9, cut to 18 = 0x12; rounding would give 19.
        EXPECT_EQ(RowOf(h + Shorts({0x0000, 0x12FF, 0xFFFF}, big), "raw -min 0 -max 65535", 3), (V{0, 0x12, 255}));
        EXPECT_EQ(RowOf(h + Shorts({0x0000, 0x12FF, 0xFFFF}, big), "raw -max 65535", 3), (V{0, 0x12, 255}));
    }
    const std::string five = Header(5, 1, 1, "short") + Shorts({0, 100, 255, 300, 65535}, false);
    // Without mapping, values above 255 are clamped rather than wrapped: 300 gives 255, not 44.
    EXPECT_EQ(RowOf(five, "raw -nomap 1", 5), (V{0, 100, 255, 255, 255}));
    // Gamma works on the clamped value as a fraction of 255: the root of 100 / 255 is 0.626, times
    // 255 is 159.7, so 160.
    EXPECT_EQ(RowOf(five, "raw -nomap on -gamma 2", 5), (V{0, 160, 255, 255, 255}));
    // A -min alone maps between it and 0: backwards.
    EXPECT_EQ(RowOf(Header(3, 1, 1, "short") + Shorts({0, 5, 10}, false), "raw -min 10", 3), (V{255, 127, 0}));
    // The statistics: 100 ... 300.
    EXPECT_EQ(RowOf(Header(3, 1, 1, "short") + Shorts({100, 200, 300}, false), "raw", 3), (V{0, 127, 255}));
}

TEST(RawRead, ByteDataIgnoresTheMapping)
{
    // The values would move under any of the options below. For instance -min 100 -max 110 would
    // turn 3 into 0 and 200 into 255, and -nomap with -gamma 2 would brighten the 3.
    const std::string b = Header(4, 1) + Bytes({0, 3, 200, 255});
    for (const char *format : {"raw", "raw -gamma 2 -nomap 1", "raw -min 100 -max 110", "raw -gamma 0.5"}) {
        EXPECT_EQ(RowOf(b, format, 4), (V{0, 3, 200, 255})) << format;
    }
}

// ---------------------------------------------------------------------------
// Failures

TEST(RawRead, OptionErrorsStandOnce)
{
    // Pairs of a format and the exact result it must leave: an unknown value, an option at the end
    // of the format without its value, and a wrong byte order.
    const char *messages[][2] = {
        {"raw -pixeltype long", "invalid pixel type \"long\": should be float, short, byte, int16, uint32, int32 or double"},
        {"raw -verbose", "No value for option \"-verbose\""},
        {"raw -byteorder x", "Invalid byteorder mode \"x\": Should be Intel or Motorola"},
    };
    for (auto &m : messages) {
        kit::FakePhoto photo;
        // The image is complete, one pixel with the one byte x, so the option is the sole reason
        // for the failure.
        ReadOut out = Read(photo, Header(1, 1) + "x", m[0], Whole(1, 1));
        EXPECT_EQ(out.code, TCL_ERROR);
        // Compared whole, so a message appended a second time on its way up through the callers
        // would fail the test.
        EXPECT_EQ(out.result, m[1]);
        EXPECT_EQ(kit::ErrorCode(), "QUILL RAW OPTION");
        EXPECT_EQ(photo.expands, 0);
    }
}

TEST(RawRead, UnusableGeometryFails)
{
    struct Case {
        std::string bytes;
        std::string format;
        bool unknownLength;
        std::string message;
    };
    // The sizes are chosen so that one rule decides at a time. 2 x 2 pixels of 2 channels are
    // exactly the 8 bytes given, which leaves the channel count to object to. The short data
    // misses by one byte: 10 x 5 shorts need 100 and get 99; 2 x 2 pixels of 3 floats need 2 * 2 *
    // 3 * 4 = 48 and get 47. The large products, such as 65536 * 8192 = 536870912, must come out
    // right in the message too.
    const Case cases[] = {
        {std::string(8, 'x'), "raw -useheader 0 -nchan 2 -width 2 -height 2", false,
         "RAW handler: invalid channel count 2: should be 1, 3 or 4\n"},
        {std::string(40, 'x'), "raw -useheader 0 -nchan 5 -width 2 -height 2", true,
         "RAW handler: invalid channel count 5: should be 1, 3 or 4\n"},
        {"", "raw -useheader 0 -width 0", true, "RAW handler: invalid image size 0 x 128: must be greater than zero\n"},
        {"", "raw -useheader 0 -width 3 -height -2", true,
         "RAW handler: invalid image size 3 x -2: must be greater than zero\n"},
        // An image larger than a photo is refused where the stream ends
        // before its samples, as any other.
        {"", "raw -useheader 0 -width 65536 -height 8192", true,
         "RAW handler: the data ends before the 536870912 bytes of samples of the 65536 x 8192 image\n"},
        {Header(99999999, 6), "raw", true,
         "RAW handler: the data ends before the 599999994 bytes of samples of the 99999999 x 6 image\n"},
        // Header numbers beyond int are refused as they stand.
        {"Magic=RAW\nWidth=99999999999\nHeight=2\nNumChan=1\nByteOrder=Intel\nScanOrder=TopDown\nPixelType=byte\n",
         "raw", true, "Invalid value for header field Width:\"99999999999\" does not fit an int\n"},
        {"", "raw -useheader 0 -width 2147483648", true,
         "expected integer for option \"-width\" but got \"2147483648\""},
        // Known to be short before anything is allocated...
        {Header(4, 4) + std::string(15, 'x'), "raw", false,
         "RAW handler: the data ends before the 16 bytes of samples of the 4 x 4 image\n"},
        {std::string(99, 'x'), "raw -useheader 0 -width 10 -height 5 -pixeltype short", false,
         "RAW handler: the data ends before the 100 bytes of samples of the 10 x 5 image\n"},
        // ... or found short while loading.
        {Header(4, 4) + std::string(15, 'x'), "raw", true,
         "RAW handler: the data ends before the 16 bytes of samples of the 4 x 4 image\n"},
        {Header(2, 2, 3, "float") + std::string(47, 'x'), "raw", true,
         "RAW handler: the data ends before the 48 bytes of samples of the 2 x 2 image\n"},
    };
    for (const Case &c : cases) {
        kit::FakePhoto photo;
        // The region is 2 x 2 whatever size the case declares, since these reads have to fail
        // before the region plays a part.
        ReadOut out = Read(photo, c.bytes, c.format, Whole(2, 2), c.unknownLength);
        EXPECT_EQ(out.code, TCL_ERROR) << c.format;
        EXPECT_EQ(out.result, c.message) << c.format;
        // A refused image must leave the photo as it was: neither resized nor drawn on.
        EXPECT_EQ(photo.expands, 0) << c.format;
        EXPECT_EQ(photo.puts, 0) << c.format;
    }
    // Exactly enough data reads.
    kit::FakePhoto photo;
    // The counterpart of the 99-byte case above: with 100 bytes the length check must let the
    // image through, which pins the limit from both sides.
    EXPECT_EQ(Read(photo, std::string(100, 'x'), "raw -useheader 0 -width 10 -height 5 -pixeltype short",
                   Whole(10, 5))
                  .code,
              TCL_OK);
}

TEST(RawRead, StreamThatNoLongerMatches)
{
    kit::FakePhoto photo;
    // These bytes begin like a PPM file, not like a RAW header. The reader parses the header
    // itself and stops at its first field, Magic, before the photo is touched.
    ReadOut out = Read(photo, "P6\n1 1\n255\nxyz", "raw", Whole(1, 1));
    EXPECT_EQ(out.code, TCL_ERROR);
    EXPECT_EQ(out.result, "Unable to parse header field Magic\n");
    EXPECT_EQ(photo.expands, 0);
}

TEST(RawRead, OutOfRangeGamma)
{
    // One case of the table: the image, the format to read it with, and the exact result and
    // output that must follow.
    struct Case {
        std::string bytes;
        std::string format;
        std::string message;  // empty: the read succeeds
        std::string printed;
    };
    // Each image holds just the two ends of its range. 0 and 1 stay 0 and 1 under any positive
    // power, so the reads that succeed give 0 and 255 whatever the gamma.
    const std::string f = Header(2, 1, 1, "float") + Floats({0.0f, 1.0f}, false);
    const std::string s = Header(2, 1, 1, "short") + Shorts({0, 65535}, false);
    const std::string b = Header(2, 1) + Bytes({0, 255});
    // The nearest float to 0.01 is 0.0099999998, which lies below 0.01, so the lower bound as
    // typed is refused. 100 has an exact float and passes. Six decimals would show the refused
    // value as 0.010000, the same as the bound, which is why the error message carries more digits
    // than the printed line.
    const Case cases[] = {
        // The refused value in the digits that tell it from the bounds; the
        // line on standard output only with -verbose, before the failure.
        {f, "raw -gamma 0.001", "RAW handler: invalid gamma value 0.001: should be from 0.01 to 100 in single precision\n",
         ""},
        {f, "raw -gamma 0.001 -verbose 1",
         "RAW handler: invalid gamma value 0.001: should be from 0.01 to 100 in single precision\n",
         "Invalid gamma value 0.001000\n"},
        {f, "raw -gamma 0.01",
         "RAW handler: invalid gamma value 0.0099999998: should be from 0.01 to 100 in single precision\n", ""},
        {f, "raw -gamma 0.01 -verbose 1",
         "RAW handler: invalid gamma value 0.0099999998: should be from 0.01 to 100 in single precision\n",
         "Invalid gamma value 0.010000\n"},
        {f, "raw -gamma -inf", "RAW handler: invalid gamma value -inf: should be from 0.01 to 100 in single precision\n",
         ""},
        {s, "raw -gamma 200", "RAW handler: invalid gamma value 200: should be from 0.01 to 100 in single precision\n",
         ""},
        {s, "raw -gamma 100.0001",
         "RAW handler: invalid gamma value 100.0001: should be from 0.01 to 100 in single precision\n", ""},
        {s, "raw -gamma 0 -verbose 1",
         "RAW handler: invalid gamma value 0: should be from 0.01 to 100 in single precision\n",
         "Invalid gamma value 0.000000\n"},
        // Byte data does not use the table: the read goes on, with nothing
        // said of the gamma.
        {b, "raw -gamma 0.001", "", ""},
        {s, "raw -gamma 100", "", ""},
    };
    for (const Case &c : cases) {
        kit::FakePhoto photo;
        ReadOut out = Read(photo, c.bytes, c.format, Whole(2, 1));
        EXPECT_EQ(out.code, c.message.empty() ? TCL_OK : TCL_ERROR) << c.format;
        EXPECT_EQ(out.result, c.message) << c.format;
        // Compared whole: with -verbose the line about the gamma is the entire output, so the
        // value is checked before the report of the image would be printed.
        EXPECT_EQ(out.printed, c.printed) << c.format;
        if (c.message.empty()) {
            EXPECT_EQ(photo.Reds(), (V{0, 255})) << c.format;
        } else {
            // The gamma is refused before the photo is resized.
            EXPECT_EQ(photo.expands, 0) << c.format;
        }
    }
}

TEST(RawRead, PutAndExpandFailures)
{
    const std::string image = Header(2, 3) + Bytes({1, 2, 3, 4, 5, 6});
    kit::FakePhoto put;
    // Makes the photo's put fail while its expansion still works, so the read gets as far as
    // handing over the rows.
    put.failPut = true;
    ReadOut out = Read(put, image, "raw", Whole(2, 3));
    EXPECT_EQ(out.code, TCL_ERROR);
    EXPECT_EQ(out.result, "not enough free memory for image buffer");
    // The first failure ends the read; the one other put is the pixel put
    // back that makes Tk show the photo's size.
    EXPECT_EQ(put.puts, 2);

    kit::FakePhoto expand;
    // Here the photo cannot even be sized. No put may follow, not even the one that restores a
    // pixel after a failed put.
    expand.failExpand = true;
    out = Read(expand, image, "raw", Whole(2, 3));
    EXPECT_EQ(out.code, TCL_ERROR);
    EXPECT_EQ(out.result, "not enough free memory for image buffer");
    EXPECT_EQ(expand.puts, 0);
}

// ---------------------------------------------------------------------------
// The report

std::string ReportLines(const char *message, const char *name, const char *size, int nchan, const char *type,
                        const char *scan, const char *gamma, const char *min, const char *max, const char *order)
{
    // Builds the complete expected report. Numbers are passed as text so that their printed form,
    // such as 1.000000, is checked as well. The host's byte order is asked for at run time because
    // it depends on the machine, while the file's order is given by the caller.
    return std::string(message) + " " + name + "\n\tSize in pixel    : " + size + "\n\tNo. of channels  : " +
           std::to_string(nchan) + "\n\tPixel type       : " + type + "\n\tVertical encoding: " + scan +
           "\n\tGamma correction : " + gamma + "\n\tMinimum map value: " + min + "\n\tMaximum map value: " + max +
           "\n\tHost byte order  : " + HostByteOrderName() + "\n\tFile byte order  : " + order + "\n";
}

TEST(RawRead, ReportComesBeforeTheStatistics)
{
    kit::FakePhoto photo;
    const std::string image =
        Header(2, 1, 3, "short", "BottomUp", "Motorola") + Shorts({1, 2, 3, 4, 5, 6}, true);
    // Two pixels of three big-endian shorts: 1 2 3 and 4 5 6. Taken channel by channel, the minima
    // are 1 2 3 and the maxima 4 5 6.
    ReadOut out = Read(photo, image, "raw -verbose 1", Whole(2, 1), false, "/some/where/scan.raw");
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    // The map values print as 0.000000 when no -min or -max is given, although the statistics then
    // set the range. The statistics stand last because they need the loaded samples, whereas the
    // report needs just the header and the options.
    EXPECT_EQ(out.printed, ReportLines("Reading image:", "/some/where/scan.raw", "2 x 1", 3, "short", "BottomUp",
                                       "1.000000", "0.000000", "0.000000", "Motorola") +
                               "\tMinimum pixel values : 1 2 3\n\tMaximum pixel values : 4 5 6\n");

    // Headerless: the geometry of the options; the map values as given.
    kit::FakePhoto dump;
    // Without a header the options have to describe the data fully: two little-endian floats as
    // one column of two rows. The channel count and scan order are left out and show their
    // defaults, 1 and TopDown.
    out = Read(dump, Floats({0.5f, 1.5f}, false),
               "raw -v on -useheader 0 -width 1 -height 2 -pixeltype float -byteorder Intel -gamma 2.5 -min -1 "
               "-max 9",
               Whole(1, 2), false, "InlineData");
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    EXPECT_EQ(out.printed, ReportLines("Reading image:", "InlineData", "1 x 2", 1, "float", "TopDown", "2.500000",
                                       "-1.000000", "9.000000", "Intel") +
                               "\tMinimum pixel values : 0.500000\n\tMaximum pixel values : 1.500000\n");

    // A file name of any length is printed whole.
    const std::string longName = "/" + std::string(600, 'n') + ".raw";
    kit::FakePhoto named;
    out = Read(named, Header(1, 1) + "x", "raw -verbose 1", Whole(1, 1), false, longName.c_str());
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    // 16 is the length of "Reading image: " with its space, 15, plus the newline at the end of the
    // line. A name cut at some buffer size would lose its end or that newline.
    EXPECT_EQ(out.printed.substr(0, longName.size() + 16), "Reading image: " + longName + "\n");

    // A failing load has printed the report, not the statistics.
    kit::FakePhoto cut;
    // Three of the four bytes, from a source that does not tell its length. The gap is therefore
    // found while loading, when the report is already out.
    out = Read(cut, Header(2, 2) + "xyz", "raw -verbose 1", Whole(2, 2), true);
    EXPECT_EQ(out.code, TCL_ERROR);
    EXPECT_EQ(out.printed, ReportLines("Reading image:", "scan.raw", "2 x 2", 1, "byte", "TopDown", "1.000000",
                                       "0.000000", "0.000000", "Intel"));
}

// ---------------------------------------------------------------------------
// Writing

// A photo block over pixels the test owns.
struct Block {
    // The block points into this vector, so a Block must outlive the write that uses it. A copy
    // would still point at the pixels of the original, which is why the tests pass it by
    // reference.
    std::vector<unsigned char> pixels;
    Tk_PhotoImageBlock block;
    Block(int width, int height, int pixelSize, std::vector<unsigned char> data, int o0 = 0, int o1 = 1, int o2 = 2,
          int o3 = 3, int pitch = 0)
        : pixels(std::move(data))
    {
        // Taken after the data has been moved into the member, so it refers to the storage the
        // Block itself owns.
        block.pixelPtr = pixels.data();
        block.width = width;
        block.height = height;
        block.pixelSize = pixelSize;
        // A pitch of 0 stands for rows without a gap. PitchAndRowOrder passes 12 for rows of 2 * 4
        // = 8 bytes, which leaves one foreign pixel between them.
        block.pitch = pitch > 0 ? pitch : width * pixelSize;
        // Positions of red, green, blue and alpha within a pixel, in this order. They may
        // coincide, as for grey, or lie outside the pixel, which the writer has to take as having
        // no alpha.
        block.offset[0] = o0;
        block.offset[1] = o1;
        block.offset[2] = o2;
        block.offset[3] = o3;
    }
};

struct WriteOut {
    int code;
    std::string result;
    std::string bytes;
    std::string printed;
};

// Runs the write core into a byte sink and gathers all it left behind. The limit is the number of
// bytes the sink accepts before it reports a full device; the default sets no such limit.
WriteOut Write(Block &b, const std::string &format, size_t limit = std::string::npos, const char *name = "out.raw")
{
    kit::ResetResult();
    kit::ByteSink sink;
    sink.limit = limit;
    StreamHandle handle = kit::SinkHandle(&sink);
    kit::Obj fmt(kit::Text(format));
    WriteOut out{};
    out.printed = kit::CaptureStdout([&] { out.code = RawCommonWrite(kit::Interp(), name, &handle, fmt, &b.block); });
    out.result = kit::Result();
    // Copied after failures too, so that tests can check how much had been written when the write
    // stopped.
    out.bytes = sink.bytes;
    return out;
}

std::string WrittenHeader(int width, int height, int nchan = 1, const char *scan = "TopDown")
{
    // The writer stores bytes whatever it is asked, and names the host's byte order in the header,
    // so the expected text has to ask for that name instead of assuming one.
    return Header(width, height, nchan, "byte", scan, HostByteOrderName());
}

TEST(RawWrite, DefaultsWriteTheRedSamples)
{
    // Two pixels with different values in each channel, so the 10 and 40 expected below can have
    // come just from the reds.
    Block b(2, 1, 4, {10, 20, 30, 255, 40, 50, 60, 128});
    WriteOut out = Write(b, "raw");
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    EXPECT_EQ(out.result, "");
    EXPECT_EQ(out.bytes, WrittenHeader(2, 1) + Bytes({10, 40}));
    EXPECT_EQ(out.printed, "");
}

TEST(RawWrite, ChannelLayouts)
{
    struct Case {
        int pixelSize;
        std::vector<unsigned char> pixels;
        std::array<int, 4> offsets;
        const char *format;
        int nchan;
        V samples;
    };
    // In the expected samples the fourth channel follows the block's alpha where its offset lies
    // inside the pixel and differs from red's. Offset 1 is alpha in a pixel of 2 bytes but lies
    // outside a pixel of 1 byte; offset 0 is red's own and -1 is no position. In those cases 255
    // is written, not a byte of the next pixel.
    const Case cases[] = {
        {4, {10, 20, 30, 255, 40, 50, 60, 128}, {0, 1, 2, 3}, "raw -nchan 3", 3, {10, 20, 30, 40, 50, 60}},
        {4, {10, 20, 30, 255, 40, 50, 60, 128}, {0, 1, 2, 3}, "raw -nchan 4", 4, {10, 20, 30, 255, 40, 50, 60, 128}},
        // Blocks without alpha are opaque: Tk's -background (alpha offset
        // outside the pixel), an opaque photo (-1), -grayscale (one sample).
        {3, {10, 20, 30, 40, 50, 60}, {0, 1, 2, 3}, "raw -nchan 4", 4, {10, 20, 30, 255, 40, 50, 60, 255}},
        {3, {10, 20, 30, 40, 50, 60}, {0, 1, 2, 0}, "raw -nchan 4", 4, {10, 20, 30, 255, 40, 50, 60, 255}},
        {4, {10, 20, 30, 7, 40, 50, 60, 7}, {0, 1, 2, -1}, "raw -nchan 4", 4, {10, 20, 30, 255, 40, 50, 60, 255}},
        {1, {7, 9}, {0, 0, 0, 0}, "raw -nchan 3", 3, {7, 7, 7, 9, 9, 9}},
        {1, {7, 9}, {0, 0, 0, 1}, "raw -nchan 4", 4, {7, 7, 7, 255, 9, 9, 9, 255}},
        // Grey with alpha after it.
        {2, {7, 100, 9, 200}, {0, 0, 0, 1}, "raw -nchan 4", 4, {7, 7, 7, 100, 9, 9, 9, 200}},
        // Tk's -background gives three samples; BGR order follows the offsets.
        {3, {30, 20, 10, 60, 50, 40}, {2, 1, 0, 0}, "raw -nchan 3", 3, {10, 20, 30, 40, 50, 60}},
        {4, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3}, "raw -nchan 1", 1, {1, 5}},
    };
    for (const Case &c : cases) {
        Block b(2, 1, c.pixelSize, c.pixels, c.offsets[0], c.offsets[1], c.offsets[2], c.offsets[3]);
        WriteOut out = Write(b, c.format);
        ASSERT_EQ(out.code, TCL_OK) << c.format << ": " << out.result;
        EXPECT_EQ(out.bytes, WrittenHeader(2, 1, c.nchan) + Bytes(c.samples)) << c.format;
    }
}

TEST(RawWrite, PitchAndRowOrder)
{
    // Two rows of 2 pixels inside a photo 3 pixels wide.
    Block b(2, 2, 4, {1, 0, 0, 255, 2, 0, 0, 255, 99, 99, 99, 99, 3, 0, 0, 255, 4, 0, 0, 255, 99, 99, 99, 99}, 0, 1, 2,
            3, 12);
    // The 99s belong to the third column of the larger photo. Stepping by 8 bytes instead of the
    // pitch of 12 would begin the second row with a 99.
    EXPECT_EQ(Write(b, "raw").bytes, WrittenHeader(2, 2) + Bytes({1, 2, 3, 4}));
    // BottomUp stores the bottom row first.
    EXPECT_EQ(Write(b, "raw -scanorder BottomUp").bytes, WrittenHeader(2, 2, 1, "BottomUp") + Bytes({3, 4, 1, 2}));
}

TEST(RawWrite, EmptyBlocksAreRefusedBeforeAByte)
{
    // A file of no pixels would be one the reader refuses.
    for (auto size : {std::array<int, 2>{0, 0}, {3, 0}, {0, 2}}) {
        // There are 24 bytes of pixels even for the empty sizes, so the refusal rests on width and
        // height and not on a missing buffer.
        Block b(size[0], size[1], 4, std::vector<unsigned char>(24, 1));
        WriteOut out = Write(b, "raw -verbose 1");
        EXPECT_EQ(out.code, TCL_ERROR);
        EXPECT_EQ(out.result, "RAW handler: cannot write an empty image (" + std::to_string(size[0]) + " x " +
                                  std::to_string(size[1]) + "): a RAW image has at least one pixel\n");
        EXPECT_EQ(kit::ErrorCode(), "QUILL RAW SIZE");
        // Neither header nor report may appear: the size has to be checked before the first byte
        // goes out.
        EXPECT_EQ(out.bytes, "");
        EXPECT_EQ(out.printed, "");
    }
}

TEST(RawWrite, FailuresBeforeAnythingIsWritten)
{
    const char *cases[][2] = {
        {"-nchan 2", "RAW handler: invalid channel count 2: should be 1, 3 or 4\n"},
        {"-nchan 5", "RAW handler: invalid channel count 5: should be 1, 3 or 4\n"},
        {"-nchan 0", "RAW handler: invalid channel count 0: should be 1, 3 or 4\n"},
        {"-nchan -1", "RAW handler: invalid channel count -1: should be 1, 3 or 4\n"},
        {"-scanorder up", "invalid scanline order \"up\": should be TopDown or BottomUp"},
        {"-nchan", "No value for option \"-nchan\""},
    };
    for (auto &c : cases) {
        Block b(2, 1, 4, {10, 20, 30, 255, 40, 50, 60, 128});
        // The tested option goes last, because the case of -nchan without a value needs the format
        // to end right there.
        WriteOut out = Write(b, std::string("raw -verbose 1 ") + c[0]);
        EXPECT_EQ(out.code, TCL_ERROR) << c[0];
        EXPECT_EQ(out.result, c[1]) << c[0];
        // An invalid option must not leave a file with half a header behind, so options and
        // channel count are checked before the first write.
        EXPECT_EQ(out.bytes, "") << c[0];
        EXPECT_EQ(out.printed, "") << c[0];
    }
}

TEST(RawWrite, ShortWrites)
{
    const std::string header = WrittenHeader(2, 2);
    // In the rows, at the end of the header, within a header line, and in
    // the first line: each stops the write, with the file's name and the
    // system's reason.
    for (size_t limit : {header.size() + 3, header.size(), size_t(12), size_t(5), size_t(0)}) {
        // One channel of 2 x 2 pixels makes four samples of 42 after the header. The largest limit
        // tried, header plus 3, is therefore one byte short of the whole file.
        Block b(2, 2, 4, std::vector<unsigned char>(16, 42));
        WriteOut out = Write(b, "raw -verbose 1", limit, "/some/where/out file.raw");
        EXPECT_EQ(out.code, TCL_ERROR) << limit;
        EXPECT_EQ(out.result, "RAW handler: error writing \"/some/where/out file.raw\": no space left on device\n")
            << limit;
        EXPECT_EQ(kit::ErrorCode(), "QUILL RAW WRITE") << limit;
        // What did get out is an exact beginning of the complete file: nothing is skipped,
        // repeated or written after the failure.
        EXPECT_EQ(out.bytes, (header + Bytes({42, 42, 42, 42})).substr(0, limit)) << limit;
        EXPECT_EQ(out.printed, "") << limit;  // no report after a failure
    }
    Block b(2, 2, 4, std::vector<unsigned char>(16, 42));
    // With room for exactly the header and its four samples the write succeeds, so a full sink is
    // no error in itself.
    EXPECT_EQ(Write(b, "raw", header.size() + 4).code, TCL_OK);
}

TEST(RawWrite, ReportAfterTheRows)
{
    Block b(3, 2, 4, std::vector<unsigned char>(24, 5));
    // The options for reading are accepted here and show up in the report: gamma and minimum as
    // given, the maximum as 0 because it is missing. -byteorder Motorola is not followed, as the
    // last line of the expected report shows.
    WriteOut out = Write(b, "raw -verbose 1 -nchan 3 -scanorder BottomUp -gamma 2 -min 3 -byteorder Motorola");
    ASSERT_EQ(out.code, TCL_OK) << out.result;
    EXPECT_EQ(out.printed, ReportLines("Saving image:", "out.raw", "3 x 2", 3, "byte", "BottomUp", "2.000000",
                                       "3.000000", "0.000000", "Intel"));
}

// ---------------------------------------------------------------------------
// Round trips

// Writes the block, reads the bytes back into a fresh photo.
kit::FakePhoto RoundTrip(Block &b, const std::string &writeFormat)
{
    WriteOut out = Write(b, writeFormat);
    EXPECT_EQ(out.code, TCL_OK) << out.result;
    kit::FakePhoto photo;
    // Read with a bare "raw", so size, channel count and scan order have to come from the header
    // the writer made. Byte samples are not stretched, which makes an exact comparison with the
    // source pixels possible.
    ReadOut in = Read(photo, out.bytes, "raw", Whole(b.block.width, b.block.height));
    EXPECT_EQ(in.code, TCL_OK) << in.result;
    return photo;
}

TEST(RawRoundTrip, GreyColourAndBottomUp)
{
    std::vector<unsigned char> grey;
    std::vector<unsigned char> colour;
    for (int i = 0; i < 12; i++) {
        // Runs from 3 to 223 in steps of 20, so it fits a byte and no two pixels are alike. Pixel
        // 11 is 223 223 223 in grey and 223 32 11 in colour, which exposes swapped rows, columns
        // or channels.
        unsigned char g = static_cast<unsigned char>(i * 20 + 3);
        grey.insert(grey.end(), {g, g, g, 255});
        colour.insert(colour.end(), {g, static_cast<unsigned char>(255 - g), static_cast<unsigned char>(i), 255});
    }
    for (const char *format : {"raw", "raw -scanorder BottomUp"}) {
        Block g(4, 3, 4, grey);
        EXPECT_EQ(RoundTrip(g, format).rgba, grey) << format;
        Block c(4, 3, 4, colour);
        // For BottomUp the rows are turned over twice, once by the writer and once by the reader
        // following the header, so the photo must equal the source in both passes.
        EXPECT_EQ(RoundTrip(c, std::string(format) + " -nchan 3").rgba, colour) << format;
    }
    // A colour photo written with one channel reads back as grey of its reds.
    Block c(4, 3, 4, colour);
    // Without -nchan one channel is written, the red one. The reds of colour are the same g values
    // that fill grey, so the two photos must agree.
    kit::FakePhoto reds = RoundTrip(c, "raw");
    EXPECT_EQ(reds.rgba, grey);
}

// ---------------------------------------------------------------------------
// The Tk procedures around the cores

using Procs = RawProcs;

TEST(RawStringProcs, WriteGivesBase64AndReadTakesItBack)
{
    Block b(2, 1, 4, {10, 20, 30, 255, 40, 50, 60, 128});
    kit::Obj format(kit::Text("raw -nchan 3 -verbose 1"));
    kit::ResetResult();
    // Starts as a failure so that the check below passes only if the procedure has set it.
    int code = TCL_ERROR;
    std::string printed = kit::CaptureStdout([&] { code = Procs::StringWrite(kit::Interp(), format, &b.block); });
    ASSERT_EQ(code, TCL_OK) << kit::Result();
    // Copied now, because the interpreter's result is reset before the read that takes this text
    // as its input.
    const std::string text = kit::Result();
    EXPECT_EQ(text, kit::Base64(WrittenHeader(2, 1, 3) + Bytes({10, 20, 30, 40, 50, 60})));
    // rfind with position 0 finds a match just at the start of the text, so this checks the first
    // line. Data without a file goes by the name InlineData.
    EXPECT_EQ(printed.rfind("Saving image: InlineData\n", 0), 0u) << printed;

    kit::FakePhoto photo;
    kit::Obj data(kit::Text(text));
    kit::Obj readFormat(kit::Text("raw -verbose true"));
    kit::ResetResult();
    printed = kit::CaptureStdout([&] {
        // The same base64 text goes back in, and the reader has to decode it before it can parse
        // the header.
        code = Procs::StringRead(kit::Interp(), data, readFormat, photo.Handle(), 0, 0, 2, 1, 0, 0);
    });
    ASSERT_EQ(code, TCL_OK) << kit::Result();
    EXPECT_EQ(photo.rgba, (std::vector<unsigned char>{10, 20, 30, 255, 40, 50, 60, 255}));
    // The read names its source InlineData as the write did.
    EXPECT_EQ(printed.rfind("Reading image: InlineData\n", 0), 0u) << printed;
}

TEST(RawStringProcs, FailedWriteLeavesOnlyTheMessage)
{
    Block b(2, 1, 4, {10, 20, 30, 255, 40, 50, 60, 128});
    kit::Obj format(kit::Text("raw -nchan 2"));
    kit::ResetResult();
    EXPECT_EQ(Procs::StringWrite(kit::Interp(), format, &b.block), TCL_ERROR);
    // The result is the message alone: no base64 of a partly written image before or after it.
    EXPECT_EQ(kit::Result(), "RAW handler: invalid channel count 2: should be 1, 3 or 4\n");
}

}  // namespace
