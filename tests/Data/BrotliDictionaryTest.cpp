// The built-in data of the Brotli decoder: the static dictionary pinned by its SHA-256 and checked
// against the reference library's copy, and every word transform against the reference library.
#include "Data/Compress/VBrotliDictionary.h"
#include "Data/Compress/VBrotliTables.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The reference library's dictionary and transforms (libbrotlicommon). The header that declares
// them is not installed, so they are declared here with the layout of the 1.0 series.
extern "C" {
struct RefDictionary {
    uint8_t size_bits_by_length[32];
    uint32_t offsets_by_length[32];
    size_t data_size;
    const uint8_t* data;
};
const RefDictionary* BrotliGetDictionary(void);
const void* BrotliGetTransforms(void);
int BrotliTransformDictionaryWord(uint8_t* dst, const uint8_t* word, int len, const void* transforms,
                                  int transform);
}

namespace {

std::string Sha256Hex(const void* data, size_t size) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const uint8_t*>(data), size, digest);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

TEST(BrotliDictionary, MatchesPinnedDigestAndReference) {
    EXPECT_EQ(Sha256Hex(vbrotli::kDictionary, vbrotli::kDictionarySize),
              "20e42eb1b511c21806d4d227d07e5dd06877d8ce7b3a817f378f313653f35c70");
    const RefDictionary* ref = BrotliGetDictionary();
    ASSERT_EQ(ref->data_size, size_t(vbrotli::kDictionarySize));
    EXPECT_EQ(0, std::memcmp(ref->data, vbrotli::kDictionary, ref->data_size));
    for (int length = vbrotli::kMinWordLength; length <= vbrotli::kMaxWordLength; ++length) {
        EXPECT_EQ(ref->size_bits_by_length[length], vbrotli::kNdBits[length]) << length;
        EXPECT_EQ(ref->offsets_by_length[length], vbrotli::kDictionaryOffsets.at[length]) << length;
    }
}

TEST(BrotliDictionary, TransformTablesMatchPinnedDigests) {
    std::vector<uint8_t> blob(vbrotli::kAffixPool, vbrotli::kAffixPool + vbrotli::kAffixPoolSize);
    for (uint16_t o : vbrotli::kAffixOffsets) {
        blob.push_back(uint8_t(o & 255));
        blob.push_back(uint8_t(o >> 8));
    }
    blob.insert(blob.end(), std::begin(vbrotli::kTransformTriplets), std::end(vbrotli::kTransformTriplets));
    EXPECT_EQ(Sha256Hex(blob.data(), blob.size()),
              "7682bbd9a2901334c2b47d83aaca99e6d9fc65a2921a7c88180dde12ec3cd6b6");
    EXPECT_EQ(Sha256Hex(vbrotli::kUtf8Context, sizeof vbrotli::kUtf8Context),
              "99c0e2b570985523f89c7c31db76b607e9cf0373fe3f1fca96a3659f674b42b6");
}

// Every transform on a spread of words of every length, and on every word holding a byte of
// 0xC0 or more, where the uppercase transforms step over multi-byte characters.
TEST(BrotliDictionary, TransformsMatchReference) {
    const void* refTransforms = BrotliGetTransforms();
    int compared = 0;
    for (int length = vbrotli::kMinWordLength; length <= vbrotli::kMaxWordLength; ++length) {
        const int words = 1 << vbrotli::kNdBits[length];
        for (int index = 0; index < words; ++index) {
            const uint8_t* word =
                vbrotli::kDictionary + vbrotli::kDictionaryOffsets.at[length] + index * length;
            bool wide = false;
            for (int i = 0; i < length; ++i) wide |= word[i] >= 0xC0;
            if (!wide && index % 37 != 0) continue;
            for (int t = 0; t < vbrotli::kTransformCount; ++t) {
                uint8_t ours[vbrotli::kMaxTransformedLength];
                uint8_t theirs[vbrotli::kMaxTransformedLength + 8];
                const int n = VBrotliTransformWord(ours, word, length, t);
                const int m = BrotliTransformDictionaryWord(theirs, word, length, refTransforms, t);
                ASSERT_EQ(n, m) << "length " << length << " word " << index << " transform " << t;
                ASSERT_EQ(0, std::memcmp(ours, theirs, size_t(n)))
                    << "length " << length << " word " << index << " transform " << t;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 100000);
}

TEST(BrotliDictionary, TransformRefusesOutOfRangeArguments) {
    uint8_t out[vbrotli::kMaxTransformedLength];
    const uint8_t* word = vbrotli::kDictionary;
    EXPECT_EQ(VBrotliTransformWord(out, word, 4, -1), -1);
    EXPECT_EQ(VBrotliTransformWord(out, word, 4, vbrotli::kTransformCount), -1);
    EXPECT_EQ(VBrotliTransformWord(out, word, 25, 0), -1);
    // Transform 9 uppercases the first letter; 34 drops the first four bytes, leaving nothing of
    // a four-letter word.
    ASSERT_EQ(VBrotliTransformWord(out, word, 4, 9), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "Time");
    EXPECT_EQ(VBrotliTransformWord(out, word, 4, 34), 0);
}

}  // namespace
