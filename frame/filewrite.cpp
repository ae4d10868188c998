// The file a photo is written to, replaced only once whole.
#include "filewrite.h"

#include "base.h"
#include "messages.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

// Symbolic links followed to the file they stand for, as the system's own
// limit on a path's links.
constexpr int kMaxLinks = 40;
// Names tried for the new file before giving up: another writer's file of
// the same name is never touched, the next name is tried.
constexpr int kMaxNames = 100;
// The part of the target's name that the new file's name starts with: short
// enough that the whole stays within the system's limit on a name.
constexpr int kNameStart = 100;

// The folder part of a native path, with its last slash ("" for a bare name).
Tcl_Size FolderLength(const char *path, Tcl_Size length)
{
    while (length > 0 && path[length - 1] != '/') {
        length--;
    }
    return length;
}

// True when the folder of a link is the system's list of open files
// (/proc/self/fd, which /dev/stdout and /dev/fd/N lead to): such a link names
// an open file description, a pipe or a terminal or a file a shell opened,
// which is written as it stands, never replaced.
bool InProcFolder(const Tcl_DString *path)
{
#ifdef __linux__
    Tcl_DString folder;
    Tcl_DStringInit(&folder);
    Tcl_DStringAppend(&folder, Tcl_DStringValue(path), FolderLength(Tcl_DStringValue(path), Tcl_DStringLength(path)));
    struct statfs info;
    const bool proc = statfs(Tcl_DStringLength(&folder) > 0 ? Tcl_DStringValue(&folder) : ".", &info) == 0 &&
                      info.f_type == PROC_SUPER_MAGIC;
    Tcl_DStringFree(&folder);
    return proc;
#else
    (void)path;
    return false;
#endif
}

// Replaces path with the target of the symbolic link it names; false with
// errno set when the link cannot be read.
bool FollowLink(Tcl_DString *path, off_t linkSize)
{
    Tcl_DString link;
    Tcl_DStringInit(&link);
    // One byte more than the link's size shows a link that grew meanwhile.
    const Tcl_Size room = static_cast<Tcl_Size>(linkSize > 0 && linkSize < 65536 ? linkSize + 1 : 4096);
    Tcl_DStringSetLength(&link, room);
    const ssize_t n = readlink(Tcl_DStringValue(path), Tcl_DStringValue(&link), static_cast<size_t>(room));
    if (n < 0 || n >= room) {
        if (n >= room) {
            errno = ENAMETOOLONG;
        }
        Tcl_DStringFree(&link);
        return false;
    }
    Tcl_DStringSetLength(&link, static_cast<Tcl_Size>(n));
    if (Tcl_DStringValue(&link)[0] == '/') {
        Tcl_DStringSetLength(path, 0);
    } else {
        // Relative to the folder holding the link.
        Tcl_DStringSetLength(path, FolderLength(Tcl_DStringValue(path), Tcl_DStringLength(path)));
    }
    Tcl_DStringAppend(path, Tcl_DStringValue(&link), Tcl_DStringLength(&link));
    Tcl_DStringFree(&link);
    return true;
}

// Sets the interpreter's error code from errno as Tcl's open does and
// appends the message's head, the file name and the system's reason.
void OpenError(Tcl_Interp *interp, int errorNumber, const char *head, const char *fileName, const char *tail)
{
    if (interp == nullptr) {
        return;
    }
    Tcl_SetErrno(errorNumber);
    AppendText(interp, head, fileName, tail, Tcl_PosixError(interp));
}

}  // namespace

FileReplacement::FileReplacement()
{
    Tcl_DStringInit(&target_);
    Tcl_DStringInit(&temp_);
}

FileReplacement::~FileReplacement()
{
    Abandon();
    Tcl_DStringFree(&target_);
    Tcl_DStringFree(&temp_);
}

bool FileReplacement::OpenStream(Tcl_Interp *interp, const char *fileName, StreamHandle *handle)
{
    Tcl_Channel chan = Open(interp, fileName);
    if (chan == nullptr) {
        return false;
    }
    Tcl_SetChannelBufferSize(chan, kChannelBufferBytes);
    *handle = {};
    handle->channel = chan;
    handle->state = STREAM_STATE_CHANNEL;
    return true;
}

