// VPsdDecoder: the merged composite image of a Photoshop document (PSD, version 1, or the large
// document format PSB, version 2) decoded to RGBA8. Layers are skipped; Grayscale, Duotone (as
// grey), Indexed, RGB and CMYK documents of 8 or 16 bits, raw or PackBits-compressed, are decoded.
// All numbers in the file are big-endian. Static operations without state.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

struct VPsdHeader {
    uint16_t version = 0;
    uint16_t channels = 0;
    uint32_t height = 0;
    uint32_t width = 0;
    uint16_t depth = 0;
    uint16_t colorMode = 0;
};

class VPsdDecoder {
public:
    [[nodiscard]] static bool IsPsd(const uint8_t* data, int32_t length);
    [[nodiscard]] static bool ParseHeader(const uint8_t* data, int32_t length, VPsdHeader* out);
    // pixels receives width x height x 4 bytes, straight alpha.
    [[nodiscard]] static bool Decode(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                     VByteBuffer* pixels);
};
