#include "Data/Compress/VPngFilter.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"

#include <immintrin.h>

#include <cstring>

namespace {

constexpr int64_t kMaxImageBytes = int64_t(1) << 30;

// ---- Byte-by-byte rules (ISO/IEC 15948 §9.2) -------------------------------------------------

void UnfilterSubScalar(const uint8_t* f, uint8_t* x, int32_t n, int32_t bpp) {
    for (int32_t i = 0; i < n; ++i) x[i] = uint8_t(f[i] + (i >= bpp ? x[i - bpp] : 0));
}

void UnfilterUpScalar(const uint8_t* f, const uint8_t* b, uint8_t* x, int32_t n) {
    for (int32_t i = 0; i < n; ++i) x[i] = uint8_t(f[i] + b[i]);
}

void UnfilterAverageScalar(const uint8_t* f, const uint8_t* b, uint8_t* x, int32_t n, int32_t bpp) {
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t a = i >= bpp ? x[i - bpp] : 0;
        const uint32_t up = b ? b[i] : 0;
        x[i] = uint8_t(f[i] + ((a + up) >> 1));
    }
}

void UnfilterPaethScalar(const uint8_t* f, const uint8_t* b, uint8_t* x, int32_t n, int32_t bpp) {
    if (!b) {
        // With a zero row above, the predictor is always the left byte.
        UnfilterSubScalar(f, x, n, bpp);
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t a = i >= bpp ? x[i - bpp] : 0;
        const int32_t c = i >= bpp ? b[i - bpp] : 0;
        x[i] = uint8_t(f[i] + VPaethPredictor(a, b[i], c));
    }
}

// ---- Vector paths: one pixel of 3 or 4 bytes at a time, 16-bit lanes where sums need them ----

inline __m128i LoadPixel(const uint8_t* p, int32_t bpp) {
    uint32_t v = 0;
    std::memcpy(&v, p, size_t(bpp));
    return _mm_cvtsi32_si128(int(v));
}

inline void StorePixel(uint8_t* p, __m128i v, int32_t bpp) {
    const uint32_t w = uint32_t(_mm_cvtsi128_si32(v));
    std::memcpy(p, &w, size_t(bpp));
}

__attribute__((target("ssse3"))) void UnfilterUpVector(const uint8_t* f, const uint8_t* b, uint8_t* x,
                                                       int32_t n) {
    int32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        for (int k = 0; k < 64; k += 16) {
            const __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i + k)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + k)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(x + i + k), v);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + i), v);
    }
    for (; i < n; ++i) x[i] = uint8_t(f[i] + b[i]);
}

__attribute__((target("ssse3"))) void UnfilterSubVector(const uint8_t* f, uint8_t* x, int32_t n,
                                                        int32_t bpp) {
    __m128i a = _mm_setzero_si128();
    for (int32_t i = 0; i < n; i += bpp) {
        a = _mm_add_epi8(a, LoadPixel(f + i, bpp));
        StorePixel(x + i, a, bpp);
    }
}

__attribute__((target("ssse3"))) void UnfilterAverageVector(const uint8_t* f, const uint8_t* b, uint8_t* x,
                                                            int32_t n, int32_t bpp) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero;
    for (int32_t i = 0; i < n; i += bpp) {
        const __m128i up = b ? _mm_unpacklo_epi8(LoadPixel(b + i, bpp), zero) : zero;
        const __m128i avg = _mm_srli_epi16(_mm_add_epi16(a, up), 1);
        const __m128i v = _mm_add_epi8(LoadPixel(f + i, bpp), _mm_packus_epi16(avg, zero));
        StorePixel(x + i, v, bpp);
        a = _mm_unpacklo_epi8(v, zero);
    }
}

