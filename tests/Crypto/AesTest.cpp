// AES block cipher, key context, ECB/CBC/CTR and the one-shots, on both back ends (the software
// one forced through the CPU feature mask), against FIPS 197, NIST CAVP and Wycheproof vectors.
#include "Crypto/AesTestSupport.h"
#include "Crypto/VAes.h"
#include "Crypto/VAesBitsliced.h"
#include "Crypto/VAesNi.h"

#include <cstring>

using namespace aestest;

namespace {

// Reference S-box straight from the definition (FIPS 197 section 5.1.1): inverse by search.
uint8_t GfMulRef(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) r ^= a;
        const bool hi = a & 0x80;
        a = uint8_t(a << 1);
        if (hi) a ^= 0x1b;
        b >>= 1;
    }
    return r;
}

uint8_t SboxRef(uint8_t x) {
    uint8_t inv = 0;
    for (int c = 1; c < 256 && x; ++c)
        if (GfMulRef(x, uint8_t(c)) == 1) inv = uint8_t(c);
    uint8_t s = 0x63;
    for (int i = 0; i < 8; ++i) {
        const int bit = ((inv >> i) ^ (inv >> ((i + 4) & 7)) ^ (inv >> ((i + 5) & 7)) ^
                         (inv >> ((i + 6) & 7)) ^ (inv >> ((i + 7) & 7))) &
                        1;
        s ^= uint8_t(bit << i);
    }
    return s;
}

TEST(AesSoft, SubBytesCircuitMatchesDefinitionForAllBytes) {
    for (int base = 0; base < 256; base += 32) {
        uint8_t in[32], out[32], back[32];
        for (int i = 0; i < 32; ++i) in[i] = uint8_t(base + i);
        uint32_t q[8];
        VAesSoft::Pack(in, in + 16, q);
        VAesSoft::SubBytes(q);
        VAesSoft::Unpack(q, out, out + 16);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(out[i], SboxRef(in[i])) << "byte " << base + i;
        VAesSoft::InvSubBytes(q);
        VAesSoft::Unpack(q, back, back + 16);
        ASSERT_EQ(0, std::memcmp(in, back, 32));
    }
}

TEST(AesSoft, PairEncryptsBothHalvesIndependently) {
    const Bytes key = vtest::RandomBytes(32, 7);
    uint32_t schedule[15][8];
    int32_t rounds = 0;
    VAesSoft::ExpandKey(key.data(), 32, &rounds, schedule);
    ASSERT_EQ(rounds, 14);
    const Bytes a = vtest::RandomBytes(16, 1), b = vtest::RandomBytes(16, 2);
    uint8_t pair[32], one[16], zero16[16] = {};
    uint32_t q[8];
    VAesSoft::Pack(a.data(), b.data(), q);
    VAesSoft::EncryptPair(q, rounds, schedule);
    VAesSoft::Unpack(q, pair, pair + 16);
    VAesSoft::Pack(a.data(), nullptr, q);
    VAesSoft::EncryptPair(q, rounds, schedule);
    VAesSoft::Unpack(q, one, nullptr);
    EXPECT_EQ(0, std::memcmp(pair, one, 16));
    VAesSoft::Pack(b.data(), zero16, q);
    VAesSoft::EncryptPair(q, rounds, schedule);
    VAesSoft::Unpack(q, one, nullptr);
    EXPECT_EQ(0, std::memcmp(pair + 16, one, 16));
    VAesSoft::Pack(pair, pair + 16, q);
    VAesSoft::DecryptPair(q, rounds, schedule);
    VAesSoft::Unpack(q, pair, pair + 16);
    EXPECT_EQ(0, std::memcmp(pair, a.data(), 16));
    EXPECT_EQ(0, std::memcmp(pair + 16, b.data(), 16));
}

