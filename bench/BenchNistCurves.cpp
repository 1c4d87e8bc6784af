// P-256 and P-384 key generation, ECDH, signing and verification, and P-521 verification: ours
// against OpenSSL's EVP in the same run. The P-256 key generation is the key share every
// ClientHello pays for.
#include "Crypto/VEcdsaDer.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VP521.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

// One OpenSSL key of the curve with its private scalar and public X || Y as our byte forms, plus a
// second key for the agreement and a signature of a fixed hash.
struct NistBenchKey {
    EVP_PKEY* key = nullptr;
    EVP_PKEY* peer = nullptr;
    // Bytes in one scalar or coordinate: 32 for P-256, 48 for P-384, 66 for P-521.
    int width = 0;
    std::vector<uint8_t> priv, pub, peerPub, hash, rs, der;

    NistBenchKey(const char* curve, int w) : width(w) {
        key = EVP_EC_gen(curve);
        peer = EVP_EC_gen(curve);
        priv = Scalar(key);
        pub = Point(key);
        peerPub = Point(peer);
        // The hash is as wide as the curve but at most 64 bytes, so P-521 gets 64 although its
        // width is 66.
        hash.resize(size_t(w < 64 ? w : 64));
        for (size_t i = 0; i < hash.size(); ++i) hash[i] = uint8_t(i * 37 + 11);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        // Capacity on the way in, actual length on the way out. The longest DER signature here,
        // for P-521, takes 3 + 2 * 68 = 139 bytes, so 160 hold it until the second resize trims
        // the tail.
        size_t len = 160;
        der.resize(len);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_sign(ctx, der.data(), &len, hash.data(), hash.size());
        der.resize(len);
        EVP_PKEY_CTX_free(ctx);
        // r fills the first w bytes and s the next w, so for P-256 s starts at byte 32 whatever
        // the DER lengths were.
        rs.resize(size_t(2 * w));
        (void)VEcdsaDer::Decode(der.data(), int32_t(der.size()), rs.data(), rs.data() + w, w);
    }
    ~NistBenchKey() {
        EVP_PKEY_free(key);
        EVP_PKEY_free(peer);
    }
    std::vector<uint8_t> Scalar(EVP_PKEY* k) const {
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        std::vector<uint8_t> out(static_cast<size_t>(width));
        // Pads with leading zeros to the full width; a scalar whose top byte is zero would
        // otherwise come out short.
        BN_bn2binpad(d, out.data(), width);
        BN_free(d);
        return out;
    }
    std::vector<uint8_t> Point(EVP_PKEY* k) const {
        uint8_t buf[200];
        size_t len = 0;
        // len comes back as 1 + 2 * width, so 133 for P-521, which fits in buf.
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len);
        return std::vector<uint8_t>(buf + 1, buf + len);  // without the 0x04 format octet
    }
};

// Whatever is neither 256 nor 384 means P-521, so both 521 and 8 * 66 = 528 select it.
const char* NistBenchName(int bits) { return bits == 256 ? "P-256" : bits == 384 ? "P-384" : "P-521"; }

// Times the public key computation from one fixed scalar; the OpenSSL case also draws a new
// private key and frees the key object in each pass.
template <class Curve> void BM_Nist_KeyGen_Velmor(benchmark::State& state) {
    NistBenchKey in(NistBenchName(8 * Curve::kBytes), Curve::kBytes);
    uint8_t out[2 * Curve::kBytes];
    for (auto _ : state) benchmark::DoNotOptimize(Curve::PublicKeyFromPrivate(in.priv.data(), out));
}

void BM_Nist_KeyGen_OpenSsl(benchmark::State& state) {
    const char* name = NistBenchName(int(state.range(0)));
    for (auto _ : state) {
        EVP_PKEY* k = EVP_EC_gen(name);
        benchmark::DoNotOptimize(k);
        EVP_PKEY_free(k);
    }
}

template <class Curve> void BM_Nist_Ecdh_Velmor(benchmark::State& state) {
    NistBenchKey in(NistBenchName(8 * Curve::kBytes), Curve::kBytes);
    uint8_t out[Curve::kBytes];
    for (auto _ : state) benchmark::DoNotOptimize(Curve::Ecdh(in.priv.data(), in.peerPub.data(), out));
}

