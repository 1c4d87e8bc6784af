#include "File/Image/VTiffFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VVariantMap.h"
#include "Base/Memory/VMemory.h"
#include "Data/Compress/VInflate.h"
#include "Data/Compress/VLzw.h"

#include <cstring>
#include <new>

namespace {

constexpr int64_t kMaxFile = 0x40000000;
constexpr uint32_t kMaxStrips = 65536;

// TIFF 6.0 section 2, field types 1..12.
constexpr uint8_t kTypeSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

enum : uint16_t {
    kByte = 1,
    kShort = 3,
    kLong = 4,
    kSByte = 6,
    kUndefined = 7,
    kSShort = 8,
    kSLong = 9,
};

VByteBuffer* NewBufferArray(int32_t n) {
    VByteBuffer* a = static_cast<VByteBuffer*>(VMalloc(uint64_t(n) * sizeof(VByteBuffer)));
    if (!a) return nullptr;
    for (int32_t i = 0; i < n; ++i) new (&a[i]) VByteBuffer();
    return a;
}

void FreeBufferArray(VByteBuffer* a, int32_t n) {
    if (!a) return;
    for (int32_t i = 0; i < n; ++i) a[i].~VByteBuffer();
    VFree(a);
}

// PackBits (TIFF 6.0 section 9).
VByteBuffer UnpackBits(const uint8_t* in, uint32_t size, int64_t limit) {
    if (limit > kMaxFile) return VByteBuffer();
    VByteBuffer out;
    if (!out.Allocate(uint32_t(limit))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    int64_t used = 0;
    uint32_t pos = 0;
    while (used < limit && pos < size) {
        const uint8_t h = in[pos++];
        if (h < 128) {
            const uint32_t n = h + 1u;
            if (pos + n > size || used + n > limit) return VByteBuffer();
            std::memcpy(o + used, in + pos, n);
            pos += n;
            used += n;
        } else if (h > 128) {
            const uint32_t n = 257u - h;
            if (pos >= size || used + n > limit) return VByteBuffer();
            std::memset(o + used, in[pos++], n);
            used += n;
        }
    }
    if (used == 0) return VByteBuffer();
    out.Truncate(uint32_t(used));
    return out;
}

}  // namespace

VTiffFile::VTiffFile() = default;
VTiffFile::~VTiffFile() { FreeAll(); }

void VTiffFile::FreeAll() {
    FreeBufferArray(entryData_, entryCount_);
    entryData_ = nullptr;
    VFree(entries_);
    entries_ = nullptr;
    entryCount_ = entryCapacity_ = 0;
    for (int32_t i = 0; i < furtherCount_; ++i) VFree(furtherIfds_[i]);
    VFree(furtherIfds_);
    VFree(furtherCounts_);
    furtherIfds_ = nullptr;
    furtherCounts_ = nullptr;
    furtherCount_ = 0;
    FreeBufferArray(strips_, stripCount_);
    strips_ = nullptr;
    stripCount_ = 0;
    stripsCollected_ = tiled_ = false;
    file_.Reset();
    header_ = VTiffHeader();
}

void VTiffFile::Reset() {
    FreeAll();
    modified_ = false;
    SetLoaded(false);
    ClearError();
}

bool VTiffFile::Fail(int32_t code, const char* message) {
    Reset();
    SetError(code, message);
    return false;
}

uint32_t VTiffFile::ReadU32(const uint8_t* p, bool be) {
    return be ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
              : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t VTiffFile::TypeSize(uint32_t type) { return type < 13 ? kTypeSizes[type] : 0; }

bool VTiffFile::HasTiffMagic(const uint8_t* data, int32_t length) {
    if (!data || length < 8) return false;
    return (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == '*') ||
           (data[0] == 'I' && data[1] == 'I' && data[2] == '*' && data[3] == 0);
}

bool VTiffFile::ProbeBytes(const uint8_t* data, int32_t length) { return HasTiffMagic(data, length); }

bool VTiffFile::ParseHeader(const uint8_t* data, int32_t length, VTiffHeader* out) {
    if (!data || length < 8 || length > kMaxFile || !HasTiffMagic(data, length)) return false;
    const bool be = data[0] == 'M';
    const uint32_t offset = ReadU32(data + 4, be);
    if (offset < 8 || uint64_t(offset) + 6 > uint64_t(length)) return false;
    if (out) {
        out->bigEndian = be;
        out->firstIfdOffset = offset;
    }
    return true;
}

int32_t VTiffFile::ReadIfd(const uint8_t* data, int32_t length, int64_t offset, bool be, VTiffEntry* entries,
                           int32_t maxEntries, uint32_t* nextIfd) {
    if (!data || offset < 0 || length > kMaxFile || maxEntries <= 0) return 0;
    if (offset + 2 > length) return 0;
    const int32_t count = VLoad16(data + offset, be);
    if (count == 0) return 0;
    if (count > maxEntries) return -1;
    if (offset + 2 + 12 * int64_t(count) + 4 > length) return 0;
    if (entries) {
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t* e = data + offset + 2 + 12 * i;
            entries[i].tag = VLoad16(e, be);
            entries[i].type = VLoad16(e + 2, be);
            entries[i].count = ReadU32(e + 4, be);
            entries[i].value = ReadU32(e + 8, be);
        }
    }
    if (nextIfd) *nextIfd = ReadU32(data + offset + 2 + 12 * int64_t(count), be);
    return count;
}

bool VTiffFile::FindTag(const VTiffEntry* entries, int32_t count, uint16_t tag, VTiffEntry* out) {
    if (!entries) return false;
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i].tag == tag) {
            if (out) *out = entries[i];
            return true;
        }
    }
    return false;
}

