// The static dictionary (RFC 7932 Appendix A) and the word transforms (section 8).
#include "Data/Compress/VBrotliDictionary.h"

#include "Data/Compress/VBrotliTables.h"

#include <cstring>

namespace vbrotli {
namespace {

// One string literal; the generator writes exactly kDictionarySize characters, and the
// terminator the literal brings is not part of the dictionary.
alignas(64) constexpr char kWords[kDictionarySize + 1] =
#include "Data/Compress/VBrotliDictionary.inc"
    ;
static_assert(sizeof(kWords) == kDictionarySize + 1);

constexpr int MaxAffixLength() {
    int longest = 0;
    for (int i = 0; i < 50; ++i) {
        int n = uint8_t(kAffixPool[kAffixOffsets[i]]);
        if (n > longest) longest = n;
    }
    return longest;
}
static_assert(2 * MaxAffixLength() + kMaxWordLength <= kMaxTransformedLength);

// RFC 7932 section 8, transform types: 0 identity, 1-9 omit the last 1-9 bytes, 10 uppercase
// the first character, 11 uppercase all, 12-20 omit the first 1-9 bytes.
enum TransformType : uint8_t {
    kIdentity = 0,
    kOmitLast9 = 9,
    kUppercaseFirst = 10,
    kUppercaseAll = 11,
    kOmitFirst1 = 12
};

// RFC 7932 section 8 "Ferment": uppercases the character at word[pos] and says how many bytes
// it spans. Flips that would land past the end of the word are left out.
int Ferment(uint8_t* word, int length, int pos) {
    uint8_t c = word[pos];
    if (c < 0xC0) {
        if (c >= 'a' && c <= 'z') word[pos] = uint8_t(c ^ 0x20);
        return 1;
    }
    if (c < 0xE0) {
        if (pos + 1 < length) word[pos + 1] ^= 0x20;
        return 2;
    }
    if (pos + 2 < length) word[pos + 2] ^= 5;
    return 3;
}

int AppendAffix(uint8_t* dst, int affix) {
    const char* a = kAffixPool + kAffixOffsets[affix];
    int n = uint8_t(a[0]);
    std::memcpy(dst, a + 1, size_t(n));
    return n;
}

}  // namespace

const uint8_t* const kDictionary = reinterpret_cast<const uint8_t*>(kWords);

}  // namespace vbrotli

int VBrotliTransformWord(uint8_t* dst, const uint8_t* word, int length, int transform) {
    using namespace vbrotli;
    if (transform < 0 || transform >= kTransformCount || length < 0 || length > kMaxWordLength) return -1;
    const uint8_t* t = kTransformTriplets + 3 * transform;
    int n = AppendAffix(dst, t[0]);
    const int type = t[1];
    int skip = 0;
    int keep = length;
    if (type >= kOmitFirst1) {
        skip = type - kOmitFirst1 + 1;
        if (skip > length) skip = length;
        keep = length - skip;
    } else if (type >= 1 && type <= kOmitLast9) {
        keep = length > type ? length - type : 0;
    }
    uint8_t* body = dst + n;
    std::memcpy(body, word + skip, size_t(keep));
    if (type == kUppercaseFirst && keep > 0) {
        Ferment(body, keep, 0);
    } else if (type == kUppercaseAll) {
        for (int pos = 0; pos < keep;) pos += Ferment(body, keep, pos);
    }
    n += keep;
    n += AppendAffix(dst + n, t[2]);
    return n;
}
