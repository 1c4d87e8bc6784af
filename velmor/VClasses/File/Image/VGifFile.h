// VGifFile: the GIF format class (GIF87a and GIF89a). Parse reads the logical screen descriptor,
// the global colour table and every block in file order (images, extensions of any label, the
// trailer); one frame renders on its own into RGBA8 (no composition, disposal or delays); the
// block list writes back out as a GIF file with the sub-blocks re-cut to 255 bytes.
//
// Ownership: the object owns its blocks; rendered frames and header maps belong to the caller.
// One thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

struct VGifBlock {
    uint8_t kind = 0;   // 0x2C image, 0x21 extension, 0x3B trailer
    uint8_t label = 0;  // extension label; 0 for images and the trailer
    // Extension: its sub-blocks joined. Image: the 9 descriptor bytes, the local colour table, the
    // LZW minimum code size byte and the image sub-blocks joined. Trailer: empty.
    VByteBuffer data;
};

struct VGifGraphicControl {
    uint8_t disposalMethod = 0;
    uint8_t transparencyFlag = 0;
    uint16_t delayMs = 0;  // hundredths of a second x 10, at most 65,535
    uint8_t transparentIndex = 0;
};

class VGifFile : public VFormatFile {
public:
    VGifFile() = default;
    ~VGifFile() override;
    VELMOR_HEAP_OPERATORS

    void Reset();

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return "GIF"; }
    const char* MimeType() const override { return "image/gif"; }
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // Frame n is the n-th image block, counted from 0. Out-parameters may be null.
    [[nodiscard]] bool GetFrameRect(int32_t n, int32_t* left, int32_t* top, uint16_t* width,
                                    uint16_t* height) const;
    // Frame n alone as RGBA8, frame width x height x 4 bytes, top row first; empty on failure.
    [[nodiscard]] VByteBuffer RenderFrameRgba(int32_t n) const;
    // The colour indices of frame n in stored row order; empty on failure.
    [[nodiscard]] VByteBuffer DecodeFrameIndices(int32_t n) const;
    [[nodiscard]] bool FindGraphicControl(int32_t n, VGifGraphicControl& out) const;

    // Joins the data sub-blocks from start; the position after the terminator, or -1 for bad
    // arguments or a sub-block running past end, -2 when end comes before a terminator, -3 when
    // memory runs out.
    [[nodiscard]] static int32_t ReadSubBlocks(const uint8_t* data, int32_t start, int32_t end,
                                               VByteBuffer* out);

    uint16_t ScreenWidth() const { return screenWidth_; }
    uint16_t ScreenHeight() const { return screenHeight_; }
    uint8_t PackedFlags() const { return packedFlags_; }
    uint8_t BackgroundIndex() const { return backgroundIndex_; }
    uint8_t AspectRatio() const { return aspectRatio_; }
    uint8_t Version() const { return version_; }
    const VByteBuffer& GlobalColourTable() const { return globalColourTable_; }
    int32_t BlockCount() const { return blocks_.Count(); }
    const VGifBlock* BlockAt(int32_t i) const {
        return i >= 0 && i < blocks_.Count() ? &blocks_[i] : nullptr;
    }

private:
    [[nodiscard]] bool GrowBlockList();
    [[nodiscard]] bool Fail(int32_t code, const char* message);
    [[nodiscard]] bool Append(uint8_t kind, uint8_t label, VByteBuffer& data);
    void FreeBlocks();
    // Index in the block list of frame n, or -1.
    int32_t FrameBlock(int32_t n) const;

    uint16_t screenWidth_ = 0;
    uint16_t screenHeight_ = 0;
    uint8_t packedFlags_ = 0;
    uint8_t backgroundIndex_ = 0;
    uint8_t aspectRatio_ = 0;
    uint8_t version_ = 0;
    VByteBuffer globalColourTable_;
    VGrowArray<VGifBlock> blocks_;
};
