// Pieces of the interpreter result, error codes, lines on standard output.
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// One piece of text, at most 255 characters.
struct Piece {
    // Held by value, so a formatted piece is returned and passed on without any allocation to
    // free.
    char text[256];
};

// Takes a va_list so that the variadic functions here can share it; the caller keeps va_start and
// va_end around the call. Longer text is cut to fit and still terminated.
Piece Format(const char *format, va_list args)
{
    Piece p;
    std::vsnprintf(p.text, sizeof p.text, format, args);
    return p;
}

}  // namespace

void AppendFormatted(Tcl_Interp *interp, const char *format, ...)
{
    if (interp == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    const Piece p = Format(format, args);
    va_end(args);
    Tcl_AppendResult(interp, p.text, nullptr);
}

// Touches only the error code, not the result text, so a message has to be appended separately.
// The fixed return value lets a caller end with "return FormatError(...)".
int FormatError(Tcl_Interp *interp, const char *handler, const char *code)
{
    if (interp != nullptr) {
        Tcl_SetErrorCode(interp, "QUILL", handler, code, nullptr);
    }
    return TCL_ERROR;
}

int Fail(Tcl_Interp *interp, const char *handler, const char *code, const char *format, ...)
{
    if (interp == nullptr) {
        return TCL_ERROR;
    }
    va_list args;
    va_start(args, format);
    const Piece p = Format(format, args);
    va_end(args);
    Tcl_AppendResult(interp, p.text, nullptr);
    return FormatError(interp, handler, code);
}

int WriteError(Tcl_Interp *interp, const char *handler, const char *fileName, int errorNumber)
{
    // In pieces: a file name may be longer than a formatted piece.
    AppendText(interp, handler, " handler: error writing \"", fileName, "\": ", Tcl_ErrnoMsg(errorNumber), "\n");
    return FormatError(interp, handler, "WRITE");
}

namespace {

// The thread's active holder of printed text.
thread_local HeldOutput *activeHolder = nullptr;

}  // namespace

void PrintStdout(const char *format, ...)
{
    HeldOutput *held = HeldOutput::Active();
    // The channel is looked up only when no holder is active; a holder looks it up itself when it
    // prints.
    Tcl_Channel out = held != nullptr ? nullptr : Tcl_GetStdChannel(TCL_STDOUT);
    if (held == nullptr && out == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    const Piece p = Format(format, args);
    va_end(args);
    if (held != nullptr) {
        // A new group for each call, so a refused line does not silence the ones printed after it.
        held->Hold(p.text, held->NewGroup());
    } else {
        WriteWhole(out, p.text);
    }
}

void FlushStdout()
{
    // A holder flushes once it has printed.
    Tcl_Channel out = HeldOutput::Active() == nullptr ? Tcl_GetStdChannel(TCL_STDOUT) : nullptr;
    if (out != nullptr) {
        Tcl_Flush(out);
    }
}

// Holders nest as a stack: each remembers the one it displaced, so they must be destroyed in
// reverse order and on the thread that created them.
HeldOutput::HeldOutput() : outer_(activeHolder)
{
    Tcl_DStringInit(&text_);
    activeHolder = this;
}

HeldOutput::~HeldOutput()
{
    // Done before any write: Tcl code run by a write may print again, and that text must not be
    // appended to the buffer being walked here.
    activeHolder = outer_;
    Tcl_Channel out = pieces_ > 0 ? Tcl_GetStdChannel(TCL_STDOUT) : nullptr;
    if (out != nullptr) {
        // NewGroup counts from 1, so 0 matches no piece.
        int failedGroup = 0;
        int start = 0;
        for (int k = 0; k < pieces_; k++) {
            // Pieces lie end to end: "ab" and "cde" have the ends 2 and 5, so the second runs from
            // offset 2 up to 5.
            const int end = ends_[k];
            if (groupOf_[k] != failedGroup) {
                // Pieces are text up to their end: the next piece's first byte
                // is put back after the write.
                char *chars = Tcl_DStringValue(&text_);
                // For the last piece this is the string's own terminator.
                const char next = chars[end];
                chars[end] = '\0';
                if (!WriteWhole(out, chars + start)) {
                    failedGroup = groupOf_[k];
                }
                chars[end] = next;
            }
            // Moves on for skipped pieces too, or the next one written would start with their
            // text.
            start = end;
        }
        Tcl_Flush(out);
    }
    Tcl_DStringFree(&text_);
}

void HeldOutput::Hold(const char *text, int group)
{
    Tcl_DStringAppend(&text_, text, -1);
    // Past the last piece, text joins the last one: a read prints a few
    // dozen pieces at the most.
    if (pieces_ == kPieces) {
        // The joined text takes the last piece's group, whatever group was passed, and is written
        // or skipped with it.
        ends_[pieces_ - 1] = Tcl_DStringLength(&text_);
        return;
    }
    ends_[pieces_] = Tcl_DStringLength(&text_);
    groupOf_[pieces_] = group;
    pieces_++;
}

HeldOutput *HeldOutput::Active()
{
    return activeHolder;
}

QuotedBytes QuoteBytes(const char *bytes, int length)
{
    // The buffer fits the worst case exactly: 40 bytes as \xHH take 160 characters, the dots 3 and
    // the terminator 1, together 164.
    QuotedBytes q = {};
    char *out = q.text;
    const int shown = length < kQuoteBytes ? length : kQuoteBytes;
    for (int k = 0; k < shown; k++) {
        // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and not as negative numbers.
        // Byte 0xe9, for instance, becomes the pair 0xc3 0xa9.
        const unsigned char b = static_cast<unsigned char>(bytes[k]);
        if (b >= 0x20 && b < 0x7f) {
            *out++ = static_cast<char>(b);
        } else if (b >= 0xa0) {
            // The ISO 8859-1 character, in UTF-8.
            *out++ = static_cast<char>(0xc0 | (b >> 6));
            *out++ = static_cast<char>(0x80 | (b & 0x3f));
        } else {
            // The size of 5 counts the terminator, which the next character overwrites because out
            // advances by 4 only.
            std::snprintf(out, 5, "\\x%02x", b);
            out += 4;
        }
    }
    if (length > shown) {
        std::memcpy(out, "...", 3);
        out += 3;
    }
    *out = '\0';
    return q;
}

#if TCL_MAJOR_VERSION >= 9
namespace {

// True when the channel writes text under the strict profile and its
// encoding cannot hold all of it.
bool WouldBeRefused(Tcl_Channel out, const char *text)
{
    Tcl_DString value;
    Tcl_DStringInit(&value);
    const bool strict = Tcl_GetChannelOption(nullptr, out, "-profile", &value) == TCL_OK &&
                        std::strcmp(Tcl_DStringValue(&value), "strict") == 0;
    // Freeing also leaves the string empty and initialised, so it can take the encoding's name
    // next.
    Tcl_DStringFree(&value);
    if (!strict || Tcl_GetChannelOption(nullptr, out, "-encoding", &value) != TCL_OK) {
        Tcl_DStringFree(&value);
        return false;
    }
    Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, Tcl_DStringValue(&value));
    Tcl_DStringFree(&value);
    if (encoding == nullptr) {
        return false;
    }
    Tcl_DString bytes;
    // A trial conversion of the whole text; only its status is used and the bytes are dropped.
    const bool refused =
        Tcl_UtfToExternalDStringEx(nullptr, encoding, text, -1, TCL_ENCODING_PROFILE_STRICT, &bytes, nullptr) !=
        TCL_OK;
    Tcl_DStringFree(&bytes);
    Tcl_FreeEncoding(encoding);
    return refused;
}

// Writes text in the channel's encoding with the replace profile, as bytes.
bool WriteReplaced(Tcl_Channel out, const char *text)
{
    // Runs only after WouldBeRefused has obtained this same encoding from the channel, which is
    // why the lookups are not checked again.
    Tcl_DString value;
    Tcl_DStringInit(&value);
    Tcl_GetChannelOption(nullptr, out, "-encoding", &value);
    Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, Tcl_DStringValue(&value));
    Tcl_DStringFree(&value);
    Tcl_DString bytes;
    Tcl_UtfToExternalDStringEx(nullptr, encoding, text, -1, TCL_ENCODING_PROFILE_REPLACE, &bytes, nullptr);
    Tcl_FreeEncoding(encoding);
    // Tcl_Write sends the bytes without converting them again, as Tcl_WriteChars would.
    const bool written = Tcl_Write(out, Tcl_DStringValue(&bytes), Tcl_DStringLength(&bytes)) >= 0;
    Tcl_DStringFree(&bytes);
    return written;
}

}  // namespace
#endif

