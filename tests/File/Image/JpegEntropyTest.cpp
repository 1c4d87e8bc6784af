// Entropy coding and transform building blocks on hand-made inputs.
#include "File/Image/VJpegEntropy.h"
#include "File/Image/VJpegTables.h"
#include "File/Image/VJpegTransform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Exercises the pieces below the codec with inputs small enough to work out by hand. Huffman
// tables are built from explicit code counts and read by two decoders over the same bytes, which
// must agree on symbols and position. The transforms are checked on flat blocks, whose results are
// exact, and on a round trip. The block coder is pushed past its largest codable values, and the
// bit writer's stuffing is counted.
VByteBuffer Buf(const std::vector<uint8_t>& v) {
    return VByteBuffer::FromBytes(v.data(), uint32_t(v.size()));
}

// Element i of bits counts the codes of length i + 1. Passing on the builder's pointer lets a test
// read valid in the same expression.
VJpegHuffmanTable* Build(VJpegHuffmanTable& t, const std::vector<uint8_t>& bits,
                         const std::vector<uint8_t>& values) {
    return VJpegBuildHuffmanTable(&t, 0, Buf(bits), Buf(values));
}

TEST(JpegHuffman, TableValidity) {
    VJpegHuffmanTable t;
    // More symbols than the 257 codes below, so a refusal there cannot come from a short value
    // list.
    std::vector<uint8_t> values(300, 1);
    std::vector<uint8_t> over(16, 0);
    over[7] = 255;
    // The codes would fit the code space: 255 of length 8 leave one prefix free for two of length
    // 9. Only the total above 256 is wrong.
    over[8] = 2;  // 257 codes
    EXPECT_FALSE(Build(t, over, values)->valid);
    std::vector<uint8_t> bits(16, 0);
    bits[2] = 4;
    EXPECT_FALSE(Build(t, bits, {1, 2, 3})->valid);  // HUFFVAL shorter than the total
    bits[2] = 0;
    bits[3] = 17;  // 17 codes of length 4 do not fit
    std::vector<uint8_t> seventeen(17);
    for (int i = 0; i < 17; i++) seventeen[i] = uint8_t(i);
    EXPECT_FALSE(Build(t, bits, seventeen)->valid);
    // All-zero BITS: valid, decodes nothing.
    EXPECT_TRUE(Build(t, std::vector<uint8_t>(16, 0), {})->valid);
    VBitReader r(Buf({0x00, 0xff}));
    r.SetBitOrder(0);
    uint8_t sym;
    EXPECT_FALSE(VJpegDecodeHuffman(&t, r, sym));
}

TEST(JpegHuffman, LookaheadSlowPathAndFastReaderAgree) {
    // Codes: 'A' = 0 (1 bit), 'B' = 10 (2 bits), then 9-bit codes 110000000.. for 'C', 'D'.
    std::vector<uint8_t> bits(16, 0);
    bits[0] = 1;
    bits[1] = 1;
    bits[8] = 2;
    VJpegHuffmanTable t;
    ASSERT_TRUE(Build(t, bits, {'A', 'B', 'C', 'D'})->valid);
    // Stream: B A C(110000000) D(110000001) A ... the final symbols sit in the last bits.
    // 10 0 110000000 110000001 0 10 -> 1001 1000 0000 1100 0000 1010
    std::vector<uint8_t> data = {0x98, 0x0c, 0x0a};
    VBitReader r(Buf(data));
    r.SetBitOrder(0);
    VJpegBitStream s;
    s.Init(data.data(), 0, uint32_t(data.size()));
    const char expect[] = {'B', 'A', 'C', 'D', 'A', 'B'};
    for (char e : expect) {
        uint8_t a = 0, b = 0;
        ASSERT_TRUE(VJpegDecodeHuffman(&t, r, a));
        ASSERT_TRUE(VJpegDecodeHuffmanFast(&t, s, b));
        EXPECT_EQ(a, uint8_t(e));
        EXPECT_EQ(b, uint8_t(e));
        // Equal symbols are not enough: both readers must also have consumed the same number of
        // bits, or the next symbol would drift.
        EXPECT_EQ(uint64_t(r.Remaining()), s.Remaining());
    }
    // Nothing left: both fail.
    uint8_t a, b;
    EXPECT_FALSE(VJpegDecodeHuffman(&t, r, a));
    EXPECT_FALSE(VJpegDecodeHuffmanFast(&t, s, b));
}

