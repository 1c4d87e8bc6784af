// RSA private keys read from the files OpenSSL writes (PKCS#1 and PKCS#8, PEM and DER) carry
// their CRT form, sign exactly as OpenSSL signs, and malformed key files are refused with the
// record left wiped.
#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "Net/Tls/TlsConnectionSupport.h"
#include "Net/Tls/VTlsPrivateKey.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

namespace {

using tlsconn::Bytes;

// The key in one of OpenSSL's encodings: "PEM" or "DER", "PrivateKeyInfo" (PKCS#8) or
// "type-specific" (PKCS#1).
Bytes Encode(EVP_PKEY* key, const char* format, const char* structure) {
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, format, structure, nullptr);
    unsigned char* data = nullptr;
    size_t length = 0;
    Bytes out;
    if (ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1) out.assign(data, data + length);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    return out;
}

Bytes OpenSslPkcs1Sign(EVP_PKEY* key, const Bytes& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    Bytes out;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, message.data(), message.size()) == 1) {
        out.resize(length);
        if (EVP_DigestSign(ctx, out.data(), &length, message.data(), message.size()) != 1) out.clear();
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

bool OpenSslPssVerify(EVP_PKEY* key, const Bytes& message, const uint8_t* signature, size_t length) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    ok = ok && EVP_DigestVerify(ctx, signature, length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool ReadKey(const Bytes& file, bool pem, VTlsPrivateKey* out) {
    return pem ? VTlsPrivateKey::ReadRsaPem(file.data(), int32_t(file.size()), out)
               : VTlsPrivateKey::ReadRsaDer(file.data(), int32_t(file.size()), out);
}

}  // namespace

TEST(TlsPrivateKeyFile, RsaKeysSignLikeOpenSslThroughTheCrtForm) {
    for (const int bits : {2048, 3072}) {
        SCOPED_TRACE(bits);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
        ASSERT_NE(key, nullptr);
        VTlsPrivateKey fromOpenSsl;
        tlsconn::KeyRecord(key, &fromOpenSsl);
        const Bytes message(300, 0x5A);
        const Bytes want = OpenSslPkcs1Sign(key, message);
        ASSERT_EQ(want.size(), size_t(bits / 8));
        for (const char* format : {"PEM", "DER"}) {
            for (const char* structure : {"PrivateKeyInfo", "type-specific"}) {
                SCOPED_TRACE(std::string(format) + " " + structure);
                const Bytes file = Encode(key, format, structure);
                ASSERT_FALSE(file.empty());
                VTlsPrivateKey record;
                ASSERT_TRUE(ReadKey(file, std::strcmp(format, "PEM") == 0, &record));
                EXPECT_EQ(record.keyType, VTlsPrivateKey::kRsa);
                EXPECT_EQ(Bytes(record.modulus, record.modulus + record.modulusLength),
                          Bytes(fromOpenSsl.modulus, fromOpenSsl.modulus + fromOpenSsl.modulusLength));
                EXPECT_EQ(Bytes(record.publicExponent, record.publicExponent + record.publicExponentLength),
                          Bytes(fromOpenSsl.publicExponent,
                                fromOpenSsl.publicExponent + fromOpenSsl.publicExponentLength));

                VRsaKey rsa;
                ASSERT_TRUE(VTlsPrivateKey::ToRsaKey(record, &rsa));
                EXPECT_TRUE(rsa.HasCrt());
                Bytes signature(want.size());
                ASSERT_TRUE(
                    VRsa::SignPkcs1Sha256(rsa, message.data(), int32_t(message.size()), signature.data()));
                EXPECT_EQ(signature, want);

                uint8_t pss[512];
                int32_t pssLength = 0;
                ASSERT_TRUE(VTlsPrivateKey::Sign(record, 0x0804, message.data(), int32_t(message.size()), pss,
                                                 int32_t(sizeof pss), &pssLength));
                EXPECT_TRUE(OpenSslPssVerify(key, message, pss, size_t(pssLength)));
            }
        }
        // A record filled with n, e and d alone still signs, on the plain path.
        fromOpenSsl.primePLength = 0;
        VRsaKey plain;
        ASSERT_TRUE(VTlsPrivateKey::ToRsaKey(fromOpenSsl, &plain));
        EXPECT_FALSE(plain.HasCrt());
        Bytes signature(want.size());
        ASSERT_TRUE(VRsa::SignPkcs1Sha256(plain, message.data(), int32_t(message.size()), signature.data()));
        EXPECT_EQ(signature, want);
        EVP_PKEY_free(key);
    }
}

TEST(TlsPrivateKeyFile, MalformedKeysAreRefusedAndTheRecordWiped) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    ASSERT_NE(key, nullptr);
    const Bytes pkcs8 = Encode(key, "DER", "PrivateKeyInfo");
    const Bytes pkcs1 = Encode(key, "DER", "type-specific");
    ASSERT_FALSE(pkcs8.empty());
    ASSERT_FALSE(pkcs1.empty());
    EVP_PKEY* ec = tlsconn::NewKey("P-256");
    const Bytes ecPkcs8 = Encode(ec, "DER", "PrivateKeyInfo");
    EVP_PKEY_free(ec);
    EVP_PKEY_free(key);

    VTlsPrivateKey record;
    // Every truncation of both forms.
    for (const Bytes* der : {&pkcs8, &pkcs1})
        for (size_t n = 0; n < der->size(); ++n) {
            record.keyType = VTlsPrivateKey::kP256;
            EXPECT_FALSE(VTlsPrivateKey::ReadRsaDer(der->data(), int32_t(n), &record)) << n;
            EXPECT_EQ(record.keyType, VTlsPrivateKey::kNone);
        }
    // The PKCS#1 body starts after SEQUENCE (4-octet header) and INTEGER 0 (3 octets).
    ASSERT_EQ(pkcs1[4], 0x02);
    ASSERT_EQ(pkcs1[6], 0x00);
    struct Case {
        const char* name;
        Bytes der;
    };
    Bytes multiPrime = pkcs1, trailing = pkcs1, negative = pkcs1;
    multiPrime[6] = 1;  // version 1: other primes follow, which the record cannot hold
    trailing.push_back(0);
    ASSERT_EQ(negative[10], 0x00);  // the sign octet of n (INTEGER with a two-octet length)
    negative[10] = 0xFF;
    const Case cases[] = {
        {"EC key in PKCS#8", ecPkcs8},
        {"multi-prime version", multiPrime},
        {"byte after the key", trailing},
        {"negative modulus", negative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(VTlsPrivateKey::ReadRsaDer(c.der.data(), int32_t(c.der.size()), &record));
        EXPECT_EQ(record.keyType, VTlsPrivateKey::kNone);
    }
    const char* notAKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    EXPECT_FALSE(VTlsPrivateKey::ReadRsaPem(reinterpret_cast<const uint8_t*>(notAKey),
                                            int32_t(std::strlen(notAKey)), &record));
}
