#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "CryptoTestUtil.h"
#include "RsaTestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

// Our signatures equal OpenSSL's byte for byte (the scheme is deterministic) on every committed
// key, and OpenSSL's verify here; the 2048-bit key with e = 65537 runs all three hashes, the others
// one each.
TEST(RsaPkcs1, MatchesOpenSslOnCommittedKeys) {
    rsatest::ForEachCommittedKey(
        2048, 65537,
        [](const rsatest::KeyPair& pair, const rsatest::KeyHandles& keys, const rsatest::HashChoice& hash,
           int index) {
            const Bytes msg = rsatest::RandomBytes(size_t(index * 37 % 300), uint64_t(index));
            const Bytes want = rsatest::OpenSslSign(pair.pkey.get(), hash.md(), RSA_PKCS1_PADDING, 0, msg);
            ASSERT_FALSE(want.empty());
            Bytes sig(pair.n.size(), 0xAA);
            ASSERT_TRUE(hash.signPkcs1(keys.signer, msg.data(), int32_t(msg.size()), sig.data()));
            EXPECT_EQ(ToHex(sig), ToHex(want));
            EXPECT_TRUE(hash.verifyPkcs1(keys.verifier, msg.data(), int32_t(msg.size()), want.data(),
                                         int32_t(want.size())));
            Bytes other = msg;
            other.push_back(0);
            EXPECT_FALSE(hash.verifyPkcs1(keys.verifier, other.data(), int32_t(other.size()), want.data(),
                                          int32_t(want.size())));
        });
}

// Signing through the CRT form gives OpenSSL's PKCS#1 signature and, with a fixed salt, the same PSS
// signature as the plain exponent, on moduli of even and odd byte length and both exponents. A key
// whose CRT parts do not belong together (qInv or dP off by one bit) is caught by the check with e:
// refused, the output zeroed, no faulty signature (which would reveal a factor of n) released.
TEST(RsaPkcs1, CrtSigningMatchesPlainAndRefusesFaults) {
    for (auto [bits, e] :
         {std::pair{1024, 65537}, std::pair{2049, 3}, std::pair{2048, 65537}, std::pair{4096, 65537}}) {
        SCOPED_TRACE(bits);
        RSATEST_REQUIRE_KEY(pair, bits, e);
        VRsaKey crt, plain;
        rsatest::SetCrtKey(crt, pair);
        rsatest::SetKey(plain, pair.n, pair.d);
        ASSERT_TRUE(crt.HasCrt());
        ASSERT_FALSE(plain.HasCrt());
        const Bytes msg = rsatest::RandomBytes(77, uint64_t(bits));
        const Bytes want = rsatest::OpenSslSign(pair.pkey.get(), EVP_sha256(), RSA_PKCS1_PADDING, 0, msg);
        Bytes sig(pair.n.size(), 0xAA), other(pair.n.size(), 0x55);
        ASSERT_TRUE(VRsa::SignPkcs1Sha256(crt, msg.data(), int32_t(msg.size()), sig.data()));
        EXPECT_EQ(ToHex(sig), ToHex(want));
        const Bytes salt = rsatest::RandomBytes(32, 5);
        ASSERT_TRUE(VRsa::SignPssWithSalt(VRsa::HashForPssSha256, 32, crt, msg.data(), int32_t(msg.size()),
                                          salt.data(), 32, sig.data()));
        ASSERT_TRUE(VRsa::SignPssWithSalt(VRsa::HashForPssSha256, 32, plain, msg.data(), int32_t(msg.size()),
                                          salt.data(), 32, other.data()));
        EXPECT_EQ(ToHex(sig), ToHex(other));

        for (const Bytes* part : {&pair.qInv, &pair.dP}) {
            Bytes broken = *part;
            broken.back() ^= 2;
            VRsaKey faulty;
            rsatest::SetCrtKey(faulty, pair);
            VBigNum& target = part == &pair.qInv ? faulty.qInv : faulty.dP;
            ASSERT_TRUE(target.SetBytes(broken.data(), uint32_t(broken.size())));
            Bytes out(pair.n.size(), 0xAA);
            EXPECT_FALSE(VRsa::SignPkcs1Sha256(faulty, msg.data(), int32_t(msg.size()), out.data()));
            EXPECT_EQ(ToHex(out), ToHex(Bytes(pair.n.size(), 0)));
        }
    }
}

