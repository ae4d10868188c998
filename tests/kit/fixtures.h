// Streams the tests build: RAW headers and samples in either byte order, DTED
// header blocks, records and whole tiles. Shared by the unit tests, the
// fuzzers' checks and the benchmarks.
#pragma once

#include <string>
#include <vector>

namespace kit {

// The seven header lines of a RAW stream.
std::string RawHeaderText(int width, int height, int nchan = 1, const char *type = "byte",
                          const char *scan = "TopDown", const char *order = "Intel");
// Samples as stored: bytes; 16-bit and float samples big-endian (Motorola)
// or little-endian (Intel).
std::string ByteSamples(const std::vector<int> &values);
std::string ShortSamples(const std::vector<unsigned> &values, bool bigEndian);
std::string FloatSamples(const std::vector<float> &values, bool bigEndian);
// Samples of any RAW pixel type (byte, short, float, int16, uint32, int32,
// double) as stored, from values the type holds exactly (float: values
// within its range, infinities or NaN).
std::string TypedSamples(const std::string &type, const std::vector<double> &values, bool bigEndian);
// Whether the host stores numbers as Motorola does.
bool HostIsBigEndian();

// A DTED header block with the row and column fields as stored (four
// characters each), the same in the user header label and the data set
// identification, and real-looking report fields; the rest is blank.
std::string DtedHeaderText(const std::string &rowsField, const std::string &columnsField);
// A number as a four-character DTED field, "%04d".
std::string DtedField(int value);
// One data record, the column `index` (from 0) of its tile: sentinel, block
// count 0, longitude count `index`, latitude count 0, the stored words
// big-endian, its checksum.
std::string DtedRecordOfWords(const std::vector<unsigned> &words, int index);
// The checksum of a record's bytes in front of it: their unsigned 32-bit
// sum, most significant byte first.
std::string DtedChecksum(const std::string &record);
// A post as DTED stores it: sign and magnitude (the void -32767 is 0xFFFF).
unsigned DtedWord(int post);
// One data record of posts -32767 ... 32767, the column `index`.
std::string DtedRecord(const std::vector<int> &posts, int index);
// A whole stream: columns[i] holds the posts of record i, south first.
std::string DtedTile(const std::vector<std::vector<int>> &columns);
// The data records of a tile of 256 records of 257 posts holding every
// stored word once (scattered by an odd factor), the void and the words
// written in two's complement by mistake among them, and one more post a
// record; and the whole tile, its header block in front.
std::string DtedEveryWordRecords();
std::string DtedEveryWordTile();

}  // namespace kit
