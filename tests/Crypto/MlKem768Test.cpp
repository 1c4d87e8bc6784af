#include "Crypto/VMlKem768.h"
#include "CryptoTestUtil.h"
#include "MlKemTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

constexpr size_t kMlKemEk = VMlKem768::kEncapsKeySize;
constexpr size_t kMlKemDk = VMlKem768::kDecapsKeySize;
constexpr size_t kMlKemCt = VMlKem768::kCiphertextSize;

struct MlKemKeyPair {
    Bytes ek = Bytes(kMlKemEk), dk = Bytes(kMlKemDk);
};

MlKemKeyPair MlKemKeysFromSeed(const Bytes& dz) {
    MlKemKeyPair keys;
    EXPECT_TRUE(VMlKem768::GenerateKeyPair(dz.data(), dz.data() + 32, keys.ek.data(), keys.dk.data()));
    return keys;
}

// Loads a Wycheproof file of the shared vectors; false (after a skip message) when it is absent.
bool MlKemLoadVectors(const std::string& dir, const char* name, ctest::Json& doc) {
    if (!ctest::LoadJson(dir + "/" + name, doc)) {
        ADD_FAILURE() << "cannot read " << name;
        return false;
    }
    return true;
}

// Runs body(test, index in its group) for every test of every group, traced by its tcId.
template <typename F> void MlKemForEachVector(const ctest::Json& doc, F&& body) {
    for (size_t g = 0; g < doc["testGroups"].size(); ++g) {
        const ctest::Json& tests = doc["testGroups"][g]["tests"];
        for (size_t i = 0; i < tests.size(); ++i) {
            SCOPED_TRACE(tests[i]["tcId"].number);
            body(tests[i], i);
        }
    }
}

bool MlKemHasFlag(const ctest::Json& t, const char* flag) {
    for (size_t i = 0; i < t["flags"].size(); ++i)
        if (t["flags"][i].text == flag) return true;
    return false;
}

// Stores a 12-bit value as coefficient `index` of an encoded polynomial.
void MlKemPut12(uint8_t* encoded, int index, uint32_t value) {
    uint8_t* p = encoded + 3 * (index / 2);
    if (index % 2 == 0) {
        p[0] = uint8_t(value);
        p[1] = uint8_t((p[1] & 0xF0) | (value >> 8));
    } else {
        p[1] = uint8_t((p[1] & 0x0F) | ((value & 15) << 4));
        p[2] = uint8_t(value >> 4);
    }
}

}  // namespace

TEST(MlKem768, WycheproofKeyGenFromSeeds) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    ctest::Json doc;
    if (!MlKemLoadVectors(dir, "mlkem_768_keygen_seed_test.json", doc)) return;
    int cases = 0;
    MlKemForEachVector(doc, [&](const ctest::Json& t, size_t i) {
        const Bytes seed = FromHex(t["seed"].text);
        ASSERT_EQ(seed.size(), 64u);
        const MlKemKeyPair keys = MlKemKeysFromSeed(seed);
        EXPECT_EQ(ToHex(keys.ek), t["ek"].text);
        EXPECT_EQ(ToHex(keys.dk), t["dk"].text);
        ++cases;
        if (i != 0) return;
        // The outputs may share memory with the seeds: d at the start of ek, z at the end of dk.
        Bytes ek(kMlKemEk), dk(kMlKemDk);
        std::memcpy(ek.data(), seed.data(), 32);
        std::memcpy(dk.data() + VMlKem768::kDkZ, seed.data() + 32, 32);
        ASSERT_TRUE(VMlKem768::KeyGenInternal(ek.data(), dk.data() + VMlKem768::kDkZ, ek.data(), dk.data()));
        EXPECT_EQ(ToHex(ek), t["ek"].text);
        EXPECT_EQ(ToHex(dk), t["dk"].text);
    });
    EXPECT_EQ(cases, 100);
}

