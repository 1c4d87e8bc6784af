// The ChaCha20 stream cipher of RFC 8439 (256-bit key, 96-bit nonce, 32-bit block counter): the
// block function and a stream XOR with portable, 4-way SSSE3 and 8-way AVX2 implementations that
// give identical bytes. Nothing is allocated; key material and keystream copies are wiped.
#pragma once

#include <cstdint>

class VChaCha20 {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 12;
    static constexpr int kBlockSize = 64;

    // RFC 8439 section 2.3 state: constants, key words, counter, nonce words.
    static void InitState(uint32_t* state, const uint8_t* key, const uint8_t* nonce, uint32_t counter);
    // Twenty rounds, then the input state added word by word.
    static void Rounds(const uint32_t* state, uint32_t* out);
    // One keystream block; null key or nonce gives 64 zero bytes, a null output does nothing.
    static void Block(const uint8_t* key, const uint8_t* nonce, uint32_t counter, uint8_t* out);
    // out = in XOR keystream from the first counter. False for null key/nonce/in/out (with a
    // length above 0), a negative length or a shifted overlap (nothing written), and when the
    // message would need a counter beyond 0xFFFFFFFF (output zero-filled). out == in is allowed.
    [[nodiscard]] static bool Xor(const uint8_t* key, const uint8_t* nonce, uint32_t counter,
                                  const uint8_t* in, int32_t length, uint8_t* out);

    static void XorScalar(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                          int32_t length, uint8_t* out);
    [[nodiscard]] static bool XorSsse3(const uint8_t* key, const uint8_t* nonce, uint32_t counter,
                                       const uint8_t* in, int32_t length, uint8_t* out);
    [[nodiscard]] static bool XorAvx2(const uint8_t* key, const uint8_t* nonce, uint32_t counter,
                                      const uint8_t* in, int32_t length, uint8_t* out);
    static void Blocks4(const uint32_t* state, uint32_t counter, const uint8_t* in, uint8_t* out);
    static void Blocks8(const uint32_t* state, uint32_t counter, const uint8_t* in, uint8_t* out);
};
