#include "Crypto/VMlKem768.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VCtLimbs.h"
#include "Crypto/VSha3.h"

#include <array>
#include <cstring>

namespace {

constexpr int kMlKemN = VMlKem768::kN;
constexpr int32_t kMlKemQ = VMlKem768::kQ;

struct MlKemPoly {
    alignas(32) int16_t c[kMlKemN];
};

// zeta^BitRev7(i) mod q for zeta = 17, the order in which the transforms take them.
constexpr std::array<int16_t, 128> MlKemZetas() {
    std::array<int16_t, 128> out{};
    for (int i = 0; i < 128; ++i) {
        int rev = 0;
        for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
        int32_t v = 1;
        for (int e = 0; e < rev; ++e) v = v * 17 % kMlKemQ;
        out[size_t(i)] = int16_t(v);
    }
    return out;
}
constexpr std::array<int16_t, 128> kMlKemZetas = MlKemZetas();
static_assert(kMlKemZetas[0] == 1 && kMlKemZetas[1] == 1729 && kMlKemZetas[127] == 2154);

// x mod q in 0..q-1 for |x| below about 5 * 10^8: a Barrett estimate (20159 / 2^26 is just above
// 1/q, so the quotient is off by at most one either way), then one correction each way by sign
// masks, never by a branch.
inline int16_t MlKemReduce(int32_t x) {
    const int32_t quotient = int32_t((int64_t(x) * 20159) >> 26);
    int32_t r = x - quotient * kMlKemQ;
    r += (r >> 31) & kMlKemQ;
    r -= kMlKemQ & ~((r - kMlKemQ) >> 31);
    return int16_t(r);
}

// a + b and a - b mod q for a, b already in 0..q-1: one masked correction gives the same value as
// the full reduction, at a fraction of its cost in the transforms' inner loops.
inline int16_t MlKemAdd(int32_t a, int32_t b) {
    int32_t r = a + b - kMlKemQ;
    r += (r >> 31) & kMlKemQ;
    return int16_t(r);
}
inline int16_t MlKemSub(int32_t a, int32_t b) {
    int32_t r = a - b;
    r += (r >> 31) & kMlKemQ;
    return int16_t(r);
}

// floor(v / q) for the v that compression forms (below 2^22), by a multiplication, so no
// division instruction sees a secret.
constexpr uint32_t MlKemDivQ(uint32_t v) { return uint32_t((uint64_t(v) * 20642679u) >> 36); }

// Compress_d: round(2^d * x / q) mod 2^d, halves up.
constexpr uint32_t MlKemCompress(uint32_t x, int d) {
    return MlKemDivQ((x << d) + uint32_t(kMlKemQ / 2)) & ((1u << d) - 1);
}
// Decompress_d: floor((q * y + 2^(d-1)) / 2^d).
constexpr int16_t MlKemDecompress(uint32_t y, int d) {
    return int16_t((uint32_t(kMlKemQ) * y + (1u << (d - 1))) >> d);
}

constexpr bool MlKemCompressExact(int d) {
    for (uint32_t x = 0; x < uint32_t(kMlKemQ); ++x) {
        const uint32_t exact = (((x << d) + uint32_t(kMlKemQ / 2)) / uint32_t(kMlKemQ)) & ((1u << d) - 1);
        if (MlKemCompress(x, d) != exact) return false;
    }
    return true;
}
static_assert(MlKemCompressExact(1) && MlKemCompressExact(4) && MlKemCompressExact(10));

// SampleNTT: one matrix entry from SHAKE128(rho || b32 || b33), squeezed a block at a time. The
// rejections depend only on the public rho.
void MlKemSampleMatrixEntry(int16_t* out, const uint8_t* rho, uint8_t b32, uint8_t b33) {
    uint8_t input[34];
    std::memcpy(input, rho, 32);
    input[32] = b32;
    input[33] = b33;
    VKeccak xof;
    VKeccak::Init(&xof, VKeccak::kShake128);
    VKeccak::Absorb(&xof, input, 34);
    uint8_t block[168];
    int count = 0;
    while (count < kMlKemN) {
        VKeccak::Squeeze(&xof, block, int32_t(sizeof block));
        for (int k = 0; k + 3 <= int(sizeof block) && count < kMlKemN; k += 3) {
            const int32_t d1 = block[k] | ((block[k + 1] & 15) << 8);
            const int32_t d2 = (block[k + 1] >> 4) | (block[k + 2] << 4);
            if (d1 < kMlKemQ) out[count++] = int16_t(d1);
            if (d2 < kMlKemQ && count < kMlKemN) out[count++] = int16_t(d2);
        }
    }
    VKeccak::Wipe(&xof);
}

// out = sum over j of A-hat entry (j-th) times vec[j], the entries sampled one by one: entry j
// comes from rho || (transposed ? row : j) || (transposed ? j : row).
void MlKemMatrixRowTimes(int16_t* out, const uint8_t* rho, int row, bool transposed, const MlKemPoly* vec) {
    MlKemPoly entry, product;
    std::memset(out, 0, sizeof(int16_t) * kMlKemN);
    for (int j = 0; j < VMlKem768::kK; ++j) {
        if (transposed) MlKemSampleMatrixEntry(entry.c, rho, uint8_t(row), uint8_t(j));
        else MlKemSampleMatrixEntry(entry.c, rho, uint8_t(j), uint8_t(row));
        VMlKem768::MultiplyNtts(product.c, entry.c, vec[j].c);
        VMlKem768::PolyAdd(out, out, product.c);
    }
    VSecureZero(&product, sizeof product);
}

// out = sum of a[i] * b[i] in the NTT domain.
void MlKemInnerProduct(int16_t* out, const MlKemPoly* a, const MlKemPoly* b) {
    MlKemPoly product;
    VMlKem768::MultiplyNtts(out, a[0].c, b[0].c);
    for (int i = 1; i < VMlKem768::kK; ++i) {
        VMlKem768::MultiplyNtts(product.c, a[i].c, b[i].c);
        VMlKem768::PolyAdd(out, out, product.c);
    }
    VSecureZero(&product, sizeof product);
}

}  // namespace

