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
};

std::string Base64(const std::string &bytes);
std::string FromBase64(const std::string &text);

// Runs a procedure with the process's standard output captured; returns
// what it printed.
template <class F> std::string CaptureStdout(F &&run);
std::string StopCapture(int saved);
int StartCapture();

template <class F> std::string CaptureStdout(F &&run)
{
    int saved = StartCapture();
    run();
    return StopCapture(saved);
}

}  // namespace kit
