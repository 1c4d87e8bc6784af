#include "Base/Text/VSaslPrep.h"

#include "Base/Memory/VMemory.h"
#include "Base/Text/VSaslPrepTables.h"
#include "Base/Text/VUtf.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace vsaslprep;

template <size_t N> bool InRanges(const Range (&table)[N], uint32_t cp) {
    const Range* end = table + N;
    const Range* r = std::upper_bound(table, end, cp, [](uint32_t c, const Range& x) { return c < x.first; });
    return r != table && cp <= (r - 1)->last;
}

uint8_t CombiningClass(uint32_t cp) {
    const ClassRange* end = kCombiningClasses + sizeof kCombiningClasses / sizeof kCombiningClasses[0];
    const ClassRange* r = std::upper_bound(kCombiningClasses, end, cp,
                                           [](uint32_t c, const ClassRange& x) { return c < x.first; });
    return r != kCombiningClasses && cp <= (r - 1)->last ? (r - 1)->combiningClass : 0;
}

// Hangul syllables decompose and compose by arithmetic (Unicode 3.2 section 3.12).
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount,
                   kSCount = kLCount * kNCount;

// The longest full decomposition of one code point in Unicode 3.2 (U+FDFA) is 18 code points.
constexpr int64_t kMostExpansion = 18;

// A block of code points, zeroed before it is freed.
class CodePoints {
public:
    explicit CodePoints(int64_t capacity)
        : data_(static_cast<uint32_t*>(VMalloc(uint64_t(capacity) * sizeof(uint32_t)))), capacity_(capacity) {
    }
    ~CodePoints() {
        if (data_ != nullptr) {
            VSecureZero(data_, size_t(capacity_) * sizeof(uint32_t));
            VFree(data_);
        }
    }
    CodePoints(const CodePoints&) = delete;
    CodePoints& operator=(const CodePoints&) = delete;

    bool Ok() const { return data_ != nullptr; }
    bool Push(uint32_t cp) {
        if (count_ >= capacity_) return false;
        data_[count_++] = cp;
        return true;
    }
    uint32_t* data_;
    int64_t capacity_;
    int64_t count_ = 0;
};

// The full compatibility decomposition of cp appended to out.
bool Decompose(uint32_t cp, CodePoints& out, int32_t depth) {
    if (cp >= kSBase && cp < kSBase + kSCount) {
        const uint32_t s = cp - kSBase;
        if (!out.Push(kLBase + s / kNCount) || !out.Push(kVBase + (s % kNCount) / kTCount)) return false;
        return s % kTCount == 0 || out.Push(kTBase + s % kTCount);
    }
    const Decomposition* end = kDecompositions + sizeof kDecompositions / sizeof kDecompositions[0];
    const Decomposition* d = std::lower_bound(
        kDecompositions, end, cp, [](const Decomposition& x, uint32_t c) { return x.codePoint < c; });
    if (d == end || d->codePoint != cp || depth > 8) return out.Push(cp);
    for (int32_t i = 0; i < d->length; ++i) {
        if (!Decompose(kDecompositionData[d->start + i], out, depth + 1)) return false;
    }
    return true;
}

// The primary composite of the pair, or 0.
uint32_t Compose(uint32_t first, uint32_t second) {
    if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount)
        return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
    if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 && second > kTBase &&
        second < kTBase + kTCount)
        return first + (second - kTBase);
    const Composition* end = kCompositions + sizeof kCompositions / sizeof kCompositions[0];
    const Composition* c = std::lower_bound(
        kCompositions, end, Composition{first, second, 0}, [](const Composition& x, const Composition& y) {
            return x.first != y.first ? x.first < y.first : x.second < y.second;
        });
    return c != end && c->first == first && c->second == second ? c->composite : 0;
}

