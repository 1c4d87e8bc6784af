#include "File/Image/VJpegTransform.h"

#include "Base/Memory/VMemory.h"
#include "Base/Thread/VMutex.h"

#include <atomic>
#include <cstring>

namespace {

// 13-bit fixed-point constants of the Loeffler-Ligtenberg-Moschytz factorisation.
constexpr int64_t kFix0298631336 = 2446;
constexpr int64_t kFix0390180644 = 3196;
constexpr int64_t kFix0541196100 = 4433;
constexpr int64_t kFix0765366865 = 6270;
constexpr int64_t kFix0899976223 = 7373;
constexpr int64_t kFix1175875602 = 9633;
constexpr int64_t kFix1501321110 = 12299;
constexpr int64_t kFix1847759065 = 15137;
constexpr int64_t kFix1961570560 = 16069;
constexpr int64_t kFix2053119869 = 16819;
constexpr int64_t kFix2562915447 = 20995;
constexpr int64_t kFix3072711026 = 25172;
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;

inline int64_t Descale(int64_t x, int n) { return (x + (int64_t(1) << (n - 1))) >> n; }

VMutex gColorLock;
std::atomic<uint8_t> gColorReady{0};
int32_t* gCrR = nullptr;
int32_t* gCbB = nullptr;
int32_t* gCrG = nullptr;
int32_t* gCbG = nullptr;

VMutex gRangeLock;
std::atomic<uint8_t> gRangeReady{0};
uint8_t* gRange = nullptr;

}  // namespace

void VJpegInitRangeLimit() {
    if (gRangeReady.load(std::memory_order_acquire)) return;
    gRangeLock.Lock();
    if (!gRangeReady.load(std::memory_order_acquire)) {
        uint8_t* t = static_cast<uint8_t*>(VMalloc(1408));
        if (t != nullptr) {
            // 256 zeros, identity, 384 x 255, 384 zeros, 0..127: the centred entry point turns the
            // IDCT output masked to 10 bits into a clamped, level-shifted sample.
            memset(t, 0, 256);
            for (int i = 0; i < 256; i++) t[256 + i] = uint8_t(i);
            memset(t + 512, 255, 384);
            memset(t + 896, 0, 384);
            for (int i = 0; i < 128; i++) t[1280 + i] = uint8_t(i);
            gRange = t;
            gRangeReady.exchange(1, std::memory_order_acq_rel);
        }
    }
    gRangeLock.Unlock();
}

const uint8_t* VJpegRangeLimit() {
    VJpegInitRangeLimit();
    return gRangeReady.load(std::memory_order_acquire) ? gRange + 256 : nullptr;
}

const uint8_t* VJpegRangeLimitCentered() {
    VJpegInitRangeLimit();
    return gRangeReady.load(std::memory_order_acquire) ? gRange + 384 : nullptr;
}

void VJpegInitColorTables() {
    if (gColorReady.load(std::memory_order_acquire)) return;
    gColorLock.Lock();
    if (!gColorReady.load(std::memory_order_acquire)) {
        int32_t* crR = static_cast<int32_t*>(VMalloc(256 * sizeof(int32_t)));
        int32_t* cbB = static_cast<int32_t*>(VMalloc(256 * sizeof(int32_t)));
        int32_t* crG = static_cast<int32_t*>(VMalloc(256 * sizeof(int32_t)));
        int32_t* cbG = static_cast<int32_t*>(VMalloc(256 * sizeof(int32_t)));
        if (crR && cbB && crG && cbG) {
            // T.871 YCbCr to RGB in 16-bit fixed point: 1.402, 1.772, 0.714136, 0.344136.
            for (int v = 0; v < 256; v++) {
                int32_t x = v - 128;
                crR[v] = (91881 * x + 32768) >> 16;
                cbB[v] = (116130 * x + 32768) >> 16;
                crG[v] = -46802 * x;
                cbG[v] = 32768 - 22554 * x;
            }
            gCrR = crR;
            gCbB = cbB;
            gCrG = crG;
            gCbG = cbG;
            gColorReady.exchange(1, std::memory_order_acq_rel);
        } else {
            VFree(crR);
            VFree(cbB);
            VFree(crG);
            VFree(cbG);
        }
    }
    gColorLock.Unlock();
}

bool VJpegGetColorTables(VJpegColorTables& out) {
    VJpegInitColorTables();
    if (!gColorReady.load(std::memory_order_acquire)) return false;
    out.crR = gCrR;
    out.cbB = gCbB;
    out.crG = gCrG;
    out.cbG = gCbG;
    return true;
}

uint32_t VJpegYccToRgb(int32_t y, int32_t cb, int32_t cr) {
    VJpegColorTables t;
    const uint8_t* rl = VJpegRangeLimit();
    if (!VJpegGetColorTables(t) || rl == nullptr) return 0;
    y &= 255;
    cb &= 255;
    cr &= 255;
    uint32_t r = rl[y + t.crR[cr]];
    uint32_t g = rl[y + ((t.cbG[cb] + t.crG[cr]) >> 16)];
    uint32_t b = rl[y + t.cbB[cb]];
    return r | g << 8 | b << 16;
}

