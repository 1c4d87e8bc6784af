#include "File/Image/Av1/VAv1LoopRestoration.h"

#include "Base/Memory/VMemory.h"
#include "File/Image/Av1/VAv1LookupTables.h"

#include <cstring>

namespace {

constexpr int kAv1FilterBits = 7;
constexpr int kAv1SgrprojPrjBits = 7;
constexpr int kAv1SgrprojRstBits = 4;
constexpr int kAv1SgrprojMtableBits = 20;
constexpr int kAv1SgrprojRecipBits = 12;
constexpr int kAv1SgrprojSgrBits = 8;

[[nodiscard]] int64_t Av1LrRound2(int64_t v, int n) { return n ? (v + (int64_t(1) << (n - 1))) >> n : v; }

[[nodiscard]] int Av1LrClip1(const VAv1DecoderState& s, int64_t v) {
    const int64_t hi = (int64_t(1) << s.seq.BitDepth) - 1;
    return int(v < 0 ? 0 : (v > hi ? hi : v));
}

// The source sample at (x, y) of the area's plane: rows inside the stripe from the CDEF output,
// rows beyond it (at most two) from the deblocked frame.
[[nodiscard]] int Av1LrSource(const VAv1DecoderState& s, const VAv1LrArea& a, int x, int y) {
    x = x < 0 ? 0 : (x > a.planeEndX ? a.planeEndX : x);
    y = y < 0 ? 0 : (y > a.planeEndY ? a.planeEndY : y);
    const int64_t stride = s.PlaneStride[a.plane];
    if (y < a.stripeStartY) {
        if (y < a.stripeStartY - 2) y = a.stripeStartY - 2;
        return s.CurrFrame[a.plane][y * stride + x];
    }
    if (y > a.stripeEndY) {
        if (y > a.stripeEndY + 2) y = a.stripeEndY + 2;
        return s.CurrFrame[a.plane][y * stride + x];
    }
    return s.FilteredFrame[a.plane][y * stride + x];
}

// The 7 coefficients of a Wiener pass from its three coded ones.
void Av1LrWienerCoefficients(const int8_t* coeff, int* filter) {
    filter[3] = 128;
    for (int i = 0; i < 3; ++i) {
        filter[i] = coeff[i];
        filter[6 - i] = coeff[i];
        filter[3] -= 2 * coeff[i];
    }
}

}  // namespace

void VAv1WienerFilter(const VAv1DecoderState& s, const VAv1LrArea& a, uint16_t* out) {
    const int bitDepth = s.seq.BitDepth;
    const int round0 = bitDepth == 12 ? 5 : 3;
    const int round1 = bitDepth == 12 ? 9 : 11;
    const int8_t* coeffs = s.LrWiener[a.plane] + a.unit * 6;
    int vfilter[7];
    int hfilter[7];
    Av1LrWienerCoefficients(coeffs, vfilter);
    Av1LrWienerCoefficients(coeffs + 3, hfilter);
    const int offset = 1 << (bitDepth + kAv1FilterBits - round0 - 1);
    const int limit = (1 << (bitDepth + 1 + kAv1FilterBits - round0)) - 1;
    int intermediate[10][4];
    for (int r = 0; r < a.h + 6; ++r) {
        for (int c = 0; c < a.w; ++c) {
            int64_t sum = 0;
            for (int t = 0; t < 7; ++t) sum += hfilter[t] * Av1LrSource(s, a, a.x + c + t - 3, a.y + r - 3);
            int64_t v = Av1LrRound2(sum, round0);
            if (v < -offset) v = -offset;
            if (v > limit - offset) v = limit - offset;
            intermediate[r][c] = int(v);
        }
    }
    const int64_t stride = s.PlaneStride[a.plane];
    for (int r = 0; r < a.h; ++r) {
        for (int c = 0; c < a.w; ++c) {
            int64_t sum = 0;
            for (int t = 0; t < 7; ++t) sum += int64_t(vfilter[t]) * intermediate[r + t][c];
            out[(a.y + r) * stride + a.x + c] = uint16_t(Av1LrClip1(s, Av1LrRound2(sum, round1)));
        }
    }
}