bool VTiffFile::ReadInlineValue(const VTiffEntry& entry, bool be, uint32_t* out) {
    if (entry.count != 1) return false;
    uint32_t v;
    switch (entry.type) {
    case kByte:
    case kSByte:
    case kUndefined: v = be ? entry.value >> 24 : entry.value & 0xFFu; break;
    case kShort:
    case kSShort: v = be ? entry.value >> 16 : entry.value & 0xFFFFu; break;
    case kLong:
    case kSLong: v = entry.value; break;
    default: return false;
    }
    if (out) *out = v;
    return true;
}

int32_t VTiffFile::FindIndex(uint16_t tag) const {
    for (int32_t i = 0; i < entryCount_; ++i)
        if (entries_[i].tag == tag) return i;
    return -1;
}

uint32_t VTiffFile::TagValue(uint16_t tag) const {
    const int32_t i = FindIndex(tag);
    uint32_t v = 0;
    if (i < 0 || !ReadInlineValue(entries_[i], header_.bigEndian, &v)) return 0;
    return v;
}

uint32_t VTiffFile::BitsPerSample() const {
    const int32_t i = FindIndex(kBitsPerSample);
    if (i < 0) return 0;
    const VTiffEntry& e = entries_[i];
    if (e.count == 1) return TagValue(kBitsPerSample);
    if ((e.type != kShort && e.type != kLong) || e.count == 0) return 0;
    const uint32_t size = TypeSize(e.type);
    const bool be = header_.bigEndian;
    if (uint64_t(size) * e.count <= 4) {
        uint8_t bytes[4];
        VStore32(bytes, e.value, be);
        return size == 2 ? VLoad16(bytes, be) : ReadU32(bytes, be);
    }
    const VByteBuffer& d = entryData_[i];
    if (d.Size() < size) return 0;
    return size == 2 ? VLoad16(d.Data(), be) : ReadU32(d.Data(), be);
}

