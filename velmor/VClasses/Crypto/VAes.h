// AES (FIPS 197) for 16-, 24- and 32-byte keys: the key context VAes with its ECB and CTR modes,
// and one-shot CBC and ECB operations on a raw key. Each key picks a back end: the AES-NI
// instructions when the processor has them, else the constant-time bitsliced software cipher.
// Nothing allocates; every temporary that held key material is wiped before return.
//
// Bulk operations refuse (and write nothing) on a bad length, a null pointer, a missing key or
// an output that overlaps its input other than exactly (in-place use is allowed). No padding is
// added or removed: CBC and ECB take whole 16-byte blocks.
#pragma once

#include <cstdint>

class VAes {
public:
    static constexpr int kBlockSize = 16;
    static constexpr int kMaxRounds = 14;
    static constexpr int kScheduleKeys = kMaxRounds + 1;

    enum BackEnd : uint8_t { kBackEndNone = 0, kBackEndAesNi = 1, kBackEndExt = 2, kBackEndSoftware = 3 };

    VAes();
    ~VAes();
    VAes(const VAes&) = delete;
    VAes& operator=(const VAes&) = delete;

    // Each setter wipes the context first; false (context left empty) for a null key or a length
    // other than 16, 24 or 32.
    [[nodiscard]] bool SetEncryptKey(const uint8_t* key, int32_t keyLength);
    // As SetEncryptKey, and also ready to decrypt.
    [[nodiscard]] bool SetDecryptKey(const uint8_t* key, int32_t keyLength);
    // Keys the bitsliced software back end whatever the processor offers.
    [[nodiscard]] bool SetKeySoftware(const uint8_t* key, int32_t keyLength);
    void Wipe();

    // Null out: nothing. Null in or no key (or, to decrypt, no decryption schedule): out becomes
    // 16 zero bytes. in and out may be the same block.
    void EncryptBlock(const uint8_t* in, uint8_t* out) const;
    void DecryptBlock(const uint8_t* in, uint8_t* out) const;

    [[nodiscard]] bool EncryptEcb(const uint8_t* in, int32_t length, uint8_t* out) const;
    [[nodiscard]] bool DecryptEcb(const uint8_t* in, int32_t length, uint8_t* out) const;
    // CTR keystream XOR for any length above 0. Bytes 12..15 of the counter block are a 32-bit
    // big-endian block counter that wraps within those bytes; bytes 0..11 never change. On return
    // the counter block holds the next unused value (a partial last block spends its value).
    [[nodiscard]] bool CtrXor(uint8_t* counter, const uint8_t* in, int32_t length, uint8_t* out) const;

    // One block under a raw key; nothing is cached. Null out: nothing; null in, null key or a
    // bad key length: 16 zero bytes.
    static void EncryptBlockWithKey(const uint8_t* in, uint8_t* out, const uint8_t* key, int32_t keyLength);

    int32_t Rounds() const { return rounds_; }
    int32_t KeyLength() const { return keyLength_; }
    uint8_t BackEndTag() const { return backEnd_; }
    bool DecryptReady() const { return decryptReady_ != 0; }
    const uint8_t* HardwareEncryptSchedule() const { return hwEnc_; }
    const uint8_t* HardwareDecryptSchedule() const { return hwDec_; }
    const uint32_t (*SoftwareSchedule() const)[8] { return soft_; }

private:
    bool CheckKey(const uint8_t* key, int32_t keyLength);
    bool BulkRefused(const uint8_t* in, int32_t length, const uint8_t* out) const;

    alignas(16) uint8_t hwEnc_[kScheduleKeys * 16];
    alignas(16) uint8_t hwDec_[kScheduleKeys * 16];
    uint32_t soft_[kScheduleKeys][8];
    int32_t rounds_;
    int32_t keyLength_;
    uint8_t backEnd_;
    uint8_t decryptReady_;
};

// One-shot CBC on a raw key. The IV is updated to the last ciphertext block so that a following
// call continues the chain. Refused (nothing written, IV untouched) for a length <= 0 or not a
// multiple of 16, a null pointer, or an output partially overlapping the input.
class VAesCbc {
public:
    [[nodiscard]] static bool Decrypt128(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                         const uint8_t* key);
    [[nodiscard]] static bool Encrypt128(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                         const uint8_t* key);
    [[nodiscard]] static bool Decrypt256(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                         const uint8_t* key);
    [[nodiscard]] static bool Encrypt256(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                         const uint8_t* key);

    // The software forms (bitsliced back end) for any valid key length.
    [[nodiscard]] static bool DecryptSoftware(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                              const uint8_t* key, int32_t keyLength);
    [[nodiscard]] static bool EncryptSoftware(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv,
                                              const uint8_t* key, int32_t keyLength);
};

// One-shot AES-256 ECB on a raw key (note: the key comes first here). Same refusals as VAesCbc.
class VAesEcb {
public:
    [[nodiscard]] static bool Decrypt256(const uint8_t* key, const uint8_t* in, int32_t length, uint8_t* out);
    [[nodiscard]] static bool Encrypt256(const uint8_t* key, const uint8_t* in, int32_t length, uint8_t* out);
};
