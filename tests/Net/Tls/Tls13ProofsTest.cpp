// Finished and CertificateVerify: the RFC 8448 server flight, and signatures made by OpenSSL.
#include "Net/Tls/VTls13Finished.h"
#include "Net/Tls/VTlsCertVerify.h"

#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"
#include "Net/Tls/Rfc8448Trace.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

using ctest::Bytes;
using rfc8448::Hex;

// Decodes the messages, joins them in the given order and hashes them in one go. This equals the
// transcript hash after the last message listed, so the caller chooses the point by where the list
// ends.
Bytes ProofsSha256(std::initializer_list<const char*> messages) {
    Bytes all;
    for (const char* m : messages) {
        const Bytes b = Hex(m);
        all.insert(all.end(), b.begin(), b.end());
    }
    Bytes out(32);
    VSha256::Digest(all.data(), int32_t(all.size()), out.data());
    return out;
}

}  // namespace

TEST(Tls13Finished, Rfc8448ServerFinished) {
    const Bytes base = Hex(rfc8448::kServerHsTraffic);
    // The server's Finished covers the messages before it, from ClientHello through
    // CertificateVerify, and not itself.
    const Bytes hash =
        ProofsSha256({rfc8448::kClientHello, rfc8448::kServerHello, rfc8448::kEncryptedExtensions,
                      rfc8448::kCertificate, rfc8448::kCertificateVerify});
    const Bytes finished = Hex(rfc8448::kServerFinished);
    // 4 bytes of handshake header and 32 of verify data, the SHA-256 length. The header is cut off
    // on the next line.
    ASSERT_EQ(finished.size(), 36u);
    const Bytes verifyData(finished.begin() + 4, finished.end());
    uint8_t computed[48];
    ASSERT_TRUE(VTls13Finished::ComputeSha256(base.data(), hash.data(), computed));
    EXPECT_EQ(Bytes(computed, computed + 32), verifyData);
    EXPECT_TRUE(VTls13Finished::VerifySha256(base.data(), hash.data(), verifyData.data(), 32));

    Bytes wrong = verifyData;
    // Changes just the last byte, so a comparison that stopped early would wrongly accept it.
    wrong[31] ^= 1;
    EXPECT_FALSE(VTls13Finished::VerifySha256(base.data(), hash.data(), wrong.data(), 32));
    Bytes longer = verifyData;
    longer.push_back(0);
    // The 31 bytes are a correct prefix, and the 33 bytes below start with the whole correct
    // value. Both must fail on length alone.
    EXPECT_FALSE(VTls13Finished::VerifySha256(base.data(), hash.data(), verifyData.data(), 31));
    EXPECT_FALSE(VTls13Finished::VerifySha256(base.data(), hash.data(), longer.data(), 33));
    // The SHA-384 form expects 48 bytes of verify data, so 32 is refused.
    EXPECT_FALSE(VTls13Finished::VerifySha384(base.data(), hash.data(), longer.data(), 32));
}

TEST(TlsCertVerify, Rfc8448RsaPssSignature) {
    // The server's rsa_pss_rsae_sha256 signature over CH .. Certificate, with the key of its
    // certificate (a 1024-bit modulus after "02 81 81 00", exponent 65537).
    const Bytes cert = Hex(rfc8448::kCertificate);
    // This is the DER head of an INTEGER: tag 02, a long-form length 81 81 meaning 129 bytes, then
    // the 00 that keeps the number positive. That leaves 128 bytes of modulus right after these
    // four.
    const Bytes marker = {0x02, 0x81, 0x81, 0x00};
    const auto at = std::search(cert.begin(), cert.end(), marker.begin(), marker.end());
    ASSERT_NE(at, cert.end());
    const Bytes modulus(at + 4, at + 4 + 128);
    const Bytes exponent = {1, 0, 1};
    const Bytes cv = Hex(rfc8448::kCertificateVerify);
    // After the 4-byte header come the signature scheme and the signature's length, 2 bytes each,
    // so the signature starts at offset 8. 0x0804 is rsa_pss_rsae_sha256.
    ASSERT_EQ(cv[4] << 8 | cv[5], 0x0804);
    const Bytes signature(cv.begin() + 8, cv.end());
    ASSERT_EQ(signature.size(), 128u);
    // The list ends at Certificate, one message earlier than for Finished, because the signature
    // cannot cover the message that carries it.
    const Bytes hash = ProofsSha256(
        {rfc8448::kClientHello, rfc8448::kServerHello, rfc8448::kEncryptedExtensions, rfc8448::kCertificate});
    EXPECT_TRUE(VTlsCertVerify::VerifyRsaPssSha256(modulus.data(), 128, exponent.data(), 3, hash.data(),
                                                   signature.data(), 128, 32));
    // With key and signature unchanged, a single changed bit in the transcript hash must be enough
    // to fail.
    Bytes otherHash = hash;
    otherHash[0] ^= 1;
    EXPECT_FALSE(VTlsCertVerify::VerifyRsaPssSha256(modulus.data(), 128, exponent.data(), 3, otherHash.data(),
                                                    signature.data(), 128, 32));
}