bool VTiffFile::ReadTagValues(int32_t index, uint32_t* out, uint32_t count) const {
    if (!out || index < 0 || index >= entryCount_ || count == 0) return false;
    const VTiffEntry& e = entries_[index];
    const uint32_t size = TypeSize(e.type);
    if ((size != 2 && size != 4) || e.count != count) return false;
    const bool be = header_.bigEndian;
    const uint64_t bytes = uint64_t(size) * count;
    uint8_t inlineBytes[4];
    const uint8_t* src;
    if (bytes > 4) {
        if (entryData_[index].Size() < bytes) return false;
        src = entryData_[index].Data();
    } else {
        VStore32(inlineBytes, e.value, be);
        src = inlineBytes;
    }
    for (uint32_t i = 0; i < count; ++i)
        out[i] = size == 2 ? VLoad16(src + 2 * i, be) : ReadU32(src + 4 * i, be);
    return true;
}

bool VTiffFile::Parse(const uint8_t* data, int32_t length) {
    Reset();
    if (!data || length < 8) return Fail(kErrorNotThisFormat, "not TIFF (too small or NULL)");
    if (length > kMaxFile) return Fail(kErrorLimit, "TIFF file exceeds 1GB limit");
    if (!HasTiffMagic(data, length)) return Fail(kErrorNotThisFormat, "not TIFF (magic mismatch)");
    if (!ParseHeader(data, length, &header_)) return Fail(kErrorCorrupt, "TIFF header parse failed");
    const bool be = header_.bigEndian;
    const int32_t n = ReadIfd(data, length, header_.firstIfdOffset, be, nullptr, kMaxEntries, nullptr);
    if (n < 0) return Fail(kErrorLimit, "TIFF IFD entry count > kMaxEntries (200)");
    if (n == 0) return Fail(kErrorCorrupt, "TIFF IFD parse failed");
    entries_ = static_cast<VTiffEntry*>(VCalloc(n, sizeof(VTiffEntry)));
    if (!entries_) return Fail(kErrorOutOfMemory, "OOM allocating entry array");
    entryCapacity_ = n;
    uint32_t next = 0;
    if (ReadIfd(data, length, header_.firstIfdOffset, be, entries_, n, &next) != n)
        return Fail(kErrorCorrupt, "TIFF IFD parse failed");
    entryData_ = NewBufferArray(n);
    if (!entryData_) return Fail(kErrorOutOfMemory, "OOM allocating entry data array");
    entryCount_ = n;
    file_ = VByteBuffer::FromBytes(data, uint32_t(length));
    if (file_.IsEmpty()) return Fail(kErrorOutOfMemory, "OOM allocating raw buffer");

    for (int32_t i = 0; i < n; ++i) {
        VTiffEntry& e = entries_[i];
        if (e.type < 1 || e.type > 12) continue;
        const uint64_t bytes = uint64_t(TypeSize(e.type)) * e.count;
        if (bytes <= 4) continue;
        // Values outside the file are dropped rather than failing the whole file.
        if (bytes > uint64_t(kMaxFile) || uint64_t(e.value) + bytes > uint64_t(length)) {
            e.count = 0;
            e.value = 0;
            continue;
        }
        entryData_[i] = VByteBuffer::FromBytes(data + e.value, uint32_t(bytes));
        if (entryData_[i].IsEmpty()) return Fail(kErrorOutOfMemory, "OOM allocating entry data");
    }
    if (!CollectStrips()) return Fail(kErrorCorrupt, "strip/tile offsets invalid or truncated");
    if (!ReadFurtherIfds(next)) return Fail(kErrorCorrupt, "additional IFD chain parse failed");
    SetLoaded(true);
    return true;
}

