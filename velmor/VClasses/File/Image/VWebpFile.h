// VWebpFile: a WebP file on the format-file base. Parse checks the RIFF container and reads the
// header of its first chunk (VP8, VP8L or VP8X) for the canvas size; the file bytes are kept for
// DecodeRgba. This build carries no VP8/VP8L bitstream decoder, so DecodeRgba answers false for
// every body; callers already treat that as an undecodable image.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

class VWebpFile : public VFormatFile {
public:
    enum Kind : int32_t { kKindNone = 0, kKindVp8 = 1, kKindVp8L = 2, kKindVp8X = 3 };
    // VP8X flag bits (byte 0 of the VP8X payload).
    static constexpr uint32_t kFlagAnimation = 0x02;
    static constexpr uint32_t kFlagAlpha = 0x10;
    static constexpr uint32_t kFlagIcc = 0x20;

    VWebpFile() = default;
    ~VWebpFile() override = default;
    VELMOR_HEAP_OPERATORS

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;  // the kept file bytes; empty when not loaded
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return "WebP"; }
    const char* MimeType() const override { return "image/webp"; }
    [[nodiscard]] VVariantMap* HeaderFields() override { return nullptr; }

    // Decodes the first image to RGBA8 (rows top-down, stride width x 4). False on any failure,
    // after which the out-parameters are not to be used.
    [[nodiscard]] bool DecodeRgba(VByteBuffer& pixels, int32_t& width, int32_t& height);

    // VP8 key-frame decoding: the payload of a "VP8 " chunk to RGBA (width x height pixels,
    // alpha 255). False when the frame is refused or an allocation fails.
    [[nodiscard]] static bool DecodeVp8(const uint8_t* data, int32_t length, VByteBuffer& pixels,
                                        int32_t& width, int32_t& height);

    Kind ChunkKind() const { return kind_; }
    int32_t CanvasWidth() const { return canvasWidth_; }
    int32_t CanvasHeight() const { return canvasHeight_; }
    uint32_t Flags() const { return flags_; }
    const VByteBuffer& Bytes() const { return bytes_; }

private:
    void Reset();
    [[nodiscard]] bool Fail(int32_t code, const char* message);

    VByteBuffer bytes_;
    Kind kind_ = kKindNone;
    int32_t canvasWidth_ = 0;
    int32_t canvasHeight_ = 0;
    uint32_t flags_ = 0;
};
