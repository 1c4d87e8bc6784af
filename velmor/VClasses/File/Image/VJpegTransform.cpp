/*
 * Converts 8 x 8 coefficient blocks to 8-bit samples and back, and supplies the lookup tables for
 * clamping and for YCbCr to RGB. The full inverse transform runs columns, then rows, through one
 * 8-point routine in fixed point and reads the final samples from the range table; the reduced one
 * multiplies small float matrices instead. The forward transform runs rows, then columns, and
 * leaves coefficients that the quantiser divides in place. Both table sets are built on first use
 * under a lock and published through an atomic flag; if memory runs out the flag stays 0 and a
 * later call tries again.
 */
#include "File/Image/VJpegTransform.h"

#include "Base/Memory/VMemory.h"
#include "Base/Thread/VMutex.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// 13-bit fixed-point constants of the Loeffler-Ligtenberg-Moschytz factorisation.
constexpr int64_t kFix0298631336 = 2446;
// Each constant is its decimal times 2^13, rounded: 0.390180644 x 8192 = 3196.36 gives 3196.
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

// Divides by 2^n, rounding to nearest with halves going up: Descale(5, 1) is 3 and Descale(-5, 1)
// is -2. n must be at least 1.
inline int64_t Descale(int64_t x, int n) { return (x + (int64_t(1) << (n - 1))) >> n; }

// The lock guards only the building. Readers take the four pointers after seeing gColorReady set,
// and from then on neither the pointers nor the tables change here.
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
    // The first test spares later calls the lock; the second, under the lock, catches a thread
    // that built the table while this one waited.
    if (gRangeReady.load(std::memory_order_acquire)) return;
    gRangeLock.Lock();
    if (!gRangeReady.load(std::memory_order_acquire)) {
        // 1408 = 256 + 256 + 384 + 384 + 128, the five stretches filled below.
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
            // Set last: the release order makes the filled table and gRange visible to a thread
            // that reads the flag as 1.
            gRangeReady.exchange(1, std::memory_order_acq_rel);
        }
    }
    gRangeLock.Unlock();
}

const uint8_t* VJpegRangeLimit() {
    VJpegInitRangeLimit();
    // Entry 0 is sample 0. Indices -256..-1 give 0 and 256..639 give 255, so a sum can be clamped
    // without a branch.
    return gRangeReady.load(std::memory_order_acquire) ? gRange + 256 : nullptr;
}

const uint8_t* VJpegRangeLimitCentered() {
    VJpegInitRangeLimit();
    // Entry 0 is sample 128, which adds the level shift. With the index masked to 10 bits, -1
    // becomes 1023 and gives 127, -200 becomes 824 and gives 0, and 200 gives 255. This holds for
    // values in -512..511; beyond that the mask wraps.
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
                // The two green parts keep their 16 fraction bits, so that their sum is rounded
                // once; the half for that rounding sits in cbG alone.
                crG[v] = -46802 * x;
                cbG[v] = 32768 - 22554 * x;
            }
            gCrR = crR;
            gCbB = cbB;
            gCrG = crG;
            gCbG = cbG;
            gColorReady.exchange(1, std::memory_order_acq_rel);
        } else {
            // Drops whatever was allocated, so the set is published whole or not at all.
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
    // The masks keep the table indices in 0..255. With them the sums below run from -227 (blue, cb
    // = 0) to 480 (blue, cb = 255), inside the range table's -256..639.
    y &= 255;
    cb &= 255;
    cr &= 255;
    uint32_t r = rl[y + t.crR[cr]];
    uint32_t g = rl[y + ((t.cbG[cb] + t.crG[cr]) >> 16)];
    uint32_t b = rl[y + t.cbB[cb]];
    return r | g << 8 | b << 16;
}

