#include "Crypto/VChaCha20.h"
#include "Crypto/VChaChaPoly.h"
#include "Crypto/VCryptoCpu.h"
#include "Crypto/VPoly1305.h"

#include "Base/Platform/VCpu.h"
#include "CryptoTestUtil.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

using ctest::Bytes;

using vtest::AllZero;

// The paths the processor offers, each selected by hiding the features above it.
struct PathMask {
    const char* name;
    uint32_t mask;
};
std::vector<PathMask> ChaChaPaths() {
    std::vector<PathMask> p = {{"scalar", ~0u}};
    if (VCpuHasFeature(kVCpuSsse3)) p.push_back({"ssse3", 1u << kVCpuAvx2});
    if (VCpuHasFeature(kVCpuAvx2)) p.push_back({"avx2", 0u});
    return p;
}

Bytes OpenSslChaCha(const Bytes& key, const Bytes& nonce, uint32_t counter, const uint8_t* in, size_t n) {
    uint8_t iv[16];
    std::memcpy(iv, &counter, 4);
    std::memcpy(iv + 4, nonce.data(), 12);
    Bytes out(n + 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in, int(n));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n);
    return out;
}

TEST(ChaCha20, AgreesWithOpenSslOnEveryPath) {
    const Bytes key = vtest::RandomBytes(32, 51), nonce = vtest::RandomBytes(12, 52);
    const Bytes data = vtest::RandomBytes(3000, 53);
    for (const PathMask& p : ChaChaPaths()) {
        SCOPED_TRACE(p.name);
        ctest::FeatureMask guard(p.mask);
        for (size_t n = 0; n <= 1100; ++n) {
            const uint32_t counter = uint32_t(n * 7919);
            const Bytes want = OpenSslChaCha(key, nonce, counter, data.data(), n);
            Bytes out(n + 1, 0xEE);
            ASSERT_TRUE(
                VChaCha20::Xor(key.data(), nonce.data(), counter, data.data(), int32_t(n), out.data()));
            ASSERT_EQ(Bytes(out.begin(), out.begin() + n), want) << n;
            ASSERT_EQ(out[n], 0xEE);
            // In place.
            Bytes buf(data.begin(), data.begin() + n);
            ASSERT_TRUE(
                VChaCha20::Xor(key.data(), nonce.data(), counter, buf.data(), int32_t(n), buf.data()));
            ASSERT_EQ(buf, want) << n;
        }
        const Bytes want = OpenSslChaCha(key, nonce, 1, data.data(), data.size());
        Bytes out(data.size());
        ASSERT_TRUE(
            VChaCha20::Xor(key.data(), nonce.data(), 1, data.data(), int32_t(data.size()), out.data()));
        EXPECT_EQ(out, want);
    }
}

TEST(ChaCha20, ImplementationsCalledDirectly) {
    const Bytes key = vtest::RandomBytes(32, 54), nonce = vtest::RandomBytes(12, 55);
    const Bytes data = vtest::RandomBytes(1000, 56);
    for (int n : {1, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1000}) {
        const Bytes want = OpenSslChaCha(key, nonce, 5, data.data(), size_t(n));
        Bytes out(static_cast<size_t>(n));
        VChaCha20::XorScalar(key.data(), nonce.data(), 5, data.data(), n, out.data());
        EXPECT_EQ(out, want) << n;
        if (VCpuHasSsse3()) {
            std::fill(out.begin(), out.end(), 0);
            ASSERT_TRUE(VChaCha20::XorSsse3(key.data(), nonce.data(), 5, data.data(), n, out.data()));
            EXPECT_EQ(out, want) << "ssse3 " << n;
        }
        if (VCpuHasAvx2()) {
            std::fill(out.begin(), out.end(), 0);
            ASSERT_TRUE(VChaCha20::XorAvx2(key.data(), nonce.data(), 5, data.data(), n, out.data()));
            EXPECT_EQ(out, want) << "avx2 " << n;
        }
    }
}