bool VAv1BoxFilter(const VAv1DecoderState& s, const VAv1LrArea& a, int set, int pass, int32_t* flt) {
    const int r = vav1::Sgr_Params[set][pass * 2];
    if (r == 0) return false;
    const int64_t eps = vav1::Sgr_Params[set][pass * 2 + 1];
    const int bitDepth = s.seq.BitDepth;
    const int64_t n = int64_t(2 * r + 1) * (2 * r + 1);
    const int64_t n2e = n * n * eps;
    const int64_t scale = ((int64_t(1) << kAv1SgrprojMtableBits) + n2e / 2) / n2e;
    const int64_t oneOverN = ((int64_t(1) << kAv1SgrprojRecipBits) + n / 2) / n;
    // A and B over the area with a border of one sample.
    int32_t A[6][6];
    int32_t B[6][6];
    for (int i = -1; i < a.h + 1; ++i) {
        for (int j = -1; j < a.w + 1; ++j) {
            int64_t sumSq = 0;
            int64_t sum = 0;
            for (int dy = -r; dy <= r; ++dy) {
                for (int dx = -r; dx <= r; ++dx) {
                    const int64_t c = Av1LrSource(s, a, a.x + j + dx, a.y + i + dy);
                    sumSq += c * c;
                    sum += c;
                }
            }
            sumSq = Av1LrRound2(sumSq, 2 * (bitDepth - 8));
            const int64_t d = Av1LrRound2(sum, bitDepth - 8);
            int64_t p = sumSq * n - d * d;
            if (p < 0) p = 0;
            const int64_t z = Av1LrRound2(p * scale, kAv1SgrprojMtableBits);
            int64_t a2;
            if (z >= 255) {
                a2 = 256;
            } else if (z == 0) {
                a2 = 1;
            } else {
                a2 = ((z << kAv1SgrprojSgrBits) + z / 2) / (z + 1);
            }
            const int64_t b2 = ((int64_t(1) << kAv1SgrprojSgrBits) - a2) * sum * oneOverN;
            A[i + 1][j + 1] = int32_t(a2);
            B[i + 1][j + 1] = int32_t(Av1LrRound2(b2, kAv1SgrprojRecipBits));
        }
    }
    const int64_t stride = s.PlaneStride[a.plane];
    for (int i = 0; i < a.h; ++i) {
        const int shift = (pass == 0 && (i & 1)) ? 4 : 5;
        for (int j = 0; j < a.w; ++j) {
            int64_t sa = 0;
            int64_t sb = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    int weight;
                    if (pass == 0) {
                        weight = ((i + dy) & 1) ? (dx == 0 ? 6 : 5) : 0;
                    } else {
                        weight = (dx == 0 || dy == 0) ? 4 : 3;
                    }
                    sa += weight * A[i + dy + 1][j + dx + 1];
                    sb += weight * B[i + dy + 1][j + dx + 1];
                }
            }
            const int64_t v = sa * s.FilteredFrame[a.plane][(a.y + i) * stride + a.x + j] + sb;
            flt[i * 4 + j] = int32_t(Av1LrRound2(v, kAv1SgrprojSgrBits + shift - kAv1SgrprojRstBits));
        }
    }
    return true;
}

