// The fast paths of a read against the direct, sample-by-sample path: the
// same bytes on every value they can meet. Tables of every 16-bit value are
// checked on all 65536; the fused float rows on edge values and random ones;
// large reads, which take the fast paths, against reads of small
// sub-regions, which do not; DTED's block loader against reading record by
// record; streamed byte rows against the whole load.
#include "../kit/direct.h"
#include "../kit/fixtures.h"
#include "../kit/testkit.h"
#include "../../dted/dtedinternal.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Gamma tables to convert through, and none.
std::vector<const GammaTable *> Tables()
{
    static GammaTable two2, point4;
    kit::Interp();
    BuildGammaTable(two2, 2.2f);
    BuildGammaTable(point4, 0.4f);
    return {nullptr, &two2, &point4};
}

// ---------------------------------------------------------------------------
// Short samples: the byte of every value of each channel

TEST(FastPath, ShortTablesGiveTheDirectBytesOfEveryValue)
{
    const float ranges[][2] = {{0, 65535}, {1000, 50000}, {50000, 1000}, {7, 7},        {0, 255},
                               {30000, 30001}, {-1e30f, 1e30f}, {0, 0},   {65535, 65535}};
    std::vector<unsigned short> all(65536);
    for (unsigned v = 0; v < 65536; v++) {
        all[v] = static_cast<unsigned short>(v);
    }
    for (const GammaTable *table : Tables()) {
        for (const auto &range : ranges) {
            const RawStretch stretch = RawStretchOf(65535.0, range[0], range[1]);
            RawShortRows rows;
            ASSERT_TRUE(rows.Prepare(&stretch, 1, false, table));
            std::vector<unsigned char> fast(65536);
            rows.Convert(65536, all.data(), fast.data());
            // The direct path: the whole buffer stretched in place, then
            // converted.
            std::vector<unsigned short> normalised = all;
            RawNormaliseShort(&range[0], normalised.data(), 65536, 1, 1, &range[1]);
            std::vector<unsigned char> direct(65536);
            RawShortRowToBytes(65536, direct.data(), normalised.data(), table);
            for (unsigned v = 0; v < 65536; v++) {
                ASSERT_EQ(fast[v], direct[v]) << v << " in " << range[0] << " ... " << range[1];
            }
        }
    }
}