// The Paeth predictor of eight bytes in 16-bit lanes: left a, up b, upper left c.
__attribute__((target("ssse3"))) inline __m128i PaethLanes(__m128i a, __m128i b, __m128i c) {
    // p - a = b - c, p - b = a - c, p - c = (b - c) + (a - c).
    const __m128i pa = _mm_abs_epi16(_mm_sub_epi16(b, c));
    const __m128i pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
    const __m128i pc = _mm_abs_epi16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
    const __m128i smallest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
    const __m128i takeA = _mm_cmpeq_epi16(pa, smallest);
    const __m128i takeB = _mm_andnot_si128(takeA, _mm_cmpeq_epi16(pb, smallest));
    const __m128i takeC = _mm_andnot_si128(_mm_or_si128(takeA, takeB), _mm_set1_epi16(-1));
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(takeA, a), _mm_and_si128(takeB, b)),
                        _mm_and_si128(takeC, c));
}

__attribute__((target("ssse3"))) void UnfilterPaethVector(const uint8_t* f, const uint8_t* b, uint8_t* x,
                                                          int32_t n, int32_t bpp) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero;  // left, unfiltered
    __m128i c = zero;  // upper left
    for (int32_t i = 0; i < n; i += bpp) {
        const __m128i up = _mm_unpacklo_epi8(LoadPixel(b + i, bpp), zero);
        const __m128i predictor = PaethLanes(a, up, c);
        const __m128i v = _mm_add_epi8(LoadPixel(f + i, bpp), _mm_packus_epi16(predictor, zero));
        StorePixel(x + i, v, bpp);
        a = _mm_unpacklo_epi8(v, zero);
        c = up;
    }
}

inline bool UseVector() { return VCpuHasFeature(kVCpuSsse3); }

inline bool PixelPath(int32_t rowBytes, int32_t bpp) {
    return (bpp == 3 || bpp == 4) && rowBytes % bpp == 0 && UseVector();
}

// ---- Encoder side --------------------------------------------------------------------------

// Sum of the bytes read as signed 8-bit numbers, by absolute value, capped at 2^31 - 1.
uint64_t ScoreScalar(const uint8_t* p, int32_t n) {
    uint64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int v = int8_t(p[i]);
        sum += uint64_t(v < 0 ? -v : v);
    }
    return sum;
}

__attribute__((target("ssse3"))) uint64_t ScoreVector(const uint8_t* p, int32_t n) {
    __m128i sums = _mm_setzero_si128();
    int32_t i = 0;
    // _mm_abs_epi8 turns -128 into 0x80, which the unsigned sum reads as 128, as the rule wants.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_abs_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(v, _mm_setzero_si128()));
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
    return lanes[0] + lanes[1] + ScoreScalar(p + i, n - i);
}

uint32_t Score(const uint8_t* p, int32_t n) {
    const uint64_t s = UseVector() ? ScoreVector(p, n) : ScoreScalar(p, n);
    return s > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(s);
}

