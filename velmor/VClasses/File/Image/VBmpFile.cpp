/*
 * Reads a BMP into header fields, a palette and a raw pixel array, and turns these into RGBA
 * pixels or a newly laid out BMP. Parse checks the headers in file order, because each later
 * offset depends on the sizes before it, and a rejection goes through Fail, which leaves the
 * object empty with an error set. GetPixel works on the raw array on demand, using RowStride and,
 * for bit fields, the shifts derived from the masks. ToRgba calls it for each pixel. Data in other
 * compression kinds is kept and can be written back, but yields no pixels.
 */
#include "File/Image/VBmpFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VVariantMap.h"

#include <cstring>

namespace {

constexpr int32_t kMaxFile = 0x40000000;
constexpr uint16_t kBmSignature = 0x4D42;  // "BM" read little-endian

}  // namespace

VBmpFile::VBmpFile() { Reset(); }
VBmpFile::~VBmpFile() = default;

// The zero width and height set here are what Serialize takes, together with the unloaded state,
// as nothing to write.
void VBmpFile::Reset() {
    signature_ = kBmSignature;
    fileSize_ = 0;
    reserved1_ = reserved2_ = 0;
    dataOffset_ = 0;
    infoHeaderSize_ = 40;
    width_ = height_ = 0;
    planes_ = 1;
    bitsPerPixel_ = 0;
    compression_ = 0;
    imageSize_ = 0;
    xResolution_ = yResolution_ = 0;
    coloursUsed_ = coloursImportant_ = 0;
    redMask_ = greenMask_ = blueMask_ = alphaMask_ = 0;
    for (int i = 0; i < 4; ++i) shift_[i] = bits_[i] = 0;
    palette_.Reset();
    pixels_.Reset();
    SetLoaded(false);
    ClearError();
}

// Reset clears the error, so it has to run before SetError. The constant false lets Parse reject
// and return in one statement.
bool VBmpFile::Fail(int32_t code, const char* message) {
    Reset();
    SetError(code, message);
    return false;
}

bool VBmpFile::HasBmSignature(const uint8_t* data, int32_t length) {
    return data && length > 1 && data[0] == 'B' && data[1] == 'M';
}

// 54 bytes are the 14-byte file header plus the smallest accepted info header of 40, so the size
// field at offset 14 is present. The 40 to 4096 range matches the one Parse enforces.
bool VBmpFile::ProbeBytes(const uint8_t* data, int32_t length) {
    if (!HasBmSignature(data, length) || length < 54) return false;
    const uint32_t h = VLoadLe32(data + 14);
    return h >= 40 && h <= 4096;
}

// Splits each mask into the position of its lowest set bit and the length of the run of ones from
// there: 0x07E0 gives shift 5 and width 6. Must run after the masks are read and before
// MaskedPixel uses them.
void VBmpFile::ComputeMaskShifts() {
    const uint32_t masks[4] = {redMask_, greenMask_, blueMask_, alphaMask_};
    for (int i = 0; i < 4; ++i) {
        uint32_t m = masks[i];
        int32_t shift = 0;
        int32_t width = 0;
        // A zero mask would never leave the first loop, so it keeps shift 0 and width 0, which
        // ExpandToByte turns into 0.
        if (m != 0) {
            while ((m & 1u) == 0) {
                m >>= 1;
                ++shift;
            }
            while (m & 1u) {
                m >>= 1;
                ++width;
            }
        }
        shift_[i] = shift;
        bits_[i] = width;
    }
}

// Scales a channel of the given width to 0..255 by repeating its bits, so that all ones become 255
// and zero stays 0.
uint8_t VBmpFile::ExpandToByte(uint32_t value, int32_t bits) {
    if (bits <= 0) return 0;
    // Wider channels keep their top eight bits: the 10-bit 1023 becomes 1023 >> 2 = 255.
    if (bits >= 8) return uint8_t(value >> (bits - 8));
    value &= (1u << bits) - 1u;
    // One repeat fills the byte from four bits up: the 5-bit value 16 gives 128 | 4 = 132, and 31
    // gives 248 | 7 = 255.
    if (bits >= 4) return uint8_t((value << (8 - bits)) | (value >> (2 * bits - 8)));
    // Repeat the pattern from the top bit down to bit 0.
    uint32_t out = 0;
    // For the 3-bit value 5 (101), pos 5 adds 160 and pos 2 adds 20. The loop then ends at pos -1,
    // and the leftover low bit comes from 5 >> 1 = 2, giving 182 (10110110).
    int32_t pos = 8 - bits;
    while (pos >= 0) {
        out |= value << pos;
        pos -= bits;
    }
    // With 1 or 2 bits the copies fit the byte exactly, pos ends at -bits and nothing is added.
    if (pos > -bits) out |= value >> -pos;
    return uint8_t(out);
}

