#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "CryptoTestUtil.h"
#include "RsaTestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

int32_t PssEmLength(const rsatest::KeyPair& pair) { return (pair.bits - 1 + 7) / 8; }

// Our signatures verify under OpenSSL with the salt length they carry, and OpenSSL's (salt of the
// hash length, the maximum, none) verify here under each convention that admits them: the exact
// length, -1 where that is the hash length, and -2 always. The 2048-bit key with e = 3 runs all
// three hashes, the others one each.
TEST(RsaPss, InteroperatesWithOpenSsl) {
    rsatest::ForEachCommittedKey(
        2048, 3,
        [](const rsatest::KeyPair& pair, const rsatest::KeyHandles& keys, const rsatest::HashChoice& hash,
           int index) {
            const Bytes msg = rsatest::RandomBytes(size_t(index * 41 % 200), uint64_t(index));
            const int32_t maxSalt = PssEmLength(pair) - hash.length - 2;
            const int32_t k = int32_t(pair.n.size());

            for (auto [ours, saltLength] : {std::pair{VRsa::kSaltHashLength, hash.length},
                                            std::pair{VRsa::kSaltMaximum, maxSalt}, std::pair{0, 0}}) {
                Bytes sig(pair.n.size(), 0xAA);
                ASSERT_TRUE(hash.signPss(keys.signer, msg.data(), int32_t(msg.size()), sig.data(), ours));
                EXPECT_TRUE(rsatest::OpenSslVerify(pair.pkey.get(), hash.md(), RSA_PKCS1_PSS_PADDING,
                                                   saltLength, msg, sig))
                    << "salt argument " << ours;
                EXPECT_TRUE(hash.verifyPss(keys.verifier, msg.data(), int32_t(msg.size()), sig.data(), k,
                                           VRsa::kSaltAny));
            }

            const struct {
                int openSslSalt;
                int32_t exact;
            } theirs[] = {{RSA_PSS_SALTLEN_DIGEST, hash.length}, {RSA_PSS_SALTLEN_MAX, maxSalt}, {0, 0}};
            for (const auto& t : theirs) {
                const Bytes sig = rsatest::OpenSslSign(pair.pkey.get(), hash.md(), RSA_PKCS1_PSS_PADDING,
                                                       t.openSslSalt, msg);
                ASSERT_EQ(int32_t(sig.size()), k);
                auto verify = [&](int32_t salt) {
                    return hash.verifyPss(keys.verifier, msg.data(), int32_t(msg.size()), sig.data(), k,
                                          salt);
                };
                EXPECT_TRUE(verify(t.exact)) << t.openSslSalt;
                EXPECT_TRUE(verify(VRsa::kSaltAny)) << t.openSslSalt;
                EXPECT_EQ(verify(VRsa::kSaltHashLength), t.exact == hash.length) << t.openSslSalt;
                EXPECT_FALSE(verify(t.exact == 0 ? 1 : t.exact - 1)) << t.openSslSalt;
            }
        });
}

