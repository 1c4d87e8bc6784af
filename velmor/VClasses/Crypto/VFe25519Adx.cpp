/*
 * Converts field elements between five 51-bit limbs and four 64-bit words, sets zero and one, and
 * tests for the two processor features that the inline arithmetic needs.
 */
#include "Crypto/VFe25519Adx.h"

#include "Base/Platform/VCpu.h"

bool VFe25519Adx::Supported() { return VCpuHasFeature(kVCpuBmi2) && VCpuHasFeature(kVCpuAdx); }

void VFe25519Adx::FromFe(VFe25519Adx* out, const VFe25519* a) {
    // Limbs below 2^54 keep the sum below 2^256 + 2^255, so one carry pass first brings every
    // limb but the lowest under 2^51 and the value under 2^256.
    VFe25519 t = *a;
    vfe25519::FeCarry(&t);
    using Wide = vfe25519::Wide;
    // Limb i starts at bit 51*i. Limb 2 starts at bit 102, which is bit 38 of word 1, hence the
    // shift; limbs 3 and 4 (bits 153 and 204) give 25 and 12.
    Wide acc = Wide(t.v[0]) + (Wide(t.v[1]) << 51);
    out->v[0] = uint64_t(acc);
    acc = (acc >> 64) + (Wide(t.v[2]) << 38);
    out->v[1] = uint64_t(acc);
    acc = (acc >> 64) + (Wide(t.v[3]) << 25);
    out->v[2] = uint64_t(acc);
    acc = (acc >> 64) + (Wide(t.v[4]) << 12);
    out->v[3] = uint64_t(acc);
}

void VFe25519Adx::ToFe(VFe25519* out, const VFe25519Adx* a) {
    const uint64_t w0 = a->v[0], w1 = a->v[1], w2 = a->v[2], w3 = a->v[3];
    out->v[0] = w0 & vfe25519::kFeMask51;
    out->v[1] = ((w0 >> 51) | (w1 << 13)) & vfe25519::kFeMask51;
    out->v[2] = ((w1 >> 38) | (w2 << 26)) & vfe25519::kFeMask51;
    out->v[3] = ((w2 >> 25) | (w3 << 39)) & vfe25519::kFeMask51;
    // Left unmasked, so bit 255 survives as bit 51 of this limb.
    out->v[4] = w3 >> 12;
}

void VFe25519Adx::Zero(VFe25519Adx* out) {
    for (uint64_t& limb : out->v) limb = 0;
}

void VFe25519Adx::One(VFe25519Adx* out) {
    Zero(out);
    out->v[0] = 1;
}
