// The multiply-add row under the RSA Montgomery products, for processors with BMI2 and ADX: MULX
// leaves the flags alone, so the high half of each product is added on the CF chain (ADCX) while
// the running sum comes in on the OF chain (ADOX), and a row costs about two instructions per limb
// less than the portable one. The loop counts with LEA and JRCXZ, which touch no flags, so both
// chains run across the whole row. Nothing branches or indexes memory on a value: the row's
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

// One limb at a time for length mod 4, then four at a time; the labels are local to the statement.
inline uint64_t VRsaAdx::MulAddRow(uint64_t* out, const uint64_t* in, const uint64_t* a, int32_t length,
                                   uint64_t b, uint64_t carry) {
    const uint64_t single = uint64_t(length) & 3u;
    const uint64_t quads = uint64_t(length) >> 2;
    uint64_t lo, hi, counter;
    __asm__ volatile("xorl %k[lo], %k[lo]\n\t"  // clears CF and OF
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
                     "movq %[quads], %[n]\n\t"
                     "3:\n\t"
                     "jrcxz 4f\n\t"
                     "mulxq 0(%[a]), %[lo], %[hi]\n\t"
                     "adcxq %[h], %[lo]\n\t"
                     "adoxq 0(%[in]), %[lo]\n\t"
                     "movq %[lo], 0(%[out])\n\t"
                     "mulxq 8(%[a]), %[lo], %[h]\n\t"
                     "adcxq %[hi], %[lo]\n\t"
                     "adoxq 8(%[in]), %[lo]\n\t"
                     "movq %[lo], 8(%[out])\n\t"
                     "mulxq 16(%[a]), %[lo], %[hi]\n\t"
                     "adcxq %[h], %[lo]\n\t"
                     "adoxq 16(%[in]), %[lo]\n\t"
                     "movq %[lo], 16(%[out])\n\t"
                     "mulxq 24(%[a]), %[lo], %[h]\n\t"
                     "adcxq %[hi], %[lo]\n\t"
                     "adoxq 24(%[in]), %[lo]\n\t"
                     "movq %[lo], 24(%[out])\n\t"
                     "leaq 32(%[a]), %[a]\n\t"
                     "leaq 32(%[in]), %[in]\n\t"
                     "leaq 32(%[out]), %[out]\n\t"
                     "leaq -1(%[n]), %[n]\n\t"
                     "jmp 3b\n\t"
                     "4:\n\t"
                     // The sum of the row is below 2^(64 (length + 1)): both last carries fit.
                     "movl $0, %k[lo]\n\t"
                     "adcxq %[lo], %[h]\n\t"
                     "adoxq %[lo], %[h]\n\t"
                     : [h] "+r"(carry), [a] "+r"(a), [in] "+r"(in), [out] "+r"(out), [lo] "=&r"(lo),
                       [hi] "=&r"(hi), [n] "=&c"(counter)
                     : [single] "r"(single), [quads] "r"(quads), "d"(b)
                     : "cc", "memory");
    return carry;
}