bool VTiffFile::CollectStrips() {
    int32_t offsetsIndex = FindIndex(kStripOffsets);
    int32_t countsIndex = -1;
    bool tiled = false;
    if (offsetsIndex >= 0) {
        countsIndex = FindIndex(kStripByteCounts);
    } else {
        offsetsIndex = FindIndex(kTileOffsets);
        countsIndex = FindIndex(kTileByteCounts);
        tiled = true;
    }
    if (offsetsIndex < 0 || countsIndex < 0) return true;  // nothing to decode later, not an error
    const uint32_t count = entries_[offsetsIndex].count;
    if (count != entries_[countsIndex].count) return false;
    if (count == 0) return true;
    if (count > kMaxStrips) return false;
    uint32_t* offsets = static_cast<uint32_t*>(VMalloc(uint64_t(count) * 8));
    if (!offsets) return false;
    uint32_t* sizes = offsets + count;
    bool ok = ReadTagValues(offsetsIndex, offsets, count) && ReadTagValues(countsIndex, sizes, count);
    if (ok) {
        strips_ = NewBufferArray(int32_t(count));
        ok = strips_ != nullptr;
    }
    if (ok) {
        stripCount_ = int32_t(count);
        uint64_t total = 0;
        for (uint32_t i = 0; i < count && ok; ++i) {
            total += sizes[i];
            if (total > uint64_t(kMaxFile) || uint64_t(offsets[i]) + sizes[i] > file_.Size()) {
                ok = false;
                break;
            }
            if (sizes[i] == 0) continue;
            strips_[i] = VByteBuffer::FromBytes(file_.Data() + offsets[i], sizes[i]);
            ok = !strips_[i].IsEmpty();
        }
    }
    VFree(offsets);
    if (!ok) return false;
    tiled_ = tiled;
    stripsCollected_ = true;
    return true;
}

bool VTiffFile::ReadFurtherIfds(uint32_t next) {
    if (next == 0) return true;
    furtherIfds_ = static_cast<VTiffEntry**>(VCalloc(kMaxFurtherIfds, sizeof(VTiffEntry*)));
    furtherCounts_ = static_cast<int32_t*>(VCalloc(kMaxFurtherIfds, sizeof(int32_t)));
    if (!furtherIfds_ || !furtherCounts_) return false;
    uint32_t seen[kMaxFurtherIfds + 1];
    int32_t seenCount = 0;
    // The first IFD belongs to the chain: pointing back at it is a loop too.
    seen[seenCount++] = header_.firstIfdOffset;
    const int32_t length = int32_t(file_.Size());
    while (next != 0 && furtherCount_ < kMaxFurtherIfds) {
        for (int32_t i = 0; i < seenCount; ++i)
            if (seen[i] == next) return false;
        seen[seenCount++] = next;
        const int32_t n =
            ReadIfd(file_.Data(), length, next, header_.bigEndian, nullptr, kMaxEntries, nullptr);
        if (n <= 0) break;
        VTiffEntry* entries = static_cast<VTiffEntry*>(VCalloc(n, sizeof(VTiffEntry)));
        if (!entries) return false;
        uint32_t following = 0;
        (void)ReadIfd(file_.Data(), length, next, header_.bigEndian, entries, n, &following);
        furtherIfds_[furtherCount_] = entries;
        furtherCounts_[furtherCount_] = n;
        ++furtherCount_;
        next = following;
    }
    return true;
}

VByteBuffer VTiffFile::DecompressStrip(const VByteBuffer& stored, uint32_t compression, int64_t limit) {
    if (stored.IsEmpty() || limit <= 0) return VByteBuffer();
    const int32_t size = int32_t(stored.Size());
    switch (compression) {
    case 0:
    case 1: {
        const uint32_t n = uint64_t(stored.Size()) < uint64_t(limit) ? stored.Size() : uint32_t(limit);
        return VByteBuffer::FromBytes(stored.Data(), n);
    }
    case 5: return VLzwDecode(stored.Data(), size, limit);
    case 8:
    case 32946: {
        VByteBuffer out = VZlibDecompress(stored.Data(), size, limit);
        if (out.IsEmpty()) out = VInflateRaw(stored.Data(), size, limit);
        return out;
    }
    case 32773: return UnpackBits(stored.Data(), stored.Size(), limit);
    default: return VByteBuffer();
    }
}

