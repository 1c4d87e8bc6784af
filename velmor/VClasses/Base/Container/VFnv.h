// FNV-1a, 32-bit (offset basis 0x811C9DC5, prime 16777619).
#pragma once

#include <cstdint>

// n < 0 or a null pointer with n > 0 gives 0; n = 0 gives the offset basis.
uint32_t VFnv1a32(const void* data, int32_t n);
