// The base package "quill::base" as the modules call it.
#include "base.h"

const QuillBaseStubs *quillBaseStubsPtr = nullptr;
