// The stand-in base package "quill::base", at the version of the build.
#include "quillbase.h"

#include <cstring>

namespace {

// Stream states of the base's own handles (channels use STREAM_STATE_CHANNEL).
enum : intptr_t {
    STATE_DATA_BYTES = 1,    // a data object read as it stands
    STATE_DATA_BASE64 = 2,   // a data object decoded from base64 as it is read
    STATE_DATA_ENDED = 3,    // bad base64 or its padding ended the stream
    STATE_STRING_BASE64 = 4  // output encoded as base64 into a Tcl_DString
};

// Decoding table: 0-63 for the alphabet, 64 for white space, 65 for the pad,
// 66 for anything else.
constexpr int kSpace = 64, kPad = 65, kBad = 66;
struct Base64Table {
    unsigned char value[256];
    constexpr Base64Table() : value()
    {
        for (int i = 0; i < 256; i++) {
            value[i] = kBad;
        }
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; i++) {
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
        }
        const char *spaces = " \t\n\r\v\f";
        for (int i = 0; spaces[i] != '\0'; i++) {
            value[static_cast<unsigned char>(spaces[i])] = kSpace;
        }
        value[static_cast<unsigned char>('=')] = kPad;
    }
};
constexpr Base64Table kDecode;
constexpr char kEncode[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Tcl_Channel OpenWriteChannel(Tcl_Interp *interp, const char *fileName, int permissions)
{
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, fileName, "w", permissions);
    if (chan != nullptr && Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
        Tcl_Close(nullptr, chan);
        return nullptr;
    }
    return chan;
}

int BeginDataRead(Tcl_Obj *data, int firstByte, StreamHandle *handle)
{
    Tcl_Size length = 0;
    unsigned char *bytes = Tcl_GetByteArrayFromObj(data, &length);
    // Tcl 9 has no bytes for a value holding a character above U+00FF: such
    // a value reads as an empty stream.
    if (bytes == nullptr) {
        handle->data = nullptr;
        handle->count = 0;
        handle->state = STATE_DATA_ENDED;
        handle->codec = 0;
        return TCL_OK;
    }
    // Data that starts with the expected byte is read as it stands; any other
    // is base64 text. The caller decides which by the byte it expects.
    bool raw = length == 0 || bytes[0] == firstByte;
    handle->data = bytes;
    handle->count = length;
    handle->state = raw ? STATE_DATA_BYTES : STATE_DATA_BASE64;
    handle->codec = 0;
    return TCL_OK;
}

int BeginStringWrite(Tcl_DString *target, StreamHandle *handle)
{
    handle->data = target;
    handle->count = 0;
    handle->state = STATE_STRING_BASE64;
    handle->codec = 0;
    return TCL_OK;
}

// Decodes up to count bytes; the codec word keeps the pending bits in its
// upper part and their number in its low byte.
int ReadBase64(StreamHandle *handle, unsigned char *out, int count)
{
    auto *in = static_cast<const unsigned char *>(handle->data);
    intptr_t left = handle->count;
    uint32_t bits = static_cast<uint32_t>(handle->codec >> 8);
    int nbits = static_cast<int>(handle->codec & 0xff);
    int done = 0;
    while (done < count && left > 0) {
        // Between bytes, whole quanta of four letters decode at once: the
        // common case, with no white space or padding inside.
        while (nbits == 0 && left >= 4 && count - done >= 3) {
            const uint32_t a = kDecode.value[in[0]], b = kDecode.value[in[1]], c = kDecode.value[in[2]],
                           d = kDecode.value[in[3]];
            if ((a | b | c | d) >= 64) {
                break;
            }
            const uint32_t q = (a << 18) | (b << 12) | (c << 6) | d;
            out[done] = static_cast<unsigned char>(q >> 16);
            out[done + 1] = static_cast<unsigned char>(q >> 8);
            out[done + 2] = static_cast<unsigned char>(q);
            done += 3;
            in += 4;
            left -= 4;
        }
        if (done == count || left == 0) {
            break;
        }
        int v = kDecode.value[*in++];
        left--;
        if (v == kSpace) {
            continue;
        }
        if (v >= 64) {
            handle->state = STATE_DATA_ENDED;
            break;
        }
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out[done++] = static_cast<unsigned char>(bits >> nbits);
            bits &= (1u << nbits) - 1;
        }
    }
    handle->data = const_cast<unsigned char *>(in);
    handle->count = left;
    handle->codec = (static_cast<intptr_t>(bits) << 8) | nbits;
    return done;
}

int ReadBytes(StreamHandle *handle, void *buffer, int count)
{
    if (count <= 0) {
        return 0;
    }
    switch (handle->state) {
    case STREAM_STATE_CHANNEL: {
        // Never more than count, so the count of bytes read fits in int.
        Tcl_Size got = Tcl_Read(handle->channel, static_cast<char *>(buffer), count);
        return got < 0 ? 0 : static_cast<int>(got);
    }
    case STATE_DATA_BYTES: {
        int n = handle->count < count ? static_cast<int>(handle->count) : count;
        std::memcpy(buffer, handle->data, static_cast<size_t>(n));
        handle->data = static_cast<unsigned char *>(handle->data) + n;
        handle->count -= n;
        return n;
    }
    case STATE_DATA_BASE64:
        return ReadBase64(handle, static_cast<unsigned char *>(buffer), count);
    default:
        return 0;
    }
}

