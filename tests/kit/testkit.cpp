/*
 * Sets up the process-wide Tcl and Tk environment the tests run in and supplies the photos,
 * streams and files they work with. The first Interp() call copies the Tcl and base stub tables,
 * puts replacements into the copies and points the stub pointers at them; later calls return the
 * same interpreter. Helpers that create Tcl objects or channels call Interp() first, because Tcl
 * functions are reached through those pointers. Photo calls then end in FakePhoto memory, and
 * writes go to a ByteSink when the handle carries kSinkState, otherwise to the base package.
 */
#include "testkit.h"

#include "../../base/quillbase.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace kit {
namespace {

// Marks a StreamHandle whose data is a ByteSink; SinkWrite casts on this value alone, so no other
// handle may carry it.
constexpr intptr_t kSinkState = 990;

// Tcl 8.6's allocator takes an unsigned int and gives char *, Tcl 9's takes a
// size_t and gives void *.
#if TCL_MAJOR_VERSION < 9
using AllocSize = unsigned int;
using AllocPtr = char *;
#else
using AllocSize = size_t;
using AllocPtr = void *;
#endif

AllocPtr KitAlloc(AllocSize size)
{
    // malloc(0) may return null, which would look like exhausted memory and abort here.
    void *p = std::malloc(size ? size : 1);
    if (p == nullptr) {
        std::abort();
    }
    return static_cast<AllocPtr>(p);
}
AllocPtr KitAttemptAlloc(AllocSize size)
{
    return static_cast<AllocPtr>(std::malloc(size ? size : 1));
}
void KitFree(AllocPtr ptr)
{
    std::free(ptr);
}
AllocPtr KitRealloc(AllocPtr ptr, AllocSize size)
{
    return static_cast<AllocPtr>(std::realloc(ptr, size ? size : 1));
}

FakePhoto *PhotoOf(Tk_PhotoHandle handle)
{
    return reinterpret_cast<FakePhoto *>(handle);
}

void Grow(FakePhoto *photo, int width, int height)
{
    if (width <= photo->width && height <= photo->height) {
        return;
    }
    // Each side grows on its own and never shrinks: 2x3 asked for 4x1 becomes 4x3. New pixels are
    // transparent black.
    int w = width > photo->width ? width : photo->width;
    int h = height > photo->height ? height : photo->height;
    std::vector<unsigned char> grown(size_t(w) * h * 4, 0);
    for (int y = 0; y < photo->height; y++) {
        std::memcpy(&grown[size_t(y) * w * 4], &photo->rgba[size_t(y) * photo->width * 4],
                    size_t(photo->width) * 4);
    }
    photo->rgba.swap(grown);
    photo->width = w;
    photo->height = h;
}

int FakeExpand(Tcl_Interp *interp, Tk_PhotoHandle handle, int width, int height)
{
    FakePhoto *photo = PhotoOf(handle);
    // Counted before the failure check, so failed attempts show as well; a failure leaves the
    // pixels and size alone.
    photo->expands++;
    if (photo->failExpand) {
        Tcl_SetResult(interp, const_cast<char *>("not enough free memory for image buffer"), TCL_STATIC);
        return TCL_ERROR;
    }
    Grow(photo, width, height);
    return TCL_OK;
}

// Stores a block as Tk does: a larger width or height tiles the block.
int FakePut(Tcl_Interp *interp, Tk_PhotoHandle handle, Tk_PhotoImageBlock *block, int x, int y, int width,
            int height, int)
{
    FakePhoto *photo = PhotoOf(handle);
    photo->puts++;
    if (photo->failPut) {
        // As Tk, which leaves the message only where there is an interpreter.
        if (interp != nullptr) {
            Tcl_SetResult(interp, const_cast<char *>("not enough free memory for image buffer"), TCL_STATIC);
        }
        return TCL_ERROR;
    }
    if (width <= 0 || height <= 0 || block->width <= 0 || block->height <= 0) {
        return TCL_OK;
    }
    // Must come before the loops: it may replace the pixel buffer and change the width that d is
    // computed from.
    Grow(photo, x + width, y + height);
    const int *off = block->offset;
    // The fourth offset counts as alpha only inside the pixel and apart from red. Grey with
    // offsets 0, 0, 0, 0 and RGB with pixel size 3 and offset 3 are both stored opaque.
    bool alpha = off[3] >= 0 && off[3] < block->pixelSize && off[3] != off[0];
    for (int row = 0; row < height; row++) {
        const unsigned char *src = block->pixelPtr + ptrdiff_t(row % block->height) * block->pitch;
        for (int col = 0; col < width; col++) {
            const unsigned char *p = src + ptrdiff_t(col % block->width) * block->pixelSize;
            unsigned char *d = &photo->rgba[(size_t(y + row) * photo->width + x + col) * 4];
            // The pixel is replaced, alpha included; the compositing rule passed as the last
            // argument is ignored.
            d[0] = p[off[0]];
            d[1] = p[off[1]];
            d[2] = p[off[2]];
            d[3] = alpha ? p[off[3]] : 255;
        }
    }
    return TCL_OK;
}

void FakeGetSize(Tk_PhotoHandle handle, int *width, int *height)
{
    *width = PhotoOf(handle)->width;
    *height = PhotoOf(handle)->height;
}

int FakeGetImage(Tk_PhotoHandle handle, Tk_PhotoImageBlock *block)
{
    // The block points into the photo's own buffer, so it goes stale once Grow replaces that
    // buffer.
    FakePhoto *photo = PhotoOf(handle);
    *block = Tk_PhotoImageBlock{photo->rgba.data(), photo->width, photo->height, photo->width * 4, 4, {0, 1, 2, 3}};
    return 1;
}

void FakeBlank(Tk_PhotoHandle handle)
{
    FakePhoto *photo = PhotoOf(handle);
    std::fill(photo->rgba.begin(), photo->rgba.end(), 0);
}

int SinkWrite(StreamHandle *handle, const void *buffer, int count)
{
    if (handle->state != kSinkState) {
        // Taken from QuillBaseTable(), because the entry in baseTable is this function and would
        // recurse.
        return QuillBaseTable()->writeBytes(handle, buffer, count);
    }
    auto *sink = static_cast<ByteSink *>(handle->data);
    // Comparing first keeps the unsigned subtraction from wrapping when the limit is below what is
    // stored. With limit 10, 8 bytes held and count 5, 2 bytes are written and 2 returned.
    size_t room = sink->limit > sink->bytes.size() ? sink->limit - sink->bytes.size() : 0;
    size_t n = size_t(count) < room ? size_t(count) : room;
    sink->bytes.append(static_cast<const char *>(buffer), n);
    if (n < size_t(count)) {
        // As a channel on a full disk leaves Tcl's errno.
        Tcl_SetErrno(ENOSPC);
    }
    return static_cast<int>(n);
}

TclStubs tclTable;
TkStubs tkTable;
QuillBaseStubs baseTable;
Tcl_Interp *theInterp = nullptr;

}  // namespace

