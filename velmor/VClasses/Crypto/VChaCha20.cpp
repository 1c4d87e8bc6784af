#include "Crypto/VChaCha20.h"

#include "Base/Buffer/VByteOrder.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VCryptoCpu.h"

#include <cstring>
#include <immintrin.h>

namespace {

// "expand 32-byte k", RFC 8439 section 2.3.
constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#define VCHACHA_QR(a, b, c, d) \
    a += b;                    \
    d = Rotl(d ^ a, 16);       \
    c += d;                    \
    b = Rotl(b ^ c, 12);       \
    a += b;                    \
    d = Rotl(d ^ a, 8);        \
    c += d;                    \
    b = Rotl(b ^ c, 7);

// Checks shared by every entry point: true when the call may proceed to write length bytes.
// Sets *ok to the result for calls that end here.
bool Admit(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in, int32_t length,
           uint8_t* out, bool* ok) {
    *ok = false;
    if (!key || !nonce || length < 0 || (length > 0 && (!in || !out))) return false;
    if (length == 0) {
        *ok = true;
        return false;
    }
    if (VBuffersPartiallyOverlap(out, in, uint64_t(length))) return false;
    // The counter never wraps: a message that needs a block past 0xFFFFFFFF is refused whole.
    const uint64_t blocks = (uint64_t(length) + 63) / 64;
    if (blocks + counter > (uint64_t(1) << 32)) {
        VSecureZero(out, size_t(length));
        return false;
    }
    *ok = true;
    return true;
}

// One block at a time: keystream block i is XORed onto min(64, remaining) bytes.
void XorBlocks(uint32_t* state, const uint8_t* in, size_t length, uint8_t* out) {
    uint32_t words[16];
    uint8_t stream[64];
    while (length) {
        VChaCha20::Rounds(state, words);
        std::memcpy(stream, words, 64);  // little-endian words are the keystream bytes
        const size_t n = length < 64 ? length : 64;
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] ^ stream[i]);
        in += n;
        out += n;
        length -= n;
        ++state[12];
    }
    VSecureZero(words, sizeof words);
    VSecureZero(stream, sizeof stream);
}

// The four-way loop and its single-block tail, shared by the SSSE3 and AVX2 entry points.
bool Xor4Path(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in, int32_t length,
              uint8_t* out) {
    uint32_t state[16];
    VChaCha20::InitState(state, key, nonce, counter);
    size_t left = size_t(length);
    while (left >= 256) {
        VChaCha20::Blocks4(state, counter, in, out);
        counter += 4;
        in += 256;
        out += 256;
        left -= 256;
    }
    state[12] = counter;
    XorBlocks(state, in, left, out);
    VSecureZero(state, sizeof state);
    return true;
}

}  // namespace

void VChaCha20::InitState(uint32_t* state, const uint8_t* key, const uint8_t* nonce, uint32_t counter) {
    for (int i = 0; i < 4; ++i) state[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) state[4 + i] = VLoadLe32(key + 4 * i);
    state[12] = counter;
    for (int i = 0; i < 3; ++i) state[13 + i] = VLoadLe32(nonce + 4 * i);
}

void VChaCha20::Rounds(const uint32_t* state, uint32_t* out) {
    uint32_t x[16];
    std::memcpy(x, state, sizeof x);
    for (int i = 0; i < 10; ++i) {
        VCHACHA_QR(x[0], x[4], x[8], x[12])
        VCHACHA_QR(x[1], x[5], x[9], x[13])
        VCHACHA_QR(x[2], x[6], x[10], x[14])
        VCHACHA_QR(x[3], x[7], x[11], x[15])
        VCHACHA_QR(x[0], x[5], x[10], x[15])
        VCHACHA_QR(x[1], x[6], x[11], x[12])
        VCHACHA_QR(x[2], x[7], x[8], x[13])
        VCHACHA_QR(x[3], x[4], x[9], x[14])
    }
    for (int i = 0; i < 16; ++i) out[i] = x[i] + state[i];
    VSecureZero(x, sizeof x);
}

void VChaCha20::Block(const uint8_t* key, const uint8_t* nonce, uint32_t counter, uint8_t* out) {
    if (!out) return;
    if (!key || !nonce) {
        std::memset(out, 0, 64);
        return;
    }
    uint32_t state[16], words[16];
    InitState(state, key, nonce, counter);
    Rounds(state, words);
    std::memcpy(out, words, 64);
    VSecureZero(state, sizeof state);
    VSecureZero(words, sizeof words);
}

void VChaCha20::XorScalar(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                          int32_t length, uint8_t* out) {
    if (length <= 0) return;
    uint32_t state[16];
    InitState(state, key, nonce, counter);
    XorBlocks(state, in, size_t(length), out);
    VSecureZero(state, sizeof state);
}