TEST(ChaCha20, Rfc8439Vectors) {
    CTEST_REQUIRE_VECTORS(dir);
    int n = 0;
    for (const auto& r : ctest::ReadRecords(dir + "/ciphers/ChaCha20/rfc7539.txt")) {
        if (!r.count("KEY")) continue;
        const Bytes key = ctest::FromHex(r.at("KEY")), nonce = ctest::FromHex(r.at("NONCE")),
                    pt = ctest::FromHex(r.at("PLAINTEXT"));
        if (nonce.size() != 12) continue;
        Bytes out(pt.size());
        ASSERT_TRUE(VChaCha20::Xor(key.data(), nonce.data(),
                                   uint32_t(std::stoul(r.at("INITIAL_BLOCK_COUNTER"))), pt.data(),
                                   int32_t(pt.size()), out.data()));
        EXPECT_EQ(ctest::ToHex(out), r.at("CIPHERTEXT")) << r.at("COUNT");
        ++n;
    }
    EXPECT_GE(n, 3);
    // RFC 8439 section 2.3.2 block function example.
    Bytes key(32), nonce = ctest::FromHex("000000090000004a00000000");
    for (int i = 0; i < 32; ++i) key[size_t(i)] = uint8_t(i);
    uint8_t block[64];
    VChaCha20::Block(key.data(), nonce.data(), 1, block);
    EXPECT_EQ(ctest::ToHex(block, 64), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                                       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(ChaCha20, ArgumentsAndCounterLimit) {
    const Bytes key = vtest::RandomBytes(32, 57), nonce = vtest::RandomBytes(12, 58);
    Bytes in = vtest::RandomBytes(300, 59), out(300, 0xAA);
    EXPECT_TRUE(VChaCha20::Xor(key.data(), nonce.data(), 0, nullptr, 0, nullptr));
    EXPECT_FALSE(VChaCha20::Xor(nullptr, nonce.data(), 0, in.data(), 10, out.data()));
    EXPECT_FALSE(VChaCha20::Xor(key.data(), nullptr, 0, in.data(), 10, out.data()));
    EXPECT_FALSE(VChaCha20::Xor(key.data(), nonce.data(), 0, in.data(), -1, out.data()));
    EXPECT_FALSE(VChaCha20::Xor(key.data(), nonce.data(), 0, nullptr, 10, out.data()));
    EXPECT_EQ(out[0], 0xAA);
    // The counter never wraps.
    EXPECT_TRUE(VChaCha20::Xor(key.data(), nonce.data(), 0xFFFFFFFFu, in.data(), 64, out.data()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 64), OpenSslChaCha(key, nonce, 0xFFFFFFFFu, in.data(), 64));
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_FALSE(VChaCha20::Xor(key.data(), nonce.data(), 0xFFFFFFFFu, in.data(), 65, out.data()));
    EXPECT_TRUE(AllZero(out.data(), 65));
    EXPECT_EQ(out[65], 0xAA);
    for (const PathMask& p : ChaChaPaths()) {
        ctest::FeatureMask guard(p.mask);
        EXPECT_TRUE(VChaCha20::Xor(key.data(), nonce.data(), 0xFFFFFFFCu, in.data(), 256, out.data()))
            << p.name;
        Bytes want(256);
        for (uint32_t i = 0; i < 4; ++i) {
            const Bytes part = OpenSslChaCha(key, nonce, 0xFFFFFFFCu + i, in.data() + 64 * i, 64);
            std::copy(part.begin(), part.end(), want.begin() + 64 * i);
        }
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 256), want) << p.name;
        std::fill(out.begin(), out.end(), 0xAA);
        EXPECT_FALSE(VChaCha20::Xor(key.data(), nonce.data(), 0xFFFFFFFCu, in.data(), 257, out.data()))
            << p.name;
        EXPECT_TRUE(AllZero(out.data(), 257)) << p.name;
    }
    // A shifted overlap is refused and writes nothing; exact in-place is fine.
    Bytes buf = vtest::RandomBytes(301, 60);
    const Bytes before = buf;
    EXPECT_FALSE(VChaCha20::Xor(key.data(), nonce.data(), 0, buf.data(), 300, buf.data() + 1));
    EXPECT_EQ(buf, before);
    uint8_t block[64];
    std::memset(block, 0xAA, sizeof block);
    VChaCha20::Block(key.data(), nullptr, 0, block);
    EXPECT_TRUE(AllZero(block, 64));
    VChaCha20::Block(key.data(), nonce.data(), 0, nullptr);
}

