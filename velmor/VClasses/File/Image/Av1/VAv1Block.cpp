/*
 * Decodes one block of an intra frame, keeping its working values in the shared decoder state.
 * VAv1DecodeBlock sets position, size, chroma presence and neighbour availability, and these must
 * be in place before VAv1ReadIntraFrameModeInfo picks contexts from them. Palette tokens,
 * transform size, any intra block copy prediction and the residual then follow in that order,
 * since the symbols form one adaptive stream. The results are finally spread over per-4x4 maps,
 * where later blocks find them through their above and left neighbours.
 */
#include "File/Image/Av1/VAv1Block.h"

#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1IntraBc.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1OutOfRange.h"
#include "File/Image/Av1/VAv1Palette.h"
#include "File/Image/Av1/VAv1Residual.h"
#include "File/Image/Av1/VAv1TxSize.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Sets a row of a block's 32-bit map entries (n is a block width in 4x4 units: 1, 2, 4 ... 32),
// four at a time where the row is that wide: a scalar loop here stored up to 1024 entries one by
// one for every 128 x 128 block.
void Av1FillRow32(uint32_t* row, uint32_t value, int n) {
#if defined(__SSE2__)
    // Widths here are powers of two, so from 4 up the vector steps cover exactly n entries; widths
    // 1 and 2 fall through to the scalar loop. The stores are unaligned because a block can start
    // at any column.
    if (n >= 4) {
        const __m128i v = _mm_set1_epi32(int32_t(value));
        for (int x = 0; x < n; x += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), v);
        return;
    }
#endif
    for (int x = 0; x < n; ++x) row[x] = value;
}

// The maps later blocks read (inter flag, skip, size, segment, loop-filter deltas) over a block
// W units wide, every map's row written with fixed-size stores.
template <int W> void Av1StoreBlockMapsOf(VAv1DecoderState& s, int64_t at, int bh4) {
    uint32_t deltas = 0;
    // Packs four signed deltas into one word, the first in the low byte: {-1, 2, 0, 0} becomes
    // 0x000002FF. The cast to uint8_t stops a negative delta's sign bits from spilling over the
    // bytes above it.
    for (int i = 0; i < 4; ++i) deltas |= uint32_t(uint8_t(int8_t(s.DeltaLF[i]))) << (8 * i);
    // Read once: the stores into the maps could alias the state's fields.
    const uint8_t isInter = s.is_inter;
    const uint8_t skip = s.skip;
    const uint8_t miSize = uint8_t(s.MiSize);
    const uint8_t segmentId = uint8_t(s.segment_id);
    const int64_t stride = s.MiStride;
    uint8_t* isInters = s.IsInters + at;
    uint8_t* skips = s.Skips + at;
    uint8_t* miSizes = s.MiSizes + at;
    uint8_t* segmentIds = s.SegmentIds + at;
    uint32_t* deltaLfs = s.DeltaLFs + at;
    for (int y = 0; y < bh4; ++y) {
        const int64_t o = y * stride;
        std::memset(isInters + o, isInter, W);
        std::memset(skips + o, skip, W);
        std::memset(miSizes + o, miSize, W);
        std::memset(segmentIds + o, segmentId, W);
        Av1FillRow32(deltaLfs + o, deltas, W);
    }
}

// Turns the run-time width into a template argument so that each row's memset has a constant size.
// Anything not listed is written as 32 units, so bw4 has to come from the block size table.
void Av1StoreBlockMaps(VAv1DecoderState& s, int64_t at, int bw4, int bh4) {
    switch (bw4) {
    case 1: Av1StoreBlockMapsOf<1>(s, at, bh4); break;
    case 2: Av1StoreBlockMapsOf<2>(s, at, bh4); break;
    case 4: Av1StoreBlockMapsOf<4>(s, at, bh4); break;
    case 8: Av1StoreBlockMapsOf<8>(s, at, bh4); break;
    case 16: Av1StoreBlockMapsOf<16>(s, at, bh4); break;
    default: Av1StoreBlockMapsOf<32>(s, at, bh4); break;
    }
}

