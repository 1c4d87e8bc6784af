// Differential tests: every mode on random keys, IVs, lengths and buffer alignments against
// OpenSSL EVP, on both back ends.
#include "Crypto/AesTestSupport.h"
#include "Crypto/VAes.h"
#include "Crypto/VAesGcm.h"
#include "Crypto/VAesNi.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

using namespace aestest;

namespace {

// Any mode name other than ecb, cbc and ctr selects GCM, and any key length other than 16 and 24
// selects the 256-bit cipher.
const EVP_CIPHER* Cipher(const char* mode, size_t keyLen) {
    const std::string m(mode);
    if (m == "ecb")
        return keyLen == 16 ? EVP_aes_128_ecb() : keyLen == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    if (m == "cbc")
        return keyLen == 16 ? EVP_aes_128_cbc() : keyLen == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    if (m == "ctr")
        return keyLen == 16 ? EVP_aes_128_ctr() : keyLen == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    return keyLen == 16 ? EVP_aes_128_gcm() : keyLen == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

// Produces the reference result for ECB, CBC and CTR. For ECB and CBC the input must be whole
// blocks, since padding is off; ECB passes an empty IV, which becomes null.
Bytes EvpCrypt(const char* mode, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), Cipher(mode, key.size()), nullptr, key.data(),
                                   iv.empty() ? nullptr : iv.data(), enc));
    // With padding on, OpenSSL would append a full block to input that is already whole blocks,
    // and the lengths would no longer match.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), int(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m));
    out.resize(size_t(n + m));
    return out;
}

// Returns ciphertext || tag.
Bytes EvpGcmSeal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(pt.size() + 16);
    int n = 0;
    // The order matters: choose the cipher, set the IV length, then give key and IV. The default
    // length is 12, so an IV of another size would be read wrongly if it were set first.
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx.get(), Cipher("gcm", key.size()), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr));
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()));
    if (!aad.empty()) {
        // A null output pointer tells OpenSSL that the data is AAD and not plaintext.
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())));
    }
    if (!pt.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx.get(), out.data(), &n, pt.data(), int(pt.size())));
    }
    // For GCM this writes no ciphertext, but it completes the tag, which can be fetched only
    // afterwards.
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx.get(), out.data() + pt.size(), &n));
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()));
    return out;
}

// Runs each test on both back ends: true forces software, false needs AES-NI and is skipped
// without it.
class AesVsOpenSsl : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam() && !HaveAesNi()) GTEST_SKIP() << "no AES-NI on this processor";
        force_ = std::make_unique<ForceSoftware>(GetParam());
    }
    void TearDown() override { force_.reset(); }
    std::unique_ptr<ForceSoftware> force_;
};

