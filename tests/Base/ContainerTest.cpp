#include "Base/Container/VArray.h"
#include "Base/Container/VFnv.h"
#include "Base/Container/VIntHashMap.h"
#include "Base/Container/VOwnedList.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

namespace {

using vtest::VScopedAllocFailure;

TEST(OwnedList, AppendsAtTailAndReleasesByKind) {
    static int destroyed = 0;
    struct Object : VOwnedObject {
        ~Object() override { ++destroyed; }
    };
    destroyed = 0;
    int32_t keep = 7;
    {
        VOwnedList list;
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_EQ(list.Tail(), nullptr);
        ASSERT_TRUE(list.Append(VMalloc(16), 1, kVOwnVFree));
        ASSERT_TRUE(list.Append(new Object, 2, kVOwnObject));
        ASSERT_TRUE(list.Append(VMalloc(32), 3, kVOwnVFreeRecord));
        ASSERT_TRUE(list.Append(&keep, 4, kVOwnNothing));
        ASSERT_TRUE(list.Append(&keep, 5, 99));
        ASSERT_TRUE(list.Append(nullptr, 6, kVOwnVFree));
        EXPECT_EQ(list.Count(), 6);
        EXPECT_EQ(list.Tail()->key, 6);
        int32_t expectedKey = 1;
        for (auto* n = list.Head(); n; n = n->next) EXPECT_EQ(n->key, expectedKey++);
        list.FreeAll();
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(destroyed, 1);
        ASSERT_TRUE(list.Append(new Object, 9, kVOwnObject));
    }  // the destructor empties the list too (LeakSanitizer checks the blocks)
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(keep, 7);
}

TEST(OwnedList, FailedAppendLeavesListAlone) {
    VOwnedList list;
    ASSERT_TRUE(list.Append(nullptr, 1, 0));
    {
        VScopedAllocFailure fail(0);
        EXPECT_FALSE(list.Append(nullptr, 2, 0));
    }
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Tail()->key, 1);
}

TEST(IntArray, InitPushAndGrowth) {
    VIntArray a;
    EXPECT_FALSE(a.Init(-1));
    EXPECT_FALSE(a.Init(VIntArray::kMaxCount + 1));
    ASSERT_TRUE(a.Init(0));
    EXPECT_EQ(a.Capacity(), 0u);
    const uint32_t capacities[] = {8, 8, 8, 8, 8, 8, 8, 8, 16, 16};
    for (int32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(a.Push(i * 3));
        EXPECT_EQ(a.Capacity(), capacities[i]) << i;
    }
    EXPECT_EQ(a.Count(), 10);
    EXPECT_EQ(a.At(9), 27);
    EXPECT_EQ(a.At(10), 0);
    EXPECT_EQ(a.At(-1), 0);
    EXPECT_FALSE(a.Init(4));  // already has storage
    {
        VScopedAllocFailure fail(0);
        for (int32_t i = 10; i < 16; ++i) ASSERT_TRUE(a.Push(i));  // within capacity
        EXPECT_FALSE(a.Push(99));
    }
    EXPECT_EQ(a.Count(), 16);
    EXPECT_EQ(a.At(15), 15);
    a.Free();
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Items(), nullptr);
    ASSERT_TRUE(a.Init(3));
    EXPECT_EQ(a.Capacity(), 3u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.Push(i));
    EXPECT_EQ(a.Capacity(), 8u);
}

TEST(Array, AppendGrowthAndSelfReference) {
    struct Item {
        uint32_t a, b, c;
    };
    VArray arr;
    EXPECT_FALSE(arr.Append(nullptr));
    Item x{1, 2, 3};
    EXPECT_FALSE(arr.Append(&x));  // no element size yet
    EXPECT_FALSE(arr.Init(0, 4));
    EXPECT_FALSE(arr.Init(0x10000, 0x10000));  // 2^32 bytes
    ASSERT_TRUE(arr.Init(sizeof(Item), 0));
    const uint32_t capacities[] = {5, 5, 5, 5, 5, 10, 10, 10, 10, 10, 20};
    for (uint32_t i = 0; i < 11; ++i) {
        Item item{i, i * 2, i * 3};
        ASSERT_TRUE(arr.Append(&item));
        EXPECT_EQ(arr.Capacity(), capacities[i]);
    }
    EXPECT_EQ(arr.At(-1), nullptr);
    EXPECT_EQ(arr.At(11), nullptr);
    // Fill to capacity, then append one of the array's own elements: it must be copied from
    // its new place after the storage moved.
    while (arr.Count() < int32_t(arr.Capacity())) ASSERT_TRUE(arr.Append(arr.At(0)));
    const uint32_t full = arr.Capacity();
    ASSERT_TRUE(arr.Append(arr.At(7)));
    EXPECT_EQ(arr.Capacity(), full * 2);
    const Item* last = static_cast<const Item*>(arr.At(arr.Count() - 1));
    EXPECT_EQ(last->a, 7u);
    EXPECT_EQ(last->b, 14u);
    EXPECT_EQ(last->c, 21u);
    arr.Clear();
    EXPECT_EQ(arr.Count(), 0);
    EXPECT_EQ(arr.Capacity(), full * 2);
    arr.FreeData();
    EXPECT_EQ(arr.Capacity(), 0u);
}

