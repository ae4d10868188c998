// Colour tables as gdaldem color-relief reads them (GDAL 3.6), the colour of
// a sample by its three modes, and the lookup of the built-in colour maps.
//
// What gdaldem does, found by running it on tables and grids made for the
// purpose (and read in its source, apps/gdaldem_lib.cpp):
// - a line is split into fields at blanks, tabs, commas and colons, empty
//   fields dropped; a line whose first field starts with '#' or '/' is a
//   comment, a line of fewer than two fields is skipped; lines end at LF,
//   CR or CR LF;
// - the first field is the value: "nv" (any case) for the void, a field of
//   two characters or more ending in '%' for a percentage (0 ... 100, else
//   "Wrong value for a percentage"), else a number as C's atof reads it;
// - with four fields or more, fields 2 to 4 are red, green and blue and a
//   fifth is alpha (255 without one), read by atoi; later fields are
//   ignored; with two or three, field 2 is a colour name (any case, else
//   "Unknown color") and a third field is alpha;
// - a line starting with '#' that holds COLOR_MODEL makes the rest a GMT
//   palette, refused unless it holds "COLOR_MODEL = RGB": there only lines
//   of eight fields (two values, each with red, green and blue) and
//   "N r g b" (the void) count; others are skipped;
// - no entry at all is "No color association found";
// - entries are sorted by value, equal values kept in the order of the
//   file; a run of equal values (not at 0, not at the table's end) is moved
//   apart by a few units in the last place (GDALColorReliefProcessColors):
//   a sample exactly at that value gets a blend of the run's colours, by
//   where the value lies between the run's neighbours, and samples on
//   either side the first or the last of the run;
// - a sample takes the first entry whose value is not below it (a binary
//   search); below the first entry it is the first entry's colour, above
//   the last the last's; between two entries it is
//   (int)(0.45 + c0 + ratio x (c1 - c0)) for each channel, clamped to
//   0 ... 255, ratio = (v - v0) / (v1 - v0): the 0.45 makes x.5 round
//   down (checked on 44,000 values against +0.5, +0.4 and truncation: only
//   0.45 gives no difference); at an entry's value it is that entry's
//   colour;
// - nearest: the nearer of the two entries around the sample, the upper
//   one on a tie;
// - exact (3.6): only the first entry's value matches, every other sample
//   is 0 0 0 0; here every entry's value matches (the first of equal ones);
// - percentages are of the band's minimum and maximum: those its metadata
//   states, else its exact statistics without nodata and NaN (but with
//   infinities), min + pct/100 x (max - min);
// - the void: the nv entry is put on the value scale at the band's nodata
//   value (ignored, with a warning, when the band has none); a band's
//   nodata without an nv entry is coloured as the number it holds. Here a
//   void is apart from the scale and takes the nv entry's colour, or
//   opaque black;
// - gdaldem 3.6 exits 0 after refusing a table, with an image of zeros.
// The unit tests compare every pixel of grids and of the real tiles with
// gdaldem's own output.
#include "colours.h"

#include "options.h"

#include "messages.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

// gdaldem's named colours: its fractions of 255 (0.75 and 0.5 for the half
// tones) truncated, as it makes them.
struct NamedColour {
    const char *name;
    unsigned char r, g, b;
};
constexpr NamedColour kNamedColours[] = {
    {"white", 255, 255, 255}, {"black", 0, 0, 0},       {"red", 255, 0, 0},      {"green", 0, 255, 0},
    {"blue", 0, 0, 255},      {"yellow", 255, 255, 0},  {"magenta", 255, 0, 255}, {"cyan", 0, 255, 255},
    {"aqua", 0, 191, 191},    {"grey", 191, 191, 191},  {"gray", 191, 191, 191}, {"orange", 255, 127, 0},
    {"brown", 191, 127, 63},  {"purple", 127, 0, 255},  {"violet", 127, 0, 255}, {"indigo", 0, 127, 255},
};

// One field of a line.
struct Field {
    const char *at;
    int length;
};

// The fields of a line: the first kMaxFields of them, and how many there are.
constexpr int kMaxFields = 8;
struct Fields {
    Field field[kMaxFields];
    int count;
};

bool IsSeparator(char c)
{
    return c == ' ' || c == ',' || c == '\t' || c == ':';
}

