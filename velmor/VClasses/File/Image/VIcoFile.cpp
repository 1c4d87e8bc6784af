/*
 * Validates an icon or cursor directory, keeps a copy of the whole input and decodes single
 * entries to RGBA. Parse runs ParseHeader and ReadDirectory, checks each payload range and only
 * then copies the bytes, so the stored offsets index straight into bytes_. DecodeEntryRgba takes
 * its payload from GetEntryBytes and tries PNG, then a complete BMP, then a bare bitmap, which it
 * wraps in a file header for VBmpFile before working out the alpha itself. Until Parse succeeds,
 * the entry methods return false or an empty buffer.
 */
#include "File/Image/VIcoFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VVariantMap.h"
#include "Base/Memory/VMemory.h"
#include "File/Image/VBmpFile.h"
#include "File/Image/VPngFile.h"

#include <cstring>

namespace {

constexpr int32_t kMaxFile = 0x40000000;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The sum is formed in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and
// pass.
bool InsideFile(uint32_t offset, uint32_t size, uint32_t length) { return uint64_t(offset) + size <= length; }

// Looks only at the leading bytes, so a nonzero kind does not promise that the payload decodes. A
// complete BMP file starts with "BM" instead of a header size and gets 0, yet DecodeEntryRgba
// still tries it.
uint8_t PayloadKind(const uint8_t* data, uint32_t length, uint32_t offset, uint32_t size) {
    if (size == 0 || !InsideFile(offset, size, length)) return 0;
    const uint8_t* p = data + offset;
    if (size >= 8 && std::memcmp(p, kPngSignature, 8) == 0) return 2;
    if (size >= 40) {
        const uint32_t h = VLoadLe32(p);
        if (h == 40 || ((h == 108 || h == 124) && size >= h)) return 1;
    }
    return 0;
}

}  // namespace

VIcoFile::VIcoFile() = default;
VIcoFile::~VIcoFile() { Clear(); }

// Leaves the error alone: Parse clears it separately, and Fail sets it after this call.
void VIcoFile::Clear() {
    type_ = count_ = 0;
    VFree(entries_);
    entries_ = nullptr;
    bytes_.Reset();
    SetLoaded(false);
}

bool VIcoFile::Fail(int32_t code, const char* message) {
    Clear();
    SetError(code, message);
    return false;
}

bool VIcoFile::ParseHeader(const uint8_t* data, int32_t length, uint16_t* type, uint16_t* count) {
    if (!data || length < 6) return false;
    const uint16_t reserved = VLoadLe16(data);
    const uint16_t t = VLoadLe16(data + 2);
    const uint16_t n = VLoadLe16(data + 4);
    // Type 1 is an icon and 2 a cursor. The out-parameters are written only after all tests pass,
    // and either may be null.
    if (reserved != 0 || (t != 1 && t != 2) || n == 0) return false;
    if (type) *type = t;
    if (count) *count = n;
    return true;
}

bool VIcoFile::HasIcoHeader(const uint8_t* data, int32_t length) {
    return ParseHeader(data, length, nullptr, nullptr);
}

bool VIcoFile::ProbeBytes(const uint8_t* data, int32_t length) { return HasIcoHeader(data, length); }

int32_t VIcoFile::ReadDirectory(const uint8_t* data, int32_t length, int32_t count, VIcoEntry* entries,
                                int32_t capacity) {
    if (!data || length <= 0 || count <= 0 || !entries || capacity <= 0) return 0;
    // The whole directory must fit even when capacity is smaller than count. Two entries need 6 +
    // 32 = 38 bytes.
    if (6 + 16 * int64_t(count) > length) return 0;
    const int32_t n = count < capacity ? count : capacity;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* e = data + 6 + 16 * i;
        VIcoEntry& out = entries[i];
        out.width = e[0] ? e[0] : 256;
        out.height = e[1] ? e[1] : 256;
        out.colourCount = e[2];
        out.planes = VLoadLe16(e + 4);
        out.bitCount = VLoadLe16(e + 6);
        out.dataSize = VLoadLe32(e + 8);
        out.dataOffset = VLoadLe32(e + 12);
        out.payloadKind = PayloadKind(data, uint32_t(length), out.dataOffset, out.dataSize);
    }
    return n;
}

