/*
 * Checks HMAC, PBKDF2 and the checked random helper through known answers and through the rules
 * for refused input. For HMAC, OurHmac drives the streaming contexts and OpenSslHmac computes the
 * expected tag, while the one-shot calls and prepared keys are called directly in their tests.
 * PBKDF2 output is compared with OpenSSL in the same way, and both areas are also run over RFC and
 * Wycheproof vector files. Refusal tests fill a buffer with 0xAA first, so the bytes a call zeroed
 * can be told from those it left alone. Contexts go through Init, then Update, then Final, and
 * need a new Init after Final.
 */
#include "Crypto/VCheckedRandom.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VHmac.h"
#include "Crypto/VPbkdf2.h"

#include "CryptoTestUtil.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

using ctest::Bytes;

using vtest::AllZero;

// One row per hash. `md` is a function pointer, called when the OpenSSL digest is needed, and
// `size` is the digest length in bytes, which sizes our output and is the length given to Final.
struct HashInfo {
    VHashType type;
    const char* name;
    const EVP_MD* (*md)();
    int size;
};

const HashInfo kHashes[] = {
    {kVHashMd5, "MD5", EVP_md5, 16},
    {kVHashSha1, "SHA-1", EVP_sha1, 20},
    {kVHashSha224, "SHA-224", EVP_sha224, 28},
    {kVHashSha256, "SHA-256", EVP_sha256, 32},
    {kVHashSha384, "SHA-384", EVP_sha384, 48},
    {kVHashSha512, "SHA-512", EVP_sha512, 64},
    {kVHashSha512_224, "SHA-512/224", EVP_sha512_224, 28},
    {kVHashSha512_256, "SHA-512/256", EVP_sha512_256, 32},
};

// True for the hashes with 64-byte blocks, which go through VHmac and VHmacKey. The remaining
// table entries have 128-byte blocks and go through VHmac512 and VHmacKey512, whose Init refuses a
// hash of the other family.
bool Is64Family(VHashType t) {
    return t == kVHashMd5 || t == kVHashSha1 || t == kVHashSha224 || t == kVHashSha256;
}

// Our HMAC through a running context fed in the given pieces (piece 0: one call).
Bytes OurHmac(VHashType type, int size, const Bytes& key, const uint8_t* msg, size_t n, std::mt19937* rng) {
    Bytes out(size);
    // Generic over the update function and the context type, so the same splitting loop serves
    // both context classes. With an empty message the loop body never runs and Final directly
    // follows Init.
    auto feed = [&](auto update, auto* ctx) {
        size_t off = 0;
        while (off < n) {
            // Random pieces are 0 to 149 bytes, so one may exceed either block size. A draw of 0
            // makes an empty Update and leaves `off` in place: with n = 200, draws of 149, 0 and
            // 120 feed 149, 0 and then the remaining 51 bytes.
            size_t piece = rng ? std::min<size_t>(n - off, (*rng)() % 150) : n - off;
            update(ctx, msg + off, int32_t(piece));
            off += piece;
        }
    };
    if (Is64Family(type)) {
        VHmac ctx;
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // cannot be used in a function that returns Bytes.
        EXPECT_TRUE(VHmac::Init(&ctx, type, key.data(), int32_t(key.size())));
        feed(VHmac::Update, &ctx);
        VHmac::Final(&ctx, type, out.data(), size);
    } else {
        VHmac512 ctx;
        EXPECT_TRUE(VHmac512::Init(&ctx, type, key.data(), int32_t(key.size())));
        feed(VHmac512::Update, &ctx);
        VHmac512::Final(&ctx, type, out.data(), size);
    }
    return out;
}

Bytes OpenSslHmac(const EVP_MD* md, const Bytes& key, const uint8_t* msg, size_t n) {
    // Sized for the largest digest, then cut to the length OpenSSL reports, so comparing with our
    // result also checks the digest length.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    HMAC(md, key.data(), int(key.size()), msg, n, out.data(), &len);
    out.resize(len);
    return out;
}

