// VBmpFile: Windows bitmap files. Parse checks and keeps the file header, the info header (40 bytes
// up to the 108- and 124-byte V4/V5 forms), the colour masks, the palette and the pixel array;
// GetPixel and ToRgba decode uncompressed and BI_BITFIELDS pixels of 1 to 32 bits; Serialize rebuilds
// a file from what is held. Run-length, JPEG and PNG compressed bitmaps parse but do not decode.
//
// Ownership: the object owns its palette and pixel buffers; results are new buffers and
// HeaderFields hands the caller a new map. One thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

class VBmpFile : public VFormatFile {
public:
    enum Compression : uint32_t {
        kRgb = 0,
        kRle8 = 1,
        kRle4 = 2,
        kBitfields = 3,
        kJpeg = 4,
        kPng = 5,
    };

    VBmpFile();
    ~VBmpFile() override;
    VELMOR_HEAP_OPERATORS

    void Reset();
    [[nodiscard]] static bool HasBmSignature(const uint8_t* data, int32_t length);

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return "BMP"; }
    const char* MimeType() const override { return "image/bmp"; }
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // Bytes per stored row (rows padded to 4 bytes); 0 when the width is not positive or too large.
    [[nodiscard]] uint32_t RowStride() const;
    // 0xAARRGGBB of pixel x in stored row y (row 0 is the first in the file); 0 when unavailable.
    [[nodiscard]] uint32_t GetPixel(uint32_t x, uint32_t y) const;
    // width x |height| x 4 bytes R G B A, top row first; empty on failure.
    [[nodiscard]] VByteBuffer ToRgba() const;

    // An n-bit channel value spread over 8 bits.
    [[nodiscard]] static uint8_t ExpandToByte(uint32_t value, int32_t bits);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    uint16_t BitsPerPixel() const { return bitsPerPixel_; }
    uint32_t CompressionType() const { return compression_; }
    uint32_t InfoHeaderSize() const { return infoHeaderSize_; }
    uint32_t RedMask() const { return redMask_; }
    uint32_t GreenMask() const { return greenMask_; }
    uint32_t BlueMask() const { return blueMask_; }
    uint32_t AlphaMask() const { return alphaMask_; }
    const VByteBuffer& Palette() const { return palette_; }
    const VByteBuffer& PixelBytes() const { return pixels_; }

private:
    bool Fail(int32_t code, const char* message);
    void ComputeMaskShifts();
    uint32_t MaskedPixel(uint32_t v) const;

    // File header.
    uint16_t signature_ = 0;
    uint32_t fileSize_ = 0;
    uint16_t reserved1_ = 0;
    uint16_t reserved2_ = 0;
    uint32_t dataOffset_ = 0;
    // Info header.
    uint32_t infoHeaderSize_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;  // negative: rows stored top first
    uint16_t planes_ = 0;
    uint16_t bitsPerPixel_ = 0;
    uint32_t compression_ = 0;
    uint32_t imageSize_ = 0;
    int32_t xResolution_ = 0;
    int32_t yResolution_ = 0;
    uint32_t coloursUsed_ = 0;
    uint32_t coloursImportant_ = 0;
    // Colour masks (BI_BITFIELDS only) with their shifts and widths: red, green, blue, alpha.
    uint32_t redMask_ = 0;
    uint32_t greenMask_ = 0;
    uint32_t blueMask_ = 0;
    uint32_t alphaMask_ = 0;
    int32_t shift_[4] = {0, 0, 0, 0};
    int32_t bits_[4] = {0, 0, 0, 0};
    VByteBuffer palette_;  // 4 bytes per entry: blue, green, red, reserved
    VByteBuffer pixels_;
};