void VTiffFile::UndoPredictor(uint8_t* buffer, uint32_t width, uint32_t rows, uint64_t rowBytes, uint32_t spp,
                              uint32_t bits, bool be) {
    if (!buffer || spp == 0 || (bits != 8 && bits != 16)) return;
    const uint64_t samples = uint64_t(width) * spp;
    if (samples * (bits / 8) > rowBytes) return;
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t* row = buffer + uint64_t(y) * rowBytes;
        if (bits == 8) {
            for (uint64_t k = spp; k < samples; ++k) row[k] = uint8_t(row[k] + row[k - spp]);
        } else {
            for (uint64_t k = spp; k < samples; ++k)
                VStore16(row + 2 * k, uint16_t(VLoad16(row + 2 * k, be) + VLoad16(row + 2 * (k - spp), be)),
                         be);
        }
    }
}

VByteBuffer VTiffFile::ToRgba() const {
    if (!IsLoaded()) return VByteBuffer();
    const uint32_t width = ImageWidth();
    const uint32_t height = ImageHeight();
    if (width < 1 || width > 65535 || height < 1 || height > 65535) return VByteBuffer();
    const uint64_t pixels = uint64_t(width) * height;
    if (pixels > (uint64_t(1) << 26) || pixels * 4 > uint64_t(kMaxFile)) return VByteBuffer();
    const uint32_t compression = Compression();
    if (compression != 0 && compression != 1 && compression != 5 && compression != 8 &&
        compression != 32946 && compression != 32773)
        return VByteBuffer();
    uint32_t predictor = TagValue(kPredictor);
    if (predictor == 0) predictor = 1;
    if (predictor != 1 && predictor != 2) return VByteBuffer();
    uint32_t spp = SamplesPerPixel();
    if (spp == 0) spp = 1;
    uint32_t bits = BitsPerSample();
    if (bits == 0) bits = 1;
    const uint32_t planar = PlanarConfiguration();
    if (planar != 0 && planar != 1) return VByteBuffer();
    const uint32_t photometric = Photometric();
    bool accepted = false;
    if (photometric == 0 || photometric == 1)
        accepted =
            (spp == 1 && (bits == 1 || bits == 8 || bits == 16)) || (spp == 2 && (bits == 8 || bits == 16));
    else if (photometric == 2) accepted = (spp == 3 || spp == 4) && (bits == 8 || bits == 16);
    if (!accepted || (predictor == 2 && bits != 8 && bits != 16)) return VByteBuffer();
    if (!stripsCollected_ || stripCount_ == 0) return VByteBuffer();

    const bool be = header_.bigEndian;
    const uint64_t rowBytes = (uint64_t(spp) * bits * width + 7) / 8;
    const uint64_t imageBytes = rowBytes * height;
    if (imageBytes < 1 || imageBytes > uint64_t(kMaxFile)) return VByteBuffer();
    // Uncompressed samples take their room in the file (TIFF 6.0 section 3, StripByteCounts):
    // strips or tiles that cannot fill the image are refused before it is made.
    if (compression == 0 || compression == 1) {
        uint64_t stored = 0;
        for (int32_t i = 0; i < stripCount_; ++i) stored += strips_[i].Size();
        if (stored < imageBytes) return VByteBuffer();
    }
    VByteBuffer work = VByteBuffer::Zeroed(uint32_t(imageBytes));
    if (work.IsEmpty()) return VByteBuffer();
    uint8_t* w = work.MutableData();

    if (tiled_) {
        const uint32_t tileWidth = TagValue(kTileWidth);
        const uint32_t tileLength = TagValue(kTileLength);
        if (tileWidth < 1 || tileWidth > 65535 || tileLength < 1 || tileLength > 65535) return VByteBuffer();
        const uint64_t across = (width + tileWidth - 1) / tileWidth;
        const uint64_t down = (height + tileLength - 1) / tileLength;
        if (across * down == 0 || across * down > uint64_t(stripCount_)) return VByteBuffer();
        const uint64_t tileRowBytes = (uint64_t(bits) * tileWidth * spp + 7) / 8;
        const uint64_t tileBytes = tileRowBytes * tileLength;
        if (tileBytes < 1 || tileBytes > (uint64_t(1) << 28)) return VByteBuffer();
        VByteBuffer tile;
        if (!tile.Allocate(uint32_t(tileBytes))) return VByteBuffer();
        for (uint64_t ty = 0; ty < down; ++ty) {
            for (uint64_t tx = 0; tx < across; ++tx) {
                const VByteBuffer got =
                    DecompressStrip(strips_[ty * across + tx], compression, int64_t(tileBytes));
                if (got.IsEmpty()) return VByteBuffer();
                uint8_t* t = tile.MutableData();
                std::memcpy(t, got.Data(), got.Size());
                std::memset(t + got.Size(), 0, tileBytes - got.Size());
                if (predictor == 2) UndoPredictor(t, tileWidth, tileLength, tileRowBytes, spp, bits, be);
                const uint64_t top = ty * tileLength;
                const uint64_t left = tx * tileWidth;
                const uint64_t rows = tileLength < height - top ? tileLength : height - top;
                const uint64_t cols = tileWidth < width - left ? tileWidth : width - left;
                for (uint64_t r = 0; r < rows; ++r) {
                    const uint8_t* src = t + r * tileRowBytes;
                    uint8_t* dst = w + (top + r) * rowBytes;
                    if (bits == 1) {
                        for (uint64_t c = 0; c < cols; ++c) {
                            const uint64_t x = left + c;
                            const uint8_t bit = (src[c / 8] >> (7 - c % 8)) & 1;
                            if (bit) dst[x / 8] = uint8_t(dst[x / 8] | (0x80 >> (x % 8)));
                            else dst[x / 8] = uint8_t(dst[x / 8] & ~(0x80 >> (x % 8)));
                        }
                    } else {
                        const uint64_t pixelBytes = uint64_t(bits / 8) * spp;
                        std::memcpy(dst + left * pixelBytes, src, cols * pixelBytes);
                    }
                }
            }
        }
    } else {
        uint64_t filled = 0;
        for (int32_t i = 0; i < stripCount_ && filled < imageBytes; ++i) {
            const VByteBuffer got = DecompressStrip(strips_[i], compression, int64_t(imageBytes - filled));
            if (got.IsEmpty()) return VByteBuffer();
            const uint64_t n = got.Size() < imageBytes - filled ? got.Size() : imageBytes - filled;
            std::memcpy(w + filled, got.Data(), n);
            filled += n;
        }
        if (predictor == 2) UndoPredictor(w, width, height, rowBytes, spp, bits, be);
    }

    VByteBuffer out;
    if (!out.Allocate(uint32_t(pixels * 4))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    const bool whiteIsZero = photometric == 0;
    // The high byte of a 16-bit sample comes first in a big-endian file.
    const uint32_t high = bits == 16 && !be ? 1 : 0;
    const uint32_t sampleBytes = bits / 8;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = w + uint64_t(y) * rowBytes;
        for (uint32_t x = 0; x < width; ++x, o += 4) {
            if (bits == 1) {
                uint8_t v = ((row[x / 8] >> (7 - x % 8)) & 1) ? 255 : 0;
                if (whiteIsZero) v = uint8_t(255 - v);
                o[0] = o[1] = o[2] = v;
                o[3] = 255;
                continue;
            }
            const uint8_t* p = row + uint64_t(x) * spp * sampleBytes + high;
            if (photometric == 2) {
                o[0] = p[0];
                o[1] = p[sampleBytes];
                o[2] = p[2 * sampleBytes];
                o[3] = spp == 4 ? p[3 * sampleBytes] : 255;
            } else {
                const uint8_t v = whiteIsZero ? uint8_t(255 - p[0]) : p[0];
                o[0] = o[1] = o[2] = v;
                o[3] = spp == 2 ? p[sampleBytes] : 255;
            }
        }
    }
    return out;
}