void VAv1SelfGuidedFilter(const VAv1DecoderState& s, const VAv1LrArea& a, uint16_t* out) {
    const int set = s.LrSgrSet[a.plane][a.unit];
    int32_t flt0[16];
    int32_t flt1[16];
    const bool has0 = VAv1BoxFilter(s, a, set, 0, flt0);
    const bool has1 = VAv1BoxFilter(s, a, set, 1, flt1);
    const int64_t w0 = s.LrSgrXqd[a.plane][a.unit * 2];
    const int64_t w1 = s.LrSgrXqd[a.plane][a.unit * 2 + 1];
    const int64_t w2 = (1 << kAv1SgrprojPrjBits) - w0 - w1;
    const int64_t stride = s.PlaneStride[a.plane];
    for (int i = 0; i < a.h; ++i) {
        for (int j = 0; j < a.w; ++j) {
            const int64_t at = (a.y + i) * stride + a.x + j;
            const int64_t u = int64_t(s.FilteredFrame[a.plane][at]) << kAv1SgrprojRstBits;
            int64_t v = w1 * u;
            v += w0 * (has0 ? flt0[i * 4 + j] : u);
            v += w2 * (has1 ? flt1[i * 4 + j] : u);
            out[at] = uint16_t(Av1LrClip1(s, Av1LrRound2(v, kAv1SgrprojRstBits + kAv1SgrprojPrjBits)));
        }
    }
}

bool VAv1LoopRestorationFrame(VAv1DecoderState& s) {
    if (!s.UsesLr || !s.FilteredFrame[0]) return true;
    uint16_t* outputs[3] = {};
    bool ok = true;
    for (int plane = 0; plane < s.seq.NumPlanes && ok; ++plane) {
        if (s.FrameRestorationType[plane] == kAv1RestoreNone || s.LoopRestorationSize[plane] <= 0) continue;
        const uint64_t bytes = uint64_t(s.PlaneStride[plane]) * uint64_t(s.PlaneAllocHeight[plane]) * 2;
        outputs[plane] = static_cast<uint16_t*>(VMalloc(bytes));
        ok = outputs[plane] != nullptr;
        if (ok) std::memcpy(outputs[plane], s.FilteredFrame[plane], size_t(bytes));
    }
    if (!ok) {
        for (uint16_t*& p : outputs) VFree(p);
        return false;
    }
    for (int y = 0; y < s.FrameHeight; y += 4) {
        for (int x = 0; x < s.UpscaledWidth; x += 4) {
            for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
                if (!outputs[plane]) continue;
                const int subX = plane ? s.seq.subsampling_x : 0;
                const int subY = plane ? s.seq.subsampling_y : 0;
                const int unitSize = s.LoopRestorationSize[plane];
                const int unitRowRaw = ((y + 8) >> subY) / unitSize;
                const int unitColRaw = (x >> subX) / unitSize;
                const int unitRow =
                    unitRowRaw < s.LrUnitRows[plane] - 1 ? unitRowRaw : s.LrUnitRows[plane] - 1;
                const int unitCol =
                    unitColRaw < s.LrUnitCols[plane] - 1 ? unitColRaw : s.LrUnitCols[plane] - 1;
                VAv1LrArea a;
                a.plane = plane;
                a.unit = int64_t(unitRow) * s.LrUnitCols[plane] + unitCol;
                a.planeEndX = ((s.UpscaledWidth + subX) >> subX) - 1;
                a.planeEndY = ((s.FrameHeight + subY) >> subY) - 1;
                a.x = x >> subX;
                a.y = y >> subY;
                a.w = (4 >> subX) < a.planeEndX - a.x + 1 ? (4 >> subX) : a.planeEndX - a.x + 1;
                a.h = (4 >> subY) < a.planeEndY - a.y + 1 ? (4 >> subY) : a.planeEndY - a.y + 1;
                const int stripeNum = (y + 8) / 64;
                a.stripeStartY = (-8 + stripeNum * 64) >> subY;
                a.stripeEndY = a.stripeStartY + (64 >> subY) - 1;
                const int type = s.LrType[plane][a.unit];
                if (type == kAv1RestoreWiener) {
                    VAv1WienerFilter(s, a, outputs[plane]);
                } else if (type == kAv1RestoreSgrproj) {
                    VAv1SelfGuidedFilter(s, a, outputs[plane]);
                }
            }
        }
    }
    for (int plane = 0; plane < 3; ++plane) {
        if (!outputs[plane]) continue;
        VFree(s.FilteredFrame[plane]);
        s.FilteredFrame[plane] = outputs[plane];
    }
    return true;
}
