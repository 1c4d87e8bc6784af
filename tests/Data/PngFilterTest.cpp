/*
 * Checks PNG row filtering and unfiltering against a second, plainly written copy of the five
 * filter rules. Raw pixels go through the row filter or the whole-image encoder, and the result
 * comes back through either ReferenceUnfilter or the unfilter under test and must equal what went
 * in. Many cases run twice, once with the processor's vector features and once with a ScalarOnly
 * guard alive, since both paths must give the same bytes. Filtered data is laid out as one type
 * byte followed by rowBytes data bytes for each row, so offsets step by rowBytes + 1.
 */
#include "Data/Compress/VPngFilter.h"

#include "Base/Platform/VCpu.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using vtest::Bytes;

// Forces the byte-by-byte paths while alive.
struct ScalarOnly {
    // The setter hands back a mask that the destructor sets again, so the override lasts exactly
    // as long as the object. Without that, later tests would silently run without the vector
    // paths.
    uint32_t previous = VCpuSetFeatureMaskForTesting(0xFFFFFFFEu);
    ~ScalarOnly() { VCpuSetFeatureMaskForTesting(previous); }
};

// The rules written out plainly, as the independent reference.
int Paeth(int a, int b, int c) {
    // The estimate p and the distances need int, since p can leave the byte range: a = 255, b =
    // 255, c = 0 gives 510.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // Ties go to a, then b, then c, and a decoder with another order would rebuild different
    // pixels. With a = 14, b = 8, c = 10 the distances are 2, 4, 2 and a wins over c.
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Rebuilds rows from top to bottom and left to right, because each prediction reads bytes of x
// that were rebuilt earlier. The input f must hold rows * (rowBytes + 1) bytes, as no bounds are
// checked here.
Bytes ReferenceUnfilter(const Bytes& f, int rowBytes, int rows, int bpp) {
    Bytes x(size_t(rowBytes) * rows);
    for (int r = 0; r < rows; ++r) {
        // With rowBytes = 4 the type bytes lie at 0, 5 and 10, and the data of row 2 starts at 11.
        const uint8_t type = f[size_t(r) * (rowBytes + 1)];
        for (int i = 0; i < rowBytes; ++i) {
            // The left neighbour is the same channel one pixel back, so the distance is bpp bytes
            // and not 1. Neighbours outside the image count as 0.
            const int a = i >= bpp ? x[size_t(r) * rowBytes + i - bpp] : 0;
            const int b = r > 0 ? x[size_t(r - 1) * rowBytes + i] : 0;
            const int c = r > 0 && i >= bpp ? x[size_t(r - 1) * rowBytes + i - bpp] : 0;
            // A type above 3 falls through to Paeth here, whereas the function under test refuses
            // 5 and up, so callers keep the type within 0 to 4.
            const int pred = type == 0   ? 0
                             : type == 1 ? a
                             : type == 2 ? b
                             : type == 3 ? (a + b) / 2
                                         : Paeth(a, b, c);
            // The sum is taken modulo 256 by the cast: 200 + 100 gives 44. The filter subtracts
            // modulo 256 too, which is what makes the pair lossless.
            x[size_t(r) * rowBytes + i] = uint8_t(f[size_t(r) * (rowBytes + 1) + 1 + i] + pred);
        }
    }
    return x;
}

// The fixed cases hold both implementations to literal answers, so the grid that follows compares
// two functions already tied to known values.
TEST(PngFilter, PaethPredictor) {
    // In the last case 3 + 7 - 5 gives an estimate of 5, at distances 2, 2 and 0, so the corner
    // value 5 is chosen. For 255, 0, 128 the estimate is 127 and the corner is again nearest.
    const struct {
        int a, b, c, expected;
    } cases[] = {{10, 10, 10, 10}, {10, 20, 10, 20},   {20, 10, 20, 10},
                 {0, 255, 255, 0}, {255, 0, 128, 128}, {3, 7, 5, 5}};
    for (const auto& t : cases) {
        EXPECT_EQ(VPaethPredictor(t.a, t.b, t.c), t.expected) << t.a << " " << t.b << " " << t.c;
        EXPECT_EQ(Paeth(t.a, t.b, t.c), t.expected);
    }
    // Uneven steps cover about 165,000 triples instead of 16.7 million, which keeps the test
    // quick. ASSERT stops at the first mismatch rather than printing thousands.
    for (int a = 0; a < 256; a += 5)
        for (int b = 0; b < 256; b += 7)
            for (int c = 0; c < 256; c += 3) ASSERT_EQ(VPaethPredictor(a, b, c), Paeth(a, b, c));
}

// Starts from one accepted call and then varies its arguments, so that a refusal can be put down
// to the changed argument.
TEST(PngFilter, UnfilterRefusesBadShapes) {
    // Three rows of four bytes need 3 * (4 + 1) = 15 bytes, and the zeros make each row's type
    // None.
    Bytes f(3 * 5, 0);
    Bytes out(64);
    EXPECT_TRUE(VPngUnfilterRows(f.data(), 15, 4, 3, 1, out.data()));
    // The length must match exactly, neither longer nor shorter. In the last case 2^20 bytes by
    // 2^11 rows is 2^31, one more than int32_t can hold, so a 32-bit product would overflow.
    const struct {
        const char* name;
        const uint8_t* data;
        int32_t length, rowBytes, rows, bpp;
        uint8_t* out;
    } cases[] = {
        {"one byte too long", f.data(), 16, 4, 3, 1, out.data()},
        {"one byte too short", f.data(), 14, 4, 3, 1, out.data()},
        {"null input", nullptr, 15, 4, 3, 1, out.data()},
        {"null output", f.data(), 15, 4, 3, 1, nullptr},
        {"zero rows", f.data(), 15, 5, 0, 1, out.data()},
        {"zero bytes per pixel", f.data(), 15, 4, 3, 0, out.data()},
        {"above 2^30", f.data(), 15, 1 << 20, 1 << 11, 1, out.data()},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(VPngUnfilterRows(c.data, c.length, c.rowBytes, c.rows, c.bpp, c.out)) << c.name;
    // Row 2 starts at 2 * 5 = 10, and 5 is the first value after the valid types 0 to 4. The rows
    // before it are valid, so the type check has to reach the last row.
    f[2 * 5] = 5;  // the last row's filter type
    EXPECT_FALSE(VPngUnfilterRows(f.data(), 15, 4, 3, 1, out.data()));
}

// Every filter type on every row shape, through the vector paths and the byte-by-byte paths, against
// the plain rules; and filtering then unfiltering gives the pixels back.
TEST(PngFilter, UnfilterMatchesTheRulesOnEveryPath) {
    // The shapes include a row of a single pixel, lengths that are not multiples of 16, and 10
    // bytes at 4 per pixel, where the last pixel is cut short.
    const struct {
        int rowBytes, bpp;
    } shapes[] = {{1, 1},  {7, 1},   {30, 2}, {48, 3}, {99, 3}, {64, 4},
                  {10, 4}, {200, 4}, {96, 6}, {96, 8}, {33, 3}};
    for (const auto& s : shapes) {
        const int rows = 7;
        // The seed comes from the shape, so a failure repeats with the same pixels on the next
        // run.
        const Bytes pixels = vtest::RandomBytes(size_t(s.rowBytes) * rows, uint64_t(s.rowBytes * 31 + s.bpp));
        for (int pattern = 0; pattern < 6; ++pattern) {
            // Filter each row with a type from the pattern (pattern 5 mixes them).
            Bytes f;
            for (int r = 0; r < rows; ++r) {
                // Over the seven rows the mixed pattern gives types 0, 3, 1, 4, 2, 0, 3, so a row
                // is also rebuilt on top of one that used a different type.
                const int type = pattern < 5 ? pattern : (r * 3) % 5;
                f.push_back(uint8_t(type));
                Bytes row(size_t(s.rowBytes));
                // The row above is passed as raw pixels, not in its filtered form, because the
                // decoder will predict from rebuilt pixels. The first row has none and passes
                // null.
                VPngFilterRow(type, &pixels[size_t(r) * s.rowBytes],
                              r ? &pixels[size_t(r - 1) * s.rowBytes] : nullptr, s.rowBytes, s.bpp,
                              row.data());
                f.insert(f.end(), row.begin(), row.end());
            }
            // Proves the filter output with the reference first, so that a failure further down
            // points to the unfilter and not to its input.
            ASSERT_TRUE(ReferenceUnfilter(f, s.rowBytes, rows, s.bpp) == pixels)
                << s.rowBytes << " " << pattern;
            for (bool scalar : {false, true}) {
                // The guard is made on the heap because it must exist in just one of the two
                // passes. Deleting it at the end of the pass restores the mask.
                ScalarOnly* force = scalar ? new ScalarOnly : nullptr;
                Bytes out(pixels.size());
                EXPECT_TRUE(
                    VPngUnfilterRows(f.data(), int32_t(f.size()), s.rowBytes, rows, s.bpp, out.data()));
                EXPECT_TRUE(out == pixels)
                    << s.rowBytes << "/" << s.bpp << " pattern " << pattern << " scalar " << scalar;
                delete force;
            }
        }
        // Random filtered bytes (not made by our filter) against the rules.
        Bytes f = vtest::RandomBytes(size_t(s.rowBytes + 1) * rows, 99);
        // Reduces the random type byte to 0 to 4, since a larger one would be refused. The data
        // bytes stay random, which reaches sums the project's own filter might not produce.
        for (int r = 0; r < rows; ++r) f[size_t(r) * (s.rowBytes + 1)] %= 5;
        const Bytes expected = ReferenceUnfilter(f, s.rowBytes, rows, s.bpp);
        for (bool scalar : {false, true}) {
            ScalarOnly* force = scalar ? new ScalarOnly : nullptr;
            Bytes out(expected.size());
            EXPECT_TRUE(VPngUnfilterRows(f.data(), int32_t(f.size()), s.rowBytes, rows, s.bpp, out.data()));
            EXPECT_TRUE(out == expected) << s.rowBytes << "/" << s.bpp << " scalar " << scalar;
            delete force;
        }
    }
}

// Compares filter output with predictions worked out directly from raw pixels, without the
// unfilter, so two matching mistakes in filter and unfilter cannot hide each other.
TEST(PngFilter, FilterMatchesTheRulesOnEveryPath) {
    // Row lengths around the 16-byte steps and the first pixel, with and without a row above;
    // type 7 acts as Paeth.
    const struct {
        // The shape of 2 bytes at 4 per pixel is shorter than one pixel, so no byte in it has a
        // left neighbour.
        int rowBytes, bpp;
    } shapes[] = {{1, 1}, {2, 4}, {5, 3}, {16, 1}, {17, 1}, {33, 3}, {64, 4}, {71, 2}, {96, 6}, {100, 8}};
    for (const auto& s : shapes) {
        // One buffer holds both rows, the one above first, so the pointers stay valid as long as
        // rows lives.
        const Bytes rows = vtest::RandomBytes(size_t(s.rowBytes) * 2, uint64_t(s.rowBytes * 7 + s.bpp));
        const uint8_t* above = rows.data();
        const uint8_t* row = rows.data() + s.rowBytes;
        for (int type : {0, 1, 2, 3, 4, 7}) {
            for (bool withAbove : {true, false}) {
                Bytes expected(size_t(s.rowBytes));
                for (int i = 0; i < s.rowBytes; ++i) {
                    const int a = i >= s.bpp ? row[i - s.bpp] : 0;
                    const int b = withAbove ? above[i] : 0;
                    // The corner needs both a row above and a pixel to the left; if either is
                    // absent it counts as 0.
                    const int c = withAbove && i >= s.bpp ? above[i - s.bpp] : 0;
                    const int pred = type == 0   ? 0
                                     : type == 1 ? a
                                     : type == 2 ? b
                                     : type == 3 ? (a + b) / 2
                                                 : Paeth(a, b, c);
                    // Wraps modulo 256: a pixel of 10 with a prediction of 20 is stored as 246,
                    // and 246 + 20 gives 10 again.
                    expected[size_t(i)] = uint8_t(row[i] - pred);
                }
                for (bool scalar : {false, true}) {
                    ScalarOnly* force = scalar ? new ScalarOnly : nullptr;
                    Bytes out(size_t(s.rowBytes));
                    VPngFilterRow(type, row, withAbove ? above : nullptr, s.rowBytes, s.bpp, out.data());
                    EXPECT_TRUE(out == expected) << s.rowBytes << "/" << s.bpp << " type " << type
                                                 << " above " << withAbove << " scalar " << scalar;
                    delete force;
                }
            }
        }
    }
}

TEST(PngFilter, AverageSumsWithoutByteOverflow) {
    // Row 0 is all 200; row 1 is Average-filtered: its first pixel predicts 100 (left 0, up 200),
    // and from then on left 200 and up 200 predict 200, not (400 mod 256) / 2 = 72.
    for (int bpp : {1, 3, 4}) {
        const int rowBytes = bpp * 3;
        // The zero fill also sets row 0's type byte to None, so its 200s are taken as they are.
        Bytes f(size_t(rowBytes + 1) * 2, 0);
        for (int i = 0; i < rowBytes; ++i) f[size_t(1 + i)] = 200;
        // For bpp = 1 the buffer is 0, 200, 200, 200, 3, 100, 0, 0: the 3 at index 4 is row 1's
        // type, Average.
        f[size_t(rowBytes + 1)] = 3;
        // The first pixel stores 100 on top of a prediction of 100. The later bytes stay 0, so
        // their result is the prediction alone and a wrapped sum would show at once.
        for (int i = 0; i < bpp; ++i) f[size_t(rowBytes + 2 + i)] = 100;
        for (bool scalar : {false, true}) {
            ScalarOnly* force = scalar ? new ScalarOnly : nullptr;
            Bytes out(size_t(rowBytes) * 2);
            ASSERT_TRUE(VPngUnfilterRows(f.data(), int32_t(f.size()), rowBytes, 2, bpp, out.data()));
            EXPECT_TRUE(out == Bytes(out.size(), 200)) << bpp << " scalar " << scalar;
            delete force;
        }
    }
    // The same rule in the filter: 200 - (200 + 200) / 2 is 0, while a sum wrapped to 144 would
    // predict 72 and leave 128.
    uint8_t row[2] = {200, 200}, prev[2] = {200, 200}, filtered[2];
    VPngFilterRow(3, row, prev, 2, 1, filtered);
    EXPECT_EQ(filtered[1], 0);
}

TEST(PngFilter, EncoderChoosesTheFirstLowestScore) {
    // A first row of one non-zero value: Sub scores lowest (Paeth ties but comes later).
    VByteBuffer constant = VByteBuffer::FromBytes(Bytes(12, 77).data(), 12);
    // Sub leaves just the first pixel, scoring 3 * 77 = 231, against 12 * 77 = 924 for None and
    // Up, and 582 for Average.
    VByteBuffer f = VPngFilterRows(constant, 12, 1, 3);
    ASSERT_EQ(f.Size(), 13u);
    EXPECT_EQ(f.Data()[0], 1);
    // A row of zeros: five equal scores, None wins.
    VByteBuffer zeros = VByteBuffer::Zeroed(24);
    // The output is two rows of 1 + 12 bytes, so the second type byte is at index 13.
    f = VPngFilterRows(zeros, 12, 2, 3);
    ASSERT_EQ(f.Size(), 26u);
    EXPECT_EQ(f.Data()[0], 0);
    EXPECT_EQ(f.Data()[13], 0);
    // Refusals.
    EXPECT_TRUE(VPngFilterRows(zeros, 12, 3, 3).IsEmpty());
    // A row length or pixel size of zero gives an empty buffer, as does the request above for 36
    // bytes out of 24.
    EXPECT_TRUE(VPngFilterRows(zeros, 0, 2, 3).IsEmpty());
    EXPECT_TRUE(VPngFilterRows(zeros, 12, 2, 0).IsEmpty());
}

// Works out the expected choice by brute force and asks for the same type and the same filtered
// bytes. Repeated rows are included because Up scores 0 on them.
TEST(PngFilter, EncoderChoiceEqualsScoringEveryType) {
    // Each case is a row and the row above it; the encoder's choice must be the first type with the
    // lowest sum of absolute signed bytes, scored over all five, whatever shortcut it takes.
    const int rowBytes = 24, bpp = 4;
    const Bytes noise = vtest::RandomBytes(rowBytes, 3);
    const Bytes zeros(rowBytes, 0), white(rowBytes, 255);
    Bytes ramp(rowBytes), oneLate(rowBytes, 0), firstPixel(rowBytes, 0);
    for (int i = 0; i < rowBytes; ++i) ramp[size_t(i)] = uint8_t(i * 9);
    // A single 1 in the last byte: under an identical row None scores 1 and Up scores 0, so an
    // encoder that stopped looking early would wrongly settle on None.
    oneLate[rowBytes - 1] = 1;
    // The value 128 is the signed byte -128, whose absolute value 128 does not fit a signed byte,
    // so it tests the width used while scoring.
    for (int i = 0; i < bpp; ++i) firstPixel[size_t(i)] = 128;
    const struct {
        const char* name;
        Bytes row, above;
        bool hasAbove;
    } cases[] = {
        {"zeros under zeros", zeros, zeros, true},
        {"white under white", white, white, true},
        {"noise repeated", noise, noise, true},
        {"ramp repeated", ramp, ramp, true},
        {"one late byte repeated", oneLate, oneLate, true},
        {"first pixel repeated", firstPixel, firstPixel, true},
        {"zeros, first row", zeros, zeros, false},
        {"white, first row", white, white, false},
        {"white under zeros", white, zeros, true},
        {"zeros under white", zeros, white, true},
        {"noise under white", noise, white, true},
        {"ramp under noise", ramp, noise, true},
    };
    for (const auto& c : cases) {
        uint32_t best = UINT32_MAX;
        int bestType = -1;
        Bytes bestRow;
        for (int type = 0; type <= 4; ++type) {
            Bytes out(rowBytes);
            VPngFilterRow(type, c.row.data(), c.hasAbove ? c.above.data() : nullptr, rowBytes, bpp,
                          out.data());
            uint32_t score = 0;
            // Bytes count by their distance from zero as signed values: 255 is -1 and adds 1, so a
            // white row of 24 bytes scores just 24 under None.
            for (uint8_t b : out) score += uint32_t(std::abs(int(int8_t(b))));
            // The strict comparison keeps the earlier type on a tie, which is the encoder's rule
            // too.
            if (score < best) {
                best = score;
                bestType = type;
                bestRow = out;
            }
        }
        // The result has room for the type byte in front of the row, while the scratch buffer
        // holds one row without it.
        Bytes got(rowBytes + 1), scratch(rowBytes);
        VPngFilterRowBest(c.row.data(), c.hasAbove ? c.above.data() : nullptr, rowBytes, bpp, got.data(),
                          scratch.data());
        EXPECT_EQ(int(got[0]), bestType) << c.name;
        EXPECT_TRUE(Bytes(got.begin() + 1, got.end()) == bestRow) << c.name;
    }
}

// Encodes one image on both paths and decodes it. Equal outputs mean that the vector scoring and
// the scalar scoring also pick the same type for each row.
TEST(PngFilter, EncoderRoundTripsAndPathsAgree) {
    // A smooth image with noise, so that different rows choose different filters.
    const int rowBytes = 3 * 150, rows = 60;
    Bytes pixels(size_t(rowBytes) * rows);
    const Bytes noise = vtest::RandomBytes(pixels.size(), 7);
    // Rows alternate in groups of ten between a horizontal ramp and a flat level, and every third
    // row gets noise up to 127 instead of 3.
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < rowBytes; ++i)
            pixels[size_t(r) * rowBytes + i] =
                uint8_t((r % 20 < 10 ? i : r * 4) + (noise[size_t(r) * rowBytes + i] & (r % 3 ? 3 : 127)));
    const VByteBuffer in = VByteBuffer::FromBytes(pixels.data(), uint32_t(pixels.size()));
    VByteBuffer fast = VPngFilterRows(in, rowBytes, rows, 3);
    VByteBuffer slow;
    {
        // The inner scope ends the guard before the decoding below, which therefore runs with the
        // earlier feature mask.
        ScalarOnly force;
        slow = VPngFilterRows(in, rowBytes, rows, 3);
    }
    ASSERT_EQ(fast.Size(), size_t(rowBytes + 1) * rows);
    EXPECT_TRUE(fast == slow);
    int used[5] = {};
    // The remainder keeps the index inside used even if the encoder wrote a bad type byte;
    // decoding further down would refuse such a byte.
    for (int r = 0; r < rows; ++r) ++used[fast.Data()[size_t(r) * (rowBytes + 1)] % 5];
    // Guards the test itself: if one type won everywhere, the image would say little about how the
    // encoder chooses.
    EXPECT_GE(int(used[0] > 0) + int(used[1] > 0) + int(used[2] > 0) + int(used[3] > 0) + int(used[4] > 0),
              2);
    Bytes out(pixels.size());
    ASSERT_TRUE(VPngUnfilterRows(fast.Data(), int32_t(fast.Size()), rowBytes, rows, 3, out.data()));
    EXPECT_TRUE(out == pixels);
}

}  // namespace
