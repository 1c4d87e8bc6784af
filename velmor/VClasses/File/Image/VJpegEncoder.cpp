// Baseline JFIF encoder: one interleaved sequential Huffman scan (T.81 Annex F) of Y, Cb and Cr
// with the example tables of T.81 Annex K scaled by a quality number.
#include "Base/Memory/VMemory.h"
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

struct Planes {
    uint8_t* y = nullptr;
    uint8_t* cb = nullptr;
    uint8_t* cr = nullptr;
    ~Planes() {
        VFree(y);
        VFree(cb);
        VFree(cr);
    }
};

void LoadBlock(const uint8_t* plane, int32_t stride, int32_t x, int32_t y, int16_t block[64]) {
    const uint8_t* p = plane + int64_t(y) * stride + x;
    for (int r = 0; r < 8; r++, p += stride) {
        for (int c = 0; c < 8; c++) block[r * 8 + c] = p[c];
    }
}

void EncodePlaneBlock(VJpegBitWriter& w, const uint8_t* plane, int32_t stride, int32_t x, int32_t y,
                      const int32_t quant[64], int32_t& predictor, const VJpegHuffmanCodes& dc,
                      const VJpegHuffmanCodes& ac) {
    int16_t block[64];
    LoadBlock(plane, stride, x, y, block);
    VJpegForwardDct(block);
    VJpegQuantizeBlock(block, quant);
    VJpegEncodeBlock(w, block, predictor, dc, ac);
}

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
    VByteBuffer copy = VByteBuffer::FromBytes(pixels, uint32_t(int64_t(width) * height * 4));
    if (copy.Size() != uint32_t(int64_t(width) * height * 4)) return out;
    if (!EncodeCore(width, height, copy, quality, out, subsample)) return VByteBuffer();
    return out;
}

bool VJpegFile::EncodeCore(int32_t width, int32_t height, const VByteBuffer& pixels, int32_t quality,
                           VByteBuffer& out, int32_t subsample) {
    if (!SizeOk(width, height) || int64_t(pixels.Size()) < int64_t(width) * height * 4) return false;
    const bool sub = subsample != 0;
    int32_t lumaQ[64], chromaQ[64];
    ScaleQuantTable(kJpegLumaQuant, quality, lumaQ);
    ScaleQuantTable(kJpegChromaQuant, quality, chromaQ);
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
    const int32_t ch = sub ? ph / 2 : ph;
    Planes planes;
    planes.y = static_cast<uint8_t*>(VMalloc(size_t(area)));
    planes.cb = static_cast<uint8_t*>(VMalloc(size_t(area)));
    planes.cr = static_cast<uint8_t*>(VMalloc(size_t(area)));
    if (!planes.y || !planes.cb || !planes.cr) return false;

    // JFIF (T.871) RGB to YCbCr in 16-bit fixed point; the edge pixels repeat into the padding.
    const uint8_t* src = pixels.Data();
    for (int32_t y = 0; y < ph; y++) {
        const uint8_t* row = src + int64_t(y < height ? y : height - 1) * width * 4;
        uint8_t* py = planes.y + int64_t(y) * pw;
        uint8_t* pcb = planes.cb + int64_t(y) * pw;
        uint8_t* pcr = planes.cr + int64_t(y) * pw;
        for (int32_t x = 0; x < pw; x++) {
            const uint8_t* px = row + int64_t(x < width ? x : width - 1) * 4;
            int32_t r = px[0], g = px[1], b = px[2];
            py[x] = uint8_t((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
            pcb[x] = uint8_t((32768 * b - 11059 * r - 21709 * g + 8421375) >> 16);
            pcr[x] = uint8_t((32768 * r - 27439 * g - 5329 * b + 8421375) >> 16);
        }
    }
    if (sub) {
        // Box-filter 2x2 in place: row y of the halved plane only reads rows 2y and 2y + 1.
        for (uint8_t* plane : {planes.cb, planes.cr}) {
            for (int32_t y = 0; y < ch; y++) {
                const uint8_t* a = plane + int64_t(2 * y) * pw;
                const uint8_t* b = a + pw;
                uint8_t* d = plane + int64_t(y) * cw;
                for (int32_t x = 0; x < cw; x++) {
                    d[x] = uint8_t((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) / 4);
                }
            }
        }
    }

    VJpegBitWriter w;
    int32_t predY = 0, predCb = 0, predCr = 0;
    for (int32_t my = 0; my < ph / mcu && w.ok; my++) {
        for (int32_t mx = 0; mx < pw / mcu && w.ok; mx++) {
            if (sub) {
                for (int32_t b = 0; b < 4; b++) {
                    EncodePlaneBlock(w, planes.y, pw, mx * 16 + (b & 1) * 8, my * 16 + (b >> 1) * 8, lumaQ,
                                     predY, lumaDc, lumaAc);
                }
            } else {
                EncodePlaneBlock(w, planes.y, pw, mx * 8, my * 8, lumaQ, predY, lumaDc, lumaAc);
            }
            EncodePlaneBlock(w, planes.cb, cw, mx * 8, my * 8, chromaQ, predCb, chromaDc, chromaAc);
            EncodePlaneBlock(w, planes.cr, cw, mx * 8, my * 8, chromaQ, predCr, chromaDc, chromaAc);
        }
    }
    w.Flush();
    if (!w.ok) return false;

    const int64_t total = int64_t(kHeaderBytes) + w.count + 2;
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
    pos = WriteDhtSegment(p, pos, 0x00, kJpegLumaDcBits, kJpegLumaDcValues, 12);
    pos = WriteDhtSegment(p, pos, 0x10, kJpegLumaAcBits, kJpegLumaAcValues, 162);
    pos = WriteDhtSegment(p, pos, 0x01, kJpegChromaDcBits, kJpegChromaDcValues, 12);
    pos = WriteDhtSegment(p, pos, 0x11, kJpegChromaAcBits, kJpegChromaAcValues, 162);
    static constexpr uint8_t kSos[] = {0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00,
                                       0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00};
    memcpy(p + pos, kSos, sizeof(kSos));
    pos += int32_t(sizeof(kSos));
    if (pos != kHeaderBytes) return false;
    memcpy(p + pos, w.buffer.Data(), size_t(w.count));
    pos += w.count;
    p[pos++] = 0xff;
    p[pos++] = 0xd9;
    out = result;
    return true;
}
