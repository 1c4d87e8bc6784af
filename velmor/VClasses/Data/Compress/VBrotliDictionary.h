// The static dictionary and word transforms of the Brotli format (RFC 7932 section 8 and
// Appendices A and B). Both are read-only built-in data; VBrotliTransformWord turns one
// dictionary word into the bytes a dictionary reference stands for.
#pragma once

#include <cstdint>

namespace vbrotli {

// RFC 7932 Appendix A: words of 4 to 24 letters, grouped by length.
inline constexpr int kDictionarySize = 122784;
inline constexpr int kMinWordLength = 4;
inline constexpr int kMaxWordLength = 24;
inline constexpr int kTransformCount = 121;

// RFC 7932 Appendix A, NDBITS: bits of the word index for each word length (0 below 4).
inline constexpr uint8_t kNdBits[kMaxWordLength + 1] = {
    0, 0, 0, 0, 10, 10, 11, 11, 10, 10, 10, 10, 10, 9, 9, 8, 7, 7, 8, 7, 7, 6, 6, 5, 5,
};

// RFC 7932 Appendix A, DOFFSET: where the words of each length start; each group holds
// 2^NDBITS words of that length, so the offsets follow from NDBITS.
struct DictionaryOffsets {
    uint32_t at[kMaxWordLength + 2];  // at[L] = first byte of the words of length L; at[25] = end
};
constexpr DictionaryOffsets MakeDictionaryOffsets() {
    DictionaryOffsets d{};
    uint32_t offset = 0;
    for (int length = 0; length <= kMaxWordLength; ++length) {
        d.at[length] = offset;
        if (length >= kMinWordLength) offset += uint32_t(length) << kNdBits[length];
    }
    d.at[kMaxWordLength + 1] = offset;
    return d;
}
inline constexpr DictionaryOffsets kDictionaryOffsets = MakeDictionaryOffsets();
static_assert(kDictionaryOffsets.at[kMaxWordLength + 1] == kDictionarySize);

// The 122,784 dictionary bytes.
extern const uint8_t* const kDictionary;

// The longest transformed word: the longest prefix, a whole word and the longest suffix.
inline constexpr int kMaxTransformedLength = 64;

}  // namespace vbrotli

// Writes prefix, word after the transform's type, and suffix of transform `transform`
// (0..120) to dst, which has room for vbrotli::kMaxTransformedLength bytes; returns the length
// written (0 when nothing is left, which the format allows and the decoder refuses). A transform
// outside 0..120 or a length outside 0..24 writes nothing and returns -1.
[[nodiscard]] int VBrotliTransformWord(uint8_t* dst, const uint8_t* word, int length, int transform);
