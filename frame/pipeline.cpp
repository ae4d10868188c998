// The steps of a read that both formats share.
#include "pipeline.h"

#include "messages.h"
#include "memory.h"

Region ClipRegion(int imageWidth, int imageHeight, int srcX, int srcY, int width, int height)
{
    Region r = {srcX, srcY, width, height};
    if (srcX < 0 || srcY < 0 || srcX >= imageWidth || srcY >= imageHeight) {
        r.cols = r.rows = 0;
        return r;
    }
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
    if (!PhotoSizeFits(width, height)) {
        AppendFormatted(interp, "%s handler: a photo of %lld x %lld pixels is too large\n", handlerName,
                        static_cast<long long>(width), static_cast<long long>(height));
        return FormatError(interp, handlerName, "SIZE");
    }
    return Tk_PhotoExpand(interp, photo, static_cast<int>(width), static_cast<int>(height));
}

Tk_PhotoImageBlock RowBlock(unsigned char *pixels, int width, int nchan, int pitch, bool alpha)
{
    Tk_PhotoImageBlock block;
    block.pixelPtr = pixels;
    block.width = width;
    block.height = 1;
    block.pitch = pitch;
    block.pixelSize = nchan;
    block.offset[0] = 0;
    block.offset[1] = nchan > 1 ? 1 : 0;
    block.offset[2] = nchan > 1 ? 2 : 0;
    block.offset[3] = alpha ? 3 : 0;
    return block;
}
