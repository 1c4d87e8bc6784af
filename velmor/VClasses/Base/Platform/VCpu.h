// Processor feature detection: one 32-bit feature word, detected once and cached.
// Accelerated code paths ask VCpuHasFeature before they run; tests can mask features off to
// drive every portable path on a machine that has every extension.
#pragma once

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
// The bit of that number (1..15) in the cached word; false for any other index.
bool VCpuHasFeature(int index);
// The second feature family; nothing is detected for it on this platform.
bool VCpuHasExtFeature(int index);

// Processors the calling thread may run on (its affinity, as taskset sets it); at least 1.
int32_t VCpuUsableCount();

// Test seam: features whose bits are set in the mask read as absent until the mask is cleared
// (mask 0). Returns the previous mask.
uint32_t VCpuSetFeatureMaskForTesting(uint32_t disabledBits);
