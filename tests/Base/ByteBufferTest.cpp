#include "Base/Buffer/VByteBuffer.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

VByteBuffer Make(const char* text) { return VByteBuffer::FromBytes(text, uint32_t(std::strlen(text))); }

TEST(ByteBuffer, EveryWayToSizeZeroIsTheSharedEmptyBuffer) {
    VByteBuffer a;
    EXPECT_TRUE(a.IsEmpty());
    VByteBuffer b = Make("abc");
    ASSERT_TRUE(b.Allocate(0));
    EXPECT_TRUE(b.IsEmpty());
    VByteBuffer c = Make("abc");
    ASSERT_TRUE(c.Resize(0));
    EXPECT_TRUE(c.IsEmpty());
    VByteBuffer d = Make("abc");
    d.Truncate(0);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_TRUE(Make("abc").Slice(1, 1).IsEmpty());
    VByteBuffer e = Make("abc");
    e.Assign(a);
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_EQ(e.Data(), a.Data());  // one shared block
    VByteBuffer f;
    f.InitFromBytes("x", 0);
    EXPECT_TRUE(f.IsEmpty());
}

TEST(ByteBuffer, SliceRanges) {
    VByteBuffer b = Make("hello");
    EXPECT_TRUE(b.Slice(2, 1).IsEmpty());
    EXPECT_TRUE(b.Slice(0, 6).IsEmpty());
    VByteBuffer s = b.Slice(1, 4);
    ASSERT_EQ(s.Size(), 3u);
    EXPECT_EQ(std::memcmp(s.Data(), "ell", 3), 0);
    EXPECT_EQ(b.At(4), 'o');
    EXPECT_EQ(b.At(5), 0);
}

TEST(ByteBuffer, CopiesShareAndWritesDoNotLeak) {
    VByteBuffer a = Make("secret");
    VByteBuffer b = a;
    EXPECT_EQ(a.Data(), b.Data());
    EXPECT_EQ(a.GetHeader()->count, 2);
    b.Wipe();
    EXPECT_EQ(std::memcmp(a.Data(), "secret", 6), 0);
    EXPECT_EQ(b.Size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(b.At(i), 0);

    VByteBuffer c = a;
    c.SecureRelease();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(std::memcmp(a.Data(), "secret", 6), 0);

    VByteBuffer d = a;
    d.Truncate(3);
    EXPECT_EQ(d.Size(), 3u);
    EXPECT_EQ(a.Size(), 6u);
}

TEST(ByteBuffer, ResizeKeepsPrefix) {
    VByteBuffer a = Make("abcdef");
    VByteBuffer shared = a;
    ASSERT_TRUE(a.Resize(3));
    EXPECT_EQ(shared.Size(), 6u);
    ASSERT_TRUE(a.Resize(100000));
    EXPECT_EQ(std::memcmp(a.Data(), "abc", 3), 0);
    EXPECT_FALSE(a.Resize(0x7fffffffu));
    EXPECT_EQ(a.Size(), 100000u);
    // Growing one byte at a time stays exclusive and keeps every byte.
    VByteBuffer grow;
    for (uint32_t i = 0; i < 5000; ++i) {
        ASSERT_TRUE(grow.Resize(i + 1));
        grow.MutableData()[i] = uint8_t(i);
    }
    for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(grow.At(i), uint8_t(i));
}

TEST(ByteBuffer, RepeatedAppendsReallocateRarely) {
    // Appends by Resize must not copy the whole buffer every time: count the moves.
    VByteBuffer a, b;
    int moves = 0;
    for (uint32_t i = 1; i <= 200000; ++i) {
        const uint8_t* before = a.Data();
        ASSERT_TRUE(a.Resize(i));
        ASSERT_TRUE(b.Resize(i));  // a second buffer growing in turn, as writers do
        if (a.Data() != before) ++moves;
        a.MutableData()[i - 1] = uint8_t(i * 7);
        b.MutableData()[i - 1] = uint8_t(i);
    }
    EXPECT_LT(moves, 60);
    for (uint32_t i = 1; i <= 200000; i += 997) {
        ASSERT_EQ(a.At(i - 1), uint8_t(i * 7));
        ASSERT_EQ(b.At(i - 1), uint8_t(i));
    }
    // Shrinking far below the room gives the memory back but keeps the bytes.
    ASSERT_TRUE(a.Resize(10));
    EXPECT_EQ(a.Size(), 10u);
    EXPECT_EQ(a.At(9), uint8_t(10 * 7));
    // A shared block is never grown in place.
    VByteBuffer shared = a;
    ASSERT_TRUE(a.Resize(11));
    EXPECT_NE(a.Data(), shared.Data());
    EXPECT_EQ(shared.Size(), 10u);
}

TEST(ByteBuffer, PrepareWriteReusesExclusiveBlock) {
    VByteBuffer a;
    ASSERT_TRUE(a.Allocate(64));
    const uint8_t* before = a.Data();
    ASSERT_TRUE(a.PrepareWrite(32));
    EXPECT_EQ(a.Data(), before);
    VByteBuffer b = a;
    ASSERT_TRUE(a.PrepareWrite(32));
    EXPECT_NE(a.Data(), b.Data());
}

TEST(ByteBuffer, AllocationFailureLeavesBufferUsable) {
    VByteBuffer a = Make("keep");
    {
        vtest::VScopedAllocFailure failing(0);
        VByteBuffer b;
        b.InitFromBytes("abc", 3);
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_FALSE(a.Resize(10));
        EXPECT_FALSE(a.Allocate(10));
    }
    EXPECT_TRUE(a.IsEmpty());  // Allocate released the old block before failing
    VByteBuffer c = Make("keep");
    VByteBuffer shared = c;
    {
        vtest::VScopedAllocFailure failing(0);
        EXPECT_FALSE(c.Resize(100));
    }
    EXPECT_EQ(c.Size(), 4u);
}

}  // namespace
