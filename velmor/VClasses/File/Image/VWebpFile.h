// VWebpFile: a WebP file on the format-file base. Parse checks the RIFF container and reads the
// header of its first chunk (VP8, VP8L or VP8X) for the canvas size; the file bytes are kept for
// DecodeRgba. The lossy (DecodeVp8), lossless (DecodeVp8l) and alpha-plane (DecodeAlpha) decoders
// are here, but the container does not yet route a body to them: DecodeRgba still answers false for
// every body, and callers treat that as an undecodable image.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"
#include "File/Image/VWebpBitReader.h"

#include <cstdint>

class VWebpFile : public VFormatFile {
public:
    enum Kind : int32_t { kKindNone = 0, kKindVp8 = 1, kKindVp8L = 2, kKindVp8X = 3 };
    // VP8X flag bits (byte 0 of the VP8X payload).
    static constexpr uint32_t kFlagAnimation = 0x02;
    static constexpr uint32_t kFlagAlpha = 0x10;
    static constexpr uint32_t kFlagIcc = 0x20;

    // Lossless bitstream ("VP8L" payloads) and alpha planes ("ALPH" payloads). Pixels are 32-bit
    // ARGB words while decoding (alpha in bits 24-31, blue in 0-7); ARGB arrays come from VMalloc
    // and belong to the caller, who frees them with VFree. Every refusal frees what the call made.
    // Decodes a whole "VP8L" payload (5-byte header and image stream) to RGBA8.
    [[nodiscard]] static bool DecodeVp8l(const uint8_t* data, int32_t length, VByteBuffer& pixels,
                                         int32_t& width, int32_t& height);
    // The image stream at a known size: transforms, then the main entropy-coded image. Null on failure.
    [[nodiscard]] static uint32_t* DecodeLosslessImage(VWebpBitReader& reader, int32_t width, int32_t height);
    // One entropy-coded image; only the main image may use meta prefix codes. Null on failure.
    [[nodiscard]] static uint32_t* DecodeEntropyImage(VWebpBitReader& reader, int32_t width, int32_t height,
                                                      bool isMain);
    // A backward-reference distance code (1 and up) to a distance in pixels at the given width.
    [[nodiscard]] static int32_t PlaneCodeToDistance(int32_t code, int32_t width);
    // The predictor modes of the lossless format (14 and 15 act as mode 0).
    [[nodiscard]] static uint32_t PredictPixel(int32_t mode, uint32_t left, uint32_t top, uint32_t topLeft,
                                               uint32_t topRight);
    // Fills the 120-entry distance map: (dy x 16) + (8 - dx) per entry.
    static void InitDistanceTable(uint8_t* table);
    // Decodes an "ALPH" payload (header byte included) into byte 3 of each of the width x height
    // RGBA pixels. On failure the pixels are left as they were.
    [[nodiscard]] static bool DecodeAlpha(const uint8_t* data, int32_t length, int32_t width, int32_t height,
                                          uint8_t* rgba);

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
