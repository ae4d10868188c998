// Streams the tests build.
#include "fixtures.h"

#include "../../dted/dtedinternal.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kit {

std::string RawHeaderText(int width, int height, int nchan, const char *type, const char *scan, const char *order)
{
    return "Magic=RAW\nWidth=" + std::to_string(width) + "\nHeight=" + std::to_string(height) +
           "\nNumChan=" + std::to_string(nchan) + "\nByteOrder=" + order + "\nScanOrder=" + scan +
           "\nPixelType=" + type + "\n";
}

std::string ByteSamples(const std::vector<int> &values)
{
    std::string bytes;
    for (int v : values) {
        bytes += char(v);
    }
    return bytes;
}

std::string ShortSamples(const std::vector<unsigned> &values, bool bigEndian)
{
    std::string bytes;
    for (unsigned v : values) {
        // 0x1234 gives 12 34 big-endian and 34 12 little-endian, whatever the host's own order.
        // Bits above the sixteenth are dropped.
        bytes += char(bigEndian ? (v >> 8) & 0xff : v & 0xff);
        bytes += char(bigEndian ? v & 0xff : (v >> 8) & 0xff);
    }
    return bytes;
}

std::string FloatSamples(const std::vector<float> &values, bool bigEndian)
{
    std::string bytes;
    for (float f : values) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; i++) {
            // The bits of 1.0f are 0x3F800000: the big-endian shifts 24, 16, 8, 0 store 3F 80 00
            // 00, the little-endian ones the reverse.
            const int shift = bigEndian ? 24 - 8 * i : 8 * i;
            bytes += char((bits >> shift) & 0xff);
        }
    }
    return bytes;
}

std::string TypedSamples(const std::string &type, const std::vector<double> &values, bool bigEndian)
{
    std::string bytes;
    for (double v : values) {
        uint64_t bits = 0;
        int size = 4;
        if (type == "byte" || type == "short" || type == "uint32") {
            // A value of -1 or less must not reach this conversion, which is undefined for it; the
            // signed types take the branch below.
            bits = uint64_t(v);
            size = type == "byte" ? 1 : type == "short" ? 2 : 4;
        } else if (type == "int16" || type == "int32") {
            // Through int64_t a negative value becomes two's complement, whose low bytes are the
            // stored sample: -2 as int16 is FF FE big-endian.
            bits = uint64_t(int64_t(v));
            size = type == "int16" ? 2 : 4;
        } else if (type == "float") {
            const float f = static_cast<float>(v);
            uint32_t b;
            std::memcpy(&b, &f, 4);
            bits = b;
        } else {
            // A type name not matched above lands here too and is stored as an eight-byte double.
            std::memcpy(&bits, &v, 8);
            size = 8;
        }
        for (int i = 0; i < size; i++) {
            const int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
            bytes += char((bits >> shift) & 0xff);
        }
    }
    return bytes;
}

bool HostIsBigEndian()
{
    return !HostIsLittleEndian();
}

std::string DtedHeaderText(const std::string &rowsField, const std::string &columnsField)
{
    std::string block(kDtedHeaderBytes, ' ');
    // Overwrites in place, so the block keeps its length as long as the text ends inside it. The
    // text's width is not checked: a longer one runs into the neighbouring field.
    auto put = [&block](int offset, const std::string &text) { block.replace(offset, text.size(), text); };
    put(0, "UHL1");
    put(DTED_LONGITUDE, "0060000E");
    put(DTED_LATITUDE, "0000000N");
    put(DTED_EW_INTERVAL, "0030");
    put(DTED_NS_INTERVAL, "0030");
    put(DTED_ACCURACY, "0008");
    put(DTED_SECURITY, "U  ");
    // The user header label's counts as the data set identification's, as
    // producers write them.
    put(DTED_UHL_COLUMNS, columnsField);
    put(DTED_UHL_ROWS, rowsField);
    put(80, "DSIU");
    put(DTED_LEVEL, "DTED1");
    put(DTED_ROWS, rowsField);
    put(DTED_COLUMNS, columnsField);
    put(DTED_COVERAGE, "99");
    put(728, "ACC");
    return block;
}

std::string DtedField(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d", value);
    return text;
}

std::string DtedRecordOfWords(const std::vector<unsigned> &words, int index)
{
    // The character list keeps the zero bytes, where a string literal would end at the first.
    // Index 300 is stored as 01 2C.
    std::string r = {'\xaa', '\0', '\0', '\0', char(index >> 8), char(index), '\0', '\0'};
    for (unsigned w : words) {
        r += char((w >> 8) & 0xff);
        r += char(w & 0xff);
    }
    return r + DtedChecksum(r);
}

std::string DtedChecksum(const std::string &record)
{
    uint32_t sum = 0;
    for (char c : record) {
        // Without the cast a signed char would add the sentinel 0xAA as -86.
        sum += static_cast<unsigned char>(c);
    }
    return {char(sum >> 24), char(sum >> 16), char(sum >> 8), char(sum)};
}

unsigned DtedWord(int post)
{
    // -5 gives 0x8005 and 5 gives 0x0005. A magnitude above 32767 would spill into the sign bit.
    return post < 0 ? 0x8000u | unsigned(-post) : unsigned(post);
}

std::string DtedRecord(const std::vector<int> &posts, int index)
{
    std::vector<unsigned> words;
    for (int v : posts) {
        words.push_back(DtedWord(v));
    }
    return DtedRecordOfWords(words, index);
}

std::string DtedTile(const std::vector<std::vector<int>> &columns)
{
    // The row count comes from the first column alone, so columns of other lengths give records
    // that disagree with the header. With no columns, at() throws.
    std::string s = DtedHeaderText(DtedField(int(columns.at(0).size())), DtedField(int(columns.size())));
    for (size_t i = 0; i < columns.size(); i++) {
        s += DtedRecord(columns[i], int(i));
    }
    return s;
}

std::string DtedEveryWordRecords()
{
    std::string records;
    for (int i = 0; i < 256; i++) {
        std::vector<unsigned> words;
        for (unsigned j = 0; j < 256; j++) {
            // The number i * 256 + j takes each value from 0 to 65535 once, and multiplying by an
            // odd number modulo 65536 only reorders them: 1 gives 40503, 2 gives 15470.
            words.push_back(((unsigned(i) * 256 + j) * 40503u) & 0xffff);
        }
        // The 257th post repeats one of those words; at most 255 * 97 = 24735, it stays a
        // non-negative post.
        words.push_back(unsigned(i) * 97);
        records += DtedRecordOfWords(words, i);
    }
    return records;
}

std::string DtedEveryWordTile()
{
    return DtedHeaderText(DtedField(257), DtedField(256)) + DtedEveryWordRecords();
}

}  // namespace kit