// NFKC in place (Unicode Standard Annex #15): canonical order, then canonical composition, where a
// character composes with the last starter unless a character between them has a combining class
// of 0 or of its own class or more (the corrected condition of Corrigendum 5).
void ComposeInPlace(CodePoints& cps) {
    uint32_t* c = cps.data_;
    const int64_t n = cps.count_;
    // Canonical ordering: a stable sort of each stretch of non-starters by class.
    for (int64_t i = 1; i < n; ++i) {
        const uint8_t cc = CombiningClass(c[i]);
        if (cc == 0) continue;
        int64_t j = i;
        while (j > 0) {
            const uint8_t before = CombiningClass(c[j - 1]);
            if (before == 0 || before <= cc) break;
            std::swap(c[j - 1], c[j]);
            --j;
        }
    }
    if (n == 0) return;
    int64_t starter = 0;
    int32_t lastClass = CombiningClass(c[0]);
    bool haveStarter = lastClass == 0;  // before the first starter nothing composes
    int64_t kept = 1;
    for (int64_t i = 1; i < n; ++i) {
        const uint32_t ch = c[i];
        const int32_t cc = CombiningClass(ch);
        const uint32_t composite = haveStarter ? Compose(c[starter], ch) : 0;
        if (composite != 0 && (lastClass < cc || lastClass == 0)) {
            c[starter] = composite;
            continue;
        }
        if (cc == 0) {
            starter = kept;
            haveStarter = true;
        }
        lastClass = cc;
        c[kept++] = ch;
    }
    std::memset(c + kept, 0, size_t(n - kept) * sizeof(uint32_t));
    cps.count_ = kept;
}

}  // namespace

bool VSaslPrep(const char* utf8, int64_t length, VString* out) {
    out->SecureClear();
    out->Reset();
    if (utf8 == nullptr) return true;
    const void* nul = std::memchr(utf8, 0, size_t(length < 0 ? 0 : length));
    if (nul != nullptr) length = static_cast<const char*>(nul) - utf8;
    if (length <= 0) return true;
    if (length > kVSaslPrepMaxInput) return false;
    // Every input byte gives at most one code point, which decomposes to at most kMostExpansion.
    CodePoints cps(length * kMostExpansion + 1);
    if (!cps.Ok()) return false;
    for (int64_t i = 0; i < length;) {
        const int n = VUtf8SequenceLength(utf8 + i, length - i);
        if (n == 0) return false;
        uint32_t cp = 0;
        (void)VUtf8DecodeChar(utf8 + i, length - i, &cp);
        i += n;
        if (InRanges(kNonAsciiSpace, cp)) cp = 0x20;  // RFC 4013 §2.1
        else if (InRanges(kMappedToNothing, cp)) continue;
        if (!Decompose(cp, cps, 0)) return false;
    }
    ComposeInPlace(cps);
    // Prohibited output (§2.3) and the bidirectional rule (§2.4, RFC 3454 §6): text with any
    // right-to-left character holds no left-to-right one and begins and ends with right-to-left ones.
    bool anyRandAL = false, anyL = false;
    for (int64_t i = 0; i < cps.count_; ++i) {
        const uint32_t cp = cps.data_[i];
        if (InRanges(kProhibited, cp)) return false;
        anyRandAL = anyRandAL || InRanges(kRandAL, cp);
        anyL = anyL || InRanges(kLeftToRight, cp);
    }
    if (anyRandAL &&
        (anyL || !InRanges(kRandAL, cps.data_[0]) || !InRanges(kRandAL, cps.data_[cps.count_ - 1])))
        return false;
    int64_t bytes = 0;
    char unit[4];
    for (int64_t i = 0; i < cps.count_; ++i) bytes += VUtf8EncodeChar(cps.data_[i], unit);
    if (bytes > VString::kMaxLength) return false;
    char* text = out->GetBufferSetLength(int32_t(bytes));
    if (text == nullptr && bytes > 0) return false;
    int64_t at = 0;
    for (int64_t i = 0; i < cps.count_; ++i) at += VUtf8EncodeChar(cps.data_[i], text + at);
    out->ReleaseBuffer(int32_t(at));
    VSecureZero(unit, sizeof unit);
    return true;
}
