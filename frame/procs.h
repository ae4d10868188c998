// The Tk photo format procedures, written once over a format's cores, and
// module initialisation.
#pragma once

#include "filewrite.h"
#include "messages.h"
#include "sink.h"
#include "source.h"

#include <type_traits>

// Answers the width and height outputs of a match that recognised a stream it
// cannot size (bad options, an unusable claim): Tk allocates nothing and the
// read reports the problem.
inline void ReportNoSize(int *widthPtr, int *heightPtr)
{
    *widthPtr = 0;
    *heightPtr = 0;
}

// What a format's last match in this thread told Tk about a stream (a
// channel or a data object): Tk calls the read right after the match that
// recognised the stream, and sized the photo from that answer.
struct MatchAnswer {
    const void *stream;
    int width;
    int height;
};

template <class F>
MatchAnswer *LastMatch()
{
    static Tcl_ThreadDataKey key;
    // Tcl's thread data starts zeroed in every thread.
    return static_cast<MatchAnswer *>(Tcl_GetThreadData(&key, sizeof(MatchAnswer)));
}

// Runs a match core for Tk and keeps its answer for the read. The match
// leaves the interpreter result as it found it: a refusing match's messages
// would otherwise become the result of a later format's successful read, and
// a recognising one's are repeated by the read that follows.
template <class F>
int MatchForTk(Tcl_Interp *interp, const void *stream, Tcl_Obj *format, Source &src, int *widthPtr, int *heightPtr)
{
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int recognised = F::Match(interp, format, src, widthPtr, heightPtr);
    Tcl_RestoreInterpState(interp, saved);
    *LastMatch<F>() = recognised ? MatchAnswer{stream, *widthPtr, *heightPtr} : MatchAnswer{nullptr, 0, 0};
    return recognised;
}

// Makes Tk report the photo at the size of its pixels. Tk sizes a photo from
// the match before it reads, and does not report the new size when the read
// fails; every put ends by reporting it, so the first pixel is put back as it
// stands (an empty photo is blanked, which reports as well).
void ShowStoredSize(Tk_PhotoHandle photo);

// Reads a stream's region into a photo at (destX, destY), as Tk asks for it
// (Tk's region, the size its match answered); a failed read leaves a photo
// whose reported size and pixels agree. What the read prints waits until it
// has finished (HeldOutput). Under Tk 9 the read puts its metadata into
// metadataOut.
template <class F>
int ReadIntoPhoto(Tcl_Interp *interp, Source &src, const char *fileName, Tcl_Obj *format, const ReadRequest &request,
                  Tk_PhotoHandle photo, int destX, int destY, Tcl_Obj *metadataOut = nullptr)
{
    int result;
    {
        HeldOutput held;
        PhotoSink sink(photo, destX, destY, request.width);
        result = F::Read(interp, src, fileName, format, request, sink, metadataOut);
    }
    if (result != TCL_OK) {
        ShowStoredSize(photo);
    }
    return result;
}

// Tk's read of a stream that a match of this thread has just answered for.
template <class F>
int ReadForTk(Tcl_Interp *interp, const void *stream, Source &src, const char *fileName, Tcl_Obj *format,
              Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY,
              Tcl_Obj *metadataOut = nullptr)
{
    MatchAnswer *answer = LastMatch<F>();
    ReadRequest request = RegionRequest(srcX, srcY, width, height);
    if (answer->stream == stream) {
        request.matched = true;
        request.matchedWidth = answer->width;
        request.matchedHeight = answer->height;
    }
    *answer = MatchAnswer{nullptr, 0, 0};
    return ReadIntoPhoto<F>(interp, src, fileName, format, request, photo, destX, destY, metadataOut);
}

// Runs use(source) with the source a data object is read through, as the
// format recognises its data.
template <class F, class Use>
auto WithFormatData(Tcl_Obj *data, Tcl_Obj *format, Use &&use)
{
    return WithDataSource(data, F::Signature(format), use);
}

