// TLS 1.3 records against OpenSSL's EVP AEADs (each side opens what the other sealed), and the
// record size and content-type limits.
#include "Net/Tls/VTlsRecord.h"

#include "Crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

using ctest::Bytes;

// Ties one suite of VTlsRecord to its EVP cipher, so that the same checks run on all three. Both
// functions take key, IV and sequence number first. seal then takes type, content and length and
// gives the record and its length; open takes the record and its length and gives content, content
// length and inner type.
struct RecSuite {
    const char* name;
    int keyLength;
    const EVP_CIPHER* (*cipher)();
    bool (*seal)(const uint8_t*, const uint8_t*, uint64_t, uint8_t, const uint8_t*, int32_t, uint8_t*,
                 int32_t*);
    bool (*open)(const uint8_t*, const uint8_t*, uint64_t, const uint8_t*, int32_t, uint8_t*, int32_t*,
                 uint8_t*);
};

const RecSuite kRecSuites[] = {
    {"AES-128-GCM", 16, EVP_aes_128_gcm, VTlsRecord::SealAes128Gcm, VTlsRecord::OpenAes128Gcm},
    {"AES-256-GCM", 32, EVP_aes_256_gcm, VTlsRecord::SealAes256Gcm, VTlsRecord::OpenAes256Gcm},
    {"ChaCha20-Poly1305", 32, EVP_chacha20_poly1305, VTlsRecord::SealChaCha20Poly1305,
     VTlsRecord::OpenChaCha20Poly1305},
};

// The RFC 8446 nonce, computed here independently: the sequence number left-padded to 12 bytes
// and XORed into the IV.
Bytes RecNonce(const Bytes& iv, uint64_t seq) {
    Bytes n = iv;
    // The lowest byte of the number lands on n[11] and the highest on n[4]; the first four IV
    // bytes stay as they are.
    for (int i = 0; i < 8; ++i) n[11 - i] ^= uint8_t(seq >> (8 * i));
    return n;
}

// Seals the given inner plaintext with EVP into a record whose header carries the version bytes.
Bytes RecEvpSeal(const RecSuite& s, const Bytes& key, const Bytes& iv, uint64_t seq, const Bytes& inner,
                 uint8_t v1 = 3, uint8_t v2 = 3, uint8_t opaqueType = 23) {
    // The length in the header counts ciphertext and tag but not the header's own five bytes. It
    // has to be final before encryption starts, because the header is authenticated as it stands.
    const size_t length = inner.size() + 16;
    // The version bytes and the outer type can be chosen by the caller. The tag covers them either
    // way, so a record with an odd header still has a valid tag and a refusal must come from the
    // framing checks.
    Bytes rec = {opaqueType, v1, v2, uint8_t(length >> 8), uint8_t(length)};
    rec.resize(5 + length);
    const Bytes nonce = RecNonce(iv, seq);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, s.cipher(), nullptr, key.data(), nonce.data()), 1);
    // A null output marks the input as additional data: the five header bytes are authenticated,
    // not encrypted.
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, rec.data(), 5), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, rec.data() + 5, &n, inner.data(), int(inner.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, rec.data() + 5 + n, &n), 1);
    // The tag exists once EncryptFinal has run. It goes behind the ciphertext, which is as long as
    // the inner plaintext.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, rec.data() + 5 + inner.size()), 1);
    EVP_CIPHER_CTX_free(c);
    return rec;
}

