#include "Crypto/VEd25519.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VCtLimbs.h"
#include "Crypto/VFe25519Adx.h"
#include "Crypto/VSha512.h"

#include <cstring>

namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr int64_t kEdOrder[32] = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7,
                                  0xA2, 0xDE, 0xF9, 0xDE, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// L and floor(2^512 / L) in 64-bit limbs, for the Barrett reduction.
constexpr uint64_t kEdOrderLimbs[4] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0,
                                       0x1000000000000000ULL};
constexpr uint64_t kEdBarrettMu[5] = {0xed9ce5a30a2c131bULL, 0x2106215d086329a7ULL, 0xffffffffffffffebULL,
                                      0xffffffffffffffffULL, 0xf};

// out[0 .. n+m-1] = a * b, schoolbook.
void EdMulLimbs(uint64_t* out, const uint64_t* a, int n, const uint64_t* b, int m) {
    for (int i = 0; i < n + m; ++i) out[i] = 0;
    for (int i = 0; i < n; ++i) {
        vfe25519::Wide carry = 0;
        for (int j = 0; j < m; ++j) {
            carry += vfe25519::Wide(a[i]) * b[j] + out[i + j];
            out[i + j] = uint64_t(carry);
            carry >>= 64;
        }
        out[i + m] = uint64_t(carry);
    }
}

// The value of a coefficient array (word i weighs 256^i; words non-negative, as the signer builds
// them, and the value below 2^512) as eight 64-bit limbs.
void EdCoefficientsToLimbs(uint64_t* v, const int64_t* x) {
    vfe25519::Wide acc = 0;
    for (int limb = 0; limb < 8; ++limb) {
        for (int b = 0; b < 8; ++b) acc += vfe25519::Wide(uint64_t(x[8 * limb + b])) << (8 * b);
        v[limb] = uint64_t(acc);
        acc >>= 64;
    }
}

constexpr char kEdDomPrefix[] = "SigEd25519 no Ed25519 collisions";

// SHA-512 of up to five pieces (dom2 when the mode asks for it, then the rest); empty pieces are
// skipped.
struct EdHashPiece {
    const uint8_t* data;
    int32_t length;
};

void EdHash(uint8_t* digest, int32_t mode, const uint8_t* context, int32_t contextLength,
            const EdHashPiece* pieces, int count) {
    VSha512 ctx;
    VSha512::Init(&ctx);
    if (mode != VEd25519::kModePlain) {
        uint8_t head[2] = {uint8_t(mode == VEd25519::kModePrehash ? 1 : 0), uint8_t(contextLength)};
        VSha512::Update(&ctx, kEdDomPrefix, 32);
        VSha512::Update(&ctx, head, 2);
        if (context && contextLength > 0) VSha512::Update(&ctx, context, contextLength);
    }
    for (int i = 0; i < count; ++i)
        if (pieces[i].data && pieces[i].length > 0) VSha512::Update(&ctx, pieces[i].data, pieces[i].length);
    VSha512::Final(&ctx);
    VSha512::ReadDigest(&ctx, digest, 64);
    VSha512::Wipe(&ctx);
}

// The digest modulo L into its first 32 bytes; the rest of the digest is left zero.
void EdReduceDigest(uint8_t* digest) {
    int64_t x[64];
    for (int i = 0; i < 64; ++i) {
        x[i] = digest[i];
        digest[i] = 0;
    }
    VEd25519::ReduceScalar(digest, x);
    VSecureZero(x, sizeof x);
}

bool EdArgumentsBad(const uint8_t* message, int32_t length, int32_t mode, const uint8_t* context,
                    int32_t contextLength) {
    if (length < 0 || (!message && length > 0)) return true;
    if (mode != VEd25519::kModePlain &&
        (uint32_t(contextLength) > uint32_t(VEd25519::kMaxContextLength) || (!context && contextLength > 0)))
        return true;
    return false;
}

