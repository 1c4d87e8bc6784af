#include "Base/Text/VGb18030.h"

#include "Base/Platform/VCpu.h"
#include "Base/String/VString.h"
#include "Base/String/VWString.h"
#include "Base/Text/VGb18030Tables.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr uint32_t kLinearBmpEnd = 39420;          // first index past the BMP ranges
constexpr uint32_t kLinearSupplementary = 189000;  // 90 30 81 30: U+10000
constexpr uint32_t kLinearMax = 1237575;           // U+10FFFF
constexpr uint32_t kIndexE7C7 = 7457;              // 81 35 F4 37

inline bool IsDigit(uint8_t b) { return b >= 0x30 && b <= 0x39; }

uint32_t RangeCodePoint(uint32_t index) {
    // Last row whose start is at or below the index.
    const auto* rows = kGb18030Ranges;
    const size_t n = sizeof(kGb18030Ranges) / sizeof(kGb18030Ranges[0]);
    size_t lo = 0, hi = n;
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (rows[mid][0] <= index) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return rows[lo][1] + (index - rows[lo][0]);
}

// One decoder for both the writer and the counter, so their unit counts cannot drift apart.
template <bool kWrite> size_t Decode(const uint8_t* p, size_t length, char16_t* out, size_t capacity) {
    size_t i = 0, o = 0;
    const bool vector = VCpuHasFeature(kVCpuSsse3);
    while (i < length && o < capacity) {
#if defined(__SSE2__)
        if (vector && length - i >= 16 && capacity - o >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i zero = _mm_setzero_si128();
            if ((_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) == 0) {
                if (kWrite) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(v, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8), _mm_unpackhi_epi8(v, zero));
                }
                i += 16;
                o += 16;
                continue;
            }
        }
#endif
        const uint8_t b1 = p[i];
        uint32_t cp;
        size_t used = 1;
        if (b1 == 0) break;
        if (b1 < 0x80) {
            cp = b1;
        } else if (b1 == 0x80) {
            cp = 0x20AC;
        } else if (b1 == 0xFF) {
            cp = 0xF8F5;
        } else if (i + 1 >= length) {
            cp = kReplacement;
        } else {
            const uint8_t b2 = p[i + 1];
            if (!IsDigit(b2)) {
                if (b2 <= 0x3F || b2 == 0x7F) {
                    cp = kReplacement;
                } else {
                    cp = kGb18030TwoByte[b1 - 0x81][b2];
                    used = 2;
                }
            } else if (i + 3 < length && p[i + 2] >= 0x81 && p[i + 2] <= 0xFE && IsDigit(p[i + 3])) {
                const uint32_t index =
                    ((uint32_t(b1 - 0x81) * 10 + uint32_t(b2 - 0x30)) * 126 + uint32_t(p[i + 2] - 0x81)) *
                        10 +
                    uint32_t(p[i + 3] - 0x30);
                used = 4;
                if ((index >= kLinearBmpEnd && index < kLinearSupplementary) || index > kLinearMax) {
                    cp = kReplacement;
                } else if (index == kIndexE7C7) {
                    cp = 0xE7C7;
                } else {
                    cp = RangeCodePoint(index);
                }
            } else {
                cp = kReplacement;
            }
        }
        if (cp > 0xFFFF) {
            if (capacity - o < 2) break;
            if (kWrite) {
                out[o] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
                out[o + 1] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
            o += 2;
        } else {
            if (kWrite) out[o] = char16_t(cp);
            ++o;
        }
        i += used;
    }
    return o;
}

}  // namespace

char16_t* VGb18030ToUtf16(const char* bytes, size_t length, char16_t* out, size_t capacity) {
    if (!bytes || !out || capacity == 0) return out;
    return out + Decode<true>(reinterpret_cast<const uint8_t*>(bytes), length, out, capacity);
}

size_t VGb18030Utf16Length(const char* bytes, size_t length) {
    if (!bytes) return 0;
    return Decode<false>(reinterpret_cast<const uint8_t*>(bytes), length, nullptr, SIZE_MAX);
}

VWString VString::DecodeGb18030() const {
    VWString w;
    const size_t length = std::min<size_t>(size_t(Length()), 0x3fffffff);
    if (length == 0) return w;
    const size_t units = VGb18030Utf16Length(Data(), length);
    if (units == 0 || units > size_t(VWString::kMaxLength)) return w;
    char16_t* out = w.GetBufferSetLength(int32_t(units));
    if (!out) return VWString();
    char16_t* end = VGb18030ToUtf16(Data(), length, out, units);
    w.ReleaseBuffer(int32_t(end - out));
    return w;
}
