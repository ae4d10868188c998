// An oracle for what a read shows, written from the documented mappings
// alone: it calls nothing of the library, so that a fault in a step the
// library shares between its paths cannot hide in the comparison. The tests
// compare every fast path with it to the bit; the benchmarks do not use it.
//
// The arithmetic, step by step:
// - RAW 16-bit and floating-point samples are stretched per channel between
//   a minimum and a maximum (-nomap: 0 ... 255; -min or -max not 0: those;
//   else the channel's statistics). The scale numerator / (max - min) and
//   the offset -(scale x min) are worked in double and held in single
//   precision; a channel whose scale or offset is not finite is flat.
// - Floating-point samples (and the integer types, and double, as float
//   samples of the same values in single precision, a value beyond the
//   single range becoming infinite) stretch onto 0 ... 1: v x scale +
//   offset in double, narrowed to single, clamped (NaN passes); a flat
//   channel is 0.5. The byte is v x 255 + 0.5 truncated (NaN 0), or with a
//   gamma the table's interpolation at v x 255 (NaN at 255).
// - 16-bit samples stretch onto 0 ... 65535 (truncated, clamped; flat 32768);
//   the byte is the high byte, or with a gamma the table's interpolation at
//   v / 65535 x 255.
// - The statistics leave out NaN, values beyond the single range and voids
//   (-nodata); a channel without a sample that counts keeps the starting
//   extremes (1e30 and -1e30 for floating point, the type's limits
//   otherwise).
// - A fourth channel of a file with a header is alpha: byte as stored, 16-bit
//   its high byte, the others v x 255 + 0.5 clamped (NaN opaque). Voids are
//   black, alpha aside. Byte samples are put as stored.
// - DTED posts are big-endian sign and magnitude, a negative above 16000 in
//   magnitude (but the void 0xFFFF) two's complement; posts below -32000 are
//   voids. The stretch onto -32768 ... 32767: scale 65535 / (max - min),
//   offset -32768 - min x scale, both single precision, voids taking the
//   minimum, + 0.5, truncated and clamped; flat: 0, voids -32767. The grey
//   is v / 257 + 128 truncated, or with a gamma the interpolation at
//   (v / 65535 + 0.5) x 255.
// - The gamma table has 257 entries: entry i (i/255, with 1/255 held in
//   single precision) to the power 1/gamma, held in single precision; entry
//   256 is 1. A position x is pinned to 0 ... 255 (a small negative one keeps
//   its fraction), then ((1 - f) e[i] + f e[i+1]) x 255 + 0.5 is truncated
//   and clamped to a byte.
#pragma once

#include <string>
#include <vector>

namespace direct {

// A gamma correction; gamma 1 (or `on` false) is none.
struct Gamma {
    bool on;
    float entry[257];
    explicit Gamma(float gamma = 1.0f);
    unsigned char At(double x) const;
};

// Single precision as the mappings take it: beyond the range, infinite.
float Single(double v);

// One sample's byte through a channel stretched between min and max (single
// precision, as the options or statistics give them).
unsigned char FloatByte(float v, float min, float max, const Gamma &gamma);
unsigned char ShortByte(unsigned short v, float min, float max, const Gamma &gamma);
// The 16-bit stretch alone and the float stretch alone.
unsigned short ShortStretched(unsigned short v, float min, float max);
float FloatStretched(float v, float min, float max);
// Alpha bytes.
unsigned char FloatAlpha(float v);
unsigned char ShortAlpha(unsigned short v);

// A DTED post of a stored word (its two bytes as stored, most significant
// first), its stretched value and its grey.
short DtedPostOf(unsigned char high, unsigned char low);
short DtedStretched(short post, short min, short max);
unsigned char DtedGrey(short post, short min, short max, const Gamma &gamma);
// The grey of a post already stretched.
unsigned char DtedGreyOfStretched(short v, const Gamma &gamma);

// A RAW stream's samples as the test wrote them: the bytes after any header.
struct RawLayout {
    int width, height, nchan;
    std::string type;  // byte, short, float, int16, uint32, int32, double
    bool bigEndian;
    bool bottomUp;
    bool alpha;  // a fourth channel that is alpha (a file with a header)
};
struct RawMapping {
    bool nomap = false;
    float min = 0, max = 0;
    float gamma = 1;
    bool hasNodata = false;
    double nodata = 0;
};
// A region: its corner and size inside the image.
struct Area {
    int x, y, cols, rows;
};
// The RGBA pixels a read of the region puts into a fresh photo at 0, 0.
std::vector<unsigned char> RawPixels(const RawLayout &layout, const RawMapping &mapping, const std::string &samples,
                                     const Area &area);
// The region's samples in host order, rows top down, as a sample sink holds
// them.
std::string RawSamples(const RawLayout &layout, const std::string &samples, const Area &area);

// DTED: the data records of a tile of columns x rows, as stored.
struct DtedMapping {
    bool nomap = false;
    short min = 0, max = 0;
    float gamma = 1;
};
std::vector<unsigned char> DtedPixels(int columns, int rows, const std::string &records, const DtedMapping &mapping,
                                      const Area &area);
std::string DtedSamples(int columns, int rows, const std::string &records, const Area &area);
// The post of record i at post j (counted from the south) in records of
// `rows` posts each.
short DtedPostAt(const std::string &records, int rows, int i, int j);
// The lowest and highest post that is no void; false when every post is.
bool DtedStatistics(int columns, int rows, const std::string &records, short *min, short *max);

}  // namespace direct