Bytes OpenSslPoly1305(const Bytes& key, const uint8_t* msg, size_t n) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
    EVP_MAC_update(ctx, msg, n);
    Bytes tag(16);
    size_t len = 0;
    EVP_MAC_final(ctx, tag.data(), &len, 16);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return tag;
}

Bytes OurPoly1305(const Bytes& key, const uint8_t* msg, size_t n, std::mt19937* rng) {
    VPoly1305 st;
    VPoly1305::Init(&st, key.data());
    for (size_t off = 0; off < n;) {
        const size_t piece =
            rng ? std::min<size_t>(n - off, (*rng)() % 3 == 0 ? (*rng)() % 400 : (*rng)() % 20) : n - off;
        VPoly1305::Update(&st, msg + off, int32_t(piece));
        off += piece;
    }
    Bytes tag(16);
    VPoly1305::Final(&st, tag.data());
    EXPECT_TRUE(AllZero(reinterpret_cast<const uint8_t*>(&st), sizeof st));
    return tag;
}

TEST(Poly1305, AgreesWithOpenSsl) {
    const Bytes data = vtest::RandomBytes(2000, 61);
    std::mt19937 rng(4);
    ctest::ForEachPath([&] {
        for (size_t n = 0; n <= 1100; ++n) {
            // Some keys with every r and s bit set push the limbs to their bounds.
            Bytes key = n % 5 == 0 ? Bytes(32, 0xFF) : vtest::RandomBytes(32, n);
            const Bytes want = OpenSslPoly1305(key, data.data(), n);
            ASSERT_EQ(OurPoly1305(key, data.data(), n, nullptr), want) << n;
            ASSERT_EQ(OurPoly1305(key, data.data(), n, &rng), want) << n;
        }
        // A message of all-ones blocks with the largest clamped r.
        const Bytes ones(2000, 0xFF), key(32, 0xFF);
        EXPECT_EQ(OurPoly1305(key, ones.data(), ones.size(), nullptr),
                  OpenSslPoly1305(key, ones.data(), ones.size()));
    });
}

// The AVX2 four-block loop against the portable loop from the same state.
TEST(Poly1305, Avx2LoopMatchesPortable) {
    if (!VCpuHasAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const Bytes data = vtest::RandomBytes(64 * 9, 63);
    for (int trial = 0; trial < 20; ++trial) {
        const Bytes key = trial % 4 == 0 ? Bytes(32, 0xFF) : vtest::RandomBytes(32, 200 + trial);
        VPoly1305 a, b;
        VPoly1305::Init(&a, key.data());
        VPoly1305::Blocks(&a, data.data(), 16 * size_t(trial % 5), 1);  // a nonzero accumulator
        b = a;
        const size_t groups = 1 + size_t(trial % 9);
        VPoly1305::Blocks(&a, data.data(), 64 * groups, 1);
        EXPECT_EQ(VPoly1305::BlocksAvx2Core(b.h, &b, data.data(), groups), 64 * groups);
        uint8_t ta[16], tb[16];
        VPoly1305::Final(&a, ta);
        VPoly1305::Final(&b, tb);
        EXPECT_EQ(Bytes(ta, ta + 16), Bytes(tb, tb + 16)) << trial;
    }
    VPoly1305 st;
    VPoly1305::Init(&st, data.data());
    EXPECT_EQ(VPoly1305::BlocksAvx2(st.h, &st, data.data(), 63), 0u);
    EXPECT_EQ(VPoly1305::BlocksAvx2(st.h, &st, nullptr, 640), 0u);
}

TEST(Poly1305, RfcExampleAndRules) {
    const Bytes key = ctest::FromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    const char* msg = "Cryptographic Forum Research Group";
    EXPECT_EQ(ctest::ToHex(OurPoly1305(key, reinterpret_cast<const uint8_t*>(msg), 34, nullptr)),
              "a8061dc1305136c6c22b8baf0c0127a9");
    // Empty message: the tag is s.
    EXPECT_EQ(OurPoly1305(key, nullptr, 0, nullptr), Bytes(key.begin() + 16, key.end()));
    // 15 and 16 bytes differ only in padding.
    const Bytes m = vtest::RandomBytes(16, 62);
    EXPECT_EQ(OurPoly1305(key, m.data(), 15, nullptr), OpenSslPoly1305(key, m.data(), 15));
    EXPECT_EQ(OurPoly1305(key, m.data(), 16, nullptr), OpenSslPoly1305(key, m.data(), 16));

    uint8_t tag[16];
    for (int c = 0; c < 3; ++c) {
        VPoly1305 st;
        VPoly1305::Init(&st, c == 2 ? nullptr : key.data());
        if (c == 0) VPoly1305::Update(&st, m.data(), -1);
        if (c == 1) VPoly1305::Update(&st, nullptr, 5);
        VPoly1305::Update(&st, m.data(), 16);
        std::memset(tag, 0xAA, sizeof tag);
        VPoly1305::Final(&st, tag);
        EXPECT_TRUE(AllZero(tag, 16)) << c;
    }
    EXPECT_FALSE(VPoly1305::TagEqual(tag, tag, 0));
    EXPECT_FALSE(VPoly1305::TagEqual(nullptr, tag, 16));
    EXPECT_TRUE(VPoly1305::TagEqual(tag, tag, 16));
}

struct AeadResult {
    Bytes ct, tag;
};

AeadResult OpenSslSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt) {
    AeadResult r{Bytes(pt.size() + 1), Bytes(16)};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size()));
    if (!pt.empty()) EVP_EncryptUpdate(ctx, r.ct.data(), &len, pt.data(), int(pt.size()));
    EVP_EncryptFinal_ex(ctx, r.ct.data() + pt.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, r.tag.data());
    EVP_CIPHER_CTX_free(ctx);
    r.ct.resize(pt.size());
    return r;
}

