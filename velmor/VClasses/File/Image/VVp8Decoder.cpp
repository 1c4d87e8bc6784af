/*
 * Decodes one VP8 key frame into Y, U and V planes sized in whole macroblocks. Decode parses the
 * frame header, allocates the planes and context arrays, then rebuilds macroblocks left to right
 * and top to bottom. Two bit streams advance together: header_ goes on from the frame header into
 * the macroblock modes, while the coefficient tokens come from the partition assigned to the row.
 * Prediction reads pixels already rebuilt in the same planes, so the loop filter is a separate
 * step, run by Filter once the frame is complete.
 */
#include "File/Image/VVp8Decoder.h"

#include "File/Image/VVp8Predict.h"
#include "File/Image/VVp8Tables.h"
#include "File/Image/VVp8Transform.h"

#include <cstring>

namespace {

constexpr int kFrameHeaderSize = 10;  // frame tag (3), start code (3), width and height (2 + 2)

// Subblock mode implied by a 16x16 luma mode, for the subblock-mode context of later macroblocks.
constexpr uint8_t kImpliedSubblockMode[4] = {kVp8BDc, kVp8BVe, kVp8BHe, kVp8BTm};

// Bits of the non-zero context byte: four luma columns (rows), two U, two V.
constexpr int kUShift = 4;
constexpr int kVShift = 6;

// Segment and delta sums can leave the quantiser tables' range: 120 + 15 = 135 reads entry 127.
int ClampIndex(int q) { return q < 0 ? 0 : q > 127 ? 127 : q; }
uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Adds a 4x4 residual to a prediction (stride predStride) and writes the sum to dst. False when the
// residual's transform left the 16-bit range.
bool AddResidual(const uint8_t* pred, int predStride, const int16_t* coefficients, bool hasCoefficients,
                 uint8_t* dst, int stride) {
    // The coefficients are not read on this path, which skipped macroblocks rely on because their
    // coefficient array is never filled.
    if (!hasCoefficients) {
        for (int r = 0; r < 4; ++r) std::memcpy(dst + ptrdiff_t(r) * stride, pred + r * predStride, 4);
        return true;
    }
    int16_t residual[16];
    // A residual outside the 16-bit range does not stop the block: the clamped pixels are still
    // written and only the return value reports it.
    const bool fits = VVp8InverseDct(coefficients, residual);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            dst[ptrdiff_t(r) * stride + c] = Clamp255(pred[r * predStride + c] + residual[r * 4 + c]);
    return fits;
}

}  // namespace