void BM_Nist_Ecdh_OpenSsl(benchmark::State& state) {
    const int bits = int(state.range(0));
    NistBenchKey in(NistBenchName(bits), bits / 8);
    uint8_t out[64];
    for (auto _ : state) {
        // The context is built and given its peer inside the loop, so this set-up counts in the
        // OpenSSL time.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(in.key, nullptr);
        size_t len = sizeof out;
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, in.peer);
        EVP_PKEY_derive(ctx, out, &len);
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
}

template <class Curve> void BM_Nist_Sign_Velmor(benchmark::State& state) {
    NistBenchKey in(NistBenchName(8 * Curve::kBytes), Curve::kBytes);
    uint8_t out[2 * Curve::kBytes];
    for (auto _ : state) benchmark::DoNotOptimize(Curve::EcdsaSign(in.priv.data(), in.hash.data(), out));
}

void BM_Nist_Sign_OpenSsl(benchmark::State& state) {
    const int bits = int(state.range(0));
    NistBenchKey in(NistBenchName(bits), bits / 8);
    uint8_t out[160];
    // Set up once outside the loop, so that only signing is timed.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(in.key, nullptr);
    EVP_PKEY_sign_init(ctx);
    for (auto _ : state) {
        // Reset in each pass because the call overwrites it with the signature's length, which
        // varies; a short one would otherwise cut the capacity offered to the next.
        size_t len = sizeof out;
        benchmark::DoNotOptimize(EVP_PKEY_sign(ctx, out, &len, in.hash.data(), in.hash.size()));
    }
    EVP_PKEY_CTX_free(ctx);
}

// Takes r and s already decoded by the constructor, whereas the OpenSSL case parses the DER form
// in every pass.
template <class Curve> void BM_Nist_Verify_Velmor(benchmark::State& state) {
    NistBenchKey in(NistBenchName(8 * Curve::kBytes), Curve::kBytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(Curve::EcdsaVerify(in.pub.data(), in.hash.data(), in.rs.data()));
}

void BM_Nist_Verify_OpenSsl(benchmark::State& state) {
    const int bits = int(state.range(0));
    // 521 / 8 gives 65, one byte too few for a 521-bit value, hence the explicit 66.
    NistBenchKey in(NistBenchName(bits), bits == 521 ? 66 : bits / 8);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(in.key, nullptr);
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            EVP_PKEY_verify(ctx, in.der.data(), in.der.size(), in.hash.data(), in.hash.size()));
    EVP_PKEY_CTX_free(ctx);
}

// P-521 over a SHA-512-sized hash, left-padded to 66 bytes as the callers do.
void BM_Nist_Verify_P521_Velmor(benchmark::State& state) {
    NistBenchKey in("P-521", 66);
    uint8_t hash[66] = {};
    // Two leading zero bytes leave the big-endian value of the hash unchanged.
    std::memcpy(hash + 2, in.hash.data(), 64);
    for (auto _ : state) benchmark::DoNotOptimize(VP521::EcdsaVerify(in.pub.data(), hash, in.rs.data()));
}

}  // namespace

// Arg carries the curve's size in bits to the OpenSSL cases; the templated ones take the curve as
// a type.
BENCHMARK(BM_Nist_KeyGen_Velmor<VP256>);
BENCHMARK(BM_Nist_KeyGen_OpenSsl)->Arg(256);
BENCHMARK(BM_Nist_Ecdh_Velmor<VP256>);
BENCHMARK(BM_Nist_Ecdh_OpenSsl)->Arg(256);
BENCHMARK(BM_Nist_Sign_Velmor<VP256>);
BENCHMARK(BM_Nist_Sign_OpenSsl)->Arg(256);
BENCHMARK(BM_Nist_Verify_Velmor<VP256>);
BENCHMARK(BM_Nist_Verify_OpenSsl)->Arg(256);
BENCHMARK(BM_Nist_KeyGen_Velmor<VP384>);
BENCHMARK(BM_Nist_KeyGen_OpenSsl)->Arg(384);
BENCHMARK(BM_Nist_Ecdh_Velmor<VP384>);
BENCHMARK(BM_Nist_Ecdh_OpenSsl)->Arg(384);
BENCHMARK(BM_Nist_Sign_Velmor<VP384>);
BENCHMARK(BM_Nist_Sign_OpenSsl)->Arg(384);
BENCHMARK(BM_Nist_Verify_Velmor<VP384>);
BENCHMARK(BM_Nist_Verify_OpenSsl)->Arg(384);
BENCHMARK(BM_Nist_Verify_P521_Velmor);
BENCHMARK(BM_Nist_Verify_OpenSsl)->Arg(521);