namespace {

// One 8-point inverse DCT of the accurate integer method: the even part from inputs 0, 2, 4, 6
// and the odd part from 1, 3, 5, 7 (Loeffler, Ligtenberg and Moschytz). out[k] is output k scaled
// up by kConstBits, before descaling; the column and the row pass both run it.
__attribute__((always_inline)) inline void InverseDct8(int64_t x0, int64_t x1, int64_t x2, int64_t x3,
                                                       int64_t x4, int64_t x5, int64_t x6, int64_t x7,
                                                       int64_t out[8]) {
    // The rotation of x2 and x6 takes three multiplications instead of four by sharing z1.
    int64_t z1 = (x2 + x6) * kFix0541196100;
    int64_t tmp2 = z1 - x6 * kFix1847759065;
    int64_t tmp3 = z1 + x2 * kFix0765366865;
    // x0 and x4 need no cosine factor, so they are only brought to the scale of the products. A
    // multiplication is defined for negative values too.
    int64_t tmp0 = (x0 + x4) * (1 << kConstBits);
    int64_t tmp1 = (x0 - x4) * (1 << kConstBits);
    const int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

    tmp0 = x7;
    tmp1 = x5;
    tmp2 = x3;
    tmp3 = x1;
    z1 = tmp0 + tmp3;
    int64_t z2 = tmp1 + tmp2;
    int64_t z3 = tmp0 + tmp2;
    int64_t z4 = tmp1 + tmp3;
    // z5 is shared by z3 and z4, which brings the odd part to nine multiplications.
    const int64_t z5 = (z3 + z4) * kFix1175875602;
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
    // Outputs k and 7 - k use the same even sum and differ only in the sign of the odd part.
    out[0] = tmp10 + tmp3;
    out[7] = tmp10 - tmp3;
    out[1] = tmp11 + tmp2;
    out[6] = tmp11 - tmp2;
    out[2] = tmp12 + tmp1;
    out[5] = tmp12 - tmp1;
    out[3] = tmp13 + tmp0;
    out[4] = tmp13 - tmp0;
}

// One 8-point forward DCT of the same method. out[0] and out[4] are the even sums unscaled;
// the other outputs are scaled up by kConstBits, before descaling.
__attribute__((always_inline)) inline void ForwardDct8(int64_t d0, int64_t d1, int64_t d2, int64_t d3,
                                                       int64_t d4, int64_t d5, int64_t d6, int64_t d7,
                                                       int64_t out[8]) {
    // Sums of mirrored inputs feed the even outputs, differences the odd ones. A constant added to
    // all eight inputs therefore reaches out[0] alone, which the level shift in VJpegForwardDct
    // relies on.
    const int64_t tmp0 = d0 + d7, tmp1 = d1 + d6, tmp2 = d2 + d5, tmp3 = d3 + d4;
    int64_t tmp7 = d0 - d7, tmp6 = d1 - d6, tmp5 = d2 - d5, tmp4 = d3 - d4;
    const int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const int64_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    out[0] = tmp10 + tmp11;
    out[4] = tmp10 - tmp11;
    int64_t z1 = (tmp12 + tmp13) * kFix0541196100;
    out[2] = z1 + tmp13 * kFix0765366865;
    out[6] = z1 - tmp12 * kFix1847759065;
    z1 = tmp4 + tmp7;
    int64_t z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
    const int64_t z5 = (z3 + z4) * kFix1175875602;
    tmp4 *= kFix0298631336;
    tmp5 *= kFix2053119869;
    tmp6 *= kFix3072711026;
    tmp7 *= kFix1501321110;
    z1 *= -kFix0899976223;
    z2 *= -kFix2562915447;
    z3 = z3 * -kFix1961570560 + z5;
    z4 = z4 * -kFix0390180644 + z5;
    out[7] = tmp4 + z1 + z3;
    out[5] = tmp5 + z2 + z4;
    out[3] = tmp6 + z2 + z3;
    out[1] = tmp7 + z1 + z4;
}

}  // namespace

