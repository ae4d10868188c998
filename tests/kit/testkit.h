// A test double for what the format cores reach outside themselves: a real Tcl
// interpreter (with malloc-backed Tcl_Alloc, so that sanitizers see every
// buffer), a fake Tk that keeps photos in memory, and the base package with
// its photo output and a byte sink replaced. Used by the unit tests, the
// fuzzers and the benchmarks; needs no X server.
#pragma once

#include "../../frame/photoformat.h"

#include <cmath>
#include <string>
#include <vector>

// tk.h brings X11's macros, which collide with names in the test frameworks.
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace kit {

// A photo as the fake Tk keeps it: RGBA rows, grown by expand and by puts.
struct FakePhoto {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
    int puts = 0;
    int expands = 0;
    bool failExpand = false;
    bool failPut = false;

    Tk_PhotoHandle Handle() { return reinterpret_cast<Tk_PhotoHandle>(this); }
    // Red, green, blue and alpha of one pixel.
    const unsigned char *At(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
    // The red channel of every pixel, row by row.
    std::vector<int> Reds() const;
};

// The interpreter, set up once per process with the stubs described above.
Tcl_Interp *Interp();
// The interpreter result as a string.
std::string Result();
void ResetResult();
// The error code of the last error, as -errorcode gives it.
std::string ErrorCode();

// An owned reference to a Tcl object.
class Obj {
public:
    explicit Obj(Tcl_Obj *obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }
    ~Obj() { Tcl_DecrRefCount(obj_); }
    Obj(const Obj &) = delete;
    Obj &operator=(const Obj &) = delete;
    operator Tcl_Obj *() const { return obj_; }

private:
    Tcl_Obj *obj_;
};

// A pure byte array (binary data) and a string (text) object.
Tcl_Obj *Bytes(const std::string &bytes);
Tcl_Obj *Text(const std::string &text);

// A source over bytes held by the test, read again at any offset; with
// `unknown` its length is hidden and it is read once, in order, as a pipe
// would be.
class MemorySource : public Source {
public:
    MemorySource(const std::string &bytes, bool unknown, const char *name = "InlineData");

private:
    int ReadNext(void *buffer, int count) override;
    int ReadFrom(Tcl_WideInt offset, void *buffer, int count) override;
    std::string bytes_;
};

// Such a source as a test holds it.
struct Stream {
    MemorySource src;
    explicit Stream(const std::string &bytes, bool unknown = false) : src(bytes, unknown) {}
    // The next byte of the source, or -1 at its end.
    int Next();
};

// Runs a procedure with the process's standard output captured; returns
// what it printed.
std::string StopCapture(int saved);
int StartCapture();
template <class F> std::string CaptureStdout(F &&run)
{
    int saved = StartCapture();
    run();
    return StopCapture(saved);
}

// Reads a region of a source into a fake photo as Tk would (the cores'
// read with a photo sink, what it prints held until it ends, a failure
// leaving a consistent photo); `matched` gives the size a match told Tk.
template <class Cores>
int ReadPhoto(Source &src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo, int destX, int destY,
              int width, int height, int srcX, int srcY, const int *matched = nullptr)
{
    ReadRequest request = RegionRequest(srcX, srcY, width, height);
    if (matched != nullptr) {
        request.matched = true;
        request.matchedWidth = matched[0];
        request.matchedHeight = matched[1];
    }
    return ReadIntoPhoto<Cores>(Interp(), src, fileName, format, request, photo, destX, destY);
}

std::string Base64(const std::string &bytes);
std::string FromBase64(const std::string &text);

// A file holding the test's bytes, removed when the owner goes. Made by
// mkstemp, so tests running at once in processes of their own (whose
// addresses and counters repeat under ASan) never share a name.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &bytes);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};

// A file channel opened as Tk opens one for a read: binary. Null when the
// file cannot be opened.
Tcl_Channel OpenBinary(const std::string &path);

// A pipe whose other end a thread of its own fills with `bytes` and then
// closes: a stream of unknown length, read once, in order, however large.
class Pipe {
public:
    explicit Pipe(const std::string &bytes);
    // Closes the channel, which ends the writer too.
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    Tcl_Channel Channel() const { return chan_; }

private:
    Tcl_Channel chan_ = nullptr;
    struct Writer;
    Writer *writer_ = nullptr;
};

// Where a read takes its stream from: a data object's bytes, base64 text
// (read once), a plain file read at offsets with pread, the same file
// through its Tcl channel alone (seeking and reading), a pipe (read once),
// or bytes held by the test, known (read again) or read once.
enum SourceKind { SOURCE_BYTES, SOURCE_BASE64, SOURCE_FILE, SOURCE_CHANNEL, SOURCE_PIPE, SOURCE_MEMORY,
                  SOURCE_MEMORY_ONCE };
constexpr SourceKind kSourceKinds[] = {SOURCE_BYTES, SOURCE_BASE64, SOURCE_FILE, SOURCE_CHANNEL,
                                       SOURCE_PIPE, SOURCE_MEMORY, SOURCE_MEMORY_ONCE};
const char *SourceKindName(SourceKind kind);

// Runs use(source) with `bytes` behind a source of that kind, named
// fileName, and returns what it returns; a file or pipe that cannot be made
// gives TCL_ERROR with the reason in the result.
template <class Use>
int WithSource(SourceKind kind, const std::string &bytes, const char *fileName, Use &&use)
{
    Interp();
    switch (kind) {
    case SOURCE_BYTES: {
        Obj data(Bytes(bytes));
        BytesSource src(data);
        return use(static_cast<Source &>(src));
    }
    case SOURCE_BASE64: {
        Obj text(Text(Base64(bytes)));
        Base64Source src(text);
        return use(static_cast<Source &>(src));
    }
    case SOURCE_FILE:
    case SOURCE_CHANNEL: {
        TempFile file(bytes);
        Tcl_Channel chan = OpenBinary(file.path);
        if (chan == nullptr) {
            Tcl_SetObjResult(Interp(), Text("cannot open " + file.path));
            return TCL_ERROR;
        }
        int code;
        if (kind == SOURCE_FILE) {
            FileSource src(chan, fileName, PlainFileDescriptor(chan));
            code = use(static_cast<Source &>(src));
        } else {
            ChannelSource src(chan, fileName);
            code = use(static_cast<Source &>(src));
        }
        Tcl_Close(nullptr, chan);
        return code;
    }
    case SOURCE_PIPE: {
        Pipe pipe(bytes);
        if (pipe.Channel() == nullptr) {
            Tcl_SetObjResult(Interp(), Text("cannot make a pipe"));
            return TCL_ERROR;
        }
        ChannelSource src(pipe.Channel(), fileName);
        return use(static_cast<Source &>(src));
    }
    case SOURCE_MEMORY:
    case SOURCE_MEMORY_ONCE:
        break;
    }
    MemorySource src(bytes, kind == SOURCE_MEMORY_ONCE, fileName);
    return use(static_cast<Source &>(src));
}

// What a read into a sink of samples gave: its code, result, error code and
// printed lines, the samples and their layout.
struct SampleRead {
    int code;
    std::string result;
    std::string errorCode;
    std::string printed;
    std::string samples;
    SinkLayout layout;
};

// Reads a request's region of a source into a sample sink, what it prints
// held until it ends, as the commands read.
template <class Cores>
SampleRead ReadSamples(Source &src, const char *fileName, Tcl_Obj *format, const ReadRequest &request)
{
    ResetResult();
    SampleRead out{};
    SampleSink sink;
    out.printed = CaptureStdout([&] {
        HeldOutput held;
        out.code = Cores::Read(Interp(), src, fileName, format, request, sink, nullptr);
    });
    out.result = Result();
    out.errorCode = out.code == TCL_OK ? "" : ErrorCode();
    out.layout = sink.Layout();
    if (Tcl_Obj *array = sink.Take()) {
        Obj held(array);
        Tcl_Size length = 0;
        const unsigned char *bytes = Tcl_GetByteArrayFromObj(array, &length);
        out.samples.assign(reinterpret_cast<const char *>(bytes), size_t(length));
    }
    return out;
}

// The same for a whole image read into a sink of statistics: its dictionary
// as text.
template <class Cores>
SampleRead ReadStatistics(Source &src, const char *fileName, Tcl_Obj *format)
{
    ResetResult();
    SampleRead out{};
    StatisticsSink sink;
    out.printed = CaptureStdout([&] {
        HeldOutput held;
        out.code = Cores::Read(Interp(), src, fileName, format, RegionRequest(0, 0, -1, -1), sink, nullptr);
    });
    out.result = Result();
    out.errorCode = out.code == TCL_OK ? "" : ErrorCode();
    if (out.code == TCL_OK) {
        Obj dict(sink.Dict());
        out.samples = Tcl_GetString(dict);
    }
    return out;
}

// Output that collects into a string; `limit` bytes at most, after which
// writes come up short as a full disk would make them, with Tcl's errno
// ENOSPC.
struct ByteSink {
    std::string bytes;
    size_t limit = std::string::npos;
};
StreamHandle SinkHandle(ByteSink *sink);

// A fresh folder under /tmp, removed with all it holds when the owner goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // The path of the file `name` in the folder.
    std::string File(const char *name) const { return path + "/" + name; }
};

// Writes `bytes` as the whole file at path (made or emptied first): false
// when it cannot be opened or written.
bool WriteFile(const std::string &path, const std::string &bytes);
// A file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string &path);

}  // namespace kit
