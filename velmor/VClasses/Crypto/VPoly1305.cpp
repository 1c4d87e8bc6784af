#include "Crypto/VPoly1305.h"

#include "Base/Buffer/VByteOrder.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VCryptoCpu.h"

#include <cstring>
#include <immintrin.h>

namespace {

constexpr uint32_t kM26 = 0x3ffffff;
constexpr uint64_t kM44 = 0xfffffffffffull;
constexpr uint64_t kM42 = 0x3ffffffffffull;

// 26-bit limbs (each a little above 2^26 at most) to 44/44/42-bit limbs.
inline void To44(const uint32_t* l, uint64_t* w) {
    uint64_t t = uint64_t(l[0]) + (uint64_t(l[1]) << 26);
    w[0] = t & kM44;
    t = (t >> 44) + (uint64_t(l[2]) << 8) + (uint64_t(l[3]) << 34);
    w[1] = t & kM44;
    w[2] = (t >> 44) + (uint64_t(l[4]) << 16);
}

// 44/44/42-bit limbs back to 26-bit limbs with one carry pass.
inline void From44(const uint64_t* w, uint32_t* l) {
    uint64_t x[5];
    x[0] = w[0] & kM26;
    x[1] = (w[0] >> 26) + ((w[1] & 0xff) << 18);
    x[2] = (w[1] >> 8) & kM26;
    x[3] = (w[1] >> 34) + ((w[2] & 0xffff) << 10);
    x[4] = w[2] >> 16;
    for (int i = 0; i < 4; ++i) {
        x[i + 1] += x[i] >> 26;
        x[i] &= kM26;
    }
    x[0] += (x[4] >> 26) * 5;
    x[4] &= kM26;
    x[1] += x[0] >> 26;
    x[0] &= kM26;
    for (int i = 0; i < 5; ++i) l[i] = uint32_t(x[i]);
}

}  // namespace

void VPoly1305::Wipe(VPoly1305* st) {
    if (st) VSecureZero(st, sizeof *st);
}

