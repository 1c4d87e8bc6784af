// Per-call decoding state shared by the sequential and the progressive JPEG decoders.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "File/Image/VJpegEntropy.h"
#include "File/Image/VJpegFile.h"
#include "File/Image/VJpegTransform.h"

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
    // Samples per block side of a component sampled as the frame's largest factors: 8, or 4, 2, 1
    // for a decode reduced 2, 4 or 8 times (VJpegSetReduction).
    int32_t blockSize = 8;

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
// Sets the block sizes of a decode reduced 2, 4 or 8 times (1: not reduced). A component sampled
// k times more coarsely than the largest factors (in both directions) keeps k times larger blocks,
// up to 8, so that its samples stay as fine as the output's where the file has them: chroma is not
// coarsened further than the file stores it.
void VJpegSetReduction(VJpegDecodeState& st, int32_t reduction);
// Allocates every component's plane of (mcux x H x B) by (mcuy x V x B) samples (B = the component's
// blockSize), filled with 128; with oneMcuRow, planes of one row of MCUs (V x B samples high) that a decoder
// reuses row by row.
[[nodiscard]] bool VJpegAllocPlanes(VJpegDecodeState& st, bool oneMcuRow = false);
// The quantisation table of a component in natural order.
void VJpegNaturalQuant(const VJpegDecodeState& st, int32_t tq, int32_t out[64]);
// Converts the planes to RGBA8 into out (replication upsampling, colour transform chosen by the
// component count and any Adobe APP14 segment); with a grid, only its pixels.
[[nodiscard]] bool VJpegPlanesToRgba(const VJpegFile& file, const VJpegDecodeState& st, VByteBuffer& out,
                                     const VJpegOutputGrid* grid = nullptr);
// Whether a grid keeps its rules for the file's image (see VJpegOutputGrid) and its output stays
// within the decoder's pixel limit.
[[nodiscard]] bool VJpegGridFits(const VJpegFile& file, const VJpegOutputGrid& grid);

// The same conversion a band of rows at a time, so that a decoder can convert each row of MCUs
// while its samples are still in the cache and keep planes of one MCU row only.
class VJpegRgbaRows {
public:
    VJpegRgbaRows() = default;
    ~VJpegRgbaRows();
    VJpegRgbaRows(const VJpegRgbaRows&) = delete;
    VJpegRgbaRows& operator=(const VJpegRgbaRows&) = delete;

    // Allocates the RGBA image (width x height x 4 bytes, or the grid's size, or the reduced size
    // VJpegFile::ReducedSide gives when st.blockSize is below 8) and the column
    // tables; false without memory. A grid (checked by VJpegGridFits) must outlive the conversion.
    [[nodiscard]] bool Begin(const VJpegFile& file, const VJpegDecodeState& st,
                             const VJpegOutputGrid* grid = nullptr);
    // Converts image rows y0 to y1 - 1 (of the image as decoded, reduced or not; clipped to it; with
    // a grid, the output rows taken from them): the samples of component c for image row y are
    // read from row y * V * B / (Vmax * frame B) - first[c] of its plane.
    void Convert(const VJpegDecodeState& st, int32_t y0, int32_t y1, const int32_t first[4]);
    const VByteBuffer& Result() const { return result_; }

private:
    VByteBuffer result_;
    int32_t* cols_ = nullptr;        // per component, the plane column of each output column
    const int32_t* rows_ = nullptr;  // the grid's image row of each output row; null: every row
    VJpegColorTables ct_{};
    const uint8_t* rl_ = nullptr;
    bool untransformed_ = false;
    int32_t shiftCb_ = -1;
    int32_t shiftCr_ = -1;
    int32_t width_ = 0;        // output columns
    int32_t height_ = 0;       // output rows
    int32_t imageHeight_ = 0;  // rows of the image
};

// Writes one block's samples at out: the 8 x 8 inverse DCT, or its reduced form at the component's
// block size.
inline void VJpegBlockToPlane(const VJpegComponent& cc, const int16_t coef[64], const int32_t quant[64],
                              uint8_t* out, int32_t stride, const uint8_t* rangeLimitCentered) {
    if (cc.blockSize == 8) VJpegInverseDctTo(coef, quant, out, stride, rangeLimitCentered);
    else VJpegInverseDctReducedTo(coef, quant, out, stride, cc.blockSize);
}

// Which blocks of each component hold a sample that a grid's pixels read: the decoders skip the
// inverse DCT of the others. Without a grid every block is needed.
class VJpegNeededBlocks {
public:
    VJpegNeededBlocks() = default;
    ~VJpegNeededBlocks();
    VJpegNeededBlocks(const VJpegNeededBlocks&) = delete;
    VJpegNeededBlocks& operator=(const VJpegNeededBlocks&) = delete;

    // Marks the blocks of the (mcux x H) by (mcuy x V) block grid of every component; false without
    // memory. A null grid marks nothing and every block counts as needed.
    [[nodiscard]] bool Begin(const VJpegDecodeState& st, const VJpegOutputGrid* grid);
    bool Needed(int32_t c, int64_t blockX, int64_t blockY) const {
        return columns_[c] == nullptr || (columns_[c][blockX] && rows_[c][blockY]);
    }

private:
    uint8_t* columns_[4] = {};  // per component, 1 for a block column holding a sample read
    uint8_t* rows_[4] = {};     // per component, 1 for a block row holding a sample read
};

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
