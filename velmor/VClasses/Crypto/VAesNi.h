// The AES-NI back end: key expansion, single blocks, ECB (eight blocks per pass), CBC (decryption
// four blocks per pass) and CTR (eight, then four blocks per pass). Schedules are rounds + 1 round
// keys of 16 bytes in FIPS 197 byte order; the decryption schedule is in the order of the
// Equivalent Inverse Cipher (FIPS 197 section 5.3.5). Callers must have checked VCpuHasFeature
// for AES-NI; every function repeats the argument checks of its public counterpart.
#pragma once

#include <cstdint>

class VAesNi {
public:
    // Zeroes the 15-key schedule, then fills rounds + 1 keys; a null key or another length leaves zeros.
    static void ExpandKey(const uint8_t* key, int32_t keyLength, uint8_t* schedule);
    static void ExpandKey128(const uint8_t* key, uint8_t* schedule);
    static void ExpandKey192(const uint8_t* key, uint8_t* schedule);
    static void ExpandKey256(const uint8_t* key, uint8_t* schedule);
    static void MakeDecryptKeys(const uint8_t* encSchedule, int32_t rounds, uint8_t* decSchedule);

    // Null out: nothing. Null schedule or in, or rounds not 10, 12 or 14: zero output.
    static void EncryptBlock(const uint8_t* schedule, int32_t rounds, const uint8_t* in, uint8_t* out);
    static void DecryptBlock(const uint8_t* decSchedule, int32_t rounds, const uint8_t* in, uint8_t* out);

    [[nodiscard]] static bool EncryptEcb(const uint8_t* schedule, int32_t rounds, const uint8_t* in,
                                         int32_t length, uint8_t* out);
    [[nodiscard]] static bool DecryptEcb(const uint8_t* decSchedule, int32_t rounds, const uint8_t* in,
                                         int32_t length, uint8_t* out);

    [[nodiscard]] static bool CbcEncrypt(const uint8_t* key, int32_t keyLength, int32_t rounds, uint8_t* iv,
                                         const uint8_t* in, int32_t length, uint8_t* out);
    [[nodiscard]] static bool CbcDecrypt(const uint8_t* key, int32_t keyLength, int32_t rounds, uint8_t* iv,
                                         const uint8_t* in, int32_t length, uint8_t* out);
    [[nodiscard]] static bool CbcEncrypt128(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                            const uint8_t* key);
    [[nodiscard]] static bool CbcDecrypt128(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                            const uint8_t* key);
    [[nodiscard]] static bool CbcEncrypt256(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                            const uint8_t* key);
    [[nodiscard]] static bool CbcDecrypt256(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                            const uint8_t* key);

    [[nodiscard]] static bool CtrXor(const uint8_t* schedule, int32_t rounds, uint8_t* counter,
                                     const uint8_t* in, int32_t length, uint8_t* out);
    static void CtrXorCore(const uint8_t* schedule, int32_t rounds, uint8_t* counter, const uint8_t* in,
                           int32_t length, uint8_t* out);

    // Null out: nothing; null in or key: zero output. Expand, encrypt one block, wipe.
    static void EncryptBlockWithKey128(const uint8_t* in, uint8_t* out, const uint8_t* key);
    static void EncryptBlockWithKey192(const uint8_t* in, uint8_t* out, const uint8_t* key);
    static void EncryptBlockWithKey256(const uint8_t* in, uint8_t* out, const uint8_t* key);
};
