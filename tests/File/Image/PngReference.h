// libpng as the oracle of the PNG tests: decoding with the transformations the codec promises
// (palette and tRNS to alpha, low bit depths scaled up, 16-bit samples to their high byte, grey to
// RGB, opaque alpha added), and encoding any colour type, bit depth and interlace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pngref {

using Bytes = std::vector<uint8_t>;

struct Image {
    uint32_t width = 0, height = 0;
    Bytes rgba;
};

// False (with the message) when libpng refuses the file.
bool Decode(const Bytes& file, Image& out, std::string* error = nullptr);

struct EncodeInput {
    uint32_t width = 0, height = 0;
    int colourType = 0, bitDepth = 8;
    bool interlace = false;
    Bytes rows;     // height x rowBytes, PNG sample layout
    Bytes palette;  // RGB triplets (colour type 3)
    Bytes trns;     // raw tRNS chunk data, empty for none
};
Bytes Encode(const EncodeInput& in);

// A chunk of the given type and data with its length and CRC (ISO/IEC 15948 §5.3), for
// hand-built files.
Bytes PngChunk(const char* type, const Bytes& data);

}  // namespace pngref