Fields Split(const char *line, int length)
{
    Fields f = {};
    int i = 0;
    while (i < length) {
        while (i < length && IsSeparator(line[i])) {
            i++;
        }
        if (i == length) {
            break;
        }
        const int start = i;
        while (i < length && !IsSeparator(line[i])) {
            i++;
        }
        if (f.count < kMaxFields) {
            f.field[f.count] = {line + start, i - start};
        }
        f.count++;
    }
    return f;
}

bool Contains(const char *line, int length, const char *what)
{
    const int n = static_cast<int>(std::strlen(what));
    for (int i = 0; i + n <= length; i++) {
        if (std::memcmp(line + i, what, n) == 0) {
            return true;
        }
    }
    return false;
}

// Whether the field is the word, ASCII case aside.
bool IsWord(const Field &f, const char *word)
{
    const int n = static_cast<int>(std::strlen(word));
    if (f.length != n) {
        return false;
    }
    for (int i = 0; i < n; i++) {
        char c = f.at[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

// A value as C's strtod reads one in the C locale (decimal or hexadecimal,
// with a sign), the whole field and finite. gdaldem's atof would take the
// leading number of "12abc" and 0 of "abc": those are refused instead.
bool ReadValue(const char *at, int length, double *out)
{
    const char *end = at + length;
    bool negative = false;
    if (at < end && (*at == '+' || *at == '-')) {
        negative = *at == '-';
        at++;
    }
    // from_chars takes no sign of its own here, nor a hexadecimal prefix.
    if (at == end || *at == '+' || *at == '-') {
        return false;
    }
    std::chars_format format = std::chars_format::general;
    if (end - at > 2 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        format = std::chars_format::hex;
        at += 2;
        if (*at == '+' || *at == '-') {
            return false;
        }
    }
    double v = 0.0;
    const std::from_chars_result r = std::from_chars(at, end, v, format);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) {
        return false;
    }
    *out = negative ? -v : v;
    return true;
}

// A colour component: a decimal integer 0 ... 255, the whole field (atoi
// would read "12.7" as 12, "abc" as 0, and 300 wraps to 44 in gdaldem's
// bytes).
bool ReadComponent(const Field &f, int *out)
{
    int i = 0;
    if (i < f.length && (f.at[i] == '+' || f.at[i] == '-')) {
        i++;
    }
    if (i == f.length) {
        return false;
    }
    int v = 0;
    for (; i < f.length; i++) {
        if (f.at[i] < '0' || f.at[i] > '9') {
            return false;
        }
        v = v * 10 + (f.at[i] - '0');
        if (v > 255) {
            return false;
        }
    }
    *out = v;
    return f.at[0] != '-' || v == 0;
}

// A field quoted in a message: at most 40 bytes (cut at a character's
// start, with "..."), control characters as \xHH.
struct Quoted {
    char text[40 * 4 + 8];
};
Quoted Quote(const Field &f)
{
    Quoted q = {};
    int n = f.length;
    bool cut = false;
    if (n > 40) {
        n = 40;
        // Back to the first byte of a UTF-8 character.
        while (n > 0 && (static_cast<unsigned char>(f.at[n]) & 0xC0) == 0x80) {
            n--;
        }
        cut = true;
    }
    int k = 0;
    for (int i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(f.at[i]);
        if (c < 0x20 || c == 0x7F) {
            k += std::snprintf(q.text + k, sizeof q.text - k, "\\x%02X", c);
        } else {
            q.text[k++] = static_cast<char>(c);
        }
    }
    if (cut) {
        std::memcpy(q.text + k, "...", 4);
    }
    return q;
}

// The reading of a table's lines, twice: a first pass (entries null) checks
// every line and counts the entries, the second stores them.
struct Reader {
    ColourEntry *entries;
    int count;
    bool palette;  // GMT palette lines, after "# COLOR_MODEL = RGB"
    bool alpha;
    bool percentages;
    bool hasVoid;
    Rgba voidColour;
    int line;
    ColourMessage *message;

    bool Refuse(const char *format, const char *a = "", const char *b = "")
    {
        int n = std::snprintf(message->text, sizeof message->text, "line %d: ", line);
        std::snprintf(message->text + n, sizeof message->text - n, format, a, b);
        return false;
    }

    bool Component(const Field &f, const char *what, int *out)
    {
        if (!ReadComponent(f, out)) {
            return Refuse("invalid %s \"%s\": should be an integer from 0 to 255", what, Quote(f).text);
        }
        return true;
    }

    // Red, green and blue from three fields.
    bool Components(const Field *f, Rgba *c)
    {
        int r = 0, g = 0, b = 0;
        if (!Component(f[0], "red", &r) || !Component(f[1], "green", &g) || !Component(f[2], "blue", &b)) {
            return false;
        }
        *c = {static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b), 255};
        return true;
    }

    bool Value(const Field &f, double *out)
    {
        if (!ReadValue(f.at, f.length, out)) {
            return Refuse("invalid value \"%s\": should be a finite number, a percentage or nv", Quote(f).text);
        }
        return true;
    }

    bool Store(double given, bool percent, Rgba colour)
    {
        if (count == INT_MAX) {
            return Refuse("too many entries");
        }
        if (entries != nullptr) {
            entries[count] = {given, percent, count, colour, given, given};
        }
        count++;
        return true;
    }

    void StoreVoid(Rgba colour)
    {
        if (!hasVoid) {
            hasVoid = true;
            voidColour = colour;
        }
    }

    // One GMT palette line: "v0 r g b v1 r g b" gives two entries, "N r g b"
    // the void; gdaldem skips every other line (B and F among them).
    bool PaletteLine(const Fields &f)
    {
        if (f.count == 8) {
            double v0 = 0.0, v1 = 0.0;
            Rgba c0 = {}, c1 = {};
            if (!Value(f.field[0], &v0) || !Components(f.field + 1, &c0) || !Value(f.field[4], &v1) ||
                !Components(f.field + 5, &c1)) {
                return false;
            }
            return Store(v0, false, c0) && Store(v1, false, c1);
        } else if (f.count == 4 && IsWord(f.field[0], "n")) {
            Rgba c = {};
            if (!Components(f.field + 1, &c)) {
                return false;
            }
            StoreVoid(c);
        }
        return true;
    }

    // The colour of an entry line: red, green, blue and maybe alpha from
    // four fields or more, else a name and maybe alpha.
    bool EntryColour(const Fields &f, Rgba *c)
    {
        int a = 255;
        if (f.count >= 4) {
            if (!Components(f.field + 1, c) || (f.count >= 5 && !Component(f.field[4], "alpha", &a))) {
                return false;
            }
            alpha = alpha || f.count >= 5;
        } else {
            const NamedColour *named = nullptr;
            for (const NamedColour &n : kNamedColours) {
                if (IsWord(f.field[1], n.name)) {
                    named = &n;
                }
            }
            if (named == nullptr) {
                int number = 0;
                const bool numeric = ReadComponent(f.field[1], &number);
                return Refuse("unknown colour \"%s\"%s", Quote(f.field[1]).text,
                              numeric ? ": a colour of numbers is red, green and blue (and alpha)"
                                      : ": should be red green blue [alpha] or a name: white, black, red, green, "
                                        "blue, yellow, magenta, cyan, aqua, grey, gray, orange, brown, purple, "
                                        "violet or indigo");
            }
            if (f.count == 3 && !Component(f.field[2], "alpha", &a)) {
                return false;
            }
            alpha = alpha || f.count == 3;
            *c = {named->r, named->g, named->b, 255};
        }
        c->a = static_cast<unsigned char>(a);
        return true;
    }

    bool EntryLine(const Fields &f)
    {
        Rgba c = {};
        const Field &v = f.field[0];
        if (IsWord(v, "nv")) {
            if (!EntryColour(f, &c)) {
                return false;
            }
            StoreVoid(c);
            return true;
        }
        double given = 0.0;
        const bool percent = v.length > 1 && v.at[v.length - 1] == '%';
        if (percent) {
            double pct = 0.0;
            if (!ReadValue(v.at, v.length - 1, &pct)) {
                return Refuse("invalid percentage \"%s\": should be a number from 0%% to 100%%", Quote(v).text);
            }
            // gdaldem's test, on the fraction.
            given = pct / 100.0;
            if (given < 0.0 || given > 1.0) {
                return Refuse("invalid percentage \"%s\": should be from 0%% to 100%%", Quote(v).text);
            }
        } else if (!Value(v, &given)) {
            return false;
        }
        if (!EntryColour(f, &c)) {
            return false;
        }
        percentages = percentages || percent;
        return Store(given, percent, c);
    }

    bool Line(const char *text, int length)
    {
        if (length > 0 && text[0] == '#' && Contains(text, length, "COLOR_MODEL")) {
            if (!Contains(text, length, "COLOR_MODEL = RGB")) {
                return Refuse("only COLOR_MODEL = RGB is supported");
            }
            palette = true;
        }
        const Fields f = Split(text, length);
        if (f.count >= 1 && (f.field[0].at[0] == '#' || f.field[0].at[0] == '/')) {
            return true;
        }
        if (palette) {
            return PaletteLine(f);
        }
        return f.count < 2 || EntryLine(f);
    }

    // Every line of the text: ended by LF, CR or CR LF, the last maybe by
    // the text's end.
    bool Lines(const char *text, Tcl_Size length)
    {
        Tcl_Size start = 0;
        line = 0;
        while (start < length) {
            Tcl_Size end = start;
            while (end < length && text[end] != '\n' && text[end] != '\r') {
                end++;
            }
            line++;
            if (end - start > INT_MAX) {
                return Refuse("the line is too long");
            }
            if (!Line(text + start, static_cast<int>(end - start))) {
                return false;
            }
            if (end + 1 < length && text[end] == '\r' && text[end + 1] == '\n') {
                end++;
            }
            start = end + 1;
        }
        return true;
    }
};

// The names of the maps, for a message: "viridis, magma, ... or terrain".
struct MapNames {
    char text[200];
};
MapNames ListMapNames()
{
    MapNames m = {};
    int k = 0;
    for (int i = 0; i < kColourMapCount; i++) {
        const char *sep = i == 0 ? "" : i == kColourMapCount - 1 ? " or " : ", ";
        k += std::snprintf(m.text + k, sizeof m.text - k, "%s%s", sep, kColourMaps[i].name);
    }
    return m;
}

// The colour of one channel between two entries, as gdaldem rounds it.
unsigned char Blend(int c0, int c1, double ratio)
{
    const double x = 0.45 + c0 + ratio * (c1 - c0);
    if (x <= 0.0) {
        return 0;
    }
    if (x >= 255.0) {
        return 255;
    }
    return static_cast<unsigned char>(static_cast<int>(x));
}

}  // namespace

