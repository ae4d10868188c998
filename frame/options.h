// Format option words: splitting a -format value, looking options up, and
// reading their values as Tcl reads integers, reals, booleans and words.
#pragma once

#include "base.h"

// Splits a -format value, looks every option word up in `table` (closed by a
// null entry) and stores its value's object into values[index]; values not
// given stay as they were (null). Every function of this part takes a null
// interp to mean "no messages".
int ParseFormatOptions(Tcl_Interp *interp, Tcl_Obj *format, const char *const *table, Tcl_Obj **values);
// The index of the one candidate that `value` is a prefix of (case-sensitive),
// or -1 when it is empty, matches none or more than one.
int MatchWord(const char *value, const char *const *candidates, int count);
// An integer option as Tcl reads integers, refused when it does not fit an
// int; `fallback` when not given.
int IntOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, int fallback, int *out);
// A real option as Tcl reads reals; `fallback` when not given.
int RealOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, double fallback, double *out);
// A boolean option as Tcl reads booleans; on failure appends the message that
// starts with `messagePrefix`.
int BooleanOption(Tcl_Interp *interp, Tcl_Obj *value, bool fallback, const char *messagePrefix, bool *out);
// The text of an option's value, or `fallback` when not given.
inline const char *OptionText(Tcl_Obj *value, const char *fallback)
{
    return value != nullptr ? Tcl_GetString(value) : fallback;
}

// The words a value may be, as messages list them: "a, b or c" with the
// separator ", ", "a,b or c" with ",".
struct WordText {
    char text[256];
};
WordText ListWords(const char *const *words, int count, const char *separator);

// The -subsample option: a whole number of 1 or more, 1 when not given.
int SubsampleOption(Tcl_Interp *interp, Tcl_Obj *value, int *out);
// The size of an image of `size` samples read every `step`-th: ceil(size /
// step).
inline int Subsampled(int size, int step)
{
    return static_cast<int>((Tcl_WideInt(size) + step - 1) / step);
}
