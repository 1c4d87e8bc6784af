// The per-document budget of decoded image pixels, the pixels of an image kept only as JPEG bytes,
// the colour word, and URI schemes.
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include "File/Image/VImageDecoder.h"

uint32_t VPdfPackColor(float red, float green, float blue, float alpha) {
    auto channel = [](float v) {
        // NaN and values below 0 give 0.
        if (!(v > 0)) return uint32_t(0);
        if (v > 1) v = 1;
        return uint32_t(v * 255.0f + 0.5f);
    };
    return (channel(red) << 24) | (channel(green) << 16) | (channel(blue) << 8) | channel(alpha);
}

bool VPdfImageBudget::Admit(VPdfImage& image) {
    const int64_t bytes = int64_t(image.pixels.Size());
    if (Fits(bytes)) {
        used += bytes;
        return true;
    }
    if (image.jpeg.IsEmpty()) return false;
    image.pixels.Reset();
    return true;
}

bool VPdfImagePixels(const VPdfImage& image, VByteBuffer& pixels, int32_t* width, int32_t* height) {
    if (!image.pixels.IsEmpty()) {
        pixels = image.pixels;
        *width = image.pixelWidth;
        *height = image.pixelHeight;
        return true;
    }
    if (image.jpeg.IsEmpty() || image.jpeg.Size() > uint32_t(VImageDecoder::kMaxFileBytes)) return false;
    return VImageDecoder::DecodeFormat(kVImageFormatJpeg, image.jpeg.Data(), int32_t(image.jpeg.Size()),
                                       width, height, &pixels, nullptr);
}

VString VPdfUriScheme(const char* uri) {
    if (uri == nullptr) return VString();
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(uri[0])) return VString();
    int32_t n = 1;
    while (isAlpha(uri[n]) || (uri[n] >= '0' && uri[n] <= '9') || uri[n] == '+' || uri[n] == '-' ||
           uri[n] == '.')
        ++n;
    if (uri[n] != ':') return VString();
    VString scheme(uri, n);
    scheme.MakeLower();
    return scheme;
}

bool VPdfUriSchemeOpensExternally(const VString& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}
