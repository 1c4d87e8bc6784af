#include "File/Image/Av1/VAv1LoopFilter.h"

#include "Base/Platform/VCpu.h"
#include "File/Image/Av1/VAv1LookupTables.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kAv1MaxLoopFilter = 63;
constexpr int kAv1SegLvlAltLfYV = 1;

[[nodiscard]] int Av1LfClip(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// The level of a block with these stored loop-filter deltas and segment for the plane and pass;
// every block is intra.
[[nodiscard]] int Av1LevelOf(const VAv1DecoderState& s, uint32_t deltas, int segment, int plane, int pass) {
    const int i = plane == 0 ? pass : plane + 1;
    const int deltaLF = int(int8_t(uint8_t(deltas >> (8 * (s.delta_lf_multi ? i : 0)))));
    int lvl = Av1LfClip(0, kAv1MaxLoopFilter, deltaLF + s.loop_filter_level[i]);
    const int feature = kAv1SegLvlAltLfYV + i;
    if (s.segmentation_enabled && s.FeatureEnabled[segment][feature])
        lvl = Av1LfClip(0, kAv1MaxLoopFilter, lvl + s.FeatureData[segment][feature]);
    if (s.loop_filter_delta_enabled) {
        const int nShift = lvl >> 5;
        lvl = Av1LfClip(0, kAv1MaxLoopFilter, lvl + (s.loop_filter_ref_deltas[0] * (1 << nShift)));
    }
    return lvl;
}

// The level of the block at (miRow, miCol).
[[nodiscard]] int Av1FilterLevel(const VAv1DecoderState& s, int miRow, int miCol, int plane, int pass) {
    const int64_t at = int64_t(miRow) * s.MiStride + miCol;
    return Av1LevelOf(s, s.DeltaLFs[at], s.SegmentIds[at], plane, pass);
}

// Narrow filter: at most two samples either side of the edge change.
void Av1NarrowFilter(uint16_t* q, int64_t step, int bitDepth, bool hev) {
    const int lo = -(1 << (bitDepth - 1));
    const int hi = (1 << (bitDepth - 1)) - 1;
    const int offset = 0x80 << (bitDepth - 8);
    const int ps1 = q[-2 * step] - offset;
    const int ps0 = q[-step] - offset;
    const int qs0 = q[0] - offset;
    const int qs1 = q[step] - offset;
    int filter = hev ? Av1LfClip(lo, hi, ps1 - qs1) : 0;
    filter = Av1LfClip(lo, hi, filter + 3 * (qs0 - ps0));
    const int filter1 = Av1LfClip(lo, hi, filter + 4) >> 3;
    const int filter2 = Av1LfClip(lo, hi, filter + 3) >> 3;
    q[0] = uint16_t(Av1LfClip(lo, hi, qs0 - filter1) + offset);
    q[-step] = uint16_t(Av1LfClip(lo, hi, ps0 + filter2) + offset);
    if (!hev) {
        const int f = (filter1 + 1) >> 1;
        q[step] = uint16_t(Av1LfClip(lo, hi, qs1 - f) + offset);
        q[-2 * step] = uint16_t(Av1LfClip(lo, hi, ps1 + f) + offset);
    }
}

// Wide low-pass filter over n samples either side; taps within n2 of the centre count twice.
// The sizes are template arguments so the tap loops unroll and the clamped positions fold into
// constants; the samples are read once into a local row.
template <int log2Size, int n, int n2> void Av1WideFilter(uint16_t* q, int64_t step) {
    int v[2 * n + 2];
#pragma GCC unroll 16
    for (int k = -(n + 1); k <= n; ++k) v[k + n + 1] = q[k * step];
    int f[2 * n];
#pragma GCC unroll 16
    for (int i = -n; i < n; ++i) {
        int t = 0;
#pragma GCC unroll 16
        for (int j = -n; j <= n; ++j) {
            const int p = Av1LfClip(-(n + 1), n, i + j);
            t += v[p + n + 1] * ((j <= n2 && j >= -n2) ? 2 : 1);
        }
        f[i + n] = (t + (1 << (log2Size - 1))) >> log2Size;
    }
#pragma GCC unroll 16
    for (int i = -n; i < n; ++i) q[i * step] = uint16_t(f[i + n]);
}

// The filter of one sample position q across the edge (step apart), inlined into the edge loop
// below: a call per position costs a good part of the filtering itself.
[[gnu::always_inline]] inline void Av1SampleFilterAt(uint16_t* q, int64_t step, int bitDepth, bool chroma,
                                                     int limit, int blimit, int thresh, int filterSize) {
    const int shift = bitDepth - 8;
    auto at = [&](int k) { return int(q[k * step]); };  // k < 0: the p side
    const int q0 = at(0), q1 = at(1), q2 = at(2), q3 = at(3);
    const int p0 = at(-1), p1 = at(-2), p2 = at(-3), p3 = at(-4);
    const bool hev = std::abs(p1 - p0) > (thresh << shift) || std::abs(q1 - q0) > (thresh << shift);
    const int filterLen = filterSize == 4 ? 4 : (chroma ? 6 : (filterSize == 8 ? 8 : 16));
    const int limitBd = limit << shift;
    const int blimitBd = blimit << shift;
    bool mask = std::abs(p1 - p0) > limitBd || std::abs(q1 - q0) > limitBd ||
                std::abs(p0 - q0) * 2 + std::abs(p1 - q1) / 2 > blimitBd;
    if (filterLen >= 6) mask = mask || std::abs(p2 - p1) > limitBd || std::abs(q2 - q1) > limitBd;
    if (filterLen >= 8) mask = mask || std::abs(p3 - p2) > limitBd || std::abs(q3 - q2) > limitBd;
    if (mask) return;
    const int flatBd = 1 << shift;
    bool flat = false;
    if (filterSize >= 8) {
        flat = std::abs(p1 - p0) <= flatBd && std::abs(q1 - q0) <= flatBd && std::abs(p2 - p0) <= flatBd &&
               std::abs(q2 - q0) <= flatBd;
        if (filterLen >= 8) flat = flat && std::abs(p3 - p0) <= flatBd && std::abs(q3 - q0) <= flatBd;
    }
    if (filterSize == 4 || !flat) {
        Av1NarrowFilter(q, step, bitDepth, hev);
        return;
    }
    bool flat2 = false;
    if (filterSize >= 16) {
        flat2 = true;
        for (int k = 4; k <= 6; ++k)
            flat2 = flat2 && std::abs(at(-k - 1) - p0) <= flatBd && std::abs(at(k) - q0) <= flatBd;
    }
    if (filterSize == 8 || !flat2) {
        if (chroma) Av1WideFilter<3, 2, 1>(q, step);
        else Av1WideFilter<3, 3, 0>(q, step);
    } else {
        Av1WideFilter<4, 6, 1>(q, step);
    }
}

}  // namespace

