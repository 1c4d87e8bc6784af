// The block-level readers on tiles made by the test encoder: one table of the cases that can hide
// faults (quantiser and loop-filter deltas, CDEF indices of a 128x128 superblock, the Golomb
// remainder of a coefficient), each followed by a marker literal that must read back, so a reader
// that takes one symbol too many or too few fails. Also the scans of the 64-sample transforms, and
// the generated lookup tables against their pinned digest.
#include "Av1SymbolEncoder.h"
#include "Av1Fixtures.h"
#include "File/Image/Av1/VAv1Block.h"
#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1CdfContext.h"
#include "File/Image/Av1/VAv1Coeffs.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1LookupTables.h"
#include "File/Image/Av1/VAv1OutOfRange.h"
#include "File/Image/Av1/VAv1ReconTables.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct Av1BlockStateFree {
    void operator()(VAv1DecoderState* s) const {
        VAv1FreeFrameBuffers(*s);
        delete s;
    }
};
using Av1BlockStatePtr = std::unique_ptr<VAv1DecoderState, Av1BlockStateFree>;

// A one-tile frame of w x h luma samples, its arrays made and its CDFs at the defaults.
Av1BlockStatePtr Av1BlockMakeState(int w, int h, int planes, int baseQIdx) {
    Av1BlockStatePtr s(new VAv1DecoderState());
    s->seq.NumPlanes = uint8_t(planes);
    s->seq.subsampling_x = s->seq.subsampling_y = 1;
    s->FrameWidth = s->UpscaledWidth = w;
    s->FrameHeight = h;
    s->MiCols = 2 * ((w + 7) >> 3);
    s->MiRows = 2 * ((h + 7) >> 3);
    s->base_q_idx = s->CurrentQIndex = baseQIdx;
    s->TxMode = kAv1TxModeSelect;
    s->MiRowEnd = s->MiRows;
    s->MiColEnd = s->MiCols;
    if (!VAv1AllocFrameBuffers(*s)) return nullptr;
    VAv1InitDefaultCdfs(*s->FrameCdfs, baseQIdx);
    std::memcpy(s->TileCdfs, s->FrameCdfs, sizeof(VAv1CdfContext));
    return s;
}

// The block at the frame's top-left corner: no neighbours.
void Av1BlockPlace(VAv1DecoderState& s, int miSize) {
    s.MiRow = s.MiCol = 0;
    s.MiSize = miSize;
    s.AvailU = s.AvailL = 0;
    s.HasChroma = s.seq.NumPlanes > 1;
}

struct Av1BlockCase {
    const char* what;
    std::function<void(VAv1DecoderState&)> setup;
    // Codes the symbols the reader under test is to find, with the encoder's own CDF copy.
    std::function<void(av1test::SymbolEncoder&, VAv1CdfContext&)> encode;
    std::function<void(VAv1DecoderState&, VAv1SymbolDecoder&)> read;
    std::function<void(const VAv1DecoderState&)> check;
};

// The end of a monochrome block's mode info after its deltas: DC_PRED with no neighbours.
void Av1BlockEncodeModeInfoTail(av1test::SymbolEncoder& e, VAv1CdfContext& c) {
    e.Symbol(c.IntraFrameYModeCdf[0][0], 13, 0, true);
}

// A delta magnitude and sign as the deltas code them: 0..2 directly, above through the escape.
void Av1BlockEncodeDelta(av1test::SymbolEncoder& e, uint16_t* cdf, int value) {
    const int abs = value < 0 ? -value : value;
    if (abs < 3) {
        e.Symbol(cdf, 4, abs, true);
    } else {
        e.Symbol(cdf, 4, 3, true);
        // abs = L(n) + 2^n + 1 with the smallest n that reaches it.
        int n = 1;
        while (abs - (1 << n) - 1 >= (1 << n)) ++n;
        e.Literal(uint32_t(n - 1), 3);
        e.Literal(uint32_t(abs - (1 << n) - 1), n);
    }
    if (abs) e.Literal(value < 0 ? 1 : 0, 1);
}