TEST(ChaChaPoly, AgreesWithOpenSsl) {
    const Bytes key = vtest::RandomBytes(32, 71), nonce = vtest::RandomBytes(12, 72);
    for (const PathMask& p : ChaChaPaths()) {
        for (uint32_t polyMask : {0u, 1u << kVCpuAvx2}) {
            ctest::FeatureMask guard(p.mask | polyMask);
            for (int aadLen : {0, 1, 15, 16, 17, 40}) {
                for (int len : {0, 1, 16, 64, 255, 256, 511, 512, 1000, 4099}) {
                    SCOPED_TRACE(std::string(p.name) + " aad " + std::to_string(aadLen) + " len " +
                                 std::to_string(len));
                    const Bytes aad = vtest::RandomBytes(size_t(aadLen), uint64_t(aadLen + 1));
                    const Bytes pt = vtest::RandomBytes(size_t(len), uint64_t(len + 100));
                    const AeadResult want = OpenSslSeal(key, nonce, aad, pt);
                    Bytes ct(static_cast<size_t>(len)), tag(16);
                    ASSERT_TRUE(VChaChaPoly::Seal(key.data(), nonce.data(), aad.data(), aadLen, pt.data(),
                                                  len, ct.data(), tag.data()));
                    ASSERT_EQ(ct, want.ct);
                    ASSERT_EQ(tag, want.tag);
                    Bytes back(static_cast<size_t>(len));
                    ASSERT_TRUE(VChaChaPoly::Open(key.data(), nonce.data(), aad.data(), aadLen, ct.data(),
                                                  len, tag.data(), back.data()));
                    ASSERT_EQ(back, pt);
                    // In place both ways.
                    Bytes buf = pt;
                    ASSERT_TRUE(VChaChaPoly::Seal(key.data(), nonce.data(), aad.data(), aadLen, buf.data(),
                                                  len, buf.data(), tag.data()));
                    ASSERT_EQ(buf, want.ct);
                    ASSERT_TRUE(VChaChaPoly::Open(key.data(), nonce.data(), aad.data(), aadLen, buf.data(),
                                                  len, tag.data(), buf.data()));
                    ASSERT_EQ(buf, pt);
                }
            }
        }
    }
}