void VMlKem768::Ntt(int16_t* f) {
    int k = 1;
    for (int len = 128; len >= 2; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const int32_t zeta = kMlKemZetas[size_t(k++)];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = MlKemReduce(zeta * f[j + len]);
                f[j + len] = MlKemSub(f[j], t);
                f[j] = MlKemAdd(f[j], t);
            }
        }
    }
}

void VMlKem768::InverseNtt(int16_t* f) {
    int k = 127;
    for (int len = 2; len <= 128; len <<= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const int32_t zeta = kMlKemZetas[size_t(k--)];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = f[j];
                f[j] = MlKemAdd(t, f[j + len]);
                f[j + len] = MlKemReduce(zeta * (f[j + len] - t));
            }
        }
    }
    for (int i = 0; i < kN; ++i) f[i] = MlKemReduce(f[i] * 3303);  // 128^-1 mod q
}

void VMlKem768::MultiplyNtts(int16_t* out, const int16_t* a, const int16_t* b) {
    for (int i = 0; i < 64; ++i) {
        const int32_t gamma = kMlKemZetas[size_t(64 + i)];
        for (int half = 0; half < 2; ++half) {
            const int p = 4 * i + 2 * half;
            const int32_t g = half ? kMlKemQ - gamma : gamma;
            const int32_t a0 = a[p], a1 = a[p + 1], b0 = b[p], b1 = b[p + 1];
            const int32_t c0 = MlKemReduce(a0 * b0 + MlKemReduce(a1 * b1) * g);
            const int32_t c1 = MlKemReduce(a0 * b1 + a1 * b0);
            out[p] = int16_t(c0);
            out[p + 1] = int16_t(c1);
        }
    }
}

void VMlKem768::PolyAdd(int16_t* out, const int16_t* a, const int16_t* b) {
    for (int i = 0; i < kN; ++i) out[i] = MlKemAdd(a[i], b[i]);
}

void VMlKem768::PolySub(int16_t* out, const int16_t* a, const int16_t* b) {
    for (int i = 0; i < kN; ++i) out[i] = MlKemSub(a[i], b[i]);
}

void VMlKem768::SampleCbd2(int16_t* out, const uint8_t* bytes128) {
    for (int w = 0; w < 32; ++w) {
        const uint8_t* p = bytes128 + 4 * w;
        const uint32_t word =
            uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        // Each 2-bit field of pairs is the sum of its two bits.
        const uint32_t pairs = (word & 0x55555555u) + ((word >> 1) & 0x55555555u);
        for (int j = 0; j < 8; ++j) {
            int32_t v = int32_t((pairs >> (4 * j)) & 3) - int32_t((pairs >> (4 * j + 2)) & 3);
            v += (v >> 31) & kMlKemQ;
            out[8 * w + j] = int16_t(v);
        }
    }
}