// The procedures of a Tk photo format, written once over a format's cores:
// F::Signature, F::Match and F::Read, and F::CheckWrite (the options and the
// block, before anything is opened) and F::Write where F::kWrites;
// F::kHandler names the format in messages and error codes.
// F::Read(interp, source, fileName, format, request, sink, metadataOut)
// decodes the request's region of a stream into any sink.
template <class F>
struct PhotoFormatProcs {
    static int ChannelMatch(Tcl_Channel chan, const char *fileName, Tcl_Obj *format, int *widthPtr,
                            int *heightPtr, Tcl_Interp *interp)
    {
        void *args[6] = {chan, const_cast<char *>(fileName), format, widthPtr, heightPtr, interp};
        quillBaseStubsPtr->normaliseChannelMatchArgs(args);
        auto *channel = static_cast<Tcl_Channel>(args[1]);
        return WithChannelSource(channel, static_cast<const char *>(args[2]), [&](Source &src) {
            return MatchForTk<F>(static_cast<Tcl_Interp *>(args[0]), channel, static_cast<Tcl_Obj *>(args[3]), src,
                                 static_cast<int *>(args[4]), static_cast<int *>(args[5]));
        });
    }

    static int StringMatch(Tcl_Obj *data, Tcl_Obj *format, int *widthPtr, int *heightPtr, Tcl_Interp *interp)
    {
        void *args[5] = {data, format, widthPtr, heightPtr, interp};
        quillBaseStubsPtr->normaliseStringMatchArgs(args);
        auto *formatObj = static_cast<Tcl_Obj *>(args[2]);
        auto *dataObj = static_cast<Tcl_Obj *>(args[1]);
        if (!DataHoldsBytes(dataObj)) {
            // Not the format's data; asked for by name, the read says why.
            if (formatObj == nullptr) {
                return 0;
            }
            ReportNoSize(static_cast<int *>(args[3]), static_cast<int *>(args[4]));
            *LastMatch<F>() = MatchAnswer{dataObj, 0, 0};
            return 1;
        }
        return WithFormatData<F>(dataObj, formatObj, [&](Source &src) {
            return MatchForTk<F>(static_cast<Tcl_Interp *>(args[0]), dataObj, formatObj, src,
                                 static_cast<int *>(args[3]), static_cast<int *>(args[4]));
        });
    }

    static int ChannelRead(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName, Tcl_Obj *format,
                           Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX,
                           int srcY)
    {
        return Read(interp, chan, fileName, format, photo, destX, destY, width, height, srcX, srcY, nullptr);
    }

