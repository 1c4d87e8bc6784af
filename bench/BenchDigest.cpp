// Digest throughput at 16 KiB messages: ours (accelerated paths where the processor has them,
// and the portable path with them masked off) against OpenSSL's EVP one-shot.
#include "Base/Platform/VCpu.h"
#include "Crypto/VHmac.h"
#include "Crypto/VMd5.h"
#include "Crypto/VSha1.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha3.h"
#include "Crypto/VSha512.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace {

// Measures hash functions over one shared pseudo-random message. Run holds the timing loop and
// takes any callable with the arguments data, length and output; Evp wraps an OpenSSL digest in
// such a callable, so both libraries go through the same loop. Run also sets the processor feature
// mask for the length of a case, which is how the portable variants are made.
constexpr size_t kSize = 16 * 1024;

// The message is filled once, on the first call, and every later case reads the same bytes.
const std::vector<uint8_t>& Message() {
    static std::vector<uint8_t> m = [] {
        std::vector<uint8_t> v(kSize);
        uint32_t x = 12345;
        for (auto& b : v) {
            x = x * 1103515245u + 12345u;
            b = uint8_t(x >> 24);
        }
        return v;
    }();
    return m;
}

template <typename F> void Run(benchmark::State& state, F hash, bool portable = false) {
    const auto& m = Message();
    // All bits set hides every processor feature, zero hides none. The previous mask is kept and
    // put back after the loop, so a portable case does not slow down the cases that run after it.
    const uint32_t old = VCpuSetFeatureMaskForTesting(portable ? ~0u : 0u);
    // 64 bytes fit the longest digest used here, SHA-512; the shorter ones fill only the front.
    uint8_t out[64];
    for (auto _ : state) {
        hash(m.data(), m.size(), out);
        benchmark::DoNotOptimize(out);
    }
    VCpuSetFeatureMaskForTesting(old);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}

// The digest descriptor belongs to OpenSSL and is not freed. The null arguments mean that no
// output length is reported and the default implementation is used.
void Evp(benchmark::State& state, const EVP_MD* md) {
    Run(state,
        [md](const uint8_t* d, size_t n, uint8_t* out) { EVP_Digest(d, n, out, nullptr, md, nullptr); });
}

void BM_Digest_Sha256_Velmor(benchmark::State& s) { Run(s, VSha256::Hash); }
void BM_Digest_Sha256_VelmorPortable(benchmark::State& s) { Run(s, VSha256::Hash, true); }
void BM_Digest_Sha256_OpenSsl(benchmark::State& s) { Evp(s, EVP_sha256()); }
void BM_Digest_Sha512_Velmor(benchmark::State& s) { Run(s, VSha512::Hash); }
void BM_Digest_Sha512_OpenSsl(benchmark::State& s) { Evp(s, EVP_sha512()); }
void BM_Digest_Sha1_Velmor(benchmark::State& s) { Run(s, VSha1::Hash); }
void BM_Digest_Sha1_VelmorPortable(benchmark::State& s) { Run(s, VSha1::Hash, true); }
void BM_Digest_Sha1_OpenSsl(benchmark::State& s) { Evp(s, EVP_sha1()); }
void BM_Digest_Md5_Velmor(benchmark::State& s) { Run(s, VMd5::Hash); }
void BM_Digest_Md5_OpenSsl(benchmark::State& s) { Evp(s, EVP_md5()); }
void BM_Digest_Sha3_256_Velmor(benchmark::State& s) {
    // The lambda adapts the length type; 16384 fits an int32_t easily.
    Run(s, [](const uint8_t* d, size_t n, uint8_t* out) { VSha3::Hash256(d, int32_t(n), out); });
}
void BM_Digest_Sha3_256_OpenSsl(benchmark::State& s) { Evp(s, EVP_sha3_256()); }
void BM_Digest_HmacSha256_Velmor(benchmark::State& s) {
    // The 3-byte key is shorter than the 64-byte SHA-256 block, so HMAC pads it and does not hash
    // it first.
    Run(s, [](const uint8_t* d, size_t n, uint8_t* out) { VHmacSha256("key", 3, d, int32_t(n), out); });
}
void BM_Digest_HmacSha256_OpenSsl(benchmark::State& s) {
    Run(s,
        [](const uint8_t* d, size_t n, uint8_t* out) { HMAC(EVP_sha256(), "key", 3, d, n, out, nullptr); });
}

BENCHMARK(BM_Digest_Sha256_Velmor);
BENCHMARK(BM_Digest_Sha256_VelmorPortable);
BENCHMARK(BM_Digest_Sha256_OpenSsl);
BENCHMARK(BM_Digest_Sha512_Velmor);
BENCHMARK(BM_Digest_Sha512_OpenSsl);
BENCHMARK(BM_Digest_Sha1_Velmor);
BENCHMARK(BM_Digest_Sha1_VelmorPortable);
BENCHMARK(BM_Digest_Sha1_OpenSsl);
BENCHMARK(BM_Digest_Md5_Velmor);
BENCHMARK(BM_Digest_Md5_OpenSsl);
BENCHMARK(BM_Digest_Sha3_256_Velmor);
BENCHMARK(BM_Digest_Sha3_256_OpenSsl);
BENCHMARK(BM_Digest_HmacSha256_Velmor);
BENCHMARK(BM_Digest_HmacSha256_OpenSsl);

}  // namespace
