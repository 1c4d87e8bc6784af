/*
 * Walks one tile's entropy-coded data superblock by superblock and turns it into restoration
 * parameters and calls that decode leaf blocks. VAv1DecodeTile resets the tile's contexts and
 * references, then for each superblock prepares the flags, reads the restoration units and
 * descends the partition tree. All functions share the decoder state and one symbol decoder, so
 * the order of reads is part of the format: one symbol skipped, added or moved corrupts everything
 * after it. The choice of a partition depends on the sizes stored for the blocks above and to the
 * left, which must therefore be decoded first.
 */
#include "File/Image/Av1/VAv1Tile.h"

#include "File/Image/Av1/VAv1Block.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1LookupTables.h"

#include <cstring>

namespace {

// The values are the decoded symbols themselves: they index the partition CDFs and the rows of
// Partition_Subsize, so they cannot be renumbered.
enum : int {
    kAv1PartitionNone = 0,
    kAv1PartitionHorz = 1,
    kAv1PartitionVert = 2,
    kAv1PartitionSplit = 3,
    kAv1PartitionHorzA = 4,
    kAv1PartitionHorzB = 5,
    kAv1PartitionVertA = 6,
    kAv1PartitionVertB = 7,
    kAv1PartitionHorz4 = 8,
    kAv1PartitionVert4 = 9,
};

// Rounds up for a not negative and b positive: 128 / 64 gives 2, 129 / 64 gives 3.
[[nodiscard]] int Av1CeilDiv(int64_t a, int64_t b) { return int((a + b - 1) / b); }

// The loop-restoration units of every plane that start inside the superblock at (miRow, miCol).
void Av1ReadLr(VAv1DecoderState& s, VAv1SymbolDecoder& d, int miRow, int miCol, int sbSize) {
    if (s.allow_intrabc) return;
    const int w = vav1::Num_4x4_Blocks_Wide[sbSize];
    const int h = vav1::Num_4x4_Blocks_High[sbSize];
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        if (s.FrameRestorationType[plane] == kAv1RestoreNone) continue;
        const int ssx = plane ? s.seq.subsampling_x : 0;
        const int ssy = plane ? s.seq.subsampling_y : 0;
        const int unitSize = s.LoopRestorationSize[plane];
        if (unitSize <= 0) continue;
        const int unitRows = s.LrUnitRows[plane];
        const int unitCols = s.LrUnitCols[plane];
        // Rounding both ends up gives each unit to the superblock holding its first sample. With
        // 256-sample luma units and 64x64 superblocks, miRow 0 gives rows 0 to 1 and reads unit 0,
        // while miRow 16 gives ceil(64 / 256) = 1 for both ends and reads nothing.
        const int rowStart = Av1CeilDiv(int64_t(miRow) * (4 >> ssy), unitSize);
        int rowEnd = Av1CeilDiv(int64_t(miRow + h) * (4 >> ssy), unitSize);
        // Keeps the unit index inside the plane's unit grid, which VAv1ReadLrUnit uses unchecked
        // to address its arrays.
        if (rowEnd > unitRows) rowEnd = unitRows;
        int64_t numerator = 4 >> ssx;
        int64_t denominator = unitSize;
        // With super-resolution the units lie on the upscaled picture, so columns are scaled by
        // SuperresDenom / 8. For miCol 16, denominator 16 and 64-sample luma units this is 16 * 64
        // / 512 = column 2, as sample 64 lands at 128.
        if (s.use_superres) {
            numerator = int64_t(4 >> ssx) * s.SuperresDenom;
            denominator = int64_t(unitSize) * 8;
        }
        const int colStart = Av1CeilDiv(int64_t(miCol) * numerator, denominator);
        int colEnd = Av1CeilDiv(int64_t(miCol + w) * numerator, denominator);
        if (colEnd > unitCols) colEnd = unitCols;
        for (int unitRow = rowStart; unitRow < rowEnd; ++unitRow)
            for (int unitCol = colStart; unitCol < colEnd; ++unitCol)
                VAv1ReadLrUnit(s, d, plane, unitRow, unitCol);
    }
}