bool VIcoFile::Parse(const uint8_t* data, int32_t length) {
    Clear();
    ClearError();
    if (!data || length < 6) return Fail(kErrorTruncated, "ICO needs \xE2\x89\xA5 6-byte header");
    if (length > kMaxFile) return Fail(kErrorLimit, "ICO file exceeds 1GB limit");
    if (!HasIcoHeader(data, length)) return Fail(kErrorNotThisFormat, "not ICO/CUR (magic mismatch)");
    uint16_t type = 0, count = 0;
    if (!ParseHeader(data, length, &type, &count)) return Fail(kErrorCorrupt, "ICO header parse failed");
    if (count > kMaxImages) return Fail(kErrorCorrupt, "ICO image count exceeds limit (256)");
    // The array is raw zeroed memory released with VFree, and no destructors run, so VIcoEntry
    // must stay a plain type that owns nothing.
    entries_ = static_cast<VIcoEntry*>(VCalloc(count, sizeof(VIcoEntry)));
    if (!entries_) return Fail(kErrorOutOfMemory, "ICO dir entries OOM");
    if (ReadDirectory(data, length, count, entries_, count) < count)
        return Fail(kErrorCorrupt, "ICO dir entries parse failed");
    // Payloads may not start inside the header or directory; with three entries the first allowed
    // offset is 6 + 48 = 54.
    const uint32_t directoryEnd = 6u + 16u * count;
    for (int32_t i = 0; i < count; ++i) {
        const VIcoEntry& e = entries_[i];
        // An empty entry stays in the list whatever its offset says, so indices match the file.
        // GetEntryBytes returns an empty buffer for it.
        if (e.dataSize == 0) continue;
        if (e.dataOffset < directoryEnd)
            return Fail(kErrorCorrupt, "ICO entry imageOffset overlaps directory");
        if (!InsideFile(e.dataOffset, e.dataSize, uint32_t(length)))
            return Fail(kErrorCorrupt, "ICO entry image data out of range");
    }
    bytes_ = VByteBuffer::FromBytes(data, uint32_t(length));
    if (bytes_.IsEmpty()) return Fail(kErrorOutOfMemory, "ICO raw buffer OOM");
    type_ = type;
    count_ = count;
    SetLoaded(true);
    return true;
}

VByteBuffer VIcoFile::Serialize() {
    return IsLoaded() ? VByteBuffer::FromBytes(bytes_.Data(), bytes_.Size()) : VByteBuffer();
}

bool VIcoFile::GetEntryInfo(int32_t index, VIcoEntry* out) const {
    if (!entries_ || index < 0 || index >= count_) return false;
    if (out) *out = entries_[index];
    return true;
}

VByteBuffer VIcoFile::GetEntryBytes(int32_t index) const {
    if (!IsLoaded() || !entries_ || index < 0 || index >= count_) return VByteBuffer();
    const VIcoEntry& e = entries_[index];
    if (e.dataSize == 0 || !InsideFile(e.dataOffset, e.dataSize, bytes_.Size())) return VByteBuffer();
    return VByteBuffer::FromBytes(bytes_.Data() + e.dataOffset, e.dataSize);
}

