// Sinks: where a decode delivers the rows of the region it reads. A decode
// asks a sink for a band of rows, fills it, and hands it back; the sink
// decides what becomes of it: pixels into a Tk photo, or the samples
// themselves into a byte array.
#pragma once

#include "base.h"
#include "memory.h"

// The part of an image a read delivers: the region asked for, clipped to
// the image.
struct Region {
    int srcX;
    int srcY;
    int cols;
    int rows;
    bool Empty() const { return cols <= 0 || rows <= 0; }
};

// Tk's region (srcX, srcY, width, height) clipped to an image of
// imageWidth x imageHeight; empty when nothing of it lies inside.
Region ClipRegion(int imageWidth, int imageHeight, int srcX, int srcY, int width, int height);

// What a read is asked for: Tk's region, and the size the match told Tk for
// the same stream when one did (Tk sized the photo from it).
struct ReadRequest {
    int srcX, srcY, width, height;
    bool matched;
    int matchedWidth, matchedHeight;
};

// A request for the whole of an image, or of a region of it, that no match
// sized.
inline ReadRequest RegionRequest(int srcX, int srcY, int width, int height)
{
    return ReadRequest{srcX, srcY, width, height, false, 0, 0};
}

// A read that finds the stream at a size other than the one its match told
// Tk fails: the data changed in between. TCL_OK when it is the same or no
// match told one; else the message, the code {QUILL handler CHANGED} and
// TCL_ERROR.
int CheckMatchedSize(Tcl_Interp *interp, const char *handler, const ReadRequest &request, int width, int height);

// The rows a sink receives: the region's size, the values of a pixel and the
// bytes of a value.
struct SinkLayout {
    int cols;
    int rows;
    int channels;    // values a pixel: 1 grey, 3 RGB, 4 RGBA, or a pixel's samples
    int valueBytes;  // 1 for 8-bit pixels; the sample's size for samples
    bool alpha;      // 8-bit pixels whose fourth value is alpha
    ptrdiff_t Pitch() const { return ptrdiff_t(cols) * channels * valueBytes; }
};

class Sink {
public:
    virtual ~Sink() = default;
    // Whether the sink takes the samples as stored (in host order), rather
    // than 8-bit pixels.
    virtual bool TakesSamples() const = 0;
    // Readies the sink for the region, delivered in bands of up to bandRows
    // rows; an error leaves its message and code.
    virtual int Begin(Tcl_Interp *interp, const char *handler, const SinkLayout &layout, int bandRows) = 0;
    // Room for region rows top ... top + n - 1, n at most bandRows: row k of
    // them at Band(top, n) + k x Pitch().
    virtual unsigned char *Band(int top, int n) = 0;
    // Those rows are filled.
    virtual int Done(int top, int n) = 0;
    ptrdiff_t Pitch() const { return layout_.Pitch(); }
    // Whether the sink takes rows at all (a sink of statistics does not),
    // and whether it wants the statistics of the whole image: a decode then
    // gathers them and hands them over before any row, each channel's
    // minimum and maximum of the samples that count (not voids, finite),
    // min above max for a channel where none did; `integers` for samples of
    // whole numbers.
    virtual bool TakesRows() const { return true; }
    virtual bool WantsStatistics() const { return false; }
    virtual void Statistics(int, const double *, const double *, bool) {}
    // Readies the room of bands of bandRows rows before the sink is begun,
    // so that a read can fill its one band before it knows all of its data
    // and leave the photo untouched where that fails; Band(0, n) gives it,
    // and Begin with the same layout and bandRows keeps it. TCL_ERROR with
    // the message, or for a sink that does not take a band early.
    virtual int Reserve(Tcl_Interp *, const char *, const SinkLayout &, int) { return TCL_ERROR; }
    // Whether the sink can take the region a strip of whole columns at a
    // time instead of bands of rows (a format that stores columns fills
    // them as it reads them). BeginStrips readies it for strips of up to
    // stripCols columns, Strip gives the room of one (row k of it at
    // Strip() + k x StripPitch()), DoneStrip takes columns left ... left +
    // cols - 1 of the region from it.
    virtual bool TakesStrips(const SinkLayout &) const { return false; }
    virtual int BeginStrips(Tcl_Interp *, const char *, const SinkLayout &, int) { return TCL_ERROR; }
    virtual unsigned char *Strip() { return nullptr; }
    virtual ptrdiff_t StripPitch() const { return 0; }
    virtual int DoneStrip(int, int) { return TCL_ERROR; }

protected:
    SinkLayout layout_ = {};
};

