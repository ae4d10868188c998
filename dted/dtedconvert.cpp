// Blocks of data records into the columns of an image: the fitted grey
// formula, the portable loops and their AVX2 copies.
#include "dtedconvert.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILL_DTED_X86 1
#endif

namespace {

// ---------------------------------------------------------------------------
// The fit

// The exact grey of a valid post.
unsigned char ExactGrey(const DtedStretch &s, int post)
{
    return DtedByte(DtedStretchPost(static_cast<short>(post), s), nullptr);
}

// A run of posts first ... last of one grey, within one side of the kink:
// the formula must give it at both ends (the formula rises, so then at
// every post between them).
struct Run {
    int first, last;
    int grey;
};
// At most 256 greys, one of them split by the kink.
using Runs = std::array<Run, 258>;

// How far apart the highest lower bound and the lowest upper bound of the
// offset lie for a slope `a` over one side's runs: the room the offset has
// (negative where none is), and the middle of it. An empty side has room.
struct Room {
    double width;
    double middle;
};
Room RoomOf(const Run *runs, int count, int low, double a)
{
    if (count == 0) {
        return Room{1.0, 0.5};
    }
    double lower = -1e300, upper = 1e300;
    for (int k = 0; k < count; k++) {
        const Run &r = runs[k];
        lower = std::max(lower, r.grey - a * (r.first - low));
        upper = std::min(upper, r.grey + 1 - a * (r.last - low));
    }
    return Room{upper - lower, (lower + upper) / 2};
}

// The first post in first ... last at which test(post) holds, test being
// false and then true along the posts; last + 1 where it never holds.
template <class Test>
int FirstWhere(int first, int last, Test &&test)
{
    int lo = first, hi = last + 1;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (test(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

}  // namespace

bool DtedFitLinearGrey(const DtedStretch &s, DtedLinearGrey *out)
{
    DtedLinearGrey g = {};
    g.voidGrey = DtedByte(DtedStretchPost(static_cast<short>(-32767), s), nullptr);
    // A flat stretch, or one that falls, is left to the exact mapping: the
    // search below needs greys that rise with the posts. A rising stretch
    // keeps their order at every step (a positive scale, sums, clamps and
    // truncations), so the greys rise or stay.
    if (s.flat || !(s.scale > 0.0f)) {
        return false;
    }
    constexpr int kLowest = VOID_THRESHOLD, kHighest = 32767;
    const int bottom = ExactGrey(s, kLowest), top = ExactGrey(s, kHighest);
    if (bottom == top) {
        return false;
    }
    // The greys are flat below low and above high.
    const int low = FirstWhere(kLowest, kHighest, [&](int p) { return ExactGrey(s, p) > bottom; }) - 1;
    const int high = FirstWhere(kLowest, kHighest, [&](int p) { return ExactGrey(s, p) == top; });
    // Where the stretch's sum turns non-negative: truncation then rounds
    // down instead of up.
    const int kink = FirstWhere(low, high, [&](int p) { return double(p) * s.scale + s.offset + 0.5 >= 0.0; });
    // The runs of each side of the kink.
    Runs below = {}, above = {};
    int belowCount = 0, aboveCount = 0;
    for (int p = low; p <= high;) {
        const int grey = ExactGrey(s, p);
        const int end = p < kink ? kink - 1 : high;
        int last = p;
        while (last < end && ExactGrey(s, last + 1) == grey) {
            last++;
        }
        Run *runs = p < kink ? below.data() : above.data();
        int &count = p < kink ? belowCount : aboveCount;
        if (count == int(below.size())) {
            return false;
        }
        runs[count++] = Run{p, last, grey};
        p = last + 1;
    }
    // The slope that leaves both offsets the most room: the room is the
    // minimum of lines in the slope, so it has one peak, which a search of
    // thirds finds.
    const double slope = double(top - bottom) / (high - low);
    double lo = 0.0, hi = 2.0 * slope + 1.0;
    auto room = [&](double a) {
        return std::min(RoomOf(below.data(), belowCount, low, a).width, RoomOf(above.data(), aboveCount, low, a).width);
    };
    for (int k = 0; k < 100; k++) {
        const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        if (room(m1) < room(m2)) {
            lo = m1;
        } else {
            hi = m2;
        }
    }
    const double a = (lo + hi) / 2;
    if (!(room(a) > 0.0)) {
        return false;
    }
    g.low = static_cast<short>(low);
    g.high = static_cast<short>(high);
    g.kink = kink;
    g.a = static_cast<float>(a);
    g.below = static_cast<float>(RoomOf(below.data(), belowCount, low, a).middle);
    g.above = static_cast<float>(RoomOf(above.data(), aboveCount, low, a).middle);
    // The formula in single precision against the exact grey of every post
    // it covers.
    for (int p = low; p <= high; p++) {
        const int q = p - low;
        const float x = static_cast<float>(q) * g.a + (p < g.kink ? g.below : g.above);
        if (!(x >= 0.0f && x < 256.0f) || static_cast<int>(x) != ExactGrey(s, p)) {
            return false;
        }
    }
    *out = g;
    return true;
}

namespace {

// ---------------------------------------------------------------------------
// Portable loops

// A stored word's post.
inline short PostOf(const unsigned char *record, int j, bool swap)
{
    unsigned short word;
    std::memcpy(&word, record + 8 + 2 * j, 2);
    return DtedPost(word, swap);
}

// Records b0 ... b1 - 1 and their posts j0 ... j1 - 1 into the image (as
// DtedRecordsToGreys places them), value(post) each.
template <class Out, class Value>
void PortableColumns(const unsigned char *records, ptrdiff_t recordBytes, int b0, int b1, int j0, int j1, int jHigh,
                     bool swap, Out *image, ptrdiff_t pitch, Value &&value)
{
    for (int b = b0; b < b1; b++) {
        const unsigned char *record = records + b * recordBytes;
        for (int j = j0; j < j1; j++) {
            image[ptrdiff_t(jHigh - j) * pitch + b] = value(PostOf(record, j, swap));
        }
    }
}

#if QUILL_DTED_X86
// ---------------------------------------------------------------------------
// AVX2

// Sixteen stored words in host order (byte-swapped where `swap`).
__attribute__((target("avx2"))) inline __m256i WordsAvx2(const unsigned char *record, int j, bool swap)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(record + 8 + 2 * j));
    const __m256i swapBytes = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4,
                                               7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return swap ? _mm256_shuffle_epi8(v, swapBytes) : v;
}

// Sixteen words decoded as DtedPost decodes them. Read as signed 16-bit
// values, the words DtedPost takes as sign and magnitude are those up to
// 0x8000 + 16000 (-16768) and the void 0xFFFF (-1); every other word is its
// own post (a positive one, or two's complement written by mistake).
__attribute__((target("avx2"))) inline __m256i DecodeAvx2(__m256i v, __m256i isVoid)
{
    const __m256i signMagnitude = _mm256_or_si256(_mm256_cmpgt_epi16(_mm256_set1_epi16(-16767), v), isVoid);
    // -(v & 0x7fff) of a negative v, that is -(v + 32768), as 16 bits.
    const __m256i negated = _mm256_sub_epi16(_mm256_set1_epi16(-32768), v);
    return _mm256_blendv_epi8(v, negated, signMagnitude);
}

// The same for posts whose voids are replaced afterwards: a void's post is
// left as it is.
__attribute__((target("avx2"))) inline __m256i DecodeValidAvx2(__m256i v)
{
    const __m256i signMagnitude = _mm256_cmpgt_epi16(_mm256_set1_epi16(-16767), v);
    return _mm256_blendv_epi8(v, _mm256_sub_epi16(_mm256_set1_epi16(-32768), v), signMagnitude);
}

// Whether each word is the void 0xFFFF: the only word DtedPost decodes
// below VOID_THRESHOLD (-32767; sign and magnitude give -16000 at the
// lowest, the others are their own values, -16767 at the lowest).
__attribute__((target("avx2"))) inline __m256i VoidAvx2(__m256i v)
{
    return _mm256_cmpeq_epi16(v, _mm256_set1_epi16(-1));
}

// Sixteen posts of a record from its j-th on, decoded.
__attribute__((target("avx2"))) inline __m256i PostsAvx2(const unsigned char *record, int j, bool swap)
{
    const __m256i v = WordsAvx2(record, j, swap);
    return DecodeAvx2(v, VoidAvx2(v));
}

// The formula's constants, one in each lane.
struct GreyLanes {
    __m256i low, high, kinkLess1, voidGrey;
    __m256 a, below, above;
};

__attribute__((target("avx2"))) inline GreyLanes LanesOf(const DtedLinearGrey &g)
{
    return GreyLanes{_mm256_set1_epi16(g.low),
                     _mm256_set1_epi16(g.high),
                     _mm256_set1_epi16(static_cast<short>(g.kink - 1)),
                     _mm256_set1_epi16(g.voidGrey),
                     _mm256_set1_ps(g.a),
                     _mm256_set1_ps(g.below),
                     _mm256_set1_ps(g.above)};
}

// The formula's value for eight values of q - low (32-bit lanes) and
// whether q is at the kink or above (all ones or zero), as DtedLinearGreyOf
// computes it.
__attribute__((target("avx2"))) inline __m256i FormulaAvx2(const GreyLanes &k, __m256i i, __m256i above)
{
    const __m256 offset = _mm256_blendv_ps(k.below, k.above, _mm256_castsi256_ps(above));
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(i), k.a), offset));
}

