// The benchmark inputs, made the same way for the photo benchmark's files
// (make_inputs.cpp) and the microbenchmarks (read_bench.cpp): terrain-like
// values from fixed-seed value noise, so that every run sees the same data.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace benchinput {

// The sizes the benchmarks use.
constexpr int kDtedSide = 3601;       // a level 2 tile: one arc second posts
constexpr int kDted1Side = 1201;      // a level 1 tile: three arc second posts
constexpr int kShortSide = 4096;      // RAW short grey
constexpr int kFloatSide = 2048;      // RAW float RGB
constexpr int kByteSide = 4096;       // RAW byte RGB

// ---------------------------------------------------------------------------
// Noise

inline uint32_t Mix(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// A value in [0, 1) for each lattice point.
inline float Lattice(int x, int y, uint32_t seed)
{
    return float(Mix(uint32_t(x) * 0x9e3779b1u ^ Mix(uint32_t(y) + seed * 0x85ebca6bu)) >> 8) * (1.0f / 16777216.0f);
}

// Smooth noise in [0, 1): lattice values blended with smoothstep weights.
inline float ValueNoise(float x, float y, uint32_t seed)
{
    const float fx0 = std::floor(x), fy0 = std::floor(y);
    const int ix = int(fx0), iy = int(fy0);
    float fx = x - fx0, fy = y - fy0;
    fx = fx * fx * (3.0f - 2.0f * fx);
    fy = fy * fy * (3.0f - 2.0f * fy);
    const float a = Lattice(ix, iy, seed), b = Lattice(ix + 1, iy, seed);
    const float c = Lattice(ix, iy + 1, seed), d = Lattice(ix + 1, iy + 1, seed);
    const float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
    return top + (bottom - top) * fy;
}

// Fractal noise: octaves of value noise, each of twice the frequency and
// half the weight of the one before, scaled back into [0, 1).
inline float Fbm(float x, float y, int octaves, uint32_t seed)
{
    float sum = 0.0f, weight = 1.0f, total = 0.0f;
    for (int o = 0; o < octaves; o++) {
        sum += weight * ValueNoise(x, y, seed + uint32_t(o));
        total += weight;
        weight *= 0.5f;
        x *= 2.0f;
        y *= 2.0f;
    }
    return sum / total;
}

// ---------------------------------------------------------------------------
// DTED

// A void post as real tiles store it.
constexpr uint16_t kDtedVoid = 0xffff;
// Marks a void post among elevations.
constexpr int kVoidElevation = -32767;

// The elevation in metres of post `row` (counted from the south) of record
// `column` (counted from the west): hills and mountains up to about 3000 m, a
// basin below sea level, and patches of voids.
inline int TerrainElevation(int column, int row)
{
    const float x = float(column), y = float(row);
    float n = Fbm(x / 700.0f, y / 700.0f, 7, 1);
    float e = (n - 0.37f) * 5200.0f;
    if (e > 0.0f) {
        e *= 1.0f + e / 6000.0f;  // steeper mountains
    } else {
        e /= 6.0f;  // a shallow basin
    }
    if (Fbm(x / 50.0f, y / 50.0f, 3, 2) > 0.81f) {
        return kVoidElevation;
    }
    return int(std::lround(e));
}

// A post as stored: big-endian sign and magnitude, voids as 0xFFFF.
inline uint16_t DtedStored(int elevation)
{
    if (elevation == kVoidElevation) {
        return kDtedVoid;
    }
    return elevation < 0 ? uint16_t(0x8000 | -elevation) : uint16_t(elevation);
}

inline void Put(std::string &s, size_t at, const char *text)
{
    std::memcpy(&s[at], text, std::strlen(text));
}

inline std::string Number4(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04d", value);
    return text;
}

// The header block of a one-degree tile whose south-west post lies at
// `east` degrees east and `north` degrees north, its posts `tenths` tenths
// of a second of arc apart, of DTED level `level`: the User Header Label,
// the Data Set Identification and the Accuracy Description records, with
// the fields real tiles carry.
inline std::string DtedHeaderAt(int rows, int columns, int east, int north, int tenths, int level)
{
    char origin[2][16];
    std::snprintf(origin[0], sizeof origin[0], "%03d0000E", east);
    std::snprintf(origin[1], sizeof origin[1], "%02d0000N", north);
    const std::string interval = Number4(tenths), dted = "DTED" + std::to_string(level);
    std::string uhl(80, ' ');
    Put(uhl, 0, "UHL1");
    Put(uhl, 4, origin[0]);         // longitude of origin
    Put(uhl, 12, ("0" + std::string(origin[1])).c_str());  // latitude of origin
    Put(uhl, 20, interval.c_str());  // east-west interval, tenths of seconds
    Put(uhl, 24, interval.c_str());  // north-south interval
    Put(uhl, 28, "0016");      // vertical accuracy
    Put(uhl, 32, "U  ");
    Put(uhl, 35, "BENCH       ");
    Put(uhl, 47, Number4(columns).c_str());
    Put(uhl, 51, Number4(rows).c_str());
    Put(uhl, 55, "0");
    std::string dsi(648, ' ');
    Put(dsi, 0, "DSIU");
    Put(dsi, 59, dted.c_str());
    Put(dsi, 80, "02A");
    Put(dsi, 95, "0000");
    Put(dsi, 144, "WGS84");
    char dsiOrigin[32];
    std::snprintf(dsiOrigin, sizeof dsiOrigin, "%02d0000.0N%03d0000.0E", north, east);
    Put(dsi, 185, dsiOrigin);
    Put(dsi, 273, interval.c_str());
    Put(dsi, 277, interval.c_str());
    Put(dsi, 281, Number4(rows).c_str());
    Put(dsi, 285, Number4(columns).c_str());
    Put(dsi, 289, "00");
    std::string acc(2700, ' ');
    Put(acc, 0, "ACC0016NA  0016NA  ");
    return uhl + dsi + acc;
}

// The level 2 tile's header: one arc second posts from 6 E 33 N.
inline std::string DtedHeader(int rows, int columns)
{
    return DtedHeaderAt(rows, columns, 6, 33, 10, 2);
}

// The elevations of a tile of side x side posts, record by record: element
// column * side + row.
inline std::vector<int16_t> DtedGrid(int side)
{
    std::vector<int16_t> grid(size_t(side) * side);
    for (int i = 0; i < side; i++) {
        for (int j = 0; j < side; j++) {
            grid[size_t(i) * side + j] = int16_t(TerrainElevation(i, j));
        }
    }
    return grid;
}

// The elevations of a level 1 tile (side x side posts, three arc seconds
// apart) of a block of such tiles, `column` tiles east and `row` tiles north
// of the first: the level 2 terrain at a third of its detail, on one lattice
// across the tiles, so that adjacent tiles share their edges' posts.
inline std::vector<int16_t> DtedLevel1Grid(int side, int column, int row)
{
    std::vector<int16_t> grid(size_t(side) * side);
    for (int i = 0; i < side; i++) {
        for (int j = 0; j < side; j++) {
            grid[size_t(i) * side + j] =
                int16_t(TerrainElevation(3 * (column * (side - 1) + i), 3 * (row * (side - 1) + j)));
        }
    }
    return grid;
}

// A whole tile of the grid's posts: the header block, then one record per
// column (sentinel, block and position counts, the posts from south to
// north, checksum); the level 2 tile's header unless another is given.
inline std::string DtedTile(const std::vector<int16_t> &grid, int side, const std::string &header = std::string())
{
    std::string tile = header.empty() ? DtedHeader(side, side) : header;
    const size_t recordBytes = 12 + 2 * size_t(side);
    tile.reserve(tile.size() + recordBytes * side);
    std::string record(recordBytes, '\0');
    for (int i = 0; i < side; i++) {
        auto *r = reinterpret_cast<unsigned char *>(&record[0]);
        r[0] = 0xaa;
        r[1] = uint8_t(i >> 16);
        r[2] = uint8_t(i >> 8);
        r[3] = uint8_t(i);
        r[4] = uint8_t(i >> 8);
        r[5] = uint8_t(i);
        r[6] = 0;
        r[7] = 0;
        for (int j = 0; j < side; j++) {
            const uint16_t v = DtedStored(grid[size_t(i) * side + j]);
            r[8 + 2 * j] = uint8_t(v >> 8);
            r[9 + 2 * j] = uint8_t(v);
        }
        uint32_t sum = 0;
        for (size_t k = 0; k < recordBytes - 4; k++) {
            sum += r[k];
        }
        for (int k = 0; k < 4; k++) {
            r[recordBytes - 4 + k] = uint8_t(sum >> (24 - 8 * k));
        }
        tile += record;
    }
    return tile;
}

// ---------------------------------------------------------------------------
// RAW

inline std::string RawHeaderText(int width, int height, int nchan, const char *byteOrder, const char *type)
{
    return "Magic=RAW\nWidth=" + std::to_string(width) + "\nHeight=" + std::to_string(height) +
           "\nNumChan=" + std::to_string(nchan) + "\nByteOrder=" + byteOrder +
           "\nScanOrder=TopDown\nPixelType=" + type + "\n";
}

// A grey 16-bit image over the whole range: 0 at the first pixel, 65535 at
// the last.
inline std::vector<uint16_t> ShortImage(int side)
{
    std::vector<uint16_t> v(size_t(side) * side);
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            float n = 0.7f * Fbm(x / 400.0f, y / 400.0f, 5, 3) + 0.3f * float(x + y) / float(2 * side);
            v[size_t(y) * side + x] = uint16_t(std::lround(65535.0f * std::fmin(1.0f, std::fmax(0.0f, n))));
        }
    }
    v.front() = 0;
    v.back() = 65535;
    return v;
}