void VJpegInverseDctTo(const int16_t coef[64], const int32_t quant[64], uint8_t* out, int32_t stride,
                       const uint8_t* rl) {
    int64_t ws[64];
    // Columns: descale by 11 bits, keeping 2 extra bits for the row pass.
    for (int c = 0; c < 8; c++) {
        const int16_t* in = coef + c;
        const int32_t* q = quant + c;
        if (in[8] == 0 && in[16] == 0 && in[24] == 0 && in[32] == 0 && in[40] == 0 && in[48] == 0 &&
            in[56] == 0) {
            int64_t dc = (int64_t(in[0]) * q[0]) * (1 << kPass1Bits);
            for (int r = 0; r < 8; r++) ws[r * 8 + c] = dc;
            continue;
        }
        int64_t z2 = int64_t(in[16]) * q[16];
        int64_t z3 = int64_t(in[48]) * q[48];
        int64_t z1 = (z2 + z3) * kFix0541196100;
        int64_t tmp2 = z1 - z3 * kFix1847759065;
        int64_t tmp3 = z1 + z2 * kFix0765366865;
        z2 = int64_t(in[0]) * q[0];
        z3 = int64_t(in[32]) * q[32];
        int64_t tmp0 = (z2 + z3) * (1 << kConstBits);
        int64_t tmp1 = (z2 - z3) * (1 << kConstBits);
        int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

        tmp0 = int64_t(in[56]) * q[56];
        tmp1 = int64_t(in[40]) * q[40];
        tmp2 = int64_t(in[24]) * q[24];
        tmp3 = int64_t(in[8]) * q[8];
        z1 = tmp0 + tmp3;
        z2 = tmp1 + tmp2;
        z3 = tmp0 + tmp2;
        int64_t z4 = tmp1 + tmp3;
        int64_t z5 = (z3 + z4) * kFix1175875602;
        tmp0 *= kFix0298631336;
        tmp1 *= kFix2053119869;
        tmp2 *= kFix3072711026;
        tmp3 *= kFix1501321110;
        z1 *= -kFix0899976223;
        z2 *= -kFix2562915447;
        z3 = z3 * -kFix1961570560 + z5;
        z4 = z4 * -kFix0390180644 + z5;
        tmp0 += z1 + z3;
        tmp1 += z2 + z4;
        tmp2 += z2 + z3;
        tmp3 += z1 + z4;
        constexpr int n = kConstBits - kPass1Bits;
        ws[0 * 8 + c] = Descale(tmp10 + tmp3, n);
        ws[7 * 8 + c] = Descale(tmp10 - tmp3, n);
        ws[1 * 8 + c] = Descale(tmp11 + tmp2, n);
        ws[6 * 8 + c] = Descale(tmp11 - tmp2, n);
        ws[2 * 8 + c] = Descale(tmp12 + tmp1, n);
        ws[5 * 8 + c] = Descale(tmp12 - tmp1, n);
        ws[3 * 8 + c] = Descale(tmp13 + tmp0, n);
        ws[4 * 8 + c] = Descale(tmp13 - tmp0, n);
    }
    // Rows: remove the extra bits and the factor 8, add the level shift through the table.
    for (int r = 0; r < 8; r++) {
        const int64_t* w = ws + r * 8;
        uint8_t* o = out + r * stride;
        if (w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0 && w[6] == 0 && w[7] == 0) {
            uint8_t v = rl[Descale(w[0], kPass1Bits + 3) & 1023];
            memset(o, v, 8);
            continue;
        }
        int64_t z2 = w[2], z3 = w[6];
        int64_t z1 = (z2 + z3) * kFix0541196100;
        int64_t tmp2 = z1 - z3 * kFix1847759065;
        int64_t tmp3 = z1 + z2 * kFix0765366865;
        int64_t tmp0 = (w[0] + w[4]) * (1 << kConstBits);
        int64_t tmp1 = (w[0] - w[4]) * (1 << kConstBits);
        int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
        tmp0 = w[7];
        tmp1 = w[5];
        tmp2 = w[3];
        tmp3 = w[1];
        z1 = tmp0 + tmp3;
        z2 = tmp1 + tmp2;
        z3 = tmp0 + tmp2;
        int64_t z4 = tmp1 + tmp3;
        int64_t z5 = (z3 + z4) * kFix1175875602;
        tmp0 *= kFix0298631336;
        tmp1 *= kFix2053119869;
        tmp2 *= kFix3072711026;
        tmp3 *= kFix1501321110;
        z1 *= -kFix0899976223;
        z2 *= -kFix2562915447;
        z3 = z3 * -kFix1961570560 + z5;
        z4 = z4 * -kFix0390180644 + z5;
        tmp0 += z1 + z3;
        tmp1 += z2 + z4;
        tmp2 += z2 + z3;
        tmp3 += z1 + z4;
        constexpr int n = kConstBits + kPass1Bits + 3;
        o[0] = rl[Descale(tmp10 + tmp3, n) & 1023];
        o[7] = rl[Descale(tmp10 - tmp3, n) & 1023];
        o[1] = rl[Descale(tmp11 + tmp2, n) & 1023];
        o[6] = rl[Descale(tmp11 - tmp2, n) & 1023];
        o[2] = rl[Descale(tmp12 + tmp1, n) & 1023];
        o[5] = rl[Descale(tmp12 - tmp1, n) & 1023];
        o[3] = rl[Descale(tmp13 + tmp0, n) & 1023];
        o[4] = rl[Descale(tmp13 - tmp0, n) & 1023];
    }
}