class AesBackEnd : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam() && !HaveAesNi()) GTEST_SKIP() << "no AES-NI on this processor";
        force_ = std::make_unique<ForceSoftware>(GetParam());
    }
    void TearDown() override { force_.reset(); }
    uint8_t ExpectedBackEnd() const { return GetParam() ? VAes::kBackEndSoftware : VAes::kBackEndAesNi; }
    // CBC for any key length: the fixed one-shots for 16 and 32 bytes, the raw-key cores for 24.
    bool Cbc(bool encrypt, const Bytes& key, uint8_t* iv, const uint8_t* in, int32_t len,
             uint8_t* out) const {
        const int32_t n = int32_t(key.size());
        if (n == 16)
            return encrypt ? VAesCbc::Encrypt128(in, len, out, iv, key.data())
                           : VAesCbc::Decrypt128(in, len, out, iv, key.data());
        if (n == 32)
            return encrypt ? VAesCbc::Encrypt256(in, len, out, iv, key.data())
                           : VAesCbc::Decrypt256(in, len, out, iv, key.data());
        if (GetParam())
            return encrypt ? VAesCbc::EncryptSoftware(in, len, out, iv, key.data(), n)
                           : VAesCbc::DecryptSoftware(in, len, out, iv, key.data(), n);
        return encrypt ? VAesNi::CbcEncrypt(key.data(), n, n / 4 + 6, iv, in, len, out)
                       : VAesNi::CbcDecrypt(key.data(), n, n / 4 + 6, iv, in, len, out);
    }
    std::unique_ptr<ForceSoftware> force_;
};

INSTANTIATE_TEST_SUITE_P(, AesBackEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Software" : "AesNi"; });

// FIPS 197 appendix C.
TEST_P(AesBackEnd, Fips197Examples) {
    const struct {
        const char* key;
        const char* ct;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes pt = Hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        const Bytes key = Hex(c.key);
        VAes aes;
        ASSERT_TRUE(aes.SetDecryptKey(key.data(), int32_t(key.size())));
        EXPECT_EQ(aes.BackEndTag(), ExpectedBackEnd());
        EXPECT_EQ(aes.Rounds(), int32_t(key.size()) / 4 + 6);
        EXPECT_EQ(aes.KeyLength(), int32_t(key.size()));
        uint8_t out[16];
        aes.EncryptBlock(pt.data(), out);
        EXPECT_EQ(ToHex(out, 16), c.ct);
        aes.DecryptBlock(out, out);
        EXPECT_EQ(ToHex(out, 16), ToHex(pt));
        VAes::EncryptBlockWithKey(pt.data(), out, key.data(), int32_t(key.size()));
        EXPECT_EQ(ToHex(out, 16), c.ct);
    }
}

TEST_P(AesBackEnd, KeySettersRefuseBadKeysAndLeaveContextEmpty) {
    const Bytes key = vtest::RandomBytes(48, 3);
    for (int32_t len : {0, 8, 15, 20, 40, -16}) {
        VAes aes;
        ASSERT_TRUE(aes.SetEncryptKey(key.data(), 16));
        EXPECT_FALSE(aes.SetEncryptKey(key.data(), len));
        EXPECT_EQ(aes.BackEndTag(), VAes::kBackEndNone);
        EXPECT_EQ(aes.Rounds(), 0);
        EXPECT_FALSE(aes.SetDecryptKey(key.data(), len));
        EXPECT_FALSE(aes.SetKeySoftware(key.data(), len));
        uint8_t out[16];
        std::memset(out, 0xAA, 16);
        aes.EncryptBlock(key.data(), out);
        EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));
    }
    VAes aes;
    EXPECT_FALSE(aes.SetEncryptKey(nullptr, 16));
    uint8_t out[16];
    VAes::EncryptBlockWithKey(key.data(), out, key.data(), 20);
    EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));
    VAes::EncryptBlockWithKey(key.data(), out, nullptr, 16);
    EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));
}

TEST_P(AesBackEnd, EncryptOnlyContextAndDecryptReadiness) {
    const Bytes key = vtest::RandomBytes(16, 4), pt = vtest::RandomBytes(32, 5);
    VAes aes;
    ASSERT_TRUE(aes.SetEncryptKey(key.data(), 16));
    uint8_t ct[32], out[32];
    ASSERT_TRUE(aes.EncryptEcb(pt.data(), 32, ct));
    std::memset(out, 0x55, 32);
    if (GetParam()) {
        EXPECT_TRUE(aes.DecryptReady());
        ASSERT_TRUE(aes.DecryptEcb(ct, 32, out));
        EXPECT_EQ(0, std::memcmp(out, pt.data(), 32));
    } else {
        EXPECT_FALSE(aes.DecryptReady());
        EXPECT_FALSE(aes.DecryptEcb(ct, 32, out));
        EXPECT_EQ(out[0], 0x55);
        aes.DecryptBlock(ct, out);
        EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));
    }
    // In place gives what separate buffers give.
    uint8_t inplace[32];
    std::memcpy(inplace, pt.data(), 32);
    aes.EncryptBlock(inplace, inplace);
    EXPECT_EQ(0, std::memcmp(inplace, ct, 16));
}

