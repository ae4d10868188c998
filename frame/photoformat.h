// The frame both photo format modules share: the base package stubs, a byte
// source the decoders cannot read past, buffer ownership, the format option
// words, the gamma table, the six Tk format procedures and module init.
#pragma once

#include "basestubs.h"

#include <array>
#include <climits>
#include <cstddef>

// ---------------------------------------------------------------------------
// Base package

// Set at every module initialisation from the base package's client data.
extern const QuillBaseStubs *quillBaseStubsPtr;

inline Tcl_Channel BaseOpenWriteChannel(Tcl_Interp *interp, const char *fileName, int permissions)
{
    return quillBaseStubsPtr->openWriteChannel(interp, fileName, permissions);
}
inline int BaseBeginDataRead(Tcl_Obj *data, int firstByte, StreamHandle *handle)
{
    return quillBaseStubsPtr->beginDataRead(data, firstByte, handle);
}
inline int BaseBeginStringWrite(Tcl_DString *target, StreamHandle *handle)
{
    return quillBaseStubsPtr->beginStringWrite(target, handle);
}
inline int BaseReadBytes(StreamHandle *handle, void *buffer, int count)
{
    return quillBaseStubsPtr->readBytes(handle, buffer, count);
}
inline int BasePutByte(int code, StreamHandle *handle)
{
    return quillBaseStubsPtr->putByte(code, handle);
}
inline int BaseWriteBytes(StreamHandle *handle, const void *buffer, int count)
{
    return quillBaseStubsPtr->writeBytes(handle, buffer, count);
}
inline int BasePutPhotoBlock(Tcl_Interp *interp, Tk_PhotoHandle photo, Tk_PhotoImageBlock *block,
                             int x, int y, int width, int height, int compRule)
{
    return quillBaseStubsPtr->putPhotoBlock(interp, photo, block, x, y, width, height, compRule);
}
inline int BaseSplitFormatObj(Tcl_Interp *interp, Tcl_Obj *format, int *count, Tcl_Obj ***words)
{
    return quillBaseStubsPtr->splitFormatObj(interp, format, count, words);
}

// ---------------------------------------------------------------------------
// Byte sources

// A read stream as the decoders see it: the base package's handle and the
// most bytes it can still deliver, so that a decoder can refuse a claim the
// stream cannot hold before allocating for it.
struct Source {
    StreamHandle handle;
    Tcl_WideInt left;  // upper bound of the bytes still to come; -1 when unknown
};

// A source over a channel positioned where reading starts.
Source ChannelSource(Tcl_Channel channel);
// What tells a format's own bytes from base64 text in a data object: the
// bytes its streams start with, or, for streams without such a mark, the
// exact length of one.
struct DataSignature {
    const char *magic;       // null when the format's streams have no mark
    Tcl_WideInt exactBytes;  // without a mark: the stream's length, or -1
};
// A source over a data object: the bytes themselves, or the bytes base64
// text decodes to, whichever the signature recognises; the base package
// decodes.
Source DataSource(Tcl_Obj *data, const DataSignature &signature);
// Reads count bytes; returns the number delivered (fewer at the end).
int SourceRead(Source *src, void *buffer, int count);
// False when the source is known to end before `bytes` more bytes (a null
// source is not known to).
inline bool SourceMayHold(const Source *src, Tcl_WideInt bytes)
{
    return src == nullptr || src->left < 0 || bytes <= src->left;
}

// ---------------------------------------------------------------------------
// Buffers

// The largest buffer any decoder allocates: Tcl 8.6 counts in int.
constexpr Tcl_WideInt kMaxBufferBytes = INT_MAX;

// True when Tk can hold a photo of width x height: it indexes pixels with int.
inline bool PhotoSizeFits(Tcl_WideInt width, Tcl_WideInt height)
{
    return width >= 0 && height >= 0 && width * height <= (Tcl_WideInt(INT_MAX) - 3) / 4;
}

// Owns one Tcl_AttemptAlloc'd buffer and releases it on every exit path.
class TclBuffer {
public:
    TclBuffer() = default;
    ~TclBuffer() { Release(); }
    TclBuffer(const TclBuffer &) = delete;
    TclBuffer &operator=(const TclBuffer &) = delete;

    // Allocates `bytes` bytes (at most kMaxBufferBytes); false when refused.
    bool Allocate(Tcl_WideInt bytes);
    void Release();
    template <class T> T *As() const { return reinterpret_cast<T *>(ptr_); }

private:
    char *ptr_ = nullptr;
};

// ---------------------------------------------------------------------------
// Host byte order

bool HostIsLittleEndian();
// "Intel" on a little-endian host, "Motorola" on a big-endian one.
const char *HostByteOrderName();

// ---------------------------------------------------------------------------
// Format option words

