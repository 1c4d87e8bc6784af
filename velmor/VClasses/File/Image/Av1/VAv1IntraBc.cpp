/*
 * Decodes the vector of an intra block copy block and then carries out the copy.
 * VAv1ReadIntraBcMode gathers the vectors of units above and to the left in a local VAv1MvStack,
 * picks a predictor, adds the coded difference and stores the sum in s.Mv. VAv1PredictIntraBcBlock
 * reads s.Mv for each plane, so it has to run after the mode was read. Vectors are row first in
 * 1/8 luma samples and stay multiples of 8, so luma is copied unfiltered while subsampled chroma
 * can land on a half sample. Source and destination are both s.CurrFrame, which ties prediction to
 * decode order.
 */
#include "File/Image/Av1/VAv1IntraBc.h"

#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1OutOfRange.h"

#include <atomic>
#include <utility>

namespace {

constexpr int kAv1RefCatLevel = 640;
constexpr int kAv1MvBorder = 128;  // 16 samples in 1/8 units
constexpr int kAv1IntraBcDelayPixels = 256;
constexpr int kAv1MvIntraBcContext = 1;
constexpr int kAv1BlockCopyMaxSide = 128;

// Both tallies are shared by all decoder states in the process; relaxed order is enough because no
// other data is published through them.
std::atomic<uint64_t> gAv1IntraBcBlocks{0};
std::atomic<uint64_t> gAv1IntraBcHalfSampleChroma{0};

[[nodiscard]] int Av1IntraBcClip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// force_integer_mv's rounding: the magnitude to the nearest whole sample, halves down.
[[nodiscard]] int16_t Av1IntegerMv(int v) {
    // Working on the magnitude rounds both signs alike: 12 (1.5 samples) gives 15 >> 3 = 1 and so
    // 8, 13 gives 16, and -12 gives -8.
    const int whole = ((v < 0 ? -v : v) + 3) >> 3;
    return int16_t(v > 0 ? whole << 3 : -(whole << 3));
}

// Whether the block's vector keeps to the conformance rule for copies: whole samples, a source
// inside the tile, and far enough behind the decode front (INTRABC_DELAY_SB64 = 4 64-sample
// columns, with the wavefront slope across superblock rows). A vector outside it is decoded all
// the same (the source is clamped to the decoded area) but noted as out of range, since other
// decoders read such sources differently.
[[nodiscard]] bool Av1IntraBcVectorValid(const VAv1DecoderState& s) {
    constexpr int kDelaySb64 = 4;
    if (s.Mv[0] >= (1 << 14) || s.Mv[0] <= -(1 << 14) || s.Mv[1] >= (1 << 14) || s.Mv[1] <= -(1 << 14))
        return false;
    if ((s.Mv[0] & 7) || (s.Mv[1] & 7)) return false;
    const int bw = 4 * vav1::Num_4x4_Blocks_Wide[s.MiSize];
    const int bh = 4 * vav1::Num_4x4_Blocks_High[s.MiSize];
    int srcTop = s.MiRow * 4 + (s.Mv[0] >> 3);
    int srcLeft = s.MiCol * 4 + (s.Mv[1] >> 3);
    const int srcBottom = srcTop + bh;
    const int srcRight = srcLeft + bw;
    if (s.HasChroma) {
        // Chroma of a block 4 samples wide or high also covers the luma unit before it, so the
        // source has to be inside the tile from 4 samples earlier. The right and bottom edges were
        // taken before this and do not move.
        if (bw < 8 && s.seq.subsampling_x) srcLeft -= 4;
        if (bh < 8 && s.seq.subsampling_y) srcTop -= 4;
    }
    if (srcTop < s.MiRowStart * 4 || srcLeft < s.MiColStart * 4 || srcBottom > s.MiRowEnd * 4 ||
        srcRight > s.MiColEnd * 4)
        return false;
    const int sbH = s.seq.use_128x128_superblock ? 128 : 64;
    const int activeSbRow = (s.MiRow * 4) / sbH;
    const int activeSb64Col = (s.MiCol * 4) >> 6;
    const int srcSbRow = (srcBottom - 1) / sbH;
    const int srcSb64Col = (srcRight - 1) >> 6;
    // The tile width in 64-sample columns, rounded up: 100 units of 4 samples give (99 >> 4) + 1 =
    // 7.
    const int sb64PerRow = ((s.MiColEnd - s.MiColStart - 1) >> 4) + 1;
    // Counts 64-sample columns in raster order across superblock rows; the source's last column
    // has to be more than 4 before the active one.
    if (srcSbRow * sb64PerRow + srcSb64Col >= activeSbRow * sb64PerRow + activeSb64Col - kDelaySb64)
        return false;
    // Each superblock row further up lets the source reach 5 columns further right, or 6 with
    // 128-sample superblocks. With 64-sample ones and active column 10, a source in the same row
    // must end by column 5, and one row up by column 10.
    const int wfOffset = (1 + kDelaySb64 + s.seq.use_128x128_superblock) * (activeSbRow - srcSbRow);
    return srcSbRow <= activeSbRow && srcSb64Col < activeSb64Col - kDelaySb64 + wfOffset;
}

// A bubble sort by falling weight over [start, end), where each pass shrinks the range to the last
// swap. The strict comparison leaves equal weights in the order they were found, which matters
// because the first two entries decide the predictor.
void Av1SortStack(VAv1MvStack& st, int start, int end) {
    while (end > start) {
        int newEnd = start;
        for (int idx = start + 1; idx < end; ++idx) {
            if (st.weight[idx - 1] < st.weight[idx]) {
                std::swap(st.weight[idx - 1], st.weight[idx]);
                std::swap(st.mv[idx - 1][0], st.mv[idx][0]);
                std::swap(st.mv[idx - 1][1], st.mv[idx][1]);
                newEnd = idx;
            }
        }
        end = newEnd;
    }
}

}  // namespace

