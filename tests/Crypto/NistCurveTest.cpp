// The NIST curve arithmetic below the public operations: the generated constants recomputed with
// OpenSSL's BN, Montgomery products against BN on random operands, the boundary values of the
// modular operations, and the point operations on known multiples of G.
#include "Crypto/VCheckedRandom.h"
#include "Crypto/VNistField64.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VP521.h"

#include "NistTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using ctest::Bytes;

BIGNUM* NistCurveLimbsToBn(const uint32_t* limbs, int count) {
    Bytes be(size_t(4 * count));
    for (int i = 0; i < count; ++i) {
        uint8_t* b = be.data() + 4 * (count - 1 - i);
        b[0] = uint8_t(limbs[i] >> 24);
        b[1] = uint8_t(limbs[i] >> 16);
        b[2] = uint8_t(limbs[i] >> 8);
        b[3] = uint8_t(limbs[i]);
    }
    return BN_bin2bn(be.data(), int(be.size()), nullptr);
}

std::vector<uint32_t> NistCurveBnToLimbs(const BIGNUM* bn, int count) {
    Bytes be(size_t(4 * count));
    BN_bn2binpad(bn, be.data(), int(be.size()));
    std::vector<uint32_t> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const uint8_t* b = be.data() + 4 * (count - 1 - i);
        out[size_t(i)] = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    return out;
}

std::string NistCurveHex(const uint32_t* limbs, int count) {
    BIGNUM* bn = NistCurveLimbsToBn(limbs, count);
    char* text = BN_bn2hex(bn);
    std::string out(text);
    OPENSSL_free(text);
    BN_free(bn);
    return out;
}

std::string NistCurveHex(const BIGNUM* bn) {
    char* text = BN_bn2hex(bn);
    std::string out(text);
    OPENSSL_free(text);
    return out;
}

// Every generated constant of one curve against the values BN derives from OpenSSL's own curve.
template <class P> void NistCurveCheckConstants(int nid) {
    constexpr int L = P::kLimbs;
    BN_CTX* ctx = BN_CTX_new();
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new(), *r = BN_new(),
           *t = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(g, p, a, b, ctx), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, ctx), 1);
    const BIGNUM* n = EC_GROUP_get0_order(g);
    BN_set_bit(r, 32 * L);
    auto expect = [&](const char* name, const uint32_t* got, const BIGNUM* want) {
        EXPECT_EQ(NistCurveHex(got, L), NistCurveHex(want)) << name;
    };
    auto modMul = [&](const BIGNUM* x, const BIGNUM* y, const BIGNUM* m) {
        BN_mod_mul(t, x, y, m, ctx);
        return t;
    };
    // a = -3.
    BN_add_word(a, 3);
    EXPECT_EQ(BN_cmp(a, p), 0);
    expect("p", P::p, p);
    expect("n", P::n, n);
    expect("R^2 mod p", P::rrP, modMul(r, r, p));
    BN_nnmod(t, r, p, ctx);
    expect("R mod p", P::oneP, t);
    expect("bR", P::bR, modMul(b, r, p));
    expect("GxR", P::gxR, modMul(gx, r, p));
    expect("GyR", P::gyR, modMul(gy, r, p));
    expect("R^2 mod n", P::rrN, modMul(r, r, n));
    BN_nnmod(t, r, n, ctx);
    expect("R mod n", P::oneN, t);
    BN_copy(t, p);
    BN_sub_word(t, 2);
    expect("p - 2", P::pMinus2, t);
    BN_copy(t, n);
    BN_sub_word(t, 2);
    expect("n - 2", P::nMinus2, t);
    EXPECT_EQ(P::one[0], 1u);
    EXPECT_EQ(ctest::ToHex(P::nBytes, sizeof P::nBytes), ctest::ToHex(nisttest::BnBytes(n, P::kBytes)));
    Bytes gxy = nisttest::BnBytes(gx, P::kBytes);
    const Bytes gyb = nisttest::BnBytes(gy, P::kBytes);
    gxy.insert(gxy.end(), gyb.begin(), gyb.end());
    EXPECT_EQ(ctest::ToHex(P::gBytes, sizeof P::gBytes), ctest::ToHex(gxy));
    EXPECT_EQ(P::kOrderBits, BN_num_bits(n));
    // Word inverses: m * m' = -1 mod 2^32.
    EXPECT_EQ(uint32_t(P::p[0] * P::kPrimeInverse), 0xFFFFFFFFu);
    EXPECT_EQ(uint32_t(P::n[0] * P::kOrderInverse), 0xFFFFFFFFu);
    for (BIGNUM* x : {p, a, b, gx, gy, r, t}) BN_free(x);
    EC_GROUP_free(g);
    BN_CTX_free(ctx);
}