TEST(Hmac, AgreesWithOpenSsl) {
    // Messages and keys in the loop are prefixes of these two buffers, so the modulus for a
    // message length must not exceed 700 nor that for a key length 300.
    const Bytes data = vtest::RandomBytes(700, 21);
    const Bytes keys = vtest::RandomBytes(300, 22);
    for (const HashInfo& h : kHashes) {
        SCOPED_TRACE(h.name);
        ctest::ForEachPath([&] {
            // Seeded inside the lambda so that each run of the body starts from the same sequence
            // of lengths and pieces.
            std::mt19937 rng(5);
            for (int i = 0; i < 120; ++i) {
                // Key lengths around both block sizes and message lengths around the padding edges.
                const size_t keyLen = i < 40 ? size_t(i) * 4 : rng() % 300;
                // The first 40 rounds step the key through 0, 4, ... 156, hitting 64 and 128
                // exactly as well as 68 and 132 just beyond. One message in three may reach 699
                // bytes, the others stay below 260.
                const size_t msgLen = i % 3 == 0 ? rng() % 700 : rng() % 260;
                const Bytes key(keys.begin(), keys.begin() + keyLen);
                const Bytes want = OpenSslHmac(h.md(), key, data.data(), msgLen);
                ASSERT_EQ(OurHmac(h.type, h.size, key, data.data(), msgLen, nullptr), want)
                    << keyLen << " " << msgLen;
                // The piece sizes come from the same generator as the lengths, so changing how
                // many draws the splitting makes also changes the inputs of later rounds.
                ASSERT_EQ(OurHmac(h.type, h.size, key, data.data(), msgLen, &rng), want)
                    << keyLen << " " << msgLen;
                // MacShort within its one-block limit.
                const size_t shortLen = msgLen % (Is64Family(h.type) ? 56 : 112);
                // The padding sets the limit: 55 message bytes + 1 marker + 8 length bytes fill a
                // 64-byte block, and 111 + 1 + 16 fill a 128-byte one. The remainders by 56 and
                // 112 therefore run from 0 up to exactly those maxima.
                Bytes out(h.size);
                if (Is64Family(h.type)) {
                    VHmacKey k;
                    ASSERT_TRUE(VHmacKey::Init(&k, h.type, key.data(), int32_t(keyLen)));
                    // MacShort takes no output length, so the buffer must have room for the full
                    // digest of the key's hash.
                    VHmacKey::MacShort(&k, data.data(), int32_t(shortLen), out.data());
                } else {
                    VHmacKey512 k;
                    ASSERT_TRUE(VHmacKey512::Init(&k, h.type, key.data(), int32_t(keyLen)));
                    VHmacKey512::MacShort(&k, data.data(), int32_t(shortLen), out.data());
                }
                ASSERT_EQ(out, OpenSslHmac(h.md(), key, data.data(), shortLen)) << "short " << shortLen;
            }
        });
    }
}

