#include "Base/Text/VUtf.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Allowed range of the second byte for each lead byte (table 3-7); lo > hi for a byte that cannot
// lead a multi-byte sequence.
struct LeadInfo {
    uint8_t length, lo, hi;
};

inline LeadInfo Lead(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b >= 0xE1 && b <= 0xEC) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 1, 0};
}

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed multi-byte sequence at p, or 0; the code point in *cp.
int WellFormed(const uint8_t* p, int64_t available, uint32_t* cp) {
    const LeadInfo info = Lead(p[0]);
    if (info.length == 0 || available < info.length || p[1] < info.lo || p[1] > info.hi) return 0;
    for (int i = 2; i < info.length; ++i)
        if (!IsContinuation(p[i])) return 0;
    uint32_t v = p[0] & (0x7F >> info.length);
    for (int i = 1; i < info.length; ++i) v = (v << 6) | (p[i] & 0x3F);
    *cp = v;
    return info.length;
}

inline bool CrossesPage(const char* p, size_t n) {
    return (reinterpret_cast<uintptr_t>(p) & 4095) > 4096 - n;
}

}  // namespace

int VUtf8DecodeChar(const char* bytes, int64_t available, uint32_t* codePoint) {
    uint32_t cp = 0;
    int n = 0;
    if (bytes && available > 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes);
        if (p[0] < 0x80) {
            cp = p[0];
            n = 1;
        } else {
            n = WellFormed(p, available, &cp);
            if (n == 0) {
                cp = kReplacement;
                n = 1;
            }
        }
    }
    if (codePoint) *codePoint = cp;
    return n;
}

