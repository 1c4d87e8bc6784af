#include "Crypto/VCryptoCpu.h"

#include "Base/Platform/VCpu.h"

bool VCpuHasSsse3() { return VCpuHasFeature(kVCpuSsse3); }
bool VCpuHasAvx2() { return VCpuHasFeature(kVCpuAvx2); }
bool VCpuHasPclmul() { return VCpuHasFeature(kVCpuPclmulqdq); }
bool VCpuHasAesNi() { return VCpuHasFeature(kVCpuAesNi); }
bool VCpuHasShaNi() {
    return VCpuHasFeature(kVCpuSha) && VCpuHasFeature(kVCpuSsse3) && VCpuHasFeature(kVCpuSse41);
}

bool VCpuHasExtAes() { return VCpuHasExtFeature(1); }
bool VCpuHasExtSha1() { return VCpuHasExtFeature(2); }
bool VCpuHasExtSha256() { return VCpuHasExtFeature(3); }
bool VCpuHasExtSha512() { return VCpuHasExtFeature(4); }
bool VCpuHasExtClmul() { return VCpuHasExtFeature(6); }
