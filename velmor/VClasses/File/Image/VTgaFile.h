// VTgaFile: Truevision TGA images. Parse checks the 18-byte header and keeps the file bytes; ToRgba
// decodes colour-mapped, true-colour and grey images, uncompressed or run-length encoded, to 8-bit
// RGBA. The format has no magic, so callers choose it by file name.
//
// Ownership: the object owns its copy of the file; results are new buffers and HeaderFields hands
// the caller a new map. One thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

struct VTgaHeader {
    uint8_t idLength = 0;
    uint8_t colourMapType = 0;  // 0 none, 1 present
    uint8_t imageType = 0;      // 0 none, 1 colour-mapped, 2 true-colour, 3 grey; 9, 10, 11 run-length
    uint16_t colourMapFirst = 0;
    uint16_t colourMapLength = 0;
    uint8_t colourMapEntrySize = 0;  // bits
    uint16_t xOrigin = 0;
    uint16_t yOrigin = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t pixelDepth = 0;  // bits
    uint8_t descriptor = 0;
    bool topToBottom = false;  // descriptor bit 5
    bool runLength = false;    // image type 9, 10 or 11
};

class VTgaFile : public VFormatFile {
public:
    VTgaFile();
    ~VTgaFile() override;
    VELMOR_HEAP_OPERATORS

    [[nodiscard]] static bool ParseHeader(const uint8_t* data, int32_t length, VTgaHeader* out);
    [[nodiscard]] static bool IsValidHeader(const uint8_t* data, int32_t length);

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    // A copy of the kept file bytes when loaded.
    [[nodiscard]] VByteBuffer Serialize() override;
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return "TGA"; }
    const char* MimeType() const override { return "image/x-tga"; }
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // width x height x 4 bytes R G B A, top row first; empty on failure.
    [[nodiscard]] VByteBuffer ToRgba() const;

    const VTgaHeader& Header() const { return header_; }

private:
    bool Fail(int32_t code, const char* message);
    void Clear();

    VTgaHeader header_;
    VByteBuffer bytes_;
};
