// Chain verification against a store loaded from Debian's bundle (plus the test root): a
// 3-certificate RSA-2048 chain and a P-256 chain, leaf and intermediate sent, the root in the
// store. Ours: VX509TrustStore::Verify over the parsed list; the reference: OpenSSL's
// X509_verify_cert with an X509_STORE of the same bundle, host and time set alike. The chains come
// from the chain tests' generator (python3-cryptography). Chains per second.
#include "Net/Tls/VX509CertList.h"
#include "Net/Tls/VX509TrustStore.h"

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Times the verification of a two-certificate list against a large root store, by our code and by
// OpenSSL. BenchChainLoad fills this struct from generated files and writes a bundle that contains
// the matching root. Both benchmarks then load that bundle into their own kind of store before the
// loop, so only verification is timed, not file reading or parsing of the roots.
struct BenchChain {
    std::vector<std::vector<uint8_t>> certs;  // leaf, intermediate
    std::string bundlePath;                   // Debian's bundle with the chain's root appended
    std::string host = "www.example.com";
    std::string time;
    int64_t epoch = 0;
};

// A file that cannot be opened gives an empty string, which BenchChainLoad tests to detect missing
// input.
std::string BenchChainRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The generator's output folder, removed at exit.
struct BenchChainDir {
    std::string path;
    ~BenchChainDir() {
        // The path is empty when no folder was made, and then nothing is run.
        if (!path.empty()) (void)std::system(("rm -rf '" + path + "'").c_str());
    }
};

// Runs the generator once into a temporary folder; the case's chain, or none.
bool BenchChainLoad(const std::string& name, BenchChain* out) {
    // Static, so the cases share one generated folder, and its destructor removes it at exit.
    static BenchChainDir made;
    std::string& dir = made.path;
    if (dir.empty()) {
        char pattern[] = "/tmp/velmor-bench-chain-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array and not a literal.
        if (!mkdtemp(pattern)) return false;
        // Stored before the generator runs, so the folder is also removed when the generator
        // fails. The generator is not started a second time after that; later calls go straight to
        // reading the files.
        dir = pattern;
        const std::string command = "/usr/bin/python3 " VELMOR_BENCH_SOURCE_DIR
                                    "/../tests/fixtures/x509/make_chains.py " +
                                    dir + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return false;
    }
    const std::string folder = dir + "/" + name + "/";
    // The order matters: callers take index 0 as the leaf and index 1 as the intermediate.
    for (const char* file : {"leaf.der", "inter-1.der"}) {
        const std::string der = BenchChainRead(folder + file);
        if (der.empty()) return false;
        out->certs.emplace_back(der.begin(), der.end());
    }
    std::ifstream manifest(dir + "/manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream in(line);
        std::string caseName, host, epoch;
        if (in >> caseName >> host >> epoch >> out->time && caseName == name)
            out->epoch = std::atoll(epoch.c_str());
    }
    const std::string bundle = BenchChainRead("/etc/ssl/certs/ca-certificates.crt");
    if (bundle.empty() || out->time.empty()) return false;
    out->bundlePath = folder + "bundle.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a caller opens it.
    std::ofstream(out->bundlePath, std::ios::binary) << bundle << BenchChainRead(folder + "root.pem");
    return true;
}

void BenchChainOurs(benchmark::State& state, const char* name) {
    BenchChain chain;
    if (!BenchChainLoad(name, &chain)) {
        state.SkipWithError("python3-cryptography or ca-certificates is missing");
        return;
    }
    // Filled once before the loop and only passed to Verify there, so the cost of parsing the
    // bundle is left out.
    VX509CertList store;
    const std::string text = BenchChainRead(chain.bundlePath);
    int32_t added = 0;
    (void)VX509ParsePemBundle(&store, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()),
                              &added);
    // These point into chain.certs, so chain must outlive the loop and its vectors must not
    // change.
    const uint8_t* certs[2] = {chain.certs[0].data(), chain.certs[1].data()};
    const int32_t lengths[2] = {int32_t(chain.certs[0].size()), int32_t(chain.certs[1].size())};
    const uint8_t* host = reinterpret_cast<const uint8_t*>(chain.host.data());
    const uint8_t* now = reinterpret_cast<const uint8_t*>(chain.time.data());
    for (auto _ : state) {
        // A refusal stops the case, so a fast failure cannot pass for a good time.
        if (!VX509TrustStore::Verify(&store, certs, lengths, 2, host, int32_t(chain.host.size()), now)) {
            state.SkipWithError("the chain was refused");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BenchChainReference(benchmark::State& state, const char* name) {
    BenchChain chain;
    if (!BenchChainLoad(name, &chain)) {
        state.SkipWithError("python3-cryptography or ca-certificates is missing");
        return;
    }
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_load_file(store, chain.bundlePath.c_str()) != 1) {
        state.SkipWithError("the bundle did not load");
        // Also reached when the store was not created; freeing null does nothing.
        X509_STORE_free(store);
        return;
    }
    const uint8_t* p = chain.certs[0].data();
    X509* leaf = d2i_X509(nullptr, &p, long(chain.certs[0].size()));
    // Set again for the second certificate, since the first parse moved p to the end of the leaf.
    p = chain.certs[1].data();
    X509* inter = d2i_X509(nullptr, &p, long(chain.certs[1].size()));
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The stack holds the intermediate from here on, and sk_X509_pop_free below releases it with
    // the stack. The leaf is not in the stack and is freed on its own.
    sk_X509_push(untrusted, inter);
    for (auto _ : state) {
        // A context serves one verification, so making, configuring and freeing it is part of each
        // iteration's time.
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, untrusted);
        // The parameters belong to the context and must not be freed here.
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        // Level 2 asks for at least 112 bits of security, which RSA-2048 just meets.
        X509_VERIFY_PARAM_set_auth_level(param, 2);
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
        // A fixed time keeps the result independent of the system clock, so the generated
        // certificates do not expire for the benchmark.
        X509_VERIFY_PARAM_set_time(param, time_t(chain.epoch));
        X509_VERIFY_PARAM_set1_host(param, chain.host.c_str(), chain.host.size());
        const int ok = X509_verify_cert(ctx);
        X509_STORE_CTX_free(ctx);
        if (ok != 1) {
            state.SkipWithError("the chain was refused");
            // Leaves the loop instead of returning, so the objects below are still freed.
            break;
        }
    }
    sk_X509_pop_free(untrusted, X509_free);
    X509_free(leaf);
    X509_STORE_free(store);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The second argument is only the label in the benchmark's name; the string is the chain's folder
// and its case name in the manifest, so it must match what the generator writes.
BENCHMARK_CAPTURE(BenchChainOurs, rsa2048, "alg-rsa2048-sha256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BenchChainReference, rsa2048, "alg-rsa2048-sha256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BenchChainOurs, p256, "alg-p256-sha256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BenchChainReference, p256, "alg-p256-sha256")->Unit(benchmark::kMicrosecond);

}  // namespace