TEST(Hmac, OneShots) {
    const Bytes key = vtest::RandomBytes(40, 1), data = vtest::RandomBytes(300, 2);
    // 48 bytes is the SHA-384 digest, the longest one written here.
    uint8_t out[48];
    VHmacSha1(key.data(), 40, data.data(), 300, out);
    EXPECT_EQ(Bytes(out, out + 20), OpenSslHmac(EVP_sha1(), key, data.data(), 300));
    VHmacSha256(key.data(), 40, data.data(), 300, out);
    EXPECT_EQ(Bytes(out, out + 32), OpenSslHmac(EVP_sha256(), key, data.data(), 300));
    VHmacSha384(key.data(), 40, data.data(), 300, out);
    EXPECT_EQ(Bytes(out, out + 48), OpenSslHmac(EVP_sha384(), key, data.data(), 300));
    // A null key of length 0 is the empty key, not a refusal.
    VHmacSha256(nullptr, 0, data.data(), 10, out);
    EXPECT_EQ(Bytes(out, out + 32), OpenSslHmac(EVP_sha256(), Bytes(), data.data(), 10));
    // The output may be the data or the key buffer.
    Bytes inPlace = data;
    // The expected value is computed from `data`, since the first 48 bytes of `inPlace` are
    // message before the call and MAC after it.
    VHmacSha384(key.data(), 40, inPlace.data(), 100, inPlace.data());
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + 48), OpenSslHmac(EVP_sha384(), key, data.data(), 100));
    Bytes keyInPlace = key;
    VHmacSha256(keyInPlace.data(), 40, data.data(), 100, keyInPlace.data());
    EXPECT_EQ(Bytes(keyInPlace.begin(), keyInPlace.begin() + 32),
              OpenSslHmac(EVP_sha256(), key, data.data(), 100));
    // Refusals give zeros of the digest size.
    struct {
        // The three one-shots share this signature, which lets one loop put them through the same
        // refusals.
        void (*fn)(const void*, int32_t, const void*, int32_t, uint8_t*);
        int size;
    } shots[] = {{VHmacSha1, 20}, {VHmacSha256, 32}, {VHmacSha384, 48}};
    for (auto& s : shots) {
        for (int c = 0; c < 3; ++c) {
            // Larger than the longest digest in the table, so `buf[s.size]` is a valid guard byte
            // even for SHA-384 (index 48).
            uint8_t buf[64];
            std::memset(buf, 0xAA, sizeof buf);
            // The three cases are a negative key length, a negative data length, and a null key
            // that claims 4 bytes. The last differs from the legal null key of length 0 above.
            if (c == 0) s.fn(key.data(), -1, data.data(), 3, buf);
            if (c == 1) s.fn(key.data(), 4, data.data(), -3, buf);
            if (c == 2) s.fn(nullptr, 4, data.data(), 3, buf);
            EXPECT_TRUE(AllZero(buf, size_t(s.size))) << s.size << " case " << c;
            EXPECT_EQ(buf[s.size], 0xAA);
        }
        // A null output has nothing to check afterwards; the call passes by returning.
        s.fn(key.data(), 4, data.data(), 3, nullptr);
    }
}