bool ColourTable::Parse(const char *text, Tcl_Size length, ColourMessage *message)
{
    entries_.Release();
    count_ = 0;
    alpha_ = percentages_ = hasVoid_ = false;
    voidColour_ = {0, 0, 0, 255};
    message->text[0] = '\0';
    message->memory = false;

    Reader r = {};
    r.message = message;
    if (!r.Lines(text, length)) {
        return false;
    }
    if (r.count == 0) {
        std::snprintf(message->text, sizeof message->text,
                      r.hasVoid ? "it has no entry but nv"
                                : "it has no entries (nor is it the name of a colour map: %s)",
                      ListMapNames().text);
        return false;
    }
    if (r.count > kMaxBufferBytes / static_cast<Tcl_WideInt>(sizeof(ColourEntry)) ||
        !entries_.Allocate(static_cast<Tcl_WideInt>(r.count) * sizeof(ColourEntry))) {
        std::snprintf(message->text, sizeof message->text, "not enough memory for %d entries", r.count);
        message->memory = true;
        return false;
    }
    // The second pass meets the lines the first accepted.
    Reader store = {};
    store.entries = entries_.As<ColourEntry>();
    store.message = message;
    store.Lines(text, length);
    count_ = store.count;
    alpha_ = store.alpha;
    percentages_ = store.percentages;
    hasVoid_ = store.hasVoid;
    voidColour_ = store.hasVoid ? store.voidColour : Rgba{0, 0, 0, 255};
    Resolve(0.0, 0.0);
    return true;
}

