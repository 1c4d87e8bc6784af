#include "Base/Platform/VCpu.h"
#include "Crypto/VFe25519.h"
#include "Crypto/VFe25519Adx.h"
#include "Crypto/VX25519.h"
#include "CryptoTestUtil.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

constexpr uint64_t kFe25519M = (uint64_t(1) << 51) - 1;

VFe25519 Fe25519FromLimbs(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e) {
    return {{a, b, c, d, e}};
}

std::string Fe25519Hex(const VFe25519& f) {
    uint8_t out[32];
    VFe25519::ToBytes(out, &f);
    return ctest::ToHex(out, 32);
}

// The value of the limbs (not reduced) as an OpenSSL number.
BIGNUM* Fe25519ToBn(const VFe25519& f) {
    BIGNUM* r = BN_new();
    BN_zero(r);
    for (int i = 4; i >= 0; --i) {
        BN_lshift(r, r, 51);
        BN_add_word(r, f.v[i]);
    }
    return r;
}

// 32 little-endian bytes of x mod p.
std::string Fe25519BnHex(const BIGNUM* x, const BIGNUM* p, BN_CTX* ctx) {
    BIGNUM* r = BN_new();
    BN_nnmod(r, x, p, ctx);
    uint8_t be[32];
    BN_bn2binpad(r, be, 32);
    BN_free(r);
    uint8_t le[32];
    for (int i = 0; i < 32; ++i) le[i] = be[31 - i];
    return ctest::ToHex(le, 32);
}

// 2^255 - 19 as a BIGNUM.
BIGNUM* Fe25519NewPrime() {
    BIGNUM* p = BN_new();
    BN_set_bit(p, 255);
    BN_sub_word(p, 19);
    return p;
}

// The value of four 64-bit limbs (not reduced) as an OpenSSL number.
BIGNUM* Fe25519AdxToBn(const VFe25519Adx& f) {
    uint8_t le[32];
    for (int i = 0; i < 32; ++i) le[i] = uint8_t(f.v[i / 8] >> (8 * (i % 8)));
    return BN_lebin2bn(le, 32, nullptr);
}

std::string Fe25519AdxHex(const VFe25519Adx& f) {
    VFe25519 t;
    VFe25519Adx::ToFe(&t, &f);
    return Fe25519Hex(t);
}

}  // namespace

TEST(Fe25519, CanonicalEncodingOfBoundaryValues) {
    const std::string zero(64, '0');
    // p itself, 2^255 - 1 and p - 1, as unreduced limbs.
    EXPECT_EQ(Fe25519Hex(Fe25519FromLimbs(kFe25519M - 18, kFe25519M, kFe25519M, kFe25519M, kFe25519M)), zero);
    EXPECT_EQ(Fe25519Hex(Fe25519FromLimbs(kFe25519M, kFe25519M, kFe25519M, kFe25519M, kFe25519M)),
              "12" + std::string(62, '0'));
    const VFe25519 pMinus1 = Fe25519FromLimbs(kFe25519M - 19, kFe25519M, kFe25519M, kFe25519M, kFe25519M);
    EXPECT_EQ(Fe25519Hex(pMinus1), "ec" + std::string(60, 'f') + "7f");
    // Bit 255 is ignored on input; 2^255 - 1 stays unreduced and encodes as 18.
    uint8_t ff[32];
    std::memset(ff, 0xFF, 32);
    VFe25519 a, b;
    VFe25519::FromBytes(&a, ff);
    ff[31] = 0x7F;
    VFe25519::FromBytes(&b, ff);
    EXPECT_EQ(std::memcmp(a.v, b.v, sizeof a.v), 0);
    EXPECT_EQ(Fe25519Hex(a), "12" + std::string(62, '0'));
    // Equal, IsNegative and IsZero look at the residue.
    VFe25519 z, one, p = Fe25519FromLimbs(kFe25519M - 18, kFe25519M, kFe25519M, kFe25519M, kFe25519M);
    VFe25519::Zero(&z);
    VFe25519::One(&one);
    EXPECT_EQ(VFe25519::Equal(&z, &p), 1);
    EXPECT_EQ(VFe25519::Equal(&z, &one), 0);
    EXPECT_EQ(VFe25519::IsZero(&p), 1);
    EXPECT_EQ(VFe25519::IsNegative(&z), 0);
    EXPECT_EQ(VFe25519::IsNegative(&pMinus1), 0);
    EXPECT_EQ(VFe25519::IsNegative(&one), 1);
}