namespace {

// basis[size][n][k]: C(k) / 2 * cos((2n + 1) k pi / (2 size)), C(0) = 1 / sqrt 2, else 1, for size
// 2 and 4. With these weights the reduced transform keeps the 8-point one's scale: a block's DC
// gives the same level at every size.
struct ReducedBasis {
    float two[2][2];
    float four[4][4];
    ReducedBasis() {
        const double pi = 3.14159265358979323846;
        for (int n = 0; n < 4; n++)
            for (int k = 0; k < 4; k++) {
                const double c = k == 0 ? 0.5 / std::sqrt(2.0) : 0.5;
                four[n][k] = float(c * std::cos((2 * n + 1) * k * pi / 8));
                if (n < 2 && k < 2) two[n][k] = float(c * std::cos((2 * n + 1) * k * pi / 4));
            }
    }
};

uint8_t ClampSample(float v) {
    // 128 is the level shift and 0.5 makes the truncation round: -3.2 gives 125.3, so 125.
    // Clamping comes before the conversion, as converting a float outside the integer's range is
    // undefined.
    const float r = v + 128.5f;
    return uint8_t(r <= 0 ? 0 : r >= 255 ? 255 : int32_t(r));
}

}  // namespace

// Writes size x size samples from the lowest size x size coefficients, which must be in natural
// order (row v, column u at v * 8 + u). A dequantised DC of 80 alone gives 80 / 8 + 128 = 138 at
// each size. Sizes other than 1, 2 and 4 write nothing.
void VJpegInverseDctReducedTo(const int16_t coef[64], const int32_t quant[64], uint8_t* out, int32_t stride,
                              int32_t size) {
    if (size == 1) {
        // The 8-point 2-D transform gives each sample F(0,0) / 8 plus the rest, whose mean is 0.
        *out = ClampSample(float(int32_t(coef[0]) * quant[0]) * 0.125f);
        return;
    }
    if (size != 2 && size != 4) return;
    // Built once, on the first call that gets here; C++ makes this initialisation thread-safe.
    static const ReducedBasis basis;
    const float* b = size == 4 ? &basis.four[0][0] : &basis.two[0][0];
    float f[4][4];
    for (int v = 0; v < size; v++)
        for (int u = 0; u < size; u++) f[v][u] = float(int32_t(coef[v * 8 + u]) * quant[v * 8 + u]);
    // Rows of coefficients to columns of samples, then down the columns.
    float rows[4][4];
    for (int v = 0; v < size; v++)
        for (int x = 0; x < size; x++) {
            float sum = 0;
            for (int u = 0; u < size; u++) sum += b[x * size + u] * f[v][u];
            rows[v][x] = sum;
        }
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) {
            float sum = 0;
            for (int v = 0; v < size; v++) sum += b[y * size + v] * rows[v][x];
            out[y * stride + x] = ClampSample(sum);
        }
}

// Takes coefficients in natural order and writes 8 rows of 8 samples, stride bytes apart. rl must
// be the centred table: the indices below are masked to 0..1023, and the level shift comes from
// the table alone.
void VJpegInverseDctTo(const int16_t coef[64], const int32_t quant[64], uint8_t* out, int32_t stride,
                       const uint8_t* rl) {
    int64_t ws[64];
    int64_t t[8];
    // Columns: descale by 11 bits, keeping 2 extra bits for the row pass.
    for (int c = 0; c < 8; c++) {
        const int16_t* in = coef + c;
        const int32_t* q = quant + c;
        // A column with only its top coefficient is constant. The shortcut equals the full pass:
        // dc x 2^13 descaled by 11 bits is dc x 4.
        if (in[8] == 0 && in[16] == 0 && in[24] == 0 && in[32] == 0 && in[40] == 0 && in[48] == 0 &&
            in[56] == 0) {
            int64_t dc = (int64_t(in[0]) * q[0]) * (1 << kPass1Bits);
            for (int r = 0; r < 8; r++) ws[r * 8 + c] = dc;
            continue;
        }
        InverseDct8(int64_t(in[0]) * q[0], int64_t(in[8]) * q[8], int64_t(in[16]) * q[16],
                    int64_t(in[24]) * q[24], int64_t(in[32]) * q[32], int64_t(in[40]) * q[40],
                    int64_t(in[48]) * q[48], int64_t(in[56]) * q[56], t);
        constexpr int n = kConstBits - kPass1Bits;
        for (int r = 0; r < 8; r++) ws[r * 8 + c] = Descale(t[r], n);
    }
    // Rows: remove the extra bits and the factor 8, add the level shift through the table.
    for (int r = 0; r < 8; r++) {
        const int64_t* w = ws + r * 8;
        uint8_t* o = out + r * stride;
        // The same shortcut for rows. For a block with only a dequantised DC of 80, w[0] is 320,
        // Descale gives 336 >> 5 = 10, and rl[10] is 138.
        if (w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0 && w[6] == 0 && w[7] == 0) {
            uint8_t v = rl[Descale(w[0], kPass1Bits + 3) & 1023];
            memset(o, v, 8);
            continue;
        }
        InverseDct8(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], t);
        // 18 bits: 13 from the constants, 2 kept by the column pass and 3 for the factor 8 that
        // the two passes add.
        constexpr int n = kConstBits + kPass1Bits + 3;
        for (int k = 0; k < 8; k++) o[k] = rl[Descale(t[k], n) & 1023];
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
    // The block counts as already dequantised, hence the table of ones. It is overwritten with
    // samples 0..255, or left as it was when the range table is missing.
    VJpegInverseDctTo(block, kOnes, samples, 8, rl);
    for (int i = 0; i < 64; i++) block[i] = samples[i];
}