bool VBmpFile::Parse(const uint8_t* data, int32_t length) {
    Reset();
    if (!data || length <= 0) return Fail(kErrorNotThisFormat, "null or empty buffer");
    if (length > kMaxFile) return Fail(kErrorLimit, "BMP exceeds 1GB limit");
    if (!HasBmSignature(data, length)) return Fail(kErrorNotThisFormat, "not a BMP (missing 'BM' magic)");
    if (length < 54) return Fail(kErrorTruncated, "BMP too small for headers");

    signature_ = VLoadLe16(data);
    fileSize_ = VLoadLe32(data + 2);
    reserved1_ = VLoadLe16(data + 6);
    reserved2_ = VLoadLe16(data + 8);
    dataOffset_ = VLoadLe32(data + 10);
    infoHeaderSize_ = VLoadLe32(data + 14);
    if (infoHeaderSize_ < 40) return Fail(kErrorLimit, "BITMAPINFOHEADER too small (need >= 40)");
    if (infoHeaderSize_ > 4096) return Fail(kErrorLimit, "BITMAPINFOHEADER too large (> 4096 byte)");
    // Cannot overflow, as the info header is at most 4096 bytes by now. Later reads inside the
    // headers rely on the length check that follows.
    const uint32_t headersEnd = 14 + infoHeaderSize_;
    if (uint32_t(length) < headersEnd) return Fail(kErrorTruncated, "info header truncated");
    if (dataOffset_ & 0x80000000u) return Fail(kErrorLimit, "dataOffset > 2GB");
    // An offset of 0 is let through; it means the pixels follow the headers, masks and palette
    // directly.
    if (dataOffset_ != 0 && dataOffset_ < headersEnd) return Fail(kErrorLimit, "dataOffset overlaps headers");

    const uint8_t* ih = data + 14;
    width_ = int32_t(VLoadLe32(ih + 4));
    height_ = int32_t(VLoadLe32(ih + 8));
    planes_ = VLoadLe16(ih + 12);
    bitsPerPixel_ = VLoadLe16(ih + 14);
    compression_ = VLoadLe32(ih + 16);
    imageSize_ = VLoadLe32(ih + 20);
    xResolution_ = int32_t(VLoadLe32(ih + 24));
    yResolution_ = int32_t(VLoadLe32(ih + 28));
    coloursUsed_ = VLoadLe32(ih + 32);
    coloursImportant_ = VLoadLe32(ih + 36);
    if (width_ < 1 || width_ > (1 << 30)) return Fail(kErrorLimit, "width invalid (must be 1..2^30)");
    // A negative height marks rows stored top to bottom. Keeping it within 2^30 either way means
    // its sign can be flipped without overflow.
    if (height_ == 0 || height_ < -(1 << 30) || height_ > (1 << 30))
        return Fail(kErrorLimit, "height invalid (0 / INT_MIN / > 2^30)");
    if (planes_ != 1) return Fail(kErrorLimit, "planes must be 1 (BMP spec)");
    const uint16_t bpp = bitsPerPixel_;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return Fail(kErrorLimit, "bpp must be 1/4/8/16/24/32");
    if (compression_ > 5) return Fail(kErrorLimit, "compression must be 0..5");
    if (compression_ == kRle8 && bpp != 8) return Fail(kErrorLimit, "RLE8 requires bpp=8");
    if (compression_ == kRle4 && bpp != 4) return Fail(kErrorLimit, "RLE4 requires bpp=4");
    if (compression_ == kBitfields && bpp != 16 && bpp != 32)
        return Fail(kErrorLimit, "BITFIELDS requires bpp=16 or 32");

    uint32_t maskBytes = 0;
    if (compression_ == kBitfields) {
        // A header under 52 bytes has no room for the masks, so they follow it as 12 extra bytes,
        // which also push the palette back. From 52 bytes on they lie inside the header at file
        // offset 54, and from 56 bytes on an alpha mask follows them.
        if (infoHeaderSize_ < 52) {
            if (uint64_t(length) < uint64_t(headersEnd) + 12)
                return Fail(kErrorTruncated, "BITFIELDS masks truncated");
            redMask_ = VLoadLe32(data + headersEnd);
            greenMask_ = VLoadLe32(data + headersEnd + 4);
            blueMask_ = VLoadLe32(data + headersEnd + 8);
            maskBytes = 12;
        } else {
            redMask_ = VLoadLe32(data + 54);
            greenMask_ = VLoadLe32(data + 58);
            blueMask_ = VLoadLe32(data + 62);
            if (infoHeaderSize_ >= 56) alphaMask_ = VLoadLe32(data + 66);
        }
        ComputeMaskShifts();
        // With a 40-byte header the masks end at 66, so a smaller nonzero data offset is refused.
        if (maskBytes != 0 && dataOffset_ != 0 && dataOffset_ < headersEnd + maskBytes)
            return Fail(kErrorLimit, "dataOffset overlaps BITFIELDS masks");
    }

    uint32_t paletteEntries = 0;
    const uint64_t paletteStart = uint64_t(headersEnd) + maskBytes;
    if (bpp <= 8) {
        // A count of 0 stands for the full palette of the depth, for example 256 entries or 1024
        // bytes at 8 bits.
        paletteEntries = coloursUsed_ ? coloursUsed_ : (1u << bpp);
        if (paletteEntries > 65536) return Fail(kErrorLimit, "colorsUsed too large (> 65536)");
        const uint64_t bytes = uint64_t(paletteEntries) * 4;
        if (paletteStart + bytes > uint64_t(length)) return Fail(kErrorTruncated, "palette truncated");
        if (bytes) {
            palette_ = VByteBuffer::FromBytes(data + paletteStart, uint32_t(bytes));
            if (palette_.IsEmpty()) return Fail(kErrorOutOfMemory, "palette allocation failed");
        }
    }

    uint64_t pixelOffset = dataOffset_;
    if (pixelOffset == 0) {
        // An 8-bit image with a 40-byte header and a full palette gets 54 + 1024 = 1078.
        pixelOffset = paletteStart + uint64_t(paletteEntries) * 4;
        if (pixelOffset >= 0x80000000ull) return Fail(kErrorLimit, "computed pixel offset > 2GB");
    }
    uint64_t pixelSize = 0;
    // The declared image size counts only when the data is not plain RGB. Otherwise the size is
    // stride times rows, so a wrong size field in a plain RGB file has no effect.
    if (compression_ != kRgb && imageSize_ != 0) {
        pixelSize = imageSize_;
    } else {
        const uint32_t stride = RowStride();
        if (stride == 0) return Fail(kErrorLimit, "rowStride compute failed (width \xC3\x97 bpp overflow)");
        pixelSize = uint64_t(height_ < 0 ? -int64_t(height_) : height_) * stride;
    }
    // Keeps the size within 31 bits, so the narrowing of keep to uint32_t below loses nothing.
    if (pixelSize >= 0x80000000ull) return Fail(kErrorLimit, "pixel size > 2GB");
    // A cut pixel array keeps what is there; the missing pixels read as 0.
    const uint64_t available = pixelOffset < uint64_t(length) ? uint64_t(length) - pixelOffset : 0;
    const uint64_t keep = available < pixelSize ? available : pixelSize;
    // Also covers an offset at or past the end of the file, so the pointer formed next lies inside
    // the data.
    if (keep == 0) return Fail(kErrorTruncated, "pixel data missing");
    pixels_ = VByteBuffer::FromBytes(data + pixelOffset, uint32_t(keep));
    if (pixels_.IsEmpty()) return Fail(kErrorOutOfMemory, "pixel buffer allocation failed");
    SetLoaded(true);
    return true;
}