void VAv1AddMvCandidate(VAv1MvStack& st, const VAv1DecoderState& s, int row, int col, int weight) {
    const int64_t at = int64_t(row) * s.MiStride + col;
    if (!s.IsInters[at]) return;
    const uint32_t word = s.Mvs[at];
    // The stored word holds the row in its low 16 bits and the column in its high 16 bits, both
    // signed. Rounding comes before the comparison so that vectors equal after rounding share one
    // entry.
    const int16_t mvRow = Av1IntegerMv(int16_t(uint16_t(word & 0xFFFF)));
    const int16_t mvCol = Av1IntegerMv(int16_t(uint16_t(word >> 16)));
    for (int i = 0; i < st.NumMvFound; ++i) {
        if (st.mv[i][0] == mvRow && st.mv[i][1] == mvCol) {
            st.weight[i] += weight;
            return;
        }
    }
    // The check comes after the search for an equal entry, so a full stack still gains weight on
    // known vectors and drops only new ones.
    if (st.NumMvFound >= kAv1MaxRefMvStack) return;
    st.mv[st.NumMvFound][0] = mvRow;
    st.mv[st.NumMvFound][1] = mvCol;
    st.weight[st.NumMvFound] = weight;
    ++st.NumMvFound;
}

namespace {

// scan_row (alongRow) or scan_col: candidates along the row delta units above the block, or the
// column delta units left of it.
void Av1ScanLine(VAv1MvStack& st, const VAv1DecoderState& s, int delta, bool alongRow) {
    const int bw4 = vav1::Num_4x4_Blocks_Wide[s.MiSize];
    const int bh4 = vav1::Num_4x4_Blocks_High[s.MiSize];
    const int size4 = alongRow ? bw4 : bh4;
    const int left = alongRow ? s.MiCols - s.MiCol : s.MiRows - s.MiRow;
    int end4 = size4 < left ? size4 : left;
    // At most 16 units (64 samples) of the line are scanned, however long the block's side is.
    if (end4 > 16) end4 = 16;
    int across = delta;  // the offset away from the block
    int along = 0;       // the start along the line
    const bool far = delta < -1;
    // Far lines are shifted so that both coordinates of the first unit are odd: with delta -3,
    // MiRow 4 looks at row 1 and MiRow 5 at row 3, while an even MiCol starts one column further
    // on.
    if (far) {
        across += alongRow ? (s.MiRow & 1) : (s.MiCol & 1);
        along = 1 - (alongRow ? (s.MiCol & 1) : (s.MiRow & 1));
    }
    for (int i = 0; i < end4;) {
        const int row = alongRow ? s.MiRow + across : s.MiRow + along + i;
        const int col = alongRow ? s.MiCol + along + i : s.MiCol + across;
        if (!VAv1IsInsideTile(s, row, col)) break;
        const int candSize = s.MiSizes[int64_t(row) * s.MiStride + col];
        const int cand4 =
            alongRow ? vav1::Num_4x4_Blocks_Wide[candSize] : vav1::Num_4x4_Blocks_High[candSize];
        // The step is the neighbour's extent, capped at the block's, so a neighbour is normally
        // counted once with a weight of twice the units it covers. A block 4 units wide below two
        // neighbours of 2 units gets two candidates of weight 4, or one entry of 8 if their
        // vectors match.
        int len = size4 < cand4 ? size4 : cand4;
        if (far && len < 2) len = 2;
        // Sides of 16 units or more step by at least 4, which limits the line to four candidates.
        if (size4 >= 16 && len < 4) len = 4;
        VAv1AddMvCandidate(st, s, row, col, len * 2);
        i += len;
    }
}

}  // namespace

