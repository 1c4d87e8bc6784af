/*
 * Predicts whole blocks and 4x4 luma subblocks from the pixels above and to the left in the same
 * plane. Both functions first gather these edge pixels, putting fixed values where the frame ends,
 * then fill a separate, tightly packed buffer and leave the plane unchanged. The caller must have
 * reconstructed the earlier blocks in decoding order, because each prediction reads their final
 * unfiltered pixels.
 */
#include "File/Image/VVp8Predict.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr uint8_t kAboveOutside = 127;
constexpr uint8_t kLeftOutside = 129;

uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
// Weights 1, 2, 1 with rounding: 10, 20 and 31 give (81 + 2) >> 2 = 20.
uint8_t Avg3(int x, int y, int z) { return uint8_t((x + 2 * y + z + 2) >> 2); }
uint8_t Avg2(int x, int y) { return uint8_t((x + y + 1) >> 1); }

}  // namespace

void VVp8PredictBlock(const uint8_t* plane, int stride, int x, int y, int size, int mode,
                      uint8_t* prediction) {
    uint8_t above[16];
    uint8_t left[16];
    const bool hasAbove = y > 0;
    const bool hasLeft = x > 0;
    const uint8_t* origin = plane + ptrdiff_t(y) * stride + x;
    if (hasAbove) {
        std::memcpy(above, origin - stride, size_t(size));
    } else {
        std::memset(above, kAboveOutside, size_t(size));
    }
    for (int i = 0; i < size; ++i) left[i] = hasLeft ? origin[ptrdiff_t(i) * stride - 1] : kLeftOutside;
    // The top row is tested first, so the block at (0, 0) gets 127, not 129. The plane is read
    // only when both neighbours exist.
    const int aboveLeft = !hasAbove ? kAboveOutside : !hasLeft ? kLeftOutside : origin[-stride - 1];

    switch (mode) {
    case kVp8VPred:
        for (int r = 0; r < size; ++r) std::memcpy(prediction + r * size, above, size_t(size));
        break;
    case kVp8HPred:
        for (int r = 0; r < size; ++r) std::memset(prediction + r * size, left[r], size_t(size));
        break;
    case kVp8TmPred:
        // The sum can leave the byte range: left 200, above 180 and corner 100 give 280, stored as
        // 255.
        for (int r = 0; r < size; ++r)
            for (int c = 0; c < size; ++c)
                prediction[r * size + c] = Clamp255(left[r] + above[c] - aboveLeft);
        break;
    default: {
        // DC from the edges inside the frame: both, one, or neither (128).
        const int shift = size == 16 ? 4 : 3;
        int sum = 0;
        int value = 128;
        if (hasAbove && hasLeft) {
            for (int i = 0; i < size; ++i) sum += above[i] + left[i];
            value = (sum + size) >> (shift + 1);
        } else if (hasAbove || hasLeft) {
            const uint8_t* edge = hasAbove ? above : left;
            for (int i = 0; i < size; ++i) sum += edge[i];
            value = (sum + (size >> 1)) >> shift;
        }
        std::memset(prediction, value, size_t(size * size));
        break;
    }
    }
}

