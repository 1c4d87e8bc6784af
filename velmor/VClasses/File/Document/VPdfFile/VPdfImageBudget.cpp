// Shared byte ranges, the per-document budget of decoded image pixels, the pixels of an image
// kept only as JPEG or JPEG 2000 bytes, what a JPEG's frame header says, the colour word, and URI schemes.
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include "File/Document/VPdfFile/VPdfImages.h"
#include "File/Image/VImageDecoder.h"

#include <cstring>

// Keeps images within a memory budget and gets their pixels back on demand. When the decoded
// pixels do not fit, Admit drops them if coded bytes remain, and both VPdfImagePixels overloads
// later decode from those bytes. Pixels win over JPEG data, and JPEG over JPEG 2000.
// VPdfReadJpegFacts has to succeed before VPdfJpegImageEntries turns its facts into dictionary
// entries, and VPdfUriScheme makes the lower-case form that VPdfUriSchemeOpensExternally compares.
uint32_t VPdfPackColor(float red, float green, float blue, float alpha) {
    auto channel = [](float v) {
        // NaN and values below 0 give 0.
        if (!(v > 0)) return uint32_t(0);
        if (v > 1) v = 1;
        return uint32_t(v * 255.0f + 0.5f);
    };
    // Red takes the top byte and alpha the lowest: opaque red is 0xFF0000FF.
    return (channel(red) << 24) | (channel(green) << 16) | (channel(blue) << 8) | channel(alpha);
}

VPdfSharedBytes VPdfSharedBytes::Slice(const VByteBuffer& block, uint32_t offset, uint32_t size) {
    VPdfSharedBytes out;
    // The offset is tested first so that the unsigned subtraction cannot wrap.
    if (size == 0 || offset > block.Size() || size > block.Size() - offset) return out;
    if (block.GetHeader()->count < 0) {
        // Sharing such a block would copy all of it; copy the range alone.
        out.block_ = VByteBuffer::FromBytes(block.Data() + offset, size);
        // The length is the copy's own, and the offset stays unset because the copy starts at the
        // range's first byte.
        out.size_ = out.block_.Size();
        return out;
    }
    out.block_ = block;
    out.offset_ = offset;
    out.size_ = size;
    return out;
}

bool VPdfImageBudget::Admit(VPdfImage& image) {
    const int64_t bytes = int64_t(image.pixels.Size());
    if (Fits(bytes)) {
        used += bytes;
        return true;
    }
    // Counts both outcomes below: an image refused and one kept only as coded bytes.
    ++declined;
    if (image.jpeg.IsEmpty() && image.jpx.IsEmpty()) return false;
    // The image's width and height stay, since the choice of reduction for a drawing reads them.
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
    if (image.jpeg.IsEmpty() && !image.jpx.IsEmpty())
        return VPdfJpxPixels(image.jpx, image.jpxColours, 0, pixels, width, height);
    if (image.jpeg.IsEmpty() || image.jpeg.Size() > uint32_t(VImageDecoder::kMaxFileBytes)) return false;
    return VImageDecoder::DecodeFormat(kVImageFormatJpeg, image.jpeg.Data(), int32_t(image.jpeg.Size()),
                                       width, height, &pixels, nullptr);
}

bool VPdfImagePixels(const VPdfImage& image, int32_t drawnWidth, int32_t drawnHeight, VByteBuffer& pixels,
                     int32_t* width, int32_t* height, bool* whole) {
    *whole = true;
    // With nothing coded either, the full-size overload answers false.
    if (!image.pixels.IsEmpty() || (image.jpeg.IsEmpty() && image.jpx.IsEmpty()))
        return VPdfImagePixels(image, pixels, width, height);
    if (image.jpeg.IsEmpty()) {
        // The JPEG's choice of reduction, as levels of the wavelet (each halves both sides); data
        // with fewer levels gives the finest reduction it has.
        const int32_t reduction = VImageDecoder::JpegReductionForDrawing(image.pixelWidth, image.pixelHeight,
                                                                         drawnWidth, drawnHeight);
        // A reduction of 8 starts at 3 levels, where a side of 1000 comes out near 125; any
        // failure moves on to the next finer level, ending at full size.
        for (int32_t levels = reduction == 8   ? 3
                              : reduction == 4 ? 2
                              : reduction == 2 ? 1
                                               : 0;
             levels >= 0; --levels) {
            if (VPdfJpxPixels(image.jpx, image.jpxColours, levels, pixels, width, height)) {
                *whole = levels == 0;
                return true;
            }
        }
        return false;
    }
    if (image.jpeg.Size() > uint32_t(VImageDecoder::kMaxFileBytes)) return false;
    return VImageDecoder::DecodeJpegForDrawing(image.jpeg.Data(), int32_t(image.jpeg.Size()), drawnWidth,
                                               drawnHeight, width, height, &pixels, whole);
}

// The result refers to the image's own member or to a static empty range, so it must not outlive
// the image.
const VPdfSharedBytes& VPdfImageUndecoded(const VPdfImage& image) {
    static const VPdfSharedBytes kNone;
    if (!image.pixels.IsEmpty()) return kNone;
    return image.jpeg.IsEmpty() ? image.jpx : image.jpeg;
}

bool VPdfReadJpegFacts(const VPdfSharedBytes& jpeg, VPdfJpegFacts* facts) {
    const uint8_t* d = jpeg.Data();
    const uint32_t n = jpeg.Size();
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    uint32_t at = 2;
    while (at + 4 <= n) {
        if (d[at] != 0xFF) return false;
        const uint8_t marker = d[at + 1];
        // Extra 0xFF bytes may pad a marker; stepping one byte keeps the last of them as its
        // prefix.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const uint32_t length = (uint32_t(d[at + 2]) << 8) | d[at + 3];
        // The length counts its own two bytes but not the marker's: a segment at 2 of length 14
        // puts the next at 18.
        if (length < 2 || at + 2 + length > n) return false;
        const uint8_t* seg = d + at + 4;
        // The flag is set but never cleared, so callers pass fresh facts; a segment after the
        // frame header is not seen.
        if (marker == 0xEE && length >= 7 && memcmp(seg, "Adobe", 5) == 0) facts->adobe = true;
        // C4, C8 and CC lie in the range but are not frame headers.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Eight covers the length (2), precision (1), height (2), width (2) and component
            // count (1).
            if (length < 8) return false;
            facts->height = (int32_t(seg[1]) << 8) | seg[2];
            facts->width = (int32_t(seg[3]) << 8) | seg[4];
            facts->components = seg[5];
            const bool known = facts->components == 1 || facts->components == 3 || facts->components == 4;
            // The facts are already filled in when this is false, so only a true result makes them
            // usable.
            return known && facts->width > 0 && facts->height > 0;
        }
        at += 2 + length;
    }
    return false;
}

VString VPdfUriScheme(const char* uri) {
    if (uri == nullptr) return VString();
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(uri[0])) return VString();
    int32_t n = 1;
    // The terminating zero matches no class and ends the loop.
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

VString VPdfJpegImageEntries(const VPdfJpegFacts& facts) {
    const char* space = facts.components == 1   ? "/DeviceGray"
                        : facts.components == 4 ? "/DeviceCMYK"
                                                : "/DeviceRGB";
    // Adobe CMYK JPEGs hold inverted inks; the reversed ranges read a stored 255 as no ink.
    const char* decode = facts.components == 4 && facts.adobe ? "/Decode [ 1 0 1 0 1 0 1 0 ] " : "";
    return VString::Format("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                           "/BitsPerComponent 8 %s/Filter /DCTDecode ",
                           facts.width, facts.height, space, decode);
}