[[nodiscard]] int Av1Clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// Undoes a coding that gives small numbers to values near ref, alternating above and below it
// until one side runs out. With ref 3 and max 8, diff 0 to 7 gives 3, 4, 2, 5, 1, 6, 0, 7.
[[nodiscard]] int Av1NegDeinterleave(int diff, int ref, int max) {
    if (!ref) return diff;
    if (ref >= max - 1) return max - diff - 1;
    if (2 * ref < max) {
        if (diff <= 2 * ref) return (diff & 1) ? ref + ((diff + 1) >> 1) : ref - (diff >> 1);
        return diff;
    }
    // In the upper half the high side runs out first, and the rest count downwards: with ref 5 and
    // max 8, diff 0 to 4 gives 5, 6, 4, 7, 3, then 5 to 7 gives 2, 1, 0.
    if (diff <= 2 * (max - ref - 1)) return (diff & 1) ? ref + ((diff + 1) >> 1) : ref - (diff >> 1);
    return max - (diff + 1);
}

// A delta magnitude: 0..2 directly, 3 escapes to a length-prefixed literal.
[[nodiscard]] int Av1ReadDeltaAbs(VAv1SymbolDecoder& d, uint16_t* cdf) {
    int abs = VAv1ReadSymbolOf<4>(d, cdf);
    if (abs == 3) {
        // The length is 1 to 8 bits, and the offset makes the ranges join without gaps: 1 bit
        // covers 3 to 4, 2 bits cover 5 to 8, and 8 bits reach 512.
        const int remBits = int(VAv1ReadLiteral(d, 3)) + 1;
        abs = int(VAv1ReadLiteral(d, remBits)) + (1 << remBits) + 1;
    }
    return abs;
}

[[nodiscard]] bool Av1SegFeatureActive(const VAv1DecoderState& s, int feature) {
    return s.segmentation_enabled && s.FeatureEnabled[s.segment_id][feature];
}

void Av1IntraSegmentId(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    if (s.segmentation_enabled) {
        VAv1ReadSegmentId(s, d);
    } else {
        s.segment_id = 0;
    }
    // Follows the segment just chosen, so it must be refreshed for each block before the chroma
    // mode is read, which tests Lossless.
    s.Lossless = s.LosslessArray[s.segment_id];
}

void Av1ReadCdef(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    if (s.skip || s.CodedLossless || !s.seq.enable_cdef || s.allow_intrabc) return;
    const int64_t stride = s.MiStride;
    const int r = s.MiRow & ~15;
    const int c = s.MiCol & ~15;
    // The index is shared by a 64x64 area (16 units each way) and kept at its top-left entry, so
    // row 21 looks at row 16. The value 0xFF means not read yet; only the first block to get this
    // far in the area reads a literal.
    if (s.CdefIdx[r * stride + c] != 0xFF) return;
    const uint8_t idx = uint8_t(VAv1ReadLiteral(d, s.cdef_bits));
    const int w4 = vav1::Num_4x4_Blocks_Wide[s.MiSize];
    const int h4 = vav1::Num_4x4_Blocks_High[s.MiSize];
    // Blocks up to 64 samples wide and high set one entry. A 128x128 block spans 32 units each way
    // and sets four, so none of its areas is read again.
    for (int i = r; i < r + h4; i += 16)
        for (int j = c; j < c + w4; j += 16) s.CdefIdx[i * stride + j] = idx;
}

// Deltas are coded only while ReadDeltas is set, and a skipped block that fills the whole
// superblock carries none. Both delta readers share this test, so ReadDeltas must not be cleared
// between them.
[[nodiscard]] bool Av1ReadsDeltas(const VAv1DecoderState& s) {
    const int sbSize = s.seq.use_128x128_superblock ? kAv1Block128x128 : kAv1Block64x64;
    return !(s.MiSize == sbSize && s.skip) && s.ReadDeltas;
}

