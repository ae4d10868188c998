// Every read against the oracle (tests/kit/direct.h), which works the
// documented mappings sample by sample and shares no code with the library:
// each pixel type (the int16, uint32, int32 and double samples as float
// samples of the same values in single precision), channel count, byte and
// scan order, with and without a header, for the mappings (the statistics,
// limits, nomap, gamma, voids), regions large enough for the byte tables and
// small ones, and every kind of source (data bytes, base64 text, a file read
// with pread, the same file through its channel, a pipe, a stream read
// once). The photo a read fills and the samples a read delivers must be the
// oracle's to the bit. DTED the same over every stored word.
#include "../kit/direct.h"
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "../../dted/dtedformat.h"
#include "../../raw/rawformat.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Values a type's samples take: its extremes, and for the floating-point
// types NaN, the infinities, zeros of both signs, subnormals, the ends of
// single precision and just beyond (a double there becomes infinite), then
// random ones, some random bits of every exponent.
std::vector<double> ValuesOf(const std::string &type, size_t count, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::vector<double> v;
    if (type == "byte") {
        v = {0, 255, 1, 254, 128};
    } else if (type == "short") {
        v = {0, 65535, 1, 65534, 32768};
    } else if (type == "int16") {
        v = {-32768, 32767, 0, -1, 1};
    } else if (type == "uint32") {
        v = {0, 4294967295.0, 16777217, 16777216, 2147483648.0, 1};
    } else if (type == "int32") {
        v = {-2147483648.0, 2147483647, 0, -1, 16777217, -16777217};
    } else {
        v = {0.0, -0.0, 1.0, -1.0, 0.5, kNaN, kInf, -kInf, FLT_MAX, -FLT_MAX, FLT_MIN, 1e-45, 0.25, 2.0};
        if (type == "double") {
            // Beyond single precision (infinite there), between two floats,
            // below the smallest subnormal.
            v.push_back(std::nextafter(double(FLT_MAX), kInf));
            v.push_back(1e300);
            v.push_back(-1e300);
            v.push_back(0.1);
            v.push_back(1e-320);
        }
    }
    while (v.size() < count) {
        const uint64_t bits = random();
        const int pick = int(random() % 4);
        if (type == "byte") {
            v.push_back(double(bits & 0xff));
        } else if (type == "short") {
            v.push_back(double(bits & 0xffff));
        } else if (type == "int16") {
            v.push_back(double(int16_t(bits & 0xffff)));
        } else if (type == "uint32") {
            v.push_back(double(uint32_t(bits)));
        } else if (type == "int32") {
            v.push_back(double(int32_t(uint32_t(bits))));
        } else if (type == "float") {
            float f;
            const uint32_t b = uint32_t(bits);
            std::memcpy(&f, &b, 4);
            v.push_back(pick == 0 ? double(f) : double(std::uniform_real_distribution<float>(-0.5f, 1.5f)(random)));
        } else {
            double d;
            std::memcpy(&d, &bits, 8);
            v.push_back(pick == 0 ? d : std::uniform_real_distribution<double>(-0.5, 1.5)(random));
        }
    }
    v.resize(count);
    return v;
}

// A mapping as options and as the oracle takes it.
struct Mapping {
    std::string options;
    direct::RawMapping oracle;
};

