#include "File/Image/VTgaFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VVariantMap.h"

#include <cstring>

namespace {

constexpr int32_t kMaxFile = 0x40000000;

inline uint32_t ColourMapBytes(const VTgaHeader& h) {
    return h.colourMapType == 1 ? uint32_t(h.colourMapLength) * ((h.colourMapEntrySize + 7u) / 8u) : 0u;
}

// 5-5-5 with bit 15 ignored, each channel widened with rounding.
inline void From555(uint16_t v, uint8_t* o) {
    o[0] = uint8_t((((v >> 10) & 31u) * 255u + 15u) / 31u);
    o[1] = uint8_t((((v >> 5) & 31u) * 255u + 15u) / 31u);
    o[2] = uint8_t(((v & 31u) * 255u + 15u) / 31u);
    o[3] = 255;
}

}  // namespace

VTgaFile::VTgaFile() = default;
VTgaFile::~VTgaFile() = default;

void VTgaFile::Clear() {
    header_ = VTgaHeader();
    bytes_.Reset();
    SetLoaded(false);
}

bool VTgaFile::Fail(int32_t code, const char* message) {
    Clear();
    SetError(code, message);
    return false;
}

bool VTgaFile::ParseHeader(const uint8_t* data, int32_t length, VTgaHeader* out) {
    if (!data || length < 18) return false;
    VTgaHeader h;
    h.idLength = data[0];
    h.colourMapType = data[1];
    h.imageType = data[2];
    h.colourMapFirst = VLoadLe16(data + 3);
    h.colourMapLength = VLoadLe16(data + 5);
    h.colourMapEntrySize = data[7];
    h.xOrigin = VLoadLe16(data + 8);
    h.yOrigin = VLoadLe16(data + 10);
    h.width = VLoadLe16(data + 12);
    h.height = VLoadLe16(data + 14);
    h.pixelDepth = data[16];
    h.descriptor = data[17];
    h.topToBottom = (h.descriptor & 0x20) != 0;
    h.runLength = h.imageType >= 9;
    if (h.colourMapType > 1) return false;
    switch (h.imageType) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 9:
    case 10:
    case 11: break;
    default: return false;
    }
    switch (h.pixelDepth) {
    case 8:
    case 15:
    case 16:
    case 24:
    case 32: break;
    default: return false;
    }
    if (h.imageType != 0) {
        if (h.width == 0 || h.height == 0) return false;
        if ((h.imageType == 1 || h.imageType == 9) && h.colourMapType != 1) return false;
    }
    if (h.colourMapType == 1 && h.colourMapLength != 0) {
        switch (h.colourMapEntrySize) {
        case 15:
        case 16:
        case 24:
        case 32: break;
        default: return false;
        }
    }
    if (out) *out = h;
    return true;
}

bool VTgaFile::IsValidHeader(const uint8_t* data, int32_t length) {
    return ParseHeader(data, length, nullptr);
}

bool VTgaFile::ProbeBytes(const uint8_t* data, int32_t length) { return IsValidHeader(data, length); }

bool VTgaFile::Parse(const uint8_t* data, int32_t length) {
    Clear();
    ClearError();
    if (!data || length < 18) return Fail(kErrorTruncated, "TGA needs \xE2\x89\xA5 18-byte header");
    if (length > kMaxFile) return Fail(kErrorLimit, "TGA file exceeds 1GB limit");
    VTgaHeader h;
    if (!ParseHeader(data, length, &h)) return Fail(kErrorCorrupt, "TGA header parse failed");
    if (18u + h.idLength + ColourMapBytes(h) > uint32_t(length))
        return Fail(kErrorTruncated, "TGA truncated before pixel data");
    bytes_ = VByteBuffer::FromBytes(data, uint32_t(length));
    if (bytes_.IsEmpty()) return Fail(kErrorOutOfMemory, "TGA raw buffer OOM");
    header_ = h;
    SetLoaded(true);
    return true;
}

VByteBuffer VTgaFile::Serialize() {
    return IsLoaded() ? VByteBuffer::FromBytes(bytes_.Data(), bytes_.Size()) : VByteBuffer();
}