Tcl_Channel FileReplacement::Open(Tcl_Interp *interp, const char *fileName)
{
    Tcl_Obj *pathObj = Tcl_NewStringObj(fileName, -1);
    Tcl_IncrRefCount(pathObj);
    // Null for a path of another file system (a virtual one), which the
    // base package opens as Tcl does.
    const char *native = static_cast<const char *>(Tcl_FSGetNativePath(pathObj));
    if (native != nullptr) {
        Tcl_DStringAppend(&target_, native, -1);
    }
    Tcl_DecrRefCount(pathObj);
    replacing_ = native != nullptr;
    for (int links = 0; replacing_; links++) {
        struct stat info;
        if (links == kMaxLinks || lstat(Tcl_DStringValue(&target_), &info) != 0) {
            // A new name (also at the end of a dangling link); any other
            // trouble is the base package's open's to report, as before.
            replacing_ = links < kMaxLinks && errno == ENOENT;
            break;
        }
        if (S_ISLNK(info.st_mode)) {
            replacing_ = !InProcFolder(&target_) && FollowLink(&target_, info.st_size);
            continue;
        }
        replacing_ = S_ISREG(info.st_mode);
        existed_ = replacing_;
        mode_ = info.st_mode & 0777;
        uid_ = info.st_uid;
        gid_ = info.st_gid;
        break;
    }
    if (!replacing_) {
        chan_ = BaseOpenWriteChannel(interp, fileName, 0644);
        return chan_;
    }
    // A file the user may not write stays so, though its folder would let
    // it be replaced.
    if (existed_ && faccessat(AT_FDCWD, Tcl_DStringValue(&target_), W_OK, AT_EACCESS) != 0) {
        OpenError(interp, errno, "couldn't open \"", fileName, "\": ");
        return nullptr;
    }
    if (!CreateBeside()) {
        if (existed_) {
            OpenError(interp, errno, "couldn't replace \"", fileName, "\": cannot create a file in its folder: ");
        } else {
            OpenError(interp, errno, "couldn't open \"", fileName, "\": ");
        }
        return nullptr;
    }
    chan_ = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(fd_)), TCL_WRITABLE);
    if (chan_ == nullptr) {
        close(fd_);
        fd_ = -1;
        unlink(Tcl_DStringValue(&temp_));
        Tcl_DStringSetLength(&temp_, 0);
        OpenError(interp, EINVAL, "couldn't open \"", fileName, "\": ");
        return nullptr;
    }
    Tcl_SetChannelOption(nullptr, chan_, "-translation", "binary");
    return chan_;
}

bool FileReplacement::CreateBeside()
{
    static std::atomic<unsigned> serial{0};
    const char *target = Tcl_DStringValue(&target_);
    const Tcl_Size folder = FolderLength(target, Tcl_DStringLength(&target_));
    const Tcl_Size nameLength = Tcl_DStringLength(&target_) - folder;
    for (int tries = 0; tries < kMaxNames; tries++) {
        char tail[64];
        std::snprintf(tail, sizeof tail, ".%ld-%u.tmp", static_cast<long>(getpid()), serial++);
        Tcl_DStringSetLength(&temp_, 0);
        Tcl_DStringAppend(&temp_, target, folder);
        Tcl_DStringAppend(&temp_, ".", 1);
        Tcl_DStringAppend(&temp_, target + folder, nameLength < kNameStart ? nameLength : kNameStart);
        Tcl_DStringAppend(&temp_, tail, -1);
        // An existing target's copy is private until it is whole; a new
        // file gets 0644 less the umask, as Tcl opens files.
        // Bypasses BaseOpenWriteChannel, which cannot open exclusively.
        fd_ = open(Tcl_DStringValue(&temp_), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed_ ? 0600 : 0644);
        if (fd_ >= 0) {
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    const int saved = errno;
    Tcl_DStringSetLength(&temp_, 0);
    errno = saved;
    return false;
}

int FileReplacement::Finish(Tcl_Interp *interp, const char *handler, const char *fileName)
{
    Tcl_Channel chan = chan_;
    if (Tcl_Flush(chan) != TCL_OK) {
        const int error = Tcl_GetErrno();
        Abandon();
        return WriteError(interp, handler, fileName, error);
    }
    if (replacing_ && existed_) {
        // The owner and group where the system lets (only root may give a
        // file away), then the permission bits, which a change of owner
        // may clear; synced before it takes the old file's place.
        if (fchown(fd_, uid_, gid_) != 0 && fchown(fd_, static_cast<uid_t>(-1), gid_) != 0) {
            // Kept as the writer's.
        }
        if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0) {
            const int error = errno;
            Abandon();
            return WriteError(interp, handler, fileName, error);
        }
    }
    chan_ = nullptr;
    fd_ = -1;
    if (Tcl_Close(nullptr, chan) != TCL_OK) {
        const int error = Tcl_GetErrno();
        Abandon();
        return WriteError(interp, handler, fileName, error);
    }
    if (replacing_ && rename(Tcl_DStringValue(&temp_), Tcl_DStringValue(&target_)) != 0) {
        const int error = errno;
        Abandon();
        return WriteError(interp, handler, fileName, error);
    }
    Tcl_DStringSetLength(&temp_, 0);
    return TCL_OK;
}

void FileReplacement::Abandon()
{
    if (chan_ != nullptr) {
        Tcl_Close(nullptr, chan_);
        chan_ = nullptr;
        fd_ = -1;
    }
    if (Tcl_DStringLength(&temp_) > 0) {
        unlink(Tcl_DStringValue(&temp_));
        Tcl_DStringSetLength(&temp_, 0);
    }
}

bool FlushWritten(StreamHandle *handle)
{
    return handle->state != STREAM_STATE_CHANNEL || Tcl_Flush(handle->channel) == TCL_OK;
}
