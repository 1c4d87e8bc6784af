// Tiny files that declare huge images must be refused without first allocating and filling the
// image (found by fuzzing the front end: about 1.2 GB and tens of seconds for a 102-byte BMP).
#include "File/Image/VImageDecoder.h"
#include "File/Image/VRiff.h"
#include "File/Image/VWebpFile.h"

#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

namespace {

// Refuses any single request above 64 MiB and counts them.
class BigRequestGuard final : public VAllocator {
public:
    explicit BigRequestGuard(VAllocator* inner) : inner_(inner) {}
    int bigRequests = 0;
    VAllocator* Destroy(uint32_t) override { return this; }
    void* Alloc(uint64_t n) override { return Big(n) ? nullptr : inner_->Alloc(n); }
    void* Calloc(int32_t c, uint64_t n) override {
        return Big(uint64_t(c) * n) ? nullptr : inner_->Calloc(c, n);
    }
    void* Realloc(void* b, uint64_t n) override { return Big(n) ? nullptr : inner_->Realloc(b, n); }
    void Free(void* b) override { inner_->Free(b); }

private:
    bool Big(uint64_t n) {
        if (n <= (uint64_t(64) << 20)) return false;
        ++bigRequests;
        return true;
    }
    VAllocator* inner_;
};

TEST(ImageBomb, HugeDeclaredSizesAreRefusedBeforeAllocating) {
    for (const char* name : {"bmp-huge-declared-size", "ico-huge-entry", "webp-lossless-many-groups"}) {
        vtest::Bytes file;
        ASSERT_TRUE(vtest::ReadFile(std::string(VELMOR_SOURCE_DIR) + "/fuzz/corpus/image/" + name, file))
            << name;
        const uint32_t slot = VGetThreadAllocator();
        BigRequestGuard guard(VRuntimeSlotAllocator(slot));
        VAllocator* previous = VRuntimeReplaceSlotAllocatorForTesting(slot, &guard);
        int32_t width = 0, height = 0;
        VByteBuffer pixels;
        bool progressive = false;
        const bool ok = VImageDecoder::DecodeWithInfo(file.data(), int32_t(file.size()), VString(), &width,
                                                      &height, &pixels, &progressive);
        VRuntimeReplaceSlotAllocatorForTesting(slot, previous);
        EXPECT_FALSE(ok) << name;
        EXPECT_EQ(guard.bigRequests, 0) << name;
    }
    // A lossless WebP stream of a few dozen bytes naming 65,536 prefix-code groups: the lossless
    // decoder itself refuses it before making the group array.
    vtest::Bytes file;
    ASSERT_TRUE(vtest::ReadFile(
        std::string(VELMOR_SOURCE_DIR) + "/fuzz/corpus/image/webp-lossless-many-groups", file));
    VRiffChunk chunk;
    ASSERT_TRUE(VRiffFindChunk(file.data(), int32_t(file.size()), "VP8L", &chunk));
    const uint32_t slot = VGetThreadAllocator();
    BigRequestGuard guard(VRuntimeSlotAllocator(slot));
    VAllocator* previous = VRuntimeReplaceSlotAllocatorForTesting(slot, &guard);
    VByteBuffer pixels;
    int32_t width = 0, height = 0;
    const bool ok = VWebpFile::DecodeVp8l(file.data() + chunk.payloadOffset, int32_t(chunk.payloadSize),
                                          pixels, width, height);
    VRuntimeReplaceSlotAllocatorForTesting(slot, previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(guard.bigRequests, 0);
}

}  // namespace