void VAv1SampleFilter(VAv1DecoderState& s, int x, int y, int plane, int limit, int blimit, int thresh, int dx,
                      int dy, int filterSize) {
    const int64_t step = dx + int64_t(dy) * s.PlaneStride[plane];
    uint16_t* q = s.CurrFrame[plane] + int64_t(y) * s.PlaneStride[plane] + x;
    Av1SampleFilterAt(q, step, s.seq.BitDepth, plane != 0, limit, blimit, thresh, filterSize);
}

void VAv1EdgeFilterPortable(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma,
                            int limit, int blimit, int thresh, int filterSize) {
    const int64_t step = verticalEdge ? 1 : stride;
    const int64_t along = verticalEdge ? stride : 1;
    for (int i = 0; i < 4; ++i)
        Av1SampleFilterAt(q + i * along, step, bitDepth, chroma, limit, blimit, thresh, filterSize);
}

void VAv1EdgeFilterPairPortable(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma,
                                const VAv1LfEdgeParams& first, const VAv1LfEdgeParams& second) {
    VAv1EdgeFilterPortable(q, stride, verticalEdge, bitDepth, chroma, first.limit, first.blimit, first.thresh,
                           first.filterSize);
    VAv1EdgeFilterPortable(q + (verticalEdge ? 4 * stride : 4), stride, verticalEdge, bitDepth, chroma,
                           second.limit, second.blimit, second.thresh, second.filterSize);
}

void VAv1EdgeFilterQuadPortable(uint16_t* q, int64_t stride, int bitDepth, bool chroma,
                                const VAv1LfEdgeParams (&segments)[4]) {
    for (int i = 0; i < 4; ++i) {
        const VAv1LfEdgeParams& e = segments[i];
        VAv1EdgeFilterPortable(q + 4 * i * stride, stride, true, bitDepth, chroma, e.limit, e.blimit,
                               e.thresh, e.filterSize);
    }
}

namespace {

// The filter levels of one plane and pass: the limits of every level, worked out once, and the
// level every block shares when nothing varies it (no delta lf, so every block's stored deltas
// are the tile's zeros, and no segment feature for this level), else -1.
struct Av1LfLevels {
    int uniform = -1;
    VAv1LfEdgeParams byLevel[kAv1MaxLoopFilter + 1];
};

void Av1PrepareLevels(const VAv1DecoderState& s, int plane, int pass, Av1LfLevels& levels) {
    const int sharp = s.loop_filter_sharpness;
    const int shift = sharp > 4 ? 2 : (sharp > 0 ? 1 : 0);
    for (int lvl = 0; lvl <= kAv1MaxLoopFilter; ++lvl) {
        const int limit =
            sharp > 0 ? Av1LfClip(1, 9 - sharp, lvl >> shift) : ((lvl >> shift) > 1 ? lvl >> shift : 1);
        levels.byLevel[lvl] = {limit, 2 * (lvl + 2) + limit, lvl >> 4, 4};
    }
    const int i = plane == 0 ? pass : plane + 1;
    bool varies = s.delta_lf_present != 0;
    for (int segment = 0; segment < kAv1MaxSegments && s.segmentation_enabled; ++segment)
        varies = varies || s.FeatureEnabled[segment][kAv1SegLvlAltLfYV + i];
    // Position (0, 0) stands for every block.
    levels.uniform = varies ? -1 : Av1FilterLevel(s, 0, 0, plane, pass);
}

// The edge at (miRow, miCol) into job (produced false when there is nothing to filter there);
// returns how many luma MI columns the walk along the row may move on: past the rest of the
// transform block when this position is inside it or on its left edge in the vertical pass (no
// position up to the block's right end is then an edge of this pass), else one step.
int Av1EdgeJob(const VAv1DecoderState& s, int plane, int pass, const Av1LfLevels& levels, int miRow,
               int miCol, VAv1LfEdge& job, bool& produced) {
    produced = false;
    const int subX = plane ? s.seq.subsampling_x : 0;
    const int subY = plane ? s.seq.subsampling_y : 0;
    const int dx = pass == 0 ? 1 : 0;
    const int dy = pass == 0 ? 0 : 1;
    const int x = miCol * 4;
    const int y = miRow * 4;
    const int row = miRow | subY;
    const int col = miCol | subX;
    const int step = 1 << subX;
    if (x >= s.FrameWidth || y >= s.FrameHeight) return step;
    if ((pass == 0 && x == 0) || (pass == 1 && y == 0)) return step;
    const int xP = x >> subX;
    const int yP = y >> subY;
    const int prevRow = row - (dy << subY);
    const int prevCol = col - (dx << subX);
    const uint8_t* txSizes = s.LoopfilterTxSizes[plane];
    const int txSz = txSizes[int64_t(row >> subY) * s.MiStride + (col >> subX)];
    const int prevTxSz = txSizes[int64_t(prevRow >> subY) * s.MiStride + (prevCol >> subX)];
    // Every block of an intra frame is intra, so every transform edge is filtered.
    const int txDim = pass == 0 ? vav1::Tx_Width[txSz] : vav1::Tx_Height[txSz];
    // Transform sizes are powers of two: a mask in place of a division.
    const int txWidth = vav1::Tx_Width[txSz];
    const int toBlockEnd = ((txWidth - (xP & (txWidth - 1))) >> 2) << subX;
    if (((pass == 0 ? xP : yP) & (txDim - 1)) != 0) return toBlockEnd;
    // A vertical edge is the block's left side only: the walk moves on past the block. Along a
    // horizontal edge every position is an edge.
    const int next = pass == 0 ? toBlockEnd : step;
    const int prevDim = pass == 0 ? vav1::Tx_Width[prevTxSz] : vav1::Tx_Height[prevTxSz];
    const int baseSize = prevDim < txDim ? prevDim : txDim;
    const int filterSize = plane == 0 ? (baseSize < 16 ? baseSize : 16) : (baseSize < 8 ? baseSize : 8);
    int lvl = levels.uniform;
    if (lvl < 0) {
        lvl = Av1FilterLevel(s, row, col, plane, pass);
        if (lvl == 0) lvl = Av1FilterLevel(s, prevRow, prevCol, plane, pass);
    }
    if (lvl == 0) return next;
    job.q = s.CurrFrame[plane] + int64_t(yP) * s.PlaneStride[plane] + xP;
    job.params = levels.byLevel[lvl];
    job.params.filterSize = filterSize;
    produced = true;
    return next;
}

// The segments of one pass along one MI row, met in the order of the per-unit walk above and
// with the same results, but with what the row shares worked out once (its frame bounds, its
// rows of transform sizes, levels and samples) and a block's level reused while the next
// position holds the same deltas and segment.
class Av1LfRowWalk {
public:
    Av1LfRowWalk(const VAv1DecoderState& s, int plane, int pass, const Av1LfLevels& levels, int miRow)
        : s_(s), levels_(levels), plane_(plane), pass_(pass), subX_(plane ? s.seq.subsampling_x : 0),
          chromaMax_(plane != 0) {
        const int subY = plane ? s.seq.subsampling_y : 0;
        const int y = miRow * 4;
        if (y >= s.FrameHeight || (pass == 1 && y == 0)) return;
        // Plane units whose luma MI column is inside both the MI grid and the frame.
        const int limit = std::min(s.MiCols, (s.FrameWidth + 3) / 4);
        end_ = (limit + (1 << subX_) - 1) >> subX_;
        const int row = miRow | subY;
        const int prevRow = row - (pass << subY);
        yP_ = y >> subY;
        const uint8_t* txSizes = s.LoopfilterTxSizes[plane];
        qTx_ = txSizes + int64_t(row >> subY) * s.MiStride;
        pTx_ = txSizes + int64_t(prevRow >> subY) * s.MiStride;
        qAt_ = int64_t(row) * s.MiStride;
        pAt_ = int64_t(prevRow) * s.MiStride - ((1 - pass) << subX_);
        samples_ = s.CurrFrame[plane] + int64_t(yP_) * s.PlaneStride[plane];
    }

