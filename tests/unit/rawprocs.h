// The six Tk procedures over the RAW cores, as the module builds them, for
// the tests that drive the cores the way Tk does.
#pragma once

#include "../../raw/rawinternal.h"

using RawProcs = PhotoFormatProcs<RawCores>;
