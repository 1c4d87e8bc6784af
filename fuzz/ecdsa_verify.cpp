// ECDSA verification on P-256, P-384 and P-521 against OpenSSL's verdict on arbitrary r || s,
// public keys and hashes. Input: one curve byte (0, 1, 2), the hash (32, 48 or 64 bytes), the key
// X || Y and the signature r || s at the curve's width. The two verifiers must agree on every input.
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VP521.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool EcdsaFuzzOpenSsl(int nid, int width, const uint8_t* hash, int hashLength, const uint8_t* key,
                      const uint8_t* rs) {
    EC_KEY* k = EC_KEY_new_by_curve_name(nid);
    BIGNUM* x = BN_bin2bn(key, width, nullptr);
    BIGNUM* y = BN_bin2bn(key + width, width, nullptr);
    bool ok = EC_KEY_set_public_key_affine_coordinates(k, x, y) == 1;
    BN_free(x);
    BN_free(y);
    if (ok) {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(rs, width, nullptr), BN_bin2bn(rs + width, width, nullptr));
        ok = ECDSA_do_verify(hash, hashLength, sig, k) == 1;
        ECDSA_SIG_free(sig);
    }
    EC_KEY_free(k);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int curve = data[0] % 3;
    const int width = curve == 0 ? 32 : curve == 1 ? 48 : 66;
    const int hashLength = curve == 0 ? 32 : curve == 1 ? 48 : 64;
    if (size != size_t(1 + hashLength + 4 * width)) return 0;
    const uint8_t* hash = data + 1;
    const uint8_t* key = hash + hashLength;
    const uint8_t* rs = key + 2 * width;
    bool ours;
    int nid;
    if (curve == 0) {
        ours = VP256::EcdsaVerify(key, hash, rs);
        nid = NID_X9_62_prime256v1;
    } else if (curve == 1) {
        ours = VP384::EcdsaVerify(key, hash, rs);
        nid = NID_secp384r1;
    } else {
        uint8_t padded[66] = {};
        std::memcpy(padded + 2, hash, 64);
        ours = VP521::EcdsaVerify(key, padded, rs);
        nid = NID_secp521r1;
    }
    if (ours != EcdsaFuzzOpenSsl(nid, width, hash, hashLength, key, rs)) std::abort();
    return 0;
}