    bool Next(VAv1LfEdge& edge) {
        while (unit_ < end_) {
            const int unit = unit_;
            const int txSz = qTx_[unit];
            const int txWidth = vav1::Tx_Width[txSz];
            const int xP = unit * 4;
            const int toBlockEnd = (txWidth - (xP & (txWidth - 1))) >> 2;
            int dim = 0;
            int prevDim = 0;
            if (pass_ == 0) {
                if (xP == 0) {
                    unit_ = 1;
                    continue;
                }
                unit_ += toBlockEnd;
                if ((xP & (txWidth - 1)) != 0) continue;
                dim = txWidth;
                prevDim = vav1::Tx_Width[qTx_[unit - 1]];
            } else {
                dim = vav1::Tx_Height[txSz];
                if ((yP_ & (dim - 1)) != 0) {
                    unit_ += toBlockEnd;
                    continue;
                }
                ++unit_;
                prevDim = vav1::Tx_Height[pTx_[unit]];
            }
            int lvl = levels_.uniform;
            if (lvl < 0) {
                const int col = (unit << subX_) | subX_;
                lvl = LevelAt(qAt_ + col);
                if (lvl == 0) lvl = LevelAt(pAt_ + col);
            }
            if (lvl == 0) continue;
            const int baseSize = prevDim < dim ? prevDim : dim;
            const int maxSize = chromaMax_ ? 8 : 16;
            edge.q = samples_ + xP;
            edge.params = levels_.byLevel[lvl];
            edge.params.filterSize = baseSize < maxSize ? baseSize : maxSize;
            return true;
        }
        return false;
    }

private:
    int LevelAt(int64_t at) {
        const uint32_t deltas = s_.DeltaLFs[at];
        const int segment = s_.SegmentIds[at];
        if (deltas != cachedDeltas_ || segment != cachedSegment_) {
            cachedDeltas_ = deltas;
            cachedSegment_ = segment;
            cachedLevel_ = Av1LevelOf(s_, deltas, segment, plane_, pass_);
        }
        return cachedLevel_;
    }