void VVp8PredictSubblock(const uint8_t* plane, int stride, int mbX, int mbY, int mbw, int subColumn,
                         int subRow, int mode, uint8_t* prediction) {
    const int x = mbX * 16 + subColumn * 4;
    const int y = mbY * 16 + subRow * 4;
    const uint8_t* origin = plane + ptrdiff_t(y) * stride + x;
    const bool topOfFrame = y == 0;
    const bool leftOfFrame = x == 0;

    // e[0..3] = left column bottom to top, e[4] = above-left, e[5..12] = above and above-right.
    uint8_t e[13];
    // The left column is stored upwards so that e runs as one continuous line from bottom left,
    // round the corner, to above right. The diagonal modes can then cross the corner without a
    // special case.
    for (int i = 0; i < 4; ++i) e[3 - i] = leftOfFrame ? kLeftOutside : origin[ptrdiff_t(i) * stride - 1];
    e[4] = topOfFrame ? kAboveOutside : leftOfFrame ? kLeftOutside : origin[-stride - 1];
    if (topOfFrame) {
        std::memset(e + 5, kAboveOutside, 8);
    } else {
        std::memcpy(e + 5, origin - stride, 4);
        // For columns 0 to 2 the four pixels above right belong to a subblock that is already
        // reconstructed, in this macroblock or the one above.
        if (subColumn < 3) {
            std::memcpy(e + 9, origin - stride + 4, 4);
        } else if (mbY == 0) {
            // The right column takes its above-right pixels from the row above the macroblock.
            std::memset(e + 9, kAboveOutside, 4);
        } else {
            // In column 3 the macroblock to the right is not decoded yet, so all four subblock
            // rows use the bottom pixel row of the macroblocks above.
            const uint8_t* aboveRow = plane + (ptrdiff_t(mbY) * 16 - 1) * stride + mbX * 16;
            // The last macroblock has no neighbour above right, so the final pixel of the row
            // above is repeated.
            if (mbX == mbw - 1) {
                std::memset(e + 9, aboveRow[15], 4);
            } else {
                std::memcpy(e + 9, aboveRow + 16, 4);
            }
        }
    }
    const uint8_t* A = e + 5;  // A[-1] is the above-left pixel
    // Reverses the left column, so l[0] to l[3] run from top to bottom.
    const uint8_t L[5] = {e[4], e[3], e[2], e[1], e[0]};
    const uint8_t* l = L + 1;  // l[-1] is the above-left pixel
    uint8_t b[4][4];
    switch (mode) {
    case kVp8BTm:
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) b[r][c] = Clamp255(l[r] + A[c] - A[-1]);
        break;
    case kVp8BVe:
        // Unlike the whole-block vertical mode, this one smooths the row above; column 3 reads
        // A[4], the first pixel above right.
        for (int c = 0; c < 4; ++c) b[0][c] = b[1][c] = b[2][c] = b[3][c] = Avg3(A[c - 1], A[c], A[c + 1]);
        break;
    case kVp8BHe:
        for (int r = 0; r < 4; ++r) {
            // No pixel below l[3] is available, so the last row counts l[3] twice.
            const uint8_t v = r < 3 ? Avg3(l[r - 1], l[r], l[r + 1]) : Avg3(l[2], l[3], l[3]);
            std::memset(b[r], v, 4);
        }
        break;
    case kVp8BLd:
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                // Only the bottom-right pixel reaches i = 6, where A[8] would be past the edge and
                // A[7] is used again.
                const int i = r + c;
                b[r][c] = i < 6 ? Avg3(A[i], A[i + 1], A[i + 2]) : Avg3(A[6], A[7], A[7]);
            }
        break;
    case kVp8BRd:
        // Down-right diagonals: e[4 - (r - c)] is the edge pixel on the diagonal through (r, c).
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                // i runs from 1 at the bottom left to 7 at the top right, so reads stay within
                // e[0] to e[8].
                const int i = 4 - r + c;
                b[r][c] = Avg3(e[i - 1], e[i], e[i + 1]);
            }
        break;
    // Each value repeats two rows down and one column right, as b[0][0] does at b[2][1]. The lower
    // rows of column 0 draw on the left edge.
    case kVp8BVr:
        b[3][0] = Avg3(e[1], e[2], e[3]);
        b[2][0] = Avg3(e[2], e[3], e[4]);
        b[3][1] = b[1][0] = Avg3(e[3], e[4], e[5]);
        b[2][1] = b[0][0] = Avg2(e[4], e[5]);
        b[3][2] = b[1][1] = Avg3(e[4], e[5], e[6]);
        b[2][2] = b[0][1] = Avg2(e[5], e[6]);
        b[3][3] = b[1][2] = Avg3(e[5], e[6], e[7]);
        b[2][3] = b[0][2] = Avg2(e[6], e[7]);
        b[1][3] = Avg3(e[6], e[7], e[8]);
        b[0][3] = Avg2(e[7], e[8]);
        break;
    case kVp8BVl:
        b[0][0] = Avg2(A[0], A[1]);
        b[1][0] = Avg3(A[0], A[1], A[2]);
        b[2][0] = b[0][1] = Avg2(A[1], A[2]);
        b[1][1] = b[3][0] = Avg3(A[1], A[2], A[3]);
        b[2][1] = b[0][2] = Avg2(A[2], A[3]);
        b[3][1] = b[1][2] = Avg3(A[2], A[3], A[4]);
        b[2][2] = b[0][3] = Avg2(A[3], A[4]);
        b[3][2] = b[1][3] = Avg3(A[3], A[4], A[5]);
        // These last two pixels leave the pattern of the others: b[2][3] takes three pixels where
        // the rest of row 2 takes two. The format defines them so, and decoding must match it
        // exactly.
        b[2][3] = Avg3(A[4], A[5], A[6]);
        b[3][3] = Avg3(A[5], A[6], A[7]);
        break;
    // Here a value repeats one row down and two columns right, as b[2][0] does at b[3][2].
    case kVp8BHd:
        b[3][0] = Avg2(e[0], e[1]);
        b[3][1] = Avg3(e[0], e[1], e[2]);
        b[2][0] = b[3][2] = Avg2(e[1], e[2]);
        b[2][1] = b[3][3] = Avg3(e[1], e[2], e[3]);
        b[2][2] = b[1][0] = Avg2(e[2], e[3]);
        b[2][3] = b[1][1] = Avg3(e[2], e[3], e[4]);
        b[1][2] = b[0][0] = Avg2(e[3], e[4]);
        b[1][3] = b[0][1] = Avg3(e[3], e[4], e[5]);
        b[0][2] = Avg3(e[4], e[5], e[6]);
        b[0][3] = Avg3(e[5], e[6], e[7]);
        break;
    case kVp8BHu:
        b[0][0] = Avg2(l[0], l[1]);
        b[0][1] = Avg3(l[0], l[1], l[2]);
        b[0][2] = b[1][0] = Avg2(l[1], l[2]);
        b[0][3] = b[1][1] = Avg3(l[1], l[2], l[3]);
        b[1][2] = b[2][0] = Avg2(l[2], l[3]);
        b[1][3] = b[2][1] = Avg3(l[2], l[3], l[3]);
        // The left column is used up here, so the remaining pixels repeat its last one.
        b[2][2] = b[2][3] = b[3][0] = b[3][1] = b[3][2] = b[3][3] = l[3];
        break;
    default: {
        // Starting at 4 rounds the division by 8. Filler pixels do count here: in the frame's
        // top-left corner 4 x 127 + 4 x 129 + 4 = 1028 gives 128.
        int v = 4;
        for (int i = 0; i < 4; ++i) v += A[i] + l[i];
        std::memset(b, v >> 3, sizeof(b));
        break;
    }
    }
    std::memcpy(prediction, b, 16);
}
