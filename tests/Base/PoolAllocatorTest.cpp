/*
 * Exercises a pool that serves small requests from fixed size classes and passes the rest to a
 * backing heap, and then the single-size block pool. The live counts of the classes are the main
 * evidence: they show which class took a block and whether a free was accepted. Backing has to be
 * set before the first allocation, and blocks go back to the pool they came from, which finds out
 * whether the heap owns them.
 */
#include "Base/Memory/VPoolAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct PoolFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(heap.Create(0, 0, 0));
        ASSERT_TRUE(pool.SetBacking(&heap));
    }
    // Declared before the pool because members are destroyed in reverse order, so the heap
    // outlives the pool that draws on it.
    VHeapAllocator heap;
    VPoolAllocator pool;
};

TEST_F(PoolFixture, SizeClasses) {
    // Each class doubles the one before: class 0 holds up to 16 bytes, class 1 up to 32, class 7
    // up to 2048. A size of 0 still gets a block, and -1 marks sizes that go to the heap.
    struct Case {
        uint64_t size;
        int cls;
    } cases[] = {{0, 0},   {1, 0},   {16, 0},   {17, 1},   {32, 1},   {33, 2},
                 {64, 2},  {65, 3},  {128, 3},  {129, 4},  {256, 4},  {257, 5},
                 {512, 5}, {513, 6}, {1024, 6}, {1025, 7}, {2048, 7}, {2049, -1}};
    for (const Case& c : cases) EXPECT_EQ(VPoolAllocator::ClassIndex(c.size), c.cls) << c.size;
    for (const Case& c : cases) {
        void* block = pool.Alloc(c.size);
        ASSERT_NE(block, nullptr);
        // Looks at every class, so a block counted twice or in the wrong class fails. For 2049
        // bytes no count may move.
        for (int i = 0; i < VPoolAllocator::kClassCount; ++i)
            EXPECT_EQ(pool.ClassLiveCount(i), i == c.cls ? 1u : 0u) << "size " << c.size << " class " << i;
        pool.Free(block);
        for (int i = 0; i < VPoolAllocator::kClassCount; ++i) EXPECT_EQ(pool.ClassLiveCount(i), 0u);
    }
}

TEST_F(PoolFixture, FullClassSpillsToBackingAndFreesThere) {
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < VPoolAllocator::kBlocksPerClass; ++i) {
        blocks.push_back(pool.Alloc(16));
        ASSERT_NE(blocks.back(), nullptr);
    }
    EXPECT_EQ(pool.ClassLiveCount(0), 1024u);
    // The class is full, so this block comes from the heap and the count stays at 1024.
    void* spilled = pool.Alloc(16);
    ASSERT_NE(spilled, nullptr);
    EXPECT_EQ(pool.ClassLiveCount(0), 1024u);
    pool.Free(spilled);  // goes to the heap (ASan would flag a wrong owner)
    EXPECT_EQ(pool.ClassLiveCount(0), 1024u);
    for (void* b : blocks) pool.Free(b);
    EXPECT_EQ(pool.ClassLiveCount(0), 0u);
}

TEST_F(PoolFixture, DoubleAndInteriorFreesAreIgnored) {
    auto* a = static_cast<uint8_t*>(pool.Alloc(16));
    auto* b = static_cast<uint8_t*>(pool.Alloc(16));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.ClassLiveCount(0), 2u);
    // Points into the block and not at its start, so nothing is freed.
    pool.Free(a + 8);
    EXPECT_EQ(pool.ClassLiveCount(0), 2u);
    pool.Free(a);
    pool.Free(a);
    EXPECT_EQ(pool.ClassLiveCount(0), 1u);
    pool.Free(b);
    EXPECT_EQ(pool.ClassLiveCount(0), 0u);
}