TEST(NistCurveConstants, MatchOpenSslBn) {
    {
        SCOPED_TRACE("P-256");
        NistCurveCheckConstants<VP256Params>(NID_X9_62_prime256v1);
    }
    {
        SCOPED_TRACE("P-384");
        NistCurveCheckConstants<VP384Params>(NID_secp384r1);
    }
    {
        SCOPED_TRACE("P-521");
        NistCurveCheckConstants<VP521Params>(NID_secp521r1);
    }
}

// A projective point as affine X || Y in hex, or "infinity".
template <class C> std::string NistCurveAffineHex(const uint32_t* point) {
    constexpr int L = C::kLimbs;
    uint32_t x[L], y[L];
    uint8_t b[8 * L];
    if (!C::ToAffine(x, y, point)) return std::string("infinity");
    C::FieldToBytes(b, x);
    C::FieldToBytes(b + 4 * L, y);
    return ctest::ToHex(b, sizeof b);
}

template <class Curve> class NistCurveArith : public ::testing::Test {};
using NistCurveTypes = ::testing::Types<VP256, VP384>;
TYPED_TEST_SUITE(NistCurveArith, NistCurveTypes);

// Montgomery products and sums of random operands below p and n against BN: the carries of the
// word-serial product and of the conditional subtractions show up here first. Operands near the
// modulus are mixed in, where the final subtraction is decided.
TYPED_TEST(NistCurveArith, ProductsAndSumsMatchBn) {
    using C = TypeParam;
    using P = typename C::Params;
    constexpr int L = C::kLimbs;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *r = BN_new(), *rinv = BN_new(), *x = BN_new(), *y = BN_new(), *want = BN_new();
    BN_set_bit(r, 32 * L);
    std::mt19937_64 rng(256 + L);
    // The field prime given as its own constant takes the product specialised for its form; a copy
    // of it takes the general one.
    uint32_t pCopy[L];
    std::memcpy(pCopy, P::p, sizeof pCopy);
    for (int mod = 0; mod < 3; ++mod) {
        const uint32_t* m = mod == 0 ? P::p : mod == 1 ? P::n : pCopy;
        const uint32_t mPrime = mod == 1 ? P::kOrderInverse : P::kPrimeInverse;
        BIGNUM* mb = NistCurveLimbsToBn(m, L);
        BN_mod_inverse(rinv, r, mb, ctx);
        for (int round = 0; round < 300; ++round) {
            uint32_t a[L], b[L], out[L];
            for (int i = 0; i < L; ++i) {
                a[i] = uint32_t(rng());
                b[i] = uint32_t(rng());
            }
            if (round % 3 == 1) {  // just below the modulus
                std::memcpy(a, m, sizeof a);
                a[0] -= uint32_t(rng() % 1000) + 1;
            }
            BIGNUM* ab = NistCurveLimbsToBn(a, L);
            BIGNUM* bb = NistCurveLimbsToBn(b, L);
            BN_nnmod(x, ab, mb, ctx);
            BN_nnmod(y, bb, mb, ctx);
            const auto xa = NistCurveBnToLimbs(x, L), yb = NistCurveBnToLimbs(y, L);
            C::MontMul(out, xa.data(), yb.data(), m, mPrime);
            BN_mod_mul(want, x, y, mb, ctx);
            BN_mod_mul(want, want, rinv, mb, ctx);
            ASSERT_EQ(NistCurveHex(out, L), NistCurveHex(want)) << "product, modulus " << mod;
            C::ModAdd(out, xa.data(), yb.data(), m);
            BN_mod_add(want, x, y, mb, ctx);
            ASSERT_EQ(NistCurveHex(out, L), NistCurveHex(want)) << "sum, modulus " << mod;
            if (mod == 0) {
                C::FieldSub(out, xa.data(), yb.data());
                BN_mod_sub(want, x, y, mb, ctx);
                ASSERT_EQ(NistCurveHex(out, L), NistCurveHex(want)) << "difference";
            }
            BN_free(ab);
            BN_free(bb);
        }
        BN_free(mb);
    }
    for (BIGNUM* v : {r, rinv, x, y, want}) BN_free(v);
    BN_CTX_free(ctx);
}