// The greys of a record's sixteen words from its j-th on, as 16-bit lanes
// in order. The halves are widened within each 128-bit lane, which packing
// undoes.
__attribute__((target("avx2"))) inline __m256i GreysOfPostsAvx2(const GreyLanes &k, __m256i post, __m256i isVoid);

__attribute__((target("avx2"))) inline __m256i GreysAvx2(const GreyLanes &k, const unsigned char *record, int j,
                                                         bool swap)
{
    const __m256i v = WordsAvx2(record, j, swap);
    return GreysOfPostsAvx2(k, DecodeValidAvx2(v), VoidAvx2(v));
}

// The greys of sixteen decoded posts, voids where isVoid.
__attribute__((target("avx2"))) inline __m256i GreysOfPostsAvx2(const GreyLanes &k, __m256i post, __m256i isVoid)
{
    const __m256i q = _mm256_min_epi16(_mm256_max_epi16(post, k.low), k.high);
    const __m256i above = _mm256_cmpgt_epi16(q, k.kinkLess1);
    const __m256i i = _mm256_sub_epi16(q, k.low);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i first = FormulaAvx2(k, _mm256_unpacklo_epi16(i, zero), _mm256_unpacklo_epi16(above, above));
    const __m256i second = FormulaAvx2(k, _mm256_unpackhi_epi16(i, zero), _mm256_unpackhi_epi16(above, above));
    return _mm256_blendv_epi8(_mm256_packs_epi32(first, second), k.voidGrey, isVoid);
}

