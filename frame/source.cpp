// Sources over channels and data objects.
#include "source.h"

#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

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

// Only a plain file channel that delivers its bytes as they stand, with
// nothing stacked on it, reads the same through pread as through Tcl.
int PlainFileDescriptor(Tcl_Channel channel)
{
    const Tcl_ChannelType *type = Tcl_GetChannelType(channel);
    ClientData handle = nullptr;
    if (type == nullptr || std::strcmp(type->typeName, "file") != 0 || Tcl_GetStackedChannel(channel) != nullptr ||
        Tcl_GetTopChannel(channel) != channel || Tcl_GetChannelHandle(channel, TCL_READABLE, &handle) != TCL_OK) {
        return -1;
    }
    // Bytes as they stand: no encoding, no line-end translation, no end mark.
    struct Setting {
        const char *option;
        const char *values[3];
    };
    static constexpr Setting kSettings[] = {{"-encoding", {"binary", "iso8859-1", nullptr}},
                                            {"-translation", {"lf", nullptr, nullptr}},
                                            {"-eofchar", {"", "{}", "{} {}"}}};
    for (const Setting &s : kSettings) {
        Tcl_DString value;
        Tcl_DStringInit(&value);
        bool plain = false;
        if (Tcl_GetChannelOption(nullptr, channel, s.option, &value) == TCL_OK) {
            for (const char *v : s.values) {
                plain = plain || (v != nullptr && std::strcmp(Tcl_DStringValue(&value), v) == 0);
            }
        }
        Tcl_DStringFree(&value);
        if (!plain) {
            return -1;
        }
    }
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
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

// Whether test(mark) holds for the signature's mark or one of its others.
template <class Test>
bool AnyMark(const DataSignature &signature, Test &&test)
{
    if (test(signature.magic)) {
        return true;
    }
    for (const char *const *m = signature.otherMagic; m != nullptr && *m != nullptr; m++) {
        if (test(*m)) {
            return true;
        }
    }
    return false;
}

// Whether the bytes start with one of the signature's marks.
bool StartsWithMark(const unsigned char *bytes, Tcl_Size length, const DataSignature &signature)
{
    return AnyMark(signature, [bytes, length](const char *mark) {
        const size_t n = std::strlen(mark);
        return size_t(length) >= n && std::memcmp(bytes, mark, n) == 0;
    });
}

bool Base64Text(Tcl_Obj *data, const unsigned char *bytes, Tcl_Size length, const DataSignature &signature)
{
    if (signature.magic != nullptr) {
        if (StartsWithMark(bytes, length, signature)) {
            return false;
        }
        return AnyMark(signature, [data](const char *mark) { return DecodesTo(data, mark); });
    }
    if (signature.exactBytes < 0 || Tcl_WideInt(length) == signature.exactBytes) {
        return false;
    }
    // Four characters of text decode to three bytes at the most.
    if (Tcl_WideInt(length) / 4 * 3 + 2 < signature.exactBytes) {
        return false;
    }
    return DecodedBytes(data, signature.exactBytes) >= signature.exactBytes;
}

}  // namespace

bool DataHoldsBytes(Tcl_Obj *data)
{
    Tcl_Size length = 0;
    return Tcl_GetByteArrayFromObj(data, &length) != nullptr;
}

int NotBytesError(Tcl_Interp *interp, const char *handler)
{
    return Fail(interp, handler, "DATA", "%s handler: the data is not bytes: it holds characters above U+00FF\n",
                handler);
}

namespace {

// The error behind a channel read that came up short, 0 when it met the
// end. Tcl may deliver the bytes before a failure and keep the failure for
// the next read: that read then reports it.
int ChannelReadError(Tcl_Channel channel)
{
    if (Tcl_Eof(channel)) {
        return 0;
    }
    int error = Tcl_GetErrno();
    if (error == 0) {
        char byte;
        if (Tcl_Read(channel, &byte, 1) < 0) {
            error = Tcl_GetErrno();
        } else if (Tcl_Eof(channel)) {
            return 0;
        }
    }
    return error != 0 ? error : EIO;
}

}  // namespace

namespace {

// pread until count bytes or the end of the file; an error goes to *error.
int ReadDescriptor(int fd, Tcl_WideInt offset, char *buffer, int count, int *error)
{
    int done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, buffer + done, static_cast<size_t>(count - done), offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = errno != 0 ? errno : EIO;
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<int>(got);
    }
    return done;
}

}  // namespace


int ReadIoError(Tcl_Interp *interp, const char *handler, const Source &src)
{
    return Fail(interp, handler, "READ", "%s handler: error reading \"%s\": %s\n", handler, src.Name(),
                Tcl_ErrnoMsg(src.Error()));
}

int ShortReadError(Tcl_Interp *interp, const char *handler, const Source &src, const char *truncated, ...)
{
    if (src.Error() != 0) {
        return ReadIoError(interp, handler, src);
    }
    if (interp == nullptr) {
        return TCL_ERROR;
    }
    char text[256];
    va_list args;
    va_start(args, truncated);
    std::vsnprintf(text, sizeof text, truncated, args);
    va_end(args);
    Tcl_AppendResult(interp, text, nullptr);
    return FormatError(interp, handler, "TRUNCATED");
}

// ---------------------------------------------------------------------------
// The interface