// Rows are padded to a multiple of four bytes: 3 pixels at 24 bits need 72 bits, rounded up to 96,
// which is 12 bytes. 0 means no usable stride, either for a missing width or for a row of about 2
// GB and more.
uint32_t VBmpFile::RowStride() const {
    if (width_ <= 0) return 0;
    const uint64_t stride = (uint64_t(width_) * bitsPerPixel_ + 31) / 32 * 4;
    if (stride >= 0x7FFFFFFFull) return 0;
    return uint32_t(stride);
}

uint32_t VBmpFile::MaskedPixel(uint32_t v) const {
    const uint32_t r = ExpandToByte((v & redMask_) >> shift_[0], bits_[0]);
    const uint32_t g = ExpandToByte((v & greenMask_) >> shift_[1], bits_[1]);
    const uint32_t b = ExpandToByte((v & blueMask_) >> shift_[2], bits_[2]);
    // Without an alpha mask the pixel is opaque.
    const uint32_t a = alphaMask_ ? ExpandToByte((v & alphaMask_) >> shift_[3], bits_[3]) : 255u;
    return a << 24 | r << 16 | g << 8 | b;
}

// Gives the pixel as 0xAARRGGBB. The row y counts in stored order, so with a positive height y = 0
// is the bottom row; ToRgba does the flip. Positions outside the image, undecoded compression
// kinds and pixels cut off the file all give 0, which is transparent black.
uint32_t VBmpFile::GetPixel(uint32_t x, uint32_t y) const {
    if (!IsLoaded() || width_ <= 0) return 0;
    const uint32_t rows = uint32_t(height_ < 0 ? -int64_t(height_) : height_);
    if (x >= uint32_t(width_) || y >= rows) return 0;
    if (compression_ != kRgb && compression_ != kBitfields) return 0;
    const uint64_t row = uint64_t(y) * RowStride();
    const uint64_t bitOffset = uint64_t(x) * bitsPerPixel_;
    // At 4 bits, x = 5 starts at bit 20, so its byte is row + 2.
    const uint64_t first = row + bitOffset / 8;
    const uint64_t byteCount = bitsPerPixel_ >= 8 ? bitsPerPixel_ / 8u : 1u;
    if (first + byteCount > pixels_.Size()) return 0;
    const uint8_t* p = pixels_.Data() + first;
    switch (bitsPerPixel_) {
    case 1:
    case 4:
    case 8: {
        uint32_t index;
        // The leftmost pixel sits in the highest bits of a byte: at 1 bit, x = 10 reads byte 1
        // shifted right by 7 - 2 = 5.
        if (bitsPerPixel_ == 1) index = (p[0] >> (7 - (x % 8))) & 1u;
        else if (bitsPerPixel_ == 4) index = (x % 2 == 0) ? p[0] >> 4 : p[0] & 0x0F;
        else index = p[0];
        // A file may declare fewer colours than its depth can index. With 16 entries (64 bytes),
        // index 16 would need 68 bytes and gives 0.
        if (uint64_t(index) * 4 + 4 > palette_.Size()) return 0;
        const uint8_t* e = palette_.Data() + index * 4;
        // Entries are stored blue, green, red and a fourth byte that is ignored, so palette
        // colours are opaque.
        return 0xFF000000u | uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0];
    }
    case 16: {
        const uint32_t v = VLoadLe16(p);
        if (compression_ == kBitfields) return MaskedPixel(v);
        // Without masks a 16-bit pixel has five bits per channel and its top bit is ignored. Each
        // channel is scaled by division, so 16 becomes 131.
        const uint32_t r = ((v >> 10) & 31) * 255 / 31;
        const uint32_t g = ((v >> 5) & 31) * 255 / 31;
        const uint32_t b = (v & 31) * 255 / 31;
        return 0xFF000000u | r << 16 | g << 8 | b;
    }
    case 24: return 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    case 32:
        if (compression_ == kBitfields) return MaskedPixel(VLoadLe32(p));
        return 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    default: return 0;
    }
}

