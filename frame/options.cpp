// Splitting -format values and reading option values.
#include "options.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

int ParseFormatOptions(Tcl_Interp *interp, Tcl_Obj *format, const char *const *table, Tcl_Obj **values)
{
    Tcl_Size count = 0;
    Tcl_Obj **words = nullptr;
    if (BaseSplitFormatObj(interp, format, &count, &words) != TCL_OK) {
        return TCL_ERROR;
    }
    // Word 0 names the format.
    for (Tcl_Size i = 1; i < count; i += 2) {
        int index = 0;
        // Flags of 0 let Tcl accept an unambiguous abbreviation of an option. The lookup comes
        // before the check for a value, so an unknown last word is reported as unknown, not as
        // lacking a value.
        if (Tcl_GetIndexFromObj(interp, words[i], table, "format option", 0, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        if (i + 1 >= count) {
            if (interp != nullptr) {
                Tcl_AppendResult(interp, "No value for option \"", Tcl_GetString(words[i]), "\"", nullptr);
            }
            return TCL_ERROR;
        }
        // An option given twice keeps its last value. The pointer is stored without taking a
        // reference.
        values[index] = words[i + 1];
    }
    return TCL_OK;
}

// With the candidates red, green and grey, "r" gives 0, "gree" gives 1 and "gre" gives -1, as it
// fits two.
int MatchWord(const char *value, const char *const *candidates, int count)
{
    const size_t n = std::strlen(value);
    int found = -1;
    // The test of n keeps an empty value from matching, since an empty string is a prefix of every
    // candidate.
    for (int i = 0; n > 0 && i < count; i++) {
        if (std::strncmp(candidates[i], value, n) == 0) {
            if (found >= 0) {
                return -1;
            }
            found = i;
        }
    }
    return found;
}

int IntOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, int fallback, int *out)
{
    *out = fallback;
    if (value == nullptr) {
        return TCL_OK;
    }
    // Read wide and checked: Tcl's int reading takes 2147483648 ... 4294967295
    // as negative numbers, and Tcl 8.6's wide reading wraps numbers beyond
    // 64 bits signed, which the value as a double still shows. A number that
    // does not fit an int is refused.
    Tcl_WideInt wide = 0;
    double real = 0.0;
    // Both readings must fit: 4294967295 fails as a wide integer, while 18446744073709551621 (2^64
    // + 5) may wrap to 5 there but is about 1.8e19 as a double.
    if (Tcl_GetWideIntFromObj(nullptr, value, &wide) == TCL_OK && wide >= INT_MIN && wide <= INT_MAX &&
        Tcl_GetDoubleFromObj(nullptr, value, &real) == TCL_OK && real >= INT_MIN && real <= INT_MAX) {
        *out = static_cast<int>(wide);
    } else {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "expected integer for option \"", name, "\" but got \"", Tcl_GetString(value),
                             "\"", nullptr);
        }
        return TCL_ERROR;
    }
    return TCL_OK;
}

int RealOption(Tcl_Interp *interp, const char *name, Tcl_Obj *value, double fallback, double *out)
{
    *out = fallback;
    // Tcl gets a null interpreter so that its own message stays out of the result and the one
    // below, which names the option, stands alone.
    if (value != nullptr && Tcl_GetDoubleFromObj(nullptr, value, out) != TCL_OK) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "expected floating-point number for option \"", name, "\" but got \"",
                             Tcl_GetString(value), "\"", nullptr);
        }
        return TCL_ERROR;
    }
    return TCL_OK;
}

int BooleanOption(Tcl_Interp *interp, Tcl_Obj *value, bool fallback, const char *messagePrefix, bool *out)
{
    // Tcl stores the flag as an int. Unlike the integer and real readers, this one leaves *out
    // untouched on failure.
    int flag = fallback;
    if (value != nullptr && Tcl_GetBooleanFromObj(nullptr, value, &flag) != TCL_OK) {
        if (interp != nullptr) {
            // The prefix has to end with the opening quote that the text after the value closes.
            Tcl_AppendResult(interp, messagePrefix, Tcl_GetString(value),
                             "\": should be 1 or 0, on or off, true or false", nullptr);
        }
        return TCL_ERROR;
    }
    *out = flag != 0;
    return TCL_OK;
}

WordText ListWords(const char *const *words, int count, const char *separator)
{
    WordText t = {};
    std::string text;
    for (int k = 0; k < count; k++) {
        // The first word is tested first, so a single word stands alone; two words give "a or b"
        // without the separator.
        text += k == 0 ? "" : k == count - 1 ? " or " : separator;
        text += words[k];
    }
    // A list longer than 255 characters is cut.
    std::snprintf(t.text, sizeof t.text, "%s", text.c_str());
    return t;
}

int SubsampleOption(Tcl_Interp *interp, Tcl_Obj *value, int *out)
{
    if (IntOption(interp, "-subsample", value, 1, out) != TCL_OK) {
        return TCL_ERROR;
    }
    // An option not given has become 1 by now, so value is not null inside this branch. Refusing 0
    // also keeps Subsampled from dividing by zero.
    if (*out < 1) {
        if (interp != nullptr) {
            Tcl_AppendResult(interp, "expected a whole number of 1 or more for option \"-subsample\" but got \"",
                             Tcl_GetString(value), "\"", nullptr);
        }
        return TCL_ERROR;
    }
    return TCL_OK;
}