void Av1ReadDeltaQIndex(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    if (!Av1ReadsDeltas(s)) return;
    const int abs = Av1ReadDeltaAbs(d, s.TileCdfs->DeltaQCdf);
    if (abs) {
        const int reduced = VAv1ReadLiteral(d, 1) ? -abs : abs;
        // The shift is done in 64 bits and the sum clamped, so the index never drops to 0. From
        // 250, a delta of 3 with delta_q_res 2 gives 262, stored as 255.
        s.CurrentQIndex =
            Av1Clip3(1, 255, int(int64_t(s.CurrentQIndex) + (int64_t(reduced) << s.delta_q_res)));
    }
}

[[nodiscard]] bool Av1IsDirectional(int mode) { return mode >= kAv1VPred && mode <= kAv1D67Pred; }

void Av1ReadCflAlphas(VAv1DecoderState& s, VAv1HotSymbolDecoder& d) {
    VAv1CdfContext& c = *s.TileCdfs;
    const int signs = VAv1ReadSymbolOf<8>(d, c.CflSignCdf);
    // The joint symbol leaves out the case where both signs are zero, hence the +1 before
    // splitting it in base 3: 0 is no alpha, 1 negative, 2 positive. Symbol 4 gives signU 1 and
    // signV 2, so U is negative and V positive.
    const int signU = (signs + 1) / 3;
    const int signV = (signs + 1) % 3;
    s.CflAlphaU = 0;
    s.CflAlphaV = 0;
    if (signU) {
        // The context joins this plane's sign with the other's and runs from 0 to 5; the magnitude
        // is 1 to 16. V below uses the same table with the roles swapped.
        const int a = 1 + VAv1ReadSymbolOf<16>(d, c.CflAlphaCdf[(signU - 1) * 3 + signV]);
        s.CflAlphaU = signU == 1 ? -a : a;
    }
    if (signV) {
        const int a = 1 + VAv1ReadSymbolOf<16>(d, c.CflAlphaCdf[(signV - 1) * 3 + signU]);
        s.CflAlphaV = signV == 1 ? -a : a;
    }
}

}  // namespace

void VAv1ReadSegmentId(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    const int64_t stride = s.MiStride;
    const int64_t at = s.MiRow * stride + s.MiCol;
    // A missing neighbour is -1, which no stored id can equal because the map holds unsigned
    // bytes.
    const int prevUL = (s.AvailU && s.AvailL) ? s.SegmentIds[at - stride - 1] : -1;
    const int prevU = s.AvailU ? s.SegmentIds[at - stride] : -1;
    const int prevL = s.AvailL ? s.SegmentIds[at - 1] : -1;
    int pred;
    if (prevU == -1) {
        pred = prevL == -1 ? 0 : prevL;
    } else if (prevL == -1) {
        pred = prevU;
    } else {
        // With both neighbours present, the one above wins if it matches the corner: corner 2,
        // above 2, left 5 predicts 2, while corner 1 predicts 5.
        pred = prevUL == prevU ? prevU : prevL;
    }
    // Reached with skip set only when the id is read after the skip flag, because the caller
    // clears skip before an early read.
    if (s.skip) {
        s.segment_id = pred;
        return;
    }
    int ctx;
    // The context measures agreement among the three neighbours: 2 when all are equal, 1 when just
    // two are, and 0 otherwise or when one is missing.
    if (prevUL < 0) {
        ctx = 0;
    } else if (prevUL == prevU && prevUL == prevL) {
        ctx = 2;
    } else if (prevUL == prevU || prevUL == prevL || prevU == prevL) {
        ctx = 1;
    } else {
        ctx = 0;
    }
    const int coded = VAv1ReadSymbolOf<8>(d, s.TileCdfs->SegmentIdCdf[ctx]);
    const int segmentId = Av1NegDeinterleave(coded, pred, s.LastActiveSegId + 1);
    // The symbol has eight values even when fewer segments are active. With LastActiveSegId 2 and
    // prediction 0, a coded 5 stays 5, is noted as out of range and becomes 2.
    if (segmentId < 0 || segmentId > s.LastActiveSegId) VAv1NoteOutOfRange();
    s.segment_id = Av1Clip3(0, s.LastActiveSegId, segmentId);
}