std::string Number(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The mappings each type is read with: its statistics, gamma above and
// below 1 (with limits), nomap, a limit alone (backwards from it), and a
// void value that the data holds, alone and with a gamma.
std::vector<Mapping> MappingsOf(const std::string &type, double nodata)
{
    struct Limits {
        const char *type;
        double min, max, alone;
    };
    const Limits limits[] = {{"byte", 10, 300, 100},          {"short", 1000, 50000, 30000},
                             {"float", -0.5, 1.5, 0.75},       {"double", -0.5, 1.5, 0.75},
                             {"int16", -1000, 20000, 5000},    {"uint32", 1e6, 4e9, 3e9},
                             {"int32", -2e9, 1e9, -5e8}};
    Limits l = limits[0];
    for (const Limits &each : limits) {
        if (type == each.type) {
            l = each;
        }
    }
    auto mapping = [](std::string options, bool nomap, double min, double max, float gamma, bool voids, double v) {
        direct::RawMapping m;
        m.nomap = nomap;
        m.min = direct::Single(min);
        m.max = direct::Single(max);
        m.gamma = gamma;
        m.hasNodata = voids;
        m.nodata = v;
        return Mapping{options, m};
    };
    return {
        mapping("", false, 0, 0, 1.0f, false, 0),
        mapping("-gamma 2.2", false, 0, 0, 2.2f, false, 0),
        mapping("-gamma 0.4 -min " + Number(l.min) + " -max " + Number(l.max), false, l.min, l.max, 0.4f, false, 0),
        mapping("-nomap 1", true, 0, 0, 1.0f, false, 0),
        mapping("-min " + Number(l.alone), false, l.alone, 0, 1.0f, false, 0),
        mapping("-nodata " + Number(nodata), false, 0, 0, 1.0f, true, nodata),
        mapping("-nodata " + Number(nodata) + " -gamma 2.2", false, 0, 0, 2.2f, true, nodata),
    };
}

// The pixels of a region cut from the whole image's.
std::vector<unsigned char> Cut(const std::vector<unsigned char> &whole, int width, const direct::Area &a)
{
    std::vector<unsigned char> out;
    for (int y = 0; y < a.rows; y++) {
        const auto from = whole.begin() + (ptrdiff_t(a.y + y) * width + a.x) * 4;
        out.insert(out.end(), from, from + ptrdiff_t(a.cols) * 4);
    }
    return out;
}

// The sources a read is made from: every kind for the plain case (the held
// bytes read again add nothing to the data object's), else the two paths,
// read again and read once.
std::vector<kit::SourceKind> KindsFor(bool plain)
{
    if (!plain) {
        return {kit::SOURCE_BYTES, kit::SOURCE_MEMORY_ONCE};
    }
    std::vector<kit::SourceKind> kinds;
    for (kit::SourceKind kind : kit::kSourceKinds) {
        if (kind != kit::SOURCE_MEMORY) {
            kinds.push_back(kind);
        }
    }
    return kinds;
}

std::string Describe(const direct::RawLayout &l, bool header, const std::string &options, const direct::Area &a)
{
    return l.type + " " + std::to_string(l.nchan) + (header ? " with a header" : " headerless") +
           (l.bigEndian ? " Motorola" : " Intel") + (l.bottomUp ? " BottomUp" : " TopDown") + " {" + options +
           "} region " + std::to_string(a.x) + "," + std::to_string(a.y) + " " + std::to_string(a.cols) + "x" +
           std::to_string(a.rows);
}

class RawOracle : public testing::TestWithParam<const char *> {};

TEST_P(RawOracle, PhotosAndSamplesAreTheOracles)
{
    const std::string type = GetParam();
    // A region above the byte tables' cutoff (65536 pixels), and small ones.
    struct Size {
        int width, height;
        std::vector<direct::Area> regions;
    };
    const Size sizes[] = {{260, 256, {{0, 0, 260, 256}, {13, 7, 200, 180}, {0, 255, 260, 1}, {259, 0, 1, 256}}},
                          {23, 17, {{0, 0, 23, 17}, {3, 2, 10, 9}}}};
    unsigned seed = 1;
    for (const Size &size : sizes) {
        for (int nchan : {1, 3, 4}) {
            for (bool header : {true, false}) {
                if (!header && nchan != 4) {
                    continue;  // headerless matters for the fourth channel, which is no alpha there
                }
                for (bool big : {false, true}) {
                    for (bool bottomUp : {false, true}) {
                        const direct::RawLayout layout = {size.width, size.height, nchan, type, big, bottomUp,
                                                          header && nchan == 4};
                        const std::vector<double> values =
                            ValuesOf(type, size_t(size.width) * size.height * nchan, seed++);
                        const std::string samples = kit::TypedSamples(type, values, big);
                        const char *scan = bottomUp ? "BottomUp" : "TopDown";
                        const char *order = big ? "Motorola" : "Intel";
                        const std::string file =
                            header ? kit::RawHeaderText(size.width, size.height, nchan, type.c_str(), scan, order) + samples
                                   : samples;
                        const std::string geometry =
                            header ? "" : " -useheader 0 -width " + std::to_string(size.width) + " -height " +
                                              std::to_string(size.height) + " -nchan 4 -pixeltype " + type +
                                              " -byteorder " + order + " -scanorder " + scan;
                        // A void value the image holds (finite, past the fixed extremes).
                        const double middle = values[values.size() / 2 + 1];
                        const double nodata = middle == middle && std::isfinite(middle) ? middle : 1.0;
                        for (const Mapping &m : MappingsOf(type, nodata)) {
                            const std::string options = "raw" + geometry + (m.options.empty() ? "" : " " + m.options);
                            kit::Obj fmt(kit::Text(options));
                            const std::vector<unsigned char> whole = direct::RawPixels(
                                layout, m.oracle, samples, {0, 0, size.width, size.height});
                            for (const direct::Area &a : size.regions) {
                                const std::vector<unsigned char> want = Cut(whole, size.width, a);
                                const bool plain = m.options.empty() && &a == &size.regions[0];
                                // Every source for the whole image plainly; the
                                // two paths (read again, read once) for the rest.
                                const std::vector<kit::SourceKind> kinds = KindsFor(plain);
                                for (kit::SourceKind kind : kinds) {
                                    const std::string what = Describe(layout, header, options, a) + " from " +
                                                             kit::SourceKindName(kind);
                                    kit::FakePhoto photo;
                                    kit::ResetResult();
                                    const int code = kit::WithSource(kind, file, "oracle", [&](Source &src) {
                                        return kit::ReadPhoto<RawCores>(src, "oracle", fmt, photo.Handle(), 0, 0,
                                                                        a.cols, a.rows, a.x, a.y);
                                    });
                                    ASSERT_EQ(code, TCL_OK) << what << ": " << kit::Result();
                                    ASSERT_EQ(photo.width, a.cols) << what;
                                    ASSERT_EQ(photo.height, a.rows) << what;
                                    for (size_t k = 0; k < want.size(); k++) {
                                        ASSERT_EQ(int(photo.rgba[k]), int(want[k]))
                                            << what << ": pixel " << (k / 4) % a.cols << "," << (k / 4) / a.cols
                                            << " value " << k % 4;
                                    }
                                }
                                // The samples themselves, whatever the mapping.
                                if (m.options.empty()) {
                                    const std::string wantSamples = direct::RawSamples(layout, samples, a);
                                    for (kit::SourceKind kind : kinds) {
                                        kit::SampleRead read;
                                        kit::WithSource(kind, file, "oracle", [&](Source &src) {
                                            read = kit::ReadSamples<RawCores>(
                                                src, "oracle", fmt, RegionRequest(a.x, a.y, a.cols, a.rows));
                                            return read.code;
                                        });
                                        const std::string what = Describe(layout, header, options, a) +
                                                                 " samples from " + kit::SourceKindName(kind);
                                        ASSERT_EQ(read.code, TCL_OK) << what << ": " << read.result;
                                        EXPECT_EQ(read.layout.channels, nchan) << what;
                                        ASSERT_TRUE(read.samples == wantSamples) << what;
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPixelType, RawOracle,
                         testing::Values("byte", "short", "float", "int16", "uint32", "int32", "double"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// A tile of 256 records of 257 posts holding every stored word once
// (scattered), the void and the words in two's complement by mistake among
// them: every region's greys and posts are the oracle's, from every source.
TEST(DtedOracle, PhotosAndPostsAreTheOracles)
{
    const int columns = 256, rows = 257;
    const std::string records = kit::DtedEveryWordRecords();
    const std::string tile = kit::DtedEveryWordTile();
    struct Case {
        const char *options;
        direct::DtedMapping oracle;
    };
    const Case cases[] = {
        {"dted", {}},
        {"dted -gamma 2", {false, 0, 0, 2.0f}},
        {"dted -gamma 0.5 -min -100 -max 2000", {false, -100, 2000, 0.5f}},
        {"dted -nomap 1", {true, 0, 0, 1.0f}},
        {"dted -min 5 -max 5", {false, 5, 5, 1.0f}},
        {"dted -max -300", {false, 0, -300, 1.0f}},
    };
    const direct::Area regions[] = {{0, 0, columns, rows}, {3, 17, 216, 227}, {0, rows - 1, columns, 1},
                                    {columns - 1, 0, 1, rows}, {10, 20, 100, 200}};
    for (const Case &c : cases) {
        kit::Obj fmt(kit::Text(c.options));
        const std::vector<unsigned char> whole = direct::DtedPixels(columns, rows, records, c.oracle, regions[0]);
        for (const direct::Area &a : regions) {
            const std::vector<unsigned char> want = Cut(whole, columns, a);
            const bool plain = &c == &cases[0] && &a == &regions[0];
            const std::vector<kit::SourceKind> kinds = KindsFor(plain);
            for (kit::SourceKind kind : kinds) {
                const std::string what = std::string(c.options) + " region " + std::to_string(a.x) + "," +
                                         std::to_string(a.y) + " from " + kit::SourceKindName(kind);
                kit::FakePhoto photo;
                kit::ResetResult();
                const int code = kit::WithSource(kind, tile, "tile", [&](Source &src) {
                    return kit::ReadPhoto<DtedCores>(src, "tile", fmt, photo.Handle(), 0, 0, a.cols, a.rows, a.x, a.y);
                });
                ASSERT_EQ(code, TCL_OK) << what << ": " << kit::Result();
                ASSERT_EQ(photo.width, a.cols) << what;
                for (size_t k = 0; k < want.size(); k++) {
                    ASSERT_EQ(int(photo.rgba[k]), int(want[k]))
                        << what << ": pixel " << (k / 4) % a.cols << "," << (k / 4) / a.cols;
                }
                if (&c == &cases[0]) {
                    kit::SampleRead read;
                    kit::WithSource(kind, tile, "tile", [&](Source &src) {
                        read = kit::ReadSamples<DtedCores>(src, "tile", fmt, RegionRequest(a.x, a.y, a.cols, a.rows));
                        return read.code;
                    });
                    ASSERT_EQ(read.code, TCL_OK) << what << ": " << read.result;
                    ASSERT_TRUE(read.samples == direct::DtedSamples(columns, rows, records, a)) << what;
                }
            }
        }
    }
}

}  // namespace
