// The TLS 1.2 PRF against OpenSSL's TLS1-PRF, and GCM fragments against EVP in both directions.
#include "Net/Tls/VTls12Prf.h"
#include "Net/Tls/VTls12Record.h"

#include "Crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

using ctest::Bytes;
using ctest::ToHex;

// openssl kdf TLS1-PRF over secret and label || seed.
std::string Tls12OpenSslPrf(bool sha384, const Bytes& secret, const std::string& label, const Bytes& seed,
                            int length) {
    // The tool takes one seed option, while the TLS 1.2 PRF is P_hash(secret, label || seed), so
    // label and seed are joined here. An empty label therefore leaves plain P_hash over the seed.
    Bytes labelSeed(label.begin(), label.end());
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    const auto res =
        vtest::RunTool({"openssl", "kdf", "-keylen", std::to_string(length), "-kdfopt",
                        sha384 ? "digest:SHA2-384" : "digest:SHA2-256", "-kdfopt",
                        "hexsecret:" + ToHex(secret), "-kdfopt", "hexseed:" + ToHex(labelSeed), "TLS1-PRF"});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. After a tool failure the caller's comparison still runs on
    // whatever text came out.
    EXPECT_EQ(res.exitCode, 0) << res.err;
    std::string hex;
    // openssl prints the output as upper-case byte pairs with colons and a newline. Keeping the
    // hex digits and lowering them turns "0A:1B" into "0a1b", the form ToHex gives.
    for (char c : vtest::OutText(res))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(c));
    return hex;
}

// Takes both parts by const reference and returns a new buffer, so calls can be nested to join
// four parts in order.
Bytes Tls12Concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

}  // namespace

// Follows the derivation order of a handshake: premaster to master secret, then master to key
// block and to verify data. Each output is compared with OpenSSL, and the later steps feed OpenSSL
// the master secret computed here, which has already been compared.
TEST(Tls12Prf, MatchesOpenSsl) {
    VTEST_REQUIRE_TOOL("openssl");
    for (int sha384 : {0, 1}) {
        for (int keyLength : {16, 32}) {
            SCOPED_TRACE(std::to_string(sha384) + "/" + std::to_string(keyLength));
            // Gives 16, 32, 26 and 42 for the four rounds. The offsets up to 3 used below keep the
            // ranges apart, 16 to 19, 26 to 29 and so on, so no two random inputs share a seed.
            const uint64_t seed = uint64_t(sha384 * 10 + keyLength);
            const Bytes premaster = vtest::RandomBytes(sha384 ? 48 : 32, seed);
            const Bytes cr = vtest::RandomBytes(32, seed + 1);
            const Bytes sr = vtest::RandomBytes(32, seed + 2);
            uint8_t master[48];
            VTls12Prf::MasterSecret(sha384, premaster.data(), int32_t(premaster.size()), cr.data(), sr.data(),
                                    master);
            const Bytes masterBytes(master, master + 48);
            // The master secret's seed is client || server random, the key block's the reverse.
            EXPECT_EQ(ToHex(masterBytes),
                      Tls12OpenSslPrf(sha384, premaster, "master secret", Tls12Concat(cr, sr), 48));

            // Sized for the 32-byte key. With keyLength 16 the upper halves of ck and sk stay
            // unwritten by the test, so the code below reads just the first keyLength bytes.
            uint8_t ck[32], sk[32], cs[4], ss[4];
            VTls12Prf::KeyBlock(sha384, keyLength, master, cr.data(), sr.data(), ck, sk, cs, ss);
            // Rejoins the four outputs in the order in which RFC 5246 cuts them from the key
            // block: client key, server key, client salt, server salt. GCM suites have no MAC
            // keys, so the block is 2 * 16 + 8 = 40 bytes or 2 * 32 + 8 = 72. A swapped pair would
            // show as a mismatch.
            const Bytes block = Tls12Concat(Tls12Concat(Bytes(ck, ck + keyLength), Bytes(sk, sk + keyLength)),
                                            Tls12Concat(Bytes(cs, cs + 4), Bytes(ss, ss + 4)));
            EXPECT_EQ(block.size(), size_t(2 * keyLength + 8));
            EXPECT_EQ(ToHex(block), Tls12OpenSslPrf(sha384, masterBytes, "key expansion", Tls12Concat(sr, cr),
                                                    2 * keyLength + 8));

            // The handshake hash is as long as the suite's digest, 48 bytes for SHA-384 and 32 for
            // SHA-256, while the verify data is 12 bytes for both.
            const Bytes hash = vtest::RandomBytes(sha384 ? 48 : 32, seed + 3);
            uint8_t verify[12];
            VTls12Prf::VerifyData(sha384, master, "client finished", hash.data(), int32_t(hash.size()),
                                  verify);
            EXPECT_EQ(ToHex(verify, 12), Tls12OpenSslPrf(sha384, masterBytes, "client finished", hash, 12));
        }
    }
    // A long output over many blocks.
    const Bytes secret = vtest::RandomBytes(20, 99);
    // 300 bytes of output take seven 48-byte HMAC blocks: six full ones make 288 and the seventh
    // gives its first 12 bytes. This covers both the chaining between blocks and the cut of the
    // last one.
    const Bytes seed = vtest::RandomBytes(100, 98);
    Bytes out(300);
    VTls12Prf::PSha384(secret.data(), 20, seed.data(), 100, out.data(), 300);
    EXPECT_EQ(ToHex(out), Tls12OpenSslPrf(true, secret, "", seed, 300));
}

