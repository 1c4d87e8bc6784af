// Format recognition of the image front end: content sniffing and the extension fallback.
#include "Base/Buffer/VByteOrder.h"
#include "File/Image/VAvifFile.h"
#include "File/Image/VImageDecoder.h"
#include "File/Image/VPsdDecoder.h"

#include <cstring>

namespace {

// An ICO/CUR file has no magic beyond its 6-byte header, so the first directory entry must
// also point at a plausible PNG or DIB image inside the file.
bool IsIcoDirectory(const uint8_t* data, int32_t length) {
    // The 6-byte header plus one 16-byte entry make 22 bytes, which covers the fixed-offset reads
    // up to the last field at data + 18.
    if (length < 22) return false;
    if (data[0] != 0 || data[1] != 0) return false;
    const uint32_t type = VLoadLe16(data + 2);
    if (type != 1 && type != 2) return false;
    const uint32_t count = VLoadLe16(data + 4);
    if (count < 1) return false;
    // A count of 2 gives 6 + 32 = 38, the lowest offset at which an image may start.
    const int64_t directoryEnd = 6 + 16 * int64_t(count);
    if (directoryEnd > length) return false;
    // Held in 64 bits so that offset + size cannot wrap and slip past the length test.
    const int64_t size = VLoadLe32(data + 14);
    const int64_t offset = VLoadLe32(data + 18);
    if (offset < directoryEnd || offset + size > length) return false;
    const uint8_t* image = data + offset;
    if (size >= 8 && image[0] == 0x89 && std::memcmp(image + 1, "PNG", 3) == 0) return true;
    if (size >= 40) {
        // A DIB starts with its own header size, 40 for a plain BITMAPINFOHEADER and more for
        // later ones; a header longer than its image is refused.
        const int64_t headerSize = VLoadLe32(image);
        return headerSize >= 40 && headerSize <= size;
    }
    return false;
}

bool HasSvgTag(const uint8_t* data, int32_t length) {
    if (length < 15) return false;
    // Only the first 1024 bytes are searched, so a tag behind a longer prolog or comment is not
    // found.
    const int32_t window = length < 1024 ? length : 1024;
    for (int32_t i = 0; i + 4 <= window; ++i) {
        if (data[i] != '<') continue;
        // Setting bit 0x20 folds ASCII case: 'S' (0x53) becomes 's' (0x73).
        if ((data[i + 1] | 0x20) == 's' && (data[i + 2] | 0x20) == 'v' && (data[i + 3] | 0x20) == 'g')
            return true;
    }
    return false;
}

// The extension lower-cased (ASCII) compared with a lower-case literal.
bool ExtensionIs(const VString& extension, const char* lower) {
    const int32_t n = extension.Length();
    // Equal lengths keep lower[i] inside the literal in the loop below.
    if (size_t(n) != std::strlen(lower)) return false;
    const char* s = extension.Data();
    for (int32_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

// Signatures at fixed offsets come first and the loose SVG text search last, since its four
// characters could also turn up inside binary data. TGA is never returned here;
// FormatFromExtension is what reports it.
VImageFormat VImageDecoder::SniffFormat(const uint8_t* data, int32_t length) {
    // The 4-byte compares below that have no length test of their own rely on kMinFileBytes being
    // at least 4.
    if (!data || length < kMinFileBytes || length > kMaxFileBytes) return kVImageFormatUnknown;
    const uint8_t* d = data;
    if (d[0] == 'B' && d[1] == 'M') return kVImageFormatBmp;
    if (d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return kVImageFormatJpeg;
    if (length >= 8 && d[0] == 0x89 && std::memcmp(d + 1, "PNG", 3) == 0) return kVImageFormatPng;
    if (length >= 6 && std::memcmp(d, "GIF8", 4) == 0) return kVImageFormatGif;
    if (std::memcmp(d, "qoif", 4) == 0) return kVImageFormatQoi;
    if (length >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0)
        return kVImageFormatWebp;
    // The little-endian and big-endian headers; memcmp goes on past the embedded zero, where a
    // string compare would stop.
    if (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0) return kVImageFormatTiff;
    if (VPsdDecoder::IsPsd(d, length)) return kVImageFormatPsd;
    // An ftyp box begins with its size, whose zero high bytes would pass the ICO header test.
    if (VAvifFile::HasAvifBrand(d, length)) return kVImageFormatAvif;
    if (IsIcoDirectory(d, length)) return kVImageFormatIco;
    if (HasSvgTag(d, length)) return kVImageFormatSvg;
    return kVImageFormatUnknown;
}

bool VImageDecoder::IsCameraRawExtension(const VString& extension) {
    static const char* const kRaw[] = {".nef", ".cr2", ".dng", ".arw", ".orf", ".rw2"};
    for (const char* e : kRaw)
        if (ExtensionIs(extension, e)) return true;
    return false;
}

// Covers only some formats: .jpg or .png gives Unknown, so those depend on SniffFormat. The
// extension must include its dot.
VImageFormat VImageDecoder::FormatFromExtension(const VString& extension) {
    if (extension.IsEmpty()) return kVImageFormatUnknown;
    if (ExtensionIs(extension, ".tga")) return kVImageFormatTga;
    if (ExtensionIs(extension, ".ico") || ExtensionIs(extension, ".cur")) return kVImageFormatIco;
    if (ExtensionIs(extension, ".psd") || ExtensionIs(extension, ".psb")) return kVImageFormatPsd;
    if (ExtensionIs(extension, ".svg")) return kVImageFormatSvg;
    if (ExtensionIs(extension, ".avif")) return kVImageFormatAvif;
    if (IsCameraRawExtension(extension)) return kVImageFormatTiff;
    return kVImageFormatUnknown;
}
