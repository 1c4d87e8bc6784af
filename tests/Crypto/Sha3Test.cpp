/*
 * Checks the Keccak code against three independent sources: OpenSSL digests, a literal digest and
 * known-answer record files. Reference computes the expected bytes with OpenSSL, while Streamed
 * drives a VKeccak context through Init, Absorb, Squeeze and Final in random pieces, and the tests
 * compare both with the one-shot calls. The remaining tests pin the edges of the context's life:
 * output after Final or Wipe, unknown types, null pointers and odd lengths. Output buffers are
 * often filled with 0xAA first, so that a zero byte proves it was written and a surviving 0xAA
 * proves it was not.
 */
#include "Crypto/VSha3.h"

#include "CryptoTestUtil.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

using ctest::Bytes;

using vtest::AllZero;

// The SHAKE functions have no fixed output size, so they need the XOF call that takes outLen. For
// the fixed digests OpenSSL writes the whole digest whatever outLen says, so outLen must be at
// least the digest size.
Bytes Reference(const EVP_MD* md, const uint8_t* d, size_t n, size_t outLen) {
    Bytes out(outLen);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, d, n);
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) EVP_DigestFinalXOF(ctx, out.data(), outLen);
    else EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return out;
}

struct Kind {
    int32_t type;
    const EVP_MD* (*md)();
    // Block size in bytes: 200 minus twice the digest size for the SHA-3 kinds, so SHA3-224 has
    // 200 - 2 * 28 = 144.
    int rate;
    size_t outLen;  // for SHAKE: bytes requested in the test
};

// The SHAKE output lengths reach into a third block: 500 is 2 * 168 + 164, and 300 is 2 * 136 +
// 28.
const Kind kKinds[] = {
    {VKeccak::kSha3_224, EVP_sha3_224, 144, 28},  {VKeccak::kSha3_256, EVP_sha3_256, 136, 32},
    {VKeccak::kSha3_384, EVP_sha3_384, 104, 48},  {VKeccak::kSha3_512, EVP_sha3_512, 72, 64},
    {VKeccak::kShake128, EVP_shake128, 168, 500}, {VKeccak::kShake256, EVP_shake256, 136, 300},
};

// Hashes the same input as the one-shot, cut at random places, to show that the cuts do not change
// the result. The caller's generator carries on between calls, so successive calls get different
// cuts.
Bytes Streamed(int32_t type, const uint8_t* d, size_t n, size_t outLen, std::mt19937& rng) {
    VKeccak k;
    VKeccak::Init(&k, type);
    for (size_t off = 0; off < n;) {
        // Three pieces in four are under 40 bytes, and the rest may reach 399 and span several
        // blocks. A piece may also be empty, which must leave the state unchanged.
        size_t piece = std::min<size_t>(n - off, rng() % 4 == 0 ? rng() % 400 : rng() % 40);
        VKeccak::Absorb(&k, d + off, int32_t(piece));
        off += piece;
    }
    Bytes out(outLen);
    size_t done = 0;
    // Stops at least one byte short so that Final still has output to produce. With outLen 28,
    // Squeeze yields 27 bytes in total and Final the last one.
    while (done + 1 < outLen) {
        size_t piece = std::min<size_t>(outLen - 1 - done, 1 + rng() % 200);
        VKeccak::Squeeze(&k, out.data() + done, int32_t(piece));
        done += piece;
    }
    VKeccak::Final(&k, out.data() + done, int32_t(outLen - done));
    EXPECT_EQ(k.phase, VKeccak::kFinished);
    return out;
}