void VJpegForwardDct(int16_t block[64]) {
    if (block == nullptr) return;
    int64_t ws[64];
    int64_t t[8];
    // Rows: scaled up by 2 extra bits; the level shift of 128 per sample is folded into the DC term.
    for (int r = 0; r < 8; r++) {
        const int16_t* d = block + r * 8;
        ForwardDct8(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], t);
        int64_t* o = ws + r * 8;
        // 4096 = 8 samples x 128 x 4. A flat block of 138 gives 1104 x 4 - 4096 = 320 here, and
        // the column pass then makes 2560, descaled by 5 bits to a DC of 80.
        o[0] = t[0] * (1 << kPass1Bits) - 4096;
        o[4] = t[4] * (1 << kPass1Bits);
        constexpr int n = kConstBits - kPass1Bits;
        // These outputs carry the 13 constant bits, so dropping 11 leaves them with the same 2
        // extra bits as outputs 0 and 4.
        for (int k : {1, 2, 3, 5, 6, 7}) o[k] = Descale(t[k], n);
    }
    // Columns: descale to the true coefficient scale (the 2 extra bits and the factor 8).
    for (int c = 0; c < 8; c++) {
        const int64_t* d = ws + c;
        ForwardDct8(d[0], d[8], d[16], d[24], d[32], d[40], d[48], d[56], t);
        int16_t* o = block + c;
        // Outputs 0 and 4 never met a 13-bit constant in this pass, so they lose 5 bits where the
        // others lose 18.
        o[0] = int16_t(Descale(t[0], kPass1Bits + 3));
        o[32] = int16_t(Descale(t[4], kPass1Bits + 3));
        constexpr int n = kConstBits + kPass1Bits + 3;
        for (int k : {1, 2, 3, 5, 6, 7}) o[8 * k] = int16_t(Descale(t[k], n));
    }
}

// Divides in place; table must be in the same coefficient order as block.
void VJpegQuantizeBlock(int16_t block[64], const int32_t table[64]) {
    if (block == nullptr || table == nullptr) return;
    for (int i = 0; i < 64; i++) {
        // A table entry below 1 counts as 1, which rules out a division by zero.
        int32_t d = table[i] < 1 ? 1 : table[i];
        int32_t c = block[i];
        // Rounds to nearest with halves away from zero, alike for both signs: with d = 16, 24
        // gives 32 / 16 = 2, -24 gives -2 and 7 gives 0. Negative values are negated first because
        // integer division truncates towards zero.
        block[i] = int16_t(c >= 0 ? (c + d / 2) / d : -((d / 2 - c) / d));
    }
}
