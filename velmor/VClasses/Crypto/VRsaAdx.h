// The multiply-add row under the RSA Montgomery products, for processors with BMI2 and ADX: MULX
// leaves the flags alone, so the high half of each product is added on the CF chain (ADCX) while
// the running sum comes in on the OF chain (ADOX): two carry chains in one pass where the portable
// row forms 128-bit sums. The loop counts with LEA and JRCXZ, which touch no flags, so both chains
// run across the whole row. Nothing branches or indexes memory on a value: the row's
// length is public. Callers check Supported() first.
#pragma once

#include <cstdint>

class VRsaAdx {
public:
    // Both BMI2 (MULX) and ADX (ADCX, ADOX) are present and not masked off.
    [[nodiscard]] static bool Supported();
    // out[j] = in[j] + a[j] * b over length limbs as one number, with carry added at limb 0;
    // returns the limb above them. out may be in or in - 1: each in[j] is read before out[j] is
    // written.
    [[nodiscard]] static uint64_t MulAddRow(uint64_t* out, const uint64_t* in, const uint64_t* a,
                                            int32_t length, uint64_t b, uint64_t carry);
};

// Four limbs at byte offsets o..o+24 of a, in and out: the high half of each product waits in h or
// hi for the next limb's ADCX.
#define VRSAADX_QUAD(o0, o1, o2, o3)                                                                         \
    "mulxq " o0 "(%[a]), %[lo], %[hi]\n\t"                                                                   \
    "adcxq %[h], %[lo]\n\t"                                                                                  \
    "adoxq " o0 "(%[in]), %[lo]\n\t"                                                                         \
    "movq %[lo], " o0 "(%[out])\n\t"                                                                         \
    "mulxq " o1 "(%[a]), %[lo], %[h]\n\t"                                                                    \
    "adcxq %[hi], %[lo]\n\t"                                                                                 \
    "adoxq " o1 "(%[in]), %[lo]\n\t"                                                                         \
    "movq %[lo], " o1 "(%[out])\n\t"                                                                         \
    "mulxq " o2 "(%[a]), %[lo], %[hi]\n\t"                                                                   \
    "adcxq %[h], %[lo]\n\t"                                                                                  \
    "adoxq " o2 "(%[in]), %[lo]\n\t"                                                                         \
    "movq %[lo], " o2 "(%[out])\n\t"                                                                         \
    "mulxq " o3 "(%[a]), %[lo], %[h]\n\t"                                                                    \
    "adcxq %[hi], %[lo]\n\t"                                                                                 \
    "adoxq " o3 "(%[in]), %[lo]\n\t"                                                                         \
    "movq %[lo], " o3 "(%[out])\n\t"

// One limb at a time for length mod 4, one block of four when length mod 8 is 4 or more, then
// eight at a time; the labels are local to the statement.
__attribute__((always_inline)) inline uint64_t VRsaAdx::MulAddRow(uint64_t* out, const uint64_t* in,
                                                                  const uint64_t* a, int32_t length,
                                                                  uint64_t b, uint64_t carry) {
    const uint64_t single = uint64_t(length) & 3u;
    const uint64_t quad = (uint64_t(length) >> 2) & 1u;
    const uint64_t octs = uint64_t(length) >> 3;
    uint64_t lo, hi, counter;
    // The blocks come from a macro, whose string pieces the formatter cannot lay out.
    // clang-format off
    __asm__ volatile(
        "xorl %k[lo], %k[lo]\n\t"  // clears CF and OF
        "movq %[single], %[n]\n\t"
        "1:\n\t"
        "jrcxz 2f\n\t"
        "mulxq (%[a]), %[lo], %[hi]\n\t"
        "adcxq %[h], %[lo]\n\t"
        "adoxq (%[in]), %[lo]\n\t"
        "movq %[lo], (%[out])\n\t"
        "movq %[hi], %[h]\n\t"
        "leaq 8(%[a]), %[a]\n\t"
        "leaq 8(%[in]), %[in]\n\t"
        "leaq 8(%[out]), %[out]\n\t"
        "leaq -1(%[n]), %[n]\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "movq %[quad], %[n]\n\t"
        "jrcxz 3f\n\t"
        VRSAADX_QUAD("0", "8", "16", "24")
        "leaq 32(%[a]), %[a]\n\t"
        "leaq 32(%[in]), %[in]\n\t"
        "leaq 32(%[out]), %[out]\n\t"
        "3:\n\t"
        // JRCXZ reaches 127 bytes only: the skip past the eight-limb loop goes through a JMP.
        "movq %[octs], %[n]\n\t"
        "jrcxz 6f\n\t"
        "jmp 4f\n\t"
        "6:\n\t"
        "jmp 5f\n\t"
        "4:\n\t"
        VRSAADX_QUAD("0", "8", "16", "24")
        VRSAADX_QUAD("32", "40", "48", "56")
        "leaq 64(%[a]), %[a]\n\t"
        "leaq 64(%[in]), %[in]\n\t"
        "leaq 64(%[out]), %[out]\n\t"
        "leaq -1(%[n]), %[n]\n\t"
        "jrcxz 5f\n\t"
        "jmp 4b\n\t"
        "5:\n\t"
        // The sum of the row is below 2^(64 (length + 1)): both last carries fit.
        "movl $0, %k[lo]\n\t"
        "adcxq %[lo], %[h]\n\t"
        "adoxq %[lo], %[h]\n\t"
        : [h] "+r"(carry), [a] "+r"(a), [in] "+r"(in), [out] "+r"(out), [lo] "=&r"(lo), [hi] "=&r"(hi),
          [n] "=&c"(counter)
        : [single] "r"(single), [quad] "r"(quad), [octs] "r"(octs), "d"(b)
        : "cc", "memory");
    // clang-format on
    return carry;
}

#undef VRSAADX_QUAD
