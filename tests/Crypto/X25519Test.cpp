/*
 * Checks X25519 scalar multiplication, public keys and shared secrets against RFC 7748, Wycheproof
 * vectors and OpenSSL. Tests built on X25519Paths run once for each processor feature mask, so the
 * same expectations hold for the different ladder implementations, while the plain tests use
 * whatever ladder the current mask selects. The hex helpers wrap ScalarMult for vector
 * comparisons, and the OpenSSL helpers supply reference keys and secrets. Keys and coordinates are
 * 32 bytes, least significant byte first.
 */
#include "Base/Platform/VCpu.h"
#include "Crypto/VX25519.h"
#include "CryptoTestUtil.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

// Both strings must decode to at least 32 bytes, since ScalarMult receives bare pointers and no
// lengths.
std::string X25519Hex(const std::string& scalarHex, const std::string& uHex) {
    const Bytes k = FromHex(scalarHex), u = FromHex(uHex);
    uint8_t out[32];
    VX25519::ScalarMult(k.data(), u.data(), out);
    return ToHex(out, 32);
}

// RFC 7748 section 5.2 iteration: k, u = X25519(k, u), k.
std::string X25519Iterate(int iterations) {
    // Scalar and coordinate both start as the number 9, held in the first byte with the rest zero.
    uint8_t k[32] = {9}, u[32] = {9}, r[32];
    for (int i = 0; i < iterations; ++i) {
        // The result needs its own buffer, because the old k becomes the next u. Copying r into k
        // first would lose it.
        VX25519::ScalarMult(k, u, r);
        std::memcpy(u, k, 32);
        std::memcpy(k, r, 32);
    }
    return ToHex(k, 32);
}

// Serves both as the reference for PublicKey and as a source of peer keys that are valid curve
// points.
bool X25519OpenSslPublic(const uint8_t* priv, uint8_t* pub) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
    size_t len = 32;
    const bool ok = key && EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == 32;
    EVP_PKEY_free(key);
    return ok;
}

// OpenSSL's shared secret; false when it refuses (an all-zero result).
bool X25519OpenSslDerive(const uint8_t* priv, const uint8_t* peer, uint8_t* out) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 32;
    // The chain stops at the first step that fails, so out is meaningful only when the result is
    // true.
    const bool ok = key && pk && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx, pk) == 1 && EVP_PKEY_derive(ctx, out, &len) == 1 &&
                    len == 32;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pk);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

// Every ladder the processor can run: four limbs (BMI2 and ADX), the BMI2 build of the five-limb
// ladder with ADX masked off, and the portable one with both masked off.
class X25519Paths : public ::testing::TestWithParam<uint32_t> {
protected:
    // A processor without the extensions runs its one ladder under every mask.
    void SetUp() override { previousMask_ = VCpuSetFeatureMaskForTesting(GetParam()); }
    // The mask outlives the fixture, so without this step later tests would run with processor
    // features still hidden.
    void TearDown() override { VCpuSetFeatureMaskForTesting(previousMask_); }

private:
    // The mask in force before SetUp, as returned when the new one was set.
    uint32_t previousMask_ = 0;
};

// Each set bit hides one feature, so 0 hides nothing. BMI2 is not masked alone, since the ladders
// step down from both extensions to BMI2 and then to neither.
INSTANTIATE_TEST_SUITE_P(Ladders, X25519Paths,
                         ::testing::Values(0u, 1u << kVCpuAdx, (1u << kVCpuAdx) | (1u << kVCpuBmi2)));

