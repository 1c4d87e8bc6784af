// Tiny files that declare huge images must be refused without first allocating and filling the
// image (found by fuzzing the front end: about 1.2 GB and tens of seconds for a 102-byte BMP).
#include "File/Image/VImageDecoder.h"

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
    for (const char* name : {"bmp-huge-declared-size", "ico-huge-entry"}) {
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
}

}  // namespace