TEST(ChaChaPoly, ForgeriesLeaveNoPlaintext) {
    const Bytes key = vtest::RandomBytes(32, 73), nonce = vtest::RandomBytes(12, 74);
    const Bytes aad = vtest::RandomBytes(13, 75), pt = vtest::RandomBytes(300, 76);
    Bytes ct(300), tag(16);
    ASSERT_TRUE(
        VChaChaPoly::Seal(key.data(), nonce.data(), aad.data(), 13, pt.data(), 300, ct.data(), tag.data()));
    for (int what = 0; what < 3; ++what) {
        for (int bit : {0, 7, 100}) {
            Bytes c = ct, a = aad, t = tag;
            if (what == 0) c[size_t(bit) % c.size()] ^= 1;
            if (what == 1) a[size_t(bit) % a.size()] ^= 0x80;
            if (what == 2) t[size_t(bit) % 16] ^= 4;
            Bytes out(300, 0xAA);
            EXPECT_FALSE(VChaChaPoly::Open(key.data(), nonce.data(), a.data(), 13, c.data(), 300, t.data(),
                                           out.data()));
            EXPECT_TRUE(AllZero(out.data(), 300));
            // In place: the ciphertext buffer ends up zeroed, never holding plaintext.
            EXPECT_FALSE(
                VChaChaPoly::Open(key.data(), nonce.data(), a.data(), 13, c.data(), 300, t.data(), c.data()));
            EXPECT_TRUE(AllZero(c.data(), 300));
        }
    }
}

TEST(ChaChaPoly, BufferRules) {
    const Bytes key = vtest::RandomBytes(32, 77), nonce = vtest::RandomBytes(12, 78);
    const Bytes aad = vtest::RandomBytes(20, 79);
    Bytes tag(16, 0xAA);
    // Length 0 with null texts: the tag covers the AAD alone.
    ASSERT_TRUE(VChaChaPoly::Seal(key.data(), nonce.data(), aad.data(), 20, nullptr, 0, nullptr, tag.data()));
    EXPECT_EQ(tag, OpenSslSeal(key, nonce, aad, Bytes()).tag);
    EXPECT_TRUE(VChaChaPoly::Open(key.data(), nonce.data(), aad.data(), 20, nullptr, 0, tag.data(), nullptr));
    tag[0] ^= 1;
    EXPECT_FALSE(
        VChaChaPoly::Open(key.data(), nonce.data(), aad.data(), 20, nullptr, 0, tag.data(), nullptr));

    Bytes pt = vtest::RandomBytes(100, 80), out(100, 0x55);
    // Null tag: nothing written.
    EXPECT_FALSE(
        VChaChaPoly::Seal(key.data(), nonce.data(), aad.data(), 20, pt.data(), 100, out.data(), nullptr));
    EXPECT_EQ(out[0], 0x55);
    // Null key: zero tag, output untouched.
    std::fill(tag.begin(), tag.end(), 0xAA);
    EXPECT_FALSE(
        VChaChaPoly::Seal(nullptr, nonce.data(), aad.data(), 20, pt.data(), 100, out.data(), tag.data()));
    EXPECT_TRUE(AllZero(tag.data(), 16));
    EXPECT_EQ(out[0], 0x55);
    // Negative length: zero tag; Open refuses without touching the output.
    std::fill(tag.begin(), tag.end(), 0xAA);
    EXPECT_FALSE(
        VChaChaPoly::Seal(key.data(), nonce.data(), aad.data(), 20, pt.data(), -1, out.data(), tag.data()));
    EXPECT_TRUE(AllZero(tag.data(), 16));
    EXPECT_FALSE(
        VChaChaPoly::Open(key.data(), nonce.data(), aad.data(), 20, pt.data(), -1, tag.data(), out.data()));
    EXPECT_EQ(out[0], 0x55);

    // Output one byte after the ciphertext: refused, output left as it was.
    Bytes ct(100);
    ASSERT_TRUE(
        VChaChaPoly::Seal(key.data(), nonce.data(), aad.data(), 20, pt.data(), 100, ct.data(), tag.data()));
    Bytes big(101);
    std::copy(ct.begin(), ct.end(), big.begin());
    const Bytes bigBefore = big;
    EXPECT_FALSE(VChaChaPoly::Open(key.data(), nonce.data(), aad.data(), 20, big.data(), 100, tag.data(),
                                   big.data() + 1));
    EXPECT_EQ(big, bigBefore);
    // Output overlapping the tag: refused and zeroed.
    Bytes area(120, 0x77);
    std::copy(tag.begin(), tag.end(), area.begin() + 100);
    EXPECT_FALSE(VChaChaPoly::Open(key.data(), nonce.data(), aad.data(), 20, ct.data(), 100,
                                   area.data() + 100, area.data() + 10));
    EXPECT_TRUE(AllZero(area.data() + 10, 100));
    // Seal whose output would overwrite the key is refused with a zero tag and no output.
    Bytes keyArea(200, 0);
    std::copy(key.begin(), key.end(), keyArea.begin() + 150);
    std::fill(tag.begin(), tag.end(), 0xAA);
    EXPECT_FALSE(VChaChaPoly::Seal(keyArea.data() + 150, nonce.data(), aad.data(), 20, pt.data(), 100,
                                   keyArea.data() + 60, tag.data()));
    EXPECT_TRUE(AllZero(tag.data(), 16));
    EXPECT_TRUE(AllZero(keyArea.data(), 150));
}

