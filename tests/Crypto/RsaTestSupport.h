// Shared pieces of the RSA tests: the committed OpenSSL-made keys of tests/fixtures/rsa (read with
// OpenSSL, which also signs and verifies as the reference), and VRsaKey builders.
#pragma once

#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "CryptoTestUtil.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>

namespace rsatest {

using ctest::Bytes;

inline Bytes BnBytes(const BIGNUM* bn) {
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// One committed key: its PEM file read by OpenSSL, and n, e, d as big-endian bytes.
struct KeyPair {
    std::shared_ptr<EVP_PKEY> pkey;
    Bytes n, e, d;
    Bytes p, q, dP, dQ, qInv;  // the CRT form
    int bits = 0;
};

inline std::string KeyPath(int bits, int e) {
    return std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/rsa/rsa" + std::to_string(bits) + "_e" +
           std::to_string(e) + ".pem";
}

inline KeyPair LoadKey(int bits, int e) {
    KeyPair key;
    FILE* f = std::fopen(KeyPath(bits, e).c_str(), "r");
    if (!f) return key;
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!pkey) return key;
    key.pkey.reset(pkey, EVP_PKEY_free);
    for (auto [name, out] :
         {std::pair{OSSL_PKEY_PARAM_RSA_N, &key.n}, std::pair{OSSL_PKEY_PARAM_RSA_E, &key.e},
          std::pair{OSSL_PKEY_PARAM_RSA_D, &key.d}}) {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return KeyPair{};
        *out = BnBytes(bn);
        BN_clear_free(bn);
    }
    for (auto [name, out] :
         {std::pair{OSSL_PKEY_PARAM_RSA_FACTOR1, &key.p}, std::pair{OSSL_PKEY_PARAM_RSA_FACTOR2, &key.q},
          std::pair{OSSL_PKEY_PARAM_RSA_EXPONENT1, &key.dP},
          std::pair{OSSL_PKEY_PARAM_RSA_EXPONENT2, &key.dQ},
          std::pair{OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key.qInv}}) {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) continue;
        *out = BnBytes(bn);
        BN_clear_free(bn);
    }
    key.bits = EVP_PKEY_get_bits(pkey);
    return key;
}

// Every committed key: sizes 1024, 2048, 2049, 3072, 4096 and 4160 bits, e = 65537 and 3.
inline const std::vector<std::pair<int, int>>& KeyShapes() {
    static const std::vector<std::pair<int, int>> shapes = {
        {1024, 65537}, {1024, 3}, {2048, 65537}, {2048, 3}, {2049, 65537}, {2049, 3},
        {3072, 65537}, {3072, 3}, {4096, 65537}, {4096, 3}, {4160, 65537}, {4160, 3}};
    return shapes;
}

inline void SetKey(VRsaKey& key, const Bytes& n, const Bytes& exponent) {
    ASSERT_TRUE(key.n.SetBytes(n.data(), uint32_t(n.size())));
    ASSERT_TRUE(key.exponent.SetBytes(exponent.data(), uint32_t(exponent.size())));
}

// A signing key with n, d and the whole CRT form of a committed key.
inline void SetCrtKey(VRsaKey& key, const KeyPair& pair) {
    SetKey(key, pair.n, pair.d);
    for (auto [from, to] : {std::pair{&pair.p, &key.p}, std::pair{&pair.q, &key.q},
                            std::pair{&pair.dP, &key.dP}, std::pair{&pair.dQ, &key.dQ},
                            std::pair{&pair.qInv, &key.qInv}, std::pair{&pair.e, &key.publicExponent}})
        ASSERT_TRUE(!from->empty() && to->SetBytes(from->data(), uint32_t(from->size())));
}

// The hash functions of both schemes by name, with OpenSSL's digest for the reference side.
struct HashChoice {
    const char* name;
    int32_t length;
    bool (*signPkcs1)(const VRsaKey&, const uint8_t*, int32_t, uint8_t*);
    bool (*verifyPkcs1)(const VRsaKey&, const uint8_t*, int32_t, const uint8_t*, int32_t);
    bool (*signPss)(const VRsaKey&, const uint8_t*, int32_t, uint8_t*, int32_t);
    bool (*verifyPss)(const VRsaKey&, const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t);
    VRsa::PssHash pssHash;
    const EVP_MD* (*md)();
};

inline const HashChoice kHashes[] = {
    {"SHA-256", 32, VRsa::SignPkcs1Sha256, VRsa::VerifyPkcs1Sha256, VRsa::SignPssSha256,
     VRsa::VerifyPssSha256, VRsa::HashForPssSha256, EVP_sha256},
    {"SHA-384", 48, VRsa::SignPkcs1Sha384, VRsa::VerifyPkcs1Sha384, VRsa::SignPssSha384,
     VRsa::VerifyPssSha384, VRsa::HashForPssSha384, EVP_sha384},
    {"SHA-512", 64, VRsa::SignPkcs1Sha512, VRsa::VerifyPkcs1Sha512, VRsa::SignPssSha512,
     VRsa::VerifyPssSha512, VRsa::HashForPssSha512, EVP_sha512},
};