bool VVp8Decoder::ParseHeader(const uint8_t* data, size_t length) {
    // Nothing of an earlier frame carries over: every field starts from its default.
    segmentation_ = updateMap_ = false;
    absolute_ = true;
    for (int& q : segmentQuant_) q = 0;
    for (uint8_t& p : segmentProbs_) p = 255;
    filter_ = VVp8FilterParams();
    skipEnabled_ = false;
    skipProb_ = 0;
    partitionCount_ = 1;
    width_ = height_ = mbw_ = mbh_ = 0;
    // Ten header bytes plus at least one byte of first partition. This also keeps the unsigned
    // length - kFrameHeaderSize below from wrapping.
    if (!data || length < 11) return false;
    const uint32_t tag = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16;
    if ((tag & 1) != 0) return false;  // inter frame
    // The tag is little-endian with the first partition's size from bit 5 up: bytes 50 01 00 (hex)
    // give 0x150, a key frame whose first partition has 0x150 >> 5 = 10 bytes.
    const size_t firstSize = tag >> 5;
    if (firstSize == 0 || firstSize > length - kFrameHeaderSize) return false;
    if (data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a) return false;
    // Only the low 14 bits are the dimension; the top two bits hold a scaling hint, which is
    // dropped.
    width_ = (data[6] | data[7] << 8) & 0x3fff;
    height_ = (data[8] | data[9] << 8) & 0x3fff;
    if (width_ == 0 || height_ == 0) return false;
    // Rounds up to whole macroblocks: a width of 17 gives 32 >> 4 = 2.
    mbw_ = (width_ + 15) >> 4;
    mbh_ = (height_ + 15) >> 4;

    VVp8BoolDecoder& d = header_;
    // From here each field must be read in stream order, even when its value is unused, or every
    // later bool decodes wrongly. DecodeMacroblock carries on from the position where this method
    // stops.
    d.Init(data + kFrameHeaderSize, firstSize);
    if (d.ReadBool(128)) return false;  // colour space 1 is reserved
    (void)d.ReadBool(128);              // clamping type: reconstruction always clamps

    segmentation_ = d.ReadBool(128);
    if (segmentation_) {
        updateMap_ = d.ReadBool(128);
        const bool updateData = d.ReadBool(128);
        if (updateData) {
            absolute_ = d.ReadBool(128);
            for (int& q : segmentQuant_) q = d.ReadOptionalSigned(7);
            for (int& level : filter_.segmentLevel) level = d.ReadOptionalSigned(6);
        }
        if (updateMap_)
            for (uint8_t& p : segmentProbs_) p = d.ReadBool(128) ? uint8_t(d.ReadLiteral(8)) : 255;
    }
    filter_.segmentation = segmentation_;
    filter_.absolute = absolute_;
    filter_.type = int(d.ReadBool(128));
    filter_.level = int(d.ReadLiteral(6));
    filter_.sharpness = int(d.ReadLiteral(3));
    filter_.adjustments = d.ReadBool(128);
    // The update flag is in the stream only when adjustments are on, so the short-circuit is part
    // of the syntax.
    if (filter_.adjustments && d.ReadBool(128)) {
        // Four reference-frame deltas and four mode deltas; a key frame uses the first of each.
        for (int i = 0; i < 4; ++i) {
            const int delta = d.ReadOptionalSigned(6);
            if (i == 0) filter_.intraDelta = delta;
        }
        for (int i = 0; i < 4; ++i) {
            const int delta = d.ReadOptionalSigned(6);
            if (i == 0) filter_.bPredDelta = delta;
        }
    }

    // Gives 1, 2, 4 or 8 partitions. Decode's row mask depends on this being a power of two.
    partitionCount_ = 1 << d.ReadLiteral(2);
    const int baseQ = int(d.ReadLiteral(7));
    int deltas[5];
    for (int& delta : deltas) delta = d.ReadOptionalSigned(4);
    // Must come after the segment fields, since the steps are built from segmentation_, absolute_
    // and segmentQuant_.
    ComputeDequant(baseQ, deltas);
    (void)d.ReadBool(128);  // refresh entropy probabilities: one frame only, nothing to keep

    // Starts from the defaults, then replaces just the probabilities whose update flag is set. The
    // flags have their own fixed probabilities, so both tables must be walked in the same index
    // order.
    std::memcpy(coefficientProbs_, kVp8DefaultCoefficientProbs, sizeof(coefficientProbs_));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 11; ++l)
                    if (d.ReadBool(kVp8CoefficientUpdateProbs[i][j][k][l]))
                        coefficientProbs_[i][j][k][l] = uint8_t(d.ReadLiteral(8));
    skipEnabled_ = d.ReadBool(128);
    skipProb_ = skipEnabled_ ? int(d.ReadLiteral(8)) : 0;

    // Token partitions: 3-byte sizes for all but the last, which takes the rest.
    const uint8_t* sizes = data + kFrameHeaderSize + firstSize;
    const size_t tableSize = size_t(partitionCount_ - 1) * 3;
    size_t remaining = length - kFrameHeaderSize - firstSize;
    // Checked before the subtraction because remaining is unsigned. Four partitions need a table
    // of 3 * 3 = 9 bytes.
    if (tableSize > remaining) return false;
    remaining -= tableSize;
    const uint8_t* part = sizes + tableSize;
    for (int p = 0; p < partitionCount_ - 1; ++p) {
        const size_t size =
            size_t(sizes[3 * p]) | size_t(sizes[3 * p + 1]) << 8 | size_t(sizes[3 * p + 2]) << 16;
        if (size > remaining) return false;
        partitions_[p].Init(part, size);
        // The decoder starts with a range of 255, and arithmetic coding keeps the value below the
        // range, so a first byte of 0xff is a state no regular encoder produces. It is recorded,
        // not refused.
        outsideEncoderRange_ |= size > 0 && part[0] == 0xff;
        part += size;
        remaining -= size;
    }
    // The last partition takes the rest of the frame, and a frame with nothing left for it, or
    // whose header ran past the first partition, is cut short (RFC 6386 section 9.5).
    if (remaining == 0 || d.Exhausted()) return false;
    partitions_[partitionCount_ - 1].Init(part, remaining);
    outsideEncoderRange_ |= part[0] == 0xff;
    return true;
}