TEST(Hmac, KeyAndContextRules) {
    // 64 bytes is the longest key that HMAC-SHA-256 uses as it is; at 65 the key is first hashed
    // down to 32 bytes. The pair covers both sides of that switch.
    const Bytes key64 = vtest::RandomBytes(64, 3), key65 = vtest::RandomBytes(65, 4);
    const Bytes msg = vtest::RandomBytes(60, 5);
    uint8_t out[64];
    for (const Bytes& k : {key64, key65}) {
        VHmacKey key;
        ASSERT_TRUE(VHmacKey::Init(&key, kVHashSha256, k.data(), int32_t(k.size())));
        VHmacKey::MacShort(&key, msg.data(), 55, out);
        EXPECT_EQ(Bytes(out, out + 32), OpenSslHmac(EVP_sha256(), k, msg.data(), 55));
        std::memset(out, 0xAA, sizeof out);
        // One byte past the 55-byte limit: the call zeroes the 32 digest bytes and no more. The
        // key stays usable, as the in-place call below depends on it.
        VHmacKey::MacShort(&key, msg.data(), 56, out);
        EXPECT_TRUE(AllZero(out, 32));
        EXPECT_EQ(out[32], 0xAA);
        // In place: message and output the same buffer.
        Bytes m(msg.begin(), msg.begin() + 40);
        m.resize(64);
        VHmacKey::MacShort(&key, m.data(), 40, m.data());
        EXPECT_EQ(Bytes(m.begin(), m.begin() + 32), OpenSslHmac(EVP_sha256(), k, msg.data(), 40));
    }
    VHmacKey key;
    EXPECT_FALSE(VHmacKey::Init(nullptr, kVHashSha256, key64.data(), 4));
    // Type values that VHmacKey must refuse. A refusal also has to mark the key invalid, so that a
    // caller who ignores the return value cannot go on with a half-built key.
    for (VHashType bad : {VHashType(3), VHashType(4), VHashType(8), VHashType(255)}) {
        EXPECT_FALSE(VHmacKey::Init(&key, bad, key64.data(), 4));
        EXPECT_EQ(key.type, kVHashInvalid);
    }
    EXPECT_FALSE(VHmacKey::Init(&key, kVHashSha256, key64.data(), -1));
    EXPECT_FALSE(VHmacKey::Init(&key, kVHashSha256, nullptr, 1));
    // Unlike a message that is too long, an invalid key leaves the output alone: MacShort is given
    // no length, and without a valid type there is no digest size to clear.
    std::memset(out, 0xAA, sizeof out);
    VHmacKey::MacShort(&key, msg.data(), 3, out);  // invalid key: nothing written
    EXPECT_EQ(out[0], 0xAA);
    VHmacKey512 key512;
    // SHA-256 is a valid hash but belongs to the 64-byte-block family, so the 512 variant must
    // turn it down.
    EXPECT_FALSE(VHmacKey512::Init(&key512, kVHashSha256, key64.data(), 4));
    EXPECT_EQ(key512.type, kVHashInvalid);
    ASSERT_TRUE(VHmacKey512::Init(&key512, kVHashSha512, key64.data(), 64));
    // 112 is one more than the 111 bytes that fit beside the padding in a 128-byte block.
    VHmacKey512::MacShort(&key512, msg.data(), 112, out);
    EXPECT_TRUE(AllZero(out, 64));

    // Final with the wrong expected type gives zeros and leaves the context invalid.
    VHmac ctx;
    ASSERT_TRUE(VHmac::Init(&ctx, kVHashSha256, key64.data(), 64));
    VHmac::Update(&ctx, msg.data(), 10);
    std::memset(out, 0xAA, sizeof out);
    // The context holds SHA-256, yet 20 bytes are cleared: the size follows the hash the caller
    // asked for, which is what the caller's buffer was made for.
    VHmac::FinalSha1(&ctx, out);
    EXPECT_TRUE(AllZero(out, 20));
    EXPECT_EQ(out[20], 0xAA);
    EXPECT_EQ(ctx.type, kVHashInvalid);
    // A bad Update poisons the context.
    ASSERT_TRUE(VHmac::Init(&ctx, kVHashSha256, key64.data(), 64));
    VHmac::Update(&ctx, msg.data(), -1);
    // This Update is well formed on purpose: it must not revive the context, or Final would return
    // a MAC over a message with a part missing.
    VHmac::Update(&ctx, msg.data(), 5);
    std::memset(out, 0xAA, sizeof out);
    VHmac::FinalSha256(&ctx, out);
    EXPECT_TRUE(AllZero(out, 32));
    VHmac512 c512;
    ASSERT_TRUE(VHmac512::Init(&c512, kVHashSha384, key64.data(), 64));
    // Null data with a non-zero length has the same effect as a negative length, shown here on the
    // 512 context.
    VHmac512::Update(&c512, nullptr, 5);
    std::memset(out, 0xAA, sizeof out);
    VHmac512::FinalSha384(&c512, out);
    EXPECT_TRUE(AllZero(out, 48));
    // Start from a wiped key refuses and poisons.
    VHmacKey::Wipe(&key);
    // Start sets up a context from a prepared key instead of raw key bytes, so it has to check the
    // key's type itself.
    EXPECT_FALSE(VHmac::Start(&ctx, &key));
    EXPECT_EQ(ctx.type, kVHashInvalid);
    EXPECT_FALSE(VHmac::Start(&ctx, nullptr));
    // A successful Final wipes the context.
    ASSERT_TRUE(VHmac::Init(&ctx, kVHashSha1, key64.data(), 20));
    VHmac::Update(&ctx, msg.data(), 30);
    VHmac::FinalSha1(&ctx, out);
    // Compares the bytes that lie before `type` in the struct. The check depends on the member
    // order: state placed after `type` would not be covered.
    EXPECT_TRUE(AllZero(reinterpret_cast<const uint8_t*>(&ctx), offsetof(VHmac, type)));
    // A length other than the digest size never writes past it: a shorter one truncates, a
    // longer one is zero-filled behind the MAC.
    const Bytes want = OpenSslHmac(EVP_sha256(), key64, msg.data(), 30);
    // With 16, the first 16 MAC bytes are compared and the zero tail is empty. With 40, 32 MAC
    // bytes are followed by 8 zeros. In both cases `buf[len]` must still be 0xAA, which the
    // 48-byte buffer leaves room for.
    for (int len : {16, 40}) {
        uint8_t buf[48];
        std::memset(buf, 0xAA, sizeof buf);
        ASSERT_TRUE(VHmac::Init(&ctx, kVHashSha256, key64.data(), 64));
        VHmac::Update(&ctx, msg.data(), 30);
        VHmac::Final(&ctx, kVHashSha256, buf, len);
        EXPECT_EQ(Bytes(buf, buf + std::min(len, 32)), Bytes(want.begin(), want.begin() + std::min(len, 32)));
        EXPECT_TRUE(AllZero(buf + std::min(len, 32), size_t(len - std::min(len, 32))));
        EXPECT_EQ(buf[len], 0xAA);
    }
    // A null context zero-fills the output.
    std::memset(out, 0xAA, sizeof out);
    // With no context to consult, the length argument alone decides how much is cleared.
    VHmac::Final(nullptr, kVHashSha1, out, 20);
    EXPECT_TRUE(AllZero(out, 20));
}

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-224 to SHA-512) cases.
TEST(Hmac, RfcVectors) {
    CTEST_REQUIRE_VECTORS(dir);
    struct {
        const char* file;
        VHashType type;
        int size;
    } files[] = {
        {"HMAC/rfc-2202-md5.txt", kVHashMd5, 16},       {"HMAC/rfc-2202-sha1.txt", kVHashSha1, 20},
        {"HMAC/rfc-4231-sha224.txt", kVHashSha224, 28}, {"HMAC/rfc-4231-sha256.txt", kVHashSha256, 32},
        {"HMAC/rfc-4231-sha384.txt", kVHashSha384, 48}, {"HMAC/rfc-4231-sha512.txt", kVHashSha512, 64}};
    ctest::ForEachPath([&] {
        for (auto& f : files) {
            // Counted per file and per run of the lambda, so the minimum below catches a file that
            // yields no usable records, which would otherwise pass unnoticed.
            int n = 0;
            for (const auto& r : ctest::ReadRecords(dir + "/" + f.file)) {
                // Records without both a key and an expected MAC are not test cases and are passed
                // over.
                if (!r.count("Key") || !r.count("MD")) continue;
                const Bytes msg = ctest::FromHex(r.at("Msg"));
                EXPECT_EQ(ctest::ToHex(OurHmac(f.type, f.size, ctest::FromHex(r.at("Key")), msg.data(),
                                               msg.size(), nullptr)),
                          r.at("MD"))
                    << f.file;
                ++n;
            }
            EXPECT_GE(n, 5) << f.file;
        }
    });
}