// Transposes 8 x 8 16-bit values: x[b] value t becomes x[t] value b.
__attribute__((target("avx2"))) inline void Transpose8(__m128i *x)
{
    __m128i s1[2][4], s2[2][2][2];
    for (int i = 0; i < 4; i++) {
        s1[0][i] = _mm_unpacklo_epi16(x[2 * i], x[2 * i + 1]);
        s1[1][i] = _mm_unpackhi_epi16(x[2 * i], x[2 * i + 1]);
    }
    for (int h = 0; h < 2; h++) {
        for (int m = 0; m < 2; m++) {
            s2[h][0][m] = _mm_unpacklo_epi32(s1[h][2 * m], s1[h][2 * m + 1]);
            s2[h][1][m] = _mm_unpackhi_epi32(s1[h][2 * m], s1[h][2 * m + 1]);
        }
    }
    for (int h = 0; h < 2; h++) {
        for (int r = 0; r < 2; r++) {
            const int t = h * 4 + r * 2;
            x[t] = _mm_unpacklo_epi64(s2[h][r][0], s2[h][r][1]);
            x[t + 1] = _mm_unpackhi_epi64(s2[h][r][0], s2[h][r][1]);
        }
    }
}

// Tiles of 16 records x 16 posts. Each pair of records' greys packs into
// one vector, the first eight posts of both in its low half and the last
// eight in its high half; the transposition then runs on both halves at
// once, and each vector ends with an image row's sixteen greys in each half:
// post t's in the low one, post t + 8's in the high one.
__attribute__((target("avx2"))) void GreysTilesAvx2(const DtedLinearGrey &g, const unsigned char *records,
                                                    ptrdiff_t recordBytes, int tiledRecords, int jLow, int tiledEnd,
                                                    int jHigh, bool swap, unsigned char *image, ptrdiff_t pitch)
{
    const GreyLanes k = LanesOf(g);
    // Each half's two records' bytes interleaved: record 2m's post, record
    // 2m + 1's, post by post.
    const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2,
                                                10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    for (int b0 = 0; b0 < tiledRecords; b0 += 16) {
        const unsigned char *tile = records + b0 * recordBytes;
        for (int j0 = jLow; j0 < tiledEnd; j0 += 16) {
            // z[m]: posts of records 2m and 2m + 1, as pairs.
            __m256i z[8];
            for (int m = 0; m < 8; m++) {
                const __m256i first = GreysAvx2(k, tile + (2 * m) * recordBytes, j0, swap);
                const __m256i second = GreysAvx2(k, tile + (2 * m + 1) * recordBytes, j0, swap);
                z[m] = _mm256_shuffle_epi8(_mm256_packus_epi16(first, second), interleave);
            }
            // w[n][h]: posts 4h ... 4h + 3 of records 4n ... 4n + 3.
            __m256i w[4][2];
            for (int n = 0; n < 4; n++) {
                w[n][0] = _mm256_unpacklo_epi16(z[2 * n], z[2 * n + 1]);
                w[n][1] = _mm256_unpackhi_epi16(z[2 * n], z[2 * n + 1]);
            }
            // v[o][h][r]: posts 4h + 2r and 4h + 2r + 1 of records 8o ... 8o + 7.
            __m256i v[2][2][2];
            for (int o = 0; o < 2; o++) {
                for (int h = 0; h < 2; h++) {
                    v[o][h][0] = _mm256_unpacklo_epi32(w[2 * o][h], w[2 * o + 1][h]);
                    v[o][h][1] = _mm256_unpackhi_epi32(w[2 * o][h], w[2 * o + 1][h]);
                }
            }
            for (int h = 0; h < 2; h++) {
                for (int r = 0; r < 2; r++) {
                    const int t = 4 * h + 2 * r;
                    const __m256i rows[2] = {_mm256_unpacklo_epi64(v[0][h][r], v[1][h][r]),
                                             _mm256_unpackhi_epi64(v[0][h][r], v[1][h][r])};
                    for (int u = 0; u < 2; u++) {
                        unsigned char *low = image + ptrdiff_t(jHigh - j0 - t - u) * pitch + b0;
                        unsigned char *high = image + ptrdiff_t(jHigh - j0 - t - u - 8) * pitch + b0;
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(low), _mm256_castsi256_si128(rows[u]));
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(high), _mm256_extracti128_si256(rows[u], 1));
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// AVX-512

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the undefined first operand inside its own AVX-512 intrinsics
// for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The formula's constants, one in each lane; the kink as q - low, since the
// offsets are chosen on the widened lanes.
struct GreyLanes512 {
    __m512i low, high, kinkLess1, voidGrey;
    __m512 a, below, above;
};

QUILL_AVX512 inline GreyLanes512 LanesOf512(const DtedLinearGrey &g)
{
    return GreyLanes512{_mm512_set1_epi16(g.low),
                        _mm512_set1_epi16(g.high),
                        _mm512_set1_epi32(g.kink - 1 - g.low),
                        _mm512_set1_epi16(g.voidGrey),
                        _mm512_set1_ps(g.a),
                        _mm512_set1_ps(g.below),
                        _mm512_set1_ps(g.above)};
}

// The formula's value for sixteen values of q - low (32-bit lanes), as
// DtedLinearGreyOf computes it: q is at the kink or above just where q - low
// passes kink - 1 - low.
QUILL_AVX512 inline __m512i FormulaAvx512(const GreyLanes512 &k, __m512i i)
{
    const __m512 offset = _mm512_mask_blend_ps(_mm512_cmpgt_epi32_mask(i, k.kinkLess1), k.below, k.above);
    return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(i), k.a), offset));
}

// The greys of a record's 32 words from its j-th on, as 16-bit lanes in
// order, decoded as DecodeValidAvx2 and VoidAvx2 decode them. The halves
// are widened within each 128-bit lane, which packing undoes.
QUILL_AVX512 inline __m512i GreysAvx512(const GreyLanes512 &k, const unsigned char *record, int j, bool swap)
{
    const __m512i swapBytes =
        _mm512_broadcast_i32x4(_mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    __m512i v = _mm512_loadu_si512(record + 8 + 2 * j);
    v = swap ? _mm512_shuffle_epi8(v, swapBytes) : v;
    const __mmask32 isVoid = _mm512_cmpeq_epi16_mask(v, _mm512_set1_epi16(-1));
    const __mmask32 signMagnitude = _mm512_cmpgt_epi16_mask(_mm512_set1_epi16(-16767), v);
    const __m512i post = _mm512_mask_sub_epi16(v, signMagnitude, _mm512_set1_epi16(-32768), v);
    const __m512i q = _mm512_min_epi16(_mm512_max_epi16(post, k.low), k.high);
    const __m512i i = _mm512_sub_epi16(q, k.low);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i first = FormulaAvx512(k, _mm512_unpacklo_epi16(i, zero));
    const __m512i second = FormulaAvx512(k, _mm512_unpackhi_epi16(i, zero));
    return _mm512_mask_blend_epi16(isVoid, _mm512_packs_epi32(first, second), k.voidGrey);
}

// Tiles of 16 records x 32 posts, as GreysTilesAvx2 makes its tiles of 16
// x 16 on each of four 128-bit lanes instead of two: each vector ends with
// an image row's sixteen greys in each lane, post t's in lane 0, post t +
// 8's, t + 16's and t + 24's in the next ones.
QUILL_AVX512 void GreysTilesAvx512(const DtedLinearGrey &g, const unsigned char *records, ptrdiff_t recordBytes,
                                        int tiledRecords, int jLow, int tiledEnd, int jHigh, bool swap,
                                        unsigned char *image, ptrdiff_t pitch)
{
    const GreyLanes512 k = LanesOf512(g);
    const __m512i interleave =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
    for (int b0 = 0; b0 < tiledRecords; b0 += 16) {
        const unsigned char *tile = records + b0 * recordBytes;
        for (int j0 = jLow; j0 < tiledEnd; j0 += 32) {
            __m512i z[8];
            for (int m = 0; m < 8; m++) {
                const __m512i first = GreysAvx512(k, tile + (2 * m) * recordBytes, j0, swap);
                const __m512i second = GreysAvx512(k, tile + (2 * m + 1) * recordBytes, j0, swap);
                z[m] = _mm512_shuffle_epi8(_mm512_packus_epi16(first, second), interleave);
            }
            __m512i w[4][2];
            for (int n = 0; n < 4; n++) {
                w[n][0] = _mm512_unpacklo_epi16(z[2 * n], z[2 * n + 1]);
                w[n][1] = _mm512_unpackhi_epi16(z[2 * n], z[2 * n + 1]);
            }
            __m512i v[2][2][2];
            for (int o = 0; o < 2; o++) {
                for (int h = 0; h < 2; h++) {
                    v[o][h][0] = _mm512_unpacklo_epi32(w[2 * o][h], w[2 * o + 1][h]);
                    v[o][h][1] = _mm512_unpackhi_epi32(w[2 * o][h], w[2 * o + 1][h]);
                }
            }
            for (int h = 0; h < 2; h++) {
                for (int r = 0; r < 2; r++) {
                    const int t = 4 * h + 2 * r;
                    const __m512i rows[2] = {_mm512_unpacklo_epi64(v[0][h][r], v[1][h][r]),
                                             _mm512_unpackhi_epi64(v[0][h][r], v[1][h][r])};
                    for (int u = 0; u < 2; u++) {
                        unsigned char *row = image + ptrdiff_t(jHigh - j0 - t - u) * pitch + b0;
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(row), _mm512_castsi512_si128(rows[u]));
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(row - 8 * pitch),
                                         _mm512_extracti32x4_epi32(rows[u], 1));
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(row - 16 * pitch),
                                         _mm512_extracti32x4_epi32(rows[u], 2));
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(row - 24 * pitch),
                                         _mm512_extracti32x4_epi32(rows[u], 3));
                    }
                }
            }
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Tiles of 8 records x 16 posts: each record's sixteen posts in a vector,
// its halves transposed as two tiles of 8 x 8.
__attribute__((target("avx2"))) void PostsTilesAvx2(const unsigned char *records, ptrdiff_t recordBytes,
                                                    int tiledRecords, int jLow, int tiledEnd, int jHigh, bool swap,
                                                    short *image, ptrdiff_t pitch)
{
    for (int b0 = 0; b0 < tiledRecords; b0 += 8) {
        for (int j0 = jLow; j0 < tiledEnd; j0 += 16) {
            __m128i x[2][8];
            for (int b = 0; b < 8; b++) {
                const __m256i posts = PostsAvx2(records + (b0 + b) * recordBytes, j0, swap);
                x[0][b] = _mm256_castsi256_si128(posts);
                x[1][b] = _mm256_extracti128_si256(posts, 1);
            }
            for (int h = 0; h < 2; h++) {
                Transpose8(x[h]);
                for (int t = 0; t < 8; t++) {
                    const int j = j0 + 8 * h + t;
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(image + ptrdiff_t(jHigh - j) * pitch + b0), x[h][t]);
                }
            }
        }
    }
}
#endif

