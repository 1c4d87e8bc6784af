#include "Crypto/VX25519.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VCtLimbs.h"
#include "Crypto/VFe25519.h"
#include "Crypto/VFe25519Adx.h"

#include <cstring>

namespace {

// The ladder's state and temporaries in one block, so that one wipe clears them all.
struct X25519Ladder {
    VFe25519 x1, x2, z2, x3, z3;
    VFe25519 a, b, c, d, da, cb, aa, bb, e, t;
    uint8_t scalar[32];
};

// The 255 ladder steps, then the final swap. Compiled twice: once for any processor and once with
// BMI2, whose flag-free multiply and shifts the compiler uses for the 128-bit column sums.
__attribute__((always_inline)) inline void X25519RunLadder(X25519Ladder* s) {
    uint8_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const uint8_t bit = uint8_t((s->scalar[t >> 3] >> (t & 7)) & 1);
        const uint8_t flip = uint8_t(bit ^ swap);
        VCtLimbs::Swap64(flip, s->x2.v, s->x3.v, 5);
        VCtLimbs::Swap64(flip, s->z2.v, s->z3.v, 5);
        swap = bit;
        // Every sum and difference here feeds a product and its operands are products (or the
        // reduced u), so the carry passes are left to the multiplications.
        vfe25519::FeAddLazy(&s->a, &s->x2, &s->z2);
        vfe25519::FeSubLazy2p(&s->b, &s->x2, &s->z2);
        vfe25519::FeAddLazy(&s->c, &s->x3, &s->z3);
        vfe25519::FeSubLazy2p(&s->d, &s->x3, &s->z3);
        VFe25519::Mul(&s->da, &s->d, &s->a);
        VFe25519::Mul(&s->cb, &s->c, &s->b);
        VFe25519::Square(&s->aa, &s->a);
        VFe25519::Square(&s->bb, &s->b);
        vfe25519::FeAddLazy(&s->t, &s->da, &s->cb);
        VFe25519::Square(&s->x3, &s->t);
        vfe25519::FeSubLazy2p(&s->t, &s->da, &s->cb);
        VFe25519::Square(&s->t, &s->t);
        VFe25519::Mul(&s->z3, &s->x1, &s->t);
        VFe25519::Mul(&s->x2, &s->aa, &s->bb);
        vfe25519::FeSubLazy2p(&s->e, &s->aa, &s->bb);
        VFe25519::Mul121666(&s->t, &s->e);
        vfe25519::FeAddLazy(&s->t, &s->bb, &s->t);
        VFe25519::Mul(&s->z2, &s->e, &s->t);
    }
    VCtLimbs::Swap64(swap, s->x2.v, s->x3.v, 5);
    VCtLimbs::Swap64(swap, s->z2.v, s->z3.v, 5);
    VSecureZero(&swap, sizeof swap);
}

// The same ladder on four 64-bit limbs. Sums and differences come back below 2^256 from their own
// asm, so no lazy forms are needed here.
struct X25519LadderAdx {
    VFe25519Adx x1, x2, z2, x3, z3;
    VFe25519Adx a, b, c, d, da, cb, aa, bb, e, t;
};

