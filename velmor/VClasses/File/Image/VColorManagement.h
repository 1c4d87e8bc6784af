// Colour management: an ICC matrix/TRC profile reader and a chromaticity-based converter that bring
// decoded RGBA8 pixels to sRGB in place. Only RGB matrix/TRC profiles are understood (ICC.1:2010
// §8.3.5); a conversion is skipped when the source already equals sRGB within fixed tolerances.
// Every operation leaves the pixels untouched when it cannot convert and reports no error; alpha is
// never changed. No shared state: tables are built per call.
#pragma once

#include <cstdint>

struct VIccHeader {
    uint32_t size = 0;
    char cmm[4] = {0, 0, 0, 0};
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    char deviceClass[4] = {0, 0, 0, 0};
    char colorSpace[4] = {0, 0, 0, 0};
    char connectionSpace[4] = {0, 0, 0, 0};
    char platform[4] = {0, 0, 0, 0};
    char creator[4] = {0, 0, 0, 0};
    uint32_t tagCount = 0;
};

// Converts count RGBA8 pixels from the colour space of the profile to sRGB. True when converted.
[[nodiscard]] bool VIccConvertToSrgb(const uint8_t* profile, int32_t length, uint8_t* pixels, int32_t count);
// The same from CIE xy chromaticities; gamma is the decoding exponent, outside (0.01, 32] the sRGB curve.
[[nodiscard]] bool VConvertChromaticitiesToSrgb(float wx, float wy, float rx, float ry, float gx, float gy,
                                                float bx, float by, float gamma, uint8_t* pixels,
                                                int32_t count);
[[nodiscard]] bool VConvertDisplayP3ToSrgb(uint8_t* pixels, int32_t count);

[[nodiscard]] bool VIccReadHeader(const uint8_t* profile, int32_t length, VIccHeader* out);
[[nodiscard]] bool VIccReadXyz(const uint8_t* profile, int32_t length, uint32_t offset, uint32_t size,
                               float out[3]);
[[nodiscard]] bool VIccReadCurve(const uint8_t* profile, int32_t length, uint32_t offset, uint32_t size,
                                 float table[256]);

// From this many pixels on, VColorApplyTransform encodes through a table rather than exactly, so a
// pixel's result depends on whether it is converted among that many.
constexpr int32_t kVColorTablePixels = 256;
// matrix is 3 x 3 row-major, linear source RGB to linear sRGB; the tables map 8-bit values to linear light.
void VColorApplyTransform(const float matrix[9], const float* red, const float* green, const float* blue,
                          uint8_t* pixels, int32_t count);
[[nodiscard]] bool VColorIsNearIdentity(const float matrix[9], float tolerance);
[[nodiscard]] float VSrgbToLinear(float x);
