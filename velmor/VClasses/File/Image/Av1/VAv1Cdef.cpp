#include "File/Image/Av1/VAv1Cdef.h"

#include "File/Image/Av1/VAv1FilterTables.h"

#include <cstdlib>
#include <cstring>

namespace {

[[nodiscard]] int Av1CdefFloorLog2(int v) {
    int n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

[[nodiscard]] int Av1CdefConstrain(int diff, int threshold, int damping) {
    if (!threshold) return 0;
    const int adj = damping - Av1CdefFloorLog2(threshold);
    const int dampingAdj = adj > 0 ? adj : 0;
    const int mag = std::abs(diff);
    int v = threshold - (mag >> dampingAdj);
    if (v < 0) v = 0;
    if (v > mag) v = mag;
    return diff < 0 ? -v : v;
}

// The plane's part of the 8x8 luma block at (miRow, miCol): its first sample and size.
struct Av1CdefArea {
    int subX;
    int subY;
    int x0;
    int y0;
    int w;
    int h;
};

[[nodiscard]] Av1CdefArea Av1CdefBlockArea(const VAv1DecoderState& s, int plane, int miRow, int miCol) {
    const int subX = plane ? s.seq.subsampling_x : 0;
    const int subY = plane ? s.seq.subsampling_y : 0;
    return {subX, subY, (miCol * 4) >> subX, (miRow * 4) >> subY, 8 >> subX, 8 >> subY};
}

// Copies the plane samples of the 8x8 luma block at (miRow, miCol) into FilteredFrame.
void Av1CdefCopyBlock(VAv1DecoderState& s, int miRow, int miCol) {
    for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
        const Av1CdefArea a = Av1CdefBlockArea(s, plane, miRow, miCol);
        const int64_t stride = s.PlaneStride[plane];
        for (int y = a.y0; y < a.y0 + a.h; ++y)
            std::memcpy(s.FilteredFrame[plane] + y * stride + a.x0, s.CurrFrame[plane] + y * stride + a.x0,
                        size_t(a.w) * sizeof(uint16_t));
    }
}

}  // namespace

void VAv1CdefDirection(const VAv1DecoderState& s, int miRow, int miCol, int& direction, int& variance) {
    static constexpr int kDiv[9] = {0, 840, 420, 280, 210, 168, 140, 120, 105};
    int cost[8] = {};
    int partial[8][15] = {};
    const int x0 = miCol * 4;
    const int y0 = miRow * 4;
    const int shift = s.seq.BitDepth - 8;
    const int64_t stride = s.PlaneStride[0];
    for (int i = 0; i < 8; ++i) {
        const uint16_t* row = s.CurrFrame[0] + (y0 + i) * stride + x0;
        for (int j = 0; j < 8; ++j) {
            const int x = (row[j] >> shift) - 128;
            partial[0][i + j] += x;
            partial[1][i + j / 2] += x;
            partial[2][i] += x;
            partial[3][3 + i - j / 2] += x;
            partial[4][7 + i - j] += x;
            partial[5][3 - i / 2 + j] += x;
            partial[6][j] += x;
            partial[7][i / 2 + j] += x;
        }
    }
    for (int i = 0; i < 8; ++i) {
        cost[2] += partial[2][i] * partial[2][i];
        cost[6] += partial[6][i] * partial[6][i];
    }
    cost[2] *= kDiv[8];
    cost[6] *= kDiv[8];
    for (int i = 0; i < 7; ++i) {
        cost[0] += (partial[0][i] * partial[0][i] + partial[0][14 - i] * partial[0][14 - i]) * kDiv[i + 1];
        cost[4] += (partial[4][i] * partial[4][i] + partial[4][14 - i] * partial[4][14 - i]) * kDiv[i + 1];
    }
    cost[0] += partial[0][7] * partial[0][7] * kDiv[8];
    cost[4] += partial[4][7] * partial[4][7] * kDiv[8];
    for (int i = 1; i < 8; i += 2) {
        for (int j = 0; j < 5; ++j) cost[i] += partial[i][3 + j] * partial[i][3 + j];
        cost[i] *= kDiv[8];
        for (int j = 0; j < 3; ++j)
            cost[i] +=
                (partial[i][j] * partial[i][j] + partial[i][10 - j] * partial[i][10 - j]) * kDiv[2 * j + 2];
    }
    int bestCost = 0;
    direction = 0;
    for (int i = 0; i < 8; ++i) {
        if (cost[i] > bestCost) {
            bestCost = cost[i];
            direction = i;
        }
    }
    variance = (bestCost - cost[(direction + 4) & 7]) >> 10;
}

