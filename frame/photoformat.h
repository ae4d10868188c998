// The frame both photo format modules share, by concern: the base package,
// file writes that replace whole, byte sources, buffers, numbers, messages,
// option words, the gamma table, the steps of a read, and the Tk format
// procedures with module init.
#pragma once

#include "base.h"
#include "colours.h"
#include "filewrite.h"
#include "gamma.h"
#include "memory.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "pipeline.h"
#include "procs.h"
#include "sink.h"
#include "source.h"
