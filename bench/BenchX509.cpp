// Certificate parsing: every root of Debian's bundle read by ours (the key and the subject
// digest) and by OpenSSL's d2i_X509 (the whole certificate) in the same run. Certificates per
// second.
#include "Net/Tls/VX509Certificate.h"

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Measures how fast the system's root certificates are parsed, by our parser and by OpenSSL. Both
// cases first load the bundle through this function, which turns each PEM block into DER bytes,
// and then parse the whole list once per iteration. A missing bundle gives an empty list, and the
// case is skipped.
std::vector<std::vector<uint8_t>> BenchBundleRoots() {
    std::vector<std::vector<uint8_t>> roots;
    FILE* f = std::fopen("/etc/ssl/certs/ca-certificates.crt", "rb");
    if (!f) return roots;
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read(f, &name, &header, &data, &length) == 1) {
        // Blocks of another type are passed over, but their buffers are still freed below, since
        // PEM_read allocates all three for each block.
        if (std::strcmp(name, "CERTIFICATE") == 0) roots.emplace_back(data, data + length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    std::fclose(f);
    return roots;
}

void BM_X509ParseOurs(benchmark::State& state) {
    const auto roots = BenchBundleRoots();
    if (roots.empty()) {
        state.SkipWithError("ca-certificates is not installed");
        return;
    }
    for (auto _ : state) {
        for (const auto& der : roots) {
            // A fresh, zeroed record for each certificate, so nothing carries over from the one
            // before.
            VX509Certificate record{};
            if (!VX509Certificate::Parse(der.data(), int32_t(der.size()), &record)) {
                state.SkipWithError("a root was refused");
                return;
            }
            benchmark::DoNotOptimize(record.keyType);
        }
    }
    // One iteration covers the whole list: 1000 iterations over 140 roots count as 140000
    // certificates, while the time shown is for one pass.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(roots.size()));
}
BENCHMARK(BM_X509ParseOurs)->Unit(benchmark::kMicrosecond);

void BM_X509ParseReference(benchmark::State& state) {
    const auto roots = BenchBundleRoots();
    if (roots.empty()) {
        state.SkipWithError("ca-certificates is not installed");
        return;
    }
    for (auto _ : state) {
        for (const auto& der : roots) {
            // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy made
            // anew for each certificate.
            const uint8_t* p = der.data();
            X509* cert = d2i_X509(nullptr, &p, long(der.size()));
            if (!cert) {
                state.SkipWithError("a root was refused");
                return;
            }
            benchmark::DoNotOptimize(cert);
            // Freeing is part of the measured time, as each call allocates a new object.
            X509_free(cert);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(roots.size()));
}
BENCHMARK(BM_X509ParseReference)->Unit(benchmark::kMicrosecond);

}  // namespace