// A 4x4 luma transform block with one DC coefficient of the given level (15 and above through the
// Golomb remainder, coded here as raw prefix and value bits).
void Av1BlockEncodeDcBlock(av1test::SymbolEncoder& e, VAv1CdfContext& c, int level,
                           const std::vector<int>& golomb) {
    e.Symbol(c.TxbSkipCdf[0][0], 2, 0, true);
    e.Symbol(c.IntraTxTypeSet1Cdf[0][0], 7, 1, true);  // DCT_DCT
    e.Symbol(c.EobPt16Cdf[0][0], 5, 0, true);          // eob 1
    e.Symbol(c.CoeffBaseEobCdf[0][0][0], 3, (level > 3 ? 3 : level) - 1, true);
    if (level > 2) {
        int left = level - 3;
        for (int i = 0; i < 4; ++i) {
            const int br = left > 3 ? 3 : left;
            e.Symbol(c.CoeffBrCdf[0][0][0], 4, br, true);
            left -= br;
            if (br < 3) break;
        }
    }
    e.Symbol(c.DcSignCdf[0][0], 2, 0, true);
    for (int bit : golomb) e.Literal(uint32_t(bit), 1);
}

TEST(Av1Block, CasesThatHideFaults) {
    const std::vector<Av1BlockCase> cases = {
        {"a delta q that would take CurrentQIndex below 1 leaves it at 1",
         [](VAv1DecoderState& s) {
             s.CurrentQIndex = 10;
             s.delta_q_present = s.ReadDeltas = 1;
             s.delta_q_res = 2;
             Av1BlockPlace(s, kAv1Block16x16);
         },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             e.Symbol(c.SkipCdf[0], 2, 0, true);
             Av1BlockEncodeDelta(e, c.DeltaQCdf, -8);  // -8 << 2 from 10
             Av1BlockEncodeModeInfoTail(e, c);
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) { VAv1ReadIntraFrameModeInfo(s, d); },
         [](const VAv1DecoderState& s) {
             EXPECT_EQ(s.CurrentQIndex, 1);
             EXPECT_EQ(s.ReadDeltas, 0);
         }},
        {"delta_lf_multi in a one-plane stream reads two values",
         [](VAv1DecoderState& s) {
             s.delta_q_present = s.ReadDeltas = 1;
             s.delta_lf_present = s.delta_lf_multi = 1;
             Av1BlockPlace(s, kAv1Block16x16);
         },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             e.Symbol(c.SkipCdf[0], 2, 0, true);
             Av1BlockEncodeDelta(e, c.DeltaQCdf, 0);
             Av1BlockEncodeDelta(e, c.DeltaLFMultiCdf[0], 2);
             Av1BlockEncodeDelta(e, c.DeltaLFMultiCdf[1], -40);
             Av1BlockEncodeModeInfoTail(e, c);
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) { VAv1ReadIntraFrameModeInfo(s, d); },
         [](const VAv1DecoderState& s) {
             EXPECT_EQ(s.DeltaLF[0], 2);
             EXPECT_EQ(s.DeltaLF[1], -40);
             EXPECT_EQ(s.DeltaLF[2], 0);
             EXPECT_EQ(s.DeltaLF[3], 0);
         }},
        {"a superblock-sized skipped block reads no deltas",
         [](VAv1DecoderState& s) {
             s.delta_q_present = s.ReadDeltas = 1;
             s.delta_lf_present = 1;
             Av1BlockPlace(s, kAv1Block64x64);
         },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             e.Symbol(c.SkipCdf[0], 2, 1, true);
             Av1BlockEncodeModeInfoTail(e, c);
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) { VAv1ReadIntraFrameModeInfo(s, d); },
         [](const VAv1DecoderState& s) {
             EXPECT_EQ(s.skip, 1);
             EXPECT_EQ(s.CurrentQIndex, 100);
             EXPECT_EQ(s.ReadDeltas, 0);
         }},
        {"a 128x128 block writes its CDEF index into all four 64x64 areas",
         [](VAv1DecoderState& s) {
             s.seq.enable_cdef = 1;
             s.seq.use_128x128_superblock = 1;
             s.cdef_bits = 3;
             Av1BlockPlace(s, kAv1Block128x128);
         },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             e.Symbol(c.SkipCdf[0], 2, 0, true);
             e.Literal(5, 3);
             Av1BlockEncodeModeInfoTail(e, c);
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) { VAv1ReadIntraFrameModeInfo(s, d); },
         [](const VAv1DecoderState& s) {
             const int64_t m = s.MiStride;
             EXPECT_EQ(s.CdefIdx[0], 5);
             EXPECT_EQ(s.CdefIdx[16], 5);
             EXPECT_EQ(s.CdefIdx[16 * m], 5);
             EXPECT_EQ(s.CdefIdx[16 * m + 16], 5);
             EXPECT_EQ(s.CdefIdx[32], 0xff);
         }},
        {"a skipped block reads no CDEF index",
         [](VAv1DecoderState& s) {
             s.seq.enable_cdef = 1;
             s.cdef_bits = 3;
             Av1BlockPlace(s, kAv1Block64x64);
         },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             e.Symbol(c.SkipCdf[0], 2, 1, true);
             Av1BlockEncodeModeInfoTail(e, c);
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) { VAv1ReadIntraFrameModeInfo(s, d); },
         [](const VAv1DecoderState& s) { EXPECT_EQ(s.CdefIdx[0], 0xff); }},
        {"a level of 15 with 20 zero Golomb bits takes exactly 20 more, noted as out of range",
         [](VAv1DecoderState& s) {
             Av1BlockPlace(s, kAv1Block4x4);
             // 10 bits and a DC quantiser (310) whose product with the level falls inside the
             // clamp once cut to 24 bits, so the dequantised value shows every bit read.
             s.seq.BitDepth = 10;
             s.DeltaQYDc = -13;
         },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             std::vector<int> bits(20, 0);
             for (int i = 19; i >= 0; --i) bits.push_back((0xabcde >> i) & 1);
             Av1BlockEncodeDcBlock(e, c, 15, bits);
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) {
             const uint64_t before = VAv1OutOfRangeCountForTesting();
             EXPECT_EQ(VAv1ReadCoeffs(s, d, 0, 0, 0, kAv1Tx4x4), 1);
             EXPECT_EQ(VAv1OutOfRangeCountForTesting() - before, 1u);
         },
         [](const VAv1DecoderState& s) {
             // (2^20 | 0xabcde) + 14, kept to its low 20 bits, times 310, kept to its low 24.
             EXPECT_EQ(vav1::Dc_Qlookup[1][87], 310);
             EXPECT_EQ(s.Dequant[0], (((0xabcde + 14) & 0xfffff) * 310) & 0xffffff);
             EXPECT_EQ(s.DequantRows, 4);
             EXPECT_EQ(s.AboveLevelContext[0][0], 63);
             EXPECT_EQ(s.AboveDcContext[0][0], 2);
             EXPECT_EQ(s.LeftLevelContext[0][0], 63);
         }},
        {"a short Golomb remainder", [](VAv1DecoderState& s) { Av1BlockPlace(s, kAv1Block4x4); },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) {
             Av1BlockEncodeDcBlock(e, c, 15, {0, 0, 1, 1, 0});
         },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) {
             const uint64_t before = VAv1OutOfRangeCountForTesting();
             EXPECT_EQ(VAv1ReadCoeffs(s, d, 0, 0, 0, kAv1Tx4x4), 1);
             EXPECT_EQ(VAv1OutOfRangeCountForTesting(), before);
         },
         [](const VAv1DecoderState& s) {
             EXPECT_EQ(s.Dequant[0], (0b110 + 14) * vav1::Dc_Qlookup[0][100]);
             EXPECT_EQ(s.AboveLevelContext[0][0], 20);
         }},
        {"a level below 15 reads no remainder", [](VAv1DecoderState& s) { Av1BlockPlace(s, kAv1Block4x4); },
         [](av1test::SymbolEncoder& e, VAv1CdfContext& c) { Av1BlockEncodeDcBlock(e, c, 7, {}); },
         [](VAv1DecoderState& s, VAv1SymbolDecoder& d) {
             EXPECT_EQ(VAv1ReadCoeffs(s, d, 0, 0, 0, kAv1Tx4x4), 1);
         },
         [](const VAv1DecoderState& s) { EXPECT_EQ(s.Dequant[0], 7 * vav1::Dc_Qlookup[0][100]); }},
    };
    for (const Av1BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        Av1BlockStatePtr s = Av1BlockMakeState(128, 128, 1, 100);
        ASSERT_TRUE(s);
        c.setup(*s);
        av1test::ReadEncodedTile(c.encode, [&](VAv1SymbolDecoder& d) { c.read(*s, d); });
        c.check(*s);
    }
}

