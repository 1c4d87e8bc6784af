// The shared byte-order helpers and the typed growable array of the framework internals.
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VGrowArray.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr uint8_t kBytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Constant evaluation takes the byte-wise path.
static_assert(VLoadLe16(kBytes) == 0x2301);
static_assert(VLoadBe16(kBytes) == 0x0123);
static_assert(VLoadLe32(kBytes) == 0x67452301u);
static_assert(VLoadBe32(kBytes) == 0x01234567u);
static_assert(VLoadLe64(kBytes) == 0xEFCDAB8967452301ull);
static_assert(VLoadBe64(kBytes) == 0x0123456789ABCDEFull);
static_assert(VLoad32(kBytes, true) == 0x01234567u && VLoad16(kBytes, false) == 0x2301);

TEST(ByteOrder, LoadsAndStoresAtAnyAlignment) {
    uint8_t buffer[24] = {};
    for (int offset = 0; offset < 8; ++offset) {
        uint8_t* p = buffer + offset;
        std::memcpy(p, kBytes, 8);
        EXPECT_EQ(VLoadLe16(p), 0x2301);
        EXPECT_EQ(VLoadBe16(p), 0x0123);
        EXPECT_EQ(VLoadLe32(p), 0x67452301u);
        EXPECT_EQ(VLoadBe32(p), 0x01234567u);
        EXPECT_EQ(VLoadLe64(p), 0xEFCDAB8967452301ull);
        EXPECT_EQ(VLoadBe64(p), 0x0123456789ABCDEFull);
        uint8_t out[8];
        VStoreBe64(p, 0x0123456789ABCDEFull);
        EXPECT_EQ(std::memcmp(p, kBytes, 8), 0);
        VStoreLe64(out, 0xEFCDAB8967452301ull);
        EXPECT_EQ(std::memcmp(out, kBytes, 8), 0);
        VStoreLe32(out, 0x67452301u);
        VStoreBe32(out + 4, 0x89ABCDEFu);
        EXPECT_EQ(std::memcmp(out, kBytes, 8), 0);
        VStoreLe16(out, 0x2301);
        VStoreBe16(out + 2, 0x4567);
        EXPECT_EQ(std::memcmp(out, kBytes, 4), 0);
        VStore16(out, 0x0123, true);
        VStore32(out + 4, 0xEFCDAB89u, false);
        EXPECT_EQ(std::memcmp(out, kBytes, 2), 0);
        EXPECT_EQ(std::memcmp(out + 4, kBytes + 4, 4), 0);
    }
}

TEST(GrowArray, GrowsByDoublingAndReportsFailure) {
    VGrowArray<uint32_t> a;
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(a.Push(i));
    EXPECT_EQ(a.Count(), 1000);
    EXPECT_EQ(a.Capacity(), 1024);
    for (int32_t i = 0; i < 1000; ++i) ASSERT_EQ(a[i], uint32_t(i));
    // Pushing an element of the array itself while it grows.
    VGrowArray<uint32_t> b;
    ASSERT_TRUE(b.Push(7));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(b.Push(b[b.Count() - 1]));
    EXPECT_EQ(b[20], 7u);
    ASSERT_TRUE(b.Resize(30));
    EXPECT_EQ(b[29], 0u);
    const uint32_t more[3] = {1, 2, 3};
    ASSERT_TRUE(b.Append(more, 3));
    EXPECT_EQ(b.Count(), 33);
    {
        // A failed growth leaves the array as it was.
        vtest::VScopedAllocFailure fail(0);
        const int32_t count = a.Count();
        while (a.Count() < a.Capacity()) ASSERT_TRUE(a.Push(1));
        EXPECT_FALSE(a.Push(2));
        EXPECT_EQ(a.Emplace(), nullptr);
        EXPECT_FALSE(a.Reserve(int64_t(a.Capacity()) + 1));
        EXPECT_GE(a.Count(), count);
        EXPECT_EQ(a.Count(), a.Capacity());
    }
    EXPECT_FALSE(a.Reserve(int64_t(VGrowArray<uint32_t>::kMaxCount) + 1));
    a.Free();
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Data(), nullptr);
}

// Records that own a buffer move into the grown block and are released once.
TEST(GrowArray, MovesRecordsThatOwnBuffers) {
    struct Record {
        int32_t id = 0;
        VByteBuffer data;
    };
    VGrowArray<Record> records;
    for (int32_t i = 0; i < 100; ++i) {
        Record* r = records.Emplace();
        ASSERT_NE(r, nullptr);
        r->id = i;
        ASSERT_TRUE(r->data.Allocate(uint32_t(i + 1)));
        std::memset(r->data.MutableData(), i, size_t(i + 1));
    }
    for (int32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(records[i].id, i);
        ASSERT_EQ(records[i].data.Size(), uint32_t(i + 1));
        EXPECT_EQ(records[i].data.Data()[i], uint8_t(i));
    }
    records.Truncate(10);
    EXPECT_EQ(records.Count(), 10);
    VGrowArray<Record> moved = std::move(records);
    EXPECT_EQ(moved.Count(), 10);
    EXPECT_EQ(records.Count(), 0);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
