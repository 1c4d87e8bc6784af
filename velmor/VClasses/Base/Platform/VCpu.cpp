#include "Base/Platform/VCpu.h"

#include <atomic>
#include <cpuid.h>
#include <sched.h>

namespace {

std::atomic<uint32_t> g_featureWord{0};
std::atomic<uint32_t> g_disabledMask{0};

uint64_t ReadXcr0() {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (uint64_t(edx) << 32) | eax;
}

inline bool Bit(uint32_t word, int bit) { return (word >> bit) & 1u; }

}  // namespace

uint32_t VCpuDetectFeatures() {
    uint32_t word = 1;
    unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf == 0) return word;
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    const uint32_t ecx1 = c, edx1 = d;
    const bool sse2Fxsr = Bit(edx1, 26) && Bit(edx1, 24);
    const bool osxsave = Bit(ecx1, 27);
    const uint64_t xcr0 = osxsave ? ReadXcr0() : 0;
    const bool ymmState = (xcr0 & 0x6) == 0x6;
    const bool zmmState = (xcr0 & 0xe0) == 0xe0;
    const bool avx = Bit(ecx1, 28) && osxsave && ymmState;

    if (sse2Fxsr && Bit(ecx1, 9)) word |= 1u << kVCpuSsse3;
    if (sse2Fxsr && Bit(ecx1, 20)) word |= 1u << kVCpuSse42;
    if (sse2Fxsr && Bit(ecx1, 1)) word |= 1u << kVCpuPclmulqdq;
    if (sse2Fxsr && Bit(ecx1, 19)) word |= 1u << kVCpuSse41;
    if (sse2Fxsr && Bit(ecx1, 25)) word |= 1u << kVCpuAesNi;
    if (avx) word |= 1u << kVCpuAvx;

    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        const uint32_t ebx7 = b, ecx7 = c;
        if (Bit(ebx7, 5) && avx) word |= 1u << kVCpuAvx2;
        if (sse2Fxsr && Bit(ebx7, 29)) word |= 1u << kVCpuSha;
        const bool avx512Base = Bit(ecx1, 28) && ymmState && zmmState && osxsave;
        if (avx512Base && Bit(ebx7, 16)) {
            word |= 1u << kVCpuAvx512F;
            if (Bit(ebx7, 30)) word |= 1u << kVCpuAvx512Bw;
            if (Bit(ebx7, 31)) word |= 1u << kVCpuAvx512Vl;
        }
        if (avx && Bit(ecx7, 9)) word |= 1u << kVCpuVaes;
        if (avx && Bit(ecx7, 10)) word |= 1u << kVCpuVpclmulqdq;
        if (Bit(ebx7, 8)) word |= 1u << kVCpuBmi2;
        if (Bit(ebx7, 19)) word |= 1u << kVCpuAdx;
    }
    return word;
}

namespace {

uint32_t DetectedWord() {
    uint32_t word = g_featureWord.load(std::memory_order_relaxed);
    if (word == 0) {
        // A race only repeats the same detection.
        word = VCpuDetectFeatures();
        g_featureWord.store(word, std::memory_order_relaxed);
    }
    return word;
}

}  // namespace

std::atomic<uint32_t> vcpu_detail::g_usableWord{0};

uint32_t vcpu_detail::UsableWordSlow() {
    // Bit 0 is always set, so the word is never 0 once stored. Stored only if no mask change
    // stored one meanwhile, so a first question racing the test seam cannot undo its mask.
    uint32_t word = DetectedWord() & ~g_disabledMask.load(std::memory_order_relaxed);
    uint32_t expected = 0;
    if (!g_usableWord.compare_exchange_strong(expected, word, std::memory_order_relaxed)) return expected;
    return word;
}

bool VCpuHasExtFeature(int) { return false; }

uint32_t VCpuSetFeatureMaskForTesting(uint32_t disabledBits) {
    const uint32_t previous = g_disabledMask.exchange(disabledBits & ~1u, std::memory_order_relaxed);
    vcpu_detail::g_usableWord.store(DetectedWord() & ~(disabledBits & ~1u), std::memory_order_relaxed);
    return previous;
}

int32_t VCpuUsableCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 1 ? int32_t(count) : 1;
}
