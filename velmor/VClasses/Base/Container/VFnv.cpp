#include "Base/Container/VFnv.h"

uint32_t VFnv1a32(const void* data, int32_t n) {
    if (n < 0 || (!data && n > 0)) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t h = 0x811C9DC5u;
    for (int32_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}