TEST(Fe25519, InvertOfZeroAndOne) {
    VFe25519 z, one, r;
    VFe25519::Zero(&z);
    VFe25519::One(&one);
    VFe25519::Invert(&r, &z);
    EXPECT_EQ(VFe25519::IsZero(&r), 1);
    VX25519::Invert(&r, &z);
    EXPECT_EQ(VFe25519::IsZero(&r), 1);
    VFe25519::Invert(&r, &one);
    EXPECT_EQ(VFe25519::Equal(&r, &one), 1);
}

// Random products, squares, sums, differences and inverses of elements with limbs up to 2^52,
// outputs aliasing inputs, against OpenSSL's modular arithmetic.
TEST(Fe25519, MatchesOpenSslOnRandomElements) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = Fe25519NewPrime();
    std::mt19937_64 rng(25519);
    const uint64_t limits[] = {kFe25519M, (uint64_t(1) << 52) - 1};
    for (int round = 0; round < 400; ++round) {
        const uint64_t lim = limits[round & 1];
        VFe25519 a, b;
        for (int i = 0; i < 5; ++i) {
            a.v[i] = rng() & lim;
            b.v[i] = rng() & lim;
        }
        if (round == 0) a = Fe25519FromLimbs(lim, lim, lim, lim, lim);  // the largest inputs
        BIGNUM *x = Fe25519ToBn(a), *y = Fe25519ToBn(b), *r = BN_new();
        SCOPED_TRACE(round);

        BN_mod_mul(r, x, y, p, ctx);
        VFe25519 out = a;
        VFe25519::Mul(&out, &out, &b);  // output aliases the first input
        EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));

        BN_mod_sqr(r, x, p, ctx);
        out = a;
        VFe25519::Square(&out, &out);
        EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));

        BN_copy(r, x);
        BN_mul_word(r, 121666);
        VFe25519::Mul121666(&out, &a);
        EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));

        BN_mod_add(r, x, y, p, ctx);
        out = b;
        VFe25519::Add(&out, &a, &out);
        EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));

        BN_mod_sub(r, x, y, p, ctx);
        VFe25519::Sub(&out, &a, &b);
        EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));
        BN_mod_sub(r, p, y, p, ctx);
        VFe25519::Neg(&out, &b);
        EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));

        BN_nnmod(r, x, p, ctx);
        if (!BN_is_zero(r)) {
            BN_mod_inverse(r, x, p, ctx);
            out = a;
            VFe25519::Invert(&out, &out);
            EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));
            VFe25519 check;
            VFe25519::Mul(&check, &out, &a);
            EXPECT_EQ(Fe25519Hex(check), "01" + std::string(62, '0'));
        }
        BN_free(x);
        BN_free(y);
        BN_free(r);
    }
    BN_free(p);
    BN_CTX_free(ctx);
}

// The point formulas and the ladder hand uncarried sums and differences of products to Mul and
// Square, which must then take limbs up to 2^54; the uncarried differences must equal the true ones.
TEST(Fe25519, UncarriedOperandsUpTo2To54MatchOpenSsl) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = Fe25519NewPrime();
    std::mt19937_64 rng(2054);
    const uint64_t lim54 = (uint64_t(1) << 54) - 1;
    // Products leave limbs below 2^51 + 2^14; the 4p difference takes subtrahends below 2^53.
    const uint64_t productLim = (uint64_t(1) << 51) + (uint64_t(1) << 14) - 1;
    const uint64_t sumLim = 2 * productLim;
    for (int round = 0; round < 200; ++round) {
        VFe25519 a, b, c, d;
        for (int i = 0; i < 5; ++i) {
            a.v[i] = rng() & lim54;
            b.v[i] = rng() & lim54;
            c.v[i] = rng() % (productLim + 1);
            d.v[i] = rng() % (sumLim + 1);
        }
        if (round == 0) a = b = Fe25519FromLimbs(lim54, lim54, lim54, lim54, lim54);
        if (round == 1) {
            c = Fe25519FromLimbs(0, 0, 0, 0, 0);
            d = Fe25519FromLimbs(sumLim, sumLim, sumLim, sumLim, sumLim);
        }
        SCOPED_TRACE(round);
        BIGNUM *x = Fe25519ToBn(a), *y = Fe25519ToBn(b), *r = BN_new();
        BN_mod_mul(r, x, y, p, ctx);
        VFe25519 out;
        VFe25519::Mul(&out, &a, &b);
        EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));
        BN_mod_sqr(r, x, p, ctx);
        VFe25519::Square(&out, &a);
        EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));
        BN_free(x);
        BN_free(y);

        x = Fe25519ToBn(c);
        y = Fe25519ToBn(d);
        BN_mod_sub(r, x, y, p, ctx);
        vfe25519::FeSubLazy4p(&out, &c, &d);
        EXPECT_EQ(Fe25519Hex(out), Fe25519BnHex(r, p, ctx));
        vfe25519::FeSubLazy2p(&out, &c, &c);
        EXPECT_EQ(Fe25519Hex(out), std::string(64, '0'));
        BN_free(x);
        BN_free(y);
        BN_free(r);
    }
    BN_free(p);
    BN_CTX_free(ctx);
}

