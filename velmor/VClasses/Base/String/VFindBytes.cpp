// Substring search over byte ranges. VFindBytes filters candidate positions by the needle's first
// and last byte, sixteen at a time, and hands over to the Two-Way algorithm when the filter keeps
// letting through positions that fail, so adversarial inputs stay linear.
#include "Base/String/VString.h"

#include <cstring>

#include "Base/Platform/VCpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace {

inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Start of the maximal suffix of x[0..m) and its period, under the byte order (greater = false)
// or the reversed one (greater = true).
int64_t MaximalSuffix(const unsigned char* x, int64_t m, bool greater, int64_t* period) {
    int64_t ms = -1, j = 0, k = 1, p = 1;
    while (j + k < m) {
        const unsigned char a = x[j + k];
        const unsigned char b = x[ms + k];
        if (greater ? a > b : a < b) {
            j += k;
            k = 1;
            p = j - ms;
        } else if (a == b) {
            if (k != p) {
                ++k;
            } else {
                j += p;
                k = 1;
            }
        } else {
            ms = j;
            j = ms + 1;
            k = p = 1;
        }
    }
    *period = p;
    return ms;
}

// Candidates that pass the first/last filter but fail in the middle before Two-Way takes over.
constexpr int kFailuresBeforeTwoWay = 64;
constexpr int64_t kTwoWayMinNeedle = 8;

inline bool MiddleMatches(const unsigned char* at, const unsigned char* needle, int64_t m) {
    return m <= 2 || std::memcmp(at + 1, needle + 1, size_t(m - 2)) == 0;
}

#if defined(__SSE2__)
__attribute__((target("avx2"))) inline __m256i FilterMask(const unsigned char* at, int64_t m, __m256i vf,
                                                          __m256i vl) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + m - 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, vf), _mm256_cmpeq_epi8(b, vl));
}
#endif

// Outcome of a filter pass over a stretch of candidates.
enum : int64_t { kContinue = -2 };

#if defined(__SSE2__)
// The first/last filter 32 candidates per step on AVX2 machines; the candidates are visited in the
// same order as on the 16-wide path, so the failure count and every result are the same. Returns
// an index, -1, or kContinue with *p at the first candidate not yet examined.
__attribute__((target("avx2"))) int64_t FilterAvx2(const unsigned char* h, int64_t n, const unsigned char* x,
                                                   int64_t m, int64_t candidates, int64_t* p, int* failures) {
    const __m256i vf = _mm256_set1_epi8(char(x[0]));
    const __m256i vl = _mm256_set1_epi8(char(x[m - 1]));
    int64_t at0 = *p;
    for (; at0 + 32 <= candidates; at0 += 32) {
        // Two steps per test while the filter finds nothing.
        if (at0 + 64 <= candidates) {
            const __m256i lo = FilterMask(h + at0, m, vf, vl);
            const __m256i hi = FilterMask(h + at0 + 32, m, vf, vl);
            if (_mm256_testz_si256(_mm256_or_si256(lo, hi), _mm256_or_si256(lo, hi))) {
                at0 += 32;
                continue;
            }
        }
        uint64_t mask = uint32_t(_mm256_movemask_epi8(FilterMask(h + at0, m, vf, vl)));
        while (mask) {
            const int64_t at = at0 + __builtin_ctzll(mask);
            if (MiddleMatches(h + at, x, m)) return at;
            if (++*failures > kFailuresBeforeTwoWay && m >= kTwoWayMinNeedle) {
                const int64_t from = at + 1;
                const int64_t r = VTwoWaySearch(h + from, n - from, x, m);
                return r < 0 ? -1 : r + from;
            }
            mask &= mask - 1;
        }
    }
    *p = at0;
    return kContinue;
}
#endif

}  // namespace

