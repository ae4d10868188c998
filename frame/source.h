// Byte sources: a stream the decoders cannot read past, over a channel or a
// data object, with an upper bound of the bytes still to come.
#pragma once

#include "base.h"
#include "memory.h"

// A read stream as the decoders see it: the base package's handle and the
// most bytes it can still deliver, so that a decoder can refuse a claim the
// stream cannot hold before allocating for it.
struct Source {
    StreamHandle handle;
    Tcl_WideInt left;  // upper bound of the bytes still to come; -1 when unknown
    // What lets a decoder read the source twice: a data object's own bytes
    // (not base64 text), or a channel over a file that seeks.
    const unsigned char *bytes;  // null unless a data object read as it stands
    Tcl_WideInt length;          // the bytes' length
    Tcl_Channel seeks;           // null unless a channel over a file or a disk
    int fd;                      // a plain file channel's descriptor for pread; -1 otherwise
    Tcl_WideInt channelAt;       // where the channel stands after the last read at an offset; -1 unknown
    // What messages call the stream: the file name, or "InlineData".
    const char *name;
    // The system's error number of a read that failed, 0 while none did: a
    // read that delivers fewer bytes than asked either met the end or this.
    int error;
    // The size the format's match told Tk for this stream, when a match
    // told one: a read that finds another fails instead of putting it.
    bool matched;
    int matchedWidth, matchedHeight;
};

// A source over a channel positioned where reading starts, named fileName.
Source ChannelSource(Tcl_Channel channel, const char *fileName = nullptr);
// What tells a format's own bytes from base64 text in a data object: the
// bytes its streams start with, or, for streams without such a mark, the
// exact length of one.
struct DataSignature {
    const char *magic;       // null when the format's streams have no mark
    Tcl_WideInt exactBytes;  // without a mark: the stream's length, or -1
    // Other marks the streams may start with instead, closed by a null.
    const char *const *otherMagic = nullptr;
};
// False for a data object that holds no bytes: under Tcl 9, one that holds a
// character above U+00FF (Tcl 8.6 keeps such a character's low byte). It is
// no format's data.
bool DataHoldsBytes(Tcl_Obj *data);
// The error of a read from such an object: the message, the code
// {QUILL handler DATA}, TCL_ERROR.
int NotBytesError(Tcl_Interp *interp, const char *handler);
// A source over a data object: the bytes themselves, or the bytes base64
// text decodes to, whichever the signature recognises; the base package
// decodes.
Source DataSource(Tcl_Obj *data, const DataSignature &signature);
// Reads count bytes; returns the number delivered (fewer at the end, or
// after an error, which src->error then holds).
int SourceRead(Source *src, void *buffer, int count);
// True when the source can be read again from any offset (of known length,
// over a data object's bytes or a file): pipes and base64 text cannot.
inline bool SourceRereads(const Source *src)
{
    return src->left >= 0 && (src->bytes != nullptr || src->seeks != nullptr);
}
// The offset of the next byte a source that rereads delivers.
Tcl_WideInt SourceOffset(const Source *src);
// Reads count bytes from `offset` of a source that rereads; returns the
// number delivered (fewer at the end, or after an error, as SourceRead).
int SourceReadAt(Source *src, Tcl_WideInt offset, void *buffer, int count);
// Whether a source that rereads still holds its bytes up to offset `end`
// (a file may have been cut since it was opened).
bool SourceHoldsUpTo(Source *src, Tcl_WideInt end);
// False when the source is known to end before `bytes` more bytes (a null
// source is not known to).
inline bool SourceMayHold(const Source *src, Tcl_WideInt bytes)
{
    return src == nullptr || src->left < 0 || bytes <= src->left;
}

// The failure of a read that delivered less than asked: an error reading
// the stream when one happened ({QUILL handler READ}, the stream's name and
// the system's reason), else `truncated`'s message with the code
// {QUILL handler TRUNCATED}; returns TCL_ERROR. `truncated` is a complete
// message (printf-formatted).
int ShortReadError(Tcl_Interp *interp, const char *handler, const Source *src, const char *truncated, ...)
    __attribute__((format(printf, 4, 5)));
// The message and code of an error reading the stream, as ShortReadError
// gives them.
int ReadIoError(Tcl_Interp *interp, const char *handler, const Source *src);
// A read that finds the stream at a size other than the one its match told
// Tk (which sized the photo from it) fails: the data changed in between.
// TCL_OK when it is the same or no match told one; else the message, the
// code {QUILL handler CHANGED} and TCL_ERROR.
int CheckMatchedSize(Tcl_Interp *interp, const char *handler, const Source *src, int width, int height);