// Wycheproof MAC tests: valid tags must match, modified ones must not (truncated tags compare
// their leading bytes, in constant time as a caller would).
TEST(Hmac, WycheproofVectors) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    struct {
        const char* file;
        VHashType type;
        int size;
    } files[] = {{"hmac_sha1_test.json", kVHashSha1, 20},
                 {"hmac_sha224_test.json", kVHashSha224, 28},
                 {"hmac_sha256_test.json", kVHashSha256, 32},
                 {"hmac_sha384_test.json", kVHashSha384, 48},
                 {"hmac_sha512_test.json", kVHashSha512, 64}};
    for (auto& f : files) {
        ctest::Json doc;
        ASSERT_TRUE(ctest::LoadJson(dir + "/" + f.file, doc)) << f.file;
        int valid = 0, invalid = 0;
        for (const auto& group : doc["testGroups"].items) {
            for (const auto& t : group["tests"].items) {
                const Bytes key = ctest::FromHex(t["key"].text), msg = ctest::FromHex(t["msg"].text),
                            tag = ctest::FromHex(t["tag"].text);
                const Bytes mac = OurHmac(f.type, f.size, key, msg.data(), msg.size(), nullptr);
                // The size test must come first: it short-circuits the comparison, which would
                // otherwise read beyond `mac` for an overlong tag. A 16-byte tag against a 32-byte
                // MAC compares 16 bytes.
                const bool match = tag.size() <= mac.size() &&
                                   VConstTimeEqual(mac.data(), tag.data(), int32_t(tag.size())) == 1;
                const bool expectValid = t["result"].text == "valid";
                EXPECT_EQ(match, expectValid) << f.file << " tcId " << t["tcId"].number;
                (expectValid ? valid : invalid)++;
            }
        }
        // Both kinds must occur, since with valid tags alone a comparison that accepted everything
        // would pass.
        EXPECT_GT(valid, 0) << f.file;
        EXPECT_GT(invalid, 0) << f.file;
    }
}

