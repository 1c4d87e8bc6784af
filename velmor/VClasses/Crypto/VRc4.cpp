/*
 * Shuffles a 256-byte permutation with the key, then keeps swapping its entries to draw one mask
 * byte per data byte, so the same call encrypts and decrypts.
 */
#include "Crypto/VRc4.h"

#include "Crypto/VConstantTime.h"

void VPdfRc4Crypt(const uint8_t* key, int32_t keyLength, const uint8_t* input, int32_t length,
                  uint8_t* output) {
    if (!key || keyLength <= 0 || !input || !output || length <= 0) return;
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        // The cast wraps modulo 256, which keeps j inside s: 200 + 100 gives 44.
        j = uint8_t(j + s[i] + key[i % keyLength]);
        const uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    uint8_t x = 0;
    uint8_t y = 0;
    for (int32_t n = 0; n < length; ++n) {
        x = uint8_t(x + 1);
        y = uint8_t(y + s[x]);
        const uint8_t t = s[x];
        s[x] = s[y];
        s[y] = t;
        // The index is taken after the swap; swapping later would change the key stream.
        output[n] = uint8_t(input[n] ^ s[uint8_t(s[x] + s[y])]);
    }
    VSecureZero(s, sizeof s);
}