// Signing blinds the message whenever the public exponent is known: with the CRT form and with
// n, d and e alone. The signature still equals OpenSSL's and the unblinded computation (a key of n
// and d alone, which cannot be blinded), message after message, each with a fresh blinding.
TEST(RsaPkcs1, BlindedSigningEqualsUnblindedAndOpenSsl) {
    for (auto [bits, e] : {std::pair{1024, 65537}, std::pair{2049, 3}, std::pair{2048, 65537}}) {
        SCOPED_TRACE(bits);
        RSATEST_REQUIRE_KEY(pair, bits, e);
        VRsaKey crt, withE, plain;
        rsatest::SetCrtKey(crt, pair);
        rsatest::SetKey(withE, pair.n, pair.d);
        ASSERT_TRUE(withE.publicExponent.SetBytes(pair.e.data(), uint32_t(pair.e.size())));
        rsatest::SetKey(plain, pair.n, pair.d);
        for (int i = 0; i < 4; ++i) {
            const Bytes msg = rsatest::RandomBytes(size_t(20 + i), uint64_t(bits * 10 + i));
            const Bytes want = rsatest::OpenSslSign(pair.pkey.get(), EVP_sha256(), RSA_PKCS1_PADDING, 0, msg);
            Bytes unblinded(pair.n.size()), a(pair.n.size()), b(pair.n.size());
            const uint64_t before = VRsa::BlindedCountForTesting();
            ASSERT_TRUE(VRsa::SignPkcs1Sha256(crt, msg.data(), int32_t(msg.size()), a.data()));
            ASSERT_TRUE(VRsa::SignPkcs1Sha256(withE, msg.data(), int32_t(msg.size()), b.data()));
            EXPECT_EQ(VRsa::BlindedCountForTesting() - before, 2u);
            ASSERT_TRUE(VRsa::SignPkcs1Sha256(plain, msg.data(), int32_t(msg.size()), unblinded.data()));
            EXPECT_EQ(VRsa::BlindedCountForTesting() - before, 2u);
            EXPECT_EQ(ToHex(unblinded), ToHex(want));
            EXPECT_EQ(ToHex(a), ToHex(want));
            EXPECT_EQ(ToHex(b), ToHex(want));
        }
    }
}

