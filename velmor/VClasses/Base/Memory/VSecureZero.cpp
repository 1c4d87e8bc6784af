// The one secure wipe, in a file of its own so that the small constant-time check programs can take
// it without the rest of the memory front.
#include "Base/Memory/VMemory.h"

#include <cstring>

void VSecureZero(void* p, size_t n) {
    if (!p || n == 0) return;
    std::memset(p, 0, n);
    // The asm claims to read the memory, so the stores above must happen.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