TEST(FastPath, ShortTablesOfSeveralChannelsAndAlpha)
{
    // Three stretches and an alpha channel, every value in every channel.
    const float min[4] = {0, 1000, 60000, 0}, max[4] = {65535, 2000, 100, 0};
    RawStretch stretch[4];
    for (int c = 0; c < 3; c++) {
        stretch[c] = RawStretchOf(65535.0, min[c], max[c]);
    }
    for (int nchan : {3, 4}) {
        const bool alpha = nchan == 4;
        std::vector<unsigned short> row(size_t(65536) * nchan);
        for (size_t k = 0; k < row.size(); k++) {
            row[k] = static_cast<unsigned short>(k / nchan);
        }
        for (const GammaTable *table : Tables()) {
            RawShortRows rows;
            ASSERT_TRUE(rows.Prepare(stretch, nchan, alpha, table));
            std::vector<unsigned char> fast(row.size());
            rows.Convert(65536, row.data(), fast.data());
            std::vector<unsigned short> normalised = row;
            RawNormaliseShort(min, normalised.data(), 65536, 1, nchan, max, alpha);
            std::vector<unsigned char> direct(row.size());
            RawShortRowToBytes(int(row.size()), direct.data(), normalised.data(), table);
            for (size_t k = 0; k < row.size(); k++) {
                const int c = int(k % nchan);
                const unsigned char want = alpha && c == 3 ? RawAlphaByte(row[k]) : direct[k];
                ASSERT_EQ(fast[k], want) << "value " << k / nchan << " channel " << c << " of " << nchan;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Float samples: stretch and byte fused

// Floats a stretch can meet: the ends of the range and beyond, zeros of both
// signs, subnormals, the infinities and NaN, the values either side of every
// byte's edge, and random bits of every exponent.
std::vector<float> EdgeAndRandomFloats()
{
    std::vector<float> v = {0.0f,  -0.0f, 1.0f,  -1.0f,      0.5f,     FLT_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX,
                            1e-45f, -1e-45f, kInf, -kInf,     kNaN,     1e30f,   -1e30f,   2.0f,    0.25f};
    v.push_back(std::nextafter(1.0f, 2.0f));
    v.push_back(std::nextafter(1.0f, 0.0f));
    v.push_back(std::nextafter(0.0f, -1.0f));
    for (int b = 0; b <= 255; b++) {
        const float edge = static_cast<float>((b + 0.5) / 255.0);
        v.push_back(edge);
        v.push_back(std::nextafter(edge, 0.0f));
        v.push_back(std::nextafter(edge, 2.0f));
    }
    std::mt19937 random(20261222);
    for (int k = 0; k < 20000; k++) {
        uint32_t bits = random();
        float f;
        std::memcpy(&f, &bits, 4);
        v.push_back(f);
        v.push_back(std::uniform_real_distribution<float>(-0.5f, 1.5f)(random));
    }
    return v;
}

TEST(FastPath, FusedFloatRowsGiveTheDirectBytes)
{
    const float ranges[][2] = {{0, 1},      {-1, 2},     {0.25f, 0.75f}, {1, 0},        {5, 5},
                               {0, 1e-30f}, {-FLT_MAX, FLT_MAX}, {0, kInf},  {kNaN, 1},     {-3e38f, 3e38f},
                               {0.1f, std::nextafter(0.1f, 1.0f)}};
    const std::vector<float> values = EdgeAndRandomFloats();
    for (int nchan : {1, 3, 4}) {
        const bool alpha = nchan == 4;
        // Pixels whose channels take the values in turn.
        const int pixels = int(values.size());
        std::vector<float> row(size_t(pixels) * nchan);
        for (size_t k = 0; k < row.size(); k++) {
            row[k] = values[(k / nchan + k % nchan * 7919) % values.size()];
        }
        for (const GammaTable *table : Tables()) {
            for (size_t r = 0; r < sizeof ranges / sizeof ranges[0]; r++) {
                // Each channel its own range: this one and the next ones.
                float min[4], max[4];
                RawStretch stretch[4];
                for (int c = 0; c < nchan; c++) {
                    const auto &range = ranges[(r + c) % (sizeof ranges / sizeof ranges[0])];
                    min[c] = range[0];
                    max[c] = range[1];
                    stretch[c] = RawStretchOf(1.0, min[c], max[c]);
                }
                std::vector<float> normalised = row;
                RawNormaliseFloat(min, normalised.data(), pixels, 1, nchan, max, alpha);
                std::vector<unsigned char> direct(row.size());
                RawFloatRowToBytes(int(row.size()), direct.data(), normalised.data(), table);
                // The portable loop and, where the processor has it, the AVX2
                // one; whole rows and short ones, which end inside a block.
                for (bool avx2 : {false, true}) {
                    RawFloatRows rows;
                    ASSERT_TRUE(rows.Prepare(stretch, nchan, alpha, table));
                    if (avx2 && !rows.avx2) {
                        continue;
                    }
                    rows.avx2 = avx2;
                    for (int length : {pixels, 61, 5}) {
                        std::vector<unsigned char> fast(row.size(), 77);
                        rows.Convert(length, row.data(), fast.data());
                        for (size_t k = 0; k < row.size(); k++) {
                            const int c = int(k % nchan);
                            const unsigned char want = k >= size_t(length) * nchan  ? 77
                                                       : alpha && c == 3 ? RawAlphaByte(row[k])
                                                                         : direct[k];
                            ASSERT_EQ(fast[k], want) << "sample " << row[k] << " channel " << c << " of " << nchan
                                                     << ", range " << min[c] << " ... " << max[c]
                                                     << (table != nullptr ? " with gamma" : "")
                                                     << (avx2 ? ", AVX2" : "") << ", " << length << " pixels";
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Large reads against reads of small sub-regions

struct Photo {
    kit::FakePhoto photo;
    int code;
    std::string result;
};

// Reads a region of a stream into a fresh photo at (0, 0), through the
// format's cores as Tk calls them.
// How a read gets its stream: a data object read twice, or once as a pipe
// would be, or base64 text, read once; a file channel read twice through pread, or through Tcl.
enum SourceKind { DATA_TWICE, DATA_ONCE, BASE64, FILE_PREAD, FILE_CHANNEL };

// A file of the test's bytes, removed when the test is done. Named by the
// process as well: each test runs in a process of its own, and under ASan
// their addresses repeat from one to the next.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &bytes)
        : path(testing::TempDir() + "quill-fastpath-" + std::to_string(getpid()) + "-" +
               std::to_string(reinterpret_cast<uintptr_t>(this)))
    {
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    ~TempFile() { std::remove(path.c_str()); }
};

// A file channel as Tk opens one for a read: binary.
Tcl_Channel OpenBinary(const std::string &path)
{
    Tcl_Interp *interp = kit::Interp();  // binds the stubs first
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, path.c_str(), "r", 0);
    if (chan != nullptr) {
        Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
    }
    return chan;
}

template <class Cores>
Photo ReadRegion(const std::string &bytes, const char *format, int srcX, int srcY, int width, int height,
                 SourceKind kind = DATA_TWICE, std::string *printed = nullptr)
{
    kit::ResetResult();
    kit::Obj data(kind == BASE64 ? kit::Text(kit::Base64(bytes)) : kit::Bytes(bytes));
    kit::Obj fmt(kit::Text(format));
    Photo p;
    Source src = FormatDataSource<Cores>(data, fmt);
    Tcl_Channel chan = nullptr;
    std::unique_ptr<TempFile> file;
    if (kind == DATA_ONCE) {
        src.left = -1;
    } else if (kind == FILE_PREAD || kind == FILE_CHANNEL) {
        file.reset(new TempFile(bytes));
        chan = OpenBinary(file->path);
        if (chan == nullptr) {
            p.code = TCL_ERROR;
            p.result = "cannot open " + file->path;
            return p;
        }
        src = ChannelSource(chan);
        EXPECT_GE(src.fd, 0) << "a plain binary file channel reads through pread";
        if (kind == FILE_CHANNEL) {
            src.fd = -1;
        }
    }
    const std::string out = kit::CaptureStdout([&] {
        p.code = Cores::Read(kit::Interp(), &src, "InlineData", fmt, p.photo.Handle(), 0, 0, width, height, srcX, srcY);
    });
    if (printed != nullptr) {
        *printed = out;
    }
    p.result = kit::Result();
    if (chan != nullptr) {
        Tcl_Close(nullptr, chan);
    }
    return p;
}

// Compares a whole read with reads of the quarters of the image, pixel by
// pixel, alpha included; a whole read larger than 65536 pixels takes the
// fast paths, the quarters of it do not.
template <class Cores>
void ExpectQuartersAgree(const std::string &bytes, const char *format, int width, int height)
{
    const Photo whole = ReadRegion<Cores>(bytes, format, 0, 0, width, height);
    ASSERT_EQ(whole.code, TCL_OK) << format << ": " << whole.result;
    ASSERT_EQ(whole.photo.width, width);
    ASSERT_EQ(whole.photo.height, height);
    const int halfX = width / 2, halfY = height / 2;
    const int corners[4][4] = {{0, 0, halfX, halfY},
                               {halfX, 0, width - halfX, halfY},
                               {0, halfY, halfX, height - halfY},
                               {halfX, halfY, width - halfX, height - halfY}};
    for (const auto &q : corners) {
        ASSERT_LE(q[2] * q[3], 65536) << "a quarter must take the direct path";
        const Photo part = ReadRegion<Cores>(bytes, format, q[0], q[1], q[2], q[3]);
        ASSERT_EQ(part.code, TCL_OK) << format << ": " << part.result;
        for (int y = 0; y < q[3]; y++) {
            for (int x = 0; x < q[2]; x++) {
                ASSERT_EQ(std::memcmp(part.photo.At(x, y), whole.photo.At(q[0] + x, q[1] + y), 4), 0)
                    << format << " at " << q[0] + x << "," << q[1] + y;
            }
        }
    }
}

TEST(FastPath, LargeShortReadsAgreeWithSmallOnes)
{
    // 300 x 250 pixels of every 16-bit value and then some, in each channel.
    const int width = 300, height = 250;
    for (int nchan : {1, 3, 4}) {
        std::vector<unsigned> samples(size_t(width) * height * nchan);
        for (size_t k = 0; k < samples.size(); k++) {
            samples[k] = unsigned(k * 2654435761u >> 7) & 0xffff;
        }
        for (bool bigEndian : {false, true}) {
            const std::string file = kit::RawHeaderText(width, height, nchan, "short", "BottomUp",
                                                        bigEndian ? "Motorola" : "Intel") +
                                     kit::ShortSamples(samples, bigEndian);
            for (const char *format : {"raw", "raw -gamma 2.2", "raw -min 1000 -max 50000 -gamma 0.4", "raw -nomap 1",
                                       "raw -min 9 -max 9"}) {
                ExpectQuartersAgree<RawCores>(file, format, width, height);
            }
        }
    }
}

TEST(FastPath, LargeFloatReadsAgreeWithSmallOnes)
{
    const int width = 300, height = 250;
    const std::vector<float> values = EdgeAndRandomFloats();
    for (int nchan : {1, 3, 4}) {
        std::vector<float> samples(size_t(width) * height * nchan);
        for (size_t k = 0; k < samples.size(); k++) {
            samples[k] = values[k % values.size()];
        }
        const std::string file =
            kit::RawHeaderText(width, height, nchan, "float", "TopDown", "Motorola") + kit::FloatSamples(samples, true);
        for (const char *format : {"raw", "raw -gamma 2.2", "raw -min -1 -max 2", "raw -nomap 1"}) {
            ExpectQuartersAgree<RawCores>(file, format, width, height);
        }
    }
}

// 256 records of 257 posts holding every stored word once (scattered by an
// odd factor), the void and the words written in two's complement by
// mistake among them, and one more post a record.
std::string EveryWordTile()
{
    std::vector<unsigned> words(65536);
    for (unsigned w = 0; w < 65536; w++) {
        words[w] = (w * 40503u) & 0xffff;
    }
    std::string tile = kit::DtedHeaderText("0257", "0256");
    for (int i = 0; i < 256; i++) {
        std::vector<unsigned> record(words.begin() + i * 256, words.begin() + (i + 1) * 256);
        record.push_back(unsigned(i) * 97);
        tile += kit::DtedRecordOfWords(record, i);
    }
    return tile;
}

TEST(FastPath, LargeDtedReadsAgreeWithSmallOnes)
{
    const std::string tile = EveryWordTile();
    for (const char *format : {"dted", "dted -gamma 2", "dted -gamma 0.5 -min -100 -max 2000", "dted -nomap 1",
                               "dted -min 5 -max 5", "dted -max -300"}) {
        ExpectQuartersAgree<DtedCores>(tile, format, 256, 257);
    }
}

// ---------------------------------------------------------------------------
// DTED: records read a block at a time against record by record

TEST(FastPath, DtedBlockLoadAgreesWithRecordByRecord)
{
    std::mt19937 random(3601);
    // Blocks of whole records: one record, many, and records larger than
    // a block's share.
    const int shapes[][2] = {{1, 1}, {7, 3}, {121, 300}, {1201, 120}, {3601, 160}, {60000, 20}};
    for (const auto &shape : shapes) {
        const int rows = shape[0], columns = shape[1];
        std::string records;
        for (int i = 0; i < columns; i++) {
            std::vector<unsigned> w(rows);
            for (unsigned &word : w) {
                word = random() & 0xffff;
            }
            records += kit::DtedRecordOfWords(w, i);
        }
        // The direct path: each record read on its own, its posts stored as
        // a grid column, and the statistics over the valid posts.
        kit::Stream direct(records);
        std::vector<unsigned short> scratch(rows);
        std::vector<short> expected(size_t(rows) * columns);
        for (int i = 0; i < columns; i++) {
            ASSERT_TRUE(DtedReadColumn(scratch.data(), rows, &direct.src, expected.data(), columns, i,
                                       HostIsLittleEndian(), false));
        }
        short lo = 32767, hi = -32768;
        for (short v : expected) {
            if (v >= VOID_THRESHOLD) {
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        }
        kit::Stream fast(records);
        std::vector<short> grid(size_t(rows) * columns, 77);
        short min[4], max[4];
        ASSERT_TRUE(DtedLoadElevations(columns, grid.data(), &fast.src, rows, 1, HostIsLittleEndian(), false, min,
                                       max));
        EXPECT_EQ(grid, expected) << rows << " x " << columns;
        EXPECT_EQ(min[0], lo) << rows << " x " << columns;
        EXPECT_EQ(max[0], hi) << rows << " x " << columns;
    }
}

// ---------------------------------------------------------------------------
// RAW bytes: streamed rows against the whole load

TEST(FastPath, StreamedByteRowsAgreeWithTheWholeLoad)
{
    const int width = 64, height = 40;
    std::vector<int> samples(size_t(width) * height * 4);
    for (size_t k = 0; k < samples.size(); k++) {
        samples[k] = int((k * 131) % 251);
    }
    for (int nchan : {1, 3, 4}) {
        for (const char *scan : {"TopDown", "BottomUp"}) {
            const std::string file = kit::RawHeaderText(width, height, nchan, "byte", scan) +
                                     kit::ByteSamples(std::vector<int>(samples.begin(), samples.begin() + width * height * nchan));
            const int regions[][4] = {{0, 0, width, height}, {5, 3, 20, 30}, {0, 39, 64, 1}, {63, 0, 1, 40}, {10, 10, 0, 5}};
            for (const auto &r : regions) {
                // A known length reads twice; an unknown one (a pipe) loads whole.
                const Photo streamed = ReadRegion<RawCores>(file, "raw", r[0], r[1], r[2], r[3]);
                const Photo loaded = ReadRegion<RawCores>(file, "raw", r[0], r[1], r[2], r[3], DATA_ONCE);
                ASSERT_EQ(streamed.code, TCL_OK) << streamed.result;
                ASSERT_EQ(loaded.code, TCL_OK) << loaded.result;
                EXPECT_EQ(streamed.photo.width, loaded.photo.width);
                EXPECT_EQ(streamed.photo.height, loaded.photo.height);
                EXPECT_EQ(streamed.photo.rgba, loaded.photo.rgba) << nchan << " " << scan << " " << r[0] << "," << r[1];
            }
        }
    }
}

TEST(FastPath, StatisticsAVectorAtATimeAgreeWithTheLanes)
{
    // Both zeros, NaN, infinities and the largest floats among random
    // values, rows of whole blocks and rows that end inside one: the same
    // extremes to the bit, the sign of a zero included.
    std::vector<float> values = EdgeAndRandomFloats();
    for (float edge : {0.0f, -0.0f, kNaN, kInf, -kInf, FLT_MAX, -FLT_MAX, 0.0f, -0.0f}) {
        values.insert(values.begin() + 100, 50, edge);
    }
    for (int nchan : {1, 3, 4}) {
        for (int width : {1000, 333, 16, 5}) {
            const int height = int(values.size()) / (width * nchan);
            ChannelStats want = {}, got = {};
            for (bool avx2 : {false, true}) {
                RawGatherer<float> gather;
                gather.Start(nchan);
                if (avx2 && !gather.avx2) {
                    got = want;
                    continue;
                }
                gather.avx2 = avx2;
                std::vector<float> rows(values.begin(), values.begin() + size_t(width) * height * nchan);
                gather.Add(rows.data(), height, width * nchan, false);
                gather.Finish(false, avx2 ? &got : &want);
            }
            EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0) << nchan << " channels, " << width << " wide";
        }
    }
    // Short samples: every value somewhere, the extremes of each channel in
    // the middle of a block and in a row's tail.
    for (int nchan : {1, 3, 4}) {
        for (int width : {1000, 333, 16, 5}) {
            const int height = 70000 / (width * nchan) + 1;
            std::vector<unsigned short> rows(size_t(width) * height * nchan);
            for (size_t k = 0; k < rows.size(); k++) {
                rows[k] = static_cast<unsigned short>((k * 40503u + k / 7) & 0xffff);
            }
            rows[rows.size() / 2] = 0;
            rows.back() = 65535;
            ChannelStats want = {}, got = {};
            for (bool avx2 : {false, true}) {
                RawGatherer<unsigned short> gather;
                gather.Start(nchan);
                gather.avx2 = avx2 && gather.avx2;
                std::vector<unsigned short> copy = rows;
                gather.Add(copy.data(), height, width * nchan, false);
                gather.Finish(false, avx2 ? &got : &want);
            }
            EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0) << nchan << " short channels, " << width << " wide";
        }
    }
    // All zeros of both signs in a channel: which one is the minimum does
    // not depend on the path.
    std::vector<float> zeros(4096);
    for (size_t k = 0; k < zeros.size(); k++) {
        zeros[k] = (k * 7919) % 3 == 0 ? -0.0f : 0.0f;
    }
    ChannelStats a = {}, b = {};
    for (bool avx2 : {false, true}) {
        RawGatherer<float> gather;
        gather.Start(1);
        gather.avx2 = avx2 && gather.avx2;
        gather.Add(zeros.data(), 1, int(zeros.size()), false);
        gather.Finish(false, avx2 ? &b : &a);
    }
    EXPECT_EQ(std::signbit(a.min[0]), std::signbit(b.min[0]));
    EXPECT_EQ(std::signbit(a.max[0]), std::signbit(b.max[0]));
}

// ---------------------------------------------------------------------------
// Reads in two passes against the whole load

// The same read of every kind of source: each must give the pixels, the
// result and the printed lines of the whole load of a pipe.
template <class Cores>
void ExpectSourcesAgree(const std::string &bytes, const char *format, const int (&r)[4], const std::string &what)
{
    std::string printedOnce;
    const Photo once = ReadRegion<Cores>(bytes, format, r[0], r[1], r[2], r[3], DATA_ONCE, &printedOnce);
    ASSERT_EQ(once.code, TCL_OK) << what << ": " << once.result;
    for (SourceKind kind : {DATA_TWICE, BASE64, FILE_PREAD, FILE_CHANNEL}) {
        std::string printed;
        const Photo p = ReadRegion<Cores>(bytes, format, r[0], r[1], r[2], r[3], kind, &printed);
        ASSERT_EQ(p.code, TCL_OK) << what << " source " << kind << ": " << p.result;
        EXPECT_EQ(p.result, once.result) << what << " source " << kind;
        EXPECT_EQ(printed, printedOnce) << what << " source " << kind;
        ASSERT_EQ(p.photo.width, once.photo.width) << what << " source " << kind;
        ASSERT_EQ(p.photo.height, once.photo.height) << what << " source " << kind;
        ASSERT_TRUE(p.photo.rgba == once.photo.rgba) << what << " source " << kind;
    }
}

TEST(FastPath, RawReadsTwiceAgreeWithTheWholeLoad)
{
    // Rows of several chunks each (a chunk is 256 KB), so that both passes
    // cross chunk ends; regions large enough for the tables and small ones.
    const int width = 301, height = 250;
    const int regions[][4] = {{0, 0, width, height}, {17, 33, 280, 200}, {0, 249, width, 1},
                              {300, 0, 1, height}, {40, 100, 50, 60}};
    const std::vector<float> floats = EdgeAndRandomFloats();
    for (const char *type : {"float", "short", "byte"}) {
        for (int nchan : {1, 3, 4}) {
            const size_t count = size_t(width) * height * nchan;
            for (bool bigEndian : {false, true}) {
                std::string samples;
                if (std::strcmp(type, "float") == 0) {
                    std::vector<float> v(count);
                    for (size_t k = 0; k < count; k++) {
                        v[k] = floats[(k * 7) % floats.size()];
                    }
                    samples = kit::FloatSamples(v, bigEndian);
                } else if (std::strcmp(type, "short") == 0) {
                    std::vector<unsigned> v(count);
                    for (size_t k = 0; k < count; k++) {
                        v[k] = unsigned(k * 2654435761u >> 9) & 0xffff;
                    }
                    samples = kit::ShortSamples(v, bigEndian);
                } else {
                    std::vector<int> v(count);
                    for (size_t k = 0; k < count; k++) {
                        v[k] = int((k * 131) % 251);
                    }
                    samples = kit::ByteSamples(v);
                }
                for (const char *scan : {"TopDown", "BottomUp"}) {
                    const std::string file = kit::RawHeaderText(width, height, nchan, type, scan,
                                                                bigEndian ? "Motorola" : "Intel") +
                                             samples;
                    for (const char *format : {"raw", "raw -gamma 2.2 -verbose 1", "raw -min 10 -max 300"}) {
                        // Every region plainly; the options on a large region and a small one.
                        const bool plain = std::strcmp(format, "raw") == 0;
                        for (const auto &r : regions) {
                            if (!plain && &r != &regions[1] && &r != &regions[4]) {
                                continue;
                            }
                            ExpectSourcesAgree<RawCores>(file, format, r,
                                                         std::string(type) + " " + std::to_string(nchan) + " " +
                                                             scan + (bigEndian ? " Motorola " : " Intel ") + format +
                                                             " at " + std::to_string(r[0]) + "," +
                                                             std::to_string(r[1]));
                        }
                    }
                }
            }
        }
    }
}

TEST(FastPath, HeaderlessRawReadsTwiceAgreeWithTheWholeLoad)
{
    // Without a header the samples start at the stream's first byte, and a
    // fourth channel is not alpha.
    const int width = 200, height = 180;
    std::vector<unsigned> v(size_t(width) * height * 4);
    for (size_t k = 0; k < v.size(); k++) {
        v[k] = unsigned(k * 40503u) & 0xffff;
    }
    const std::string samples = kit::ShortSamples(v, true);
    const int regions[][4] = {{0, 0, width, height}, {3, 5, 190, 170}};
    for (const auto &r : regions) {
        ExpectSourcesAgree<RawCores>(samples,
                                     "raw -useheader 0 -width 200 -height 180 -nchan 4 -pixeltype short "
                                     "-byteorder Motorola -scanorder BottomUp",
                                     r, "headerless");
    }
}

TEST(FastPath, AlphaRowsArePutOneAtATimeOpaqueOnesInBands)
{
    const int width = 300, height = 250;
    for (int nchan : {1, 4}) {
        std::vector<unsigned> v(size_t(width) * height * nchan, 1000);
        const std::string file =
            kit::RawHeaderText(width, height, nchan, "short", "TopDown", "Intel") + kit::ShortSamples(v, false);
        const Photo p = ReadRegion<RawCores>(file, "raw", 0, 0, width, height);
        ASSERT_EQ(p.code, TCL_OK) << p.result;
        if (nchan == 4) {
            EXPECT_EQ(p.photo.puts, height);
        } else {
            EXPECT_LT(p.photo.puts, height / 10);
        }
    }
}

TEST(FastPath, AFileCutWhileItIsReadFailsBeforeARowIsPut)
{
    // The file is cut after the source took its length, as a file another
    // process truncates would be: the first pass finds the end (byte samples
    // without -verbose, which need no first pass, see it from the file's
    // size), nothing is put and the statistics are not printed.
    // Float and short samples whose range the options give need no first
    // pass either.
    const int width = 300, height = 250;
    struct Case {
        const char *type;
        const char *format;
    };
    const Case cases[] = {{"float", "raw -verbose 1"},      {"short", "raw -verbose 1"},
                          {"byte", "raw -verbose 1"},       {"byte", "raw"},
                          {"float", "raw -min 0 -max 100"}, {"short", "raw -nomap 1"}};
    for (const Case &c : cases) {
        const char *type = c.type;
        for (bool pread : {true, false}) {
            const size_t sampleBytes = std::strcmp(type, "float") == 0 ? 4 : std::strcmp(type, "short") == 0 ? 2 : 1;
            const std::string bytes =
                kit::RawHeaderText(width, height, 1, type) + std::string(size_t(width) * height * sampleBytes, '\x07');
            TempFile file(bytes);
            Tcl_Channel chan = OpenBinary(file.path);
            ASSERT_NE(chan, nullptr);
            Source src = ChannelSource(chan);
            if (!pread) {
                src.fd = -1;
            }
            ASSERT_EQ(truncate(file.path.c_str(), off_t(bytes.size() - 3)), 0);
            kit::ResetResult();
            kit::Obj fmt(kit::Text(c.format));
            kit::FakePhoto photo;
            int code = TCL_OK;
            const std::string printed = kit::CaptureStdout([&] {
                code = RawCores::Read(kit::Interp(), &src, "f", fmt, photo.Handle(), 0, 0, width, height, 0, 0);
            });
            Tcl_Close(nullptr, chan);
            EXPECT_EQ(code, TCL_ERROR) << type << " " << c.format;
            EXPECT_NE(kit::Result().find("the data ends before"), std::string::npos) << kit::Result();
            EXPECT_EQ(kit::ErrorCode(), "QUILL RAW TRUNCATED");
            EXPECT_EQ(photo.puts, 0) << type << " " << c.format;
            EXPECT_EQ(photo.expands, 0) << type << " " << c.format;
            EXPECT_EQ(printed.find("Minimum pixel values"), std::string::npos) << type << " " << c.format;
        }
    }
}

TEST(FastPath, OnlyPlainBinaryFileChannelsReadThroughTheirDescriptor)
{
    TempFile file("0123456789");
    Tcl_Channel binary = OpenBinary(file.path);
    ASSERT_NE(binary, nullptr);
    Source a = ChannelSource(binary);
    EXPECT_GE(a.fd, 0);
    EXPECT_TRUE(SourceRereads(&a));
    char got[4] = {};
    ASSERT_EQ(SourceRead(&a, got, 2), 2);
    EXPECT_EQ(SourceOffset(&a), 2);
    EXPECT_EQ(SourceReadAt(&a, 6, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "6789");
    EXPECT_EQ(SourceReadAt(&a, 8, got, 4), 2);
    Tcl_Close(nullptr, binary);

    // Text mode translates line ends: read through Tcl, never the descriptor.
    Tcl_Channel text = Tcl_OpenFileChannel(nullptr, file.path.c_str(), "r", 0);
    ASSERT_NE(text, nullptr);
    Tcl_SetChannelOption(nullptr, text, "-translation", "crlf");
    Source b = ChannelSource(text);
    EXPECT_EQ(b.fd, -1);
    EXPECT_TRUE(SourceRereads(&b));
    EXPECT_EQ(SourceReadAt(&b, 3, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "345");
    Tcl_Close(nullptr, text);

    // A data object's bytes reread; base64 text and a pipe do not.
    kit::Obj bytes(kit::Bytes("abc"));
    Source c = DataSource(bytes, DataSignature{nullptr, -1});
    EXPECT_TRUE(SourceRereads(&c));
    EXPECT_EQ(SourceReadAt(&c, 1, got, 4), 2);
    EXPECT_EQ(std::string(got, 2), "bc");
    kit::Obj text64(kit::Text(kit::Base64("abcdef")));
    Source d = DataSource(text64, DataSignature{nullptr, 6});
    EXPECT_FALSE(SourceRereads(&d));
}

TEST(FastPath, DtedReadsTwiceAgreeWithTheWholeLoad)
{
    // Every stored word over 256 records of 257 posts, then a tile of a few
    // records longer than the block of records read at a time (a megabyte),
    // so that both passes cross the ends of blocks.
    const std::string everyWord = EveryWordTile();
    std::mt19937 random(1201);
    std::string tall = kit::DtedHeaderText("4000", "0300");
    for (int i = 0; i < 300; i++) {
        std::vector<int> posts(4000);
        for (int &p : posts) {
            p = int(random() % 4000) - 300;
            p = random() % 50 == 0 ? -32767 : p;
        }
        tall += kit::DtedRecord(posts, i);
    }
    struct Tile {
        const std::string *bytes;
        int columns, rows;
    };
    for (const Tile &t : {Tile{&everyWord, 256, 257}, Tile{&tall, 300, 4000}}) {
        const int regions[][4] = {{0, 0, t.columns, t.rows},
                                  {3, 17, t.columns - 40, t.rows - 30},
                                  {0, t.rows - 1, t.columns, 1},
                                  {t.columns - 1, 0, 1, t.rows},
                                  {10, 20, 100, 200}};
        for (const char *format : {"dted", "dted -gamma 2 -verbose 1", "dted -min -100 -max 2000", "dted -nomap 1",
                                   "dted -min 5 -max 5"}) {
            if (t.bytes == &tall && std::strcmp(format, "dted -min 5 -max 5") == 0) {
                continue;
            }
            for (const auto &r : regions) {
                ExpectSourcesAgree<DtedCores>(*t.bytes, format, r,
                                              std::string(format) + " " + std::to_string(t.rows) + " rows at " +
                                                  std::to_string(r[0]) + "," + std::to_string(r[1]));
            }
        }
    }
}

TEST(FastPath, ADtedFileCutWhileItIsReadFailsAsTheWholeLoadDoes)
{
    // Cut inside a record's header, its posts and its checksum: the first
    // pass finds it, prints what the whole load prints (verbose: the report
    // and where the data ends) and puts nothing.
    const int rows = 600, columns = 2000;
    std::string tile = kit::DtedHeaderText(kit::DtedField(rows), kit::DtedField(columns));
    for (int i = 0; i < columns; i++) {
        tile += kit::DtedRecord(std::vector<int>(rows, i % 700), i);
    }
    const size_t recordBytes = 12 + 2 * rows;
    const size_t header = tile.size() - recordBytes * columns;
    for (size_t kept : {size_t(5), recordBytes * 3 + 400, recordBytes * 1500 + 2, recordBytes * columns - 3}) {
        const size_t cut = header + kept;
        const std::string shortTile = tile.substr(0, cut);
        std::string printedOnce;
        const Photo once =
            ReadRegion<DtedCores>(shortTile, "dted -verbose 1", 0, 0, columns, rows, DATA_ONCE, &printedOnce);
        ASSERT_EQ(once.code, TCL_ERROR);
        EXPECT_NE(printedOnce, "");
        for (bool pread : {true, false}) {
            TempFile file(tile);
            Tcl_Channel chan = OpenBinary(file.path);
            ASSERT_NE(chan, nullptr);
            Source src = ChannelSource(chan);
            if (!pread) {
                src.fd = -1;
            }
            ASSERT_EQ(truncate(file.path.c_str(), off_t(shortTile.size())), 0);
            kit::ResetResult();
            kit::Obj fmt(kit::Text("dted -verbose 1"));
            kit::FakePhoto photo;
            int code = TCL_OK;
            const std::string printed = kit::CaptureStdout([&] {
                code = DtedCores::Read(kit::Interp(), &src, "f", fmt, photo.Handle(), 0, 0, columns, rows, 0, 0);
            });
            Tcl_Close(nullptr, chan);
            EXPECT_EQ(code, TCL_ERROR) << cut;
            EXPECT_EQ(kit::Result(), once.result) << cut;
            EXPECT_EQ(printed, printedOnce) << cut;
            EXPECT_EQ(photo.puts + photo.expands, 0) << cut;
        }
    }
}

}  // namespace
