// DTED format values parsed as the module parses them, with the result and
// message, for the tests of the options.
#pragma once

#include "../kit/testkit.h"
#include "../../dted/dtedinternal.h"

#include <string>

struct ParsedDted {
    int code;
    DtedOptions options;
    std::string result;
};

inline ParsedDted ParseDted(const std::string &format)
{
    kit::ResetResult();
    kit::Obj obj(kit::Text(format));
    ParsedDted p{};
    p.code = DtedParseOptions(kit::Interp(), obj, &p.options);
    p.result = kit::Result();
    return p;
}
