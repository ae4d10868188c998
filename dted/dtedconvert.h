// Blocks of data records into the columns of an image: what a read's
// second pass does with the records it reads again. Each record is a column
// of the image, its posts south first; a block of records becomes columns of
// greys (through a formula fitted to the exact mapping and checked against
// it) or of decoded posts, image rows north first. Each loop has an AVX2
// copy (the greys an AVX-512 one too), chosen at run time, that gives the
// same values.
#pragma once

#include "dtedinternal.h"

// The grey formula (DtedLinearGrey, DtedFitLinearGrey) is in dtedinternal.h.
// The posts jLow ... jHigh (counted from the south, 0 <= jLow <= jHigh <
// rows) of `count` records of `rows` posts held one after another, as
// stored (byte-swapped where `swap`), into the columns of an image: record b
// into column b, image row k holding post jHigh - k, rows `pitch` values
// apart. Greys by the formula, simd at most HostSimd (AVX-512 tiles of
// 32 posts); or the decoded posts themselves, avx2 as the processor has it
// (HostHasAvx2).
void DtedRecordsToGreys(const DtedLinearGrey &g, const unsigned char *records, int count, int rows, int jLow,
                        int jHigh, bool swap, unsigned char *image, ptrdiff_t pitch, SimdLevel simd);
void DtedRecordsToPosts(const unsigned char *records, int count, int rows, int jLow, int jHigh, bool swap,
                        short *image, ptrdiff_t pitch, bool avx2);

// The formula's greys of `count` decoded posts; avx2 as the processor has
// it.
void DtedGreysOfPosts(const DtedLinearGrey &g, const short *posts, int count, unsigned char *out, bool avx2);
// The extremes of `count` decoded posts that are no voids, widening *min
// and *max; avx2 as the processor has it.
void DtedPostStats(const short *posts, int count, short *min, short *max, bool avx2);

// The extremes of the valid posts of `count` records, widening *min and
// *max, without changing the records; avx2 as the processor has it.
void DtedRecordStats(const unsigned char *records, int count, int rows, bool swap, short *min, short *max, bool avx2);

// The pixels of `count` posts in colours under a shade: each colour channel
// times the post's shade, round(c x s / 255) as (c x s + 127) / 255; a void
// (post below VOID_THRESHOLD) keeps its colour, and alpha is not shaded.
// `channels` 3 (RGB) or 4 (RGBA); avx2 as the processor has it.
void DtedShadeColours(const Rgba *colours, const unsigned char *shades, const short *posts, int count, int channels,
                      unsigned char *pixels, bool avx2);