// The boundary values of the modular operations.
TYPED_TEST(NistCurveArith, BoundaryValues) {
    using C = TypeParam;
    using P = typename C::Params;
    constexpr int L = C::kLimbs;
    uint32_t pm1[L], pm2[L], a[L], out[L], plain[L];
    std::memcpy(pm1, P::p, sizeof pm1);
    pm1[0] -= 1;
    std::memcpy(pm2, P::p, sizeof pm2);
    pm2[0] -= 2;
    // (p - 1)^2 = 1: in Montgomery form and out of it.
    C::MontMul(a, pm1, P::rrP, P::p, P::kPrimeInverse);
    C::MontMul(out, a, a, P::p, P::kPrimeInverse);
    EXPECT_EQ(NistCurveHex(out, L), NistCurveHex(P::oneP, L));
    C::FromMontgomery(plain, out);
    EXPECT_EQ(NistCurveHex(plain, L), "01");
    C::ModAdd(out, pm1, pm1, P::p);
    EXPECT_EQ(NistCurveHex(out, L), NistCurveHex(pm2, L));
    const uint32_t zero[L] = {}, oneInt[L] = {1};
    C::FieldSub(out, zero, oneInt);
    EXPECT_EQ(NistCurveHex(out, L), NistCurveHex(pm1, L));
    // 2^(p-2) = 1/2 = (p + 1) / 2.
    const uint32_t two[L] = {2};
    uint32_t twoM[L], half[L];
    C::MontMul(twoM, two, P::rrP, P::p, P::kPrimeInverse);
    C::FieldPow(out, twoM, P::pMinus2);
    C::FromMontgomery(half, out);
    BIGNUM* h = NistCurveLimbsToBn(P::p, L);
    BN_add_word(h, 1);
    BN_rshift1(h, h);
    EXPECT_EQ(NistCurveHex(half, L), NistCurveHex(h));
    BN_free(h);
    C::ScalarInvert(out, P::oneN);
    EXPECT_EQ(NistCurveHex(out, L), NistCurveHex(P::oneN, L));
    uint8_t bytes[4 * L];
    C::FieldToBytes(bytes, P::oneP);
    EXPECT_EQ(ctest::ToHex(bytes, sizeof bytes), std::string(8 * L - 2, '0') + "01");

    uint32_t nm1[L], ones[L];
    std::memcpy(nm1, P::n, sizeof nm1);
    nm1[0] -= 1;
    std::memset(ones, 0xFF, sizeof ones);
    const struct {
        const uint32_t* k;
        uint8_t valid;
    } scalars[] = {{zero, 0}, {oneInt, 1}, {nm1, 1}, {P::n, 0}, {ones, 0}};
    for (const auto& c : scalars) EXPECT_EQ(C::IsValidScalar(c.k), c.valid) << NistCurveHex(c.k, L);
}

