#include "File/Image/VWebpFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "File/Image/VVp8ColorConvert.h"
#include "File/Image/VVp8Decoder.h"
#include "File/Image/VWebpPrefixCode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

constexpr int32_t kMaxFile = 0x40000000;

uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

bool HasMagic(const uint8_t* data, int32_t length) {
    return data && length >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

}  // namespace

// ---- Lossless bitstream and alpha planes ----

namespace {

// Size limits of every lossless image and sub-image.
constexpr int64_t kLosslessMaxPixels = int64_t(1) << 28;
constexpr int64_t kLosslessMaxBytes = int64_t(1) << 30;
constexpr int32_t kLosslessMaxPayload = 0x40000000;
constexpr uint8_t kLosslessSignature = 0x2F;
constexpr uint32_t kColorCacheMultiplier = 0x1E35A7BDu;
constexpr int32_t kLiteralCodes = 256;
constexpr int32_t kLengthCodes = 24;
constexpr int32_t kDistanceCodes = 40;
// The least number of bits a prefix code takes in the stream (simple form, one 1-bit symbol).
constexpr int64_t kMinBitsPerCode = 4;
constexpr int32_t kCodesPerGroup = 5;

enum LosslessTransformType : uint32_t {
    kTransformPredictor = 0,
    kTransformColor = 1,
    kTransformSubtractGreen = 2,
    kTransformColorIndexing = 3,
};

// The 120 neighbourhood offsets ordered by distance, then larger dy, then dx of 0 or more first;
// each stored as (dy x 16) + (8 - dx).
struct LosslessDistanceMap {
    uint8_t entries[120];
};

constexpr LosslessDistanceMap MakeLosslessDistanceMap() {
    struct Offset {
        int32_t dx, dy;
    };
    Offset offsets[120] = {};
    int32_t n = 0;
    for (int32_t dy = 0; dy <= 7; ++dy)
        for (int32_t dx = -7; dx <= 8; ++dx)
            if (dy > 0 || dx >= 1) offsets[n++] = {dx, dy};
    const auto before = [](const Offset& a, const Offset& b) {
        const int32_t da = a.dx * a.dx + a.dy * a.dy, db = b.dx * b.dx + b.dy * b.dy;
        if (da != db) return da < db;
        if (a.dy != b.dy) return a.dy > b.dy;
        return a.dx >= 0 && b.dx < 0;
    };
    for (int32_t i = 1; i < n; ++i)  // insertion sort: stable and constexpr
        for (int32_t j = i; j > 0 && before(offsets[j], offsets[j - 1]); --j) {
            const Offset t = offsets[j];
            offsets[j] = offsets[j - 1];
            offsets[j - 1] = t;
        }
    LosslessDistanceMap map = {};
    for (int32_t i = 0; i < n; ++i) map.entries[i] = uint8_t(offsets[i].dy * 16 + ((8 - offsets[i].dx) & 15));
    return map;
}

// Built at compile time: shared read-only by every decode on every thread.
constexpr LosslessDistanceMap kLosslessDistanceMap = MakeLosslessDistanceMap();

uint32_t LosslessAddPixels(uint32_t a, uint32_t b) {
    const uint32_t ag = (a & 0xFF00FF00u) + (b & 0xFF00FF00u);
    const uint32_t rb = (a & 0x00FF00FFu) + (b & 0x00FF00FFu);
    return (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
}

uint32_t LosslessAverage2(uint32_t a, uint32_t b) {
    // Per channel (a + b) / 2 without carries between channels.
    return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b);
}

int32_t LosslessChannel(uint32_t v, int32_t shift) { return int32_t((v >> shift) & 0xFF); }

int32_t LosslessClamp(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

uint32_t LosslessSelect(uint32_t left, uint32_t top, uint32_t topLeft) {
    int32_t pl = 0, pt = 0;
    for (int32_t shift = 0; shift < 32; shift += 8) {
        const int32_t l = LosslessChannel(left, shift), t = LosslessChannel(top, shift);
        const int32_t estimate = l + t - LosslessChannel(topLeft, shift);
        pl += estimate > l ? estimate - l : l - estimate;
        pt += estimate > t ? estimate - t : t - estimate;
    }
    return pl < pt ? left : top;
}

uint32_t LosslessClampFull(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t out = 0;
    for (int32_t shift = 0; shift < 32; shift += 8)
        out |= uint32_t(LosslessClamp(LosslessChannel(a, shift) + LosslessChannel(b, shift) -
                                      LosslessChannel(c, shift)))
               << shift;
    return out;
}

uint32_t LosslessClampHalf(uint32_t a, uint32_t b) {
    uint32_t out = 0;
    for (int32_t shift = 0; shift < 32; shift += 8) {
        const int32_t ca = LosslessChannel(a, shift);
        out |= uint32_t(LosslessClamp(ca + (ca - LosslessChannel(b, shift)) / 2)) << shift;
    }
    return out;
}

// The green, red, blue, alpha and distance codes of one prefix-code group.
struct LosslessGroup {
    VWebpPrefixCode codes[kCodesPerGroup];
};

void LosslessFreeGroups(LosslessGroup* groups, int32_t count) {
    if (!groups) return;
    for (int32_t g = 0; g < count; ++g)
        for (VWebpPrefixCode& code : groups[g].codes) code.Clear();
    VFree(groups);
}

bool LosslessSizeOk(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return false;
    const int64_t pixels = int64_t(width) * height;
    return pixels <= kLosslessMaxPixels && pixels * 4 <= kLosslessMaxBytes;
}

int32_t LosslessSubSize(int32_t size, int32_t bits) {
    return int32_t((int64_t(size) + (1 << bits) - 1) >> bits);
}

uint32_t* LosslessAllocPixels(int64_t count) { return static_cast<uint32_t*>(VMalloc(uint64_t(count) * 4)); }

// Extra bits of a length or distance prefix symbol.
uint32_t LosslessPrefixValue(int32_t symbol, VWebpBitReader& reader) {
    if (symbol < 4) return uint32_t(symbol) + 1;
    const int32_t extra = (symbol - 2) >> 1;
    return ((2u + (uint32_t(symbol) & 1u)) << extra) + reader.ReadBits(extra) + 1;
}

struct LosslessTransform {
    uint32_t type = 0;
    int32_t bits = 0;         // size bits (predictor, colour) or width bits (colour indexing)
    int32_t width = 0;        // the image width the transform applies at
    int32_t subWidth = 0;     // blocks across (predictor, colour)
    int32_t paletteSize = 0;  // colour indexing
    uint32_t* data = nullptr;
};

void LosslessUndoPredictor(uint32_t* px, int32_t width, int32_t height, const LosslessTransform& t) {
    const int32_t bits = t.bits;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = px + int64_t(y) * width;
        if (y == 0) {
            row[0] = LosslessAddPixels(row[0], 0xFF000000u);
            for (int32_t x = 1; x < width; ++x) row[x] = LosslessAddPixels(row[x], row[x - 1]);
            continue;
        }
        const uint32_t* top = row - width;
        const uint32_t* blocks = t.data + int64_t(y >> bits) * t.subWidth;
        row[0] = LosslessAddPixels(row[0], top[0]);
        // The top-right neighbour of the last column is the first pixel of this row, which is
        // where top[width] points.
        for (int32_t x = 1; x < width; ++x) {
            const int32_t mode = int32_t((blocks[x >> bits] >> 8) & 0xF);
            row[x] = LosslessAddPixels(
                row[x], VWebpFile::PredictPixel(mode, row[x - 1], top[x], top[x - 1], top[x + 1]));
        }
    }
}

int32_t LosslessColorDelta(int8_t t, int8_t c) { return (int32_t(t) * int32_t(c)) >> 5; }

void LosslessUndoColor(uint32_t* px, int32_t width, int32_t height, const LosslessTransform& t) {
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = px + int64_t(y) * width;
        const uint32_t* blocks = t.data + int64_t(y >> t.bits) * t.subWidth;
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t e = blocks[x >> t.bits];
            const uint32_t v = row[x];
            const int8_t green = int8_t(v >> 8);
            const int32_t red = int32_t((v >> 16) & 0xFF) + LosslessColorDelta(int8_t(e), green);
            const int32_t blue = int32_t(v & 0xFF) + LosslessColorDelta(int8_t(e >> 8), green) +
                                 LosslessColorDelta(int8_t(e >> 16), int8_t(red));
            row[x] = (v & 0xFF00FF00u) | (uint32_t(red & 0xFF) << 16) | uint32_t(blue & 0xFF);
        }
    }
}