int64_t VTwoWaySearch(const void* haystack, int64_t n, const void* needle, int64_t m) {
    if (m < 1) return 0;
    if (!haystack || !needle || n < m) return -1;
    const auto* y = static_cast<const unsigned char*>(haystack);
    const auto* x = static_cast<const unsigned char*>(needle);

    // Critical factorisation: the later of the two maximal suffixes.
    int64_t p1, p2;
    const int64_t i1 = MaximalSuffix(x, m, false, &p1);
    const int64_t i2 = MaximalSuffix(x, m, true, &p2);
    int64_t ell, per;
    if (i1 > i2) {
        ell = i1;
        per = p1;
    } else {
        ell = i2;
        per = p2;
    }

    // An alignment whose first right-half comparison fails moves on by one; every such alignment
    // is passed at once by looking for the next occurrence of that byte (still linear overall).
    const unsigned char pivot = x[ell + 1];
    auto nextAlignment = [&](int64_t j) -> int64_t {
        if (j >= n - m) return -1;
        const unsigned char* from = y + j + ell + 2;
        const void* q = std::memchr(from, pivot, size_t(n - m - j));
        return q ? static_cast<const unsigned char*>(q) - y - ell - 1 : -1;
    };

    if (per < m && std::memcmp(x, x + per, size_t(ell + 1)) == 0) {
        // Periodic needle: remember how much of the left part is already known to match.
        int64_t memory = -1;
        for (int64_t j = 0; j <= n - m;) {
            int64_t i = (ell > memory ? ell : memory) + 1;
            while (i < m && x[i] == y[i + j]) ++i;
            if (i >= m) {
                i = ell;
                while (i > memory && x[i] == y[i + j]) --i;
                if (i <= memory) return j;
                j += per;
                memory = m - per - 1;
            } else if (i == ell + 1) {
                j = nextAlignment(j);
                if (j < 0) return -1;
                memory = -1;
            } else {
                j += i - ell;
                memory = -1;
            }
        }
    } else {
        per = (ell + 1 > m - ell - 1 ? ell + 1 : m - ell - 1) + 1;
        for (int64_t j = 0; j <= n - m;) {
            int64_t i = ell + 1;
            while (i < m && x[i] == y[i + j]) ++i;
            if (i >= m) {
                i = ell;
                while (i >= 0 && x[i] == y[i + j]) --i;
                if (i < 0) return j;
                j += per;
            } else if (i == ell + 1) {
                j = nextAlignment(j);
                if (j < 0) return -1;
            } else {
                j += i - ell;
            }
        }
    }
    return -1;
}

int64_t VFindBytes(const void* haystack, int64_t n, const void* needle, int64_t m) {
    if (m < 1) return 0;
    if (!haystack || !needle || n < m) return -1;
    const auto* h = static_cast<const unsigned char*>(haystack);
    const auto* x = static_cast<const unsigned char*>(needle);
    if (m == 1) {
        const void* p = std::memchr(h, x[0], size_t(n));
        return p ? static_cast<const unsigned char*>(p) - h : -1;
    }
    const unsigned char first = x[0];
    const unsigned char last = x[m - 1];
    const int64_t candidates = n - m + 1;  // positions 0 .. n - m
    int failures = 0;
    int64_t p = 0;

    auto failed = [&](int64_t at, int64_t* result) {
        if (++failures > kFailuresBeforeTwoWay && m >= kTwoWayMinNeedle) {
            const int64_t from = at + 1;
            const int64_t r = VTwoWaySearch(h + from, n - from, x, m);
            *result = r < 0 ? -1 : r + from;
            return true;
        }
        return false;
    };

#if defined(__SSE2__)
    if (candidates >= 32 && VCpuHasFeature(kVCpuAvx2)) {
        const int64_t r = FilterAvx2(h, n, x, m, candidates, &p, &failures);
        if (r != kContinue) return r;
    }
    const __m128i vf = _mm_set1_epi8(char(first));
    const __m128i vl = _mm_set1_epi8(char(last));
    for (; p + 16 <= candidates; p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + m - 1));
        unsigned mask =
            unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vf), _mm_cmpeq_epi8(b, vl))));
        while (mask) {
            const int64_t at = p + __builtin_ctz(mask);
            if (MiddleMatches(h + at, x, m)) return at;
            int64_t result;
            if (failed(at, &result)) return result;
            mask &= mask - 1;
        }
    }
#endif
    for (; p < candidates; ++p) {
        if (h[p] != first || h[p + m - 1] != last) continue;
        if (MiddleMatches(h + p, x, m)) return p;
        int64_t result;
        if (failed(p, &result)) return result;
    }
    return -1;
}

int64_t VFindBytesNoCase(const void* haystack, int64_t n, const void* needle, int64_t m) {
    if (m < 1) return 0;
    if (!haystack || !needle || n < m) return -1;
    const auto* h = static_cast<const unsigned char*>(haystack);
    const auto* x = static_cast<const unsigned char*>(needle);
    const unsigned char first = Fold(x[0]);
    const unsigned char last = Fold(x[m - 1]);
    for (int64_t p = 0; p + m <= n; ++p) {
        if (Fold(h[p]) != first || Fold(h[p + m - 1]) != last) continue;
        int64_t i = 1;
        while (i < m - 1 && Fold(h[p + i]) == Fold(x[i])) ++i;
        if (i >= m - 1) return p;
    }
    return -1;
}