    const VAv1DecoderState& s_;
    const Av1LfLevels& levels_;
    int plane_;
    int pass_;
    int subX_;
    bool chromaMax_;
    int unit_ = 0;
    int end_ = 0;
    int yP_ = 0;
    const uint8_t* qTx_ = nullptr;
    const uint8_t* pTx_ = nullptr;
    int64_t qAt_ = 0;
    int64_t pAt_ = 0;
    uint16_t* samples_ = nullptr;
    uint32_t cachedDeltas_ = 0;
    int cachedSegment_ = -1;
    int cachedLevel_ = 0;
};

void Av1FilterJob(const VAv1DecoderState& s, int plane, int pass, const VAv1LfEdge& job, bool vector) {
    const VAv1LfEdgeParams& e = job.params;
    if (vector) {
        VAv1EdgeFilterAvx2(job.q, s.PlaneStride[plane], pass == 0, s.seq.BitDepth, plane != 0, e.limit,
                           e.blimit, e.thresh, e.filterSize);
    } else {
        VAv1EdgeFilterPortable(job.q, s.PlaneStride[plane], pass == 0, s.seq.BitDepth, plane != 0, e.limit,
                               e.blimit, e.thresh, e.filterSize);
    }
}

void Av1FilterJobPair(const VAv1DecoderState& s, int plane, int pass, const VAv1LfEdge& first,
                      const VAv1LfEdge& second) {
    VAv1EdgeFilterPairAvx2(first.q, s.PlaneStride[plane], pass == 0, s.seq.BitDepth, plane != 0, first.params,
                           second.params);
}

// The next segment of the row at or after column col (which moves past it); false at the end.
bool Av1NextJob(const VAv1DecoderState& s, int plane, int pass, const Av1LfLevels& levels, int row, int& col,
                VAv1LfEdge& job) {
    while (col < s.MiCols) {
        bool produced = false;
        col += Av1EdgeJob(s, plane, pass, levels, row, col, job, produced);
        if (produced) return true;
    }
    return false;
}

// Horizontal edges of one row: segments next to each other along the row go in pairs.
void Av1FilterRowHorizontal(const VAv1DecoderState& s, int plane, const Av1LfLevels& levels, int row) {
    VAv1LfEdge pending, job;
    bool havePending = false;
    for (Av1LfRowWalk walk(s, plane, 1, levels, row); walk.Next(job);) {
        if (havePending && pending.q + 4 == job.q) {
            Av1FilterJobPair(s, plane, 1, pending, job);
            havePending = false;
            continue;
        }
        if (havePending) Av1FilterJob(s, plane, 1, pending, true);
        pending = job;
        havePending = true;
    }
    if (havePending) Av1FilterJob(s, plane, 1, pending, true);
}

// Vertical edges of up to four rows of segments, each 4 sample rows below the one before, walked
// side by side: segments at the same column in all four rows go together, else two neighbouring
// rows' in a pair, else one by one.
void Av1FilterRowsVertical(const VAv1DecoderState& s, int plane, const Av1LfLevels& levels, const int* rows,
                           int count) {
    const int64_t below = 4 * s.PlaneStride[plane];
    constexpr int64_t kNone = INT64_MAX;
    VAv1LfEdge job[4];
    // Rows past count are never advanced (their place stays kNone): their walks only stand in.
    Av1LfRowWalk walks[4] = {{s, plane, 0, levels, rows[0]},
                             {s, plane, 0, levels, rows[count > 1 ? 1 : 0]},
                             {s, plane, 0, levels, rows[count > 2 ? 2 : 0]},
                             {s, plane, 0, levels, rows[count > 3 ? 3 : 0]}};
    // Each row's next segment as a place in the first row (equal places: the same column), kNone
    // past its last.
    int64_t place[4] = {kNone, kNone, kNone, kNone};
    const auto advance = [&](int k) {
        place[k] = walks[k].Next(job[k]) ? (job[k].q - s.CurrFrame[plane]) - k * below : kNone;
    };
    for (int k = 0; k < count; ++k) advance(k);
    for (;;) {
        const int64_t first = std::min(std::min(place[0], place[1]), std::min(place[2], place[3]));
        if (first == kNone) return;
        if (place[0] == first && place[1] == first && place[2] == first && place[3] == first) {
            const VAv1LfEdgeParams segments[4] = {job[0].params, job[1].params, job[2].params, job[3].params};
            VAv1EdgeFilterQuadAvx2(job[0].q, s.PlaneStride[plane], s.seq.BitDepth, plane != 0, segments);
            for (int k = 0; k < 4; ++k) advance(k);
            continue;
        }
        for (int k = 0; k < count; ++k) {
            if (place[k] != first) continue;
            if (k + 1 < count && place[k + 1] == first) {
                Av1FilterJobPair(s, plane, 0, job[k], job[k + 1]);
                advance(k);
                advance(k + 1);
                ++k;
            } else {
                Av1FilterJob(s, plane, 0, job[k], true);
                advance(k);
            }
        }
    }
}

}  // namespace

void VAv1EdgeLoopFilter(VAv1DecoderState& s, int plane, int pass, int miRow, int miCol) {
    VAv1LfEdge job;
    bool produced = false;
    Av1LfLevels levels;
    Av1PrepareLevels(s, plane, pass, levels);
    levels.uniform = -1;  // one edge: its own blocks' levels
    (void)Av1EdgeJob(s, plane, pass, levels, miRow, miCol, job, produced);
    if (produced) Av1FilterJob(s, plane, pass, job, VAv1LoopFilterAvx2Usable());
}

int VAv1LoopFilterRowEdges(const VAv1DecoderState& s, int plane, int pass, int miRow, bool perUnit,
                           VAv1LfEdge* out, int capacity) {
    Av1LfLevels levels;
    Av1PrepareLevels(s, plane, pass, levels);
    int count = 0;
    VAv1LfEdge edge;
    if (perUnit) {
        for (int col = 0; count < capacity && Av1NextJob(s, plane, pass, levels, miRow, col, edge);)
            out[count++] = edge;
        return count;
    }
    for (Av1LfRowWalk walk(s, plane, pass, levels, miRow); count < capacity && walk.Next(edge);)
        out[count++] = edge;
    return count;
}

void VAv1LoopFilterFrame(VAv1DecoderState& s) {
    if (s.CodedLossless || s.allow_intrabc) return;
    if (s.loop_filter_level[0] == 0 && s.loop_filter_level[1] == 0) return;
    const bool vector = VAv1LoopFilterAvx2Usable();
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        // Luma runs both passes: the level of each block decides, and delta lf, a segment's
        // feature or the intra reference delta can raise a frame level of 0.
        if (plane != 0 && s.loop_filter_level[1 + plane] == 0) continue;
        const int rowStep = plane == 0 ? 1 : 1 << s.seq.subsampling_y;
        Av1LfLevels levels[2];
        Av1PrepareLevels(s, plane, 0, levels[0]);
        Av1PrepareLevels(s, plane, 1, levels[1]);
        if (!vector) {
            VAv1LfEdge job;
            for (int pass = 0; pass < 2; ++pass)
                for (int row = 0; row < s.MiRows; row += rowStep)
                    for (Av1LfRowWalk walk(s, plane, pass, levels[pass], row); walk.Next(job);)
                        Av1FilterJob(s, plane, pass, job, false);
            continue;
        }
        // Segments of one pass never share a sample, so their order is free: the vector path
        // filters neighbouring ones eight or sixteen positions at a time.
        for (int row = 0; row < s.MiRows; row += 4 * rowStep) {
            int rows[4];
            int count = 0;
            for (int k = 0; k < 4 && row + k * rowStep < s.MiRows; ++k) rows[count++] = row + k * rowStep;
            Av1FilterRowsVertical(s, plane, levels[0], rows, count);
        }
        for (int row = 0; row < s.MiRows; row += rowStep) Av1FilterRowHorizontal(s, plane, levels[1], row);
    }
}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VAV1_LF_AVX2 1
#endif

