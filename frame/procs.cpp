// The Tk photo format procedures and module initialisation.
#include "procs.h"

#include "pipeline.h"

// Puts a photo's first pixel back, or blanks an empty photo, so that Tk reports its size, and sets
// up a format module for an interpreter. Setup binds the Tcl, Tk and base package tables in that
// order, before any registration, and provides the package last, so a failed binding registers and
// provides nothing.
void ShowStoredSize(Tk_PhotoHandle photo)
{
    int width = 0, height = 0;
    Tk_PhotoGetSize(photo, &width, &height);
    if (width < 1 || height < 1) {
        Tk_PhotoBlank(photo);
        return;
    }
    Tk_PhotoImageBlock stored;
    Tk_PhotoGetImage(photo, &stored);
    unsigned char pixel[4];
    for (int k = 0; k < 4; k++) {
        // An offset outside the pixel gives 255: with pixelSize 3 and offset[3] = 3, alpha reads
        // as opaque.
        pixel[k] = stored.offset[k] >= 0 && stored.offset[k] < stored.pixelSize ? stored.pixelPtr[stored.offset[k]]
                                                                                   : 255;
    }
    // A grey pixel goes back as grey, so that a grey photo stays one.
    const bool grey = pixel[0] == pixel[1] && pixel[0] == pixel[2];
    // Equal colour offsets {0, 0, 0, 3} mark the block as grey to Tk; a coloured pixel goes with
    // {0, 1, 2, 3}.
    Tk_PhotoImageBlock block = {pixel, 1, 1, 4, 4, {0, grey ? 0 : 1, grey ? 0 : 2, 3}};
    BasePutPhotoBlock(nullptr, photo, &block, 0, 0, 1, 1, TK_PHOTO_COMPOSITE_SET);
}

namespace {

// Binds Tcl, Tk and the base package, registers the format with Tk once a
// thread (registerFormat), then provides the package; so a refused provide
// (another version is provided already) leaves the format registered, with
// either of Tk's interfaces.
template <class Register>
int InitModule(Tcl_Interp *interp, Tcl_ThreadDataKey *registered, const char *packageName, Register registerFormat)
{
    if (Tcl_InitStubs(interp, kTclVersions, 0) == nullptr) {
        return TCL_ERROR;
    }
    if (Tk_InitStubs(interp, kTclVersions, 0) == nullptr) {
        return TCL_ERROR;
    }
    ClientData clientData = nullptr;
    if (Tcl_PkgRequireEx(interp, "quill::base", QUILL_VERSION, 0, &clientData) == nullptr ||
        clientData == nullptr) {
        return TCL_ERROR;
    }
    SetBaseStubsOnce(static_cast<const QuillBaseStubs *>(clientData));
    // Tcl's thread data starts zeroed in every thread.
    auto *done = static_cast<int *>(Tcl_GetThreadData(registered, sizeof(int)));
    if (!*done) {
        registerFormat();
        *done = 1;
    }
    return Tcl_PkgProvide(interp, packageName, QUILL_VERSION) == TCL_OK ? TCL_OK : TCL_ERROR;
}

}  // namespace

int InitFormatModule(Tcl_Interp *interp, Tk_PhotoImageFormat *format, Tcl_ThreadDataKey *registered,
                     const char *packageName)
{
    return InitModule(interp, registered, packageName, [format] {
        if (format != nullptr) {
            Tk_CreatePhotoImageFormat(format);
        }
    });
}

#if TK_MAJOR_VERSION >= 9
int InitFormatModule(Tcl_Interp *interp, Tk_PhotoImageFormatVersion3 *format, Tcl_ThreadDataKey *registered,
                     const char *packageName)
{
    return InitModule(interp, registered, packageName, [format] { Tk_CreatePhotoImageFormatVersion3(format); });
}
#endif
