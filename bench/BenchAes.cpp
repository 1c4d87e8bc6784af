// AES-GCM seal/open (AES-128 and AES-256) and AES-256-CBC decryption of 16 KiB messages: ours
// against OpenSSL EVP. Both sides key from scratch on every message, as the one-shot calls do.
#include "Base/Platform/VCpu.h"
#include "Crypto/VAes.h"
#include "Crypto/VAesGcm.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace {

// Each benchmark builds the same pseudo-random Inputs, loops over one 16 KiB message and reports
// bytes processed, so the results read as throughput. Seal cases encrypt d.in into d.out. Open
// cases first turn d.in into ciphertext with a matching d.tag outside the timed loop, then decrypt
// it into d.out on every pass. The thin BM_ functions only fix key length and direction for the
// shared GCM loops.
constexpr int kSize = 16 * 1024;

// The buffers fit the largest user: AES-128 reads only the first 16 key bytes, and GCM only the
// first 12 of the 16 IV bytes that CBC needs.
struct Inputs {
    std::vector<uint8_t> key = std::vector<uint8_t>(32), iv = std::vector<uint8_t>(16),
                         aad = std::vector<uint8_t>(13);
    std::vector<uint8_t> in = std::vector<uint8_t>(kSize), out = std::vector<uint8_t>(kSize);
    uint8_t tag[16] = {};
    Inputs() {
        uint32_t x = 12345;
        // The fixed seed gives both sides identical data. The step wraps modulo 2^32 and the top
        // byte is kept: 12345 becomes 3554416254, so the first key byte is 211.
        auto next = [&] { return uint8_t((x = x * 1103515245u + 12345u) >> 24); };
        for (auto* v : {&key, &iv, &aad, &in})
            for (auto& b : *v) b = next();
    }
};

const EVP_CIPHER* Gcm(int keyLen) { return keyLen == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(); }

void OursGcmSeal(benchmark::State& state, int keyLen) {
    Inputs d;
    for (auto _ : state) {
        bool ok = VAesGcm::Seal(d.key.data(), keyLen, d.iv.data(), 12, d.aad.data(), 13, d.in.data(), kSize,
                                d.out.data(), d.tag);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void OursGcmOpen(benchmark::State& state, int keyLen) {
    Inputs d;
    // Sealing in place leaves the ciphertext in d.in. The loop writes to d.out, so the ciphertext
    // and tag stay valid for every pass. After a failure here, SkipWithError keeps the loop from
    // running.
    if (!VAesGcm::Seal(d.key.data(), keyLen, d.iv.data(), 12, d.aad.data(), 13, d.in.data(), kSize,
                       d.in.data(), d.tag))
        state.SkipWithError("seal failed");
    for (auto _ : state) {
        bool ok = VAesGcm::Open(d.key.data(), keyLen, d.iv.data(), 12, d.aad.data(), 13, d.in.data(), kSize,
                                d.tag, d.out.data());
        if (!ok) state.SkipWithError("open failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void OsslGcm(benchmark::State& state, int keyLen, bool seal) {
    Inputs d;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    if (!seal) {  // make a valid tag first
        EVP_EncryptInit_ex(ctx, Gcm(keyLen), nullptr, d.key.data(), d.iv.data());
        EVP_EncryptUpdate(ctx, nullptr, &n, d.aad.data(), 13);
        EVP_EncryptUpdate(ctx, d.in.data(), &n, d.in.data(), kSize);
        EVP_EncryptFinal_ex(ctx, d.out.data(), &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, d.tag);
    }
    for (auto _ : state) {
        // Passing cipher and key again redoes the key setup on each pass, while the context
        // allocation stays outside the timing. GCM's default IV length is 12 bytes, matching the
        // 12 given to VAesGcm.
        EVP_CipherInit_ex(ctx, Gcm(keyLen), nullptr, d.key.data(), d.iv.data(), seal ? 1 : 0);
        EVP_CipherUpdate(ctx, nullptr, &n, d.aad.data(), 13);
        EVP_CipherUpdate(ctx, d.out.data(), &n, d.in.data(), kSize);
        // The expected tag must be set before the final call, which checks it; when sealing, the
        // tag exists only after that call.
        if (!seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, d.tag);
        if (EVP_CipherFinal_ex(ctx, d.out.data() + n, &n) != 1) state.SkipWithError("openssl failed");
        if (seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, d.tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_Velmor_Aes128GcmSeal(benchmark::State& s) { OursGcmSeal(s, 16); }
void BM_OpenSsl_Aes128GcmSeal(benchmark::State& s) { OsslGcm(s, 16, true); }
void BM_Velmor_Aes256GcmSeal(benchmark::State& s) { OursGcmSeal(s, 32); }
void BM_OpenSsl_Aes256GcmSeal(benchmark::State& s) { OsslGcm(s, 32, true); }
void BM_Velmor_Aes128GcmOpen(benchmark::State& s) { OursGcmOpen(s, 16); }
void BM_OpenSsl_Aes128GcmOpen(benchmark::State& s) { OsslGcm(s, 16, false); }
void BM_Velmor_Aes256GcmOpen(benchmark::State& s) { OursGcmOpen(s, 32); }
void BM_OpenSsl_Aes256GcmOpen(benchmark::State& s) { OsslGcm(s, 32, false); }

void BM_Velmor_Aes256CbcDecrypt(benchmark::State& state) {
    Inputs d;
    uint8_t iv[16];
    for (auto _ : state) {
        // Every pass starts from the same IV, whatever the call leaves in the local copy.
        std::copy(d.iv.begin(), d.iv.end(), iv);
        bool ok = VAesCbc::Decrypt256(d.in.data(), kSize, d.out.data(), iv, d.key.data());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_OpenSsl_Aes256CbcDecrypt(benchmark::State& state) {
    Inputs d;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    for (auto _ : state) {
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, d.key.data(), d.iv.data());
        // The input is random, with no valid padding at its end. With padding off, all 1024 blocks
        // are plain data and the final call has no padding to check.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, d.out.data(), &n, d.in.data(), kSize);
        EVP_DecryptFinal_ex(ctx, d.out.data() + n, &n);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// The constant-time software path, for reference (no AES-NI, no PCLMULQDQ).
void BM_Velmor_Aes128GcmSeal_Software(benchmark::State& state) {
    const uint32_t previous =
        VCpuSetFeatureMaskForTesting((1u << kVCpuAesNi) | (1u << kVCpuPclmulqdq) | (1u << kVCpuSsse3));
    OursGcmSeal(state, 16);
    // Puts the earlier mask back so that later benchmarks in this process are not affected.
    VCpuSetFeatureMaskForTesting(previous);
}

}  // namespace

BENCHMARK(BM_Velmor_Aes128GcmSeal);
BENCHMARK(BM_OpenSsl_Aes128GcmSeal);
BENCHMARK(BM_Velmor_Aes256GcmSeal);
BENCHMARK(BM_OpenSsl_Aes256GcmSeal);
BENCHMARK(BM_Velmor_Aes128GcmOpen);
BENCHMARK(BM_OpenSsl_Aes128GcmOpen);
BENCHMARK(BM_Velmor_Aes256GcmOpen);
BENCHMARK(BM_OpenSsl_Aes256GcmOpen);
BENCHMARK(BM_Velmor_Aes256CbcDecrypt);
BENCHMARK(BM_OpenSsl_Aes256CbcDecrypt);
BENCHMARK(BM_Velmor_Aes128GcmSeal_Software);
