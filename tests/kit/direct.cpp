// The direct paths the fast paths are compared with.
#include "direct.h"

namespace {

// The stretch of each channel but a fourth that is alpha.
int StretchedChannels(int nchan, bool alpha)
{
    // Subtracts one whatever nchan is, so alpha belongs with four channels: 4 gives 3, and
    // channels 0 to 2 are stretched.
    return alpha ? nchan - 1 : nchan;
}

void PrintCut(bool verbose, const char *line)
{
    if (verbose) {
        PrintStdout("%s", line);
    }
}

}  // namespace

// The buffer is rewritten in place, so min and max must be those of the samples before the call. A
// skipped alpha channel keeps its stored values.
void RawNormaliseFloat(const float *min, float *buffer, int width, int height, int nchan, const float *max,
                       bool alpha)
{
    RawStretch stretch[4];
    const int stretched = StretchedChannels(nchan, alpha);
    for (int c = 0; c < stretched; c++) {
        // Maps min to 0 and max to 1: with 2 and 6 the scale is 0.25 and the offset -0.5. Equal
        // extremes give no finite scale, and the stretch is marked flat.
        stretch[c] = RawStretchOf(1.0, min[c], max[c]);
    }
    const ptrdiff_t count = static_cast<ptrdiff_t>(width) * height * nchan;
    for (ptrdiff_t i = 0; i < count; i += nchan) {
        for (int c = 0; c < stretched; c++) {
            buffer[i + c] = RawStretchFloat(buffer[i + c], stretch[c]);
        }
    }
}

void RawNormaliseShort(const float *min, unsigned short *buffer, int width, int height, int nchan,
                       const float *max, bool alpha)
{
    RawStretch stretch[4];
    const int stretched = StretchedChannels(nchan, alpha);
    for (int c = 0; c < stretched; c++) {
        // The numerator is the top of the 16-bit range: extremes 1000 and 2000 give scale 65.535
        // and offset -65535, so 2000 lands on 65535.
        stretch[c] = RawStretchOf(65535.0, min[c], max[c]);
    }
    const ptrdiff_t count = static_cast<ptrdiff_t>(width) * height * nchan;
    for (ptrdiff_t i = 0; i < count; i += nchan) {
        for (int c = 0; c < stretched; c++) {
            buffer[i + c] = RawStretchShort(buffer[i + c], stretch[c]);
        }
    }
}

void RawFloatRowToBytes(int count, unsigned char *out, const float *row, const GammaTable *table)
{
    for (int i = 0; i < count; i++) {
        out[i] = RawFloatByte(row[i], table);
    }
}

void RawShortRowToBytes(int count, unsigned char *out, const unsigned short *row, const GammaTable *table)
{
    for (int i = 0; i < count; i++) {
        out[i] = RawShortByte(row[i], table);
    }
}

bool DtedReadColumn(unsigned short *scratch, int rows, Source *src, short *grid, int columns, int i, bool swap,
                    bool verbose)
{
    unsigned char word[4];
    // The header's eight bytes are read past; the caller's i, not the record, decides the grid
    // column.
    if (SourceRead(src, word, 4) != 4 || SourceRead(src, word, 2) != 2 || SourceRead(src, word, 2) != 2) {
        PrintCut(verbose, "Error reading column header\n");
        return false;
    }
    const int bytes = rows * 2;
    if (SourceRead(src, scratch, bytes) != bytes) {
        PrintCut(verbose, "Error reading elevation data\n");
        return false;
    }
    if (grid != nullptr) {
        for (int j = 0; j < rows; j++) {
            // A record is a column of a grid stored by rows, so its posts lie columns apart: with
            // 3 columns and i = 1 they go to 1, 4, 7.
            grid[ptrdiff_t(j) * columns + i] = DtedPost(scratch[j], swap);
        }
    }
    // Read even without a grid, so that the source stands at the next record. A cut here returns
    // false with the column already stored.
    if (SourceRead(src, word, 4) != 4) {
        PrintCut(verbose, "Error reading checksum\n");
        return false;
    }
    return true;
}

void DtedNormalise(short *grid, int columns, int rows, int nchan, const short *min, const short *max)
{
    // stretch holds four entries, and a count of 0 would never advance the pixel loop below.
    if (nchan < 1 || nchan > 4) {
        return;
    }
    DtedStretch stretch[4];
    for (int c = 0; c < nchan; c++) {
        stretch[c] = DtedStretchOf(min[c], max[c]);
    }
    const ptrdiff_t count = ptrdiff_t(columns) * rows * nchan;
    for (ptrdiff_t i = 0; i < count; i += nchan) {
        for (int c = 0; c < nchan; c++) {
            grid[i + c] = DtedStretchPost(grid[i + c], stretch[c]);
        }
    }
}

void DtedRowToBytes(int count, const short *row, const GammaTable *table, unsigned char *out)
{
    for (int i = 0; i < count; i++) {
        out[i] = DtedByte(row[i], table);
    }
}
