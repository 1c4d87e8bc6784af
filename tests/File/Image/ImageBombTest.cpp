// Tiny files that declare huge images must be refused without first allocating and filling the
// image (found by fuzzing the front end: about 1.2 GB and tens of seconds for a 102-byte BMP).
#include "File/Image/VImageDecoder.h"
#include "File/Image/VRiff.h"
#include "File/Image/VWebpFile.h"

#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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

// A "RIFF"/"WEBP" file of the given chunks (each fourCC, then payload, padded to even length).
vtest::Bytes WebpRiff(const std::vector<std::pair<const char*, vtest::Bytes>>& chunks) {
    vtest::Bytes body = {'W', 'E', 'B', 'P'};
    for (const auto& [id, payload] : chunks) {
        body.insert(body.end(), id, id + 4);
        vtest::AppendLe32(body, uint32_t(payload.size()));
        body.insert(body.end(), payload.begin(), payload.end());
        if (payload.size() & 1) body.push_back(0);
    }
    vtest::Bytes file = {'R', 'I', 'F', 'F'};
    vtest::AppendLe32(file, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// A VP8 key frame header (RFC 6386 section 9.1) declaring width x height, a first partition of
// firstSize zero bytes and tokenBytes zero bytes of token partition after it.
vtest::Bytes Vp8KeyFrame(int width, int height, uint32_t firstSize, size_t tokenBytes) {
    const uint32_t tag = firstSize << 5 | 0x10;  // key frame, version 0, shown
    vtest::Bytes p = {
        uint8_t(tag),        uint8_t(tag >> 8), uint8_t(tag >> 16),  0x9d, 0x01, 0x2a, uint8_t(width),
        uint8_t(width >> 8), uint8_t(height),   uint8_t(height >> 8)};
    p.resize(p.size() + firstSize + tokenBytes, 0);
    return p;
}

// A legal lossless image of width x height pixels in a few bytes: five one-symbol prefix codes,
// so that every pixel costs no bits at all.
vtest::Bytes Vp8lNothing(int width, int height) {
    const uint32_t size = uint32_t(width - 1) | uint32_t(height - 1) << 14;
    vtest::Bytes p = {0x2f, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    // No transform, no colour cache, no meta codes (3 bits), then five simple codes "1 0 0 0".
    uint64_t bits = 0;
    int n = 3;
    for (int code = 0; code < 5; ++code, n += 4) bits |= uint64_t(1) << n;
    for (int i = 0; i < (n + 7) / 8; ++i) p.push_back(uint8_t(bits >> (8 * i)));
    return p;
}

// Runs the front end on file with large requests refused; returns whether it decoded and counts
// the requests above 64 MiB in big.
bool DecodeGuarded(const vtest::Bytes& file, int* big) {
    const uint32_t slot = VGetThreadAllocator();
    BigRequestGuard guard(VRuntimeSlotAllocator(slot));
    VAllocator* previous = VRuntimeReplaceSlotAllocatorForTesting(slot, &guard);
    int32_t width = 0, height = 0;
    VByteBuffer pixels;
    const bool ok =
        VImageDecoder::Decode(file.data(), int32_t(file.size()), VString(".webp"), &width, &height, &pixels);
    VRuntimeReplaceSlotAllocatorForTesting(slot, previous);
    *big = guard.bigRequests;
    return ok;
}

// A WebP whose data cannot fill the picture it declares is refused as libwebp refuses it ("not
// enough data"), and an animation frame larger than its canvas is refused before it is decoded.
TEST(ImageBomb, WebpWhoseDataCannotFillItIsRefused) {
    // 60 bytes declaring 16383 x 16383: nothing is left for the token partition.
    const vtest::Bytes sixty = WebpRiff({{"VP8 ", Vp8KeyFrame(16383, 16383, 30, 0)}});
    ASSERT_EQ(sixty.size(), 60u);
    int big = -1;
    EXPECT_FALSE(DecodeGuarded(sixty, &big));
    EXPECT_EQ(big, 0);
    int64_t w = 0, h = 0;
    ASSERT_TRUE(VImageDecoder::DeclaredSize(sixty.data(), int32_t(sixty.size()), VString(), &w, &h));
    EXPECT_EQ(w, 16383);
    EXPECT_EQ(h, 16383);

    // Partitions present but far too short for the macroblocks: the modes or tokens run out.
    for (const auto& [first, tokens] : {std::pair<uint32_t, size_t>{24, 4}, {200, 1}, {40, 300}}) {
        const vtest::Bytes frame = Vp8KeyFrame(512, 512, first, tokens);
        VByteBuffer pixels;
        int32_t fw = 0, fh = 0;
        EXPECT_FALSE(VWebpFile::DecodeVp8(frame.data(), int32_t(frame.size()), pixels, fw, fh))
            << first << " + " << tokens;
    }
    // A real lossy picture still decodes.
    const vtest::Bytes tiny = vtest::ImageFixture("tiny.webp");
    int32_t tw = 0, th = 0;
    VByteBuffer tinyPixels;
    EXPECT_TRUE(VImageDecoder::Decode(tiny.data(), int32_t(tiny.size()), VString(), &tw, &th, &tinyPixels));

    // An animation on a 64 x 64 canvas whose first frame is a legal 16384 x 16384 lossless image of
    // a few bytes: refused before the frame is decoded.
    vtest::Bytes vp8x = {0x02, 0, 0, 0, 63, 0, 0, 63, 0, 0};
    vtest::Bytes anim = {0, 0, 0, 0, 0, 0};
    const vtest::Bytes bitstream = Vp8lNothing(16384, 16384);
    vtest::Bytes anmf = {0, 0, 0, 0, 0, 0, 63, 0, 0, 63, 0, 0, 100, 0, 0, 0x02};
    for (const char* c = "VP8L"; *c; ++c) anmf.push_back(uint8_t(*c));
    vtest::AppendLe32(anmf, uint32_t(bitstream.size()));
    anmf.insert(anmf.end(), bitstream.begin(), bitstream.end());
    if (bitstream.size() & 1) anmf.push_back(0);
    const vtest::Bytes animation = WebpRiff({{"VP8X", vp8x}, {"ANIM", anim}, {"ANMF", anmf}});
    EXPECT_FALSE(DecodeGuarded(animation, &big));
    EXPECT_EQ(big, 0);
}

// Every format the front end reads declares its size to the comic converter and the front end's
// own checks before decoding: headers declaring more than anything may hold are read as declared.
TEST(ImageBomb, DeclaredSizesOfEveryFormat) {
    vtest::Bytes tga(18, 0);
    tga[2] = 2;      // true colour
    tga[12] = 0x88;  // 5000 x 5000
    tga[13] = 0x13;
    tga[14] = 0x88;
    tga[15] = 0x13;
    tga[16] = 24;
    tga.resize(64, 0);
    vtest::Bytes psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
    vtest::AppendBe32(psd, 8000);  // height
    vtest::AppendBe32(psd, 7000);  // width
    psd.insert(psd.end(), {0, 8, 0, 3});
    psd.resize(64, 0);
    const vtest::Bytes lossless = WebpRiff({{"VP8L", Vp8lNothing(16384, 16384)}});
    vtest::Bytes extended = {0x02, 0, 0, 0, 0xff, 0xff, 0xff, 0x0f, 0x00, 0x00};  // 16777216 x 16
    const vtest::Bytes vp8x = WebpRiff({{"VP8X", extended}});
    const struct {
        const char* what;
        vtest::Bytes file;
        const char* extension;
        int64_t width, height;
        bool bomb;  // its bytes cannot fill it
    } cases[] = {
        {"TGA by its extension", tga, ".tga", 5000, 5000, true},
        {"PSD", psd, "", 7000, 8000, true},
        {"lossless WebP", lossless, "", 16384, 16384, false},
        {"extended WebP canvas", vp8x, "", 16777216, 16, false},
    };
    for (const auto& c : cases) {
        int64_t w = 0, h = 0;
        ASSERT_TRUE(
            VImageDecoder::DeclaredSize(c.file.data(), int32_t(c.file.size()), VString(c.extension), &w, &h))
            << c.what;
        EXPECT_EQ(w, c.width) << c.what;
        EXPECT_EQ(h, c.height) << c.what;
        if (!c.bomb) continue;
        // Its few bytes cannot fill it: refused without a large allocation.
        const uint32_t slot = VGetThreadAllocator();
        BigRequestGuard guard(VRuntimeSlotAllocator(slot));
        VAllocator* previous = VRuntimeReplaceSlotAllocatorForTesting(slot, &guard);
        int32_t dw = 0, dh = 0;
        VByteBuffer pixels;
        const bool ok = VImageDecoder::Decode(c.file.data(), int32_t(c.file.size()), VString(c.extension),
                                              &dw, &dh, &pixels);
        VRuntimeReplaceSlotAllocatorForTesting(slot, previous);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(guard.bigRequests, 0) << c.what;
    }
}
}  // namespace