void VJpegInverseDct(int16_t block[64]) {
    if (block == nullptr) return;
    const uint8_t* rl = VJpegRangeLimitCentered();
    if (rl == nullptr) return;
    static constexpr int32_t kOnes[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t samples[64];
    VJpegInverseDctTo(block, kOnes, samples, 8, rl);
    for (int i = 0; i < 64; i++) block[i] = samples[i];
}

void VJpegForwardDct(int16_t block[64]) {
    if (block == nullptr) return;
    int64_t ws[64];
    // Rows: scaled up by 2 extra bits; the level shift of 128 per sample is folded into the DC term.
    for (int r = 0; r < 8; r++) {
        const int16_t* d = block + r * 8;
        int64_t tmp0 = d[0] + d[7], tmp7 = d[0] - d[7];
        int64_t tmp1 = d[1] + d[6], tmp6 = d[1] - d[6];
        int64_t tmp2 = d[2] + d[5], tmp5 = d[2] - d[5];
        int64_t tmp3 = d[3] + d[4], tmp4 = d[3] - d[4];
        int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
        int64_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
        int64_t* o = ws + r * 8;
        o[0] = (tmp10 + tmp11) * (1 << kPass1Bits) - 4096;
        o[4] = (tmp10 - tmp11) * (1 << kPass1Bits);
        int64_t z1 = (tmp12 + tmp13) * kFix0541196100;
        constexpr int n = kConstBits - kPass1Bits;
        o[2] = Descale(z1 + tmp13 * kFix0765366865, n);
        o[6] = Descale(z1 - tmp12 * kFix1847759065, n);
        z1 = tmp4 + tmp7;
        int64_t z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
        int64_t z5 = (z3 + z4) * kFix1175875602;
        tmp4 *= kFix0298631336;
        tmp5 *= kFix2053119869;
        tmp6 *= kFix3072711026;
        tmp7 *= kFix1501321110;
        z1 *= -kFix0899976223;
        z2 *= -kFix2562915447;
        z3 = z3 * -kFix1961570560 + z5;
        z4 = z4 * -kFix0390180644 + z5;
        o[7] = Descale(tmp4 + z1 + z3, n);
        o[5] = Descale(tmp5 + z2 + z4, n);
        o[3] = Descale(tmp6 + z2 + z3, n);
        o[1] = Descale(tmp7 + z1 + z4, n);
    }
    // Columns: descale to the true coefficient scale (the 2 extra bits and the factor 8).
    for (int c = 0; c < 8; c++) {
        const int64_t* d = ws + c;
        int64_t tmp0 = d[0] + d[56], tmp7 = d[0] - d[56];
        int64_t tmp1 = d[8] + d[48], tmp6 = d[8] - d[48];
        int64_t tmp2 = d[16] + d[40], tmp5 = d[16] - d[40];
        int64_t tmp3 = d[24] + d[32], tmp4 = d[24] - d[32];
        int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
        int64_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
        int16_t* o = block + c;
        o[0] = int16_t(Descale(tmp10 + tmp11, kPass1Bits + 3));
        o[32] = int16_t(Descale(tmp10 - tmp11, kPass1Bits + 3));
        int64_t z1 = (tmp12 + tmp13) * kFix0541196100;
        constexpr int n = kConstBits + kPass1Bits + 3;
        o[16] = int16_t(Descale(z1 + tmp13 * kFix0765366865, n));
        o[48] = int16_t(Descale(z1 - tmp12 * kFix1847759065, n));
        z1 = tmp4 + tmp7;
        int64_t z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
        int64_t z5 = (z3 + z4) * kFix1175875602;
        tmp4 *= kFix0298631336;
        tmp5 *= kFix2053119869;
        tmp6 *= kFix3072711026;
        tmp7 *= kFix1501321110;
        z1 *= -kFix0899976223;
        z2 *= -kFix2562915447;
        z3 = z3 * -kFix1961570560 + z5;
        z4 = z4 * -kFix0390180644 + z5;
        o[56] = int16_t(Descale(tmp4 + z1 + z3, n));
        o[40] = int16_t(Descale(tmp5 + z2 + z4, n));
        o[24] = int16_t(Descale(tmp6 + z2 + z3, n));
        o[8] = int16_t(Descale(tmp7 + z1 + z4, n));
    }
}

void VJpegQuantizeBlock(int16_t block[64], const int32_t table[64]) {
    if (block == nullptr || table == nullptr) return;
    for (int i = 0; i < 64; i++) {
        int32_t d = table[i] < 1 ? 1 : table[i];
        int32_t c = block[i];
        block[i] = int16_t(c >= 0 ? (c + d / 2) / d : -((d / 2 - c) / d));
    }
}
