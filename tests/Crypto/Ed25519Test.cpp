/*
 * Checks Ed25519 signing, verification, point encoding, scalar multiplication and reduction modulo
 * L, against published vectors and against OpenSSL. Private keys are passed as 64 bytes, the
 * 32-byte seed followed by the public key, so the tests join the two halves before they sign.
 * Tests on the Ed25519Paths fixture run once per processor feature mask, which the fixture sets
 * before each test and puts back after it; the others run with whatever features are active.
 * Points are compared through their encodings, so the checks do not depend on internal
 * coordinates.
 */
#include "Base/Platform/VCpu.h"
#include "Crypto/VEd25519.h"
#include "Crypto/VSha512.h"
#include "CryptoTestUtil.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

// The order of the base point in little-endian hex: ed is the lowest byte and the final 10 the
// highest, which is the 2^252 term.
const std::string kEd25519L = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// All strings are hex. mode -1 is plain Ed25519, 0 the variant with a context and 1 the prehashed
// one; the seed is only the first half of the private key that SignEx takes.
struct Ed25519RfcCase {
    int32_t mode;
    const char *seed, *message, *context, *signature, *publicKey;
};

// RFC 8032 sections 7.1 (TEST 1, 2, 3, SHA(abc)), 7.2 (Ed25519ctx) and 7.3 (Ed25519ph, whose
// message the test replaces by its SHA-512).
const Ed25519RfcCase kEd25519RfcCases[] = {
    {-1, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
    {-1, "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72", "",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
    {-1, "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82", "",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc027beceea1ec40a",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
    {-1, "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce80e2a9ac94fa54ca49f",
     "",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179"
     "c138ac17ad9bef1177331a704",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"},
    {0, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "f726936d19c800494e3fdaff20b276a8", "666f6f",
     "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a8b36950b95130022907a7fb7c4e9b2d5f6cca68"
     "5a587b4b21f4b888e4e7edb0d",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292"},
    {0, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "f726936d19c800494e3fdaff20b276a8", "626172",
     "fc60d5872fc46b3aa69f8b5b4351d5808f92bcc044606db097abab6dbcb1aee3216c48e8b3b66431b5b186d1d28f8ee15a5ca2d"
     "f6668346291c2043d4eb3e90d",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292"},
    {0, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "508e9e6882b979fea900f62adceaca35", "666f6f",
     "8b70c1cc8310e1de20ac53ce28ae6e7207f33c3295e03bb5c0732a1d20dc64908922a8b052cf99b7c4fe107a5abb5b2c4085ae7"
     "5890d02df26269d8945f84b0b",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292"},
    {0, "ab9c2853ce297ddab85c993b3ae14bcad39b2c682beabc27d6d4eb20711d6560",
     "f726936d19c800494e3fdaff20b276a8", "666f6f",
     "21655b5f1aa965996b3f97b3c849eafba922a0a62992f73b3d1b73106a84ad85e9b86a7b6005ea868337ff2d20a7f5fbd4cd10b"
     "0be49a68da2b2e0dc0ad8960f",
     "0f1d1274943b91415889152e893d80e93275a1fc0b65fd71b4b0dda10ad7d772"},
    {1, "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42", "616263", "",
     "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c6"
     "1e636062aaad11c2a26083406",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"},
};

// An encoding is y in little-endian order with the sign of x in the top bit of the last byte.
// Equal points give equal strings, which makes this the equality test used below.
std::string Ed25519Encode(const VEd25519Point& p) {
    uint8_t out[32];
    VEd25519::EncodePoint(out, &p);
    return ToHex(out, 32);
}

// The temporary from FromHex lives until the call returns, so its pointer is valid throughout. The
// stored point is the negation of the encoded one, as PointEncodingEdges checks; callers must
// allow for that sign.
bool Ed25519Decode(const std::string& hex, VEd25519Point* out) {
    return VEd25519::DecodePoint(out, FromHex(hex).data());
}

// Takes the 32-byte seed, not the 64-byte private key, so passing the longer array uses its first
// half. The caller owns the result and frees it with EVP_PKEY_free.
EVP_PKEY* Ed25519OpenSslKey(const uint8_t* seed) {
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
}

bool Ed25519OpenSslSign(EVP_PKEY* key, const Bytes& msg, uint8_t* sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // len goes in as the room in sig and comes back as the bytes written, so it has to be set
    // before the call.
    size_t len = 64;
    // The digest argument must be null because Ed25519 fixes its own hash, and the one-shot call
    // is used because OpenSSL offers no update steps for it.
    const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, sig, &len, msg.data(), msg.size()) == 1 && len == 64;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool Ed25519OpenSslVerify(const uint8_t* pub, const Bytes& msg, const uint8_t* sig) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);
    // A public key that OpenSSL will not load counts as a failed verification, so callers compare
    // plain verdicts.
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // These calls can return 0 or a negative value on failure, so success is tested as exactly 1.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig, 64, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

// Signing's fixed-base multiplication and the inversions run on four-limb elements where the
// processor has BMI2 and ADX, on five-limb ones with ADX masked off.
class Ed25519Paths : public ::testing::TestWithParam<uint32_t> {
protected:
    // The call returns the mask it replaces, which is kept for TearDown. GoogleTest runs TearDown
    // after a failed ASSERT too, so a masked feature does not leak into later tests.
    void SetUp() override { previousMask_ = VCpuSetFeatureMaskForTesting(GetParam()); }
    void TearDown() override { VCpuSetFeatureMaskForTesting(previousMask_); }

private:
    uint32_t previousMask_ = 0;
};

// Mask 0 hides nothing and takes what the processor offers; the second value hides ADX. On a
// processor without BMI2 or ADX both runs take the five-limb path.
INSTANTIATE_TEST_SUITE_P(Fields, Ed25519Paths, ::testing::Values(0u, 1u << kVCpuAdx));

TEST_P(Ed25519Paths, Rfc8032Vectors) {
    for (const auto& c : kEd25519RfcCases) {
        SCOPED_TRACE(c.signature);
        Bytes priv = FromHex(c.seed);
        const Bytes pub = FromHex(c.publicKey), ctx = FromHex(c.context);
        // SignEx hashes the second half as the public key, so it must be the real one for the
        // signature to match the vector.
        priv.insert(priv.end(), pub.begin(), pub.end());
        Bytes msg = FromHex(c.message);
        // In prehash mode SignEx expects the 64-byte SHA-512 digest as its message, not the
        // message itself. The 3 is the length of the one such message, 616263.
        if (c.mode == VEd25519::kModePrehash) {
            msg.resize(64);
            VSha512::Hash(FromHex(c.message).data(), 3, msg.data());
        }
        // The public key half is what the seed gives.
        uint8_t h[64];
        // Repeats the key derivation by hand: hash the seed alone, then clamp the lower half. 0xF8
        // clears the low three bits, making the scalar a multiple of 8; the last byte loses its
        // top two bits and gets bit 6 set, so FF becomes 7F and 00 becomes 40.
        VSha512::Hash(priv.data(), 32, h);
        h[0] &= 0xF8;
        h[31] = uint8_t((h[31] & 0x3F) | 0x40);
        VEd25519Point a;
        VEd25519::ScalarMultBase(&a, h);
        EXPECT_EQ(Ed25519Encode(a), c.publicKey);
        uint8_t sig[64];
        ASSERT_TRUE(VEd25519::SignEx(priv.data(), msg.data(), int32_t(msg.size()), c.mode, ctx.data(),
                                     int32_t(ctx.size()), sig));
        EXPECT_EQ(ToHex(sig, 64), c.signature);
        EXPECT_TRUE(VEd25519::VerifyEx(pub.data(), msg.data(), int32_t(msg.size()), c.mode, ctx.data(),
                                       int32_t(ctx.size()), sig));
        // The variant is part of what is signed.
        const int32_t other = c.mode == VEd25519::kModePlain ? 0 : VEd25519::kModePlain;
        // For a plain row the other mode is 0, which hashes a prefix even when the context is
        // empty; for modes 0 and 1 it is plain, which hashes none. Either way the hash changes and
        // the signature must fail.
        EXPECT_FALSE(VEd25519::VerifyEx(pub.data(), msg.data(), int32_t(msg.size()), other, ctx.data(),
                                        int32_t(ctx.size()), sig));
        // Sign and Verify take neither mode nor context and have to behave as SignEx and VerifyEx
        // do in plain mode.
        if (c.mode == VEd25519::kModePlain) {
            ASSERT_TRUE(VEd25519::Sign(priv.data(), msg.data(), int32_t(msg.size()), sig));
            EXPECT_EQ(ToHex(sig, 64), c.signature);
            EXPECT_TRUE(VEd25519::Verify(pub.data(), msg.data(), int32_t(msg.size()), sig));
        }
    }
}

TEST(Ed25519, CryptographySignInput) {
    CTEST_REQUIRE_VECTORS(dir);
    std::ifstream in(dir + "/asymmetric/Ed25519/sign.input");
    ASSERT_TRUE(in);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        // Only text that ends in a colon becomes a field. An empty message still yields an empty
        // field, so the positions of the others hold.
        for (size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1)
            f.push_back(line.substr(start, colon - start));
        // Short lines are passed over here, but the exact count at the end exposes any vector lost
        // that way.
        if (f.size() < 4) continue;
        SCOPED_TRACE(count);
        // f[0] already holds seed and public key together, so it can go to Sign as it is.
        const Bytes priv = FromHex(f[0]), pub = FromHex(f[1]), msg = FromHex(f[2]);
        // The signature is the first 128 digits, 64 bytes, of the fourth field.
        const std::string want = f[3].substr(0, 128);
        uint8_t sig[64];
        ASSERT_TRUE(VEd25519::Sign(priv.data(), msg.data(), int32_t(msg.size()), sig));
        EXPECT_EQ(ToHex(sig, 64), want);
        EXPECT_TRUE(VEd25519::Verify(pub.data(), msg.data(), int32_t(msg.size()), sig));
        ++count;
    }
    EXPECT_EQ(count, 1024);
}

TEST(Ed25519, WycheproofInvalidCasesRefused) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    ctest::Json doc;
    ASSERT_TRUE(ctest::LoadJson(dir + "/ed25519_test.json", doc));
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"].items) {
        const Bytes pub = FromHex(group["publicKey"]["pk"].text);
        ASSERT_EQ(pub.size(), 32u);
        for (const auto& t : group["tests"].items) {
            SCOPED_TRACE(int(t["tcId"].number));
            const Bytes msg = FromHex(t["msg"].text), sig = FromHex(t["sig"].text);
            // Any result other than "valid" is taken as one that must be refused.
            const bool want = t["result"].text == "valid";
            (want ? valid : invalid)++;
            // Verify takes a bare pointer and would read 64 bytes whatever the vector holds, so a
            // signature of another size is not passed on; it only has to be marked as not valid.
            if (sig.size() != 64) {
                EXPECT_FALSE(want);
                continue;
            }
            EXPECT_EQ(VEd25519::Verify(pub.data(), msg.data(), int32_t(msg.size()), sig.data()), want);
        }
    }
    // Lower bounds that catch a document which loads but yields few or no cases.
    EXPECT_GT(valid, 10);
    EXPECT_GT(invalid, 50);
}

TEST(Ed25519, PointEncodingEdges) {
    VEd25519Point b, p;
    VEd25519::Base(&b);
    // The base point has y = 4/5, which encodes as 58 followed by 31 bytes of 66.
    const std::string base = "58" + std::string(62, '6');
    EXPECT_EQ(Ed25519Encode(b), base);
    ASSERT_TRUE(Ed25519Decode(base, &p));
    // The negation keeps y and flips the sign bit, so only the last byte changes: 66 becomes 66 |
    // 80 = e6.
    EXPECT_EQ(Ed25519Encode(p), "58" + std::string(60, '6') + "e6");  // the negation
    EXPECT_FALSE(VEd25519::IsSmallOrder(&b));
    EXPECT_FALSE(VEd25519::IsSmallOrder(&p));

    // 60 digits are 30 bytes; with one byte before and one after they make 32. The prime p = 2^255
    // - 19 is then ed, 30 times ff, 7f.
    const std::string ff30(60, 'f');
    // y = p and y = p + 1 are 0 and 1 after reduction, and the rows for 0 and 1 decode, so those
    // refusals test the demand for a reduced y. Where x = 0 there is no negative x, so a set sign
    // bit is refused as well.
    struct {
        std::string hex;
        bool decodes, smallOrder;
    } cases[] = {
        {"ed" + ff30 + "7f", false, false},                  // y = p
        {"ed" + ff30 + "ff", false, false},                  // y = p, sign bit
        {"ee" + ff30 + "7f", false, false},                  // y = p + 1 (the identity, not canonical)
        {"ec" + ff30 + "7f", true, true},                    // y = p - 1: (0, -1), order 2
        {"ec" + ff30 + "ff", false, false},                  // x = 0 with the sign bit
        {"01" + std::string(62, '0'), true, true},           // the identity
        {"01" + std::string(60, '0') + "80", false, false},  // the identity with the sign bit
        {"02" + std::string(62, '0'), false, false},         // no square root
        {"03" + std::string(62, '0'), true, false},
        // A point of order 8 and one of order 4.
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true, true},
        {"0000000000000000000000000000000000000000000000000000000000000000", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        VEd25519Point q;
        ASSERT_EQ(Ed25519Decode(c.hex, &q), c.decodes);
        if (c.decodes) {
            // Asked only after a successful decode, since a refused encoding gives no point to
            // test. The negated sign does not matter: a point and its negation have the same
            // order.
            EXPECT_EQ(VEd25519::IsSmallOrder(&q), c.smallOrder);
        }
    }
    VEd25519Point id;
    VEd25519::Identity(&id);
    EXPECT_TRUE(VEd25519::IsSmallOrder(&id));
}

TEST_P(Ed25519Paths, ScalarMultiplications) {
    VEd25519Point b, r, q, minusB;
    VEd25519::Base(&b);
    const Bytes l = FromHex(kEd25519L);
    // L times the base point is the identity, which encodes as y = 1. L is passed unreduced, so
    // the multiplication itself has to reach that result.
    VEd25519::ScalarMultBase(&r, l.data());
    EXPECT_EQ(Ed25519Encode(r), "01" + std::string(62, '0'));
    uint8_t one[32] = {1};
    VEd25519::ScalarMultBase(&r, one);
    EXPECT_EQ(Ed25519Encode(r), Ed25519Encode(b));
    // A scalar above L (top nibble set) is used in full: (L + 1) B = B, (2L + 2) B = 2B.
    Bytes l1 = l;
    // The lowest byte is ed, so adding 1 gives ee without a carry.
    l1[0] += 1;
    VEd25519::ScalarMultBase(&r, l1.data());
    EXPECT_EQ(Ed25519Encode(r), Ed25519Encode(b));
    uint8_t big[32];
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // Doubles L + 1 byte by byte, lowest first: 2 * 0xEE = 0x1DC stores DC and carries 1 into
        // the next byte.
        const unsigned v = 2u * l1[i] + carry;
        big[i] = uint8_t(v);
        carry = v >> 8;
    }
    // A reduced scalar has a last byte of at most 0x10. 0x20 confirms that the test really goes
    // beyond that range.
    ASSERT_GE(big[31], 0x20);
    VEd25519::ScalarMultBase(&r, big);
    VEd25519::PointDouble(&q, &b);
    EXPECT_EQ(Ed25519Encode(r), Ed25519Encode(q));

    // PointAdd of a point to itself in place is the doubling.
    q = b;
    // Output and both inputs are one object, so this fails if PointAdd writes a coordinate before
    // it has finished reading, or if its formula does not cover equal points.
    VEd25519::PointAdd(&q, &q, &q);
    VEd25519::PointDouble(&r, &b);
    EXPECT_EQ(Ed25519Encode(q), Ed25519Encode(r));

    std::mt19937 rng(8032);
    uint8_t s[32], k[32], zero[32] = {};
    // All 256 bits are random; the scalars are neither clamped nor reduced.
    for (auto& x : s) x = uint8_t(rng());
    for (auto& x : k) x = uint8_t(rng());
    // Decoding negates, so the encoding of B comes back as -B.
    ASSERT_TRUE(Ed25519Decode(Ed25519Encode(b), &minusB));
    VEd25519Point sb, kb, both, sum;
    VEd25519::ScalarMultBase(&sb, s);
    VEd25519::ScalarMultBase(&kb, k);
    // DoubleScalarMult gives the first scalar times B plus the second times the point passed in.
    // With k = 0 the point must drop out.
    VEd25519::DoubleScalarMult(&both, s, zero, &minusB);
    EXPECT_EQ(Ed25519Encode(both), Ed25519Encode(sb));
    // [k](-B) = -[k]B: the same y, the other sign.
    VEd25519::DoubleScalarMult(&both, zero, k, &minusB);
    std::string negKb = Ed25519Encode(kb);
    // Character 62 is the high digit of the last byte, and its bit 3 is the sign of x, so XOR with
    // 8 negates the point: 6 becomes e and e becomes 6.
    negKb[62] = "0123456789abcdef"[(std::stoi(negKb.substr(62, 1), nullptr, 16) ^ 8)];
    EXPECT_EQ(Ed25519Encode(both), negKb);
    // Two zero scalars must give the identity, not an unset point.
    VEd25519::DoubleScalarMult(&both, zero, zero, &minusB);
    EXPECT_EQ(Ed25519Encode(both), "01" + std::string(62, '0'));
    // [s]B + [k]B against the sum of the two.
    VEd25519::DoubleScalarMult(&both, s, k, &b);
    VEd25519::PointAdd(&sum, &sb, &kb);
    EXPECT_EQ(Ed25519Encode(both), Ed25519Encode(sum));
}

TEST(Ed25519, ScalarReduction) {
    int64_t x[64];
    uint8_t out[32];
    // Entry i carries the weight 2^(8i), so 64 entries of 255 stand for 2^512 - 1, the largest
    // value a SHA-512 digest can have.
    for (auto& w : x) w = 255;
    VEd25519::ReduceScalar(out, x);
    EXPECT_EQ(ToHex(out, 32), "000f9c44e31106a447938568a71b0ed065bef517d273ecce3d9a307c1b419903");
    const Bytes l = FromHex(kEd25519L);
    // L itself must reduce to 0 and not stay as it is, which tests the last subtraction.
    for (int i = 0; i < 64; ++i) x[i] = i < 32 ? l[i] : 0;
    VEd25519::ReduceScalar(out, x);
    EXPECT_EQ(ToHex(out, 32), std::string(64, '0'));

    Bytes lm1 = l;
    // The lowest byte ed drops to ec without a borrow, giving L - 1, the largest canonical scalar.
    // The check is strict: L itself is refused and 0 is accepted.
    lm1[0] -= 1;
    EXPECT_EQ(VEd25519::IsScalarCanonical(lm1.data()), 1);
    EXPECT_EQ(VEd25519::IsScalarCanonical(l.data()), 0);
    Bytes ff(32, 0xFF);
    EXPECT_EQ(VEd25519::IsScalarCanonical(ff.data()), 0);
    Bytes zero(32, 0);
    EXPECT_EQ(VEd25519::IsScalarCanonical(zero.data()), 1);
}

// Digest-shaped arrays (64 bytes, among them values just below, at and above multiples of L where
// the final corrections come into play) and signer-shaped ones (r plus the 32 x 32 byte products),
// against OpenSSL's remainder.
TEST(Ed25519, ScalarReductionMatchesOpenSsl) {
    BN_CTX* ctx = BN_CTX_new();
    const Bytes lBytes = FromHex(kEd25519L);
    BIGNUM *l = BN_lebin2bn(lBytes.data(), 32, nullptr), *v = BN_new(), *r = BN_new(), *m = BN_new();
    std::mt19937_64 rng(252);
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE(round);
        int64_t x[64] = {};
        // Rounds 0 to 149 lie next to multiples of L, 150 to 299 are plain random digests, and 300
        // to 599 have the shape that signing produces.
        if (round < 300) {
            uint8_t bytes[64];
            for (auto& b : bytes) b = uint8_t(rng());
            BN_lebin2bn(bytes, 64, v);
            if (round < 150) {
                // m L + e for e in {-1, 0, 1}, m below 2^259 so the value stays below 2^512.
                BN_rshift(m, v, 253);
                BN_mul(v, m, l, ctx);
                // The remainder of the round picks e: 0 subtracts 1, 1 leaves the multiple alone
                // and 2 adds 1, so the expected results are L - 1, 0 and 1.
                if (round % 3 == 0) BN_sub_word(v, 1);
                if (round % 3 == 2) BN_add_word(v, 1);
                // Writes the adjusted value back over the random bytes, since x is filled from
                // them below.
                BN_bn2lebinpad(v, bytes, 64);
            }
            for (int i = 0; i < 64; ++i) x[i] = bytes[i];
        } else {
            uint8_t rs[32], k[32], a[32];
            for (int i = 0; i < 32; ++i) {
                rs[i] = uint8_t(rng());
                k[i] = uint8_t(rng());
                a[i] = uint8_t(rng());
            }
            // Clearing the top nibble keeps rs and k below 2^252, as reduced scalars nearly always
            // are; a keeps 255 bits, the size of a clamped key.
            rs[31] &= 0x0F;
            k[31] &= 0x0F;
            a[31] &= 0x7F;
            for (int i = 0; i < 32; ++i) x[i] = rs[i];
            // The products are added without carrying. An entry can reach 32 * 255 * 255 + 255 =
            // 2081055, far more than a byte, so ReduceScalar has to carry between entries itself.
            for (int i = 0; i < 32; ++i)
                for (int j = 0; j < 32; ++j) x[i + j] += int64_t(k[i]) * a[j];
            BIGNUM *bk = BN_lebin2bn(k, 32, nullptr), *ba = BN_lebin2bn(a, 32, nullptr);
            // The same r + k * a in big numbers, built from the byte arrays and not from x, so an
            // error in the entries would show.
            BN_lebin2bn(rs, 32, v);
            BN_mul(m, bk, ba, ctx);
            BN_add(v, v, m);
            BN_free(bk);
            BN_free(ba);
        }
        // BN_nnmod gives the remainder in 0 to L - 1, and the padded export below fixes it at 32
        // little-endian bytes.
        BN_nnmod(r, v, l, ctx);
        uint8_t want[32], out[32];
        BN_bn2lebinpad(r, want, 32);
        VEd25519::ReduceScalar(out, x);
        EXPECT_EQ(ToHex(out, 32), ToHex(want, 32));
    }
    BN_free(l);
    BN_free(v);
    BN_free(r);
    BN_free(m);
    BN_CTX_free(ctx);
}

TEST(Ed25519, ArgumentHandling) {
    const Ed25519RfcCase& c = kEd25519RfcCases[0];
    Bytes priv = FromHex(c.seed);
    const Bytes pub = FromHex(c.publicKey);
    priv.insert(priv.end(), pub.begin(), pub.end());
    uint8_t sig[64], empty[64];
    // A null message of length 0 is the empty message (TEST 1).
    ASSERT_TRUE(VEd25519::Sign(priv.data(), nullptr, 0, empty));
    EXPECT_EQ(ToHex(empty, 64), c.signature);
    EXPECT_TRUE(VEd25519::Verify(pub.data(), nullptr, 0, empty));
    const uint8_t m = 0x72;
    for (int32_t length : {-1}) {
        std::memset(sig, 0xAA, 64);
        // The pointer is good and only the length is wrong. A refused Sign clears the signature,
        // so the 0xAA fill must be gone.
        EXPECT_FALSE(VEd25519::Sign(priv.data(), &m, length, sig));
        EXPECT_EQ(ToHex(sig, 64), std::string(128, '0'));
        EXPECT_FALSE(VEd25519::Verify(pub.data(), &m, length, empty));
    }
    std::memset(sig, 0xAA, 64);
    // Null is accepted only together with length 0; with length 1 there is nothing to read.
    EXPECT_FALSE(VEd25519::Sign(priv.data(), nullptr, 1, sig));
    EXPECT_EQ(ToHex(sig, 64), std::string(128, '0'));
    EXPECT_FALSE(VEd25519::Verify(pub.data(), nullptr, 1, empty));
    std::memset(sig, 0xAA, 64);
    EXPECT_FALSE(VEd25519::Sign(nullptr, &m, 1, sig));
    EXPECT_EQ(ToHex(sig, 64), std::string(128, '0'));
    // Without an output there is nothing to clear, so only the return value is checked.
    EXPECT_FALSE(VEd25519::Sign(priv.data(), &m, 1, nullptr));
    EXPECT_FALSE(VEd25519::Verify(nullptr, nullptr, 0, empty));
    EXPECT_FALSE(VEd25519::Verify(pub.data(), nullptr, 0, nullptr));
    // Context lengths: 256 and -1 fail outside mode -1; mode -1 ignores them.
    uint8_t context[256] = {};
    // The context length is hashed as a single byte, so 255 is the limit and 256 is the first
    // length beyond it. In mode -1 the same lengths pass, even with a null context.
    for (int32_t bad : {256, -1}) {
        EXPECT_FALSE(VEd25519::SignEx(priv.data(), &m, 1, 0, context, bad, sig));
        EXPECT_FALSE(VEd25519::VerifyEx(pub.data(), &m, 1, 0, context, bad, sig));
        EXPECT_TRUE(VEd25519::SignEx(priv.data(), nullptr, 0, -1, nullptr, bad, sig));
        EXPECT_EQ(ToHex(sig, 64), c.signature);
        EXPECT_TRUE(VEd25519::VerifyEx(pub.data(), nullptr, 0, -1, nullptr, bad, sig));
    }
    // Length 3 is within the limit, so this refusal is due to the null context.
    EXPECT_FALSE(VEd25519::SignEx(priv.data(), &m, 1, 0, nullptr, 3, sig));
    // The longest allowed context must work in both directions.
    EXPECT_TRUE(VEd25519::SignEx(priv.data(), &m, 1, 0, context, 255, sig));
    EXPECT_TRUE(VEd25519::VerifyEx(pub.data(), &m, 1, 0, context, 255, sig));
    // An empty context in ctx mode still adds the prefix, so it differs from plain Ed25519.
    ASSERT_TRUE(VEd25519::SignEx(priv.data(), nullptr, 0, 0, nullptr, 0, sig));
    EXPECT_NE(ToHex(sig, 64), c.signature);
    // A stored public half that does not belong to the seed is still hashed as stored.
    Bytes wrong = priv;
    // Byte 40 is byte 8 of the public half; the seed in bytes 0 to 31 is unchanged.
    wrong[40] ^= 1;
    ASSERT_TRUE(VEd25519::Sign(wrong.data(), nullptr, 0, sig));
    EXPECT_NE(ToHex(sig, 64), c.signature);
    // The first 32 bytes, R, come from the seed and the message alone. The public key enters the
    // second hash, so only S differs.
    EXPECT_EQ(ToHex(sig, 32), ToHex(empty, 32));  // the nonce does not depend on it
}

// Random keys and messages: byte-identical signatures, and each side verifies the other's.
TEST_P(Ed25519Paths, MatchesOpenSsl) {
    std::mt19937_64 rng(25519);
    for (int round = 0; round < 64; ++round) {
        uint8_t priv[64], pub[32];
        // Only the seed is random. The other half is filled from OpenSSL's public key, so both
        // sides work with the same pair.
        for (int i = 0; i < 32; ++i) priv[i] = uint8_t(rng());
        EVP_PKEY* key = Ed25519OpenSslKey(priv);
        ASSERT_NE(key, nullptr);
        size_t len = 32;
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub, &len), 1);
        std::memcpy(priv + 32, pub, 32);
        // Lengths run from 0 to 299, so empty messages can occur and the messages cross several
        // 128-byte SHA-512 blocks.
        Bytes msg(rng() % 300);
        for (auto& b : msg) b = uint8_t(rng());
        uint8_t ours[64], theirs[64];
        ASSERT_TRUE(VEd25519::Sign(priv, msg.data(), int32_t(msg.size()), ours));
        ASSERT_TRUE(Ed25519OpenSslSign(key, msg, theirs));
        EXPECT_EQ(ToHex(ours, 64), ToHex(theirs, 64));
        EXPECT_TRUE(VEd25519::Verify(pub, msg.data(), int32_t(msg.size()), theirs));
        EXPECT_TRUE(Ed25519OpenSslVerify(pub, msg, ours));
        EVP_PKEY_free(key);
    }
}