// The bool of split_or_horz / split_or_vert: the probability of the partitions that stay
// possible, summed from the partition CDF.
[[nodiscard]] int Av1ReadSplitBool(VAv1SymbolDecoder& d, const uint16_t* cdf, int bSize, bool horz) {
    // The CDF is cumulative and rising, so one symbol's probability is its entry less the one
    // before it.
    auto p = [cdf](int partition) { return int(cdf[partition]) - (partition ? int(cdf[partition - 1]) : 0); };
    int psum;
    if (horz) {
        // The bottom half is outside the frame here. Shapes with a vertical cut through the top
        // half count as split; the others leave that half whole and count as horizontal.
        psum = p(kAv1PartitionVert) + p(kAv1PartitionSplit) + p(kAv1PartitionHorzA) + p(kAv1PartitionVertA) +
               p(kAv1PartitionVertB);
        // The 128x128 CDF has only eight symbols and no four-way shapes, so the entry must not be
        // read for that size.
        if (bSize != kAv1Block128x128) psum += p(kAv1PartitionVert4);
    } else {
        // The mirror case, with the right half outside: shapes that cut the left half horizontally
        // count as split.
        psum = p(kAv1PartitionHorz) + p(kAv1PartitionSplit) + p(kAv1PartitionHorzA) + p(kAv1PartitionHorzB) +
               p(kAv1PartitionVertA);
        if (bSize != kAv1Block128x128) psum += p(kAv1PartitionHorz4);
    }
    // Symbol 1 gets probability psum out of 32768. The table is a temporary constant, so this read
    // leaves the partition CDF unadapted.
    const uint16_t boolCdf[3] = {uint16_t(32768 - psum), 32768, 0};
    return VAv1DecodeSymbol(d, boolCdf, 2);
}

}  // namespace

void VAv1ClearAboveContext(VAv1DecoderState& s) {
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        const int ssx = plane ? s.seq.subsampling_x : 0;
        const int start = s.MiColStart >> ssx;
        const int end = s.MiColEnd >> ssx;
        // A negative length would become a huge size_t in the memset calls.
        if (end <= start) continue;
        // The length counts entries, which is right only while a context entry is one byte wide.
        std::memset(s.AboveLevelContext[plane] + start, 0, size_t(end - start));
        std::memset(s.AboveDcContext[plane] + start, 0, size_t(end - start));
    }
}

// Runs again for each superblock row, since the first superblock of a row has no left neighbour
// inside the tile and must not see the contexts left by the end of the row before.
void VAv1ClearLeftContext(VAv1DecoderState& s) {
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        const int ssy = plane ? s.seq.subsampling_y : 0;
        const int start = s.MiRowStart >> ssy;
        const int end = s.MiRowEnd >> ssy;
        if (end <= start) continue;
        std::memset(s.LeftLevelContext[plane] + start, 0, size_t(end - start));
        std::memset(s.LeftDcContext[plane] + start, 0, size_t(end - start));
    }
}

void VAv1ClearBlockDecodedFlags(VAv1DecoderState& s, int miRow, int miCol, int sbSize4) {
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        const int ssx = plane ? s.seq.subsampling_x : 0;
        const int ssy = plane ? s.seq.subsampling_y : 0;
        const int sbWidth4 = (s.MiColEnd - miCol) >> ssx;
        const int sbHeight4 = (s.MiRowEnd - miRow) >> ssy;
        // The cap of 34 keeps n within the 36 entries of a row.
        const int lastCol = (sbSize4 >> ssx) < 34 ? (sbSize4 >> ssx) : 34;
        const int lastRow = (sbSize4 >> ssy) < 34 ? (sbSize4 >> ssy) : 34;
        // Columns -1 .. lastCol, stored from index 0.
        const int n = lastCol + 2;
        uint8_t(*rows)[36] = s.BlockDecoded[plane];
        // The row above: decoded over the tile's columns (from -1, the corner, on).
        const int above = sbWidth4 + 1 < n ? sbWidth4 + 1 : n;
        // The count includes the corner: a tile with 8 units left gives 9 ones, then zeros up to
        // n.
        std::memset(rows[0], 1, size_t(above));
        std::memset(rows[0] + above, 0, size_t(n - above));
        // The rows inside: only the column to the left, over the tile's rows.
        for (int y = 0; y <= lastRow; ++y) {
            std::memset(rows[y + 1], 0, size_t(n));
            rows[y + 1][0] = uint8_t(y < sbHeight4);
        }
        // The loop also covers the row just below the superblock, where the left column belongs to
        // the next superblock row and is not decoded yet, so its flag is taken back.
        if ((sbSize4 >> ssy) <= 34) rows[(sbSize4 >> ssy) + 1][0] = 0;
    }
}

