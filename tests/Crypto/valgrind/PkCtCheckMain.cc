// Constant-time check of the public-key code under valgrind memcheck: private keys, seeds, nonces
// and the field elements derived from them are marked undefined, so a branch or a memory index
// that depends on them is reported as a use of uninitialised data. Results are marked defined
// before they are looked at; outcomes the algorithms declare public (the all-zero X25519 secret)
// are declassified by the library itself in this build. "--leak-self-test" branches on a secret
// on purpose, to show that the harness notices. One call per operation keeps the run short.
//
// Kept as .cc so the *.cpp glob of the sanitizer-built test executable leaves it out.
#include "Base/Platform/VCpu.h"
#include "Crypto/VCtLimbs.h"
#include "Crypto/VEd25519.h"
#include "Crypto/VFe25519.h"
#include "Crypto/VFe25519Adx.h"
#include "Crypto/VMlKem768.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "Crypto/VSha512.h"
#include "Crypto/VX25519.h"
#include "Net/Tls/VHkdf.h"
#include "Net/Tls/VTls12Prf.h"
#include "Net/Tls/VTls13Finished.h"

#include "CtCheckSupport.h"

#include <cstdio>
#include <cstring>

namespace {

using ctcheck::Consume;
using ctcheck::Secret;

void CheckLimbs() {
    uint32_t a[24], b[24], out32[24], table32[16 * 24];
    uint64_t x[20], y[20], out64[20], table64[16 * 20];
    for (int i = 0; i < 24; ++i) {
        a[i] = uint32_t(i * 0x01010101u);
        b[i] = ~a[i];
    }
    for (int i = 0; i < 20; ++i) {
        x[i] = uint64_t(i) * 0x0101010101010101ull;
        y[i] = ~x[i];
    }
    for (int i = 0; i < 16 * 24; ++i) table32[i] = uint32_t(i * 77);
    for (int i = 0; i < 16 * 20; ++i) table64[i] = uint64_t(i) * 0x9E3779B97F4A7C15ull;
    uint8_t flag = 1, index = 11;
    uint32_t w = 17;
    uint64_t v = 5;
    Secret(&flag, 1);
    Secret(&index, 1);
    Secret(&w, sizeof w);
    Secret(&v, sizeof v);
    Secret(a, sizeof a);
    Secret(x, sizeof x);
    VCtLimbs::Select32(flag, out32, a, b, 24);
    Consume(out32, sizeof out32);
    VCtLimbs::Swap64(flag, x, y, 20);
    Consume(x, sizeof x);
    uint8_t eq = VCtLimbs::Equal32(w, 17);
    Consume(&eq, 1);
    VCtLimbs::TableLookup32(table32, 24, index, out32);
    Consume(out32, sizeof out32);
    VCtLimbs::TableLookup64(table64, 20, index, out64);
    Consume(out64, sizeof out64);
    v = VCtLimbs::Barrier(v);
    Consume(&v, sizeof v);
}

void CheckField() {
    uint8_t bytes[32], out[32];
    for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(i * 29 + 1);
    Secret(bytes, sizeof bytes);
    VFe25519 a, b, r, r2;
    VFe25519::FromBytes(&a, bytes);
    VFe25519::Square(&b, &a);
    VFe25519::Add(&r, &a, &b);
    VFe25519::Sub(&r, &r, &a);
    VFe25519::Neg(&r, &r);
    VFe25519::Mul(&r, &r, &b);
    VFe25519::Mul121666(&r, &r);
    VFe25519::Pow2250(&r, &r2, &r);
    VFe25519::Invert(&r, &r);
    VFe25519::ToBytes(out, &r);
    Consume(out, 32);
    const uint8_t flags[3] = {VFe25519::Equal(&a, &b), VFe25519::IsNegative(&a), VFe25519::IsZero(&b)};
    Consume(flags, 3);
}

// The four-limb kernels. Memcheck's processor reports no ADX, so the library's own dispatch takes
// the five-limb paths here; the kernels are called directly instead (valgrind decodes MULX, ADCX
// and ADOX whatever it reports).
void CheckFieldAdx() {
    uint8_t bytes[32], out[32];
    for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(i * 31 + 7);
    Secret(bytes, sizeof bytes);
    VFe25519 five;
    VFe25519::FromBytes(&five, bytes);
    VFe25519Adx a, b, r;
    VFe25519Adx::FromFe(&a, &five);
    VFe25519Adx::Square(&b, &a);
    VFe25519Adx::Add(&r, &a, &b);
    VFe25519Adx::Sub(&r, &r, &a);
    VFe25519Adx::Mul(&r, &r, &b);
    VFe25519Adx::Mul121666(&r, &r);
    VFe25519Adx::ToFe(&five, &r);
    VFe25519::ToBytes(out, &five);
    Consume(out, 32);
}

void CheckX25519() {
    uint8_t key[32], peer[32], out[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = uint8_t(0xA0 + i);
        peer[i] = uint8_t(3 * i + 9);
    }
    Secret(key, sizeof key);
    VX25519::ScalarMult(key, peer, out);
    Consume(out, 32);
    VX25519::PublicKey(key, out);
    Consume(out, 32);
    bool ok = VX25519::SharedSecret(key, peer, out);
    Consume(&ok, 1);
    Consume(out, 32);
    // A peer key of small order: the all-zero result is the one outcome that is public.
    uint8_t zero[32] = {};
    ok = VX25519::SharedSecret(key, zero, out);
    Consume(&ok, 1);
}

void CheckEd25519() {
    uint8_t scalar[32];
    for (int i = 0; i < 32; ++i) scalar[i] = uint8_t(0x5A ^ (i * 7));
    Secret(scalar, sizeof scalar);
    VEd25519Point p;
    VEd25519::ScalarMultBase(&p, scalar);
    Consume(&p, sizeof p);

    int64_t coefficients[64];
    for (int i = 0; i < 64; ++i) coefficients[i] = 200 + i;
    Secret(coefficients, sizeof coefficients);
    uint8_t reduced[32];
    VEd25519::ReduceScalar(reduced, coefficients);
    Consume(reduced, 32);

    // The private key's seed is secret; its public half is not.
    uint8_t priv[64], msg[100], sig[64];
    for (int i = 0; i < 32; ++i) priv[i] = uint8_t(i * 13 + 5);
    uint8_t h[64];
    VSha512::Hash(priv, 32, h);
    h[0] &= 0xF8;
    h[31] = uint8_t((h[31] & 0x3F) | 0x40);
    VEd25519::ScalarMultBase(&p, h);
    VEd25519::EncodePoint(priv + 32, &p);
    for (int i = 0; i < 100; ++i) msg[i] = uint8_t(i);
    Secret(priv, 32);
    const bool ok = VEd25519::Sign(priv, msg, 100, sig);
    Consume(&ok, 1);
    Consume(sig, 64);
}

// Key generation with secret seeds, then decapsulation of a genuine and of a corrupted ciphertext
// with the secret half of dk (the K-PKE key and z) marked undefined. The embedded encapsulation key
// and its hash are public (matrix sampling branches on rho); the re-encryption comparison and the choice
// between K' and the rejection secret must not branch.
void CheckMlKem() {
    static uint8_t seeds[64], ek[VMlKem768::kEncapsKeySize], dk[VMlKem768::kDecapsKeySize];
    static uint8_t c[VMlKem768::kCiphertextSize];
    for (int i = 0; i < 64; ++i) seeds[i] = uint8_t(i * 11 + 7);
    Secret(seeds, sizeof seeds);
    bool ok = VMlKem768::KeyGenInternal(seeds, seeds + 32, ek, dk);
    Consume(&ok, 1);
    ctcheck::Public(ek, sizeof ek);
    ctcheck::Public(dk, sizeof dk);

    // A genuine ciphertext: K-PKE encryption of a fixed message under coins derived from it.
    uint8_t m[32], coins[32];
    for (int i = 0; i < 32; ++i) {
        m[i] = uint8_t(0xC3 ^ i);
        coins[i] = uint8_t(i * 5);
    }
    VMlKem768::PkeEncrypt(ek, m, coins, c);
    for (int corrupt = 0; corrupt < 2; ++corrupt) {
        if (corrupt) c[500] ^= 0x10;
        Secret(dk, VMlKem768::kPkeSecretKeySize);
        Secret(dk + VMlKem768::kDkZ, 32);
        uint8_t k[32];
        ok = VMlKem768::DecapsInternal(dk, c, k);
        Consume(&ok, 1);
        Consume(k, 32);
        ctcheck::Public(dk, sizeof dk);
    }
    // The key checks read the embedded encapsulation key without branching until their verdicts,
    // which are declassified: shown with all of dk undefined and a stored hash that fails.
    dk[VMlKem768::kDkHash] ^= 1;
    Secret(dk, sizeof dk);
    uint8_t k[32];
    ok = VMlKem768::DecapsInternal(dk, c, k);
    Consume(&ok, 1);
    Consume(k, 32);
}

// RSA with a 2048-bit modulus and a private exponent marked secret after it is stored (storing
// skips leading zero bytes, which is public length information). The numbers need not form a key
// pair: the trace of the exponentiation and the signature encodings is what is checked.
void CheckRsa() {
    static uint8_t n[256], d[256], base[256], out[256];
    for (int i = 0; i < 256; ++i) {
        n[i] = uint8_t(i * 73 + 41);
        d[i] = uint8_t(i * 151 + 7);
        base[i] = uint8_t(i * 29 + 3);
    }
    n[0] |= 0x80;
    n[255] |= 1;
    base[0] = 0x12;
    Secret(d, sizeof d);
    bool ok = VRsa::ModExpSecret(base, 256, d, 256, n, 256, out);
    Consume(&ok, 1);
    Consume(out, 256);

    ctcheck::Public(d, sizeof d);
    VRsaKey key;
    if (!key.n.SetBytes(n, 256) || !key.exponent.SetBytes(d, 256)) return;
    Secret(key.exponent.Bytes(), size_t(key.exponent.Length()));
    const uint8_t message[] = "constant-time check";
    ok = VRsa::SignPkcs1Sha256(key, message, int32_t(sizeof message), out);
    Consume(&ok, 1);
    Consume(out, 256);
    const uint8_t salt[32] = {1, 2, 3};
    ok = VRsa::SignPssWithSalt(VRsa::HashForPssSha256, 32, key, message, int32_t(sizeof message), salt, 32,
                               out);
    Consume(&ok, 1);
    Consume(out, 256);

    // The CRT form with dP, dQ and qInv secret: the blinded half-size exponentiations, the
    // recombination and the check with e. The primes are public here, as n is above: the
    // Montgomery set-up reads a modulus's length and top bits. The parts do not fit together, so
    // the check refuses at the end, after the same trace as a good signature.
    static uint8_t half[5][128];
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 128; ++i) half[j][i] = uint8_t(i * (31 + 2 * j) + 11 * j + 1);
    half[0][0] |= 0x80;
    half[1][0] |= 0x80;
    half[0][127] |= 1;
    half[1][127] |= 1;
    const uint8_t e[3] = {1, 0, 1};
    VBigNum* parts[5] = {&key.p, &key.q, &key.dP, &key.dQ, &key.qInv};
    for (int j = 0; j < 5; ++j)
        if (!parts[j]->SetBytes(half[j], 128)) return;
    if (!key.publicExponent.SetBytes(e, 3)) return;
    for (int j = 2; j < 5; ++j) Secret(parts[j]->Bytes(), size_t(parts[j]->Length()));
    ok = VRsa::SignPkcs1Sha256(key, message, int32_t(sizeof message), out);
    Consume(&ok, 1);
    Consume(out, 256);
}