// Splits a -format value, looks every option word up in `table` (closed by a
// null entry) and stores its value's object into values[index]; values not
// given stay as they were (null). Every function of this part takes a null
// interp to mean "no messages".
int ParseFormatOptions(Tcl_Interp *interp, Tcl_Obj *format, const char *const *table, Tcl_Obj **values);
// The index of the one candidate that `value` is a prefix of (case-sensitive),
// or -1 when it is empty, matches none or more than one.
int MatchWord(const char *value, const char *const *candidates, int count);
// An integer option as Tcl reads integers; `fallback` when not given.
int IntOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, int fallback, int *out);
// A real option as Tcl reads reals; `fallback` when not given.
int RealOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, double fallback, double *out);
// A boolean option as Tcl reads booleans; on failure appends the message that
// starts with `messagePrefix`.
int BooleanOption(Tcl_Interp *interp, Tcl_Obj *value, bool fallback, const char *messagePrefix, bool *out);
// The text of an option's value, or `fallback` when not given.
inline const char *OptionText(Tcl_Obj *value, const char *fallback)
{
    return value != nullptr ? Tcl_GetString(value) : fallback;
}

// ---------------------------------------------------------------------------
// Gamma table and 8-bit interpolation

using GammaTable = std::array<float, 257>;

// Builds the table for gamma; false when gamma lies outside 0.01 ... 100 (or
// is not a number).
bool BuildGammaTable(GammaTable &table, float gamma);
// The table a read converts through: null for a gamma of exactly 1.0 or when
// `used` is false, else `table`, built. A gamma out of range where it would be
// used is an error (QUILL <handler> OPTION), after the "Invalid gamma value"
// line on standard output.
int PrepareGamma(Tcl_Interp *interp, const char *handler, float gamma, bool used, GammaTable *table,
                 const GammaTable **lookup);

// The byte for lookup position x (nominally 0 ... 255) by linear
// interpolation between two table entries.
inline unsigned char Interpolate(const GammaTable &table, double x)
{
    // Positions outside the table (and NaN) are pinned to its ends; the small
    // negative positions DTED produces keep their fraction.
    if (!(x > -1.0)) {
        x = 0.0;
    } else if (x > 255.0) {
        x = 255.0;
    }
    int i = static_cast<int>(x);
    double f = x - i;
    double r = ((1.0 - f) * table[i] + f * table[i + 1]) * 255.0 + 0.5;
    if (r >= 255.0) {
        return 255;
    }
    if (r < 0.0) {
        return 0;
    }
    return static_cast<unsigned char>(static_cast<int>(r));
}

// ---------------------------------------------------------------------------
// Messages

