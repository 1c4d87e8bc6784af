#include "Crypto/VCtLimbs.h"

#include "Crypto/VConstantTime.h"

#include <cstring>

namespace {

// All ones when the flag byte is nonzero, else zero, without a branch.
uint64_t CtLimbsMask(uint8_t flag) {
    const uint64_t bit = (uint64_t(flag) + 0xFFu) >> 8;  // 1 exactly when flag != 0
    return VValueBarrier(0 - bit);
}

// All ones when d (0..15) is zero.
uint64_t CtLimbsIndexMask(uint32_t d) {
    const uint64_t e = VValueBarrier((d - 1u) >> 31) & 1u;
    return VValueBarrier(0 - e);
}

// Whether two arrays of the same byte length share no byte (addresses only, never data).
inline bool CtLimbsApart(const void* x, const void* y, uintptr_t bytes) {
    const uintptr_t px = reinterpret_cast<uintptr_t>(x), py = reinterpret_cast<uintptr_t>(y);
    return (px < py ? py - px : px - py) >= bytes;
}

template <typename Word> void CtLimbsLookup(const Word* table, int32_t width, uint8_t index, Word* out) {
    if (!out || width <= 0) return;
    for (int32_t j = 0; j < width; ++j) out[j] = 0;
    if (!table) return;
    const uint32_t wanted = index & 15u;
    // Masks first, then one word position at a time across all sixteen entries: the sum stays in a
    // register instead of going through out on every entry.
    Word masks[VCtLimbs::kTableEntries];
    for (uint32_t i = 0; i < uint32_t(VCtLimbs::kTableEntries); ++i)
        masks[i] = Word(CtLimbsIndexMask(wanted ^ i));
    const size_t stride = size_t(width);
    int32_t j = 0;
    if constexpr (sizeof(Word) == 8) {
        // Two words per step in 128-bit vectors, which every x86-64 and ARMv8 processor has.
        using Pair = uint64_t __attribute__((vector_size(16)));
        Pair pairMasks[VCtLimbs::kTableEntries];
        for (int i = 0; i < VCtLimbs::kTableEntries; ++i) pairMasks[i] = Pair{masks[i], masks[i]};
        // Eight words per step in four independent sums, so that the sixteen entries do not form
        // one chain of dependent ORs.
        for (; j + 8 <= width; j += 8) {
            const Word* column = table + j;
            Pair s0 = {0, 0}, s1 = {0, 0}, s2 = {0, 0}, s3 = {0, 0};
            for (size_t i = 0; i < size_t(VCtLimbs::kTableEntries); ++i) {
                Pair e0, e1, e2, e3;
                const Word* entry = column + i * stride;
                std::memcpy(&e0, entry, sizeof e0);
                std::memcpy(&e1, entry + 2, sizeof e1);
                std::memcpy(&e2, entry + 4, sizeof e2);
                std::memcpy(&e3, entry + 6, sizeof e3);
                s0 |= pairMasks[i] & e0;
                s1 |= pairMasks[i] & e1;
                s2 |= pairMasks[i] & e2;
                s3 |= pairMasks[i] & e3;
            }
            std::memcpy(out + j, &s0, sizeof s0);
            std::memcpy(out + j + 2, &s1, sizeof s1);
            std::memcpy(out + j + 4, &s2, sizeof s2);
            std::memcpy(out + j + 6, &s3, sizeof s3);
        }
        for (; j + 2 <= width; j += 2) {
            const Word* column = table + j;
            Pair pair = {0, 0};
            for (size_t i = 0; i < size_t(VCtLimbs::kTableEntries); ++i) {
                Pair entry;
                std::memcpy(&entry, column + i * stride, sizeof entry);
                pair |= pairMasks[i] & entry;
            }
            std::memcpy(out + j, &pair, sizeof pair);
        }
    }
    for (; j < width; ++j) {
        const Word* column = table + j;
        Word word = 0;
        for (size_t i = 0; i < size_t(VCtLimbs::kTableEntries); ++i) word |= masks[i] & column[i * stride];
        out[j] = word;
    }
}

}  // namespace

void VCtLimbs::Select32(uint8_t flag, uint32_t* out, const uint32_t* a, const uint32_t* b, int32_t count) {
    if (!out || count <= 0) return;
    if (!a || !b) {
        for (int32_t i = 0; i < count; ++i) out[i] = 0;
        return;
    }
    const uint32_t mask = uint32_t(CtLimbsMask(flag));
    const uint32_t inverse = VValueBarrier32(~mask);
    int32_t i = 0;
    const uintptr_t bytes = uintptr_t(count) * sizeof(uint32_t);
    if (CtLimbsApart(out, a, bytes) && CtLimbsApart(out, b, bytes)) {
        // Two words per step: the field products call this with eight or twelve words each time.
        const uint64_t mask64 = uint64_t(mask) << 32 | mask;
        const uint64_t inverse64 = uint64_t(inverse) << 32 | inverse;
        for (; i + 2 <= count; i += 2) {
            uint64_t x, y;
            std::memcpy(&x, a + i, sizeof x);
            std::memcpy(&y, b + i, sizeof y);
            const uint64_t v = (x & mask64) | (y & inverse64);
            std::memcpy(out + i, &v, sizeof v);
        }
    }
    for (; i < count; ++i) out[i] = (a[i] & mask) | (b[i] & inverse);
}

void VCtLimbs::Swap64(uint8_t flag, uint64_t* a, uint64_t* b, int32_t count) {
    if (!a || !b || count <= 0) return;
    const uint64_t mask = CtLimbsMask(flag);
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t t = mask & (a[i] ^ b[i]);
        a[i] ^= t;
        b[i] ^= t;
    }
}

uint8_t VCtLimbs::Equal32(uint32_t a, uint32_t b) {
    const uint32_t x = a ^ b;
    const uint32_t zero = ~(x | (0u - x)) >> 31;
    return uint8_t(VValueBarrier32(zero) & 1u);
}

void VCtLimbs::TableLookup32(const uint32_t* table, int32_t width, uint8_t index, uint32_t* out) {
    CtLimbsLookup(table, width, index, out);
}

void VCtLimbs::TableLookup64(const uint64_t* table, int32_t width, uint8_t index, uint64_t* out) {
    CtLimbsLookup(table, width, index, out);
}

uint64_t VCtLimbs::Barrier(uint64_t v) { return VValueBarrier(v); }
