// libFuzzer target: the DTED match and read cores on one stream, with option
// words from the input (envelope in fuzz/fuzzread.h), through the test kit;
// the read gives its metadata, and the stream's header is described as
// quill::dted::info describes it.
#include "fuzzread.h"
#include "../dted/dtedtile.h"

namespace {

// The cores, with the read that fills a metadata dictionary as Tk 9's does.
struct MetadataCores : DtedCores {
    static int Read(Tcl_Interp *interp, Source *src, const char *fileName, Tcl_Obj *format, Tk_PhotoHandle photo,
                    int destX, int destY, int width, int height, int srcX, int srcY)
    {
        kit::Obj metadata(Tcl_NewDictObj());
        return DtedMetadataRead(interp, src, fileName, format, photo, destX, destY, width, height, srcX, srcY,
                                metadata);
    }
};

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
    fuzz::RunRead<MetadataCores>(c);
    Describe(c.stream);
    return 0;
}
