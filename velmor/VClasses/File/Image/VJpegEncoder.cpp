// Baseline JFIF encoder: one interleaved sequential Huffman scan (T.81 Annex F) of Y, Cb and Cr
// with the example tables of T.81 Annex K scaled by a quality number.
#include "Base/Memory/VMemory.h"
#include "File/Image/VJpegEncoderSimd.h"
#include "File/Image/VJpegEntropy.h"
#include "File/Image/VJpegFile.h"
#include "File/Image/VJpegTables.h"
#include "File/Image/VJpegTransform.h"

#include <cstring>

namespace {

constexpr int64_t kMaxPixels = int64_t(1) << 28;
constexpr int64_t kMaxBytes = int64_t(1) << 30;
constexpr int32_t kHeaderBytes = 623;

bool SizeOk(int32_t width, int32_t height) {
    if (width < 1 || width > 65535 || height < 1 || height > 65535) return false;
    int64_t pixels = int64_t(width) * height;
    return pixels <= kMaxPixels && pixels * 4 <= kMaxBytes;
}

inline void Put16(uint8_t* p, int32_t& pos, uint32_t v) {
    p[pos++] = uint8_t(v >> 8);
    p[pos++] = uint8_t(v);
}

// A quantisation table as multipliers: for 0 <= n < 2^16 and 1 <= d <= 255, (n * ceil(2^32 / d)) >> 32
// equals n / d exactly (the error n * (ceil(2^32 / d) * d - 2^32) / 2^32 stays below 1 / d), so
// this rounds as VJpegQuantizeBlock does without a division per coefficient.
struct QuantTable {
    uint64_t multiplier[64];  // zigzag order
    uint32_t half[64];
    // The vector form's (VJpegQuantizeAvx2), in natural order.
    uint32_t multiplier20[64];
    uint32_t halfNatural[64];
    void Build(const int32_t table[64]) {
        for (int k = 0; k < 64; k++) {
            const int32_t entry = table[kJpegZigzagToNatural[k]];
            const uint64_t d = uint64_t(entry < 1 ? 1 : entry > 255 ? 255 : entry);
            multiplier[k] = ((uint64_t(1) << 32) + d - 1) / d;
            half[k] = uint32_t(d / 2);
            const uint32_t natural = uint32_t(table[k] < 1 ? 1 : table[k] > 255 ? 255 : table[k]);
            multiplier20[k] = ((1u << 20) + natural - 1) / natural;
            halfNatural[k] = natural / 2;
        }
    }
};

// The entropy-coded segment: bits gather in a 64-bit word and leave it four bytes at a time, each
// 0xFF followed by a stuffed 0 (T.81 F.1.2.3). Gives the bytes VJpegBitWriter gives.
class ScanWriter {
public:
    ScanWriter() = default;
    ScanWriter(const ScanWriter&) = delete;
    ScanWriter& operator=(const ScanWriter&) = delete;
    ~ScanWriter() { VFree(data_); }

    bool Init(uint64_t capacity) {
        capacity_ = capacity < 4096 ? 4096 : capacity;
        data_ = static_cast<uint8_t*>(VMalloc(capacity_));
        ok_ = data_ != nullptr;
        return ok_;
    }
    // value's low n bits, n <= 32; fewer than 32 bits are pending between calls.
    inline void Put(uint32_t value, int32_t n) {
        acc_ = (acc_ << n) | (value & ((uint64_t(1) << n) - 1));
        bits_ += n;
        if (bits_ >= 32) Emit();
    }
    // Pads the pending bits with 1-bits to a whole byte and writes every byte left.
    bool Finish() {
        if (bits_ & 7) Put((1u << (8 - (bits_ & 7))) - 1, 8 - (bits_ & 7));
        while (bits_ >= 8 && ok_) {
            bits_ -= 8;
            const uint8_t byte = uint8_t(acc_ >> bits_);
            if (count_ + 2 > capacity_ && !Grow()) break;
            data_[count_++] = byte;
            if (byte == 0xff) data_[count_++] = 0;
        }
        return ok_;
    }
    const uint8_t* Data() const { return data_; }
    uint64_t Count() const { return count_; }

private:
    inline void Emit() {
        bits_ -= 32;
        const uint32_t word = uint32_t(acc_ >> bits_);
        if (count_ + 8 > capacity_ && !Grow()) return;
        const uint32_t inverted = ~word;  // a 0xFF byte becomes 0
        if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
            const uint32_t big = __builtin_bswap32(word);
            memcpy(data_ + count_, &big, 4);
            count_ += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) {
            const uint8_t byte = uint8_t(word >> shift);
            data_[count_++] = byte;
            if (byte == 0xff) data_[count_++] = 0;
        }
    }
    bool Grow() {
        const uint64_t next = capacity_ * 2;
        uint8_t* grown = nullptr;
        // Past 2^30 bytes the file is refused anyway.
        if (ok_ && next <= (uint64_t(1) << 31)) grown = static_cast<uint8_t*>(VRealloc(data_, next));
        if (grown == nullptr) {
            // Later bytes overwrite the start of a buffer that is thrown away.
            ok_ = false;
            count_ = 0;
            return false;
        }
        data_ = grown;
        capacity_ = next;
        return true;
    }