// Key generation from seeds, then decapsulation of the vector's ciphertext; each valid ciphertext
// with one bit flipped must give the implicit-rejection secret and still succeed. The invalid cases
// are seeds or ciphertexts of the wrong length, which the fixed-size interface cannot take.
TEST(MlKem768, WycheproofDecapsulation) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    ctest::Json doc;
    if (!MlKemLoadVectors(dir, "mlkem_768_test.json", doc)) return;
    int valid = 0, refused = 0;
    MlKemForEachVector(doc, [&](const ctest::Json& t, size_t i) {
        const Bytes seed = FromHex(t["seed"].text);
        Bytes c = FromHex(t["c"].text);
        if (t["result"].text != "valid") {
            EXPECT_TRUE(seed.size() != 64 || c.size() != kMlKemCt);
            ++refused;
            return;
        }
        ASSERT_EQ(seed.size(), 64u);
        ASSERT_EQ(c.size(), kMlKemCt);
        const MlKemKeyPair keys = MlKemKeysFromSeed(seed);
        if (t.Has("ek")) {
            EXPECT_EQ(ToHex(keys.ek), t["ek"].text);
        }
        uint8_t k[32];
        ASSERT_TRUE(VMlKem768::Decapsulate(keys.dk.data(), c.data(), k));
        EXPECT_EQ(ToHex(k, 32), t["K"].text);
        c[(i * 37) % kMlKemCt] ^= uint8_t(1u << (i % 8));
        ASSERT_TRUE(VMlKem768::Decapsulate(keys.dk.data(), c.data(), k));
        EXPECT_EQ(ToHex(k, 32), ToHex(ctest::MlKemRejectionKey(keys.dk.data(), c.data())));
        ++valid;
    });
    EXPECT_EQ(valid, 153);
    EXPECT_EQ(refused, 40);
}

TEST(MlKem768, WycheproofSemiExpandedDecapsulationKeys) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    ctest::Json doc;
    if (!MlKemLoadVectors(dir, "mlkem_768_semi_expanded_decaps_test.json", doc)) return;
    int cases = 0;
    MlKemForEachVector(doc, [&](const ctest::Json& t, size_t) {
        const Bytes dk = FromHex(t["dk"].text), c = FromHex(t["c"].text);
        ++cases;
        if (dk.size() != kMlKemDk || c.size() != kMlKemCt) {
            EXPECT_EQ(t["result"].text, "invalid");
            return;
        }
        uint8_t k[32];
        std::memset(k, 0xAA, 32);
        const bool ok = VMlKem768::Decapsulate(dk.data(), c.data(), k);
        if (MlKemHasFlag(t, "InvalidDecapsulationKey")) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(ToHex(k, 32), std::string(64, '0'));
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(ToHex(k, 32), t["K"].text);
        }
    });
    EXPECT_EQ(cases, 9);
}

// The re-encryption inside decapsulation on its own: G(m || H(ek)) and K-PKE.Encrypt give the
// vector's secret and ciphertext; keys with a coefficient of q or more fail the modulus check.
TEST(MlKem768, WycheproofReencryptionAndModulusCheck) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    ctest::Json doc;
    if (!MlKemLoadVectors(dir, "mlkem_768_encaps_test.json", doc)) return;
    int valid = 0, overflow = 0, wrongLength = 0;
    MlKemForEachVector(doc, [&](const ctest::Json& t, size_t) {
        const Bytes ek = FromHex(t["ek"].text), m = FromHex(t["m"].text);
        ASSERT_EQ(m.size(), 32u);
        if (ek.size() != kMlKemEk) {
            EXPECT_EQ(t["result"].text, "invalid");
            ++wrongLength;
            return;
        }
        if (t["result"].text != "valid") {
            EXPECT_FALSE(VMlKem768::CheckEncapsKeyModulus(ek.data()));
            ++overflow;
            return;
        }
        EXPECT_TRUE(VMlKem768::CheckEncapsKeyModulus(ek.data()));
        uint8_t c[kMlKemCt];
        const Bytes k = ctest::MlKemEncapsulate(ek.data(), m.data(), c);
        EXPECT_EQ(ToHex(c, kMlKemCt), t["c"].text);
        EXPECT_EQ(ToHex(k), t["K"].text);
        ++valid;
    });
    EXPECT_EQ(valid, 133);
    EXPECT_EQ(overflow, 112);
    EXPECT_EQ(wrongLength, 20);
}

