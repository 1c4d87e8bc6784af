// Processor feature detection: one 32-bit feature word, detected once and cached.
// Accelerated code paths ask VCpuHasFeature before they run; tests can mask features off to
// drive every portable path on a machine that has every extension.
#pragma once

#include <atomic>
#include <cstdint>

enum VCpuFeature : int {
    kVCpuSsse3 = 1,
    kVCpuSse42 = 2,
    kVCpuAvx2 = 3,
    kVCpuPclmulqdq = 4,
    kVCpuSse41 = 5,
    kVCpuAesNi = 6,
    kVCpuSha = 7,
    kVCpuAvx = 8,
    kVCpuAvx512F = 9,
    kVCpuAvx512Bw = 10,
    kVCpuAvx512Vl = 11,
    kVCpuVaes = 12,
    kVCpuVpclmulqdq = 13,
    kVCpuBmi2 = 14,
    kVCpuAdx = 15,
};

// Runs CPUID and XGETBV; bit 0 (detection done) is always set.
uint32_t VCpuDetectFeatures();
namespace vcpu_detail {
// The detected word with the test mask taken out; 0 until the first question.
extern std::atomic<uint32_t> g_usableWord;
// Detects (once), stores and returns that word.
uint32_t UsableWordSlow();
}  // namespace vcpu_detail

// The bit of that number (1..15) in the cached word; false for any other index. Inline, as
// decoders ask once per block: after the first question it is one relaxed load.
inline bool VCpuHasFeature(int index) {
    if (index < 1 || index > 15) return false;
    uint32_t word = vcpu_detail::g_usableWord.load(std::memory_order_relaxed);
    if (word == 0) word = vcpu_detail::UsableWordSlow();
    return (word >> index) & 1u;
}
// The second feature family; nothing is detected for it on this platform.
bool VCpuHasExtFeature(int index);

// Processors the calling thread may run on (its affinity, as taskset sets it); at least 1.
int32_t VCpuUsableCount();

// Test seam: features whose bits are set in the mask read as absent until the mask is cleared
// (mask 0). Returns the previous mask.
uint32_t VCpuSetFeatureMaskForTesting(uint32_t disabledBits);