TEST_F(PoolFixture, ReallocMovesBetweenClasses) {
    auto* a = static_cast<uint8_t*>(pool.Alloc(16));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 16; ++i) a[i] = uint8_t(i + 1);
    // 8 bytes still fit the 16-byte class, so the block stays where it is.
    EXPECT_EQ(pool.Realloc(a, 8), a);
    // 24 bytes need class 1: the contents move to a new block and the old one is released, as the
    // counts show.
    auto* b = static_cast<uint8_t*>(pool.Realloc(a, 24));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], i + 1);
    EXPECT_EQ(pool.ClassLiveCount(0), 0u);
    EXPECT_EQ(pool.ClassLiveCount(1), 1u);
    // The refusal leaves b alive, and the next call still relies on it.
    EXPECT_EQ(pool.Realloc(b + 8, 40), nullptr);             // not a live block address
    auto* c = static_cast<uint8_t*>(pool.Realloc(b, 5000));  // out to the heap
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(c[i], i + 1);
    EXPECT_EQ(pool.ClassLiveCount(1), 0u);
    EXPECT_EQ(pool.Realloc(c, 0), nullptr);
    // 32 bytes belong to class 1, where b has just been released, so the block may hold old data
    // and has to be cleared.
    auto* z = static_cast<uint8_t*>(pool.Calloc(4, 8));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
    pool.Free(z);
}

TEST_F(PoolFixture, SetBackingRebuildsClasses) {
    // 100 bytes fall into class 3, which covers 65 to 128.
    void* a = pool.Alloc(100);
    ASSERT_TRUE(pool.ClassBuilt(3));
    // Released before the backing changes, so no block is live when the classes are dropped.
    pool.Free(a);
    VHeapAllocator other;
    ASSERT_TRUE(other.Create(0, 0, 0));
    ASSERT_TRUE(pool.SetBacking(&other));
    // Changing the heap drops all classes; each is built again by its first allocation.
    for (int i = 0; i < VPoolAllocator::kClassCount; ++i) EXPECT_FALSE(pool.ClassBuilt(i));
    void* b = pool.Alloc(100);
    EXPECT_TRUE(pool.ClassBuilt(3));
    pool.Free(b);
    EXPECT_FALSE(pool.SetBacking(nullptr));
    // Give the classes back to the fixture's heap before `other` goes out of scope.
    ASSERT_TRUE(pool.SetBacking(&heap));
}

TEST(FixedBlockPool, InitRoundsAndTagsEveryBlockFree) {
    VHeapAllocator heap;
    ASSERT_TRUE(heap.Create(0, 0, 0));
    VFixedBlockPool pool;
    // Eight blocks of one byte: the size is rounded up to 16, and with 32 bytes in front of each
    // block the step is 48, so the arena takes 8 * 48 = 384 bytes.
    ASSERT_TRUE(pool.Init(&heap, 8, 1));
    EXPECT_EQ(pool.BlockSize(), 16u);
    EXPECT_EQ(pool.ArenaSize(), 8u * 48u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.Arena()) % 16, 0u);
    const auto* arena = static_cast<const uint8_t*>(pool.Arena());
    for (int i = 0; i < 8; ++i) {
        const auto* h = reinterpret_cast<const VFixedBlockPool::BlockHeader*>(arena + i * 48);
        EXPECT_EQ(h->tag, VFixedBlockPool::kTagFree);
    }
    // The last block in address order is handed out first.
    void* first = pool.Alloc(16);
    EXPECT_EQ(first, arena + 7 * 48 + 32);
    EXPECT_TRUE(pool.IsLiveBlock(first));
    EXPECT_FALSE(pool.IsLiveBlock(arena + 6 * 48 + 32));
    void* big = pool.Alloc(17);  // larger than a block: from the backing heap
    EXPECT_FALSE(pool.Owns(big));
    pool.Free(big);
    pool.Free(first);
    EXPECT_EQ(pool.LiveCount(), 0u);
}

TEST(FixedBlockPool, InitRefusals) {
    VHeapAllocator heap;
    ASSERT_TRUE(heap.Create(0, 0, 0));
    VFixedBlockPool pool;
    EXPECT_FALSE(pool.Init(nullptr, 4, 16));
    EXPECT_FALSE(pool.Init(&heap, 0, 16));
    EXPECT_FALSE(pool.Init(&heap, 4, 0));
    // Rounding this size up to a multiple of 16 gives 2^32, which does not fit 32 bits.
    EXPECT_FALSE(pool.Init(&heap, 4, 0xfffffff1u));
    EXPECT_FALSE(pool.Init(&heap, 0x10000, 0x10000));  // arena size does not fit 32 bits
    EXPECT_EQ(pool.Arena(), nullptr);
    VFixedBlockPool noBacking;
    EXPECT_EQ(noBacking.Alloc(8), nullptr);
}

}  // namespace
