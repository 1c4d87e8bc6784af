// Branch-free choices on arrays of machine words for the elliptic-curve code: selecting, swapping,
// comparing and table reads whose branches and memory addresses never depend on the flag, the index
// or the data. Masks are built from 0/1 values by negation and pass through the value barrier, so
// the optimiser cannot turn them back into branches.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(VELMOR_CT_VALGRIND)
#include <valgrind/memcheck.h>
#endif

class VCtLimbs {
public:
    static constexpr int kTableEntries = 16;

    // out[i] = flag ? a[i] : b[i] for i < count. Null out or count <= 0: nothing; a null source
    // zeroes out. out may be a or b.
    static void Select32(uint8_t flag, uint32_t* out, const uint32_t* a, const uint32_t* b, int32_t count);
    // Exchanges a[i] and b[i] for i < count when the flag is nonzero.
    static void Swap64(uint8_t flag, uint64_t* a, uint64_t* b, int32_t count);
    // 1 when a == b, else 0.
    [[nodiscard]] static uint8_t Equal32(uint32_t a, uint32_t b);
    // out = entry (index & 15) of a table of 16 entries of width words; every entry is read. out is
    // zeroed first and stays zero for a null table; it must not overlap the table.
    static void TableLookup32(const uint32_t* table, int32_t width, uint8_t index, uint32_t* out);
    static void TableLookup64(const uint64_t* table, int32_t width, uint8_t index, uint64_t* out);
    [[nodiscard]] static uint64_t Barrier(uint64_t v);

    // Marks a value derived from secrets as public where the algorithm declares it so (the all-zero
    // key-agreement result, say) before code branches on it. The constant-time check under valgrind
    // builds with VELMOR_CT_VALGRIND, where this tells memcheck; everywhere else it is nothing.
    static void Declassify(const void* p, size_t n) {
#if defined(VELMOR_CT_VALGRIND)
        (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
        (void)p;
        (void)n;
#endif
    }
};
