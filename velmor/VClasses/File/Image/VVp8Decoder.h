// Decodes one VP8 key frame (the payload of a WebP "VP8 " chunk, RFC 6386) into Y, U and V planes
// of whole macroblocks, then runs the loop filter over them. Inter frames are refused. The planes
// stay readable after Decode for the colour conversion (and for tests that compare planes).
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "File/Image/VVp8BoolDecoder.h"
#include "File/Image/VVp8LoopFilter.h"
#include "File/Image/VVp8Residual.h"

#include <cstddef>
#include <cstdint>

class VVp8Decoder {
public:
    static constexpr int kMaxPartitions = 8;

    // Parses the frame and reconstructs every macroblock (before loop filtering). False when the
    // frame is refused or an allocation fails; a frame whose data ends early still decodes.
    [[nodiscard]] bool Decode(const uint8_t* data, size_t length);
    // Runs the loop filter over the decoded planes (once).
    void Filter();

    int Width() const { return width_; }
    int Height() const { return height_; }
    int YStride() const { return mbw_ * 16; }
    int UvStride() const { return mbw_ * 8; }
    const uint8_t* YPlane() const { return y_.Data(); }
    const uint8_t* UPlane() const { return u_.Data(); }
    const uint8_t* VPlane() const { return v_.Data(); }
    const VVp8FilterParams& FilterParams() const { return filter_; }
    // True when the frame holds what no encoder writes and decoders are free to read their own way,
    // so comparisons with other decoders skip it: a residual block whose transform left the 16-bit
    // range (see VVp8InverseDct), or a token partition whose first byte is 0xFF, which starts its
    // boolean decoder outside its range (every bit then reads as 1 until the excess is shifted
    // out, and how long that takes depends on the decoder's word size). A first partition so
    // made reads colour space 1 and is refused.
    bool OutsideEncoderRange() const { return outsideEncoderRange_; }

private:
    struct Dequant {
        int y1Dc = 0, y1Ac = 0, y2Dc = 0, y2Ac = 0, uvDc = 0, uvAc = 0;
    };

    [[nodiscard]] bool ParseHeader(const uint8_t* data, size_t length);
    void ComputeDequant(int baseQ, const int* deltas);
    [[nodiscard]] bool Allocate();
    void DecodeMacroblock(int mbX, int mbY, VVp8BoolDecoder& tokens);

    int width_ = 0;
    int height_ = 0;
    int mbw_ = 0;
    int mbh_ = 0;

    VVp8BoolDecoder header_;
    VVp8BoolDecoder partitions_[kMaxPartitions];
    int partitionCount_ = 1;

    bool segmentation_ = false;
    bool updateMap_ = false;
    // Absolute until the header says otherwise, as libwebp has it: a frame that enables segmentation
    // without sending segment values decodes every segment at quantiser index 0.
    bool absolute_ = true;
    int segmentQuant_[4] = {0, 0, 0, 0};
    uint8_t segmentProbs_[3] = {255, 255, 255};
    VVp8FilterParams filter_;
    Dequant dequant_[4];
    uint8_t coefficientProbs_[4][8][3][11] = {};
    bool skipEnabled_ = false;
    int skipProb_ = 0;

    VByteBuffer y_, u_, v_;
    VByteBuffer mbInfo_;
    // Per macroblock column: non-zero flags (bits 0-3 Y columns, 4-5 U, 6-7 V, 8 Y2) and the four
    // bottom subblock modes; the left context of the current row beside them.
    VByteBuffer aboveNz_;
    VByteBuffer aboveModes_;
    uint32_t leftNz_ = 0;
    uint8_t leftModes_[4] = {0, 0, 0, 0};
    bool filtered_ = false;
    bool outsideEncoderRange_ = false;
};
