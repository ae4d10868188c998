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

namespace {

// What the base package is told about a data object: its own first byte to
// read it as it stands, or a value no byte has to decode it from base64.
constexpr int kDecodeBase64 = -1;

// How many bytes the base64 reading of a data object yields, counting no
// further than `enough`.
Tcl_WideInt DecodedBytes(Tcl_Obj *data, Tcl_WideInt enough)
{
    StreamHandle peek = {};
    BaseBeginDataRead(data, kDecodeBase64, &peek);
    char scratch[4096];
    Tcl_WideInt total = 0;
    while (total < enough) {
        Tcl_WideInt want = enough - total < Tcl_WideInt(sizeof scratch) ? enough - total : sizeof scratch;
        int got = BaseReadBytes(&peek, scratch, static_cast<int>(want));
        if (got <= 0) {
            break;
        }
        total += got;
    }
    return total;
}

// True when the base64 reading of a data object starts with `magic`.
bool DecodesTo(Tcl_Obj *data, const char *magic)
{
    StreamHandle peek = {};
    BaseBeginDataRead(data, kDecodeBase64, &peek);
    char head[16];
    const int n = static_cast<int>(std::strlen(magic));
    return n <= int(sizeof head) && BaseReadBytes(&peek, head, n) == n && std::memcmp(head, magic, n) == 0;
}

// Whether a data object holds base64 text rather than the format's bytes.
// Tk hands every data object over as a byte array, so its type tells
// nothing: what it holds does.
bool IsBase64Data(Tcl_Obj *data, const unsigned char *bytes, int length, const DataSignature &signature)
{
    if (signature.magic != nullptr) {
        const size_t n = std::strlen(signature.magic);
        if (size_t(length) >= n && std::memcmp(bytes, signature.magic, n) == 0) {
            return false;
        }
        return DecodesTo(data, signature.magic);
    }
    if (signature.exactBytes < 0 || length == signature.exactBytes) {
        return false;
    }
    // Four characters of text decode to three bytes at the most.
    if (Tcl_WideInt(length) / 4 * 3 + 2 < signature.exactBytes) {
        return false;
    }
    return DecodedBytes(data, signature.exactBytes) >= signature.exactBytes;
}

}  // namespace

Source DataSource(Tcl_Obj *data, const DataSignature &signature)
{
    Source src = {};
    int length = 0;
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(data, &length);
    if (IsBase64Data(data, bytes, length, signature)) {
        BaseBeginDataRead(data, kDecodeBase64, &src.handle);
        src.left = Tcl_WideInt(length) / 4 * 3 + 2;
    } else {
        BaseBeginDataRead(data, length > 0 ? bytes[0] : 0, &src.handle);
        src.left = length;
    }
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

int ParseFormatOptions(Tcl_Interp *interp, Tcl_Obj *format, const char *const *table, Tcl_Obj **values)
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
            if (interp != nullptr) {
                Tcl_AppendResult(interp, "No value for option \"", Tcl_GetString(words[i]), "\"", nullptr);
            }
            return TCL_ERROR;
        }
        values[index] = words[i + 1];
    }
    return TCL_OK;
}

int MatchWord(const char *value, const char *const *candidates, int count)
{
    const size_t n = std::strlen(value);
    int found = -1;
    for (int i = 0; n > 0 && i < count; i++) {
        if (std::strncmp(candidates[i], value, n) == 0) {
            if (found >= 0) {
                return -1;
            }
            found = i;
        }
    }
    return found;
}

int IntOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, int fallback, int *out)
{
    *out = fallback;
    if (value != nullptr && Tcl_GetIntFromObj(nullptr, value, out) != TCL_OK) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "expected integer for option \"", name, "\" but got \"", Tcl_GetString(value),
                             "\"", nullptr);
        }
        return TCL_ERROR;
    }
    return TCL_OK;
}

int RealOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, double fallback, double *out)
{
    *out = fallback;
    if (value != nullptr && Tcl_GetDoubleFromObj(nullptr, value, out) != TCL_OK) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "expected floating-point number for option \"", name, "\" but got \"",
                             Tcl_GetString(value), "\"", nullptr);
        }
        return TCL_ERROR;
    }
    return TCL_OK;
}