// Opens a record with EVP; the inner plaintext, or nothing when the tag fails.
bool RecEvpOpen(const RecSuite& s, const Bytes& key, const Bytes& iv, uint64_t seq, const Bytes& rec,
                Bytes& inner) {
    const Bytes nonce = RecNonce(iv, seq);
    // The record must be at least 21 bytes long, header and tag, or this subtraction wraps around.
    const size_t length = rec.size() - 5 - 16;
    inner.assign(length, 0);
    Bytes tag(rec.end() - 16, rec.end());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    // The tag has to be set before DecryptFinal, the step that compares it. By then the plaintext
    // is already in inner, so its content counts for nothing when the result is false. The chain
    // stops at the first failure and the context is freed in either case.
    bool ok = EVP_DecryptInit_ex(c, s.cipher(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &n, rec.data(), 5) == 1 &&
              EVP_DecryptUpdate(c, inner.data(), &n, rec.data() + 5, int(length)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c, inner.data() + n, &n) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

// Builds the inner plaintext of TLS 1.3: content, type byte, zero padding. RecInner(2, 21, 7, 3)
// gives two random bytes, 21 and seven zeros. The same seed gives the same content.
Bytes RecInner(size_t contentLength, uint8_t type, size_t padding, uint64_t seed) {
    Bytes inner = vtest::RandomBytes(contentLength, seed);
    inner.push_back(type);
    inner.resize(inner.size() + padding, 0);
    return inner;
}

}  // namespace

TEST(TlsRecord, NonceFromIvAndSequence) {
    Bytes iv(12);
    for (int i = 0; i < 12; ++i) iv[size_t(i)] = uint8_t(i);
    uint8_t nonce[12];
    VTlsRecord::MakeNonce(iv.data(), 1, nonce);
    // The IV is 00 to 0b and the number is 1, so only the last byte changes: 0b XOR 01 is 0a.
    EXPECT_EQ(ctest::ToHex(nonce, 12), "000102030405060708090a0a");
    // Eight different bytes, so that a wrong byte order shows: the fifth nonce byte is 04 XOR 01 =
    // 05, the last one 0b XOR 08 = 03.
    VTlsRecord::MakeNonce(iv.data(), 0x0102030405060708ull, nonce);
    EXPECT_EQ(ctest::ToHex(nonce, 12), ctest::ToHex(RecNonce(iv, 0x0102030405060708ull)));
}

TEST(TlsRecord, InteroperatesWithEvp) {
    for (const auto& s : kRecSuites) {
        SCOPED_TRACE(s.name);
        const Bytes key = vtest::RandomBytes(size_t(s.keyLength), 31);
        const Bytes iv = vtest::RandomBytes(12, 32);
        for (const int32_t size : {0, 1, 255, 4096, 16384}) {
            // The largest value has every byte of the number in play; its partner in the
            // wrong-number check below is the highest 64-bit value.
            for (const uint64_t seq : {0ull, 1ull, 0xFFFFFFFFFFFFFFFEull}) {
                SCOPED_TRACE(std::to_string(size) + " seq " + std::to_string(seq));
                // Size plus sequence number may wrap around in 64 bits, which does no harm to a
                // seed.
                const Bytes content = vtest::RandomBytes(size_t(size), uint64_t(size) + seq);
                // 22 bytes on top of the content: 5 of header, 1 of type and 16 of tag.
                Bytes rec(size_t(size) + 22);
                int32_t recLength = 0;
                ASSERT_TRUE(
                    s.seal(key.data(), iv.data(), seq, 23, content.data(), size, rec.data(), &recLength));
                ASSERT_EQ(recLength, size + 22);
                EXPECT_EQ(rec[0], 23);
                EXPECT_EQ(rec[1], 3);
                EXPECT_EQ(rec[2], 3);
                Bytes inner;
                // First direction: EVP opens what VTlsRecord sealed. The inner plaintext must be
                // the content and its type byte, with no padding behind.
                ASSERT_TRUE(RecEvpOpen(s, key, iv, seq, rec, inner));
                Bytes expected = content;
                expected.push_back(23);
                EXPECT_EQ(inner, expected);

                // Second direction: EVP seals and VTlsRecord opens. Another type and three bytes
                // of padding make the opener search back over the zeros for the type.
                const Bytes inner22 = RecInner(size_t(size), 22, 3, seq);
                const Bytes theirs = RecEvpSeal(s, key, iv, seq, inner22);
                Bytes out(VTlsRecord::kMaxContent);
                // Starts at -1 so that a length that was not written cannot pass for the 0 of the
                // empty content.
                int32_t outLength = -1;
                uint8_t type = 0;
                ASSERT_TRUE(s.open(key.data(), iv.data(), seq, theirs.data(), int32_t(theirs.size()),
                                   out.data(), &outLength, &type));
                EXPECT_EQ(outLength, size);
                EXPECT_EQ(type, 22);
                EXPECT_EQ(Bytes(out.begin(), out.begin() + outLength),
                          Bytes(inner22.begin(), inner22.begin() + size));
                // The wrong sequence number fails the tag.
                EXPECT_FALSE(s.open(key.data(), iv.data(), seq ^ 1, theirs.data(), int32_t(theirs.size()),
                                    out.data(), &outLength, &type));
            }
        }
    }
}

TEST(TlsRecord, OpenLimits) {
    const RecSuite& s = kRecSuites[0];
    const Bytes key = vtest::RandomBytes(16, 41);
    const Bytes iv = vtest::RandomBytes(12, 42);
    // All these records are sealed with a valid tag, so a refusal comes from a limit or a framing
    // rule. The full record is 16384 + 1 + 239 + 16 = 16640. With 16385 bytes of content the body
    // is 16402, well below that, but the content has a limit of its own. An all-zero plaintext has
    // no type byte to find.
    struct Case {
        const char* name;
        Bytes record;
        bool opens;
        // Length and type are compared for records that open; the zeros in the other rows are
        // fillers.
        int32_t contentLength;
        uint8_t type;
    } cases[] = {
        {"only the type byte (22 bytes)", RecEvpSeal(s, key, iv, 0, {23}), true, 0, 23},
        {"all-zero inner plaintext", RecEvpSeal(s, key, iv, 0, Bytes(10, 0)), false, 0, 0},
        {"16384 + type + 239 padding (16640)", RecEvpSeal(s, key, iv, 0, RecInner(16384, 23, 239, 1)), true,
         16384, 23},
        {"one more padding byte (16641)", RecEvpSeal(s, key, iv, 0, RecInner(16384, 23, 240, 1)), false, 0,
         0},
        {"16385 content bytes", RecEvpSeal(s, key, iv, 0, RecInner(16385, 23, 0, 2)), false, 0, 0},
        {"inner type 20", RecEvpSeal(s, key, iv, 0, RecInner(5, 20, 0, 3)), false, 0, 0},
        {"inner type 24", RecEvpSeal(s, key, iv, 0, RecInner(5, 24, 0, 3)), false, 0, 0},
        {"inner type 21 with padding", RecEvpSeal(s, key, iv, 0, RecInner(2, 21, 7, 3)), true, 2, 21},
        {"legacy version 3,1 authenticated", RecEvpSeal(s, key, iv, 0, RecInner(5, 23, 0, 4), 3, 1), true, 5,
         23},
        {"outer type 22", RecEvpSeal(s, key, iv, 0, RecInner(5, 23, 0, 5), 3, 3, 22), false, 0, 0},
        {"outer type 21", RecEvpSeal(s, key, iv, 0, RecInner(5, 23, 0, 5), 3, 3, 21), false, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill byte and the length of -1 are marks that show whether a refused record wrote to
        // the outputs.
        Bytes out(VTlsRecord::kMaxContent, 0xAB);
        int32_t length = -1;
        uint8_t type = 0;
        const bool opened = VTlsRecord::OpenAes128Gcm(key.data(), iv.data(), 0, c.record.data(),
                                                      int32_t(c.record.size()), out.data(), &length, &type);
        EXPECT_EQ(opened, c.opens);
        if (c.opens) {
            EXPECT_EQ(length, c.contentLength);
            EXPECT_EQ(type, c.type);
        } else {
            // Even where the tag was right and the plaintext was recovered, a refusal must leave
            // the first output byte and the length alone.
            EXPECT_EQ(out[0], 0xAB);
            EXPECT_EQ(length, -1);
        }
    }
    // A length field that disagrees with the record, and a record shorter than 22 bytes.
    Bytes rec = RecEvpSeal(s, key, iv, 0, RecInner(5, 23, 0, 6));
    Bytes out(VTlsRecord::kMaxContent);
    int32_t length = 0;
    uint8_t type = 0;
    // The record is 27 bytes long and its header announces 22 behind the first five; the caller
    // passes 26, so the two disagree.
    EXPECT_FALSE(VTlsRecord::OpenAes128Gcm(key.data(), iv.data(), 0, rec.data(), int32_t(rec.size()) - 1,
                                           out.data(), &length, &type));
    // An empty inner plaintext leaves 21 bytes: the tag is valid, but there is no room for a type
    // byte.
    const Bytes tiny = RecEvpSeal(s, key, iv, 0, {});
    EXPECT_FALSE(VTlsRecord::OpenAes128Gcm(key.data(), iv.data(), 0, tiny.data(), int32_t(tiny.size()),
                                           out.data(), &length, &type));
    // A changed version byte fails the tag (a changed type or length fails the framing first).
    for (size_t i : {1, 2}) {
        // A fresh copy each time, so that one byte differs per round. The version 3,1 in the table
        // opened because it was sealed that way; here the byte changes after sealing.
        Bytes bad = rec;
        bad[i] ^= 1;
        EXPECT_FALSE(VTlsRecord::OpenAes128Gcm(key.data(), iv.data(), 0, bad.data(), int32_t(bad.size()),
                                               out.data(), &length, &type))
            << i;
    }
    // The record is good, but 24 is no key length of the two AES suites. The key has 16 bytes, so
    // the refusal must come before 24 of them are read.
    EXPECT_FALSE(VTlsRecord::OpenAesGcm(24, key.data(), iv.data(), 0, rec.data(), int32_t(rec.size()),
                                        out.data(), &length, &type));
}

TEST(TlsRecord, SealLimits) {
    const Bytes key = vtest::RandomBytes(32, 51);
    const Bytes iv = vtest::RandomBytes(12, 52);
    const Bytes content = vtest::RandomBytes(16385, 53);
    // Large enough even for the content one byte too long, so a seal that wrongly accepted it
    // would fail the test without writing past the buffer.
    Bytes rec(16385 + 22);
    int32_t length = 0;
    ASSERT_TRUE(VTlsRecord::SealChaCha20Poly1305(key.data(), iv.data(), 9, 23, content.data(), 16384,
                                                 rec.data(), &length));
    // 16384 + 22 is 16406 in all; the header leaves out its own five bytes and says 16401.
    EXPECT_EQ(length, 16406);
    EXPECT_EQ(rec[3] << 8 | rec[4], 16401);
    // The mark must survive the three refusals that follow: content too long, null content with a
    // length, and a key length of 24.
    length = -7;
    EXPECT_FALSE(VTlsRecord::SealChaCha20Poly1305(key.data(), iv.data(), 9, 23, content.data(), 16385,
                                                  rec.data(), &length));
    EXPECT_FALSE(VTlsRecord::SealAes256Gcm(key.data(), iv.data(), 9, 23, nullptr, 3, rec.data(), &length));
    EXPECT_FALSE(
        VTlsRecord::SealAesGcm(24, key.data(), iv.data(), 9, 23, content.data(), 3, rec.data(), &length));
    EXPECT_EQ(length, -7);
}
