// Random bytes from the operating system's generator.
#pragma once

#include <cstdint>

// Fills n bytes; false for a null buffer, n <= 0 or a failure of the generator.
[[nodiscard]] bool VRandomBytes(void* buffer, int32_t n);
