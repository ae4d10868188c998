// Byte sources: the streams a decoder reads, one kind per source of bytes
// (a data object's bytes, base64 text, a Tcl channel, a plain file), behind
// one small interface. A decoder cannot read past a source's end, learns an
// upper bound of what it still holds, and tells its end from an error.
#pragma once

#include "base.h"
#include "memory.h"

// A stream as a decoder sees it.
class Source {
public:
    virtual ~Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    // Reads up to count bytes in order; returns the number delivered: fewer
    // at the end, or after an error, which Error() then gives.
    int Read(void *buffer, int count);
    // Whether the source can be read again at any offset (ReadAt): a data
    // object's bytes, a file; not base64 text or a pipe.
    bool Rereads() const { return rereads_ && left_ >= 0; }
    // Reads count bytes from `offset` of a source that rereads, as Read.
    int ReadAt(Tcl_WideInt offset, void *buffer, int count);
    // The offset of the next byte Read delivers.
    Tcl_WideInt Offset() const { return offset_; }
    // An upper bound of the bytes still to come; -1 when unknown.
    Tcl_WideInt Left() const { return left_; }
    // False when the source is known to end before `bytes` more bytes.
    bool MayHold(Tcl_WideInt bytes) const { return left_ < 0 || bytes <= left_; }
    // Whether a source that rereads still holds its bytes up to offset
    // `end` (a file may have been cut since it was opened).
    virtual bool HoldsUpTo(Tcl_WideInt end) { return end <= offset_ + left_; }
    // The system's error number of a read that failed; 0 while none did.
    int Error() const { return error_; }
    // What messages call the stream: its file name, or "InlineData".
    const char *Name() const { return name_; }

protected:
    explicit Source(const char *name) : name_(name != nullptr ? name : "InlineData") {}
    // The kind's own reads: count > 0; the number delivered, an error in
    // error_.
    virtual int ReadNext(void *buffer, int count) = 0;
    virtual int ReadFrom(Tcl_WideInt, void *, int) { return 0; }

    const char *name_;
    Tcl_WideInt left_ = -1;
    Tcl_WideInt offset_ = 0;
    bool rereads_ = false;
    int error_ = 0;
};

// A data object's bytes as they stand. The source holds a reference to the
// object, and takes its bytes afresh at every read: Tcl code that turned the
// object into another type (it is still the same value) cannot leave a read
// with freed bytes.
class BytesSource : public Source {
public:
    explicit BytesSource(Tcl_Obj *data);
    ~BytesSource() override;

private:
    int ReadNext(void *buffer, int count) override;
    int ReadFrom(Tcl_WideInt offset, void *buffer, int count) override;
    Tcl_Obj *data_;
    Tcl_WideInt length_;
};

// The bytes base64 text in a data object decodes to, through the base
// package; read once, in order. The source holds a reference to the object;
// no Tcl code runs while a read holds a source (reads print once they have
// finished: HeldOutput).
class Base64Source : public Source {
public:
    explicit Base64Source(Tcl_Obj *text);
    ~Base64Source() override;

private:
    int ReadNext(void *buffer, int count) override;
    Tcl_Obj *text_;
    StreamHandle handle_ = {};
};

// A Tcl channel positioned where reading starts, read through the base
// package; read again at offsets where it seeks over a file or a disk, whose
// end is its size.
class ChannelSource : public Source {
public:
    ChannelSource(Tcl_Channel channel, const char *fileName);
    bool HoldsUpTo(Tcl_WideInt end) override;

protected:
    int ReadNext(void *buffer, int count) override;
    int ReadFrom(Tcl_WideInt offset, void *buffer, int count) override;
    Tcl_Channel channel_;
    StreamHandle handle_ = {};
    Tcl_WideInt at_ = -1;  // where the channel stands after the last read at an offset; -1 unknown
};

// A plain file channel (nothing stacked, bytes as they stand): read in order
// through the channel, and at offsets with pread on its descriptor, past
// Tcl's buffer.
class FileSource : public ChannelSource {
public:
    FileSource(Tcl_Channel channel, const char *fileName, int fd);
    bool HoldsUpTo(Tcl_WideInt end) override;

private:
    int ReadFrom(Tcl_WideInt offset, void *buffer, int count) override;
    int fd_;
};

// The descriptor of a plain file channel that pread reads as Tcl does, or -1.
int PlainFileDescriptor(Tcl_Channel channel);

// Runs use(source) with the source a channel is read through: a plain
// file's, or the channel's own.
template <class Use>
auto WithChannelSource(Tcl_Channel channel, const char *fileName, Use &&use)
{
    const int fd = PlainFileDescriptor(channel);
    if (fd >= 0) {
        FileSource src(channel, fileName, fd);
        if (src.Rereads()) {
            return use(static_cast<Source &>(src));
        }
    }
    ChannelSource src(channel, fileName);
    return use(static_cast<Source &>(src));
}

// What tells a format's own bytes from base64 text in a data object: the
// bytes its streams start with, or, for streams without such a mark, the
// exact length of one.
struct DataSignature {
    const char *magic;       // null when the format's streams have no mark
    Tcl_WideInt exactBytes;  // without a mark: the stream's length, or -1
    // Other marks the streams may start with instead, closed by a null.
    const char *const *otherMagic = nullptr;
};
// Whether a data object holds base64 text rather than the format's bytes.
// Tk hands every data object over as a byte array, so its type tells
// nothing: what it holds does.
bool IsBase64Data(Tcl_Obj *data, const DataSignature &signature);

// Runs use(source) with the source a data object is read through: its
// bytes, or the bytes its base64 text decodes to, whichever the signature
// recognises.
template <class Use>
auto WithDataSource(Tcl_Obj *data, const DataSignature &signature, Use &&use)
{
    if (IsBase64Data(data, signature)) {
        Base64Source src(data);
        return use(static_cast<Source &>(src));
    }
    BytesSource src(data);
    return use(static_cast<Source &>(src));
}

// False for a data object that holds no bytes: under Tcl 9, one that holds a
// character above U+00FF (Tcl 8.6 keeps such a character's low byte). It is
// no format's data.
bool DataHoldsBytes(Tcl_Obj *data);
// The error of a read from such an object: the message, the code
// {QUILL handler DATA}, TCL_ERROR.
int NotBytesError(Tcl_Interp *interp, const char *handler);

// The failure of a read that delivered less than asked: an error reading
// the stream when one happened ({QUILL handler READ}, the stream's name and
// the system's reason), else `truncated`'s message with the code
// {QUILL handler TRUNCATED}; returns TCL_ERROR. `truncated` is a complete
// message (printf-formatted).
int ShortReadError(Tcl_Interp *interp, const char *handler, const Source &src, const char *truncated, ...)
    __attribute__((format(printf, 4, 5)));
// The message and code of an error reading the stream, as ShortReadError
// gives them.
int ReadIoError(Tcl_Interp *interp, const char *handler, const Source &src);