Bytes OpenSslPbkdf2(const EVP_MD* md, const Bytes& pw, const Bytes& salt, int iter, int len) {
    Bytes out(len);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), int(pw.size()), salt.data(),
                                int(salt.size()), iter, md, len, out.data()),
              1);
    return out;
}

TEST(Pbkdf2, AgreesWithOpenSsl) {
    struct {
        VHashType type;
        int size;
        const EVP_MD* (*md)();
    } hashes[] = {{kVHashMd5, 16, EVP_md5},
                  {kVHashSha1, 20, EVP_sha1},
                  {kVHashSha224, 28, EVP_sha224},
                  {kVHashSha256, 32, EVP_sha256}};
    // Unlike in the HMAC test, the generator lives outside the lambda, so successive runs continue
    // the sequence and get different inputs.
    std::mt19937 rng(17);
    for (auto& h : hashes) {
        ctest::ForEachPath([&] {
            for (int i = 0; i < 25; ++i) {
                const Bytes pw = vtest::RandomBytes(rng() % 100, rng());
                // PBKDF2 appends a 4-byte block number to the salt. Salts of 48 to 52 bytes give
                // messages of 52 to 56, crossing the padding edge: 51 + 4 = 55 still fits in one
                // hash block, 52 + 4 = 56 needs another.
                const Bytes salt = vtest::RandomBytes(i < 5 ? 48 + i : rng() % 90, rng());
                // Lengths of 1 to 100 cover truncated and multi-block output: 100 bytes take five
                // full SHA-1 blocks, but with SHA-256 three full ones and 4 bytes of a fourth.
                const int iter = 1 + int(rng() % 50), len = 1 + int(rng() % 100);
                Bytes out(len);
                ASSERT_TRUE(VPbkdf2::Derive(h.type, h.size, pw.data(), int32_t(pw.size()), salt.data(),
                                            int32_t(salt.size()), iter, out.data(), len));
                ASSERT_EQ(out, OpenSslPbkdf2(h.md(), pw, salt, iter, len))
                    << int(h.type) << " salt " << salt.size();
            }
        });
    }
}