// Round trips through our own keys, and the two checks on the decapsulation key: a coefficient
// of the embedded ek at q or above (with a matching stored hash), or a changed stored hash, gives
// false and a zeroed secret; q - 1 everywhere in a coefficient is still accepted.
TEST(MlKem768, EncapsulationRoundTripAndKeyChecks) {
    std::mt19937 rng(84);
    Bytes seed(64), m(32);
    for (auto& b : seed) b = uint8_t(rng());
    for (auto& b : m) b = uint8_t(rng());
    const MlKemKeyPair keys = MlKemKeysFromSeed(seed);
    MlKemKeyPair again = MlKemKeysFromSeed(seed);
    EXPECT_EQ(again.ek, keys.ek);
    EXPECT_EQ(again.dk, keys.dk);
    uint8_t c[kMlKemCt], k[32];
    const Bytes expected = ctest::MlKemEncapsulate(keys.ek.data(), m.data(), c);
    ASSERT_TRUE(VMlKem768::Decapsulate(keys.dk.data(), c, k));
    EXPECT_EQ(ToHex(k, 32), ToHex(expected));

    struct Case {
        const char* name;
        int coefficient;  // -1: leave the key as it is
        uint32_t value;
        bool rehash;
        int hashBit;  // -1: leave the stored hash alone
        bool accepted;
    };
    const Case cases[] = {
        {"0xFFF in the first coefficient", 0, 0xFFF, true, -1, false},
        {"q in the last coefficient", 767, 3329, true, -1, false},
        {"q - 1 in a middle coefficient", 301, 3328, true, -1, true},
        {"one bit of the stored hash", -1, 0, false, 77, false},
        {"ek changed, old hash kept", 5, 1, false, -1, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes dk = keys.dk;
        uint8_t* embedded = dk.data() + VMlKem768::kDkEncapsKey;
        if (tc.coefficient >= 0)
            MlKemPut12(embedded + 384 * (tc.coefficient / 256), tc.coefficient % 256, tc.value);
        if (tc.rehash) {
            const Bytes h = ctest::MlKemDigest(EVP_sha3_256(), embedded, kMlKemEk, 32);
            std::memcpy(dk.data() + VMlKem768::kDkHash, h.data(), 32);
        }
        if (tc.hashBit >= 0) dk[VMlKem768::kDkHash + tc.hashBit / 8] ^= uint8_t(1u << (tc.hashBit % 8));
        EXPECT_EQ(VMlKem768::CheckEncapsKeyModulus(embedded), tc.coefficient < 0 || tc.value < 3329);
        std::memset(k, 0xAA, 32);
        EXPECT_EQ(VMlKem768::Decapsulate(dk.data(), c, k), tc.accepted);
        if (!tc.accepted) {
            EXPECT_EQ(ToHex(k, 32), std::string(64, '0'));
        }
    }
}

// Arguments: null pointers and overlapping buffers, with what each call may write.
TEST(MlKem768, PointerAndOverlapRules) {
    Bytes seed(64);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 3);
    const MlKemKeyPair keys = MlKemKeysFromSeed(seed);
    uint8_t c[kMlKemCt], k[32];
    Bytes m(32, 0x5C);
    (void)ctest::MlKemEncapsulate(keys.ek.data(), m.data(), c);

    // Key generation into one arena: ek at `ekAt`, dk at `dkAt`, seeds elsewhere or null.
    struct KeyGenCase {
        const char* name;
        size_t ekAt, dkAt;
        bool nullD, nullZ;
        bool ekZeroed, dkZeroed;  // on refusal; otherwise untouched
    };
    const size_t apart = kMlKemDk + 16;
    const KeyGenCase keyGenCases[] = {
        {"ek overlaps the end of dk by one byte", kMlKemDk - 1, 0, false, false, false, false},
        {"dk overlaps the end of ek by one byte", 0, kMlKemEk - 1, false, false, false, false},
        {"null d", 0, apart, true, false, true, true},
        {"null z", 0, apart, false, true, true, true},
    };
    for (const KeyGenCase& tc : keyGenCases) {
        SCOPED_TRACE(tc.name);
        Bytes arena(apart + kMlKemDk + kMlKemEk, 0xAA);
        const bool ok =
            VMlKem768::KeyGenInternal(tc.nullD ? nullptr : seed.data(), tc.nullZ ? nullptr : seed.data() + 32,
                                      arena.data() + tc.ekAt, arena.data() + tc.dkAt);
        EXPECT_FALSE(ok);
        size_t zeros = 0, untouched = 0;
        for (uint8_t b : arena) {
            zeros += b == 0;
            untouched += b == 0xAA;
        }
        EXPECT_EQ(zeros, (tc.ekZeroed ? kMlKemEk : 0) + (tc.dkZeroed ? kMlKemDk : 0));
        EXPECT_EQ(zeros + untouched, arena.size());
    }
    // A null seed that ek shares memory with is not zeroed over.
    Bytes ekOverSeed(kMlKemEk, 0xAA), dk(kMlKemDk, 0xAA);
    EXPECT_FALSE(VMlKem768::KeyGenInternal(ekOverSeed.data(), nullptr, ekOverSeed.data(), dk.data()));
    EXPECT_EQ(ekOverSeed, Bytes(kMlKemEk, 0xAA));
    EXPECT_EQ(dk, Bytes(kMlKemDk, 0));

    // Decapsulation: K is refused when it overlaps dk or c, and zeroed when only an input is null.
    // dk, a 64-byte gap, c, 64 spare bytes.
    Bytes arena(kMlKemDk + 64 + kMlKemCt + 64);
    uint8_t* arenaDk = arena.data();
    uint8_t* arenaC = arena.data() + kMlKemDk + 64;
    auto reset = [&] {
        std::memset(arena.data(), 0xAA, arena.size());
        std::memcpy(arenaDk, keys.dk.data(), kMlKemDk);
        std::memcpy(arenaC, c, kMlKemCt);
    };
    struct DecapsCase {
        const char* name;
        const uint8_t* dk;
        const uint8_t* c;
        uint8_t* k;
        bool kZeroed;
    };
    const DecapsCase decapsCases[] = {
        {"K overlaps the end of c by one byte", arenaDk, arenaC, arenaC + kMlKemCt - 1, false},
        {"K overlaps the end of dk by one byte", arenaDk, arenaC, arenaDk + kMlKemDk - 1, false},
        {"K inside dk", arenaDk, arenaC, arenaDk + 100, false},
        {"null K", arenaDk, arenaC, nullptr, false},
        {"null c", arenaDk, nullptr, arenaC + kMlKemCt + 8, true},
        {"null dk", nullptr, arenaC, arenaC + kMlKemCt + 8, true},
        {"null c, K inside dk", arenaDk, nullptr, arenaDk + 100, false},
    };
    for (const DecapsCase& tc : decapsCases) {
        SCOPED_TRACE(tc.name);
        reset();
        const Bytes before = arena;
        EXPECT_FALSE(VMlKem768::DecapsInternal(tc.dk, tc.c, tc.k));
        Bytes expected = before;
        if (tc.kZeroed) std::memset(expected.data() + (tc.k - arena.data()), 0, 32);
        EXPECT_EQ(arena, expected);
    }
    reset();
    ASSERT_TRUE(VMlKem768::DecapsInternal(arenaDk, arenaC, arenaC + kMlKemCt + 8));
    ASSERT_TRUE(VMlKem768::Decapsulate(keys.dk.data(), c, k));
    EXPECT_EQ(ToHex(k, 32), ToHex(arenaC + kMlKemCt + 8, 32));
}