void VAv1ReadLrUnit(VAv1DecoderState& s, VAv1SymbolDecoder& d, int plane, int unitRow, int unitCol) {
    VAv1CdfContext& c = *s.TileCdfs;
    int type;
    switch (s.FrameRestorationType[plane]) {
    case kAv1RestoreWiener:
        type = VAv1ReadSymbolOf<2>(d, c.UseWienerCdf) ? kAv1RestoreWiener : kAv1RestoreNone;
        break;
    case kAv1RestoreSgrproj:
        type = VAv1ReadSymbolOf<2>(d, c.UseSgrprojCdf) ? kAv1RestoreSgrproj : kAv1RestoreNone;
        break;
    // The three-way symbol is used directly as a kAv1Restore value, so that numbering must match
    // the coded order.
    default: type = VAv1ReadSymbolOf<3>(d, c.RestorationTypeCdf); break;
    }
    const int64_t unit = int64_t(unitRow) * s.LrUnitCols[plane] + unitCol;
    s.LrType[plane][unit] = uint8_t(type);
    if (type == kAv1RestoreWiener) {
        int8_t* coeffs = s.LrWiener[plane] + unit * 6;
        for (int pass = 0; pass < 2; ++pass) {
            const int firstCoeff = plane ? 1 : 0;
            // Chroma has no coded first tap; it is stored as zero and its reference stays
            // untouched.
            if (plane) coeffs[pass * 3] = 0;
            for (int j = firstCoeff; j < 3; ++j) {
                const int32_t v =
                    VAv1ReadSignedSubexpWithRef(d, vav1::Wiener_Taps_Min[j], vav1::Wiener_Taps_Max[j] + 1,
                                                vav1::Wiener_Taps_K[j], s.RefLrWiener[plane][pass][j]);
                coeffs[pass * 3 + j] = int8_t(v);
                // The next unit of this plane is coded relative to these values, so units must be
                // read in stream order.
                s.RefLrWiener[plane][pass][j] = v;
            }
        }
    } else if (type == kAv1RestoreSgrproj) {
        const int set = int(VAv1ReadLiteral(d, 4));
        s.LrSgrSet[plane][unit] = uint8_t(set);
        static constexpr int kXqdMin[2] = {-96, -32};
        static constexpr int kXqdMax[2] = {31, 95};
        for (int i = 0; i < 2; ++i) {
            const int radius = vav1::Sgr_Params[set][i * 2];
            int32_t v = 0;
            // A zero radius means that filter is off and its weight is not in the stream.
            if (radius) {
                v = VAv1ReadSignedSubexpWithRef(d, kXqdMin[i], kXqdMax[i] + 1, 4, s.RefSgrXqd[plane][i]);
            } else if (i == 1) {
                // The reference was overwritten by the pass for i = 0, so this is 128 less the
                // unit's own first weight, held to the range: 31 gives 97, stored as 95.
                v = (1 << 7) - s.RefSgrXqd[plane][0];
                if (v < kXqdMin[1]) v = kXqdMin[1];
                if (v > kXqdMax[1]) v = kXqdMax[1];
            }
            s.LrSgrXqd[plane][unit * 2 + i] = int8_t(v);
            s.RefSgrXqd[plane][i] = v;
        }
    }
}

