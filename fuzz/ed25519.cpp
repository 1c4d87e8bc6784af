// Ed25519 verification against OpenSSL's: the input is a 32-byte public key, a 64-byte signature
// and the message. Both must give the same verdict, except where this verifier is stricter by
// design: it refuses public keys and R values of small order, and encodings whose y is p or more,
// which OpenSSL may accept. Accepting what OpenSSL refuses is always a finding.
#include "Crypto/VEd25519.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>

namespace {

bool OpenSslVerify(const uint8_t* key, const uint8_t* sig, const uint8_t* msg, size_t length) {
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    if (!pk) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
                    EVP_DigestVerify(ctx, sig, 64, msg, length) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return ok;
}

// y of p or more: bits 0..254 at least 2^255 - 19.
bool NonCanonical(const uint8_t* e) {
    if ((e[31] & 0x7F) != 0x7F || e[0] < 0xED) return false;
    for (int i = 1; i < 31; ++i)
        if (e[i] != 0xFF) return false;
    return true;
}

bool RefusedOnPurpose(const uint8_t* e) {
    if (NonCanonical(e)) return true;
    VEd25519Point p;
    return VEd25519::DecodePoint(&p, e) && VEd25519::IsSmallOrder(&p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 96 || size > 4096) return 0;
    const uint8_t* key = data;
    const uint8_t* sig = data + 32;
    const uint8_t* msg = data + 96;
    const int32_t length = int32_t(size - 96);
    const bool ours = VEd25519::Verify(key, length ? msg : nullptr, length, sig);
    const bool theirs = OpenSslVerify(key, sig, msg, size_t(length));
    if (ours && !theirs) std::abort();
    if (!ours && theirs && !RefusedOnPurpose(key) && !RefusedOnPurpose(sig)) std::abort();
    return 0;
}