void VAv1CdefFilter(VAv1DecoderState& s, int plane, int miRow, int miCol, int priStr, int secStr, int damping,
                    int direction) {
    const int coeffShift = s.seq.BitDepth - 8;
    const Av1CdefArea a = Av1CdefBlockArea(s, plane, miRow, miCol);
    const int subX = a.subX;
    const int subY = a.subY;
    const int x0 = a.x0;
    const int y0 = a.y0;
    const int64_t stride = s.PlaneStride[plane];
    const uint16_t* src = s.CurrFrame[plane];
    uint16_t* dst = s.FilteredFrame[plane];
    const int strengthIndex = (priStr >> coeffShift) & 1;
    for (int i = 0; i < a.h; ++i) {
        for (int j = 0; j < a.w; ++j) {
            const int x = src[(y0 + i) * stride + x0 + j];
            int sum = 0;
            int mx = x;
            int mn = x;
            // A tap is usable only inside the frame's MI area, across tile edges too.
            auto tap = [&](int dir, int k, int sign, int str, int weight) {
                const int y = y0 + i + sign * vav1::Cdef_Directions[dir][k][0];
                const int xx = x0 + j + sign * vav1::Cdef_Directions[dir][k][1];
                if (y < 0 || xx < 0 || ((y << subY) >> 2) >= s.MiRows || ((xx << subX) >> 2) >= s.MiCols)
                    return;
                const int p = src[y * stride + xx];
                sum += weight * Av1CdefConstrain(p - x, str, damping);
                if (p > mx) mx = p;
                if (p < mn) mn = p;
            };
            for (int k = 0; k < 2; ++k) {
                for (int sign = -1; sign <= 1; sign += 2) {
                    tap(direction, k, sign, priStr, vav1::Cdef_Pri_Taps[strengthIndex][k]);
                    tap((direction - 2) & 7, k, sign, secStr, vav1::Cdef_Sec_Taps[strengthIndex][k]);
                    tap((direction + 2) & 7, k, sign, secStr, vav1::Cdef_Sec_Taps[strengthIndex][k]);
                }
            }
            int v = x + ((8 + sum - (sum < 0)) >> 4);
            if (v < mn) v = mn;
            if (v > mx) v = mx;
            dst[(y0 + i) * stride + x0 + j] = uint16_t(v);
        }
    }
}

void VAv1CdefFrame(VAv1DecoderState& s) {
    if (!s.FilteredFrame[0]) return;
    if (s.CodedLossless || s.allow_intrabc || !s.seq.enable_cdef) {
        for (int plane = 0; plane < s.seq.NumPlanes; ++plane)
            std::memcpy(s.FilteredFrame[plane], s.CurrFrame[plane],
                        size_t(s.PlaneStride[plane]) * size_t(s.PlaneAllocHeight[plane]) * sizeof(uint16_t));
        return;
    }
    const int coeffShift = s.seq.BitDepth - 8;
    const int64_t stride = s.MiStride;
    for (int r = 0; r < s.MiRows; r += 2) {
        for (int c = 0; c < s.MiCols; c += 2) {
            Av1CdefCopyBlock(s, r, c);
            const int idx = s.CdefIdx[int64_t(r & ~15) * stride + (c & ~15)];
            if (idx == 0xFF) continue;
            const uint8_t* skips = s.Skips + int64_t(r) * stride + c;
            if (skips[0] && skips[1] && skips[stride] && skips[stride + 1]) continue;
            int yDir = 0;
            int var = 0;
            VAv1CdefDirection(s, r, c, yDir, var);
            int priStr = s.cdef_y_pri_strength[idx] << coeffShift;
            const int secStr = s.cdef_y_sec_strength[idx] << coeffShift;
            const int dir = priStr == 0 ? 0 : yDir;
            const int varStr =
                (var >> 6) ? (Av1CdefFloorLog2(var >> 6) < 12 ? Av1CdefFloorLog2(var >> 6) : 12) : 0;
            priStr = var ? (priStr * (4 + varStr) + 8) >> 4 : 0;
            const int damping = s.CdefDamping + coeffShift;
            VAv1CdefFilter(s, 0, r, c, priStr, secStr, damping, dir);
            if (s.seq.NumPlanes == 1) continue;
            const int uvPri = s.cdef_uv_pri_strength[idx] << coeffShift;
            const int uvSec = s.cdef_uv_sec_strength[idx] << coeffShift;
            const int uvDir =
                uvPri == 0 ? 0 : vav1::Cdef_Uv_Dir[s.seq.subsampling_x][s.seq.subsampling_y][yDir];
            VAv1CdefFilter(s, 1, r, c, uvPri, uvSec, damping - 1, uvDir);
            VAv1CdefFilter(s, 2, r, c, uvPri, uvSec, damping - 1, uvDir);
        }
    }
}