TEST(RsaPss, SaltArguments) {
    RSATEST_REQUIRE_KEY(pair, 2048, 65537);
    VRsaKey signer, verifier;
    rsatest::SetKey(signer, pair.n, pair.d);
    rsatest::SetKey(verifier, pair.n, pair.e);
    const Bytes msg = rsatest::RandomBytes(33, 3);
    Bytes sig(256, 0xAA);
    // -2 and other negatives cannot sign; the output is zeroed.
    for (int32_t salt : {VRsa::kSaltAny, -4, 223}) {
        EXPECT_FALSE(VRsa::SignPssSha256(signer, msg.data(), 33, sig.data(), salt)) << salt;
        EXPECT_EQ(sig, Bytes(256, 0)) << salt;
        sig.assign(256, 0xAA);
    }
    // -3 on a 2048-bit key with SHA-256 uses a 222-byte salt.
    ASSERT_TRUE(VRsa::SignPssSha256(signer, msg.data(), 33, sig.data(), VRsa::kSaltMaximum));
    for (auto [salt, want] : {std::pair{222, true}, std::pair{VRsa::kSaltAny, true}, std::pair{221, false},
                              std::pair{VRsa::kSaltHashLength, false}, std::pair{VRsa::kSaltMaximum, false},
                              std::pair{-4, false}, std::pair{223, false}})
        EXPECT_EQ(VRsa::VerifyPssSha256(verifier, msg.data(), 33, sig.data(), 256, salt), want) << salt;
    // A random salt: two signatures of one message differ, and both verify.
    Bytes a(256), b(256);
    ASSERT_TRUE(VRsa::SignPssSha384(signer, msg.data(), 33, a.data(), VRsa::kSaltHashLength));
    ASSERT_TRUE(VRsa::SignPssSha384(signer, msg.data(), 33, b.data(), VRsa::kSaltHashLength));
    EXPECT_NE(a, b);
    EXPECT_TRUE(VRsa::VerifyPssSha384(verifier, msg.data(), 33, a.data(), 256, 48));
    EXPECT_TRUE(VRsa::VerifyPssSha384(verifier, msg.data(), 33, b.data(), 256, VRsa::kSaltHashLength));
    EXPECT_FALSE(VRsa::VerifyPssSha384(verifier, msg.data(), 33, b.data(), 256, 0));
}

// Hand-made encodings: EM = maskedDB || H || BC built from DB and the hash of M', raised to d.
class RsaPssMutation : public testing::Test {
protected:
    void SetUp() override {
        pair_ = rsatest::LoadKey(2049, 65537);
        ASSERT_TRUE(pair_.pkey);
        rsatest::SetKey(verifier_, pair_.n, pair_.e);
        msg_ = rsatest::RandomBytes(70, 5);
        VRsa::HashForPssSha256(msg_.data(), int32_t(msg_.size()), mHash_, 32);
    }
    // k bytes: an optional leading byte (zero for a valid 2049-bit block), then EM of emLen bytes.
    Bytes Encode(const Bytes& db, const Bytes& salt, uint8_t trailer = 0xBC, uint8_t lead = 0) {
        Bytes prime(8, 0);
        prime.insert(prime.end(), mHash_, mHash_ + 32);
        prime.insert(prime.end(), salt.begin(), salt.end());
        uint8_t h[32];
        VRsa::HashForPssSha256(prime.data(), int32_t(prime.size()), h, 32);
        Bytes mask(db.size());
        EXPECT_TRUE(VRsa::Mgf1(VRsa::HashForPssSha256, 32, h, 32, mask.data(), int32_t(mask.size())));
        Bytes block{lead};
        for (size_t i = 0; i < db.size(); ++i) block.push_back(uint8_t(db[i] ^ mask[i]));
        block.insert(block.end(), h, h + 32);
        block.push_back(trailer);
        return block;
    }
    // DB = zeros || 01 || salt over emLen - 33 bytes.
    Bytes Db(const Bytes& salt) const {
        Bytes db(size_t(PssEmLength(pair_) - 33) - salt.size() - 1, 0);
        db.push_back(1);
        db.insert(db.end(), salt.begin(), salt.end());
        return db;
    }
    bool Verify(const Bytes& block, int32_t salt) {
        const Bytes sig = rsatest::BnModExp(block, pair_.d, pair_.n);
        return VRsa::VerifyPssSha256(verifier_, msg_.data(), int32_t(msg_.size()), sig.data(),
                                     int32_t(sig.size()), salt);
    }

    rsatest::KeyPair pair_;
    VRsaKey verifier_;
    Bytes msg_;
    uint8_t mHash_[32];
};