// Output buffers are filled with 0xAB before the refused calls. These calls report nothing through
// a return value that the test reads, so an unchanged first byte is the sign of refusal.
TEST(Tls12Prf, RefusalsWriteNothing) {
    const Bytes r = vtest::RandomBytes(48, 5);
    uint8_t ck[32], sk[32], cs[4], ss[4];
    std::memset(ck, 0xAB, sizeof ck);
    // 24 is neither of the two key lengths used for GCM here, 16 and 32. The same random bytes
    // serve as master secret and both randoms, since their values play no part in a refusal.
    VTls12Prf::KeyBlock(0, 24, r.data(), r.data(), r.data(), ck, sk, cs, ss);
    EXPECT_EQ(ck[0], 0xAB);
    uint8_t out[12];
    std::memset(out, 0xAB, sizeof out);
    // "client finished" is 15 bytes, so with a 500-byte hash the seed would be 515 bytes, over the
    // limit of 512.
    const Bytes bigHash(500, 1);
    VTls12Prf::VerifyData(0, r.data(), "client finished", bigHash.data(), 500, out);  // label + hash > 512
    VTls12Prf::VerifyData(0, r.data(), "client finished", bigHash.data(), 0, out);
    // One check covers both calls above, the oversized hash and the empty one, because out is not
    // refilled between them.
    EXPECT_EQ(out[0], 0xAB);

    // The four known suites are the ECDHE ones with AES-GCM, with ECDSA or RSA authentication.
    // 0xC013 is a CBC suite and 0x1301 belongs to TLS 1.3, so both must be reported as unknown.
    struct Case {
        uint16_t suite;
        bool known;
        int32_t key, sha384, ecdsa;
    } cases[] = {{0xC02B, true, 16, 0, 1}, {0xC02C, true, 32, 1, 1}, {0xC02F, true, 16, 0, 0},
                 {0xC030, true, 32, 1, 0}, {0xC013, false, 0, 0, 0}, {0x1301, false, 0, 0, 0}};
    for (const auto& c : cases) {
        // -1 is not a valid result for any of the three outputs, so it shows whether an unknown
        // suite left them untouched.
        int32_t k = -1, big = -1, ec = -1;
        EXPECT_EQ(VTls12Prf::SuiteParameters(c.suite, &k, &big, &ec), c.known) << c.suite;
        if (c.known) EXPECT_TRUE(k == c.key && big == c.sha384 && ec == c.ecdsa) << c.suite;
        else EXPECT_TRUE(k == -1 && big == -1 && ec == -1) << c.suite;
    }
}

