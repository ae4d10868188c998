// The shared frame: byte sources, buffers, option words, gamma table and
// module initialisation.
#include "photoformat.h"

#include <cfloat>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

const QuillBaseStubs *quillBaseStubsPtr = nullptr;

// ---------------------------------------------------------------------------
// Byte sources

// Only a file's or a disk's end is its size: a character device such as
// /dev/zero seeks anywhere and reports its end at 0 while it delivers bytes.
// A channel without a descriptor (a virtual file system's) is taken at its
// word.
static bool EndIsSize(Tcl_Channel channel)
{
    ClientData handle = nullptr;
    if (Tcl_GetChannelHandle(channel, TCL_READABLE, &handle) != TCL_OK) {
        return true;
    }
    struct stat info;
    return fstat(static_cast<int>(reinterpret_cast<intptr_t>(handle)), &info) == 0 &&
           (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

Source ChannelSource(Tcl_Channel channel)
{
    Source src = {};
    src.handle.channel = channel;
    src.handle.state = STREAM_STATE_CHANNEL;
    src.left = -1;
    // A seekable channel tells how much is left; Tk seeks before every match
    // and read, so looking at the end and coming back changes nothing.
    Tcl_WideInt here = Tcl_Tell(channel);
    if (here >= 0 && EndIsSize(channel)) {
        Tcl_WideInt end = Tcl_Seek(channel, 0, SEEK_END);
        if (end >= here && Tcl_Seek(channel, here, SEEK_SET) == here) {
            src.left = end - here;
        } else if (end >= 0) {
            Tcl_Seek(channel, here, SEEK_SET);
        }
    }
    return src;
}

Source DataSource(Tcl_Obj *data, int firstByte)
{
    Source src = {};
    BaseBeginDataRead(data, firstByte, &src.handle);
    // Decoding never yields more bytes than the object holds.
    int length = 0;
    Tcl_GetByteArrayFromObj(data, &length);
    src.left = length;
    return src;
}

int SourceRead(Source *src, void *buffer, int count)
{
    if (count <= 0) {
        return 0;
    }
    int got = BaseReadBytes(&src->handle, buffer, count);
    if (got < 0) {
        got = 0;
    }
    if (src->left >= 0) {
        src->left = got < src->left ? src->left - got : 0;
    }
    return got;
}

// ---------------------------------------------------------------------------
// Buffers

bool TclBuffer::Allocate(Tcl_WideInt bytes)
{
    Release();
    if (bytes < 0 || bytes > kMaxBufferBytes) {
        return false;
    }
    ptr_ = Tcl_AttemptAlloc(static_cast<unsigned int>(bytes > 0 ? bytes : 1));
    return ptr_ != nullptr;
}

void TclBuffer::Release()
{
    if (ptr_ != nullptr) {
        Tcl_Free(ptr_);
        ptr_ = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Host byte order

bool HostIsLittleEndian()
{
    const unsigned char bytes[2] = {1, 2};
    unsigned short value;
    std::memcpy(&value, bytes, sizeof value);
    return value == 0x0201;
}

const char *HostByteOrderName()
{
    return HostIsLittleEndian() ? "Intel" : "Motorola";
}

// ---------------------------------------------------------------------------
// Format option words

int ParseFormatOptions(Tcl_Interp *interp, Tcl_Obj *format, const char *const *table, const char **values)
{
    int count = 0;
    Tcl_Obj **words = nullptr;
    if (BaseSplitFormatObj(interp, format, &count, &words) != TCL_OK) {
        return TCL_ERROR;
    }
    // Word 0 names the format.
    for (int i = 1; i < count; i += 2) {
        int index = 0;
        if (Tcl_GetIndexFromObj(interp, words[i], table, "format option", 0, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        if (i + 1 >= count) {
            Tcl_AppendResult(interp, "No value for option \"", Tcl_GetString(words[i]), "\"", nullptr);
            return TCL_ERROR;
        }
        values[index] = Tcl_GetStringFromObj(words[i + 1], nullptr);
    }
    return TCL_OK;
}

int MatchWord(const char *value, const char *const *candidates, int count)
{
    size_t n = std::strlen(value);
    for (int i = 0; i < count; i++) {
        if (std::strncmp(candidates[i], value, n) == 0) {
            return i;
        }
    }
    return -1;
}

int ParseBooleanWord(Tcl_Interp *interp, const char *value, const char *messagePrefix, bool *out)
{
    static constexpr const char *kWords[] = {"1", "true", "on", "0", "false", "off"};
    int index = MatchWord(value, kWords, 6);
    if (index < 0) {
        Tcl_AppendResult(interp, messagePrefix, value, "\": should be 1 or 0, on or off, true or false",
                         nullptr);
        return TCL_ERROR;
    }
    *out = index < 3;
    return TCL_OK;
}

// ---------------------------------------------------------------------------
// Gamma table

bool BuildGammaTable(GammaTable &table, float gamma)
{
    // Written so that NaN fails as well: pow with a NaN exponent would fill
    // the table with NaN.
    if (!(gamma >= 0.01 && gamma <= 100.0)) {
        std::printf("Invalid gamma value %f\n", static_cast<double>(gamma));
        return false;
    }
    const double e = 1.0 / gamma;
    const float k = 1.0f / 255.0f;
    for (int i = 0; i < 256; i++) {
        table[i] = static_cast<float>(std::pow(i * static_cast<double>(k), e));
    }
    table[256] = 1.0f;
    return true;
}

// ---------------------------------------------------------------------------
// Module initialisation

int InitFormatModule(Tcl_Interp *interp, Tk_PhotoImageFormat *format, const char *packageName)
{
    if (Tcl_InitStubs(interp, "8.1", 0) == nullptr) {
        return TCL_ERROR;
    }
    if (Tk_InitStubs(interp, "8.1", 0) == nullptr) {
        return TCL_ERROR;
    }
    ClientData clientData = nullptr;
    if (Tcl_PkgRequireEx(interp, "quill::base", QUILL_VERSION, 0, &clientData) == nullptr ||
        clientData == nullptr) {
        return TCL_ERROR;
    }
    quillBaseStubsPtr = static_cast<const QuillBaseStubs *>(clientData);
    Tk_CreatePhotoImageFormat(format);
    return Tcl_PkgProvide(interp, packageName, QUILL_VERSION) == TCL_OK ? TCL_OK : TCL_ERROR;
}

// ---------------------------------------------------------------------------
// Messages

void AppendFormatted(Tcl_Interp *interp, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Tcl_AppendResult(interp, text, nullptr);
}

// ---------------------------------------------------------------------------
// Numbers from option words

int OptionInt(const char *text)
{
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

short LowShort(int value)
{
    int low = value & 0xffff;
    return static_cast<short>(low >= 0x8000 ? low - 0x10000 : low);
}

float ToSingle(double value)
{
    if (value > FLT_MAX) {
        return HUGE_VALF;
    }
    if (value < -FLT_MAX) {
        return -HUGE_VALF;
    }
    return static_cast<float>(value);
}

// ---------------------------------------------------------------------------
// Photo output

int ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, Tcl_WideInt width, Tcl_WideInt height,
                const char *handlerName)
{
    if (!PhotoSizeFits(width, height)) {
        AppendFormatted(interp, "%s handler: a photo of %lld x %lld pixels is too large\n", handlerName,
                        static_cast<long long>(width), static_cast<long long>(height));
        return TCL_ERROR;
    }
    return Tk_PhotoExpand(interp, photo, static_cast<int>(width), static_cast<int>(height));
}

Tk_PhotoImageBlock RowBlock(unsigned char *pixels, int width, int nchan, int pitch)
{
    Tk_PhotoImageBlock block;
    block.pixelPtr = pixels;
    block.width = width;
    block.height = 1;
    block.pitch = pitch;
    block.pixelSize = nchan;
    block.offset[0] = 0;
    block.offset[1] = nchan > 1 ? 1 : 0;
    block.offset[2] = nchan > 1 ? 2 : 0;
    block.offset[3] = 0;
    return block;
}
