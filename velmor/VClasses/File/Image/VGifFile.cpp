/*
 * Reads a GIF byte stream into a flat list of blocks, decodes single frames from that list and
 * writes the list back out. Parse is the entry point: it resets the object, fills the screen
 * fields, the global colour table and the list through ReadSubBlocks and Append, and on error
 * empties everything again through Fail. The frame methods turn a frame number into a list index
 * with FrameBlock, and RenderFrameRgba combines DecodeFrameIndices, a colour table and
 * FindGraphicControl. Image blocks are kept as one packed buffer whose layout Parse writes and the
 * frame methods and Serialize take apart, so these must change together.
 */
#include "File/Image/VGifFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VVariantMap.h"
#include "Base/Memory/VMemory.h"
#include "Data/Compress/VLzw.h"

#include <cstring>
#include <new>

namespace {

constexpr int32_t kMaxBlocks = 65536;
constexpr int64_t kMaxBytes = int64_t(1) << 30;
// 67,108,864 pixels, for instance 8192 x 8192; at four bytes each that is 256 MiB of RGBA, well
// inside kMaxBytes.
constexpr int64_t kMaxPixels = int64_t(1) << 26;

// Bytes of a colour table whose packed-byte size field is the low three bits (GIF89a §18, §20).
int32_t TableBytes(uint8_t packed) { return 3 * (1 << ((packed & 7) + 1)); }

}  // namespace

VGifFile::~VGifFile() { FreeBlocks(); }

void VGifFile::FreeBlocks() { blocks_.Free(); }

void VGifFile::Reset() {
    screenWidth_ = screenHeight_ = 0;
    packedFlags_ = backgroundIndex_ = aspectRatio_ = version_ = 0;
    globalColourTable_.Reset();
    FreeBlocks();
    SetLoaded(false);
    ClearError();
}

// The order matters: Reset clears the error as well, so setting the error first would lose it. The
// constant false lets Parse leave with a single return statement.
bool VGifFile::Fail(int32_t code, const char* message) {
    Reset();
    SetError(code, message);
    return false;
}

