// What the read fuzzers share: the envelope around a stream (the format's
// option words and how Tk calls the procedures) and the checks that every
// match and read must pass, whatever the stream holds.
//
// Input layout: one byte n, then n bytes of option words put after the format
// name, one control byte, four region bytes when control bit 2 is set, then
// the stream. Control bits: 0 the data object came from a string (Tk's -data
// of a string: base64 unless it starts like the format), 1 sizes below 1
// become 1 as -file makes them, 2 a -from region, 3-4 the destination x, 5-6
// the destination y.
#pragma once

#include "../tests/kit/testkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// For the checks of a fuzz target, which are not code under test: without
// coverage libFuzzer neither spends its time on them nor counts their
// branches as progress.
#define QUILL_FUZZ_CHECK __attribute__((no_sanitize("coverage")))

namespace fuzz {

struct ReadCase {
    std::string format;
    std::string stream;
    bool fromString = false;
    bool clampToOne = false;
    bool subRegion = false;
    uint8_t region[4] = {};
    int destX = 0;
    int destY = 0;
    bool sinks = false;
};

inline ReadCase SplitReadInput(const char *formatName, const uint8_t *data, size_t size)
{
    ReadCase c;
    size_t at = 0;
    size_t n = size > 0 ? data[at++] : 0;
    n = n < size - at ? n : size - at;
    c.format = formatName;
    if (n > 0) {
        c.format += ' ';
        c.format.append(reinterpret_cast<const char *>(data + at), n);
    }
    at += n;
    uint8_t control = at < size ? data[at++] : 0;
    c.fromString = control & 1;
    c.clampToOne = control & 2;
    c.subRegion = control & 4;
    c.destX = (control >> 3) & 3;
    c.destY = (control >> 5) & 3;
    c.sinks = control & 128;
    if (c.subRegion) {
        for (uint8_t &r : c.region) {
            r = at < size ? data[at++] : 0;
        }
    }
    c.stream.assign(reinterpret_cast<const char *>(data + at), size - at);
    return c;
}

[[noreturn]] inline void Fail(const char *what, const ReadCase &c, const std::string &result)
{
    std::fprintf(stderr, "FINDING: %s\nformat: %s\nresult: %s\n", what, c.format.c_str(), result.c_str());
    std::abort();
}

// The data object Tk hands to the string procedures: always a byte array
// (Tk converts it before the match), with a string representation as well
// when the script gave a string.
inline Tcl_Obj *DataObject(const ReadCase &c)
{
    Tcl_Obj *obj = kit::Bytes(c.stream);
    if (c.fromString) {
        Tcl_GetString(obj);
    }
    return obj;
}

// The output of the verbose reports and statistics is not looked at.
inline void SilenceStdout()
{
    if (std::getenv("QUILL_FUZZ_STDOUT") != nullptr) {
        return;
    }
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

// Once per fuzzing process: no report output, and the test kit's interpreter
// and stubs in place before the first input.
inline void Initialize()
{
    SilenceStdout();
    kit::Interp();
}

constexpr int kUnset = -12345;

// QUILL_FUZZ_TRACE=1 prints what became of each input on stderr, for looking
// at a seed or a finding by hand.
inline void Trace(const char *what, int a, int b, const std::string &result)
{
    static const bool on = std::getenv("QUILL_FUZZ_TRACE") != nullptr;
    if (on) {
        std::fprintf(stderr, "%s %d %d: %s\n", what, a, b, result.c_str());
    }
}

// The region read into a sink of samples, and the whole image into a sink
// of statistics, from fresh sources: each either fails with a message or
// delivers what its layout says, for the region Tk's clip gives.
template <class Cores>
void RunSinks(const ReadCase &c, Tcl_Obj *data, Tcl_Obj *format, int width, int height, const ReadRequest &request)
{
    Tcl_Interp *interp = kit::Interp();
    kit::ResetResult();
    SampleSink samples;
    int code = WithFormatData<Cores>(data, format, [&](Source &src) {
        HeldOutput held;
        return Cores::Read(interp, src, "InlineData", format, request, samples, nullptr);
    });
    std::string result = kit::Result();
    Trace(code == TCL_OK ? "samples ok" : "samples error", samples.Layout().cols, samples.Layout().rows, result);
    if (code == TCL_ERROR) {
        if (result.empty()) {
            Fail("a read of samples failed with an empty message", c, result);
        }
    } else if (code != TCL_OK) {
        Fail("a read of samples returned neither TCL_OK nor TCL_ERROR", c, result);
    } else {
        const Region g = ClipRegion(width, height, request.srcX, request.srcY, request.width, request.height);
        Tcl_Obj *array = samples.Take();
        if (g.Empty()) {
            if (array != nullptr) {
                Fail("a read of an empty region delivered samples", c, result);
            }
        } else {
            if (array == nullptr) {
                Fail("a read of samples delivered nothing", c, result);
            }
            kit::Obj held(array);
            const SinkLayout &l = samples.Layout();
            Tcl_Size length = 0;
            Tcl_GetByteArrayFromObj(array, &length);
            const bool sized = l.cols == g.cols && l.rows == g.rows && (l.channels == 1 || l.channels == 3 || l.channels == 4) &&
                               (l.valueBytes == 1 || l.valueBytes == 2 || l.valueBytes == 4 || l.valueBytes == 8);
            if (!sized || Tcl_WideInt(length) != Tcl_WideInt(g.cols) * g.rows * l.channels * l.valueBytes) {
                Fail("the samples do not fill the region they were read for", c, result);
            }
        }
    }

    kit::ResetResult();
    StatisticsSink statistics;
    code = WithFormatData<Cores>(data, format, [&](Source &src) {
        HeldOutput held;
        return Cores::Read(interp, src, "InlineData", format, RegionRequest(0, 0, -1, -1), statistics, nullptr);
    });
    result = kit::Result();
    Trace(code == TCL_OK ? "statistics ok" : "statistics error", 0, 0, result);
    if (code == TCL_ERROR && result.empty()) {
        Fail("a read of statistics failed with an empty message", c, result);
    }
    if (code == TCL_OK) {
        kit::Obj dict(statistics.Dict());
        Tcl_Size size = 0;
        if (Tcl_DictObjSize(nullptr, dict, &size) != TCL_OK || size != 2) {
            Fail("the statistics are no dictionary of min and max", c, Tcl_GetString(dict));
        }
    }
}

// Runs one stream as `image create photo -data` or `$p read` would: the
// match, then, when it recognises the stream, the read of a region inside the
// matched size from a fresh source, with Tk 9's metadata dictionary.
// Cores::Match and Cores::Read are the format's cores.
template <class Cores>
void RunRead(const ReadCase &c)
{
    Tcl_Interp *interp = kit::Interp();
    kit::ResetResult();
    kit::Obj format(kit::Text(c.format));
    kit::Obj data(DataObject(c));
    Tcl_Size length = 0;
    Tcl_GetByteArrayFromObj(data, &length);

    int width = kUnset, height = kUnset;
    int recognised = WithFormatData<Cores>(data, format, [&](Source &src) {
        return MatchForTk<Cores>(interp, data, format, src, &width, &height);
    });
    Trace(recognised ? "recognised" : "refused", width, height, kit::Result());
    if (!recognised) {
        if (width != kUnset || height != kUnset) {
            Fail("a refusing match changed the size outputs", c, kit::Result());
        }
        return;
    }
    if (width < 0 || height < 0) {
        Fail("a recognising match left the size unset or negative", c, kit::Result());
    }
    // The stream's length is known, so a claim it cannot hold must come back
    // as 0 x 0: every pixel needs at least one byte of the stream.
    if (Tcl_WideInt(width) * height > length) {
        Fail("the match reports a size the stream cannot hold", c, kit::Result());
    }

    int fileWidth = width, fileHeight = height;
    if (c.clampToOne) {
        fileWidth = fileWidth < 1 ? 1 : fileWidth;
        fileHeight = fileHeight < 1 ? 1 : fileHeight;
    }
    // Tk's -from: x1 may equal the width, so the region can be empty.
    int srcX = 0, srcY = 0, regionWidth = fileWidth, regionHeight = fileHeight;
    if (c.subRegion) {
        srcX = c.region[0] % (fileWidth + 1);
        srcY = c.region[1] % (fileHeight + 1);
        regionWidth = c.region[2] % (fileWidth - srcX + 1);
        regionHeight = c.region[3] % (fileHeight - srcY + 1);
    }

    kit::FakePhoto photo;
    // As Tk's read follows its match: the size the match answered.
    ReadRequest request = RegionRequest(srcX, srcY, regionWidth, regionHeight);
    request.matched = true;
    request.matchedWidth = width;
    request.matchedHeight = height;
    kit::Obj metadata(Tcl_NewDictObj());
    int code = WithFormatData<Cores>(data, format, [&](Source &src) {
        return ReadIntoPhoto<Cores>(interp, src, "InlineData", format, request, photo.Handle(), c.destX, c.destY,
                                    metadata);
    });
    std::string result = kit::Result();
    Trace(code == TCL_OK ? "read ok" : "read error", photo.width, photo.height, result);
    if (code == TCL_ERROR) {
        if (result.empty()) {
            Fail("the read failed with an empty message", c, result);
        }
    } else if (code != TCL_OK) {
        Fail("the read returned neither TCL_OK nor TCL_ERROR", c, result);
    } else if (regionWidth > 0 && regionHeight > 0) {
        // A successful read fills exactly the region it was given.
        if (photo.width != c.destX + regionWidth || photo.height != c.destY + regionHeight) {
            Fail("the photo does not match the region read", c, result);
        }
    } else if (photo.width != 0 || photo.height != 0) {
        Fail("an empty region changed the photo", c, result);
    }
    Tcl_GetString(metadata);
    if (c.sinks) {
        RunSinks<Cores>(c, data, format, width, height, request);
    }
}

}  // namespace fuzz
