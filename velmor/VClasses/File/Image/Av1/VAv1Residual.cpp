/*
 * Predicts, reads and reconstructs a block's transform blocks one at a time, so that an intra
 * transform block can predict from the finished samples of those before it. VAv1Residual cuts the
 * block into chunks and planes, sends the luma of lossy is_inter blocks through VAv1TransformTree
 * and the rest straight to VAv1TransformBlock. Coefficients come from one sequential symbol
 * stream, so the order of the walk is part of the format. The BlockDecoded marks set for one
 * transform block decide which edge samples later ones may use.
 */
#include "File/Image/Av1/VAv1Residual.h"

#include "File/Image/Av1/VAv1Block.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1Coeffs.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1Palette.h"
#include "File/Image/Av1/VAv1PredictIntra.h"
#include "File/Image/Av1/VAv1Reconstruct.h"

namespace {

// The transform size of a chroma plane: the largest for its block, with 64-sample sides cut to 32.
[[nodiscard]] int Av1ChromaTxSize(const VAv1DecoderState& s) {
    const int uvTx =
        vav1::Max_Tx_Size_Rect[vav1::Subsampled_Size[s.MiSize][s.seq.subsampling_x][s.seq.subsampling_y]];
    // A 16x64 transform becomes 16x32 and 64x16 becomes 32x16, while 64x64, 64x32 and 32x64 become
    // 32x32.
    if (vav1::Tx_Width[uvTx] == 64 || vav1::Tx_Height[uvTx] == 64) {
        if (vav1::Tx_Width[uvTx] == 16) return kAv1Tx16x32;
        if (vav1::Tx_Height[uvTx] == 16) return kAv1Tx32x16;
        return kAv1Tx32x32;
    }
    return uvTx;
}

}  // namespace

// The array is stored shifted by one each way, so row or column -1, the neighbours above and left
// of the superblock, lands on index 0.
int VAv1BlockDecodedAt(const VAv1DecoderState& s, int plane, int row, int col) {
    if (row < -1 || row > 34 || col < -1 || col > 34) return 0;
    return s.BlockDecoded[plane][row + 1][col + 1];
}

void VAv1TransformBlock(VAv1DecoderState& s, VAv1SymbolDecoder& d, int plane, int baseX, int baseY, int txSz,
                        int x, int y) {
    const int startX = baseX + 4 * x;
    const int startY = baseY + 4 * y;
    const int ssx = plane ? s.seq.subsampling_x : 0;
    const int ssy = plane ? s.seq.subsampling_y : 0;
    // A block may hang over the frame's right or bottom edge. Transform blocks starting out there
    // have no coefficients in the stream, so this must return before a symbol is read.
    if (startX >= (s.MiCols * 4) >> ssx || startY >= (s.MiRows * 4) >> ssy) return;
    // Back to luma 4x4 units for any plane: chroma startX 8 with ssx 1 gives col 4, which sbCol
    // below turns into plane unit 2 of the superblock.
    const int row = (startY << ssy) >> 2;
    const int col = (startX << ssx) >> 2;
    const int sbMask = s.seq.use_128x128_superblock ? 31 : 15;
    const int sbRow = (row & sbMask) >> ssy;
    const int sbCol = (col & sbMask) >> ssx;
    const int stepX = vav1::Tx_Width[txSz] >> 2;
    const int stepY = vav1::Tx_Height[txSz] >> 2;
    if (!s.is_inter && (plane == 0 ? s.PaletteSizeY : s.PaletteSizeUV)) {
        VAv1PredictPalette(s, plane, startX, startY, x, y, txSz);
        if (plane == 0) {
            // The right and bottom ends of the luma predicted so far, which AV1's chroma-from-luma
            // prediction needs to stay within real luma. Transform blocks dropped at the frame
            // edge above don't move them.
            s.MaxLumaW = startX + stepX * 4;
            s.MaxLumaH = startY + stepY * 4;
        }
    } else if (!s.is_inter) {
        const bool isCfl = plane > 0 && s.UVMode == kAv1UvCflPred;
        const int mode = plane == 0 ? s.YMode : s.UVMode;
        // Past the block's first column or row, the neighbour is a transform block of this same
        // block, already reconstructed, so the block-level flags no longer matter.
        const bool haveLeft = (plane == 0 ? s.AvailL : s.AvailLChroma) || x > 0;
        const bool haveAbove = (plane == 0 ? s.AvailU : s.AvailUChroma) || y > 0;
        // Decode order isn't raster order, so the above-right and below-left units may still be
        // undecoded; the marks tell.
        const bool haveAboveRight = VAv1BlockDecodedAt(s, plane, sbRow - 1, sbCol + stepX) != 0;
        const bool haveBelowLeft = VAv1BlockDecodedAt(s, plane, sbRow + stepY, sbCol - 1) != 0;
        if (isCfl) VAv1PredictDcCfl(s, plane, startX, startY, haveLeft, haveAbove, txSz);
        else
            VAv1PredictIntra(s, plane, startX, startY, haveLeft, haveAbove, haveAboveRight, haveBelowLeft,
                             mode, vav1::Tx_Width_Log2[txSz], vav1::Tx_Height_Log2[txSz]);
        if (plane == 0) {
            s.MaxLumaW = startX + stepX * 4;
            s.MaxLumaH = startY + stepY * 4;
        }
    }
    // A skipped block keeps its bare prediction, but the marks below are still set, as later
    // blocks and the deblocking filter depend on them.
    if (!s.skip) {
        const int eob = VAv1ReadCoeffs(s, d, plane, startX, startY, txSz);
        if (eob > 0) VAv1Reconstruct(s, plane, startX, startY, txSz);
    }
    // The marks as fixed-size stores per row: the decoded marks stop at the superblock's last
    // tracked column and row (34).
    VAv1FillUnits(s.LoopfilterTxSizes[plane] + int64_t(row >> ssy) * s.MiStride + (col >> ssx), s.MiStride,
                  uint8_t(txSz), stepX, stepY);
    if (sbRow <= 34 && sbCol <= 34)
        VAv1FillUnits(&s.BlockDecoded[plane][sbRow + 1][sbCol + 1], sizeof s.BlockDecoded[plane][0], 1,
                      stepX < 35 - sbCol ? stepX : 35 - sbCol, stepY < 35 - sbRow ? stepY : 35 - sbRow);
}