// Doubling reads X, Y and Z only; a doubling whose result is doubled again skips T (one
// multiplication less). Sums of two products stay below 2^52 + 2^15, above what a 2p bias can take
// as a subtrahend, so those differences use 4p.
void EdDouble(VEd25519Point* out, const VEd25519Point* p, bool withT) {
    using vfe25519::FeAddLazy;
    using vfe25519::FeSubLazy2p;
    using vfe25519::FeSubLazy4p;
    VFe25519 a, b, c, e, f, g, h;
    VFe25519::Square(&a, &p->X);
    VFe25519::Square(&b, &p->Y);
    VFe25519::Square(&c, &p->Z);
    FeAddLazy(&c, &c, &c);
    FeAddLazy(&h, &a, &b);
    FeAddLazy(&e, &p->X, &p->Y);
    VFe25519::Square(&e, &e);
    FeSubLazy4p(&e, &e, &h);
    FeSubLazy2p(&g, &b, &a);
    FeSubLazy4p(&f, &c, &g);
    VFe25519::Mul(&out->X, &e, &f);
    VFe25519::Mul(&out->Y, &g, &h);
    VFe25519::Mul(&out->Z, &f, &g);
    if (withT) VFe25519::Mul(&out->T, &e, &h);
}

// The point formulas again on four-limb elements, for the signing multiplication on processors
// with BMI2 and ADX. Every sum and difference comes back below 2^256, so none needs a bias here.
struct EdPointAdx {
    VFe25519Adx X, Y, Z, T;
};

constexpr int kEdPointAdxLimbs = 16;
static_assert(sizeof(EdPointAdx) == kEdPointAdxLimbs * sizeof(uint64_t));

void EdAddAdx(EdPointAdx* out, const EdPointAdx* p, const EdPointAdx* q, const VFe25519Adx* d2) {
    VFe25519Adx a, b, c, d, t, e, f, g, h;
    VFe25519Adx::Sub(&a, &p->Y, &p->X);
    VFe25519Adx::Sub(&t, &q->Y, &q->X);
    VFe25519Adx::Mul(&a, &a, &t);
    VFe25519Adx::Add(&b, &p->Y, &p->X);
    VFe25519Adx::Add(&t, &q->Y, &q->X);
    VFe25519Adx::Mul(&b, &b, &t);
    VFe25519Adx::Mul(&c, &p->T, &q->T);
    VFe25519Adx::Mul(&c, &c, d2);
    VFe25519Adx::Mul(&d, &p->Z, &q->Z);
    VFe25519Adx::Add(&d, &d, &d);
    VFe25519Adx::Sub(&e, &b, &a);
    VFe25519Adx::Sub(&f, &d, &c);
    VFe25519Adx::Add(&g, &d, &c);
    VFe25519Adx::Add(&h, &b, &a);
    VFe25519Adx::Mul(&out->X, &e, &f);
    VFe25519Adx::Mul(&out->Y, &g, &h);
    VFe25519Adx::Mul(&out->Z, &f, &g);
    VFe25519Adx::Mul(&out->T, &e, &h);
}

void EdDoubleAdx(EdPointAdx* out, const EdPointAdx* p, bool withT) {
    VFe25519Adx a, b, c, e, f, g, h;
    VFe25519Adx::Square(&a, &p->X);
    VFe25519Adx::Square(&b, &p->Y);
    VFe25519Adx::Square(&c, &p->Z);
    VFe25519Adx::Add(&c, &c, &c);
    VFe25519Adx::Add(&h, &a, &b);
    VFe25519Adx::Add(&e, &p->X, &p->Y);
    VFe25519Adx::Square(&e, &e);
    VFe25519Adx::Sub(&e, &e, &h);
    VFe25519Adx::Sub(&g, &b, &a);
    VFe25519Adx::Sub(&f, &c, &g);
    VFe25519Adx::Mul(&out->X, &e, &f);
    VFe25519Adx::Mul(&out->Y, &g, &h);
    VFe25519Adx::Mul(&out->Z, &f, &g);
    if (withT) VFe25519Adx::Mul(&out->T, &e, &h);
}

