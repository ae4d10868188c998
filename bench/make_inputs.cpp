// Writes the photo benchmark's input files into a folder: each Quill input
// beside a PGM or PPM file of the same pixels for Tk's own reader. Files that
// are there already are kept, unless they were made by another version of
// this program. Usage: quill_bench_inputs FOLDER
#include "inputs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace {

using namespace benchinput;

// Bump when any input changes, so that cached files are made anew.
constexpr const char *kVersion = "quill bench inputs 3\n";

std::string folder;

std::string PathOf(const std::string &name)
{
    return folder + "/" + name;
}

bool Exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Writes through a temporary file and renames it, so that an interrupted run
// leaves no partial input behind.
void Save(const std::string &name, const std::string &bytes)
{
    const std::string path = PathOf(name), part = path + ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    if (!out || std::rename(part.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "quill_bench_inputs: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string PnmHeader(const char *magic, int width, int height, int maxval)
{
    return std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
           std::to_string(maxval) + "\n";
}

// The DTED tile with 16-bit and 8-bit PGM files of its grid, north up: the
// valid elevations from 1 upwards (16-bit) or stretched onto 1 ... 255, voids 0.
void MakeDted()
{
    const int side = kDtedSide;
    const std::vector<int16_t> grid = DtedGrid(side);
    Save("dted2.dt2", DtedTile(grid, side));
    int lo = 32767, hi = -32768;
    size_t voids = 0, negative = 0;
    for (int16_t e : grid) {
        if (e == kVoidElevation) {
            voids++;
            continue;
        }
        negative += e < 0;
        lo = std::min<int>(lo, e);
        hi = std::max<int>(hi, e);
    }
    std::string wide = PnmHeader("P5", side, side, 65535), narrow = PnmHeader("P5", side, side, 255);
    const size_t wideStart = wide.size(), narrowStart = narrow.size();
    wide.resize(wideStart + size_t(side) * side * 2);
    narrow.resize(narrowStart + size_t(side) * side);
    for (int r = 0; r < side; r++) {
        const int row = side - 1 - r;
        for (int c = 0; c < side; c++) {
            const int e = grid[size_t(c) * side + row];
            const size_t k = size_t(r) * side + c;
            const int w = e == kVoidElevation ? 0 : e - lo + 1;
            const int n = e == kVoidElevation ? 0 : 1 + (e - lo) * 254 / (hi - lo);
            wide[wideStart + 2 * k] = char(w >> 8);
            wide[wideStart + 2 * k + 1] = char(w & 0xff);
            narrow[narrowStart + k] = char(n);
        }
    }
    Save("dted2-16.pgm", wide);
    Save("dted2-8.pgm", narrow);
    std::printf("  dted2.dt2: %d x %d posts, %d ... %d m, %zu void, %zu below sea level\n", side, side, lo, hi,
                voids, negative);
}

// Four adjacent level 1 tiles, 2 x 2 degrees from 6 E 33 N, for the mosaic:
// dted1-COLUMN-ROW.dt1, column counted east and row north from the first.
void MakeDtedLevel1()
{
    const int side = kDted1Side;
    for (int row = 0; row < 2; row++) {
        for (int column = 0; column < 2; column++) {
            const std::string header = DtedHeaderAt(side, side, 6 + column, 33 + row, 30, 1);
            Save("dted1-" + std::to_string(column) + "-" + std::to_string(row) + ".dt1",
                 DtedTile(DtedLevel1Grid(side, column, row), side, header));
        }
    }
    std::printf("  dted1-*.dt1: 4 level 1 tiles of %d x %d posts, 2 x 2 degrees from 6 E 33 N\n", side, side);
}

// RAW short grey (Motorola, as a 16-bit PGM stores its samples), the 16-bit
// PGM of the same values and an 8-bit PGM of their high bytes.
void MakeShort()
{
    const int side = kShortSide;
    const std::vector<uint16_t> v = ShortImage(side);
    const std::string samples = ShortBytes(v, true);
    Save("short.raw", RawHeaderText(side, side, 1, "Motorola", "short") + samples);
    Save("short-16.pgm", PnmHeader("P5", side, side, 65535) + samples);
    std::string narrow = PnmHeader("P5", side, side, 255);
    for (uint16_t s : v) {
        narrow += char(s >> 8);
    }
    Save("short-8.pgm", narrow);
}

// RAW float RGB (Intel, the host's order) and an 8-bit PPM of the pixels a
// read shows.
void MakeFloat()
{
    const int side = kFloatSide;
    const std::vector<float> v = FloatRgbImage(side);
    Save("float-rgb.raw", RawHeaderText(side, side, 3, "Intel", "float") + FloatBytesIntel(v));
    std::string ppm = PnmHeader("P6", side, side, 255);
    const size_t start = ppm.size();
    ppm.resize(start + v.size());
    for (size_t i = 0; i < v.size(); i++) {
        ppm[start + i] = char(int(v[i] * 255.0f + 0.5f));
    }
    Save("float-rgb.ppm", ppm);
}

// RAW byte RGB and the PPM of the same bytes.
void MakeByte()
{
    const int side = kByteSide;
    const std::vector<uint8_t> v = ByteRgbImage(side);
    const std::string samples(v.begin(), v.end());
    Save("byte-rgb.raw", RawHeaderText(side, side, 3, "Intel", "byte") + samples);
    Save("byte-rgb.ppm", PnmHeader("P6", side, side, 255) + samples);
}

struct Input {
    const char *files[4];
    std::function<void()> make;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: quill_bench_inputs FOLDER\n");
        return 2;
    }
    folder = argv[1];
    mkdir(folder.c_str(), 0755);
    if (!Exists(folder)) {
        std::fprintf(stderr, "quill_bench_inputs: cannot make %s\n", folder.c_str());
        return 1;
    }
    const bool current = ReadAll(PathOf("inputs-version")) == kVersion;
    const Input inputs[] = {
        {{"dted2.dt2", "dted2-16.pgm", "dted2-8.pgm", nullptr}, MakeDted},
        {{"dted1-0-0.dt1", "dted1-1-0.dt1", "dted1-0-1.dt1", "dted1-1-1.dt1"}, MakeDtedLevel1},
        {{"short.raw", "short-16.pgm", "short-8.pgm", nullptr}, MakeShort},
        {{"float-rgb.raw", "float-rgb.ppm", nullptr, nullptr}, MakeFloat},
        {{"byte-rgb.raw", "byte-rgb.ppm", nullptr, nullptr}, MakeByte},
    };
    const auto start = std::chrono::steady_clock::now();
    bool made = false;
    for (const Input &input : inputs) {
        bool present = current;
        for (const char *name : input.files) {
            present = present && (name == nullptr || Exists(PathOf(name)));
        }
        if (!present) {
            std::printf("making %s\n", input.files[0]);
            std::fflush(stdout);
            input.make();
            made = true;
        }
    }
    Save("inputs-version", kVersion);
    if (made) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("inputs made in %.1f s in %s\n", s, folder.c_str());
    } else {
        std::printf("inputs cached in %s\n", folder.c_str());
    }
    return 0;
}
