// Per-call decoding state shared by the sequential and the progressive JPEG decoders.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "File/Image/VJpegEntropy.h"
#include "File/Image/VJpegFile.h"

#include <cstdint>

struct VJpegDecodeState {
    int32_t quant[4][64] = {};  // zigzag order, as in the file
    uint8_t quantDefined[4] = {};
    VJpegHuffmanTable* huff[8] = {};  // DC 0..3, then AC 0..3
    int32_t restartInterval = 0;
    VJpegComponent comp[4];
    int32_t componentCount = 0;
    int32_t hmax = 1;
    int32_t vmax = 1;
    int32_t mcux = 0;
    int32_t mcuy = 0;

    VJpegDecodeState() = default;
    ~VJpegDecodeState();
    VJpegDecodeState(const VJpegDecodeState&) = delete;
    VJpegDecodeState& operator=(const VJpegDecodeState&) = delete;

    const VJpegHuffmanTable* Dc(int32_t n) const {
        return n >= 0 && n < 4 && huff[n] && huff[n]->valid ? huff[n] : nullptr;
    }
    const VJpegHuffmanTable* Ac(int32_t n) const {
        return n >= 0 && n < 4 && huff[4 + n] && huff[4 + n]->valid ? huff[4 + n] : nullptr;
    }
};

// Checks the frame segment and fills the components, factors and MCU counts.
[[nodiscard]] bool VJpegLoadFrame(const VJpegFile& file, VJpegDecodeState& st);
[[nodiscard]] bool VJpegLoadDqt(VJpegDecodeState& st, const VByteBuffer& payload);
[[nodiscard]] bool VJpegLoadDht(VJpegDecodeState& st, const VByteBuffer& payload);
// Allocates every component's plane of (mcux x H x 8) by (mcuy x V x 8) samples, filled with 128.
[[nodiscard]] bool VJpegAllocPlanes(VJpegDecodeState& st);
// The quantisation table of a component in natural order.
void VJpegNaturalQuant(const VJpegDecodeState& st, int32_t tq, int32_t out[64]);
// Converts the planes to RGBA8 into out (replication upsampling, colour transform chosen by the
// component count and any Adobe APP14 segment).
[[nodiscard]] bool VJpegPlanesToRgba(const VJpegFile& file, const VJpegDecodeState& st, VByteBuffer& out);

// Progressive block decoders (T.81 G.1.2); a decoding failure simply ends the block.
// The first DC scan: predictor + difference, stored shifted left by Al.
void VJpegDecodeDcFirst(VJpegBitStream& s, const VJpegHuffmanTable* dc, int16_t* block, int32_t al,
                        int32_t& predictor);
// The first scan of the band Ss..Se (block in zigzag order).
void VJpegDecodeAcFirst(VJpegBitStream& s, const VJpegHuffmanTable* ac, int16_t* block, int32_t ss,
                        int32_t se, int32_t al, int32_t& eobrun);
// A refinement scan of the band Ss..Se.
void VJpegDecodeAcRefine(VJpegBitStream& s, const VJpegHuffmanTable* ac, int16_t* block, int32_t ss,
                         int32_t se, int32_t al, int32_t& eobrun);