void VPoly1305::Init(VPoly1305* st, const uint8_t* key) {
    if (!st) return;
    Wipe(st);
    if (!key) {
        st->flags = kFlagError;
        return;
    }
    // RFC 8439 section 2.5.1 clamp, applied limb by limb.
    st->r[0] = VLoadLe32(key + 0) & 0x3ffffff;
    st->r[1] = (VLoadLe32(key + 3) >> 2) & 0x3ffff03;
    st->r[2] = (VLoadLe32(key + 6) >> 4) & 0x3ffc0ff;
    st->r[3] = (VLoadLe32(key + 9) >> 6) & 0x3f03fff;
    st->r[4] = (VLoadLe32(key + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 4; ++i) st->s[i] = VLoadLe32(key + 16 + 4 * i);
}

void VPoly1305::Blocks(VPoly1305* st, const uint8_t* data, size_t length, uint32_t highBit) {
    if (!st || !data || length < 16) return;
    uint64_t h[3], r[3];
    To44(st->h, h);
    To44(st->r, r);
    const uint64_t s1 = r[1] * 20, s2 = r[2] * 20;
    const uint64_t hibit = highBit ? (uint64_t(1) << 40) : 0;
    for (; length >= 16; length -= 16, data += 16) {
        const uint64_t t0 = VLoadLe64(data), t1 = VLoadLe64(data + 8);
        h[0] += t0 & kM44;
        h[1] += ((t0 >> 44) | (t1 << 20)) & kM44;
        h[2] += ((t1 >> 24) & kM42) | hibit;
        const unsigned __int128 d0 =
            (unsigned __int128)h[0] * r[0] + (unsigned __int128)h[1] * s2 + (unsigned __int128)h[2] * s1;
        unsigned __int128 d1 =
            (unsigned __int128)h[0] * r[1] + (unsigned __int128)h[1] * r[0] + (unsigned __int128)h[2] * s2;
        unsigned __int128 d2 =
            (unsigned __int128)h[0] * r[2] + (unsigned __int128)h[1] * r[1] + (unsigned __int128)h[2] * r[0];
        h[0] = uint64_t(d0) & kM44;
        d1 += uint64_t(d0 >> 44);
        h[1] = uint64_t(d1) & kM44;
        d2 += uint64_t(d1 >> 44);
        h[2] = uint64_t(d2) & kM42;
        h[0] += uint64_t(d2 >> 42) * 5;
        h[1] += h[0] >> 44;
        h[0] &= kM44;
    }
    From44(h, st->h);
    VSecureZero(h, sizeof h);
    VSecureZero(r, sizeof r);
}

void VPoly1305::PowersAvx2(uint32_t* product, const uint32_t* a, const uint32_t* b) {
    uint64_t d[5];
    for (int i = 0; i < 5; ++i) {
        d[i] = 0;
        for (int j = 0; j < 5; ++j) {
            // a_j * b_k lands at limb j + k; past limb 4 it wraps with factor 5 (2^130 = 5).
            const int k = (i - j + 5) % 5;
            const uint64_t bk = j + k >= 5 ? uint64_t(b[k]) * 5 : uint64_t(b[k]);
            d[i] += uint64_t(a[j]) * bk;
        }
    }
    for (int i = 0; i < 4; ++i) {
        d[i + 1] += d[i] >> 26;
        d[i] &= kM26;
    }
    d[0] += (d[4] >> 26) * 5;
    d[4] &= kM26;
    d[1] += d[0] >> 26;
    d[0] &= kM26;
    for (int i = 0; i < 5; ++i) product[i] = uint32_t(d[i]);
    VSecureZero(d, sizeof d);
}

// Each group of four blocks computes h = (h + m0) r^4 + m1 r^3 + m2 r^2 + m3 r. The same value is
// reached with one block per 64-bit lane: every lane is multiplied by r^4 per group and the next
// group added, and only after the last group are the lanes multiplied by r^4, r^3, r^2 and r and
// summed. Blocks are loaded two per register, so the lanes hold blocks 0, 2, 1, 3.
namespace {

struct Limbs5 {
    __m256i v[5];
};

__attribute__((target("avx2"))) inline void MulLanes(Limbs5& h, const __m256i* r, const __m256i* s5) {
#define VMUL(x, y) _mm256_mul_epu32(x, y)
#define VADD(x, y) _mm256_add_epi64(x, y)
    const __m256i* m = h.v;
    __m256i d0 = VADD(VADD(VMUL(m[0], r[0]), VMUL(m[1], s5[4])),
                      VADD(VADD(VMUL(m[2], s5[3]), VMUL(m[3], s5[2])), VMUL(m[4], s5[1])));
    __m256i d1 = VADD(VADD(VMUL(m[0], r[1]), VMUL(m[1], r[0])),
                      VADD(VADD(VMUL(m[2], s5[4]), VMUL(m[3], s5[3])), VMUL(m[4], s5[2])));
    __m256i d2 = VADD(VADD(VMUL(m[0], r[2]), VMUL(m[1], r[1])),
                      VADD(VADD(VMUL(m[2], r[0]), VMUL(m[3], s5[4])), VMUL(m[4], s5[3])));
    __m256i d3 = VADD(VADD(VMUL(m[0], r[3]), VMUL(m[1], r[2])),
                      VADD(VADD(VMUL(m[2], r[1]), VMUL(m[3], r[0])), VMUL(m[4], s5[4])));
    __m256i d4 = VADD(VADD(VMUL(m[0], r[4]), VMUL(m[1], r[3])),
                      VADD(VADD(VMUL(m[2], r[2]), VMUL(m[3], r[1])), VMUL(m[4], r[0])));
#undef VMUL
    // Partial carries keep every limb a little above 26 bits, enough for the next product.
    const __m256i m26 = _mm256_set1_epi64x(kM26);
    __m256i c = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, m26);
    d1 = VADD(d1, c);
    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, m26);
    d4 = VADD(d4, c);
    c = _mm256_srli_epi64(d1, 26);
    d1 = _mm256_and_si256(d1, m26);
    d2 = VADD(d2, c);
    c = _mm256_srli_epi64(d4, 26);
    d4 = _mm256_and_si256(d4, m26);
    d0 = VADD(d0, VADD(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(d2, 26);
    d2 = _mm256_and_si256(d2, m26);
    d3 = VADD(d3, c);
    c = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, m26);
    d1 = VADD(d1, c);
    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, m26);
    d4 = VADD(d4, c);
#undef VADD
    h.v[0] = d0;
    h.v[1] = d1;
    h.v[2] = d2;
    h.v[3] = d3;
    h.v[4] = d4;
}

