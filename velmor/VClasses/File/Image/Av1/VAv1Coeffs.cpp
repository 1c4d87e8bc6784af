#include "File/Image/Av1/VAv1Coeffs.h"

#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1TxSize.h"

#include <cstring>

namespace {

// A scan: 8-bit positions for areas up to 256 coefficients, 16-bit above.
struct Av1Scan {
    const uint8_t* small = nullptr;
    const uint16_t* large = nullptr;
    [[nodiscard]] int operator[](int c) const { return small ? small[c] : large[c]; }
};

[[nodiscard]] Av1Scan Av1DefaultScan(int txSz) {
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

[[nodiscard]] Av1Scan Av1RowScan(int txSz) {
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

[[nodiscard]] Av1Scan Av1ColScan(int txSz) {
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

[[nodiscard]] Av1Scan Av1GetScan(int txSz, int txType) {
    if (txSz == kAv1Tx16x64) return {nullptr, vav1::Default_Scan_16x32};
    if (txSz == kAv1Tx64x16) return {nullptr, vav1::Default_Scan_32x16};
    if (vav1::Tx_Size_Sqr_Up[txSz] == kAv1Tx64x64) return {nullptr, vav1::Default_Scan_32x32};
    if (txType == kAv1Idtx) return Av1DefaultScan(txSz);
    const int txClass = VAv1TxClass(txType);
    if (txClass == kAv1TxClassVert) return Av1RowScan(txSz);
    if (txClass == kAv1TxClassHoriz) return Av1ColScan(txSz);
    return Av1DefaultScan(txSz);
}

// One adaptive symbol of the coefficient loop, decoded and adapted in place; inlined, as the
// loop spends much of its time here.
[[nodiscard, gnu::always_inline]] inline int Av1CoeffSymbol(VAv1SymbolDecoder& d, uint16_t* cdf, int n) {
    const int symbol = VAv1DecodeSymbol(d, cdf, n);
    if (!d.noAdaptation) VAv1AdaptCdf(cdf, symbol, n);
    return symbol;
}

// The same for the level loop's 3- and 4-symbol CDFs.
[[nodiscard, gnu::always_inline]] inline int Av1LevelSymbol(VAv1SymbolDecoder& d, uint16_t* cdf, int n) {
    const int symbol = VAv1DecodeSymbol(d, cdf, n);
    if (!d.noAdaptation) VAv1AdaptCdfSmall(cdf, symbol, n);
    return symbol;
}

[[nodiscard]] int Av1Min(int a, int b) { return a < b ? a : b; }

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

// The levels of the block being read (at most 15 before the Golomb remainder), one byte each,
// with four zero columns on the right and four zero rows below: every context neighbour lies
// inside, so the context sums need no bounds checks. A second plane holds the levels capped at 3,
// the form the base context sums.
class Av1LevelPlane {
public:
    explicit Av1LevelPlane(const Av1CoeffShape& k)
        : stride_(k.width + 4), ctxOffset_(vav1::Coeff_Base_Ctx_Offset[k.txSz]) {
        const size_t size = size_t(stride_) * size_t(k.height + 4);
        std::memset(levels_, 0, size);
        std::memset(capped_, 0, size);
        for (int idx = 0; idx < 5; ++idx)
            baseOffsets_[idx] = vav1::Sig_Ref_Diff_Offset[k.txClass][idx][0] * stride_ +
                                vav1::Sig_Ref_Diff_Offset[k.txClass][idx][1];
        for (int idx = 0; idx < 3; ++idx)
            brOffsets_[idx] = vav1::Mag_Ref_Offset_With_Tx_Class[k.txClass][idx][0] * stride_ +
                              vav1::Mag_Ref_Offset_With_Tx_Class[k.txClass][idx][1];
    }
    [[nodiscard]] int Index(int row, int col) const { return row * stride_ + col; }
    void Set(int index, int level) {
        levels_[index] = uint8_t(level);
        capped_[index] = uint8_t(Av1Min(level, 3));
    }

    // The coeff_base context, as Av1BaseContext gives it.
    [[nodiscard]] int BaseContext(const Av1CoeffShape& k, int index, int row, int col) const {
        const uint8_t* at = capped_ + index;
        const int mag = at[baseOffsets_[0]] + at[baseOffsets_[1]] + at[baseOffsets_[2]] +
                        at[baseOffsets_[3]] + at[baseOffsets_[4]];
        const int ctx = Av1Min((mag + 1) >> 1, 4);
        if (k.txClass == kAv1TxClass2D) {
            if ((row | col) == 0) return 0;
            return ctx + ctxOffset_[Av1Min(row, 4)][Av1Min(col, 4)];
        }
        const int idx = k.txClass == kAv1TxClassVert ? row : col;
        return ctx + vav1::Coeff_Base_Pos_Ctx_Offset[Av1Min(idx, 2)];
    }

    // The coeff_br context, as Av1BrContext gives it; the stored levels are at most 15 already.
    [[nodiscard]] int BrContext(const Av1CoeffShape& k, int index, int row, int col) const {
        const uint8_t* at = levels_ + index;
        const int mag = Av1Min((at[brOffsets_[0]] + at[brOffsets_[1]] + at[brOffsets_[2]] + 1) >> 1, 6);
        if ((row | col) == 0) return mag;
        if (k.txClass == kAv1TxClass2D) return mag + ((row < 2 && col < 2) ? 7 : 14);
        if (k.txClass == kAv1TxClassHoriz) return mag + (col == 0 ? 7 : 14);
        return mag + (row == 0 ? 7 : 14);
    }

private:
    int stride_;
    const uint8_t (*ctxOffset_)[5];  // the block size's base context offsets by capped row and column
    int baseOffsets_[5];
    int brOffsets_[3];
    uint8_t levels_[(32 + 4) * (32 + 4)];
    uint8_t capped_[(32 + 4) * (32 + 4)];
};

// The CDFs and sizes the level loop reads.
struct Av1LevelCdfs {
    uint16_t (*baseEob)[4];  // CoeffBaseEobCdf of the block's size and plane type
    uint16_t (*base)[5];     // CoeffBaseCdf
    uint16_t (*br)[5];       // CoeffBrCdf
    int area;                // adjusted width x height
};

// The base and range levels of scan positions eob - 1 down to 0, into quant and the level
// planes; templated on the scan's element type so the loop has no per-coefficient choice.
// The positions with a nonzero level go to nonzero, last scan position first, and their count is
// returned: the sign pass then visits only those.
// The loop decodes through a local copy of the decoder: its fields then stay in registers, where
// the stores to the byte planes (which may alias anything) would otherwise reload them.
template <typename ScanIndex>
[[nodiscard]] int Av1ReadLevels(VAv1SymbolDecoder& decoder, const Av1LevelCdfs& cdfs,
                                const Av1CoeffShape& shape, const ScanIndex* scan, int eob, int32_t* quant,
                                uint16_t* nonzero) {
    VAv1SymbolDecoder d = decoder;
    Av1LevelPlane levels(shape);
    const int area = cdfs.area;
    int count = 0;
    for (int i = eob - 1; i >= 0; --i) {
        const int pos = scan[i];
        const int row = pos >> shape.bwl;
        const int col = pos & (shape.width - 1);
        const int index = levels.Index(row, col);
        int level;
        if (i == eob - 1) {
            const int ctx = i == 0 ? 0 : (i <= area / 8 ? 1 : (i <= area / 4 ? 2 : 3));
            level = Av1LevelSymbol(d, cdfs.baseEob[ctx], 3) + 1;
        } else {
            level = Av1LevelSymbol(d, cdfs.base[levels.BaseContext(shape, index, row, col)], 4);
        }
        if (level > 2) {
            uint16_t* brCdf = cdfs.br[levels.BrContext(shape, index, row, col)];
            for (int idx = 0; idx < 4; ++idx) {
                const int br = Av1LevelSymbol(d, brCdf, 4);
                level += br;
                if (br < 3) break;
            }
        }
        levels.Set(index, level);
        quant[pos] = level;
        nonzero[count] = uint16_t(pos);
        count += level != 0;
    }
    decoder = d;
    return count;
}

// The Exp-Golomb remainder of a level above 14. Twenty zero bits end the prefix; twenty value
// bits follow then, so a damaged stream cannot make the read run on.
[[nodiscard]] uint32_t Av1ReadGolomb(VAv1SymbolDecoder& d) {
    int length = 0;
    bool one = false;
    while (length < 20) {
        ++length;
        if (VAv1ReadBool(d)) {
            one = true;
            break;
        }
    }
    const int dataBits = one ? length - 1 : 20;
    uint32_t x = 1;
    for (int i = 0; i < dataBits; ++i) x = (x << 1) | VAv1ReadBool(d);
    return x;
}

}  // namespace

int VAv1ScanPosition(int txSz, int txType, int c) { return Av1GetScan(txSz, txType)[c]; }

int VAv1AllZeroContext(const VAv1DecoderState& s, int plane, int x4, int y4, int txSz) {
    const int ssx = plane ? s.seq.subsampling_x : 0;
    const int ssy = plane ? s.seq.subsampling_y : 0;
    const int maxX4 = s.MiCols >> ssx;
    const int maxY4 = s.MiRows >> ssy;
    const int w = vav1::Tx_Width[txSz];
    const int h = vav1::Tx_Height[txSz];
    const int w4 = w >> 2;
    const int h4 = h >> 2;
    const int bsize = vav1::Subsampled_Size[s.MiSize][ssx][ssy];
    const int bw = 4 * vav1::Num_4x4_Blocks_Wide[bsize];
    const int bh = 4 * vav1::Num_4x4_Blocks_High[bsize];
    if (plane == 0) {
        int top = 0;
        int left = 0;
        for (int k = 0; k < w4 && x4 + k < maxX4; ++k) {
            const int v = s.AboveLevelContext[0][x4 + k];
            if (v > top) top = v;
        }
        for (int k = 0; k < h4 && y4 + k < maxY4; ++k) {
            const int v = s.LeftLevelContext[0][y4 + k];
            if (v > left) left = v;
        }
        top = Av1Min(top, 255);
        left = Av1Min(left, 255);
        if (bw == w && bh == h) return 0;
        if (top == 0 && left == 0) return 1;
        const int mx = top > left ? top : left;
        if (top == 0 || left == 0) return 2 + (mx > 3);
        if (mx <= 3) return 4;
        if (Av1Min(top, left) <= 3) return 5;
        return 6;
    }
    int above = 0;
    int left = 0;
    for (int i = 0; i < w4 && x4 + i < maxX4; ++i)
        above |= s.AboveLevelContext[plane][x4 + i] | s.AboveDcContext[plane][x4 + i];
    for (int i = 0; i < h4 && y4 + i < maxY4; ++i)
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

int VAv1ReadCoeffs(VAv1DecoderState& s, VAv1SymbolDecoder& d, int plane, int startX, int startY, int txSz) {
    VAv1CdfContext& c = *s.TileCdfs;
    const int x4 = startX >> 2;
    const int y4 = startY >> 2;
    const int w4 = vav1::Tx_Width[txSz] >> 2;
    const int h4 = vav1::Tx_Height[txSz] >> 2;
    const int txSzCtx = (vav1::Tx_Size_Sqr[txSz] + vav1::Tx_Size_Sqr_Up[txSz] + 1) >> 1;
    const int ptype = plane > 0;
    const int segEob = (txSz == kAv1Tx16x64 || txSz == kAv1Tx64x16)
                           ? 512
                           : Av1Min(1024, vav1::Tx_Width[txSz] * vav1::Tx_Height[txSz]);
    int eob = 0;
    int culLevel = 0;
    int dcCategory = 0;
    const int allZero =
        VAv1ReadSymbol(d, c.TxbSkipCdf[txSzCtx][VAv1AllZeroContext(s, plane, x4, y4, txSz)], 2, true);
    if (allZero) {
        if (plane == 0)
            for (int j = 0; j < h4; ++j)
                std::memset(s.TxTypes + int64_t(y4 + j) * s.MiStride + x4, kAv1DctDct, size_t(w4));
    } else {
        int32_t* quant = s.Quant;
        std::memset(quant, 0, sizeof(int32_t) * size_t(segEob));
        if (plane == 0) VAv1ReadTxType(s, d, x4, y4, txSz);
        const int txType = VAv1PlaneTxType(s, plane, txSz, x4, y4);
        s.PlaneTxType = txType;
        const Av1Scan scan = Av1GetScan(txSz, txType);
        const int txClass = VAv1TxClass(txType);
        const int classCtx = txClass == kAv1TxClass2D ? 0 : 1;
        const int eobMultisize =
            Av1Min(vav1::Tx_Width_Log2[txSz], 5) + Av1Min(vav1::Tx_Height_Log2[txSz], 5) - 4;
        int eobPt;
        switch (eobMultisize) {
        case 0: eobPt = VAv1ReadSymbol(d, c.EobPt16Cdf[ptype][classCtx], 5, true) + 1; break;
        case 1: eobPt = VAv1ReadSymbol(d, c.EobPt32Cdf[ptype][classCtx], 6, true) + 1; break;
        case 2: eobPt = VAv1ReadSymbol(d, c.EobPt64Cdf[ptype][classCtx], 7, true) + 1; break;
        case 3: eobPt = VAv1ReadSymbol(d, c.EobPt128Cdf[ptype][classCtx], 8, true) + 1; break;
        case 4: eobPt = VAv1ReadSymbol(d, c.EobPt256Cdf[ptype][classCtx], 9, true) + 1; break;
        case 5: eobPt = VAv1ReadSymbol(d, c.EobPt512Cdf[ptype], 10, true) + 1; break;
        default: eobPt = VAv1ReadSymbol(d, c.EobPt1024Cdf[ptype], 11, true) + 1; break;
        }
        eob = eobPt < 2 ? eobPt : (1 << (eobPt - 2)) + 1;
        if (eobPt >= 3) {
            if (VAv1ReadSymbol(d, c.EobExtraCdf[txSzCtx][ptype][eobPt - 3], 2, true)) eob += 1 << (eobPt - 3);
            for (int i = 1; i < eobPt - 2; ++i) {
                if (VAv1ReadLiteral(d, 1)) eob += 1 << (eobPt - 3 - i);
            }
        }
        if (eob > segEob) eob = segEob;

        const int adj = vav1::Adjusted_Tx_Size[txSz];
        const Av1LevelCdfs cdfs = {c.CoeffBaseEobCdf[txSzCtx][ptype], c.CoeffBaseCdf[txSzCtx][ptype],
                                   c.CoeffBrCdf[Av1Min(txSzCtx, 3)][ptype],
                                   vav1::Tx_Width[adj] * vav1::Tx_Height[adj]};
        const Av1CoeffShape shape = Av1MakeCoeffShape(txSz, txType);
        uint16_t nonzero[1024];
        const int count = scan.small ? Av1ReadLevels(d, cdfs, shape, scan.small, eob, quant, nonzero)
                                     : Av1ReadLevels(d, cdfs, shape, scan.large, eob, quant, nonzero);

        // Signs and remainders in scan order through a local copy of the decoder, as in the level
        // loop; every scan starts at position 0, the DC coefficient.
        VAv1SymbolDecoder signs = d;
        for (int k = count - 1; k >= 0; --k) {
            const int pos = nonzero[k];
            int32_t level = quant[pos];
            int sign;
            if (pos == 0) {
                const int ctx = VAv1DcSignContext(s, plane, x4, y4, w4, h4);
                sign = Av1CoeffSymbol(signs, c.DcSignCdf[ptype][ctx], 2);
            } else {
                sign = int(VAv1ReadBool(signs));
            }
            if (level > 14) level = int32_t(Av1ReadGolomb(signs) + 14);
            if (pos == 0) dcCategory = sign ? 1 : 2;
            level &= 0xFFFFF;
            culLevel += level;
            quant[pos] = sign ? -level : level;
        }
        d = signs;
        culLevel = Av1Min(63, culLevel);
    }
    std::memset(s.AboveLevelContext[plane] + x4, culLevel, size_t(w4));
    std::memset(s.AboveDcContext[plane] + x4, dcCategory, size_t(w4));
    std::memset(s.LeftLevelContext[plane] + y4, culLevel, size_t(h4));
    std::memset(s.LeftDcContext[plane] + y4, dcCategory, size_t(h4));
    return eob;
}
