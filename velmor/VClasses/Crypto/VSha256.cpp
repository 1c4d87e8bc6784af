#include "Crypto/VSha256.h"

#include "Crypto/VCryptoCpu.h"
#include "Crypto/VDigestPadding.h"
#include "Crypto/VDigestTables.h"
#include "Crypto/VMd5.h"
#include "Crypto/VSha1.h"

#include <cstring>
#include <immintrin.h>

using namespace vdigest;

void VSha256::InitState(uint8_t* state) {
    for (int i = 0; i < 8; ++i) VStoreBe32(state + 4 * i, kSha256Iv[i]);
}

void VSha256::InitStateSha224(uint8_t* state) {
    for (int i = 0; i < 8; ++i) VStoreBe32(state + 4 * i, kSha224Iv[i]);
}

void VSha256::CompressBlocksScalar(const uint8_t* blocks, size_t count, uint8_t* state) {
    if (!blocks || !state || count == 0) return;
    uint32_t h[8];
    for (int i = 0; i < 8; ++i) h[i] = VLoadBe32(state + 4 * i);
    uint32_t w[64];
    for (size_t n = 0; n < count; ++n, blocks += 64) {
        for (int t = 0; t < 16; ++t) w[t] = VLoadBe32(blocks + 4 * t);
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = Rotr32(w[t - 15], 7) ^ Rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = Rotr32(w[t - 2], 17) ^ Rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#pragma GCC unroll 64
        for (int t = 0; t < 64; ++t) {
            const uint32_t s1 = Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);
            const uint32_t ch = g ^ (e & (f ^ g));
            const uint32_t t1 = hh + s1 + ch + kSha256K[t] + w[t];
            const uint32_t s0 = Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);
            const uint32_t maj = (a & b) | (c & (a | b));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + s0 + maj;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    for (int i = 0; i < 8; ++i) VStoreBe32(state + 4 * i, h[i]);
    VSecureZero(w, sizeof w);
}

// The SHA extensions work on the state split as ABEF and CDGH (A in the top lane); each pair of
// SHA256RNDS2 runs four rounds and the schedule runs four words ahead (FIPS 180-4 section 6.2.2).
__attribute__((target("sha,sse4.1,ssse3"))) void VSha256::CompressBlocksShaNi(const uint8_t* blocks,
                                                                              size_t count, uint8_t* state) {
    if (!blocks || !state || count == 0) return;
    const __m128i swapWords = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i t = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), swapWords);
    __m128i s1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 16)), swapWords);
    t = _mm_shuffle_epi32(t, 0xB1);
    s1 = _mm_shuffle_epi32(s1, 0x1B);
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);
    s1 = _mm_blend_epi16(s1, t, 0xF0);
    const __m128i* k = reinterpret_cast<const __m128i*>(kSha256K);
    for (size_t n = 0; n < count; ++n, blocks += 64) {
        const __m128i save0 = s0, save1 = s1;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                    swapWords);
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            __m128i m = _mm_add_epi32(w[i & 3], _mm_loadu_si128(k + i));
            s1 = _mm_sha256rnds2_epu32(s1, s0, m);
            m = _mm_shuffle_epi32(m, 0x0E);
            s0 = _mm_sha256rnds2_epu32(s0, s1, m);
            if (i < 12) {
                __m128i x = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                w[i & 3] = _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
            }
        }
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
        for (int i = 0; i < 4; ++i) w[i] = _mm_setzero_si128();
    }
    t = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    s0 = _mm_blend_epi16(t, s1, 0xF0);
    s1 = _mm_alignr_epi8(s1, t, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi8(s0, swapWords));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 16), _mm_shuffle_epi8(s1, swapWords));
}

void VSha256::CompressBlocks(const uint8_t* blocks, size_t count, uint8_t* state) {
    if (VCpuHasShaNi()) CompressBlocksShaNi(blocks, count, state);
    else CompressBlocksScalar(blocks, count, state);
}

void VSha256::CompressBlock(const uint8_t* block, uint8_t* state) {
    if (!block || !state) return;
    CompressBlocks(block, 1, state);
}

void VSha256::HashFromIv(const void* data, uint64_t length, uint8_t* outState, const uint8_t* iv) {
    if (!outState || !iv) return;
    uint8_t state[32];
    std::memcpy(state, iv, 32);
    Run64(static_cast<const uint8_t*>(data), length, state, &VSha256::CompressBlocks, false);
    std::memcpy(outState, state, 32);
    VSecureZero(state, sizeof state);
}

void VSha256::Hash(const void* data, uint64_t length, uint8_t* out) {
    if (!out) return;
    if (!data && length) {
        std::memset(out, 0, kDigestSize);
        return;
    }
    uint8_t iv[32];
    InitState(iv);
    HashFromIv(data, length, out, iv);
}

void VSha256::Digest(const void* data, int32_t length, uint8_t* out) {
    if (!out) return;
    if (length < 0 || (!data && length > 0)) {
        std::memset(out, 0, kDigestSize);
        return;
    }
    Hash(data, uint64_t(length), out);
}

void VSha256::WriteBitLength(uint8_t* finalBlock, uint64_t bitCount) {
    if (finalBlock) VStoreBe64(finalBlock + 56, bitCount);
}

void VSha256::ProcessBlocks(VSha256* ctx, const uint8_t* blocks, size_t count) {
    if (!ctx || !blocks || !ctx->blockFunction || count == 0) return;
    // Known one-block functions hand the whole run to their bulk loop, which keeps the state in
    // registers from block to block.
    if (ctx->blockFunction == &VSha256::CompressBlock) VSha256::CompressBlocks(blocks, count, ctx->state);
    else if (ctx->blockFunction == &VSha1::CompressBlock) VSha1::CompressBlocks(blocks, count, ctx->state);
    else if (ctx->blockFunction == &VMd5::CompressBlock) VMd5::CompressBlocks(blocks, count, ctx->state);
    else
        for (size_t i = 0; i < count; ++i) ctx->blockFunction(blocks + 64 * i, ctx->state);
}

void VSha256::Init(VSha256* ctx) {
    if (!ctx) return;
    InitState(ctx->state);
    ctx->outputWords = 8;
    ctx->byteCount = 0;
    ctx->blockFunction = &VSha256::CompressBlock;
    ctx->lengthWriter = &VSha256::WriteBitLength;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->fill = 0;
    ctx->finalized = 0;
}

void VSha256::Update(VSha256* ctx, const void* data, int32_t length) {
    if (!ctx || !data || length <= 0 || ctx->finalized) return;
    ctx->byteCount += size_t(length);
    Absorb<64>(ctx->buffer, &ctx->fill, static_cast<const uint8_t*>(data), size_t(length),
               [ctx](const uint8_t* blocks, size_t count) { ProcessBlocks(ctx, blocks, count); });
}

void VSha256::Final(VSha256* ctx) {
    if (!ctx || ctx->finalized) return;
    if (ctx->outputWords > 8) ctx->outputWords = 8;
    PadFinal<64>(ctx->buffer, ctx->fill,
                 [ctx](const uint8_t* blocks, size_t count) { ProcessBlocks(ctx, blocks, count); });
    if (ctx->lengthWriter) ctx->lengthWriter(ctx->buffer, ctx->byteCount * 8);
    ProcessBlocks(ctx, ctx->buffer, 1);
    VSecureZero(ctx->buffer, sizeof ctx->buffer);
    ctx->fill = 0;
    ctx->finalized = 1;
}