void VAv1ScanRow(VAv1MvStack& st, const VAv1DecoderState& s, int deltaRow) {
    Av1ScanLine(st, s, deltaRow, true);
}

void VAv1ScanCol(VAv1MvStack& st, const VAv1DecoderState& s, int deltaCol) {
    Av1ScanLine(st, s, deltaCol, false);
}

// Reads sign, class and magnitude bits in bitstream order, adapting each CDF right after its
// symbol unless adaptation is off. The result is a nonzero multiple of 8; a zero component is
// expressed by the joint symbol instead, and this is then not called.
int VAv1ReadMvComponent(VAv1DecoderState& s, VAv1SymbolDecoder& d, int ctx, int comp) {
    VAv1CdfContext& c = *s.TileCdfs;
    const bool adapt = !d.noAdaptation;
    auto read = [&](uint16_t* cdf, int n) {
        const int symbol = VAv1DecodeSymbol(d, cdf, n);
        if (adapt) VAv1AdaptCdf(cdf, symbol, n);
        return symbol;
    };
    const int sign = read(c.MvSignCdf[ctx][comp], 2);
    const int mvClass = read(c.MvClassCdf[ctx][comp], 11);
    // Intra frames always have force_integer_mv: the fraction is 3 and the high-precision bit 1.
    int mag;
    if (mvClass == 0) {
        // Class 0 has a single bit: 0 gives 7 + 1 = 8 (one sample) and 1 gives 16 (two samples).
        mag = ((read(c.MvClass0BitCdf[ctx][comp], 2) << 3) | (3 << 1) | 1) + 1;
    } else {
        int bits = 0;
        // Class n carries n bits, lowest first. Class 1 starts at 16 and yields 24 or 32; class 10
        // reaches 8192 + 8192 = 16384.
        for (int i = 0; i < mvClass; ++i) bits |= read(c.MvBitCdf[ctx][comp][i], 2) << i;
        mag = (2 << (mvClass + 2)) + ((bits << 3) | (3 << 1) | 1) + 1;
    }
    return sign ? -mag : mag;
}