int VUtf8EncodeChar(uint32_t cp, char* out) {
    if (!out) return 0;
    auto* o = reinterpret_cast<uint8_t*>(out);
    if (cp < 0x80) {
        o[0] = uint8_t(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = uint8_t(0xC0 | (cp >> 6));
        o[1] = uint8_t(0x80 | (cp & 0x3F));
        return 2;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        o[0] = 0;
        return 0;
    }
    if (cp < 0x10000) {
        o[0] = uint8_t(0xE0 | (cp >> 12));
        o[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        o[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = uint8_t(0xF0 | (cp >> 18));
    o[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
    o[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    o[3] = uint8_t(0x80 | (cp & 0x3F));
    return 4;
}

int VUtf8DecodeCharLenient(const char* bytes, int64_t available, uint32_t* codePoint) {
    if (!bytes || available <= 0) {
        if (codePoint) *codePoint = 0;
        return 0;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    uint32_t cp = p[0];
    int n = 1;
    if (p[0] >= 0x80) {
        const LeadInfo info = Lead(p[0]);
        cp = kReplacement;
        if (info.length && available >= 2 && p[1] >= info.lo && p[1] <= info.hi) {
            n = 2;
            while (n < info.length && n < available && IsContinuation(p[n])) ++n;
            if (n == info.length) (void)WellFormed(p, available, &cp);
        }
    }
    if (codePoint) *codePoint = cp;
    return n;
}

int VUtf8SequenceLength(const char* bytes, int64_t available) {
    if (!bytes || available <= 0) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    if (p[0] < 0x80) return 1;
    uint32_t cp;
    return WellFormed(p, available, &cp);
}

size_t VAsciiRunLength(const char* bytes, size_t start, size_t end) {
    if (!bytes || start >= end) return 0;
    size_t i = start;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (VCpuHasFeature(kVCpuSsse3) && end - i >= 16 && !CrossesPage(bytes + i, 16)) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        if (_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) break;
        i += 16;
    }
#endif
    while (end - i >= 8 && !CrossesPage(bytes + i, 8)) {
        uint64_t v;
        std::memcpy(&v, bytes + i, 8);
        const uint64_t high = 0x8080808080808080ull;
        // Any byte with its top bit set, or any zero byte, stops the step.
        if ((v & high) || ((v - 0x0101010101010101ull) & ~v & high)) break;
        i += 8;
    }
    return i - start;
}

bool VIsValidUtf8(const char* bytes, uint64_t length) {
    if (!bytes) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    uint64_t i = 0;
    while (i < length && p[i]) {
        if (p[i] < 0x80) {
            ++i;
            i += VAsciiRunLength(bytes, size_t(i), size_t(length));
            continue;
        }
        uint32_t cp;
        const int n = WellFormed(p + i, int64_t(length - i), &cp);
        if (n == 0) return false;
        i += uint64_t(n);
    }
    return true;
}

bool VUtf16WithMarkToUtf8(const uint8_t* bytes, int64_t length, VString* out) {
    if (!bytes || length < 2) return false;
    const bool little = bytes[0] == 0xFF && bytes[1] == 0xFE;
    if (!little && !(bytes[0] == 0xFE && bytes[1] == 0xFF)) return false;
    const int64_t units = (length - 2) / 2;
    out->Clear();
    if (units <= 0 || units > int64_t(UINT32_MAX / 2) - 1) return true;
    auto* wide = static_cast<char16_t*>(VMalloc((uint64_t(units) + 1) * sizeof(char16_t)));
    if (!wide) return true;
    for (int64_t i = 0; i < units; ++i) {
        const uint8_t a = bytes[2 + 2 * i], b = bytes[3 + 2 * i];
        wide[i] = char16_t(little ? (a | (b << 8)) : ((a << 8) | b));
    }
    wide[units] = 0;
    *out = VUtf16ToUtf8(wide, uint32_t(units) * uint32_t(sizeof(char16_t)));
    VFree(wide);
    return true;
}

VString VUtf16ToUtf8(const char16_t* units, uint32_t byteCount) {
    VString s;
    const uint32_t count = byteCount / 2;
    if (!units || count == 0) return s;
    uint64_t total = 0;
    uint32_t end = 0;
    for (; end < count && units[end]; ++end) total += units[end] < 0x80 ? 1 : (units[end] < 0x800 ? 2 : 3);
    if (total == 0 || total > uint64_t(VString::kMaxLength)) return s;
    char* out = s.GetBufferSetLength(int32_t(total));
    if (!out) return VString();
    size_t o = 0;
    uint32_t i = 0;
    const bool vector = VCpuHasFeature(kVCpuSsse3);
    while (i < end) {
#if defined(__SSE2__)
        if (vector && end - i >= 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 8));
            // Units above 0xFF saturate to 0xFF, so one top-bit test covers "below 0x80".
            const __m128i packed = _mm_packus_epi16(a, b);
            if ((_mm_movemask_epi8(packed) |
                 _mm_movemask_epi8(_mm_cmpeq_epi8(packed, _mm_setzero_si128()))) == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), packed);
                o += 16;
                i += 16;
                continue;
            }
        }
#endif
        const char16_t u = units[i];
        if (u < 0x80) {
            out[o++] = char(u);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < end && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            const uint32_t cp = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00);
            o += size_t(VUtf8EncodeChar(cp, out + o));
            i += 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            o += size_t(VUtf8EncodeChar(kReplacement, out + o));
            ++i;
        } else {
            o += size_t(VUtf8EncodeChar(u, out + o));
            ++i;
        }
    }
    s.ReleaseBuffer(int32_t(o));
    return s;
}

void VWString::InitFromUtf8(const char* bytes, uint32_t length) {
    if (!bytes || length == 0 || length > uint32_t(VString::kMaxLength) || length > uint32_t(kMaxLength)) {
        Reset();
        return;
    }
    VWString fresh;
    char16_t* out = fresh.GetBufferSetLength(int32_t(length));
    if (!out) {
        Reset();
        return;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    size_t i = 0, o = 0;
    const bool vector = VCpuHasFeature(kVCpuSsse3);
    while (i < length) {
#if defined(__SSE2__)
        if (vector && length - i >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i zero = _mm_setzero_si128();
            if ((_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(v, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8), _mm_unpackhi_epi8(v, zero));
                i += 16;
                o += 16;
                continue;
            }
        }
#endif
        const uint8_t b = p[i];
        if (b == 0) break;
        if (b < 0x80) {
            out[o++] = b;
            ++i;
            continue;
        }
        uint32_t cp;
        i += size_t(VUtf8DecodeCharLenient(bytes + i, int64_t(length - i), &cp));
        if (cp > 0xFFFF) {
            out[o++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out[o++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[o++] = char16_t(cp);
        }
    }
    if (o == 0) {
        Reset();
        return;
    }
    fresh.ReleaseBuffer(int32_t(o));
    InitMove(fresh);
}

VWString VUtf8ToUtf16(const char* bytes, uint32_t length) {
    VWString w;
    w.InitFromUtf8(bytes, length);
    return w;
}

VWString VString::ToUtf16() const { return VUtf8ToUtf16(Data(), uint32_t(Length())); }

VString VWString::ToUtf8() const { return VUtf16ToUtf8(Data(), uint32_t(Length()) * 2); }