// ScalarMultBase on four-limb points: the same table, windows, lookups and formulas.
void EdScalarMultBaseAdx(VEd25519Point* out, const uint8_t* s) {
    VFe25519Adx d2;
    VFe25519Adx::FromFe(&d2, &VFe25519::kD2);
    EdPointAdx table[16];
    VFe25519Adx::Zero(&table[0].X);
    VFe25519Adx::One(&table[0].Y);
    VFe25519Adx::One(&table[0].Z);
    VFe25519Adx::Zero(&table[0].T);
    VFe25519Adx::FromFe(&table[1].X, &VFe25519::kBaseX);
    VFe25519Adx::FromFe(&table[1].Y, &VFe25519::kBaseY);
    VFe25519Adx::One(&table[1].Z);
    VFe25519Adx::Mul(&table[1].T, &table[1].X, &table[1].Y);
    EdDoubleAdx(&table[2], &table[1], true);
    for (int i = 3; i < 16; ++i) {
        if (i & 1) EdAddAdx(&table[i], &table[i - 1], &table[1], &d2);
        else EdDoubleAdx(&table[i], &table[i / 2], true);
    }
    const uint64_t* words = table[0].X.v;
    EdPointAdx acc, e;
    auto nibble = [s](int n) { return uint8_t((s[n >> 1] >> ((n & 1) * 4)) & 15); };
    VCtLimbs::TableLookup64(words, kEdPointAdxLimbs, nibble(63), acc.X.v);
    for (int n = 62; n >= 0; --n) {
        EdDoubleAdx(&acc, &acc, false);
        EdDoubleAdx(&acc, &acc, false);
        EdDoubleAdx(&acc, &acc, false);
        EdDoubleAdx(&acc, &acc, true);
        VCtLimbs::TableLookup64(words, kEdPointAdxLimbs, nibble(n), e.X.v);
        EdAddAdx(&acc, &acc, &e, &d2);
    }
    VFe25519Adx::ToFe(&out->X, &acc.X);
    VFe25519Adx::ToFe(&out->Y, &acc.Y);
    VFe25519Adx::ToFe(&out->Z, &acc.Z);
    VFe25519Adx::ToFe(&out->T, &acc.T);
    VSecureZero(table, sizeof table);
    VSecureZero(&acc, sizeof acc);
    VSecureZero(&e, sizeof e);
}

}  // namespace

void VEd25519::Identity(VEd25519Point* out) {
    VFe25519::Zero(&out->X);
    VFe25519::One(&out->Y);
    VFe25519::One(&out->Z);
    VFe25519::Zero(&out->T);
}

void VEd25519::Base(VEd25519Point* out) {
    out->X = VFe25519::kBaseX;
    out->Y = VFe25519::kBaseY;
    VFe25519::One(&out->Z);
    VFe25519::Mul(&out->T, &VFe25519::kBaseX, &VFe25519::kBaseY);
}

void VEd25519::PointAdd(VEd25519Point* out, const VEd25519Point* p, const VEd25519Point* q) {
    // The coordinates of both points are products or reduced values, so sums and differences go
    // into the multiplications uncarried.
    using vfe25519::FeAddLazy;
    using vfe25519::FeSubLazy2p;
    VFe25519 a, b, c, d, t, e, f, g, h;
    FeSubLazy2p(&a, &p->Y, &p->X);
    FeSubLazy2p(&t, &q->Y, &q->X);
    VFe25519::Mul(&a, &a, &t);
    FeAddLazy(&b, &p->Y, &p->X);
    FeAddLazy(&t, &q->Y, &q->X);
    VFe25519::Mul(&b, &b, &t);
    VFe25519::Mul(&c, &p->T, &q->T);
    VFe25519::Mul(&c, &c, &VFe25519::kD2);
    VFe25519::Mul(&d, &p->Z, &q->Z);
    FeAddLazy(&d, &d, &d);
    FeSubLazy2p(&e, &b, &a);
    FeSubLazy2p(&f, &d, &c);
    FeAddLazy(&g, &d, &c);
    FeAddLazy(&h, &b, &a);
    VFe25519::Mul(&out->X, &e, &f);
    VFe25519::Mul(&out->Y, &g, &h);
    VFe25519::Mul(&out->Z, &f, &g);
    VFe25519::Mul(&out->T, &e, &h);
}