void VAv1ReadIntraBcMode(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    const int bw4 = vav1::Num_4x4_Blocks_Wide[s.MiSize];
    const int bh4 = vav1::Num_4x4_Blocks_High[s.MiSize];
    VAv1MvStack st;
    VAv1ScanRow(st, s, -1);
    VAv1ScanCol(st, s, -1);
    if ((bw4 > bh4 ? bw4 : bh4) <= 16 && VAv1IsInsideTile(s, s.MiRow - 1, s.MiCol + bw4))
        VAv1AddMvCandidate(st, s, s.MiRow - 1, s.MiCol + bw4, 4);
    // Entries found so far are the nearest group. Later scans may add weight to them, but new
    // vectors are appended behind this index.
    const int numNearest = st.NumMvFound;
    for (int i = 0; i < numNearest; ++i) st.weight[i] += kAv1RefCatLevel;
    if (VAv1IsInsideTile(s, s.MiRow - 1, s.MiCol - 1)) VAv1AddMvCandidate(st, s, s.MiRow - 1, s.MiCol - 1, 4);
    VAv1ScanRow(st, s, -3);
    VAv1ScanCol(st, s, -3);
    if (bh4 > 1) VAv1ScanRow(st, s, -5);
    if (bw4 > 1) VAv1ScanCol(st, s, -5);
    // The groups are sorted separately, so a vector found only further away cannot move ahead of a
    // nearest one.
    Av1SortStack(st, 0, numNearest);
    Av1SortStack(st, numNearest, st.NumMvFound);
    // Only entries below NumMvFound hold values, so zero vectors fill the stack up to the two that
    // the predictor choice reads.
    while (st.NumMvFound < 2) {
        st.mv[st.NumMvFound][0] = st.mv[st.NumMvFound][1] = 0;
        st.weight[st.NumMvFound++] = 0;
    }
    for (int i = 0; i < st.NumMvFound; ++i) {
        // One unit is 32 eighths, so the limits let the block lie just outside the frame plus 16
        // samples. They are multiples of 8 and keep vectors whole.
        st.mv[i][0] = int16_t(Av1IntraBcClip3(-(s.MiRow + bh4) * 32 - kAv1MvBorder,
                                              (s.MiRows - s.MiRow) * 32 + kAv1MvBorder, st.mv[i][0]));
        st.mv[i][1] = int16_t(Av1IntraBcClip3(-(s.MiCol + bw4) * 32 - kAv1MvBorder,
                                              (s.MiCols - s.MiCol) * 32 + kAv1MvBorder, st.mv[i][1]));
    }
    int pred[2] = {st.mv[0][0], st.mv[0][1]};
    // A zero vector would point at the block itself, so the second entry is tried, and then a
    // default.
    if (pred[0] == 0 && pred[1] == 0) {
        pred[0] = st.mv[1][0];
        pred[1] = st.mv[1][1];
    }
    if (pred[0] == 0 && pred[1] == 0) {
        const int sbSize4 = s.seq.use_128x128_superblock ? 32 : 16;
        // Without a full superblock row above in the tile, the default points left: 64-sample
        // superblocks give -(64 + 256) * 8 = -2560, or 320 samples. Otherwise it points one
        // superblock up, -512.
        if (s.MiRow - sbSize4 < s.MiRowStart) {
            pred[1] = -(sbSize4 * 4 + kAv1IntraBcDelayPixels) * 8;
        } else {
            pred[0] = -(sbSize4 * 4 * 8);
        }
    }
    VAv1CdfContext& c = *s.TileCdfs;
    const int joint = VAv1ReadSymbolOf<4>(d, c.MvJointCdf[kAv1MvIntraBcContext]);
    int diff[2] = {0, 0};
    // Joint 1 codes only the column difference, 2 only the row, 3 both with the row first, and 0
    // neither.
    if (joint == 2 || joint == 3) diff[0] = VAv1ReadMvComponent(s, d, kAv1MvIntraBcContext, 0);
    if (joint == 1 || joint == 3) diff[1] = VAv1ReadMvComponent(s, d, kAv1MvIntraBcContext, 1);
    s.Mv[0] = int16_t(pred[0] + diff[0]);
    s.Mv[1] = int16_t(pred[1] + diff[1]);
    if (!Av1IntraBcVectorValid(s)) VAv1NoteOutOfRange();
}

