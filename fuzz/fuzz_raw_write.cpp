// libFuzzer target: the RAW write core on a photo block built from the input,
// into a byte sink that is sometimes too small (and must then fail with the
// write error); an empty block is refused; a complete write is read back and
// must give the block's pixels.
//
// Input layout: width, height (6 bits each), pixel size (1 + 2 bits) with the
// pitch's spare bytes in bits 2-4, the red, green, blue and alpha offsets
// (taken modulo the pixel size; alpha bit 7 gives Tk's -1), the channel
// count, flags (bit 0 BottomUp, bit 1 verbose, bit 2 a sink limit of 2 x the
// next byte, bit 3 extra option words, bit 4 Tk's string write instead of
// the sink: base64 text in the interpreter result), the limit byte, then with
// flag bit 3 one byte n and n bytes of option words, then the pixel bytes
// (repeated to fill the block).
#include "fuzzread.h"
#include "../raw/rawinternal.h"

#include <memory>

namespace {

// Mostly the counts a photo write can use, sometimes any other byte as a
// signed number.
int ChannelCount(uint8_t code)
{
    static constexpr int kCounts[] = {1, 3, 4, 0, 2, 5, -3};
    return code < 224 ? kCounts[code % 7] : static_cast<int8_t>(code);
}

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t Next() { return at < size ? data[at++] : 0; }
};

[[noreturn]] void Fail(const char *what, const std::string &format, const std::string &result)
{
    std::fprintf(stderr, "FINDING: %s\nformat: %s\nresult: %s\n", what, format.c_str(), result.c_str());
    std::abort();
}

QUILL_FUZZ_CHECK std::string ExpectedHeader(int width, int height, int nchan, bool bottomUp)
{
    return "Magic=RAW\nWidth=" + std::to_string(width) + "\nHeight=" + std::to_string(height) +
           "\nNumChan=" + std::to_string(nchan) + "\nByteOrder=" + HostByteOrderName() +
           "\nScanOrder=" + (bottomUp ? "BottomUp" : "TopDown") + "\nPixelType=byte\n";
}

// Whether a block carries alpha: an alpha offset inside the pixel that is
// none of the colours'.
QUILL_FUZZ_CHECK bool HasAlpha(const Tk_PhotoImageBlock &block)
{
    const int *o = block.offset;
    return o[3] >= 0 && o[3] < block.pixelSize && o[3] != o[0] && o[3] != o[1] && o[3] != o[2];
}

// The samples a write must produce, from the block as the format defines
// them: red only with one channel; red, green, blue and with four channels
// the alpha, 255 for a block without one; rows in the file's scan order.
QUILL_FUZZ_CHECK std::string ExpectedSamples(const Tk_PhotoImageBlock &block, int nchan, bool bottomUp)
{
    const int *o = block.offset;
    std::string out;
    for (int r = 0; r < block.height; r++) {
        const int y = bottomUp ? block.height - 1 - r : r;
        for (int x = 0; x < block.width; x++) {
            const unsigned char *p = block.pixelPtr + ptrdiff_t(y) * block.pitch + ptrdiff_t(x) * block.pixelSize;
            out += static_cast<char>(p[o[0]]);
            if (nchan > 1) {
                out += static_cast<char>(p[o[1]]);
                out += static_cast<char>(p[o[2]]);
            }
            if (nchan == 4) {
                out += static_cast<char>(HasAlpha(block) ? p[o[3]] : 255);
            }
        }
    }
    return out;
}