TEST_P(AesBackEnd, BulkOperationsRefuseBadArgumentsWithoutWriting) {
    const Bytes key = vtest::RandomBytes(32, 8);
    VAes aes;
    ASSERT_TRUE(aes.SetDecryptKey(key.data(), 32));
    uint8_t buf[80], iv[16], counter[16];
    for (int32_t len : {0, 8, 17, -16}) {
        std::memset(buf, 0x11, sizeof buf);
        std::memset(iv, 0x22, 16);
        EXPECT_FALSE(aes.EncryptEcb(buf, len, buf + 32));
        EXPECT_FALSE(aes.DecryptEcb(buf, len, buf + 32));
        EXPECT_FALSE(VAesCbc::Encrypt256(buf, len, buf + 32, iv, key.data()));
        EXPECT_FALSE(VAesCbc::Decrypt128(buf, len, buf + 32, iv, key.data()));
        EXPECT_FALSE(VAesEcb::Encrypt256(key.data(), buf, len, buf + 32));
        EXPECT_FALSE(VAesCbc::DecryptSoftware(buf, len, buf + 32, iv, key.data(), 32));
        for (uint8_t b : buf) ASSERT_EQ(b, 0x11);
        for (uint8_t b : iv) ASSERT_EQ(b, 0x22);
    }
    // Shifted overlap is refused in every mode; exact in-place is not.
    std::memset(iv, 0x22, 16);
    std::memset(counter, 0, 16);
    EXPECT_FALSE(aes.EncryptEcb(buf, 32, buf + 1));
    EXPECT_FALSE(aes.DecryptEcb(buf + 1, 32, buf));
    EXPECT_FALSE(VAesCbc::Encrypt256(buf, 32, buf + 1, iv, key.data()));
    EXPECT_FALSE(VAesCbc::Decrypt256(buf + 1, 32, buf, iv, key.data()));
    EXPECT_FALSE(VAesEcb::Decrypt256(key.data(), buf, 32, buf + 16));
    EXPECT_FALSE(aes.CtrXor(counter, buf, 40, buf + 1));
    EXPECT_FALSE(aes.CtrXor(counter, buf, 0, buf));
    EXPECT_FALSE(aes.CtrXor(nullptr, buf, 16, buf));
    for (uint8_t b : iv) ASSERT_EQ(b, 0x22);
    for (uint8_t b : counter) ASSERT_EQ(b, 0);
    EXPECT_TRUE(aes.CtrXor(counter, buf, 40, buf));
    // A software CBC key of 20 bytes leaves output and IV alone.
    std::memset(buf, 0x11, sizeof buf);
    EXPECT_FALSE(VAesCbc::EncryptSoftware(buf, 16, buf + 32, iv, key.data(), 20));
    EXPECT_EQ(buf[32], 0x11);
    EXPECT_EQ(iv[0], 0x22);
    // No key at all.
    VAes empty;
    EXPECT_FALSE(empty.EncryptEcb(buf, 16, buf));
    EXPECT_FALSE(empty.CtrXor(counter, buf, 16, buf));
}

TEST_P(AesBackEnd, CbcChainsAcrossCallsAndWorksInPlace) {
    for (int keyLen : {16, 24, 32}) {
        const Bytes key = vtest::RandomBytes(size_t(keyLen), 9), iv0 = vtest::RandomBytes(16, 10);
        const Bytes pt = vtest::RandomBytes(48, 11);
        uint8_t iv[16], ct[48], ct2[48], back[48];
        std::memcpy(iv, iv0.data(), 16);
        ASSERT_TRUE(Cbc(true, key, iv, pt.data(), 48, ct));
        EXPECT_EQ(0, std::memcmp(iv, ct + 32, 16));
        std::memcpy(iv, iv0.data(), 16);
        ASSERT_TRUE(Cbc(true, key, iv, pt.data(), 16, ct2));
        ASSERT_TRUE(Cbc(true, key, iv, pt.data() + 16, 32, ct2 + 16));
        EXPECT_EQ(0, std::memcmp(ct, ct2, 48));
        std::memcpy(iv, iv0.data(), 16);
        std::memcpy(back, ct, 48);
        ASSERT_TRUE(Cbc(false, key, iv, back, 48, back));
        EXPECT_EQ(0, std::memcmp(back, pt.data(), 48));
        EXPECT_EQ(0, std::memcmp(iv, ct + 32, 16));
        std::memcpy(iv, iv0.data(), 16);
        std::memcpy(back, pt.data(), 48);
        ASSERT_TRUE(Cbc(true, key, iv, back, 48, back));
        EXPECT_EQ(0, std::memcmp(back, ct, 48));
    }
}