TEST(ChaChaPoly, WycheproofVectors) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    ctest::Json doc;
    ASSERT_TRUE(ctest::LoadJson(dir + "/chacha20_poly1305_test.json", doc));
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"].items) {
        for (const auto& t : group["tests"].items) {
            const Bytes key = ctest::FromHex(t["key"].text), iv = ctest::FromHex(t["iv"].text),
                        aad = ctest::FromHex(t["aad"].text), msg = ctest::FromHex(t["msg"].text),
                        ct = ctest::FromHex(t["ct"].text), tag = ctest::FromHex(t["tag"].text);
            const bool expectValid = t["result"].text == "valid";
            const std::string id = "tcId " + std::to_string(int(t["tcId"].number));
            expectValid ? ++valid : ++invalid;
            if (iv.size() != 12 || key.size() != 32 || tag.size() != 16) {
                // The interface only takes 12-byte nonces; every such case is an invalid one.
                EXPECT_FALSE(expectValid) << id;
                continue;
            }
            Bytes out(msg.size(), 0xAA);
            const bool ok = VChaChaPoly::Open(key.data(), iv.data(), aad.data(), int32_t(aad.size()),
                                              ct.data(), int32_t(ct.size()), tag.data(), out.data());
            EXPECT_EQ(ok, expectValid) << id;
            if (ok) {
                EXPECT_EQ(out, msg) << id;
                Bytes c(msg.size()), tg(16);
                EXPECT_TRUE(VChaChaPoly::Seal(key.data(), iv.data(), aad.data(), int32_t(aad.size()),
                                              msg.data(), int32_t(msg.size()), c.data(), tg.data()));
                EXPECT_EQ(c, ct) << id;
                EXPECT_EQ(tg, tag) << id;
            } else {
                EXPECT_TRUE(AllZero(out.data(), out.size())) << id;
            }
        }
    }
    EXPECT_GT(valid, 10);
    EXPECT_GT(invalid, 10);
}

TEST(ChaChaPoly, OpenSslVectorFile) {
    CTEST_REQUIRE_VECTORS(dir);
    int n = 0;
    for (const auto& r : ctest::ReadRecords(dir + "/ciphers/ChaCha20Poly1305/openssl.txt")) {
        if (!r.count("Key")) continue;
        const Bytes key = ctest::FromHex(r.at("Key")), iv = ctest::FromHex(r.at("IV")),
                    aad = ctest::FromHex(r.count("AAD") ? r.at("AAD") : ""),
                    tag = ctest::FromHex(r.at("Tag")), pt = ctest::FromHex(r.at("Plaintext")),
                    ct = ctest::FromHex(r.at("Ciphertext"));
        if (iv.size() != 12) continue;
        const bool expectValid = !r.count("Result");
        Bytes out(pt.size());
        EXPECT_EQ(VChaChaPoly::Open(key.data(), iv.data(), aad.data(), int32_t(aad.size()), ct.data(),
                                    int32_t(ct.size()), tag.data(), out.data()),
                  expectValid)
            << r.at("COUNT");
        if (expectValid) {
            EXPECT_EQ(out, pt);
        }
        ++n;
    }
    EXPECT_GE(n, 3);
}

}  // namespace
