// OpenSSL as the reference for the NIST curve tests: keys, ECDH, signing and verification on
// fixed-width big-endian byte strings, the forms our curve code uses.
#pragma once

#include "CryptoTestUtil.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <random>

namespace nisttest {

using ctest::Bytes;

// Width in bytes of a number on a curve by OpenSSL NID.
inline int Width(int nid) { return nid == NID_X9_62_prime256v1 ? 32 : nid == NID_secp384r1 ? 48 : 66; }

// Left-pads with zero bytes, so the value 1 at width 32 comes back as 31 zero bytes and then 01.
// The fixed width lets callers join two numbers and split them again at a known offset.
inline Bytes BnBytes(const BIGNUM* bn, int width) {
    Bytes out(size_t(width), 0);
    BN_bn2binpad(bn, out.data(), width);
    return out;
}

// Reads 2 * w bytes, X and then Y. OpenSSL checks that the point lies on the curve, and a refused
// point gives null. Otherwise the caller owns the key and must release it with EC_KEY_free. The
// setter keeps its own copy of the coordinates, so x and y are freed on both paths.
inline EC_KEY* KeyFromPublic(int nid, const uint8_t* xy) {
    const int w = Width(nid);
    EC_KEY* key = EC_KEY_new_by_curve_name(nid);
    BIGNUM* x = BN_bin2bn(xy, w, nullptr);
    BIGNUM* y = BN_bin2bn(xy + w, w, nullptr);
    const bool ok = EC_KEY_set_public_key_affine_coordinates(key, x, y) == 1;
    BN_free(x);
    BN_free(y);
    if (!ok) {
        EC_KEY_free(key);
        return nullptr;
    }
    return key;
}

// Builds a full key pair from d alone. The caller owns the result.
inline EC_KEY* KeyFromPrivate(int nid, const uint8_t* d) {
    EC_KEY* key = EC_KEY_new_by_curve_name(nid);
    const EC_GROUP* g = EC_KEY_get0_group(key);
    BIGNUM* bn = BN_bin2bn(d, Width(nid), nullptr);
    EC_POINT* pub = EC_POINT_new(g);
    // EC_POINT_mul adds a multiple of the generator to a multiple of a second point; with the
    // second point and its factor null, only d*G remains.
    EC_POINT_mul(g, pub, bn, nullptr, nullptr, nullptr);
    EC_KEY_set_private_key(key, bn);
    EC_KEY_set_public_key(key, pub);
    EC_POINT_free(pub);
    BN_free(bn);
    return key;
}

// X then Y of d*G.
inline Bytes PublicFromPrivate(int nid, const uint8_t* d) {
    EC_KEY* key = KeyFromPrivate(nid, d);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x, y, nullptr);
    Bytes out = BnBytes(x, Width(nid));
    const Bytes yb = BnBytes(y, Width(nid));
    out.insert(out.end(), yb.begin(), yb.end());
    BN_free(x);
    BN_free(y);
    EC_KEY_free(key);
    return out;
}

// x of d*Q, or empty when Q is refused.
inline Bytes Ecdh(int nid, const uint8_t* d, const uint8_t* peer) {
    EC_KEY* pk = KeyFromPublic(nid, peer);
    if (!pk) return {};
    EC_KEY* key = KeyFromPrivate(nid, d);
    Bytes out(size_t(Width(nid)));
    // With no key derivation function given, ECDH_compute_key writes the raw x coordinate and
    // returns the number of bytes written. Any count other than the full width is treated as a
    // failure.
    const int n = ECDH_compute_key(out.data(), out.size(), EC_KEY_get0_public_key(pk), key, nullptr);
    EC_KEY_free(pk);
    EC_KEY_free(key);
    if (n != int(out.size())) return {};
    return out;
}

// False covers a refused public key, a signature that does not match and an OpenSSL error alike,
// because ECDSA_do_verify returns 1 only for a match.
inline bool Verify(int nid, const uint8_t* pub, const uint8_t* hash, int hashLength, const uint8_t* rs) {
    EC_KEY* key = KeyFromPublic(nid, pub);
    if (!key) return false;
    const int w = Width(nid);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them and they
    // must not be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, w, nullptr), BN_bin2bn(rs + w, w, nullptr));
    const bool ok = ECDSA_do_verify(hash, hashLength, sig, key) == 1;
    ECDSA_SIG_free(sig);
    EC_KEY_free(key);
    return ok;
}

// r then s of a (randomised) OpenSSL signature.
inline Bytes Sign(int nid, const uint8_t* d, const uint8_t* hash, int hashLength) {
    EC_KEY* key = KeyFromPrivate(nid, d);
    ECDSA_SIG* sig = ECDSA_do_sign(hash, hashLength, key);
    const int w = Width(nid);
    // The get0 calls return pointers into sig, so r and s have to be copied out before sig is
    // freed.
    Bytes out = BnBytes(ECDSA_SIG_get0_r(sig), w);
    const Bytes s = BnBytes(ECDSA_SIG_get0_s(sig), w);
    out.insert(out.end(), s.begin(), s.end());
    ECDSA_SIG_free(sig);
    EC_KEY_free(key);
    return out;
}

// A private scalar in 1..n-1 drawn from rng.
inline Bytes RandomScalar(int nid, std::mt19937_64& rng) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    const BIGNUM* n = EC_GROUP_get0_order(g);
    const int w = Width(nid);
    Bytes out(static_cast<size_t>(w));
    BIGNUM* bn = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    // Reducing modulo n gives 0..n-1, and a zero is drawn again. The reduction matters most for
    // P-521, where 66 random bytes hold 528 bits but the order has only 521. The same rng state
    // gives the same scalar.
    do {
        for (auto& b : out) b = uint8_t(rng());
        BN_bin2bn(out.data(), w, bn);
        BN_mod(bn, bn, n, ctx);
    } while (BN_is_zero(bn));
    out = BnBytes(bn, w);
    BN_CTX_free(ctx);
    BN_free(bn);
    EC_GROUP_free(g);
    return out;
}

}  // namespace nisttest
