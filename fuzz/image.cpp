// Fuzzes the whole image front end: sniffing, the extension fallback and every codec it reaches,
// plus each codec kind forced on the same bytes. Whatever succeeds must satisfy the output
// limits; the WebP and AVIF container readers and the RIFF walk run on the same bytes.
#include "File/Image/Av1/VAv1PixelLimit.h"
#include "File/Image/VAvifFile.h"
#include "File/Image/VImageDecoder.h"
#include "File/Image/VRiff.h"
#include "File/Image/VWebpFile.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok, const VByteBuffer& pixels, int32_t width, int32_t height) {
    if (ok && !VImageDecoder::IsValidOutput(pixels, width, height)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A few bytes can declare a huge picture that is legal to decode (a flat AVIF frame, a lossless
    // WebP of one-symbol codes); the lowered limits keep every run within the fuzzer's memory.
    static const bool limited =
        (VAv1SetPixelLimitForTesting(int64_t(1) << 22), VAvifSetPixelLimitForTesting(int64_t(1) << 22),
         VImageDecoder::SetPixelLimitForTesting(int64_t(1) << 22), true);
    (void)limited;
    if (size > (1u << 20)) return 0;
    const int32_t n = int32_t(size);
    // The last byte picks the extension, so that formats found only by extension are reached too.
    static const char* const kExtensions[] = {"",     ".tga",  ".ico", ".cur", ".psd",
                                              ".svg", ".avif", ".NEF", ".png"};
    const char* ext =
        size ? kExtensions[data[size - 1] % (sizeof(kExtensions) / sizeof(kExtensions[0]))] : "";

    int32_t width = 0, height = 0;
    VByteBuffer pixels;
    bool progressive = false;
    const bool ok =
        VImageDecoder::DecodeWithInfo(data, n, VString(ext), &width, &height, &pixels, &progressive);
    Check(ok, pixels, width, height);

    const VImageFormat sniffed = VImageDecoder::SniffFormat(data, n);
    for (int32_t kind = 0; kind <= 11; ++kind) {
        if (kind == sniffed) continue;  // already decoded above
        VByteBuffer p;
        int32_t w = 0, h = 0;
        const bool decoded = VImageDecoder::DecodeFormat(VImageFormat(kind), data, n, &w, &h, &p, nullptr);
        Check(decoded, p, w, h);
    }

    VWebpFile webp;
    if (webp.Parse(data, n) && (webp.CanvasWidth() <= 0 || webp.CanvasHeight() <= 0)) std::abort();
    VAvifFile avif;
    if (avif.Parse(data, n) &&
        (int64_t(avif.Width()) * avif.Height() > (int64_t(1) << 28) || avif.Width() <= 0))
        std::abort();
    VRiffChunk chunk;
    if (VRiffFindChunk(data, n, "ICCP", &chunk) &&
        (chunk.payloadOffset < 0 || int64_t(chunk.payloadOffset) + chunk.payloadSize > n ||
         chunk.nextOffset > n))
        std::abort();
    return 0;
}
