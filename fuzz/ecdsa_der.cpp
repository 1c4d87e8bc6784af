// The strict DER decoder of ECDSA signatures on arbitrary bytes at the widths of P-256, P-384 and
// P-521: whatever it accepts must encode back to exactly the same bytes, so that one signature
// has one encoding.
#include "Crypto/VEcdsaDer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 300) return 0;
    for (int width : {32, 48, 66}) {
        uint8_t r[66], s[66], again[2 * 66 + 9];
        if (!VEcdsaDer::Decode(data, int32_t(size), r, s, width)) continue;
        const int32_t n = VEcdsaDer::Encode(r, s, width, again);
        if (n != int32_t(size) || std::memcmp(again, data, size) != 0) std::abort();
    }
    return 0;
}
