// The six Tk procedures over the RAW cores, as the module builds them, for
// the tests that drive the cores the way Tk does.
#pragma once

#include "../../raw/rawformat.h"

struct RawTestCores {
    static constexpr int kFirstByte = 'M';
    static constexpr auto Match = RawCommonMatch;
    static constexpr auto Read = RawCommonRead;
    static constexpr auto Write = RawCommonWrite;
};
using RawProcs = PhotoFormatProcs<RawTestCores>;
