/*
 * Pins down how the library's allocation functions and the heap, pool and fixed-block allocators
 * behave, above all at the edges: zero sizes, overflow, oversized requests and exhausted memory.
 * VMalloc and its relatives serve each thread from the allocator slot it has selected, so a test
 * that changes the slot sets it back to 0 at the end. Failures are produced by a scoped object
 * that allows a given number of allocations and refuses the rest.
 */
#include "Base/Memory/VMemory.h"
#include "Base/Memory/VPoolAllocator.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// 2 to the power of 48 bytes. The tests ask for one byte more and expect null.
constexpr uint64_t kCap = uint64_t(1) << 48;

TEST(Memory, ZeroSizedRequestsGiveDistinctFreeableBlocks) {
    void* a = VMalloc(0);
    void* b = VMalloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    VFree(a);
    VFree(b);
    // Reallocating null acts as an allocation, even for size 0. Size 0 on a live block frees it
    // and returns null, so c must not be freed again.
    void* c = VRealloc(nullptr, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(VRealloc(c, 0), nullptr);  // frees c
}

// The overflow cases matter because a wrapped product looks harmless: 2 times 2^63 is 2^64, which
// becomes 0 in 64 bits and would pass as a tiny request.
TEST(Memory, CallocRefusesBadCountsAndOverflow) {
    struct Case {
        int32_t count;
        uint64_t size;
    } cases[] = {{0, 8}, {-1, 8}, {4, 0}, {INT32_MAX, UINT64_MAX / 2}, {2, UINT64_MAX / 2 + 1}};
    for (const Case& c : cases) EXPECT_EQ(VCalloc(c.count, c.size), nullptr) << c.count << " x " << c.size;
    auto* p = static_cast<uint8_t*>(VCalloc(16, 16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(p[i], 0);
    VFree(p);
}

TEST(Memory, EveryAllocatorRefusesAboveTheCap) {
    // The heap is declared first because both pools draw on it. Locals are destroyed in reverse
    // order, so it outlives them.
    VHeapAllocator heap;
    ASSERT_TRUE(heap.Create(0, 0, 0));
    VPoolAllocator pool;
    ASSERT_TRUE(pool.SetBacking(&heap));
    VFixedBlockPool fixed;
    ASSERT_TRUE(fixed.Init(&heap, 4, 16));
    VAllocator* all[] = {&heap, &pool, &fixed};
    for (VAllocator* a : all) {
        EXPECT_EQ(a->Alloc(kCap + 1), nullptr);
        EXPECT_EQ(a->Calloc(1, kCap + 1), nullptr);
        void* block = a->Alloc(8);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(a->Realloc(block, kCap + 1), nullptr);  // block unchanged
        a->Free(block);
    }
    EXPECT_EQ(VMalloc(kCap + 1), nullptr);
}

TEST(Memory, ReallocKeepsContentsAndFreesOnZero) {
    auto* p = static_cast<uint8_t*>(VMalloc(10));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; ++i) p[i] = uint8_t(i);
    p = static_cast<uint8_t*>(VRealloc(p, 100000));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], i);
    EXPECT_EQ(VRealloc(p, 0), nullptr);
}

// Blocks of 4 MiB and more start on a 2 MiB boundary (so that huge pages can back all of them),
// whether they are new or grown into that size, and keep their bytes when they grow or shrink.
TEST(Memory, LargeBlocksStartOnHugePageBoundaries) {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    // Writes one mark every 4093 bytes, slightly less than a 4 KiB page, so every full page gets
    // at least one mark without filling the whole block. The mark is the step number plus 1,
    // wrapped to a byte: offset 8186 holds 3. The checker below has to use the same formula.
    auto fill = [](uint8_t* p, uint64_t n) {
        for (uint64_t i = 0; i < n; i += 4093) p[i] = uint8_t(i / 4093 + 1);
    };
    auto same = [](const uint8_t* p, uint64_t n) {
        for (uint64_t i = 0; i < n; i += 4093)
            if (p[i] != uint8_t(i / 4093 + 1)) return false;
        return true;
    };
    // Just at the threshold, a tail kept on small pages, a tail given a huge page of its own.
    for (uint64_t size : {uint64_t(4) << 20, (uint64_t(4) << 20) + 4096, uint64_t(5200016)}) {
        auto* p = static_cast<uint8_t*>(VMalloc(size));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u) << size;
        p[0] = 1;
        p[size - 1] = 2;  // the whole size is usable
        VFree(p);
    }
    // Growth from a small block into a large one, between large ones, then back to a small one.
    uint64_t size = 300000;
    auto* p = static_cast<uint8_t*>(VMalloc(size));
    ASSERT_NE(p, nullptr);
    fill(p, size);
    for (uint64_t grown : {uint64_t(5) << 20, uint64_t(9) << 20}) {
        p = static_cast<uint8_t*>(VRealloc(p, grown));
        ASSERT_NE(p, nullptr) << grown;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u) << grown;
        // Only the old size is compared, as the added bytes have no defined content. The refill
        // afterwards marks the grown size, so the next step checks all of it.
        EXPECT_TRUE(same(p, size)) << grown;
        fill(p, grown);
        size = grown;
    }
    p = static_cast<uint8_t*>(VRealloc(p, 5000));
    ASSERT_NE(p, nullptr);
    // Within 5000 bytes there are two marks, at offsets 0 and 4093.
    EXPECT_TRUE(same(p, 5000));
    VFree(p);
}