// Reads the written bytes back through the read core and compares every
// pixel with the block: grey from red with one channel, red, green and blue
// otherwise, and with four channels the alpha as well.
QUILL_FUZZ_CHECK void CheckReadBack(const std::string &written, const Tk_PhotoImageBlock &block, int nchan,
                                    const std::string &format)
{
    kit::ResetResult();
    kit::Obj data(kit::Bytes(written));
    kit::Obj readFormatObj(kit::Text("raw"));
    kit::FakePhoto photo;
    int code = WithFormatData<RawCores>(data, readFormatObj, [&](Source &src) {
        return kit::ReadPhoto<RawCores>(src, "InlineData", readFormatObj, photo.Handle(), 0, 0, block.width,
                                        block.height, 0, 0);
    });
    if (code != TCL_OK) {
        Fail("a written image does not read back", format, kit::Result());
    }
    for (int y = 0; y < block.height; y++) {
        for (int x = 0; x < block.width; x++) {
            const unsigned char *p = block.pixelPtr + ptrdiff_t(y) * block.pitch + ptrdiff_t(x) * block.pixelSize;
            const unsigned char *q = photo.At(x, y);
            bool same = nchan == 1 ? q[0] == p[block.offset[0]] && q[1] == q[0] && q[2] == q[0]
                                   : q[0] == p[block.offset[0]] && q[1] == p[block.offset[1]] &&
                                         q[2] == p[block.offset[2]];
            if (nchan == 4) {
                same = same && q[3] == (HasAlpha(block) ? p[block.offset[3]] : 255);
            } else {
                same = same && q[3] == 255;
            }
            if (!same) {
                Fail("a pixel read back differs from the block", format, "");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    Tk_PhotoImageBlock block = {};
    block.width = in.Next() & 63;
    block.height = in.Next() & 63;
    uint8_t shape = in.Next();
    block.pixelSize = 1 + (shape & 3);
    block.pitch = block.width * block.pixelSize + ((shape >> 2) & 7);
    for (int k = 0; k < 3; k++) {
        block.offset[k] = in.Next() % block.pixelSize;
    }
    uint8_t alpha = in.Next();
    block.offset[3] = alpha & 0x80 ? -1 : alpha % block.pixelSize;
    const int nchan = ChannelCount(in.Next());
    const uint8_t flags = in.Next();
    const bool bottomUp = flags & 1;
    const uint8_t limitByte = in.Next();

    std::string format = "raw -nchan " + std::to_string(nchan) + " -scanorder " + (bottomUp ? "BottomUp" : "TopDown");
    if (flags & 2) {
        format += " -verbose 1";
    }
    const bool extraWords = flags & 8;
    if (extraWords) {
        size_t n = in.Next();
        n = n < size - in.at ? n : size - in.at;
        format += ' ';
        format.append(reinterpret_cast<const char *>(data + in.at), n);
        in.at += n;
    }

    // Exactly the bytes the block addresses, so that any read past them is
    // caught.
    const size_t bytes = block.height > 0 && block.width > 0
                             ? size_t(block.pitch) * (block.height - 1) + size_t(block.width) * block.pixelSize
                             : 1;
    std::unique_ptr<unsigned char[]> pixels(new unsigned char[bytes]);
    const size_t left = size - in.at;
    for (size_t i = 0; i < bytes; i++) {
        pixels[i] = left > 0 ? data[in.at + i % left] : static_cast<unsigned char>(i);
    }
    block.pixelPtr = pixels.get();

    kit::ResetResult();
    kit::ByteSink sink;
    int code;
    std::string result;
    if (flags & 16) {
        kit::Obj formatObj(kit::Text(format));
        code = PhotoFormatProcs<RawCores>::StringWrite(kit::Interp(), formatObj, &block);
        if (code == TCL_OK) {
            sink.bytes = kit::FromBase64(kit::Result());
        } else {
            result = kit::Result();
        }
    } else {
        if (flags & 4) {
            sink.limit = size_t(limitByte) * 2;
        }
        StreamHandle handle = kit::SinkHandle(&sink);
        kit::Obj formatObj(kit::Text(format));
        code = RawCommonWrite(kit::Interp(), "InlineData", &handle, formatObj, &block);
        result = kit::Result();
    }
    if (code == TCL_ERROR && result.empty()) {
        Fail("the write failed with an empty message", format, result);
    }
    if (code != TCL_OK && code != TCL_ERROR) {
        Fail("the write returned neither TCL_OK nor TCL_ERROR", format, result);
    }
    if (extraWords) {
        return 0;  // the words may change any option: no expectation below
    }
    const bool validCount = nchan == 1 || nchan == 3 || nchan == 4;
    if (!validCount) {
        if (code != TCL_ERROR || !sink.bytes.empty()) {
            Fail("a write with an unusable channel count did not fail before writing", format, result);
        }
        return 0;
    }
    if (block.width < 1 || block.height < 1) {
        if (code != TCL_ERROR || !sink.bytes.empty()) {
            Fail("a write of an empty block did not fail before writing", format, result);
        }
        return 0;
    }
    const std::string header = ExpectedHeader(block.width, block.height, nchan, bottomUp);
    const size_t dataBytes = size_t(block.width) * block.height * nchan;
    const size_t total = header.size() + dataBytes;
    if (sink.bytes.size() > total) {
        Fail("the write produced more bytes than the image holds", format, result);
    }
    if (total > sink.limit) {
        // Cut short, in the header or the rows: the write error, with the
        // system's reason.
        if (code != TCL_ERROR || result != "RAW handler: error writing \"InlineData\": no space left on device\n") {
            Fail("a short write was not reported as one", format, result);
        }
        return 0;
    }
    if (code != TCL_OK || sink.bytes != header + ExpectedSamples(block, nchan, bottomUp)) {
        Fail("a complete write does not hold the header and the block's samples", format, result);
    }
    CheckReadBack(sink.bytes, block, nchan, format);
    return 0;
}
