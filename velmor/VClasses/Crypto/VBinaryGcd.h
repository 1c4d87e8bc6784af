// One batch of the optimized binary GCD (Pornin, "Optimized binary GCD for modular inversion",
// IACR ePrint 2020/972, algorithm 2), shared by the inversions of the curve fields and of RSA.
// Variable time: for public or blinded values only.
#pragma once

#include <cstdint>
#include <utility>

// The matrix of 31 steps, scaled by 2^31: after them, (f0 a + g0 b) / 2^31 and (f1 a + g1 b) / 2^31
// are the new a and b (up to sign when aa and bb were approximations).
struct VGcdMatrix {
    int64_t f0 = 1, g0 = 0, f1 = 0, g1 = 1;
};

// Runs the 31 steps on aa and bb: the low 31 bits of a and b below the top 33 bits of the longer
// of them (the whole numbers when both fit in 64 bits).
inline VGcdMatrix VGcdSteps31(uint64_t aa, uint64_t bb) {
    VGcdMatrix m;
    for (int j = 0; j < 31; ++j) {
        if (aa & 1) {
            if (aa < bb) {
                std::swap(aa, bb);
                std::swap(m.f0, m.f1);
                std::swap(m.g0, m.g1);
            }
            aa -= bb;
            m.f0 -= m.f1;
            m.g0 -= m.g1;
        }
        aa >>= 1;
        m.f1 *= 2;
        m.g1 *= 2;
    }
    return m;
}
