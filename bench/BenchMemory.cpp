// Small-block allocation: the memory front and the pool against the C library's malloc/free.
#include "Base/Memory/VMemory.h"
#include "Base/Memory/VPoolAllocator.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Runs one allocate-then-release loop for three allocators, each case passing its own pair of
// lambdas, so the loop's overhead is common to them. A whole batch is live before the first block
// is released.
constexpr int kBatch = 256;

template <class Alloc, class Free> void Churn(benchmark::State& state, Alloc alloc, Free release) {
    void* blocks[kBatch];
    const uint64_t size = uint64_t(state.range(0));
    for (auto _ : state) {
        // i & 7 adds 0 to 7 bytes, so an argument of 16 asks for 16 to 23 bytes.
        for (int i = 0; i < kBatch; ++i) blocks[i] = alloc(size + (i & 7));
        benchmark::DoNotOptimize(blocks);
        for (int i = 0; i < kBatch; ++i) release(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Glibc_MallocFree(benchmark::State& state) {
    Churn(
        state, [](uint64_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

void BM_Velmor_VMallocVFree(benchmark::State& state) {
    Churn(
        state, [](uint64_t n) { return VMalloc(n); }, [](void* p) { VFree(p); });
}

void BM_Velmor_PoolAllocFree(benchmark::State& state) {
    // Being static, the allocators are set up on the first call only and can be named in the
    // lambdas without a capture.
    static VHeapAllocator heap;
    static VPoolAllocator pool;
    static bool ready = heap.Create(0, 0, 0) && pool.SetBacking(&heap);
    (void)ready;
    Churn(
        state, [](uint64_t n) { return pool.Alloc(n); }, [](void* p) { pool.Free(p); });
}

}  // namespace

BENCHMARK(BM_Glibc_MallocFree)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_Velmor_VMallocVFree)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_Velmor_PoolAllocFree)->Arg(16)->Arg(64)->Arg(256);
