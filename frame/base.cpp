// The base package "quill::base" as the modules call it.
#include "base.h"

BaseStubsPointer quillBaseStubsPtr;

void SetBaseStubsOnce(const QuillBaseStubs *table)
{
    const QuillBaseStubs *none = nullptr;
    quillBaseStubsPtr.table.compare_exchange_strong(none, table);
}
