// ChaCha20-Poly1305 seal of 16 KiB messages, ours against OpenSSL's EVP, plus the two halves.
#include "Base/Platform/VCpu.h"
#include "Crypto/VChaCha20.h"
#include "Crypto/VChaChaPoly.h"
#include "Crypto/VPoly1305.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

constexpr int kSize = 16 * 1024;

struct Inputs {
    std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x42), nonce = std::vector<uint8_t>(12, 0x24),
                         aad = std::vector<uint8_t>(13, 0x17), pt = std::vector<uint8_t>(kSize, 0x5A),
                         ct = std::vector<uint8_t>(kSize);
    uint8_t tag[16];
};

void Bytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * kSize); }

void BM_ChaChaPoly_Seal_Velmor(benchmark::State& state) {
    Inputs in;
    for (auto _ : state) {
        VChaChaPoly::Seal(in.key.data(), in.nonce.data(), in.aad.data(), 13, in.pt.data(), kSize,
                          in.ct.data(), in.tag);
        benchmark::DoNotOptimize(in.tag);
    }
    Bytes(state);
}

void BM_ChaChaPoly_Seal_VelmorPortable(benchmark::State& state) {
    const uint32_t old = VCpuSetFeatureMaskForTesting(~0u);
    BM_ChaChaPoly_Seal_Velmor(state);
    VCpuSetFeatureMaskForTesting(old);
}

void BM_ChaChaPoly_Seal_OpenSsl(benchmark::State& state) {
    Inputs in;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, in.key.data(), in.nonce.data());
        EVP_EncryptUpdate(ctx, nullptr, &len, in.aad.data(), 13);
        EVP_EncryptUpdate(ctx, in.ct.data(), &len, in.pt.data(), kSize);
        EVP_EncryptFinal_ex(ctx, in.ct.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, in.tag);
        benchmark::DoNotOptimize(in.tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    Bytes(state);
}

void BM_ChaCha20_Xor_Velmor(benchmark::State& state) {
    Inputs in;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VChaCha20::Xor(in.key.data(), in.nonce.data(), 1, in.pt.data(), kSize, in.ct.data()));
    }
    Bytes(state);
}

void BM_ChaCha20_Xor_OpenSsl(benchmark::State& state) {
    Inputs in;
    uint8_t iv[16] = {1};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, in.key.data(), iv);
        EVP_EncryptUpdate(ctx, in.ct.data(), &len, in.pt.data(), kSize);
        benchmark::DoNotOptimize(in.ct.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    Bytes(state);
}

void BM_Poly1305_Velmor(benchmark::State& state) {
    Inputs in;
    for (auto _ : state) {
        VPoly1305 st;
        VPoly1305::Init(&st, in.key.data());
        VPoly1305::Update(&st, in.pt.data(), kSize);
        VPoly1305::Final(&st, in.tag);
        benchmark::DoNotOptimize(in.tag);
    }
    Bytes(state);
}

void BM_Poly1305_OpenSsl(benchmark::State& state) {
    Inputs in;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    for (auto _ : state) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        EVP_MAC_init(ctx, in.key.data(), 32, nullptr);
        EVP_MAC_update(ctx, in.pt.data(), kSize);
        size_t len = 0;
        EVP_MAC_final(ctx, in.tag, &len, 16);
        EVP_MAC_CTX_free(ctx);
        benchmark::DoNotOptimize(in.tag);
    }
    EVP_MAC_free(mac);
    Bytes(state);
}

BENCHMARK(BM_ChaChaPoly_Seal_Velmor);
BENCHMARK(BM_ChaChaPoly_Seal_VelmorPortable);
BENCHMARK(BM_ChaChaPoly_Seal_OpenSsl);
BENCHMARK(BM_ChaCha20_Xor_Velmor);
BENCHMARK(BM_ChaCha20_Xor_OpenSsl);
BENCHMARK(BM_Poly1305_Velmor);
BENCHMARK(BM_Poly1305_OpenSsl);

}  // namespace