// The NTT-domain product equals the schoolbook product modulo X^256 + 1, including inputs at the
// top of the range, and the inverse transform undoes the forward one.
TEST(MlKem768, NttArithmeticMatchesSchoolbook) {
    std::mt19937 rng(1729);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        int16_t a[256], b[256], product[256];
        for (int i = 0; i < 256; ++i) {
            a[i] = int16_t(round == 0 ? 3328 : rng() % 3329);
            b[i] = int16_t(round <= 1 ? 3328 : rng() % 3329);
        }
        int64_t expected[256] = {};
        for (int i = 0; i < 256; ++i)
            for (int j = 0; j < 256; ++j) {
                const int64_t p = int64_t(a[i]) * b[j];
                if (i + j < 256) expected[i + j] += p;
                else expected[i + j - 256] -= p;
            }
        int16_t fa[256], fb[256];
        std::memcpy(fa, a, sizeof a);
        std::memcpy(fb, b, sizeof b);
        VMlKem768::Ntt(fa);
        VMlKem768::Ntt(fb);
        VMlKem768::MultiplyNtts(product, fa, fb);
        VMlKem768::InverseNtt(product);
        VMlKem768::InverseNtt(fa);
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(product[i], ((expected[i] % 3329) + 3329) % 3329) << i;
            ASSERT_EQ(fa[i], a[i]) << i;
        }
    }
}