void VAv1ReadDeltaLf(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    if (!Av1ReadsDeltas(s) || !s.delta_lf_present) return;
    int count = 1;
    // Separate deltas number four with chroma and two without; otherwise only DeltaLF[0] changes.
    if (s.delta_lf_multi) count = s.seq.NumPlanes > 1 ? 4 : 2;
    for (int i = 0; i < count; ++i) {
        uint16_t* cdf = s.delta_lf_multi ? s.TileCdfs->DeltaLFMultiCdf[i] : s.TileCdfs->DeltaLFCdf;
        const int abs = Av1ReadDeltaAbs(d, cdf);
        if (abs) {
            const int reduced = VAv1ReadLiteral(d, 1) ? -abs : abs;
            // The clamp also keeps each delta within the signed byte that Av1StoreBlockMapsOf
            // packs it into.
            s.DeltaLF[i] =
                Av1Clip3(-63, 63, int(int64_t(s.DeltaLF[i]) + (int64_t(reduced) << s.delta_lf_res)));
        }
    }
}

void VAv1ReadIntraFrameModeInfo(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    VAv1CdfContext& c = *s.TileCdfs;
    const int64_t stride = s.MiStride;
    const int64_t at = s.MiRow * stride + s.MiCol;
    // Cleared first because VAv1ReadSegmentId tests it, and the previous block's value would
    // otherwise suppress the read.
    s.skip = 0;
    if (s.SegIdPreSkip) Av1IntraSegmentId(s, d);
    if (s.SegIdPreSkip && Av1SegFeatureActive(s, kAv1SegLvlSkip)) {
        s.skip = 1;
    } else {
        // The context counts skipped neighbours, 0 to 2; a missing one counts as not skipped.
        int ctx = 0;
        if (s.AvailU) ctx += s.Skips[at - stride];
        if (s.AvailL) ctx += s.Skips[at - 1];
        s.skip = uint8_t(VAv1ReadSymbolOf<2>(d, c.SkipCdf[ctx]));
    }
    if (!s.SegIdPreSkip) Av1IntraSegmentId(s, d);
    Av1ReadCdef(s, d);
    Av1ReadDeltaQIndex(s, d);
    VAv1ReadDeltaLf(s, d);
    // Cleared after both delta readers have run, even if this block coded no deltas, so following
    // blocks read none until it is set again.
    s.ReadDeltas = 0;
    // These fields still hold the previous block's values, and several are assigned below only on
    // some paths, so the defaults must come before the early return for intra block copy.
    s.use_intrabc = 0;
    s.is_inter = 0;
    s.PaletteSizeY = 0;
    s.PaletteSizeUV = 0;
    s.use_filter_intra = 0;
    s.filter_intra_mode = 0;
    s.AngleDeltaY = 0;
    s.AngleDeltaUV = 0;
    s.CflAlphaU = 0;
    s.CflAlphaV = 0;
    s.UVMode = kAv1DcPred;
    if (s.allow_intrabc) s.use_intrabc = uint8_t(VAv1ReadSymbolOf<2>(d, c.IntrabcCdf));
    if (s.use_intrabc) {
        s.is_inter = 1;
        // Recorded in YModes later, so neighbours of a block copy block take their mode context
        // from DC.
        s.YMode = kAv1DcPred;
        VAv1ReadIntraBcMode(s, d);
        return;
    }
    // The modes are read with the decoder's fields in locals: through the decoder they would be
    // stored and reloaded around every store to the block's fields, on the range's chain.
    VAv1HotSymbolDecoder h(d);
    const int aboveMode = vav1::Intra_Mode_Context[s.AvailU ? int(s.YModes[at - stride]) : int(kAv1DcPred)];
    const int leftMode = vav1::Intra_Mode_Context[s.AvailL ? int(s.YModes[at - 1]) : int(kAv1DcPred)];
    const int yMode = VAv1ReadSymbolOf<13>(h, c.IntraFrameYModeCdf[aboveMode][leftMode]);
    s.YMode = yMode;
    const bool angles = s.MiSize >= kAv1Block8x8;
    // The seven symbols map to steps of -3 to 3. Blocks with size codes below 8x8 read no angle
    // and keep 0.
    if (angles && Av1IsDirectional(yMode))
        s.AngleDeltaY = VAv1ReadSymbolOf<7>(h, c.AngleDeltaCdf[yMode - kAv1VPred]) - 3;
    const int bw = 4 * vav1::Num_4x4_Blocks_Wide[s.MiSize];
    const int bh = 4 * vav1::Num_4x4_Blocks_High[s.MiSize];
    if (s.HasChroma) {
        bool cflAllowed;
        // A lossless block may use chroma-from-luma only if its chroma part is 4x4, as for an 8x8
        // block with both directions subsampled. The choice also selects the alphabet: 14 symbols
        // with that mode, 13 without.
        if (s.Lossless) {
            cflAllowed =
                vav1::Subsampled_Size[s.MiSize][s.seq.subsampling_x][s.seq.subsampling_y] == kAv1Block4x4;
        } else {
            cflAllowed = bw <= 32 && bh <= 32;
        }
        const int uvMode = cflAllowed ? VAv1ReadSymbolOf<14>(h, c.UVModeCflAllowedCdf[yMode])
                                      : VAv1ReadSymbolOf<13>(h, c.UVModeCflNotAllowedCdf[yMode]);
        s.UVMode = uvMode;
        if (uvMode == kAv1UvCflPred) Av1ReadCflAlphas(s, h);
        if (angles && Av1IsDirectional(uvMode))
            s.AngleDeltaUV = VAv1ReadSymbolOf<7>(h, c.AngleDeltaCdf[uvMode - kAv1VPred]) - 3;
    }
    if (angles && bw <= 64 && bh <= 64 && s.allow_screen_content_tools) {
        // The palette reader works on d, while the live position is in h. Without the write-back
        // it would read from a stale position, and without the reload h would repeat symbols
        // already consumed.
        h.WriteBack();
        VAv1ReadPaletteModeInfo(s, d);
        h.Reload();
    }
    // Must follow the palette read, since a luma palette rules out filter intra and then no flag
    // is coded.
    if (s.seq.enable_filter_intra && yMode == kAv1DcPred && s.PaletteSizeY == 0 && bw <= 32 && bh <= 32) {
        s.use_filter_intra = uint8_t(VAv1ReadSymbolOf<2>(h, c.FilterIntraCdf[s.MiSize]));
        if (s.use_filter_intra) s.filter_intra_mode = VAv1ReadSymbolOf<5>(h, c.FilterIntraModeCdf);
    }
    h.WriteBack();
}

