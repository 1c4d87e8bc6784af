/*
 * Probes, validates and decodes WebP files: the RIFF container, lossless images, alpha planes and
 * the first frame of an animation. Parse checks the headers through ProbeHeader and keeps a copy
 * of the bytes in bytes_ and the facts in info_, and DecodeRgba later works from those two. It
 * picks the lossless path (DecodeVp8l), the lossy path (DecodeVp8, then DecodeAlpha) or
 * DecodeFirstFrame, which places one frame on the canvas. Both lossless users meet in
 * DecodeLosslessImage, which reads the transforms, has DecodeEntropyImage produce pixels and then
 * undoes the transforms in reverse. Pixels are ARGB words inside the lossless code and become R,
 * G, B, A bytes only on output.
 */
#include "File/Image/VWebpFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VVariantMap.h"
#include "Base/Memory/VMemory.h"
#include "File/Image/VRiff.h"
#include "File/Image/VVp8ColorConvert.h"
#include "File/Image/VVp8Decoder.h"
#include "File/Image/VWebpPrefixCode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

// 1 GiB, for the input file and for the canvas bytes in DecodeFirstFrame. Below this cap every
// length converts between int32_t and uint32_t without changing value.
constexpr int32_t kMaxFile = 0x40000000;

// Reads a 24-bit little-endian value, the width of the canvas and frame fields. The result stays
// below 2^24, so adding 1 or doubling it still fits an int32_t.
uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// Caps of every decoded picture.
constexpr int64_t kMaxPixels = int64_t(1) << 28;

// Tests a span without wrapping: in 32 bits, offset 0xFFFFFFF0 plus size 0x20 would come out as
// 0x10 and seem to fit. The first test also keeps length - offset from going negative in the
// second.
bool SpanInData(uint32_t offset, uint32_t size, int32_t length) {
    return int64_t(offset) <= length && int64_t(size) <= int64_t(length) - offset;
}

// The sign test must come first, because a negative offset would turn into a large unsigned one in
// the cast.
bool RiffPayloadInData(const VRiffChunk& chunk, int32_t length) {
    return chunk.payloadOffset >= 0 && SpanInData(uint32_t(chunk.payloadOffset), chunk.payloadSize, length);
}

// A payload's usable length: the declared size, or the rest of the file when it runs past the end.
// -1 when the payload does not start inside the file.
int32_t PayloadLength(const VRiffChunk& chunk, int32_t length) {
    // An offset equal to length passes and gives 0, so callers must tell an empty payload (0) from
    // one outside the file (-1).
    if (chunk.payloadOffset < 0 || chunk.payloadOffset > length) return -1;
    // The minimum is taken in 64 bits, since the declared size may be any uint32_t. A chunk
    // declaring 500 bytes at offset 900 of a 1000-byte file yields 100.
    return int32_t(std::min<int64_t>(chunk.payloadSize, int64_t(length) - chunk.payloadOffset));
}

// Walks the sub-chunks of an "ANMF" payload after its 16-byte frame header. A sub-chunk that leaves
// the frame ends the walk; a later bitstream replaces an earlier one.
void ReadFrameChunks(const uint8_t* data, int32_t length, const VRiffChunk& anmf, VWebpFrameInfo& frame) {
    // The caller has checked that the payload lies inside the file and holds at least 24 bytes:
    // the 16-byte frame header and one 8-byte chunk header.
    const int64_t end = int64_t(anmf.payloadOffset) + anmf.payloadSize;
    int32_t position = anmf.payloadOffset + 16;
    VRiffChunk sub;
    // Each sub-chunk is checked against both the file and the frame's own end, so a frame can't
    // pick up data belonging to the next one.
    while (VRiffReadChunkAt(data, length, position, &sub) && RiffPayloadInData(sub, length) &&
           int64_t(sub.payloadOffset) + sub.payloadSize <= end) {
        if (std::memcmp(sub.fourCC, "ALPH", 4) == 0) {
            frame.alphaOffset = uint32_t(sub.payloadOffset);
            frame.alphaSize = sub.payloadSize;
            frame.hasAlpha = 1;
        } else if (std::memcmp(sub.fourCC, "VP8L", 4) == 0 || std::memcmp(sub.fourCC, "VP8 ", 4) == 0) {
            // The fourth character alone tells the two apart here. 2 stands for lossless and 1 for
            // lossy, the values that DecodeFrameBitstream and BitstreamDeclaredSize test; a frame
            // with neither chunk keeps the 0 it was initialised with.
            frame.bitstreamKind = sub.fourCC[3] == 'L' ? 2 : 1;
            frame.bitstreamOffset = uint32_t(sub.payloadOffset);
            frame.bitstreamSize = sub.payloadSize;
        }
        // The walk goes on only if the offset moves forward, which guarantees that it ends, and if
        // another 8-byte chunk header still fits in the frame.
        if (sub.nextOffset <= position || int64_t(sub.nextOffset) + 8 > end) break;
        position = sub.nextOffset;
    }
}

// Composes one frame pixel over a canvas pixel with the frame's alpha (both non-premultiplied).
void BlendPixel(const uint8_t* src, uint8_t* dst) {
    // Alpha 0 leaves the canvas as it is and alpha 255 replaces it. Past these two cases sa is 1
    // to 254, so w below is at least 255 and the division never meets a zero.
    const uint32_t sa = src[3];
    if (sa == 0) return;
    if (sa == 255) {
        std::memcpy(dst, src, 3);
        dst[3] = 255;
        return;
    }
    // v and w are the canvas weight and the total weight, both scaled by 255. With sa 128 over an
    // opaque pixel, v = 255 * 127 = 32385 and w = 32640 + 32385 = 65025; a source of 200 over 100
    // then gives 9799012 / 65025 = 150, and the new alpha is 255.
    const uint32_t v = uint32_t(dst[3]) * (255 - sa);
    const uint32_t w = sa * 255 + v;
    for (int c = 0; c < 3; ++c) dst[c] = uint8_t((v * dst[c] + w / 2 + sa * src[c] * 255) / w);
    dst[3] = uint8_t((w + 127) / 255);
}

}  // namespace

