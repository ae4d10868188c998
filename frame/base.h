// The base package "quill::base" as the modules call it: its stub table
// and one inline call per operation.
#pragma once

#include "../base/basestubs.h"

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
inline int BaseSplitFormatObj(Tcl_Interp *interp, Tcl_Obj *format, Tcl_Size *count, Tcl_Obj ***words)
{
    return quillBaseStubsPtr->splitFormatObj(interp, format, count, words);
}
