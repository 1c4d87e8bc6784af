// VWebpFile: a WebP file on the format-file base. Parse checks the RIFF container, reads the kind,
// canvas size and feature flags of the file without decoding (ProbeHeader) and keeps a copy of the
// bytes. DecodeRgba routes the body to the lossless (DecodeVp8l) or lossy (DecodeVp8) decoder,
// applies an "ALPH" plane (DecodeAlpha), and for an animation decodes the first frame and composes
// it onto the background colour of the canvas.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"
#include "File/Image/VWebpBitReader.h"

#include <cstdint>

// What the file says about itself before any decoding.
struct VWebpProbeInfo {
    uint8_t kind;    // VWebpFile::Kind
    uint32_t width;  // frame size (lossy), image size (lossless), canvas size (extended)
    uint32_t height;
    uint8_t alpha;  // each flag 0 or 1; only the extended form sets all five, lossless sets alpha
    uint8_t animation;
    uint8_t icc;
    uint8_t exif;
    uint8_t xmp;
};

// The animation record: canvas from "VP8X", background and loop count from "ANIM".
struct VWebpAnimInfo {
    int32_t canvasWidth;
    int32_t canvasHeight;
    uint32_t background;  // blue in bits 0-7, green 8-15, red 16-23, alpha 24-31
    uint16_t loopCount;
    int32_t frameCount;
};

// One "ANMF" frame; offsets are byte offsets into the file.
struct VWebpFrameInfo {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t duration;  // milliseconds
    uint8_t blend;     // 1: alpha-blend onto the canvas
    uint8_t dispose;
    uint8_t hasAlpha;
    uint8_t bitstreamKind;  // 0 none, 1 "VP8 ", 2 "VP8L"
    uint32_t bitstreamOffset;
    uint32_t bitstreamSize;
    uint32_t alphaOffset;
    uint32_t alphaSize;
};

class VWebpFile : public VFormatFile {
public:
    enum Kind : int32_t { kKindNone = 0, kKindVp8 = 1, kKindVp8L = 2, kKindVp8X = 3 };
    static constexpr int32_t kMaxAnimationFrames = 65536;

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
    // Keys 1-2 width and height, 3 the kind, 4-8 the alpha, animation, ICC, EXIF and XMP flags, 9 the
    // file bytes. Null when the map cannot be made.
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // Forgets the file: kind, size and flags 0, no bytes, no error, not loaded.
    void Reset();
    // A "RIFF"/"RIFX" header with the "WEBP" form, 12 bytes to 1 GiB.
    [[nodiscard]] static bool HasWebpMagic(const uint8_t* data, int32_t length);
    // Kind, size and flags without decoding: a "VP8X" chunk anywhere wins, then "VP8 ", then "VP8L".
    [[nodiscard]] static bool ProbeHeader(const uint8_t* data, int32_t length, VWebpProbeInfo& info);
    // The animation record and up to maxFrames frame records (frames may be null). False without an
    // "ANIM" chunk.
    [[nodiscard]] static bool ParseAnimation(const uint8_t* data, int32_t length, VWebpAnimInfo& anim,
                                             VWebpFrameInfo* frames, int32_t maxFrames);
    // One frame's bitstream (and alpha plane) to RGBA at the frame's decoded size.
    [[nodiscard]] static bool DecodeFrameBitstream(const uint8_t* data, int32_t length,
                                                   const VWebpFrameInfo& frame, VByteBuffer& pixels,
                                                   int32_t& width, int32_t& height);

    // Decodes the first image to RGBA8 (rows top-down, stride width x 4). False on any failure,
    // after which the out-parameters are not to be used.
    [[nodiscard]] bool DecodeRgba(VByteBuffer& pixels, int32_t& width, int32_t& height);

    // VP8 key-frame decoding: the payload of a "VP8 " chunk to RGBA (width x height pixels,
    // alpha 255). False when the frame is refused or an allocation fails.
    [[nodiscard]] static bool DecodeVp8(const uint8_t* data, int32_t length, VByteBuffer& pixels,
                                        int32_t& width, int32_t& height);

    Kind ChunkKind() const { return Kind(info_.kind); }
    int32_t CanvasWidth() const { return int32_t(info_.width); }
    int32_t CanvasHeight() const { return int32_t(info_.height); }
    const VWebpProbeInfo& Info() const { return info_; }
    const VByteBuffer& Bytes() const { return bytes_; }

private:
    [[nodiscard]] bool Fail(int32_t code, const char* message);
    // The first animation frame on its canvas.
    [[nodiscard]] bool DecodeFirstFrame(const uint8_t* data, int32_t length, VByteBuffer& pixels,
                                        int32_t& width, int32_t& height) const;

    VWebpProbeInfo info_{};
    VByteBuffer bytes_;
};