// 8-bit pixels into a Tk photo grown once to hold the region at (destX,
// destY): opaque rows a band at a time (their blocks tell Tk there is no
// alpha, which spares its scan), rows with alpha one at a time (after every
// put of several rows with alpha Tk rescans the whole photo's alpha). Alpha
// rows replace what the photo holds, so that it has the file's transparency.
class PhotoSink : public Sink {
public:
    // `width` is Tk's requested width: where it is wider than the region's
    // row, Tk repeats the row across it.
    PhotoSink(Tk_PhotoHandle photo, int destX, int destY, int width)
        : photo_(photo), destX_(destX), destY_(destY), width_(width)
    {
    }
    bool TakesSamples() const override { return false; }
    int Begin(Tcl_Interp *interp, const char *handler, const SinkLayout &layout, int bandRows) override;
    int Reserve(Tcl_Interp *interp, const char *handler, const SinkLayout &layout, int bandRows) override;
    unsigned char *Band(int, int) override { return band_.As<unsigned char>(); }
    int Done(int top, int n) override;
    // Strips of opaque pixels, where Tk puts the region's rows as they are
    // (no wider row to repeat them across).
    bool TakesStrips(const SinkLayout &layout) const override { return !layout.alpha && width_ == layout.cols; }
    int BeginStrips(Tcl_Interp *interp, const char *handler, const SinkLayout &layout, int stripCols) override;
    unsigned char *Strip() override { return band_.As<unsigned char>(); }
    ptrdiff_t StripPitch() const override { return block_.pitch; }
    int DoneStrip(int left, int cols) override;

private:
    // The block's pixel layout for rows of `pitch` bytes.
    void SetBlock(const SinkLayout &layout, ptrdiff_t pitch);
    Tk_PhotoHandle photo_;
    int destX_, destY_, width_;
    Tcl_Interp *interp_ = nullptr;
    Tk_PhotoImageBlock block_ = {};
    TclBuffer band_;
    Tcl_WideInt reserved_ = 0;  // the bytes Reserve allocated
};

// The samples of the region, as stored but in host order, rows top down and
// values interleaved, into one buffer that Take hands over as a byte array.
class SampleSink : public Sink {
public:
    bool TakesSamples() const override { return true; }
    int Begin(Tcl_Interp *interp, const char *handler, const SinkLayout &layout, int bandRows) override;
    unsigned char *Band(int top, int) override { return bytes_ + top * Pitch(); }
    int Done(int, int) override { return TCL_OK; }
    // The region's layout, once begun.
    const SinkLayout &Layout() const { return layout_; }
    // The samples as a new byte array object (reference count 0), or null
    // before Begin.
    Tcl_Obj *Take();
    ~SampleSink() override;

private:
    Tcl_Obj *array_ = nullptr;
    unsigned char *bytes_ = nullptr;
};

// Grows a photo to hold width x height pixels, refusing sizes Tk cannot
// address; an error leaves its message in the result.
int ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, Tcl_WideInt width, Tcl_WideInt height,
                const char *handlerName);

// The statistics of an image and nothing else: the extremes of each channel
// as the read's stretch takes them over the whole image.
class StatisticsSink : public Sink {
public:
    bool TakesSamples() const override { return true; }
    bool TakesRows() const override { return false; }
    bool WantsStatistics() const override { return true; }
    int Begin(Tcl_Interp *, const char *, const SinkLayout &layout, int) override
    {
        layout_ = layout;
        return TCL_OK;
    }
    unsigned char *Band(int, int) override { return nullptr; }
    int Done(int, int) override { return TCL_OK; }
    void Statistics(int nchan, const double *min, const double *max, bool integers) override;
    // The dictionary {min {...} max {...}}, a value a channel, the empty
    // string for a channel without a sample that counts; a new object.
    Tcl_Obj *Dict() const;

private:
    int nchan_ = 0;
    double min_[4] = {}, max_[4] = {};
    bool integers_ = true;
};