void VMlKem768::SampleNoise(int16_t* out, const uint8_t* seed, uint8_t n) {
    uint8_t input[33], bytes[128];
    std::memcpy(input, seed, 32);
    input[32] = n;
    VShake256::Hash(input, 33, bytes, 128);
    SampleCbd2(out, bytes);
    VSecureZero(input, sizeof input);
    VSecureZero(bytes, sizeof bytes);
}

void VMlKem768::EncodePoly12(uint8_t* out, const int16_t* f) {
    for (int i = 0; i < kN; i += 2) {
        const uint32_t x0 = uint32_t(MlKemReduce(f[i])), x1 = uint32_t(MlKemReduce(f[i + 1]));
        out[0] = uint8_t(x0);
        out[1] = uint8_t((x0 >> 8) | (x1 << 4));
        out[2] = uint8_t(x1 >> 4);
        out += 3;
    }
}

void VMlKem768::DecodePoly12(int16_t* f, const uint8_t* in) {
    for (int i = 0; i < kN; i += 2) {
        f[i] = int16_t(in[0] | ((in[1] & 15) << 8));
        f[i + 1] = int16_t((in[1] >> 4) | (in[2] << 4));
        in += 3;
    }
}

void VMlKem768::CompressEncodeU(uint8_t* out, const int16_t* f) {
    for (int i = 0; i < kN; i += 4) {
        uint32_t c[4];
        for (int j = 0; j < 4; ++j) c[j] = MlKemCompress(uint32_t(f[i + j]), 10);
        out[0] = uint8_t(c[0]);
        out[1] = uint8_t((c[0] >> 8) | (c[1] << 2));
        out[2] = uint8_t((c[1] >> 6) | (c[2] << 4));
        out[3] = uint8_t((c[2] >> 4) | (c[3] << 6));
        out[4] = uint8_t(c[3] >> 2);
        out += 5;
    }
}

void VMlKem768::DecodeDecompressU(int16_t* f, const uint8_t* in) {
    for (int i = 0; i < kN; i += 4) {
        const uint32_t c0 = in[0] | (uint32_t(in[1] & 0x03) << 8);
        const uint32_t c1 = (in[1] >> 2) | (uint32_t(in[2] & 0x0F) << 6);
        const uint32_t c2 = (in[2] >> 4) | (uint32_t(in[3] & 0x3F) << 4);
        const uint32_t c3 = (in[3] >> 6) | (uint32_t(in[4]) << 2);
        f[i] = MlKemDecompress(c0, 10);
        f[i + 1] = MlKemDecompress(c1, 10);
        f[i + 2] = MlKemDecompress(c2, 10);
        f[i + 3] = MlKemDecompress(c3, 10);
        in += 5;
    }
}

void VMlKem768::CompressEncodeV(uint8_t* out, const int16_t* f) {
    for (int i = 0; i < kN; i += 2)
        out[i / 2] = uint8_t(MlKemCompress(uint32_t(f[i]), 4) | (MlKemCompress(uint32_t(f[i + 1]), 4) << 4));
}

void VMlKem768::DecodeDecompressV(int16_t* f, const uint8_t* in) {
    for (int i = 0; i < kN; i += 2) {
        f[i] = MlKemDecompress(in[i / 2] & 15u, 4);
        f[i + 1] = MlKemDecompress(uint32_t(in[i / 2] >> 4), 4);
    }
}

void VMlKem768::CompressEncodeMessage(uint8_t* out, const int16_t* f) {
    for (int l = 0; l < 32; ++l) {
        uint32_t byte = 0;
        for (int b = 0; b < 8; ++b) byte |= MlKemCompress(uint32_t(f[8 * l + b]), 1) << b;
        out[l] = uint8_t(byte);
    }
}

bool VMlKem768::CheckEncapsKeyModulus(const uint8_t* encodedT) {
    uint32_t negative = 0;
    for (int i = 0; i < kPkeSecretKeySize; i += 3) {
        const int32_t x0 = encodedT[i] | ((encodedT[i + 1] & 15) << 8);
        const int32_t x1 = (encodedT[i + 1] >> 4) | (encodedT[i + 2] << 4);
        negative |= uint32_t((kMlKemQ - 1) - x0) | uint32_t((kMlKemQ - 1) - x1);
    }
    return (VValueBarrier32(negative) >> 31) == 0;
}

