// GF(2^255 - 19) in four 64-bit limbs (value v0 + v1*2^64 + v2*2^128 + v3*2^192, any value below
// 2^256 standing for its residue), for processors with BMI2 and ADX. Products are 4x4 schoolbook
// rows of MULX with two independent carry chains (ADCX on the low halves, ADOX on the high ones),
// then 2^256 = 38 (mod p) folds the upper half in. Fewer, wider limbs than VFe25519's five of
// 51 bits make a product 16 multiplications instead of 25, which is where X25519 and the signing
// multiplication spend their time (VFe25519's inversion also runs its chain here). Values leave
// this form through ToFe: ToBytes and the comparisons stay with VFe25519. Every operation is
// straight-line code: carries become masks (SBB) and nothing branches or indexes memory on a
// value. Outputs may be the same element as an input. Callers check Supported() first.
#pragma once

#include "Crypto/VFe25519.h"

#include <cstdint>

struct VFe25519Adx {
    uint64_t v[4];

    // Both BMI2 (MULX) and ADX (ADCX, ADOX) are present and not masked off.
    [[nodiscard]] static bool Supported();
    // From five 51-bit limbs (each below 2^54); the result is below 2^256.
    static void FromFe(VFe25519Adx* out, const VFe25519* a);
    // To five limbs: limbs 0..3 below 2^51, limb 4 below 2^52, the same value.
    static void ToFe(VFe25519* out, const VFe25519Adx* a);
    static void Zero(VFe25519Adx* out);
    static void One(VFe25519Adx* out);

    static void Add(VFe25519Adx* out, const VFe25519Adx* a, const VFe25519Adx* b);
    static void Sub(VFe25519Adx* out, const VFe25519Adx* a, const VFe25519Adx* b);
    static void Mul(VFe25519Adx* out, const VFe25519Adx* a, const VFe25519Adx* b);
    static void Square(VFe25519Adx* out, const VFe25519Adx* a);
    static void Mul121666(VFe25519Adx* out, const VFe25519Adx* a);
};

// The loads, the arithmetic and the stores are kept apart: each routine reads its inputs into
// registers inside one asm statement and writes the result afterwards, so aliasing is harmless.
// The product and the square name their inputs through a memory clobber rather than memory
// operands: they already use eleven registers, and an operand's own address register would not
// fit in an unoptimised build that keeps its frame pointer.
inline void VFe25519Adx::Add(VFe25519Adx* out, const VFe25519Adx* a, const VFe25519Adx* b) {
    uint64_t r0, r1, r2, r3, m;
    __asm__("movq 0(%[a]), %[r0]\n\t"
            "movq 8(%[a]), %[r1]\n\t"
            "movq 16(%[a]), %[r2]\n\t"
            "movq 24(%[a]), %[r3]\n\t"
            "addq 0(%[b]), %[r0]\n\t"
            "adcq 8(%[b]), %[r1]\n\t"
            "adcq 16(%[b]), %[r2]\n\t"
            "adcq 24(%[b]), %[r3]\n\t"
            // A carry out of bit 256 is worth 38; adding it can carry once more, and then the low
            // limb is small enough that the second 38 cannot.
            "sbbq %[m], %[m]\n\t"
            "andq $38, %[m]\n\t"
            "addq %[m], %[r0]\n\t"
            "adcq $0, %[r1]\n\t"
            "adcq $0, %[r2]\n\t"
            "adcq $0, %[r3]\n\t"
            "sbbq %[m], %[m]\n\t"
            "andq $38, %[m]\n\t"
            "addq %[m], %[r0]\n\t"
            : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [m] "=&r"(m)
            : [a] "r"(a->v), [b] "r"(b->v), "m"(*(const uint64_t(*)[4])a->v), "m"(*(const uint64_t(*)[4])b->v)
            : "cc");
    out->v[0] = r0;
    out->v[1] = r1;
    out->v[2] = r2;
    out->v[3] = r3;
}