TEST(Fe25519, SquareRootPowerAndConstants) {
    // sqrt(-1)^2 = -1; d * 121666 = -121665; 2d = d + d; the base point lies on -x^2 + y^2 = 1 + d x^2 y^2.
    VFe25519 t, u, one, minusOne;
    VFe25519::One(&one);
    VFe25519::Neg(&minusOne, &one);
    VFe25519::Square(&t, &VFe25519::kSqrtM1);
    EXPECT_EQ(VFe25519::Equal(&t, &minusOne), 1);
    VFe25519::Mul121666(&t, &VFe25519::kD);
    VFe25519 k = {{121665, 0, 0, 0, 0}};
    VFe25519::Add(&t, &t, &k);
    EXPECT_EQ(VFe25519::IsZero(&t), 1);
    VFe25519::Add(&t, &VFe25519::kD, &VFe25519::kD);
    EXPECT_EQ(VFe25519::Equal(&t, &VFe25519::kD2), 1);
    VFe25519 x2, y2, lhs, rhs;
    VFe25519::Square(&x2, &VFe25519::kBaseX);
    VFe25519::Square(&y2, &VFe25519::kBaseY);
    VFe25519::Sub(&lhs, &y2, &x2);
    VFe25519::Mul(&rhs, &x2, &y2);
    VFe25519::Mul(&rhs, &rhs, &VFe25519::kD);
    VFe25519::Add(&rhs, &rhs, &one);
    EXPECT_EQ(VFe25519::Equal(&lhs, &rhs), 1);
    // Pow2250 of z gives z^11 and z^(2^250 - 1): (z^(2^250-1))^2 * z = z^(2^251 - 1).
    VFe25519 z = {{12345, 678, 9, 1, 2}}, z11, pw;
    VFe25519::Pow2250(&pw, &z11, &z);
    VFe25519 expect = z;
    for (int i = 0; i < 10; ++i) VFe25519::Mul(&expect, &expect, &z);
    EXPECT_EQ(VFe25519::Equal(&expect, &z11), 1);
    VFe25519::Square(&u, &pw);
    VFe25519::Mul(&u, &u, &z);
    VFe25519 v, dummy;
    VFe25519::Square(&v, &z);
    VFe25519::Pow2250(&v, &dummy, &v);  // (z^2)^(2^250 - 1) * z = z^(2^251 - 1)
    VFe25519::Mul(&v, &v, &z);
    EXPECT_EQ(VFe25519::Equal(&u, &v), 1);
}