void VAv1ResetBlockContext(VAv1DecoderState& s, int bw4, int bh4) {
    const int planes = s.HasChroma ? s.seq.NumPlanes : 1;
    for (int plane = 0; plane < planes; ++plane) {
        const int ssx = plane ? s.seq.subsampling_x : 0;
        const int ssy = plane ? s.seq.subsampling_y : 0;
        const int x0 = s.MiCol >> ssx;
        // Shifting both ends keeps the chroma half of a narrow block: at column 5 and width 1 with
        // subsampling, the span is 2 to 3, one unit.
        const int x1 = (s.MiCol + bw4) >> ssx;
        const int y0 = s.MiRow >> ssy;
        const int y1 = (s.MiRow + bh4) >> ssy;
        if (x1 > x0) {
            VAv1FillUnits(s.AboveLevelContext[plane] + x0, 0, 0, x1 - x0, 1);
            VAv1FillUnits(s.AboveDcContext[plane] + x0, 0, 0, x1 - x0, 1);
        }
        if (y1 > y0) {
            VAv1FillUnits(s.LeftLevelContext[plane] + y0, 0, 0, y1 - y0, 1);
            VAv1FillUnits(s.LeftDcContext[plane] + y0, 0, 0, y1 - y0, 1);
        }
    }
}