// The whole block: the tiles where AVX2 runs them, the rest (every post
// without AVX2) by the portable loop.
template <class Out, class Tiles, class Value>
void Columns(const unsigned char *records, int count, int rows, int jLow, int jHigh, bool swap, Out *image,
             ptrdiff_t pitch, int tileRecords, bool avx2, Tiles &&tiles, Value &&value)
{
    const ptrdiff_t recordBytes = kDtedRecordOverhead + 2 * ptrdiff_t(rows);
    int tiledRecords = 0, tiledEnd = jLow;
    if (avx2) {
        tiledRecords = count / tileRecords * tileRecords;
        tiledEnd = jLow + (jHigh + 1 - jLow) / 16 * 16;
        if (tiledRecords > 0 && tiledEnd > jLow) {
            tiles(recordBytes, tiledRecords, tiledEnd);
        } else {
            tiledRecords = 0;
            tiledEnd = jLow;
        }
    }
    // The posts north of the tiles, then the records east of them.
    PortableColumns(records, recordBytes, 0, tiledRecords, tiledEnd, jHigh + 1, jHigh, swap, image, pitch, value);
    PortableColumns(records, recordBytes, tiledRecords, count, jLow, jHigh + 1, jHigh, swap, image, pitch, value);
}

}  // namespace

