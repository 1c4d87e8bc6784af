// The constant-time software back end of AES: two blocks at a time held as eight 32-bit bit
// planes. Plane k holds bit k of every byte; bit j of a plane is byte j of the first block and
// bit 16 + j byte j of the second. Bytes are numbered as in FIPS 197 (byte j is row j mod 4,
// column j div 4), so each 4-bit group of a half is one column with row r at bit r.
//
// SubBytes is a fixed Boolean circuit (inversion in GF(2^8) as x^254 by bitsliced squarings and
// products, between the affine maps), ShiftRows and MixColumns are masked shifts: no memory index
// and no branch depends on key or data.
#pragma once

#include <cstdint>

class VAesSoft {
public:
    // Writes rounds = keyLength / 4 + 6 and rounds + 1 plane round keys, each holding the key
    // byte's bits in both halves so that one schedule serves both blocks of a pair. The key length
    // (16, 24 or 32) is checked by the callers.
    static void ExpandKey(const uint8_t* key, int32_t keyLength, int32_t* rounds, uint32_t schedule[][8]);
    // The S-box on four bytes, in place.
    static void SubWord(uint8_t* word);
    static void SubBytes(uint32_t* q);
    static void InvSubBytes(uint32_t* q);
    static void EncryptPair(uint32_t* q, int32_t rounds, const uint32_t schedule[][8]);
    // The plain inverse cipher: the same schedule as encryption.
    static void DecryptPair(uint32_t* q, int32_t rounds, const uint32_t schedule[][8]);

    // Bytes to planes and back. A null second block packs as zeros / is not written.
    static void Pack(const uint8_t* first, const uint8_t* second, uint32_t* q);
    static void Unpack(const uint32_t* q, uint8_t* first, uint8_t* second);

    // Mode cores; every argument check is the caller's.
    static void EncryptEcb(const uint32_t schedule[][8], int32_t rounds, const uint8_t* in, int32_t length,
                           uint8_t* out);
    static void DecryptEcb(const uint32_t schedule[][8], int32_t rounds, const uint8_t* in, int32_t length,
                           uint8_t* out);
    static void CtrXor(const uint32_t schedule[][8], int32_t rounds, uint8_t* counter, const uint8_t* in,
                       int32_t length, uint8_t* out);
};