TEST(Pbkdf2, Rfc6070AndRules) {
    CTEST_REQUIRE_VECTORS(dir);
    int n = 0;
    for (const auto& r : ctest::ReadRecords(dir + "/KDF/rfc-6070-PBKDF2-SHA1.txt")) {
        if (!r.count("DERIVED_KEY")) continue;
        const int iter = std::stoi(r.at("ITERATIONS"));
        if (iter > 100000) continue;  // the 2^24-iteration case runs in the Wycheproof test
        // Copies, because the escape is replaced in place. The two characters become one NUL byte,
        // so "pass\0word" counts 9 bytes, and the calls below pass size() rather than rely on a
        // terminator.
        std::string pw = r.at("PASSWORD"), salt = r.at("SALT");
        // The file spells the NUL of RFC 6070 case 6 as "\0".
        for (std::string* s : {&pw, &salt})
            for (size_t p; (p = s->find("\\0")) != std::string::npos;) s->replace(p, 2, std::string(1, '\0'));
        const int len = std::stoi(r.at("LENGTH"));
        Bytes out(len);
        ASSERT_TRUE(VPbkdf2::DeriveSha1(pw.data(), int32_t(pw.size()), salt.data(), int32_t(salt.size()),
                                        iter, out.data(), len));
        EXPECT_EQ(ctest::ToHex(out), r.at("DERIVED_KEY")) << r.at("COUNT");
        ++n;
    }
    EXPECT_GE(n, 4);

    uint8_t out[40];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(VPbkdf2::DeriveSha1("p", 1, "s", 1, 0, out, 20));
    EXPECT_TRUE(AllZero(out, 20));
    // Refill needed, as the refusal above zeroed the buffer. An output length outside 1 to 2^24,
    // or a null output, is refused without any write, because there is no usable range to clear.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(VPbkdf2::DeriveSha1("p", 1, "s", 1, 1, out, 0));
    EXPECT_FALSE(VPbkdf2::DeriveSha1("p", 1, "s", 1, 1, out, (1 << 24) + 1));
    EXPECT_FALSE(VPbkdf2::DeriveSha1("p", 1, "s", 1, 1, nullptr, 20));
    EXPECT_EQ(out[0], 0xAA);
    for (int c = 0; c < 6; ++c) {
        std::memset(out, 0xAA, sizeof out);
        // Starts as true so that a case number without a matching branch fails instead of passing
        // silently.
        bool r = true;
        if (c == 0) r = VPbkdf2::DeriveSha1("p", -1, "s", 1, 1, out, 20);
        if (c == 1) r = VPbkdf2::DeriveSha1(nullptr, 1, "s", 1, 1, out, 20);
        if (c == 2) r = VPbkdf2::DeriveSha1("p", 1, nullptr, 1, 1, out, 20);
        if (c == 3) r = VPbkdf2::DeriveSha1("p", 1, "s", -1, 1, out, 20);
        if (c == 4)
            r = VPbkdf2::Derive(kVHashSha256, 20, "p", 1, "s", 1, 1, out, 20);  // length of another hash
        if (c == 5)
            r = VPbkdf2::Derive(kVHashSha512, 64, "p", 1, "s", 1, 1, out, 20);  // not a 64-byte-block hash
        EXPECT_FALSE(r) << c;
        EXPECT_TRUE(AllZero(out, 20)) << c;
        EXPECT_EQ(out[20], 0xAA) << c;
    }
    // An empty password and an empty salt are legal.
    ASSERT_TRUE(VPbkdf2::DeriveSha1(nullptr, 0, nullptr, 0, 3, out, 33));
    EXPECT_EQ(Bytes(out, out + 33), OpenSslPbkdf2(EVP_sha1(), Bytes(), Bytes(), 3, 33));
}

TEST(Pbkdf2, OutputOverlappingTheSalt) {
    const Bytes salt = vtest::RandomBytes(60, 31), pw = vtest::RandomBytes(12, 32);
    for (int start : {0, 5, 30, 59}) {
        // PBKDF2 reads the salt again for each output block. 70 bytes need four SHA-1 blocks, so
        // writing the first one over the salt would spoil the later ones unless the salt's effect
        // is kept beforehand.
        for (int len : {16, 20, 70}) {
            // Rebuilt for each case because the previous output overwrote part of the salt. The
            // salt occupies bytes 50 to 109, and the furthest output, start 59 with length 70,
            // ends at byte 178, inside the 200.
            Bytes buf(200, 0);
            std::copy(salt.begin(), salt.end(), buf.begin() + 50);
            uint8_t* out = buf.data() + 50 + start;
            ASSERT_TRUE(VPbkdf2::DeriveSha1(pw.data(), 12, buf.data() + 50, 60, 7, out, len));
            EXPECT_EQ(Bytes(out, out + len), OpenSslPbkdf2(EVP_sha1(), pw, salt, 7, len))
                << start << " " << len;
        }
    }
}

