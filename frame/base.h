// The base package "quill::base" as the modules call it: its stub table
// and one inline call per operation.
#pragma once

#include "../base/basestubs.h"

#include <atomic>

// The base package's table, set once by the first module initialisation in
// the process: interpreters of every thread load the one base library (which
// is never unloaded), so they all find the same table, and the calls read it
// with no lock: an acquire load, a plain read on x86-64, that sees the table
// whole.
struct BaseStubsPointer {
    std::atomic<const QuillBaseStubs *> table{nullptr};
    const QuillBaseStubs *operator->() const { return table.load(std::memory_order_acquire); }
};
extern BaseStubsPointer quillBaseStubsPtr;

// Sets the table if none is set yet; a later one leaves it as it is.
void SetBaseStubsOnce(const QuillBaseStubs *table);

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
inline int BaseSplitFormatObj(Tcl_Interp *interp, Tcl_Obj *format, Tcl_Size *count, Tcl_Obj ***words)
{
    return quillBaseStubsPtr->splitFormatObj(interp, format, count, words);
}
