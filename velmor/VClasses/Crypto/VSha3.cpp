#include "Crypto/VSha3.h"

#include "Crypto/VConstantTime.h"
#include "Crypto/VSha3Tables.h"

#include <cstring>

namespace {

inline uint64_t Rotl64(uint64_t x, int n) { return n ? (x << n) | (x >> (64 - n)) : x; }

inline bool ValidRate(int32_t rate) { return rate >= 8 && rate <= 168 && rate % 8 == 0; }

// Lanes are little-endian words; on this little-endian machine that is a plain copy.
inline void XorBlock(uint64_t* lanes, const uint8_t* block, int32_t rate) {
    for (int32_t i = 0; i < rate / 8; ++i) {
        uint64_t w;
        std::memcpy(&w, block + 8 * i, 8);
        lanes[i] ^= w;
    }
}

inline void ExtractBlock(const uint64_t* lanes, uint8_t* out, int32_t rate) {
    std::memcpy(out, lanes, size_t(rate));
}

struct TypeInfo {
    int32_t rate;
    uint8_t domain;
    int32_t outputLength;
};

constexpr TypeInfo kTypes[8] = {
    {144, 0x06, 28}, {136, 0x06, 32}, {104, 0x06, 48}, {72, 0x06, 64},
    {168, 0x1F, 0},  {136, 0x1F, 0},  {136, 0x01, 32}, {72, 0x01, 64},
};

// FIPS 202 section 5.1 pad10*1 with the domain bits in front: the domain byte at the position
// and 0x80 in the last byte of the block (the same byte when only one is left).
void PadAndStartSqueezing(VKeccak* ctx) {
    if (ctx->position < 0 || ctx->position >= ctx->rate) ctx->position = 0;
    std::memset(ctx->buffer + ctx->position, 0, size_t(ctx->rate - ctx->position));
    ctx->buffer[ctx->position] ^= ctx->domain;
    ctx->buffer[ctx->rate - 1] ^= 0x80;
    XorBlock(ctx->state, ctx->buffer, ctx->rate);
    VKeccak::PermuteLanes(ctx->state);
    ExtractBlock(ctx->state, ctx->buffer, ctx->rate);
    ctx->position = 0;
    ctx->phase = VKeccak::kSqueezing;
}

}  // namespace

void VKeccak::PermuteLanes(uint64_t* a) {
    // Destination of lane x + 5y under pi: (y, 2x + 3y).
    static constexpr uint8_t kPi[25] = {0,  10, 20, 5, 15, 16, 1,  11, 21, 6, 7,  17, 2,
                                        12, 22, 23, 8, 18, 3,  13, 14, 24, 9, 19, 4};
    uint64_t b[25], c[5], d[5];
    for (int round = 0; round < 24; ++round) {
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        d[0] = c[4] ^ Rotl64(c[1], 1);
        d[1] = c[0] ^ Rotl64(c[2], 1);
        d[2] = c[1] ^ Rotl64(c[3], 1);
        d[3] = c[2] ^ Rotl64(c[4], 1);
        d[4] = c[3] ^ Rotl64(c[0], 1);
#pragma GCC unroll 25
        for (int i = 0; i < 25; ++i) b[kPi[i]] = Rotl64(a[i] ^ d[i % 5], kKeccakRho[i]);
#pragma GCC unroll 5
        for (int y = 0; y < 25; y += 5) {
            a[y + 0] = b[y + 0] ^ (~b[y + 1] & b[y + 2]);
            a[y + 1] = b[y + 1] ^ (~b[y + 2] & b[y + 3]);
            a[y + 2] = b[y + 2] ^ (~b[y + 3] & b[y + 4]);
            a[y + 3] = b[y + 3] ^ (~b[y + 4] & b[y + 0]);
            a[y + 4] = b[y + 4] ^ (~b[y + 0] & b[y + 1]);
        }
        a[0] ^= kKeccakRoundConstants[round];
    }
    VSecureZero(b, sizeof b);
    VSecureZero(c, sizeof c);
    VSecureZero(d, sizeof d);
}

void VKeccak::Permute(VKeccak* ctx) {
    if (ctx) PermuteLanes(ctx->state);
}

void VKeccak::Init(VKeccak* ctx, int32_t type) {
    if (!ctx) return;
    std::memset(ctx->state, 0, sizeof ctx->state);
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->position = 0;
    if (type < 0 || type > 7) {
        ctx->rate = 0;
        ctx->domain = 0;
        ctx->outputLength = 0;
        ctx->phase = kInvalidType;
        return;
    }
    ctx->rate = kTypes[type].rate;
    ctx->domain = kTypes[type].domain;
    ctx->outputLength = kTypes[type].outputLength;
    ctx->phase = kAbsorbing;
}

void VKeccak::Absorb(VKeccak* ctx, const void* data, int32_t length) {
    if (length > 0) AbsorbBytes(ctx, data, uint64_t(length));
}