void VAv1BlockCopyPredict(VAv1DecoderState& s, int plane, int x, int y, int w, int h) {
    const int ssx = plane ? s.seq.subsampling_x : 0;
    const int ssy = plane ? s.seq.subsampling_y : 0;
    const int lastX = ((s.MiCols * 4 + ssx) >> ssx) - 1;
    const int lastY = ((s.MiRows * 4 + ssy) >> ssy) - 1;
    // Doubling turns eighths into sixteenths, and the shift scales to the plane. A vector of -24
    // (-3 luma samples) in halved chroma gives -24 sixteenths: >> 4 is -2 and & 15 is 8, that is
    // -2 + 0.5 samples.
    const int posX = (2 * s.Mv[1]) >> ssx;  // sixteenths of a sample
    const int posY = (2 * s.Mv[0]) >> ssy;
    const int x0 = x + (posX >> 4);
    const int y0 = y + (posY >> 4);
    const int fx = (posX & 15) * 8;  // the bilinear taps are 128 - f and f
    const int fy = (posY & 15) * 8;
    // The two shifts add up to 14, cancelling the two 7-bit filter gains. At zero fraction a
    // sample a becomes 16a and then a again, or 4a and then a at 12 bits.
    const int round0 = s.seq.BitDepth == 12 ? 5 : 3;
    const int round1 = s.seq.BitDepth == 12 ? 9 : 11;
    const int maxSample = (1 << s.seq.BitDepth) - 1;
    const int64_t stride = s.PlaneStride[plane];
    const uint16_t* ref = s.CurrFrame[plane];
    if (w > kAv1BlockCopyMaxSide || h > kAv1BlockCopyMaxSide) return;
    // The whole block is filtered before any sample is written, so that a vector into the block
    // itself (not allowed, but not refused either) reads only samples decoded before it.
    int32_t* rowsH = s.BlockCopyRows;
    // One row more than the block is filtered, because output row r blends rows r and r + 1. The
    // scratch rows therefore need (h + 1) * w entries and belong to the state, so calls on one
    // state must not overlap.
    for (int r = 0; r <= h; ++r) {
        const int64_t rowAt = int64_t(Av1IntraBcClip3(0, lastY, y0 + r)) * stride;
        for (int c = 0; c < w; ++c) {
            const int a = ref[rowAt + Av1IntraBcClip3(0, lastX, x0 + c)];
            const int b = ref[rowAt + Av1IntraBcClip3(0, lastX, x0 + c + 1)];
            rowsH[size_t(r) * size_t(w) + size_t(c)] =
                (a * (128 - fx) + b * fx + (1 << (round0 - 1))) >> round0;
        }
    }
    // Only source positions are clamped; the whole w x h area is written, so the plane needs room
    // for blocks that cross the frame's edge.
    uint16_t* out = s.CurrFrame[plane] + int64_t(y) * stride + x;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int32_t sum = rowsH[size_t(r) * size_t(w) + size_t(c)] * (128 - fy) +
                                rowsH[size_t(r + 1) * size_t(w) + size_t(c)] * fy;
            out[int64_t(r) * stride + c] =
                uint16_t(Av1IntraBcClip3(0, maxSample, (sum + (1 << (round1 - 1))) >> round1));
        }
    }
}

void VAv1PredictIntraBcBlock(VAv1DecoderState& s) {
    gAv1IntraBcBlocks.fetch_add(1, std::memory_order_relaxed);
    const int planes = s.HasChroma ? s.seq.NumPlanes : 1;
    for (int plane = 0; plane < planes; ++plane) {
        const int ssx = plane ? s.seq.subsampling_x : 0;
        const int ssy = plane ? s.seq.subsampling_y : 0;
        const int planeSz = vav1::Subsampled_Size[s.MiSize][ssx][ssy];
        // Tested on plane 1 only, so a block counts once although both chroma planes use the same
        // position.
        if (plane == 1 && (((2 * s.Mv[1]) >> ssx) & 15 || ((2 * s.Mv[0]) >> ssy) & 15))
            gAv1IntraBcHalfSampleChroma.fetch_add(1, std::memory_order_relaxed);
        // Shifting before multiplying aligns chroma to its 4-sample grid: at MiCol 5 with halved
        // width it starts at sample 8, the place unit 4 maps to as well.
        VAv1BlockCopyPredict(s, plane, (s.MiCol >> ssx) * 4, (s.MiRow >> ssy) * 4,
                             4 * vav1::Num_4x4_Blocks_Wide[planeSz], 4 * vav1::Num_4x4_Blocks_High[planeSz]);
    }
}

uint64_t VAv1IntraBcBlocksForTesting() { return gAv1IntraBcBlocks.load(std::memory_order_relaxed); }

uint64_t VAv1IntraBcHalfSampleChromaForTesting() {
    return gAv1IntraBcHalfSampleChroma.load(std::memory_order_relaxed);
}