bool VGifFile::ProbeBytes(const uint8_t* data, int32_t length) {
    // The signature takes 6 bytes and the logical screen descriptor 7, so 13 is the least length
    // that passes. The length test also guards the comparisons after it.
    return data && length > 12 &&
           (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

// Capacity 8 first, then doubling up to kMaxBlocks entries.
bool VGifFile::GrowBlockList() { return blocks_.Count() < kMaxBlocks && blocks_.EnsureRoom(); }

// False covers both a full list and a failed allocation. Parse tests the block count before it
// calls, which is why it can report a false from here as out of memory. The buffer is handed over
// by move, so callers must not use its contents afterwards.
bool VGifFile::Append(uint8_t kind, uint8_t label, VByteBuffer& data) {
    VGifBlock* b = GrowBlockList() ? blocks_.Emplace() : nullptr;
    if (!b) return false;
    b->kind = kind;
    b->label = label;
    b->data.InitMove(data);
    return true;
}

int32_t VGifFile::ReadSubBlocks(const uint8_t* data, int32_t start, int32_t end, VByteBuffer* out) {
    if (!data || !out || start < 0 || end < 0 || start > end) return -1;
    int64_t capacity = 256;
    auto* buffer = static_cast<uint8_t*>(VMalloc(uint64_t(capacity)));
    if (!buffer) return -3;
    int64_t used = 0;
    int32_t pos = start;
    // Each round reads a length byte and copies that many bytes; a length of 0 ends the chain. For
    // 03 a b c 02 d e 00 the joined result is the five bytes a to e, and the return value is start
    // + 8.
    for (;;) {
        if (pos >= end) {
            VFree(buffer);
            return -2;
        }
        const int32_t size = data[pos++];
        if (size == 0) break;
        // Here pos is already past the length byte. A sub-block may end exactly at end; the next
        // round then finds no terminator and returns -2.
        if (int64_t(pos) + size > end) {
            VFree(buffer);
            return -1;
        }
        // A sub-block adds at most 255 bytes and the capacity is at least 256, so one doubling is
        // enough each time.
        if (used + size > capacity) {
            while (used + size > capacity) capacity *= 2;
            uint8_t* grown =
                capacity > kMaxBytes ? nullptr : static_cast<uint8_t*>(VRealloc(buffer, uint64_t(capacity)));
            // The old pointer is replaced only after success, so it can still be freed here. A
            // capacity above kMaxBytes takes the same path as a failed allocation.
            if (!grown) {
                VFree(buffer);
                return -3;
            }
            buffer = grown;
        }
        std::memcpy(buffer + used, data + pos, size_t(size));
        used += size;
        pos += size;
    }
    VByteBuffer joined;
    // A chain with only a terminator is valid and gives an empty buffer. With used above 0, an
    // empty buffer can only mean that the copy failed, hence -3.
    if (used > 0) {
        joined.InitFromBytes(buffer, uint32_t(used));
        if (joined.IsEmpty()) {
            VFree(buffer);
            return -3;
        }
    }
    VFree(buffer);
    *out = static_cast<VByteBuffer&&>(joined);
    return pos;
}

// Success requires a trailer; input that stops earlier leaves no partial block list behind. Bytes
// after the trailer are ignored.
bool VGifFile::Parse(const uint8_t* data, int32_t length) {
    Reset();
    if (!data || length < 6 || (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0))
        return Fail(kErrorNotThisFormat, "not a GIF (signature mismatch)");
    if (length < 13) return Fail(kErrorTruncated, "GIF too small for header");
    // The cap also keeps the int32_t positions below from overflowing when a table or descriptor
    // size is added to them.
    if (length > 0x40000000) return Fail(kErrorLimit, "GIF file exceeds 1GB limit");
    // The signature test has passed, so this character is either '7' or '9'.
    version_ = data[4] == '7' ? 87 : 89;
    screenWidth_ = VLoadLe16(data + 6);
    screenHeight_ = VLoadLe16(data + 8);
    packedFlags_ = data[10];
    backgroundIndex_ = data[11];
    aspectRatio_ = data[12];
    if (screenWidth_ == 0 || screenHeight_ == 0) return Fail(kErrorCorrupt, "LSD width/height cannot be 0");
    int32_t pos = 13;
    // The high bit announces a global table and the low three bits give its size. With 0xF7 the
    // size is 3 * 256 = 768 bytes, so the first block starts at 13 + 768 = 781.
    if (packedFlags_ & 0x80) {
        const int32_t size = TableBytes(packedFlags_);
        if (length - pos < size) return Fail(kErrorTruncated, "GCT truncated");
        globalColourTable_.InitFromBytes(data + pos, uint32_t(size));
        if (globalColourTable_.IsEmpty()) return Fail(kErrorOutOfMemory, "alloc failed for GCT");
        pos += size;
    }
    for (;;) {
        if (pos >= length) return Fail(kErrorCorrupt, "GIF missing trailer (0x3B)");
        // This comes before the trailer test because the trailer takes a list entry too: at most
        // 65,535 other blocks can precede it.
        if (blocks_.Count() >= kMaxBlocks) return Fail(kErrorLimit, "too many blocks (> 65536)");
        const uint8_t introducer = data[pos];
        if (introducer == 0x3B) {
            VByteBuffer empty;
            if (!Append(0x3B, 0, empty)) return Fail(kErrorOutOfMemory, "alloc failed");
            SetLoaded(true);
            return true;
        }
        if (introducer == 0x21) {
            if (version_ == 87) return Fail(kErrorLimit, "Extension block not allowed in GIF87a");
            if (pos + 1 >= length) return Fail(kErrorCorrupt, "ext label missing");
            const uint8_t label = data[pos + 1];
            VByteBuffer joined;
            // pos + 2 can equal length when the label is the last byte. ReadSubBlocks accepts that
            // empty range and returns -2, which is reported as a missing terminator.
            const int32_t after = ReadSubBlocks(data, pos + 2, length, &joined);
            if (after == -3) return Fail(kErrorOutOfMemory, "OOM in ext sub-block");
            if (after == -2) return Fail(kErrorCorrupt, "ext sub-block missing terminator");
            if (after < 0) return Fail(kErrorCorrupt, "ext sub-block truncated");
            if (!Append(0x21, label, joined)) return Fail(kErrorOutOfMemory, "alloc failed");
            pos = after;
            continue;
        }
        if (introducer == 0x2C) {
            // Ten bytes are the introducer and the nine descriptor bytes: left, top, width and
            // height with two bytes each, then the packed flags at descriptor[8].
            if (length - pos < 10) return Fail(kErrorCorrupt, "image desc truncated");
            const uint8_t* descriptor = data + pos + 1;
            int32_t tableSize = 0;
            int32_t p = pos + 10;
            if (descriptor[8] & 0x80) {
                tableSize = TableBytes(descriptor[8]);
                if (length - p < tableSize) return Fail(kErrorCorrupt, "LCT truncated");
            }
            const uint8_t* table = data + p;
            p += tableSize;
            if (p >= length) return Fail(kErrorCorrupt, "minCodeSize missing");
            const uint8_t codeSize = data[p++];
            VByteBuffer joined;
            const int32_t after = ReadSubBlocks(data, p, length, &joined);
            if (after == -3) return Fail(kErrorOutOfMemory, "OOM in image sub-block");
            if (after == -2) return Fail(kErrorCorrupt, "image sub-block missing terminator");
            if (after < 0) return Fail(kErrorCorrupt, "image sub-block truncated");
            // For a local table of 4 colours and 5 bytes of LZW data this is 9 + 12 + 1 + 5 = 27.
            // The sum cannot wrap, since its parts come from an input of at most 1 GiB.
            const uint32_t size = 9 + uint32_t(tableSize) + 1 + joined.Size();
            VByteBuffer block;
            if (!block.Allocate(size)) return Fail(kErrorOutOfMemory, "OOM building image block data");
            if (block.Size() != size) return Fail(kErrorOutOfMemory, "alloc failed for image block data");
            uint8_t* w = block.MutableData();
            // Readers find the code size at 9 + tableSize and the LZW data at 10 + tableSize, and
            // work out tableSize again from byte 8. The descriptor therefore has to be stored
            // unchanged.
            std::memcpy(w, descriptor, 9);
            if (tableSize) std::memcpy(w + 9, table, size_t(tableSize));
            w[9 + tableSize] = codeSize;
            if (!joined.IsEmpty()) std::memcpy(w + 10 + tableSize, joined.Data(), joined.Size());
            if (!Append(0x2C, 0, block)) return Fail(kErrorOutOfMemory, "alloc failed");
            pos = after;
            continue;
        }
        // There is no search for the next block, so even a stray zero byte between blocks rejects
        // the whole input.
        return Fail(kErrorCorrupt, "unknown block introducer");
    }
}

// Scans from the start on each call, counting image blocks only. For extension, image, extension,
// image, trailer, frame 1 is at index 3.
int32_t VGifFile::FrameBlock(int32_t n) const {
    if (n < 0 || !blocks_.Data()) return -1;
    int32_t seen = 0;
    for (int32_t i = 0; i < blocks_.Count(); ++i) {
        if (blocks_[i].kind != 0x2C) continue;
        if (seen++ == n) return i;
    }
    return -1;
}

bool VGifFile::GetFrameRect(int32_t n, int32_t* left, int32_t* top, uint16_t* width, uint16_t* height) const {
    const int32_t i = FrameBlock(n);
    if (i < 0 || blocks_[i].data.Size() < 9) return false;
    const uint8_t* d = blocks_[i].data.Data();
    if (left) *left = VLoadLe16(d);
    if (top) *top = VLoadLe16(d + 2);
    if (width) *width = VLoadLe16(d + 4);
    if (height) *height = VLoadLe16(d + 6);
    return true;
}

VByteBuffer VGifFile::DecodeFrameIndices(int32_t n) const {
    const int32_t i = FrameBlock(n);
    if (i < 0) return VByteBuffer();
    const VByteBuffer& block = blocks_[i].data;
    const uint32_t size = block.Size();
    if (size < 10) return VByteBuffer();
    const uint8_t* d = block.Data();
    const uint32_t tableSize = (d[8] & 0x80) ? uint32_t(TableBytes(d[8])) : 0;
    if (size < tableSize + 10) return VByteBuffer();
    const int32_t codeSize = d[9 + tableSize];
    // A block that ends right after the code size byte has nothing to decode and is refused here
    // too.
    if (codeSize < 2 || codeSize > 8 || size <= tableSize + 10) return VByteBuffer();
    const int64_t pixels = int64_t(VLoadLe16(d + 4)) * VLoadLe16(d + 6);
    if (pixels < 1 || pixels > kMaxPixels) return VByteBuffer();
    VByteBuffer indices =
        VGifLzwDecode(d + 10 + tableSize, int32_t(size - tableSize - 10), codeSize, pixels + 4096);
    // Too few indices fail the frame and surplus ones are cut off, so a result that is not empty
    // has exactly width x height bytes.
    if (int64_t(indices.Size()) < pixels) return VByteBuffer();
    indices.Truncate(uint32_t(pixels));
    return indices;
}

// Walks back from the frame to the previous image, so a control extension applies to the next
// image only. Other extensions in between are skipped and the nearest control wins. When the
// result is false, out has not been written.
bool VGifFile::FindGraphicControl(int32_t n, VGifGraphicControl& out) const {
    const int32_t frame = FrameBlock(n);
    if (frame <= 0) return false;
    for (int32_t i = frame - 1; i >= 0; --i) {
        const VGifBlock& b = blocks_[i];
        if (b.kind == 0x2C) return false;
        if (b.kind != 0x21 || b.label != 0xF9) continue;
        if (b.data.Size() < 4) return false;
        const uint8_t* d = b.data.Data();
        // A flags byte of 0x09 gives disposal method 2 and transparency 1.
        out.disposalMethod = uint8_t((d[0] >> 2) & 7);
        out.transparencyFlag = uint8_t(d[0] & 1);
        // The product is formed in 32 bits and then capped: 10 becomes 100 ms, while 6554 would be
        // 65,540 and is stored as 65,535.
        const uint32_t delay = uint32_t(VLoadLe16(d + 1)) * 10;
        out.delayMs = uint16_t(delay > 65535 ? 65535 : delay);
        out.transparentIndex = d[3];
        return true;
    }
    return false;
}

VByteBuffer VGifFile::RenderFrameRgba(int32_t n) const {
    if (!IsLoaded() || n < 0) return VByteBuffer();
    const int32_t i = FrameBlock(n);
    if (i < 0 || blocks_[i].data.Size() <= 8) return VByteBuffer();
    const VByteBuffer& block = blocks_[i].data;
    const uint8_t* d = block.Data();
    const int32_t width = VLoadLe16(d + 4);
    const int32_t height = VLoadLe16(d + 6);
    const int64_t pixels = int64_t(width) * height;
    // The size is tested before decoding, so an oversized frame costs no work, and pixels * 4 fits
    // the uint32_t passed to Allocate below.
    if (width == 0 || height == 0 || pixels > kMaxPixels || pixels * 4 > kMaxBytes) return VByteBuffer();
    VByteBuffer indices = DecodeFrameIndices(n);
    if (int64_t(indices.Size()) < pixels) return VByteBuffer();

    const uint8_t* table = nullptr;
    int32_t entries = 0;
    const uint32_t localBytes = (d[8] & 0x80) ? uint32_t(TableBytes(d[8])) : 0;
    // A local table takes precedence over the global one. The global entry count is clipped to the
    // bytes held, which keeps the lookups below inside the table.
    if (localBytes && block.Size() >= 9 + localBytes) {
        table = d + 9;
        entries = int32_t(localBytes / 3);
    } else if (packedFlags_ & 0x80) {
        table = globalColourTable_.Data();
        entries = 1 << ((packedFlags_ & 7) + 1);
        if (int64_t(globalColourTable_.Size()) < int64_t(entries) * 3)
            entries = int32_t(globalColourTable_.Size() / 3);
    }
    if (entries == 0) return VByteBuffer();
    // Indices run from 0 to 255, so -1 matches none of them and each pixel stays opaque.
    int32_t transparent = -1;
    VGifGraphicControl control;
    if (FindGraphicControl(n, control) && control.transparencyFlag) transparent = control.transparentIndex;

    VByteBuffer out;
    if (!out.Allocate(uint32_t(pixels * 4))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    const uint8_t* src = indices.Data();
    // Interlaced rows arrive in four passes (GIF89a appendix E).
    static constexpr int32_t kPasses[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
    const bool interlaced = (d[8] & 0x40) != 0;
    int32_t pass = 0;
    int32_t row = 0;
    for (int32_t stored = 0; stored < height; ++stored) {
        int32_t target = stored;
        // A loop is needed because short images have passes without rows. With height 10 the
        // stored rows go to 0, 8, 4, 2, 6, 1, 3, 5, 7, 9; with height 2 passes 1 and 2 are both
        // skipped.
        if (interlaced) {
            while (row >= height && pass < 3) row = kPasses[++pass][0];
            target = row;
            row += kPasses[pass][1];
        }
        const uint8_t* s = src + int64_t(stored) * width;
        uint8_t* t = o + int64_t(target) * width * 4;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t index = s[x];
            uint8_t* p = t + x * 4;
            // An index beyond the table gives black instead of failing the frame. Transparency is
            // decided separately, so such an index can still get alpha 0.
            if (index < entries) {
                p[0] = table[index * 3];
                p[1] = table[index * 3 + 1];
                p[2] = table[index * 3 + 2];
            } else {
                p[0] = p[1] = p[2] = 0;
            }
            p[3] = index == transparent ? 0 : 255;
        }
    }
    return out;
}

// Works in two passes: the first adds up the exact size, the second writes without bounds checks.
// Both must therefore skip the same blocks and count the same bytes.
VByteBuffer VGifFile::Serialize() {
    if (!IsLoaded() || screenWidth_ == 0 || screenHeight_ == 0 || (blocks_.Count() > 0 && !blocks_.Data()))
        return VByteBuffer();
    int64_t total = 13 + int64_t(globalColourTable_.Size());
    for (int32_t i = 0; i < blocks_.Count(); ++i) {
        const VGifBlock& b = blocks_[i];
        const int64_t e = b.data.Size();
        if (b.kind == 0x3B) {
            total += 1;
        } else if (b.kind == 0x21) {
            // Three bytes for introducer, label and terminator, plus one length byte per started
            // 255 bytes: 300 bytes of data need 3 + 300 + 2 = 305.
            total += 3 + e + (e + 254) / 255;
        } else if (b.kind == 0x2C) {
            if (e < 10) continue;
            const int64_t t = (b.data.Data()[8] & 0x80) ? TableBytes(b.data.Data()[8]) : 0;
            if (e < t + 10) continue;
            // Only the LZW part is cut into sub-blocks; descriptor, table and code size go out as
            // they are. The 27-byte block with a 12-byte table and 5 LZW bytes takes 2 + 27 + 1 =
            // 30.
            total += 2 + e + (e - t - 10 + 254) / 255;
        }
    }
    if (total > kMaxBytes) return VByteBuffer();
    VByteBuffer out;
    if (!out.Allocate(uint32_t(total))) return VByteBuffer();
    uint8_t* w = out.MutableData();
    std::memcpy(w, version_ == 87 ? "GIF87a" : "GIF89a", 6);
    w[6] = uint8_t(screenWidth_);
    w[7] = uint8_t(screenWidth_ >> 8);
    w[8] = uint8_t(screenHeight_);
    w[9] = uint8_t(screenHeight_ >> 8);
    w[10] = packedFlags_;
    w[11] = backgroundIndex_;
    w[12] = aspectRatio_;
    w += 13;
    if (!globalColourTable_.IsEmpty()) {
        std::memcpy(w, globalColourTable_.Data(), globalColourTable_.Size());
        w += globalColourTable_.Size();
    }
    // Advances the shared write pointer. 300 bytes become FF with 255 bytes, 2D with 45 bytes,
    // then 00; with n = 0 only the terminator is written.
    auto writeSubBlocks = [&w](const uint8_t* p, int64_t n) {
        while (n > 0) {
            const int64_t chunk = n > 255 ? 255 : n;
            *w++ = uint8_t(chunk);
            std::memcpy(w, p, size_t(chunk));
            w += chunk;
            p += chunk;
            n -= chunk;
        }
        *w++ = 0;
    };
    for (int32_t i = 0; i < blocks_.Count(); ++i) {
        const VGifBlock& b = blocks_[i];
        const uint8_t* d = b.data.Data();
        const int64_t e = b.data.Size();
        if (b.kind == 0x3B) {
            *w++ = 0x3B;
        } else if (b.kind == 0x21) {
            *w++ = 0x21;
            *w++ = b.label;
            writeSubBlocks(d, e);
        } else if (b.kind == 0x2C) {
            // These two tests repeat those of the sizing pass; a block skipped there has no room
            // reserved here.
            if (e < 10) continue;
            const int64_t t = (d[8] & 0x80) ? TableBytes(d[8]) : 0;
            if (e < t + 10) continue;
            *w++ = 0x2C;
            std::memcpy(w, d, size_t(10 + t));  // descriptor, local table, code size
            w += 10 + t;
            writeSubBlocks(d + 10 + t, e - t - 10);
        }
    }
    return out;
}

VVariantMap* VGifFile::HeaderFields() {
    if (blocks_.Count() > 0 && !blocks_.Data()) return nullptr;
    // Each block adds two fields, and the 16 leaves room for the eight fixed ones.
    VVariantMap* map = VNew<VVariantMap>(int32_t(2 * int64_t(blocks_.Count()) + 16));
    if (!map) return nullptr;
    bool ok = map->SetUInt16(1, screenWidth_) && map->SetUInt16(2, screenHeight_) &&
              map->SetBool(3, packedFlags_) && map->SetBool(4, backgroundIndex_) &&
              map->SetBool(5, aspectRatio_) && map->SetBool(6, version_) &&
              map->SetBytes(7, globalColourTable_) && map->SetUInt32(8, uint32_t(blocks_.Count()));
    // With at most 65,536 blocks the data keys end at 65,635, below the kind keys that start at
    // 100,000. Raising kMaxBlocks past 99,900 would make the two ranges overlap.
    for (int32_t i = 0; ok && i < blocks_.Count(); ++i)
        ok = map->SetBytes(100 + uint32_t(i), blocks_[i].data) &&
             map->SetBool(100000 + uint32_t(i), blocks_[i].kind);
    if (!ok) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}
