/*
 * Derives facts about a key from its stored numbers, without changing them.
 */
#include "Crypto/VRsaKey.h"

int32_t VRsaKey::ModulusBits() const {
    const uint8_t* p = n.Bytes();
    const int32_t length = n.Length();
    if (!p) return 0;
    for (int32_t i = 0; i < length; ++i) {
        if (p[i] == 0) continue;
        int32_t bits = 0;
        for (uint32_t v = p[i]; v; v >>= 1) ++bits;
        // Leading zero bytes do not count: 00 01 00 gives 8 * (3 - 1 - 1) + 1 = 9.
        return 8 * (length - i - 1) + bits;
    }
    return 0;
}

bool VRsaKey::HasCrt() const {
    return !p.IsNull() && !q.IsNull() && !dP.IsNull() && !dQ.IsNull() && !qInv.IsNull() &&
           !publicExponent.IsNull();
}