TEST(JpegHuffman, ExtendAndReadBits) {
    EXPECT_EQ(VJpegExtend(0, 1), -1);
    EXPECT_EQ(VJpegExtend(1, 1), 1);
    // A value below half its range stands for a negative: with 3 bits, 3 is under 4 and becomes 3
    // - 7 = -4, while 4 stays 4.
    EXPECT_EQ(VJpegExtend(3, 3), -4);
    EXPECT_EQ(VJpegExtend(4, 3), 4);
    // At 16 bits the value comes back as it is, although 5 lies in the lower half of that range.
    EXPECT_EQ(VJpegExtend(5, 16), 5);
    VBitReader r(Buf({0xa5}));
    // With order 0 the most significant bit comes first: 0xa5 is 10100101, so three bits give 101
    // = 5.
    r.SetBitOrder(0);
    EXPECT_EQ(VJpegReadBits(r, 3), 5u);
    EXPECT_EQ(VJpegReadBits(r, 8), 0x28u);  // 00101 then three missing bits read as 0
    EXPECT_TRUE(r.AtEnd());
    uint32_t bit;
    EXPECT_FALSE(r.ReadBit(bit));
    EXPECT_FALSE(r.Skip(1));
    // Skipping nothing succeeds even at the end, where skipping one bit fails.
    EXPECT_TRUE(r.Skip(0));
}

TEST(JpegTransform, InverseDctFlatAndColour) {
    int16_t block[64] = {};
    // With no coefficients only the level shift is left, so the samples are mid-grey.
    VJpegInverseDct(block);
    for (int16_t v : block) EXPECT_EQ(v, 128);
    int16_t dc[64] = {};
    dc[0] = 80;  // DC 80 -> +10 on every sample
    VJpegInverseDct(dc);
    for (int16_t v : dc) EXPECT_EQ(v, 138);
    // Red sits in the lowest byte, then green, then blue. Neutral chroma leaves the luma value in
    // each.
    EXPECT_EQ(VJpegYccToRgb(128, 128, 128), 128u | 128u << 8 | 128u << 16);
    // Red would be 255 + 1.402 * 127, about 433, so it must be clamped and not spill into green.
    EXPECT_EQ(VJpegYccToRgb(255, 128, 255) & 0xff, 255u);
}

TEST(JpegTransform, ForwardInverseRoundTripAndQuantise) {
    int16_t block[64], original[64];
    for (int i = 0; i < 64; i++) original[i] = block[i] = int16_t((i * 37 + (i / 8) * 11) % 256);
    VJpegForwardDct(block);
    int16_t flat[64];
    for (int i = 0; i < 64; i++) flat[i] = 100;
    VJpegForwardDct(flat);
    // A flat block has only a DC term, 8 times the shifted sample: -28 * 8 = -224.
    EXPECT_EQ(flat[0], (100 - 128) * 8);
    for (int i = 1; i < 64; i++) EXPECT_EQ(flat[i], 0);
    VJpegInverseDct(block);
    // Without quantisation the only loss is integer rounding, hence the tolerance of 1.
    for (int i = 0; i < 64; i++) EXPECT_NEAR(block[i], original[i], 1);
    int16_t q[64] = {};
    q[0] = -3;
    q[1] = 3;
    int32_t two[64];
    for (int32_t& v : two) v = 2;
    VJpegQuantizeBlock(q, two);
    // -3 / 2 is -1.5 and rounds away from zero to -2, the mirror of 3 giving 2.
    EXPECT_EQ(q[0], -2);
    EXPECT_EQ(q[1], 2);
}

TEST(JpegEncodeBlock, CategoryLimitsAndStuffing) {
    VJpegHuffmanCodes dc, ac;
    VJpegBuildHuffmanCodes(kJpegLumaDcBits, kJpegLumaDcValues, 12, dc);
    VJpegBuildHuffmanCodes(kJpegLumaAcBits, kJpegLumaAcValues, 162, ac);
    int16_t block[64] = {};
    int32_t pred = 0;
    // With a predictor of 0 the difference 2048 needs 12 bits, but the DC table stops at category
    // 11, which ends at 2047.
    block[0] = 2048;
    VJpegBitWriter big;
    VJpegEncodeBlock(big, block, pred, dc, ac);
    EXPECT_FALSE(big.ok);
    block[0] = 0;
    // 1024 needs 11 bits, and the AC symbols go up to 10, which ends at 1023.
    block[1] = 1024;
    pred = 0;
    VJpegBitWriter bigAc;
    VJpegEncodeBlock(bigAc, block, pred, dc, ac);
    EXPECT_FALSE(bigAc.ok);
    // A run of 1-bits produces 0xFF bytes, each followed by a stuffed 0x00.
    VJpegBitWriter w;
    for (int i = 0; i < 5; i++) w.PutBits(0xffff, 16);
    w.PutBits(1, 3);
    w.Flush();
    ASSERT_TRUE(w.ok);
    const uint8_t* p = w.buffer.Data();
    for (int32_t i = 0; i < w.count; i++) {
        if (p[i] == 0xff) {
            ASSERT_LT(i + 1, w.count);
            EXPECT_EQ(p[i + 1], 0);
            // Steps over the stuffed zero, so the loop lands on the next data byte.
            i++;
        }
    }
    EXPECT_EQ(w.count, 21);  // 80 one-bits (10 0xFF, stuffed) + 001 and 11111 padding
}

}  // namespace