    uint8_t* data_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t count_ = 0;
    uint64_t acc_ = 0;
    int32_t bits_ = 0;
    bool ok_ = false;
};

inline int32_t BitCount(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// The samples of one 8 x 8 block (rows stride bytes apart) as DCT coefficients in natural order.
using ForwardDctFn = void (*)(const uint8_t* samples, int64_t stride, int16_t out[64]);

void ForwardDctPortable(const uint8_t* samples, int64_t stride, int16_t out[64]) {
    for (int r = 0; r < 8; r++, samples += stride) {
        for (int k = 0; k < 8; k++) out[r * 8 + k] = samples[k];
    }
    VJpegForwardDct(out);
}

// One component's coding state: its tables and DC predictor.
struct Component {
    const QuantTable* quant;
    const VJpegHuffmanCodes* dc;
    const VJpegHuffmanCodes* ac;
    ForwardDctFn dct;
    bool vector;  // VJpegQuantizeAvx2 may run
    int32_t predictor;
};

// The forward DCT, quantisation and Huffman coding of one 8 x 8 block (T.81 F.1.2): the bytes of
// VJpegForwardDct, VJpegQuantizeBlock and VJpegEncodeBlock. False when a value has no code.
bool EncodeBlock(ScanWriter& w, const uint8_t* plane, int64_t stride, Component& c) {
    alignas(32) int16_t block[64];
    c.dct(plane, stride, block);
    int32_t zz[64];
    uint64_t nonzero = 0;  // bit k: zz[k] is not 0
    alignas(32) int32_t natural[64];
    if (c.vector && VJpegQuantizeAvx2(block, c.quant->multiplier20, c.quant->halfNatural, natural)) {
        for (int k = 0; k < 64; k++) {
            const int32_t q = natural[kJpegZigzagToNatural[k]];
            zz[k] = q;
            nonzero |= uint64_t(q != 0) << k;
        }
    } else {
        for (int k = 0; k < 64; k++) {
            const int32_t v = block[kJpegZigzagToNatural[k]];
            const uint64_t magnitude = uint64_t(v < 0 ? -v : v) + c.quant->half[k];
            const int32_t q = int32_t((magnitude * c.quant->multiplier[k]) >> 32);
            zz[k] = v < 0 ? -q : q;
            nonzero |= uint64_t(q != 0) << k;
        }
    }
    const int32_t diff = zz[0] - c.predictor;
    c.predictor = zz[0];
    const int32_t cat = BitCount(uint32_t(diff < 0 ? -diff : diff));
    if (cat > 11 || c.dc->length[cat] == 0) return false;
    const uint32_t extra = uint32_t(diff < 0 ? diff + (1 << cat) - 1 : diff) & ((1u << cat) - 1);
    w.Put((uint32_t(c.dc->code[cat]) << cat) | extra, c.dc->length[cat] + cat);
    // The AC coefficients in zigzag order, visiting only the non-zero ones.
    const VJpegHuffmanCodes& ac = *c.ac;
    int32_t last = 0;
    for (uint64_t rest = nonzero & ~uint64_t(1); rest != 0; rest &= rest - 1) {
        const int32_t k = __builtin_ctzll(rest);
        int32_t run = k - last - 1;
        for (; run >= 16; run -= 16) {
            if (ac.length[0xf0] == 0) return false;
            w.Put(ac.code[0xf0], ac.length[0xf0]);
        }
        const int32_t v = zz[k];
        const int32_t size = BitCount(uint32_t(v < 0 ? -v : v));
        const int32_t symbol = run * 16 + size;
        if (size > 10 || ac.length[symbol] == 0) return false;
        const uint32_t bits = uint32_t(v < 0 ? v + (1 << size) - 1 : v) & ((1u << size) - 1);
        w.Put((uint32_t(ac.code[symbol]) << size) | bits, ac.length[symbol] + size);
        last = k;
    }
    if (last < 63) {
        if (ac.length[0] == 0) return false;
        w.Put(ac.code[0], ac.length[0]);
    }
    return true;
}

// One row of MCUs in YCbCr: the luminance rows at the padded width, the chroma rows halved in
// both directions for 4:2:0.
struct Strip {
    uint8_t* y = nullptr;
    uint8_t* cb = nullptr;
    uint8_t* cr = nullptr;
    Strip() = default;
    Strip(const Strip&) = delete;
    Strip& operator=(const Strip&) = delete;
    ~Strip() {
        VFree(y);
        VFree(cb);
        VFree(cr);
    }
};

// JFIF (T.871) RGB to YCbCr in 16-bit fixed point.
inline int32_t LumaOf(const uint8_t* p) { return (19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16; }
inline int32_t BlueOf(const uint8_t* p) {
    return (32768 * p[2] - 11059 * p[0] - 21709 * p[1] + 8421375) >> 16;
}
inline int32_t RedOf(const uint8_t* p) { return (32768 * p[0] - 27439 * p[1] - 5329 * p[2] + 8421375) >> 16; }

// Converts the padded rows top .. top + rows - 1 into the strip; the last column and row of the
// image repeat into the padding. For 4:2:0 a chroma sample is the rounded mean of the four
// full-resolution samples of its 2 x 2 square. vector: VJpegConvertSquaresAvx2 may run.
void ConvertStrip(const uint8_t* src, int32_t width, int32_t height, int32_t pw, int32_t top, int32_t rows,
                  bool sub, bool vector, Strip& strip) {
    const int64_t rowBytes = int64_t(width) * 4;
    if (!sub) {
        for (int32_t r = 0; r < rows; r++) {
            const int32_t y = top + r;
            const uint8_t* row = src + int64_t(y < height ? y : height - 1) * rowBytes;
            uint8_t* py = strip.y + int64_t(r) * pw;
            uint8_t* pcb = strip.cb + int64_t(r) * pw;
            uint8_t* pcr = strip.cr + int64_t(r) * pw;
            for (int32_t x = 0; x < width; x++) {
                py[x] = uint8_t(LumaOf(row + x * 4));
                pcb[x] = uint8_t(BlueOf(row + x * 4));
                pcr[x] = uint8_t(RedOf(row + x * 4));
            }
            if (pw > width) {
                memset(py + width, py[width - 1], size_t(pw - width));
                memset(pcb + width, pcb[width - 1], size_t(pw - width));
                memset(pcr + width, pcr[width - 1], size_t(pw - width));
            }
        }
        return;
    }
    const int32_t cw = pw / 2;
    const int32_t whole = width / 2;  // squares with both columns inside the image
    for (int32_t r = 0; r < rows / 2; r++) {
        const int32_t y0 = top + 2 * r < height ? top + 2 * r : height - 1;
        const int32_t y1 = top + 2 * r + 1 < height ? top + 2 * r + 1 : height - 1;
        const uint8_t* a = src + int64_t(y0) * rowBytes;
        const uint8_t* b = src + int64_t(y1) * rowBytes;
        uint8_t* ya = strip.y + int64_t(2 * r) * pw;
        uint8_t* yb = ya + pw;
        uint8_t* pcb = strip.cb + int64_t(r) * cw;
        uint8_t* pcr = strip.cr + int64_t(r) * cw;
        int32_t done = 0;  // squares converted by the vector code
        if (vector) {
            done = whole / 8 * 8;
            VJpegConvertSquaresAvx2(a, b, done, ya, yb, pcb, pcr);
        }
        for (int32_t x = 2 * done; x < width; x++) {
            ya[x] = uint8_t(LumaOf(a + x * 4));
            yb[x] = uint8_t(LumaOf(b + x * 4));
        }
        if (pw > width) {
            memset(ya + width, ya[width - 1], size_t(pw - width));
            memset(yb + width, yb[width - 1], size_t(pw - width));
        }
        for (int32_t x = done; x < whole; x++) {
            const uint8_t* p = a + int64_t(x) * 8;
            const uint8_t* q = b + int64_t(x) * 8;
            pcb[x] = uint8_t((BlueOf(p) + BlueOf(p + 4) + BlueOf(q) + BlueOf(q + 4) + 2) / 4);
            pcr[x] = uint8_t((RedOf(p) + RedOf(p + 4) + RedOf(q) + RedOf(q + 4) + 2) / 4);
        }
        for (int32_t x = whole; x < cw; x++) {
            const int32_t x0 = 2 * x < width ? 2 * x : width - 1;
            const int32_t x1 = 2 * x + 1 < width ? 2 * x + 1 : width - 1;
            const uint8_t* p0 = a + int64_t(x0) * 4;
            const uint8_t* p1 = a + int64_t(x1) * 4;
            const uint8_t* q0 = b + int64_t(x0) * 4;
            const uint8_t* q1 = b + int64_t(x1) * 4;
            pcb[x] = uint8_t((BlueOf(p0) + BlueOf(p1) + BlueOf(q0) + BlueOf(q1) + 2) / 4);
            pcr[x] = uint8_t((RedOf(p0) + RedOf(p1) + RedOf(q0) + RedOf(q1) + 2) / 4);
        }
    }
}

// The encoder proper, on width x height x 4 bytes of pixels the caller has checked.
bool EncodePixels(const uint8_t* src, int32_t width, int32_t height, int32_t quality, int32_t subsample,
                  VByteBuffer& out);

}  // namespace

void VJpegFile::ScaleQuantTable(const int32_t base[64], int32_t quality, int32_t out[64]) {
    if (base == nullptr || out == nullptr) return;
    if (quality < 1) quality = 1;
    int64_t scale = quality < 50 ? 5000 / quality : quality <= 100 ? 200 - 2 * quality : 0;
    for (int i = 0; i < 64; i++) {
        int64_t v = (scale * base[i] + 50) / 100;
        out[i] = int32_t(v < 1 ? 1 : v > 255 ? 255 : v);
    }
}

int32_t VJpegFile::WriteDhtSegment(uint8_t* output, int32_t position, uint8_t classId, const uint8_t bits[16],
                                   const uint8_t* huffval, int32_t count) {
    output[position++] = 0xff;
    output[position++] = 0xc4;
    Put16(output, position, uint32_t(19 + count));
    output[position++] = classId;
    memcpy(output + position, bits, 16);
    position += 16;
    memcpy(output + position, huffval, size_t(count));
    return position + count;
}

VByteBuffer VJpegFile::EncodeRgba(const uint8_t* pixels, int32_t width, int32_t height, int32_t quality,
                                  int32_t subsample) {
    VByteBuffer out;
    if (pixels == nullptr || !SizeOk(width, height)) return out;
    // Read in place: the pixels are only read, row by row, so no copy is needed.
    if (!EncodePixels(pixels, width, height, quality, subsample, out)) return VByteBuffer();
    return out;
}

bool VJpegFile::EncodeCore(int32_t width, int32_t height, const VByteBuffer& pixels, int32_t quality,
                           VByteBuffer& out, int32_t subsample) {
    if (!SizeOk(width, height) || int64_t(pixels.Size()) < int64_t(width) * height * 4) return false;
    return EncodePixels(pixels.Data(), width, height, quality, subsample, out);
}

namespace {

bool EncodePixels(const uint8_t* src, int32_t width, int32_t height, int32_t quality, int32_t subsample,
                  VByteBuffer& out) {
    const bool sub = subsample != 0;
    int32_t lumaQ[64], chromaQ[64];
    VJpegFile::ScaleQuantTable(kJpegLumaQuant, quality, lumaQ);
    VJpegFile::ScaleQuantTable(kJpegChromaQuant, quality, chromaQ);
    QuantTable lumaTable, chromaTable;
    lumaTable.Build(lumaQ);
    chromaTable.Build(chromaQ);
    VJpegHuffmanCodes lumaDc, lumaAc, chromaDc, chromaAc;
    VJpegBuildHuffmanCodes(kJpegLumaDcBits, kJpegLumaDcValues, 12, lumaDc);
    VJpegBuildHuffmanCodes(kJpegLumaAcBits, kJpegLumaAcValues, 162, lumaAc);
    VJpegBuildHuffmanCodes(kJpegChromaDcBits, kJpegChromaDcValues, 12, chromaDc);
    VJpegBuildHuffmanCodes(kJpegChromaAcBits, kJpegChromaAcValues, 162, chromaAc);

    const int32_t mcu = sub ? 16 : 8;
    const int32_t pw = (width + mcu - 1) / mcu * mcu;
    const int32_t ph = (height + mcu - 1) / mcu * mcu;
    const int64_t area = int64_t(pw) * ph;
    if (area > kMaxBytes) return false;
    const int32_t cw = sub ? pw / 2 : pw;
    // One row of MCUs at a time: converted, then coded, while it is still in the cache.
    Strip strip;
    strip.y = static_cast<uint8_t*>(VMalloc(uint64_t(pw) * uint64_t(mcu)));
    strip.cb = static_cast<uint8_t*>(VMalloc(uint64_t(cw) * 8));
    strip.cr = static_cast<uint8_t*>(VMalloc(uint64_t(cw) * 8));
    ScanWriter w;
    // A first guess of the coded size; the buffer doubles when it is short.
    const int64_t guess = area / 4 < (int64_t(1) << 24) ? area / 4 : (int64_t(1) << 24);
    if (!strip.y || !strip.cb || !strip.cr || !w.Init(uint64_t(guess))) return false;

    const bool vector = VJpegForwardDctAvx2Usable();
    const ForwardDctFn dct = vector ? VJpegForwardDctAvx2 : ForwardDctPortable;
    Component y = {&lumaTable, &lumaDc, &lumaAc, dct, vector, 0};
    Component cb = {&chromaTable, &chromaDc, &chromaAc, dct, vector, 0};
    Component cr = {&chromaTable, &chromaDc, &chromaAc, dct, vector, 0};
    for (int32_t my = 0; my < ph / mcu; my++) {
        ConvertStrip(src, width, height, pw, my * mcu, mcu, sub, vector, strip);
        for (int32_t mx = 0; mx < pw / mcu; mx++) {
            if (sub) {
                const uint8_t* at = strip.y + mx * 16;
                if (!EncodeBlock(w, at, pw, y) || !EncodeBlock(w, at + 8, pw, y) ||
                    !EncodeBlock(w, at + 8 * int64_t(pw), pw, y) ||
                    !EncodeBlock(w, at + 8 * int64_t(pw) + 8, pw, y))
                    return false;
            } else if (!EncodeBlock(w, strip.y + mx * 8, pw, y)) {
                return false;
            }
            if (!EncodeBlock(w, strip.cb + mx * 8, cw, cb) || !EncodeBlock(w, strip.cr + mx * 8, cw, cr))
                return false;
        }
    }
    if (!w.Finish()) return false;

    const int64_t total = int64_t(kHeaderBytes) + int64_t(w.Count()) + 2;
    if (total > kMaxBytes) return false;
    VByteBuffer result;
    if (!result.Allocate(uint32_t(total))) return false;
    uint8_t* p = result.MutableData();
    int32_t pos = 0;
    p[pos++] = 0xff;
    p[pos++] = 0xd8;
    static constexpr uint8_t kApp0[] = {0xff, 0xe0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                        0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    memcpy(p + pos, kApp0, sizeof(kApp0));
    pos += int32_t(sizeof(kApp0));
    for (int32_t t = 0; t < 2; t++) {
        const int32_t* q = t == 0 ? lumaQ : chromaQ;
        p[pos++] = 0xff;
        p[pos++] = 0xdb;
        Put16(p, pos, 67);
        p[pos++] = uint8_t(t);
        for (int k = 0; k < 64; k++) p[pos++] = uint8_t(q[kJpegZigzagToNatural[k]]);
    }
    p[pos++] = 0xff;
    p[pos++] = 0xc0;
    Put16(p, pos, 17);
    p[pos++] = 8;
    Put16(p, pos, uint32_t(height));
    Put16(p, pos, uint32_t(width));
    p[pos++] = 3;
    const uint8_t comps[9] = {1, uint8_t(sub ? 0x22 : 0x11), 0, 2, 0x11, 1, 3, 0x11, 1};
    memcpy(p + pos, comps, 9);
    pos += 9;
    pos = VJpegFile::WriteDhtSegment(p, pos, 0x00, kJpegLumaDcBits, kJpegLumaDcValues, 12);
    pos = VJpegFile::WriteDhtSegment(p, pos, 0x10, kJpegLumaAcBits, kJpegLumaAcValues, 162);
    pos = VJpegFile::WriteDhtSegment(p, pos, 0x01, kJpegChromaDcBits, kJpegChromaDcValues, 12);
    pos = VJpegFile::WriteDhtSegment(p, pos, 0x11, kJpegChromaAcBits, kJpegChromaAcValues, 162);
    static constexpr uint8_t kSos[] = {0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00,
                                       0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00};
    memcpy(p + pos, kSos, sizeof(kSos));
    pos += int32_t(sizeof(kSos));
    if (pos != kHeaderBytes) return false;
    memcpy(p + pos, w.Data(), size_t(w.Count()));
    p[total - 2] = 0xff;
    p[total - 1] = 0xd9;
    out = result;
    return true;
}

}  // namespace