VByteBuffer VIcoFile::DecodeEntryRgba(int32_t index) const {
    const VByteBuffer entry = GetEntryBytes(index);
    if (entry.IsEmpty()) return VByteBuffer();
    const uint8_t* d = entry.Data();
    const uint32_t size = entry.Size();

    // The bytes decide here, not payloadKind. A PNG or BMP that fails to parse or convert falls
    // through to the next form.
    if (size >= 8 && std::memcmp(d, kPngSignature, 8) == 0) {
        VPngFile png;
        if (png.Parse(d, int32_t(size))) {
            VByteBuffer rgba = png.ToRgba();
            if (!rgba.IsEmpty()) return rgba;
        }
    }
    if (VBmpFile::HasBmSignature(d, int32_t(size))) {
        VBmpFile bmp;
        if (bmp.Parse(d, int32_t(size))) {
            VByteBuffer rgba = bmp.ToRgba();
            if (!rgba.IsEmpty()) return rgba;
        }
    }

    // The classic form: a bitmap info header, masks, palette, colour rows, then the AND mask.
    if (size < 40) return VByteBuffer();
    const uint32_t h = VLoadLe32(d);
    if (h < 40 || h > size) return VByteBuffer();
    const uint16_t bits = VLoadLe16(d + 14);
    const uint32_t compression = VLoadLe32(d + 16);
    // With a 40-byte header the three 4-byte colour masks follow it; larger headers contain them.
    const uint32_t maskBytes = compression == VBmpFile::kBitfields && h == 40 ? 12u : 0u;
    uint64_t paletteEntries = VLoadLe32(d + 32);
    // A count of 0 means a full palette for depths up to 8. At 8 bits with a 40-byte header the
    // colours start at 40 + 256 * 4 = 1064.
    if (paletteEntries == 0 && bits <= 8) paletteEntries = uint64_t(1) << bits;
    const uint64_t colourStart = uint64_t(h) + maskBytes + paletteEntries * 4;
    if (colourStart > size) return VByteBuffer();

    // VBmpFile expects a complete file, so 14 bytes of file header go in front. In the 8-bit
    // example the pixel offset written at f + 10 is 1078.
    const uint64_t total = uint64_t(size) + 14;
    if (total > 0x7FFFFFFFu) return VByteBuffer();
    VByteBuffer file;
    if (!file.Allocate(uint32_t(total))) return VByteBuffer();
    uint8_t* f = file.MutableData();
    f[0] = 'B';
    f[1] = 'M';
    VStoreLe32(f + 2, uint32_t(total));
    VStoreLe32(f + 6, 0);
    VStoreLe32(f + 10, uint32_t(14 + colourStart));
    std::memcpy(f + 14, d, size);
    // The stored height counts colour and mask rows together: 64 means 32 image rows, and -64
    // means 32 rows stored top first. Only the copy is changed; d keeps the original value.
    const int32_t halved = int32_t(VLoadLe32(d + 8)) / 2;
    VStoreLe32(f + 14 + 8, uint32_t(halved));

    VBmpFile bmp;
    if (!bmp.Parse(f, int32_t(total))) return VByteBuffer();
    // The size test comes before the bitmap is expanded: a few hundred bytes may declare a huge
    // bitmap whose missing rows read as zero.
    const int64_t width = bmp.Width();
    const int64_t height = halved < 0 ? -int64_t(halved) : halved;
    if (width <= 0 || height <= 0 || width * height > (int64_t(1) << 26)) return VByteBuffer();
    VByteBuffer rgba = bmp.ToRgba();
    if (rgba.IsEmpty()) return VByteBuffer();
    uint8_t* o = rgba.MutableData();
    const uint64_t stride = bmp.RowStride();
    const uint64_t colourEnd = colourStart + stride * uint64_t(height);
    // Maps an output row to its row in the file. With 32 rows stored bottom first, output row 0 is
    // file row 31.
    auto storedRow = [&](int64_t k) { return halved < 0 ? k : height - 1 - k; };

    // The alpha bytes are read straight from the payload, so all colour rows must lie inside it.
    // If each alpha byte is 0 they carry no transparency, and the mask below decides instead.
    if (bits == 32 && compression == VBmpFile::kRgb && colourEnd <= size) {
        bool anyAlpha = false;
        for (int64_t y = 0; y < height && !anyAlpha; ++y)
            for (int64_t x = 0; x < width; ++x)
                if (d[colourStart + uint64_t(y) * stride + uint64_t(x) * 4 + 3] != 0) {
                    anyAlpha = true;
                    break;
                }
        // One nonzero alpha byte is enough to use the alpha channel for the whole image; the mask
        // is then not consulted.
        if (anyAlpha) {
            for (int64_t k = 0; k < height; ++k) {
                const uint8_t* row = d + colourStart + uint64_t(storedRow(k)) * stride;
                for (int64_t x = 0; x < width; ++x) o[(k * width + x) * 4 + 3] = row[x * 4 + 3];
            }
            return rgba;
        }
    }
    // Mask rows hold one bit per pixel, padded to 4 bytes: width 32 takes 4 bytes and width 48
    // takes 8.
    const uint64_t maskStride = (uint64_t(width) + 31) / 32 * 4;
    // When the mask is missing or cut short it is ignored as a whole, and the alpha from ToRgba
    // stays.
    if (colourEnd + maskStride * uint64_t(height) <= size) {
        for (int64_t k = 0; k < height; ++k) {
            const uint8_t* row = d + colourEnd + uint64_t(storedRow(k)) * maskStride;
            // The leftmost pixel is the highest bit, so x = 10 reads bit 5 of byte 1. A set bit
            // makes the pixel transparent; a clear one leaves its alpha unchanged.
            for (int64_t x = 0; x < width; ++x)
                if ((row[x / 8] >> (7 - x % 8)) & 1) o[(k * width + x) * 4 + 3] = 0;
        }
    }
    return rgba;
}

VVariantMap* VIcoFile::HeaderFields() {
    VVariantMap* map = VNew<VVariantMap>(3);
    if (!map) return nullptr;
    // The chain stops at the first failed insertion, and the partly filled map is released rather
    // than returned.
    if (!map->SetUInt32(1, type_) || !map->SetUInt32(2, count_) || !map->SetBytes(3, bytes_)) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}