INSTANTIATE_TEST_SUITE_P(, AesVsOpenSsl, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Software" : "AesNi"; });

// A copy of the data at an odd offset inside a larger buffer, to exercise unaligned access.
struct Placed {
    // The 32 spare bytes bound the offset; the tests use at most 10. p points into this object's
    // own storage, so a copied Placed would still point at the original's buffer.
    Bytes storage;
    uint8_t* p;
    Placed(const Bytes& data, size_t offset) : storage(data.size() + 32) {
        p = storage.data() + offset;
        if (!data.empty()) std::memcpy(p, data.data(), data.size());
    }
    Bytes Take(size_t n) const { return Bytes(p, p + n); }
};

TEST_P(AesVsOpenSsl, BlockModesOnRandomInputs) {
    uint64_t seed = 100;
    for (int round = 0; round < 60; ++round) {
        // Key lengths cycle through 16, 24 and 32 bytes.
        const size_t keyLen = size_t(16 + 8 * (round % 3));
        const Bytes key = vtest::RandomBytes(keyLen, ++seed);
        const Bytes iv = vtest::RandomBytes(16, ++seed);
        const size_t blocks = size_t(1 + vtest::RandomBytes(1, ++seed)[0] % 40);
        const Bytes pt = vtest::RandomBytes(16 * blocks, ++seed);
        const int32_t n = int32_t(pt.size());
        // Input offsets run over 0 to 6 and output offsets over 0 to 10 in different cycles, so
        // the two are usually misaligned by different amounts: round 3 gives 3 and 4.
        const size_t offIn = size_t(round % 7), offOut = size_t((round * 5) % 11);

        VAes aes;
        // This one call has to prepare the object for encryption too, since ECB in both directions
        // and CTR below use it.
        ASSERT_TRUE(aes.SetDecryptKey(key.data(), int32_t(keyLen)));
        Placed in(pt, offIn), out(Bytes(pt.size()), offOut);
        ASSERT_TRUE(aes.EncryptEcb(in.p, n, out.p));
        const Bytes ecb = EvpCrypt("ecb", true, key, {}, pt);
        ASSERT_EQ(ToHex(out.Take(pt.size())), ToHex(ecb));
        ASSERT_TRUE(aes.DecryptEcb(out.p, n, out.p));
        ASSERT_EQ(out.Take(pt.size()), pt);

        // CBC through the raw-key entry points of the chosen back end.
        const Bytes cbc = EvpCrypt("cbc", true, key, iv, pt);
        // Each direction starts from its own copy of the IV, so a call that changes it cannot
        // disturb the other.
        Bytes v = iv;
        bool ok;
        if (keyLen == 16) ok = VAesCbc::Encrypt128(in.p, n, out.p, v.data(), key.data());
        else if (keyLen == 32) ok = VAesCbc::Encrypt256(in.p, n, out.p, v.data(), key.data());
        else if (GetParam()) ok = VAesCbc::EncryptSoftware(in.p, n, out.p, v.data(), key.data(), 24);
        else ok = VAesNi::CbcEncrypt(key.data(), 24, 12, v.data(), in.p, n, out.p);
        ASSERT_TRUE(ok);
        ASSERT_EQ(ToHex(out.Take(pt.size())), ToHex(cbc));
        v = iv;
        // Decryption runs in place, so a ciphertext block must be kept for chaining before
        // plaintext overwrites it.
        if (keyLen == 16) ok = VAesCbc::Decrypt128(out.p, n, out.p, v.data(), key.data());
        else if (keyLen == 32) ok = VAesCbc::Decrypt256(out.p, n, out.p, v.data(), key.data());
        else if (GetParam()) ok = VAesCbc::DecryptSoftware(out.p, n, out.p, v.data(), key.data(), 24);
        else ok = VAesNi::CbcDecrypt(key.data(), 24, 12, v.data(), out.p, n, out.p);
        ASSERT_TRUE(ok);
        ASSERT_EQ(out.Take(pt.size()), pt);

        // CTR on any length; byte 12 is cleared so the 32-bit counter cannot wrap here (OpenSSL
        // carries into the upper bytes, this mode does not).
        const size_t ctrLen = size_t(vtest::RandomBytes(2, ++seed)[0]) * 3 + size_t(round);
        const Bytes data = vtest::RandomBytes(ctrLen, ++seed);
        Bytes counter = vtest::RandomBytes(16, ++seed);
        counter[12] = 0;
        const Bytes ctr = EvpCrypt("ctr", true, key, counter, data);
        if (ctrLen > 0) {
            Placed din(data, offIn), dout(Bytes(ctrLen), offOut);
            ASSERT_TRUE(aes.CtrXor(counter.data(), din.p, int32_t(ctrLen), dout.p));
            ASSERT_EQ(ToHex(dout.Take(ctrLen)), ToHex(ctr));
        }
    }
}

TEST_P(AesVsOpenSsl, GcmOnRandomInputs) {
    uint64_t seed = 500;
    for (int round = 0; round < 80; ++round) {
        const size_t keyLen = size_t(16 + 8 * (round % 3));
        const Bytes key = vtest::RandomBytes(keyLen, ++seed);
        // Every fourth round takes an IV of 1 to 80 bytes. Lengths other than 12 derive the first
        // counter block through GHASH instead of appending a counter to the IV.
        const size_t ivLen = round % 4 == 0 ? size_t(1 + vtest::RandomBytes(1, ++seed)[0] % 80) : 12;
        const Bytes iv = vtest::RandomBytes(ivLen, ++seed);
        const size_t aadLen = size_t(vtest::RandomBytes(1, ++seed)[0] % 70);
        const Bytes aad = vtest::RandomBytes(aadLen, ++seed);
        // Rounds divisible by 3, which are those with 16-byte keys, reach up to 8431 bytes; the
        // others stay within 526. The last term makes partial final blocks common.
        const size_t len =
            size_t(vtest::RandomBytes(2, ++seed)[1]) * size_t(round % 3 == 0 ? 33 : 2) + size_t(round % 17);
        const Bytes pt = vtest::RandomBytes(len, ++seed);
        const Bytes want = EvpGcmSeal(key, iv, aad, pt);

        Placed in(pt, size_t(round % 5)), out(Bytes(len), size_t(round % 9));
        uint8_t tag[16];
        ASSERT_TRUE(VAesGcm::Seal(key.data(), int32_t(keyLen), iv.data(), int32_t(ivLen),
                                  aad.empty() ? nullptr : aad.data(), int32_t(aad.size()),
                                  len ? in.p : nullptr, int32_t(len), len ? out.p : nullptr, tag));
        // Ciphertext and tag are joined in the layout of the reference, so one comparison covers
        // both.
        Bytes got = out.Take(len);
        got.insert(got.end(), tag, tag + 16);
        ASSERT_EQ(ToHex(got), ToHex(want)) << "round " << round;
        // Open in place over the ciphertext.
        ASSERT_TRUE(VAesGcm::Open(key.data(), int32_t(keyLen), iv.data(), int32_t(ivLen),
                                  aad.empty() ? nullptr : aad.data(), int32_t(aad.size()),
                                  len ? out.p : nullptr, int32_t(len), tag, len ? out.p : nullptr));
        ASSERT_EQ(out.Take(len), pt);
    }
}

}  // namespace