// ---- Lossless bitstream and alpha planes ----

namespace {

// Size limits of every lossless image and sub-image.
constexpr int64_t kLosslessMaxPixels = int64_t(1) << 28;
// At four bytes a pixel this equals the pixel cap. The largest size the header can express, 16384
// x 16384, is 2^28 pixels and lands exactly on both limits, so byte counts always fit a uint32_t.
constexpr int64_t kLosslessMaxBytes = int64_t(1) << 30;
constexpr int32_t kLosslessMaxPayload = 0x40000000;
constexpr uint8_t kLosslessSignature = 0x2F;
constexpr int32_t kLosslessHeaderBytes = 5;

// The five header bytes of a lossless bitstream: the signature, then 14-bit width - 1, 14-bit
// height - 1, the alpha hint and a 3-bit version that must be 0, least significant bit first.
struct LosslessHeader {
    // Real sizes from 1 to 16384; the minus-one form of the stream is already undone.
    int32_t width;
    int32_t height;
    bool alphaHint;
};

// Needs only the first five bytes and leaves header untouched on failure. The fields come from one
// 32-bit load: bits 0-13 width, 14-27 height, 28 the alpha hint, 29-31 the version.
bool ReadLosslessHeader(const uint8_t* p, int32_t length, LosslessHeader& header) {
    if (length < kLosslessHeaderBytes || p[0] != kLosslessSignature) return false;
    const uint32_t bits = VLoadLe32(p + 1);
    if ((bits >> 29) != 0) return false;
    header.width = int32_t(bits & 0x3fff) + 1;
    header.height = int32_t((bits >> 14) & 0x3fff) + 1;
    header.alphaHint = ((bits >> 28) & 1) != 0;
    return true;
}
// The size a frame's bitstream declares in its header: a "VP8 " key frame (RFC 6386 section 9.1)
// or a "VP8L" image. False when the header cannot be read.
bool BitstreamDeclaredSize(const uint8_t* p, uint32_t n, uint8_t kind, int64_t* width, int64_t* height) {
    // Only header bytes are read, so DecodeFirstFrame can refuse an oversized frame before any
    // pixel memory is taken for it.
    if (kind == 2) {
        LosslessHeader header;
        if (n < uint32_t(kLosslessHeaderBytes) ||
            !ReadLosslessHeader(p, int32_t(kLosslessHeaderBytes), header))
            return false;
        *width = header.width;
        *height = header.height;
        return true;
    }
    // Bit 0 of the first byte is clear for a key frame. Ten bytes are the frame tag, the start
    // code and the two size fields; the masks below drop the two scale bits above each 14-bit
    // size.
    if (kind != 1 || n < 10 || (p[0] & 1) != 0 || p[3] != 0x9d || p[4] != 0x01 || p[5] != 0x2a) return false;
    *width = VLoadLe16(p + 6) & 0x3fff;
    *height = VLoadLe16(p + 8) & 0x3fff;
    return *width > 0 && *height > 0;
}

// Multiplying a pixel by this and keeping the top cacheBits bits gives its colour cache slot. It
// is part of the bitstream format, so a change would make cache symbols name the wrong colours.
constexpr uint32_t kColorCacheMultiplier = 0x1E35A7BDu;
// The first alphabet is laid out in this order: 0-255 are green literals, 256-279 length prefixes,
// and from 280 on colour cache slots. DecodeEntropyImage tells the cases apart by these bounds.
constexpr int32_t kLiteralCodes = 256;
constexpr int32_t kLengthCodes = 24;
constexpr int32_t kDistanceCodes = 40;
// The least number of bits a prefix code takes in the stream (simple form, one 1-bit symbol).
constexpr int64_t kMinBitsPerCode = 4;
constexpr int32_t kCodesPerGroup = 5;

// The values are the 2-bit type codes of the stream and also index the seen array in
// DecodeLosslessImage, so they must stay as they are.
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
    // Row 0 gives only the 8 pixels to the left (dx 1 to 8), as the others there aren't decoded
    // yet. Rows 1 to 7 above give 16 each, so n ends at 8 + 112 = 120 and fills the array exactly.
    for (int32_t dy = 0; dy <= 7; ++dy)
        for (int32_t dx = -7; dx <= 8; ++dx)
            if (dy > 0 || dx >= 1) offsets[n++] = {dx, dy};
    // A strict order over squared distance with two tie-breaks. It starts with (dx 0, dy 1), (1,
    // 0), (1, 1), (-1, 1), and the position in this order is the code stored in the stream.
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
    // 8 - dx runs from 0 (dx 8) to 15 (dx -7), so it fills the low four bits. The pixel straight
    // above is 16 + 8 = 24 and the one to the left is 7.
    for (int32_t i = 0; i < n; ++i) map.entries[i] = uint8_t(offsets[i].dy * 16 + ((8 - offsets[i].dx) & 15));
    return map;
}

// Built at compile time: shared read-only by every decode on every thread.
constexpr LosslessDistanceMap kLosslessDistanceMap = MakeLosslessDistanceMap();