void DtedRecordsToGreys(const DtedLinearGrey &g, const unsigned char *records, int count, int rows, int jLow,
                        int jHigh, bool swap, unsigned char *image, ptrdiff_t pitch, SimdLevel simd)
{
    Columns(records, count, rows, jLow, jHigh, swap, image, pitch, 16, simd != SIMD_PORTABLE,
            [&](ptrdiff_t recordBytes, int tiledRecords, int tiledEnd) {
#if QUILL_DTED_X86
                // With AVX-512, tiles of 32 posts, and one of 16 where 16
                // are left.
                int from = jLow;
                if (simd == SIMD_AVX512) {
                    from = jLow + (tiledEnd - jLow) / 32 * 32;
                    GreysTilesAvx512(g, records, recordBytes, tiledRecords, jLow, from, jHigh, swap, image, pitch);
                }
                GreysTilesAvx2(g, records, recordBytes, tiledRecords, from, tiledEnd, jHigh, swap, image, pitch);
#endif
            },
            [&g](short post) { return DtedLinearGreyOf(g, post); });
}

namespace {

#if QUILL_DTED_X86
// Sixteen decoded posts' greys a step; returns the posts done.
__attribute__((target("avx2"))) int GreysOfPostsLoopAvx2(const DtedLinearGrey &g, const short *posts, int count,
                                                        unsigned char *out)
{
    const GreyLanes k = LanesOf(g);
    const __m256i voidBelow = _mm256_set1_epi16(VOID_THRESHOLD - 1);
    int x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m256i post = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(posts + x));
        const __m256i isVoid = _mm256_cmpgt_epi16(voidBelow, post);
        const __m256i greys = GreysOfPostsAvx2(k, post, isVoid);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(greys, greys), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm256_castsi256_si128(bytes));
    }
    return x;
}
#endif

}  // namespace

