#include "Crypto/VMlKem768.h"
#include "Crypto/VX25519MlKem768.h"
#include "CryptoTestUtil.h"
#include "MlKemTestSupport.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using ctest::Bytes;
using ctest::ToHex;

// A server's X25519 key pair made by OpenSSL, and its side of the agreement.
struct HybridServerKey {
    uint8_t priv[32] = {}, pub[32] = {};

    HybridServerKey() {
        EVP_PKEY* key = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        size_t n = 32, m = 32;
        const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1 &&
                        EVP_PKEY_get_raw_private_key(key, priv, &n) == 1 &&
                        EVP_PKEY_get_raw_public_key(key, pub, &m) == 1;
        EXPECT_TRUE(ok);
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(ctx);
    }

    Bytes Agree(const uint8_t* peer) const {
        Bytes out(32);
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
        EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t len = 32;
        const bool ok = key && pk && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                        EVP_PKEY_derive_set_peer(ctx, pk) == 1 &&
                        EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
        EXPECT_TRUE(ok);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pk);
        EVP_PKEY_free(key);
        return out;
    }
};

// The client's inputs and its share.
struct HybridClient {
    uint8_t priv[32], d[32], z[32];
    uint8_t share[VX25519MlKem768::kClientShareSize];
    uint8_t dk[VMlKem768::kDecapsKeySize];

    HybridClient() {
        for (int i = 0; i < 32; ++i) {
            priv[i] = uint8_t(0x40 + 3 * i);
            d[i] = uint8_t(i * 29 + 1);
            z[i] = uint8_t(0xF0 - i);
        }
        EXPECT_TRUE(VX25519MlKem768::MakeKeyShare(priv, d, z, share, dk));
    }
};

}  // namespace

// The share is ML-KEM's encapsulation key for (d, z) followed by the X25519 public key (checked
// against OpenSSL), and the decapsulation key is ML-KEM's.
TEST(X25519MlKem768, KeyShareLayout) {
    const HybridClient client;
    uint8_t ek[VMlKem768::kEncapsKeySize], dk[VMlKem768::kDecapsKeySize];
    ASSERT_TRUE(VMlKem768::GenerateKeyPair(client.d, client.z, ek, dk));
    EXPECT_EQ(ToHex(client.share, sizeof ek), ToHex(ek, sizeof ek));
    EXPECT_EQ(ToHex(client.dk, sizeof dk), ToHex(dk, sizeof dk));

    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, client.priv, 32);
    uint8_t pub[32];
    size_t len = 32;
    ASSERT_TRUE(key && EVP_PKEY_get_raw_public_key(key, pub, &len) == 1);
    EVP_PKEY_free(key);
    EXPECT_EQ(ToHex(client.share + sizeof ek, 32), ToHex(pub, 32));
}

// A server share built by encapsulating to the client's key, with an X25519 key from OpenSSL:
// the secret is the encapsulated ML-KEM secret then the X25519 secret. A damaged ciphertext still
// succeeds with the implicit-rejection half; a refused half leaves the output as it was.
TEST(X25519MlKem768, SharedSecretFromServerShares) {
    const HybridClient client;
    const HybridServerKey server;
    const Bytes x25519 = server.Agree(client.share + VMlKem768::kEncapsKeySize);
    uint8_t m[32];
    for (int i = 0; i < 32; ++i) m[i] = uint8_t(0x11 * i + 5);
    uint8_t serverShare[VX25519MlKem768::kServerShareSize];
    const Bytes mlKem = ctest::MlKemEncapsulate(client.share, m, serverShare);
    std::memcpy(serverShare + VMlKem768::kCiphertextSize, server.pub, 32);

    uint8_t secret[64];
    ASSERT_TRUE(VX25519MlKem768::SharedSecret(serverShare, client.priv, client.dk, secret));
    EXPECT_EQ(ToHex(secret, 64), ToHex(mlKem) + ToHex(x25519));

    Bytes damaged(serverShare, serverShare + sizeof serverShare);
    damaged[1000] ^= 0x80;
    ASSERT_TRUE(VX25519MlKem768::SharedSecret(damaged.data(), client.priv, client.dk, secret));
    EXPECT_EQ(ToHex(secret, 64), ToHex(ctest::MlKemRejectionKey(client.dk, damaged.data())) + ToHex(x25519));

    struct Refusal {
        const char* name;
        int dkByte;       // byte of the decapsulation key to change, or -1
        bool zeroX25519;  // the server's X25519 key made all zero
    };
    const Refusal refusals[] = {
        {"all-zero X25519 key", -1, true},
        {"stored hash of the decapsulation key changed", VMlKem768::kDkHash + 3, false},
        {"embedded encapsulation key changed", VMlKem768::kDkEncapsKey + 40, false},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        Bytes share(serverShare, serverShare + sizeof serverShare);
        Bytes dk(client.dk, client.dk + sizeof client.dk);
        if (r.dkByte >= 0) dk[size_t(r.dkByte)] ^= 1;
        if (r.zeroX25519) std::memset(share.data() + VMlKem768::kCiphertextSize, 0, 32);
        std::memset(secret, 0x5A, sizeof secret);
        EXPECT_FALSE(VX25519MlKem768::SharedSecret(share.data(), client.priv, dk.data(), secret));
        EXPECT_EQ(ToHex(secret, 64), ToHex(Bytes(64, 0x5A)));
    }
}

// Null pointers: false, and neither the share, the decapsulation key nor the secret is written.
TEST(X25519MlKem768, NullPointersWriteNothing) {
    const HybridClient client;
    uint8_t serverShare[VX25519MlKem768::kServerShareSize];
    std::memset(serverShare, 0x33, sizeof serverShare);
    uint8_t share[VX25519MlKem768::kClientShareSize], dk[VMlKem768::kDecapsKeySize], secret[64];
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(missing);
        std::memset(share, 0xAA, sizeof share);
        std::memset(dk, 0xAA, sizeof dk);
        EXPECT_FALSE(VX25519MlKem768::MakeKeyShare(
            missing == 0 ? nullptr : client.priv, missing == 1 ? nullptr : client.d,
            missing == 2 ? nullptr : client.z, missing == 3 ? nullptr : share, missing == 4 ? nullptr : dk));
        EXPECT_EQ(ToHex(share, sizeof share), ToHex(Bytes(sizeof share, 0xAA)));
        EXPECT_EQ(ToHex(dk, sizeof dk), ToHex(Bytes(sizeof dk, 0xAA)));
    }
    for (int missing = 0; missing < 3; ++missing) {
        SCOPED_TRACE(missing);
        std::memset(secret, 0xAA, sizeof secret);
        EXPECT_FALSE(VX25519MlKem768::SharedSecret(missing == 0 ? nullptr : serverShare,
                                                   missing == 1 ? nullptr : client.priv,
                                                   missing == 2 ? nullptr : client.dk, secret));
        EXPECT_EQ(ToHex(secret, 64), ToHex(Bytes(64, 0xAA)));
    }
    EXPECT_FALSE(VX25519MlKem768::SharedSecret(serverShare, client.priv, client.dk, nullptr));
}