TEST(TlsCertVerify, SignedContentLayout) {
    const Bytes hash = vtest::RandomBytes(32, 3);
    uint8_t out[VTlsCertVerify::kContentBuffer];
    // 64 spaces, the 33-character context string, one zero byte and the 32-byte hash make 130. The
    // checks below walk through these parts in that order.
    ASSERT_EQ(VTlsCertVerify::BuildSignedContent(hash.data(), 32, out, sizeof out), 130);
    EXPECT_TRUE(std::all_of(out, out + 64, [](uint8_t b) { return b == 0x20; }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 64), 33), "TLS 1.3, server CertificateVerify");
    EXPECT_EQ(out[97], 0);
    EXPECT_EQ(Bytes(out + 98, out + 130), hash);
    // A 48-byte hash needs 64 + 33 + 1 + 48 = 146 bytes, so a capacity of 145 is one short.
    EXPECT_EQ(VTlsCertVerify::BuildSignedContent(hash.data(), 48, out, 145), -1);
    EXPECT_EQ(VTlsCertVerify::BuildSignedContent(hash.data(), 0, out, 256), -1);
    // 65 bytes would need 163, well under the 256 passed, so it is the hash length that is
    // refused. The longest digest in use, SHA-512, has 64.
    EXPECT_EQ(VTlsCertVerify::BuildSignedContent(hash.data(), 65, out, 256), -1);
}

namespace {

// An OpenSSL key and signatures over the signed content.
struct ProofsKey {
    EVP_PKEY* key = nullptr;
    // Owns the key. EVP_PKEY_free accepts null, so a key that was never generated is fine. Pass
    // this type by reference, since a copy would free the same key twice.
    ~ProofsKey() { EVP_PKEY_free(key); }
};

// Returns void because the ASSERT macros leave the function with a plain return. The key comes
// back through k. A null curve or zero bits skips that setting, so one function serves both EC and
// RSA.
void ProofsGenerate(ProofsKey& k, const char* type, const char* curve, unsigned bits) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(c), 1);
    if (curve) {
        ASSERT_EQ(EVP_PKEY_CTX_set_group_name(c, curve), 1);
    }
    if (bits) {
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(c, int(bits)), 1);
    }
    ASSERT_EQ(EVP_PKEY_generate(c, &k.key), 1);
    EVP_PKEY_CTX_free(c);
}

// Signs the content itself, not a hash of it, as EVP applies md inside. A negative pssSalt means
// no PSS settings, which is what ECDSA needs.
Bytes ProofsSign(const ProofsKey& k, const EVP_MD* md, int pssSalt, const Bytes& content) {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to m and is freed with it, so it must not be freed separately.
    EXPECT_EQ(EVP_DigestSignInit(m, &pctx, md, nullptr, k.key), 1);
    if (pssSalt >= 0) {
        // The padding mode comes first, because OpenSSL accepts a salt length only once PSS
        // padding is selected.
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pssSalt), 1);
    }
    size_t n = 0;
    // With a null output the call reports the largest possible size. An ECDSA signature in DER may
    // turn out shorter, so the buffer is cut to the real length after signing.
    EXPECT_EQ(EVP_DigestSign(m, nullptr, &n, content.data(), content.size()), 1);
    Bytes sig(n);
    EXPECT_EQ(EVP_DigestSign(m, sig.data(), &n, content.data(), content.size()), 1);
    sig.resize(n);
    EVP_MD_CTX_free(m);
    return sig;
}

Bytes ProofsContent(const Bytes& hash) {
    Bytes out(VTlsCertVerify::kContentBuffer);
    // Returns 130 for a 32-byte hash and 146 for 48, and the buffer is trimmed to that, so that no
    // unused tail gets signed.
    const int32_t n = VTlsCertVerify::BuildSignedContent(hash.data(), int32_t(hash.size()), out.data(), 256);
    out.resize(size_t(n));
    return out;
}

Bytes ProofsBn(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    // OpenSSL allocates the number because bn starts out null, and this function frees it.
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    Bytes out(size_t(BN_num_bytes(bn)));
    // Writes big-endian without leading zeros, so the exponent 65537 becomes the three bytes 01 00
    // 01.
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

}  // namespace