// Transforms with a 64-sample side code only their top-left 32 x 32 (16 x 32, 32 x 16): every scan
// position lies in that area and each is visited once.
TEST(Av1Block, ScansOfLargeTransformsCoverTheirCodedArea) {
    struct Case {
        int txSz;
        int count;
    };
    for (const Case c :
         {Case{kAv1Tx64x64, 1024}, Case{kAv1Tx32x32, 1024}, Case{11, 1024}, Case{12, 1024},
          Case{kAv1Tx16x64, 512}, Case{kAv1Tx64x16, 512}, Case{kAv1Tx16x16, 256}, Case{kAv1Tx4x4, 16}}) {
        for (int txType : {int(kAv1DctDct), int(kAv1Idtx), int(kAv1VDct), int(kAv1HDct)}) {
            if (vav1::Tx_Size_Sqr_Up[c.txSz] >= kAv1Tx32x32 && txType >= kAv1VDct) continue;
            std::set<int> seen;
            for (int i = 0; i < c.count; ++i) {
                const int pos = VAv1ScanPosition(c.txSz, txType, i);
                EXPECT_GE(pos, 0);
                EXPECT_LT(pos, c.count);
                seen.insert(pos);
            }
            EXPECT_EQ(int(seen.size()), c.count) << "size " << c.txSz << " type " << txType;
        }
    }
    // The first positions of a 16x16 row scan walk the first row; the column scan the first column.
    EXPECT_EQ(VAv1ScanPosition(kAv1Tx16x16, kAv1VDct, 1), 1);
    EXPECT_EQ(VAv1ScanPosition(kAv1Tx16x16, kAv1HDct, 1), 16);
}