void LosslessUndoSubtractGreen(uint32_t* px, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t v = px[i];
        const uint32_t green = (v >> 8) & 0xFF;
        px[i] = LosslessAddPixels(v, green << 16 | green);
    }
}

// Expands the packed indices to palette colours at the full width; null on allocation failure.
uint32_t* LosslessUndoColorIndexing(const uint32_t* packed, int32_t width, int32_t height,
                                    const LosslessTransform& t) {
    uint32_t* out = LosslessAllocPixels(int64_t(width) * height);
    if (!out) return nullptr;
    const int32_t bits = t.bits;
    const int32_t packedWidth = LosslessSubSize(width, bits);
    const int32_t indexBits = 8 >> bits;
    const uint32_t indexMask = (1u << indexBits) - 1;
    const int32_t perPixelMask = (1 << bits) - 1;
    for (int32_t y = 0; y < height; ++y) {
        const uint32_t* src = packed + int64_t(y) * packedWidth;
        uint32_t* dst = out + int64_t(y) * width;
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t green = (src[x >> bits] >> 8) & 0xFF;
            const uint32_t index = (green >> ((x & perPixelMask) * indexBits)) & indexMask;
            dst[x] = index < uint32_t(t.paletteSize) ? t.data[index] : 0u;
        }
    }
    return out;
}

}  // namespace

