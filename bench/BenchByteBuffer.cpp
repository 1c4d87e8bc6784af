// Growing byte buffers by small appends (as the PDF writers do): VByteBuffer::Resize on two
// buffers grown in turn against std::vector's amortised growth; the argument is MiB per buffer.
#include "Base/Buffer/VByteBuffer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kStep = 37;

void BM_StdVector_AppendGrowth(benchmark::State& state) {
    const uint32_t kTarget = uint32_t(state.range(0)) << 20;
    const uint8_t chunk[kStep] = {1};
    for (auto _ : state) {
        std::vector<uint8_t> a, b;
        while (a.size() < kTarget) {
            a.insert(a.end(), chunk, chunk + kStep);
            b.insert(b.end(), chunk, chunk + kStep);
        }
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kTarget);
}

void BM_Velmor_ByteBufferResizeGrowth(benchmark::State& state) {
    const uint32_t kTarget = uint32_t(state.range(0)) << 20;
    const uint8_t chunk[kStep] = {1};
    for (auto _ : state) {
        VByteBuffer a, b;
        while (a.Size() < kTarget) {
            for (VByteBuffer* buffer : {&a, &b}) {
                const uint32_t old = buffer->Size();
                if (!buffer->Resize(old + kStep)) state.SkipWithError("resize failed");
                std::memcpy(buffer->MutableData() + old, chunk, kStep);
            }
        }
        benchmark::DoNotOptimize(a.Data());
        benchmark::DoNotOptimize(b.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kTarget);
}

}  // namespace

BENCHMARK(BM_StdVector_AppendGrowth)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Velmor_ByteBufferResizeGrowth)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);