void VAv1DecodePartition(VAv1DecoderState& s, VAv1SymbolDecoder& d, int miRow, int miCol, int bSize) {
    // Lets the split case recurse into all four quarters without testing which of them start
    // inside the frame.
    if (miRow >= s.MiRows || miCol >= s.MiCols) return;
    const bool availU = VAv1IsInsideTile(s, miRow - 1, miCol);
    const bool availL = VAv1IsInsideTile(s, miRow, miCol - 1);
    const int num4x4 = vav1::Num_4x4_Blocks_Wide[bSize];
    const int half = num4x4 >> 1;
    const int quarter = half >> 1;
    // Tells whether the lower half starts inside the frame: with half 8 at miRow 16, MiRows 24
    // gives false and 25 gives true.
    const bool hasRows = miRow + half < s.MiRows;
    const bool hasCols = miCol + half < s.MiCols;
    int partition;
    if (bSize < kAv1Block8x8) {
        partition = kAv1PartitionNone;
    } else {
        const int bsl = vav1::Mi_Width_Log2[bSize];
        const int64_t stride = s.MiStride;
        // The context asks whether the neighbours are cut finer than this block: a narrower block
        // above adds 1, a shorter one to the left adds 2, and a neighbour outside the tile adds
        // nothing.
        const int above = availU && vav1::Mi_Width_Log2[s.MiSizes[(miRow - 1) * stride + miCol]] < bsl;
        const int left = availL && vav1::Mi_Height_Log2[s.MiSizes[miRow * stride + miCol - 1]] < bsl;
        const int ctx = left * 2 + above;
        VAv1CdfContext& c = *s.TileCdfs;
        uint16_t* cdf;
        int n;
        switch (bsl) {
        case 1:
            cdf = c.PartitionW8Cdf[ctx];
            n = 4;
            break;
        case 2:
            cdf = c.PartitionW16Cdf[ctx];
            n = 10;
            break;
        case 3:
            cdf = c.PartitionW32Cdf[ctx];
            n = 10;
            break;
        case 4:
            cdf = c.PartitionW64Cdf[ctx];
            n = 10;
            break;
        default:
            cdf = c.PartitionW128Cdf[ctx];
            n = 8;
            break;
        }
        if (hasRows && hasCols) {
            // Three sizes of CDF, each read with its size a constant.
            if (n == 10) {
                partition = VAv1ReadSymbolOf<10>(d, cdf);
            } else if (n == 4) {
                partition = VAv1ReadSymbolOf<4>(d, cdf);
            } else {
                partition = VAv1ReadSymbolOf<8>(d, cdf);
            }
        } else if (hasCols) {
            partition = Av1ReadSplitBool(d, cdf, bSize, true) ? kAv1PartitionSplit : kAv1PartitionHorz;
        } else if (hasRows) {
            partition = Av1ReadSplitBool(d, cdf, bSize, false) ? kAv1PartitionSplit : kAv1PartitionVert;
        } else {
            // With both halves outside, split is the only choice and no symbol is read.
            partition = kAv1PartitionSplit;
        }
    }
    const int subSize = vav1::Partition_Subsize[partition][bSize];
    // The table has no such shape for this size; the area is left undecoded and the walk goes on.
    if (subSize >= kAv1BlockInvalid) return;
    // The A and B shapes mix two quarter blocks of this size with one half block of subSize.
    const int splitSize = vav1::Partition_Subsize[kAv1PartitionSplit][bSize];
    const int r = miRow;
    const int c = miCol;
    switch (partition) {
    case kAv1PartitionNone: VAv1DecodeBlock(s, d, r, c, subSize); break;
    case kAv1PartitionHorz:
        VAv1DecodeBlock(s, d, r, c, subSize);
        if (hasRows) VAv1DecodeBlock(s, d, r + half, c, subSize);
        break;
    case kAv1PartitionVert:
        VAv1DecodeBlock(s, d, r, c, subSize);
        if (hasCols) VAv1DecodeBlock(s, d, r, c + half, subSize);
        break;
    case kAv1PartitionSplit:
        VAv1DecodePartition(s, d, r, c, subSize);
        VAv1DecodePartition(s, d, r, c + half, subSize);
        VAv1DecodePartition(s, d, r + half, c, subSize);
        VAv1DecodePartition(s, d, r + half, c + half, subSize);
        break;
    // The A, B and four-way shapes come only from the full symbol, read when both halves start
    // inside the frame, so the quarters need no bounds test.
    case kAv1PartitionHorzA:
        VAv1DecodeBlock(s, d, r, c, splitSize);
        VAv1DecodeBlock(s, d, r, c + half, splitSize);
        VAv1DecodeBlock(s, d, r + half, c, subSize);
        break;
    case kAv1PartitionHorzB:
        VAv1DecodeBlock(s, d, r, c, subSize);
        VAv1DecodeBlock(s, d, r + half, c, splitSize);
        VAv1DecodeBlock(s, d, r + half, c + half, splitSize);
        break;
    case kAv1PartitionVertA:
        VAv1DecodeBlock(s, d, r, c, splitSize);
        VAv1DecodeBlock(s, d, r + half, c, splitSize);
        VAv1DecodeBlock(s, d, r, c + half, subSize);
        break;
    case kAv1PartitionVertB:
        VAv1DecodeBlock(s, d, r, c, subSize);
        VAv1DecodeBlock(s, d, r, c + half, splitSize);
        VAv1DecodeBlock(s, d, r + half, c + half, splitSize);
        break;
    case kAv1PartitionHorz4:
        for (int i = 0; i < 4; ++i) {
            // The third strip starts at half, already known to be inside, so only the fourth can
            // fall outside: with quarter 4 at row 16 and MiRows 28, it would start at 28.
            if (i == 3 && r + quarter * 3 >= s.MiRows) break;
            VAv1DecodeBlock(s, d, r + quarter * i, c, subSize);
        }
        break;
    default:
        for (int i = 0; i < 4; ++i) {
            if (i == 3 && c + quarter * 3 >= s.MiCols) break;
            VAv1DecodeBlock(s, d, r, c + quarter * i, subSize);
        }
        break;
    }
}

