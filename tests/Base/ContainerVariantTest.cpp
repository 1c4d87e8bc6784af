#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VVariantList.h"
#include "Base/Container/VVariantMap.h"
#include "Base/String/VString.h"
#include "Base/String/VWString.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vtest::VScopedAllocFailure;

int32_t CountOf(const VString& s) { return s.Header()->count; }
int32_t CountOf(const VByteBuffer& b) { return b.GetHeader()->count; }

TEST(VariantMap, BucketCountsForSizes) {
    const struct {
        int32_t n;
        uint32_t buckets;
    } rows[] = {{0, 5},   {2, 5},   {5, 5},     {6, 7},     {7, 11},    {10, 11},    {11, 13},
                {12, 13}, {13, 17}, {241, 251}, {249, 251}, {250, 250}, {1000, 1000}};
    for (const auto& row : rows) {
        VVariantMap map(row.n);
        EXPECT_EQ(map.BucketCount(), row.buckets) << row.n;
    }
    VVariantMap defaults;
    EXPECT_EQ(defaults.BucketCount(), 16u);
    VVariantMap refused(VVariantMap::kMaxEntries + 1);
    EXPECT_EQ(refused.BucketCount(), 0u);
    EXPECT_FALSE(refused.SetUInt32(1, 1));  // no buckets: nothing stored
    EXPECT_EQ(refused.Count(), 0);
}

TEST(VariantMap, ValueTypesAndKeyOrder) {
    VString text = VString::Format("header %d", 7);
    VByteBuffer bytes = VByteBuffer::FromBytes("\x01\x02\x03", 3);
    {
        VVariantMap map(4);
        ASSERT_TRUE(map.SetUInt32(3, 0xDEADBEEF));
        ASSERT_TRUE(map.SetString(1, text));
        ASSERT_TRUE(map.SetBytes(2, bytes));
        ASSERT_TRUE(map.SetBool(4, 0x1FF));  // the low byte survives
        ASSERT_TRUE(map.SetUInt16(5, 0xFFFF));
        ASSERT_TRUE(map.SetInt32(6, -5));
        ASSERT_TRUE(map.SetCString(7, "c text"));
        ASSERT_TRUE(map.SetCString(8, nullptr));
        ASSERT_TRUE(map.SetString(9, VString()));
        ASSERT_TRUE(map.SetBytes(10, VByteBuffer()));
        EXPECT_EQ(CountOf(text), 2);  // the map holds one reference
        EXPECT_EQ(CountOf(bytes), 2);

        const struct {
            uint32_t key;
            int32_t type;
        } types[] = {{3, kVVariantUInt32}, {1, kVVariantString}, {2, kVVariantBytes},  {4, kVVariantByte},
                     {5, kVVariantUInt16}, {6, kVVariantInt32},  {7, kVVariantString}, {8, kVVariantString},
                     {9, kVVariantString}, {10, kVVariantBytes}};
        ASSERT_EQ(map.Count(), 10);
        for (int32_t i = 0; i < 10; ++i) {
            EXPECT_EQ(map.KeyAt(i), types[i].key);
            EXPECT_EQ(map.Get(types[i].key).type, types[i].type) << types[i].key;
        }
        EXPECT_EQ(map.Get(3).payload, 0xDEADBEEFu);
        EXPECT_EQ(map.Get(4).payload, 0xFFu);
        EXPECT_EQ(map.Get(5).payload, 0xFFFFu);
        EXPECT_EQ(int32_t(uint32_t(map.Get(6).payload)), -5);
        EXPECT_EQ(map.Get(8).payload, 0u);  // empty values are null payloads
        EXPECT_EQ(map.Get(9).payload, 0u);
        EXPECT_EQ(map.Get(10).payload, 0u);
        EXPECT_EQ(map.Get(99).type, kVVariantNone);
        EXPECT_TRUE(map.GetString(1) == "header 7");
        EXPECT_EQ(map.GetString(1).Data(), text.Data());  // shared, not copied
        EXPECT_TRUE(map.GetString(7) == "c text");
        EXPECT_TRUE(map.GetString(3).IsEmpty());  // another type
        EXPECT_TRUE(map.GetString(8).IsEmpty());
        EXPECT_TRUE(map.GetBytes(2) == bytes);
        EXPECT_TRUE(map.GetBytes(1).IsEmpty());
        EXPECT_EQ(CountOf(text), 2);
    }
    EXPECT_EQ(CountOf(text), 1);  // the map's references went with it
    EXPECT_EQ(CountOf(bytes), 1);
}