namespace {

// EVP GCM over a fragment: nonce = salt || explicit, additional data as given.
bool Tls12EvpGcm(bool seal, int keyLength, const Bytes& key, const Bytes& nonce, const Bytes& aad,
                 const Bytes& in, Bytes& out, Bytes& tag) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = keyLength == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    // GCM ciphertext is as long as its plaintext, so the output takes the input's size in both
    // directions.
    out.assign(in.size(), 0);
    // Each update overwrites n. The call for the additional data leaves its length there, then the
    // data call replaces it, so the final call writes at the end of the data. GCM adds no bytes in
    // that last step.
    int n = 0;
    bool ok;
    if (seal) {
        tag.assign(16, 0);
        // The order is fixed by GCM: additional data goes in before the plaintext, with a null
        // output pointer, and the tag exists only after the final call. The && chain stops at the
        // first failing step. No IV length is set, so EVP reads its default of 12 bytes, 4 of salt
        // and 8 of explicit nonce.
        ok = EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nonce.data()) == 1 &&
             EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
             EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size())) == 1 &&
             EVP_EncryptFinal_ex(c, out.data() + n, &n) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
    } else {
        // The expected tag has to be set before the final call, which does the comparison.
        // Plaintext is already in out by then, so a caller must look at the result before using
        // it.
        ok = EVP_DecryptInit_ex(c, cipher, nullptr, key.data(), nonce.data()) == 1 &&
             EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
             EVP_DecryptUpdate(c, out.data(), &n, in.data(), int(in.size())) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
             EVP_DecryptFinal_ex(c, out.data() + n, &n) == 1;
    }
    EVP_CIPHER_CTX_free(c);
    return ok;
}

// Builds the 13 bytes of TLS 1.2 additional data. The length is that of the plaintext, without the
// explicit nonce and tag that the fragment also carries.
Bytes Tls12Aad(uint64_t seq, uint8_t type, size_t length) {
    Bytes aad;
    // Big-endian, highest byte first: 0x0102030405060708 gives 01 02 up to 08.
    for (int i = 7; i >= 0; --i) aad.push_back(uint8_t(seq >> (8 * i)));
    // The two 3s are version 0x0303. A length of 16384, 0x4000, becomes 40 00, and 1000 becomes 03
    // E8.
    aad.insert(aad.end(), {type, 3, 3, uint8_t(length >> 8), uint8_t(length)});
    return aad;
}

}  // namespace

TEST(Tls12Record, InteroperatesWithEvp) {
    for (int keyLength : {16, 32}) {
        const Bytes key = vtest::RandomBytes(size_t(keyLength), 61);
        const Bytes salt = vtest::RandomBytes(4, 62);
        // 0 and 16384 are the two ends of the plaintext range a TLS record allows. The Refusals
        // test covers 16385.
        for (const int32_t size : {0, 1, 1000, 16384}) {
            // The last value has eight different bytes, so a wrong byte order in the nonce or
            // additional data would be caught.
            for (const uint64_t seq : {0ull, 1ull, 0x0102030405060708ull}) {
                SCOPED_TRACE(std::to_string(keyLength) + "/" + std::to_string(size) + "/" +
                             std::to_string(seq));
                const Bytes plain = vtest::RandomBytes(size_t(size), seq + uint64_t(size));
                // A fragment is 8 bytes of explicit nonce, the ciphertext, then a 16-byte tag,
                // hence 24 bytes over the plaintext.
                Bytes frag(size_t(size) + 24);
                ASSERT_EQ(VTls12Record::Seal(key.data(), keyLength, salt.data(), seq, 23, 0x0303,
                                             plain.data(), size, frag.data()),
                          size + 24);
                // The explicit nonce is the sequence number.
                Bytes explicitNonce(frag.begin(), frag.begin() + 8);
                Bytes nonce = Tls12Concat(salt, explicitNonce);
                // Type and length are irrelevant here, since only the first eight bytes, the
                // encoded sequence number, are compared.
                const Bytes seqBytes = Tls12Aad(seq, 0, 0);
                EXPECT_EQ(explicitNonce, Bytes(seqBytes.begin(), seqBytes.begin() + 8));
                Bytes out, tag(frag.end() - 16, frag.end());
                ASSERT_TRUE(Tls12EvpGcm(false, keyLength, key, nonce, Tls12Aad(seq, 23, size_t(size)),
                                        Bytes(frag.begin() + 8, frag.end() - 16), out, tag));
                EXPECT_EQ(out, plain);

                // EVP seals with a different explicit nonce; ours opens it as received.
                explicitNonce = vtest::RandomBytes(8, seq + 7);
                nonce = Tls12Concat(salt, explicitNonce);
                Bytes ct;
                ASSERT_TRUE(Tls12EvpGcm(true, keyLength, key, nonce, Tls12Aad(seq, 22, size_t(size)), plain,
                                        ct, tag));
                const Bytes theirs = Tls12Concat(Tls12Concat(explicitNonce, ct), tag);
                // The extra byte keeps the buffer from being empty when size is 0. The capacity
                // passed below is still exactly size, so this also checks that an exact fit is
                // accepted.
                Bytes mine(size_t(size) + 1);
                EXPECT_EQ(VTls12Record::Open(key.data(), keyLength, salt.data(), seq, 22, 0x0303,
                                             theirs.data(), int32_t(theirs.size()), mine.data(), size),
                          size);
                EXPECT_EQ(Bytes(mine.begin(), mine.begin() + size), plain);
            }
        }
    }
}