TEST(Memory, ThreadSlotSelection) {
    EXPECT_EQ(VGetThreadAllocator(), 0u);
    // Slots 0 to 2 exist. An unknown number is ignored and the current selection stays.
    VSetThreadAllocator(3);
    EXPECT_EQ(VGetThreadAllocator(), 0u);
    VSetThreadAllocator(2);
    EXPECT_EQ(VGetThreadAllocator(), 2u);
    void* block = VMalloc(24);  // a pool block
    ASSERT_NE(block, nullptr);
    VFree(block);
    VSetThreadAllocator(0);
    // A new thread starts on slot 0 whatever this thread selected.
    VSetThreadAllocator(1);
    // 99 is not a slot, so reading 0 later proves that the thread really stored its answer. The
    // join makes the plain variable fit to read here.
    uint32_t seen = 99;
    std::thread([&] { seen = VGetThreadAllocator(); }).join();
    EXPECT_EQ(seen, 0u);
    VSetThreadAllocator(0);
}

TEST(Memory, RuntimeInitIsIdempotent) {
    // Fetched before the repeated init calls, to show that they do not replace an allocator
    // already in use.
    VAllocator* before = VRuntimeSlotAllocator(1);
    VRuntimeInit();
    VRuntimeInit();
    EXPECT_EQ(VRuntimeSlotAllocator(1), before);
    EXPECT_NE(VRuntimeSlotAllocator(0), nullptr);
    EXPECT_NE(VRuntimeSlotAllocator(2), nullptr);
}

TEST(Memory, AlignedAllocation) {
    VHeapAllocator heap;
    ASSERT_TRUE(heap.Create(0, 0, 0));
    // The alignment must be a power of two and at least 8: 0 and 4 are too small, 12 and 24 are
    // not powers of two.
    for (uint64_t bad : {0ull, 4ull, 12ull, 24ull}) EXPECT_EQ(heap.AlignedAlloc(16, bad), nullptr) << bad;
    // The size plus 64 for alignment and 8 for the stored pointer passes 2^64, so an unchecked sum
    // would wrap to a small number. The next request equals the cap, and the same extra bytes lift
    // it above.
    EXPECT_EQ(heap.AlignedAlloc(UINT64_MAX - 64, 64), nullptr);
    EXPECT_EQ(heap.AlignedAlloc(kCap, 64), nullptr);
    for (uint64_t align : {8ull, 16ull, 64ull, 4096ull}) {
        for (uint64_t size : {0ull, 1ull, 100ull}) {
            void* p = heap.AlignedAlloc(size, align);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
            void* raw;
            // The 8 bytes in front of the aligned address hold the start of the underlying block.
            // The checks then require room for that pointer and less than one alignment step of
            // padding: with 64, the result lies 8 to 71 bytes after the start.
            std::memcpy(&raw, static_cast<char*>(p) - 8, 8);
            EXPECT_LE(static_cast<char*>(raw) + 8, static_cast<char*>(p));
            EXPECT_LT(static_cast<char*>(p), static_cast<char*>(raw) + 8 + align);
            std::memset(p, 0xab, size);
            heap.AlignedFree(p);
        }
    }
    heap.AlignedFree(nullptr);
}

