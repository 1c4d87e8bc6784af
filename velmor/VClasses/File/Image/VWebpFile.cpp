#include "File/Image/VWebpFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "File/Image/VVp8ColorConvert.h"
#include "File/Image/VVp8Decoder.h"

#include <cstring>

namespace {

constexpr int32_t kMaxFile = 0x40000000;

uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

bool HasMagic(const uint8_t* data, int32_t length) {
    return data && length >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

}  // namespace

void VWebpFile::Reset() {
    SetLoaded(false);
    bytes_.Reset();
    kind_ = kKindNone;
    canvasWidth_ = canvasHeight_ = 0;
    flags_ = 0;
}

bool VWebpFile::Fail(int32_t code, const char* message) {
    Reset();
    SetError(code, message);
    return false;
}

bool VWebpFile::ProbeBytes(const uint8_t* data, int32_t length) { return HasMagic(data, length); }

bool VWebpFile::Parse(const uint8_t* data, int32_t length) {
    Reset();
    ClearError();
    if (!data || length < 12 || length > kMaxFile)
        return Fail(kErrorNotThisFormat, "not WebP (invalid buffer size or NULL)");
    if (!HasMagic(data, length)) return Fail(kErrorNotThisFormat, "not WebP (RIFF + WEBP magic mismatch)");

    // The first chunk decides the kind (WebP container, "Simple" and "Extended" file formats).
    const char* headerFailed = "WebP sub-chunk header parse failed";
    if (length < 20) return Fail(kErrorCorrupt, headerFailed);
    const uint8_t* chunk = data + 12;
    const uint8_t* payload = chunk + 8;
    const int64_t available = int64_t(length) - 20;
    Kind kind = kKindNone;
    uint32_t width = 0, height = 0, flags = 0;
    if (std::memcmp(chunk, "VP8X", 4) == 0) {
        if (available < 10) return Fail(kErrorCorrupt, headerFailed);
        kind = kKindVp8X;
        flags = payload[0];
        width = Le24(payload + 4) + 1;
        height = Le24(payload + 7) + 1;
    } else if (std::memcmp(chunk, "VP8L", 4) == 0) {
        // Signature byte 0x2F, then 14-bit width - 1 and 14-bit height - 1, least significant bit first.
        if (available < 5 || payload[0] != 0x2f) return Fail(kErrorCorrupt, headerFailed);
        const uint32_t bits = VLoadLe32(payload + 1);
        kind = kKindVp8L;
        width = (bits & 0x3fff) + 1;
        height = ((bits >> 14) & 0x3fff) + 1;
    } else if (std::memcmp(chunk, "VP8 ", 4) == 0) {
        // RFC 6386 section 9.1: 3-byte frame tag (bit 0 clear for a key frame), start code
        // 9D 01 2A, then 14-bit width and height with 2-bit scale fields.
        if (available < 10 || (payload[0] & 1) != 0 || payload[3] != 0x9d || payload[4] != 0x01 ||
            payload[5] != 0x2a)
            return Fail(kErrorCorrupt, headerFailed);
        kind = kKindVp8;
        width = VLoadLe16(payload + 6) & 0x3fff;
        height = VLoadLe16(payload + 8) & 0x3fff;
    }
    if (kind == kKindNone || width == 0 || height == 0) return Fail(kErrorCorrupt, headerFailed);

    bytes_.InitFromBytes(data, uint32_t(length));
    if (bytes_.Size() != uint32_t(length)) return Fail(kErrorOutOfMemory, "WebP raw buffer OOM");
    kind_ = kind;
    canvasWidth_ = int32_t(width);
    canvasHeight_ = int32_t(height);
    flags_ = flags;
    SetLoaded(true);
    return true;
}

VByteBuffer VWebpFile::Serialize() {
    if (!IsLoaded()) return VByteBuffer();
    return bytes_;
}

bool VWebpFile::DecodeRgba(VByteBuffer& pixels, int32_t& width, int32_t& height) {
    (void)pixels;
    (void)width;
    (void)height;
    if (!IsLoaded() || bytes_.Size() < 12 || bytes_.Size() > uint32_t(kMaxFile)) return false;
    // No VP8 / VP8L bitstream decoder is built in: every body is reported as undecodable.
    return false;
}

// VP8 key frames ------------------------------------------------------------------------------

bool VWebpFile::DecodeVp8(const uint8_t* data, int32_t length, VByteBuffer& pixels, int32_t& width,
                          int32_t& height) {
    width = height = 0;
    if (!data || length < 0) return false;
    VVp8Decoder decoder;
    if (!decoder.Decode(data, size_t(length))) return false;
    decoder.Filter();
    const uint32_t size = uint32_t(decoder.Width()) * uint32_t(decoder.Height()) * 4;
    pixels.InitSized(size, false);
    if (pixels.Size() != size) return false;
    VVp8ConvertToRgba(decoder.YPlane(), decoder.YStride(), decoder.UPlane(), decoder.VPlane(),
                      decoder.UvStride(), decoder.Width(), decoder.Height(), pixels.MutableData());
    width = decoder.Width();
    height = decoder.Height();
    return true;
}
