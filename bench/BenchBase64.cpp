// Base64 encoding of 1 MiB: our SSSE3 and scalar paths against OpenSSL's block encoder.
#include "Base/Buffer/VBase64.h"
#include "Base/Platform/VCpu.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

constexpr size_t kInput = 1 << 20;

std::vector<uint8_t> Input() {
    std::vector<uint8_t> data(kInput);
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24);
    }
    return data;
}

void BM_OpenSsl_Base64Encode(benchmark::State& state) {
    const auto data = Input();
    std::vector<unsigned char> out(VBase64EncodedLength(kInput) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), data.data(), int(data.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInput));
}

void RunOurs(benchmark::State& state, uint32_t disabled) {
    const auto data = Input();
    std::vector<char> out(VBase64EncodedLength(kInput));
    const uint32_t previous = VCpuSetFeatureMaskForTesting(disabled);
    for (auto _ : state) benchmark::DoNotOptimize(VBase64Encode(data.data(), data.size(), out.data()));
    VCpuSetFeatureMaskForTesting(previous);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInput));
}

void BM_Velmor_Base64EncodeSsse3(benchmark::State& state) { RunOurs(state, 0); }
void BM_Velmor_Base64EncodeScalar(benchmark::State& state) { RunOurs(state, 1u << kVCpuSsse3); }

}  // namespace

BENCHMARK(BM_OpenSsl_Base64Encode);
BENCHMARK(BM_Velmor_Base64EncodeSsse3);
BENCHMARK(BM_Velmor_Base64EncodeScalar);