// The filters of bytes from .. n - 1 of a row, byte by byte.
void FilterRowScalar(int32_t type, const uint8_t* row, const uint8_t* previous, int32_t from, int32_t n,
                     int32_t bpp, uint8_t* out) {
    for (int32_t i = from; i < n; ++i) {
        const int32_t a = i >= bpp ? row[i - bpp] : 0;
        const int32_t b = previous ? previous[i] : 0;
        const int32_t c = previous && i >= bpp ? previous[i - bpp] : 0;
        int32_t predictor;
        switch (type) {
        case 0: predictor = 0; break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) >> 1; break;
        default: predictor = VPaethPredictor(a, b, c); break;
        }
        out[i] = uint8_t(row[i] - predictor);
    }
}

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Filtering reads only unfiltered bytes, so unlike the unfilter every byte is independent: past the
// first pixel, sixteen bytes at a time for any bytes per pixel; the first pixel (whose left
// neighbours are zero) and the tail byte by byte.
__attribute__((target("ssse3"))) void FilterRowVector(int32_t type, const uint8_t* row,
                                                      const uint8_t* previous, int32_t n, int32_t bpp,
                                                      uint8_t* out) {
    if (type < 0 || type > 4) type = 4;
    if (type == 0 || (type == 2 && !previous)) {
        std::memcpy(out, row, size_t(n));
        return;
    }
    // Without a row above, Paeth predicts from the left byte alone, as Sub does.
    if (type == 4 && !previous) type = 1;
    const int32_t head = n < bpp ? n : bpp;
    FilterRowScalar(type, row, previous, 0, head, bpp, out);
    const __m128i zero = _mm_setzero_si128();
    int32_t i = head;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = Load16(row + i);
        const __m128i a = Load16(row + i - bpp);
        __m128i predictor;
        if (type == 1) {
            predictor = a;
        } else if (type == 2) {
            predictor = Load16(previous + i);
        } else if (type == 3) {
            const __m128i b = previous ? Load16(previous + i) : zero;
            // The rounded-up average less the bit it rounded: floor((a + b) / 2) without overflow.
            predictor =
                _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
        } else {
            const __m128i b = Load16(previous + i);
            const __m128i c = Load16(previous + i - bpp);
            const __m128i low = PaethLanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                           _mm_unpacklo_epi8(c, zero));
            const __m128i high = PaethLanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                            _mm_unpackhi_epi8(c, zero));
            predictor = _mm_packus_epi16(low, high);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, predictor));
    }
    FilterRowScalar(type, row, previous, i, n, bpp, out);
}

}  // namespace

int32_t VPaethPredictor(int32_t left, int32_t up, int32_t upperLeft) {
    const int32_t p = left + up - upperLeft;
    const int32_t pa = p > left ? p - left : left - p;
    const int32_t pb = p > up ? p - up : up - p;
    const int32_t pc = p > upperLeft ? p - upperLeft : upperLeft - p;
    if (pa <= pb && pa <= pc) return left;
    if (pb <= pc) return up;
    return upperLeft;
}

void VPngUnfilterPaethRow(const uint8_t* filtered, const uint8_t* previous, uint8_t* out, int32_t rowBytes,
                          int32_t bytesPerPixel) {
    if (!filtered || !out || rowBytes <= 0 || bytesPerPixel <= 0) return;
    if (previous && PixelPath(rowBytes, bytesPerPixel)) {
        UnfilterPaethVector(filtered, previous, out, rowBytes, bytesPerPixel);
        return;
    }
    UnfilterPaethScalar(filtered, previous, out, rowBytes, bytesPerPixel);
}

bool VPngUnfilterRows(const uint8_t* filtered, int32_t length, int32_t rowBytes, int32_t rows,
                      int32_t bytesPerPixel, uint8_t* out) {
    if (!filtered || !out || rowBytes <= 0 || rows <= 0 || bytesPerPixel <= 0 || length <= 0) return false;
    const int64_t filteredSize = int64_t(rows) * (int64_t(rowBytes) + 1);
    if (filteredSize > kMaxImageBytes || int64_t(rows) * rowBytes > kMaxImageBytes) return false;
    if (int64_t(length) != filteredSize) return false;
    const bool pixelPath = PixelPath(rowBytes, bytesPerPixel);
    const uint8_t* previous = nullptr;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* f = filtered + int64_t(r) * (rowBytes + 1);
        uint8_t* x = out + int64_t(r) * rowBytes;
        const uint8_t type = f[0];
        ++f;
        switch (type) {
        case 0: std::memmove(x, f, size_t(rowBytes)); break;
        case 1:
            if (pixelPath) UnfilterSubVector(f, x, rowBytes, bytesPerPixel);
            else UnfilterSubScalar(f, x, rowBytes, bytesPerPixel);
            break;
        case 2:
            if (!previous) std::memmove(x, f, size_t(rowBytes));
            else if (UseVector()) UnfilterUpVector(f, previous, x, rowBytes);
            else UnfilterUpScalar(f, previous, x, rowBytes);
            break;
        case 3:
            if (pixelPath) UnfilterAverageVector(f, previous, x, rowBytes, bytesPerPixel);
            else UnfilterAverageScalar(f, previous, x, rowBytes, bytesPerPixel);
            break;
        case 4: VPngUnfilterPaethRow(f, previous, x, rowBytes, bytesPerPixel); break;
        default: return false;
        }
        previous = x;
    }
    return true;
}