// Null for a name outside the three.
inline const HashChoice* FindHash(const std::string& name) {
    for (const auto& h : kHashes)
        if (name == h.name || name == std::string(h.name).erase(3, 1)) return &h;
    return nullptr;
}

// OpenSSL signs msg with the key; padding is RSA_PKCS1_PADDING or RSA_PKCS1_PSS_PADDING (then with
// saltLength, OpenSSL's own conventions: RSA_PSS_SALTLEN_DIGEST, _MAX, or a length).
inline Bytes OpenSslSign(EVP_PKEY* pkey, const EVP_MD* md, int padding, int saltLength, const Bytes& msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    Bytes sig(size_t(EVP_PKEY_get_size(pkey)));
    size_t length = sig.size();
    bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, pkey) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1;
    if (ok && padding == RSA_PKCS1_PSS_PADDING) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLength) == 1;
    ok = ok && EVP_DigestSign(ctx, sig.data(), &length, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return {};
    sig.resize(length);
    return sig;
}

inline bool OpenSslVerify(EVP_PKEY* pkey, const EVP_MD* md, int padding, int saltLength, const Bytes& msg,
                          const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, pkey) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1;
    if (ok && padding == RSA_PKCS1_PSS_PADDING) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLength) == 1;
    ok = ok && EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace rsatest

#define RSATEST_REQUIRE_KEY(var, bits, e)                                                                    \
    const ::rsatest::KeyPair var = ::rsatest::LoadKey(bits, e);                                              \
    ASSERT_TRUE(var.pkey) << "missing fixture " << ::rsatest::KeyPath(bits, e)

namespace rsatest {

// A key of exactly `bits` bits (even) with e = 65537, made from two fresh primes at test time: for
// the small sizes OpenSSL's key generation refuses. d is e^-1 mod (p - 1)(q - 1).
inline KeyPair MakeSmallKey(int bits) {
    KeyPair key;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *phi = BN_new(), *p1 = BN_new(), *q1 = BN_new();
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    for (int attempt = 0; attempt < 100 && key.n.empty(); ++attempt) {
        BN_generate_prime_ex(p, bits / 2, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(q, bits / 2, 0, nullptr, nullptr, nullptr);
        BN_mul(n, p, q, ctx);
        if (BN_num_bits(n) != bits) continue;
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_mul(phi, p1, q1, ctx);
        BIGNUM* d = BN_mod_inverse(nullptr, e, phi, ctx);
        if (!d) continue;
        key.n = BnBytes(n);
        key.e = BnBytes(e);
        key.d = BnBytes(d);
        key.bits = bits;
        BN_clear_free(d);
    }
    for (BIGNUM* b : {p, q, n, phi, p1, q1, e}) BN_clear_free(b);
    BN_CTX_free(ctx);
    return key;
}

// x^y mod n with OpenSSL, over n's length.
inline Bytes BnModExp(const Bytes& x, const Bytes& y, const Bytes& n) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* bx = BN_bin2bn(x.data(), int(x.size()), nullptr);
    BIGNUM* by = BN_bin2bn(y.data(), int(y.size()), nullptr);
    BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* r = BN_new();
    BN_mod_exp(r, bx, by, bn, ctx);
    Bytes out(n.size());
    BN_bn2binpad(r, out.data(), int(out.size()));
    for (BIGNUM* b : {bx, by, bn, r}) BN_free(b);
    BN_CTX_free(ctx);
    return out;
}

}  // namespace rsatest