// Known multiples of G: k = 1, 2 and n - 1, the complete formulas on equal, opposite and infinite
// operands, and the joint multiplication against single ones.
TYPED_TEST(NistCurveArith, PointsOnKnownMultiples) {
    using C = TypeParam;
    using P = typename C::Params;
    constexpr int L = C::kLimbs;
    constexpr int W = 3 * L;
    auto affineHex = [](const uint32_t* point) { return NistCurveAffineHex<C>(point); };
    const std::string gHex = ctest::ToHex(P::gBytes, sizeof P::gBytes);
    uint32_t k[L] = {1}, out[W], g[W], twoG[W], sum[W];
    C::ScalarMult(out, k, P::gxR, P::gyR);
    EXPECT_EQ(affineHex(out), gHex);
    std::memcpy(g, P::gxR, sizeof(uint32_t) * L);
    std::memcpy(g + L, P::gyR, sizeof(uint32_t) * L);
    std::memcpy(g + 2 * L, P::oneP, sizeof(uint32_t) * L);
    k[0] = 2;
    C::ScalarMult(out, k, P::gxR, P::gyR);
    C::PointDouble(twoG, g);
    EXPECT_EQ(affineHex(out), affineHex(twoG));
    C::PointAdd(sum, g, g);
    EXPECT_EQ(affineHex(sum), affineHex(twoG));
    // (n - 1)G = -G = (Gx, p - Gy).
    uint32_t nm1[L], negG[W];
    std::memcpy(nm1, P::n, sizeof nm1);
    nm1[0] -= 1;
    C::ScalarMult(out, nm1, P::gxR, P::gyR);
    const uint32_t zero[L] = {};
    std::memcpy(negG, g, sizeof negG);
    C::FieldSub(negG + L, zero, g + L);
    EXPECT_EQ(affineHex(out), affineHex(negG));
    C::PointAdd(sum, g, negG);
    EXPECT_EQ(affineHex(sum), "infinity");
    uint32_t inf[W] = {};
    std::memcpy(inf + L, P::oneP, sizeof(uint32_t) * L);
    C::PointAdd(sum, inf, g);
    EXPECT_EQ(affineHex(sum), gHex);
    C::PointDouble(sum, inf);
    EXPECT_EQ(affineHex(sum), "infinity");

    // Joint multiplication: u1 = u2 = 0, u2 = 0, and Q = G.
    std::mt19937_64 rng(L);
    uint32_t u1[L], u2[L], total[L];
    for (int i = 0; i < L; ++i) {
        u1[i] = uint32_t(rng());
        u2[i] = uint32_t(rng());
    }
    u1[L - 1] >>= 2;  // keeps u1 + u2 below n
    u2[L - 1] >>= 2;
    C::DoubleScalarMult(out, zero, zero, P::gxR, P::gyR);
    EXPECT_EQ(affineHex(out), "infinity");
    C::DoubleScalarMult(out, u1, zero, P::gxR, P::gyR);
    C::ScalarMult(sum, u1, P::gxR, P::gyR);
    EXPECT_EQ(affineHex(out), affineHex(sum));
    uint64_t carry = 0;
    for (int i = 0; i < L; ++i) {
        const uint64_t t = uint64_t(u1[i]) + u2[i] + carry;
        total[i] = uint32_t(t);
        carry = t >> 32;
    }
    C::DoubleScalarMult(out, u1, u2, P::gxR, P::gyR);
    C::ScalarMult(sum, total, P::gxR, P::gyR);
    EXPECT_EQ(affineHex(out), affineHex(sum));
}

// Public keys: coordinates of p refused exactly, the all-zero key and a point off the curve refused.
TYPED_TEST(NistCurveArith, DecodePublicKeyBounds) {
    using C = TypeParam;
    using P = typename C::Params;
    constexpr int L = C::kLimbs;
    constexpr int B = 4 * L;
    uint32_t x[L], y[L];
    Bytes key(P::gBytes, P::gBytes + 2 * B);
    EXPECT_TRUE(C::DecodePublicKey(key.data(), x, y));
    uint8_t pb[B];
    C::StoreBytes(pb, P::p);
    Bytes bad = key;
    std::memcpy(bad.data(), pb, B);
    EXPECT_FALSE(C::DecodePublicKey(bad.data(), x, y)) << "X = p";
    bad = key;
    std::memcpy(bad.data() + B, pb, B);
    EXPECT_FALSE(C::DecodePublicKey(bad.data(), x, y)) << "Y = p";
    bad = key;
    bad[2 * B - 1] ^= 1;
    EXPECT_FALSE(C::DecodePublicKey(bad.data(), x, y)) << "off the curve";
    const Bytes zero(2 * B, 0);
    EXPECT_FALSE(C::DecodePublicKey(zero.data(), x, y));
    EXPECT_FALSE(C::DecodePublicKey(nullptr, x, y));
}

}  // namespace

// The precomputed table of G against the generic multiplication of a copy of G (another address, so
// the window path): scalars with one nonzero nibble at the bottom, next to it and at the top reach
// the first and last table windows with digits of both signs, and random scalars sum one entry from
// every window. The joint multiplication, which reads the same table, has to agree with both.
TYPED_TEST(NistCurveArith, BaseTableMatchesGenericMultiplication) {
    using C = TypeParam;
    using P = typename C::Params;
    constexpr int L = C::kLimbs;
    constexpr int W = 3 * L;
    uint32_t gx[L], gy[L];
    std::memcpy(gx, P::gxR, sizeof gx);
    std::memcpy(gy, P::gyR, sizeof gy);
    auto affine = [](const uint32_t* point) { return NistCurveAffineHex<C>(point); };
    auto check = [&](const uint32_t* k) {
        uint32_t fromTable[W], generic[W], joint[W];
        const uint32_t zero[L] = {};
        C::ScalarMult(fromTable, k, P::gxR, P::gyR);
        C::ScalarMult(generic, k, gx, gy);
        C::DoubleScalarMult(joint, k, zero, gx, gy);
        EXPECT_EQ(affine(fromTable), affine(generic)) << NistCurveHex(k, L);
        EXPECT_EQ(affine(joint), affine(generic)) << NistCurveHex(k, L);
    };
    const int lastWindow = 8 * L - 1;
    for (int window : {0, 1, lastWindow}) {
        for (uint32_t d = 1; d < 16; d += 7) {
            uint32_t k[L] = {};
            k[window / 8] = d << (4 * (window % 8));
            check(k);
        }
    }
    std::mt19937_64 rng(97 + L);
    for (int round = 0; round < 4; ++round) {
        uint32_t k[L];
        for (auto& limb : k) limb = uint32_t(rng());
        k[L - 1] &= 0x7fffffffu;
        check(k);
    }
}