TEST_F(RsaPssMutation, MalformedEncodingsAreRefused) {
    const Bytes salt = rsatest::RandomBytes(20, 6);
    ASSERT_TRUE(Verify(Encode(Db(salt), salt), 20));
    ASSERT_TRUE(Verify(Encode(Db(salt), salt), VRsa::kSaltAny));

    Bytes noSeparator = Db(salt);
    noSeparator[noSeparator.size() - 21] = 0;
    Bytes early = Db(salt);
    early[early.size() - 22] = 1;  // 01 one byte early: a 21-byte salt starting with 00
    early[early.size() - 21] = 0;
    Bytes longerSalt{0};
    longerSalt.insert(longerSalt.end(), salt.begin(), salt.end());
    ASSERT_TRUE(Verify(Encode(early, longerSalt), VRsa::kSaltAny));
    Bytes topBit = Encode(Db(salt), salt);
    topBit[1] |= 0x80;  // emBits = 2048 of the 2049-bit key: EM's top bit must be clear
    Bytes hiddenTop = Db(salt);
    hiddenTop[0] = 0x80;  // set in DB, so that the masked form keeps it flipped

    const struct {
        const char* name;
        Bytes block;
        int32_t salt;
    } cases[] = {
        {"trailer BD", Encode(Db(salt), salt, 0xBD), 20},
        {"trailer 00", Encode(Db(salt), salt, 0x00), VRsa::kSaltAny},
        {"leading byte of the block set", Encode(Db(salt), salt, 0xBC, 1), 20},
        {"top bit of EM set", topBit, 20},
        {"top bit of DB set", Encode(hiddenTop, salt), VRsa::kSaltAny},
        {"no 01 separator", Encode(noSeparator, salt), 20},
        {"no 01 separator, any salt", Encode(Bytes(Db(salt).size(), 0), {}), VRsa::kSaltAny},
        {"separator displaced for the fixed length", Encode(early, longerSalt), 20},
        {"salt length off by one", Encode(Db(salt), salt), 19},
        {"salt length off by one, the other way", Encode(Db(salt), salt), 21},
        {"wrong salt in M'", Encode(Db(salt), rsatest::RandomBytes(20, 7)), 20},
    };
    for (const auto& c : cases) EXPECT_FALSE(Verify(c.block, c.salt)) << c.name;
}

// The same checks on EM alone, through the decoder the fuzz target drives.
TEST(RsaPss, EncodingRoundTripAndEdges) {
    uint8_t mHash[64];
    VRsa::HashForPssSha512(reinterpret_cast<const uint8_t*>("abc"), 3, mHash, 64);
    const Bytes salt = rsatest::RandomBytes(32, 8);
    for (int32_t emBits : {1000, 1023, 1024, 1025}) {
        const int32_t emLen = (emBits + 7) / 8;
        Bytes em(size_t(emLen), 0xAA);
        ASSERT_TRUE(VRsa::EncodePss(VRsa::HashForPssSha512, 64, mHash, salt.data(), 32, emBits, em.data()));
        EXPECT_EQ(em.back(), 0xBC);
        EXPECT_EQ(em[0] >> (8 - (8 * emLen - emBits)), 0) << emBits;
        EXPECT_TRUE(VRsa::VerifyPssEncoding(VRsa::HashForPssSha512, 64, mHash, em.data(), emLen, emBits, 32));
        EXPECT_FALSE(
            VRsa::VerifyPssEncoding(VRsa::HashForPssSha512, 64, mHash, em.data(), emLen, emBits, -1));
        EXPECT_TRUE(VRsa::VerifyPssEncoding(VRsa::HashForPssSha512, 64, mHash, em.data(), emLen, emBits, -2));
        EXPECT_FALSE(
            VRsa::VerifyPssEncoding(VRsa::HashForPssSha512, 64, mHash, em.data(), emLen, emBits, 31));
        // emBits claiming more bits than EM holds, or a length too short for the hash, refuse.
        EXPECT_FALSE(
            VRsa::VerifyPssEncoding(VRsa::HashForPssSha512, 64, mHash, em.data(), emLen, 8 * emLen + 1, -2));
        EXPECT_FALSE(VRsa::VerifyPssEncoding(VRsa::HashForPssSha512, 64, mHash, em.data(), 65, emBits, -2));
    }
    Bytes em(66);
    EXPECT_FALSE(VRsa::EncodePss(VRsa::HashForPssSha512, 64, mHash, salt.data(), 1, 528, em.data()));
    EXPECT_TRUE(VRsa::EncodePss(VRsa::HashForPssSha512, 64, mHash, salt.data(), 0, 528, em.data()));
    EXPECT_FALSE(VRsa::EncodePss(VRsa::HashForPssSha512, 64, mHash, nullptr, 1, 1024, em.data()));
}