void DtedGreysOfPosts(const DtedLinearGrey &g, const short *posts, int count, unsigned char *out, bool avx2)
{
    int x = 0;
#if QUILL_DTED_X86
    if (avx2) {
        x = GreysOfPostsLoopAvx2(g, posts, count, out);
    }
#else
    (void)avx2;
#endif
    for (; x < count; x++) {
        out[x] = DtedLinearGreyOf(g, posts[x]);
    }
}

namespace {

#if QUILL_DTED_X86
// Sixteen posts a step; returns the posts done.
__attribute__((target("avx2"))) int PostStatsAvx2(const short *posts, int count, short *min, short *max)
{
    const __m256i voidBelow = _mm256_set1_epi16(VOID_THRESHOLD - 1), highest = _mm256_set1_epi16(32767),
                  lowest = _mm256_set1_epi16(-32768);
    __m256i lo = highest, hi = lowest;
    int x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m256i post = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(posts + x));
        const __m256i valid = _mm256_cmpgt_epi16(post, voidBelow);
        lo = _mm256_min_epi16(lo, _mm256_blendv_epi8(highest, post, valid));
        hi = _mm256_max_epi16(hi, _mm256_blendv_epi8(lowest, post, valid));
    }
    short lanes[2][16];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes[0]), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes[1]), hi);
    for (int k = 0; k < 16; k++) {
        *min = lanes[0][k] < *min ? lanes[0][k] : *min;
        *max = lanes[1][k] > *max ? lanes[1][k] : *max;
    }
    return x;
}
#endif

}  // namespace

void DtedPostStats(const short *posts, int count, short *min, short *max, bool avx2)
{
    int from = 0;
#if QUILL_DTED_X86
    if (avx2) {
        from = PostStatsAvx2(posts, count, min, max);
    }
#else
    (void)avx2;
#endif
    int lo = *min, hi = *max;
    for (int x = from; x < count; x++) {
        const int v = posts[x];
        lo = std::min(lo, v >= VOID_THRESHOLD ? v : 32767);
    }
    for (int x = from; x < count; x++) {
        const int v = posts[x];
        hi = std::max(hi, v >= VOID_THRESHOLD ? v : -32768);
    }
    *min = static_cast<short>(lo);
    *max = static_cast<short>(hi);
}