// Lane j of vector i holds word i of block j; the 16- and 8-bit rotations are byte shuffles.
__attribute__((target("ssse3"))) void VChaCha20::Blocks4(const uint32_t* state, uint32_t counter,
                                                         const uint8_t* in, uint8_t* out) {
    const __m128i rot16 = _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
    const __m128i rot8 = _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
    __m128i s[16], x[16];
    for (int i = 0; i < 16; ++i) s[i] = _mm_set1_epi32(int(state[i]));
    s[12] = _mm_add_epi32(_mm_set1_epi32(int(counter)), _mm_set_epi32(3, 2, 1, 0));
    for (int i = 0; i < 16; ++i) x[i] = s[i];
#define VQR4(a, b, c, d)                                                                      \
    x[a] = _mm_add_epi32(x[a], x[b]);                                                         \
    x[d] = _mm_shuffle_epi8(_mm_xor_si128(x[d], x[a]), rot16);                                \
    x[c] = _mm_add_epi32(x[c], x[d]);                                                         \
    x[b] = _mm_xor_si128(x[b], x[c]);                                                         \
    x[b] = _mm_or_si128(_mm_slli_epi32(x[b], 12), _mm_srli_epi32(x[b], 20));                  \
    x[a] = _mm_add_epi32(x[a], x[b]);                                                         \
    x[d] = _mm_shuffle_epi8(_mm_xor_si128(x[d], x[a]), rot8);                                 \
    x[c] = _mm_add_epi32(x[c], x[d]);                                                         \
    x[b] = _mm_xor_si128(x[b], x[c]);                                                         \
    x[b] = _mm_or_si128(_mm_slli_epi32(x[b], 7), _mm_srli_epi32(x[b], 25));
    for (int i = 0; i < 10; ++i) {
        VQR4(0, 4, 8, 12) VQR4(1, 5, 9, 13) VQR4(2, 6, 10, 14) VQR4(3, 7, 11, 15)
        VQR4(0, 5, 10, 15) VQR4(1, 6, 11, 12) VQR4(2, 7, 8, 13) VQR4(3, 4, 9, 14)
    }
#undef VQR4
    for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], s[i]);
    // Transpose each group of four words so that one register holds 16 bytes of one block.
    for (int g = 0; g < 4; ++g) {
        const __m128i a0 = _mm_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
        const __m128i a1 = _mm_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
        const __m128i a2 = _mm_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
        const __m128i a3 = _mm_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
        const __m128i t[4] = {_mm_unpacklo_epi64(a0, a2), _mm_unpackhi_epi64(a0, a2), _mm_unpacklo_epi64(a1, a3),
                              _mm_unpackhi_epi64(a1, a3)};
        for (int b = 0; b < 4; ++b) {
            const size_t off = size_t(64 * b + 16 * g);
            const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), _mm_xor_si128(m, t[b]));
        }
    }
    for (int i = 0; i < 16; ++i) x[i] = s[i] = _mm_setzero_si128();
}

// Sixteen named registers rather than an array, so the state stays in registers through the
// rounds; the four quarter-rounds of a column or diagonal pass run step by step side by side.
#define VCHACHA8_ROT16(v) _mm256_shuffle_epi8(v, rot16)
#define VCHACHA8_ROT8(v) _mm256_shuffle_epi8(v, rot8)
#define VCHACHA8_ROT(v, n) _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - (n)))
#define VCHACHA8_PAIR(a0, b0, c0, d0, a1, b1, c1, d1)                                            \
    a0 = _mm256_add_epi32(a0, b0); a1 = _mm256_add_epi32(a1, b1);                              \
    d0 = VCHACHA8_ROT16(_mm256_xor_si256(d0, a0)); d1 = VCHACHA8_ROT16(_mm256_xor_si256(d1, a1)); \
    c0 = _mm256_add_epi32(c0, d0); c1 = _mm256_add_epi32(c1, d1);                              \
    b0 = _mm256_xor_si256(b0, c0); b1 = _mm256_xor_si256(b1, c1);                              \
    b0 = VCHACHA8_ROT(b0, 12); b1 = VCHACHA8_ROT(b1, 12);                                      \
    a0 = _mm256_add_epi32(a0, b0); a1 = _mm256_add_epi32(a1, b1);                              \
    d0 = VCHACHA8_ROT8(_mm256_xor_si256(d0, a0)); d1 = VCHACHA8_ROT8(_mm256_xor_si256(d1, a1));  \
    c0 = _mm256_add_epi32(c0, d0); c1 = _mm256_add_epi32(c1, d1);                              \
    b0 = _mm256_xor_si256(b0, c0); b1 = _mm256_xor_si256(b1, c1);                              \
    b0 = VCHACHA8_ROT(b0, 7); b1 = VCHACHA8_ROT(b1, 7);
#define VCHACHA8_PASS(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3) \
    VCHACHA8_PAIR(a0, b0, c0, d0, a1, b1, c1, d1) VCHACHA8_PAIR(a2, b2, c2, d2, a3, b3, c3, d3)