Tcl_Interp *Interp()
{
    if (theInterp != nullptr) {
        return theInterp;
    }
    theInterp = Tcl_CreateInterp();
    // The stub library's own Tcl_InitStubs (the macro of a build without
    // stubs would only check the version) sets tclStubsPtr for the cores.
    // Tcl 9's takes the headers' version and stub magic as well, as its
    // macro for stub builds passes them.
#if TCL_MAJOR_VERSION < 9
    const char *bound = (Tcl_InitStubs)(theInterp, kTclVersions, 0);
#else
    const char *bound = (Tcl_InitStubs)(theInterp, kTclVersions, (TCL_MAJOR_VERSION << 8) | (TCL_MINOR_VERSION << 16),
                                        TCL_STUB_MAGIC);
#endif
    if (bound == nullptr) {
        std::fprintf(stderr, "no Tcl stubs\n");
        std::abort();
    }
    // A copy, so the entries not replaced keep working; it can be taken only after Tcl_InitStubs
    // has set the pointer.
    tclTable = *tclStubsPtr;
    tclTable.tcl_Alloc = KitAlloc;
    tclTable.tcl_AttemptAlloc = KitAttemptAlloc;
    tclTable.tcl_Free = KitFree;
    tclTable.tcl_Realloc = KitRealloc;
    tclStubsPtr = &tclTable;
    // Tk entries not filled in below stay null: code that calls another Tk function through the
    // table crashes.
    std::memset(&tkTable, 0, sizeof tkTable);
    tkTable.tk_PhotoExpand = FakeExpand;
    tkTable.tk_PhotoGetSize = FakeGetSize;
    tkTable.tk_PhotoGetImage = FakeGetImage;
    tkTable.tk_PhotoBlank = FakeBlank;
    tkStubsPtr = &tkTable;
    baseTable = *QuillBaseTable();
    baseTable.putPhotoBlock = FakePut;
    baseTable.writeBytes = SinkWrite;
    quillBaseStubsPtr.table.store(&baseTable);
    return theInterp;
}

