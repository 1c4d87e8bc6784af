#include "Data/Compress/VBrotli.h"
#include "support/TestSupport.h"
#include <brotli/decode.h>
#include <brotli/encode.h>
TEST(Brotli, Smoke) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "the quick brown fox jumps over the lazy dog " + std::to_string(i * 7919 % 1000) + "\n";
    for (int q = 0; q <= 11; ++q) {
        std::vector<uint8_t> enc(BrotliEncoderMaxCompressedSize(text.size()));
        size_t n = enc.size();
        ASSERT_TRUE(BrotliEncoderCompress(q, 22, BROTLI_MODE_GENERIC, text.size(), (const uint8_t*)text.data(), &n, enc.data()));
        VByteBuffer out = VBrotliDecompress(enc.data(), int32_t(n), 0);
        ASSERT_EQ(out.Size(), text.size()) << q;
        EXPECT_EQ(0, memcmp(out.Data(), text.data(), text.size())) << q;
    }
}
