// The NIST curves against OpenSSL's libcrypto on random keys: public keys, ECDH both ways, our
// signatures under OpenSSL's verifier and OpenSSL's under ours (mutated ones refused), and
// OpenSSL's P-521 signatures over SHA-256/384/512-sized hashes. Also the refusals of the public
// operations and their zeroed outputs.
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VP521.h"

#include "NistTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using ctest::Bytes;
using ctest::ToHex;

template <class Curve> void NistOpenSslRun(int nid, int rounds, uint64_t seed) {
    constexpr int B = Curve::kBytes;
    std::mt19937_64 rng(seed);
    for (int round = 0; round < rounds; ++round) {
        const Bytes a = nisttest::RandomScalar(nid, rng), b = nisttest::RandomScalar(nid, rng);
        uint8_t pa[2 * B], pb[2 * B], s1[B], s2[B];
        ASSERT_TRUE(Curve::PublicKeyFromPrivate(a.data(), pa));
        ASSERT_TRUE(Curve::PublicKeyFromPrivate(b.data(), pb));
        ASSERT_EQ(ToHex(pa, sizeof pa), ToHex(nisttest::PublicFromPrivate(nid, a.data())));
        ASSERT_TRUE(Curve::Ecdh(a.data(), pb, s1));
        ASSERT_TRUE(Curve::Ecdh(b.data(), pa, s2));
        ASSERT_EQ(ToHex(s1, B), ToHex(s2, B));
        ASSERT_EQ(ToHex(s1, B), ToHex(nisttest::Ecdh(nid, b.data(), pa)));

        Bytes hash(static_cast<size_t>(B));
        for (auto& h : hash) h = uint8_t(rng());
        uint8_t sig[2 * B];
        ASSERT_TRUE(Curve::EcdsaSign(a.data(), hash.data(), sig));
        EXPECT_TRUE(nisttest::Verify(nid, pa, hash.data(), B, sig));
        EXPECT_TRUE(Curve::EcdsaVerify(pa, hash.data(), sig));
        const Bytes theirs = nisttest::Sign(nid, a.data(), hash.data(), B);
        EXPECT_TRUE(Curve::EcdsaVerify(pa, hash.data(), theirs.data()));
        // One flipped bit in r, s, the hash or the key.
        Bytes bad(theirs);
        bad[size_t(rng() % bad.size())] ^= uint8_t(1u << (rng() % 8));
        EXPECT_FALSE(Curve::EcdsaVerify(pa, hash.data(), bad.data()));
        Bytes badHash(hash);
        badHash[size_t(rng() % badHash.size())] ^= 0x10;
        EXPECT_FALSE(Curve::EcdsaVerify(pa, badHash.data(), theirs.data()));
        EXPECT_FALSE(Curve::EcdsaVerify(pb, hash.data(), theirs.data()));
    }
}

TEST(NistOpenSsl, P256AgreesWithLibcrypto) { NistOpenSslRun<VP256>(NID_X9_62_prime256v1, 60, 256); }

TEST(NistOpenSsl, P384AgreesWithLibcrypto) { NistOpenSslRun<VP384>(NID_secp384r1, 30, 384); }

TEST(NistOpenSsl, P521VerifiesLibcryptoSignatures) {
    std::mt19937_64 rng(521);
    for (int round = 0; round < 12; ++round) {
        const Bytes d = nisttest::RandomScalar(NID_secp521r1, rng);
        const Bytes pub = nisttest::PublicFromPrivate(NID_secp521r1, d.data());
        const int hashLength = round % 3 == 0 ? 32 : round % 3 == 1 ? 48 : 64;
        Bytes hash(static_cast<size_t>(hashLength));
        for (auto& h : hash) h = uint8_t(rng());
        const Bytes sig = nisttest::Sign(NID_secp521r1, d.data(), hash.data(), hashLength);
        Bytes padded(size_t(66 - hashLength), 0);
        padded.insert(padded.end(), hash.begin(), hash.end());
        SCOPED_TRACE(hashLength);
        EXPECT_TRUE(VP521::EcdsaVerify(pub.data(), padded.data(), sig.data()));
        Bytes bad(sig);
        bad[1 + size_t(rng() % 130)] ^= 0x04;
        EXPECT_FALSE(VP521::EcdsaVerify(pub.data(), padded.data(), bad.data()));
        padded[65] ^= 1;
        EXPECT_FALSE(VP521::EcdsaVerify(pub.data(), padded.data(), sig.data()));
    }
}