std::string Result()
{
    return Tcl_GetStringResult(Interp());
}

void ResetResult()
{
    Tcl_ResetResult(Interp());
}

std::string ErrorCode()
{
    Tcl_Obj *options = Tcl_GetReturnOptions(Interp(), TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj *code = nullptr;
    Tcl_DictObjGet(nullptr, options, key, &code);
    // code is borrowed from the dictionary, so its text is copied before options is released.
    // Without the key the text is empty.
    std::string text = code != nullptr ? Tcl_GetString(code) : "";
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(options);
    return text;
}

std::vector<int> FakePhoto::Reds() const
{
    std::vector<int> reds;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        reds.push_back(rgba[i]);
    }
    return reds;
}

Tcl_Obj *Bytes(const std::string &bytes)
{
    Interp();
    // The object starts with no references; hold it in an Obj or hand it to Tcl, or it leaks.
    return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes.data()), Tcl_Size(bytes.size()));
}

Tcl_Obj *Text(const std::string &text)
{
    Interp();
    return Tcl_NewStringObj(text.data(), Tcl_Size(text.size()));
}

MemorySource::MemorySource(const std::string &bytes, bool unknown, const char *name) : Source(name), bytes_(bytes)
{
    left_ = unknown ? -1 : Tcl_WideInt(bytes.size());
    rereads_ = !unknown;
}

int MemorySource::ReadNext(void *buffer, int count)
{
    const int n = ReadFrom(offset_, buffer, count);
    return n;
}

int MemorySource::ReadFrom(Tcl_WideInt offset, void *buffer, int count)
{
    // This check also keeps the subtraction below from wrapping. With 10 bytes, offset 8 and count
    // 5 give 2.
    if (offset >= Tcl_WideInt(bytes_.size())) {
        return 0;
    }
    const size_t n = std::min(size_t(count), bytes_.size() - size_t(offset));
    bytes_.copy(static_cast<char *>(buffer), n, size_t(offset));
    return static_cast<int>(n);
}

int Stream::Next()
{
    unsigned char byte;
    // byte is unsigned, so 0xFF returns 255 and stays distinct from -1, which also covers a failed
    // read.
    return src.Read(&byte, 1) == 1 ? byte : -1;
}

TempFile::TempFile(const std::string &bytes)
{
    char name[] = "/tmp/quill-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    path = name;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += size_t(n);
    }
    if (close(fd) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

TempFile::~TempFile()
{
    std::remove(path.c_str());
}

Tcl_Channel OpenBinary(const std::string &path)
{
    Tcl_Interp *interp = Interp();  // binds the stubs first
    // The channel is not registered with the interpreter, so the caller closes it with Tcl_Close.
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, path.c_str(), "r", 0);
    if (chan != nullptr) {
        Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
    }
    return chan;
}

// The writing end of a pipe and the thread that fills it.
struct Pipe::Writer {
    int fd;
    std::string bytes;
    std::thread thread;
    void Run()
    {
        // Runs on its own thread because a pipe holds only a limited amount: a large write with no
        // reader yet would block.
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) {
                break;  // the reader closed its end
            }
            at += size_t(n);
        }
        close(fd);
    }
};