// Builds the dequantisation steps for the four segments, so that a macroblock only has to pick its
// entry by segment number.
void VVp8Decoder::ComputeDequant(int baseQ, const int* deltas) {
    for (int s = 0; s < 4; ++s) {
        int q = baseQ;
        // With a base of 40 and a segment value of 10, absolute mode uses 10 and delta mode uses
        // 50.
        if (segmentation_) q = absolute_ ? segmentQuant_[s] : q + segmentQuant_[s];
        Dequant& dq = dequant_[s];
        dq.y1Dc = kVp8DcQuant[ClampIndex(q + deltas[0])];
        dq.y1Ac = kVp8AcQuant[ClampIndex(q)];
        dq.y2Dc = 2 * kVp8DcQuant[ClampIndex(q + deltas[1])];
        // Integer arithmetic, then a floor of 8: a table value of 4 gives 620 / 100 = 6, which is
        // raised to 8.
        dq.y2Ac = kVp8AcQuant[ClampIndex(q + deltas[2])] * 155 / 100;
        if (dq.y2Ac < 8) dq.y2Ac = 8;
        dq.uvDc = kVp8DcQuant[ClampIndex(q + deltas[3])];
        if (dq.uvDc > 132) dq.uvDc = 132;
        dq.uvAc = kVp8AcQuant[ClampIndex(q + deltas[4])];
    }
}

// Planes cover whole macroblocks, not the visible size: a 17x17 image takes 2x2 macroblocks, so
// 1024 luma bytes and 256 for each chroma plane. The 14-bit dimensions keep luma at 16384 * 16384
// at most, which fits 32 bits. A buffer that did not reach its requested size is reported as
// failure.
bool VVp8Decoder::Allocate() {
    const uint32_t ySize = uint32_t(mbw_) * 16 * uint32_t(mbh_) * 16;
    const uint32_t uvSize = ySize / 4;
    y_.InitSized(ySize, false);
    u_.InitSized(uvSize, false);
    v_.InitSized(uvSize, false);
    mbInfo_.InitZeroed(uint32_t(mbw_) * uint32_t(mbh_));
    // The above contexts start at zero because the first macroblock row reads them before any row
    // has written them.
    aboveNz_.InitZeroed(uint32_t(mbw_) * 2);
    aboveModes_.InitZeroed(uint32_t(mbw_) * 4);
    return y_.Size() == ySize && u_.Size() == uvSize && v_.Size() == uvSize &&
           mbInfo_.Size() == uint32_t(mbw_) * uint32_t(mbh_) && aboveNz_.Size() == uint32_t(mbw_) * 2 &&
           aboveModes_.Size() == uint32_t(mbw_) * 4;
}

bool VVp8Decoder::Decode(const uint8_t* data, size_t length) {
    // Both flags are reset before parsing: filtered_ would otherwise block Filter for the new
    // frame, and outsideEncoderRange_ only accumulates.
    filtered_ = false;
    outsideEncoderRange_ = false;
    if (!ParseHeader(data, length)) return false;
    if (!Allocate()) return false;
    for (int mbY = 0; mbY < mbh_; ++mbY) {
        // Left context restarts at each row's edge, while the above arrays carry over from the row
        // before.
        leftNz_ = 0;
        std::memset(leftModes_, kVp8BDc, sizeof(leftModes_));
        // Rows take partitions in turn: with four partitions, row 5 uses partition 5 & 3 = 1. The
        // reference matters, since each partition resumes where its previous row ended.
        VVp8BoolDecoder& tokens = partitions_[mbY & (partitionCount_ - 1)];
        for (int mbX = 0; mbX < mbw_; ++mbX) DecodeMacroblock(mbX, mbY, tokens);
        // A row whose modes or tokens ran past their partition was made of missing data: the
        // frame is truncated (or only declares its size), and is refused before the next row.
        if (header_.Exhausted() || tokens.Exhausted()) return false;
    }
    return true;
}

