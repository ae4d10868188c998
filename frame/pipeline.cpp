// The steps of a read that both formats share.
#include "pipeline.h"

#include "messages.h"
#include "memory.h"

// Cuts the requested region to the part inside the image. In an image 100 wide, srcX 90 with width
// 20 leaves 10 columns. A start outside the image gives an empty region, not an error.
Region ClipRegion(int imageWidth, int imageHeight, int srcX, int srcY, int width, int height)
{
    Region r = {srcX, srcY, width, height};
    if (srcX < 0 || srcY < 0 || srcX >= imageWidth || srcY >= imageHeight) {
        r.cols = r.rows = 0;
        return r;
    }
    // Summed in 64 bits, since srcX + width can exceed an int.
    if (Tcl_WideInt(srcX) + width > imageWidth) {
        r.cols = imageWidth - srcX;
    }
    if (Tcl_WideInt(srcY) + height > imageHeight) {
        r.rows = imageHeight - srcY;
    }
    return r;
}

int ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, Tcl_WideInt width, Tcl_WideInt height,
                const char *handlerName)
{
    // Checked on the wide values, before they are narrowed for Tk. The limit is 536870911 pixels,
    // so 30000 x 20000 is refused.
    if (!PhotoSizeFits(width, height)) {
        return Fail(interp, handlerName, "SIZE", "%s handler: a photo of %lld x %lld pixels is too large\n",
                    handlerName, static_cast<long long>(width), static_cast<long long>(height));
    }
    return Tk_PhotoExpand(interp, photo, static_cast<int>(width), static_cast<int>(height));
}

namespace {

// A block of one row of nchan 8-bit channels: grey for one channel, red,
// green and blue from the first three otherwise; alpha from the fourth when
// `alpha` is set.
Tk_PhotoImageBlock RowBlock(unsigned char *pixels, int width, int nchan, int pitch, bool alpha)
{
    Tk_PhotoImageBlock block;
    block.pixelPtr = pixels;
    block.width = width;
    block.height = 1;
    block.pitch = pitch;
    block.pixelSize = nchan;
    // With one channel all three colours read the same byte, which makes the pixel grey.
    block.offset[0] = 0;
    block.offset[1] = nchan > 1 ? 1 : 0;
    block.offset[2] = nchan > 1 ? 2 : 0;
    // Outside the pixel when opaque: Tk then skips its scan of the alpha.
    block.offset[3] = alpha ? 3 : -1;
    return block;
}

}  // namespace

// Has to succeed before Put is called: it stores the destination, allocates the band that Put
// sends from and grows the photo to hold the whole region.
int RowPutter::Begin(Tcl_Interp *interp, const char *handler, Tk_PhotoHandle photo, const Region &region,
                     int destX, int destY, int width, int nchan, bool alpha, int rule, int bandRows)
{
    interp_ = interp;
    photo_ = photo;
    region_ = region;
    destX_ = destX;
    destY_ = destY;
    width_ = width;
    rule_ = rule;
    alpha_ = alpha;
    // Rows lie in the band without padding: 10 columns of 3 channels make a pitch of 30.
    pitch_ = region.cols * nchan;
    if (!band_.Allocate(Tcl_WideInt(bandRows) * pitch_)) {
        return Fail(interp, handler, "MEMORY", "%s handler: not enough memory for %d rows of %d pixels\n", handler,
                    bandRows, region.cols);
    }
    block_ = RowBlock(band_.As<unsigned char>(), region.cols, nchan, pitch_, alpha);
    return ExpandPhoto(interp, photo, Tcl_WideInt(destX) + region.cols, Tcl_WideInt(destY) + region.rows, handler);
}

// Sends the first n rows of the band, where top is the image row of the first one; n must not
// exceed the bandRows given to Begin.
int RowPutter::Put(int top, int n)
{
    // With destY 5 and a region starting at row 10, image row 12 lands on photo row 7.
    const int y = destY_ + top - region_.srcY;
    // An opaque band goes out in one call; one with alpha goes row by row.
    if (!alpha_) {
        block_.pixelPtr = Line(0);
        block_.height = n;
        return BasePutPhotoBlock(interp_, photo_, &block_, destX_, y, width_, n, rule_);
    }
    block_.height = 1;
    for (int k = 0; k < n; k++) {
        block_.pixelPtr = Line(k);
        // Stops at the first failure; rows already put stay in the photo.
        if (BasePutPhotoBlock(interp_, photo_, &block_, destX_, y + k, width_, 1, rule_) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}
