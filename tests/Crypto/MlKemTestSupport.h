// Helpers for the ML-KEM and hybrid key-share tests: the hashes from OpenSSL, so the checks do not
// lean on our own Keccak, and the encapsulation the library leaves out (the client never
// encapsulates), built from its K-PKE encryption.
#pragma once

#include "Crypto/VMlKem768.h"
#include "CryptoTestUtil.h"

#include <openssl/evp.h>

#include <cstring>

namespace ctest {

inline Bytes MlKemDigest(const EVP_MD* md, const uint8_t* data, size_t length, size_t outLength) {
    Bytes out(outLength);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    const bool xof = EVP_MD_flags(md) & EVP_MD_FLAG_XOF;
    const bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, data, length) == 1 &&
                    (xof ? EVP_DigestFinalXOF(ctx, out.data(), outLength) == 1
                         : EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == outLength);
    EVP_MD_CTX_free(ctx);
    if (!ok) out.clear();
    return out;
}

// The implicit-rejection secret: the first 32 bytes of SHAKE256(z || c).
inline Bytes MlKemRejectionKey(const uint8_t* dk, const uint8_t* c) {
    Bytes in(dk + VMlKem768::kDkZ, dk + VMlKem768::kDkZ + 32);
    in.insert(in.end(), c, c + VMlKem768::kCiphertextSize);
    return MlKemDigest(EVP_shake256(), in.data(), in.size(), 32);
}

// ML-KEM.Encaps_internal(ek, m): (K, r) = SHA3-512(m || SHA3-256(ek)), c = K-PKE.Encrypt(ek, m, r).
// Returns K; c receives the 1088-byte ciphertext.
inline Bytes MlKemEncapsulate(const uint8_t* ek, const uint8_t* m, uint8_t* c) {
    Bytes in(m, m + 32);
    const Bytes h = MlKemDigest(EVP_sha3_256(), ek, VMlKem768::kEncapsKeySize, 32);
    in.insert(in.end(), h.begin(), h.end());
    const Bytes kr = MlKemDigest(EVP_sha3_512(), in.data(), in.size(), 64);
    VMlKem768::PkeEncrypt(ek, m, kr.data() + 32, c);
    return Bytes(kr.begin(), kr.begin() + 32);
}

}  // namespace ctest