// Encodes bytes as base64 into the target string; up to two bytes wait in the
// codec word (their number in the low byte) for the next call or the finish.
int WriteBase64(StreamHandle *handle, const unsigned char *in, int count)
{
    auto *target = static_cast<Tcl_DString *>(handle->data);
    uint32_t pending = static_cast<uint32_t>(handle->codec >> 8);
    int npending = static_cast<int>(handle->codec & 0xff);
    char out[4096];
    int used = 0;
    for (int i = 0; i < count; i++) {
        pending = (pending << 8) | in[i];
        if (++npending == 3) {
            out[used++] = kEncode[(pending >> 18) & 63];
            out[used++] = kEncode[(pending >> 12) & 63];
            out[used++] = kEncode[(pending >> 6) & 63];
            out[used++] = kEncode[pending & 63];
            pending = 0;
            npending = 0;
            if (used == static_cast<int>(sizeof out)) {
                Tcl_DStringAppend(target, out, used);
                used = 0;
            }
        }
    }
    Tcl_DStringAppend(target, out, used);
    handle->codec = (static_cast<intptr_t>(pending) << 8) | npending;
    return count;
}

void FinishBase64(StreamHandle *handle)
{
    auto *target = static_cast<Tcl_DString *>(handle->data);
    uint32_t pending = static_cast<uint32_t>(handle->codec >> 8);
    int npending = static_cast<int>(handle->codec & 0xff);
    if (npending == 0) {
        return;
    }
    pending <<= 8 * (3 - npending);
    char out[4] = {kEncode[(pending >> 18) & 63], kEncode[(pending >> 12) & 63],
                   npending == 2 ? kEncode[(pending >> 6) & 63] : '=', '='};
    Tcl_DStringAppend(target, out, 4);
    handle->codec = 0;
}

int WriteBytes(StreamHandle *handle, const void *buffer, int count)
{
    if (count <= 0) {
        return 0;
    }
    switch (handle->state) {
    case STREAM_STATE_CHANNEL:
    {
        // Tcl writes all of count or fails.
        Tcl_Size written = Tcl_Write(handle->channel, static_cast<const char *>(buffer), count);
        return written < 0 ? -1 : static_cast<int>(written);
    }
    case STATE_STRING_BASE64:
        return WriteBase64(handle, static_cast<const unsigned char *>(buffer), count);
    default:
        return -1;
    }
}

int PutByte(int code, StreamHandle *handle)
{
    if (code == STREAM_FINISH) {
        if (handle->state == STATE_STRING_BASE64) {
            FinishBase64(handle);
        }
        return TCL_OK;
    }
    unsigned char byte = static_cast<unsigned char>(code);
    return WriteBytes(handle, &byte, 1) == 1 ? TCL_OK : TCL_ERROR;
}

int PutPhotoBlock(Tcl_Interp *interp, Tk_PhotoHandle photo, Tk_PhotoImageBlock *block, int x, int y,
                  int width, int height, int compRule)
{
    return Tk_PhotoPutBlock(interp, photo, block, x, y, width, height, compRule);
}

// Tk 8.6: (chan, fileName, format, widthPtr, heightPtr, interp).
int NormaliseChannelMatchArgs(void *args[6])
{
    void *interp = args[5];
    for (int i = 5; i > 0; i--) {
        args[i] = args[i - 1];
    }
    args[0] = interp;
    return TCL_OK;
}

// Tk 8.6: (dataObj, format, widthPtr, heightPtr, interp).
int NormaliseStringMatchArgs(void *args[5])
{
    void *interp = args[4];
    for (int i = 4; i > 0; i--) {
        args[i] = args[i - 1];
    }
    args[0] = interp;
    return TCL_OK;
}

// Tk 8.6: (interp, format, block); the output goes to the caller's local
// string, which the caller moves into the result.
int NormaliseStringWriteArgs(Tcl_DString *local, void *args[4])
{
    args[3] = args[2];
    args[2] = args[1];
    Tcl_DStringInit(local);
    args[1] = local;
    return TCL_OK;
}

int SplitFormatObj(Tcl_Interp *interp, Tcl_Obj *format, Tcl_Size *count, Tcl_Obj ***words)
{
    if (format == nullptr) {
        *count = 0;
        *words = nullptr;
        return TCL_OK;
    }
    return Tcl_ListObjGetElements(interp, format, count, words);
}

const QuillBaseStubs kTable = {
    OpenWriteChannel,          BeginDataRead,           BeginStringWrite, ReadBytes,
    PutByte,                   WriteBytes,              PutPhotoBlock,    NormaliseChannelMatchArgs,
    NormaliseStringMatchArgs,  NormaliseStringWriteArgs, SplitFormatObj,
};

}  // namespace

const QuillBaseStubs *QuillBaseTable()
{
    return &kTable;
}

extern "C" int Quillbase_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, kTclVersions, 0) == nullptr || Tk_InitStubs(interp, kTclVersions, 0) == nullptr) {
        return TCL_ERROR;
    }
    return Tcl_PkgProvideEx(interp, "quill::base", QUILL_VERSION,
                            const_cast<QuillBaseStubs *>(&kTable));
}

extern "C" int Quillbase_SafeInit(Tcl_Interp *interp)
{
    return Quillbase_Init(interp);
}
