// The colour descriptions image files carry and the order in which they are tried: JPEG APP2 ICC
// chunks with the EXIF colour space as fallback, PNG iCCP/cICP/sRGB/cHRM/gAMA chunks, the PSD ICC
// image resource and the TIFF ICC tag. Each converts RGBA8 pixels in place at most once and does
// nothing when pixels are missing, a side is not positive or width x height exceeds 2^31 - 1.
// The image front end's colour steps call these.
#pragma once

#include <cstdint>

class VPngFile;

void VColorApplyJpegIccProfile(const uint8_t* file, int32_t length, uint8_t* pixels, int32_t width,
                               int32_t height);
void VColorApplyPngColorChunks(const VPngFile& png, uint8_t* pixels, int32_t width, int32_t height);
void VColorApplyPsdIccProfile(const uint8_t* file, int32_t length, uint8_t* pixels, int32_t width,
                              int32_t height);
void VColorApplyTiffIccProfile(const uint8_t* file, int32_t length, uint8_t* pixels, int32_t width,
                               int32_t height);