void VAv1DecodeTile(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    VAv1ClearAboveContext(s);
    for (int32_t& v : s.DeltaLF) v = 0;
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        for (int pass = 0; pass < 2; ++pass) {
            // The first unit of each plane has no predecessor in the tile, so its coefficients are
            // coded against these middle values.
            s.RefSgrXqd[plane][pass] = vav1::Sgrproj_Xqd_Mid[pass];
            for (int i = 0; i < 3; ++i) s.RefLrWiener[plane][pass][i] = vav1::Wiener_Taps_Mid[i];
        }
    }
    const int sbSize = s.seq.use_128x128_superblock ? kAv1Block128x128 : kAv1Block64x64;
    const int sbSize4 = vav1::Num_4x4_Blocks_Wide[sbSize];
    const int64_t stride = s.MiStride;
    for (int r = s.MiRowStart; r < s.MiRowEnd; r += sbSize4) {
        VAv1ClearLeftContext(s);
        for (int c = s.MiColStart; c < s.MiColEnd; c += sbSize4) {
            s.ReadDeltas = s.delta_q_present;
            // Each 64x64 area's CDEF index is read by its first coded block.
            s.CdefIdx[r * stride + c] = 0xFF;
            // A 128x128 superblock spans 32 units and holds four 64x64 areas, 16 units apart.
            if (sbSize4 == 32) {
                s.CdefIdx[r * stride + c + 16] = 0xFF;
                s.CdefIdx[(r + 16) * stride + c] = 0xFF;
                s.CdefIdx[(r + 16) * stride + c + 16] = 0xFF;
            }
            VAv1ClearBlockDecodedFlags(s, r, c, sbSize4);
            // Restoration parameters precede the superblock's partition data in the stream, so
            // these two calls cannot be swapped.
            if (s.UsesLr) Av1ReadLr(s, d, r, c, sbSize);
            VAv1DecodePartition(s, d, r, c, sbSize);
        }
    }
}