void ColourTable::Resolve(double min, double max)
{
    if (!std::isfinite(min) || !std::isfinite(max)) {
        min = max = 0.0;
    }
    ColourEntry *e = entries_.As<ColourEntry>();
    const int n = count_;
    for (int i = 0; i < n; i++) {
        e[i].value = e[i].percent ? min + e[i].given * (max - min) : e[i].given;
    }
    // Equal values keep the order of the text, whatever an earlier Resolve
    // made of them.
    std::sort(e, e + n, [](const ColourEntry &a, const ColourEntry &b) {
        return a.value < b.value || (a.value == b.value && a.order < b.order);
    });
    for (int i = 0; i < n; i++) {
        e[i].balanced = e[i].value;
    }
    // gdaldem's spreading of runs of equal values, on the values as it
    // changes them: the run ahead of `i` (from `repeat` - 1) is moved once
    // the value changes, if the gap to its neighbours holds it, so that the
    // run's offsets balance around the neighbours' proportions. A run at the
    // table's end stays as it is.
    int repeat = 0;
    for (int i = 1; i < n; i++) {
        const double current = e[i].balanced;
        const double previous = e[i - 1].balanced;
        if (repeat == 0 && current == previous) {
            repeat = i;
        } else if (repeat != 0 && current != previous) {
            double total = current - previous;
            double left = 0.0;
            if (repeat >= 2) {
                const double lower = e[repeat - 2].balanced;
                total = current - lower;
                left = previous - lower;
            }
            const int equal = i - repeat + 1;
            if (total > std::fabs(previous) * equal * DBL_EPSILON) {
                double multiplier = 0.5 - equal * left / total;
                for (int j = repeat - 1; j < i; j++) {
                    e[j].balanced += (std::fabs(previous) * multiplier) * DBL_EPSILON;
                    multiplier += 1.0;
                }
            }
            repeat = 0;
        }
    }
}

