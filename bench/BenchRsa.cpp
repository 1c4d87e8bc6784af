// RSA PKCS#1 v1.5 with SHA-256 on 2048- and 4096-bit keys (e = 65537): verification and signing,
// ours against OpenSSL's EVP in the same run. The keys are the committed test keys; ours signs with
// the CRT form as OpenSSL does (BM_RsaSign_Velmor) and, for comparison, the full private exponent
// (BM_RsaSignNoCrt_Velmor).
#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct RsaBenchKey {
    EVP_PKEY* pkey = nullptr;
    VRsaKey signer, plainSigner, verifier;
    std::vector<uint8_t> msg = std::vector<uint8_t>(64, 0x5A);
    std::vector<uint8_t> sig, out;

    explicit RsaBenchKey(int bits) {
        const std::string path = std::string(VELMOR_BENCH_SOURCE_DIR) + "/../tests/fixtures/rsa/rsa" +
                                 std::to_string(bits) + "_e65537.pem";
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
        if (!pkey) return;
        auto load = [&](const char* name, VBigNum& into) {
            BIGNUM* bn = nullptr;
            if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return false;
            std::vector<uint8_t> bytes(size_t(BN_num_bytes(bn)));
            BN_bn2bin(bn, bytes.data());
            BN_clear_free(bn);
            return into.SetBytes(bytes.data(), uint32_t(bytes.size()));
        };
        if (!load(OSSL_PKEY_PARAM_RSA_N, signer.n) || !load(OSSL_PKEY_PARAM_RSA_N, verifier.n) ||
            !load(OSSL_PKEY_PARAM_RSA_D, signer.exponent) ||
            !load(OSSL_PKEY_PARAM_RSA_E, verifier.exponent) || !load(OSSL_PKEY_PARAM_RSA_N, plainSigner.n) ||
            !load(OSSL_PKEY_PARAM_RSA_D, plainSigner.exponent) ||
            !load(OSSL_PKEY_PARAM_RSA_FACTOR1, signer.p) || !load(OSSL_PKEY_PARAM_RSA_FACTOR2, signer.q) ||
            !load(OSSL_PKEY_PARAM_RSA_EXPONENT1, signer.dP) ||
            !load(OSSL_PKEY_PARAM_RSA_EXPONENT2, signer.dQ) ||
            !load(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, signer.qInv) ||
            !load(OSSL_PKEY_PARAM_RSA_E, signer.publicExponent)) {
            EVP_PKEY_free(pkey);
            pkey = nullptr;
            return;
        }
        sig.resize(size_t(signer.n.Length()));
        out.resize(sig.size());
        if (!VRsa::SignPkcs1Sha256(signer, msg.data(), int32_t(msg.size()), sig.data())) {
            EVP_PKEY_free(pkey);
            pkey = nullptr;
        }
    }
    ~RsaBenchKey() { EVP_PKEY_free(pkey); }
};

RsaBenchKey& RsaKeyFor(int bits) {
    static RsaBenchKey k2048(2048), k4096(4096);
    return bits == 2048 ? k2048 : k4096;
}

void BM_RsaVerify_Velmor(benchmark::State& state) {
    RsaBenchKey& k = RsaKeyFor(int(state.range(0)));
    if (!k.pkey) return state.SkipWithError("missing tests/fixtures/rsa key");
    for (auto _ : state)
        benchmark::DoNotOptimize(VRsa::VerifyPkcs1Sha256(k.verifier, k.msg.data(), int32_t(k.msg.size()),
                                                         k.sig.data(), int32_t(k.sig.size())));
}

void BM_RsaVerify_OpenSsl(benchmark::State& state) {
    RsaBenchKey& k = RsaKeyFor(int(state.range(0)));
    if (!k.pkey) return state.SkipWithError("missing tests/fixtures/rsa key");
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, k.pkey);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
        benchmark::DoNotOptimize(
            EVP_DigestVerify(ctx, k.sig.data(), k.sig.size(), k.msg.data(), k.msg.size()));
        EVP_MD_CTX_free(ctx);
    }
}

void BM_RsaSign_Velmor(benchmark::State& state) {
    RsaBenchKey& k = RsaKeyFor(int(state.range(0)));
    if (!k.pkey) return state.SkipWithError("missing tests/fixtures/rsa key");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VRsa::SignPkcs1Sha256(k.signer, k.msg.data(), int32_t(k.msg.size()), k.out.data()));
    }
}

void BM_RsaSignNoCrt_Velmor(benchmark::State& state) {
    RsaBenchKey& k = RsaKeyFor(int(state.range(0)));
    if (!k.pkey) return state.SkipWithError("missing tests/fixtures/rsa key");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VRsa::SignPkcs1Sha256(k.plainSigner, k.msg.data(), int32_t(k.msg.size()), k.out.data()));
    }
}

void BM_RsaSign_OpenSsl(benchmark::State& state) {
    RsaBenchKey& k = RsaKeyFor(int(state.range(0)));
    if (!k.pkey) return state.SkipWithError("missing tests/fixtures/rsa key");
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        size_t length = k.out.size();
        EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, k.pkey);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
        benchmark::DoNotOptimize(EVP_DigestSign(ctx, k.out.data(), &length, k.msg.data(), k.msg.size()));
        EVP_MD_CTX_free(ctx);
    }
}

}  // namespace

BENCHMARK(BM_RsaVerify_Velmor)->Arg(2048)->Arg(4096);
BENCHMARK(BM_RsaVerify_OpenSsl)->Arg(2048)->Arg(4096);
BENCHMARK(BM_RsaSign_Velmor)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaSignNoCrt_Velmor)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaSign_OpenSsl)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