TEST(Array, FailedGrowthLeavesArrayUnchanged) {
    VArray arr;
    ASSERT_TRUE(arr.Init(4, 1));
    const uint32_t v = 0xABCD;
    ASSERT_TRUE(arr.Append(&v));
    {
        VScopedAllocFailure fail(0);
        EXPECT_FALSE(arr.Append(&v));
    }
    EXPECT_EQ(arr.Count(), 1);
    EXPECT_EQ(arr.Capacity(), 1u);
    EXPECT_EQ(*static_cast<uint32_t*>(arr.At(0)), 0xABCDu);
}

VVariant Cell(uint32_t v) { return VVariant{kVVariantUInt32, v}; }

TEST(IntHashMap, GrowthPoints) {
    VIntHashMap map;
    EXPECT_FALSE(map.Insert(1, Cell(1)));  // no buckets
    ASSERT_TRUE(map.Init(2));
    EXPECT_EQ(map.BucketCount(), 5u);
    for (uint32_t k = 0; k < 3; ++k) ASSERT_TRUE(map.Insert(k, Cell(k)));
    EXPECT_EQ(map.BucketCount(), 5u);  // 300 < 375
    ASSERT_TRUE(map.Insert(3, Cell(3)));
    EXPECT_EQ(map.BucketCount(), 10u);  // 400 >= 375
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(map.Get(k).payload, k);
    EXPECT_FALSE(map.Init(VIntHashMap::kMaxBuckets + 1));
    EXPECT_EQ(map.Count(), 4);  // kept
    map.Reinit(0);
    EXPECT_EQ(map.BucketCount(), 0u);
    EXPECT_FALSE(map.Contains(0));
    map.Reinit(7);
    EXPECT_EQ(map.BucketCount(), 7u);
    EXPECT_EQ(map.Count(), 0);
}

TEST(IntHashMap, CollisionsRemoveAndReplaceAgainstStdMap) {
    VIntHashMap map;
    ASSERT_TRUE(map.Init(13));
    std::map<uint32_t, uint32_t> model;
    std::mt19937 rng(126);
    // Keys that collide in every bucket count the map will pass through (multiples of a large
    // power of two), mixed with random keys.
    for (int step = 0; step < 20000; ++step) {
        const uint32_t key = (rng() & 1) ? (rng() % 64) * 0x100000u : rng() % 512;
        const uint32_t op = rng() % 4;
        if (op == 0) {
            EXPECT_EQ(map.Remove(key), model.erase(key) == 1);
        } else if (op == 1) {
            const VVariant old = map.Replace(key, Cell(step));
            auto it = model.find(key);
            if (it == model.end()) {
                EXPECT_EQ(old.type, kVVariantNone);
            } else {
                EXPECT_EQ(old.payload, it->second);
            }
            model[key] = step;
        } else {
            const bool inserted = map.Insert(key, Cell(step));
            EXPECT_EQ(inserted, model.count(key) == 0);
            if (inserted) model[key] = step;
        }
        ASSERT_EQ(map.Count(), int32_t(model.size()));
    }
    for (const auto& [key, value] : model) {
        ASSERT_TRUE(map.Contains(key));
        EXPECT_EQ(map.Get(key).payload, value);
    }
    const VVariant missing = map.Get(0xFFFFFFFFu);
    EXPECT_EQ(missing.type, kVVariantNone);
    EXPECT_EQ(missing.payload, 0u);
    const uint32_t buckets = map.BucketCount();
    map.Clear();
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.BucketCount(), buckets);
    EXPECT_FALSE(map.Contains(model.begin()->first));
}

TEST(IntHashMap, GrowthWithoutMemoryKeepsTheMap) {
    VIntHashMap map;
    ASSERT_TRUE(map.Init(5));
    for (uint32_t k = 0; k < 3; ++k) ASSERT_TRUE(map.Insert(k, Cell(k)));
    {
        // The node is allocated, the larger bucket array is not.
        VScopedAllocFailure fail(1);
        ASSERT_TRUE(map.Insert(3, Cell(3)));
    }
    EXPECT_EQ(map.BucketCount(), 5u);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(map.Get(k).payload, k);
}

TEST(Fnv, KnownValues) {
    EXPECT_EQ(VFnv1a32("abc", 3), 0x1A47E90Bu);
    EXPECT_EQ(VFnv1a32("", 0), 0x811C9DC5u);
    EXPECT_EQ(VFnv1a32(nullptr, 0), 0x811C9DC5u);
    EXPECT_EQ(VFnv1a32(nullptr, 3), 0u);
    EXPECT_EQ(VFnv1a32("abc", -1), 0u);
    EXPECT_EQ(VFnv1a32("a", 1), 0xE40C292Cu);  // published FNV-1a test value
    EXPECT_EQ(VFnv1a32("foobar", 6), 0xBF9CF968u);
}

}  // namespace
