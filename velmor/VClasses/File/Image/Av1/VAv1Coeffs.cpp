#include "File/Image/Av1/VAv1Coeffs.h"

#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1Block.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1OutOfRange.h"
#include "File/Image/Av1/VAv1Reconstruct.h"
#include "File/Image/Av1/VAv1TxSize.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A scan: 8-bit positions for areas up to 256 coefficients, 16-bit above.
struct Av1Scan {
    const uint8_t* small = nullptr;
    const uint16_t* large = nullptr;
    [[nodiscard]] int operator[](int c) const { return small ? small[c] : large[c]; }
};

[[nodiscard]] constexpr Av1Scan Av1DefaultScan(int txSz) {
    using namespace vav1;
    switch (txSz) {
    case 0: return {Default_Scan_4x4, nullptr};
    case 1: return {Default_Scan_8x8, nullptr};
    case 2: return {Default_Scan_16x16, nullptr};
    case 5: return {Default_Scan_4x8, nullptr};
    case 6: return {Default_Scan_8x4, nullptr};
    case 7: return {Default_Scan_8x16, nullptr};
    case 8: return {Default_Scan_16x8, nullptr};
    case 9: return {nullptr, Default_Scan_16x32};
    case 10: return {nullptr, Default_Scan_32x16};
    case 13: return {Default_Scan_4x16, nullptr};
    case 14: return {Default_Scan_16x4, nullptr};
    case 15: return {Default_Scan_8x32, nullptr};
    case 16: return {Default_Scan_32x8, nullptr};
    default: return {nullptr, Default_Scan_32x32};
    }
}

[[nodiscard]] constexpr Av1Scan Av1RowScan(int txSz) {
    using namespace vav1;
    switch (txSz) {
    case 0: return {Mrow_Scan_4x4, nullptr};
    case 1: return {Mrow_Scan_8x8, nullptr};
    case 2: return {Mrow_Scan_16x16, nullptr};
    case 5: return {Mrow_Scan_4x8, nullptr};
    case 6: return {Mrow_Scan_8x4, nullptr};
    case 7: return {Mrow_Scan_8x16, nullptr};
    case 8: return {Mrow_Scan_16x8, nullptr};
    case 13: return {Mrow_Scan_4x16, nullptr};
    default: return {Mrow_Scan_16x4, nullptr};
    }
}

[[nodiscard]] constexpr Av1Scan Av1ColScan(int txSz) {
    using namespace vav1;
    switch (txSz) {
    case 0: return {Mcol_Scan_4x4, nullptr};
    case 1: return {Mcol_Scan_8x8, nullptr};
    case 2: return {Mcol_Scan_16x16, nullptr};
    case 5: return {Mcol_Scan_4x8, nullptr};
    case 6: return {Mcol_Scan_8x4, nullptr};
    case 7: return {Mcol_Scan_8x16, nullptr};
    case 8: return {Mcol_Scan_16x8, nullptr};
    case 13: return {Mcol_Scan_4x16, nullptr};
    default: return {Mcol_Scan_16x4, nullptr};
    }
}

[[nodiscard]] constexpr Av1Scan Av1GetScan(int txSz, int txType) {
    if (txSz == kAv1Tx16x64) return {nullptr, vav1::Default_Scan_16x32};
    if (txSz == kAv1Tx64x16) return {nullptr, vav1::Default_Scan_32x16};
    if (vav1::Tx_Size_Sqr_Up[txSz] == kAv1Tx64x64) return {nullptr, vav1::Default_Scan_32x32};
    if (txType == kAv1Idtx) return Av1DefaultScan(txSz);
    const int txClass = VAv1TxClass(txType);
    if (txClass == kAv1TxClassVert) return Av1RowScan(txSz);
    if (txClass == kAv1TxClassHoriz) return Av1ColScan(txSz);
    return Av1DefaultScan(txSz);
}

[[nodiscard]] int Av1Min(int a, int b) { return a < b ? a : b; }
[[nodiscard]] int Av1Max(int a, int b) { return a > b ? a : b; }

// The block's constants of the coefficient contexts, worked out once per block rather than once
// per coefficient.
struct Av1CoeffShape {
    int txSz;
    int bwl;     // log2 of the adjusted width
    int width;   // adjusted width
    int height;  // adjusted height
    int txClass;
};

[[nodiscard]] inline Av1CoeffShape Av1MakeCoeffShape(int txSz, int txType) {
    const int adj = vav1::Adjusted_Tx_Size[txSz];
    return {txSz, vav1::Tx_Width_Log2[adj], vav1::Tx_Width[adj], vav1::Tx_Height[adj], VAv1TxClass(txType)};
}