// A 512-bit key cannot carry a SHA-512 encoding (emLen 64 < 66): both directions refuse.
TEST(RsaPss, Sha512NeedsMoreThan512Bits) {
    const rsatest::KeyPair pair = rsatest::MakeSmallKey(512);
    ASSERT_FALSE(pair.n.empty());
    VRsaKey signer, verifier;
    rsatest::SetKey(signer, pair.n, pair.d);
    rsatest::SetKey(verifier, pair.n, pair.e);
    Bytes sig(64, 0xAA);
    EXPECT_FALSE(VRsa::SignPssSha512(signer, nullptr, 0, sig.data(), 0));
    EXPECT_EQ(sig, Bytes(64, 0));
    sig = rsatest::BnModExp(rsatest::RandomBytes(64, 9), pair.d, pair.n);
    EXPECT_FALSE(VRsa::VerifyPssSha512(verifier, nullptr, 0, sig.data(), 64, VRsa::kSaltAny));
    // SHA-256 fits, with at most 30 bytes of salt.
    EXPECT_FALSE(VRsa::SignPssSha256(signer, nullptr, 0, sig.data(), VRsa::kSaltHashLength));
    ASSERT_TRUE(VRsa::SignPssSha256(signer, nullptr, 0, sig.data(), VRsa::kSaltMaximum));
    EXPECT_TRUE(VRsa::VerifyPssSha256(verifier, nullptr, 0, sig.data(), 64, 30));
}

// MGF1 against OpenSSL's: truncated last blocks, and seeds on both sides of the stack buffer.
TEST(RsaPss, Mgf1MatchesOpenSsl) {
    for (const auto& hash : rsatest::kHashes) {
        for (size_t seedLength : {0, 20, 516, 517, 2000}) {
            Bytes seed = rsatest::RandomBytes(seedLength, seedLength);
            seed.reserve(1);  // a real pointer for the empty seed
            for (int32_t maskLength : {1, 31, 32, 33, 65, 300}) {
                Bytes ours(static_cast<size_t>(maskLength)), theirs(static_cast<size_t>(maskLength));
                ASSERT_TRUE(VRsa::Mgf1(hash.pssHash, hash.length, seed.data(), int32_t(seedLength),
                                       ours.data(), maskLength));
                // MGF1 spelled out over OpenSSL's digest: Hash(seed || counter) blocks, truncated.
                for (uint32_t counter = 0, done = 0; done < uint32_t(maskLength); ++counter) {
                    Bytes block = seed;
                    for (int b = 3; b >= 0; --b) block.push_back(uint8_t(counter >> (8 * b)));
                    uint8_t digest[EVP_MAX_MD_SIZE];
                    ASSERT_EQ(EVP_Digest(block.data(), block.size(), digest, nullptr, hash.md(), nullptr), 1);
                    const uint32_t take = std::min(uint32_t(hash.length), uint32_t(maskLength) - done);
                    std::copy(digest, digest + take, theirs.begin() + done);
                    done += take;
                }
                EXPECT_EQ(ToHex(ours), ToHex(theirs))
                    << hash.name << " seed " << seedLength << " mask " << maskLength;
            }
        }
    }
    Bytes mask(8, 0xAA);
    EXPECT_FALSE(VRsa::Mgf1(VRsa::HashForPssSha256, 32, nullptr, 4, mask.data(), 8));
    EXPECT_EQ(mask, Bytes(8, 0));
    const Bytes seed(517, 1);
    vtest::VScopedAllocFailure failing(0);
    mask.assign(8, 0xAA);
    EXPECT_FALSE(VRsa::Mgf1(VRsa::HashForPssSha256, 32, seed.data(), 517, mask.data(), 8));
    EXPECT_EQ(mask, Bytes(8, 0));
    EXPECT_TRUE(VRsa::Mgf1(VRsa::HashForPssSha256, 32, seed.data(), 516, mask.data(), 8));
}