void VWebpFile::InitDistanceTable(uint8_t* table) {
    if (!table) return;
    const LosslessDistanceMap map = MakeLosslessDistanceMap();
    std::memcpy(table, map.entries, sizeof(map.entries));
}

int32_t VWebpFile::PlaneCodeToDistance(int32_t code, int32_t width) {
    if (code > 120) return code - 120;
    if (code < 1) return 1;
    const uint8_t entry = kLosslessDistanceMap.entries[code - 1];
    const int64_t distance = int64_t(entry >> 4) * width + (8 - int32_t(entry & 15));
    return distance < 1 ? 1 : distance > INT32_MAX ? INT32_MAX : int32_t(distance);
}

uint32_t VWebpFile::PredictPixel(int32_t mode, uint32_t left, uint32_t top, uint32_t topLeft,
                                 uint32_t topRight) {
    switch (mode) {
    case 1: return left;
    case 2: return top;
    case 3: return topRight;
    case 4: return topLeft;
    case 5: return LosslessAverage2(LosslessAverage2(left, topRight), top);
    case 6: return LosslessAverage2(left, topLeft);
    case 7: return LosslessAverage2(left, top);
    case 8: return LosslessAverage2(topLeft, top);
    case 9: return LosslessAverage2(top, topRight);
    case 10: return LosslessAverage2(LosslessAverage2(left, topLeft), LosslessAverage2(top, topRight));
    case 11: return LosslessSelect(left, top, topLeft);
    case 12: return LosslessClampFull(left, top, topLeft);
    case 13: return LosslessClampHalf(LosslessAverage2(left, top), topLeft);
    default: return 0xFF000000u;
    }
}