int Source::Read(void *buffer, int count)
{
    if (count <= 0) {
        return 0;
    }
    int got = ReadNext(buffer, count);
    got = got < 0 ? 0 : got;
    offset_ += got;
    if (left_ >= 0) {
        left_ = got < left_ ? left_ - got : 0;
    }
    return got;
}

int Source::ReadAt(Tcl_WideInt offset, void *buffer, int count)
{
    if (count <= 0 || offset < 0 || !Rereads()) {
        return 0;
    }
    const int got = ReadFrom(offset, buffer, count);
    return got < 0 ? 0 : got;
}

// ---------------------------------------------------------------------------
// A data object's bytes

BytesSource::BytesSource(Tcl_Obj *data) : Source("InlineData"), data_(data)
{
    Tcl_IncrRefCount(data_);
    Tcl_Size length = 0;
    Tcl_GetByteArrayFromObj(data_, &length);
    length_ = length;
    left_ = length;
    rereads_ = true;
}

BytesSource::~BytesSource()
{
    Tcl_DecrRefCount(data_);
}

// The object's bytes are read here, not through the base package, whose
// stream cannot be read again at an offset; it would deliver the same bytes.
int BytesSource::ReadNext(void *buffer, int count)
{
    return ReadFrom(offset_, buffer, count);
}

int BytesSource::ReadFrom(Tcl_WideInt offset, void *buffer, int count)
{
    Tcl_Size length = 0;
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(data_, &length);
    if (bytes == nullptr || offset >= Tcl_WideInt(length)) {
        return 0;
    }
    const Tcl_WideInt n = Tcl_WideInt(length) - offset < count ? Tcl_WideInt(length) - offset : count;
    std::memcpy(buffer, bytes + offset, static_cast<size_t>(n));
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Base64 text

Base64Source::Base64Source(Tcl_Obj *text) : Source("InlineData"), text_(text)
{
    Tcl_IncrRefCount(text_);
    Tcl_Size length = 0;
    Tcl_GetByteArrayFromObj(text_, &length);
    BaseBeginDataRead(text_, kDecodeBase64, &handle_);
    // Four characters of text decode to three bytes at the most.
    left_ = Tcl_WideInt(length) / 4 * 3 + 2;
}

Base64Source::~Base64Source()
{
    Tcl_DecrRefCount(text_);
}

int Base64Source::ReadNext(void *buffer, int count)
{
    return BaseReadBytes(&handle_, buffer, count);
}

// ---------------------------------------------------------------------------
// Channels and files

ChannelSource::ChannelSource(Tcl_Channel channel, const char *fileName) : Source(fileName), channel_(channel)
{
    handle_.channel = channel;
    handle_.state = STREAM_STATE_CHANNEL;
    // A seekable channel tells how much is left; Tk seeks before every match
    // and read, so looking at the end and coming back changes nothing.
    const Tcl_WideInt here = Tcl_Tell(channel);
    if (here >= 0 && EndIsSize(channel)) {
        const Tcl_WideInt end = Tcl_Seek(channel, 0, SEEK_END);
        if (end >= here && Tcl_Seek(channel, here, SEEK_SET) == here) {
            left_ = end - here;
            offset_ = here;
            rereads_ = true;
        } else if (end >= 0) {
            Tcl_Seek(channel, here, SEEK_SET);
        }
    }
}

int ChannelSource::ReadNext(void *buffer, int count)
{
    Tcl_SetErrno(0);
    const int got = BaseReadBytes(&handle_, buffer, count);
    if (got < count && error_ == 0) {
        error_ = ChannelReadError(channel_);
    }
    return got;
}

// The base package reads in order only: reads at an offset seek the channel
// themselves.
int ChannelSource::ReadFrom(Tcl_WideInt offset, void *buffer, int count)
{
    // Seeking empties Tcl's buffer: only where the channel is not already.
    if (at_ != offset && Tcl_Seek(channel_, offset, SEEK_SET) != offset) {
        at_ = -1;
        return 0;
    }
    Tcl_SetErrno(0);
    Tcl_Size got = Tcl_Read(channel_, static_cast<char *>(buffer), count);
    got = got < 0 ? 0 : got;
    if (got < count && error_ == 0) {
        error_ = ChannelReadError(channel_);
    }
    at_ = offset + got;
    return static_cast<int>(got);
}

bool ChannelSource::HoldsUpTo(Tcl_WideInt end)
{
    at_ = -1;
    return Tcl_Seek(channel_, 0, SEEK_END) >= end;
}

FileSource::FileSource(Tcl_Channel channel, const char *fileName, int fd) : ChannelSource(channel, fileName), fd_(fd)
{
}

int FileSource::ReadFrom(Tcl_WideInt offset, void *buffer, int count)
{
    return ReadDescriptor(fd_, offset, static_cast<char *>(buffer), count, &error_);
}

bool FileSource::HoldsUpTo(Tcl_WideInt end)
{
    struct stat info;
    return fstat(fd_, &info) == 0 && Tcl_WideInt(info.st_size) >= end;
}

// ---------------------------------------------------------------------------
// Data objects

bool IsBase64Data(Tcl_Obj *data, const DataSignature &signature)
{
    Tcl_Size length = 0;
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(data, &length);
    return bytes != nullptr && Base64Text(data, bytes, length, signature);
}