TEST(VariantMap, SettingAKeyAgainKeepsItsPlaceAndDropsTheOldValue) {
    VString first = VString::Format("first %d", 1);
    VString second = VString::Format("second %d", 2);
    VVariantMap* map = new VVariantMap(8);
    ASSERT_NE(map, nullptr);
    VVariantMap::Retain(map);
    ASSERT_TRUE(map->SetUInt32(3, 30));
    ASSERT_TRUE(map->SetString(1, first));
    ASSERT_TRUE(map->SetUInt32(2, 20));
    EXPECT_EQ(CountOf(first), 2);
    ASSERT_TRUE(map->SetString(1, second));
    EXPECT_EQ(CountOf(first), 1);
    EXPECT_EQ(CountOf(second), 2);
    ASSERT_EQ(map->Count(), 3);
    EXPECT_EQ(map->KeyAt(0), 3u);
    EXPECT_EQ(map->KeyAt(1), 1u);
    EXPECT_EQ(map->KeyAt(2), 2u);
    EXPECT_TRUE(map->GetString(1) == "second 2");
    // Replacing a reference value by a plain one gives the reference back too.
    ASSERT_TRUE(map->SetUInt32(1, 10));
    EXPECT_EQ(CountOf(second), 1);
    ASSERT_TRUE(map->SetString(1, second));
    VVariantMap::Retain(map);
    VVariantMap::Release(map);
    EXPECT_EQ(map->RefCount(), 1);
    VVariantMap::Release(map);  // the last reference frees the map and its values
    EXPECT_EQ(CountOf(second), 1);
}

TEST(VariantMap, ReserveRefusesAMapWithValues) {
    VString text = VString::Format("kept %d", 1);
    VVariantMap map(4);
    ASSERT_TRUE(map.SetString(1, text));
    EXPECT_FALSE(map.Reserve(100));
    EXPECT_EQ(map.BucketCount(), 5u);
    EXPECT_TRUE(map.GetString(1) == "kept 1");
    VVariantMap empty(4);
    EXPECT_TRUE(empty.Reserve(300));
    EXPECT_EQ(empty.BucketCount(), 300u);
}

TEST(VariantMap, FailuresKeepTheMapConsistent) {
    VString text = VString::Format("value %d", 1);
    VVariantMap map(2);
    ASSERT_TRUE(map.SetUInt32(1, 1));
    {
        VScopedAllocFailure fail(0);  // no node for the new key
        EXPECT_FALSE(map.SetString(2, text));
    }
    EXPECT_EQ(CountOf(text), 1);
    EXPECT_EQ(map.Count(), 1);
    EXPECT_FALSE(map.Get(2).type);
    // The node is made but the key order cannot grow: the entry is taken out again.
    VVariantMap full(0);
    for (uint32_t k = 0; k < 8; ++k) ASSERT_TRUE(full.SetUInt32(k, k));  // key array at its 8
    {
        VScopedAllocFailure fail(1);
        EXPECT_FALSE(full.SetString(100, text));
    }
    EXPECT_EQ(CountOf(text), 1);
    EXPECT_EQ(full.Count(), 8);
    EXPECT_FALSE(full.Get(100).type);
    // A map without memory for its buckets refuses values.
    {
        VScopedAllocFailure fail(0);
        VVariantMap starved(10);
        EXPECT_EQ(starved.BucketCount(), 0u);
        EXPECT_FALSE(starved.SetString(1, text));
    }
    EXPECT_EQ(CountOf(text), 1);
}