TEST(Tls12Record, Refusals) {
    const Bytes key = vtest::RandomBytes(16, 71);
    const Bytes salt = vtest::RandomBytes(4, 72);
    const Bytes plain = vtest::RandomBytes(40, 73);
    Bytes frag(64);
    ASSERT_EQ(
        VTls12Record::SealAes128Gcm(key.data(), salt.data(), 5, 23, 0x0303, plain.data(), 40, frag.data()),
        64);
    // Large enough for the 16385-byte case further down, so the capacity given there is truthful
    // and the refusal comes from the record size.
    Bytes out(16385);
    // Opens the unchanged fragment with an exact capacity first. Each case below departs from this
    // working call in one respect, which ties its failure to that respect.
    EXPECT_EQ(
        VTls12Record::OpenAes128Gcm(key.data(), salt.data(), 5, 23, 0x0303, frag.data(), 64, out.data(), 40),
        40);
    struct Case {
        const char* name;
        uint64_t seq;
        uint8_t type;
        uint16_t version;
        // In the 64-byte fragment, index 3 lies in the explicit nonce at 0 to 7 and index 63 is
        // the last byte of the tag at 48 to 63.
        size_t flip;  // byte of the fragment to change, or 999 for none
        int32_t capacity;
    } cases[] = {
        {"sequence", 6, 23, 0x0303, 999, 40}, {"type", 5, 22, 0x0303, 999, 40},
        {"version", 5, 23, 0x0302, 999, 40},  {"explicit nonce", 5, 23, 0x0303, 3, 40},
        {"tag", 5, 23, 0x0303, 63, 40},       {"capacity one short", 5, 23, 0x0303, 999, 39},
    };
    for (const auto& c : cases) {
        // Starts from the good fragment each time, so a flipped byte does not carry over to the
        // next case.
        Bytes bad = frag;
        if (c.flip != 999) bad[c.flip] ^= 0x01;
        EXPECT_EQ(VTls12Record::OpenAes128Gcm(key.data(), salt.data(), c.seq, c.type, c.version, bad.data(),
                                              64, out.data(), c.capacity),
                  -1)
            << c.name;
    }
    // 23 bytes is too short; 24 bytes is an empty plaintext.
    Bytes empty(24);
    // A null plaintext pointer is accepted together with length 0.
    ASSERT_EQ(VTls12Record::Seal(key.data(), 16, salt.data(), 0, 21, 0x0303, nullptr, 0, empty.data()), 24);
    EXPECT_EQ(
        VTls12Record::Open(key.data(), 16, salt.data(), 0, 21, 0x0303, empty.data(), 23, out.data(), 10), -1);
    EXPECT_EQ(VTls12Record::Open(key.data(), 16, salt.data(), 0, 21, 0x0303, empty.data(), 24, out.data(), 0),
              0);
    // A 16385-byte plaintext is refused either way, before any decryption.
    const Bytes big(16385 + 24, 0);
    // The length 16409 less 24 leaves 16385 bytes, one more than 2 to the power 14.
    EXPECT_EQ(VTls12Record::Open(key.data(), 16, salt.data(), 0, 23, 0x0303, big.data(), int32_t(big.size()),
                                 out.data(), 16385),
              -1);
    Bytes bigOut(16385 + 24);
    EXPECT_EQ(
        VTls12Record::Seal(key.data(), 16, salt.data(), 0, 23, 0x0303, big.data(), 16385, bigOut.data()), -1);
    // The key buffer holds 16 bytes, so the length of 24 has to be refused before the key is read.
    EXPECT_EQ(VTls12Record::Seal(key.data(), 24, salt.data(), 0, 23, 0x0303, plain.data(), 4, bigOut.data()),
              -1);
}