void X25519RunLadderAdx(X25519Ladder* s) {
    X25519LadderAdx w;
    VFe25519Adx::FromFe(&w.x1, &s->x1);
    VFe25519Adx::One(&w.x2);
    VFe25519Adx::Zero(&w.z2);
    w.x3 = w.x1;
    VFe25519Adx::One(&w.z3);
    uint8_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const uint8_t bit = uint8_t((s->scalar[t >> 3] >> (t & 7)) & 1);
        const uint8_t flip = uint8_t(bit ^ swap);
        VCtLimbs::Swap64(flip, w.x2.v, w.x3.v, 4);
        VCtLimbs::Swap64(flip, w.z2.v, w.z3.v, 4);
        swap = bit;
        VFe25519Adx::Add(&w.a, &w.x2, &w.z2);
        VFe25519Adx::Sub(&w.b, &w.x2, &w.z2);
        VFe25519Adx::Add(&w.c, &w.x3, &w.z3);
        VFe25519Adx::Sub(&w.d, &w.x3, &w.z3);
        VFe25519Adx::Mul(&w.da, &w.d, &w.a);
        VFe25519Adx::Mul(&w.cb, &w.c, &w.b);
        VFe25519Adx::Square(&w.aa, &w.a);
        VFe25519Adx::Square(&w.bb, &w.b);
        VFe25519Adx::Add(&w.t, &w.da, &w.cb);
        VFe25519Adx::Square(&w.x3, &w.t);
        VFe25519Adx::Sub(&w.t, &w.da, &w.cb);
        VFe25519Adx::Square(&w.t, &w.t);
        VFe25519Adx::Mul(&w.z3, &w.x1, &w.t);
        VFe25519Adx::Mul(&w.x2, &w.aa, &w.bb);
        VFe25519Adx::Sub(&w.e, &w.aa, &w.bb);
        VFe25519Adx::Mul121666(&w.t, &w.e);
        VFe25519Adx::Add(&w.t, &w.bb, &w.t);
        VFe25519Adx::Mul(&w.z2, &w.e, &w.t);
    }
    VCtLimbs::Swap64(swap, w.x2.v, w.x3.v, 4);
    VCtLimbs::Swap64(swap, w.z2.v, w.z3.v, 4);
    VFe25519Adx::ToFe(&s->x2, &w.x2);
    VFe25519Adx::ToFe(&s->z2, &w.z2);
    VSecureZero(&w, sizeof w);
    VSecureZero(&swap, sizeof swap);
}

__attribute__((flatten)) void X25519LadderPortable(X25519Ladder* s) { X25519RunLadder(s); }

__attribute__((target("bmi2"), flatten)) void X25519LadderBmi2(X25519Ladder* s) { X25519RunLadder(s); }

}  // namespace

void VX25519::Invert(VFe25519* out, const VFe25519* z) { VFe25519::Invert(out, z); }

void VX25519::ScalarMult(const uint8_t* privateKey, const uint8_t* u, uint8_t* out) {
    if (!out) return;
    if (!privateKey || !u) {
        std::memset(out, 0, 32);
        return;
    }
    X25519Ladder s;
    std::memcpy(s.scalar, privateKey, 32);
    s.scalar[0] &= 0xF8;
    s.scalar[31] = uint8_t((s.scalar[31] & 0x3F) | 0x40);
    VFe25519::FromBytes(&s.x1, u);
    VFe25519::One(&s.x2);
    VFe25519::Zero(&s.z2);
    s.x3 = s.x1;
    VFe25519::One(&s.z3);
    if (VFe25519Adx::Supported()) X25519RunLadderAdx(&s);
    else if (VCpuHasFeature(kVCpuBmi2)) X25519LadderBmi2(&s);
    else X25519LadderPortable(&s);
    Invert(&s.z2, &s.z2);
    VFe25519::Mul(&s.x2, &s.x2, &s.z2);
    VFe25519::ToBytes(out, &s.x2);
    VSecureZero(&s, sizeof s);
}

void VX25519::PublicKey(const uint8_t* privateKey, uint8_t* out) {
    uint8_t base[32] = {9};
    ScalarMult(privateKey, base, out);
    VSecureZero(base, sizeof base);
}

bool VX25519::SharedSecret(const uint8_t* privateKey, const uint8_t* peerPublicKey, uint8_t* out) {
    if (!out) return false;
    if (!privateKey || !peerPublicKey) {
        std::memset(out, 0, 32);
        return false;
    }
    ScalarMult(privateKey, peerPublicKey, out);
    // Whether the secret is all zero is public: the peer chose a key of small order.
    uint8_t zero = VConstTimeIsZero(out, 32);
    VCtLimbs::Declassify(&zero, 1);
    if (zero) {
        std::memset(out, 0, 32);
        return false;
    }
    return true;
}