// The inverse that unblinds: a a^-1 = 1 mod n against OpenSSL's inverse, for odd moduli of one to
// many limbs (full top limb or not) and values of every shape (full, short, one, n - 1, powers of
// two, long runs of ones); all of them come from the batched GCD without its bit-by-bit backstop.
// a sharing a factor with n, zero and a >= n are refused.
TEST(RsaInverse, MatchesOpenSslAndRefusesNonInvertible) {
    BN_CTX* ctx = BN_CTX_new();
    const uint64_t fallbacksBefore = VRsa::InverseFallbackCountForTesting();
    for (int limbs : {1, 2, 3, 5, 16, 17, 32, 33, 64}) {
        const size_t L = size_t(limbs);
        for (int round = 0; round < 24; ++round) {
            SCOPED_TRACE(std::to_string(limbs) + " limbs, round " + std::to_string(round));
            const uint64_t seed = uint64_t(limbs * 1000 + round);
            Bytes n = rsatest::RandomBytes(L * 8, seed);
            // Most moduli fill their top limb; every fourth leaves up to 63 of its bits empty.
            n[0] = round % 4 == 3 ? uint8_t(n[0] >> (round % 8)) : uint8_t(n[0] | 0x80);
            if (round % 4 == 3) {
                std::fill(n.begin(), n.begin() + std::min<size_t>(seed % 8, n.size() - 2), uint8_t(0));
                n[n.size() - 2] |= 1;  // n > 256
            }
            n.back() |= 1;
            BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
            BIGNUM* ba = BN_new();
            switch (round % 6) {
            case 0:  // one
                BN_one(ba);
                break;
            case 1:  // n - 1
                BN_sub(ba, bn, BN_value_one());
                break;
            case 2: {  // a power of two below n
                const int bits = BN_num_bits(bn) - 1;
                BN_set_bit(ba, int(seed % uint64_t(bits > 0 ? bits : 1)));
                if (BN_cmp(ba, bn) >= 0) BN_one(ba);
                break;
            }
            case 3: {  // a long run of ones
                const int bits = BN_num_bits(bn) - 1;
                for (int i = 0; i < bits; ++i) BN_set_bit(ba, i);
                if (BN_is_zero(ba)) BN_one(ba);
                break;
            }
            default: {  // random, of a random length (at least one byte)
                const Bytes a = rsatest::RandomBytes(1 + seed % (L * 8), seed + 50);
                BN_bin2bn(a.data(), int(a.size()), ba);
                BN_mod(ba, ba, bn, ctx);
                if (BN_is_zero(ba)) BN_one(ba);
                break;
            }
            }
            Bytes a(n.size());
            BN_bn2binpad(ba, a.data(), int(a.size()));
            std::vector<uint64_t> N(L), A(L), out(L), work(L * 8 + 8);
            VRsa::LoadLimbs(N.data(), limbs, n.data(), uint32_t(n.size()));
            VRsa::LoadLimbs(A.data(), limbs, a.data(), uint32_t(a.size()));
            BIGNUM* inv = BN_mod_inverse(nullptr, ba, bn, ctx);
            const bool ours = VRsa::InverseModOdd(out.data(), A.data(), N.data(), limbs, work.data());
            EXPECT_EQ(ours, inv != nullptr);
            if (inv && ours) {
                Bytes want(n.size()), got(n.size());
                BN_bn2binpad(inv, want.data(), int(want.size()));
                VRsa::StoreLimbs(got.data(), uint32_t(got.size()), out.data(), limbs);
                EXPECT_EQ(ToHex(got), ToHex(want));
            }
            // 3 a mod 3 n shares the factor 3 with 3 n (kept within the limbs by n < 2^(64 limbs) / 3).
            BIGNUM* three = BN_new();
            BN_set_word(three, 3);
            BN_rshift(bn, bn, 2);
            BN_set_bit(bn, 0);
            BN_mul(bn, bn, three, ctx);
            BN_mod_mul(ba, ba, three, bn, ctx);
            if (!BN_is_zero(ba)) {
                Bytes n3(n.size()), a3(n.size());
                BN_bn2binpad(bn, n3.data(), int(n3.size()));
                BN_bn2binpad(ba, a3.data(), int(a3.size()));
                VRsa::LoadLimbs(N.data(), limbs, n3.data(), uint32_t(n3.size()));
                VRsa::LoadLimbs(A.data(), limbs, a3.data(), uint32_t(a3.size()));
                EXPECT_FALSE(VRsa::InverseModOdd(out.data(), A.data(), N.data(), limbs, work.data()));
            }
            for (BIGNUM* x : {bn, ba, inv, three}) BN_free(x);
        }
        std::vector<uint64_t> N(L, ~uint64_t(0)), Z(L, 0), out(L), work(L * 8 + 8);
        EXPECT_FALSE(VRsa::InverseModOdd(out.data(), Z.data(), N.data(), limbs, work.data()));
        EXPECT_FALSE(VRsa::InverseModOdd(out.data(), N.data(), N.data(), limbs, work.data()));
    }
    EXPECT_EQ(VRsa::InverseFallbackCountForTesting(), fallbacksBefore);
    BN_CTX_free(ctx);
}

// A null message of length 0 signs the hash of the empty message.
TEST(RsaPkcs1, EmptyMessage) {
    RSATEST_REQUIRE_KEY(pair, 1024, 65537);
    VRsaKey signer;
    rsatest::SetKey(signer, pair.n, pair.d);
    Bytes sig(pair.n.size());
    ASSERT_TRUE(VRsa::SignPkcs1Sha256(signer, nullptr, 0, sig.data()));
    EXPECT_EQ(ToHex(sig),
              ToHex(rsatest::OpenSslSign(pair.pkey.get(), EVP_sha256(), RSA_PKCS1_PADDING, 0, {})));
    EXPECT_FALSE(VRsa::SignPkcs1Sha256(signer, nullptr, 1, sig.data()));
    EXPECT_FALSE(VRsa::SignPkcs1Sha256(signer, sig.data(), -1, sig.data()));
}

