// ML-KEM-768 key generation and decapsulation, and the whole hybrid key share, beside our X25519
// in the same run: no library on the test machines implements ML-KEM to compare with, so the
// figures are absolute. Every ClientHello pays one key generation and one X25519 public key; a
// server that picks the hybrid group costs one decapsulation and one X25519 agreement.
#include "Crypto/VMlKem768.h"
#include "Crypto/VX25519.h"
#include "Crypto/VX25519MlKem768.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

struct MlKemBenchInputs {
    uint8_t d[32], z[32], priv[32], m[32], coins[32];
    uint8_t ek[VMlKem768::kEncapsKeySize], dk[VMlKem768::kDecapsKeySize];
    uint8_t share[VX25519MlKem768::kClientShareSize];
    uint8_t serverShare[VX25519MlKem768::kServerShareSize];
    uint8_t out[64];

    MlKemBenchInputs() {
        for (int i = 0; i < 32; ++i) {
            d[i] = uint8_t(i * 7 + 1);
            z[i] = uint8_t(i * 13 + 5);
            priv[i] = uint8_t(0x80 ^ i);
            m[i] = uint8_t(i * 3);
            coins[i] = uint8_t(255 - i);
        }
        (void)VX25519MlKem768::MakeKeyShare(priv, d, z, share, dk);
        std::memcpy(ek, share, sizeof ek);
        // A server share: a K-PKE encryption to our key and an X25519 key of its own.
        VMlKem768::PkeEncrypt(ek, m, coins, serverShare);
        uint8_t serverPriv[32];
        for (int i = 0; i < 32; ++i) serverPriv[i] = uint8_t(i * 11 + 2);
        VX25519::PublicKey(serverPriv, serverShare + VMlKem768::kCiphertextSize);
    }
};

void BM_MlKem768_KeyGen_Velmor(benchmark::State& state) {
    MlKemBenchInputs in;
    for (auto _ : state) benchmark::DoNotOptimize(VMlKem768::GenerateKeyPair(in.d, in.z, in.ek, in.dk));
}

void BM_MlKem768_Decapsulate_Velmor(benchmark::State& state) {
    MlKemBenchInputs in;
    for (auto _ : state) benchmark::DoNotOptimize(VMlKem768::Decapsulate(in.dk, in.serverShare, in.out));
}

void BM_MlKem768_X25519PublicKey_Velmor(benchmark::State& state) {
    MlKemBenchInputs in;
    for (auto _ : state) {
        VX25519::PublicKey(in.priv, in.out);
        benchmark::DoNotOptimize(in.out);
    }
}

void BM_MlKem768_HybridKeyShare_Velmor(benchmark::State& state) {
    MlKemBenchInputs in;
    for (auto _ : state)
        benchmark::DoNotOptimize(VX25519MlKem768::MakeKeyShare(in.priv, in.d, in.z, in.share, in.dk));
}

void BM_MlKem768_HybridSharedSecret_Velmor(benchmark::State& state) {
    MlKemBenchInputs in;
    for (auto _ : state)
        benchmark::DoNotOptimize(VX25519MlKem768::SharedSecret(in.serverShare, in.priv, in.dk, in.out));
}

}  // namespace

BENCHMARK(BM_MlKem768_KeyGen_Velmor);
BENCHMARK(BM_MlKem768_Decapsulate_Velmor);
BENCHMARK(BM_MlKem768_X25519PublicKey_Velmor);
BENCHMARK(BM_MlKem768_HybridKeyShare_Velmor);
BENCHMARK(BM_MlKem768_HybridSharedSecret_Velmor);