VByteBuffer VTgaFile::ToRgba() const {
    const VTgaHeader& h = header_;
    if (!IsLoaded() || h.width == 0 || h.height == 0) return VByteBuffer();
    const uint32_t bpp = (h.pixelDepth + 7u) / 8u;
    const uint64_t fileSize = bytes_.Size();
    const uint8_t* file = bytes_.Data();
    const uint64_t mapStart = 18u + uint64_t(h.idLength);
    uint64_t pos = mapStart + ColourMapBytes(h);
    if (pos > fileSize) return VByteBuffer();
    const uint64_t pixelCount = uint64_t(h.width) * h.height;
    if (pixelCount > (1u << 26) || pixelCount * bpp > 0x7FFFFFFFu) return VByteBuffer();
    // Data that could not fill the image even at the densest coding (a run packet of 1 + bpp
    // bytes stands for at most 128 pixels) is refused before the image is made: a short header
    // must not buy a huge picture made of nothing.
    const uint64_t least = h.runLength ? (pixelCount + 127) / 128 * (1u + bpp) : pixelCount * bpp;
    if (bpp == 0 || least > fileSize - pos) return VByteBuffer();

    VByteBuffer raw = VByteBuffer::Zeroed(uint32_t(pixelCount * bpp));
    if (raw.IsEmpty()) return VByteBuffer();
    uint8_t* r = raw.MutableData();
    if (h.runLength) {
        uint64_t filled = 0;
        while (filled < pixelCount && pos < fileSize) {
            const uint8_t packet = file[pos++];
            uint64_t count = (packet & 0x7Fu) + 1u;
            if (count > pixelCount - filled) count = pixelCount - filled;
            if (packet & 0x80) {
                if (pos + bpp > fileSize) break;
                for (uint64_t i = 0; i < count; ++i) std::memcpy(r + (filled + i) * bpp, file + pos, bpp);
                pos += bpp;
                filled += count;
            } else {
                uint64_t i = 0;
                for (; i < count && pos + bpp <= fileSize; ++i, pos += bpp)
                    std::memcpy(r + (filled + i) * bpp, file + pos, bpp);
                filled += i;
                if (i < count) break;
            }
        }
        if (filled < pixelCount) return VByteBuffer();  // the packets ended before the image
    } else {
        uint64_t n = pixelCount * bpp;
        if (n > fileSize - pos) n = fileSize - pos;
        std::memcpy(r, file + pos, n);
    }

    VByteBuffer out;
    if (!out.Allocate(uint32_t(pixelCount * 4))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    const bool mapped = h.imageType == 1 || h.imageType == 9;
    const bool grey = h.imageType == 3 || h.imageType == 11;
    const uint32_t entryBytes = (h.colourMapEntrySize + 7u) / 8u;
    for (uint64_t i = 0; i < pixelCount; ++i) {
        const uint32_t fileRow = uint32_t(i / h.width);
        const uint32_t column = uint32_t(i % h.width);
        const uint32_t row = h.topToBottom ? fileRow : h.height - 1u - fileRow;
        uint8_t* d = o + (uint64_t(row) * h.width + column) * 4;
        const uint8_t* s = r + i * bpp;
        if (mapped) {
            const uint32_t index = bpp == 2 ? VLoadLe16(s) : s[0];
            d[0] = d[1] = d[2] = 0;
            d[3] = 255;
            if (index < h.colourMapFirst || index >= uint32_t(h.colourMapFirst) + h.colourMapLength) continue;
            const uint64_t at = mapStart + uint64_t(index - h.colourMapFirst) * entryBytes;
            if (at + entryBytes > fileSize) continue;
            const uint8_t* e = file + at;
            if (entryBytes >= 3) {
                d[0] = e[2];
                d[1] = e[1];
                d[2] = e[0];
                d[3] = entryBytes == 4 ? e[3] : 255;
            } else {
                // 15- and 16-bit entries use the layout of 16-bit true-colour pixels.
                From555(VLoadLe16(e), d);
            }
        } else if (grey) {
            d[0] = d[1] = d[2] = s[0];
            d[3] = 255;
        } else if (bpp == 2) {
            From555(VLoadLe16(s), d);
        } else if (bpp == 1) {
            d[0] = d[1] = d[2] = s[0];
            d[3] = 255;
        } else {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = bpp == 4 ? s[3] : 255;
        }
    }
    return out;
}

VVariantMap* VTgaFile::HeaderFields() {
    VVariantMap* map = VNew<VVariantMap>(7);
    if (!map) return nullptr;
    if (!map->SetUInt32(1, header_.width) || !map->SetUInt32(2, header_.height) ||
        !map->SetBool(3, header_.pixelDepth) || !map->SetBool(4, header_.imageType) ||
        !map->SetBool(5, header_.topToBottom ? 1 : 0) || !map->SetBool(6, header_.runLength ? 1 : 0) ||
        !map->SetBytes(7, bytes_)) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}