__attribute__((target("avx2"))) inline void AddGroup(Limbs5& h, const uint8_t* data) {
    const __m256i m26 = _mm256_set1_epi64x(kM26);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32));
    const __m256i t0 = _mm256_unpacklo_epi64(a, b);  // low halves of blocks 0, 2, 1, 3
    const __m256i t1 = _mm256_unpackhi_epi64(a, b);
    h.v[0] = _mm256_add_epi64(h.v[0], _mm256_and_si256(t0, m26));
    h.v[1] = _mm256_add_epi64(h.v[1], _mm256_and_si256(_mm256_srli_epi64(t0, 26), m26));
    h.v[2] = _mm256_add_epi64(
        h.v[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(t0, 52), _mm256_slli_epi64(t1, 12)), m26));
    h.v[3] = _mm256_add_epi64(h.v[3], _mm256_and_si256(_mm256_srli_epi64(t1, 14), m26));
    h.v[4] =
        _mm256_add_epi64(h.v[4], _mm256_or_si256(_mm256_srli_epi64(t1, 40), _mm256_set1_epi64x(1 << 24)));
}

// Multipliers: a broadcast power for the loop, and per-lane powers (lanes hold blocks 0, 2, 1, 3
// of their group) to close a run.
__attribute__((target("avx2"))) inline void Broadcast(const uint32_t* p, __m256i* R, __m256i* S) {
    for (int i = 0; i < 5; ++i) {
        R[i] = _mm256_set1_epi64x(p[i]);
        S[i] = _mm256_set1_epi64x(uint64_t(p[i]) * 5);
    }
}

__attribute__((target("avx2"))) inline void Lanes(const uint32_t* p0, const uint32_t* p1, const uint32_t* p2,
                                                  const uint32_t* p3, __m256i* R, __m256i* S) {
    for (int i = 0; i < 5; ++i) {
        R[i] = _mm256_set_epi64x(p3[i], p2[i], p1[i], p0[i]);
        S[i] = _mm256_set_epi64x(uint64_t(p3[i]) * 5, uint64_t(p2[i]) * 5, uint64_t(p1[i]) * 5,
                                 uint64_t(p0[i]) * 5);
    }
}

// Sums the four lanes of each limb and carries into five 26-bit limbs.
__attribute__((target("avx2"))) inline void Fold(const Limbs5& x, uint64_t* sum) {
    for (int i = 0; i < 5; ++i) {
        const __m128i v = _mm_add_epi64(_mm256_castsi256_si128(x.v[i]), _mm256_extracti128_si256(x.v[i], 1));
        sum[i] = uint64_t(_mm_cvtsi128_si64(v)) + uint64_t(_mm_extract_epi64(v, 1));
    }
    for (int i = 0; i < 4; ++i) {
        sum[i + 1] += sum[i] >> 26;
        sum[i] &= kM26;
    }
    sum[0] += (sum[4] >> 26) * 5;
    sum[4] &= kM26;
    sum[1] += sum[0] >> 26;
    sum[0] &= kM26;
}

}  // namespace