VByteBuffer VTiffFile::Serialize() {
    if (!IsLoaded()) return VByteBuffer();
    if (modified_) return Rebuild();
    return file_;
}

VByteBuffer VTiffFile::Rebuild() const {
    if (!IsLoaded() || entryCount_ <= 0) return VByteBuffer();
    const bool be = header_.bigEndian;
    const int32_t n = entryCount_;
    int32_t offsetsIndex = -1;
    if (stripsCollected_) offsetsIndex = FindIndex(tiled_ ? kTileOffsets : kStripOffsets);
    if (offsetsIndex >= 0) {
        const uint32_t size = TypeSize(entries_[offsetsIndex].type);
        if (size != 2 && size != 4) return VByteBuffer();
    }
    if (uint64_t(stripCount_) > (uint64_t(1) << 28)) return VByteBuffer();

    // Sizes of the value area and of the strips.
    uint64_t valueBytes = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (i == offsetsIndex) {
            if (stripCount_ >= 2) valueBytes += uint64_t(stripCount_) * 4;
            continue;
        }
        if (!entryData_[i].IsEmpty()) {
            valueBytes += entryData_[i].Size();
        } else if (uint64_t(TypeSize(entries_[i].type)) * entries_[i].count > 4) {
            return VByteBuffer();
        }
    }
    uint64_t stripBytes = 0;
    for (int32_t i = 0; i < stripCount_; ++i) stripBytes += strips_[i].Size();
    if (valueBytes > uint64_t(kMaxFile) || stripBytes > uint64_t(kMaxFile)) return VByteBuffer();
    const uint64_t valueStart = 14 + 12 * uint64_t(n);
    const uint64_t stripStart = valueStart + valueBytes;
    const uint64_t total = stripStart + stripBytes;
    if (total > uint64_t(kMaxFile)) return VByteBuffer();

    VByteBuffer out = VByteBuffer::Zeroed(uint32_t(total));
    if (out.IsEmpty()) return VByteBuffer();
    uint8_t* o = out.MutableData();
    o[0] = o[1] = be ? 'M' : 'I';
    VStore16(o + 2, 42, be);
    VStore32(o + 4, 8, be);
    VStore16(o + 8, uint16_t(n), be);

    uint64_t valuePos = valueStart;
    for (int32_t i = 0; i < n; ++i) {
        uint8_t* e = o + 10 + 12 * uint64_t(i);
        const VTiffEntry& src = entries_[i];
        VStore16(e, src.tag, be);
        if (i == offsetsIndex) {
            VStore16(e + 2, kLong, be);
            VStore32(e + 4, uint32_t(stripCount_), be);
            if (stripCount_ >= 2) {
                VStore32(e + 8, uint32_t(valuePos), be);
                uint64_t at = stripStart;
                for (int32_t s = 0; s < stripCount_; ++s) {
                    VStore32(o + valuePos + 4 * uint64_t(s), uint32_t(at), be);
                    at += strips_[s].Size();
                }
                valuePos += uint64_t(stripCount_) * 4;
            } else {
                VStore32(e + 8, uint32_t(stripStart), be);
            }
            continue;
        }
        VStore16(e + 2, src.type, be);
        VStore32(e + 4, src.count, be);
        if (!entryData_[i].IsEmpty()) {
            VStore32(e + 8, uint32_t(valuePos), be);
            std::memcpy(o + valuePos, entryData_[i].Data(), entryData_[i].Size());
            valuePos += entryData_[i].Size();
        } else {
            VStore32(e + 8, src.value, be);
        }
    }
    uint64_t at = stripStart;
    for (int32_t s = 0; s < stripCount_; ++s) {
        if (strips_[s].Size()) std::memcpy(o + at, strips_[s].Data(), strips_[s].Size());
        at += strips_[s].Size();
    }
    return out;
}

VVariantMap* VTiffFile::HeaderFields() {
    VVariantMap* map = VNew<VVariantMap>(8);
    if (!map) return nullptr;
    if (!map->SetUInt32(1, ImageWidth()) || !map->SetUInt32(2, ImageHeight()) ||
        !map->SetUInt32(3, Compression()) || !map->SetUInt32(4, BitsPerSample()) ||
        !map->SetBool(5, header_.bigEndian ? 1 : 0) || !map->SetUInt32(6, header_.firstIfdOffset) ||
        !map->SetUInt32(7, uint32_t(entryCount_)) || !map->SetBytes(8, file_)) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}