    static int StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tk_PhotoHandle photo,
                          int destX, int destY, int width, int height, int srcX, int srcY)
    {
        return Read(interp, data, format, photo, destX, destY, width, height, srcX, srcY, nullptr);
    }

    // The reads of both interfaces, Tk 9's metadata dictionary given or not.
    static int Read(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName, Tcl_Obj *format,
                    Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY,
                    Tcl_Obj *metadataOut)
    {
        Tcl_SetChannelBufferSize(chan, kChannelBufferBytes);
        return WithChannelSource(chan, fileName, [&](Source &src) {
            return ReadForTk<F>(interp, chan, src, fileName, format, photo, destX, destY, width, height, srcX, srcY,
                                metadataOut);
        });
    }

    static int Read(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tk_PhotoHandle photo, int destX, int destY,
                    int width, int height, int srcX, int srcY, Tcl_Obj *metadataOut)
    {
        if (!DataHoldsBytes(data)) {
            NotBytesError(interp, F::kHandler);
            ShowStoredSize(photo);
            return TCL_ERROR;
        }
        return WithFormatData<F>(data, format, [&](Source &src) {
            return ReadForTk<F>(interp, data, src, "InlineData", format, photo, destX, destY, width, height, srcX,
                                srcY, metadataOut);
        });
    }

    static int FileWrite(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format, Tk_PhotoImageBlock *block)
    {
        // What the write refuses is refused before anything is created.
        if (F::CheckWrite(interp, format, block) != TCL_OK) {
            return TCL_ERROR;
        }
        // The bytes go to a new file that takes the old one's place once
        // whole; a failure on the way leaves the old file as it was.
        FileReplacement file;
        StreamHandle handle;
        if (!file.OpenStream(interp, fileName, &handle)) {
            return TCL_ERROR;
        }
        if (F::Write(interp, fileName, &handle, format, block) != TCL_OK) {
            return TCL_ERROR;
        }
        return file.Finish(interp, F::kHandler, fileName);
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
// never removes one) and provides the package. A null format registers
// nothing.
int InitFormatModule(Tcl_Interp *interp, Tk_PhotoImageFormat *format, Tcl_ThreadDataKey *registered,
                     const char *packageName);

#if TK_MAJOR_VERSION >= 9

// The procedures of Tk 9's photo format interface with metadata
// (Tk_PhotoImageFormatVersion3) over a format's cores: the reads fill Tk's
// metadataOut dictionary; the metadata Tk passes in change nothing.
template <class F>
struct PhotoFormatProcsVersion3 {
    // The matches are the classic interface's, its arguments in its order.
    static int ChannelMatch(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName, Tcl_Obj *format, Tcl_Obj *,
                            int *widthPtr, int *heightPtr, Tcl_Obj *)
    {
        return PhotoFormatProcs<F>::ChannelMatch(chan, fileName, format, widthPtr, heightPtr, interp);
    }

    static int StringMatch(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tcl_Obj *, int *widthPtr,
                           int *heightPtr, Tcl_Obj *)
    {
        return PhotoFormatProcs<F>::StringMatch(data, format, widthPtr, heightPtr, interp);
    }

    static int ChannelRead(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName, Tcl_Obj *format, Tcl_Obj *,
                           Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY,
                           Tcl_Obj *metadataOut)
    {
        return PhotoFormatProcs<F>::Read(interp, chan, fileName, format, photo, destX, destY, width, height, srcX,
                                         srcY, metadataOut);
    }

    static int StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tcl_Obj *, Tk_PhotoHandle photo,
                          int destX, int destY, int width, int height, int srcX, int srcY, Tcl_Obj *metadataOut)
    {
        return PhotoFormatProcs<F>::Read(interp, data, format, photo, destX, destY, width, height, srcX, srcY,
                                         metadataOut);
    }

    // The writes are the classic interface's; the metadata Tk passes in
    // change nothing.
    static int FileWrite(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format, Tcl_Obj *,
                         Tk_PhotoImageBlock *block)
    {
        return PhotoFormatProcs<F>::FileWrite(interp, fileName, format, block);
    }

    static int StringWrite(Tcl_Interp *interp, Tcl_Obj *format, Tcl_Obj *, Tk_PhotoImageBlock *block)
    {
        return PhotoFormatProcs<F>::StringWrite(interp, format, block);
    }
};

template <class F>
Tk_PhotoImageFormatVersion3 MakePhotoFormatVersion3(const char *name)
{
    using P = PhotoFormatProcsVersion3<F>;
    Tk_PhotoImageFormatVersion3 record = {name,          P::ChannelMatch, P::StringMatch, P::ChannelRead,
                                          P::StringRead, nullptr,         nullptr,        nullptr};
    if constexpr (F::kWrites) {
        record.fileWriteProc = P::FileWrite;
        record.stringWriteProc = P::StringWrite;
    }
    return record;
}

// InitFormatModule for a format registered with the metadata interface.
int InitFormatModule(Tcl_Interp *interp, Tk_PhotoImageFormatVersion3 *format, Tcl_ThreadDataKey *registered,
                     const char *packageName);
#endif

// The init function of a format module over its cores: under Tk 9 a format
// whose reads give metadata (F::kMetadata) registers with the interface that
// takes them.
template <class F>
int InitFormat(Tcl_Interp *interp, const char *formatName, const char *packageName)
{
    static Tcl_ThreadDataKey registered;
#if TK_MAJOR_VERSION >= 9
    if constexpr (F::kMetadata) {
        static Tk_PhotoImageFormatVersion3 record = MakePhotoFormatVersion3<F>(formatName);
        return InitFormatModule(interp, &record, &registered, packageName);
    }
#endif
    static Tk_PhotoImageFormat record = MakePhotoFormat<F>(formatName);
    return InitFormatModule(interp, &record, &registered, packageName);
}