// Adds the four channels separately, each modulo 256. Working on alternate channels leaves an
// empty byte above each one to catch its carry, which the final masks drop: 0xFF + 0x02 gives 0x01
// and the neighbour is unchanged.
uint32_t LosslessAddPixels(uint32_t a, uint32_t b) {
    const uint32_t ag = (a & 0xFF00FF00u) + (b & 0xFF00FF00u);
    const uint32_t rb = (a & 0x00FF00FFu) + (b & 0x00FF00FFu);
    return (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
}

// The shared bits plus half of the differing ones, rounded down. For 7 and 4: the differing bits 3
// lose their lowest and halve to 1, the shared bits are 4, and the sum is 5. The 0xFE mask keeps
// that lowest bit from sliding into the channel below.
uint32_t LosslessAverage2(uint32_t a, uint32_t b) {
    // Per channel (a + b) / 2 without carries between channels.
    return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b);
}

int32_t LosslessChannel(uint32_t v, int32_t shift) { return int32_t((v >> shift) & 0xFF); }

int32_t LosslessClamp(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Chooses whichever of left and top is closer to left + top - topLeft, summed over all four
// channels. A tie goes to top, and the encoder has to have made the same choice, so the comparison
// must stay strict.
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

// The gradient a + b - c per channel, held to 0-255. It works on plain integers because the
// intermediate value can run from -255 to 510.
uint32_t LosslessClampFull(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t out = 0;
    for (int32_t shift = 0; shift < 32; shift += 8)
        out |= uint32_t(LosslessClamp(LosslessChannel(a, shift) + LosslessChannel(b, shift) -
                                      LosslessChannel(c, shift)))
               << shift;
    return out;
}

// Moves a away from b by half their difference. The division truncates toward zero, so a
// difference of -3 gives -1; a right shift would give -2 and change the decoded pixels.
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
    // Indexed 0 to 4 in the order named above. Code 0 also carries the length and cache symbols,
    // which is why only its alphabet grows with the cache.
    VWebpPrefixCode codes[kCodesPerGroup];
};

// The groups live in raw memory from VMalloc, so each code is cleared by hand before the block is
// freed. Every code must have been constructed by then, whether or not it was read.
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

// Blocks of 2^bits pixels needed to cover size, rounded up: 100 pixels with bits 3 make (100 + 7)
// >> 3 = 13 blocks. The 64-bit sum keeps the rounding from overflowing.
int32_t LosslessSubSize(int32_t size, int32_t bits) {
    return int32_t((int64_t(size) + (1 << bits) - 1) >> bits);
}

uint32_t* LosslessAllocPixels(int64_t count) { return static_cast<uint32_t*>(VMalloc(uint64_t(count) * 4)); }

// Extra bits of a length or distance prefix symbol.
uint32_t LosslessPrefixValue(int32_t symbol, VWebpBitReader& reader) {
    // Symbols 0 to 3 stand for 1 to 4 and take no extra bits. From 4 on, each pair of symbols
    // shares a count of extra bits: symbol 5 has one, so it gives (3 << 1) + 0 or 1 + 1, that is 7
    // or 8. The largest distance symbol, 39, reaches 2^20, which still fits an int32_t.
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
    // The block image or the palette, owned by DecodeLosslessImage, which frees it at the end. It
    // stays null for subtract-green, which has no data.
    uint32_t* data = nullptr;
};

// Works in place from top left to bottom right, because each prediction uses neighbours that must
// already be final pixels and not residuals.
void LosslessUndoPredictor(uint32_t* px, int32_t width, int32_t height, const LosslessTransform& t) {
    const int32_t bits = t.bits;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = px + int64_t(y) * width;
        // The first row has nothing above it: its first pixel is predicted as opaque black and the
        // rest from the left, whatever mode the blocks name. Likewise, the first pixel of each
        // later row always uses the one above.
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
            // The mode sits in the low four bits of the block pixel's green channel.
            const int32_t mode = int32_t((blocks[x >> bits] >> 8) & 0xF);
            row[x] = LosslessAddPixels(
                row[x], VWebpFile::PredictPixel(mode, row[x - 1], top[x], top[x - 1], top[x + 1]));
        }
    }
}

// Multipliers are signed and in units of 1/32, so 32 adds the channel unchanged. With t 16 and c
// -10, -160 >> 5 gives -5. Both arguments must be sign-extended bytes, hence the int8_t casts at
// the calls.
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
            // Blue also depends on red, and it takes the restored red computed just above, not the
            // stored one. Swapping the two steps would shift the blue of every pixel whose red
            // changed.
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
        // Green is copied into the red and blue positions and added there modulo 256; alpha and
        // green get 0 added.
        px[i] = LosslessAddPixels(v, green << 16 | green);
    }
}

// Expands the packed indices to palette colours at the full width; null on allocation failure.
uint32_t* LosslessUndoColorIndexing(const uint32_t* packed, int32_t width, int32_t height,
                                    const LosslessTransform& t) {
    uint32_t* out = LosslessAllocPixels(int64_t(width) * height);
    if (!out) return nullptr;
    // Each packed pixel holds 2^bits indices in its green channel, lowest bits first. With bits 2
    // the indices are 2 bits wide, so x = 6 reads packed pixel 1 and shifts by (6 & 3) * 2 = 4.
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
            // An index past the palette gives transparent black, so a stray index in the data
            // can't read beyond the table.
            dst[x] = index < uint32_t(t.paletteSize) ? t.data[index] : 0u;
        }
    }
    // The caller owns the new image and still has to free the packed one.
    return out;
}

}  // namespace

// table must have room for 120 bytes; a null pointer is ignored.
void VWebpFile::InitDistanceTable(uint8_t* table) {
    if (!table) return;
    const LosslessDistanceMap map = MakeLosslessDistanceMap();
    std::memcpy(table, map.entries, sizeof(map.entries));
}