namespace rsatest {

inline Bytes RandomBytes(size_t length, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(length);
    for (auto& v : out) v = uint8_t(rng());
    return out;
}

inline std::string WycheproofDir() { return std::string(VELMOR_SHARED_DIR) + "/vectors/wycheproof/"; }

// One Wycheproof case: its file, group (for sLen, mgfSha), the group's hash and public key, the
// message and signature, and whether a verifier must accept it ("acceptable" allows either).
struct WycheproofCase {
    const char* file;
    const ctest::Json* group;
    const HashChoice* hash;
    const VRsaKey* key;
    Bytes msg, sig;
    std::string result;
    int id;
};

// Calls body for every case of the named files (name without "_test.json") whose hash is one of
// ours; returns how many ran, 0 when no file was found.
template <typename F> int ForEachWycheproofCase(std::initializer_list<const char*> files, F&& body) {
    int run = 0;
    for (const char* name : files) {
        ctest::Json doc;
        if (!ctest::LoadJson(WycheproofDir() + name + "_test.json", doc)) continue;
        for (size_t g = 0; g < doc["testGroups"].size(); ++g) {
            const auto& group = doc["testGroups"][g];
            const HashChoice* hash = FindHash(group["sha"].text);
            if (!hash) continue;
            VRsaKey key;
            SetKey(key, ctest::FromHex(group["publicKey"]["modulus"].text),
                   ctest::FromHex(group["publicKey"]["publicExponent"].text));
            for (size_t t = 0; t < group["tests"].size(); ++t) {
                const auto& test = group["tests"][t];
                body(WycheproofCase{name, &group, hash, &key, ctest::FromHex(test["msg"].text),
                                    ctest::FromHex(test["sig"].text), test["result"].text,
                                    int(test["tcId"].number)});
                ++run;
            }
        }
    }
    return run;
}

// Calls body(hash, n, e, record) for every SHA-256, SHA-384 or SHA-512 record of a CAVP RSA file,
// with the modulus and public exponent of the latest records that carried them.
template <typename F> int ForEachCavpRecord(const std::string& path, F&& body) {
    Bytes n, e;
    int run = 0;
    for (const auto& r : ctest::ReadRecords(path)) {
        if (r.Has("n")) n = ctest::FromHex(r.at("n"));
        if (r.Has("e")) e = ctest::FromHex(r.at("e"));
        const HashChoice* hash = r.Has("SHAAlg") ? FindHash(r.at("SHAAlg")) : nullptr;
        if (!hash) continue;
        body(*hash, n, e, r);
        ++run;
    }
    return run;
}

// The CAVP signature files of one scheme: every verdict of the SigVer file (its passing rows carry
// d, and signing them again must give the same bytes) and every signature of the SigGen file.
// verify(hash, key, msg, sig, salt length) gets the SaltVal's length on SigVer rows and -2 on
// SigGen rows; sign(hash, key, msg, salt, out) signs with the row's SaltVal (empty without one).
template <typename Verify, typename Sign>
void RunCavp(const std::string& sigVer, const std::string& sigGen, Verify verify, Sign sign) {
    const int verdicts = ForEachCavpRecord(
        sigVer, [&](const HashChoice& hash, const Bytes& n, const Bytes& e, const ctest::Record& r) {
            VRsaKey verifier;
            SetKey(verifier, n, e);
            const Bytes msg = ctest::FromHex(r.at("Msg")), sig = ctest::FromHex(r.at("S"));
            const Bytes salt = r.Has("SaltVal") ? ctest::FromHex(r.at("SaltVal")) : Bytes{};
            const bool pass = r.at("Result")[0] == 'P';
            EXPECT_EQ(verify(hash, verifier, msg, sig, int32_t(salt.size())), pass) << r.at("Result");
            if (!pass) return;
            VRsaKey signer;
            SetKey(signer, n, ctest::FromHex(r.at("d")));
            Bytes ours(n.size());
            ASSERT_TRUE(sign(hash, signer, msg, salt, ours));
            EXPECT_EQ(ctest::ToHex(ours), ctest::ToHex(sig));
        });
    const int signatures = ForEachCavpRecord(
        sigGen, [&](const HashChoice& hash, const Bytes& n, const Bytes& e, const ctest::Record& r) {
            VRsaKey verifier;
            SetKey(verifier, n, e);
            EXPECT_TRUE(verify(hash, verifier, ctest::FromHex(r.at("Msg")), ctest::FromHex(r.at("S")),
                               VRsa::kSaltAny));
        });
    EXPECT_EQ(verdicts, 270);
    EXPECT_EQ(signatures, 150);
}

// The signing (n, d) and verifying (n, e) keys of a pair.
struct KeyHandles {
    VRsaKey signer, verifier;
    explicit KeyHandles(const KeyPair& pair) {
        SetKey(signer, pair.n, pair.d);
        SetKey(verifier, pair.n, pair.e);
    }
};

// Calls body(pair, keys, hash, index) for every committed key, with one hash each in turn, except
// the key of `allBits` bits and exponent `allE`, which runs all three.
template <typename F> void ForEachCommittedKey(int allBits, int allE, F&& body) {
    int index = 0;
    for (auto [bits, e] : KeyShapes()) {
        const KeyPair pair = LoadKey(bits, e);
        ASSERT_TRUE(pair.pkey) << "missing fixture " << KeyPath(bits, e);
        const KeyHandles keys(pair);
        for (const auto& hash : kHashes) {
            if ((bits != allBits || e != allE) && &hash != &kHashes[index % 3]) continue;
            SCOPED_TRACE(testing::Message() << bits << " bits, e = " << e << ", " << hash.name);
            body(pair, keys, hash, index);
        }
        ++index;
    }
}

}  // namespace rsatest