// Keys and encapsulations from an independent implementation (tests/fixtures/mlkem, written by
// its make-fixture.mjs): the same seeds give byte-identical keys, its ciphertexts decapsulate to
// its secrets, and with one ciphertext bit flipped the result is the implicit-rejection secret.
TEST(MlKem768, ReferenceImplementationFixture) {
    const std::string path = std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/mlkem/mlkem768_reference.json";
    ctest::Json doc;
    if (!ctest::LoadJson(path, doc))
        GTEST_SKIP() << path << " is absent; run tests/fixtures/mlkem/make-fixture.mjs (node >= 20.19)";
    const ctest::Json& cases = doc["cases"];
    ASSERT_GT(cases.size(), 0u);
    int checked = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes d = FromHex(cases[i]["d"].text), z = FromHex(cases[i]["z"].text);
        ASSERT_EQ(d.size(), 32u);
        ASSERT_EQ(z.size(), 32u);
        MlKemKeyPair keys;
        ASSERT_TRUE(VMlKem768::GenerateKeyPair(d.data(), z.data(), keys.ek.data(), keys.dk.data()));
        EXPECT_EQ(ToHex(keys.ek), cases[i]["ek"].text);
        EXPECT_EQ(ToHex(keys.dk), cases[i]["dk"].text);
        const ctest::Json& encapsulations = cases[i]["encapsulations"];
        for (size_t j = 0; j < encapsulations.size(); ++j) {
            Bytes c = FromHex(encapsulations[j]["c"].text);
            ASSERT_EQ(c.size(), kMlKemCt);
            uint8_t k[32];
            ASSERT_TRUE(VMlKem768::Decapsulate(keys.dk.data(), c.data(), k));
            EXPECT_EQ(ToHex(k, 32), encapsulations[j]["K"].text);
            c[(j * 389 + i * 101) % kMlKemCt] ^= uint8_t(0x40 >> j);
            ASSERT_TRUE(VMlKem768::Decapsulate(keys.dk.data(), c.data(), k));
            EXPECT_EQ(ToHex(k, 32), ToHex(ctest::MlKemRejectionKey(keys.dk.data(), c.data())));
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}