// Encodings a careless parser might accept, each raised to d so that only the encoding is wrong.
TEST(RsaPkcs1, MutationTableIsRefused) {
    RSATEST_REQUIRE_KEY(pair, 2048, 65537);
    VRsaKey verifier;
    rsatest::SetKey(verifier, pair.n, pair.e);
    const Bytes msg = rsatest::RandomBytes(50, 7);
    uint8_t digest[32];
    VRsa::HashForPkcs1Sha256(msg.data(), int32_t(msg.size()), digest);
    const Bytes hash(digest, digest + 32);
    const Bytes withNull = FromHex("3031300d060960864801650304020105000420");
    const Bytes withoutNull = FromHex("302f300b0609608648016503040201"
                                      "0420");
    // 00 01 FF.. 00 || tail, padded with FF to k bytes.
    auto encode = [&](uint8_t type, const Bytes& tail) {
        Bytes em(pair.n.size(), 0xFF);
        em[0] = 0;
        em[1] = type;
        em[em.size() - tail.size() - 1] = 0;
        std::copy(tail.begin(), tail.end(), em.end() - long(tail.size()));
        return em;
    };
    auto sign = [&](const Bytes& em) { return rsatest::BnModExp(em, pair.d, pair.n); };
    Bytes info = withNull;
    info.insert(info.end(), hash.begin(), hash.end());
    const Bytes good = sign(encode(1, info));
    ASSERT_TRUE(VRsa::VerifyPkcs1Sha256(verifier, msg.data(), int32_t(msg.size()), good.data(),
                                        int32_t(good.size())));

    Bytes noNull = withoutNull;
    noNull.insert(noNull.end(), hash.begin(), hash.end());
    Bytes trailing = info;
    trailing.push_back(0);
    Bytes shortPadding = encode(1, info);
    shortPadding[5] = 0x00;  // the separator early: the DigestInfo shifts right
    Bytes longer = good;
    longer.insert(longer.begin(), 0);
    struct Case {
        const char* name;
        Bytes sig;
    };
    const Case cases[] = {
        {"one byte short", Bytes(good.begin() + 1, good.end())},
        {"leading zero byte added", longer},
        {"s = n", pair.n},
        {"all FF", Bytes(pair.n.size(), 0xFF)},
        {"DigestInfo without NULL", sign(encode(1, noNull))},
        {"trailing byte", sign(encode(1, trailing))},
        {"block type 2", sign(encode(2, info))},
        {"separator too early", sign(shortPadding)},
        {"wrong hash", sign(encode(1, Bytes(info.begin(), info.end() - 1)))},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(VRsa::VerifyPkcs1Sha256(verifier, msg.data(), int32_t(msg.size()), c.sig.data(),
                                             int32_t(c.sig.size())))
            << c.name;
    }
    // The same signature checked with another hash's DigestInfo.
    EXPECT_FALSE(VRsa::VerifyPkcs1Sha384(verifier, msg.data(), int32_t(msg.size()), good.data(),
                                         int32_t(good.size())));
    EXPECT_FALSE(
        VRsa::VerifyPkcs1Sha256(verifier, msg.data(), int32_t(msg.size()), nullptr, int32_t(good.size())));

    // A valid signature plus n is the same residue; on a 2049-bit key the sum still has k bytes.
    RSATEST_REQUIRE_KEY(odd, 2049, 65537);
    VRsaKey oddKey;
    rsatest::SetKey(oddKey, odd.n, odd.e);
    Bytes sum = rsatest::OpenSslSign(odd.pkey.get(), EVP_sha256(), RSA_PKCS1_PADDING, 0, msg);
    ASSERT_TRUE(
        VRsa::VerifyPkcs1Sha256(oddKey, msg.data(), int32_t(msg.size()), sum.data(), int32_t(sum.size())));
    unsigned carry = 0;
    for (size_t i = sum.size(); i-- > 0;) {
        carry += unsigned(sum[i]) + odd.n[i];
        sum[i] = uint8_t(carry);
        carry >>= 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(
        VRsa::VerifyPkcs1Sha256(oddKey, msg.data(), int32_t(msg.size()), sum.data(), int32_t(sum.size())));
}

// Keys the verifier and the signer refuse, each next to a signature that is otherwise valid.
TEST(RsaPkcs1, KeyChecks) {
    RSATEST_REQUIRE_KEY(pair, 1024, 65537);
    const Bytes msg = rsatest::RandomBytes(20, 9);
    const Bytes sig = rsatest::OpenSslSign(pair.pkey.get(), EVP_sha256(), RSA_PKCS1_PADDING, 0, msg);
    Bytes evenN = pair.n;
    evenN.back() &= 0xFE;
    const struct {
        const char* name;
        Bytes n, e;
    } badPublic[] = {
        {"e = 1", pair.n, {1}},
        {"e = 2", pair.n, {2}},
        {"even e", pair.n, {1, 0, 0}},
        {"e = n", pair.n, pair.n},
        {"e > n", pair.n, Bytes(pair.n.size() + 1, 0xFF)},
        {"even n", evenN, pair.e},
        {"n = 1", {1}, {3}},
    };
    for (const auto& c : badPublic) {
        VRsaKey key;
        rsatest::SetKey(key, c.n, c.e);
        EXPECT_FALSE(
            VRsa::VerifyPkcs1Sha256(key, msg.data(), int32_t(msg.size()), sig.data(), int32_t(sig.size())))
            << c.name;
    }
    VRsaKey key;
    EXPECT_FALSE(
        VRsa::VerifyPkcs1Sha256(key, msg.data(), int32_t(msg.size()), sig.data(), int32_t(sig.size())));
    rsatest::SetKey(key, pair.n, pair.e);
    ASSERT_TRUE(
        VRsa::VerifyPkcs1Sha256(key, msg.data(), int32_t(msg.size()), sig.data(), int32_t(sig.size())));
    key.exponent.SetSignForTesting(1);
    EXPECT_FALSE(
        VRsa::VerifyPkcs1Sha256(key, msg.data(), int32_t(msg.size()), sig.data(), int32_t(sig.size())));

    // Signing: a bad private exponent or modulus zeroes the output; missing parts leave it alone.
    const struct {
        const char* name;
        Bytes n, d;
    } badPrivate[] = {
        {"d = 1", pair.n, {1}}, {"d = 0", pair.n, {0, 0}}, {"even n", evenN, pair.d}, {"n = 1", {1}, {3}}};
    for (const auto& c : badPrivate) {
        VRsaKey signer;
        rsatest::SetKey(signer, c.n, c.d);
        Bytes out(pair.n.size(), 0xAA);
        EXPECT_FALSE(VRsa::SignPkcs1Sha256(signer, msg.data(), int32_t(msg.size()), out.data())) << c.name;
        EXPECT_EQ(out[0], 0) << c.name;
    }
    VRsaKey empty;
    Bytes out(pair.n.size(), 0xAA);
    EXPECT_FALSE(VRsa::SignPkcs1Sha256(empty, msg.data(), int32_t(msg.size()), out.data()));
    EXPECT_EQ(out, Bytes(pair.n.size(), 0xAA));
    VRsaKey negative;
    rsatest::SetKey(negative, pair.n, pair.d);
    negative.exponent.SetSignForTesting(1);
    EXPECT_FALSE(VRsa::SignPkcs1Sha256(negative, msg.data(), int32_t(msg.size()), out.data()));
    EXPECT_EQ(out, Bytes(pair.n.size(), 0));
}

// A private exponent shorter than the modulus is padded, not mistaken: signing with d = 3 gives
// EM^3 mod n, with EM taken from OpenSSL's own signature.
TEST(RsaPkcs1, ShortPrivateExponent) {
    RSATEST_REQUIRE_KEY(pair, 2048, 65537);
    const Bytes msg = rsatest::RandomBytes(10, 11);
    const Bytes ref = rsatest::OpenSslSign(pair.pkey.get(), EVP_sha256(), RSA_PKCS1_PADDING, 0, msg);
    const Bytes em = rsatest::BnModExp(ref, pair.e, pair.n);
    VRsaKey signer;
    rsatest::SetKey(signer, pair.n, {3});
    Bytes sig(pair.n.size());
    ASSERT_TRUE(VRsa::SignPkcs1Sha256(signer, msg.data(), int32_t(msg.size()), sig.data()));
    EXPECT_EQ(ToHex(sig), ToHex(rsatest::BnModExp(em, {3}, pair.n)));
}

// The smallest modulus SHA-256 takes is 62 bytes (19 + 32 + 11); at 61 bytes both directions
// refuse. SHA-512 needs 94 bytes, so a 512-bit key refuses it.
TEST(RsaPkcs1, SmallestModulus) {
    const struct {
        int bits;
        bool sha256, sha512;
    } cases[] = {{496, true, false}, {488, false, false}, {512, true, false}, {752, true, true}};
    for (const auto& c : cases) {
        const rsatest::KeyPair pair = rsatest::MakeSmallKey(c.bits);
        ASSERT_FALSE(pair.n.empty()) << c.bits;
        VRsaKey signer, verifier;
        rsatest::SetKey(signer, pair.n, pair.d);
        rsatest::SetKey(verifier, pair.n, pair.e);
        const Bytes msg = rsatest::RandomBytes(5, 13);
        for (auto [hash, want] :
             {std::pair{&rsatest::kHashes[0], c.sha256}, std::pair{&rsatest::kHashes[2], c.sha512}}) {
            Bytes sig(pair.n.size(), 0xAA);
            EXPECT_EQ(hash->signPkcs1(signer, msg.data(), 5, sig.data()), want)
                << c.bits << " " << hash->name;
            if (!want) {
                EXPECT_EQ(sig, Bytes(pair.n.size(), 0)) << c.bits;
                // A signature made by hand still fails: the key is too small for the encoding.
                sig = rsatest::BnModExp(Bytes(pair.n.size(), 1), pair.d, pair.n);
            }
            EXPECT_EQ(hash->verifyPkcs1(verifier, msg.data(), 5, sig.data(), int32_t(sig.size())), want);
        }
    }
}

// Above 4096 bits the work buffers come from the heap; when that fails signing refuses with a
// zeroed output and verification refuses.
TEST(RsaPkcs1, HeapFailureAbove4096Bits) {
    RSATEST_REQUIRE_KEY(pair, 4160, 65537);
    VRsaKey signer, verifier;
    rsatest::SetKey(signer, pair.n, pair.d);
    rsatest::SetKey(verifier, pair.n, pair.e);
    const Bytes msg = rsatest::RandomBytes(16, 15);
    const Bytes ref = rsatest::OpenSslSign(pair.pkey.get(), EVP_sha256(), RSA_PKCS1_PADDING, 0, msg);
    Bytes sig(pair.n.size(), 0xAA);
    vtest::VScopedAllocFailure failing(0);
    EXPECT_FALSE(VRsa::SignPkcs1Sha256(signer, msg.data(), 16, sig.data()));
    EXPECT_EQ(sig, Bytes(pair.n.size(), 0));
    EXPECT_FALSE(VRsa::VerifyPkcs1Sha256(verifier, msg.data(), 16, ref.data(), int32_t(ref.size())));
    EXPECT_GE(failing.Failures(), 2);
}

// Every verdict of the Wycheproof PKCS#1 v1.5 files; "acceptable" cases may go either way.
TEST(RsaPkcs1, Wycheproof) {
    const int run = rsatest::ForEachWycheproofCase(
        {"rsa_signature_2048_sha256", "rsa_signature_2048_sha384", "rsa_signature_2048_sha512",
         "rsa_signature_3072_sha256", "rsa_signature_3072_sha384", "rsa_signature_3072_sha512",
         "rsa_signature_4096_sha384", "rsa_signature_4096_sha512"},
        [](const rsatest::WycheproofCase& c) {
            const bool ok = c.hash->verifyPkcs1(*c.key, c.msg.data(), int32_t(c.msg.size()), c.sig.data(),
                                                int32_t(c.sig.size()));
            if (c.result != "acceptable") {
                EXPECT_EQ(ok, c.result == "valid") << c.file << " tcId " << c.id;
            }
        });
    if (run == 0) GTEST_SKIP() << "Wycheproof vectors not found in " << rsatest::WycheproofDir();
}

// CAVP: the verdicts of SigVer15 (whose passing cases carry d: our signatures must equal theirs),
// and every signature of SigGen15 verifies. SHA-256, SHA-384 and SHA-512 rows.
TEST(RsaPkcs1, Cavp) {
    CTEST_REQUIRE_VECTORS(dir);
    const std::string base = dir + "/asymmetric/RSA/FIPS_186-2/";
    rsatest::RunCavp(
        base + "SigVer15_186-3.rsp", base + "SigGen15_186-3.rsp",
        [](const rsatest::HashChoice& hash, const VRsaKey& key, const Bytes& msg, const Bytes& sig, int32_t) {
            return hash.verifyPkcs1(key, msg.data(), int32_t(msg.size()), sig.data(), int32_t(sig.size()));
        },
        [](const rsatest::HashChoice& hash, const VRsaKey& key, const Bytes& msg, const Bytes&, Bytes& out) {
            return hash.signPkcs1(key, msg.data(), int32_t(msg.size()), out.data());
        });
}

}  // namespace
