// libFuzzer target: the DTED match and read cores on one stream, with option
// words from the input (envelope in fuzz/fuzzread.h), through the test kit;
// the read gives its metadata, the region may be read into samples and the
// image into statistics as well, and the stream's header is described as
// quill::dted::info describes it.
#include "fuzzread.h"
#include "../dted/dtedtile.h"

namespace {

// The header as the info command reads and describes it.
void Describe(const std::string &stream)
{
    kit::ResetResult();
    kit::Stream s(stream);
    DtedHeaderBlock block;
    DtedInfo info;
    if (DtedReadHeaderBlock(kit::Interp(), &s.src, &block) && DtedParseInfo(kit::Interp(), block, &info)) {
        kit::Obj dict(DtedInfoDict(block, info));
        Tcl_GetString(dict);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::ReadCase c = fuzz::SplitReadInput("dted", data, size);
    fuzz::RunRead<DtedCores>(c);
    Describe(c.stream);
    return 0;
}