// Appends one printf-formatted piece (at most 255 characters) to the
// interpreter result; nothing with a null interp.
void AppendFormatted(Tcl_Interp *interp, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Sets the error code of a failure the format raises, {QUILL handler code},
// and returns TCL_ERROR.
int FormatError(Tcl_Interp *interp, const char *handler, const char *code);
// Writes printf-formatted text (at most 255 characters) to the interpreter's
// standard output channel, where the reports go too; nothing when there is
// none.
void PrintStdout(const char *format, ...) __attribute__((format(printf, 1, 2)));
void FlushStdout();

// ---------------------------------------------------------------------------
// Numbers

// double to single precision, out-of-range values becoming infinite.
float ToSingle(double value);

// ---------------------------------------------------------------------------
// Tk format procedures

// Answers the width and height outputs of a match that recognised a stream it
// cannot size (bad options, an unusable claim): Tk allocates nothing and the
// read reports the problem.
inline void ReportNoSize(int *widthPtr, int *heightPtr)
{
    *widthPtr = 0;
    *heightPtr = 0;
}

// Runs a match core for Tk. The match leaves the interpreter result as it
// found it: a refusing match's messages would otherwise become the result of
// a later format's successful read, and a recognising one's are repeated by
// the read that follows.
template <class F>
int MatchForTk(Tcl_Interp *interp, Tcl_Obj *format, Source *src, int *widthPtr, int *heightPtr)
{
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int recognised = F::Match(nullptr, interp, format, src, widthPtr, heightPtr);
    Tcl_RestoreInterpState(interp, saved);
    return recognised;
}

// Makes Tk report the photo at the size of its pixels. Tk sizes a photo from
// the match before it reads, and does not report the new size when the read
// fails; every put ends by reporting it, so the first pixel is put back as it
// stands (an empty photo is blanked, which reports as well).
void ShowStoredSize(Tk_PhotoHandle photo);

// Runs a read core for Tk; a failed read leaves a photo whose reported size
// and pixels agree.
template <class F>
int ReadForTk(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo,
              int destX, int destY, int width, int height, int srcX, int srcY)
{
    int result = F::Read(interp, src, fileName, format, photo, destX, destY, width, height, srcX, srcY);
    if (result != TCL_OK) {
        ShowStoredSize(photo);
    }
    return result;
}

// A source over a data object as a format's procedures read it.
template <class F>
Source FormatDataSource(Tcl_Obj *data, Tcl_Obj *format)
{
    return DataSource(data, F::Signature(format));
}

// The procedures of a Tk photo format, written once over a format's cores:
// F::Signature, F::Match and F::Read, and F::Write where F::kWrites.
template <class F>
struct PhotoFormatProcs {
    static int ChannelMatch(Tcl_Channel chan, const char *fileName, Tcl_Obj *format, int *widthPtr,
                            int *heightPtr, Tcl_Interp *interp)
    {
        void *args[6] = {chan, const_cast<char *>(fileName), format, widthPtr, heightPtr, interp};
        quillBaseStubsPtr->normaliseChannelMatchArgs(args);
        Source src = ChannelSource(static_cast<Tcl_Channel>(args[1]));
        return MatchForTk<F>(static_cast<Tcl_Interp *>(args[0]), static_cast<Tcl_Obj *>(args[3]), &src,
                             static_cast<int *>(args[4]), static_cast<int *>(args[5]));
    }

    static int StringMatch(Tcl_Obj *data, Tcl_Obj *format, int *widthPtr, int *heightPtr, Tcl_Interp *interp)
    {
        void *args[5] = {data, format, widthPtr, heightPtr, interp};
        quillBaseStubsPtr->normaliseStringMatchArgs(args);
        auto *formatObj = static_cast<Tcl_Obj *>(args[2]);
        Source src = FormatDataSource<F>(static_cast<Tcl_Obj *>(args[1]), formatObj);
        return MatchForTk<F>(static_cast<Tcl_Interp *>(args[0]), formatObj, &src, static_cast<int *>(args[3]),
                             static_cast<int *>(args[4]));
    }

    static int ChannelRead(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName, Tcl_Obj *format,
                           Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX,
                           int srcY)
    {
        Source src = ChannelSource(chan);
        return ReadForTk<F>(interp, &src, fileName, format, photo, destX, destY, width, height, srcX, srcY);
    }

    static int StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tk_PhotoHandle photo,
                          int destX, int destY, int width, int height, int srcX, int srcY)
    {
        Source src = FormatDataSource<F>(data, format);
        return ReadForTk<F>(interp, &src, "InlineData", format, photo, destX, destY, width, height, srcX, srcY);
    }

    static int FileWrite(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format, Tk_PhotoImageBlock *block)
    {
        Tcl_Channel chan = BaseOpenWriteChannel(interp, fileName, 0644);
        if (chan == nullptr) {
            return TCL_ERROR;
        }
        StreamHandle handle = {};
        handle.channel = chan;
        handle.state = STREAM_STATE_CHANNEL;
        int result = F::Write(interp, fileName, &handle, format, block);
        if (Tcl_Close(interp, chan) == TCL_ERROR) {
            return TCL_ERROR;
        }
        return result;
    }

    static int StringWrite(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block)
    {
        Tcl_DString local;
        void *args[4] = {interp, format, block, nullptr};
        quillBaseStubsPtr->normaliseStringWriteArgs(&local, args);
        auto *ip = static_cast<Tcl_Interp *>(args[0]);
        auto *target = static_cast<Tcl_DString *>(args[1]);
        StreamHandle handle = {};
        BaseBeginStringWrite(target, &handle);
        int result = F::Write(ip, "InlineData", &handle, static_cast<Tcl_Obj *>(args[2]),
                              static_cast<Tk_PhotoImageBlock *>(args[3]));
        BasePutByte(STREAM_FINISH, &handle);
        if (target == &local) {
            if (result == TCL_OK) {
                Tcl_DStringResult(ip, target);
            } else {
                Tcl_DStringFree(target);
            }
        }
        return result;
    }
};

// A format record over a format's cores; Tk fills in the next pointer. A
// format that writes nothing has no write procedures, so that Tk never picks
// it for a write and refuses one asked of it.
template <class F>
Tk_PhotoImageFormat MakePhotoFormat(const char *name)
{
    using P = PhotoFormatProcs<F>;
    Tk_PhotoImageFormat record = {name,          P::ChannelMatch, P::StringMatch, P::ChannelRead,
                                  P::StringRead, nullptr,         nullptr,        nullptr};
    if constexpr (F::kWrites) {
        record.fileWriteProc = P::FileWrite;
        record.stringWriteProc = P::StringWrite;
    }
    return record;
}

// Module initialisation: binds Tcl, Tk and the base package, registers the
// format with Tk once per thread (Tk keeps one list of formats a thread and
// never removes one) and provides the package.
int InitFormatModule(Tcl_Interp *interp, Tk_PhotoImageFormat *format, Tcl_ThreadDataKey *registered,
                     const char *packageName);

// The init function of a format module over its cores.
template <class F>
int InitFormat(Tcl_Interp *interp, const char *formatName, const char *packageName)
{
    static Tk_PhotoImageFormat record = MakePhotoFormat<F>(formatName);
    static Tcl_ThreadDataKey registered;
    return InitFormatModule(interp, &record, &registered, packageName);
}

// ---------------------------------------------------------------------------
// Photo output

// Grows the photo to hold width x height pixels, refusing sizes Tk cannot
// address; an error leaves its message in the result.
int ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, Tcl_WideInt width, Tcl_WideInt height,
                const char *handlerName);

// A block of one row of nchan 8-bit channels: grey for one channel, red,
// green and blue from the first three otherwise, never alpha.
Tk_PhotoImageBlock RowBlock(unsigned char *pixels, int width, int nchan, int pitch);
