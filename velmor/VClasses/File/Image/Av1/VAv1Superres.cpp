/*
 * Stretches one plane horizontally, computing each output row into a temporary buffer and copying
 * it back over its source. Positions are fixed-point with 14 fractional bits, of which the top 6
 * choose one of 64 filter phases. The samples' stride must have room for the upscaled width.
 */
#include "File/Image/Av1/VAv1Superres.h"

#include "Base/Memory/VMemory.h"
#include "File/Image/Av1/VAv1FilterTables.h"

#include <cstring>

namespace {

constexpr int kAv1SuperresScaleBits = 14;
constexpr int kAv1SuperresScaleMask = (1 << kAv1SuperresScaleBits) - 1;
constexpr int kAv1SuperresExtraBits = 8;
constexpr int kAv1SuperresFilterTaps = 8;
constexpr int kAv1SuperresFilterOffset = 3;
constexpr int kAv1FilterBits = 7;

}  // namespace

bool VAv1SuperresUpscale(const VAv1DecoderState& s, int plane, uint16_t* samples) {
    const int subX = plane ? s.seq.subsampling_x : 0;
    const int subY = plane ? s.seq.subsampling_y : 0;
    const int64_t downW = (int64_t(s.FrameWidth) + subX) >> subX;
    const int64_t upW = (int64_t(s.UpscaledWidth) + subX) >> subX;
    const int planeH = (s.FrameHeight + subY) >> subY;
    if (downW >= upW) return true;
    // Source step per output sample, rounded to nearest; half the error summed over the row is
    // taken off the start, spreading it to both ends. From 960 to 1920, stepX is 8192, half a
    // sample, and err is 0.
    const int64_t stepX = ((downW << kAv1SuperresScaleBits) + upW / 2) / upW;
    const int64_t err = upW * stepX - (downW << kAv1SuperresScaleBits);
    int64_t initialSubpelX = (-((upW - downW) << (kAv1SuperresScaleBits - 1)) + upW / 2) / upW +
                             (1 << (kAv1SuperresExtraBits - 1)) - err / 2;
    initialSubpelX &= kAv1SuperresScaleMask;
    const int64_t maxX = int64_t((s.MiCols >> subX) * 4) - 1;
    const int pixelMax = (1 << s.seq.BitDepth) - 1;
    auto* row = static_cast<uint16_t*>(VMalloc(uint64_t(upW) * sizeof(uint16_t)));
    if (!row) return false;
    const int64_t stride = s.PlaneStride[plane];
    for (int y = 0; y < planeH; ++y) {
        uint16_t* line = samples + y * stride;
        for (int64_t x = 0; x < upW; ++x) {
            // The mask made the negative start positive by adding one whole sample, taken off
            // again here. From 960 to 1920 the masked start is 12417, so x = 0 gives srcX -3967:
            // pixel -1, phase 48, or a quarter sample left of pixel 0.
            const int64_t srcX = -(int64_t(1) << kAv1SuperresScaleBits) + initialSubpelX + x * stepX;
            const int64_t srcXPx = srcX >> kAv1SuperresScaleBits;
            const int srcXSubpel = int((srcX & kAv1SuperresScaleMask) >> kAv1SuperresExtraBits);
            int sum = 0;
            for (int k = 0; k < kAv1SuperresFilterTaps; ++k) {
                int64_t sampleX = srcXPx + (k - kAv1SuperresFilterOffset);
                // Taps beyond either end repeat the end sample.
                if (sampleX < 0) sampleX = 0;
                if (sampleX > maxX) sampleX = maxX;
                sum += line[sampleX] * vav1::Upscale_Filter[srcXSubpel][k];
            }
            // Rounds to nearest; negative taps can push the sum outside the sample range, hence
            // the clamp.
            int v = (sum + (1 << (kAv1FilterBits - 1))) >> kAv1FilterBits;
            row[x] = uint16_t(v < 0 ? 0 : (v > pixelMax ? pixelMax : v));
        }
        std::memcpy(line, row, size_t(upW) * sizeof(uint16_t));
    }
    VFree(row);
    return true;
}