// Codes above 120 are plain distances shifted by 120, so 121 means 1. Codes 1 to 120 name a nearby
// pixel as dy rows up and dx to the left: code 1 is one full width back and code 2 is one pixel
// back.
int32_t VWebpFile::PlaneCodeToDistance(int32_t code, int32_t width) {
    if (code > 120) return code - 120;
    if (code < 1) return 1;
    const uint8_t entry = kLosslessDistanceMap.entries[code - 1];
    const int64_t distance = int64_t(entry >> 4) * width + (8 - int32_t(entry & 15));
    // In narrow images the sum can reach 0 or less: code 4 is width - 1, which is 0 at width 1. It
    // is raised to 1 so that a copy always reads pixels already written.
    return distance < 1 ? 1 : distance > INT32_MAX ? INT32_MAX : int32_t(distance);
}

uint32_t VWebpFile::PredictPixel(int32_t mode, uint32_t left, uint32_t top, uint32_t topLeft,
                                 uint32_t topRight) {
    // Mode 0 and the unassigned 14 and 15 share the default, opaque black, so every 4-bit mode has
    // a result.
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
    // Modes 11 to 13 use the top-left pixel to follow edges: pick one neighbour, take the full
    // gradient, or take half a gradient from the average.
    case 11: return LosslessSelect(left, top, topLeft);
    case 12: return LosslessClampFull(left, top, topLeft);
    case 13: return LosslessClampHalf(LosslessAverage2(left, top), topLeft);
    default: return 0xFF000000u;
    }
}