void VAv1TransformTree(VAv1DecoderState& s, VAv1SymbolDecoder& d, int startX, int startY, int w, int h) {
    if (startX >= s.MiCols * 4 || startY >= s.MiRows * 4) return;
    const int lumaTxSz = s.InterTxSizes[int64_t(startY >> 2) * s.MiStride + (startX >> 2)];
    // The area is tested against the transform size stored at its own corner, so parts of one
    // block can split to different depths. A 64x64 area over 32x32 transforms is quartered once; a
    // 64x32 one is halved into left and right.
    if (w <= vav1::Tx_Width[lumaTxSz] && h <= vav1::Tx_Height[lumaTxSz]) {
        for (int txSz = 0; txSz < kAv1TxSizesAll; ++txSz) {
            if (vav1::Tx_Width[txSz] == w && vav1::Tx_Height[txSz] == h) {
                VAv1TransformBlock(s, d, 0, startX, startY, txSz, 0, 0);
                return;
            }
        }
        return;  // no transform of that shape: the halving never produces one
    }
    // The longer side is halved first and a square is quartered, left before right and top before
    // bottom, which is the order the coefficients are coded in.
    if (w > h) {
        VAv1TransformTree(s, d, startX, startY, w / 2, h);
        VAv1TransformTree(s, d, startX + w / 2, startY, w / 2, h);
    } else if (w < h) {
        VAv1TransformTree(s, d, startX, startY, w, h / 2);
        VAv1TransformTree(s, d, startX, startY + h / 2, w, h / 2);
    } else {
        VAv1TransformTree(s, d, startX, startY, w / 2, h / 2);
        VAv1TransformTree(s, d, startX + w / 2, startY, w / 2, h / 2);
        VAv1TransformTree(s, d, startX, startY + h / 2, w / 2, h / 2);
        VAv1TransformTree(s, d, startX + w / 2, startY + h / 2, w / 2, h / 2);
    }
}

void VAv1Residual(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    const int bw = 4 * vav1::Num_4x4_Blocks_Wide[s.MiSize];
    const int bh = 4 * vav1::Num_4x4_Blocks_High[s.MiSize];
    // Sides below 64 shift down to 0, hence the floor of 1: a 128x64 block has 2 x 1 chunks, a
    // 16x64 block just one.
    const int widthChunks = bw >> 6 > 1 ? bw >> 6 : 1;
    const int heightChunks = bh >> 6 > 1 ? bh >> 6 : 1;
    const int sizeChunk = (widthChunks > 1 || heightChunks > 1) ? kAv1Block64x64 : s.MiSize;
    const int planes = s.HasChroma ? s.seq.NumPlanes : 1;
    for (int chunkY = 0; chunkY < heightChunks; ++chunkY) {
        for (int chunkX = 0; chunkX < widthChunks; ++chunkX) {
            for (int plane = 0; plane < planes; ++plane) {
                const int ssx = plane ? s.seq.subsampling_x : 0;
                const int ssy = plane ? s.seq.subsampling_y : 0;
                int txSz = plane ? Av1ChromaTxSize(s) : s.TxSize;
                if (s.Lossless) txSz = kAv1Tx4x4;
                const int stepX = vav1::Tx_Width[txSz] >> 2;
                const int stepY = vav1::Tx_Height[txSz] >> 2;
                const int planeSz = vav1::Subsampled_Size[sizeChunk][ssx][ssy];
                const int num4x4W = vav1::Num_4x4_Blocks_Wide[planeSz];
                const int num4x4H = vav1::Num_4x4_Blocks_High[planeSz];
                if (s.is_inter && !s.Lossless && plane == 0) {
                    // Intra block copy: the luma transform tree over the chunk.
                    VAv1TransformTree(s, d, ((s.MiCol + 16 * chunkX) >> ssx) * 4,
                                      ((s.MiRow + 16 * chunkY) >> ssy) * 4, num4x4W * 4, num4x4H * 4);
                    continue;
                }
                // The base is the block's origin, not the chunk's; the chunk offset goes into x
                // and y, so a second chunk sees x > 0 and has a left neighbour. An odd MiCol
                // rounds down under subsampling: MiCol 5 gives chroma baseX 8.
                const int baseX = (s.MiCol >> ssx) * 4;
                const int baseY = (s.MiRow >> ssy) * 4;
                for (int y = 0; y < num4x4H; y += stepY)
                    for (int x = 0; x < num4x4W; x += stepX)
                        VAv1TransformBlock(s, d, plane, baseX, baseY, txSz, x + ((chunkX << 4) >> ssx),
                                           y + ((chunkY << 4) >> ssy));
            }
        }
    }
}