uint32_t* VWebpFile::DecodeEntropyImage(VWebpBitReader& reader, int32_t width, int32_t height, bool isMain) {
    if (width <= 0 || height <= 0 || int64_t(width) * height > kLosslessMaxPixels) return nullptr;
    const int64_t total = int64_t(width) * height;

    int32_t cacheBits = 0;
    if (reader.ReadBits(1) == 1) {
        cacheBits = int32_t(reader.ReadBits(4));
        if (cacheBits < 1 || cacheBits > 11) return nullptr;
    }

    uint32_t* meta = nullptr;
    int32_t prefixBits = 0;
    int32_t metaWidth = 0;
    int32_t groupCount = 1;
    if (isMain && reader.ReadBits(1) == 1) {
        prefixBits = int32_t(reader.ReadBits(3)) + 2;
        metaWidth = LosslessSubSize(width, prefixBits);
        const int32_t metaHeight = LosslessSubSize(height, prefixBits);
        meta = DecodeEntropyImage(reader, metaWidth, metaHeight, false);
        if (!meta) return nullptr;
        const int64_t metaPixels = int64_t(metaWidth) * metaHeight;
        uint32_t largest = 0;
        for (int64_t i = 0; i < metaPixels; ++i) largest = std::max(largest, (meta[i] >> 8) & 0xFFFF);
        groupCount = int32_t(largest) + 1;
        if (groupCount > metaPixels || reader.HasError()) {
            VFree(meta);
            return nullptr;
        }
    }

    // Every code takes some bits: a stream too short to hold the groups would end in the reader's
    // error flag anyway, so it is refused before the group array is allocated.
    if (int64_t(groupCount) * kCodesPerGroup * kMinBitsPerCode > reader.BitsLeft()) {
        if (meta) VFree(meta);
        return nullptr;
    }
    const int32_t cacheSize = cacheBits ? 1 << cacheBits : 0;
    LosslessGroup* groups =
        static_cast<LosslessGroup*>(VMalloc(uint64_t(groupCount) * sizeof(LosslessGroup)));
    bool ok = groups != nullptr;
    if (groups)
        for (int32_t g = 0; g < groupCount; ++g)
            for (VWebpPrefixCode& code : groups[g].codes) new (&code) VWebpPrefixCode();
    const int32_t alphabets[kCodesPerGroup] = {kLiteralCodes + kLengthCodes + cacheSize, 256, 256, 256,
                                               kDistanceCodes};
    for (int32_t g = 0; ok && g < groupCount; ++g)
        for (int32_t c = 0; ok && c < kCodesPerGroup; ++c) ok = groups[g].codes[c].Read(alphabets[c], reader);
    // The image and its cache are made only once the codes have been read.
    uint32_t* cache =
        ok && cacheSize ? static_cast<uint32_t*>(VCalloc(cacheSize, sizeof(uint32_t))) : nullptr;
    uint32_t* pixels = ok ? LosslessAllocPixels(total) : nullptr;
    ok = ok && pixels && (cacheSize == 0 || cache);

    const int32_t cacheShift = 32 - cacheBits;
    int64_t pos = 0;
    int32_t x = 0;
    int32_t y = 0;
    const LosslessGroup* group = ok ? &groups[0] : nullptr;
    while (ok && pos < total) {
        if (meta)
            group = &groups[(meta[int64_t(y >> prefixBits) * metaWidth + (x >> prefixBits)] >> 8) & 0xFFFF];
        const int32_t s = group->codes[0].ReadSymbol(reader);
        if (s < 0 || reader.HasError()) {
            ok = false;
            break;
        }
        if (s < kLiteralCodes) {
            const int32_t red = group->codes[1].ReadSymbol(reader);
            const int32_t blue = group->codes[2].ReadSymbol(reader);
            const int32_t alpha = group->codes[3].ReadSymbol(reader);
            if (red < 0 || blue < 0 || alpha < 0) {
                ok = false;
                break;
            }
            const uint32_t argb =
                uint32_t(alpha) << 24 | uint32_t(red) << 16 | uint32_t(s) << 8 | uint32_t(blue);
            pixels[pos++] = argb;
            if (cache) cache[(kColorCacheMultiplier * argb) >> cacheShift] = argb;
            if (++x == width) {
                x = 0;
                ++y;
            }
        } else if (s < kLiteralCodes + kLengthCodes) {
            const uint32_t length = LosslessPrefixValue(s - kLiteralCodes, reader);
            const int32_t distanceSymbol = group->codes[4].ReadSymbol(reader);
            if (distanceSymbol < 0) {
                ok = false;
                break;
            }
            const uint32_t code = LosslessPrefixValue(distanceSymbol, reader);
            const int64_t distance = PlaneCodeToDistance(int32_t(code), width);
            if (distance > pos) {
                ok = false;
                break;
            }
            // A copy running past the end stops at the last pixel.
            const int64_t count = std::min<int64_t>(length, total - pos);
            uint32_t* dst = pixels + pos;
            const uint32_t* src = dst - distance;
            for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
            if (cache)
                for (int64_t i = 0; i < count; ++i)
                    cache[(kColorCacheMultiplier * dst[i]) >> cacheShift] = dst[i];
            pos += count;
            x += int32_t(count % width);
            y += int32_t(count / width);
            if (x >= width) {
                x -= width;
                ++y;
            }
        } else {
            const int32_t index = s - kLiteralCodes - kLengthCodes;
            if (!cache || index >= cacheSize) {
                ok = false;
                break;
            }
            const uint32_t argb = cache[index];
            pixels[pos++] = argb;
            cache[(kColorCacheMultiplier * argb) >> cacheShift] = argb;
            if (++x == width) {
                x = 0;
                ++y;
            }
        }
    }

    LosslessFreeGroups(groups, groupCount);
    if (cache) VFree(cache);
    if (meta) VFree(meta);
    if (!ok) {
        if (pixels) VFree(pixels);
        return nullptr;
    }
    return pixels;
}