// The NIST curves: the scalar multiplication of G through the precomputed table, key generation,
// ECDH (the fixed-window multiplication of the decoded peer point) and signing (the table again,
// and the inversion mod n) with the private scalar undefined. The scalar's validity, a nonce candidate taken
// or refused, the point at infinity and r or s of zero are public outcomes the library declassifies.
template <class Curve> void CheckNist(uint8_t seed) {
    constexpr int B = Curve::kBytes;
    uint8_t key[B], hash[B], out[2 * B];
    for (int i = 0; i < B; ++i) {
        key[i] = uint8_t(seed + 7 * i);
        hash[i] = uint8_t(3 * i + 1);
    }
    key[0] &= 0x7F;
    uint32_t k[Curve::kLimbs], point[Curve::kPointLimbs];
    Curve::LoadBytes(k, key);
    Secret(k, sizeof k);
    Curve::ScalarMult(point, k, Curve::Params::gxR, Curve::Params::gyR);
    Consume(point, sizeof point);
    Secret(key, sizeof key);
    bool ok = Curve::PublicKeyFromPrivate(key, out);
    Consume(&ok, 1);
    Consume(out, sizeof out);
    ok = Curve::Ecdh(key, Curve::Params::gBytes, out);
    Consume(&ok, 1);
    Consume(out, B);
    ok = Curve::EcdsaSignHash(key, hash, B, 0, out);
    Consume(&ok, 1);
    Consume(out, sizeof out);
}

