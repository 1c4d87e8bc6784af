/*
 * Turns dequantised 4x4 coefficients back into values with two integer transforms. Each runs a
 * column pass into a wider temporary and then a row pass that rounds and divides by 8. The input
 * is fully read before any output is written. The arithmetic must stay bit exact, because later
 * blocks are predicted from the pixels it leads to.
 */
#include "File/Image/VVp8Transform.h"

#include <cstdint>

namespace {

// sqrt(2) cos(pi / 8) - 1 and sqrt(2) sin(pi / 8) in 16.16 fixed point.
constexpr int kCosMinusOne = 20091;
constexpr int kSin = 35468;

// 64-bit products: hostile coefficients push the row pass past the 32-bit range.
int MulCos(int v) { return v + int((int64_t(v) * kCosMinusOne) >> 16); }
// The shift rounds down, so MulSin(1) is 0 but MulSin(-1) is -1. For 100, MulSin gives 54 and
// MulCos 100 + 30 = 130.
int MulSin(int v) { return int((int64_t(v) * kSin) >> 16); }

bool Fits16(int v) { return v >= INT16_MIN && v <= INT16_MAX; }

}  // namespace

// Fills out in either case; false means that some sum, taken before the final shift, left the
// 16-bit range.
bool VVp8InverseDct(const int16_t* in, int16_t* out) {
    // Columns first, then rows with rounding; the intermediate keeps full precision.
    int tmp[16];
    bool fits = true;
    for (int i = 0; i < 4; ++i) {
        const int a = in[i] + in[8 + i];
        const int b = in[i] - in[8 + i];
        const int c = MulSin(in[4 + i]) - MulCos(in[12 + i]);
        const int d = MulCos(in[4 + i]) + MulSin(in[12 + i]);
        tmp[i] = a + d;
        tmp[12 + i] = a - d;
        tmp[4 + i] = b + c;
        tmp[8 + i] = b - c;
        fits = fits && Fits16(a + d) && Fits16(a - d) && Fits16(b + c) && Fits16(b - c);
    }
    for (int i = 0; i < 4; ++i) {
        const int* row = tmp + 4 * i;
        // The rounding term sits in a and b, so it reaches all four outputs. A lone DC of 20 gives
        // 24 >> 3 = 3 everywhere.
        const int a = row[0] + row[2] + 4;
        const int b = row[0] - row[2] + 4;
        const int c = MulSin(row[1]) - MulCos(row[3]);
        const int d = MulCos(row[1]) + MulSin(row[3]);
        fits = fits && Fits16(a + d) && Fits16(a - d) && Fits16(b + c) && Fits16(b - c);
        out[4 * i + 0] = int16_t((a + d) >> 3);
        out[4 * i + 3] = int16_t((a - d) >> 3);
        out[4 * i + 1] = int16_t((b + c) >> 3);
        out[4 * i + 2] = int16_t((b - c) >> 3);
    }
    return fits;
}

void VVp8InverseWht(const int16_t* in, int16_t* out) {
    int tmp[16];
    for (int i = 0; i < 4; ++i) {
        const int a = in[i] + in[12 + i];
        const int b = in[4 + i] + in[8 + i];
        const int c = in[4 + i] - in[8 + i];
        const int d = in[i] - in[12 + i];
        tmp[i] = a + b;
        tmp[4 + i] = c + d;
        tmp[8 + i] = a - b;
        tmp[12 + i] = d - c;
    }
    for (int i = 0; i < 4; ++i) {
        const int* row = tmp + 4 * i;
        const int a = row[0] + row[3];
        const int b = row[1] + row[2];
        const int c = row[1] - row[2];
        const int d = row[0] - row[3];
        // Rounding adds 3 here, not 4: a lone first coefficient of 20 gives 23 >> 3 = 2 in all
        // sixteen outputs.
        out[4 * i + 0] = int16_t((a + b + 3) >> 3);
        out[4 * i + 1] = int16_t((c + d + 3) >> 3);
        out[4 * i + 2] = int16_t((a - b + 3) >> 3);
        out[4 * i + 3] = int16_t((d - c + 3) >> 3);
    }
}