uint32_t* VWebpFile::DecodeLosslessImage(VWebpBitReader& reader, int32_t width, int32_t height) {
    if (!LosslessSizeOk(width, height)) return nullptr;
    LosslessTransform transforms[4];
    int32_t count = 0;
    bool seen[4] = {};
    int32_t currentWidth = width;
    bool ok = true;
    while (ok && reader.ReadBits(1) == 1) {
        const uint32_t type = reader.ReadBits(2);
        if (count == 4 || seen[type]) {
            ok = false;
            break;
        }
        seen[type] = true;
        LosslessTransform& t = transforms[count++];
        t.type = type;
        t.width = currentWidth;
        if (type == kTransformPredictor || type == kTransformColor) {
            t.bits = int32_t(reader.ReadBits(3)) + 2;
            t.subWidth = LosslessSubSize(currentWidth, t.bits);
            t.data = DecodeEntropyImage(reader, t.subWidth, LosslessSubSize(height, t.bits), false);
            ok = t.data != nullptr;
        } else if (type == kTransformColorIndexing) {
            t.paletteSize = int32_t(reader.ReadBits(8)) + 1;
            t.data = DecodeEntropyImage(reader, t.paletteSize, 1, false);
            ok = t.data != nullptr;
            if (ok)
                for (int32_t i = 1; i < t.paletteSize; ++i)
                    t.data[i] = LosslessAddPixels(t.data[i], t.data[i - 1]);
            t.bits = t.paletteSize <= 2 ? 3 : t.paletteSize <= 4 ? 2 : t.paletteSize <= 16 ? 1 : 0;
            currentWidth = LosslessSubSize(currentWidth, t.bits);
        }
    }

    uint32_t* pixels = ok ? DecodeEntropyImage(reader, currentWidth, height, true) : nullptr;
    for (int32_t i = count - 1; pixels && i >= 0; --i) {
        const LosslessTransform& t = transforms[i];
        switch (t.type) {
        case kTransformPredictor: LosslessUndoPredictor(pixels, t.width, height, t); break;
        case kTransformColor: LosslessUndoColor(pixels, t.width, height, t); break;
        case kTransformSubtractGreen: LosslessUndoSubtractGreen(pixels, int64_t(t.width) * height); break;
        default: {
            uint32_t* full = LosslessUndoColorIndexing(pixels, t.width, height, t);
            VFree(pixels);
            pixels = full;
            break;
        }
        }
    }
    for (int32_t i = 0; i < count; ++i)
        if (transforms[i].data) VFree(transforms[i].data);
    return pixels;
}