TEST(Sha3, AgreesWithOpenSsl) {
    const Bytes data = vtest::RandomBytes(1100, 41);
    std::mt19937 rng(3);
    for (const Kind& k : kKinds) {
        // Running through all lengths up to 1100 puts the end of the message at each position
        // within a block for all the rates, including exactly full blocks, where the padding needs
        // a block of its own.
        for (size_t n = 0; n <= 1100; ++n) {
            const Bytes want = Reference(k.md(), data.data(), n, k.outLen);
            Bytes one(k.outLen);
            // The one-shot takes the rate and domain byte directly. The choice relies on the SHAKE
            // type values being 4 or more and the SHA-3 ones being lower.
            VKeccak::HashOneShot(k.rate, k.type >= 4 ? 0x1F : 0x06, data.data(), n, one.data(), k.outLen);
            ASSERT_EQ(one, want) << k.type << " length " << n;
            ASSERT_EQ(Streamed(k.type, data.data(), n, k.outLen, rng), want) << k.type << " length " << n;
        }
        // Three bytes past 1 MiB, so the long input does not end on an 8-byte word.
        const Bytes big = vtest::RandomBytes((1 << 20) + 3, 42);
        const Bytes want = Reference(k.md(), big.data(), big.size(), k.outLen);
        EXPECT_EQ(Streamed(k.type, big.data(), big.size(), k.outLen, rng), want);
        Bytes one(k.outLen);
        VKeccak::HashOneShot(k.rate, k.type >= 4 ? 0x1F : 0x06, big.data(), big.size(), one.data(), k.outLen);
        EXPECT_EQ(one, want);
    }
    // The fixed one-shots.
    for (size_t n : {0, 71, 72, 73, 135, 136, 137, 600}) {
        // The lengths straddle the block sizes: 71 to 73 for the 72 bytes of SHA3-512, and 135 to
        // 137 for the 136 bytes of SHA3-256 and SHAKE256.
        uint8_t out[64];
        VSha3::Hash256(data.data(), int32_t(n), out);
        EXPECT_EQ(Bytes(out, out + 32), Reference(EVP_sha3_256(), data.data(), n, 32)) << n;
        VSha3::Hash512(data.data(), int32_t(n), out);
        EXPECT_EQ(Bytes(out, out + 64), Reference(EVP_sha3_512(), data.data(), n, 64)) << n;
        Bytes shake(777);
        VShake256::Hash(data.data(), int32_t(n), shake.data(), 777);
        EXPECT_EQ(shake, Reference(EVP_shake256(), data.data(), n, 777)) << n;
    }
}

TEST(Sha3, ShakeSqueezedInPieces) {
    const Bytes msg = vtest::RandomBytes(34, 43);
    const Bytes want = Reference(EVP_shake128(), msg.data(), msg.size(), 1 + 167 + 168 + 169 + 168 * 3);
    VKeccak k;
    VKeccak::Init(&k, VKeccak::kShake128);
    VKeccak::Absorb(&k, msg.data(), 34);
    Bytes got;
    // The first two pieces end exactly on the 168-byte block boundary, the third is a whole block,
    // and 169 runs one byte into the next. The last three therefore each cross a boundary. The
    // total is 1009 bytes.
    for (int piece : {1, 167, 168, 169, 168, 168, 168}) {
        Bytes part(piece);
        VKeccak::Squeeze(&k, part.data(), piece);
        got.insert(got.end(), part.begin(), part.end());
        // Absorbing after squeezing has begun is ignored.
        VKeccak::Absorb(&k, msg.data(), 34);
    }
    EXPECT_EQ(got, want);
    // Final continues the stream where the last Squeeze stopped.
    uint8_t out[16];
    VKeccak::Final(&k, out, 16);
    // A longer SHAKE output begins with the shorter one, so the last 16 of 1025 bytes are what
    // should follow the 1009 already squeezed.
    const Bytes next = Reference(EVP_shake128(), msg.data(), msg.size(), want.size() + 16);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(next.end() - 16, next.end()));
    std::memset(out, 0xAA, sizeof out);
    VKeccak::Squeeze(&k, out, 16);  // after Final
    EXPECT_TRUE(AllZero(out, 16));
}