// The three inversions of the 64-bit arithmetic agree and invert: Fermat's exponentiation, the
// blinded Euclid, and the blinded Euclid whose random source fails (it falls back to Fermat), on
// random residues and on one and m - 1, modulo both p and n.
template <class M> void NistCurveCheckInversions(uint64_t seed) {
    constexpr int N = M::N;
    std::mt19937_64 rng(seed);
    auto failing = [](void*, int32_t) { return false; };
    for (int round = 0; round < 12; ++round) {
        uint64_t a[N], fermat[N], blinded[N], fallback[N], product[N];
        for (auto& w : a) w = rng();
        a[N - 1] >>= 1;
        if (round == 0) std::memcpy(a, M::one.w, sizeof a);
        if (round == 1) {
            std::memcpy(a, M::m.w, sizeof a);
            a[0] -= 1;
        }
        VNist64::Invert<M>(fermat, a);
        VNist64::InvertBlinded<M>(blinded, a, VRandomBytesChecked);
        VNist64::InvertBlinded<M>(fallback, a, +failing);
        VNist64::Mul<M>(product, a, fermat);
        EXPECT_EQ(0, std::memcmp(product, M::one.w, sizeof product)) << round;
        EXPECT_EQ(0, std::memcmp(blinded, fermat, sizeof blinded)) << round;
        EXPECT_EQ(0, std::memcmp(fallback, fermat, sizeof fallback)) << round;
    }
}

// The batched binary GCD finishes on its own (no fall-back to the bit-by-bit Euclid) and agrees
// with it, on random residues of every size and on the edges: 1, 2, m - 1, m - 2, powers of two,
// numbers with long runs of ones or zeros, which steer the approximations of the batches.
template <class M> void NistCurveCheckBatchedInversion(uint64_t seed) {
    constexpr int N = M::N;
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 3000; ++round) {
        uint64_t a[N] = {}, batched[N], euclid[N];
        const int kind = round % 6;
        if (round < 64 * N) {
            a[round / 64] = uint64_t(1) << (round % 64);  // every power of two
        } else if (kind == 0) {
            std::memcpy(a, M::m.w, sizeof a);
            a[0] -= 1 + uint64_t(round % 5);  // m - 1 .. m - 5
        } else {
            for (auto& w : a) w = rng();
            const int bits = 1 + int(rng() % uint64_t(64 * N - 1));  // below 2^(64N - 1) < m
            for (int j = 0; j < N; ++j) {
                if (64 * j >= bits) a[j] = 0;
                else if (64 * j + 64 > bits) a[j] &= (uint64_t(1) << (bits - 64 * j)) - 1;
            }
            if (kind == 1) a[0] |= 0xFFFFFFFFFFull;       // a long run of ones at the bottom
            if (kind == 2 && bits > 70) a[0] = a[1] = 0;  // zeros at the bottom
            if (kind == 3) a[bits > 64 ? 1 : 0] |= 0xFFFFFFFF00000000ull;
        }
        uint64_t any = 0;
        for (const auto w : a) any |= w;
        if (any == 0) a[0] = 2;
        ASSERT_TRUE(VNist64::InvertPublicBatchedTry<M>(batched, a)) << round;
        VNist64::InvertPublic<M>(euclid, a);
        ASSERT_EQ(0, std::memcmp(batched, euclid, sizeof batched)) << round;
    }
    uint64_t zero[N] = {}, out[N] = {};
    EXPECT_FALSE(VNist64::InvertPublicBatchedTry<M>(out, zero));
}

TYPED_TEST(NistCurveArith, InversionsAgree) {
    using P = typename TypeParam::Params;
    NistCurveCheckInversions<VNist64::Modulus<P, false>>(11);
    NistCurveCheckInversions<VNist64::Modulus<P, true>>(12);
    NistCurveCheckBatchedInversion<VNist64::Modulus<P, false>>(13);
    NistCurveCheckBatchedInversion<VNist64::Modulus<P, true>>(14);
}