inline void VFe25519Adx::Sub(VFe25519Adx* out, const VFe25519Adx* a, const VFe25519Adx* b) {
    uint64_t r0, r1, r2, r3, m;
    __asm__("movq 0(%[a]), %[r0]\n\t"
            "movq 8(%[a]), %[r1]\n\t"
            "movq 16(%[a]), %[r2]\n\t"
            "movq 24(%[a]), %[r3]\n\t"
            "subq 0(%[b]), %[r0]\n\t"
            "sbbq 8(%[b]), %[r1]\n\t"
            "sbbq 16(%[b]), %[r2]\n\t"
            "sbbq 24(%[b]), %[r3]\n\t"
            // A borrow added 2^256, which is 38 too many; the same argument as in Add bounds the
            // correction to two steps.
            "sbbq %[m], %[m]\n\t"
            "andq $38, %[m]\n\t"
            "subq %[m], %[r0]\n\t"
            "sbbq $0, %[r1]\n\t"
            "sbbq $0, %[r2]\n\t"
            "sbbq $0, %[r3]\n\t"
            "sbbq %[m], %[m]\n\t"
            "andq $38, %[m]\n\t"
            "subq %[m], %[r0]\n\t"
            : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [m] "=&r"(m)
            : [a] "r"(a->v), [b] "r"(b->v), "m"(*(const uint64_t(*)[4])a->v), "m"(*(const uint64_t(*)[4])b->v)
            : "cc");
    out->v[0] = r0;
    out->v[1] = r1;
    out->v[2] = r2;
    out->v[3] = r3;
}

// One row of the schoolbook product: rdx holds a limb of a; the four products with b are added
// into r_i..r_{i+3}, low halves on the CF chain and high halves on the OF chain, and the top
// half starts r_{i+4}, which then takes both chains' last carries.
#define VFE25519ADX_ROW(ri, ri1, ri2, ri3, ri4)                                                              \
    "xorl %k[lo], %k[lo]\n\t"                                                                                \
    "mulxq 0(%[b]), %[lo], %[hi]\n\t"                                                                        \
    "adcxq %[lo], %[" ri "]\n\t"                                                                             \
    "adoxq %[hi], %[" ri1 "]\n\t"                                                                            \
    "mulxq 8(%[b]), %[lo], %[hi]\n\t"                                                                        \
    "adcxq %[lo], %[" ri1 "]\n\t"                                                                            \
    "adoxq %[hi], %[" ri2 "]\n\t"                                                                            \
    "mulxq 16(%[b]), %[lo], %[hi]\n\t"                                                                       \
    "adcxq %[lo], %[" ri2 "]\n\t"                                                                            \
    "adoxq %[hi], %[" ri3 "]\n\t"                                                                            \
    "mulxq 24(%[b]), %[lo], %[" ri4 "]\n\t"                                                                  \
    "adcxq %[lo], %[" ri3 "]\n\t"                                                                            \
    "movl $0, %k[lo]\n\t"                                                                                    \
    "adoxq %[lo], %[" ri4 "]\n\t"                                                                            \
    "adcxq %[lo], %[" ri4 "]\n\t"