void DtedRecordsToPosts(const unsigned char *records, int count, int rows, int jLow, int jHigh, bool swap,
                        short *image, ptrdiff_t pitch, bool avx2)
{
    Columns(records, count, rows, jLow, jHigh, swap, image, pitch, 8, avx2,
            [&](ptrdiff_t recordBytes, int tiledRecords, int tiledEnd) {
#if QUILL_DTED_X86
                PostsTilesAvx2(records, recordBytes, tiledRecords, jLow, tiledEnd, jHigh, swap, image, pitch);
#endif
            },
            [](short post) { return post; });
}

namespace {

#if QUILL_DTED_X86
// The statistics of `count` records as DtedRecordStats gathers them,
// sixteen posts at a time.
__attribute__((target("avx2"))) void RecordStatsAvx2(const unsigned char *records, int count, int rows, bool swap,
                                                     short *min, short *max)
{
    const int recordBytes = kDtedRecordOverhead + 2 * rows;
    const __m256i highest = _mm256_set1_epi16(32767),
                  lowest = _mm256_set1_epi16(-32768);
    __m256i lo = highest, hi = lowest;
    int l = *min, h = *max;
    for (int b = 0; b < count; b++) {
        const unsigned char *record = records + ptrdiff_t(b) * recordBytes;
        int j = 0;
        for (; j + 16 <= rows; j += 16) {
            const __m256i v = WordsAvx2(record, j, swap);
            const __m256i isVoid = VoidAvx2(v);
            const __m256i post = DecodeAvx2(v, isVoid);
            lo = _mm256_min_epi16(lo, _mm256_blendv_epi8(post, highest, isVoid));
            hi = _mm256_max_epi16(hi, _mm256_blendv_epi8(post, lowest, isVoid));
        }
        for (; j < rows; j++) {
            const int v = PostOf(record, j, swap);
            l = v >= VOID_THRESHOLD && v < l ? v : l;
            h = v >= VOID_THRESHOLD && v > h ? v : h;
        }
    }
    short lanes[2][16];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes[0]), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes[1]), hi);
    for (int k = 0; k < 16; k++) {
        l = lanes[0][k] < l ? lanes[0][k] : l;
        h = lanes[1][k] > h ? lanes[1][k] : h;
    }
    *min = static_cast<short>(l);
    *max = static_cast<short>(h);
}
#endif

}  // namespace

void DtedRecordStats(const unsigned char *records, int count, int rows, bool swap, short *min, short *max, bool avx2)
{
#if QUILL_DTED_X86
    if (avx2) {
        RecordStatsAvx2(records, count, rows, swap, min, max);
        return;
    }
#endif
    const ptrdiff_t recordBytes = kDtedRecordOverhead + 2 * ptrdiff_t(rows);
    int l = *min, h = *max;
    for (int b = 0; b < count; b++) {
        for (int j = 0; j < rows; j++) {
            const int v = PostOf(records + b * recordBytes, j, swap);
            l = v >= VOID_THRESHOLD && v < l ? v : l;
            h = v >= VOID_THRESHOLD && v > h ? v : h;
        }
    }
    *min = static_cast<short>(l);
    *max = static_cast<short>(h);
}


namespace {

// The portable loop of DtedShadeColours, from pixel `from` on.
void ShadeColoursFrom(const Rgba *colours, const unsigned char *shades, const short *posts, int from, int count,
                      int channels, unsigned char *pixels)
{
    for (int x = from; x < count; x++) {
        const Rgba c = colours[x];
        const int s = posts[x] >= VOID_THRESHOLD ? shades[x] : 255;
        unsigned char *p = pixels + ptrdiff_t(x) * channels;
        p[0] = static_cast<unsigned char>((c.r * s + 127) / 255);
        p[1] = static_cast<unsigned char>((c.g * s + 127) / 255);
        p[2] = static_cast<unsigned char>((c.b * s + 127) / 255);
        if (channels == 4) {
            p[3] = c.a;
        }
    }
}

#if QUILL_DTED_X86
// Sixteen 16-bit colour channels times their shades, rounded: (c x s + 127)
// / 255.
__attribute__((target("avx2"))) inline __m256i ShadedAvx2(__m256i colour, __m256i shade)
{
    const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(colour, shade), _mm256_set1_epi16(127));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(1)), _mm256_srli_epi16(v, 8)), 8);
}

