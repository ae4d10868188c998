// Messages: pieces of the interpreter result, error codes, and lines on the
// interpreter's standard output.
#pragma once

#include "../base/basestubs.h"

// Appends one printf-formatted piece (at most 255 characters) to the
// interpreter result; nothing with a null interp.
void AppendFormatted(Tcl_Interp *interp, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends the pieces to the interpreter result (Tcl_AppendResult without the
// closing null); nothing with a null interp.
template <class... Pieces>
void AppendText(Tcl_Interp *interp, const Pieces *...pieces)
{
    if (interp != nullptr) {
        Tcl_AppendResult(interp, pieces..., nullptr);
    }
}
// Sets the error code of a failure the format raises, {QUILL handler code},
// and returns TCL_ERROR.
int FormatError(Tcl_Interp *interp, const char *handler, const char *code);
// A failure in one call: appends the printf-formatted message (at most 255
// characters), sets the error code {QUILL handler code} and returns
// TCL_ERROR; with a null interp only the latter.
int Fail(Tcl_Interp *interp, const char *handler, const char *code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// A write to a file that failed: "<handler> handler: error writing "<file
// name as given>": <the system's reason for the error number>", a newline,
// and the error code {QUILL handler WRITE}; returns TCL_ERROR.
int WriteError(Tcl_Interp *interp, const char *handler, const char *fileName, int errorNumber);
// Writes printf-formatted text (at most 255 characters) to the interpreter's
// standard output channel, where the reports go too; nothing when there is
// none. While a HeldOutput is active in the thread, the text waits in it.
void PrintStdout(const char *format, ...) __attribute__((format(printf, 1, 2)));
void FlushStdout();

// The lines a read prints, held until it has finished and printed then, in
// order. Writing to a channel runs Tcl code (a transform pushed on stdout),
// and that code may free what the read is reading, such as the bytes of the
// data object it decodes: so nothing is written while a read runs.
class HeldOutput {
public:
    HeldOutput();
    // Prints what it holds through the interpreter's standard output, then
    // flushes it once; nothing when there is no such channel.
    ~HeldOutput();
    HeldOutput(const HeldOutput &) = delete;
    HeldOutput &operator=(const HeldOutput &) = delete;

    // Holds one piece of text; pieces of one group (a report's lines) stop
    // at the first the channel refuses.
    void Hold(const char *text, int group);
    // A group number no piece has used yet.
    int NewGroup() { return ++groups_; }
    // The thread's active holder, or null.
    static HeldOutput *Active();

private:
    static constexpr int kPieces = 64;
    Tcl_DString text_;
    int ends_[kPieces];
    int groupOf_[kPieces];
    int pieces_ = 0;
    int groups_ = 0;
    HeldOutput *outer_;
};

// Bytes of a stream quoted in a message or a report, always valid text:
// printable ASCII and ISO 8859-1 bytes as those characters, other bytes as
// \xHH; a quote of more than kQuoteBytes bytes is cut there, with "...".
constexpr int kQuoteBytes = 40;
struct QuotedBytes {
    char text[kQuoteBytes * 4 + 4];
};
QuotedBytes QuoteBytes(const char *bytes, int length);

// Writes text to a channel whole; false when the channel refused it. Tcl 9's
// channels refuse, by default, a character their encoding cannot hold, after
// writing the text before it: such text goes out with the encoding's
// replacement for each such character instead.
bool WriteWhole(Tcl_Channel out, const char *text);

// The lines of a verbose report on the interpreter's standard output, each
// written whole (or held, while a HeldOutput is active). A channel that
// refuses a write (closed underneath, a read-only file in its place) gets
// nothing more of the report, and the read goes on as without one.
class ReportLines {
public:
    ReportLines();
    void Write(const char *text);
    // Flushes what was written.
    void Finish();

private:
    Tcl_Channel out_ = nullptr;
    HeldOutput *held_ = nullptr;
    int group_ = 0;
    bool failed_ = false;
};