// Writes rows from top to bottom, four bytes per pixel in R, G, B, A order. The result is empty
// when the image is not loaded, cannot be decoded here, or would need about 2 GB or more.
VByteBuffer VBmpFile::ToRgba() const {
    if (!IsLoaded() || (compression_ != kRgb && compression_ != kBitfields) || width_ <= 0 || height_ == 0)
        return VByteBuffer();
    const uint32_t rows = uint32_t(height_ < 0 ? -int64_t(height_) : height_);
    const uint64_t bytes = uint64_t(width_) * rows * 4;
    if (bytes >= 0x7FFFFFFFull) return VByteBuffer();
    VByteBuffer out;
    if (!out.Allocate(uint32_t(bytes))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    for (uint32_t i = 0; i < rows; ++i) {
        // With a positive height of 3, output row 0 comes from stored row 2 and output row 2 from
        // stored row 0.
        const uint32_t stored = height_ > 0 ? rows - 1 - i : i;
        for (uint32_t x = 0; x < uint32_t(width_); ++x) {
            const uint32_t v = GetPixel(x, stored);
            o[0] = uint8_t(v >> 16);
            o[1] = uint8_t(v >> 8);
            o[2] = uint8_t(v);
            o[3] = uint8_t(v >> 24);
            o += 4;
        }
    }
    return out;
}

// Builds a fresh header instead of repeating the parsed one, so the file size and data offset are
// computed anew, and extra header bytes or gaps before the pixels are not carried over. Palette
// and pixel bytes go out as they were kept.
VByteBuffer VBmpFile::Serialize() {
    if (!IsLoaded() && width_ == 0 && height_ == 0) return VByteBuffer();
    const bool bitfields = compression_ == kBitfields;
    const bool v4 = bitfields && alphaMask_ != 0;
    // The sizes are 14 + 40 = 54 for plain headers, 12 more for three masks behind them, and 14 +
    // 108 = 122 when an alpha mask needs the longer header. Parse finds the masks at offset 54 in
    // both bit-field layouts.
    const uint32_t headerArea = v4 ? 122 : (bitfields ? 66 : 54);
    const uint64_t total = uint64_t(headerArea) + palette_.Size() + pixels_.Size();
    if (total > 0x7FFFFFFFull) return VByteBuffer();
    VByteBuffer out;
    if (!out.Allocate(uint32_t(total))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    // Header fields not stored below must read as zero.
    std::memset(o, 0, headerArea);
    o[0] = 'B';
    o[1] = 'M';
    VStoreLe32(o + 2, uint32_t(total));
    VStoreLe16(o + 6, reserved1_);
    VStoreLe16(o + 8, reserved2_);
    VStoreLe32(o + 10, headerArea + palette_.Size());
    uint8_t* ih = o + 14;
    VStoreLe32(ih, v4 ? 108 : 40);
    VStoreLe32(ih + 4, uint32_t(width_));
    // The sign is kept, since the pixel rows are written in their stored order.
    VStoreLe32(ih + 8, uint32_t(height_));
    VStoreLe16(ih + 12, planes_ ? planes_ : uint16_t(1));
    VStoreLe16(ih + 14, bitsPerPixel_);
    VStoreLe32(ih + 16, compression_);
    VStoreLe32(ih + 20, imageSize_ ? imageSize_ : pixels_.Size());
    VStoreLe32(ih + 24, uint32_t(xResolution_));
    VStoreLe32(ih + 28, uint32_t(yResolution_));
    VStoreLe32(ih + 32, coloursUsed_);
    VStoreLe32(ih + 36, coloursImportant_);
    if (bitfields) {
        VStoreLe32(o + 54, redMask_);
        VStoreLe32(o + 58, greenMask_);
        VStoreLe32(o + 62, blueMask_);
    }
    if (v4) {
        VStoreLe32(o + 66, alphaMask_);
        // Colour-space type LCS_sRGB; the end points and gammas that follow stay zero.
        std::memcpy(o + 70, "BGRs", 4);
    }
    if (palette_.Size()) std::memcpy(o + headerArea, palette_.Data(), palette_.Size());
    if (pixels_.Size()) std::memcpy(o + headerArea + palette_.Size(), pixels_.Data(), pixels_.Size());
    return out;
}

// The numeric keys are the contract with readers of the map, so existing numbers should keep their
// meaning. The chain stops at the first entry that cannot be set, and the partly filled map is
// then released, so a caller gets either all the fields or null.
VVariantMap* VBmpFile::HeaderFields() {
    VVariantMap* map = VNew<VVariantMap>(24);
    if (!map) return nullptr;
    const bool ok =
        map->SetUInt16(1, signature_) && map->SetUInt32(2, fileSize_) && map->SetUInt16(3, reserved1_) &&
        map->SetUInt16(4, reserved2_) && map->SetUInt32(5, dataOffset_) &&
        map->SetUInt32(6, infoHeaderSize_) && map->SetInt32(7, width_) && map->SetInt32(8, height_) &&
        map->SetUInt16(9, planes_) && map->SetUInt16(10, bitsPerPixel_) && map->SetUInt32(11, compression_) &&
        map->SetUInt32(12, imageSize_) && map->SetInt32(13, xResolution_) &&
        map->SetInt32(14, yResolution_) && map->SetUInt32(15, coloursUsed_) &&
        map->SetUInt32(16, coloursImportant_) && map->SetBytes(17, palette_) && map->SetBytes(18, pixels_) &&
        map->SetUInt32(19, redMask_) && map->SetUInt32(20, greenMask_) && map->SetUInt32(21, blueMask_) &&
        map->SetUInt32(22, alphaMask_);
    if (!ok) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}
