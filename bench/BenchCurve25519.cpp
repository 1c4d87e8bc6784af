// X25519 key generation and agreement, Ed25519 signing and verification of 64 bytes: ours against
// OpenSSL's EVP in the same run.
#include "Crypto/VEd25519.h"
#include "Crypto/VX25519.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

// Supplies fixed keys, a message and a signature, and times four operations on them with each
// library. Every case builds its own inputs before its loop, so the key derivation and signing
// done there are not timed. Results go to out, whose 64 bytes hold either a 32-byte X25519 value
// or a signature. The OpenSSL agreement, signing and verification cases also make their key
// objects before the loop, which leaves context setup and the operation itself inside.
struct Curve25519Inputs {
    uint8_t priv[32], peerPriv[32], peer[32], out[64];
    uint8_t edPriv[64], edPub[32], msg[64], sig[64];

    Curve25519Inputs() {
        for (int i = 0; i < 32; ++i) {
            priv[i] = uint8_t(i * 7 + 1);
            // The cast wraps modulo 256: for i = 31 this is 31 * 13 + 5 = 408, stored as 152.
            peerPriv[i] = uint8_t(i * 13 + 5);
            edPriv[i] = uint8_t(i * 3 + 11);
        }
        for (int i = 0; i < 64; ++i) msg[i] = uint8_t(i);
        VX25519::PublicKey(peerPriv, peer);
        EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, edPriv, 32);
        size_t len = 32;
        EVP_PKEY_get_raw_public_key(k, edPub, &len);
        EVP_PKEY_free(k);
        // The 64-byte private key is the seed followed by its public key, so the second half has
        // to be filled before signing.
        std::memcpy(edPriv + 32, edPub, 32);
        (void)VEd25519::Sign(edPriv, msg, 64, sig);
    }
};

void BM_X25519_PublicKey_Velmor(benchmark::State& state) {
    Curve25519Inputs in;
    for (auto _ : state) {
        VX25519::PublicKey(in.priv, in.out);
        benchmark::DoNotOptimize(in.out);
    }
}

void BM_X25519_PublicKey_OpenSsl(benchmark::State& state) {
    Curve25519Inputs in;
    for (auto _ : state) {
        // OpenSSL computes the public key while it makes the key object, so the creation belongs
        // inside the loop; the getter below only copies the result out.
        EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, in.priv, 32);
        size_t len = 32;
        EVP_PKEY_get_raw_public_key(k, in.out, &len);
        EVP_PKEY_free(k);
        benchmark::DoNotOptimize(in.out);
    }
}

void BM_X25519_SharedSecret_Velmor(benchmark::State& state) {
    Curve25519Inputs in;
    for (auto _ : state) benchmark::DoNotOptimize(VX25519::SharedSecret(in.priv, in.peer, in.out));
}

void BM_X25519_SharedSecret_OpenSsl(benchmark::State& state) {
    Curve25519Inputs in;
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, in.priv, 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, in.peer, 32);
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
        // The length is the buffer's capacity on entry and the written size on return, so it is
        // set again for each derivation.
        size_t len = 32;
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        EVP_PKEY_derive(ctx, in.out, &len);
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(in.out);
    }
    EVP_PKEY_free(peer);
    EVP_PKEY_free(k);
}

void BM_Ed25519_Sign64_Velmor(benchmark::State& state) {
    Curve25519Inputs in;
    for (auto _ : state) benchmark::DoNotOptimize(VEd25519::Sign(in.edPriv, in.msg, 64, in.out));
}

void BM_Ed25519_Sign64_OpenSsl(benchmark::State& state) {
    Curve25519Inputs in;
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, in.edPriv, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        size_t len = 64;
        // Ed25519 does its own hashing, so the digest argument must be null. The context is
        // reused, but each one-shot signature starts with a fresh init.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
        EVP_DigestSign(ctx, in.out, &len, in.msg, 64);
        benchmark::DoNotOptimize(in.out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
}

void BM_Ed25519_Verify64_Velmor(benchmark::State& state) {
    Curve25519Inputs in;
    for (auto _ : state) benchmark::DoNotOptimize(VEd25519::Verify(in.edPub, in.msg, 64, in.sig));
}

void BM_Ed25519_Verify64_OpenSsl(benchmark::State& state) {
    Curve25519Inputs in;
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, in.edPub, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k);
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx, in.sig, 64, in.msg, 64));
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
}

}  // namespace

BENCHMARK(BM_X25519_PublicKey_Velmor);
BENCHMARK(BM_X25519_PublicKey_OpenSsl);
BENCHMARK(BM_X25519_SharedSecret_Velmor);
BENCHMARK(BM_X25519_SharedSecret_OpenSsl);
BENCHMARK(BM_Ed25519_Sign64_Velmor);
BENCHMARK(BM_Ed25519_Sign64_OpenSsl);
BENCHMARK(BM_Ed25519_Verify64_Velmor);
BENCHMARK(BM_Ed25519_Verify64_OpenSsl);