// Verdicts on altered signatures, keys and messages equal OpenSSL's, except in the rows marked
// stricter: encodings of small order and non-canonical encodings are refused here.
TEST(Ed25519, MutationsAgreeWithOpenSsl) {
    uint8_t priv[64], pub[32];
    // A fixed seed of 3, 14, 25 and so on keeps every row the same from run to run.
    for (int i = 0; i < 32; ++i) priv[i] = uint8_t(i * 11 + 3);
    EVP_PKEY* key = Ed25519OpenSslKey(priv);
    ASSERT_NE(key, nullptr);
    size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub, &len), 1);
    EVP_PKEY_free(key);
    std::memcpy(priv + 32, pub, 32);
    const Bytes msg = FromHex("48656c6c6f2c20456432353531392e");
    uint8_t sig[64];
    ASSERT_TRUE(VEd25519::Sign(priv, msg.data(), int32_t(msg.size()), sig));

    // The little-endian scalar 5 + 4 * 256 + 3 * 65536 = 197637, far below L, so a refusal of the
    // rows that use it cannot come from the range check on S.
    uint8_t s[32] = {5, 4, 3}, rEnc[32];
    VEd25519Point r;
    VEd25519::ScalarMultBase(&r, s);
    VEd25519::EncodePoint(rEnc, &r);
    const Bytes identity = FromHex("01" + std::string(62, '0'));
    const Bytes identityHigh = FromHex("ee" + std::string(60, 'f') + "7f");  // identity with y = p + 1

    // Each row owns copies of key, message and signature, so a change in one row does not reach
    // the others.
    struct Row {
        const char* name;
        Bytes key, message, signature;
        bool stricter;  // refused here; OpenSSL's verdict is not compared
    };
    // Starts from the valid triple and lets change edit it in place, so a row differs from a good
    // signature only by what its lambda does.
    auto make = [&](const char* name, auto&& change, bool stricter = false) {
        Row row{name, Bytes(pub, pub + 32), msg, Bytes(sig, sig + 64), stricter};
        change(row);
        return row;
    };
    // Under a key of small order, R = [s]B with S = s satisfies the equation.
    auto baseMultipleUnder = [&](Row& w, const Bytes& smallKey) {
        // Verification checks [S]B = R + [k]A. With the identity as A the last term vanishes for
        // every message, so the equation holds and the refusal has to come from the test of the
        // key. For the order-2 key the term vanishes when k is even.
        w.key = smallKey;
        std::copy(rEnc, rEnc + 32, w.signature.begin());
        std::copy(s, s + 32, w.signature.begin() + 32);
    };
    const Bytes l = FromHex(kEd25519L);
    std::vector<Row> rows = {
        make("valid", [](Row&) {}),
        make("R bit 0", [](Row& w) { w.signature[0] ^= 1; }),
        make("R bit 255", [](Row& w) { w.signature[31] ^= 0x80; }),
        make("S bit 0", [](Row& w) { w.signature[32] ^= 1; }),
        make("S top bit", [](Row& w) { w.signature[63] ^= 0x80; }),
        make("A bit 0", [](Row& w) { w.key[0] ^= 1; }),
        make("A bit 255", [](Row& w) { w.key[31] ^= 0x80; }),
        make("message bit", [](Row& w) { w.message[3] ^= 4; }),
        make("message longer", [](Row& w) { w.message.push_back(0); }),
        make("S + L",
             [&](Row& w) {
                 // S + L is the same scalar modulo L, so the equation still holds and only the
                 // check S < L can refuse it. S is below L, so the sum stays below 2^254 and no
                 // carry leaves the last byte.
                 unsigned carry = 0;
                 for (int i = 0; i < 32; ++i) {
                     const unsigned v = w.signature[32 + i] + l[i] + carry;
                     w.signature[32 + i] = uint8_t(v);
                     carry = v >> 8;
                 }
             }),
        make("R identity", [&](Row& w) { std::copy(identity.begin(), identity.end(), w.signature.begin()); }),
        make("R y = p",
             [](Row& w) {
                 w.signature[0] = 0xED;
                 // The end of the range is exclusive, so bytes 1 to 30 become FF; with ED before
                 // and 7F after them R is the encoding of p.
                 std::fill(w.signature.begin() + 1, w.signature.begin() + 31, 0xFF);
                 w.signature[31] = 0x7F;
             }),
        make(
            "identity key, S = 0, R = identity",
            [&](Row& w) {
                // Every term of the equation is the identity here, so it holds for any message at
                // all.
                w.key = identity;
                std::copy(identity.begin(), identity.end(), w.signature.begin());
                std::fill(w.signature.begin() + 32, w.signature.end(), 0);
            },
            true),
        make(
            "identity key, R = [s]B, S = s", [&](Row& w) { baseMultipleUnder(w, identity); }, true),
        make(
            "identity key with non-canonical y", [&](Row& w) { baseMultipleUnder(w, identityHigh); }, true),
        make(
            "order-2 key (0, -1)",
            [&](Row& w) { baseMultipleUnder(w, FromHex("ec" + std::string(60, 'f') + "7f")); }, true),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool ours = VEd25519::Verify(row.key.data(), row.message.data(), int32_t(row.message.size()),
                                           row.signature.data());
        // Computed for the stricter rows as well, but compared only for the others.
        const bool theirs = Ed25519OpenSslVerify(row.key.data(), row.message, row.signature.data());
        if (row.stricter) {
            EXPECT_FALSE(ours);
        } else {
            EXPECT_EQ(ours, theirs);
        }
        // The expected verdict hangs on the name: the untouched row has to be called "valid", and
        // every other row must be refused.
        EXPECT_EQ(ours, std::string(row.name) == "valid");
    }
}