void VEd25519::PointDouble(VEd25519Point* out, const VEd25519Point* p) { EdDouble(out, p, true); }

void VEd25519::EncodePoint(uint8_t* out, const VEd25519Point* p) {
    VFe25519 zi, x, y;
    uint8_t xb[32];
    VFe25519::Invert(&zi, &p->Z);
    VFe25519::Mul(&x, &p->X, &zi);
    VFe25519::Mul(&y, &p->Y, &zi);
    VFe25519::ToBytes(out, &y);
    VFe25519::ToBytes(xb, &x);
    out[31] ^= uint8_t((xb[0] & 1) << 7);
    VSecureZero(&zi, sizeof zi);
    VSecureZero(&x, sizeof x);
    VSecureZero(&y, sizeof y);
    VSecureZero(xb, sizeof xb);
}

bool VEd25519::DecodePoint(VEd25519Point* out, const uint8_t* b) {
    // A y of p or more is not a canonical encoding.
    bool high = (b[31] & 0x7F) == 0x7F && b[0] >= 0xED;
    for (int i = 1; i < 31 && high; ++i) high = b[i] == 0xFF;
    if (high) return false;
    VFe25519 u, v, t, w, x, check, one, dummy;
    VFe25519::One(&one);
    VFe25519::One(&out->Z);
    VFe25519::FromBytes(&out->Y, b);
    VFe25519::Square(&u, &out->Y);
    VFe25519::Mul(&v, &u, &VFe25519::kD);
    VFe25519::Sub(&u, &u, &one);
    VFe25519::Add(&v, &v, &one);
    // t = u v^7, then (u v^7)^((p-5)/8).
    VFe25519::Square(&w, &v);
    VFe25519::Square(&t, &w);
    VFe25519::Mul(&t, &t, &w);
    VFe25519::Mul(&t, &t, &u);
    VFe25519::Mul(&t, &t, &v);
    VFe25519::Pow2250(&w, &dummy, &t);
    VFe25519::Square(&w, &w);
    VFe25519::Square(&w, &w);
    VFe25519::Mul(&t, &w, &t);
    VFe25519::Mul(&x, &t, &u);
    VFe25519::Mul(&x, &x, &v);
    VFe25519::Mul(&x, &x, &v);
    VFe25519::Mul(&x, &x, &v);
    VFe25519::Square(&check, &x);
    VFe25519::Mul(&check, &check, &v);
    if (!VFe25519::Equal(&check, &u)) {
        VFe25519::Mul(&x, &x, &VFe25519::kSqrtM1);
        VFe25519::Square(&check, &x);
        VFe25519::Mul(&check, &check, &v);
        if (!VFe25519::Equal(&check, &u)) return false;
    }
    const uint8_t sign = b[31] >> 7;
    if (sign && VFe25519::IsZero(&x)) return false;
    // The result is the negation of the encoded point: x gets the parity opposite to the sign bit.
    if (VFe25519::IsNegative(&x) == sign) VFe25519::Neg(&x, &x);
    out->X = x;
    VFe25519::Mul(&out->T, &x, &out->Y);
    return true;
}

bool VEd25519::IsSmallOrder(const VEd25519Point* p) {
    VEd25519Point q;
    PointDouble(&q, p);
    PointDouble(&q, &q);
    PointDouble(&q, &q);
    return VFe25519::IsZero(&q.X) && VFe25519::Equal(&q.Y, &q.Z);
}

