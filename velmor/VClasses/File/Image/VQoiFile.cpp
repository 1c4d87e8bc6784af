#include "File/Image/VQoiFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VVariantMap.h"

#include <cstring>

namespace {

constexpr uint8_t kOpIndex = 0x00;
constexpr uint8_t kOpDiff = 0x40;
constexpr uint8_t kOpLuma = 0x80;
constexpr uint8_t kOpRun = 0xC0;
constexpr uint8_t kOpRgb = 0xFE;
constexpr uint8_t kOpRgba = 0xFF;
constexpr uint8_t kEndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};
constexpr int32_t kHeaderSize = 14;
constexpr int32_t kMaxFile = 0x40000000;

struct Rgba {
    uint8_t r, g, b, a;
};

inline uint32_t PackWord(Rgba p) {
    return uint32_t(p.r) | uint32_t(p.g) << 8 | uint32_t(p.b) << 16 | uint32_t(p.a) << 24;
}
inline uint32_t Hash(Rgba p) { return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) % 64u; }

}  // namespace

VQoiFile::VQoiFile() = default;
VQoiFile::~VQoiFile() = default;

void VQoiFile::Clear() {
    width_ = height_ = 0;
    channels_ = colourSpace_ = 0;
    pixels_.Reset();
    SetLoaded(false);
}

bool VQoiFile::Fail(int32_t code, const char* message) {
    Clear();
    SetError(code, message);
    return false;
}

bool VQoiFile::HasMagic(const uint8_t* data, int32_t length) {
    return data && length >= kHeaderSize && std::memcmp(data, "qoif", 4) == 0;
}

bool VQoiFile::ProbeBytes(const uint8_t* data, int32_t length) {
    return HasMagic(data, length) && length >= 22 && std::memcmp(data + length - 8, kEndMarker, 8) == 0;
}

bool VQoiFile::Parse(const uint8_t* data, int32_t length) {
    Clear();
    ClearError();
    if (!data || length <= 0) return Fail(kErrorNotThisFormat, "null or empty buffer");
    if (length > kMaxFile) return Fail(kErrorLimit, "QOI file exceeds 1GB limit");
    if (!HasMagic(data, length)) return Fail(kErrorNotThisFormat, "not a QOI (magic mismatch)");
    if (length < 22) return Fail(kErrorTruncated, "QOI too small for header + end marker");
    VQoiDescription d;
    VByteBuffer pixels = DecodeBytes(data, length, &d);
    if (pixels.IsEmpty()) return Fail(kErrorCorrupt, "QOI decode failed");
    width_ = d.width;
    height_ = d.height;
    channels_ = d.channels;
    colourSpace_ = d.colourSpace;
    pixels_ = static_cast<VByteBuffer&&>(pixels);
    SetLoaded(true);
    return true;
}