[[nodiscard]] inline int Av1BaseContext(const int32_t* quant, const Av1CoeffShape& k, int pos) {
    const int row = pos >> k.bwl;
    const int col = pos - (row << k.bwl);
    int mag = 0;
    for (int idx = 0; idx < 5; ++idx) {
        const int refRow = row + vav1::Sig_Ref_Diff_Offset[k.txClass][idx][0];
        const int refCol = col + vav1::Sig_Ref_Diff_Offset[k.txClass][idx][1];
        if (refRow < k.height && refCol < k.width) {
            const int32_t q = quant[(refRow << k.bwl) + refCol];
            mag += Av1Min(q < 0 ? -q : q, 3);
        }
    }
    const int ctx = Av1Min((mag + 1) >> 1, 4);
    if (k.txClass == kAv1TxClass2D) {
        if (row == 0 && col == 0) return 0;
        return ctx + vav1::Coeff_Base_Ctx_Offset[k.txSz][Av1Min(row, 4)][Av1Min(col, 4)];
    }
    const int idx = k.txClass == kAv1TxClassVert ? row : col;
    return ctx + vav1::Coeff_Base_Pos_Ctx_Offset[Av1Min(idx, 2)];
}

[[nodiscard]] inline int Av1BrContext(const int32_t* quant, const Av1CoeffShape& k, int pos) {
    const int row = pos >> k.bwl;
    const int col = pos - (row << k.bwl);
    int mag = 0;
    for (int idx = 0; idx < 3; ++idx) {
        const int refRow = row + vav1::Mag_Ref_Offset_With_Tx_Class[k.txClass][idx][0];
        const int refCol = col + vav1::Mag_Ref_Offset_With_Tx_Class[k.txClass][idx][1];
        if (refRow < k.height && refCol < k.width) mag += Av1Min(quant[refRow * k.width + refCol], 15);
    }
    mag = Av1Min((mag + 1) >> 1, 6);
    if (pos == 0) return mag;
    if (k.txClass == kAv1TxClass2D) return mag + ((row < 2 && col < 2) ? 7 : 14);
    if (k.txClass == kAv1TxClassHoriz) return mag + (col == 0 ? 7 : 14);
    return mag + (row == 0 ? 7 : 14);
}

}  // namespace

int VAv1ScanPosition(int txSz, int txType, int c) { return Av1GetScan(txSz, txType)[c]; }

int VAv1AllZeroContext(const VAv1DecoderState& s, int plane, int x4, int y4, int txSz) {
    const int ssx = plane ? s.seq.subsampling_x : 0;
    const int ssy = plane ? s.seq.subsampling_y : 0;
    const int w = vav1::Tx_Width[txSz];
    const int h = vav1::Tx_Height[txSz];
    const int bsize = vav1::Subsampled_Size[s.MiSize][ssx][ssy];
    const int bw = 4 * vav1::Num_4x4_Blocks_Wide[bsize];
    const int bh = 4 * vav1::Num_4x4_Blocks_High[bsize];
    // A luma transform as large as its block has context 0 whatever its neighbours hold: asked
    // before the neighbour runs are read (most 1080p luma blocks end here).
    if (plane == 0 && bw == w && bh == h) return 0;
    // The runs of neighbour contexts inside the frame.
    const int aboveRun = Av1Min(w >> 2, (s.MiCols >> ssx) - x4);
    const int leftRun = Av1Min(h >> 2, (s.MiRows >> ssy) - y4);
    if (plane == 0) {
        int top = 0;
        int left = 0;
        for (int k = 0; k < aboveRun; ++k) top = Av1Max(top, s.AboveLevelContext[0][x4 + k]);
        for (int k = 0; k < leftRun; ++k) left = Av1Max(left, s.LeftLevelContext[0][y4 + k]);
        if (top == 0 && left == 0) return 1;
        const int mx = top > left ? top : left;
        if (top == 0 || left == 0) return 2 + (mx > 3);
        if (mx <= 3) return 4;
        if (Av1Min(top, left) <= 3) return 5;
        return 6;
    }
    int above = 0;
    int left = 0;
    for (int i = 0; i < aboveRun; ++i)
        above |= s.AboveLevelContext[plane][x4 + i] | s.AboveDcContext[plane][x4 + i];
    for (int i = 0; i < leftRun; ++i)
        left |= s.LeftLevelContext[plane][y4 + i] | s.LeftDcContext[plane][y4 + i];
    int ctx = 7 + (above != 0) + (left != 0);
    if (bw * bh > w * h) ctx += 3;
    return ctx;
}