// Decodes one entropy-coded image and returns a pixel array the caller must free, or null on
// failure. It serves the main picture and the small helper images alike. Only the main one may
// carry a block image of group numbers, so the recursion goes one level deep at most.
uint32_t* VWebpFile::DecodeEntropyImage(VWebpBitReader& reader, int32_t width, int32_t height, bool isMain) {
    if (width <= 0 || height <= 0 || int64_t(width) * height > kLosslessMaxPixels) return nullptr;
    const int64_t total = int64_t(width) * height;

    int32_t cacheBits = 0;
    if (reader.ReadBits(1) == 1) {
        cacheBits = int32_t(reader.ReadBits(4));
        // A cache that is announced must have 1 to 11 bits, so 2 to 2048 slots. Below this point
        // cacheBits 0 therefore means that there is no cache.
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
        // The group number is the 16 bits in red and green. The highest one fixes how many groups
        // follow in the stream, so each lookup during decoding stays inside the array.
        for (int64_t i = 0; i < metaPixels; ++i) largest = std::max(largest, (meta[i] >> 8) & 0xFFFF);
        groupCount = int32_t(largest) + 1;
        // There may be at most as many groups as blocks, which also bounds the allocation below.
        // The error flag is tested because zero bits read past the end would otherwise pass as
        // group numbers.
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
    // All codes are constructed before the first is read, so the clean-up can clear every one of
    // them even if reading stops halfway.
    if (groups)
        for (int32_t g = 0; g < groupCount; ++g)
            for (VWebpPrefixCode& code : groups[g].codes) new (&code) VWebpPrefixCode();
    const int32_t alphabets[kCodesPerGroup] = {kLiteralCodes + kLengthCodes + cacheSize, 256, 256, 256,
                                               kDistanceCodes};
    // Five codes per group, group after group, is the order in the stream. The first failure stops
    // both loops.
    for (int32_t g = 0; ok && g < groupCount; ++g)
        for (int32_t c = 0; ok && c < kCodesPerGroup; ++c) ok = groups[g].codes[c].Read(alphabets[c], reader);
    // The image and its cache are made only once the codes have been read.
    uint32_t* cache =
        ok && cacheSize ? static_cast<uint32_t*>(VCalloc(cacheSize, sizeof(uint32_t))) : nullptr;
    uint32_t* pixels = ok ? LosslessAllocPixels(total) : nullptr;
    ok = ok && pixels && (cacheSize == 0 || cache);

    // Without a cache the shift would be 32, which is undefined for a 32-bit value. Every use is
    // therefore guarded by a test of cache.
    const int32_t cacheShift = 32 - cacheBits;
    int64_t pos = 0;
    int32_t x = 0;
    int32_t y = 0;
    const LosslessGroup* group = ok ? &groups[0] : nullptr;
    while (ok && pos < total) {
        // The group is looked up once per symbol, at the position where the symbol starts. A copy
        // that runs into other blocks still uses the codes of the block it began in.
        if (meta)
            group = &groups[(meta[int64_t(y >> prefixBits) * metaWidth + (x >> prefixBits)] >> 8) & 0xFFFF];
        const int32_t s = group->codes[0].ReadSymbol(reader);
        // The reader returns zeros past the end and only sets its flag, so without this test a
        // short stream could go on producing pixels from made-up bits.
        if (s < 0 || reader.HasError()) {
            ok = false;
            break;
        }
        if (s < kLiteralCodes) {
            // For a literal, s itself is the green value. The order red, blue, alpha is that of
            // the stream, so these reads must not be rearranged.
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
            // Every pixel written also enters the cache, including copied ones. The encoder does
            // the same, and leaving one out would make later cache symbols return different
            // colours.
            if (cache) cache[(kColorCacheMultiplier * argb) >> cacheShift] = argb;
            if (++x == width) {
                x = 0;
                ++y;
            }
        } else if (s < kLiteralCodes + kLengthCodes) {
            // Stream order again: length symbol, its extra bits, distance symbol, its extra bits.
            const uint32_t length = LosslessPrefixValue(s - kLiteralCodes, reader);
            const int32_t distanceSymbol = group->codes[4].ReadSymbol(reader);
            if (distanceSymbol < 0) {
                ok = false;
                break;
            }
            const uint32_t code = LosslessPrefixValue(distanceSymbol, reader);
            const int64_t distance = PlaneCodeToDistance(int32_t(code), width);
            // The source must begin at or after the first pixel, so a copy can't come before any
            // pixel has been decoded.
            if (distance > pos) {
                ok = false;
                break;
            }
            // A copy running past the end stops at the last pixel.
            const int64_t count = std::min<int64_t>(length, total - pos);
            uint32_t* dst = pixels + pos;
            const uint32_t* src = dst - distance;
            // Must go forward one pixel at a time, since source and target overlap when distance
            // is less than count. With distance 1 the previous pixel repeats along the run; memcpy
            // would not give that.
            for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
            if (cache)
                for (int64_t i = 0; i < count; ++i)
                    cache[(kColorCacheMultiplier * dst[i]) >> cacheShift] = dst[i];
            pos += count;
            // Moves x and y by the whole copy without a loop. With width 10 at x 7, y 2, a count
            // of 25 gives x 12 and y 4, and the wrap below makes that x 2, y 5. As both parts of x
            // are less than width, one wrap is enough.
            x += int32_t(count % width);
            y += int32_t(count / width);
            if (x >= width) {
                x -= width;
                ++y;
            }
        } else {
            const int32_t index = s - kLiteralCodes - kLengthCodes;
            // Covers a cache symbol in an image without a cache as well as a slot past its end.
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

    // Success and failure both leave through here, so every buffer is freed once; pixels survives
    // only when ok is true.
    LosslessFreeGroups(groups, groupCount);
    if (cache) VFree(cache);
    if (meta) VFree(meta);
    if (!ok) {
        if (pixels) VFree(pixels);
        return nullptr;
    }
    return pixels;
}

// Reads the list of transforms, decodes the main image at its possibly narrowed width and undoes
// the transforms. Returns width x height ARGB pixels owned by the caller, or null.
uint32_t* VWebpFile::DecodeLosslessImage(VWebpBitReader& reader, int32_t width, int32_t height) {
    if (!LosslessSizeOk(width, height)) return nullptr;
    LosslessTransform transforms[4];
    int32_t count = 0;
    bool seen[4] = {};
    int32_t currentWidth = width;
    bool ok = true;
    // One bit announces each further transform. At the end of the data ReadBits returns 0, so this
    // loop ends there too.
    while (ok && reader.ReadBits(1) == 1) {
        const uint32_t type = reader.ReadBits(2);
        // Each type may appear once, which also keeps count within the four entries.
        if (count == 4 || seen[type]) {
            ok = false;
            break;
        }
        seen[type] = true;
        LosslessTransform& t = transforms[count++];
        t.type = type;
        // The width at this point in the list, before any narrowing by this transform itself;
        // undoing it needs exactly this width.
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
            // Small palettes pack several indices into one pixel: 8 for up to 2 colours, 4 for up
            // to 4, 2 for up to 16. With 4 colours a width of 100 becomes 25, and all that is read
            // after this, later transforms included, uses 25.
            t.bits = t.paletteSize <= 2 ? 3 : t.paletteSize <= 4 ? 2 : t.paletteSize <= 16 ? 1 : 0;
            currentWidth = LosslessSubSize(currentWidth, t.bits);
        }
    }

    uint32_t* pixels = ok ? DecodeEntropyImage(reader, currentWidth, height, true) : nullptr;
    // Last read, first undone. If a palette was followed by a predictor, the predictor is undone
    // on the packed pixels at their narrow width, and only then are the indices expanded.
    for (int32_t i = count - 1; pixels && i >= 0; --i) {
        const LosslessTransform& t = transforms[i];
        switch (t.type) {
        case kTransformPredictor: LosslessUndoPredictor(pixels, t.width, height, t); break;
        case kTransformColor: LosslessUndoColor(pixels, t.width, height, t); break;
        case kTransformSubtractGreen: LosslessUndoSubtractGreen(pixels, int64_t(t.width) * height); break;
        default: {
            // Colour indexing can't work in place because the image grows. If the allocation
            // fails, pixels becomes null, which ends the loop and is returned as the failure.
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
    // The alpha hint is not used: the decoded alpha is whatever the data gives.
    LosslessHeader header;
    if (!data || length > kLosslessMaxPayload || !ReadLosslessHeader(data, length, header)) return false;
    const int32_t w = header.width;
    const int32_t h = header.height;
    if (!LosslessSizeOk(w, h)) return false;
    VWebpBitReader reader;
    reader.Init(data + kLosslessHeaderBytes, length - kLosslessHeaderBytes);
    uint32_t* argb = DecodeLosslessImage(reader, w, h);
    if (!argb) return false;
    const int64_t count = int64_t(w) * h;
    // At most 2^28 pixels passed the size check, so count * 4 is at most 2^30 and the cast loses
    // nothing. A size that differs afterwards means the buffer could not be made.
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
    // The sizes are written only on success, so a failed call leaves the caller's values alone.
    width = w;
    height = h;
    return true;
}

// Decodes an alpha payload and writes it into the fourth byte of each pixel of rgba, which must
// already hold width x height pixels. rgba is changed only after the whole plane has been decoded.
bool VWebpFile::DecodeAlpha(const uint8_t* data, int32_t length, int32_t width, int32_t height,
                            uint8_t* rgba) {
    if (!data || !rgba || length < 1 || !LosslessSizeOk(width, height)) return false;
    const uint8_t header = data[0];
    if (header & 0x02) return false;  // compression methods 2 and 3 do not exist
    // With bit 1 excluded above, this is 0 for raw bytes or 1 for lossless coding. The filter is
    // the next two bits, and the upper four are not read.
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
        LosslessHeader header;
        // Tried only when the plain form has failed, and only if the embedded size equals the
        // picture's, since exactly count pixels are read from argb below.
        if (!argb && ReadLosslessHeader(body, bodyLength, header) && header.width == width &&
            header.height == height) {
            reader.Init(body + kLosslessHeaderBytes, bodyLength - kLosslessHeaderBytes);
            argb = DecodeLosslessImage(reader, width, height);
        }
        if (!argb) return false;
        // The alpha values travel in the green channel of the lossless image; the other channels
        // are ignored.
        for (int64_t i = 0; i < count; ++i) plane[i] = uint8_t(argb[i] >> 8);
        VFree(argb);
    } else {
        // Raw data needs one byte for each pixel; surplus bytes after them are ignored.
        if (bodyLength < count) return false;
        std::memcpy(plane, body, size_t(count));
    }

    if (filter != 0) {
        // For every filter the first row is predicted from the left and the first column from
        // above. Each step adds to values already restored, so the rows must go downwards and each
        // row from left to right.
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
                    // Filter 3 is the gradient left + above - aboveLeft, held to 0-255: 200 + 100
                    // - 20 = 280 counts as 255. Only the sum with the residual wraps modulo 256.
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
    ClearError();
    bytes_.Reset();
    info_ = VWebpProbeInfo{};
}

bool VWebpFile::Fail(int32_t code, const char* message) {
    // Reset must come before SetError, because it clears any error. The object is left unloaded
    // with only this error set, and the false lets callers return the call directly.
    Reset();
    SetError(code, message);
    return false;
}

bool VWebpFile::HasWebpMagic(const uint8_t* data, int32_t length) {
    // The 12 bytes are the RIFF tag, the size field and the WEBP tag. The length test has to
    // precede the comparison at offset 8.
    return data && length >= 12 && length <= kMaxFile && VRiffHasHeader(data, length) &&
           std::memcmp(data + 8, "WEBP", 4) == 0;
}

bool VWebpFile::ProbeBytes(const uint8_t* data, int32_t length) { return HasWebpMagic(data, length); }

// Fills info from the headers alone and decodes no pixels. The chunk kinds are tried in a fixed
// order: extended, lossy, lossless.
bool VWebpFile::ProbeHeader(const uint8_t* data, int32_t length, VWebpProbeInfo& info) {
    if (!HasWebpMagic(data, length) || !VRiffReadHeader(data, length, nullptr)) return false;
    info = VWebpProbeInfo{};
    VRiffChunk chunk;
    // An extended header decides alone: when it is unusable no other chunk is tried.
    if (VRiffFindChunk(data, length, "VP8X", &chunk)) {
        if (chunk.payloadSize < 10 || !RiffPayloadInData(chunk, length)) return false;
        const uint8_t* p = data + chunk.payloadOffset;
        info.kind = kKindVp8X;
        // The canvas size is stored minus one in 24 bits, after the flag byte and three bytes that
        // are not read here.
        info.width = Le24(p + 4) + 1;
        info.height = Le24(p + 7) + 1;
        info.icc = (p[0] >> 5) & 1;
        info.alpha = (p[0] >> 4) & 1;
        info.exif = (p[0] >> 3) & 1;
        info.xmp = (p[0] >> 2) & 1;
        info.animation = (p[0] >> 1) & 1;
        return true;
    }
    if (VRiffFindChunk(data, length, "VP8 ", &chunk)) {
        // RFC 6386 section 9.1: 3-byte frame tag (bit 0 clear for a key frame), start code
        // 9D 01 2A, then 14-bit width and height with 2-bit scale fields above them.
        if (chunk.payloadSize < 10 || !RiffPayloadInData(chunk, length)) return false;
        const uint8_t* p = data + chunk.payloadOffset;
        if ((p[0] & 1) != 0 || p[3] != 0x9d || p[4] != 0x01 || p[5] != 0x2a) return false;
        info.width = VLoadLe16(p + 6) & 0x3fff;
        info.height = VLoadLe16(p + 8) & 0x3fff;
        if (info.width == 0 || info.height == 0) {
            info = VWebpProbeInfo{};
            return false;
        }
        info.kind = kKindVp8;
        return true;
    }
    if (VRiffFindChunk(data, length, "VP8L", &chunk) && chunk.payloadSize >= kLosslessHeaderBytes &&
        RiffPayloadInData(chunk, length)) {
        LosslessHeader header;
        if (!ReadLosslessHeader(data + chunk.payloadOffset, kLosslessHeaderBytes, header)) return false;
        info.kind = kKindVp8L;
        info.width = header.width;
        info.height = header.height;
        // Only the hint from the header; the pixels themselves are not examined.
        info.alpha = header.alphaHint;
        return true;
    }
    return false;
}

bool VWebpFile::Parse(const uint8_t* data, int32_t length) {
    // The input may be this object's own bytes: hold them until the call returns.
    const VByteBuffer keep(bytes_);
    // The old content goes first, so a failed Parse leaves the object empty rather than holding
    // the previous file.
    Reset();
    if (!data || length < 12 || length > kMaxFile)
        return Fail(kErrorNotThisFormat, "not WebP (invalid buffer size or NULL)");
    if (!HasWebpMagic(data, length))
        return Fail(kErrorNotThisFormat, "not WebP (RIFF + WEBP magic mismatch)");
    VWebpProbeInfo info;
    if (!ProbeHeader(data, length, info)) return Fail(kErrorCorrupt, "WebP sub-chunk header parse failed");
    bytes_.InitFromBytes(data, uint32_t(length));
    if (bytes_.Size() != uint32_t(length)) return Fail(kErrorOutOfMemory, "WebP raw buffer OOM");
    // Set only after the copy has succeeded, so a loaded object always has bytes_ and info_ from
    // the same file.
    info_ = info;
    SetLoaded(true);
    return true;
}

VByteBuffer VWebpFile::Serialize() {
    // An object that isn't loaded gives an empty buffer; otherwise the result is the file as it
    // was parsed.
    if (!IsLoaded()) return VByteBuffer();
    return bytes_;
}

// Returns a new map for the caller to release, or null. If a single entry can't be stored, the
// whole map is released rather than handed out incomplete.
VVariantMap* VWebpFile::HeaderFields() {
    VVariantMap* map = VNew<VVariantMap>(9);
    if (!map) return nullptr;
    const bool ok = map->SetUInt32(1, info_.width) && map->SetUInt32(2, info_.height) &&
                    map->SetBool(3, info_.kind) && map->SetBool(4, info_.alpha) &&
                    map->SetBool(5, info_.animation) && map->SetBool(6, info_.icc) &&
                    map->SetBool(7, info_.exif) && map->SetBool(8, info_.xmp) && map->SetBytes(9, bytes_);
    if (!ok) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}

// Walks the top-level chunks once, counting every frame and storing the first ones up to
// maxFrames. With a null frames pointer it only counts. The result is true only if an ANIM chunk
// was found, even when there are frames.
bool VWebpFile::ParseAnimation(const uint8_t* data, int32_t length, VWebpAnimInfo& anim,
                               VWebpFrameInfo* frames, int32_t maxFrames) {
    anim = VWebpAnimInfo{};
    if (!HasWebpMagic(data, length) || length < 20 || !VRiffReadHeader(data, length, nullptr)) return false;
    const int32_t room = frames ? std::clamp(maxFrames, 0, kMaxAnimationFrames) : 0;
    VRiffChunk chunk;
    if (VRiffFindChunk(data, length, "VP8X", &chunk) && chunk.payloadSize >= 10 &&
        RiffPayloadInData(chunk, length)) {
        anim.canvasWidth = int32_t(Le24(data + chunk.payloadOffset + 4) + 1);
        anim.canvasHeight = int32_t(Le24(data + chunk.payloadOffset + 7) + 1);
    }
    bool sawAnim = false;
    int32_t recorded = 0;
    int32_t position = 12;
    while (VRiffReadChunkAt(data, length, position, &chunk) && RiffPayloadInData(chunk, length)) {
        const uint8_t* p = data + chunk.payloadOffset;
        if (std::memcmp(chunk.fourCC, "ANIM", 4) == 0 && chunk.payloadSize >= 6) {
            anim.background = VLoadLe32(p);
            anim.loopCount = VLoadLe16(p + 4);
            sawAnim = true;
        } else if (std::memcmp(chunk.fourCC, "ANMF", 4) == 0 && chunk.payloadSize >= 16) {
            VWebpFrameInfo frame{};
            // Offsets are stored halved, so frames start at even positions; sizes are stored minus
            // one.
            frame.x = int32_t(Le24(p)) * 2;
            frame.y = int32_t(Le24(p + 3)) * 2;
            frame.width = int32_t(Le24(p + 6)) + 1;
            frame.height = int32_t(Le24(p + 9)) + 1;
            frame.duration = int32_t(Le24(p + 12));
            // A set bit 1 means that blending is off, so the flag is turned round here. A flag
            // byte of 3 gives blend 0 and dispose 1.
            frame.blend = (p[15] & 2) ? 0 : 1;
            frame.dispose = p[15] & 1;
            if (chunk.payloadSize >= 24) ReadFrameChunks(data, length, chunk, frame);
            if (recorded < room) frames[recorded++] = frame;
            ++anim.frameCount;
        }
        // Stops when the next chunk doesn't lie further on or has no room for its 8-byte header,
        // so the walk always ends.
        if (chunk.nextOffset <= position || int64_t(length) - chunk.nextOffset < 8) break;
        position = chunk.nextOffset;
    }
    return sawAnim;
}

bool VWebpFile::DecodeFrameBitstream(const uint8_t* data, int32_t length, const VWebpFrameInfo& frame,
                                     VByteBuffer& pixels, int32_t& width, int32_t& height) {
    // The spans are checked again here because the frame record comes from the caller and may not
    // belong to this data.
    if (!data || length < 12 || length > kMaxFile || frame.bitstreamSize == 0 ||
        !SpanInData(frame.bitstreamOffset, frame.bitstreamSize, length))
        return false;
    const uint8_t* bitstream = data + frame.bitstreamOffset;
    if (frame.bitstreamKind == 2)
        return DecodeVp8l(bitstream, int32_t(frame.bitstreamSize), pixels, width, height);
    if (frame.bitstreamKind != 1) return false;
    if (!DecodeVp8(bitstream, int32_t(frame.bitstreamSize), pixels, width, height)) return false;
    // Alpha applies only to lossy frames, as lossless ones carry their own. A frame that has an
    // alpha chunk which doesn't decode fails as a whole, and its pixels are dropped.
    if (!frame.hasAlpha) return true;
    if (frame.alphaSize == 0 || !SpanInData(frame.alphaOffset, frame.alphaSize, length) ||
        !DecodeAlpha(data + frame.alphaOffset, int32_t(frame.alphaSize), width, height,
                     pixels.MutableData())) {
        pixels.Reset();
        return false;
    }
    return true;
}

bool VWebpFile::DecodeRgba(VByteBuffer& pixels, int32_t& width, int32_t& height) {
    if (!IsLoaded() || bytes_.Size() < 12 || bytes_.Size() > uint32_t(kMaxFile)) return false;
    const uint8_t* data = bytes_.Data();
    const int32_t length = int32_t(bytes_.Size());
    // The animation flag from Parse decides alone whether still-image chunks are looked for. A
    // file without the flag and without either chunk still falls through to DecodeFirstFrame.
    if (!info_.animation) {
        VRiffChunk chunk;
        if (VRiffFindChunk(data, length, "VP8L", &chunk)) {
            const int32_t size = PayloadLength(chunk, length);
            if (size < 5) return false;
            return DecodeVp8l(data + chunk.payloadOffset, size, pixels, width, height);
        }
        if (VRiffFindChunk(data, length, "VP8 ", &chunk)) {
            const int32_t size = PayloadLength(chunk, length);
            if (size <= 10 || !DecodeVp8(data + chunk.payloadOffset, size, pixels, width, height))
                return false;
            // A still lossy image without a usable alpha plane stays opaque.
            VRiffChunk alpha;
            if (!VRiffFindChunk(data, length, "ALPH", &alpha)) return true;
            const int32_t alphaSize = PayloadLength(alpha, length);
            if (alphaSize <= 0) return true;
            // Only a missing or empty alpha chunk counts as opaque; one that has bytes but can't
            // be decoded makes the call fail.
            return DecodeAlpha(data + alpha.payloadOffset, alphaSize, width, height, pixels.MutableData());
        }
    }
    return DecodeFirstFrame(data, length, pixels, width, height);
}

bool VWebpFile::DecodeFirstFrame(const uint8_t* data, int32_t length, VByteBuffer& pixels, int32_t& width,
                                 int32_t& height) const {
    VWebpAnimInfo anim;
    VWebpFrameInfo frame;
    // frame is filled only if at least one frame was found, so the count has to be tested before
    // any field is read.
    if (!ParseAnimation(data, length, anim, &frame, 1) || anim.frameCount < 1) return false;
    // The canvas, and the frame its bitstream declares placed on it, must fit before the frame
    // is decoded: a few bytes of header must not buy a frame far larger than the canvas.
    const int64_t canvasPixels = int64_t(anim.canvasWidth) * anim.canvasHeight;
    if (anim.canvasWidth <= 0 || anim.canvasHeight <= 0 || canvasPixels > kMaxPixels ||
        canvasPixels * 4 > kMaxFile)
        return false;
    int64_t declaredWidth = 0, declaredHeight = 0;
    if (!SpanInData(frame.bitstreamOffset, frame.bitstreamSize, length) ||
        !BitstreamDeclaredSize(data + frame.bitstreamOffset, frame.bitstreamSize, frame.bitstreamKind,
                               &declaredWidth, &declaredHeight) ||
        frame.x + declaredWidth > anim.canvasWidth || frame.y + declaredHeight > anim.canvasHeight)
        return false;
    VByteBuffer decoded;
    int32_t frameWidth = 0, frameHeight = 0;
    if (!DecodeFrameBitstream(data, length, frame, decoded, frameWidth, frameHeight)) return false;
    width = anim.canvasWidth;
    height = anim.canvasHeight;
    // A frame that covers the whole canvas without blending is already the result, so its buffer
    // is moved out and no canvas is made.
    if (!frame.blend && frame.x == 0 && frame.y == 0 && frameWidth == width && frameHeight == height) {
        pixels = static_cast<VByteBuffer&&>(decoded);
        return true;
    }
    // The decoded rectangle, not the size in the frame header, is what has to fit.
    if (int64_t(frame.x) + frameWidth > width || int64_t(frame.y) + frameHeight > height) return false;
    pixels.InitSized(uint32_t(canvasPixels * 4), false);
    if (pixels.Size() != uint32_t(canvasPixels * 4)) return false;
    uint8_t* canvas = pixels.MutableData();
    // The background word was read little-endian with blue in its lowest byte; this puts it into
    // R, G, B, A order. It keeps its own alpha, which the blend below takes into account.
    const uint8_t background[4] = {uint8_t(anim.background >> 16), uint8_t(anim.background >> 8),
                                   uint8_t(anim.background), uint8_t(anim.background >> 24)};
    for (int64_t i = 0; i < canvasPixels; ++i) std::memcpy(canvas + 4 * i, background, 4);
    const uint8_t* source = decoded.Data();
    for (int32_t row = 0; row < frameHeight; ++row) {
        const uint8_t* src = source + int64_t(row) * frameWidth * 4;
        // The 64-bit offset is needed since the canvas may hold 2^30 bytes. The fit test above
        // keeps every row inside it, so the copies need no clipping.
        uint8_t* dst = canvas + ((int64_t(frame.y) + row) * width + frame.x) * 4;
        if (!frame.blend) {
            std::memcpy(dst, src, size_t(frameWidth) * 4);
            continue;
        }
        for (int32_t x = 0; x < frameWidth; ++x) BlendPixel(src + 4 * x, dst + 4 * x);
    }
    return true;
}

// VP8 key frames ------------------------------------------------------------------------------

bool VWebpFile::DecodeVp8(const uint8_t* data, int32_t length, VByteBuffer& pixels, int32_t& width,
                          int32_t& height) {
    // Sizes are zeroed first and set again only at the end, so a failed decode reports 0 x 0.
    width = height = 0;
    if (!data || length < 0) return false;
    VVp8Decoder decoder;
    if (!decoder.Decode(data, size_t(length))) return false;
    // Filter works on the decoded planes, so it has to run after Decode and before the conversion
    // reads them.
    decoder.Filter();
    // VP8 sizes have 14 bits, so the largest picture, 16383 x 16383, needs about 1.07 billion
    // bytes and fits a uint32_t.
    const uint32_t size = uint32_t(decoder.Width()) * uint32_t(decoder.Height()) * 4;
    pixels.InitSized(size, false);
    if (pixels.Size() != size) return false;
    VVp8ConvertToRgba(decoder.YPlane(), decoder.YStride(), decoder.UPlane(), decoder.VPlane(),
                      decoder.UvStride(), decoder.Width(), decoder.Height(), pixels.MutableData());
    width = decoder.Width();
    height = decoder.Height();
    return true;
}
