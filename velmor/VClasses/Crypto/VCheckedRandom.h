// Random bytes from the operating system with a sanity check: a draw of 32 bytes or more that
// comes back as one repeated byte is taken as a broken generator and drawn once more.
#pragma once

#include <cstdint>

// True when the buffer holds count (1..2^30) fresh random bytes. A null buffer or a count out of
// range gives false and leaves the buffer alone; any other failure wipes the buffer.
[[nodiscard]] bool VRandomBytesChecked(void* buffer, int32_t count);
// True when the length is at least 32 and every byte equals the first.
bool VIsRepeatedByte(const void* bytes, int32_t length);