TEST_P(AesBackEnd, CtrCounterWrapsWithinLastFourBytes) {
    const Bytes key = vtest::RandomBytes(16, 12), pt = vtest::RandomBytes(40, 13);
    VAes aes;
    ASSERT_TRUE(aes.SetEncryptKey(key.data(), 16));
    uint8_t counter[16], start[16], out[40];
    for (int i = 0; i < 12; ++i) counter[i] = uint8_t(0xA0 + i);
    counter[12] = counter[13] = counter[14] = 0xFF;
    counter[15] = 0xFE;
    std::memcpy(start, counter, 16);
    ASSERT_TRUE(aes.CtrXor(counter, pt.data(), 40, out));
    EXPECT_EQ(0, std::memcmp(counter, start, 12));
    EXPECT_EQ(ToHex(counter + 12, 4), "00000001");
    const char* used[] = {"fffffffe", "ffffffff", "00000000"};
    for (int b = 0; b < 3; ++b) {
        uint8_t block[16], ks[16];
        std::memcpy(block, start, 12);
        const Bytes tail = Hex(used[b]);
        std::memcpy(block + 12, tail.data(), 4);
        aes.EncryptBlock(block, ks);
        for (int i = 0; i < 16 && 16 * b + i < 40; ++i) ASSERT_EQ(out[16 * b + i], pt[16 * b + i] ^ ks[i]);
    }
    // Odd lengths: pairs and a partial tail; the counter advances once per started block.
    for (int len : {1, 15, 16, 17, 33, 64, 65, 127, 128, 129, 200}) {
        const Bytes data = vtest::RandomBytes(size_t(len), uint64_t(len));
        uint8_t c1[16] = {}, c2[16] = {};
        Bytes whole(data.size()), parts = data;
        ASSERT_TRUE(aes.CtrXor(c1, data.data(), len, whole.data()));
        EXPECT_EQ(c1[15], uint8_t((len + 15) / 16));
        // Block-aligned pieces continue the stream; the last piece is done in place.
        const int first = (len / 2) & ~15;
        if (first > 0) {
            ASSERT_TRUE(aes.CtrXor(c2, parts.data(), first, parts.data()));
        }
        ASSERT_TRUE(aes.CtrXor(c2, parts.data() + first, len - first, parts.data() + first));
        EXPECT_EQ(whole, parts) << len;
    }
}