TEST_P(X25519Paths, Rfc7748Vectors) {
    // Section 5.2; the second u has bit 255 set, which is ignored.
    EXPECT_EQ(X25519Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                        "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    // The last byte of u is 0x93, whose top bit is bit 255. Ignoring that bit makes the byte act
    // as 0x13.
    EXPECT_EQ(X25519Hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                        "e52e2b49691047769a1e3394e37da934822ab8a627a856c8c0caa7a29a469442"),
              "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
    EXPECT_EQ(X25519Iterate(1), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    // Each round feeds on the one before, so a single wrong result anywhere spoils the final
    // value.
    EXPECT_EQ(X25519Iterate(1000), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

    // Section 6.1: both public keys and the secret in both directions.
    const Bytes a = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes b = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    uint8_t pa[32], pb[32], ka[32], kb[32];
    VX25519::PublicKey(a.data(), pa);
    VX25519::PublicKey(b.data(), pb);
    EXPECT_EQ(ToHex(pa, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(ToHex(pb, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_TRUE(VX25519::SharedSecret(a.data(), pb, ka));
    EXPECT_TRUE(VX25519::SharedSecret(b.data(), pa, kb));
    EXPECT_EQ(ToHex(ka, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(ToHex(kb, 32), ToHex(ka, 32));
}

// Not parameterised, so the million multiplications run once instead of once per mask. The
// separate suite name lets a test filter pick it out or leave it out.
TEST(X25519Long, Rfc7748MillionIterations) {
    EXPECT_EQ(X25519Iterate(1000000), "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424");
}

TEST(X25519, CryptographyVectorsFile) {
    CTEST_REQUIRE_VECTORS(dir);
    const auto& records = ctest::ReadRecords(dir + "/asymmetric/X25519/rfc7748.txt");
    // Guards the loop below, which would pass without checking anything if the file gave no
    // records.
    ASSERT_GE(records.size(), 3u);
    for (const auto& r : records)
        EXPECT_EQ(X25519Hex(r.at("INPUT_SCALAR"), r.at("INPUT_U")), r.at("OUTPUT_U")) << r.at("COUNT");
}

TEST_P(X25519Paths, SmallOrderAndNonCanonicalInputs) {
    const Bytes k = FromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const std::string zero(64, '0');
    // The prime 2^255 - 19 with its low byte first: 256 - 19 is 0xed, then thirty 0xff bytes, then
    // 0x7f. The list below also has this value with bit 255 set, which must act as p once the bit
    // is ignored.
    const std::string p = "ed" + std::string(60, 'f') + "7f";
    // u = 0, 1, p - 1 and p (which is 0): all-zero output, and SharedSecret refuses with zeros.
    for (const std::string& u : {zero, "01" + std::string(62, '0'), "ec" + std::string(60, 'f') + "7f", p,
                                 "ed" + std::string(60, 'f') + "ff"}) {
        SCOPED_TRACE(u);
        // Clamping makes the scalar a multiple of 8, which takes these small-order inputs to the
        // neutral element, encoded as zero.
        EXPECT_EQ(X25519Hex(ToHex(k), u), zero);
        uint8_t out[32];
        std::memset(out, 0xAA, 32);
        // A refusal must also overwrite the 0xAA fill, so a caller that ignores the return value
        // does not use stale bytes.
        EXPECT_FALSE(VX25519::SharedSecret(k.data(), FromHex(u).data(), out));
        EXPECT_EQ(ToHex(out, 32), zero);
    }
    // p + 9 acts as 9.
    EXPECT_EQ(X25519Hex(ToHex(k), "f6" + std::string(60, 'f') + "7f"),
              X25519Hex(ToHex(k), "09" + std::string(62, '0')));
}

TEST(X25519, ClampingAndArguments) {
    Bytes k = FromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const Bytes kept = k;
    uint8_t base[32], other[32];
    VX25519::PublicKey(k.data(), base);
    EXPECT_EQ(k, kept);  // the caller's key is not clamped in place
    Bytes k2 = k;
    // Changes just the bits that clamping fixes, so the public key must stay the same. The first
    // byte goes from 0xa5 to 0xa2, and both clamp to 0xa0; the last goes from 0xc4 to 0x04, and
    // both clamp to 0x44.
    k2[0] ^= 7;
    k2[31] ^= 0xC0;
    VX25519::PublicKey(k2.data(), other);
    EXPECT_EQ(ToHex(other, 32), ToHex(base, 32));

    uint8_t out[32];
    std::memset(out, 0xAA, 32);
    EXPECT_FALSE(VX25519::SharedSecret(k.data(), base, nullptr));
    // A missing input gives false and a zeroed output. ScalarMult and PublicKey get the same
    // zero-fill check below, with the buffer refilled each time so that earlier zeros cannot
    // satisfy it.
    EXPECT_FALSE(VX25519::SharedSecret(nullptr, base, out));
    EXPECT_EQ(ToHex(out, 32), std::string(64, '0'));
    std::memset(out, 0xAA, 32);
    EXPECT_FALSE(VX25519::SharedSecret(k.data(), nullptr, out));
    EXPECT_EQ(ToHex(out, 32), std::string(64, '0'));
    std::memset(out, 0xAA, 32);
    VX25519::ScalarMult(k.data(), nullptr, out);
    EXPECT_EQ(ToHex(out, 32), std::string(64, '0'));
    std::memset(out, 0xAA, 32);
    VX25519::PublicKey(nullptr, out);
    EXPECT_EQ(ToHex(out, 32), std::string(64, '0'));
    VX25519::ScalarMult(k.data(), base, nullptr);  // nothing to write, no crash
}

TEST(X25519, Wycheproof) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    ctest::Json doc;
    ASSERT_TRUE(ctest::LoadJson(dir + "/x25519_test.json", doc));
    int cases = 0, zeros = 0;
    for (const auto& group : doc["testGroups"].items) {
        for (const auto& t : group["tests"].items) {
            SCOPED_TRACE(int(t["tcId"].number));
            const Bytes priv = FromHex(t["private"].text), pub = FromHex(t["public"].text);
            // The sizes are checked before the call because SharedSecret reads 32 bytes from each
            // pointer.
            ASSERT_EQ(priv.size(), 32u);
            ASSERT_EQ(pub.size(), 32u);
            const std::string want = t["shared"].text;
            uint8_t out[32];
            std::memset(out, 0xAA, 32);
            const bool ok = VX25519::SharedSecret(priv.data(), pub.data(), out);
            EXPECT_EQ(ToHex(out, 32), want);
            // The expected secret decides whether the call should succeed: an all-zero one must be
            // refused, and any other must be accepted.
            if (want == std::string(64, '0')) {
                EXPECT_FALSE(ok);
                ++zeros;
            } else {
                EXPECT_TRUE(ok);
            }
            ++cases;
        }
    }
    // These floors catch a vector file that loads but yields few cases, or none with a zero
    // secret.
    EXPECT_GT(cases, 500);
    EXPECT_GT(zeros, 10);
}

TEST_P(X25519Paths, MatchesOpenSsl) {
    // A fixed seed makes a failing round repeatable, and gives each mask the same inputs.
    std::mt19937_64 rng(7748);
    for (int round = 0; round < 200; ++round) {
        uint8_t a[32], b[32], peer[32];
        for (int i = 0; i < 32; ++i) {
            a[i] = uint8_t(rng());
            b[i] = uint8_t(rng());
            peer[i] = uint8_t(rng());  // any 32 bytes, on the curve or its twist
        }
        uint8_t ours[32], theirs[32], pb[32];
        VX25519::PublicKey(a, ours);
        EXPECT_TRUE(X25519OpenSslPublic(a, theirs));
        EXPECT_EQ(ToHex(ours, 32), ToHex(theirs, 32));
        EXPECT_TRUE(X25519OpenSslPublic(b, pb));
        // Tries a genuine public key and then arbitrary bytes, giving 400 comparisons per mask
        // over the 200 rounds.
        for (const uint8_t* u : {static_cast<const uint8_t*>(pb), static_cast<const uint8_t*>(peer)}) {
            const bool ok = VX25519::SharedSecret(a, u, ours);
            const bool ref = X25519OpenSslDerive(a, u, theirs);
            // Both libraries must agree on refusal too. The secrets are compared only when both
            // succeed, as a refusal by OpenSSL leaves no secret to compare with.
            EXPECT_EQ(ok, ref);
            if (ok && ref) {
                EXPECT_EQ(ToHex(ours, 32), ToHex(theirs, 32));
            }
        }
    }
}