int VAv1CoeffBaseContext(const int32_t* quant, int txSz, int txType, int pos) {
    return Av1BaseContext(quant, Av1MakeCoeffShape(txSz, txType), pos);
}

int VAv1CoeffBrContext(const int32_t* quant, int txSz, int txType, int pos) {
    return Av1BrContext(quant, Av1MakeCoeffShape(txSz, txType), pos);
}

int VAv1DcSignContext(const VAv1DecoderState& s, int plane, int x4, int y4, int w4, int h4) {
    const int ssx = plane ? s.seq.subsampling_x : 0;
    const int ssy = plane ? s.seq.subsampling_y : 0;
    const int maxX4 = s.MiCols >> ssx;
    const int maxY4 = s.MiRows >> ssy;
    int dcSign = 0;
    for (int k = 0; k < w4 && x4 + k < maxX4; ++k) {
        const int sign = s.AboveDcContext[plane][x4 + k];
        dcSign += (sign == 2) - (sign == 1);
    }
    for (int k = 0; k < h4 && y4 + k < maxY4; ++k) {
        const int sign = s.LeftDcContext[plane][y4 + k];
        dcSign += (sign == 2) - (sign == 1);
    }
    return dcSign < 0 ? 1 : (dcSign > 0 ? 2 : 0);
}

namespace {

// The 2-D classes' coeff_base context offsets by position in the adjusted block, one table per
// transform size: Coeff_Base_Ctx_Offset at the position's row and column capped at 4, so the
// level loop looks one byte up instead of capping both and indexing a 5 x 5 table.
struct Av1BaseCtxOffsets {
    uint8_t offsets[19][1024];
};

constexpr Av1BaseCtxOffsets Av1MakeBaseCtxOffsets() {
    Av1BaseCtxOffsets t{};
    for (int txSz = 0; txSz < 19; ++txSz) {
        const int bwl = vav1::Tx_Width_Log2[vav1::Adjusted_Tx_Size[txSz]];
        for (int pos = 0; pos < 1024; ++pos) {
            const int row = pos >> bwl;
            const int col = pos & ((1 << bwl) - 1);
            t.offsets[txSz][pos] = vav1::Coeff_Base_Ctx_Offset[txSz][row < 4 ? row : 4][col < 4 ? col : 4];
        }
    }
    return t;
}

constexpr Av1BaseCtxOffsets kAv1BaseCtxOffsetByPos = Av1MakeBaseCtxOffsets();

// The 2-D scans of each transform size by scan index, in the form the level loop reads: the
// position's index in the level plane (row stride the adjusted width + 4) in bits 0-10, the first
// entry of its coeff_base CDF row (context offset x 5 entries) in bits 11-17, the position itself
// in bits 18-27 and in bit 28 whether the position read just before it is one of its neighbours
// (the loop's early neighbour sum then needs that level added). One load gives what the scan, the
// row and column arithmetic and the offset table gave one after another on the way to each
// coefficient's CDF, and the loop holds one pointer for all three.
constexpr int Av1AdjustedAreasTotal() {
    int total = 0;
    for (int txSz = 0; txSz < 19; ++txSz) {
        const int adj = vav1::Adjusted_Tx_Size[txSz];
        total += vav1::Tx_Width[adj] * vav1::Tx_Height[adj];
    }
    return total;
}

struct Av1PlaneScans {
    static constexpr int kRowShift = 11;
    static constexpr uint32_t kRowMask = 127;
    static constexpr int kPositionShift = 18;
    static constexpr int kAfterNeighbourShift = 28;
    static constexpr int kEntries = Av1AdjustedAreasTotal();
    uint32_t entries[kEntries];
    uint16_t start[19];  // each size's first entry
};

constexpr Av1PlaneScans Av1MakePlaneScans() {
    Av1PlaneScans t{};
    int at = 0;
    for (int txSz = 0; txSz < 19; ++txSz) {
        const int adj = vav1::Adjusted_Tx_Size[txSz];
        const int bwl = vav1::Tx_Width_Log2[adj];
        const int area = vav1::Tx_Width[adj] * vav1::Tx_Height[adj];
        const Av1Scan scan = Av1GetScan(txSz, kAv1Idtx);  // every 2-D type shares the default scan
        t.start[txSz] = uint16_t(at);
        for (int i = 0; i < area; ++i) {
            // The scans above 256 positions are the 16-bit ones (read by size: a sanitised build
            // cannot compare the table pointers with null in a constant expression).
            const uint32_t pos = area > 256 ? scan.large[i] : scan.small[i];
            const uint32_t index = (pos >> bwl) * ((1u << bwl) + 4) + (pos & ((1u << bwl) - 1));
            // Whether the position read just before this one (scan index i + 1) is one of its
            // five base context neighbours.
            bool afterNeighbour = false;
            if (i + 1 < area) {
                const int before = area > 256 ? scan.large[i + 1] : scan.small[i + 1];
                const int dRow = (before >> bwl) - int(pos >> bwl);
                const int dCol = (before & ((1 << bwl) - 1)) - int(pos & ((1u << bwl) - 1));
                for (int k = 0; k < 5; ++k)
                    afterNeighbour |= dRow == vav1::Sig_Ref_Diff_Offset[kAv1TxClass2D][k][0] &&
                                      dCol == vav1::Sig_Ref_Diff_Offset[kAv1TxClass2D][k][1];
            }
            t.entries[at++] =
                index |
                (uint32_t(5 * kAv1BaseCtxOffsetByPos.offsets[txSz][pos]) << Av1PlaneScans::kRowShift) |
                (pos << Av1PlaneScans::kPositionShift) |
                (uint32_t(afterNeighbour) << Av1PlaneScans::kAfterNeighbourShift);
        }
    }
    return t;
}

constexpr Av1PlaneScans kAv1PlaneScans = Av1MakePlaneScans();

// The coeff_base context's magnitude term min((sum + 1) >> 1, 4) for capped sums 0 to 15, as the
// offset of its CDF row (5 entries a row): one load in place of four steps on the way to the CDF.
struct Av1BaseMagnitudeRows {
    uint8_t rows[16];
};

constexpr Av1BaseMagnitudeRows Av1MakeBaseMagnitudeRows() {
    Av1BaseMagnitudeRows t{};
    for (int sum = 0; sum < 16; ++sum) t.rows[sum] = uint8_t(5 * ((sum + 1) >> 1 < 4 ? (sum + 1) >> 1 : 4));
    return t;
}

constexpr Av1BaseMagnitudeRows kAv1BaseMagnitudeRows = Av1MakeBaseMagnitudeRows();

}  // namespace