TEST(Pbkdf2, WycheproofVectors) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    struct {
        const char* file;
        VHashType type;
        int size;
    } files[] = {{"pbkdf2_hmacsha1_test.json", kVHashSha1, 20},
                 {"pbkdf2_hmacsha224_test.json", kVHashSha224, 28},
                 {"pbkdf2_hmacsha256_test.json", kVHashSha256, 32},
                 {"pbkdf2_hmacsha384_test.json", kVHashSha384, 48},
                 {"pbkdf2_hmacsha512_test.json", kVHashSha512, 64}};
    for (auto& f : files) {
        ctest::Json doc;
        ASSERT_TRUE(ctest::LoadJson(dir + "/" + f.file, doc)) << f.file;
        int n = 0;
        for (const auto& group : doc["testGroups"].items) {
            for (const auto& t : group["tests"].items) {
                const Bytes pw = ctest::FromHex(t["password"].text), salt = ctest::FromHex(t["salt"].text),
                            dk = ctest::FromHex(t["dk"].text);
                const int iter = int(t["iterationCount"].number), len = int(t["dkLen"].number);
                // Prefilled with a non-zero value so that the all-zero check for refused hashes
                // proves Derive cleared the buffer.
                Bytes out(len, 0xAA);
                const bool ok = VPbkdf2::Derive(f.type, f.size, pw.data(), int32_t(pw.size()), salt.data(),
                                                int32_t(salt.size()), iter, out.data(), len);
                if (f.type == kVHashSha384 || f.type == kVHashSha512) {
                    // PBKDF2 runs on the 64-byte-block hashes only: refused, output zeroed.
                    EXPECT_FALSE(ok);
                    EXPECT_TRUE(AllZero(out.data(), out.size()));
                } else {
                    EXPECT_EQ(ok, t["result"].text == "valid") << f.file << " tcId " << t["tcId"].number;
                    EXPECT_EQ(out, dk) << f.file << " tcId " << t["tcId"].number;
                }
                ++n;
            }
        }
        EXPECT_GT(n, 10) << f.file;
    }
}

TEST(CheckedRandom, Rules) {
    uint8_t buf[64];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_FALSE(VRandomBytesChecked(buf, 0));
    EXPECT_FALSE(VRandomBytesChecked(buf, -1));
    // The upper limit has to be tested before anything is written, since the buffer here holds
    // just 64 bytes.
    EXPECT_FALSE(VRandomBytesChecked(buf, (1 << 30) + 1));
    EXPECT_FALSE(VRandomBytesChecked(nullptr, 16));
    EXPECT_EQ(buf[0], 0xAA);
    ASSERT_TRUE(VRandomBytesChecked(buf, 64));
    // A false alarm would need 64 equal random bytes, which is too unlikely to matter.
    EXPECT_FALSE(VIsRepeatedByte(buf, 64));
    uint8_t same[40];
    std::memset(same, 7, sizeof same);
    // A run counts as repeated from 32 bytes on; below that the answer is false even when all
    // bytes agree.
    EXPECT_FALSE(VIsRepeatedByte(same, 31));
    EXPECT_TRUE(VIsRepeatedByte(same, 32));
    EXPECT_TRUE(VIsRepeatedByte(same, 40));
    // Changing the very last byte shows that the whole length is examined, not just the first 32
    // bytes.
    same[39] = 8;
    EXPECT_FALSE(VIsRepeatedByte(same, 40));
    EXPECT_FALSE(VIsRepeatedByte(nullptr, 40));
    uint8_t one;
    // A single byte trivially equals itself, so a request this short must not be rejected as
    // repeated output.
    EXPECT_TRUE(VRandomBytesChecked(&one, 1));
}

}  // namespace
