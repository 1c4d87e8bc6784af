/*
 * Seals and opens single AES-GCM fragments laid out as explicit nonce, ciphertext, tag. Both
 * directions rebuild the same additional data from the caller's sequence, type and version, so a
 * mismatch in any of them makes opening fail. No sequence counter is held here: the caller
 * supplies and advances it.
 */
#include "Net/Tls/VTls12Record.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VAesGcm.h"

#include <cstring>

namespace {

void PutBe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// sequence (8) || type || version (2) || plaintext length (2).
void AdditionalData(uint64_t sequence, uint8_t type, uint16_t version, int32_t length, uint8_t* aad) {
    // The length is that of the plaintext, not of the fragment, so Open has to subtract the
    // overhead before calling this. A length of 300 is stored as 0x01, 0x2C.
    PutBe64(aad, sequence);
    aad[8] = type;
    aad[9] = uint8_t(version >> 8);
    aad[10] = uint8_t(version);
    aad[11] = uint8_t(length >> 8);
    aad[12] = uint8_t(length);
}

}  // namespace

int32_t VTls12Record::Seal(const uint8_t* key, int32_t keyLength, const uint8_t* salt, uint64_t sequence,
                           uint8_t contentType, uint16_t version, const uint8_t* plaintext, int32_t length,
                           uint8_t* fragment) {
    // The unsigned cast turns a negative length into a huge one, so a single comparison rejects
    // both ends of the range.
    if (!key || !salt || !fragment || uint32_t(length) > uint32_t(kMaxPlaintext) ||
        (!plaintext && length > 0) || (keyLength != 16 && keyLength != 32))
        return -1;
    uint8_t nonce[12];
    uint8_t aad[13];
    uint8_t tag[16];
    std::memcpy(nonce, salt, 4);
    // GCM needs a fresh nonce for every record under a key, so the caller must not reuse a
    // sequence with the same key and salt.
    PutBe64(nonce + 4, sequence);
    AdditionalData(sequence, contentType, version, length, aad);
    const bool ok = keyLength == 16
                        ? VAesGcm::Seal128(key, nonce, aad, 13, plaintext, length, fragment + 8, tag)
                        : VAesGcm::Seal256(key, nonce, aad, 13, plaintext, length, fragment + 8, tag);
    // For 5 plaintext bytes the nonce fills 0 to 7, the ciphertext 8 to 12 and the tag 13 to 28,
    // 29 bytes in all.
    std::memcpy(fragment, nonce + 4, 8);
    std::memcpy(fragment + 8 + length, tag, 16);
    VSecureZero(nonce, sizeof nonce);
    VSecureZero(tag, sizeof tag);
    return ok ? length + kOverhead : -1;
}

int32_t VTls12Record::Open(const uint8_t* key, int32_t keyLength, const uint8_t* salt, uint64_t sequence,
                           uint8_t contentType, uint16_t version, const uint8_t* fragment,
                           int32_t fragmentLength, uint8_t* plaintext, int32_t capacity) {
    if (!key || !salt || !fragment || !plaintext || capacity < 0 || (keyLength != 16 && keyLength != 32) ||
        fragmentLength < kOverhead)
        return -1;
    const int32_t n = fragmentLength - kOverhead;
    if (n > kMaxPlaintext || n > capacity) return -1;
    uint8_t nonce[12];
    uint8_t aad[13];
    std::memcpy(nonce, salt, 4);
    // The nonce is read from the fragment, since the sender chooses it; the expected sequence
    // still counts through the additional data.
    std::memcpy(nonce + 4, fragment, 8);
    AdditionalData(sequence, contentType, version, n, aad);
    const uint8_t* tag = fragment + 8 + n;
    const bool ok = keyLength == 16 ? VAesGcm::Open128(key, nonce, aad, 13, fragment + 8, n, tag, plaintext)
                                    : VAesGcm::Open256(key, nonce, aad, 13, fragment + 8, n, tag, plaintext);
    VSecureZero(nonce, sizeof nonce);
    // An empty record opens with 0, so only a negative result means failure.
    return ok ? n : -1;
}

int32_t VTls12Record::SealAes128Gcm(const uint8_t* key, const uint8_t* salt, uint64_t sequence,
                                    uint8_t contentType, uint16_t version, const uint8_t* plaintext,
                                    int32_t length, uint8_t* fragment) {
    return Seal(key, 16, salt, sequence, contentType, version, plaintext, length, fragment);
}

int32_t VTls12Record::OpenAes128Gcm(const uint8_t* key, const uint8_t* salt, uint64_t sequence,
                                    uint8_t contentType, uint16_t version, const uint8_t* fragment,
                                    int32_t fragmentLength, uint8_t* plaintext, int32_t capacity) {
    return Open(key, 16, salt, sequence, contentType, version, fragment, fragmentLength, plaintext, capacity);
}
