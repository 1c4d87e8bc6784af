// VAvifFile: an AVIF/HEIF still image on the format-file base. Parse checks the "ftyp" brand and
// walks the box tree (ISO/IEC 14496-12 boxes, ISO/IEC 23008-12 item properties) far enough to
// know the primary image's displayed size; the file bytes are kept for DecodeRgba. This build
// carries no AV1 decoder, so DecodeRgba answers false for every body.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

class VAvifFile : public VFormatFile {
public:
    VAvifFile() = default;
    ~VAvifFile() override = default;
    VELMOR_HEAP_OPERATORS

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;  // the kept file bytes; empty when not loaded
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override {
        return HasAvifBrand(data, length);
    }
    const char* FormatName() const override { return "AVIF"; }
    const char* MimeType() const override { return "image/avif"; }
    [[nodiscard]] VVariantMap* HeaderFields() override { return nullptr; }

    // Sets width and height to 0, then decodes the primary image to RGBA8. False on any failure.
    [[nodiscard]] bool DecodeRgba(VByteBuffer& pixels, int32_t& width, int32_t& height);

    // True for a leading "ftyp" box whose major or a compatible brand is "avif" or "avis".
    [[nodiscard]] static bool HasAvifBrand(const uint8_t* data, int32_t length);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    const VByteBuffer& Bytes() const { return bytes_; }

private:
    void Reset();
    [[nodiscard]] bool Fail(int32_t code, const char* message);

    VByteBuffer bytes_;
    int32_t width_ = 0;  // after clean-aperture crop and rotation
    int32_t height_ = 0;
};