void VPngFilterRow(int32_t type, const uint8_t* row, const uint8_t* previous, int32_t rowBytes,
                   int32_t bytesPerPixel, uint8_t* out) {
    if (!row || !out || rowBytes <= 0 || bytesPerPixel <= 0) return;
    if (UseVector()) FilterRowVector(type, row, previous, rowBytes, bytesPerPixel, out);
    else FilterRowScalar(type, row, previous, 0, rowBytes, bytesPerPixel, out);
}

void VPngFilterRowBest(const uint8_t* row, const uint8_t* previous, int32_t rowBytes, int32_t bytesPerPixel,
                       uint8_t* out, uint8_t* scratch) {
    // A row that repeats the one above (blank stretches of a rendered page): Up gives all zeros, a
    // score nothing beats. Only None can tie it first, and only for a row of zeros, whose None
    // output is zeros too; Sub scores zero only for such a row as well.
    if (previous != nullptr && std::memcmp(row, previous, size_t(rowBytes)) == 0) {
        std::memset(out + 1, 0, size_t(rowBytes));
        out[0] = row[0] == 0 && std::memcmp(row, row + 1, size_t(rowBytes - 1)) == 0 ? 0 : 2;
        return;
    }
    // The row slot holds the best candidate so far; a later type replaces it only when its score is
    // strictly lower, so ties keep the earlier type, and a score of zero ends the search.
    VPngFilterRow(0, row, previous, rowBytes, bytesPerPixel, out + 1);
    uint32_t best = Score(out + 1, rowBytes);
    uint8_t bestType = 0;
    for (int32_t type = 1; type <= 4 && best > 0; ++type) {
        VPngFilterRow(type, row, previous, rowBytes, bytesPerPixel, scratch);
        const uint32_t score = Score(scratch, rowBytes);
        if (score < best) {
            best = score;
            bestType = uint8_t(type);
            std::memcpy(out + 1, scratch, size_t(rowBytes));
        }
    }
    out[0] = bestType;
}

void VPngFilterRowRange(const uint8_t* pixels, int32_t rowBytes, int32_t first, int32_t count,
                        int32_t bytesPerPixel, uint8_t* out, uint8_t* scratch) {
    for (int32_t r = first; r < first + count; ++r) {
        const uint8_t* row = pixels + int64_t(r) * rowBytes;
        VPngFilterRowBest(row, r > 0 ? row - rowBytes : nullptr, rowBytes, bytesPerPixel,
                          out + int64_t(r - first) * (rowBytes + 1), scratch);
    }
}

VByteBuffer VPngFilterRows(const VByteBuffer& pixels, int32_t rowBytes, int32_t rows, int32_t bytesPerPixel) {
    if (rowBytes <= 0 || rows <= 0 || bytesPerPixel <= 0) return {};
    const int64_t pixelBytes = int64_t(rowBytes) * rows;
    const int64_t filteredBytes = int64_t(rowBytes + 1) * rows;
    if (pixelBytes > kMaxImageBytes || pixelBytes != int64_t(pixels.Size()) || filteredBytes > kMaxImageBytes)
        return {};
    VByteBuffer result;
    if (!result.Allocate(uint32_t(filteredBytes))) return {};
    auto* scratch = static_cast<uint8_t*>(VMalloc(uint64_t(rowBytes)));
    if (!scratch) return {};
    uint8_t* dst = result.MutableData();
    VPngFilterRowRange(pixels.Data(), rowBytes, 0, rows, bytesPerPixel, dst, scratch);
    VFree(scratch);
    return result;
}
