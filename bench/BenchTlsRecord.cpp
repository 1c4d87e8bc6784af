// TLS 1.3 records of 16 KiB: sealing and opening with our record layer against OpenSSL's EVP
// AEAD calls over the same header and nonce, for the three suites; for ChaCha20-Poly1305 also
// our bare AEAD, the baseline the record layer's own cost is measured against.
#include "Crypto/VChaChaPoly.h"
#include "Net/Tls/VTlsRecord.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kRecContent = 16 * 1024;
constexpr uint64_t kRecSequence = 7;

struct RecBenchInputs {
    std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x42), iv = std::vector<uint8_t>(12, 0x24),
                         content = std::vector<uint8_t>(kRecContent, 0x5A),
                         record = std::vector<uint8_t>(kRecContent + 22),
                         out = std::vector<uint8_t>(kRecContent + 1);
    uint8_t nonce[12];
    uint8_t header[5] = {23, 3, 3, uint8_t((kRecContent + 17) >> 8), uint8_t(kRecContent + 17)};
    RecBenchInputs() { VTlsRecord::MakeNonce(iv.data(), kRecSequence, nonce); }
};

using RecSeal = bool (*)(const uint8_t*, const uint8_t*, uint64_t, uint8_t, const uint8_t*, int32_t, uint8_t*,
                         int32_t*);
using RecOpen = bool (*)(const uint8_t*, const uint8_t*, uint64_t, const uint8_t*, int32_t, uint8_t*,
                         int32_t*, uint8_t*);

void RecBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * kRecContent); }

void RecSealVelmor(benchmark::State& state, RecSeal seal) {
    RecBenchInputs in;
    int32_t length = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(seal(in.key.data(), in.iv.data(), kRecSequence, 23, in.content.data(),
                                      kRecContent, in.record.data(), &length));
    }
    RecBytes(state);
}

void RecOpenVelmor(benchmark::State& state, RecSeal seal, RecOpen open) {
    RecBenchInputs in;
    int32_t length = 0;
    if (!seal(in.key.data(), in.iv.data(), kRecSequence, 23, in.content.data(), kRecContent, in.record.data(),
              &length))
        state.SkipWithError("seal failed");
    uint8_t type = 0;
    int32_t contentLength = 0;
    for (auto _ : state) {
        if (!open(in.key.data(), in.iv.data(), kRecSequence, in.record.data(), length, in.out.data(),
                  &contentLength, &type))
            state.SkipWithError("open failed");
    }
    RecBytes(state);
}

// The EVP calls one record needs: the inner plaintext (content and type) under the header.
void RecSealEvp(benchmark::State& state, const EVP_CIPHER* cipher) {
    RecBenchInputs in;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> inner(in.content);
    inner.push_back(23);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(ctx, cipher, nullptr, in.key.data(), in.nonce);
        EVP_EncryptUpdate(ctx, nullptr, &n, in.header, 5);
        EVP_EncryptUpdate(ctx, in.record.data() + 5, &n, inner.data(), kRecContent + 1);
        EVP_EncryptFinal_ex(ctx, in.record.data() + 5 + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, in.record.data() + 5 + kRecContent + 1);
        benchmark::DoNotOptimize(in.record.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    RecBytes(state);
}

void RecOpenEvp(benchmark::State& state, const EVP_CIPHER* cipher, RecSeal seal) {
    RecBenchInputs in;
    int32_t length = 0;
    if (!seal(in.key.data(), in.iv.data(), kRecSequence, 23, in.content.data(), kRecContent, in.record.data(),
              &length))
        state.SkipWithError("seal failed");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t tag[16];
    for (auto _ : state) {
        int n = 0;
        std::memcpy(tag, in.record.data() + 5 + kRecContent + 1, 16);
        EVP_DecryptInit_ex(ctx, cipher, nullptr, in.key.data(), in.nonce);
        EVP_DecryptUpdate(ctx, nullptr, &n, in.record.data(), 5);
        EVP_DecryptUpdate(ctx, in.out.data(), &n, in.record.data() + 5, kRecContent + 1);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(ctx, in.out.data() + n, &n) != 1) state.SkipWithError("open failed");
    }
    EVP_CIPHER_CTX_free(ctx);
    RecBytes(state);
}