// Reads one macroblock's modes from header_ and its coefficients from tokens, then predicts, adds
// the residual and records what the loop filter needs. It also updates the above and left
// contexts, so macroblocks must be decoded in order.
void VVp8Decoder::DecodeMacroblock(int mbX, int mbY, VVp8BoolDecoder& tokens) {
    VVp8BoolDecoder& d = header_;
    // Without a transmitted map no segment number is in the stream, and the macroblock uses
    // segment 0.
    const int segment = segmentation_ && updateMap_ ? d.ReadTree(kVp8SegmentTree, segmentProbs_) : 0;
    const bool skip = skipEnabled_ && d.ReadBool(skipProb_);
    const int lumaMode = d.ReadTree(kVp8KeyFrameYModeTree, kVp8KeyFrameYModeProbs);
    const bool bPred = lumaMode == kVp8BPred;
    uint8_t* aboveModes = aboveModes_.MutableData() + ptrdiff_t(mbX) * 4;
    uint8_t subModes[16];
    if (bPred) {
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                // Each subblock mode is coded in the context of its above and left neighbours,
                // taken from this macroblock where possible and from the saved edges otherwise.
                const int above = r == 0 ? aboveModes[c] : subModes[(r - 1) * 4 + c];
                const int left = c == 0 ? leftModes_[r] : subModes[r * 4 + c - 1];
                subModes[r * 4 + c] = uint8_t(VVp8ReadSubblockMode(d, above, left));
            }
        }
        // The bottom row and right column become the context for the macroblocks below and to the
        // right.
        for (int i = 0; i < 4; ++i) {
            aboveModes[i] = subModes[12 + i];
            leftModes_[i] = subModes[i * 4 + 3];
        }
    } else {
        std::memset(aboveModes, kImpliedSubblockMode[lumaMode], 4);
        std::memset(leftModes_, kImpliedSubblockMode[lumaMode], 4);
    }
    const int chromaMode = d.ReadTree(kVp8UvModeTree, kVp8KeyFrameUvModeProbs);

    // Residual.
    int16_t coefficients[24][16];
    bool hasCoefficients[24] = {};
    bool anyNonZero = false;
    uint8_t* aboveNz = aboveNz_.MutableData() + ptrdiff_t(mbX) * 2;
    if (skip) {
        aboveNz[0] = 0;
        // Clears the luma and chroma flags but keeps bit 8, the Y2 flag. A subblock-predicted
        // macroblock has no Y2 block, so that flag must survive for the next macroblock that has
        // one.
        leftNz_ &= ~0xffu;
        if (!bPred) {
            aboveNz[1] = 0;
            leftNz_ = 0;
        }
    } else {
        std::memset(coefficients, 0, sizeof(coefficients));
        const Dequant& dq = dequant_[segment];
        uint32_t above = aboveNz[0];
        uint32_t left = leftNz_ & 0xff;
        int firstCoefficient = 0;
        // Luma type 3 is for blocks that carry their own DC; type 0 is for blocks whose DC comes
        // from Y2 and whose tokens start at position 1.
        int lumaType = 3;
        if (!bPred) {
            int16_t y2[16] = {};
            const int context = int(aboveNz[1]) + int((leftNz_ >> 8) & 1);
            const bool nz =
                VVp8DecodeTokens(tokens, coefficientProbs_[1], context, 0, dq.y2Dc, dq.y2Ac, y2) > 0;
            aboveNz[1] = uint8_t(nz);
            leftNz_ = (leftNz_ & 0xff) | uint32_t(nz) << 8;
            // The Y2 block counts for the loop filter through the DC values it gives the Y blocks.
            int16_t dc[16];
            VVp8InverseWht(y2, dc);
            // Each Y2 output becomes the DC of one luma block, already dequantised, so the luma
            // token pass must leave position 0 alone.
            for (int i = 0; i < 16; ++i) coefficients[i][0] = dc[i];
            firstCoefficient = 1;
            lumaType = 0;
        }
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                const int context = int((above >> c) & 1) + int((left >> r) & 1);
                int16_t* block = coefficients[r * 4 + c];
                const int end = VVp8DecodeTokens(tokens, coefficientProbs_[lumaType], context,
                                                 firstCoefficient, dq.y1Dc, dq.y1Ac, block);
                // The context flag counts a block whose tokens went past its first position as coded,
                // zero tokens included, as RFC 6386's reference decoder and libwebp do.
                const bool nz = end > firstCoefficient;
                above = (above & ~(1u << c)) | uint32_t(nz) << c;
                left = (left & ~(1u << r)) | uint32_t(nz) << r;
                // Unlike the context flag, this asks whether there is a residual to add. A lone
                // zero token at position 0 gives end = 1: the context flag is set, but this stays
                // false. A Y2-supplied DC makes it true even with no luma tokens.
                hasCoefficients[r * 4 + c] = end > 1 || block[0] != 0;
                anyNonZero |= hasCoefficients[r * 4 + c];
            }
        }
        for (int plane = 0; plane < 2; ++plane) {
            const int shift = plane == 0 ? kUShift : kVShift;
            for (int r = 0; r < 2; ++r) {
                for (int c = 0; c < 2; ++c) {
                    // Chroma flags share the byte with luma: V column 1 is bit 6 + 1 = 7.
                    const int context = int((above >> (shift + c)) & 1) + int((left >> (shift + r)) & 1);
                    const int block = 16 + plane * 4 + r * 2 + c;
                    const int end = VVp8DecodeTokens(tokens, coefficientProbs_[2], context, 0, dq.uvDc,
                                                     dq.uvAc, coefficients[block]);
                    const bool nz = end > 0;
                    above = (above & ~(1u << (shift + c))) | uint32_t(nz) << (shift + c);
                    left = (left & ~(1u << (shift + r))) | uint32_t(nz) << (shift + r);
                    hasCoefficients[block] = end > 1 || coefficients[block][0] != 0;
                    anyNonZero |= hasCoefficients[block];
                }
            }
        }
        aboveNz[0] = uint8_t(above);
        // Replaces the low eight flags only; bit 8 still holds the Y2 flag set above or kept from
        // an earlier macroblock.
        leftNz_ = (leftNz_ & ~0xffu) | left;
    }

    // Reconstruction.
    const int yStride = YStride();
    uint8_t* yPlane = y_.MutableData();
    uint8_t* yDst = yPlane + ptrdiff_t(mbY) * 16 * yStride + mbX * 16;
    uint8_t pred[256];
    bool fits = true;
    if (bPred) {
        for (int i = 0; i < 16; ++i) {
            const int r = i >> 2, c = i & 3;
            // Prediction and residual alternate block by block, because a subblock may predict
            // from the finished pixels of the ones before it.
            VVp8PredictSubblock(yPlane, yStride, mbX, mbY, mbw_, c, r, subModes[i], pred);
            fits &= AddResidual(pred, 4, coefficients[i], hasCoefficients[i] && !skip,
                                yDst + ptrdiff_t(r) * 4 * yStride + c * 4, yStride);
        }
    } else {
        VVp8PredictBlock(yPlane, yStride, mbX * 16, mbY * 16, 16, lumaMode, pred);
        for (int i = 0; i < 16; ++i) {
            const int r = i >> 2, c = i & 3;
            // The 16x16 prediction is cut into 4x4 blocks: r = 1, c = 2 starts at 64 + 8 = 72,
            // which is row 4, column 8.
            fits &= AddResidual(pred + r * 64 + c * 4, 16, coefficients[i], hasCoefficients[i] && !skip,
                                yDst + ptrdiff_t(r) * 4 * yStride + c * 4, yStride);
        }
    }
    const int uvStride = UvStride();
    for (int plane = 0; plane < 2; ++plane) {
        uint8_t* base = plane == 0 ? u_.MutableData() : v_.MutableData();
        VVp8PredictBlock(base, uvStride, mbX * 8, mbY * 8, 8, chromaMode, pred);
        uint8_t* dst = base + ptrdiff_t(mbY) * 8 * uvStride + mbX * 8;
        for (int i = 0; i < 4; ++i) {
            const int r = i >> 1, c = i & 1;
            const int block = 16 + plane * 4 + i;
            fits &=
                AddResidual(pred + r * 32 + c * 4, 8, coefficients[block], hasCoefficients[block] && !skip,
                            dst + ptrdiff_t(r) * 4 * uvStride + c * 4, uvStride);
        }
    }
    outsideEncoderRange_ |= !fits;

    uint8_t info = uint8_t(segment) | uint8_t(lumaMode << vvp8::kLumaModeShift);
    // Inner edges are left unmarked only when the macroblock was predicted whole and no block has
    // a residual.
    if (bPred || anyNonZero) info |= vvp8::kInnerEdges;
    mbInfo_.MutableData()[ptrdiff_t(mbY) * mbw_ + mbX] = info;
}

void VVp8Decoder::Filter() {
    // Filtering works in place, so a second pass would alter the pixels again; filtered_ makes
    // repeated calls harmless until the next Decode.
    if (filtered_ || y_.Size() == 0) return;
    filtered_ = true;
    VVp8FilterFrame(filter_, mbInfo_.Data(), mbw_, mbh_, y_.MutableData(), YStride(), u_.MutableData(),
                    v_.MutableData(), UvStride());
}
