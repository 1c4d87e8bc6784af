/*
 * Computes SHA-1 digests, using the processor's SHA extensions when present and portable code
 * otherwise. Hash sets up a 20-byte state with InitState, lets Run64 drive CompressBlocks over the
 * message, then copies the state out as the digest. The state is held as big-endian bytes between
 * calls, so both compressors accept and leave the same layout and are interchangeable. Digest is
 * the entry for signed lengths and ends in Hash.
 */
#include "Crypto/VSha1.h"

#include "Crypto/VCryptoCpu.h"
#include "Crypto/VDigestPadding.h"
#include "Crypto/VDigestTables.h"

#include <cstring>
#include <immintrin.h>

using namespace vdigest;

// Storing the words big-endian here is what lets Hash return the final state with a plain copy.
void VSha1::InitState(uint8_t* state) {
    for (int i = 0; i < 5; ++i) VStoreBe32(state + 4 * i, kSha1Iv[i]);
}

void VSha1::CompressBlocksScalar(const uint8_t* blocks, size_t count, uint8_t* state) {
    if (!blocks || !state || count == 0) return;
    uint32_t h[5];
    for (int i = 0; i < 5; ++i) h[i] = VLoadBe32(state + 4 * i);
    uint32_t w[80];
    for (size_t n = 0; n < count; ++n, blocks += 64) {
        for (int t = 0; t < 16; ++t) w[t] = VLoadBe32(blocks + 4 * t);
        // Each word depends on four earlier ones, the nearest three back, so the schedule has to
        // be filled in ascending order.
        for (int t = 16; t < 80; ++t) w[t] = Rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            uint32_t f;
            if (t < 20)
                f = d ^ (b & (c ^ d));
            else if (t < 40 || t >= 60)
                f = b ^ c ^ d;
            else
                f = (b & c) | (d & (b | c));
            // The constant changes every 20 rounds: t = 39 takes kSha1K[1] and t = 40 takes
            // kSha1K[2].
            const uint32_t tmp = Rotl32(a, 5) + f + e + kSha1K[t / 20] + w[t];
            e = d;
            d = c;
            c = Rotl32(b, 30);
            b = a;
            a = tmp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    for (int i = 0; i < 5; ++i) VStoreBe32(state + 4 * i, h[i]);
    // The first 16 schedule words are the last message block itself, so they are not left on the
    // stack.
    VSecureZero(w, sizeof w);
}

// The SHA extensions keep A..D in one register with A in the top lane and E in the top lane of a
// second; message words are byte-reversed into the same lane order. Each step of the loop runs
// four rounds and extends the schedule four words ahead (FIPS 180-4 section 6.1.2, step 1).
__attribute__((target("sha,sse4.1,ssse3"))) void VSha1::CompressBlocksShaNi(const uint8_t* blocks,
                                                                            size_t count,
                                                                            uint8_t* state) {
    if (!blocks || !state || count == 0) return;
    // This mask reverses all 16 bytes, which both converts each word from big-endian and puts the
    // first word in the top lane. Applying it twice restores the input, so the same mask serves
    // for storing the state.
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), reverse);
    __m128i e0 = _mm_set_epi32(int(VLoadBe32(state + 16)), 0, 0, 0);
    for (size_t n = 0; n < count; ++n, blocks += 64) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                    reverse);
        // The first four rounds add E directly because it is already in final form. Later groups
        // get theirs from sha1nexte, which rotates the A of four rounds earlier by 30.
        __m128i e = _mm_add_epi32(e0, w[0]);
        __m128i prev = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
// Runs rounds 4i to 4i + 3, where f picks the round function and constant. The four slots of w
// form a ring: step i writes group i + 3 over group i - 1, which the previous step has used up.
// Step 1 thus puts group 4 in w[0] and reads w[1]. Extension stops after step 16, which produces
// group 19, the last one. prev must be saved before abcd changes, since the next E comes from it.
#define VSHA1_STEP(i, f)                                                                 \
    {                                                                                    \
        if ((i) <= 16) {                                                                 \
            const int j = (i) - 1;                                                       \
            w[j & 3] = _mm_sha1msg2_epu32(                                               \
                _mm_xor_si128(_mm_sha1msg1_epu32(w[j & 3], w[(j + 1) & 3]), w[(j + 2) & 3]), \
                w[(j + 3) & 3]);                                                         \
        }                                                                                \
        e = _mm_sha1nexte_epu32(prev, w[(i) & 3]);                                       \
        prev = abcd;                                                                     \
        abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                          \
    }
        // Step i uses schedule group i; group i + 3 (computed at step i - 1) is ready by then.
        VSHA1_STEP(1, 0) VSHA1_STEP(2, 0) VSHA1_STEP(3, 0) VSHA1_STEP(4, 0)
        VSHA1_STEP(5, 1) VSHA1_STEP(6, 1) VSHA1_STEP(7, 1) VSHA1_STEP(8, 1) VSHA1_STEP(9, 1)
        VSHA1_STEP(10, 2) VSHA1_STEP(11, 2) VSHA1_STEP(12, 2) VSHA1_STEP(13, 2) VSHA1_STEP(14, 2)
        VSHA1_STEP(15, 3) VSHA1_STEP(16, 3) VSHA1_STEP(17, 3) VSHA1_STEP(18, 3) VSHA1_STEP(19, 3)
#undef VSHA1_STEP
        e0 = _mm_sha1nexte_epu32(prev, eSave);
        // Only A to D are added here: the sha1nexte above has already added the saved E to the
        // rotated A.
        abcd = _mm_add_epi32(abcd, abcdSave);
        for (int i = 0; i < 4; ++i) w[i] = _mm_setzero_si128();
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi8(abcd, reverse));
    // E sits in the top lane, number 3, and becomes the last four bytes of the state.
    VStoreBe32(state + 16, uint32_t(_mm_extract_epi32(e0, 3)));
}

void VSha1::CompressBlocks(const uint8_t* blocks, size_t count, uint8_t* state) {
    if (VCpuHasShaNi())
        CompressBlocksShaNi(blocks, count, state);
    else
        CompressBlocksScalar(blocks, count, state);
}

void VSha1::CompressBlock(const uint8_t* block, uint8_t* state) {
    if (!block || !state) return;
    CompressBlocks(block, 1, state);
}

// A null pointer with zero length is a valid empty message and gets its real digest; null with a
// positive length yields an all-zero output instead.
void VSha1::Hash(const void* data, uint64_t length, uint8_t* out) {
    if (!out) return;
    if (!data && length) {
        std::memset(out, 0, kDigestSize);
        return;
    }
    uint8_t state[20];
    InitState(state);
    Run64(static_cast<const uint8_t*>(data), length, state, &VSha1::CompressBlocks, false);
    std::memcpy(out, state, kDigestSize);
    VSecureZero(state, sizeof state);
}

void VSha1::Digest(const void* data, int32_t length, uint8_t* out) {
    if (!out) return;
    // A negative length must be stopped before the cast, which would turn -1 into 2^64 - 1 bytes.
    if (length < 0 || (!data && length > 0)) {
        std::memset(out, 0, kDigestSize);
        return;
    }
    Hash(data, uint64_t(length), out);
}
