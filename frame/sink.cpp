// Sinks: a Tk photo, and the samples as a byte array.
#include "sink.h"

#include "messages.h"

// Turns decoded rows into Tcl and Tk results: 8-bit pixels go into a photo, samples into a byte
// array, channel extremes into a dictionary. A sink has to be begun before its rows are handed
// back, because that step stores the layout and sizes the memory which the later calls index.
// PhotoSink refills one buffer, and Done or DoneStrip puts its current contents into the photo
// before the next band or strip overwrites them. SampleSink's room is the final array itself, so
// nothing is copied per band and Take ends its use.
Region ClipRegion(int imageWidth, int imageHeight, int srcX, int srcY, int width, int height)
{
    Region r = {srcX, srcY, width, height};
    if (srcX < 0 || srcY < 0 || srcX >= imageWidth || srcY >= imageHeight) {
        r.cols = r.rows = 0;
        return r;
    }
    // The sum is widened so that a huge requested width cannot overflow int. With an image 100
    // wide, srcX 90 and width 20, 110 exceeds 100 and cols becomes 10.
    if (Tcl_WideInt(srcX) + width > imageWidth) {
        r.cols = imageWidth - srcX;
    }
    if (Tcl_WideInt(srcY) + height > imageHeight) {
        r.rows = imageHeight - srcY;
    }
    return r;
}

int CheckMatchedSize(Tcl_Interp *interp, const char *handler, const ReadRequest &request, int width, int height)
{
    // The flag is tested first because an unmatched request carries 0 x 0 as its matched size,
    // which would otherwise look like a change.
    if (!request.matched || (request.matchedWidth == width && request.matchedHeight == height)) {
        return TCL_OK;
    }
    return Fail(interp, handler, "CHANGED",
                "%s handler: the data changed since its size was taken: %d x %d then, %d x %d now\n", handler,
                request.matchedWidth, request.matchedHeight, width, height);
}

int ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, Tcl_WideInt width, Tcl_WideInt height,
                const char *handlerName)
{
    // The size arrives in 64 bits and is checked before the casts below narrow it to int.
    if (!PhotoSizeFits(width, height)) {
        return Fail(interp, handlerName, "SIZE", "%s handler: a photo of %lld x %lld pixels is too large\n",
                    handlerName, static_cast<long long>(width), static_cast<long long>(height));
    }
    return Tk_PhotoExpand(interp, photo, static_cast<int>(width), static_cast<int>(height));
}

// Call this after the band is allocated, since it stores the buffer's address. The height of 1
// suits rows with alpha; the opaque and strip puts set their own.
void PhotoSink::SetBlock(const SinkLayout &layout, ptrdiff_t pitch)
{
    // Grey for one channel, red, green and blue from the first three
    // otherwise; the alpha offset outside the pixel when opaque.
    const int nchan = layout.channels;
    block_.pixelPtr = band_.As<unsigned char>();
    block_.width = layout.cols;
    block_.height = 1;
    block_.pitch = static_cast<int>(pitch);
    block_.pixelSize = nchan;
    block_.offset[0] = 0;
    block_.offset[1] = nchan > 1 ? 1 : 0;
    block_.offset[2] = nchan > 1 ? 2 : 0;
    block_.offset[3] = layout.alpha ? 3 : -1;
}

int PhotoSink::Reserve(Tcl_Interp *interp, const char *handler, const SinkLayout &layout, int bandRows)
{
    const Tcl_WideInt bytes = Tcl_WideInt(bandRows) * layout.Pitch();
    if (!band_.Allocate(bytes)) {
        // Forgetting the old size keeps Begin from taking a failed allocation for a reserved band.
        reserved_ = 0;
        return Fail(interp, handler, "MEMORY", "%s handler: not enough memory for %d rows of %d pixels\n", handler,
                    bandRows, layout.cols);
    }
    reserved_ = bytes;
    return TCL_OK;
}

int PhotoSink::Begin(Tcl_Interp *interp, const char *handler, const SinkLayout &layout, int bandRows)
{
    interp_ = interp;
    layout_ = layout;
    // A band of the same byte count is kept with whatever was already read into it: 16 rows of 100
    // RGB pixels need 4800 bytes both times. Any other size allocates anew.
    const bool reserved = reserved_ > 0 && reserved_ == Tcl_WideInt(bandRows) * layout.Pitch();
    if (!reserved && Reserve(interp, handler, layout, bandRows) != TCL_OK) {
        return TCL_ERROR;
    }
    SetBlock(layout, layout.Pitch());
    // The photo grows last, so running out of memory for the band leaves it untouched.
    return ExpandPhoto(interp, photo_, Tcl_WideInt(destX_) + layout.cols, Tcl_WideInt(destY_) + layout.rows, handler);
}