void VEd25519::ScalarMultBase(VEd25519Point* out, const uint8_t* s) {
    if (VFe25519Adx::Supported()) {
        EdScalarMultBaseAdx(out, s);
        return;
    }
    // i*B for i = 0..15, rebuilt on every call; read through the constant-time lookup only.
    VEd25519Point table[16];
    Identity(&table[0]);
    Base(&table[1]);
    PointDouble(&table[2], &table[1]);
    for (int i = 3; i < 16; ++i) {
        if (i & 1) PointAdd(&table[i], &table[i - 1], &table[1]);
        else PointDouble(&table[i], &table[i / 2]);
    }
    const uint64_t* words = table[0].X.v;
    VEd25519Point acc, e;
    // Nibble n of the scalar: bits 4n..4n+3; its byte and shift depend on n only.
    auto nibble = [s](int n) { return uint8_t((s[n >> 1] >> ((n & 1) * 4)) & 15); };
    VCtLimbs::TableLookup64(words, VEd25519Point::kLimbs, nibble(63), acc.X.v);
    for (int n = 62; n >= 0; --n) {
        EdDouble(&acc, &acc, false);
        EdDouble(&acc, &acc, false);
        EdDouble(&acc, &acc, false);
        PointDouble(&acc, &acc);
        VCtLimbs::TableLookup64(words, VEd25519Point::kLimbs, nibble(n), e.X.v);
        PointAdd(&acc, &acc, &e);
    }
    *out = acc;
    VSecureZero(table, sizeof table);
    VSecureZero(&acc, sizeof acc);
    VSecureZero(&e, sizeof e);
}

void VEd25519::DoubleScalarMult(VEd25519Point* out, const uint8_t* s, const uint8_t* k,
                                const VEd25519Point* a) {
    VEd25519Point table[16];
    Identity(&table[0]);
    table[4] = *a;
    PointDouble(&table[8], a);
    PointAdd(&table[12], &table[8], a);
    Base(&table[1]);
    PointDouble(&table[2], &table[1]);
    PointAdd(&table[3], &table[2], &table[1]);
    for (int i = 1; i < 4; ++i)
        for (int j = 1; j < 4; ++j) PointAdd(&table[4 * i + j], &table[j], &table[4 * i]);
    VEd25519Point acc;
    Identity(&acc);
    bool started = false;
    for (int n = 127; n >= 0; --n) {
        const int shift = 2 * (n & 3);
        const int index = 4 * ((k[n >> 2] >> shift) & 3) + ((s[n >> 2] >> shift) & 3);
        if (started) {
            EdDouble(&acc, &acc, false);
            PointDouble(&acc, &acc);
        }
        if (index == 0) continue;
        if (started) {
            PointAdd(&acc, &acc, &table[index]);
        } else {
            acc = table[index];
            started = true;
        }
    }
    *out = acc;
}