Pipe::Pipe(const std::string &bytes)
{
    Interp();
    // A reader that stops early closes its end: the writer then gets EPIPE
    // instead of the signal that would end the process.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    chan_ = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(intptr_t(fds[0])), TCL_READABLE);
    // Takes the reference that Tcl_UnregisterChannel drops in the destructor, closing the channel.
    Tcl_RegisterChannel(nullptr, chan_);
    Tcl_SetChannelOption(nullptr, chan_, "-translation", "binary");
    writer_ = new Writer{fds[1], bytes, {}};
    writer_->thread = std::thread([w = writer_] { w->Run(); });
}

Pipe::~Pipe()
{
    if (chan_ != nullptr) {
        // The reading end closes before the join: a writer blocked on a full pipe then fails and
        // ends, where joining first could wait forever.
        Tcl_UnregisterChannel(nullptr, chan_);
    }
    if (writer_ != nullptr) {
        writer_->thread.join();
        delete writer_;
    }
}

const char *SourceKindName(SourceKind kind)
{
    switch (kind) {
    case SOURCE_BYTES:
        return "data bytes";
    case SOURCE_BASE64:
        return "base64 text";
    case SOURCE_FILE:
        return "file with pread";
    case SOURCE_CHANNEL:
        return "file channel";
    case SOURCE_PIPE:
        return "pipe";
    case SOURCE_MEMORY:
        return "memory";
    case SOURCE_MEMORY_ONCE:
        return "memory read once";
    }
    return "?";
}

StreamHandle SinkHandle(ByteSink *sink)
{
    StreamHandle handle = {};
    // The handle only points at the sink, which must outlive it.
    handle.data = sink;
    handle.state = kSinkState;
    return handle;
}

TempDir::TempDir()
{
    char name[] = "/tmp/quill-test-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path = name;
}

TempDir::~TempDir()
{
    // As the constructor sets it, the path holds no quote that would end the shell quoting.
    if (std::system(("rm -rf '" + path + "'").c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", path.c_str());
    }
}

bool WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing first flushes the buffer, so a late write error still shows in the result.
    out.close();
    return bool(out);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Base64(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts stop bytes from 0x80 up from sign-extending over the others. The text
        // Man gives TWFu.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i < bytes.size()) {
        // One byte left gives two characters and two pads, two bytes give three and one: M becomes
        // TQ==, Ma becomes TWE=.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) {
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        }
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string FromBase64(const std::string &text)
{
    std::string out;
    uint32_t bits = 0;
    int n = 0;
    for (char ch : text) {
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr would match the terminator for a zero byte, so that is excluded. Characters
        // outside the alphabet, padding and line breaks among them, are skipped.
        const char *at = ch ? std::strchr(alphabet, ch) : nullptr;
        if (at == nullptr) {
            continue;
        }
        // n counts the bits not yet output. For TQ==, 19 and 16 make 1232 in 12 bits; shifting by
        // 4 gives 77, the letter M, and the last 4 bits are dropped.
        bits = (bits << 6) | uint32_t(at - alphabet);
        n += 6;
        if (n >= 8) {
            n -= 8;
            out += char((bits >> n) & 0xff);
        }
    }
    return out;
}

// Both the C library's and Tcl's standard output.
void FlushBoth()
{
    Interp();
    // Text still buffered when descriptor 1 is switched would come out on the wrong side.
    std::fflush(stdout);
    if (Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT)) {
        Tcl_Flush(out);
    }
}

int StartCapture()
{
    FlushBoth();
    int saved = dup(1);
    FILE *tmp = std::tmpfile();
    dup2(fileno(tmp), 1);
    std::fclose(tmp);  // fd 1 keeps the file open
    return saved;
}

std::string StopCapture(int saved)
{
    FlushBoth();
    std::string text;
    off_t size = lseek(1, 0, SEEK_END);
    // Descriptor 1 was moved to the end, so it is rewound for the read. A short read gives empty
    // text, not part of it.
    lseek(1, 0, SEEK_SET);
    text.resize(size_t(size > 0 ? size : 0));
    if (size > 0 && read(1, &text[0], size_t(size)) != size) {
        text.clear();
    }
    dup2(saved, 1);
    close(saved);
    return text;
}

}  // namespace kit