bool VWebpFile::DecodeVp8l(const uint8_t* data, int32_t length, VByteBuffer& pixels, int32_t& width,
                           int32_t& height) {
    if (!data || length < 5 || length > kLosslessMaxPayload || data[0] != kLosslessSignature) return false;
    VWebpBitReader reader;
    reader.Init(data, length);
    (void)reader.ReadBits(8);
    const int32_t w = int32_t(reader.ReadBits(14)) + 1;
    const int32_t h = int32_t(reader.ReadBits(14)) + 1;
    (void)reader.ReadBits(1);  // the alpha hint: the decoded alpha is whatever the data gives
    if (reader.ReadBits(3) != 0) return false;
    if (!LosslessSizeOk(w, h)) return false;
    uint32_t* argb = DecodeLosslessImage(reader, w, h);
    if (!argb) return false;
    const int64_t count = int64_t(w) * h;
    pixels.InitSized(uint32_t(count * 4), false);
    if (pixels.Size() != uint32_t(count * 4)) {
        VFree(argb);
        pixels.Reset();
        return false;
    }
    uint8_t* out = pixels.MutableData();
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t v = argb[i];
        out[4 * i + 0] = uint8_t(v >> 16);
        out[4 * i + 1] = uint8_t(v >> 8);
        out[4 * i + 2] = uint8_t(v);
        out[4 * i + 3] = uint8_t(v >> 24);
    }
    VFree(argb);
    width = w;
    height = h;
    return true;
}

bool VWebpFile::DecodeAlpha(const uint8_t* data, int32_t length, int32_t width, int32_t height,
                            uint8_t* rgba) {
    if (!data || !rgba || length < 1 || !LosslessSizeOk(width, height)) return false;
    const uint8_t header = data[0];
    if (header & 0x02) return false;  // compression methods 2 and 3 do not exist
    const int32_t compression = header & 0x03;
    const int32_t filter = (header >> 2) & 0x03;
    const int64_t count = int64_t(width) * height;
    VByteBuffer planeBuffer;
    planeBuffer.InitSized(uint32_t(count), false);
    if (planeBuffer.Size() != uint32_t(count)) return false;
    uint8_t* plane = planeBuffer.MutableData();
    const uint8_t* body = data + 1;
    const int32_t bodyLength = length - 1;

    if (compression == 1) {
        if (bodyLength < 1) return false;
        VWebpBitReader reader;
        reader.Init(body, bodyLength);
        uint32_t* argb = DecodeLosslessImage(reader, width, height);
        // Some writers put a whole lossless bitstream, header included, into the chunk.
        if (!argb && bodyLength >= 5 && body[0] == kLosslessSignature) {
            const uint32_t bits = VLoadLe32(body + 1);
            if ((bits & 0x3FFF) == uint32_t(width - 1) && ((bits >> 14) & 0x3FFF) == uint32_t(height - 1) &&
                (bits >> 29) == 0) {
                reader.Init(body + 5, bodyLength - 5);
                argb = DecodeLosslessImage(reader, width, height);
            }
        }
        if (!argb) return false;
        for (int64_t i = 0; i < count; ++i) plane[i] = uint8_t(argb[i] >> 8);
        VFree(argb);
    } else {
        if (bodyLength < count) return false;
        std::memcpy(plane, body, size_t(count));
    }

    if (filter != 0) {
        for (int32_t x = 1; x < width; ++x) plane[x] = uint8_t(plane[x] + plane[x - 1]);
        for (int32_t y = 1; y < height; ++y) {
            uint8_t* row = plane + int64_t(y) * width;
            const uint8_t* above = row - width;
            row[0] = uint8_t(row[0] + above[0]);
            for (int32_t x = 1; x < width; ++x) {
                int32_t predicted = 0;
                if (filter == 1) {
                    predicted = row[x - 1];
                } else if (filter == 2) {
                    predicted = above[x];
                } else {
                    predicted = LosslessClamp(int32_t(row[x - 1]) + above[x] - above[x - 1]);
                }
                row[x] = uint8_t(row[x] + predicted);
            }
        }
    }
    for (int64_t i = 0; i < count; ++i) rgba[4 * i + 3] = plane[i];
    return true;
}

// ---- End of the lossless bitstream and alpha planes ----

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