// The TLS key derivations and the Finished check on secret keys: HKDF Extract and Expand-Label
// for both hashes, the TLS 1.2 PRF from a secret premaster secret, and the comparison of a
// received Finished against the expected one.
void CheckTls() {
    uint8_t secret[48], ikm[48], out[64];
    for (int i = 0; i < 48; ++i) {
        secret[i] = uint8_t(i * 13 + 5);
        ikm[i] = uint8_t(i * 7 + 1);
    }
    Secret(secret, sizeof secret);
    Secret(ikm, sizeof ikm);
    const uint8_t context[32] = {1, 2, 3};
    bool ok = VHkdf::ExtractSha256(nullptr, 0, ikm, 32, out);
    Consume(out, 32);
    ok = VHkdf::ExtractSha384(secret, 48, ikm, 48, out) && ok;
    Consume(out, 48);
    int32_t n = VHkdf::ExpandLabelSha256(secret, "c hs traffic", context, 32, out, 64);
    Consume(out, 64);
    n += VHkdf::ExpandLabelSha384(secret, "key", nullptr, 0, out, 32);
    Consume(out, 32);
    Consume(&ok, sizeof ok);
    Consume(&n, sizeof n);

    uint8_t randoms[64] = {9};
    uint8_t master[48], ck[32], sk[32], cs[4], ss[4], verify[12];
    for (int sha384 = 0; sha384 <= 1; ++sha384) {
        VTls12Prf::MasterSecret(sha384, secret, 32 + 16 * sha384, randoms, randoms + 32, master);
        VTls12Prf::KeyBlock(sha384, 16 + 16 * sha384, master, randoms, randoms + 32, ck, sk, cs, ss);
        VTls12Prf::VerifyData(sha384, master, "client finished", context, 32, verify);
        Consume(master, sizeof master);
        Consume(ck, sizeof ck);
        Consume(sk, sizeof sk);
        Consume(cs, sizeof cs);
        Consume(ss, sizeof ss);
        Consume(verify, sizeof verify);
    }

    uint8_t received[48];
    ok = VTls13Finished::ComputeSha256(secret, context, received);
    received[31] ^= uint8_t(ok);  // one byte off: the comparison runs to the end either way
    ok = VTls13Finished::VerifySha256(secret, context, received, 32);
    Consume(&ok, sizeof ok);
    uint8_t hash48[48] = {4};
    ok = VTls13Finished::ComputeSha384(secret, hash48, received);
    Consume(&ok, sizeof ok);
    ok = VTls13Finished::VerifySha384(secret, hash48, received, 48);
    Consume(&ok, sizeof ok);
}

}  // namespace

int main(int argc, char** argv) {
    VCpuSetFeatureMaskForTesting(~0u);
    if (int exitCode = 0; ctcheck::RunLeakSelfTest(argc, argv, &exitCode)) return exitCode;
    CheckLimbs();
    CheckField();
    CheckFieldAdx();
    CheckX25519();
    // The ladder also has a BMI2 build, taken where the processor reports the extension.
    VCpuSetFeatureMaskForTesting(~(1u << kVCpuBmi2));
    CheckX25519();
    VCpuSetFeatureMaskForTesting(~0u);
    CheckEd25519();
    CheckMlKem();
    CheckRsa();
    CheckNist<VP256>(0x31);
    CheckNist<VP384>(0x52);
    CheckTls();
    std::printf("public-key constant-time check done (%u)\n", unsigned(ctcheck::g_sink));
    return 0;
}
