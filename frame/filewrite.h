// The file a photo is written to: a new file beside the target, put in its
// place only once it is whole, so that a write that fails midway (a full
// disk, a file size limit) leaves the old file as it was.
#pragma once

#include "../base/basestubs.h"

#include <sys/types.h>

// Whole images pass through Tcl's channel buffer: at the largest size Tcl
// takes (1 MB) its system calls are few.
constexpr int kChannelBufferBytes = 1 << 20;

// One file write. Open gives the channel the bytes go to; Finish puts them
// in place; a write left unfinished (an error, an early return) is
// abandoned when the owner goes: its new file closed and removed.
//
// A regular file, or a name that is new, is written to a new file created
// exclusively in the folder of the file the name stands for (at the end of
// its symbolic links, which stay), flushed, closed and renamed over it; an
// existing file keeps its permission bits (and its owner and group where the
// system lets), and is synced first, so that a crash cannot leave an empty
// file in its place. A name that exists but is no regular file (a FIFO, a
// device such as /dev/null) is written to as it stands, since renaming over
// it would be wrong; so is a link in /proc's lists of open files (where
// /dev/stdout leads), whatever it stands for, and a name outside the native
// file system.
class FileReplacement {
public:
    FileReplacement();
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    // The channel for the file `fileName` names (as the user gave it), in
    // binary mode; null with Tcl's "couldn't open" message and POSIX error
    // code when it cannot be opened or its replacement created. Nothing is
    // created then.
    Tcl_Channel Open(Tcl_Interp *interp, const char *fileName);
    // Open, with the channel's buffer at kChannelBufferBytes and the stream
    // a writer takes over it in *handle; false as Open fails.
    bool OpenStream(Tcl_Interp *interp, const char *fileName, StreamHandle *handle);
    // Flushes and closes the channel and puts the new file in place; on a
    // failure the handler's write error (WriteError), the new file removed
    // and the target untouched.
    int Finish(Tcl_Interp *interp, const char *handler, const char *fileName);

private:
    // Opens the new file beside target_; false with errno set.
    bool CreateBeside();
    // Closes the channel without a word and removes the new file.
    void Abandon();

    Tcl_Channel chan_ = nullptr;
    int fd_ = -1;               // the new file's descriptor, which the channel owns
    bool replacing_ = false;    // written to temp_, renamed over target_ (else written as it stands)
    bool existed_ = false;      // target_ is an existing regular file
    mode_t mode_ = 0;           // its permission bits
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    Tcl_DString target_;        // the native path of the file replaced
    Tcl_DString temp_;          // the native path of the new file; empty once renamed or removed
};

// True once the bytes written to a channel handle have left its buffer (a
// data or test handle has none): a write reports itself saved only then.
bool FlushWritten(StreamHandle *handle);