// Eight RGB pixels a step: the colours and shades widened to 16 bits, the
// products rounded and divided by 255 as (v + 1 + (v >> 8)) >> 8, which is
// v / 255 for every v up to 65534 (a product and 127 reach 65152), then each
// pixel's three bytes packed together. Returns the pixels done.
__attribute__((target("avx2"))) int ShadeColoursAvx2(const Rgba *colours, const unsigned char *shades,
                                                    const short *posts, int count, unsigned char *pixels)
{
    // The colours' widened halves hold pixels x, x + 1 | x + 4, x + 5 and
    // x + 2, x + 3 | x + 6, x + 7: each pixel's shade spread over the
    // 16-bit lanes of its four channels to match.
    const __m256i first = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 8, 9, 8, 9, 8, 9, 8, 9, 10,
                                           11, 10, 11, 10, 11, 10, 11);
    const __m256i second = _mm256_setr_epi8(4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7, 12, 13, 12, 13, 12, 13,
                                            12, 13, 14, 15, 14, 15, 14, 15, 14, 15);
    // Each lane's twelve bytes of colour, the fourth of each pixel left out.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                          9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    // Each step stores 16 bytes for 12 twice, the last four over the next
    // pixels, which the next step (or the portable loop) writes: the steps
    // stop with two pixels to spare.
    for (; x + 10 <= count; x += 8) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(colours + x));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(posts + x));
        const __m128i valid = _mm_cmpgt_epi16(p, _mm_set1_epi16(VOID_THRESHOLD - 1));
        const __m128i s8 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(shades + x)));
        const __m128i s16 = _mm_blendv_epi8(_mm_set1_epi16(255), s8, valid);
        const __m256i s = _mm256_set_m128i(s16, s16);
        const __m256i low = ShadedAvx2(_mm256_unpacklo_epi8(c, zero), _mm256_shuffle_epi8(s, first));
        const __m256i high = ShadedAvx2(_mm256_unpackhi_epi8(c, zero), _mm256_shuffle_epi8(s, second));
        // Pixels x ... x + 3 in the low lane, x + 4 ... x + 7 in the high.
        const __m256i rgb = _mm256_shuffle_epi8(_mm256_packus_epi16(low, high), pack);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pixels + 3 * ptrdiff_t(x)), _mm256_castsi256_si128(rgb));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pixels + 3 * ptrdiff_t(x) + 12), _mm256_extracti128_si256(rgb, 1));
    }
    return x;
}

// Eight RGBA pixels a step, as ShadeColoursAvx2 shades them, each pixel's
// alpha its colour's, stored whole. Returns the pixels done.
__attribute__((target("avx2"))) int ShadeColoursRgbaAvx2(const Rgba *colours, const unsigned char *shades,
                                                        const short *posts, int count, unsigned char *pixels)
{
    const __m256i first = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 8, 9, 8, 9, 8, 9, 8, 9, 10,
                                           11, 10, 11, 10, 11, 10, 11);
    const __m256i second = _mm256_setr_epi8(4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7, 12, 13, 12, 13, 12, 13,
                                            12, 13, 14, 15, 14, 15, 14, 15, 14, 15);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(colours + x));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(posts + x));
        const __m128i valid = _mm_cmpgt_epi16(p, _mm_set1_epi16(VOID_THRESHOLD - 1));
        const __m128i s8 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(shades + x)));
        const __m128i s16 = _mm_blendv_epi8(_mm_set1_epi16(255), s8, valid);
        const __m256i s = _mm256_set_m128i(s16, s16);
        const __m256i low = ShadedAvx2(_mm256_unpacklo_epi8(c, zero), _mm256_shuffle_epi8(s, first));
        const __m256i high = ShadedAvx2(_mm256_unpackhi_epi8(c, zero), _mm256_shuffle_epi8(s, second));
        // Pixels x ... x + 3 in the low lane, x + 4 ... x + 7 in the high,
        // as the colours are; the alpha bytes the colours'.
        const __m256i rgba = _mm256_blendv_epi8(_mm256_packus_epi16(low, high), c, alpha);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pixels + 4 * ptrdiff_t(x)), rgba);
    }
    return x;
}
#endif

}  // namespace

void DtedShadeColours(const Rgba *colours, const unsigned char *shades, const short *posts, int count, int channels,
                      unsigned char *pixels, bool avx2)
{
    int from = 0;
#if QUILL_DTED_X86
    if (avx2) {
        from = channels == 3 ? ShadeColoursAvx2(colours, shades, posts, count, pixels)
                             : ShadeColoursRgbaAvx2(colours, shades, posts, count, pixels);
    }
#else
    (void)avx2;
#endif
    ShadeColoursFrom(colours, shades, posts, from, count, channels, pixels);
}

