#include "Crypto/VMd5.h"

#include "Crypto/VDigestPadding.h"
#include "Crypto/VDigestTables.h"

#include <cstring>

using namespace vdigest;

void VMd5::InitState(uint8_t* state) {
    for (int i = 0; i < 4; ++i) VStoreLe32(state + 4 * i, kMd5Iv[i]);
}

void VMd5::CompressBlocks(const uint8_t* blocks, size_t count, uint8_t* state) {
    if (!blocks || !state || count == 0) return;
    uint32_t a0 = VLoadLe32(state), b0 = VLoadLe32(state + 4), c0 = VLoadLe32(state + 8),
             d0 = VLoadLe32(state + 12);
    uint32_t x[16];
    for (size_t n = 0; n < count; ++n, blocks += 64) {
        for (int i = 0; i < 16; ++i) x[i] = VLoadLe32(blocks + 4 * i);
        uint32_t a = a0, b = b0, c = c0, d = d0;
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = d ^ (b & (c ^ d));
                g = i;
            } else if (i < 32) {
                f = c ^ (d & (b ^ c));
                g = (5 * i + 1) & 15;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
            }
            const uint32_t t = d;
            d = c;
            c = b;
            b = b + Rotl32(a + f + kMd5T[i] + x[g], kMd5Shift[i]);
            a = t;
        }
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    VStoreLe32(state, a0);
    VStoreLe32(state + 4, b0);
    VStoreLe32(state + 8, c0);
    VStoreLe32(state + 12, d0);
    VSecureZero(x, sizeof x);
}

void VMd5::CompressBlock(const uint8_t* block, uint8_t* state) {
    if (!block || !state) return;
    CompressBlocks(block, 1, state);
}

void VMd5::Hash(const void* data, uint64_t length, uint8_t* out) {
    if (!out) return;
    if (!data && length) {
        std::memset(out, 0, kDigestSize);
        return;
    }
    uint8_t state[16];
    InitState(state);
    Run64(static_cast<const uint8_t*>(data), length, state, &VMd5::CompressBlocks, true);
    std::memcpy(out, state, kDigestSize);
    VSecureZero(state, sizeof state);
}
