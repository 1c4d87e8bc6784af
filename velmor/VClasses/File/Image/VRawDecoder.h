// VRawDecoder: the last resort for TIFF-structured camera RAW files whose sensor data are stored
// uncompressed in the first IFD. Colour-filter-array (Bayer) data are demosaiced with a 3 x 3
// weighted neighbourhood; linear (already demosaiced) data are taken as they are; 16-bit samples
// are scaled to 8 bits by the white level. No colour matrix, white balance or black level.
// The front end's camera RAW step calls Decode. Static operations without state.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

class VRawDecoder {
public:
    // width and height are written only on success; pixels may hold a partial buffer on failure.
    [[nodiscard]] static bool Decode(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                     VByteBuffer* pixels);
};
