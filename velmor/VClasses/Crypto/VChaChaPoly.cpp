#include "Crypto/VChaChaPoly.h"

#include "Crypto/VChaCha20.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VPoly1305.h"

#include <cstring>

namespace {

const uint8_t kZeros[16] = {};

// The output text may not share a byte with the key, the nonce, the AAD or the tag.
bool OverlapsParameters(const uint8_t* out, int32_t length, const uint8_t* key, const uint8_t* nonce,
                        const uint8_t* aad, int32_t aadLength, const uint8_t* tag) {
    const uint64_t n = uint64_t(length);
    return VRangesOverlap(out, n, key, 32) || VRangesOverlap(out, n, nonce, 12) ||
           (aadLength > 0 && VRangesOverlap(out, n, aad, uint64_t(aadLength))) ||
           VRangesOverlap(out, n, tag, 16);
}

void ComputeTag(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, int32_t aadLength,
                const uint8_t* ciphertext, int32_t length, uint8_t* tag) {
    uint8_t polyKey[32];
    VChaChaPoly::DerivePolyKey(key, nonce, polyKey);
    VPoly1305 st;
    VPoly1305::Init(&st, polyKey);
    VChaChaPoly::MacAeadData(&st, aad, aadLength, ciphertext, length);
    VPoly1305::Final(&st, tag);
    VPoly1305::Wipe(&st);
    VSecureZero(polyKey, sizeof polyKey);
}

}  // namespace

void VChaChaPoly::DerivePolyKey(const uint8_t* key, const uint8_t* nonce, uint8_t* polyKey) {
    uint8_t block[64];
    VChaCha20::Block(key, nonce, 0, block);
    std::memcpy(polyKey, block, 32);
    VSecureZero(block, sizeof block);
}

void VChaChaPoly::MacAeadData(VPoly1305* st, const uint8_t* aad, int32_t aadLength, const uint8_t* ciphertext,
                              int32_t length) {
    if (aadLength > 0) {
        VPoly1305::Update(st, aad, aadLength);
        if (aadLength % 16) VPoly1305::Update(st, kZeros, 16 - aadLength % 16);
    }
    if (length > 0) {
        VPoly1305::Update(st, ciphertext, length);
        if (length % 16) VPoly1305::Update(st, kZeros, 16 - length % 16);
    }
    uint8_t lengths[16];
    const uint64_t a = uint64_t(aadLength > 0 ? aadLength : 0), c = uint64_t(length > 0 ? length : 0);
    std::memcpy(lengths, &a, 8);
    std::memcpy(lengths + 8, &c, 8);
    VPoly1305::Update(st, lengths, 16);
    VSecureZero(lengths, sizeof lengths);
}

bool VChaChaPoly::Seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, int32_t aadLength,
                       const uint8_t* plaintext, int32_t length, uint8_t* ciphertext, uint8_t* tag) {
    if (!tag) return false;
    if (!key || !nonce || aadLength < 0 || length < 0 || (!aad && aadLength > 0)) {
        std::memset(tag, 0, 16);
        return false;
    }
    if (length == 0) {
        ComputeTag(key, nonce, aad, aadLength, nullptr, 0, tag);
        return true;
    }
    if (!plaintext || !ciphertext || VBuffersPartiallyOverlap(ciphertext, plaintext, uint64_t(length)) ||
        OverlapsParameters(ciphertext, length, key, nonce, aad, aadLength, tag)) {
        std::memset(tag, 0, 16);
        return false;
    }
    if (!VChaCha20::Xor(key, nonce, 1, plaintext, length, ciphertext)) {
        std::memset(tag, 0, 16);
        return false;
    }
    ComputeTag(key, nonce, aad, aadLength, ciphertext, length, tag);
    return true;
}

bool VChaChaPoly::Open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, int32_t aadLength,
                       const uint8_t* ciphertext, int32_t length, const uint8_t* tag, uint8_t* plaintext) {
    if (!key || !nonce || !tag || aadLength < 0 || length < 0 || (!aad && aadLength > 0) ||
        (length > 0 && !ciphertext)) {
        if (plaintext && length > 0) VSecureZero(plaintext, size_t(length));
        return false;
    }
    if (length > 0 && !plaintext) return false;
    if (length > 0) {
        const bool shifted = VBuffersPartiallyOverlap(plaintext, ciphertext, uint64_t(length));
        if (shifted || OverlapsParameters(plaintext, length, key, nonce, aad, aadLength, tag)) {
            if (!VRangesOverlap(plaintext, uint64_t(length), ciphertext, uint64_t(length)))
                VSecureZero(plaintext, size_t(length));
            return false;
        }
    }
    uint8_t expected[16];
    ComputeTag(key, nonce, aad, aadLength, ciphertext, length, expected);
    const bool match = VPoly1305::TagEqual(expected, tag, 16);
    VSecureZero(expected, sizeof expected);
    if (!match) {
        if (plaintext && length > 0) VSecureZero(plaintext, size_t(length));
        return false;
    }
    if (length == 0) return true;
    if (!VChaCha20::Xor(key, nonce, 1, ciphertext, length, plaintext)) {
        VSecureZero(plaintext, size_t(length));
        return false;
    }
    return true;
}