TEST(VariantMap, NestedContainersAreReleasedWithTheirOwner) {
    VString text = VString::Format("nested %d", 1);
    VVariantMap* outer = new VVariantMap(4);
    VVariantMap* inner = new VVariantMap(4);
    ASSERT_TRUE(inner->SetString(1, text));
    VVariantMap::Retain(inner);
    VVariantList* list = VVariantList::Create(2);
    ASSERT_TRUE(VVariantList::AppendString(list, text));
    EXPECT_EQ(CountOf(text), 3);
    // Cells of types 14 and 15 hold one reference each.
    VVariant::Release(VVariant{kVVariantMapType, VVariant::FromPointer(inner)});
    VVariant::Release(VVariant{kVVariantList, VVariant::FromPointer(list)});
    EXPECT_EQ(CountOf(text), 1);
    VVariantMap::Release(outer);
}

TEST(Variant, ReleaseGivesBackEachKindOfReference) {
    VString text = VString::Format("t%d", 1);
    VWString wide = text.ToUtf16();
    VByteBuffer bytes = VByteBuffer::FromBytes("xyz", 3);
    ASSERT_FALSE(wide.IsSharedEmpty());
    text.RetainHeader();
    bytes.RetainHeader();
    __atomic_fetch_add(&wide.Header()->count, 1, __ATOMIC_RELAXED);  // the cell's reference
    const VVariant cells[] = {{kVVariantString, VVariant::FromPointer(text.Data())},
                              {kVVariantWString, VVariant::FromPointer(wide.Data())},
                              {kVVariantBytes, VVariant::FromPointer(bytes.Data())},
                              {kVVariantString, 0},
                              {kVVariantUInt32, 12345}};
    EXPECT_EQ(CountOf(text), 2);
    EXPECT_EQ(CountOf(bytes), 2);
    for (const VVariant& cell : cells) VVariant::Release(cell);
    EXPECT_EQ(CountOf(text), 1);
    EXPECT_EQ(CountOf(bytes), 1);
    EXPECT_EQ(wide.Header()->count, 1);
}

TEST(VariantList, StringsAndOtherCells) {
    EXPECT_EQ(VVariantList::Create(-1), nullptr);
    EXPECT_EQ(VVariantList::Create(VVariantList::kMaxCells + 1), nullptr);
    VVariantList* list = VVariantList::Create(0);
    ASSERT_NE(list, nullptr);
    VString a = VString::Format("F:%s", "name");
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(VVariantList::AppendString(list, i == 3 ? VString() : a));
    EXPECT_EQ(VVariantList::Count(list), 25);
    EXPECT_EQ(CountOf(a), 25);
    EXPECT_TRUE(VVariantList::GetString(list, 0) == "F:name");
    EXPECT_EQ(VVariantList::GetString(list, 24).Data(), a.Data());
    EXPECT_TRUE(VVariantList::GetString(list, 3).IsEmpty());
    EXPECT_TRUE(VVariantList::GetString(list, 25).IsEmpty());
    EXPECT_TRUE(VVariantList::GetString(list, -1).IsEmpty());
    EXPECT_TRUE(VVariantList::GetString(nullptr, 0).IsEmpty());
    EXPECT_EQ(VVariantList::At(list, 3).type, kVVariantString);
    EXPECT_EQ(VVariantList::At(list, 3).payload, 0u);
    EXPECT_FALSE(VVariantList::AppendString(nullptr, a));
    EXPECT_EQ(CountOf(a), 25);
    VVariantList::Retain(list);
    VVariantList::Release(list);
    EXPECT_EQ(CountOf(a), 25);
    VVariantList::Release(list);
    EXPECT_EQ(CountOf(a), 1);
}

TEST(VariantList, FailedAppendReleasesTheCell) {
    VVariantList* list = VVariantList::Create(1);
    ASSERT_NE(list, nullptr);
    VString a = VString::Format("x%d", 1);
    ASSERT_TRUE(VVariantList::AppendString(list, a));
    {
        VScopedAllocFailure fail(0);
        EXPECT_FALSE(VVariantList::AppendString(list, a));
    }
    EXPECT_EQ(CountOf(a), 2);
    EXPECT_EQ(VVariantList::Count(list), 1);
    VVariantList::Release(list);
    {
        VScopedAllocFailure fail(0);
        EXPECT_EQ(VVariantList::Create(4), nullptr);
    }
    {
        VScopedAllocFailure fail(1);  // the list but not its cells
        EXPECT_EQ(VVariantList::Create(4), nullptr);
    }
}

}  // namespace