int BooleanOption(Tcl_Interp *interp, Tcl_Obj *value, bool fallback, const char *messagePrefix, bool *out)
{
    int flag = fallback;
    if (value != nullptr && Tcl_GetBooleanFromObj(nullptr, value, &flag) != TCL_OK) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, messagePrefix, Tcl_GetString(value),
                             "\": should be 1 or 0, on or off, true or false", nullptr);
        }
        return TCL_ERROR;
    }
    *out = flag != 0;
    return TCL_OK;
}

// ---------------------------------------------------------------------------
// Gamma table

bool BuildGammaTable(GammaTable &table, float gamma)
{
    // Written so that NaN fails as well: pow with a NaN exponent would fill
    // the table with NaN.
    if (!(gamma >= 0.01 && gamma <= 100.0)) {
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

int PrepareGamma(Tcl_Interp *interp, const char *handler, float gamma, bool used, GammaTable *table,
                 const GammaTable **lookup)
{
    *lookup = nullptr;
    if (!used || gamma == 1.0f) {
        return TCL_OK;
    }
    if (!BuildGammaTable(*table, gamma)) {
        PrintStdout("Invalid gamma value %f\n", static_cast<double>(gamma));
        AppendFormatted(interp, "%s handler: invalid gamma value %g: should be between 0.01 and 100\n", handler,
                        static_cast<double>(gamma));
        return FormatError(interp, handler, "OPTION");
    }
    *lookup = table;
    return TCL_OK;
}

// ---------------------------------------------------------------------------
// Module initialisation

int InitFormatModule(Tcl_Interp *interp, Tk_PhotoImageFormat *format, Tcl_ThreadDataKey *registered,
                     const char *packageName)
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
    // Tcl's thread data starts zeroed in every thread.
    auto *done = static_cast<int *>(Tcl_GetThreadData(registered, sizeof(int)));
    if (!*done) {
        Tk_CreatePhotoImageFormat(format);
        *done = 1;
    }
    return Tcl_PkgProvide(interp, packageName, QUILL_VERSION) == TCL_OK ? TCL_OK : TCL_ERROR;
}

// ---------------------------------------------------------------------------
// Messages

void AppendFormatted(Tcl_Interp *interp, const char *format, ...)
{
    if (interp == nullptr) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Tcl_AppendResult(interp, text, nullptr);
}

int FormatError(Tcl_Interp *interp, const char *handler, const char *code)
{
    if (interp != nullptr) {
        Tcl_SetErrorCode(interp, "QUILL", handler, code, nullptr);
    }
    return TCL_ERROR;
}

void PrintStdout(const char *format, ...)
{
    Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT);
    if (out == nullptr) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Tcl_WriteChars(out, text, -1);
}

void FlushStdout()
{
    Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT);
    if (out != nullptr) {
        Tcl_Flush(out);
    }
}

// ---------------------------------------------------------------------------
// Numbers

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
// Tk format procedures

void ShowStoredSize(Tk_PhotoHandle photo)
{
    int width = 0, height = 0;
    Tk_PhotoGetSize(photo, &width, &height);
    if (width < 1 || height < 1) {
        Tk_PhotoBlank(photo);
        return;
    }
    Tk_PhotoImageBlock stored;
    Tk_PhotoGetImage(photo, &stored);
    unsigned char pixel[4];
    for (int k = 0; k < 4; k++) {
        pixel[k] = stored.offset[k] >= 0 && stored.offset[k] < stored.pixelSize ? stored.pixelPtr[stored.offset[k]]
                                                                                   : 255;
    }
    // A grey pixel goes back as grey, so that a grey photo stays one.
    const bool grey = pixel[0] == pixel[1] && pixel[0] == pixel[2];
    Tk_PhotoImageBlock block = {pixel, 1, 1, 4, 4, {0, grey ? 0 : 1, grey ? 0 : 2, 3}};
    BasePutPhotoBlock(nullptr, photo, &block, 0, 0, 1, 1, TK_PHOTO_COMPOSITE_SET);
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