// An RGB float image in 0 ... 1, each channel reaching both ends.
inline std::vector<float> FloatRgbImage(int side)
{
    std::vector<float> v(size_t(side) * side * 3);
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            float *p = &v[(size_t(y) * side + x) * 3];
            p[0] = Fbm(x / 200.0f, y / 200.0f, 5, 4);
            p[1] = 0.7f * float(x) / float(side - 1) + 0.3f * Fbm(x / 90.0f, y / 90.0f, 3, 5);
            p[2] = float(y) / float(side - 1);
        }
    }
    for (int c = 0; c < 3; c++) {
        v[c] = 0.0f;
        v[v.size() - 3 + c] = 1.0f;
    }
    return v;
}

// An RGB byte image.
inline std::vector<uint8_t> ByteRgbImage(int side)
{
    std::vector<uint8_t> v(size_t(side) * side * 3);
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            uint8_t *p = &v[(size_t(y) * side + x) * 3];
            p[0] = uint8_t(255.0f * Fbm(x / 300.0f, y / 300.0f, 4, 6));
            p[1] = uint8_t(x * 255 / (side - 1));
            p[2] = uint8_t(255.0f * Fbm(x / 120.0f, y / 120.0f, 3, 7));
        }
    }
    return v;
}

// Samples as stored: big-endian (Motorola) or little-endian (Intel).
inline std::string ShortBytes(const std::vector<uint16_t> &v, bool bigEndian)
{
    std::string s(v.size() * 2, '\0');
    for (size_t i = 0; i < v.size(); i++) {
        s[2 * i + (bigEndian ? 0 : 1)] = char(v[i] >> 8);
        s[2 * i + (bigEndian ? 1 : 0)] = char(v[i] & 0xff);
    }
    return s;
}

inline std::string FloatBytesIntel(const std::vector<float> &v)
{
    std::string s(v.size() * 4, '\0');
    for (size_t i = 0; i < v.size(); i++) {
        uint32_t bits;
        std::memcpy(&bits, &v[i], 4);
        for (int k = 0; k < 4; k++) {
            s[4 * i + k] = char(bits >> (8 * k));
        }
    }
    return s;
}

}  // namespace benchinput