bool WriteWhole(Tcl_Channel out, const char *text)
{
#if TCL_MAJOR_VERSION >= 9
    // Asked before writing: after a partial write, sending the replaced text would repeat its
    // beginning.
    if (WouldBeRefused(out, text)) {
        return WriteReplaced(out, text);
    }
#endif
    return Tcl_WriteChars(out, text, -1) >= 0;
}

// The destination is fixed here for the whole report, and its lines share one group. A report
// begun under a holder keeps a pointer to it and must not outlive it.
ReportLines::ReportLines() : held_(HeldOutput::Active())
{
    if (held_ != nullptr) {
        group_ = held_->NewGroup();
    } else {
        out_ = Tcl_GetStdChannel(TCL_STDOUT);
        // A missing channel counts as a failed one, so Write and Finish never use the null
        // pointer.
        failed_ = out_ == nullptr;
    }
}

void ReportLines::Write(const char *text)
{
    if (held_ != nullptr) {
        held_->Hold(text, group_);
    } else if (!failed_ && !WriteWhole(out_, text)) {
        failed_ = true;
    }
}

void ReportLines::Finish()
{
    // Held lines need no flush here, since the holder flushes when it is destroyed.
    if (held_ == nullptr && !failed_) {
        Tcl_Flush(out_);
    }
}