VByteBuffer VQoiFile::DecodeBytes(const uint8_t* data, int32_t length, VQoiDescription* description) {
    if (!data || length < 22 || std::memcmp(data, "qoif", 4) != 0 ||
        std::memcmp(data + length - 8, kEndMarker, 8) != 0)
        return VByteBuffer();
    const uint32_t width = VLoadBe32(data + 4);
    const uint32_t height = VLoadBe32(data + 8);
    const uint8_t channels = data[12];
    const uint8_t colourSpace = data[13];
    if (width == 0 || height == 0 || (channels != 3 && channels != 4) || colourSpace > 1)
        return VByteBuffer();
    if (width > 0x1FFFFFFFu / height) return VByteBuffer();
    // Each chunk byte describes at most 62 pixels (a run), so a short stream cannot claim a huge
    // image and make us allocate for it.
    const uint64_t pixelCount = uint64_t(width) * height;
    if (pixelCount > uint64_t(length - 22) * 62u) return VByteBuffer();
    if (pixelCount * 4 > VByteBuffer::kMaxSize) return VByteBuffer();

    VByteBuffer out;
    if (!out.Allocate(uint32_t(pixelCount * 4))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    Rgba index[64];
    std::memset(index, 0, sizeof(index));
    Rgba px{0, 0, 0, 255};
    const int32_t chunkEnd = length - 8;
    int32_t pos = kHeaderSize;
    uint64_t produced = 0;
    while (produced < pixelCount && pos < chunkEnd) {
        const uint8_t b = data[pos++];
        uint64_t run = 1;
        if (b == kOpRgb) {
            if (pos + 3 > chunkEnd) return VByteBuffer();
            px.r = data[pos];
            px.g = data[pos + 1];
            px.b = data[pos + 2];
            pos += 3;
            index[Hash(px)] = px;
        } else if (b == kOpRgba) {
            if (pos + 4 > chunkEnd) return VByteBuffer();
            px = Rgba{data[pos], data[pos + 1], data[pos + 2], data[pos + 3]};
            pos += 4;
            index[Hash(px)] = px;
        } else if ((b & 0xC0) == kOpIndex) {
            px = index[b];
            index[Hash(px)] = px;
        } else if ((b & 0xC0) == kOpDiff) {
            px.r = uint8_t(px.r + ((b >> 4) & 3) - 2);
            px.g = uint8_t(px.g + ((b >> 2) & 3) - 2);
            px.b = uint8_t(px.b + (b & 3) - 2);
            index[Hash(px)] = px;
        } else if ((b & 0xC0) == kOpLuma) {
            if (pos + 1 > chunkEnd) return VByteBuffer();
            const uint8_t b2 = data[pos++];
            const int dg = (b & 0x3F) - 32;
            px.r = uint8_t(px.r + dg - 8 + ((b2 >> 4) & 0x0F));
            px.g = uint8_t(px.g + dg);
            px.b = uint8_t(px.b + dg - 8 + (b2 & 0x0F));
            index[Hash(px)] = px;
        } else {
            run = (b & 0x3F) + 1u;
            if (run > pixelCount - produced) run = pixelCount - produced;
        }
        for (uint64_t i = 0; i < run; ++i) {
            o[0] = px.r;
            o[1] = px.g;
            o[2] = px.b;
            o[3] = px.a;
            o += 4;
        }
        produced += run;
    }
    if (produced != pixelCount) return VByteBuffer();
    if (description) {
        description->width = width;
        description->height = height;
        description->channels = channels;
        description->colourSpace = colourSpace;
    }
    return out;
}

VByteBuffer VQoiFile::EncodeRgba(const uint8_t* pixels, uint32_t width, uint32_t height, uint8_t channels,
                                 uint8_t colourSpace) {
    if (!pixels || width == 0 || height == 0 || (channels != 3 && channels != 4) || colourSpace > 1)
        return VByteBuffer();
    if (width > 429496725u / height) return VByteBuffer();
    const uint64_t pixelCount = uint64_t(width) * height;
    const uint64_t reserve = pixelCount * 5 + 22;
    if (reserve > VByteBuffer::kMaxSize) return VByteBuffer();
    VByteBuffer out;
    if (!out.Allocate(uint32_t(reserve))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    std::memcpy(o, "qoif", 4);
    VStoreBe32(o + 4, width);
    VStoreBe32(o + 8, height);
    o[12] = channels;
    o[13] = colourSpace;
    uint32_t pos = kHeaderSize;

    // Pixels compared and indexed as one 32-bit word (R, G, B, A in memory order).
    uint32_t index[64];
    std::memset(index, 0, sizeof(index));
    Rgba prev{0, 0, 0, 255};
    uint32_t prevWord = PackWord(prev);
    uint32_t run = 0;
    const uint8_t* p = pixels;
    for (uint64_t i = 0; i < pixelCount; ++i, p += channels) {
        const Rgba px{p[0], p[1], p[2], channels == 4 ? p[3] : uint8_t(255)};
        const uint32_t word = PackWord(px);
        if (word == prevWord) {
            ++run;
            if (run == 62 || i + 1 == pixelCount) {
                o[pos++] = uint8_t(kOpRun | (run - 1));
                run = 0;
            }
            continue;
        }
        if (run > 0) {
            o[pos++] = uint8_t(kOpRun | (run - 1));
            run = 0;
        }
        const uint32_t h = Hash(px);
        if (index[h] == word) {
            o[pos++] = uint8_t(kOpIndex | h);
        } else {
            index[h] = word;
            if (px.a == prev.a) {
                const int dr = int(px.r) - int(prev.r);
                const int dg = int(px.g) - int(prev.g);
                const int db = int(px.b) - int(prev.b);
                const int drg = dr - dg;
                const int dbg = db - dg;
                if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                    o[pos++] = uint8_t(kOpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
                } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8 && dbg <= 7) {
                    o[pos++] = uint8_t(kOpLuma | (dg + 32));
                    o[pos++] = uint8_t((drg + 8) << 4 | (dbg + 8));
                } else {
                    o[pos++] = kOpRgb;
                    o[pos++] = px.r;
                    o[pos++] = px.g;
                    o[pos++] = px.b;
                }
            } else {
                o[pos++] = kOpRgba;
                o[pos++] = px.r;
                o[pos++] = px.g;
                o[pos++] = px.b;
                o[pos++] = px.a;
            }
        }
        prev = px;
        prevWord = word;
    }
    std::memcpy(o + pos, kEndMarker, 8);
    pos += 8;
    out.Truncate(pos);
    return out;
}

uint32_t VQoiFile::GetPixel(uint32_t x, uint32_t y) const {
    if (x >= width_ || y >= height_) return 0;
    const uint64_t offset = (uint64_t(y) * width_ + x) * 4;
    if (offset + 4 > pixels_.Size()) return 0;
    const uint8_t* p = pixels_.Data() + offset;
    return uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

VByteBuffer VQoiFile::Serialize() {
    if (pixels_.IsEmpty() || width_ == 0 || height_ == 0) return VByteBuffer();
    const uint64_t bytes = uint64_t(width_) * height_ * 4;
    if (bytes >= 0x7FFFFFFFu || pixels_.Size() < bytes) return VByteBuffer();
    return EncodeRgba(pixels_.Data(), width_, height_, 4, colourSpace_);
}

VVariantMap* VQoiFile::HeaderFields() {
    VVariantMap* map = VNew<VVariantMap>(8);
    if (!map) return nullptr;
    if (!map->SetUInt32(1, width_) || !map->SetUInt32(2, height_) || !map->SetBool(3, channels_) ||
        !map->SetBool(4, colourSpace_) || !map->SetBytes(5, pixels_)) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}