void VMlKem768::PkeKeyGen(const uint8_t* d, uint8_t* ek, uint8_t* dkPke) {
    struct {
        uint8_t input[33];
        uint8_t rhoSigma[64];  // rho, then sigma
        MlKemPoly s[kK], e[kK], t;
    } w;
    std::memcpy(w.input, d, 32);
    w.input[32] = uint8_t(kK);
    VSha3::Hash512(w.input, 33, w.rhoSigma);
    VSecureZero(w.input, sizeof w.input);
    const uint8_t* rho = w.rhoSigma;
    const uint8_t* sigma = w.rhoSigma + 32;
    // rho is published in ek; the matrix sampling may branch on it.
    VCtLimbs::Declassify(rho, 32);
    for (int n = 0; n < kK; ++n) {
        SampleNoise(w.s[n].c, sigma, uint8_t(n));
        Ntt(w.s[n].c);
    }
    for (int n = 0; n < kK; ++n) {
        SampleNoise(w.e[n].c, sigma, uint8_t(kK + n));
        Ntt(w.e[n].c);
    }
    for (int i = 0; i < kK; ++i) {
        MlKemMatrixRowTimes(w.t.c, rho, i, false, w.s);
        PolyAdd(w.t.c, w.t.c, w.e[i].c);
        EncodePoly12(ek + kPolyBytes * i, w.t.c);
    }
    std::memcpy(ek + kPkeSecretKeySize, rho, 32);
    for (int i = 0; i < kK; ++i) EncodePoly12(dkPke + kPolyBytes * i, w.s[i].c);
    VSecureZero(&w, sizeof w);
}

void VMlKem768::PkeEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* c) {
    struct {
        uint8_t rho[32];
        MlKemPoly y[kK], t[kK], acc, noise;
    } w;
    std::memcpy(w.rho, ek + kPkeSecretKeySize, 32);
    for (int i = 0; i < kK; ++i) DecodePoly12(w.t[i].c, ek + kPolyBytes * i);
    for (int n = 0; n < kK; ++n) {
        SampleNoise(w.y[n].c, r, uint8_t(n));
        Ntt(w.y[n].c);
    }
    // mu = Decompress_1(m), each bit turned into 0 or (q + 1) / 2 by a mask; formed before c is
    // written, in case c shares memory with m.
    MlKemPoly mu;
    for (int i = 0; i < kN; ++i) {
        const uint32_t bit = VValueBarrier32((m[i >> 3] >> (i & 7)) & 1u);
        mu.c[i] = int16_t((0u - bit) & uint32_t((kMlKemQ + 1) / 2));
    }
    for (int i = 0; i < kK; ++i) {
        MlKemMatrixRowTimes(w.acc.c, w.rho, i, true, w.y);
        InverseNtt(w.acc.c);
        SampleNoise(w.noise.c, r, uint8_t(kK + i));
        PolyAdd(w.acc.c, w.acc.c, w.noise.c);
        CompressEncodeU(c + kCompressedUBytes * i, w.acc.c);
    }
    MlKemInnerProduct(w.acc.c, w.t, w.y);
    InverseNtt(w.acc.c);
    SampleNoise(w.noise.c, r, uint8_t(2 * kK));
    PolyAdd(w.acc.c, w.acc.c, w.noise.c);
    PolyAdd(w.acc.c, w.acc.c, mu.c);
    CompressEncodeV(c + kK * kCompressedUBytes, w.acc.c);
    VSecureZero(&w, sizeof w);
    VSecureZero(&mu, sizeof mu);
}

void VMlKem768::PkeDecrypt(const uint8_t* dkPke, const uint8_t* c, uint8_t* m) {
    struct {
        MlKemPoly u[kK], s[kK], w, v;
    } w;
    for (int i = 0; i < kK; ++i) {
        DecodeDecompressU(w.u[i].c, c + kCompressedUBytes * i);
        Ntt(w.u[i].c);
        DecodePoly12(w.s[i].c, dkPke + kPolyBytes * i);
    }
    MlKemInnerProduct(w.w.c, w.s, w.u);
    InverseNtt(w.w.c);
    DecodeDecompressV(w.v.c, c + kK * kCompressedUBytes);
    PolySub(w.v.c, w.v.c, w.w.c);
    CompressEncodeMessage(m, w.v.c);
    VSecureZero(&w, sizeof w);
}