__attribute__((target("avx2"))) size_t VPoly1305::BlocksAvx2Core(uint32_t* h, const VPoly1305* st,
                                                                 const uint8_t* data, size_t groups) {
    if (groups == 0) return 0;
    uint32_t r[9][5];  // r[k] = r^k
    std::memcpy(r[1], st->r, sizeof r[1]);
    PowersAvx2(r[2], r[1], r[1]);
    PowersAvx2(r[3], r[2], r[1]);
    PowersAvx2(r[4], r[2], r[2]);
    PowersAvx2(r[5], r[4], r[1]);
    PowersAvx2(r[6], r[4], r[2]);
    PowersAvx2(r[7], r[4], r[3]);
    PowersAvx2(r[8], r[4], r[4]);
    __m256i R[5], S[5], Rf[5], Sf[5];
    Limbs5 a, b;
    for (int i = 0; i < 5; ++i) {
        a.v[i] = _mm256_set_epi64x(0, 0, 0, int64_t(h[i]));
        b.v[i] = _mm256_setzero_si256();
    }
    if (groups >= 2) {
        // Two independent accumulators over alternate groups, each stepping by r^8, so that one
        // multiplication's latency hides behind the other's.
        const size_t pairs = groups / 2;
        Broadcast(r[8], R, S);
        AddGroup(a, data);
        AddGroup(b, data + 64);
        for (size_t p = 1; p < pairs; ++p) {
            data += 128;
            MulLanes(a, R, S);
            MulLanes(b, R, S);
            AddGroup(a, data);
            AddGroup(b, data + 64);
        }
        data += 128;
        Lanes(r[8], r[6], r[7], r[5], Rf, Sf);
        MulLanes(a, Rf, Sf);
        Lanes(r[4], r[2], r[3], r[1], Rf, Sf);
        MulLanes(b, Rf, Sf);
        for (int i = 0; i < 5; ++i) a.v[i] = _mm256_add_epi64(a.v[i], b.v[i]);
    }
    uint64_t sum[5];
    if (groups >= 2) {
        Fold(a, sum);
        for (int i = 0; i < 5; ++i) a.v[i] = _mm256_set_epi64x(0, 0, 0, int64_t(sum[i]));
    }
    if (groups % 2) {
        // The odd last group: (h + m0) r^4 + m1 r^3 + m2 r^2 + m3 r.
        AddGroup(a, data);
        Lanes(r[4], r[2], r[3], r[1], Rf, Sf);
        MulLanes(a, Rf, Sf);
        Fold(a, sum);
    }
    for (int i = 0; i < 5; ++i) h[i] = uint32_t(sum[i]);
    VSecureZero(r, sizeof r);
    VSecureZero(sum, sizeof sum);
    for (int i = 0; i < 5; ++i) R[i] = S[i] = Rf[i] = Sf[i] = a.v[i] = b.v[i] = _mm256_setzero_si256();
    _mm256_zeroupper();
    return 64 * groups;
}

size_t VPoly1305::BlocksAvx2(uint32_t* h, const VPoly1305* st, const uint8_t* data, size_t length) {
    if (!data || !h || !st || length < 64 || !VCpuHasAvx2()) return 0;
    return BlocksAvx2Core(h, st, data, length / 64);
}