// The 512-bit value t0..t7 (t4..t7 in x4..x7) folded to 256 bits: t0..t3 + 38 * (t4..t7), the
// fifth limb of that sum times 38 once more, and a last carry worth 38 that cannot carry again.
#define VFE25519ADX_FOLD                                                                                     \
    "movl $38, %k[d]\n\t"                                                                                    \
    "xorl %k[lo], %k[lo]\n\t"                                                                                \
    "mulxq %[x4], %[lo], %[hi]\n\t"                                                                          \
    "adcxq %[lo], %[t0]\n\t"                                                                                 \
    "adoxq %[hi], %[t1]\n\t"                                                                                 \
    "mulxq %[x5], %[lo], %[hi]\n\t"                                                                          \
    "adcxq %[lo], %[t1]\n\t"                                                                                 \
    "adoxq %[hi], %[t2]\n\t"                                                                                 \
    "mulxq %[x6], %[lo], %[hi]\n\t"                                                                          \
    "adcxq %[lo], %[t2]\n\t"                                                                                 \
    "adoxq %[hi], %[t3]\n\t"                                                                                 \
    "mulxq %[x7], %[lo], %[x4]\n\t"                                                                          \
    "adcxq %[lo], %[t3]\n\t"                                                                                 \
    "movl $0, %k[lo]\n\t"                                                                                    \
    "adoxq %[lo], %[x4]\n\t"                                                                                 \
    "adcxq %[lo], %[x4]\n\t"                                                                                 \
    "imulq $38, %[x4], %[x4]\n\t"                                                                            \
    "addq %[x4], %[t0]\n\t"                                                                                  \
    "adcq $0, %[t1]\n\t"                                                                                     \
    "adcq $0, %[t2]\n\t"                                                                                     \
    "adcq $0, %[t3]\n\t"                                                                                     \
    "sbbq %[lo], %[lo]\n\t"                                                                                  \
    "andq $38, %[lo]\n\t"                                                                                    \
    "addq %[lo], %[t0]\n\t"

inline void VFe25519Adx::Mul(VFe25519Adx* out, const VFe25519Adx* a, const VFe25519Adx* b) {
    // Row i adds a_i * b into t_i..t_{i+4} and leaves t_i final; the eight product limbs end in
    // t0..t3 and x4..x7.
    uint64_t t0, t1, t2, t3, x4, x5, x6, x7, lo, hi, d;
    // The rows come from macros, whose string pieces the formatter cannot lay out.
    // clang-format off
    __asm__(
        // Row 0 (a0): plain ADD/ADC, nothing to accumulate into yet.
        "movq 0(%[a]), %[d]\n\t"
        "mulxq 0(%[b]), %[t0], %[t1]\n\t"
        "mulxq 8(%[b]), %[lo], %[t2]\n\t"
        "addq %[lo], %[t1]\n\t"
        "mulxq 16(%[b]), %[lo], %[t3]\n\t"
        "adcq %[lo], %[t2]\n\t"
        "mulxq 24(%[b]), %[lo], %[x4]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq $0, %[x4]\n\t"
        "movq 8(%[a]), %[d]\n\t" VFE25519ADX_ROW("t1", "t2", "t3", "x4", "x5")
        "movq 16(%[a]), %[d]\n\t" VFE25519ADX_ROW("t2", "t3", "x4", "x5", "x6")
        "movq 24(%[a]), %[d]\n\t" VFE25519ADX_ROW("t3", "x4", "x5", "x6", "x7")
        VFE25519ADX_FOLD
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [x4] "=&r"(x4), [x5] "=&r"(x5),
          [x6] "=&r"(x6), [x7] "=&r"(x7), [lo] "=&r"(lo), [hi] "=&r"(hi), [d] "=&d"(d)
        : [a] "r"(a->v), [b] "r"(b->v)
        : "cc", "memory");
    // clang-format on
    out->v[0] = t0;
    out->v[1] = t1;
    out->v[2] = t2;
    out->v[3] = t3;
}