TEST(TlsCertVerify, EcdsaSignaturesFromOpenSsl) {
    using Verifier = bool (*)(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t);
    struct Case {
        const char* curve;
        const EVP_MD* (*md)();
        Verifier verify;
        // Length of the transcript hash, which is separate from the signature's digest: P-521
        // signs with SHA-512 over content that holds a 32-byte hash.
        int hashLength;
    } cases[] = {{"P-256", EVP_sha256, VTlsCertVerify::VerifyEcdsaP256Sha256, 32},
                 {"P-384", EVP_sha384, VTlsCertVerify::VerifyEcdsaP384Sha384, 48},
                 {"P-521", EVP_sha512, VTlsCertVerify::VerifyEcdsaP521Sha512, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.curve);
        ProofsKey k;
        ProofsGenerate(k, "EC", c.curve, 0);
        // An uncompressed point is 04, X and Y. P-521 coordinates take 66 bytes each, 521 bits
        // rounded up, so the largest point has 133 bytes.
        uint8_t point[1 + 2 * 66];
        size_t pointLength = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(k.key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                                  &pointLength),
                  1);
        ASSERT_EQ(point[0], 0x04);
        // The verifiers take X and Y without the leading 04, which the check above has confirmed.
        const uint8_t* pub = point + 1;
        const Bytes hash = vtest::RandomBytes(size_t(c.hashLength), uint64_t(c.hashLength));
        Bytes sig = ProofsSign(k, c.md(), -1, ProofsContent(hash));
        EXPECT_TRUE(c.verify(pub, hash.data(), sig.data(), int32_t(sig.size()), c.hashLength));
        Bytes otherHash = hash;
        otherHash.back() ^= 1;
        EXPECT_FALSE(c.verify(pub, otherHash.data(), sig.data(), int32_t(sig.size()), c.hashLength));
        Bytes trailing = sig;
        // The signature is still whole, but a byte after the end of the DER structure must make it
        // invalid.
        trailing.push_back(0);
        EXPECT_FALSE(c.verify(pub, hash.data(), trailing.data(), int32_t(trailing.size()), c.hashLength));
        // 0 and 65 lie just outside the accepted hash lengths of 1 to 64. Signature and key are
        // good, so the length alone causes the refusal.
        EXPECT_FALSE(c.verify(pub, hash.data(), sig.data(), int32_t(sig.size()), 0));
        EXPECT_FALSE(c.verify(pub, hash.data(), sig.data(), int32_t(sig.size()), 65));
    }
}

TEST(TlsCertVerify, RsaPssSignaturesFromOpenSsl) {
    ProofsKey k;
    // One key serves all the cases, since generating RSA keys is slow and the cases differ only in
    // digest, salt and verifier.
    ProofsGenerate(k, "RSA", nullptr, 2048);
    const Bytes n = ProofsBn(k.key, OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = ProofsBn(k.key, OSSL_PKEY_PARAM_RSA_E);
    using Verifier = bool (*)(const uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*,
                              const uint8_t*, int32_t, int32_t);
    struct Case {
        const char* name;
        const EVP_MD* (*md)();
        // TLS 1.3 requires a salt as long as the digest. A 20-byte salt under SHA-256 makes a
        // proper PSS signature that must still be refused.
        int salt;
        Verifier verify;
        int hashLength;
        bool valid;
    } cases[] = {
        {"sha256 salt 32", EVP_sha256, 32, VTlsCertVerify::VerifyRsaPssSha256, 32, true},
        {"sha384 salt 48", EVP_sha384, 48, VTlsCertVerify::VerifyRsaPssSha384, 48, true},
        {"sha512 salt 64", EVP_sha512, 64, VTlsCertVerify::VerifyRsaPssSha512, 48, true},
        {"sha256 salt 20", EVP_sha256, 20, VTlsCertVerify::VerifyRsaPssSha256, 32, false},
        {"sha384 signature, sha256 verifier", EVP_sha384, 48, VTlsCertVerify::VerifyRsaPssSha256, 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes hash = vtest::RandomBytes(size_t(c.hashLength), 77);
        const Bytes sig = ProofsSign(k, c.md(), c.salt, ProofsContent(hash));
        EXPECT_EQ(c.verify(n.data(), int32_t(n.size()), e.data(), int32_t(e.size()), hash.data(), sig.data(),
                           int32_t(sig.size()), c.hashLength),
                  c.valid);
    }
    // Has a full 65 bytes, so the length passed below matches the buffer. The signature covers
    // content built from the first 32.
    const Bytes hash = vtest::RandomBytes(65, 78);
    const Bytes sig = ProofsSign(k, EVP_sha256(), 32, ProofsContent(Bytes(hash.begin(), hash.begin() + 32)));
    EXPECT_FALSE(VTlsCertVerify::VerifyRsaPssSha256(n.data(), int32_t(n.size()), e.data(), int32_t(e.size()),
                                                    hash.data(), sig.data(), int32_t(sig.size()), 65));
}

TEST(TlsCertVerify, HashSha512IsBigEndianDigest) {
    // 300 bytes are two full 128-byte SHA-512 blocks and 44 more, so both the block loop and the
    // padding of a partial block are used.
    const Bytes data = vtest::RandomBytes(300, 90);
    uint8_t ours[64], reference[64];
    VTlsCertVerify::HashSha512(data.data(), 300, ours);
    VSha512::Hash(data.data(), 300, reference);
    EXPECT_EQ(Bytes(ours, ours + 64), Bytes(reference, reference + 64));
}
