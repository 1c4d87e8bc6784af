#include "File/Image/Av1/VAv1LoopFilter.h"

#include "File/Image/Av1/VAv1LookupTables.h"

#include <cstdlib>

namespace {

constexpr int kAv1MaxLoopFilter = 63;
constexpr int kAv1SegLvlAltLfYV = 1;

[[nodiscard]] int Av1LfClip(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// The level of the block at (miRow, miCol) for the plane and pass; every block is intra.
[[nodiscard]] int Av1FilterLevel(const VAv1DecoderState& s, int miRow, int miCol, int plane, int pass) {
    const int64_t at = int64_t(miRow) * s.MiStride + miCol;
    const int i = plane == 0 ? pass : plane + 1;
    const uint32_t deltas = s.DeltaLFs[at];
    const int deltaLF = int(int8_t(uint8_t(deltas >> (8 * (s.delta_lf_multi ? i : 0)))));
    int lvl = Av1LfClip(0, kAv1MaxLoopFilter, deltaLF + s.loop_filter_level[i]);
    const int segment = s.SegmentIds[at];
    const int feature = kAv1SegLvlAltLfYV + i;
    if (s.segmentation_enabled && s.FeatureEnabled[segment][feature])
        lvl = Av1LfClip(0, kAv1MaxLoopFilter, lvl + s.FeatureData[segment][feature]);
    if (s.loop_filter_delta_enabled) {
        const int nShift = lvl >> 5;
        lvl = Av1LfClip(0, kAv1MaxLoopFilter, lvl + (s.loop_filter_ref_deltas[0] * (1 << nShift)));
    }
    return lvl;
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

// The filter of one sample position, inlined into the edge loop below: a call per position costs
// a good part of the filtering itself.
[[gnu::always_inline]] inline void Av1SampleFilter(VAv1DecoderState& s, int x, int y, int plane, int limit,
                                                   int blimit, int thresh, int dx, int dy, int filterSize) {
    const int64_t step = dx + int64_t(dy) * s.PlaneStride[plane];
    uint16_t* q = s.CurrFrame[plane] + int64_t(y) * s.PlaneStride[plane] + x;
    const int bitDepth = s.seq.BitDepth;
    const int shift = bitDepth - 8;
    auto at = [&](int k) { return int(q[k * step]); };  // k < 0: the p side
    const int q0 = at(0), q1 = at(1), q2 = at(2), q3 = at(3);
    const int p0 = at(-1), p1 = at(-2), p2 = at(-3), p3 = at(-4);
    const bool hev = std::abs(p1 - p0) > (thresh << shift) || std::abs(q1 - q0) > (thresh << shift);
    const int filterLen = filterSize == 4 ? 4 : (plane ? 6 : (filterSize == 8 ? 8 : 16));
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
        if (plane) Av1WideFilter<3, 2, 1>(q, step);
        else Av1WideFilter<3, 3, 0>(q, step);
    } else {
        Av1WideFilter<4, 6, 1>(q, step);
    }
}

}  // namespace

void VAv1SampleFilter(VAv1DecoderState& s, int x, int y, int plane, int limit, int blimit, int thresh, int dx,
                      int dy, int filterSize) {
    Av1SampleFilter(s, x, y, plane, limit, blimit, thresh, dx, dy, filterSize);
}

void VAv1EdgeLoopFilter(VAv1DecoderState& s, int plane, int pass, int miRow, int miCol) {
    const int subX = plane ? s.seq.subsampling_x : 0;
    const int subY = plane ? s.seq.subsampling_y : 0;
    const int dx = pass == 0 ? 1 : 0;
    const int dy = pass == 0 ? 0 : 1;
    const int x = miCol * 4;
    const int y = miRow * 4;
    const int row = miRow | subY;
    const int col = miCol | subX;
    if (x >= s.FrameWidth || y >= s.FrameHeight) return;
    if ((pass == 0 && x == 0) || (pass == 1 && y == 0)) return;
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
    if (((pass == 0 ? xP : yP) & (txDim - 1)) != 0) return;
    const int prevDim = pass == 0 ? vav1::Tx_Width[prevTxSz] : vav1::Tx_Height[prevTxSz];
    const int baseSize = prevDim < txDim ? prevDim : txDim;
    const int filterSize = plane == 0 ? (baseSize < 16 ? baseSize : 16) : (baseSize < 8 ? baseSize : 8);
    int lvl = Av1FilterLevel(s, row, col, plane, pass);
    if (lvl == 0) lvl = Av1FilterLevel(s, prevRow, prevCol, plane, pass);
    if (lvl == 0) return;
    const int sharp = s.loop_filter_sharpness;
    const int shift = sharp > 4 ? 2 : (sharp > 0 ? 1 : 0);
    const int limit =
        sharp > 0 ? Av1LfClip(1, 9 - sharp, lvl >> shift) : ((lvl >> shift) > 1 ? lvl >> shift : 1);
    const int blimit = 2 * (lvl + 2) + limit;
    const int thresh = lvl >> 4;
    for (int i = 0; i < 4; ++i)
        Av1SampleFilter(s, xP + dy * i, yP + dx * i, plane, limit, blimit, thresh, dx, dy, filterSize);
}

void VAv1LoopFilterFrame(VAv1DecoderState& s) {
    if (s.CodedLossless || s.allow_intrabc) return;
    if (s.loop_filter_level[0] == 0 && s.loop_filter_level[1] == 0) return;
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        // Luma runs both passes: the level of each block decides, and delta lf, a segment's
        // feature or the intra reference delta can raise a frame level of 0.
        if (plane != 0 && s.loop_filter_level[1 + plane] == 0) continue;
        const int rowStep = plane == 0 ? 1 : 1 << s.seq.subsampling_y;
        const int colStep = plane == 0 ? 1 : 1 << s.seq.subsampling_x;
        for (int pass = 0; pass < 2; ++pass)
            for (int row = 0; row < s.MiRows; row += rowStep)
                for (int col = 0; col < s.MiCols; col += colStep)
                    VAv1EdgeLoopFilter(s, plane, pass, row, col);
    }
}