TEST(Sha3, FinalLengthsAndStates) {
    const Bytes msg = vtest::RandomBytes(50, 44);
    const Bytes want = Reference(EVP_sha3_256(), msg.data(), msg.size(), 32);
    VKeccak k;
    VKeccak::Init(&k, VKeccak::kSha3_256);
    VKeccak::Absorb(&k, msg.data(), 50);
    uint8_t out[40];
    std::memset(out, 0xAA, sizeof out);
    // Asking for more than the digest gives the 32 digest bytes and then 8 zeros. The state words
    // must be cleared as well, so no trace of the message stays in the context.
    VKeccak::Final(&k, out, 40);
    EXPECT_EQ(Bytes(out, out + 32), want);
    EXPECT_TRUE(AllZero(out + 32, 8));
    EXPECT_TRUE(AllZero(reinterpret_cast<const uint8_t*>(k.state), sizeof k.state));
    // Final again: the context is finished, the output zero-filled.
    std::memset(out, 0xAA, sizeof out);
    VKeccak::Final(&k, out, 40);
    EXPECT_TRUE(AllZero(out, 40));

    // Init makes a finished context usable again. A request shorter than the digest returns its
    // leading bytes.
    VKeccak::Init(&k, VKeccak::kSha3_256);
    VKeccak::Absorb(&k, msg.data(), 50);
    VKeccak::Final(&k, out, 16);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(want.begin(), want.begin() + 16));

    // An unknown type: Absorb does nothing, Final zero-fills.
    VKeccak::Init(&k, 8);
    EXPECT_EQ(k.phase, VKeccak::kInvalidType);
    VKeccak::Absorb(&k, msg.data(), 50);
    std::memset(out, 0xAA, sizeof out);
    VKeccak::Final(&k, out, 32);
    EXPECT_TRUE(AllZero(out, 32));

    // Wipe then Squeeze: zeros.
    VKeccak::Init(&k, VKeccak::kShake256);
    VKeccak::Wipe(&k);
    std::memset(out, 0xAA, sizeof out);
    VKeccak::Squeeze(&k, out, 20);
    EXPECT_TRUE(AllZero(out, 20));
    // Without a context the output is still zero-filled, so a caller never reads stale bytes as a
    // result.
    VKeccak::Squeeze(nullptr, out, 4);
    EXPECT_TRUE(AllZero(out, 4));
}