TEST_P(AesBackEnd, NistEcbAndCbcVectors) {
    const char* files[] = {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"};
    int checked = 0;
    for (const char* mode : {"ECB", "CBC"}) {
        for (const char* kind : files) {
            for (int bits : {128, 192, 256}) {
                const std::string path =
                    CavpFile(std::string(mode) + "/" + mode + kind + std::to_string(bits) + ".rsp");
                if (path.empty())
                    GTEST_SKIP() << "NIST AES vectors (python3-cryptography-vectors) are not installed";
                for (const RspRecord& r : ReadRsp(path)) {
                    const Bytes key = Field(r, "KEY"), pt = Field(r, "PLAINTEXT"),
                                ct = Field(r, "CIPHERTEXT");
                    const bool enc = r.section == "ENCRYPT";
                    const Bytes& in = enc ? pt : ct;
                    const Bytes& want = enc ? ct : pt;
                    const int32_t n = int32_t(in.size());
                    Bytes out(in.size());
                    if (std::string(mode) == "ECB") {
                        VAes aes;
                        ASSERT_TRUE(aes.SetDecryptKey(key.data(), int32_t(key.size())));
                        ASSERT_TRUE(enc ? aes.EncryptEcb(in.data(), n, out.data())
                                        : aes.DecryptEcb(in.data(), n, out.data()));
                        ASSERT_EQ(ToHex(out), ToHex(want)) << path;
                        if (bits == 256) {
                            ASSERT_TRUE(enc ? VAesEcb::Encrypt256(key.data(), in.data(), n, out.data())
                                            : VAesEcb::Decrypt256(key.data(), in.data(), n, out.data()));
                            ASSERT_EQ(ToHex(out), ToHex(want)) << path;
                        }
                    } else {
                        Bytes iv = Field(r, "IV");
                        ASSERT_TRUE(Cbc(enc, key, iv.data(), in.data(), n, out.data()));
                        ASSERT_EQ(ToHex(out), ToHex(want)) << path;
                        EXPECT_EQ(ToHex(iv),
                                  ToHex(Bytes((enc ? out : in).end() - 16, (enc ? out : in).end())));
                    }
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 1000);
}

// RFC 3686 examples as shipped with the CAVP files; the IV is the whole first counter block.
TEST_P(AesBackEnd, CtrVectors) {
    int checked = 0;
    for (int bits : {128, 192, 256}) {
        const std::string path = CavpFile("CTR/aes-" + std::to_string(bits) + "-ctr.txt");
        if (path.empty()) GTEST_SKIP() << "NIST AES vectors (python3-cryptography-vectors) are not installed";
        for (const RspRecord& r : ReadRsp(path)) {
            const Bytes key = Field(r, "KEY"), pt = Field(r, "PLAINTEXT"), ct = Field(r, "CIPHERTEXT");
            Bytes counter = Field(r, "IV"), out(pt.size());
            VAes aes;
            ASSERT_TRUE(aes.SetEncryptKey(key.data(), int32_t(key.size())));
            ASSERT_TRUE(aes.CtrXor(counter.data(), pt.data(), int32_t(pt.size()), out.data()));
            EXPECT_EQ(ToHex(out), ToHex(ct));
            ++checked;
        }
    }
    EXPECT_EQ(checked, 9);
}

// Wycheproof AES-CBC with PKCS#5 padding; the padding is added and checked here, since the
// cipher itself takes whole blocks only.
TEST_P(AesBackEnd, WycheproofCbcPkcs5) {
    const std::string path = SharedFile("vectors/wycheproof/aes_cbc_pkcs5_test.json");
    if (path.empty()) GTEST_SKIP() << "Wycheproof vectors are absent";
    Json root;
    ASSERT_TRUE(ParseJsonFile(path, root));
    int checked = 0;
    const Json& groups = root["testGroups"];
    for (size_t g = 0; g < groups.size(); ++g) {
        const Json& tests = groups[g]["tests"];
        for (size_t t = 0; t < tests.size(); ++t) {
            const Json& tc = tests[t];
            const Bytes key = Hex(tc["key"].text), msg = Hex(tc["msg"].text), ct = Hex(tc["ct"].text);
            Bytes iv = Hex(tc["iv"].text);
            const bool valid = tc["result"].text == "valid";
            Bytes out(ct.size());
            bool ok = !ct.empty() && iv.size() == 16 &&
                      Cbc(false, key, iv.data(), ct.data(), int32_t(ct.size()), out.data());
            if (ok) {
                const uint8_t pad = out.back();
                ok = pad >= 1 && pad <= 16;
                for (size_t i = 0; ok && i < pad; ++i) ok = out[out.size() - 1 - i] == pad;
                if (ok) out.erase(out.end() - pad, out.end());
            }
            EXPECT_EQ(ok, valid) << "tcId " << tc["tcId"].number;
            if (!valid) continue;
            EXPECT_EQ(ToHex(out), ToHex(msg)) << "tcId " << tc["tcId"].number;
            Bytes padded = msg;
            const size_t pad = 16 - msg.size() % 16;
            padded.insert(padded.end(), pad, uint8_t(pad));
            Bytes enc(padded.size());
            iv = Hex(tc["iv"].text);
            ASSERT_TRUE(Cbc(true, key, iv.data(), padded.data(), int32_t(padded.size()), enc.data()));
            EXPECT_EQ(ToHex(enc), ToHex(ct));
            ++checked;
        }
    }
    EXPECT_GT(checked, 50);
}

}  // namespace
