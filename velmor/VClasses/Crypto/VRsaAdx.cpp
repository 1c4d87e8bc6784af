/*
 * Tells callers whether MULX, ADCX and ADOX may be executed here.
 */
#include "Crypto/VRsaAdx.h"

#include "Base/Platform/VCpu.h"

bool VRsaAdx::Supported() { return VCpuHasFeature(kVCpuBmi2) && VCpuHasFeature(kVCpuAdx); }
