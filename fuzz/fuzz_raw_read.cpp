// libFuzzer target: the RAW match and read cores on one stream, with option
// words from the input (envelope in fuzz/fuzzread.h), through the test kit.
#include "fuzzread.h"
#include "../raw/rawinternal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::RunRead<RawCores>(fuzz::SplitReadInput("raw", data, size));
    return 0;
}
