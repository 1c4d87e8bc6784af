#include "Crypto/VCheckedRandom.h"

#include "Base/Platform/VSysRandom.h"
#include "Crypto/VConstantTime.h"

bool VIsRepeatedByte(const void* bytes, int32_t length) {
    if (!bytes || length < 32) return false;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint8_t diff = 0;
    for (int32_t i = 1; i < length; ++i) diff |= uint8_t(p[i] ^ p[0]);
    return diff == 0;
}

bool VRandomBytesChecked(void* buffer, int32_t count) {
    if (!buffer || count < 1 || count > (1 << 30)) return false;
    if (!VRandomBytes(buffer, count)) {
        VSecureZero(buffer, size_t(count));
        return false;
    }
    if (!VIsRepeatedByte(buffer, count)) return true;
    if (!VRandomBytes(buffer, count) || VIsRepeatedByte(buffer, count)) {
        VSecureZero(buffer, size_t(count));
        return false;
    }
    return true;
}