bool VAv1LoopFilterAvx2Usable() {
#if defined(VAV1_LF_AVX2)
    return VCpuHasFeature(kVCpuAvx2);
#else
    return false;
#endif
}

#if defined(VAV1_LF_AVX2)

namespace {

#define VAV1_LF_AVX2_FN __attribute__((target("avx2"), always_inline)) inline

// Four rows of eight samples into eight vectors of four lanes, one per column (the upper lanes
// hold the next column, and are never stored).
VAV1_LF_AVX2_FN void Av1LfRowsToColumns(const __m128i* rows, __m128i* columns) {
    const __m128i t0 = _mm_unpacklo_epi16(rows[0], rows[1]);
    const __m128i t1 = _mm_unpacklo_epi16(rows[2], rows[3]);
    const __m128i t2 = _mm_unpackhi_epi16(rows[0], rows[1]);
    const __m128i t3 = _mm_unpackhi_epi16(rows[2], rows[3]);
    const __m128i u[4] = {_mm_unpacklo_epi32(t0, t1), _mm_unpackhi_epi32(t0, t1), _mm_unpacklo_epi32(t2, t3),
                          _mm_unpackhi_epi32(t2, t3)};
    for (int i = 0; i < 4; ++i) {
        columns[2 * i] = u[i];
        columns[2 * i + 1] = _mm_unpackhi_epi64(u[i], u[i]);
    }
}

// The inverse: eight columns (four lanes each) back into four rows of eight samples.
VAV1_LF_AVX2_FN void Av1LfColumnsToRows(const __m128i* columns, __m128i* rows) {
    const __m128i a0 = _mm_unpacklo_epi16(columns[0], columns[1]);
    const __m128i a1 = _mm_unpacklo_epi16(columns[2], columns[3]);
    const __m128i a2 = _mm_unpacklo_epi16(columns[4], columns[5]);
    const __m128i a3 = _mm_unpacklo_epi16(columns[6], columns[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a1);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi32(a2, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a2, a3);
    rows[0] = _mm_unpacklo_epi64(b0, b2);
    rows[1] = _mm_unpackhi_epi64(b0, b2);
    rows[2] = _mm_unpacklo_epi64(b1, b3);
    rows[3] = _mm_unpackhi_epi64(b1, b3);
}

// The vector operations of the edge filter on 16-bit lanes, for 8 lanes (__m128i) and 16 lanes
// (__m256i, four segments of a vertical edge, each 128-bit half one pair).
VAV1_LF_AVX2_FN __m128i Av1LfAdd(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfAdd(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfSub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfSub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfGreater(__m128i a, __m128i b) { return _mm_cmpgt_epi16(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfGreater(__m256i a, __m256i b) { return _mm256_cmpgt_epi16(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfAnd(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfAnd(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfOr(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfOr(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
// ~a & b (the instruction's order).
VAV1_LF_AVX2_FN __m128i Av1LfAndNot(__m128i a, __m128i b) { return _mm_andnot_si128(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfAndNot(__m256i a, __m256i b) { return _mm256_andnot_si256(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfMin(__m128i a, __m128i b) { return _mm_min_epi16(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfMin(__m256i a, __m256i b) { return _mm256_min_epi16(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfMax(__m128i a, __m128i b) { return _mm_max_epi16(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfMax(__m256i a, __m256i b) { return _mm256_max_epi16(a, b); }
// b where mask is set, else a.
VAV1_LF_AVX2_FN __m128i Av1LfBlend(__m128i a, __m128i b, __m128i mask) { return _mm_blendv_epi8(a, b, mask); }
VAV1_LF_AVX2_FN __m256i Av1LfBlend(__m256i a, __m256i b, __m256i mask) {
    return _mm256_blendv_epi8(a, b, mask);
}
template <int K> VAV1_LF_AVX2_FN __m128i Av1LfShiftRightArith(__m128i a) { return _mm_srai_epi16(a, K); }
template <int K> VAV1_LF_AVX2_FN __m256i Av1LfShiftRightArith(__m256i a) { return _mm256_srai_epi16(a, K); }
template <int K> VAV1_LF_AVX2_FN __m128i Av1LfShiftRight(__m128i a) { return _mm_srli_epi16(a, K); }
template <int K> VAV1_LF_AVX2_FN __m256i Av1LfShiftRight(__m256i a) { return _mm256_srli_epi16(a, K); }
template <int K> VAV1_LF_AVX2_FN __m128i Av1LfShiftLeft(__m128i a) { return _mm_slli_epi16(a, K); }
template <int K> VAV1_LF_AVX2_FN __m256i Av1LfShiftLeft(__m256i a) { return _mm256_slli_epi16(a, K); }
VAV1_LF_AVX2_FN unsigned Av1LfByteMask(__m128i a) { return unsigned(_mm_movemask_epi8(a)); }
VAV1_LF_AVX2_FN unsigned Av1LfByteMask(__m256i a) { return unsigned(_mm256_movemask_epi8(a)); }
template <typename V> VAV1_LF_AVX2_FN V Av1LfSplat(int v) {
    if constexpr (sizeof(V) == 16) return _mm_set1_epi16(int16_t(v));
    else return _mm256_set1_epi16(int16_t(v));
}

VAV1_LF_AVX2_FN __m128i Av1LfAbsDiff(__m128i a, __m128i b) { return _mm_abs_epi16(_mm_sub_epi16(a, b)); }
VAV1_LF_AVX2_FN __m256i Av1LfAbsDiff(__m256i a, __m256i b) {
    return _mm256_abs_epi16(_mm256_sub_epi16(a, b));
}

// All ones where |a - b| < flatAbove.
template <typename V> VAV1_LF_AVX2_FN V Av1LfFlat(V flatAbove, V a, V b) {
    return Av1LfGreater(flatAbove, Av1LfAbsDiff(a, b));
}

// Av1WideFilter on the lanes at once: v[k + n + 1] holds sample k (k = -(n + 1)..n), out gets
// the 2n filtered samples -n..n-1. Sums stay below 2^16 (16 taps of 12-bit samples), so 16-bit
// lanes added modulo 2^16 and shifted logically give the exact values.
template <int log2Size, int n, int n2, typename V> VAV1_LF_AVX2_FN void Av1LfWide(const V* v, V* out) {
#pragma GCC unroll 16
    for (int i = -n; i < n; ++i) {
        V t = Av1LfSplat<V>(1 << (log2Size - 1));
#pragma GCC unroll 16
        for (int j = -n; j <= n; ++j) {
            const int p = i + j < -(n + 1) ? -(n + 1) : (i + j > n ? n : i + j);
            t = Av1LfAdd(t, v[p + n + 1]);
            if (j <= n2 && j >= -n2) t = Av1LfAdd(t, v[p + n + 1]);
        }
        out[i + n] = Av1LfShiftRight<log2Size>(t);
    }
}

VAV1_LF_AVX2_FN __m128i Av1LfUnpackLo16(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfUnpackLo16(__m256i a, __m256i b) { return _mm256_unpacklo_epi16(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfUnpackHi16(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfUnpackHi16(__m256i a, __m256i b) { return _mm256_unpackhi_epi16(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfUnpackLo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfUnpackLo32(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfUnpackHi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfUnpackHi32(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfUnpackLo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfUnpackLo64(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
VAV1_LF_AVX2_FN __m128i Av1LfUnpackHi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }
VAV1_LF_AVX2_FN __m256i Av1LfUnpackHi64(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }

// Eight rows of eight samples into eight columns of eight lanes (lane i from row i); its own
// inverse. On 256 bits each half is transposed on its own.
template <typename V> VAV1_LF_AVX2_FN void Av1LfTranspose8(const V* in, V* out) {
    const V a0 = Av1LfUnpackLo16(in[0], in[1]), a1 = Av1LfUnpackHi16(in[0], in[1]);
    const V a2 = Av1LfUnpackLo16(in[2], in[3]), a3 = Av1LfUnpackHi16(in[2], in[3]);
    const V a4 = Av1LfUnpackLo16(in[4], in[5]), a5 = Av1LfUnpackHi16(in[4], in[5]);
    const V a6 = Av1LfUnpackLo16(in[6], in[7]), a7 = Av1LfUnpackHi16(in[6], in[7]);
    const V b0 = Av1LfUnpackLo32(a0, a2), b1 = Av1LfUnpackHi32(a0, a2);
    const V b2 = Av1LfUnpackLo32(a1, a3), b3 = Av1LfUnpackHi32(a1, a3);
    const V b4 = Av1LfUnpackLo32(a4, a6), b5 = Av1LfUnpackHi32(a4, a6);
    const V b6 = Av1LfUnpackLo32(a5, a7), b7 = Av1LfUnpackHi32(a5, a7);
    out[0] = Av1LfUnpackLo64(b0, b4);
    out[1] = Av1LfUnpackHi64(b0, b4);
    out[2] = Av1LfUnpackLo64(b1, b5);
    out[3] = Av1LfUnpackHi64(b1, b5);
    out[4] = Av1LfUnpackLo64(b2, b6);
    out[5] = Av1LfUnpackHi64(b2, b6);
    out[6] = Av1LfUnpackLo64(b3, b7);
    out[7] = Av1LfUnpackHi64(b3, b7);
}

// Lanes 0-3 from a, 4-7 from b, and on 256 bits 8-11 from c, 12-15 from d.
template <typename V> VAV1_LF_AVX2_FN V Av1LfPerSegment(int a, int b, int c, int d) {
    const __m128i ab = _mm_unpacklo_epi64(_mm_set1_epi16(int16_t(a)), _mm_set1_epi16(int16_t(b)));
    if constexpr (sizeof(V) == 16) {
        (void)c;
        (void)d;
        return ab;
    } else {
        return _mm256_setr_m128i(ab,
                                 _mm_unpacklo_epi64(_mm_set1_epi16(int16_t(c)), _mm_set1_epi16(int16_t(d))));
    }
}

// The register of a filter of 4 or 8 lanes, and of 16.
template <int Lanes> struct Av1LfVector { using Type = __m128i; };
template <> struct Av1LfVector<16> { using Type = __m256i; };

// A per-lane vector of f(segment) for the four segments.
template <typename V, typename F> VAV1_LF_AVX2_FN V Av1LfLanes(const VAv1LfEdgeParams* const (&e)[4], F f) {
    return Av1LfPerSegment<V>(f(*e[0]), f(*e[1]), f(*e[2]), f(*e[3]));
}

template <typename V> VAV1_LF_AVX2_FN V Av1LfClamp(V x, V lo, V hi) { return Av1LfMin(Av1LfMax(x, lo), hi); }

// The filter of one segment (Lanes 4), of two neighbouring ones side by side (Lanes 8) or of four
// segments of a vertical edge one below the other (Lanes 16), each with its own limits and size,
// the choices made per lane by masks. n samples are read on each side: 8 when a segment has the
// 16-sample filter, else 4; with n fixed, the sample vectors are registers rather than an array
// on the stack copied about. With one segment the upper four lanes hold whatever the loads leave
// there and are never stored.
template <int n, int Lanes>
VAV1_LF_AVX2_FN void Av1LfEdge(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma,
                               const VAv1LfEdgeParams* const (&e)[4]) {
    using V = typename Av1LfVector<Lanes>::Type;
    static_assert(Lanes != 16 || n == 4 || n == 8);
    // Four segments go side by side only along a vertical edge.
    const bool vertical = Lanes == 16 || verticalEdge;
    // s[k + n]: sample k across the edge (k < 0 before it) of the positions, one per lane.
    V s[2 * n];
    if (vertical) {
        for (int half = 0; half < n / 4; ++half) {
            V rows[8];
            if constexpr (Lanes == 16) {
                for (int i = 0; i < 8; ++i)
                    rows[i] = _mm256_setr_m128i(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i * stride - n + 8 * half)),
                        _mm_loadu_si128(
                            reinterpret_cast<const __m128i*>(q + (i + 8) * stride - n + 8 * half)));
                Av1LfTranspose8(rows, s + 8 * half);
            } else {
                for (int i = 0; i < Lanes; ++i)
                    rows[i] =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i * stride - n + 8 * half));
                if constexpr (Lanes == 8) Av1LfTranspose8(rows, s + 8 * half);
                else Av1LfRowsToColumns(rows, s + 8 * half);
            }
        }
    } else {
        for (int k = -n; k < n; ++k) {
            if constexpr (Lanes == 8)
                s[k + n] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k * stride));
            else if constexpr (Lanes == 4)
                s[k + n] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + k * stride));
        }
    }
    const unsigned used = Lanes == 16 ? 0xFFFFFFFFu : (Lanes == 8 ? 0xFFFFu : 0xFFu);
    const V p0 = s[-1 + n], p1 = s[-2 + n], p2 = s[-3 + n], p3 = s[-4 + n];
    const V q0 = s[0 + n], q1 = s[1 + n], q2 = s[2 + n], q3 = s[3 + n];
    const int shift = bitDepth - 8;
    const auto filterLen = [&](const VAv1LfEdgeParams& p) {
        return p.filterSize == 4 ? 4 : (chroma ? 6 : (p.filterSize == 8 ? 8 : 16));
    };
    const V len6 = Av1LfLanes<V>(e, [&](const VAv1LfEdgeParams& p) { return filterLen(p) >= 6 ? -1 : 0; });
    const V len8 = Av1LfLanes<V>(e, [&](const VAv1LfEdgeParams& p) { return filterLen(p) >= 8 ? -1 : 0; });
    const V size8 = Av1LfLanes<V>(e, [](const VAv1LfEdgeParams& p) { return p.filterSize >= 8 ? -1 : 0; });
    const V limitBd = Av1LfLanes<V>(e, [&](const VAv1LfEdgeParams& p) { return p.limit << shift; });
    const V threshBd = Av1LfLanes<V>(e, [&](const VAv1LfEdgeParams& p) { return p.thresh << shift; });
    const V blimitBd = Av1LfLanes<V>(e, [&](const VAv1LfEdgeParams& p) { return p.blimit << shift; });
    const V p1p0 = Av1LfAbsDiff(p1, p0);
    const V q1q0 = Av1LfAbsDiff(q1, q0);
    const V hev = Av1LfOr(Av1LfGreater(p1p0, threshBd), Av1LfGreater(q1q0, threshBd));
    const V edge =
        Av1LfAdd(Av1LfShiftLeft<1>(Av1LfAbsDiff(p0, q0)), Av1LfShiftRight<1>(Av1LfAbsDiff(p1, q1)));
    V skip = Av1LfOr(Av1LfOr(Av1LfGreater(p1p0, limitBd), Av1LfGreater(q1q0, limitBd)),
                     Av1LfGreater(edge, blimitBd));
    skip = Av1LfOr(skip, Av1LfAnd(len6, Av1LfOr(Av1LfGreater(Av1LfAbsDiff(p2, p1), limitBd),
                                                Av1LfGreater(Av1LfAbsDiff(q2, q1), limitBd))));
    skip = Av1LfOr(skip, Av1LfAnd(len8, Av1LfOr(Av1LfGreater(Av1LfAbsDiff(p3, p2), limitBd),
                                                Av1LfGreater(Av1LfAbsDiff(q3, q2), limitBd))));
    const V ones = Av1LfSplat<V>(-1);
    const V filtered = Av1LfAndNot(skip, ones);
    if ((Av1LfByteMask(filtered) & used) == 0) return;

    const V flatAbove = Av1LfSplat<V>((1 << shift) + 1);
    V flat = Av1LfAnd(Av1LfAnd(Av1LfFlat(flatAbove, p1, p0), Av1LfFlat(flatAbove, q1, q0)),
                      Av1LfAnd(Av1LfFlat(flatAbove, p2, p0), Av1LfFlat(flatAbove, q2, q0)));
    flat = Av1LfAnd(Av1LfAnd(flat, size8),
                    Av1LfOr(Av1LfAndNot(len8, ones),
                            Av1LfAnd(Av1LfFlat(flatAbove, p3, p0), Av1LfFlat(flatAbove, q3, q0))));
    V flat2 = Av1LfSplat<V>(0);
    if constexpr (n == 8) {
        flat2 = Av1LfLanes<V>(e, [](const VAv1LfEdgeParams& p) { return p.filterSize == 16 ? -1 : 0; });
        for (int k = 4; k <= 6; ++k)
            flat2 = Av1LfAnd(
                flat2, Av1LfAnd(Av1LfFlat(flatAbove, s[-k - 1 + n], p0), Av1LfFlat(flatAbove, s[k + n], q0)));
    }

    V out[2 * n];
    for (int k = 0; k < 2 * n; ++k) out[k] = s[k];
    const V narrow = Av1LfAndNot(flat, filtered);
    if (Av1LfByteMask(narrow) & used) {
        const V offset = Av1LfSplat<V>(0x80 << shift);
        const V lo = Av1LfSplat<V>(-(1 << (bitDepth - 1)));
        const V hi = Av1LfSplat<V>((1 << (bitDepth - 1)) - 1);
        const V ps1 = Av1LfSub(p1, offset), ps0 = Av1LfSub(p0, offset);
        const V qs0 = Av1LfSub(q0, offset), qs1 = Av1LfSub(q1, offset);
        V filter = Av1LfAnd(hev, Av1LfClamp(Av1LfSub(ps1, qs1), lo, hi));
        const V d = Av1LfSub(qs0, ps0);
        filter = Av1LfClamp(Av1LfAdd(filter, Av1LfAdd(d, Av1LfAdd(d, d))), lo, hi);
        const V filter1 = Av1LfShiftRightArith<3>(Av1LfClamp(Av1LfAdd(filter, Av1LfSplat<V>(4)), lo, hi));
        const V filter2 = Av1LfShiftRightArith<3>(Av1LfClamp(Av1LfAdd(filter, Av1LfSplat<V>(3)), lo, hi));
        const V f = Av1LfShiftRightArith<1>(Av1LfAdd(filter1, Av1LfSplat<V>(1)));
        const V nq0 = Av1LfAdd(Av1LfClamp(Av1LfSub(qs0, filter1), lo, hi), offset);
        const V np0 = Av1LfAdd(Av1LfClamp(Av1LfAdd(ps0, filter2), lo, hi), offset);
        const V nq1 = Av1LfBlend(Av1LfAdd(Av1LfClamp(Av1LfSub(qs1, f), lo, hi), offset), q1, hev);
        const V np1 = Av1LfBlend(Av1LfAdd(Av1LfClamp(Av1LfAdd(ps1, f), lo, hi), offset), p1, hev);
        out[n - 2] = Av1LfBlend(out[n - 2], np1, narrow);
        out[n - 1] = Av1LfBlend(out[n - 1], np0, narrow);
        out[n] = Av1LfBlend(out[n], nq0, narrow);
        out[n + 1] = Av1LfBlend(out[n + 1], nq1, narrow);
    }
    const V wide = Av1LfAnd(filtered, Av1LfAndNot(flat2, flat));
    if (Av1LfByteMask(wide) & used) {
        V f[6];
        if (chroma) {
            Av1LfWide<3, 2, 1>(s + n - 3, f);
            for (int k = -2; k < 2; ++k) out[k + n] = Av1LfBlend(out[k + n], f[k + 2], wide);
        } else {
            Av1LfWide<3, 3, 0>(s + n - 4, f);
            for (int k = -3; k < 3; ++k) out[k + n] = Av1LfBlend(out[k + n], f[k + 3], wide);
        }
    }
    if constexpr (n == 8) {
        const V widest = Av1LfAnd(filtered, Av1LfAnd(flat, flat2));
        if (Av1LfByteMask(widest) & used) {
            V f[12];
            Av1LfWide<4, 6, 1>(s + n - 7, f);
            for (int k = -6; k < 6; ++k) out[k + n] = Av1LfBlend(out[k + n], f[k + 6], widest);
        }
    }

    if (vertical) {
        for (int half = 0; half < n / 4; ++half) {
            V rows[8];
            if constexpr (Lanes == 16) {
                Av1LfTranspose8(out + 8 * half, rows);
                for (int i = 0; i < 8; ++i) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i * stride - n + 8 * half),
                                     _mm256_castsi256_si128(rows[i]));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + (i + 8) * stride - n + 8 * half),
                                     _mm256_extracti128_si256(rows[i], 1));
                }
            } else {
                if constexpr (Lanes == 8) Av1LfTranspose8(out + 8 * half, rows);
                else Av1LfColumnsToRows(out + 8 * half, rows);
                for (int i = 0; i < Lanes; ++i)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i * stride - n + 8 * half), rows[i]);
            }
        }
    } else {
        for (int k = -n; k < n; ++k) {
            if constexpr (Lanes == 8)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q + k * stride), out[k + n]);
            else if constexpr (Lanes == 4)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(q + k * stride), out[k + n]);
        }
    }
}

}  // namespace

__attribute__((target("avx2"))) void VAv1EdgeFilterQuadAvx2(uint16_t* q, int64_t stride, int bitDepth,
                                                            bool chroma,
                                                            const VAv1LfEdgeParams (&segments)[4]) {
    const VAv1LfEdgeParams* const e[4] = {&segments[0], &segments[1], &segments[2], &segments[3]};
    if (segments[0].filterSize == 16 || segments[1].filterSize == 16 || segments[2].filterSize == 16 ||
        segments[3].filterSize == 16)
        Av1LfEdge<8, 16>(q, stride, true, bitDepth, chroma, e);
    else Av1LfEdge<4, 16>(q, stride, true, bitDepth, chroma, e);
}

__attribute__((target("avx2"))) void VAv1EdgeFilterPairAvx2(uint16_t* q, int64_t stride, bool verticalEdge,
                                                            int bitDepth, bool chroma,
                                                            const VAv1LfEdgeParams& first,
                                                            const VAv1LfEdgeParams& second) {
    const VAv1LfEdgeParams* const e[4] = {&first, &second, &second, &second};
    if (first.filterSize == 16 || second.filterSize == 16)
        Av1LfEdge<8, 8>(q, stride, verticalEdge, bitDepth, chroma, e);
    else Av1LfEdge<4, 8>(q, stride, verticalEdge, bitDepth, chroma, e);
}

__attribute__((target("avx2"))) void VAv1EdgeFilterAvx2(uint16_t* q, int64_t stride, bool verticalEdge,
                                                        int bitDepth, bool chroma, int limit, int blimit,
                                                        int thresh, int filterSize) {
    const VAv1LfEdgeParams one{limit, blimit, thresh, filterSize};
    const VAv1LfEdgeParams* const e[4] = {&one, &one, &one, &one};
    if (filterSize == 16) Av1LfEdge<8, 4>(q, stride, verticalEdge, bitDepth, chroma, e);
    else Av1LfEdge<4, 4>(q, stride, verticalEdge, bitDepth, chroma, e);
}

#else

void VAv1EdgeFilterQuadAvx2(uint16_t* q, int64_t stride, int bitDepth, bool chroma,
                            const VAv1LfEdgeParams (&segments)[4]) {
    VAv1EdgeFilterQuadPortable(q, stride, bitDepth, chroma, segments);
}

void VAv1EdgeFilterPairAvx2(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma,
                            const VAv1LfEdgeParams& first, const VAv1LfEdgeParams& second) {
    VAv1EdgeFilterPairPortable(q, stride, verticalEdge, bitDepth, chroma, first, second);
}

void VAv1EdgeFilterAvx2(uint16_t* q, int64_t stride, bool verticalEdge, int bitDepth, bool chroma, int limit,
                        int blimit, int thresh, int filterSize) {
    VAv1EdgeFilterPortable(q, stride, verticalEdge, bitDepth, chroma, limit, blimit, thresh, filterSize);
}

#endif