// The refusals of the public operations, each with its output zeroed; a null output writes
// nothing.
template <class Curve> void NistOpenSslRefusals() {
    constexpr int B = Curve::kBytes;
    using P = typename Curve::Params;
    Bytes one(size_t(B), 0), zero(size_t(B), 0), n(P::nBytes, P::nBytes + B), hash(size_t(B), 0x5A);
    one[size_t(B - 1)] = 1;
    uint8_t pub[2 * B], sig[2 * B], secret[B];
    ASSERT_TRUE(Curve::PublicKeyFromPrivate(one.data(), pub));
    EXPECT_EQ(ToHex(pub, sizeof pub), ToHex(P::gBytes, sizeof P::gBytes));
    for (const Bytes* bad : {&zero, &n}) {
        std::memset(pub, 0xAA, sizeof pub);
        EXPECT_FALSE(Curve::PublicKeyFromPrivate(bad->data(), pub));
        EXPECT_EQ(ToHex(pub, sizeof pub), std::string(4 * B, '0'));
        std::memset(secret, 0xAA, sizeof secret);
        EXPECT_FALSE(Curve::Ecdh(bad->data(), P::gBytes, secret));
        EXPECT_EQ(ToHex(secret, B), std::string(2 * B, '0'));
        std::memset(sig, 0xAA, sizeof sig);
        EXPECT_FALSE(Curve::EcdsaSign(bad->data(), hash.data(), sig));
        EXPECT_EQ(ToHex(sig, sizeof sig), std::string(4 * B, '0'));
    }
    Bytes offCurve(P::gBytes, P::gBytes + 2 * B);
    offCurve.back() ^= 1;
    std::memset(secret, 0xAA, sizeof secret);
    EXPECT_FALSE(Curve::Ecdh(one.data(), offCurve.data(), secret));
    EXPECT_EQ(ToHex(secret, B), std::string(2 * B, '0'));
    std::memset(sig, 0xAA, sizeof sig);
    EXPECT_FALSE(Curve::EcdsaSignHash(one.data(), nullptr, 5, 0, sig));
    EXPECT_EQ(ToHex(sig, sizeof sig), std::string(4 * B, '0'));
    EXPECT_FALSE(Curve::EcdsaSignHash(one.data(), hash.data(), -1, 0, sig));
    EXPECT_FALSE(Curve::EcdsaSign(one.data(), hash.data(), nullptr));

    // A valid signature and its twin (r, n - s) both verify; r or s of 0 or n do not.
    const Bytes d = [] {
        Bytes k(size_t(B), 0x17);
        k[0] = 0x3C;
        return k;
    }();
    ASSERT_TRUE(Curve::PublicKeyFromPrivate(d.data(), pub));
    ASSERT_TRUE(Curve::EcdsaSign(d.data(), hash.data(), sig));
    EXPECT_TRUE(Curve::EcdsaVerify(pub, hash.data(), sig));
    uint32_t s[Curve::kLimbs], twin[Curve::kLimbs];
    Curve::LoadBytes(s, sig + B);
    uint32_t negS[Curve::kLimbs];
    // n - s.
    uint64_t borrow = 0;
    for (int i = 0; i < Curve::kLimbs; ++i) {
        const uint64_t t = uint64_t(P::n[i]) - s[i] - borrow;
        negS[i] = uint32_t(t);
        borrow = (t >> 32) & 1;
    }
    std::memcpy(twin, negS, sizeof twin);
    uint8_t twinSig[2 * B];
    std::memcpy(twinSig, sig, B);
    Curve::StoreBytes(twinSig + B, twin);
    EXPECT_TRUE(Curve::EcdsaVerify(pub, hash.data(), twinSig));
    for (int half = 0; half < 2; ++half) {
        for (const Bytes* v : {&zero, &n}) {
            uint8_t bad[2 * B];
            std::memcpy(bad, sig, sizeof bad);
            std::memcpy(bad + half * B, v->data(), size_t(B));
            EXPECT_FALSE(Curve::EcdsaVerify(pub, hash.data(), bad));
        }
    }
    // Hash widths: a longer hash counts by its first bytes, a shorter one is left-padded, an empty
    // one stands for e = 0.
    Bytes longer(hash);
    longer.insert(longer.end(), 16, 0xEE);
    EXPECT_TRUE(Curve::EcdsaVerifyHash(pub, longer.data(), int32_t(longer.size()), sig));
    const Bytes shortHash(20, 0x33);
    ASSERT_TRUE(Curve::EcdsaSignHash(d.data(), shortHash.data(), 20, 0, sig));
    Bytes padded(size_t(B - 20), 0);
    padded.insert(padded.end(), shortHash.begin(), shortHash.end());
    EXPECT_TRUE(Curve::EcdsaVerify(pub, padded.data(), sig));
    ASSERT_TRUE(Curve::EcdsaSignHash(d.data(), nullptr, 0, 0, sig));
    EXPECT_TRUE(Curve::EcdsaVerifyHash(pub, nullptr, 0, sig));
    EXPECT_TRUE(Curve::EcdsaVerify(pub, zero.data(), sig));
    // With the random mix the signature changes and still verifies.
    uint8_t mixed[2 * B];
    ASSERT_TRUE(Curve::EcdsaSignHash(d.data(), hash.data(), B, 1, mixed));
    EXPECT_TRUE(Curve::EcdsaVerify(pub, hash.data(), mixed));
}