void BM_TlsRecord_Seal_Aes128Gcm_Velmor(benchmark::State& s) { RecSealVelmor(s, VTlsRecord::SealAes128Gcm); }
void BM_TlsRecord_Seal_Aes128Gcm_OpenSsl(benchmark::State& s) { RecSealEvp(s, EVP_aes_128_gcm()); }
void BM_TlsRecord_Open_Aes128Gcm_Velmor(benchmark::State& s) {
    RecOpenVelmor(s, VTlsRecord::SealAes128Gcm, VTlsRecord::OpenAes128Gcm);
}
void BM_TlsRecord_Open_Aes128Gcm_OpenSsl(benchmark::State& s) {
    RecOpenEvp(s, EVP_aes_128_gcm(), VTlsRecord::SealAes128Gcm);
}
void BM_TlsRecord_Seal_Aes256Gcm_Velmor(benchmark::State& s) { RecSealVelmor(s, VTlsRecord::SealAes256Gcm); }
void BM_TlsRecord_Seal_Aes256Gcm_OpenSsl(benchmark::State& s) { RecSealEvp(s, EVP_aes_256_gcm()); }
void BM_TlsRecord_Open_Aes256Gcm_Velmor(benchmark::State& s) {
    RecOpenVelmor(s, VTlsRecord::SealAes256Gcm, VTlsRecord::OpenAes256Gcm);
}
void BM_TlsRecord_Open_Aes256Gcm_OpenSsl(benchmark::State& s) {
    RecOpenEvp(s, EVP_aes_256_gcm(), VTlsRecord::SealAes256Gcm);
}
void BM_TlsRecord_Seal_ChaCha20Poly1305_Velmor(benchmark::State& s) {
    RecSealVelmor(s, VTlsRecord::SealChaCha20Poly1305);
}
void BM_TlsRecord_Seal_ChaCha20Poly1305_OpenSsl(benchmark::State& s) {
    RecSealEvp(s, EVP_chacha20_poly1305());
}
void BM_TlsRecord_Open_ChaCha20Poly1305_Velmor(benchmark::State& s) {
    RecOpenVelmor(s, VTlsRecord::SealChaCha20Poly1305, VTlsRecord::OpenChaCha20Poly1305);
}
void BM_TlsRecord_Open_ChaCha20Poly1305_OpenSsl(benchmark::State& s) {
    RecOpenEvp(s, EVP_chacha20_poly1305(), VTlsRecord::SealChaCha20Poly1305);
}

// Our AEAD alone over the same inner plaintext and header.
void BM_TlsRecord_Seal_ChaCha20Poly1305_BareAead(benchmark::State& state) {
    RecBenchInputs in;
    std::vector<uint8_t> inner(in.content);
    inner.push_back(23);
    uint8_t tag[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(VChaChaPoly::Seal(in.key.data(), in.nonce, in.header, 5, inner.data(),
                                                   kRecContent + 1, in.record.data() + 5, tag));
    }
    RecBytes(state);
}

void BM_TlsRecord_Open_ChaCha20Poly1305_BareAead(benchmark::State& state) {
    RecBenchInputs in;
    std::vector<uint8_t> inner(in.content);
    inner.push_back(23);
    uint8_t tag[16];
    (void)VChaChaPoly::Seal(in.key.data(), in.nonce, in.header, 5, inner.data(), kRecContent + 1,
                            in.record.data() + 5, tag);
    for (auto _ : state) {
        if (!VChaChaPoly::Open(in.key.data(), in.nonce, in.header, 5, in.record.data() + 5, kRecContent + 1,
                               tag, in.out.data()))
            state.SkipWithError("open failed");
    }
    RecBytes(state);
}

}  // namespace

BENCHMARK(BM_TlsRecord_Seal_Aes128Gcm_Velmor);
BENCHMARK(BM_TlsRecord_Seal_Aes128Gcm_OpenSsl);
BENCHMARK(BM_TlsRecord_Open_Aes128Gcm_Velmor);
BENCHMARK(BM_TlsRecord_Open_Aes128Gcm_OpenSsl);
BENCHMARK(BM_TlsRecord_Seal_Aes256Gcm_Velmor);
BENCHMARK(BM_TlsRecord_Seal_Aes256Gcm_OpenSsl);
BENCHMARK(BM_TlsRecord_Open_Aes256Gcm_Velmor);
BENCHMARK(BM_TlsRecord_Open_Aes256Gcm_OpenSsl);
BENCHMARK(BM_TlsRecord_Seal_ChaCha20Poly1305_Velmor);
BENCHMARK(BM_TlsRecord_Seal_ChaCha20Poly1305_BareAead);
BENCHMARK(BM_TlsRecord_Seal_ChaCha20Poly1305_OpenSsl);
BENCHMARK(BM_TlsRecord_Open_ChaCha20Poly1305_Velmor);
BENCHMARK(BM_TlsRecord_Open_ChaCha20Poly1305_BareAead);
BENCHMARK(BM_TlsRecord_Open_ChaCha20Poly1305_OpenSsl);