__attribute__((target("avx2"))) void VChaCha20::Blocks8(const uint32_t* state, uint32_t counter,
                                                        const uint8_t* in, uint8_t* out) {
    const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14,
                                          9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
    const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15,
                                         10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
    const __m256i counters =
        _mm256_add_epi32(_mm256_set1_epi32(int(counter)), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
#define VCHACHA8_LOAD(i) _mm256_set1_epi32(int(state[i]))
    __m256i x0 = VCHACHA8_LOAD(0), x1 = VCHACHA8_LOAD(1), x2 = VCHACHA8_LOAD(2), x3 = VCHACHA8_LOAD(3);
    __m256i x4 = VCHACHA8_LOAD(4), x5 = VCHACHA8_LOAD(5), x6 = VCHACHA8_LOAD(6), x7 = VCHACHA8_LOAD(7);
    __m256i x8 = VCHACHA8_LOAD(8), x9 = VCHACHA8_LOAD(9), x10 = VCHACHA8_LOAD(10), x11 = VCHACHA8_LOAD(11);
    __m256i x12 = counters, x13 = VCHACHA8_LOAD(13), x14 = VCHACHA8_LOAD(14), x15 = VCHACHA8_LOAD(15);
    for (int i = 0; i < 10; ++i) {
        VCHACHA8_PASS(x0, x4, x8, x12, x1, x5, x9, x13, x2, x6, x10, x14, x3, x7, x11, x15)
        VCHACHA8_PASS(x0, x5, x10, x15, x1, x6, x11, x12, x2, x7, x8, x13, x3, x4, x9, x14)
    }
    __m256i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], i == 12 ? counters : VCHACHA8_LOAD(i));
#undef VCHACHA8_LOAD
    // Within each 128-bit half a 4x4 transpose gives 16 bytes of block b (low half) and of block
    // b + 4 (high half); pairing word groups 0-3 with 4-7 and 8-11 with 12-15 gives 32-byte runs.
    __m256i t[4][4];
    for (int g = 0; g < 4; ++g) {
        const __m256i a0 = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
        const __m256i a1 = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
        const __m256i a2 = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
        const __m256i a3 = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
        t[g][0] = _mm256_unpacklo_epi64(a0, a2);
        t[g][1] = _mm256_unpackhi_epi64(a0, a2);
        t[g][2] = _mm256_unpacklo_epi64(a1, a3);
        t[g][3] = _mm256_unpackhi_epi64(a1, a3);
    }
    for (int b = 0; b < 4; ++b) {
        for (int half = 0; half < 2; ++half) {
            const __m256i lo = _mm256_permute2x128_si256(t[2 * half][b], t[2 * half + 1][b], 0x20);
            const __m256i hi = _mm256_permute2x128_si256(t[2 * half][b], t[2 * half + 1][b], 0x31);
            const size_t offLo = size_t(64 * b + 32 * half), offHi = offLo + 256;
            const __m256i mLo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + offLo));
            const __m256i mHi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + offHi));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + offLo), _mm256_xor_si256(mLo, lo));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + offHi), _mm256_xor_si256(mHi, hi));
        }
    }
    // Keystream words left on the stack are wiped.
    VSecureZero(x, sizeof x);
    VSecureZero(t, sizeof t);
    _mm256_zeroupper();
}
#undef VCHACHA8_PASS
#undef VCHACHA8_PAIR
#undef VCHACHA8_ROT
#undef VCHACHA8_ROT8
#undef VCHACHA8_ROT16

bool VChaCha20::XorSsse3(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                         int32_t length, uint8_t* out) {
    bool ok;
    if (!Admit(key, nonce, counter, in, length, out, &ok)) return ok;
    return Xor4Path(key, nonce, counter, in, length, out);
}

bool VChaCha20::XorAvx2(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                        int32_t length, uint8_t* out) {
    bool ok;
    if (!Admit(key, nonce, counter, in, length, out, &ok)) return ok;
    uint8_t k[32], n[12];
    std::memcpy(k, key, 32);
    std::memcpy(n, nonce, 12);
    uint32_t state[16];
    InitState(state, k, n, counter);
    size_t left = size_t(length);
    while (left >= 512) {
        Blocks8(state, counter, in, out);
        counter += 8;
        in += 512;
        out += 512;
        left -= 512;
    }
    if (left) Xor4Path(k, n, counter, in, int32_t(left), out);
    VSecureZero(k, sizeof k);
    VSecureZero(n, sizeof n);
    VSecureZero(state, sizeof state);
    return true;
}

bool VChaCha20::Xor(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in, int32_t length,
                    uint8_t* out) {
    bool ok;
    if (!Admit(key, nonce, counter, in, length, out, &ok)) return ok;
    if (length >= 512 && VCpuHasAvx2()) return XorAvx2(key, nonce, counter, in, length, out);
    if (length >= 256 && VCpuHasSsse3()) return XorSsse3(key, nonce, counter, in, length, out);
    XorScalar(key, nonce, counter, in, length, out);
    return true;
}
