// Sources over channels and data objects.
#include "source.h"

#include <cstring>
#include <sys/stat.h>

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
            src.exact = true;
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
        src.exact = true;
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
