// VQoiFile: the Quite OK Image format (QOI format 1.0). Parse decodes the whole stream and
// keeps 8-bit RGBA pixels (4 bytes per pixel whatever the stored channel count); Serialize encodes
// them again as a 4-channel stream. DecodeBytes and EncodeRgba hold the stream format itself.
//
// Ownership: the object owns its pixel buffer; results are new buffers and HeaderFields hands the
// caller a new map. One thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

struct VQoiDescription {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 0;     // 3 or 4
    uint8_t colourSpace = 0;  // 0 sRGB with linear alpha, 1 all linear
};

class VQoiFile : public VFormatFile {
public:
    VQoiFile();
    ~VQoiFile() override;
    VELMOR_HEAP_OPERATORS

    [[nodiscard]] static bool HasMagic(const uint8_t* data, int32_t length);

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return "QOI"; }
    const char* MimeType() const override { return "image/qoi"; }
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // RGBA8 of a complete stream; empty on failure. description is filled only on success.
    [[nodiscard]] static VByteBuffer DecodeBytes(const uint8_t* data, int32_t length,
                                                 VQoiDescription* description);
    // A complete stream of width x height pixels of 3 or 4 bytes each; empty on failure.
    [[nodiscard]] static VByteBuffer EncodeRgba(const uint8_t* pixels, uint32_t width, uint32_t height,
                                                uint8_t channels, uint8_t colourSpace);

    // 0xAARRGGBB; 0 outside the image or without pixels.
    [[nodiscard]] uint32_t GetPixel(uint32_t x, uint32_t y) const;

    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    uint8_t Channels() const { return channels_; }
    uint8_t ColourSpace() const { return colourSpace_; }
    const VByteBuffer& Pixels() const { return pixels_; }

private:
    bool Fail(int32_t code, const char* message);
    void Clear();

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint8_t channels_ = 0;
    uint8_t colourSpace_ = 0;
    VByteBuffer pixels_;
};