inline void VFe25519Adx::Square(VFe25519Adx* out, const VFe25519Adx* a) {
    // The six products a_i*a_j (i < j) once, doubled, plus the four squares: ten MULX instead of
    // sixteen. Cross products fill t1..x6; the doubling runs on the CF chain and the squares are
    // added on the OF chain.
    uint64_t t0, t1, t2, t3, x4, x5, x6, x7, lo, hi, d;
    __asm__("movq 0(%[a]), %[d]\n\t"
            "mulxq 8(%[a]), %[t1], %[t2]\n\t"
            "mulxq 16(%[a]), %[lo], %[t3]\n\t"
            "addq %[lo], %[t2]\n\t"
            "mulxq 24(%[a]), %[lo], %[x4]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[x4]\n\t"
            "movq 8(%[a]), %[d]\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t3]\n\t"
            "adoxq %[hi], %[x4]\n\t"
            "mulxq 24(%[a]), %[lo], %[x5]\n\t"
            "adcxq %[lo], %[x4]\n\t"
            "movl $0, %k[lo]\n\t"
            "adoxq %[lo], %[x5]\n\t"
            "adcxq %[lo], %[x5]\n\t"
            "movq 16(%[a]), %[d]\n\t"
            "mulxq 24(%[a]), %[lo], %[x6]\n\t"
            "addq %[lo], %[x5]\n\t"
            "adcq $0, %[x6]\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "movq 0(%[a]), %[d]\n\t"
            "mulxq %[d], %[t0], %[hi]\n\t"
            "adcxq %[t1], %[t1]\n\t"
            "adoxq %[hi], %[t1]\n\t"
            "movq 8(%[a]), %[d]\n\t"
            "mulxq %[d], %[lo], %[hi]\n\t"
            "adcxq %[t2], %[t2]\n\t"
            "adoxq %[lo], %[t2]\n\t"
            "adcxq %[t3], %[t3]\n\t"
            "adoxq %[hi], %[t3]\n\t"
            "movq 16(%[a]), %[d]\n\t"
            "mulxq %[d], %[lo], %[hi]\n\t"
            "adcxq %[x4], %[x4]\n\t"
            "adoxq %[lo], %[x4]\n\t"
            "adcxq %[x5], %[x5]\n\t"
            "adoxq %[hi], %[x5]\n\t"
            "movq 24(%[a]), %[d]\n\t"
            "mulxq %[d], %[lo], %[x7]\n\t"
            "adcxq %[x6], %[x6]\n\t"
            "adoxq %[lo], %[x6]\n\t"
            "movl $0, %k[lo]\n\t"
            "adcxq %[lo], %[x7]\n\t"
            "adoxq %[lo], %[x7]\n\t" VFE25519ADX_FOLD
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [x4] "=&r"(x4), [x5] "=&r"(x5),
              [x6] "=&r"(x6), [x7] "=&r"(x7), [lo] "=&r"(lo), [hi] "=&r"(hi), [d] "=&d"(d)
            : [a] "r"(a->v)
            : "cc", "memory");
    out->v[0] = t0;
    out->v[1] = t1;
    out->v[2] = t2;
    out->v[3] = t3;
}

inline void VFe25519Adx::Mul121666(VFe25519Adx* out, const VFe25519Adx* a) {
    uint64_t r0, r1, r2, r3, h0, h1, h2, d;
    __asm__("movl $121666, %k[d]\n\t"
            "mulxq 0(%[a]), %[r0], %[h0]\n\t"
            "mulxq 8(%[a]), %[r1], %[h1]\n\t"
            "mulxq 16(%[a]), %[r2], %[h2]\n\t"
            "mulxq 24(%[a]), %[r3], %[d]\n\t"
            "addq %[h0], %[r1]\n\t"
            "adcq %[h1], %[r2]\n\t"
            "adcq %[h2], %[r3]\n\t"
            "adcq $0, %[d]\n\t"
            // The fifth limb is below 121666; 38 times it fits one limb.
            "imulq $38, %[d], %[d]\n\t"
            "addq %[d], %[r0]\n\t"
            "adcq $0, %[r1]\n\t"
            "adcq $0, %[r2]\n\t"
            "adcq $0, %[r3]\n\t"
            "sbbq %[d], %[d]\n\t"
            "andq $38, %[d]\n\t"
            "addq %[d], %[r0]\n\t"
            : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [h0] "=&r"(h0), [h1] "=&r"(h1),
              [h2] "=&r"(h2), [d] "=&d"(d)
            : [a] "r"(a->v), "m"(*(const uint64_t(*)[4])a->v)
            : "cc");
    out->v[0] = r0;
    out->v[1] = r1;
    out->v[2] = r2;
    out->v[3] = r3;
}
