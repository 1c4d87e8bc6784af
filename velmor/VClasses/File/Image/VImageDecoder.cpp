#include "File/Image/VImageDecoder.h"

#include "File/Image/VAvifFile.h"
#include "File/Image/VGifFile.h"
#include "File/Image/VPngFile.h"
#include "File/Image/VWebpFile.h"

#include <cstring>

namespace {

// Screen and frame sizes that fit the decoded-image limits.
bool FitsLimits(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width * height <= VImageDecoder::kMaxPixels &&
           width * height * 4 <= VImageDecoder::kMaxImageBytes;
}

}  // namespace

bool VImageDecoder::IsValidOutput(const VByteBuffer& pixels, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || pixels.Data() == nullptr) return false;
    if (!FitsLimits(width, height)) return false;
    return int64_t(pixels.Size()) >= int64_t(width) * height * 4;
}

bool VImageDecoder::Decode(const uint8_t* data, int32_t length, const VString& extension, int32_t* width,
                           int32_t* height, VByteBuffer* pixels) {
    return DecodeWithInfo(data, length, extension, width, height, pixels, nullptr);
}

bool VImageDecoder::DecodeWithInfo(const uint8_t* data, int32_t length, const VString& extension, int32_t* width,
                                   int32_t* height, VByteBuffer* pixels, bool* progressive) {
    if (progressive) *progressive = false;
    if (!data || length < kMinFileBytes || length > kMaxFileBytes || !width || !height || !pixels) return false;
    VImageFormat kind = SniffFormat(data, length);
    if (kind == kVImageFormatUnknown) kind = FormatFromExtension(extension);
    if (kind == kVImageFormatUnknown) return false;
    return DecodeFormat(kind, data, length, width, height, pixels, progressive);
}

bool VImageDecoder::DecodeFormat(VImageFormat kind, const uint8_t* data, int32_t length, int32_t* width,
                                 int32_t* height, VByteBuffer* pixels, bool* progressive) {
    (void)progressive;
    if (!data || length <= 0 || !width || !height || !pixels) return false;
    switch (kind) {
        case kVImageFormatPng:
            return DecodePng(data, length, width, height, pixels);
        case kVImageFormatGif:
            return DecodeGif(data, length, width, height, pixels);
        case kVImageFormatWebp:
            return DecodeWebp(data, length, width, height, pixels);
        case kVImageFormatAvif:
            return DecodeAvif(data, length, width, height, pixels);
        default:
            // Formats whose codec is not part of this build are undecodable here.
            return false;
    }
}

bool VImageDecoder::DecodePng(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                              VByteBuffer* pixels) {
    VPngFile png;
    if (!png.Parse(data, length)) return false;
    if (!png.DecodeRgba(*pixels)) return false;
    *width = png.Width();
    *height = png.Height();
    return IsValidOutput(*pixels, *width, *height);
}

bool VImageDecoder::DecodeGif(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                              VByteBuffer* pixels) {
    VGifFile gif;
    if (!gif.Parse(data, length)) return false;
    const int32_t screenW = gif.ScreenWidth();
    const int32_t screenH = gif.ScreenHeight();
    if (!FitsLimits(screenW, screenH)) return false;

    int32_t left = 0, top = 0;
    uint16_t frameW = 0, frameH = 0;
    if (!gif.GetFrameRect(0, &left, &top, &frameW, &frameH)) return false;
    if (frameW == 0 || frameH == 0 || frameW > screenW || frameH > screenH) return false;
    VByteBuffer frame = gif.RenderFrameRgba(0);
    const int64_t frameBytes = int64_t(frameW) * frameH * 4;
    if (frame.Data() == nullptr || int64_t(frame.Size()) < frameBytes) return false;

    *width = screenW;
    *height = screenH;
    if (left == 0 && top == 0 && frameW == screenW && frameH == screenH) {
        *pixels = static_cast<VByteBuffer&&>(frame);
        return IsValidOutput(*pixels, *width, *height);
    }

    // The frame sits somewhere on a transparent black screen; its transparent pixels and any
    // part off the screen are dropped.
    VByteBuffer canvas;
    canvas.InitZeroed(uint32_t(int64_t(screenW) * screenH * 4));
    if (int64_t(canvas.Size()) != int64_t(screenW) * screenH * 4) return false;
    uint8_t* dst = canvas.MutableData();
    const uint8_t* src = frame.Data();
    for (int32_t y = 0; y < frameH; ++y) {
        const int64_t sy = int64_t(top) + y;
        if (sy < 0 || sy >= screenH) continue;
        for (int32_t x = 0; x < frameW; ++x) {
            const int64_t sx = int64_t(left) + x;
            if (sx < 0 || sx >= screenW) continue;
            const uint8_t* p = src + (int64_t(y) * frameW + x) * 4;
            if (p[3] == 0) continue;
            std::memcpy(dst + (sy * screenW + sx) * 4, p, 4);
        }
    }
    *pixels = static_cast<VByteBuffer&&>(canvas);
    return IsValidOutput(*pixels, *width, *height);
}

bool VImageDecoder::DecodeWebp(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                               VByteBuffer* pixels) {
    VWebpFile webp;
    if (!webp.Parse(data, length)) return false;
    if (!webp.DecodeRgba(*pixels, *width, *height)) return false;
    // A decoder result outside the limits is refused like every other format's.
    return IsValidOutput(*pixels, *width, *height);
}

bool VImageDecoder::DecodeAvif(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                               VByteBuffer* pixels) {
    VAvifFile avif;
    if (!avif.Parse(data, length)) return false;
    if (!avif.DecodeRgba(*pixels, *width, *height)) return false;
    return IsValidOutput(*pixels, *width, *height);
}