TEST(RsaPss, HeapFailureAbove4096Bits) {
    RSATEST_REQUIRE_KEY(pair, 4160, 3);
    VRsaKey signer, verifier;
    rsatest::SetKey(signer, pair.n, pair.d);
    rsatest::SetKey(verifier, pair.n, pair.e);
    const Bytes msg = rsatest::RandomBytes(9, 10);
    const Bytes ref = rsatest::OpenSslSign(pair.pkey.get(), EVP_sha384(), RSA_PKCS1_PSS_PADDING, 48, msg);
    Bytes sig(pair.n.size(), 0xAA);
    vtest::VScopedAllocFailure failing(0);
    EXPECT_FALSE(VRsa::SignPssSha384(signer, msg.data(), 9, sig.data(), 48));
    EXPECT_EQ(sig, Bytes(pair.n.size(), 0));
    EXPECT_FALSE(VRsa::VerifyPssSha384(verifier, msg.data(), 9, ref.data(), int32_t(ref.size()), 48));
}

// Every verdict of the Wycheproof PSS files whose message hash and MGF1 hash are the same one of
// ours, with the file's salt length; valid signatures also verify with -2.
TEST(RsaPss, Wycheproof) {
    const int run = rsatest::ForEachWycheproofCase(
        {"rsa_pss_2048_sha256_mgf1_32", "rsa_pss_2048_sha384_mgf1_48", "rsa_pss_3072_sha256_mgf1_32",
         "rsa_pss_4096_sha384_mgf1_48", "rsa_pss_4096_sha512_mgf1_64", "rsa_pss_2048_sha256_mgf1_0",
         "rsa_pss_misc"},
        [](const rsatest::WycheproofCase& c) {
            const auto& group = *c.group;
            if (group["mgfSha"].text != group["sha"].text) return;
            auto verify = [&](int32_t salt) {
                return c.hash->verifyPss(*c.key, c.msg.data(), int32_t(c.msg.size()), c.sig.data(),
                                         int32_t(c.sig.size()), salt);
            };
            if (c.result != "acceptable") {
                EXPECT_EQ(verify(int32_t(group["sLen"].number)), c.result == "valid")
                    << c.file << " tcId " << c.id;
            }
            if (c.result == "valid") {
                EXPECT_TRUE(verify(VRsa::kSaltAny)) << c.file << " tcId " << c.id;
            }
        });
    if (run == 0) GTEST_SKIP() << "Wycheproof vectors not found in " << rsatest::WycheproofDir();
}

// CAVP: SigVerPSS verdicts with the 10-byte SaltVal's length, passing cases signed again through
// SignPssWithSalt with that salt to the same bytes; SigGenPSS signatures verify.
TEST(RsaPss, Cavp) {
    CTEST_REQUIRE_VECTORS(dir);
    const std::string base = dir + "/asymmetric/RSA/FIPS_186-2/";
    rsatest::RunCavp(
        base + "SigVerPSS_186-3.rsp", base + "SigGenPSS_186-3.rsp",
        [](const rsatest::HashChoice& hash, const VRsaKey& key, const Bytes& msg, const Bytes& sig,
           int32_t salt) {
            return hash.verifyPss(key, msg.data(), int32_t(msg.size()), sig.data(), int32_t(sig.size()),
                                  salt);
        },
        [](const rsatest::HashChoice& hash, const VRsaKey& key, const Bytes& msg, const Bytes& salt,
           Bytes& out) {
            return VRsa::SignPssWithSalt(hash.pssHash, hash.length, key, msg.data(), int32_t(msg.size()),
                                         salt.data(), int32_t(salt.size()), out.data());
        });
}

}  // namespace
