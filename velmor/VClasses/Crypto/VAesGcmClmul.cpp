// GHASH with PCLMULQDQ: the kernels of VAesGcmClmulKernel.inc, built for SSE and for AVX
// encodings and chosen per call.
#include "Base/Platform/VCpu.h"
#include "Crypto/VAesGcm.h"
#include "Crypto/VAesSupport.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#include <wmmintrin.h>

using namespace vaes_detail;

// The kernels are compiled twice with different instruction sets; gcc takes the target from a
// pragma, clang from an attribute applied to every function in the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,ssse3,sse2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,ssse3,sse2")
#endif
namespace ghash_sse {
#include "Crypto/VAesGcmClmulKernel.inc"
}  // namespace ghash_sse
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("pclmul,ssse3,avx"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("pclmul,ssse3,avx")
#endif
namespace ghash_avx {
#include "Crypto/VAesGcmClmulKernel.inc"
}  // namespace ghash_avx
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

void VGhash::PrepareKeyClmul(const uint8_t* h, uint8_t* table) {
    if (!table) return;
    if (!h) {
        SecureZero(table, kTableSize);
        return;
    }
    if (VCpuHasFeature(kVCpuAvx)) ghash_avx::PrepareKey(h, table);
    else ghash_sse::PrepareKey(h, table);
}

void VGhash::UpdateBlocksClmul(uint8_t* acc, const uint8_t* table, const uint8_t* blocks, int32_t count) {
    if (!acc || !table || !blocks || count <= 0) return;
    if (VCpuHasFeature(kVCpuAvx)) ghash_avx::UpdateBlocks(acc, table, blocks, count);
    else ghash_sse::UpdateBlocks(acc, table, blocks, count);
}