// The four-limb form takes any value below 2^256. Pairs of boundary values (p and its neighbours,
// 2^255 - 1, the values just below 2^256 where a sum or product carries out twice) and random
// limbs, outputs aliasing inputs, against OpenSSL's modular arithmetic.
TEST(Fe25519, FourLimbFormMatchesOpenSsl) {
    if (!VFe25519Adx::Supported()) GTEST_SKIP() << "the processor lacks BMI2 or ADX";
    const uint64_t m = ~uint64_t(0);
    const VFe25519Adx edges[] = {
        {{0, 0, 0, 0}},           {{1, 0, 0, 0}},
        {{38, 0, 0, 0}},          {{m - 19, m, m, m >> 1}},
        {{m - 18, m, m, m >> 1}}, {{m - 17, m, m, m >> 1}},
        {{m, m, m, m >> 1}},      {{0, 0, 0, uint64_t(1) << 63}},
        {{m - 38, m, m, m}},      {{m - 37, m, m, m}},
        {{m, m, m, m}},           {{0, m, 0, m}},
    };
    constexpr int kEdges = int(sizeof edges / sizeof edges[0]);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = Fe25519NewPrime();
    std::mt19937_64 rng(2256);
    for (int round = 0; round < kEdges * kEdges + 400; ++round) {
        VFe25519Adx a, b;
        if (round < kEdges * kEdges) {
            a = edges[round / kEdges];
            b = edges[round % kEdges];
        } else {
            for (int i = 0; i < 4; ++i) {
                a.v[i] = rng();
                b.v[i] = rng();
            }
        }
        SCOPED_TRACE(round);
        BIGNUM *x = Fe25519AdxToBn(a), *y = Fe25519AdxToBn(b), *r = BN_new();
        VFe25519Adx out = a;
        BN_mod_mul(r, x, y, p, ctx);
        VFe25519Adx::Mul(&out, &out, &b);
        EXPECT_EQ(Fe25519AdxHex(out), Fe25519BnHex(r, p, ctx));
        BN_mod_sqr(r, x, p, ctx);
        out = a;
        VFe25519Adx::Square(&out, &out);
        EXPECT_EQ(Fe25519AdxHex(out), Fe25519BnHex(r, p, ctx));
        BN_copy(r, x);
        BN_mul_word(r, 121666);
        out = a;
        VFe25519Adx::Mul121666(&out, &out);
        EXPECT_EQ(Fe25519AdxHex(out), Fe25519BnHex(r, p, ctx));
        BN_mod_add(r, x, y, p, ctx);
        out = b;
        VFe25519Adx::Add(&out, &a, &out);
        EXPECT_EQ(Fe25519AdxHex(out), Fe25519BnHex(r, p, ctx));
        BN_mod_sub(r, x, y, p, ctx);
        out = b;
        VFe25519Adx::Sub(&out, &a, &out);
        EXPECT_EQ(Fe25519AdxHex(out), Fe25519BnHex(r, p, ctx));
        // Into five limbs and back keeps the residue.
        VFe25519 five;
        VFe25519Adx::ToFe(&five, &a);
        VFe25519Adx::FromFe(&out, &five);
        EXPECT_EQ(Fe25519AdxHex(out), Fe25519Hex(five));
        BN_free(x);
        BN_free(y);
        BN_free(r);
    }
    // Five-limb inputs with limbs up to 2^54 come in below 2^256 with their residue.
    VFe25519 big = Fe25519FromLimbs(~uint64_t(0) >> 10, ~uint64_t(0) >> 10, ~uint64_t(0) >> 10,
                                    ~uint64_t(0) >> 10, ~uint64_t(0) >> 10);
    VFe25519Adx w;
    VFe25519Adx::FromFe(&w, &big);
    EXPECT_EQ(Fe25519AdxHex(w), Fe25519Hex(big));
    BN_free(p);
    BN_CTX_free(ctx);
}

// Inversion and the square-root power run in the four-limb form where the processor allows it;
// with BMI2 and ADX masked off the five-limb chain must give the same bytes.
TEST(Fe25519, InversionChainsAgreeAcrossLimbForms) {
    std::mt19937_64 rng(2250);
    for (int round = 0; round < 40; ++round) {
        VFe25519 z;
        for (uint64_t& limb : z.v) limb = rng() & ((uint64_t(1) << 52) - 1);
        if (round == 0) VFe25519::Zero(&z);
        if (round == 1) z = Fe25519FromLimbs(kFe25519M - 18, kFe25519M, kFe25519M, kFe25519M, kFe25519M);
        std::string inverse[2], power[2], eleven[2];
        for (int portable = 0; portable < 2; ++portable) {
            const uint32_t previous =
                VCpuSetFeatureMaskForTesting(portable ? (1u << kVCpuAdx) | (1u << kVCpuBmi2) : 0u);
            VFe25519 r = z, r11;
            VFe25519::Invert(&r, &r);
            inverse[portable] = Fe25519Hex(r);
            VFe25519::Pow2250(&r, &r11, &z);
            power[portable] = Fe25519Hex(r);
            eleven[portable] = Fe25519Hex(r11);
            VCpuSetFeatureMaskForTesting(previous);
        }
        SCOPED_TRACE(round);
        EXPECT_EQ(inverse[0], inverse[1]);
        EXPECT_EQ(power[0], power[1]);
        EXPECT_EQ(eleven[0], eleven[1]);
    }
}