// Without a heap each request answers null and freeing null does nothing. DestroyHeap brings the
// object back to that same state.
TEST(Memory, HeapWithoutHeapAnswersNull) {
    VHeapAllocator heap;
    EXPECT_EQ(heap.Alloc(8), nullptr);
    EXPECT_EQ(heap.Calloc(1, 8), nullptr);
    EXPECT_EQ(heap.Realloc(nullptr, 8), nullptr);
    heap.Free(nullptr);
    ASSERT_TRUE(heap.Create(0, 0, 0));
    void* p = heap.Alloc(8);
    EXPECT_NE(p, nullptr);
    heap.Free(p);
    EXPECT_TRUE(heap.DestroyHeap());
    EXPECT_TRUE(heap.DestroyHeap());  // harmless twice
    EXPECT_EQ(heap.Alloc(8), nullptr);
}

struct Counted {
    // Supplies the class's own operator new, which may return null. C++ then skips the
    // constructor, and the static counter makes that visible.
    VELMOR_HEAP_OPERATORS
    static int constructed;
    int value;
    explicit Counted(int v) : value(v) { ++constructed; }
};
int Counted::constructed = 0;

TEST(Memory, ClassLevelNewReturnsNullWithoutConstructing) {
    Counted::constructed = 0;
    {
        // The inner block limits the failure, so the allocations after it succeed again.
        vtest::VScopedAllocFailure failing(0);
        Counted* c = new Counted(5);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(VNew<Counted>(6), nullptr);
        EXPECT_GE(failing.Failures(), 2);
    }
    EXPECT_EQ(Counted::constructed, 0);
    Counted* c = new Counted(7);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 7);
    delete c;
    Counted* d = VNew<Counted>(8);
    ASSERT_NE(d, nullptr);
    VDelete(d);
}

// A budget of 2 lets two allocations through; the third gets null and is the one failure counted.
TEST(Memory, FaultAllocatorBudget) {
    vtest::VScopedAllocFailure failing(2);
    void* a = VMalloc(8);
    void* b = VMalloc(8);
    void* c = VMalloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    VFree(a);
    VFree(b);
    EXPECT_EQ(failing.Failures(), 1);
}

TEST(Memory, ClearArrayHeader) {
    // Only lends the header a non-null address. Clearing must reset the fields without freeing
    // anything, as this memory is on the stack.
    int x;
    VArrayHeader h{&x, 3, 9};
    VClearArrayHeader(&h);
    EXPECT_EQ(h.pointer, nullptr);
    EXPECT_EQ(h.count, 0u);
    EXPECT_EQ(h.capacity, 0u);
}

// Eight threads share three slots, so each slot is used by at least two threads at once. Blocks
// are filled with their owner's number, and a block handed to two threads would show a foreign
// byte when it is freed. Workers count failures in an atomic that the main thread checks after
// joining them.
TEST(Memory, ManyThreadsAllocateAndFreeOnEverySlot) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            VSetThreadAllocator(uint32_t(t % 3));
            std::vector<uint8_t*> live;
            uint64_t x = uint64_t(t) * 7919 + 1;
            for (int i = 0; i < 20000; ++i) {
                // A simple generator with a fixed seed per thread, so each thread repeats the same
                // sequence of operations on every run.
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                // The top four bits give 0 to 15, so 7 of 16 steps free a block and 9 allocate
                // one. The live set therefore grows slowly, to roughly 2500 blocks after 20000
                // steps.
                if (!live.empty() && (x >> 60) < 7) {
                    size_t k = size_t(x >> 8) % live.size();
                    if (live[k][0] != uint8_t(t)) failures.fetch_add(1);
                    VFree(live[k]);
                    // Moves the last entry into the gap, which avoids shifting the rest; their
                    // order does not matter.
                    live[k] = live.back();
                    live.pop_back();
                } else {
                    // Sizes run from 1 to 3000 bytes.
                    uint64_t size = 1 + (x >> 40) % 3000;
                    auto* p = static_cast<uint8_t*>(VMalloc(size));
                    if (!p) {
                        failures.fetch_add(1);
                        continue;
                    }
                    std::memset(p, t, size);
                    live.push_back(p);
                }
            }
            // The remaining blocks are freed before the slot changes, while the thread still uses
            // the allocator they came from.
            for (uint8_t* p : live) VFree(p);
            VSetThreadAllocator(0);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