void VAv1DecodeBlock(VAv1DecoderState& s, VAv1SymbolDecoder& d, int miRow, int miCol, int subSize) {
    if (subSize < 0 || subSize >= kAv1BlockSizes) return;
    s.MiRow = miRow;
    s.MiCol = miCol;
    s.MiSize = subSize;
    const int bw4 = vav1::Num_4x4_Blocks_Wide[subSize];
    const int bh4 = vav1::Num_4x4_Blocks_High[subSize];
    const int ssx = s.seq.subsampling_x;
    const int ssy = s.seq.subsampling_y;
    // With subsampling, two 4-sample blocks share one chroma block, which the one at the odd row
    // or column carries; the even one has none.
    if (bh4 == 1 && ssy && (miRow & 1) == 0) {
        s.HasChroma = 0;
    } else if (bw4 == 1 && ssx && (miCol & 1) == 0) {
        s.HasChroma = 0;
    } else {
        s.HasChroma = s.seq.NumPlanes > 1;
    }
    // A size with no chroma residual size under this subsampling never occurs in a valid stream;
    // such a block is decoded without chroma rather than indexing past the size tables.
    if (s.HasChroma && vav1::Subsampled_Size[subSize][ssx][ssy] >= kAv1BlockInvalid) s.HasChroma = 0;
    s.AvailU = VAv1IsInsideTile(s, miRow - 1, miCol);
    s.AvailL = VAv1IsInsideTile(s, miRow, miCol - 1);
    s.AvailUChroma = s.AvailU;
    s.AvailLChroma = s.AvailL;
    if (s.HasChroma) {
        // The shared chroma block starts one unit earlier than this block, so its neighbour is two
        // units away: at row 5 it covers rows 4 and 5, and row 3 lies above.
        if (ssy && bh4 == 1) s.AvailUChroma = VAv1IsInsideTile(s, miRow - 2, miCol);
        if (ssx && bw4 == 1) s.AvailLChroma = VAv1IsInsideTile(s, miRow, miCol - 2);
    } else {
        s.AvailUChroma = 0;
        s.AvailLChroma = 0;
    }
    VAv1ReadIntraFrameModeInfo(s, d);
    VAv1ReadPaletteTokens(s, d);
    VAv1ReadBlockTxSize(s, d);
    // A skipped block has no coefficients, so later blocks must see zero contexts here instead of
    // those left by an earlier block.
    if (s.skip) VAv1ResetBlockContext(s, bw4, bh4);
    const int64_t stride = s.MiStride;
    const int64_t at = miRow * stride + miCol;
    VAv1FillUnits(s.YModes + at, stride, uint8_t(s.YMode), bw4, bh4);
    if (s.HasChroma && !s.use_intrabc) VAv1FillUnits(s.UVModes + at, stride, uint8_t(s.UVMode), bw4, bh4);
    if (s.use_intrabc) {
        // Mv[0] takes the low half and Mv[1] the high: {-8, 16} packs to 0x0010FFF8. The 16-bit
        // casts keep a negative component out of the other half.
        const uint32_t mv = uint32_t(uint16_t(s.Mv[0])) | uint32_t(uint16_t(s.Mv[1])) << 16;
        for (int y = 0; y < bh4; ++y) Av1FillRow32(s.Mvs + at + y * stride, mv, bw4);
        VAv1PredictIntraBcBlock(s);
    }
    VAv1Residual(s, d);
    Av1StoreBlockMaps(s, at, bw4, bh4);
    if (s.allow_screen_content_tools) {
        // Colours past a palette's size are never read: the cache takes only the first size entries.
        for (int y = 0; y < bh4; ++y) {
            const int64_t row = (miRow + y) * stride + miCol;
            // Blocks without a palette store size 0 here, which replaces older sizes so that their
            // colours are not taken up by neighbours.
            std::memset(s.PaletteSizes[0] + row, s.PaletteSizeY, size_t(bw4));
            std::memset(s.PaletteSizes[1] + row, s.PaletteSizeUV, size_t(bw4));
            for (int x = 0; x < bw4; ++x) {
                std::memcpy(s.PaletteColors[0] + (row + x) * 16, s.palette_colors_y, 16);
                std::memcpy(s.PaletteColors[1] + (row + x) * 16, s.palette_colors_u, 16);
            }
        }
    }
}
