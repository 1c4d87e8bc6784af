// RC4 against the published key streams of RFC 6229 §2 (the first 32 bytes for each key), in place
// and with keys longer than the 256-byte schedule.
#include "Crypto/VRc4.h"

#include "CryptoTestUtil.h"

#include <gtest/gtest.h>

namespace {

using ctest::Bytes;
using ctest::FromHex;
using ctest::ToHex;

TEST(Rc4, Rfc6229KeyStreams) {
    struct Case {
        const char* key;
        const char* stream;  // offsets 0 to 31
    } cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708090a0b0c0d0e0f10",
         "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (const Case& c : cases) {
        const Bytes key = FromHex(c.key);
        // RC4 XORs the key stream onto its input, so an all-zero input gives the key stream
        // itself, ready to compare with the published bytes.
        uint8_t zero[32] = {};
        uint8_t out[32];
        VPdfRc4Crypt(key.data(), int32_t(key.size()), zero, 32, out);
        EXPECT_EQ(ToHex(out, 32), c.stream) << c.key;
        // In place, and the inverse.
        VPdfRc4Crypt(key.data(), int32_t(key.size()), out, 32, out);
        // The second pass XORs the same stream onto itself, which returns the 32 zero bytes of the
        // original input.
        EXPECT_EQ(ToHex(out, 32), std::string(64, '0'));
    }
}

TEST(Rc4, LongKeysUseTheirFirst256Bytes) {
    Bytes key(300);
    // The cast keeps the low byte: i = 37 gives 260, stored as 4.
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
    uint8_t zero[64] = {}, a[64], b[64];
    VPdfRc4Crypt(key.data(), 300, zero, 64, a);
    // Same buffer with only the length changed, so equal output means that bytes 256 to 299 had no
    // effect.
    VPdfRc4Crypt(key.data(), 256, zero, 64, b);
    EXPECT_EQ(ToHex(a, 64), ToHex(b, 64));
}

TEST(Rc4, RefusalsWriteNothing) {
    const uint8_t key[5] = {1, 2, 3, 4, 5};
    const uint8_t in[4] = {};
    uint8_t keep[4] = {9, 9, 9, 9};
    // Each call has one unusable argument: an empty or null key, a null input, or a length of zero
    // or below. The nines would reveal any write.
    VPdfRc4Crypt(key, 0, in, 4, keep);
    VPdfRc4Crypt(nullptr, 5, in, 4, keep);
    VPdfRc4Crypt(key, 5, nullptr, 4, keep);
    VPdfRc4Crypt(key, 5, in, 0, keep);
    VPdfRc4Crypt(key, 5, in, -1, keep);
    EXPECT_EQ(ToHex(keep, 4), "09090909");
}

}  // namespace
