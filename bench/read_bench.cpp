// Read and write throughput of the format cores, through the test kit (real
// Tcl, fake Tk photo): what the decoders cost without Tk's own pixel work.
#include "../tests/kit/testkit.h"
#include "../dted/dtedformat.h"
#include "../raw/rawformat.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

namespace {

std::string RawFile(int width, int height, int nchan, const char *type, int sampleSize)
{
    std::string data = "Magic=RAW\nWidth=" + std::to_string(width) + "\nHeight=" + std::to_string(height) +
                       "\nNumChan=" + std::to_string(nchan) + "\nByteOrder=Motorola\nScanOrder=TopDown\nPixelType=" +
                       type + "\n";
    size_t samples = size_t(width) * height * nchan;
    size_t start = data.size();
    data.resize(start + samples * sampleSize);
    for (size_t i = 0; i < samples; i++) {
        if (sampleSize == 4) {
            float v = float(i % 1000) / 999.0f;
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            bits = __builtin_bswap32(bits);
            std::memcpy(&data[start + i * 4], &bits, 4);
        } else if (sampleSize == 2) {
            data[start + i * 2] = char((i * 7) >> 8);
            data[start + i * 2 + 1] = char(i * 7);
        } else {
            data[start + i] = char(i * 13);
        }
    }
    return data;
}

void ReadRaw(benchmark::State &state, int nchan, const char *type, int sampleSize, const char *options)
{
    const int side = int(state.range(0));
    kit::Obj data(kit::Bytes(RawFile(side, side, nchan, type, sampleSize)));
    kit::Obj format(kit::Text(options));
    for (auto _ : state) {
        kit::FakePhoto photo;
        Source src = DataSource(data, DataSignature{nullptr, -1});
        int code = RawCommonRead(kit::Interp(), &src, "InlineData", format, photo.Handle(), 0, 0, side, side, 0, 0);
        if (code != TCL_OK) {
            state.SkipWithError(kit::Result().c_str());
            break;
        }
        benchmark::DoNotOptimize(photo.rgba.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * side * side * nchan * sampleSize);
}

void BM_RawReadByte(benchmark::State &state) { ReadRaw(state, 1, "byte", 1, "raw"); }
void BM_RawReadShort(benchmark::State &state) { ReadRaw(state, 1, "short", 2, "raw"); }
void BM_RawReadShortGamma(benchmark::State &state) { ReadRaw(state, 1, "short", 2, "raw -gamma 2.2"); }
void BM_RawReadFloatRGB(benchmark::State &state) { ReadRaw(state, 3, "float", 4, "raw"); }

void BM_RawWrite(benchmark::State &state)
{
    const int side = int(state.range(0));
    std::vector<unsigned char> pixels(size_t(side) * side * 4, 77);
    Tk_PhotoImageBlock block{pixels.data(), side, side, side * 4, 4, {0, 1, 2, 3}};
    kit::Obj format(kit::Text("raw -nchan 3"));
    for (auto _ : state) {
        kit::ByteSink sink;
        StreamHandle handle = kit::SinkHandle(&sink);
        RawCommonWrite(kit::Interp(), "InlineData", &handle, format, &block);
        benchmark::DoNotOptimize(sink.bytes.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * side * side * 3);
}

// A DTED tile of side x side posts: a UHL header block with the row and
// column counts, then one record per column of smooth terrain.
std::string DtedTile(int side)
{
    std::string data(kDtedHeaderBytes, ' ');
    std::memcpy(&data[0], "UHL1", 4);
    char field[5];
    std::snprintf(field, sizeof field, "%04d", side);
    std::memcpy(&data[DTED_ROWS], field, 4);
    std::memcpy(&data[DTED_COLUMNS], field, 4);
    for (int i = 0; i < side; i++) {
        data += std::string("\xaa\0\0\0\0\0\0\0", 8);
        for (int j = 0; j < side; j++) {
            int e = (i * 7 + j * 3) % 2500;
            data += char(e >> 8);
            data += char(e & 0xff);
        }
        data += std::string(4, '\0');
    }
    return data;
}

void ReadDted(benchmark::State &state, const char *options)
{
    const int side = int(state.range(0));
    kit::Obj data(kit::Bytes(DtedTile(side)));
    kit::Obj format(kit::Text(options));
    for (auto _ : state) {
        kit::FakePhoto photo;
        Source src = DataSource(data, DataSignature{nullptr, -1});
        int code = DtedCommonRead(kit::Interp(), &src, "InlineData", format, photo.Handle(), 0, 0, side, side, 0, 0);
        if (code != TCL_OK) {
            state.SkipWithError(kit::Result().c_str());
            break;
        }
        benchmark::DoNotOptimize(photo.rgba.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * side * side * 2);
}

void BM_DtedRead(benchmark::State &state) { ReadDted(state, "dted"); }
void BM_DtedReadGamma(benchmark::State &state) { ReadDted(state, "dted -gamma 1.6"); }

}  // namespace

BENCHMARK(BM_DtedRead)->Arg(1201)->Arg(3601)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DtedReadGamma)->Arg(3601)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadByte)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadShort)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadShortGamma)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadFloatRGB)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWrite)->Arg(4000)->Unit(benchmark::kMillisecond);