int PhotoSink::BeginStrips(Tcl_Interp *interp, const char *handler, const SinkLayout &layout, int stripCols)
{
    interp_ = interp;
    layout_ = layout;
    const Tcl_WideInt pitch = Tcl_WideInt(stripCols) * layout.channels;
    // The buffer is about to be sized for strips, so a later Begin must not mistake it for a
    // reserved band.
    reserved_ = 0;
    if (!band_.Allocate(pitch * layout.rows)) {
        return Fail(interp, handler, "MEMORY", "%s handler: not enough memory for %d columns of %d pixels\n", handler,
                    stripCols, layout.rows);
    }
    SetBlock(layout, pitch);
    return ExpandPhoto(interp, photo_, Tcl_WideInt(destX_) + layout.cols, Tcl_WideInt(destY_) + layout.rows, handler);
}

int PhotoSink::DoneStrip(int left, int cols)
{
    block_.pixelPtr = band_.As<unsigned char>();
    // Only the width shrinks for a narrower last strip; the pitch stays that of a full one. With
    // strips of 8 RGB columns, a last strip of 4 still steps 24 bytes a row.
    block_.width = cols;
    block_.height = layout_.rows;
    return BasePutPhotoBlock(interp_, photo_, &block_, destX_ + left, destY_, cols, layout_.rows,
                             TK_PHOTO_COMPOSITE_OVERLAY);
}

int PhotoSink::Done(int top, int n)
{
    const int y = destY_ + top;
    unsigned char *band = band_.As<unsigned char>();
    if (!layout_.alpha) {
        block_.pixelPtr = band;
        block_.height = n;
        return BasePutPhotoBlock(interp_, photo_, &block_, destX_, y, width_, n, TK_PHOTO_COMPOSITE_OVERLAY);
    }
    block_.height = 1;
    for (int k = 0; k < n; k++) {
        block_.pixelPtr = band + k * layout_.Pitch();
        // A failure here leaves the rows already put in the photo.
        if (BasePutPhotoBlock(interp_, photo_, &block_, destX_, y + k, width_, 1, TK_PHOTO_COMPOSITE_SET) !=
            TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

int SampleSink::Begin(Tcl_Interp *interp, const char *handler, const SinkLayout &layout, int)
{
    layout_ = layout;
    const Tcl_WideInt bytes = layout.Pitch() * layout.rows;
    // A byte array holds at most what Tcl 8.6 counts in int. Tcl grows byte
    // arrays with an allocation that ends the process when refused: the
    // size is tried first with one that may fail.
    TclBuffer probe;
    if (bytes > kMaxBufferBytes || !probe.Allocate(bytes)) {
        return Fail(interp, handler, "MEMORY", "%s handler: not enough memory for the %lld bytes of samples of a %d x %d region\n",
                    handler, static_cast<long long>(bytes), layout.cols, layout.rows);
    }
    // Released before the real allocation, so that the two never take up memory together.
    probe.Release();
    // Unreferenced until Take hands it over; freed with the sink otherwise.
    array_ = Tcl_NewByteArrayObj(nullptr, 0);
    bytes_ = Tcl_SetByteArrayLength(array_, static_cast<Tcl_Size>(bytes));
    return TCL_OK;
}

Tcl_Obj *SampleSink::Take()
{
    // Clearing both pointers passes the array to the caller: the destructor then leaves it alone,
    // and Band no longer has room to give.
    Tcl_Obj *array = array_;
    array_ = nullptr;
    bytes_ = nullptr;
    return array;
}

SampleSink::~SampleSink()
{
    if (array_ != nullptr) {
        // The count goes from 0 to 1 and back, and that drop to 0 is what frees the object.
        Tcl_IncrRefCount(array_);
        Tcl_DecrRefCount(array_);
    }
}

void StatisticsSink::Statistics(int nchan, const double *min, const double *max, bool integers)
{
    integers_ = integers;
    // The arrays hold four values, so with 6 channels only the first four are kept.
    nchan_ = nchan < 4 ? nchan : 4;
    for (int c = 0; c < nchan_; c++) {
        min_[c] = min[c];
        max_[c] = max[c];
    }
}

Tcl_Obj *StatisticsSink::Dict() const
{
    Tcl_Obj *lows = Tcl_NewListObj(0, nullptr), *highs = Tcl_NewListObj(0, nullptr);
    for (int c = 0; c < nchan_; c++) {
        // The conversion to an integer is skipped for such a channel, so its placeholder extremes
        // are never cast. Before Statistics has run there are no channels and both lists come out
        // empty.
        const bool none = min_[c] > max_[c];
        auto value = [this](double v) {
            return integers_ ? Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v)) : Tcl_NewDoubleObj(v);
        };
        Tcl_ListObjAppendElement(nullptr, lows, none ? Tcl_NewObj() : value(min_[c]));
        Tcl_ListObjAppendElement(nullptr, highs, none ? Tcl_NewObj() : value(max_[c]));
    }
    Tcl_Obj *dict = Tcl_NewDictObj();
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj("min", -1), lows);
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj("max", -1), highs);
    return dict;
}