TEST(Sha3, KeccakDomainAndArguments) {
    // Keccak-256 of the empty message (the original submission's padding, domain byte 0x01).
    uint8_t k256[32], s256[32];
    VKeccak k;
    // Final straight after Init hashes the empty message.
    VKeccak::Init(&k, VKeccak::kKeccak256);
    VKeccak::Final(&k, k256, 32);
    EXPECT_EQ(ctest::ToHex(k256, 32), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    // A null pointer with length 0 is a valid empty message, unlike the null pointer with length 4
    // further down, which yields zeros.
    VSha3::Hash256(nullptr, 0, s256);
    EXPECT_EQ(Bytes(s256, s256 + 32), Reference(EVP_sha3_256(), nullptr, 0, 32));
    EXPECT_NE(Bytes(k256, k256 + 32), Bytes(s256, s256 + 32));
    uint8_t k512a[64], k512b[64];
    VKeccak::Init(&k, VKeccak::kKeccak512);
    VKeccak::Absorb(&k, "abc", 3);
    VKeccak::Final(&k, k512a, 64);
    // Rate 72 is 200 - 2 * 64, so the explicit one-shot must match the context set up by type.
    VKeccak::HashOneShot(72, 0x01, "abc", 3, k512b, 64);
    EXPECT_EQ(Bytes(k512a, k512a + 64), Bytes(k512b, k512b + 64));

    uint8_t out[70];
    std::memset(out, 0xAA, sizeof out);
    // A negative length zero-fills exactly the digest size; the byte after it must keep its 0xAA.
    VSha3::Hash256("x", -1, out);
    EXPECT_TRUE(AllZero(out, 32));
    EXPECT_EQ(out[32], 0xAA);
    std::memset(out, 0xAA, sizeof out);
    VSha3::Hash512(nullptr, 4, out);
    EXPECT_TRUE(AllZero(out, 64));
    EXPECT_EQ(out[64], 0xAA);
    std::memset(out, 0xAA, sizeof out);
    VShake256::Hash(nullptr, 4, out, 10);
    EXPECT_TRUE(AllZero(out, 10));
    EXPECT_EQ(out[10], 0xAA);
    // Neither call has anywhere to write, so returning normally is the whole check.
    VShake256::Hash("x", 1, out, 0);
    VShake256::Hash("x", 1, nullptr, 4);
    std::memset(out, 0xAA, sizeof out);
    VKeccak::HashOneShot(100, 0x06, "x", 1, out, 10);  // rate not a multiple of 8
    EXPECT_EQ(out[0], 0xAA);
    VKeccak::HashOneShot(136, 0x06, nullptr, 1, out, 10);
    EXPECT_TRUE(AllZero(out, 10));
}

TEST(Sha3, KnownAnswerVectors) {
    CTEST_REQUIRE_VECTORS(dir);
    struct {
        const char* file;
        int32_t type;
    } files[] = {
        {"hashes/SHA3/SHA3_224ShortMsg.rsp", VKeccak::kSha3_224},
        {"hashes/SHA3/SHA3_224LongMsg.rsp", VKeccak::kSha3_224},
        {"hashes/SHA3/SHA3_256ShortMsg.rsp", VKeccak::kSha3_256},
        {"hashes/SHA3/SHA3_256LongMsg.rsp", VKeccak::kSha3_256},
        {"hashes/SHA3/SHA3_384ShortMsg.rsp", VKeccak::kSha3_384},
        {"hashes/SHA3/SHA3_384LongMsg.rsp", VKeccak::kSha3_384},
        {"hashes/SHA3/SHA3_512ShortMsg.rsp", VKeccak::kSha3_512},
        {"hashes/SHA3/SHA3_512LongMsg.rsp", VKeccak::kSha3_512},
        {"hashes/SHAKE/SHAKE128ShortMsg.rsp", VKeccak::kShake128},
        {"hashes/SHAKE/SHAKE128LongMsg.rsp", VKeccak::kShake128},
        {"hashes/SHAKE/SHAKE128VariableOut.rsp", VKeccak::kShake128},
        {"hashes/SHAKE/SHAKE256ShortMsg.rsp", VKeccak::kShake256},
        {"hashes/SHAKE/SHAKE256LongMsg.rsp", VKeccak::kShake256},
        {"hashes/SHAKE/SHAKE256VariableOut.rsp", VKeccak::kShake256},
    };
    for (auto& f : files) {
        int n = 0;
        for (const auto& r : ctest::ReadRecords(dir + "/" + f.file)) {
            // The digest files name the answer MD and the SHAKE files name it Output. Records with
            // neither are skipped, as are those without a message.
            const std::string expected = r.count("MD") ? r.at("MD") : r.count("Output") ? r.at("Output") : "";
            if (expected.empty() || !r.count("Msg")) continue;
            // Output lengths are given in bits, and the interface deals in whole bytes.
            if (r.count("Outputlen") && std::stoi(r.at("Outputlen")) % 8) continue;
            Bytes msg = ctest::FromHex(r.at("Msg"));
            // Len is also in bits and decides the message size. An empty message may be written as
            // Len 0 with Msg 00, which decodes to one byte and is cut back to none here.
            if (r.count("Len")) msg.resize(std::stoul(r.at("Len")) / 8);
            Bytes out(expected.size() / 2);
            VKeccak k;
            VKeccak::Init(&k, f.type);
            VKeccak::Absorb(&k, msg.data(), int32_t(msg.size()));
            VKeccak::Final(&k, out.data(), int32_t(out.size()));
            ASSERT_EQ(ctest::ToHex(out), expected) << f.file << " record " << n;
            ++n;
        }
        // Counts the records really compared, so a file that parses to nothing fails instead of
        // passing unnoticed.
        EXPECT_GT(n, 5) << f.file;
    }
}

}  // namespace