void VPoly1305::UpdateBytes(VPoly1305* st, const void* data, uint64_t length) {
    if (!st) return;
    if (st->flags) {
        st->flags |= kFlagError;
        return;
    }
    if (length == 0) return;
    if (!data) {
        st->flags |= kFlagError;
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (st->fill < 0 || st->fill > 15) st->fill = 0;
    if (st->fill) {
        const uint64_t take = length < uint64_t(16 - st->fill) ? length : uint64_t(16 - st->fill);
        std::memcpy(st->buffer + st->fill, p, size_t(take));
        st->fill += int32_t(take);
        p += take;
        length -= take;
        if (st->fill < 16) return;
        Blocks(st, st->buffer, 16, 1);
        st->fill = 0;
    }
    const uint64_t whole = length & ~uint64_t(15);
    if (whole) {
        size_t done = 0;
        if (length >= 128 && VCpuHasAvx2()) done = BlocksAvx2(st->h, st, p, size_t(whole));
        if (whole > done) Blocks(st, p + done, size_t(whole - done), 1);
        p += whole;
        length -= whole;
    }
    if (length) std::memcpy(st->buffer, p, size_t(length));
    st->fill = int32_t(length);
}

void VPoly1305::Update(VPoly1305* st, const void* data, int32_t length) {
    if (!st) return;
    if (length < 0 || (!data && length > 0)) {
        st->flags |= kFlagError;
        return;
    }
    if (length == 0) return;
    UpdateBytes(st, data, uint64_t(length));
}

void VPoly1305::Final(VPoly1305* st, uint8_t* tag) {
    if (!tag) {
        Wipe(st);
        return;
    }
    if (!st) {
        std::memset(tag, 0, 16);
        return;
    }
    if (st->flags) {
        std::memset(tag, 0, 16);
        Wipe(st);
        return;
    }
    if (st->fill > 0 && st->fill < 16) {
        st->buffer[st->fill] = 1;
        std::memset(st->buffer + st->fill + 1, 0, size_t(15 - st->fill));
        st->flags |= kFlagFinished;
        Blocks(st, st->buffer, 16, 0);
    }
    uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
    uint32_t c;
    c = h1 >> 26;
    h1 &= kM26;
    h2 += c;
    c = h2 >> 26;
    h2 &= kM26;
    h3 += c;
    c = h3 >> 26;
    h3 &= kM26;
    h4 += c;
    c = h4 >> 26;
    h4 &= kM26;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= kM26;
    h1 += c;
    c = h1 >> 26;
    h1 &= kM26;
    h2 += c;

    // g = h + 5 - 2^130; keep g when it did not go negative.
    uint32_t g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= kM26;
    uint32_t g1 = h1 + c;
    c = g1 >> 26;
    g1 &= kM26;
    uint32_t g2 = h2 + c;
    c = g2 >> 26;
    g2 &= kM26;
    uint32_t g3 = h3 + c;
    c = g3 >> 26;
    g3 &= kM26;
    uint32_t g4 = h4 + c - (1u << 26);
    const uint32_t mask = VValueBarrier32((g4 >> 31) - 1);  // all ones when g >= 0
    const uint32_t keep = ~mask;
    h0 = (h0 & keep) | (g0 & mask);
    h1 = (h1 & keep) | (g1 & mask);
    h2 = (h2 & keep) | (g2 & mask);
    h3 = (h3 & keep) | (g3 & mask);
    h4 = (h4 & keep) | (g4 & mask);

    // Pack into 32-bit words and add s modulo 2^128.
    const uint32_t w0 = h0 | (h1 << 26), w1 = (h1 >> 6) | (h2 << 20), w2 = (h2 >> 12) | (h3 << 14),
                   w3 = (h3 >> 18) | (h4 << 8);
    uint64_t f = uint64_t(w0) + st->s[0];
    const uint32_t o0 = uint32_t(f);
    f = uint64_t(w1) + st->s[1] + (f >> 32);
    const uint32_t o1 = uint32_t(f);
    f = uint64_t(w2) + st->s[2] + (f >> 32);
    const uint32_t o2 = uint32_t(f);
    f = uint64_t(w3) + st->s[3] + (f >> 32);
    const uint32_t o3 = uint32_t(f);
    std::memcpy(tag, &o0, 4);
    std::memcpy(tag + 4, &o1, 4);
    std::memcpy(tag + 8, &o2, 4);
    std::memcpy(tag + 12, &o3, 4);
    Wipe(st);
}

bool VPoly1305::TagEqual(const uint8_t* a, const uint8_t* b, int32_t length) {
    if (!a || !b || length <= 0) return false;
    return VConstTimeEqual(a, b, length) == 1;
}
