#include "Crypto/VRsa.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VBinaryGcd.h"
#include "Crypto/VCheckedRandom.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VCtLimbs.h"
#include "Crypto/VRsaAdx.h"
#include "Crypto/VRsaKey.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"

#include <atomic>
#include <cstring>

#include <emmintrin.h>

namespace {

using u128 = unsigned __int128;

// Workspace sizes in limb arrays: the secret path keeps a 16-entry table beside its other arrays,
// the public path eight odd powers. In both the last three arrays and two extra limbs are the
// scratch of the products (2 count + 1 limbs for a squaring).
constexpr int32_t kSecretArrays = 24;
constexpr int32_t kPublicArrays = 16;
// Byte buffers of the signature schemes stay on the stack up to these sizes (4096-bit moduli).
constexpr int32_t kPkcs1StackBytes = 1024;
constexpr int32_t kPssStackBytes = 1560;
constexpr int32_t kPssVerifyStackBytes = 512;
constexpr int32_t kMgfStackBytes = 520;
constexpr int32_t kSaltStackBytes = 512;
constexpr int32_t kMaxHashLength = 64;

// A buffer on the stack when it fits, else from VMalloc; always wiped before release.
template <typename T, int32_t N> class RsaScratch {
public:
    explicit RsaScratch(uint64_t count) : count_(count) {
        if (count <= uint64_t(N)) {
            data_ = stack_;
        } else if (count < (uint64_t(1) << 40)) {
            data_ = static_cast<T*>(VMalloc(count * sizeof(T)));
            heap_ = true;
        }
    }
    ~RsaScratch() {
        if (!data_) return;
        VSecureZero(data_, count_ * sizeof(T));
        if (heap_) VFree(data_);
    }
    RsaScratch(const RsaScratch&) = delete;
    RsaScratch& operator=(const RsaScratch&) = delete;
    T* Data() const { return data_; }

private:
    T stack_[N];
    T* data_ = nullptr;
    uint64_t count_;
    bool heap_ = false;
};

// Significant length of a big-endian number and its first byte.
uint32_t RsaSkipZeros(const uint8_t* p, uint32_t length, const uint8_t** first) {
    uint32_t skip = 0;
    while (skip < length && p[skip] == 0) ++skip;
    *first = p + skip;
    return length - skip;
}

bool RsaIsOne(const uint64_t* limbs, int32_t count) {
    uint64_t rest = limbs[0] ^ 1;
    for (int32_t i = 1; i < count; ++i) rest |= limbs[i];
    return rest == 0;
}

void RsaSetSmall(uint64_t* limbs, int32_t count, uint64_t value) {
    std::memset(limbs, 0, size_t(count) * 8);
    limbs[0] = value;
}

bool RsaArgumentsOk(const uint8_t* base, uint32_t baseLength, const uint8_t* exponent,
                    uint32_t exponentLength, const uint8_t* modulus, uint32_t modulusLength,
                    const uint8_t* out) {
    if (!modulus || !out || modulusLength < 1 || modulusLength > VRsa::kMaxModulusBytes) return false;
    if ((baseLength > 0 && !base) || (exponentLength > 0 && !exponent)) return false;
    return (modulus[modulusLength - 1] & 1) != 0;
}

// Writes 1, big-endian, over length bytes.
void RsaStoreOne(uint8_t* out, uint32_t length) {
    std::memset(out, 0, length);
    out[length - 1] = 1;
}

// out = t - n when t (count + 1 limbs, below 2n) is at least n, else t, chosen by a mask.
void RsaFinalSubtract(uint64_t* out, const uint64_t* t, const uint64_t* n, int32_t count) {
    uint64_t borrow = 0;
    for (int32_t j = 0; j < count; ++j) {
        const u128 d = u128(t[j]) - n[j] - borrow;
        out[j] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    const uint64_t keepT = borrow & (t[count] ^ 1);
    const uint64_t mask = VValueBarrier(0 - keepT);
    for (int32_t j = 0; j < count; ++j) out[j] = (t[j] & mask) | (out[j] & ~mask);
}

// The lazy form inside an exponentiation: values stay below R = 2^(64 count) instead of below n.
// A product of two such values, t = (a b + m n) / R, is below R + n, so its top limb is 0 or 1, and
// out = t - n when it is 1, else t: one masked pass, out < R. The full reduction happens once, when
// the result leaves the Montgomery form.
void RsaLazySubtract(uint64_t* out, const uint64_t* t, const uint64_t* n, int32_t count) {
    const uint64_t mask = VValueBarrier(0 - t[count]);
    uint64_t borrow = 0;
    for (int32_t j = 0; j < count; ++j) {
        const u128 d = u128(t[j]) - (n[j] & mask) - borrow;
        out[j] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
}

template <bool Lazy> void RsaReduce(uint64_t* out, const uint64_t* t, const uint64_t* n, int32_t count) {
    if constexpr (Lazy) RsaLazySubtract(out, t, n, count);
    else RsaFinalSubtract(out, t, n, count);
}

}  // namespace

void VRsa::LoadLimbs(uint64_t* limbs, int32_t count, const uint8_t* bytes, uint32_t length) {
    std::memset(limbs, 0, size_t(count) * 8);
    const uint64_t usable = length < uint64_t(count) * 8 ? length : uint64_t(count) * 8;
    for (uint64_t j = 0; j < usable; ++j) limbs[j / 8] |= uint64_t(bytes[length - 1 - j]) << (8 * (j % 8));
}

void VRsa::StoreLimbs(uint8_t* bytes, uint32_t length, const uint64_t* limbs, int32_t count) {
    for (uint64_t j = 0; j < length; ++j)
        bytes[length - 1 - j] = j / 8 < uint64_t(count) ? uint8_t(limbs[j / 8] >> (8 * (j % 8))) : 0;
}

void VRsa::AddMod(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* n, int32_t count) {
    uint64_t carry = 0;
    for (int32_t i = 0; i < count; ++i) {
        const u128 s = u128(a[i]) + b[i] + carry;
        out[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    // Subtract n in place; the sum itself was the answer when that borrows with no carry out of
    // the addition to pay for it, and then n is added back under the mask.
    uint64_t borrow = 0;
    for (int32_t i = 0; i < count; ++i) {
        const u128 d = u128(out[i]) - n[i] - borrow;
        out[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    const uint64_t keepSum = borrow & (carry ^ 1);
    const uint64_t mask = VValueBarrier(0 - keepSum);
    carry = 0;
    for (int32_t i = 0; i < count; ++i) {
        const u128 s = u128(out[i]) + (n[i] & mask) + carry;
        out[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
}

namespace {

// The product with MULX/ADX rows: per limb of b, t += a * b[i], then t = (t + m * n) / 2^64 with m
// chosen so that the low limb vanishes; the second row writes each limb one place down. t holds
// count + 2 limbs and stays below 2n between the steps, as in the portable product.
template <bool Lazy>
void RsaMontMulAdx(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
                   int32_t count, uint64_t* t) {
    std::memset(t, 0, size_t(count + 2) * 8);
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t c1 = VRsaAdx::MulAddRow(t, t, a, count, b[i], 0);
        const u128 top = u128(t[count]) + c1;
        t[count] = uint64_t(top);
        t[count + 1] = uint64_t(top >> 64);
        const uint64_t m = t[0] * n0;
        const uint64_t c0 = uint64_t((u128(m) * n[0] + t[0]) >> 64);
        const uint64_t c2 = VRsaAdx::MulAddRow(t, t + 1, n + 1, count - 1, m, c0);
        const u128 s = u128(t[count]) + c2;
        t[count - 1] = uint64_t(s);
        t[count] = t[count + 1] + uint64_t(s >> 64);
    }
    RsaReduce<Lazy>(out, t, n, count);
}

template <bool Lazy>
void RsaMontMul(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
                int32_t count, uint64_t* t) {
    if (VRsaAdx::Supported()) return RsaMontMulAdx<Lazy>(out, a, b, n, n0, count, t);
    std::memset(t, 0, size_t(count + 2) * 8);
    // One fused pass per limb of b: t = (t + a * b[i] + m * n) / 2^64, with m chosen so that the
    // low limb vanishes. Two carry chains run side by side, so t is read and written once.
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t bi = b[i];
        u128 p = u128(a[0]) * bi + t[0];
        uint64_t c1 = uint64_t(p >> 64);
        const uint64_t m = uint64_t(p) * n0;
        u128 q = u128(m) * n[0] + uint64_t(p);
        uint64_t c2 = uint64_t(q >> 64);
        // Inner loops are unrolled by four (here and in MontSqr): the loop overhead is a large
        // share of one multiply-add step.
#pragma GCC unroll 4
        for (int32_t j = 1; j < count; ++j) {
            p = u128(a[j]) * bi + t[j] + c1;
            c1 = uint64_t(p >> 64);
            q = u128(m) * n[j] + uint64_t(p) + c2;
            c2 = uint64_t(q >> 64);
            t[j - 1] = uint64_t(q);
        }
        const u128 top = u128(t[count]) + c1 + c2;
        t[count - 1] = uint64_t(top);
        t[count] = uint64_t(top >> 64);
    }
    RsaReduce<Lazy>(out, t, n, count);
}

template <bool Lazy>
void RsaMontSqr(uint64_t* out, const uint64_t* a, const uint64_t* n, uint64_t n0, int32_t count,
                uint64_t* t) {
    // The square in full (each cross product once, doubled, plus the diagonal), then a separate
    // Montgomery reduction: three quarters of the multiplications of MontMul(a, a).
    // With MULX/ADX the two row loops below (cross products and reduction) run as VRsaAdx rows.
    const bool adx = VRsaAdx::Supported();
    const int32_t wide = 2 * count;
    std::memset(t, 0, size_t(wide + 1) * 8);
    for (int32_t i = 0; i < count; ++i) {
        if (adx) {
            t[i + count] =
                VRsaAdx::MulAddRow(t + 2 * i + 1, t + 2 * i + 1, a + i + 1, count - 1 - i, a[i], 0);
            continue;
        }
        uint64_t carry = 0;
#pragma GCC unroll 4
        for (int32_t j = i + 1; j < count; ++j) {
            const u128 p = u128(a[i]) * a[j] + t[i + j] + carry;
            t[i + j] = uint64_t(p);
            carry = uint64_t(p >> 64);
        }
        t[i + count] = carry;
    }
    // Doubling and the diagonal in one pass: each pair of limbs is shifted left by one bit (the
    // bit shifted out enters the next pair) and gets a[i]^2 added.
    uint64_t shifted = 0;
    uint64_t carry = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t v0 = t[2 * i], v1 = t[2 * i + 1];
        const u128 sq = u128(a[i]) * a[i];
        u128 s = u128((v0 << 1) | shifted) + uint64_t(sq) + carry;
        t[2 * i] = uint64_t(s);
        s = u128((v1 << 1) | (v0 >> 63)) + uint64_t(sq >> 64) + uint64_t(s >> 64);
        t[2 * i + 1] = uint64_t(s);
        carry = uint64_t(s >> 64);
        shifted = v1 >> 63;
    }
    // Reduction: clear one low limb per step. The carry out of each step's top limb is added at
    // the next step's top limb, one limb higher, and the last one becomes t[wide].
    uint64_t extra = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t m = t[i] * n0;
        uint64_t c = 0;
        if (adx) {
            c = VRsaAdx::MulAddRow(t + i, t + i, n, count, m, 0);
        } else {
#pragma GCC unroll 4
            for (int32_t j = 0; j < count; ++j) {
                const u128 p = u128(m) * n[j] + t[i + j] + c;
                t[i + j] = uint64_t(p);
                c = uint64_t(p >> 64);
            }
        }
        const u128 s = u128(t[i + count]) + c + extra;
        t[i + count] = uint64_t(s);
        extra = uint64_t(s >> 64);
    }
    t[wide] = extra;
    RsaReduce<Lazy>(out, t + count, n, count);
}

}  // namespace

void VRsa::MontMul(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
                   int32_t count, uint64_t* t) {
    RsaMontMul<false>(out, a, b, n, n0, count, t);
}

void VRsa::MontSqr(uint64_t* out, const uint64_t* a, const uint64_t* n, uint64_t n0, int32_t count,
                   uint64_t* t) {
    RsaMontSqr<false>(out, a, n, n0, count, t);
}

uint64_t VRsa::MontgomeryInverse(uint64_t w) {
    // Newton-Hensel: each step doubles the number of correct low bits (w * w = 1 mod 8 to start).
    uint64_t x = w * (2 - w * w);
    for (int i = 0; i < 3; ++i) x = x * (2 - x * w);
    return x * (x * w - 2);
}

void VRsa::MontgomeryConstants(uint64_t* one, uint64_t* r2, const uint64_t* n, uint64_t n0, int32_t count,
                               uint64_t* scratch) {
    // R mod n: the highest power of two below n, doubled up to 2^(64 count). n is odd and above 1,
    // so that power is below n; the doublings number at most 64 (none past the top limb's bits).
    int32_t top = count - 1;
    while (top > 0 && n[top] == 0) --top;
    int32_t bit = 63;
    while (bit > 0 && ((n[top] >> bit) & 1) == 0) --bit;
    std::memset(one, 0, size_t(count) * 8);
    one[top] = uint64_t(1) << bit;
    for (int64_t k = int64_t(top) * 64 + bit; k < int64_t(count) * 64; ++k) AddMod(one, one, one, n, count);

    // R^2 mod n is the Montgomery form of 2^(64 count). Doublings of one give the forms of small
    // powers of two for a fraction of a multiplication each: they cover the exponent's top seven
    // bits (64 to 127 doublings), then squarings and doublings walk its remaining bits.
    const uint64_t exponent = uint64_t(count) * 64;
    int high = 63;
    while (((exponent >> high) & 1) == 0) --high;
    const int shift = high - 6;
    std::memcpy(r2, one, size_t(count) * 8);
    for (uint64_t k = 0; k < (exponent >> shift); ++k) AddMod(r2, r2, r2, n, count);
    for (int i = shift - 1; i >= 0; --i) {
        MontSqr(r2, r2, n, n0, count, scratch);
        if ((exponent >> i) & 1) AddMod(r2, r2, r2, n, count);
    }
}

void VRsa::ToMontgomery(uint64_t* out, const uint8_t* bytes, uint32_t length, const uint64_t* r2,
                        const uint64_t* n, uint64_t n0, int32_t count, uint64_t* work, uint64_t* scratch) {
    std::memset(out, 0, size_t(count) * 8);
    if (length == 0) return;
    const uint64_t chunk = uint64_t(count) * 8;
    const uint64_t firstLength = length % chunk ? length % chunk : chunk;
    // Each chunk is below R and R^2 mod n below n, so every product stays within MontMul's bound.
    LoadLimbs(work, count, bytes, uint32_t(firstLength));
    MontMul(out, work, r2, n, n0, count, scratch);
    for (uint64_t pos = firstLength; pos < length; pos += chunk) {
        MontMul(out, out, r2, n, n0, count, scratch);
        LoadLimbs(work, count, bytes + pos, uint32_t(chunk));
        MontMul(work, work, r2, n, n0, count, scratch);
        AddMod(out, out, work, n, count);
    }
}

void VRsa::SelectEntry(uint64_t* out, const uint64_t* table, int32_t count, uint32_t index) {
    // Two limbs per SSE2 operation, each pair of out gathered in a register over all sixteen
    // entries: the reads are the same whatever the index.
    uint64_t masks[16];
    __m128i wide[16];
    for (uint32_t e = 0; e < 16; ++e) {
        const uint32_t hit = (((e ^ index) & 15u) - 1u) >> 31;
        masks[e] = VValueBarrier(0 - uint64_t(hit));
        wide[e] = _mm_set1_epi64x(int64_t(masks[e]));
    }
    const size_t stride = size_t(count);
    int32_t j = 0;
    for (; j + 1 < count; j += 2) {
        __m128i acc = _mm_setzero_si128();
        for (uint32_t e = 0; e < 16; ++e) {
            const __m128i v =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + e * stride + size_t(j)));
            acc = _mm_or_si128(acc, _mm_and_si128(v, wide[e]));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), acc);
    }
    if (j < count) {
        uint64_t last = 0;
        for (uint32_t e = 0; e < 16; ++e) last |= table[e * stride + size_t(j)] & masks[e];
        out[j] = last;
    }
    VSecureZero(masks, sizeof masks);
    VSecureZero(wide, sizeof wide);
}

bool VRsa::ModExpSecret(const uint8_t* base, uint32_t baseLength, const uint8_t* exponent,
                        uint32_t exponentLength, const uint8_t* modulus, uint32_t modulusLength,
                        uint8_t* out) {
    if (!RsaArgumentsOk(base, baseLength, exponent, exponentLength, modulus, modulusLength, out))
        return false;
    const int32_t count = int32_t((uint64_t(modulusLength) + 7) / 8);
    RsaScratch<uint64_t, kSecretArrays * kStackLimbs + 2> ws(uint64_t(kSecretArrays) * uint64_t(count) + 2);
    uint64_t* w = ws.Data();
    if (!w) return false;
    const size_t c = size_t(count);
    uint64_t* table = w;  // 16 entries; entry 0 is one (R mod n), entry 1 the base
    uint64_t* n = w + 16 * c;
    uint64_t* r2 = n + c;
    uint64_t* acc = r2 + c;
    uint64_t* entry = acc + c;
    uint64_t* work = entry + c;
    uint64_t* scratch = work + c;  // the last three arrays and the two extra limbs

    LoadLimbs(n, count, modulus, modulusLength);
    if (RsaIsOne(n, count)) {
        std::memset(out, 0, modulusLength);
        return true;
    }
    if (exponentLength == 0) {
        RsaStoreOne(out, modulusLength);
        return true;
    }
    const uint64_t n0 = MontgomeryInverse(n[0]);
    MontgomeryConstants(table, r2, n, n0, count, scratch);
    ToMontgomery(table + c, base, baseLength, r2, n, n0, count, work, scratch);
    // The table and the walk stay in the lazy form (below R); the last product reduces fully.
    for (size_t j = 2; j < 16; ++j)
        RsaMontMul<true>(table + j * c, table + (j - 1) * c, table + c, n, n0, count, scratch);

    // Fixed 4-bit windows over every exponent byte, leading zeros included: four squarings and one
    // multiplication per window whatever its value, each entry fetched by reading all sixteen.
    SelectEntry(acc, table, count, uint32_t(exponent[0] >> 4));
    for (uint32_t i = 0; i < exponentLength; ++i) {
        for (int half = i == 0 ? 1 : 0; half < 2; ++half) {
            const uint32_t window = half == 0 ? uint32_t(exponent[i] >> 4) : uint32_t(exponent[i] & 15);
            for (int s = 0; s < 4; ++s) RsaMontSqr<true>(acc, acc, n, n0, count, scratch);
            SelectEntry(entry, table, count, window);
            RsaMontMul<true>(acc, acc, entry, n, n0, count, scratch);
        }
    }
    RsaSetSmall(work, count, 1);
    MontMul(acc, acc, work, n, n0, count, scratch);
    StoreLimbs(out, modulusLength, acc, count);
    return true;
}

bool VRsa::ModExpPublic(const uint8_t* base, uint32_t baseLength, const uint8_t* exponent,
                        uint32_t exponentLength, const uint8_t* modulus, uint32_t modulusLength,
                        uint8_t* out) {
    if (!RsaArgumentsOk(base, baseLength, exponent, exponentLength, modulus, modulusLength, out))
        return false;
    const uint8_t* mod = nullptr;
    const uint32_t modLength = RsaSkipZeros(modulus, modulusLength, &mod);
    if (modLength == 1 && mod[0] == 1) {
        std::memset(out, 0, modulusLength);
        return true;
    }
    const uint8_t* exp = exponent;
    const uint32_t expLength = exponentLength ? RsaSkipZeros(exponent, exponentLength, &exp) : 0;
    if (expLength == 0) {
        RsaStoreOne(out, modulusLength);
        return true;
    }
    const int32_t count = int32_t((uint64_t(modLength) + 7) / 8);
    RsaScratch<uint64_t, kPublicArrays * kStackLimbs + 2> ws(uint64_t(kPublicArrays) * uint64_t(count) + 2);
    uint64_t* w = ws.Data();
    if (!w) return false;
    const size_t c = size_t(count);
    uint64_t* powers = w;  // base^1, base^3, ..., base^15
    uint64_t* n = w + 8 * c;
    uint64_t* r2 = n + c;
    uint64_t* acc = r2 + c;
    uint64_t* square = acc + c;
    uint64_t* work = square + c;
    uint64_t* scratch = work + c;

    LoadLimbs(n, count, mod, modLength);
    const uint64_t n0 = MontgomeryInverse(n[0]);
    MontgomeryConstants(acc, r2, n, n0, count, scratch);
    const uint8_t* b = base;
    const uint32_t bLength = baseLength ? RsaSkipZeros(base, baseLength, &b) : 0;
    ToMontgomery(powers, b, bLength, r2, n, n0, count, work, scratch);

    if (expLength == 1 && exp[0] == 3) {
        MontSqr(acc, powers, n, n0, count, scratch);
        MontMul(acc, acc, powers, n, n0, count, scratch);
    } else if (expLength == 3 && exp[0] == 1 && exp[1] == 0 && exp[2] == 1) {
        MontSqr(acc, powers, n, n0, count, scratch);
        for (int s = 1; s < 16; ++s) MontSqr(acc, acc, n, n0, count, scratch);
        MontMul(acc, acc, powers, n, n0, count, scratch);
    } else {
        MontSqr(square, powers, n, n0, count, scratch);
        for (size_t j = 1; j < 8; ++j)
            MontMul(powers + j * c, powers + (j - 1) * c, square, n, n0, count, scratch);
        // Sliding windows of at most four bits that end on a 1 bit; acc starts as one.
        auto bitAt = [&](int64_t i) { return (exp[expLength - 1 - uint32_t(i / 8)] >> (i % 8)) & 1; };
        int64_t i = int64_t(expLength) * 8 - 1;
        while (!bitAt(i)) --i;
        while (i >= 0) {
            if (!bitAt(i)) {
                MontSqr(acc, acc, n, n0, count, scratch);
                --i;
                continue;
            }
            int64_t low = i - 3 < 0 ? 0 : i - 3;
            while (!bitAt(low)) ++low;
            uint32_t value = 0;
            for (int64_t k = i; k >= low; --k) {
                value = (value << 1) | uint32_t(bitAt(k));
                MontSqr(acc, acc, n, n0, count, scratch);
            }
            MontMul(acc, acc, powers + size_t(value / 2) * c, n, n0, count, scratch);
            i = low - 1;
        }
    }
    RsaSetSmall(work, count, 1);
    MontMul(acc, acc, work, n, n0, count, scratch);
    std::memset(out, 0, modulusLength);
    StoreLimbs(out + (modulusLength - modLength), modLength, acc, count);
    return true;
}

// ---- Hashes ----

namespace {

// DigestInfo prefixes of RFC 8017 section 9.2, note 1, with the NULL parameters.
constexpr uint8_t kDigestInfoSha256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kDigestInfoSha384[19] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t kDigestInfoSha512[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

void RsaStoreWords(uint8_t* out, const uint64_t* words, int count) {
    for (int i = 0; i < count; ++i)
        for (int b = 0; b < 8; ++b) out[i * 8 + b] = uint8_t(words[i] >> (56 - 8 * b));
}

void RsaSha384(const uint8_t* data, int32_t length, uint8_t* out) {
    uint64_t words[6];
    VSha384::DigestWords(data, length, words);
    RsaStoreWords(out, words, 6);
    VSecureZero(words, sizeof words);
}

void RsaSha512(const uint8_t* data, int32_t length, uint8_t* out) {
    uint64_t words[8];
    VSha512::DigestWords(data, length, words);
    RsaStoreWords(out, words, 8);
    VSecureZero(words, sizeof words);
}

void RsaCopyPrefix(const uint8_t* digest, int32_t digestLength, uint8_t* out, int32_t outLength) {
    if (outLength <= 0) return;
    std::memcpy(out, digest, size_t(outLength < digestLength ? outLength : digestLength));
}

}  // namespace

void VRsa::HashForPkcs1Sha256(const uint8_t* data, int32_t length, uint8_t* out) {
    uint8_t digest[32];
    VSha256::Digest(data, length, digest);
    std::memcpy(out, digest, 32);
    VSecureZero(digest, sizeof digest);
}

void VRsa::HashForPkcs1Sha384(const uint8_t* data, int32_t length, uint8_t* out) {
    RsaSha384(data, length, out);
}

void VRsa::HashForPkcs1Sha512(const uint8_t* data, int32_t length, uint8_t* out) {
    RsaSha512(data, length, out);
}

void VRsa::HashForPssSha256(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength) {
    uint8_t digest[32];
    VSha256::Digest(data, length, digest);
    RsaCopyPrefix(digest, 32, out, outLength);
    VSecureZero(digest, sizeof digest);
}

void VRsa::HashForPssSha384(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength) {
    uint8_t digest[48];
    RsaSha384(data, length, digest);
    RsaCopyPrefix(digest, 48, out, outLength);
    VSecureZero(digest, sizeof digest);
}

void VRsa::HashForPssSha512(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength) {
    uint8_t digest[64];
    RsaSha512(data, length, digest);
    RsaCopyPrefix(digest, 64, out, outLength);
    VSecureZero(digest, sizeof digest);
}

// ---- Key checks shared by both schemes ----

namespace {

// n without leading zeros: odd, and at least 3 when it is a single byte. Returns k, or 0.
uint32_t RsaModulusLength(const VBigNum& n, const uint8_t** first) {
    if (n.Sign() != 0 || n.Length() <= 0) return 0;
    const uint32_t k = RsaSkipZeros(n.Bytes(), uint32_t(n.Length()), first);
    if (k == 0 || ((*first)[k - 1] & 1) == 0 || (k == 1 && (*first)[0] < 3)) return 0;
    return k;
}

// A private exponent: sign 0, not zero, and at least 2 when it is a single significant byte. Read
// without branching on its bytes; only the verdict is treated as public.
bool RsaPrivateExponentOk(const VBigNum& d) {
    if (d.Sign() != 0 || d.Length() <= 0) return false;
    const uint8_t* p = d.Bytes();
    const int32_t length = d.Length();
    uint32_t high = 0;
    for (int32_t i = 0; i + 1 < length; ++i) high |= p[i];
    const uint32_t last = p[length - 1];
    // 1 when some byte above the last is set, or the last byte is 2 or more.
    const uint32_t highSet = ((0u - high) >> 31) & 1u;
    const uint32_t lastBig = ((1u - last) >> 31) & 1u;
    uint8_t ok = uint8_t(VValueBarrier32(highSet | lastBig));
    VCtLimbs::Declassify(&ok, 1);
    return ok != 0;
}

// A public exponent: sign 0, odd, at least 3 when a single byte, and below n.
bool RsaPublicExponentOk(const VBigNum& e, const VBigNum& n) {
    if (e.Sign() != 0 || e.Length() <= 0) return false;
    const uint8_t* first = nullptr;
    const uint32_t length = RsaSkipZeros(e.Bytes(), uint32_t(e.Length()), &first);
    if (length == 0 || (first[length - 1] & 1) == 0 || (length == 1 && first[0] < 3)) return false;
    return VBigNum::Compare(e, n) < 0;
}

// Checks and key material common to the two verifiers; k is the signature length they require.
bool RsaVerifyKey(const VRsaKey& key, const uint8_t* message, int32_t messageLength, const uint8_t* signature,
                  int32_t signatureLength, const uint8_t** n, uint32_t* k) {
    if (!signature || signatureLength < 1 || (!message && messageLength > 0) || messageLength < 0)
        return false;
    if (key.n.IsNull() || key.exponent.IsNull() || key.n.Sign() != 0 || key.exponent.Sign() != 0)
        return false;
    *k = RsaModulusLength(key.n, n);
    if (*k == 0 || !RsaPublicExponentOk(key.exponent, key.n)) return false;
    return uint32_t(signatureLength) == *k;
}

// The signing work buffer: k bytes for the encoded message, then d right-aligned over
// max(k, d length) bytes, so the exponentiation walks at least as many exponent bytes as n has.
class RsaSignBuffer {
public:
    RsaSignBuffer(const VBigNum& d, uint32_t k)
        : dLength_(uint32_t(d.Length()) > k ? uint32_t(d.Length()) : k), buffer_(uint64_t(k) + dLength_),
          k_(k) {
        if (!buffer_.Data()) return;
        std::memset(buffer_.Data(), 0, size_t(k) + dLength_);
        std::memcpy(buffer_.Data() + k + (dLength_ - uint32_t(d.Length())), d.Bytes(), size_t(d.Length()));
    }
    uint8_t* Em() const { return buffer_.Data(); }
    const uint8_t* Exponent() const { return buffer_.Data() + k_; }
    uint32_t ExponentLength() const { return dLength_; }

private:
    uint32_t dLength_;
    RsaScratch<uint8_t, kPkcs1StackBytes> buffer_;
    uint32_t k_;
};

// One prime of a CRT key: its bytes (stored without leading zeros, so its length is its only
// public trait besides being odd); false unless it has 2..k bytes and is odd.
bool RsaCrtPrime(const VBigNum& prime, uint32_t k, const uint8_t** first, uint32_t* length) {
    if (prime.Sign() != 0 || prime.Length() < 2 || uint32_t(prime.Length()) > k) return false;
    *first = prime.Bytes();
    *length = uint32_t(prime.Length());
    uint8_t odd = (*first)[*length - 1] & 1;
    VCtLimbs::Declassify(&odd, 1);
    return odd != 0;
}

// A CRT exponent (dP, dQ or qInv) no longer than its prime, right-aligned over the prime's
// length; false for a sign or a longer value.
bool RsaCrtPart(const VBigNum& part, uint32_t primeLength, uint8_t* out) {
    if (part.Sign() != 0 || part.Length() <= 0 || uint32_t(part.Length()) > primeLength) return false;
    std::memset(out, 0, primeLength);
    std::memcpy(out + (primeLength - uint32_t(part.Length())), part.Bytes(), size_t(part.Length()));
    return true;
}

// The exponent d' = d + r (prime - 1) for a fresh random 64-bit r, as (count + 1) * 8 big-endian
// bytes (d' < 2^64 prime). d' gives the same power as d, since every base's order divides prime - 1,
// but its bits differ on every signature, so repeated signatures do not expose the same exponent
// trace (exponent blinding). Constant time; false when the random source fails.
bool RsaBlindExponent(const uint8_t* d, const uint64_t* prime, int32_t count, uint32_t primeLength,
                      uint64_t* limbs, uint8_t* out) {
    uint64_t r = 0;
    if (!VRandomBytesChecked(reinterpret_cast<uint8_t*>(&r), sizeof r)) return false;
    VRsa::LoadLimbs(limbs, count + 1, d, primeLength);
    uint64_t carry = 0;
    for (int32_t j = 0; j < count; ++j) {
        const uint64_t m = j == 0 ? prime[0] & ~uint64_t(1) : prime[j];  // prime - 1: the prime is odd
        const u128 t = u128(m) * r + limbs[j] + carry;
        limbs[j] = uint64_t(t);
        carry = uint64_t(t >> 64);
    }
    limbs[count] += carry;
    VRsa::StoreLimbs(out, uint32_t(count + 1) * 8, limbs, count + 1);
    VSecureZero(&r, sizeof r);
    return true;
}

// out = (a - b) mod m for a, b < m, chosen by a mask.
void RsaSubMod(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m, int32_t count) {
    uint64_t borrow = 0;
    for (int32_t j = 0; j < count; ++j) {
        const u128 d = u128(a[j]) - b[j] - borrow;
        out[j] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    const uint64_t mask = VValueBarrier(0 - borrow);
    uint64_t carry = 0;
    for (int32_t j = 0; j < count; ++j) {
        const u128 t = u128(out[j]) + (m[j] & mask) + carry;
        out[j] = uint64_t(t);
        carry = uint64_t(t >> 64);
    }
}

std::atomic<uint64_t> gRsaBlindedCount{0};

// A random number below n, as k big-endian bytes: the top byte is masked under n's top byte,
// so no comparison with n is needed.
bool RsaRandomBelow(const uint8_t* n, uint32_t k, uint8_t* out) {
    if (!VRandomBytesChecked(out, k)) return false;
    uint32_t mask = 0;
    while (((mask << 1) | 1) < n[0]) mask = (mask << 1) | 1;
    out[0] = uint8_t(out[0] & mask);
    return true;
}

// Message blinding (RFC 8017 5.1.2 and 5.2.1 leave the method open; this is the usual one): for a
// fresh random r, the private operation sees block r^e instead of the block, and (block r^e)^d =
// block^d r is multiplied by r^-1 after. What the exponentiation works on is then independent of
// the message, so its timing and power trace cannot be related to chosen inputs. r^-1 comes from
// a variable-time inverse of r t for a second random t (r^-1 = t (r t)^-1): r t is uniform and
// tells nothing about r.
class RsaBlinding {
public:
    RsaBlinding(const uint8_t* n, uint32_t k)
        : n_(n), k_(k), count_(int32_t((uint64_t(k) + 7) / 8)), limbs_(17 * (uint64_t(count_) + 2)),
          bytes_(3 * uint64_t(k)) {}

    // Draws r and t, computes r^e (kept) and r^-1 (kept); false when the random source or an
    // allocation fails, or r t is not invertible (a chance of about 2^-1000 for a real key).
    bool Prepare(const VBigNum& e) {
        uint64_t* w = limbs_.Data();
        uint8_t* b = bytes_.Data();
        if (!w || !b) return false;
        const size_t c = size_t(count_) + 2;
        N_ = w;
        one_ = N_ + c;
        r2_ = one_ + c;
        unblind_ = r2_ + c;
        x_ = unblind_ + c;
        y_ = x_ + c;
        scratch_ = y_ + c;  // 2c limbs
        work_ = scratch_ + 2 * c;
        inverseWork_ = work_ + c;  // 8c limbs
        uint8_t* r = b;
        uint8_t* t = r + k_;
        blind_ = t + k_;
        VRsa::LoadLimbs(N_, count_, n_, k_);
        n0_ = VRsa::MontgomeryInverse(N_[0]);
        VRsa::MontgomeryConstants(one_, r2_, N_, n0_, count_, scratch_);
        if (!RsaRandomBelow(n_, k_, r) || !RsaRandomBelow(n_, k_, t)) return false;
        e_ = &e;
        PowerE(r, blind_);
        // x = r t (plain), inverted in variable time, then times t: r^-1.
        VRsa::ToMontgomery(x_, r, k_, r2_, N_, n0_, count_, work_, scratch_);
        VRsa::LoadLimbs(y_, count_, t, k_);
        VRsa::MontMul(x_, x_, y_, N_, n0_, count_, scratch_);
        uint8_t invertible = VRsa::InverseModOdd(unblind_, x_, N_, count_, inverseWork_) ? 1 : 0;
        VCtLimbs::Declassify(&invertible, 1);
        if (!invertible) return false;
        VRsa::ToMontgomery(x_, t, k_, r2_, N_, n0_, count_, work_, scratch_);
        VRsa::MontMul(unblind_, unblind_, x_, N_, n0_, count_, scratch_);
        return true;
    }
    // out = value^e mod n (k bytes each, value < n) with this modulus's constants: the exponent's
    // bits choose the steps, the value chooses nothing, so a secret value stays secret.
    void PowerE(const uint8_t* value, uint8_t* out) {
        VRsa::ToMontgomery(x_, value, k_, r2_, N_, n0_, count_, work_, scratch_);
        std::memcpy(y_, x_, size_t(count_) * 8);
        const uint8_t* e = e_->Bytes();
        const int64_t bits = int64_t(e_->Length()) * 8;
        int64_t i = 0;
        while (i < bits && ((e[i / 8] >> (7 - i % 8)) & 1) == 0) ++i;
        for (++i; i < bits; ++i) {
            RsaMontSqr<true>(y_, y_, N_, n0_, count_, scratch_);
            if ((e[i / 8] >> (7 - i % 8)) & 1) RsaMontMul<true>(y_, y_, x_, N_, n0_, count_, scratch_);
        }
        RsaSetSmall(work_, count_, 1);
        VRsa::MontMul(y_, y_, work_, N_, n0_, count_, scratch_);
        VRsa::StoreLimbs(out, k_, y_, count_);
    }
    // block = block r^e mod n, in place (block < n, k bytes).
    void Blind(uint8_t* block) { Multiply(block, nullptr); }
    // value = value r^-1 mod n, in place.
    void Unblind(uint8_t* value) { Multiply(value, unblind_); }

private:
    void Multiply(uint8_t* value, const uint64_t* factor) {
        VRsa::ToMontgomery(x_, value, k_, r2_, N_, n0_, count_, work_, scratch_);
        if (factor) std::memcpy(y_, factor, size_t(count_) * 8);
        else VRsa::LoadLimbs(y_, count_, blind_, k_);
        VRsa::MontMul(x_, x_, y_, N_, n0_, count_, scratch_);
        VRsa::StoreLimbs(value, k_, x_, count_);
    }

    const uint8_t* n_;
    uint32_t k_;
    int32_t count_;
    uint64_t n0_ = 0;
    uint64_t *N_ = nullptr, *one_ = nullptr, *r2_ = nullptr, *unblind_ = nullptr, *x_ = nullptr,
             *y_ = nullptr, *scratch_ = nullptr, *work_ = nullptr, *inverseWork_ = nullptr;
    uint8_t* blind_ = nullptr;
    const VBigNum* e_ = nullptr;
    RsaScratch<uint64_t, 17 * (VRsa::kStackLimbs + 2)> limbs_;
    RsaScratch<uint8_t, kPkcs1StackBytes * 3> bytes_;
};

// block^d mod n through the CRT form (RFC 8017 5.2.1, step 2b): sP = block^dP mod p and
// sQ = block^dQ mod q with blinded exponents, h = qInv (sP - sQ) mod p, s = sQ + q h. The
// signature is released only when s^e mod n gives the block back, so a fault in either half
// cannot leak a factor of n. Time and memory trace depend only on the lengths.
bool RsaSignCrt(const VRsaKey& key, const uint8_t* block, uint32_t k, RsaBlinding& blinding, uint8_t* out) {
    const uint8_t *pBytes = nullptr, *qBytes = nullptr;
    uint32_t pLength = 0, qLength = 0;
    if (!RsaCrtPrime(key.p, k, &pBytes, &pLength) || !RsaCrtPrime(key.q, k, &qBytes, &qLength)) return false;
    if (!RsaPublicExponentOk(key.publicExponent, key.n)) return false;
    const int32_t cn = int32_t((uint64_t(k) + 7) / 8);
    const size_t c = size_t(cn) + 2;
    RsaScratch<uint64_t, 12 * (VRsa::kStackLimbs + 2)> limbs(12 * uint64_t(c));
    RsaScratch<uint8_t, kPkcs1StackBytes * 5> bytes(5 * uint64_t(k) + 32);
    uint64_t* w = limbs.Data();
    uint8_t* b = bytes.Data();
    if (!w || !b) return false;
    uint64_t* P = w;
    uint64_t* Q = P + c;
    uint64_t* one = Q + c;
    uint64_t* r2 = one + c;
    uint64_t* x = r2 + c;
    uint64_t* y = x + c;
    uint64_t* h = y + c;
    uint64_t* scratch = h + c;            // 2c limbs: products need count + 2, squarings 2 count + 2
    uint64_t* product = scratch + 2 * c;  // 2c limbs: q h, at most cn + 2 limbs
    uint8_t* sP = b;                      // pLength bytes
    uint8_t* sQ = sP + pLength;           // qLength bytes
    uint8_t* part = sQ + qLength;         // one CRT exponent, over the prime's length
    uint8_t* blinded = part + k;          // the blinded exponent, up to k + 16 bytes
    uint8_t* check = blinded + k + 16;    // s^e mod n

    const int32_t cp = int32_t((uint64_t(pLength) + 7) / 8);
    const int32_t cq = int32_t((uint64_t(qLength) + 7) / 8);
    VRsa::LoadLimbs(P, cp, pBytes, pLength);
    VRsa::LoadLimbs(Q, cq, qBytes, qLength);
    bool ok = RsaCrtPart(key.dP, pLength, part) && RsaBlindExponent(part, P, cp, pLength, x, blinded) &&
              VRsa::ModExpSecret(block, k, blinded, uint32_t(cp + 1) * 8, pBytes, pLength, sP) &&
              RsaCrtPart(key.dQ, qLength, part) && RsaBlindExponent(part, Q, cq, qLength, x, blinded) &&
              VRsa::ModExpSecret(block, k, blinded, uint32_t(cq + 1) * 8, qBytes, qLength, sQ) &&
              RsaCrtPart(key.qInv, pLength, part);
    if (ok) {
        // h = (sP - sQ) qInv mod p in Montgomery arithmetic: the difference in Montgomery form
        // times qInv in plain form comes out plain.
        const uint64_t p0 = VRsa::MontgomeryInverse(P[0]);
        VRsa::MontgomeryConstants(one, r2, P, p0, cp, scratch);
        VRsa::ToMontgomery(x, sP, pLength, r2, P, p0, cp, h, scratch);
        VRsa::ToMontgomery(y, sQ, qLength, r2, P, p0, cp, h, scratch);
        RsaSubMod(x, x, y, P, cp);
        VRsa::LoadLimbs(y, cp, part, pLength);  // qInv, plain
        VRsa::MontMul(h, x, y, P, p0, cp, scratch);
        // s = sQ + q h < q p = n, over cp + cq limbs.
        const int32_t cs = cp + cq;
        std::memset(product, 0, size_t(cs + 1) * 8);
        for (int32_t i = 0; i < cq; ++i) {
            uint64_t carry = 0;
            for (int32_t j = 0; j < cp; ++j) {
                const u128 t = u128(Q[i]) * h[j] + product[i + j] + carry;
                product[i + j] = uint64_t(t);
                carry = uint64_t(t >> 64);
            }
            product[i + cp] = carry;
        }
        VRsa::LoadLimbs(x, cq, sQ, qLength);
        uint64_t carry = 0;
        for (int32_t j = 0; j < cs; ++j) {
            const u128 t = u128(product[j]) + (j < cq ? x[j] : 0) + carry;
            product[j] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
        VRsa::StoreLimbs(out, k, product, cs);
        // The check treats the signature as secret until it has passed: the exponent is public,
        // the signature's value steers nothing.
        blinding.PowerE(out, check);
        uint8_t same = VConstTimeEqual(check, block, int32_t(k));
        // Whether the signature checks out is public: a mismatch means a fault or a broken key.
        VCtLimbs::Declassify(&same, 1);
        ok = same == 1;
    }
    if (!ok) std::memset(out, 0, k);
    return ok;
}

bool RsaLimbsZero(const uint64_t* a, int32_t count) {
    uint64_t any = 0;
    for (int32_t j = 0; j < count; ++j) any |= a[j];
    return any == 0;
}

// a >= b, variable time.
bool RsaLimbsAtLeast(const uint64_t* a, const uint64_t* b, int32_t count) {
    for (int32_t j = count - 1; j >= 0; --j)
        if (a[j] != b[j]) return a[j] > b[j];
    return true;
}

// a -= b for a >= b.
void RsaLimbsSub(uint64_t* a, const uint64_t* b, int32_t count) {
    uint64_t borrow = 0;
    for (int32_t j = 0; j < count; ++j) {
        const u128 d = u128(a[j]) - b[j] - borrow;
        a[j] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
}

// Signs the k-byte block of the buffer: it must be below n, then block^d mod n goes to out, through
// the CRT form when the key has it. With the public exponent known (always with the CRT form) the
// block is blinded for the exponentiation; a key of n and d alone cannot be, and is used as given.
bool RsaSignBlock(const VRsaKey& key, const RsaSignBuffer& buffer, const uint8_t* n, uint32_t k,
                  uint8_t* out) {
    if (!VConstTimeLessThan(buffer.Em(), n, int32_t(k))) return false;
    // The CRT form needs the public exponent (for its check), so it always comes blinded.
    if (key.publicExponent.IsNull() || !RsaPublicExponentOk(key.publicExponent, key.n))
        return !key.HasCrt() &&
               VRsa::ModExpSecret(buffer.Em(), k, buffer.Exponent(), buffer.ExponentLength(), n, k, out);
    RsaBlinding blinding(n, k);
    if (!blinding.Prepare(key.publicExponent)) return false;
    blinding.Blind(buffer.Em());
    const bool signedOk = key.HasCrt() ? RsaSignCrt(key, buffer.Em(), k, blinding, out)
                                       : VRsa::ModExpSecret(buffer.Em(), k, buffer.Exponent(),
                                                            buffer.ExponentLength(), n, k, out);
    if (!signedOk) return false;
    blinding.Unblind(out);
    gRsaBlindedCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The encoding has room for at least eight FF bytes: k >= prefix + hash + 11.
bool RsaPkcs1Fits(VRsa::Pkcs1Hash hash, uint32_t k, int32_t prefixLength, int32_t hashLength) {
    return hash && prefixLength >= 0 && hashLength >= 1 && hashLength <= kMaxHashLength &&
           uint64_t(k) >= uint64_t(prefixLength) + uint64_t(hashLength) + 11;
}

// EM = 00 01 FF..FF 00 prefix hash over k bytes.
void RsaPkcs1Encode(uint8_t* em, uint32_t k, const uint8_t* prefix, int32_t prefixLength,
                    const uint8_t* digest, int32_t hashLength) {
    const uint32_t padding = k - uint32_t(prefixLength) - uint32_t(hashLength) - 3;
    em[0] = 0x00;
    em[1] = 0x01;
    std::memset(em + 2, 0xFF, padding);
    em[2 + padding] = 0x00;
    std::memcpy(em + 3 + padding, prefix, size_t(prefixLength));
    std::memcpy(em + 3 + padding + prefixLength, digest, size_t(hashLength));
}

std::atomic<uint64_t> gRsaInverseFallbackCount{0};

// out = x^-1 mod n for 0 < x < n and odd n by the binary GCD of Pornin ("Optimized binary GCD for
// modular inversion", IACR ePrint 2020/972, algorithm 2), as the P-256/P-384 inversions run it, over
// the used limbs of a and b: 31 steps at a time on 64-bit approximations of a and b (their top 33
// and low 31 bits), then the 2x2 matrix of those steps applied to the whole numbers and to the
// coefficients u, v, whose factor 2^-31 is taken off by a Montgomery-style division mod n, so that
// a = u x and b = v x (mod n) after every batch. Returns 1 with the inverse, 0 when the method
// ended on a gcd above one, -1 when it ended anywhere else (ruled out by the method; the caller
// falls back). Variable time. work holds 8 (count + 1) limbs.
int RsaInverseBatched(uint64_t* out, const uint64_t* x, const uint64_t* n, int32_t count, uint64_t* work) {
    using i128 = __int128;
    const size_t c = size_t(count) + 1;
    uint64_t* a = work;
    uint64_t* b = a + c;
    uint64_t* u = b + c;
    uint64_t* v = u + c;
    uint64_t* na = v + c;
    uint64_t* nb = na + c;
    uint64_t* nu = nb + c;
    uint64_t* nv = nu + c;
    std::memcpy(a, x, size_t(count) * 8);
    std::memcpy(b, n, size_t(count) * 8);
    a[count] = b[count] = 0;
    RsaSetSmall(u, count, 1);
    RsaSetSmall(v, count, 0);
    const uint64_t n0 = VRsa::MontgomeryInverse(n[0]);
    const uint64_t low = (uint64_t(1) << 31) - 1;
    auto used = [](const uint64_t* w, int32_t length) {
        while (length > 0 && w[length - 1] == 0) --length;
        return length;
    };
    auto bitLength = [](const uint64_t* w, int32_t length) {
        return length == 0 ? 0 : 64 * length - __builtin_clzll(w[length - 1]);
    };
    // The 33 bits of w from bit position at (>= 0) up.
    auto bitsAt = [](const uint64_t* w, int32_t length, int at) {
        const int32_t word = at / 64;
        const int shift = at % 64;
        if (word >= length) return uint64_t(0);
        uint64_t bits = w[word] >> shift;
        if (shift != 0 && word + 1 < length) bits |= w[word + 1] << (64 - shift);
        return bits & ((uint64_t(1) << 33) - 1);
    };
    // r = |a f + b g| / 2^31 over length limbs (the rest of r zeroed); false when the division
    // leaves a remainder or the quotient does not fit, which the method rules out.
    auto combine = [&](uint64_t* r, int64_t f, int64_t g, int32_t length, bool* negative) {
        i128 carry = 0;
        for (int32_t j = 0; j < length; ++j) {
            const i128 sum = i128(a[j]) * f + i128(b[j]) * g + carry;
            r[j] = uint64_t(sum);
            carry = sum >> 64;
        }
        r[length] = uint64_t(carry);
        *negative = carry < 0;
        if (*negative) {
            uint64_t add = 1;
            for (int32_t j = 0; j <= length; ++j) {
                const u128 sum = u128(~r[j]) + add;
                r[j] = uint64_t(sum);
                add = uint64_t(sum >> 64);
            }
        }
        const bool exact = (r[0] & low) == 0;
        for (int32_t j = 0; j < length; ++j) r[j] = (r[j] >> 31) | (r[j + 1] << 33);
        const bool fits = (r[length] >> 31) == 0;
        std::memset(r + length, 0, (c - size_t(length)) * 8);
        return exact && fits;
    };
    // r = (u f + v g) 2^-31 mod n for u, v < n and |f|, |g| <= 2^31: the sum (signed, magnitude
    // below 2^32 n) plus k n with k < 2^31 clearing its low 31 bits, shifted down: in (-2n, 3n).
    auto combineMod = [&](uint64_t* r, int64_t f, int64_t g) {
        i128 carry = 0;
        for (int32_t j = 0; j < count; ++j) {
            const i128 sum = i128(u[j]) * f + i128(v[j]) * g + carry;
            r[j] = uint64_t(sum);
            carry = sum >> 64;
        }
        int64_t top = int64_t(carry);
        const uint64_t k = (r[0] * n0) & low;
        uint64_t add = 0;
        for (int32_t j = 0; j < count; ++j) {
            const u128 sum = u128(k) * n[j] + r[j] + add;
            r[j] = uint64_t(sum);
            add = uint64_t(sum >> 64);
        }
        top += int64_t(add);
        for (int32_t j = 0; j + 1 < count; ++j) r[j] = (r[j] >> 31) | (r[j + 1] << 33);
        r[count - 1] = (r[count - 1] >> 31) | (uint64_t(top) << 33);
        top >>= 31;
        while (top < 0) {
            uint64_t carryOut = 0;
            for (int32_t j = 0; j < count; ++j) {
                const u128 sum = u128(r[j]) + n[j] + carryOut;
                r[j] = uint64_t(sum);
                carryOut = uint64_t(sum >> 64);
            }
            top += int64_t(carryOut);
        }
        while (top > 0 || RsaLimbsAtLeast(r, n, count)) {
            uint64_t borrow = 0;
            for (int32_t j = 0; j < count; ++j) {
                const u128 d = u128(r[j]) - n[j] - borrow;
                r[j] = uint64_t(d);
                borrow = uint64_t(d >> 64) & 1;
            }
            top -= int64_t(borrow);
        }
    };
    int32_t la = used(a, count), lb = used(b, count);
    // 2 len(n) - 1 steps suffice (Pornin, theorem 1); the bound only guards against a fault.
    const int64_t batches = (int64_t(count) * 128 + 30) / 31 + 1;
    for (int64_t batch = 0; batch < batches && la > 0; ++batch) {
        const int bitsA = bitLength(a, la), bitsB = bitLength(b, lb);
        const int top = bitsA > bitsB ? (bitsA > 64 ? bitsA : 64) : (bitsB > 64 ? bitsB : 64);
        const uint64_t aa = (a[0] & low) | (bitsAt(a, la, top - 33) << 31);
        const uint64_t bb = (b[0] & low) | (bitsAt(b, lb, top - 33) << 31);
        const VGcdMatrix step = VGcdSteps31(aa, bb);
        int64_t f0 = step.f0, g0 = step.g0, f1 = step.f1, g1 = step.g1;
        const int32_t length = la > lb ? la : lb;
        bool negativeA = false, negativeB = false;
        if (!combine(na, f0, g0, length, &negativeA) || !combine(nb, f1, g1, length, &negativeB)) return -1;
        if (negativeA) {
            f0 = -f0;
            g0 = -g0;
        }
        if (negativeB) {
            f1 = -f1;
            g1 = -g1;
        }
        std::swap(a, na);
        std::swap(b, nb);
        la = used(a, length);
        lb = used(b, length);
        combineMod(nu, f0, g0);
        combineMod(nv, f1, g1);
        std::swap(u, nu);
        std::swap(v, nv);
    }
    if (la != 0 || lb == 0) return -1;
    if (lb != 1 || b[0] != 1) return 0;
    std::memcpy(out, v, size_t(count) * 8);
    return 1;
}

}  // namespace

bool VRsa::InverseModOdd(uint64_t* out, const uint64_t* a, const uint64_t* n, int32_t count, uint64_t* work) {
    // The batched binary GCD answers; should it end off its course, the bit-by-bit one does.
    // Binary extended Euclid (Knuth 4.5.2, Algorithm B with cofactors kept mod n): x1 a = u and
    // x2 a = v (mod n) throughout; when u reaches 0, v is gcd(a, n). u and v shrink, so they are
    // worked on over their used limbs only; all factors of two of u (or v) go in one step, the
    // cofactor divided by 2^t mod n as Montgomery reduction does (x + m n, m = -x n^-1 mod 2^t).
    uint64_t* u = work;
    uint64_t* v = u + count;
    uint64_t* x1 = v + count;
    uint64_t* x2 = x1 + count;
    if (count < 1 || (n[0] & 1) == 0 || RsaLimbsZero(a, count) || RsaLimbsAtLeast(a, n, count)) return false;
    const int batched = RsaInverseBatched(out, a, n, count, work);
    if (batched >= 0) return batched == 1;
    gRsaInverseFallbackCount.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(u, a, size_t(count) * 8);
    std::memcpy(v, n, size_t(count) * 8);
    RsaSetSmall(x1, count, 1);
    RsaSetSmall(x2, count, 0);
    const uint64_t n0 = MontgomeryInverse(n[0]);
    int32_t lu = count, lv = count;
    auto trim = [](const uint64_t* x, int32_t& length) {
        while (length > 0 && x[length - 1] == 0) --length;
    };
    // x = x / 2^t mod n for 1 <= t <= 64.
    auto divide = [&](uint64_t* x, int t) {
        const uint64_t m = x[0] * n0 & (t == 64 ? ~uint64_t(0) : (uint64_t(1) << t) - 1);
        uint64_t carry = 0;
        for (int32_t j = 0; j < count; ++j) {
            const u128 sum = u128(m) * n[j] + x[j] + carry;
            x[j] = uint64_t(sum);
            carry = uint64_t(sum >> 64);
        }
        if (t == 64) {
            std::memmove(x, x + 1, size_t(count - 1) * 8);
            x[count - 1] = carry;
            return;
        }
        for (int32_t j = 0; j < count; ++j)
            x[j] = (x[j] >> t) | ((j + 1 < count ? x[j + 1] : carry) << (64 - t));
    };
    // Takes every factor of two out of y (not zero) and divides its cofactor x by the same power.
    auto strip = [&](uint64_t* y, int32_t& length, uint64_t* x) {
        while (y[0] == 0) {
            std::memmove(y, y + 1, size_t(length - 1) * 8);
            y[--length] = 0;
            divide(x, 64);
        }
        const int t = __builtin_ctzll(y[0]);
        if (t == 0) return;
        for (int32_t j = 0; j < length; ++j) y[j] = (y[j] >> t) | (j + 1 < length ? y[j + 1] << (64 - t) : 0);
        trim(y, length);
        divide(x, t);
    };
    // a >= b over used limbs.
    auto atLeast = [](const uint64_t* x, int32_t lx, const uint64_t* y, int32_t ly) {
        return lx != ly ? lx > ly : RsaLimbsAtLeast(x, y, lx);
    };
    trim(u, lu);
    while (lu > 0) {
        strip(u, lu, x1);
        if (atLeast(u, lu, v, lv)) {
            RsaLimbsSub(u, v, lu);
            trim(u, lu);
            RsaSubMod(x1, x1, x2, n, count);
        } else {
            RsaLimbsSub(v, u, lv);
            trim(v, lv);
            RsaSubMod(x2, x2, x1, n, count);
            strip(v, lv, x2);
        }
    }
    if (!RsaIsOne(v, count)) return false;
    std::memcpy(out, x2, size_t(count) * 8);
    return true;
}

uint64_t VRsa::BlindedCountForTesting() { return gRsaBlindedCount.load(std::memory_order_relaxed); }
uint64_t VRsa::InverseFallbackCountForTesting() {
    return gRsaInverseFallbackCount.load(std::memory_order_relaxed);
}

// ---- PKCS#1 v1.5 ----

bool VRsa::SignPkcs1(const VRsaKey& key, const uint8_t* message, int32_t messageLength, const uint8_t* prefix,
                     int32_t prefixLength, int32_t hashLength, Pkcs1Hash hash, uint8_t* out) {
    if (!out || (!message && messageLength > 0) || messageLength < 0) return false;
    if (key.n.IsNull() || key.exponent.IsNull() || key.n.Length() <= 0) return false;
    const uint8_t* n = nullptr;
    const uint32_t k = RsaModulusLength(key.n, &n);
    if (k == 0 || !RsaPrivateExponentOk(key.exponent)) {
        std::memset(out, 0, size_t(key.n.Length()));
        return false;
    }
    if (!prefix || !RsaPkcs1Fits(hash, k, prefixLength, hashLength)) {
        std::memset(out, 0, k);
        return false;
    }
    uint8_t digest[kMaxHashLength] = {};
    hash(message, messageLength, digest);
    bool ok = false;
    {
        RsaSignBuffer buffer(key.exponent, k);
        if (uint8_t* em = buffer.Em()) {
            RsaPkcs1Encode(em, k, prefix, prefixLength, digest, hashLength);
            ok = RsaSignBlock(key, buffer, n, k, out);
        }
    }
    VSecureZero(digest, sizeof digest);
    if (!ok) std::memset(out, 0, k);
    return ok;
}

bool VRsa::VerifyPkcs1(const VRsaKey& key, const uint8_t* message, int32_t messageLength,
                       const uint8_t* signature, int32_t signatureLength, const uint8_t* prefix,
                       int32_t prefixLength, int32_t hashLength, Pkcs1Hash hash) {
    const uint8_t* n = nullptr;
    uint32_t k = 0;
    if (!RsaVerifyKey(key, message, messageLength, signature, signatureLength, &n, &k)) return false;
    if (!RsaPkcs1Fits(hash, k, prefixLength, hashLength)) return false;
    if (!VConstTimeLessThan(signature, n, int32_t(k))) return false;
    RsaScratch<uint8_t, kPkcs1StackBytes> work(uint64_t(k) * 2);
    uint8_t* result = work.Data();
    if (!result) return false;
    if (!ModExpPublic(signature, k, key.exponent.Bytes(), uint32_t(key.exponent.Length()), n, k, result))
        return false;
    if (!prefix) return false;
    uint8_t digest[kMaxHashLength] = {};
    hash(message, messageLength, digest);
    uint8_t* expected = result + k;
    RsaPkcs1Encode(expected, k, prefix, prefixLength, digest, hashLength);
    const bool ok = VConstTimeEqual(result, expected, int32_t(k)) == 1;
    VSecureZero(digest, sizeof digest);
    return ok;
}

bool VRsa::SignPkcs1Sha256(const VRsaKey& key, const uint8_t* message, int32_t length, uint8_t* out) {
    return SignPkcs1(key, message, length, kDigestInfoSha256, 19, 32, HashForPkcs1Sha256, out);
}
bool VRsa::SignPkcs1Sha384(const VRsaKey& key, const uint8_t* message, int32_t length, uint8_t* out) {
    return SignPkcs1(key, message, length, kDigestInfoSha384, 19, 48, HashForPkcs1Sha384, out);
}
bool VRsa::SignPkcs1Sha512(const VRsaKey& key, const uint8_t* message, int32_t length, uint8_t* out) {
    return SignPkcs1(key, message, length, kDigestInfoSha512, 19, 64, HashForPkcs1Sha512, out);
}
bool VRsa::VerifyPkcs1Sha256(const VRsaKey& key, const uint8_t* message, int32_t length,
                             const uint8_t* signature, int32_t signatureLength) {
    return VerifyPkcs1(key, message, length, signature, signatureLength, kDigestInfoSha256, 19, 32,
                       HashForPkcs1Sha256);
}
bool VRsa::VerifyPkcs1Sha384(const VRsaKey& key, const uint8_t* message, int32_t length,
                             const uint8_t* signature, int32_t signatureLength) {
    return VerifyPkcs1(key, message, length, signature, signatureLength, kDigestInfoSha384, 19, 48,
                       HashForPkcs1Sha384);
}
bool VRsa::VerifyPkcs1Sha512(const VRsaKey& key, const uint8_t* message, int32_t length,
                             const uint8_t* signature, int32_t signatureLength) {
    return VerifyPkcs1(key, message, length, signature, signatureLength, kDigestInfoSha512, 19, 64,
                       HashForPkcs1Sha512);
}

// ---- PSS ----

bool VRsa::Mgf1(PssHash hash, int32_t hashLength, const uint8_t* seed, int32_t seedLength, uint8_t* mask,
                int32_t maskLength) {
    if (!mask || maskLength <= 0) return false;
    if (!hash || !seed || seedLength < 0 || hashLength <= 0 || hashLength > kMaxHashLength) {
        std::memset(mask, 0, size_t(maskLength));
        return false;
    }
    RsaScratch<uint8_t, kMgfStackBytes> t(uint64_t(seedLength) + 4);
    uint8_t* block = t.Data();
    if (!block) {
        std::memset(mask, 0, size_t(maskLength));
        return false;
    }
    std::memcpy(block, seed, size_t(seedLength));
    uint8_t digest[kMaxHashLength];
    uint32_t counter = 0;
    for (int32_t done = 0; done < maskLength; ++counter) {
        for (int b = 0; b < 4; ++b) block[seedLength + b] = uint8_t(counter >> (24 - 8 * b));
        hash(block, seedLength + 4, digest, hashLength);
        const int32_t take = maskLength - done < hashLength ? maskLength - done : hashLength;
        std::memcpy(mask + done, digest, size_t(take));
        done += take;
    }
    VSecureZero(digest, sizeof digest);
    return true;
}

bool VRsa::EncodePss(PssHash hash, int32_t hashLength, const uint8_t* messageHash, const uint8_t* salt,
                     int32_t saltLength, int32_t emBits, uint8_t* out) {
    if (!hash || !messageHash || !out || saltLength < 0 || (!salt && saltLength > 0) || emBits <= 0)
        return false;
    if (hashLength < 1 || hashLength > kMaxHashLength) return false;
    const int32_t emLength = int32_t((int64_t(emBits) + 7) / 8);
    if (emLength < hashLength + 2 || saltLength > emLength - hashLength - 2) return false;
    const int32_t dbLength = emLength - hashLength - 1;
    const int32_t primeLength = 8 + hashLength + saltLength;
    RsaScratch<uint8_t, kPssStackBytes> work(uint64_t(primeLength) + 2 * uint64_t(dbLength));
    uint8_t* prime = work.Data();
    if (!prime) return false;
    uint8_t* db = prime + primeLength;
    uint8_t* dbMask = db + dbLength;

    uint8_t h[kMaxHashLength];
    std::memset(prime, 0, 8);
    std::memcpy(prime + 8, messageHash, size_t(hashLength));
    if (saltLength > 0) std::memcpy(prime + 8 + hashLength, salt, size_t(saltLength));
    hash(prime, primeLength, h, hashLength);

    std::memset(db, 0, size_t(dbLength - saltLength - 1));
    db[dbLength - saltLength - 1] = 0x01;
    if (saltLength > 0) std::memcpy(db + dbLength - saltLength, salt, size_t(saltLength));
    const bool ok = Mgf1(hash, hashLength, h, hashLength, dbMask, dbLength);
    if (ok) {
        for (int32_t i = 0; i < dbLength; ++i) out[i] = uint8_t(db[i] ^ dbMask[i]);
        out[0] &= uint8_t(0xFF >> (8 * emLength - emBits));
        std::memcpy(out + dbLength, h, size_t(hashLength));
        out[emLength - 1] = 0xBC;
    }
    VSecureZero(h, sizeof h);
    return ok;
}

bool VRsa::VerifyPssEncoding(PssHash hash, int32_t hashLength, const uint8_t* messageHash, const uint8_t* em,
                             int32_t emLength, int32_t emBits, int32_t saltLength) {
    if (!hash || !messageHash || !em || emBits <= 0 || hashLength < 1 || hashLength > kMaxHashLength)
        return false;
    if (emLength < hashLength + 2) return false;
    // The unused top bits of EM: emBits may not claim more bits than EM has.
    const int64_t zeroBits = int64_t(emLength) * 8 - emBits;
    if (zeroBits < 0) return false;
    if (saltLength == kSaltHashLength) saltLength = hashLength;
    if (saltLength != kSaltAny && (saltLength < 0 || saltLength > emLength - hashLength - 2)) return false;
    if (em[emLength - 1] != 0xBC) return false;
    for (int64_t bit = 0; bit < zeroBits; ++bit)
        if ((em[bit / 8] >> (7 - bit % 8)) & 1) return false;

    const int32_t dbLength = emLength - hashLength - 1;
    // DB, then M' with room for the longest salt DB can hold.
    RsaScratch<uint8_t, kPssStackBytes> work(uint64_t(dbLength) * 2 + 8 + uint64_t(hashLength) + 8);
    uint8_t* db = work.Data();
    if (!db) return false;
    uint8_t* prime = db + dbLength;
    const uint8_t* h = em + dbLength;
    if (!Mgf1(hash, hashLength, h, hashLength, db, dbLength)) return false;
    for (int32_t i = 0; i < dbLength; ++i) db[i] ^= em[i];
    for (int64_t bit = 0; bit < zeroBits && bit < int64_t(dbLength) * 8; ++bit)
        db[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));

    int32_t saltStart = 0;
    if (saltLength == kSaltAny) {
        int32_t i = 0;
        while (i < dbLength && db[i] == 0) ++i;
        if (i == dbLength || db[i] != 0x01) return false;
        saltStart = i + 1;
    } else {
        const int32_t zeros = dbLength - saltLength - 1;
        for (int32_t i = 0; i < zeros; ++i)
            if (db[i] != 0) return false;
        if (db[zeros] != 0x01) return false;
        saltStart = zeros + 1;
    }
    const int32_t salt = dbLength - saltStart;
    std::memset(prime, 0, 8);
    std::memcpy(prime + 8, messageHash, size_t(hashLength));
    if (salt > 0) std::memcpy(prime + 8 + hashLength, db + saltStart, size_t(salt));
    uint8_t check[kMaxHashLength];
    hash(prime, 8 + hashLength + salt, check, hashLength);
    const bool ok = VConstTimeEqual(check, h, hashLength) == 1;
    VSecureZero(check, sizeof check);
    return ok;
}

bool VRsa::SignPss(PssHash hash, int32_t hashLength, const VRsaKey& key, const uint8_t* message,
                   int32_t messageLength, uint8_t* out, int32_t saltLength) {
    if (!out || key.n.IsNull() || key.exponent.IsNull() || key.n.Length() <= 0) return false;
    const int32_t modBits = key.ModulusBits();
    const int32_t emLength = modBits > 1 ? (modBits - 1 + 7) / 8 : 0;
    if (saltLength == kSaltHashLength) saltLength = hashLength;
    else if (saltLength == kSaltMaximum) saltLength = emLength - hashLength - 2;
    if (modBits <= 1 || hashLength < 1 || hashLength > kMaxHashLength || emLength < hashLength + 2 ||
        saltLength < 0 || saltLength > emLength - hashLength - 2) {
        std::memset(out, 0, size_t(key.n.Length()));
        return false;
    }
    RsaScratch<uint8_t, kSaltStackBytes> saltBuffer(saltLength > 0 ? uint64_t(saltLength) : 1);
    uint8_t* salt = saltBuffer.Data();
    if (!salt || (saltLength > 0 && !VRandomBytesChecked(salt, saltLength))) {
        std::memset(out, 0, size_t(key.n.Length()));
        return false;
    }
    return SignPssWithSalt(hash, hashLength, key, message, messageLength, salt, saltLength, out);
}

bool VRsa::SignPssWithSalt(PssHash hash, int32_t hashLength, const VRsaKey& key, const uint8_t* message,
                           int32_t messageLength, const uint8_t* salt, int32_t saltLength, uint8_t* out) {
    if (!out || (!message && messageLength > 0) || messageLength < 0 || saltLength < 0 ||
        (!salt && saltLength > 0))
        return false;
    if (key.n.IsNull() || key.exponent.IsNull() || key.n.Length() <= 0) return false;
    const uint8_t* n = nullptr;
    const uint32_t k = RsaModulusLength(key.n, &n);
    if (k == 0 || !RsaPrivateExponentOk(key.exponent)) {
        std::memset(out, 0, size_t(key.n.Length()));
        return false;
    }
    const int32_t modBits = key.ModulusBits();
    if (modBits <= 1 || !hash || hashLength < 1 || hashLength > kMaxHashLength) {
        std::memset(out, 0, k);
        return false;
    }
    const int32_t emLength = (modBits - 1 + 7) / 8;
    uint8_t digest[kMaxHashLength] = {};
    hash(message, messageLength, digest, hashLength);
    bool ok = false;
    {
        RsaSignBuffer buffer(key.exponent, k);
        if (uint8_t* em = buffer.Em()) {
            ok = EncodePss(hash, hashLength, digest, salt, saltLength, modBits - 1,
                           em + (k - uint32_t(emLength))) &&
                 RsaSignBlock(key, buffer, n, k, out);
        }
    }
    VSecureZero(digest, sizeof digest);
    if (!ok) std::memset(out, 0, k);
    return ok;
}

bool VRsa::VerifyPss(PssHash hash, int32_t hashLength, const VRsaKey& key, const uint8_t* message,
                     int32_t messageLength, const uint8_t* signature, int32_t signatureLength,
                     int32_t saltLength) {
    const uint8_t* n = nullptr;
    uint32_t k = 0;
    if (!RsaVerifyKey(key, message, messageLength, signature, signatureLength, &n, &k)) return false;
    const int32_t modBits = key.ModulusBits();
    if (modBits <= 1 || !hash || hashLength < 1 || hashLength > kMaxHashLength) return false;
    const int32_t emLength = (modBits - 1 + 7) / 8;
    if (emLength < hashLength + 2) return false;
    const int32_t room = emLength - hashLength - 2;
    if (saltLength == kSaltHashLength) {
        if (hashLength > room) return false;
    } else if (saltLength != kSaltAny && (saltLength < 0 || saltLength > room)) {
        return false;
    }
    if (!VConstTimeLessThan(signature, n, int32_t(k))) return false;
    RsaScratch<uint8_t, kPssVerifyStackBytes> work(k);
    uint8_t* result = work.Data();
    if (!result) return false;
    if (!ModExpPublic(signature, k, key.exponent.Bytes(), uint32_t(key.exponent.Length()), n, k, result))
        return false;
    for (uint32_t i = 0; i < k - uint32_t(emLength); ++i)
        if (result[i] != 0) return false;
    uint8_t digest[kMaxHashLength] = {};
    hash(message, messageLength, digest, hashLength);
    const bool ok = VerifyPssEncoding(hash, hashLength, digest, result + (k - uint32_t(emLength)), emLength,
                                      modBits - 1, saltLength);
    VSecureZero(digest, sizeof digest);
    return ok;
}

bool VRsa::SignPssSha256(const VRsaKey& key, const uint8_t* message, int32_t length, uint8_t* out,
                         int32_t saltLength) {
    return SignPss(HashForPssSha256, 32, key, message, length, out, saltLength);
}
bool VRsa::SignPssSha384(const VRsaKey& key, const uint8_t* message, int32_t length, uint8_t* out,
                         int32_t saltLength) {
    return SignPss(HashForPssSha384, 48, key, message, length, out, saltLength);
}
bool VRsa::SignPssSha512(const VRsaKey& key, const uint8_t* message, int32_t length, uint8_t* out,
                         int32_t saltLength) {
    return SignPss(HashForPssSha512, 64, key, message, length, out, saltLength);
}
bool VRsa::VerifyPssSha256(const VRsaKey& key, const uint8_t* message, int32_t length,
                           const uint8_t* signature, int32_t signatureLength, int32_t saltLength) {
    return VerifyPss(HashForPssSha256, 32, key, message, length, signature, signatureLength, saltLength);
}
bool VRsa::VerifyPssSha384(const VRsaKey& key, const uint8_t* message, int32_t length,
                           const uint8_t* signature, int32_t signatureLength, int32_t saltLength) {
    return VerifyPss(HashForPssSha384, 48, key, message, length, signature, signatureLength, saltLength);
}
bool VRsa::VerifyPssSha512(const VRsaKey& key, const uint8_t* message, int32_t length,
                           const uint8_t* signature, int32_t signatureLength, int32_t saltLength) {
    return VerifyPss(HashForPssSha512, 64, key, message, length, signature, signatureLength, saltLength);
}
