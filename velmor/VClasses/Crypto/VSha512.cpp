#include "Crypto/VSha512.h"

#include "Crypto/VDigestPadding.h"
#include "Crypto/VDigestTables.h"

#include <cstring>

using namespace vdigest;

// Rounds are unrolled eight at a time with the working variables renamed instead of moved, and
// the schedule kept as a rolling window of 16 words (FIPS 180-4 section 6.4.2).
#define VSHA512_ROUND(a, b, c, d, e, f, g, h, k, wt)                                                         \
    {                                                                                                        \
        const uint64_t t1 =                                                                                  \
            h + (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)) + (g ^ (e & (f ^ g))) + (k) + (wt);          \
        d += t1;                                                                                             \
        h = t1 + (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((a & b) | (c & (a | b)));                \
    }

void VSha512::CompressBlocksScalar(const uint8_t* blocks, size_t count, uint64_t* state) {
    if (!blocks || !state || count == 0) return;
    uint64_t h[8];
    std::memcpy(h, state, sizeof h);
    uint64_t w[16];
    for (size_t n = 0; n < count; ++n, blocks += 128) {
        for (int t = 0; t < 16; ++t) w[t] = VLoadBe64(blocks + 8 * t);
        uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 80; t += 16) {
            if (t) {
#pragma GCC unroll 16
                for (int i = 0; i < 16; ++i) {
                    const uint64_t x = w[(i + 1) & 15], y = w[(i + 14) & 15];
                    w[i] += (Rotr64(x, 1) ^ Rotr64(x, 8) ^ (x >> 7)) + w[(i + 9) & 15] +
                            (Rotr64(y, 19) ^ Rotr64(y, 61) ^ (y >> 6));
                }
            }
            VSHA512_ROUND(a, b, c, d, e, f, g, hh, kSha512K[t + 0], w[0])
            VSHA512_ROUND(hh, a, b, c, d, e, f, g, kSha512K[t + 1], w[1])
            VSHA512_ROUND(g, hh, a, b, c, d, e, f, kSha512K[t + 2], w[2])
            VSHA512_ROUND(f, g, hh, a, b, c, d, e, kSha512K[t + 3], w[3])
            VSHA512_ROUND(e, f, g, hh, a, b, c, d, kSha512K[t + 4], w[4])
            VSHA512_ROUND(d, e, f, g, hh, a, b, c, kSha512K[t + 5], w[5])
            VSHA512_ROUND(c, d, e, f, g, hh, a, b, kSha512K[t + 6], w[6])
            VSHA512_ROUND(b, c, d, e, f, g, hh, a, kSha512K[t + 7], w[7])
            VSHA512_ROUND(a, b, c, d, e, f, g, hh, kSha512K[t + 8], w[8])
            VSHA512_ROUND(hh, a, b, c, d, e, f, g, kSha512K[t + 9], w[9])
            VSHA512_ROUND(g, hh, a, b, c, d, e, f, kSha512K[t + 10], w[10])
            VSHA512_ROUND(f, g, hh, a, b, c, d, e, kSha512K[t + 11], w[11])
            VSHA512_ROUND(e, f, g, hh, a, b, c, d, kSha512K[t + 12], w[12])
            VSHA512_ROUND(d, e, f, g, hh, a, b, c, kSha512K[t + 13], w[13])
            VSHA512_ROUND(c, d, e, f, g, hh, a, b, kSha512K[t + 14], w[14])
            VSHA512_ROUND(b, c, d, e, f, g, hh, a, kSha512K[t + 15], w[15])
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
    std::memcpy(state, h, sizeof h);
    VSecureZero(w, sizeof w);
    VSecureZero(h, sizeof h);
}
#undef VSHA512_ROUND

void VSha512::CompressBlocks(const uint8_t* blocks, size_t count, uint64_t* state) {
    CompressBlocksScalar(blocks, count, state);
}

void VSha512::HashWordsFromIv(const void* data, uint64_t length, uint64_t* out, const uint64_t* iv) {
    if (!out || !iv) return;
    uint64_t state[8];
    std::memcpy(state, iv, sizeof state);
    RunOneShot<128>(
        static_cast<const uint8_t*>(data), length,
        [&state](const uint8_t* blocks, size_t count) { CompressBlocks(blocks, count, state); },
        [length](uint8_t* end) {
            VStoreBe64(end, length >> 61);
            VStoreBe64(end + 8, length << 3);
        });
    std::memcpy(out, state, sizeof state);
    VSecureZero(state, sizeof state);
}

namespace {

void HashToBytes(const void* data, uint64_t length, uint8_t* out, const uint64_t* iv, int words) {
    if (!out) return;
    if (!data && length) {
        std::memset(out, 0, size_t(words) * 8);
        return;
    }
    uint64_t state[8];
    VSha512::HashWordsFromIv(data, length, state, iv);
    for (int i = 0; i < words; ++i) VStoreBe64(out + 8 * i, state[i]);
    VSecureZero(state, sizeof state);
}

void DigestToWords(const void* data, int32_t length, uint64_t* out, const uint64_t* iv, int words) {
    if (!out) return;
    if (length < 0 || (!data && length > 0)) {
        std::memset(out, 0, size_t(words) * 8);
        return;
    }
    uint64_t state[8];
    VSha512::HashWordsFromIv(data, uint64_t(length), state, iv);
    std::memcpy(out, state, size_t(words) * 8);
    VSecureZero(state, sizeof state);
}

}  // namespace

void VSha512::Hash(const void* data, uint64_t length, uint8_t* out) {
    HashToBytes(data, length, out, kSha512Iv, 8);
}
void VSha384::Hash(const void* data, uint64_t length, uint8_t* out) {
    HashToBytes(data, length, out, kSha384Iv, 6);
}
void VSha512::DigestWords(const void* data, int32_t length, uint64_t* out) {
    DigestToWords(data, length, out, kSha512Iv, 8);
}
void VSha384::DigestWords(const void* data, int32_t length, uint64_t* out) {
    DigestToWords(data, length, out, kSha384Iv, 6);
}

static void StoreWordsBigEndian(const uint64_t* words, int32_t count, uint8_t* out) {
    if (!out) return;
    for (int32_t w = 0; w < count; ++w)
        for (int32_t b = 0; b < 8; ++b) out[w * 8 + b] = uint8_t(words[w] >> (56 - 8 * b));
}

void VSha512::DigestBytes(const void* data, int32_t length, uint8_t* out) {
    uint64_t words[8];
    VSha512::DigestWords(data, length, words);
    StoreWordsBigEndian(words, 8, out);
}
void VSha384::DigestBytes(const void* data, int32_t length, uint8_t* out) {
    uint64_t words[6];
    VSha384::DigestWords(data, length, words);
    StoreWordsBigEndian(words, 6, out);
}
void VSha384::DigestBytesWipe(const void* data, int32_t length, uint8_t* out) {
    uint64_t words[6];
    VSha384::DigestWords(data, length, words);
    StoreWordsBigEndian(words, 6, out);
    VSecureZero(words, sizeof words);
}

static void InitWith(VSha512* ctx, const uint64_t* iv, uint32_t words) {
    std::memcpy(ctx->state, iv, sizeof ctx->state);
    ctx->bitCountLow = 0;
    ctx->bitCountHigh = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->fill = 0;
    ctx->outputWords = words;
    ctx->outputBytes = words * 8;
    ctx->finalized = 0;
}

void VSha512::Init(VSha512* ctx) {
    if (ctx) InitWith(ctx, kSha512Iv, 8);
}

void VSha512::InitSha384(VSha512* ctx) {
    if (ctx) InitWith(ctx, kSha384Iv, 6);
}

void VSha512::Update(VSha512* ctx, const void* data, int32_t length) {
    if (!ctx || !data || length <= 0 || ctx->finalized) return;
    const uint64_t bits = uint64_t(length) << 3;
    ctx->bitCountLow += bits;
    if (ctx->bitCountLow < bits) ++ctx->bitCountHigh;
    Absorb<128>(ctx->buffer, &ctx->fill, static_cast<const uint8_t*>(data), size_t(length),
                [ctx](const uint8_t* blocks, size_t count) { CompressBlocks(blocks, count, ctx->state); });
}

void VSha512::Final(VSha512* ctx) {
    if (!ctx || ctx->finalized) return;
    PadFinal<128>(ctx->buffer, ctx->fill,
                  [ctx](const uint8_t* blocks, size_t count) { CompressBlocks(blocks, count, ctx->state); });
    VStoreBe64(ctx->buffer + 112, ctx->bitCountHigh);
    VStoreBe64(ctx->buffer + 120, ctx->bitCountLow);
    CompressBlocks(ctx->buffer, 1, ctx->state);
    VSecureZero(ctx->buffer, sizeof ctx->buffer);
    ctx->fill = 0;
    ctx->finalized = 1;
}

void VSha512::ReadDigest(const VSha512* ctx, uint8_t* out, int32_t outLength) {
    if (!out || outLength <= 0) return;
    if (!ctx) {
        std::memset(out, 0, size_t(outLength));
        return;
    }
    int64_t count = int32_t(ctx->outputBytes) > 0 ? int64_t(ctx->outputBytes) : int64_t(ctx->outputWords) * 8;
    if (count < 0) count = 0;
    if (count > 64) count = 64;
    if (count > outLength) count = outLength;
    uint8_t scratch[64];
    for (int i = 0; i < 8; ++i) VStoreBe64(scratch + 8 * i, ctx->state[i]);
    std::memcpy(out, scratch, size_t(count));
    if (count < outLength) std::memset(out + count, 0, size_t(outLength - count));
    VSecureZero(scratch, sizeof scratch);
}

void VSha512::Wipe(VSha512* ctx) {
    if (!ctx) return;
    VSecureZero(ctx, sizeof *ctx);
    ctx->finalized = 1;
}
