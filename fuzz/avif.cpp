// Fuzzes the AVIF reader: the box walk (Parse) and the whole decode (DecodeRgba) with both pixel
// limits lowered, so that large declared sizes end at the checks instead of in memory
// exhaustion. With the reference library linked, a non-grid primary item that both decode must
// give the same planes, unless our decoder bounded an out-of-range value on the way; our planes
// are the ones DecodeRgba decoded, so each input costs one AV1 decode of ours.
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1OutOfRange.h"
#include "File/Image/Av1/VAv1PixelLimit.h"
#include "File/Image/VAvifFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if VELMOR_HAVE_LIBAVIF
#include <avif/avif.h>
#endif

namespace {

// Images (and each coded item of a grid) of at most 65,536 pixels, files of at most 64 KiB: the
// seeds are far smaller, and each run stays short.
constexpr int64_t kAvifFuzzPixels = int64_t(1) << 16;
constexpr size_t kAvifFuzzBytes = size_t(1) << 16;

#if VELMOR_HAVE_LIBAVIF
#if defined(__clang__)
#define AVIF_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define AVIF_FUZZ_UNTRACED
#endif

// One reference row as 16-bit samples. Outside the fuzzer's coverage: the loop's compare per
// sample would otherwise be traced, and that tracing cost more than the decodes it checks.
AVIF_FUZZ_UNTRACED void AvifWidenRow(const uint8_t* row, int depth, uint16_t* out, size_t n) {
    if (depth > 8) {
        std::memcpy(out, row, n * sizeof(uint16_t));
        return;
    }
    for (size_t x = 0; x < n; ++x) out[x] = row[x];
}

// The first AV1 decode of a DecodeRgba run is the primary item's (the alpha item and nothing
// else comes later); the harness keeps its picture so that the comparison below needs no second
// decode of the item.
struct AvifPrimaryDecode {
    int calls = 0;
    bool decoded = false;
    uint64_t outOfRange = 0;  // the out-of-range count when the first decode ended
    VAv1Picture picture;
};

void AvifObservePicture(void* context, bool decoded, const VAv1Picture& picture) {
    auto* primary = static_cast<AvifPrimaryDecode*>(context);
    if (primary->calls++ != 0) return;
    primary->decoded = decoded;
    primary->outOfRange = VAv1OutOfRangeCountForTesting();
    if (decoded) primary->picture = picture;
}

// Our primary item's picture against the reference's decoded planes; aborts on a difference.
// primary holds what DecodeRgba's first decode gave; outOfRangeBefore the count before that run.
void AvifCompareWithReference(const uint8_t* data, size_t size, AvifPrimaryDecode& primary,
                              uint64_t outOfRangeBefore) {
    auto state = std::make_unique<VAvifParseState>();
    if (!VAvifFile::ParseBoxes(data, int64_t(size), *state) || !state->hasPrimary) return;
    const VAvifItem* item = state->FindItem(state->primaryId);
    if (!item || std::memcmp(item->type, "av01", 4) != 0) return;
    if (primary.calls == 0) {
        // DecodeRgba stopped before the item's decode: decode it here, so that the comparison
        // still covers it.
        VByteBuffer owned;
        const uint8_t* coded = nullptr;
        int64_t codedLength = 0;
        if (!VAvifFile::ReadItemData(data, int64_t(size), *state, item, owned, coded, codedLength)) return;
        const VAvifProperty* config = state->ItemProperty(item, kAvifPropertyAv1C);
        if (!config) config = state->FirstProperty(kAvifPropertyAv1C);
        outOfRangeBefore = VAv1OutOfRangeCountForTesting();
        primary.decoded = VAv1Decode(coded, codedLength, &primary.picture, config ? config->payload : nullptr,
                                     config ? config->payloadLength : 0);
        primary.outOfRange = VAv1OutOfRangeCountForTesting();
    }
    if (!primary.decoded) return;
    const VAv1Picture& picture = primary.picture;
    // A stream that leaves the range a conforming one keeps to (a segment id past the last active
    // one, a saturated transform) is bounded here and handled otherwise by the reference.
    if (primary.outOfRange != outOfRangeBefore) return;

    avifDecoder* decoder = avifDecoderCreate();
    if (!decoder) return;
    decoder->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
    decoder->imageSizeLimit = uint32_t(kAvifFuzzPixels);
    decoder->ignoreExif = decoder->ignoreXMP = AVIF_TRUE;
    if (avifDecoderSetIOMemory(decoder, data, size) == AVIF_RESULT_OK &&
        avifDecoderParse(decoder) == AVIF_RESULT_OK && avifDecoderNextImage(decoder) == AVIF_RESULT_OK) {
        const avifImage* ref = decoder->image;
        if (ref->width == picture.width && ref->height == picture.height && ref->depth == picture.BitDepth) {
            const int planes = picture.mono_chrome ? 1 : 3;
            // Row by row through one widened copy and memcmp, so that no compare per sample is traced.
            std::vector<uint16_t> want;
            for (int p = 0; p < planes; ++p) {
                if (!ref->yuvPlanes[p]) break;
                const uint16_t* ours = reinterpret_cast<const uint16_t*>(picture.planes[p].Data());
                want.resize(picture.PlaneWidth[p]);
                for (uint32_t y = 0; y < picture.PlaneHeight[p]; ++y) {
                    const uint8_t* row = ref->yuvPlanes[p] + size_t(y) * ref->yuvRowBytes[p];
                    AvifWidenRow(row, int(ref->depth), want.data(), want.size());
                    const uint16_t* got = ours + size_t(y) * picture.PlaneStride[p];
                    if (std::memcmp(got, want.data(), want.size() * sizeof(uint16_t)) == 0) continue;
                    uint32_t x = 0;
                    while (got[x] == want[x]) ++x;
                    std::fprintf(stderr, "plane %d (%u, %u): ours %u, reference %u\n", p, x, y,
                                 unsigned(got[x]), unsigned(want[x]));
                    std::abort();
                }
            }
        }
    }
    avifDecoderDestroy(decoder);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool limited =
        (VAv1SetPixelLimitForTesting(kAvifFuzzPixels), VAvifSetPixelLimitForTesting(kAvifFuzzPixels), true);
    (void)limited;
    if (size > kAvifFuzzBytes) return 0;
    VAvifFile avif;
    if (!avif.Parse(data, int32_t(size))) return 0;
#if VELMOR_HAVE_LIBAVIF
    AvifPrimaryDecode primary;
    const uint64_t outOfRangeBefore = VAv1OutOfRangeCountForTesting();
    VAv1SetPictureObserverForTesting(AvifObservePicture, &primary);
#endif
    VByteBuffer pixels;
    int32_t width = -1, height = -1;
    const bool decoded = avif.DecodeRgba(pixels, width, height);
#if VELMOR_HAVE_LIBAVIF
    VAv1SetPictureObserverForTesting(nullptr, nullptr);
#endif
    if (decoded) {
        if (width <= 0 || height <= 0 || int64_t(pixels.Size()) != int64_t(width) * height * 4) std::abort();
    } else if (width != 0 || height != 0) {
        std::abort();
    }
#if VELMOR_HAVE_LIBAVIF
    AvifCompareWithReference(data, size, primary, outOfRangeBefore);
#endif
    return 0;
}