Rgba ColourTable::Colour(double v, ColourMode mode) const
{
    if (std::isnan(v) || count_ == 0) {
        return voidColour_;
    }
    const ColourEntry *e = entries_.As<ColourEntry>();
    const int n = count_;
    if (mode == ColourMode::kExact) {
        const ColourEntry *at =
            std::lower_bound(e, e + n, v, [](const ColourEntry &a, double x) { return a.value < x; });
        return at != e + n && at->value == v ? at->colour : Rgba{0, 0, 0, 0};
    }
    // The first entry not below the sample.
    const int i = static_cast<int>(
        std::lower_bound(e, e + n, v, [](const ColourEntry &a, double x) { return a.balanced < x; }) - e);
    if (i == 0) {
        return e[0].colour;
    }
    if (i == n) {
        return e[n - 1].colour;
    }
    const ColourEntry &lo = e[i - 1];
    const ColourEntry &hi = e[i];
    if (mode == ColourMode::kNearest) {
        return v - lo.balanced < hi.balanced - v ? lo.colour : hi.colour;
    }
    const double span = hi.balanced - lo.balanced;
    // Entries more than the largest double apart overflow the span (and
    // gdaldem's ratio becomes 0 or inf / inf): halves give the ratio.
    const double ratio = std::isfinite(span) ? (v - lo.balanced) / span
                                             : (v * 0.5 - lo.balanced * 0.5) / (hi.balanced * 0.5 - lo.balanced * 0.5);
    return {Blend(lo.colour.r, hi.colour.r, ratio), Blend(lo.colour.g, hi.colour.g, ratio),
            Blend(lo.colour.b, hi.colour.b, ratio), Blend(lo.colour.a, hi.colour.a, ratio)};
}

int ColourTableFail(Tcl_Interp *interp, const char *handler, const ColourMessage &message)
{
    AppendText(interp, handler, " handler: invalid colour table: ", message.text, "\n");
    return FormatError(interp, handler, message.memory ? "MEMORY" : "COLORS");
}

const ColourMap *FindColourMap(const char *name, Tcl_Size length)
{
    for (const ColourMap &map : kColourMaps) {
        if (static_cast<Tcl_Size>(std::strlen(map.name)) == length && std::memcmp(map.name, name, length) == 0) {
            return &map;
        }
    }
    return nullptr;
}

int PrepareColours(Tcl_Interp *interp, const char *handler, Tcl_Obj *colors, Tcl_Obj *mode, ColourChoice *out)
{
    if (mode != nullptr) {
        const int m = MatchWord(Tcl_GetString(mode), kColourModeWords, kColourModeCount);
        if (m < 0) {
            const char *word = Tcl_GetString(mode);
            return Fail(interp, handler, "OPTION", "invalid colour mode \"%s\": should be %s",
                        Quote(Field{word, static_cast<int>(std::strlen(word))}).text,
                        ListWords(kColourModeWords, kColourModeCount, ", ").text);
        }
        out->mode = static_cast<ColourMode>(m);
    }
    if (colors == nullptr) {
        return TCL_OK;
    }
    Tcl_Size length = 0;
    const char *text = Tcl_GetStringFromObj(colors, &length);
    out->map = FindColourMap(text, length);
    if (out->map != nullptr) {
        return TCL_OK;
    }
    ColourMessage message;
    if (!out->table.Parse(text, length, &message)) {
        return ColourTableFail(interp, handler, message);
    }
    out->tabled = true;
    return TCL_OK;
}
