// The owner of one Tcl_AttemptAlloc'd buffer.
#include "memory.h"


bool TclBuffer::Allocate(Tcl_WideInt bytes)
{
    Release();
    if (bytes < 0 || bytes > kMaxBufferBytes) {
        return false;
    }
    // Tcl 8.6 allocates char * of an unsigned int, Tcl 9 void * of a size_t:
    // the size is within both.
    ptr_ = static_cast<char *>(Tcl_AttemptAlloc(static_cast<unsigned int>(bytes > 0 ? bytes : 1)));
    return ptr_ != nullptr;
}

void TclBuffer::Release()
{
    if (ptr_ != nullptr) {
        Tcl_Free(ptr_);
        ptr_ = nullptr;
    }
}
