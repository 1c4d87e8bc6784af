#include "Crypto/VPbkdf2.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VMd5.h"
#include "Crypto/VSha1.h"
#include "Crypto/VSha256.h"

#include <cstring>

namespace {

using Bulk = void (*)(const uint8_t*, size_t, uint8_t*);

Bulk BulkFor(VHashType type) {
    switch (type) {
    case kVHashMd5: return &VMd5::CompressBlocks;
    case kVHashSha1: return &VSha1::CompressBlocks;
    default: return &VSha256::CompressBlocks;
    }
}

// The iterations are HMACs of one digest-sized message, and the inner and outer blocks then carry
// the same padding: one block, filled once, serves both compressions of every iteration. The bytes
// are those of VHmacKey::MacShort(key, u, hashLength, u).
void IterateInPlace(const VHmacKey& key, int32_t hashLength, int32_t iterations, uint8_t* u, uint8_t* t) {
    const Bulk bulk = BulkFor(key.type);
    uint8_t block[64] = {};
    block[hashLength] = 0x80;
    const uint64_t bits = uint64_t(64 + hashLength) * 8;
    for (int i = 0; i < 8; ++i) {
        // MD5 stores its length little-endian (RFC 1321 section 3.2), the SHA family big-endian.
        const int shift = key.type == kVHashMd5 ? 8 * i : 56 - 8 * i;
        block[56 + i] = uint8_t(bits >> shift);
    }
    uint8_t state[32];
    for (int32_t k = 1; k < iterations; ++k) {
        std::memcpy(block, u, size_t(hashLength));
        std::memcpy(state, key.inner, 32);
        bulk(block, 1, state);
        std::memcpy(block, state, size_t(hashLength));
        std::memcpy(state, key.outer, 32);
        bulk(block, 1, state);
        std::memcpy(u, state, size_t(hashLength));
        for (int32_t j = 0; j < hashLength; j += 4) {
            uint32_t a, b;
            std::memcpy(&a, t + j, 4);
            std::memcpy(&b, u + j, 4);
            a ^= b;
            std::memcpy(t + j, &a, 4);
        }
    }
    VSecureZero(block, sizeof block);
    VSecureZero(state, sizeof state);
}

}  // namespace

bool VPbkdf2::Derive(VHashType type, int32_t hashLength, const void* password, int32_t passwordLength,
                     const void* salt, int32_t saltLength, int32_t iterations, uint8_t* out,
                     int32_t outLength) {
    if (!out || outLength < 1 || outLength > kMaxOutput) return false;
    if (iterations < 1 || iterations > kMaxIterations || passwordLength < 0 ||
        (!password && passwordLength > 0) || saltLength < 0 || saltLength > kMaxSalt ||
        (!salt && saltLength > 0)) {
        VSecureZero(out, size_t(outLength));
        return false;
    }
    VHmacKey key;
    // The hash length must be the digest length of the type: it sizes every block below.
    if (!VHmacKey::Init(&key, type, password, passwordLength) || key.digestLength != hashLength) {
        VHmacKey::Wipe(&key);
        VSecureZero(out, size_t(outLength));
        return false;
    }

    // Later blocks read the salt again after earlier blocks were written, so an output that
    // overlaps it works from a copy.
    const uint8_t* s = static_cast<const uint8_t*>(salt);
    VByteBuffer saltCopy;
    if (outLength > hashLength && VRangesOverlap(out, uint64_t(outLength), salt, uint64_t(saltLength))) {
        saltCopy.InitFromBytes(salt, uint32_t(saltLength));
        if (saltCopy.Size() != uint32_t(saltLength)) {
            VHmacKey::Wipe(&key);
            VSecureZero(out, size_t(outLength));
            return false;
        }
        s = saltCopy.Data();
    }

    uint8_t u[32], t[32], shortMessage[55];
    const int32_t blocks = (outLength + hashLength - 1) / hashLength;
    for (int32_t i = 1; i <= blocks; ++i) {
        const uint8_t counter[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        if (saltLength <= 51) {
            if (saltLength) std::memcpy(shortMessage, s, size_t(saltLength));
            std::memcpy(shortMessage + saltLength, counter, 4);
            VHmacKey::MacShort(&key, shortMessage, saltLength + 4, u);
        } else {
            VHmac ctx;
            (void)VHmac::Start(&ctx, &key);
            VHmac::Update(&ctx, s, saltLength);
            VHmac::Update(&ctx, counter, 4);
            VHmac::Final(&ctx, type, u, hashLength);
        }
        std::memcpy(t, u, size_t(hashLength));
        IterateInPlace(key, hashLength, iterations, u, t);
        const int32_t offset = (i - 1) * hashLength;
        const int32_t take = outLength - offset < hashLength ? outLength - offset : hashLength;
        std::memcpy(out + offset, t, size_t(take));
    }
    VSecureZero(u, sizeof u);
    VSecureZero(t, sizeof t);
    VSecureZero(shortMessage, sizeof shortMessage);
    VHmacKey::Wipe(&key);
    saltCopy.SecureRelease();
    return true;
}

bool VPbkdf2::DeriveSha1(const void* password, int32_t passwordLength, const void* salt, int32_t saltLength,
                         int32_t iterations, uint8_t* out, int32_t outLength) {
    return Derive(kVHashSha1, 20, password, passwordLength, salt, saltLength, iterations, out, outLength);
}