bool VMlKem768::GenerateKeyPair(const uint8_t* d, const uint8_t* z, uint8_t* ek, uint8_t* dk) {
    return KeyGenInternal(d, z, ek, dk);
}

bool VMlKem768::KeyGenInternal(const uint8_t* d, const uint8_t* z, uint8_t* ek, uint8_t* dk) {
    if (!d || !z || !ek || !dk) {
        if (ek && !VRangesOverlap(ek, kEncapsKeySize, d, kSeedSize) &&
            !VRangesOverlap(ek, kEncapsKeySize, z, kSeedSize))
            std::memset(ek, 0, kEncapsKeySize);
        if (dk && !VRangesOverlap(dk, kDecapsKeySize, d, kSeedSize) &&
            !VRangesOverlap(dk, kDecapsKeySize, z, kSeedSize))
            std::memset(dk, 0, kDecapsKeySize);
        return false;
    }
    if (VRangesOverlap(ek, kEncapsKeySize, dk, kDecapsKeySize)) return false;
    // The seeds first, so the outputs may share memory with them.
    uint8_t seeds[2 * kSeedSize];
    std::memcpy(seeds, d, kSeedSize);
    std::memcpy(seeds + kSeedSize, z, kSeedSize);
    PkeKeyGen(seeds, ek, dk);
    std::memcpy(dk + kDkEncapsKey, ek, kEncapsKeySize);
    VSha3::Hash256(ek, kEncapsKeySize, dk + kDkHash);
    std::memcpy(dk + kDkZ, seeds + kSeedSize, kSeedSize);
    VSecureZero(seeds, sizeof seeds);
    return true;
}

bool VMlKem768::Decapsulate(const uint8_t* dk, const uint8_t* c, uint8_t* sharedSecret) {
    return DecapsInternal(dk, c, sharedSecret);
}

bool VMlKem768::DecapsInternal(const uint8_t* dk, const uint8_t* c, uint8_t* sharedSecret) {
    uint8_t* const key = sharedSecret;
    if (!dk || !c) {
        if (key && !VRangesOverlap(key, kSharedSecretSize, dk, kDecapsKeySize) &&
            !VRangesOverlap(key, kSharedSecretSize, c, kCiphertextSize))
            std::memset(key, 0, kSharedSecretSize);
        return false;
    }
    if (!key || VRangesOverlap(key, kSharedSecretSize, dk, kDecapsKeySize) ||
        VRangesOverlap(key, kSharedSecretSize, c, kCiphertextSize))
        return false;

    // Both checks look only at the encapsulation key inside dk, which is public.
    bool modulusOk = CheckEncapsKeyModulus(dk + kDkEncapsKey);
    VCtLimbs::Declassify(&modulusOk, sizeof modulusOk);
    uint8_t hash[32];
    VSha3::Hash256(dk + kDkEncapsKey, kEncapsKeySize, hash);
    uint8_t hashOk = VConstTimeEqual(hash, dk + kDkHash, 32);
    VSecureZero(hash, sizeof hash);
    VCtLimbs::Declassify(&hashOk, sizeof hashOk);
    if (!modulusOk || !hashOk) {
        std::memset(key, 0, kSharedSecretSize);
        return false;
    }

    struct {
        uint8_t messageHash[64];  // m', then H(ek)
        uint8_t keyCoins[64];     // K', then r'
        uint8_t rejectKey[32];    // K-bar = J(z, c)
        uint8_t reencrypted[kCiphertextSize];
        VKeccak j;
    } w;
    PkeDecrypt(dk, c, w.messageHash);
    std::memcpy(w.messageHash + 32, dk + kDkHash, 32);
    VSha3::Hash512(w.messageHash, 64, w.keyCoins);
    VKeccak::Init(&w.j, VKeccak::kShake256);
    VKeccak::Absorb(&w.j, dk + kDkZ, 32);
    VKeccak::Absorb(&w.j, c, kCiphertextSize);
    VKeccak::Final(&w.j, w.rejectKey, 32);
    VKeccak::Wipe(&w.j);
    PkeEncrypt(dk + kDkEncapsKey, w.messageHash, w.keyCoins + 32, w.reencrypted);
    // Implicit rejection: the choice between K' and K-bar is a mask, not a branch.
    VConstTimeSelect(VConstTimeEqual(c, w.reencrypted, kCiphertextSize), w.keyCoins, w.rejectKey, key,
                     kSharedSecretSize);
    VSecureZero(&w, sizeof w);
    return true;
}