void VEd25519::ReduceScalar(uint8_t* out, int64_t* x) {
    // Barrett reduction on 64-bit limbs (b = 2^64, L below b^4): the quotient estimate
    // q = floor(floor(v / b^3) * mu / b^5) with mu = floor(b^8 / L) is at most two short, so
    // v - q L lies in [0, 3L) and two masked subtractions of L finish. Fixed loops, no branch on
    // the value; the value must be below 2^512, as every array the signer builds is.
    uint64_t v[8], q[10], ql[9], r[4], t[4];
    EdCoefficientsToLimbs(v, x);
    EdMulLimbs(q, v + 3, 5, kEdBarrettMu, 5);
    EdMulLimbs(ql, q + 5, 5, kEdOrderLimbs, 4);
    // v - q L is below 3L < 2^256, so the low four limbs of both sides are enough.
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const vfe25519::Wide d = vfe25519::Wide(v[i]) - ql[i] - borrow;
        r[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    for (int round = 0; round < 2; ++round) {
        borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const vfe25519::Wide d = vfe25519::Wide(r[i]) - kEdOrderLimbs[i] - borrow;
            t[i] = uint64_t(d);
            borrow = uint64_t(d >> 64) & 1;
        }
        // Keep r where the subtraction borrowed (r < L), else take r - L.
        const uint64_t keep = VCtLimbs::Barrier(0 - borrow);
        for (int i = 0; i < 4; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
    }
    for (int i = 0; i < 32; ++i) out[i] = uint8_t(r[i / 8] >> (8 * (i % 8)));
    VSecureZero(v, sizeof v);
    VSecureZero(q, sizeof q);
    VSecureZero(ql, sizeof ql);
    VSecureZero(r, sizeof r);
    VSecureZero(t, sizeof t);
}

uint8_t VEd25519::IsScalarCanonical(const uint8_t* s) {
    uint32_t borrow = 0;
    for (int i = 0; i < 32; ++i) {
        const int32_t diff = int32_t(s[i]) - int32_t(kEdOrder[i]) - int32_t(borrow);
        borrow = uint32_t(diff) >> 31;
    }
    return uint8_t(borrow);
}

bool VEd25519::Sign(const uint8_t* privateKey, const uint8_t* message, int32_t length, uint8_t* signature) {
    return SignEx(privateKey, message, length, kModePlain, nullptr, 0, signature);
}

bool VEd25519::Verify(const uint8_t* publicKey, const uint8_t* message, int32_t length,
                      const uint8_t* signature) {
    return VerifyEx(publicKey, message, length, kModePlain, nullptr, 0, signature);
}

bool VEd25519::SignEx(const uint8_t* privateKey, const uint8_t* message, int32_t length, int32_t mode,
                      const uint8_t* context, int32_t contextLength, uint8_t* signature) {
    if (!signature) return false;
    if (!privateKey || EdArgumentsBad(message, length, mode, context, contextLength)) {
        std::memset(signature, 0, kSignatureSize);
        return false;
    }
    struct {
        uint8_t seed[32], publicKey[32], h[64], nonce[64], k[64], sig[64];
        int64_t x[64];
        VEd25519Point r;
    } w;
    std::memcpy(w.seed, privateKey, 32);
    std::memcpy(w.publicKey, privateKey + 32, 32);
    const EdHashPiece seedPiece[] = {{w.seed, 32}};
    EdHash(w.h, kModePlain, nullptr, 0, seedPiece, 1);
    w.h[0] &= 0xF8;
    w.h[31] = uint8_t((w.h[31] & 0x3F) | 0x40);
    const EdHashPiece noncePieces[] = {{w.h + 32, 32}, {message, length}};
    EdHash(w.nonce, mode, context, contextLength, noncePieces, 2);
    EdReduceDigest(w.nonce);
    ScalarMultBase(&w.r, w.nonce);
    EncodePoint(w.sig, &w.r);
    const EdHashPiece kPieces[] = {{w.sig, 32}, {w.publicKey, 32}, {message, length}};
    EdHash(w.k, mode, context, contextLength, kPieces, 3);
    EdReduceDigest(w.k);
    // S = (r + k a) mod L over byte coefficients.
    for (int i = 0; i < 64; ++i) w.x[i] = i < 32 ? int64_t(w.nonce[i]) : 0;
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) w.x[i + j] += int64_t(w.k[i]) * int64_t(w.h[j]);
    ReduceScalar(w.sig + 32, w.x);
    std::memcpy(signature, w.sig, kSignatureSize);
    VSecureZero(&w, sizeof w);
    return true;
}

bool VEd25519::VerifyEx(const uint8_t* publicKey, const uint8_t* message, int32_t length, int32_t mode,
                        const uint8_t* context, int32_t contextLength, const uint8_t* signature) {
    if (!publicKey || !signature) return false;
    if (EdArgumentsBad(message, length, mode, context, contextLength)) return false;
    if (!IsScalarCanonical(signature + 32)) return false;
    VEd25519Point minusA, r;
    if (!DecodePoint(&minusA, publicKey) || IsSmallOrder(&minusA)) return false;
    if (!DecodePoint(&r, signature) || IsSmallOrder(&r)) return false;
    uint8_t k[64];
    const EdHashPiece pieces[] = {{signature, 32}, {publicKey, 32}, {message, length}};
    EdHash(k, mode, context, contextLength, pieces, 3);
    EdReduceDigest(k);
    VEd25519Point check;
    DoubleScalarMult(&check, signature + 32, k, &minusA);
    uint8_t encoded[32];
    EncodePoint(encoded, &check);
    const bool ok = VConstTimeEqual(encoded, signature, 32) == 1;
    VSecureZero(k, sizeof k);
    return ok;
}