namespace av1coeffs {
namespace {
#include "File/Image/Av1/VAv1CoeffsLoop.inc"
}  // namespace
}  // namespace av1coeffs

int VAv1LargestCoeffPosition(const uint16_t* list, int count) {
    return av1coeffs::Av1LargestPosition(list, count);
}

#if defined(__x86_64__) || defined(__i386__)
#define VAV1_COEFFS_BMI2 1
#include <cpuid.h>
// The same loop built for AVX2, BMI1, BMI2 and LZCNT (about 3 % less decode time on a photo:
// flag-free variable shifts and a shorter range renormalisation), chosen in VAv1ReadCoeffs.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,lzcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt")
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
namespace av1coeffsbmi2 {
namespace {
#include "File/Image/Av1/VAv1CoeffsLoop.inc"
}  // namespace
}  // namespace av1coeffsbmi2
#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

#if defined(VAV1_COEFFS_BMI2)
namespace {
// BMI1 and LZCNT have no bit in the framework's feature word: asked of CPUID once (every
// processor with BMI2 has both, but a virtual machine may hide either). LZCNT is in leaf
// 0x80000001 (ECX bit 5), BMI1 in leaf 7 (EBX bit 3).
[[nodiscard]] bool Av1HasBmi1AndLzcnt() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(0x80000001u, &a, &b, &c, &d) || !(c & (1u << 5))) return false;
        if (__get_cpuid_max(0, nullptr) < 7) return false;
        __cpuid_count(7, 0, a, b, c, d);
        return (b & (1u << 3)) != 0;
    }();
    return has;
}
}  // namespace
#endif

int VAv1ReadCoeffs(VAv1DecoderState& s, VAv1SymbolDecoder& d, int plane, int startX, int startY, int txSz) {
#if defined(VAV1_COEFFS_BMI2)
    if (VCpuHasFeature(kVCpuAvx2) && VCpuHasFeature(kVCpuBmi2) && Av1HasBmi1AndLzcnt())
        return av1coeffsbmi2::Av1ReadCoeffsIn(s, d, plane, startX, startY, txSz);
#endif
    return av1coeffs::Av1ReadCoeffsIn(s, d, plane, startX, startY, txSz);
}