TEST(NistOpenSsl, RefusalsAndHashWidths) {
    {
        SCOPED_TRACE("P-256");
        NistOpenSslRefusals<VP256>();
    }
    {
        SCOPED_TRACE("P-384");
        NistOpenSslRefusals<VP384>();
    }
}

// P-521 wire rules: top bytes above 1, r or s of 0 or n, and the hash reduced modulo n.
TEST(NistOpenSsl, P521WireRules) {
    std::mt19937_64 rng(5210);
    const Bytes d = nisttest::RandomScalar(NID_secp521r1, rng);
    const Bytes pub = nisttest::PublicFromPrivate(NID_secp521r1, d.data());
    Bytes hash(66, 0xFF);
    // The hash as a 528-bit number reduced mod n, signed by OpenSSL over its reduced value.
    BN_CTX* ctx = BN_CTX_new();
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp521r1);
    BIGNUM* e = BN_bin2bn(hash.data(), 66, nullptr);
    BN_mod(e, e, EC_GROUP_get0_order(g), ctx);
    const Bytes reduced = nisttest::BnBytes(e, 66);
    // OpenSSL keeps the leftmost 521 bits of a 66-byte digest; without its leading zero byte the
    // reduced value goes in whole.
    ASSERT_EQ(reduced[0], 0);
    const Bytes sig = nisttest::Sign(NID_secp521r1, d.data(), reduced.data() + 1, 65);
    EXPECT_TRUE(VP521::EcdsaVerify(pub.data(), reduced.data(), sig.data()));
    EXPECT_TRUE(VP521::EcdsaVerify(pub.data(), hash.data(), sig.data())) << "0xFF.. hash reduced mod n";
    const Bytes n = nisttest::BnBytes(EC_GROUP_get0_order(g), 66);
    for (int half = 0; half < 2; ++half) {
        Bytes bad(sig);
        bad[size_t(66 * half)] = 0x02;
        EXPECT_FALSE(VP521::EcdsaVerify(pub.data(), reduced.data(), bad.data()));
        std::memcpy(bad.data() + 66 * half, n.data(), 66);
        EXPECT_FALSE(VP521::EcdsaVerify(pub.data(), reduced.data(), bad.data()));
        std::memset(bad.data() + 66 * half, 0, 66);
        EXPECT_FALSE(VP521::EcdsaVerify(pub.data(), reduced.data(), bad.data()));
    }
    Bytes badKey(pub);
    badKey[0] = 0x02;
    EXPECT_FALSE(VP521::EcdsaVerify(badKey.data(), reduced.data(), sig.data()));
    badKey = pub;
    badKey[131] ^= 1;
    EXPECT_FALSE(VP521::EcdsaVerify(badKey.data(), reduced.data(), sig.data()));
    EXPECT_FALSE(VP521::EcdsaVerify(nullptr, reduced.data(), sig.data()));
    BN_free(e);
    EC_GROUP_free(g);
    BN_CTX_free(ctx);
}

}  // namespace