void VKeccak::AbsorbBytes(VKeccak* ctx, const void* data, uint64_t length) {
    if (!ctx || !data || length == 0 || ctx->phase != kAbsorbing || !ValidRate(ctx->rate)) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint64_t rate = uint64_t(ctx->rate);
    if (ctx->position < 0 || ctx->position >= ctx->rate) ctx->position = 0;
    if (ctx->position) {
        const uint64_t room = rate - uint64_t(ctx->position);
        const uint64_t take = length < room ? length : room;
        std::memcpy(ctx->buffer + ctx->position, p, size_t(take));
        ctx->position += int32_t(take);
        p += take;
        length -= take;
        if (uint64_t(ctx->position) < rate) return;
        XorBlock(ctx->state, ctx->buffer, ctx->rate);
        PermuteLanes(ctx->state);
        ctx->position = 0;
    }
    while (length >= rate) {
        XorBlock(ctx->state, p, ctx->rate);
        PermuteLanes(ctx->state);
        p += rate;
        length -= rate;
    }
    if (length) std::memcpy(ctx->buffer, p, size_t(length));
    ctx->position = int32_t(length);
}

void VKeccak::Squeeze(VKeccak* ctx, uint8_t* out, int32_t length) {
    if (out && length > 0) SqueezeBytes(ctx, out, uint64_t(length));
}

void VKeccak::SqueezeBytes(VKeccak* ctx, uint8_t* out, uint64_t length) {
    if (!out || length == 0) return;
    if (!ctx || !ValidRate(ctx->rate) || (ctx->phase != kAbsorbing && ctx->phase != kSqueezing)) {
        std::memset(out, 0, size_t(length));
        return;
    }
    if (ctx->phase == kAbsorbing) PadAndStartSqueezing(ctx);
    if (ctx->position < 0 || ctx->position > ctx->rate) ctx->position = ctx->rate;
    while (length) {
        if (ctx->position == ctx->rate) {
            PermuteLanes(ctx->state);
            ExtractBlock(ctx->state, ctx->buffer, ctx->rate);
            ctx->position = 0;
        }
        const uint64_t avail = uint64_t(ctx->rate - ctx->position);
        const uint64_t take = length < avail ? length : avail;
        std::memcpy(out, ctx->buffer + ctx->position, size_t(take));
        ctx->position += int32_t(take);
        out += take;
        length -= take;
    }
}

void VKeccak::Final(VKeccak* ctx, uint8_t* out, int32_t length) {
    if (!out || length <= 0) return;
    if (!ctx || !ValidRate(ctx->rate) || (ctx->phase != kAbsorbing && ctx->phase != kSqueezing)) {
        std::memset(out, 0, size_t(length));
        return;
    }
    int32_t take = length;
    if (ctx->outputLength > 0 && ctx->outputLength < length) {
        std::memset(out + ctx->outputLength, 0, size_t(length - ctx->outputLength));
        take = ctx->outputLength;
    }
    SqueezeBytes(ctx, out, uint64_t(take));
    VSecureZero(ctx->state, sizeof ctx->state);
    VSecureZero(ctx->buffer, sizeof ctx->buffer);
    ctx->position = 0;
    ctx->phase = kFinished;
}

void VKeccak::Wipe(VKeccak* ctx) {
    if (!ctx) return;
    VSecureZero(ctx, sizeof *ctx);
    ctx->phase = kFinished;
}

void VKeccak::HashOneShot(int32_t rate, uint8_t domain, const void* data, uint64_t length, uint8_t* out,
                          uint64_t outLength) {
    if (!out || outLength == 0 || !ValidRate(rate)) return;
    if (!data && length) {
        VSecureZero(out, size_t(outLength));
        return;
    }
    uint64_t lanes[25] = {};
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length >= uint64_t(rate)) {
        XorBlock(lanes, p, rate);
        PermuteLanes(lanes);
        p += rate;
        length -= uint64_t(rate);
    }
    uint8_t block[168] = {};
    if (length) std::memcpy(block, p, size_t(length));
    block[length] ^= domain;
    block[rate - 1] ^= 0x80;
    XorBlock(lanes, block, rate);
    PermuteLanes(lanes);
    for (;;) {
        const uint64_t take = outLength < uint64_t(rate) ? outLength : uint64_t(rate);
        std::memcpy(out, lanes, size_t(take));
        out += take;
        outLength -= take;
        if (!outLength) break;
        PermuteLanes(lanes);
    }
    VSecureZero(lanes, sizeof lanes);
    VSecureZero(block, sizeof block);
}

static void FixedHash(int32_t type, const void* data, int32_t length, uint8_t* out) {
    if (!out) return;
    const int32_t size = kTypes[type].outputLength;
    if (length < 0 || (!data && length > 0)) {
        std::memset(out, 0, size_t(size));
        return;
    }
    VKeccak::HashOneShot(kTypes[type].rate, kTypes[type].domain, data, uint64_t(length), out, uint64_t(size));
}

void VSha3::Hash256(const void* data, int32_t length, uint8_t* out) {
    FixedHash(VKeccak::kSha3_256, data, length, out);
}
void VSha3::Hash512(const void* data, int32_t length, uint8_t* out) {
    FixedHash(VKeccak::kSha3_512, data, length, out);
}

void VShake256::Hash(const void* data, int32_t length, uint8_t* out, int32_t outLength) {
    if (!out || outLength <= 0) return;
    if (length < 0 || (!data && length > 0)) {
        std::memset(out, 0, size_t(outLength));
        return;
    }
    VKeccak::HashOneShot(136, 0x1F, data, uint64_t(length), out, uint64_t(outLength));
}