// The level loop clears its context planes only down to two rows below the last coefficient's
// anti-diagonal, which holds only while every 2-D scan walks the diagonals in order.
TEST(Av1Block, TwoDimensionalScansNeverStepBackADiagonal) {
    for (int txSz = 0; txSz < 19; ++txSz) {
        const int adj = vav1::Adjusted_Tx_Size[txSz];
        const int bwl = vav1::Tx_Width_Log2[adj];
        const int area = vav1::Tx_Width[adj] * vav1::Tx_Height[adj];
        for (int txType = 0; txType < 16; ++txType) {
            if (VAv1TxClass(txType) != kAv1TxClass2D) continue;
            int diagonal = 0;
            for (int i = 0; i < area; ++i) {
                const int pos = VAv1ScanPosition(txSz, txType, i);
                const int d = (pos >> bwl) + (pos & ((1 << bwl) - 1));
                ASSERT_GE(d, diagonal) << "size " << txSz << " type " << txType << " index " << i;
                diagonal = d;
            }
        }
    }
}

// The coefficient reader clears Dequant down to the row of the largest position in its list of
// nonzero levels, read eight entries at a time: the levels in the top bits (15 sets the sign bit
// of a 16-bit lane) and the stale entries past the list's end must not count.
TEST(Av1Block, LargestCoeffPositionIgnoresLevelsAndStaleEntries) {
    for (int count = 1; count <= 24; ++count) {
        for (int largestAt : {0, count / 2, count - 1}) {
            std::vector<uint16_t> list(24, uint16_t(15 << 10 | 1023));
            for (int k = 0; k < count; ++k) list[size_t(k)] = uint16_t((k % 15 + 1) << 10 | (k * 7) % 40);
            list[size_t(largestAt)] = uint16_t(15 << 10 | 517);
            EXPECT_EQ(VAv1LargestCoeffPosition(list.data(), count), 517) << count << " " << largestAt;
        }
    }
    const uint16_t dcOnly[8] = {1 << 10, 1023, 1023, 1023, 1023, 1023, 1023, 1023};
    EXPECT_EQ(VAv1LargestCoeffPosition(dcOnly, 1), 0);
}

TEST(Av1LookupTables, MatchPinnedDigestAndStandard) {
    int values = 0;
    const std::string hex = av1test::TableListDigest(vav1::kLookupTableList, values);
    EXPECT_EQ(values, 6286);
    // The value scripts/gen_av1_tables.py prints.
    EXPECT_EQ(hex, "50f35b9073c0e353a5162d60362a5563ee051caef7364b562a791c8a3d8fa2d0");

    // Values read off the standard, including the row of Split_Tx_Size that lacks a comma there.
    EXPECT_EQ(vav1::Split_Tx_Size[12], kAv1Tx32x32);
    EXPECT_EQ(vav1::Split_Tx_Size[13], 5);  // TX_4X16 splits to TX_4X8
    EXPECT_EQ(vav1::Split_Tx_Size[18], kAv1Tx32x16);
    EXPECT_EQ(vav1::Partition_Subsize[3][kAv1Block128x128], kAv1Block64x64);
    EXPECT_EQ(vav1::Partition_Subsize[8][kAv1Block128x128], kAv1BlockInvalid);
    EXPECT_EQ(vav1::Coeff_Base_Pos_Ctx_Offset[2], 36);
    EXPECT_EQ(vav1::Default_Scan_32x32[1023], 1023);
    EXPECT_EQ(vav1::Wiener_Taps_Mid[1], -7);
    EXPECT_EQ(vav1::Sgr_Params[15][1], 75);
    EXPECT_EQ(vav1::Mode_To_Txfm[kAv1UvCflPred], kAv1DctDct);
}

}  // namespace
