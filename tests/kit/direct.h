// The direct paths, sample by sample, that the tests and the benchmarks
// compare the reads' fast paths with: a whole buffer stretched in place and
// then converted row by row, and DTED records read one at a time. No read
// takes them.
#pragma once

#include "../../dted/dtedinternal.h"
#include "../../raw/rawinternal.h"

// Stretches the whole buffer in place (every channel but a fourth that is
// alpha), then converts rows.
void RawNormaliseFloat(const float *min, float *buffer, int width, int height, int nchan, const float *max,
                       bool alpha = false);
void RawNormaliseShort(const float *min, unsigned short *buffer, int width, int height, int nchan,
                       const float *max, bool alpha = false);
void RawFloatRowToBytes(int count, unsigned char *out, const float *row, const GammaTable *table);
void RawShortRowToBytes(int count, unsigned char *out, const unsigned short *row, const GammaTable *table);

// Reads data record i into scratch (rows values) and stores its posts as grid
// column i; with a null grid it only reads. A record cut short prints where
// (the "Error reading ..." lines) only when verbose, as the loader does.
bool DtedReadColumn(unsigned short *scratch, int rows, Source *src, short *grid, int columns, int i, bool swap,
                    bool verbose);
// The grid stretched in place, then rows converted sample by sample.
void DtedNormalise(short *grid, int columns, int rows, int nchan, const short *min, const short *max);
void DtedRowToBytes(int count, const short *row, const GammaTable *table, unsigned char *out);
