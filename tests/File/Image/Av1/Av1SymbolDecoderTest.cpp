// The AV1 symbol decoder and CDF context: the default tables pinned by digest and spot values from
// the standard, the context's layout, round trips through a test encoder written as the decoder's
// inverse (symbols of every CDF shape with and without adaptation, literals, NS(n), the
// subexponential code), and the edge cases of tile start, exit and adaptation.
#include "Av1SymbolEncoder.h"
#include "File/Image/Av1/VAv1CdfContext.h"
#include "File/Image/Av1/VAv1CdfTables.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

#include "Crypto/VSha256.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(Av1CdfTables, MatchPinnedDigestAndStandard) {
    std::vector<uint8_t> words;
    int tables = 0;
    for (const vav1::VAv1CdfTableRef& t : vav1::kDefaultCdfTableList) {
        for (int i = 0; i < t.count; ++i) {
            words.push_back(uint8_t(t.values[i]));
            words.push_back(uint8_t(t.values[i] >> 8));
        }
        ++tables;
    }
    EXPECT_EQ(tables, 72);
    EXPECT_EQ(words.size(), 2u * 18537);
    uint8_t digest[32];
    VSha256::Hash(words.data(), words.size(), digest);
    std::string hex;
    for (uint8_t byte : digest)
        hex += std::string(1, "0123456789abcdef"[byte >> 4]) + "0123456789abcdef"[byte & 15];
    // The value scripts/gen_av1_tables.py prints.
    EXPECT_EQ(hex, "c90438424d9f579882867fc9aa749a905a8d37b18afc5d681eb37618ecfefd0a");

    // A few values read off the standard's tables, including the ones it writes as products.
    EXPECT_EQ(vav1::Default_Intra_Frame_Y_Mode_Cdf[0][0][0], 15588);
    EXPECT_EQ(vav1::Default_Intra_Frame_Y_Mode_Cdf[0][1][12], 32768);
    EXPECT_EQ(vav1::Default_Intrabc_Cdf[0], 30531);
    EXPECT_EQ(vav1::Default_Filter_Intra_Mode_Cdf[3], 29558);
    EXPECT_EQ(vav1::Default_Segment_Id_Predicted_Cdf[2][0], 128 * 128);
    EXPECT_EQ(vav1::Default_Mv_Bit_Cdf[9][0], 240 * 128);
    EXPECT_EQ(vav1::Default_Mv_Joint_Cdf[2], 19328);
    EXPECT_EQ(vav1::Default_Delta_Lf_Cdf[2], 32677);
    EXPECT_EQ(vav1::Default_Cfl_Sign_Cdf[6], 32294);
    EXPECT_EQ(vav1::Default_Inter_Tx_Type_Set3_Cdf[3][0], 748);
    EXPECT_EQ(vav1::Default_Dc_Sign_Cdf[0][0][1][0], 128 * 102);
    EXPECT_EQ(vav1::Default_Coeff_Base_Eob_Cdf[0][0][0][0][1], 29055);
    EXPECT_EQ(vav1::Default_Coeff_Br_Cdf[0][0][0][0][0], 14298);
    EXPECT_EQ(vav1::Default_Coeff_Br_Cdf[3][4][1][20][2], 24576);
}

// One CDF of the context: where it starts (in 16-bit words) and its number of symbols.
struct Av1CdfSlot {
    size_t offset;
    int n;
};

// Walks the context as consecutive CDFs, each ending in 32768 and a counter.
std::vector<Av1CdfSlot> Av1CdfSlots(const VAv1CdfContext& cdfs) {
    const uint16_t* w = reinterpret_cast<const uint16_t*>(&cdfs);
    const size_t count = sizeof(VAv1CdfContext) / 2;
    std::vector<Av1CdfSlot> slots;
    size_t start = 0;
    for (size_t i = 0; i + 1 < count && start < count; ++i) {
        if (w[i] == 32768 && w[i + 1] <= 32) {
            slots.push_back({start, int(i - start + 1)});
            start = i + 2;
            i = start - 1;
        }
    }
    EXPECT_EQ(start, count) << "the block does not end with a whole CDF";
    return slots;
}

TEST(Av1CdfContext, DefaultsFillTheBlockInOrder) {
    auto cdfs = std::make_unique<VAv1CdfContext>();
    std::memset(cdfs.get(), 0xAB, sizeof(VAv1CdfContext));
    VAv1InitDefaultCdfs(*cdfs, 0);

    // Every entry is a CDF with a zero counter, and the number of CDFs of each size is the one of
    // the arrays the block holds.
    std::map<int, int> shapes;
    const uint16_t* w = reinterpret_cast<const uint16_t*>(cdfs.get());
    for (const Av1CdfSlot& s : Av1CdfSlots(*cdfs)) {
        ++shapes[s.n];
        EXPECT_EQ(w[s.offset + s.n], 0);
        for (int i = 1; i < s.n; ++i) ASSERT_LE(w[s.offset + i - 1], w[s.offset + i]) << s.offset;
    }
    const std::map<int, int> expected = {{2, 309}, {3, 60},  {4, 622}, {5, 54}, {6, 14},  {7, 62},  {8, 22},
                                         {9, 4},   {10, 14}, {11, 6},  {12, 1}, {13, 38}, {14, 13}, {16, 8}};
    EXPECT_EQ(shapes, expected);

    // Arrays filled by copies and the ends of the block.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0, std::memcmp(cdfs->DeltaLFMultiCdf[i], cdfs->DeltaLFCdf, 10)) << i;
    EXPECT_EQ(0, std::memcmp(cdfs->DeltaLFCdf, vav1::Default_Delta_Lf_Cdf, 10));
    EXPECT_EQ(cdfs->MvClass0HpCdf[1][1][0], 160 * 128);
    EXPECT_EQ(cdfs->MvBitCdf[1][0][8][0], 234 * 128);
    EXPECT_EQ(0, std::memcmp(cdfs->MvClassCdf[1], vav1::Default_Mv_Class_Cdf, sizeof cdfs->MvClassCdf[1]));
    EXPECT_EQ(
        0, std::memcmp(w, vav1::Default_Intra_Frame_Y_Mode_Cdf, sizeof vav1::Default_Intra_Frame_Y_Mode_Cdf));
    EXPECT_EQ(0, std::memcmp(cdfs->CoeffBrCdf, vav1::Default_Coeff_Br_Cdf[0], sizeof cdfs->CoeffBrCdf));
    EXPECT_EQ(w[sizeof(VAv1CdfContext) / 2 - 4], vav1::Default_Coeff_Br_Cdf[0][3][1][20][1]);
}

// The CDFs a round trip codes through: every CDF of the default context, then one uniform CDF of
// each size from 2 to 16 (the context has no 15-symbol CDF).
struct Av1RoundTripCdfs {
    VAv1CdfContext context;
    uint16_t uniform[15][17];
    std::vector<std::pair<uint16_t*, int>> list;

    explicit Av1RoundTripCdfs(int baseQIdx) {
        VAv1InitDefaultCdfs(context, baseQIdx);
        std::memset(uniform, 0, sizeof uniform);
        Rebind();
    }
    Av1RoundTripCdfs(const Av1RoundTripCdfs& other) : context(other.context) {
        std::memcpy(uniform, other.uniform, sizeof uniform);
        Rebind();
    }
    void Rebind() {
        list.clear();
        for (const Av1CdfSlot& s : Av1CdfSlots(context))
            list.push_back({reinterpret_cast<uint16_t*>(&context) + s.offset, s.n});
        for (int n = 2; n <= 16; ++n) {
            uint16_t* cdf = uniform[n - 2];
            if (cdf[n - 1] != 32768) {
                for (int i = 0; i < n; ++i) cdf[i] = uint16_t(32768 * (i + 1) / n);
            }
            list.push_back({cdf, n});
        }
    }
    bool operator==(const Av1RoundTripCdfs& o) const {
        return std::memcmp(&context, &o.context, sizeof context) == 0 &&
               std::memcmp(uniform, o.uniform, sizeof uniform) == 0;
    }
};

enum class Av1AdaptMode { kAdapt, kNoAdaptArgument, kNoAdaptationFlag };

// Codes `count` random symbols over random CDFs, then decodes them twice: through VAv1ReadSymbol
// and through the inline steps. Half the symbols are drawn from the CDF's own distribution, so
// that unlikely symbols and long runs of likely ones both occur.
void Av1SymbolRoundTrip(uint64_t seed, size_t count, Av1AdaptMode mode) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " count " + std::to_string(count) + " mode " +
                 std::to_string(int(mode)));
    const int qs[4] = {0, 40, 100, 200};
    const auto initial = std::make_unique<Av1RoundTripCdfs>(qs[seed % 4]);
    auto enc = std::make_unique<Av1RoundTripCdfs>(*initial);
    const vtest::Bytes random = vtest::RandomBytes(count * 4, seed);
    const bool adapt = mode == Av1AdaptMode::kAdapt || mode == Av1AdaptMode::kNoAdaptationFlag;
    const bool encoderAdapts = mode == Av1AdaptMode::kAdapt;

    av1test::SymbolEncoder encoder;
    std::vector<std::pair<size_t, int>> coded;  // CDF index, symbol
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* r = &random[i * 4];
        // Half the symbols go to the fifteen uniform CDFs, whose counters so reach their limit.
        const size_t which =
            r[1] & 0x80 ? enc->list.size() - 15 + r[0] % 15 : (r[0] | size_t(r[1]) << 8) % enc->list.size();
        auto [cdf, n] = enc->list[which];
        int symbol = r[2] % n;
        if (i & 1) {
            const uint32_t u = (r[2] | uint32_t(r[3]) << 8) & 32767;
            symbol = 0;
            while (symbol < n - 1 && u >= cdf[symbol]) ++symbol;
        }
        encoder.Symbol(cdf, n, symbol, encoderAdapts);
        if (testing::Test::HasFatalFailure()) return;
        coded.push_back({which, symbol});
    }
    const std::vector<uint8_t> tile = encoder.Finish();

    auto viaCall = std::make_unique<Av1RoundTripCdfs>(*initial);
    auto viaInline = std::make_unique<Av1RoundTripCdfs>(*initial);
    const bool flag = mode == Av1AdaptMode::kNoAdaptationFlag;
    VAv1SymbolDecoder a, b;
    VAv1InitSymbolDecoder(a, tile.data(), tile.size(), flag);
    VAv1InitSymbolDecoder(b, tile.data(), tile.size(), flag);
    for (size_t i = 0; i < coded.size(); ++i) {
        auto [cdfA, n] = viaCall->list[coded[i].first];
        uint16_t* cdfB = viaInline->list[coded[i].first].first;
        ASSERT_EQ(VAv1ReadSymbol(a, cdfA, n, adapt), coded[i].second) << "symbol " << i << " of " << n;
        const int s = VAv1DecodeSymbol(b, cdfB, n);
        if (adapt && !b.noAdaptation) VAv1AdaptCdf(cdfB, s, n);
        ASSERT_EQ(s, coded[i].second) << "inline symbol " << i;
    }
    EXPECT_TRUE(VAv1ExitSymbolDecoder(a)) << VAv1SymbolMaxBits(a);
    EXPECT_EQ(VAv1SymbolMaxBits(a), VAv1SymbolMaxBits(b));
    EXPECT_TRUE(*viaCall == *enc);
    EXPECT_TRUE(*viaInline == *enc);
    if (!encoderAdapts) {
        EXPECT_TRUE(*viaCall == *initial);
    }
}

TEST(Av1Symbol, RoundTripsEveryCdfShape) {
    for (Av1AdaptMode mode :
         {Av1AdaptMode::kAdapt, Av1AdaptMode::kNoAdaptArgument, Av1AdaptMode::kNoAdaptationFlag}) {
        for (uint64_t seed = 1; seed <= 4; ++seed) Av1SymbolRoundTrip(seed, 3000, mode);
        // Short tiles, down to none at all (one byte).
        for (uint64_t seed = 10; seed < 30; ++seed) Av1SymbolRoundTrip(seed, seed % 10, mode);
    }
}

// Literals of every width, NS(n) over whole ranges, and the subexponential code of the
// loop-restoration coefficients for every value and every reference (including references out of
// range, which are clamped).
struct Av1CodedValue {
    enum Kind { kLiteral, kNs, kSubexp } kind;
    uint32_t value;
    uint32_t n;  // the literal's width, NS's n
    int32_t low, high, k, reference;
};

void Av1ValueRoundTrip(const std::vector<Av1CodedValue>& values) {
    av1test::SymbolEncoder encoder;
    for (const Av1CodedValue& v : values) {
        switch (v.kind) {
        case Av1CodedValue::kLiteral: encoder.Literal(v.value, int(v.n)); break;
        case Av1CodedValue::kNs: encoder.Ns(v.value, v.n); break;
        case Av1CodedValue::kSubexp:
            encoder.SignedSubexpWithRef(int32_t(v.value), v.low, v.high, v.k, v.reference);
            break;
        }
    }
    const std::vector<uint8_t> tile = encoder.Finish();
    VAv1SymbolDecoder d;
    VAv1InitSymbolDecoder(d, tile.data(), tile.size(), false);
    for (size_t i = 0; i < values.size(); ++i) {
        const Av1CodedValue& v = values[i];
        switch (v.kind) {
        case Av1CodedValue::kLiteral:
            ASSERT_EQ(VAv1ReadLiteral(d, int(v.n)), v.value) << "L(" << v.n << ")";
            break;
        case Av1CodedValue::kNs: ASSERT_EQ(VAv1ReadNs(d, v.n), v.value) << "NS(" << v.n << ")"; break;
        case Av1CodedValue::kSubexp:
            ASSERT_EQ(VAv1ReadSignedSubexpWithRef(d, v.low, v.high, v.k, v.reference), int32_t(v.value))
                << v.low << ".." << v.high << " k " << v.k << " reference " << v.reference;
            break;
        }
    }
    EXPECT_TRUE(VAv1ExitSymbolDecoder(d));
}

std::vector<Av1CodedValue> Av1LiteralsAndNs(uint64_t seed, uint32_t nsFull, int randomPerWidth) {
    const vtest::Bytes r = vtest::RandomBytes(size_t(33 + 5) * randomPerWidth * 4 + 64, seed);
    size_t at = 0;
    auto next = [&] {
        uint32_t x = uint32_t(r[at]) | uint32_t(r[at + 1]) << 8 | uint32_t(r[at + 2]) << 16 |
                     uint32_t(r[at + 3]) << 24;
        at += 4;
        return x;
    };
    std::vector<Av1CodedValue> values;
    for (uint32_t n = 0; n <= 32; ++n) {
        const uint32_t mask = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
        values.push_back({Av1CodedValue::kLiteral, 0, n, 0, 0, 0, 0});
        values.push_back({Av1CodedValue::kLiteral, mask, n, 0, 0, 0, 0});
        for (int i = 0; i < randomPerWidth; ++i)
            values.push_back({Av1CodedValue::kLiteral, next() & mask, n, 0, 0, 0, 0});
    }
    for (uint32_t n = 0; n <= nsFull; ++n) {
        for (uint32_t v = 0; v < std::max(n, 1u); ++v)
            values.push_back({Av1CodedValue::kNs, v, n, 0, 0, 0, 0});
    }
    for (uint32_t n : {1000u, 65535u, 65536u, 0x80000000u, 0xFFFFFFFFu}) {
        values.push_back({Av1CodedValue::kNs, n - 1, n, 0, 0, 0, 0});
        for (int i = 0; i < randomPerWidth; ++i)
            values.push_back({Av1CodedValue::kNs, next() % n, n, 0, 0, 0, 0});
    }
    return values;
}

TEST(Av1Symbol, RoundTripsLiteralsAndNs) { Av1ValueRoundTrip(Av1LiteralsAndNs(7, 300, 20)); }

TEST(Av1Symbol, RoundTripsSubexpOverWholeRanges) {
    // The Wiener taps (low, high, k) and the self-guided projections.
    const int32_t sets[5][3] = {{-5, 11, 1}, {-23, 9, 2}, {-17, 47, 3}, {-96, 32, 4}, {-32, 96, 4}};
    for (const auto& s : sets) {
        std::vector<Av1CodedValue> values;
        for (int32_t reference = s[0] - 2; reference <= s[1] + 1; ++reference) {
            for (int32_t v = s[0]; v < s[1]; ++v) {
                values.push_back({Av1CodedValue::kSubexp, uint32_t(v), 0, s[0], s[1], s[2], reference});
            }
        }
        Av1ValueRoundTrip(values);
    }
    // Wide ranges, where the code runs through many exponent steps, and empty ones that read nothing.
    std::vector<Av1CodedValue> values;
    const vtest::Bytes r = vtest::RandomBytes(4000, 3);
    for (size_t i = 0; i + 8 <= r.size(); i += 8) {
        const int32_t low = -int32_t(r[i] | r[i + 1] << 8);
        const int32_t high =
            low + 2 + int32_t((r[i + 2] | r[i + 3] << 8 | (r[i + 4] & 0x0F) << 16) >> (r[i + 5] % 20));
        const int32_t v = low + int32_t((r[i + 6] | r[i + 7] << 8 | r[i + 3] << 16) % uint32_t(high - low));
        const int32_t reference = low + int32_t((r[i + 1] | r[i + 4] << 8) % uint32_t(high - low));
        values.push_back(
            {Av1CodedValue::kSubexp, uint32_t(v), 0, low, high, int32_t(r[i + 5] % 6), reference});
    }
    values.push_back({Av1CodedValue::kSubexp, uint32_t(7), 0, 7, 8, 2, 0});
    values.push_back({Av1CodedValue::kSubexp, uint32_t(-3), 0, -3, -3, 2, 5});
    Av1ValueRoundTrip(values);
}

TEST(Av1Symbol, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"a one-byte tile starts from 8 bits with SymbolMaxBits -7",
         [] {
             const uint8_t tile[1] = {0x80};
             VAv1SymbolDecoder d;
             VAv1InitSymbolDecoder(d, tile, 1, false);
             EXPECT_EQ(VAv1SymbolMaxBits(d), -7);
             EXPECT_EQ(d.bitPos, 8u);
             EXPECT_EQ(VAv1SymbolValue(d), 32767u ^ (0x80u << 7));
             EXPECT_EQ(d.SymbolRange, 32768u);
             EXPECT_TRUE(VAv1ExitSymbolDecoder(d));
         }},
        {"reading on past the data gives zeros until the exit check refuses the tile",
         [] {
             const uint8_t tile[2] = {0xFF, 0xFF};
             VAv1SymbolDecoder d;
             VAv1InitSymbolDecoder(d, tile, 2, false);
             EXPECT_EQ(VAv1SymbolMaxBits(d), 1);
             while (VAv1SymbolMaxBits(d) >= -14) {
                 EXPECT_TRUE(VAv1ExitSymbolDecoder(d));
                 (void)VAv1ReadLiteral(d, 1);
             }
             EXPECT_FALSE(VAv1ExitSymbolDecoder(d));
             EXPECT_LE(d.bitPos, 16u) << "no bit past the data was taken for data";
         }},
        {"raw bits across the whole-word and last-bytes paths",
         [] {
             const vtest::Bytes data = vtest::RandomBytes(11, 5);
             for (int n = 0; n <= 32; ++n) {
                 for (int start = 0; start <= 11 * 8; ++start) {
                     VAv1SymbolDecoder d;
                     d.data = data.data();
                     d.bitEnd = 11 * 8;
                     d.bitPos = uint64_t(start);
                     uint32_t expected = 0;
                     for (int i = start; i < start + n; ++i) {
                         const uint32_t bit = i < 88 ? (data[i / 8] >> (7 - i % 8)) & 1 : 0;
                         expected = (expected << 1) | bit;
                     }
                     ASSERT_EQ(VAv1ReadBits(d, n), expected) << n << " bits at " << start;
                     EXPECT_EQ(d.bitPos, uint64_t(start + n));
                 }
             }
         }},
        {"the counter stops at 32 and the rate with it",
         [] {
             uint16_t cdf[3] = {16384, 32768, 31};
             VAv1AdaptCdf(cdf, 0, 2);  // rate 5
             EXPECT_EQ(cdf[0], 16384 + (16384 >> 5));
             EXPECT_EQ(cdf[2], 32);
             VAv1AdaptCdf(cdf, 0, 2);  // rate 6
             EXPECT_EQ(cdf[0], 16896 + ((32768 - 16896) >> 6));
             EXPECT_EQ(cdf[2], 32);
             VAv1AdaptCdf(cdf, 1, 2);  // still rate 6
             EXPECT_EQ(cdf[0], 17144 - (17144 >> 6));
             EXPECT_EQ(cdf[2], 32);
         }},
        {"NS(1) and NS(0) read nothing and give 0",
         [] {
             const uint8_t tile[3] = {0x12, 0x34, 0x56};
             VAv1SymbolDecoder d;
             VAv1InitSymbolDecoder(d, tile, 3, false);
             const VAv1SymbolDecoder before = d;
             EXPECT_EQ(VAv1ReadNs(d, 1), 0u);
             EXPECT_EQ(VAv1ReadNs(d, 0), 0u);
             EXPECT_EQ(0, std::memcmp(&before, &d, sizeof d));
         }},
        {"base_q_idx selects the coefficient set at 20, 60 and 120",
         [] {
             // The first txb skip value of each set in the standard's table.
             const uint16_t firstTxbSkip[4] = {31849, 30371, 29614, 26887};
             const int cases[][2] = {{0, 0},  {20, 0},  {21, 1},  {60, 1},
                                     {61, 2}, {120, 2}, {121, 3}, {255, 3}};
             auto cdfs = std::make_unique<VAv1CdfContext>();
             for (const auto& c : cases) {
                 VAv1InitDefaultCdfs(*cdfs, c[0]);
                 EXPECT_EQ(cdfs->TxbSkipCdf[0][0][0], firstTxbSkip[c[1]]) << "base_q_idx " << c[0];
                 EXPECT_EQ(0, std::memcmp(cdfs->CoeffBaseCdf, vav1::Default_Coeff_Base_Cdf[c[1]],
                                          sizeof cdfs->CoeffBaseCdf));
                 EXPECT_EQ(0, std::memcmp(cdfs->CoeffBrCdf, vav1::Default_Coeff_Br_Cdf[c[1]],
                                          sizeof cdfs->CoeffBrCdf));
             }
         }},
        {"with disable_cdf_update the same tile decodes the same twice and leaves the CDFs alone",
         [] {
             const vtest::Bytes tile = vtest::RandomBytes(64, 9);
             auto cdfs = std::make_unique<VAv1CdfContext>();
             VAv1InitDefaultCdfs(*cdfs, 90);
             const auto saved = std::make_unique<VAv1CdfContext>(*cdfs);
             std::vector<int> runs[2];
             for (auto& run : runs) {
                 VAv1SymbolDecoder d;
                 VAv1InitSymbolDecoder(d, tile.data(), tile.size(), true);
                 for (int i = 0; i < 40; ++i) {
                     run.push_back(VAv1ReadSymbol(d, cdfs->PartitionW64Cdf[i % 4], 10, true));
                     run.push_back(VAv1ReadSymbol(d, cdfs->CoeffBaseCdf[i % 5][1][i], 4, true));
                 }
             }
             EXPECT_EQ(runs[0], runs[1]);
             EXPECT_EQ(0, std::memcmp(saved.get(), cdfs.get(), sizeof(VAv1CdfContext)));
         }},
        {"a run of continuation bits stops the subexponential code when b2 passes 24",
         [] {
             av1test::SymbolEncoder encoder;
             // k = 0: b2 runs 0, 0, 1, 2, ... and reaches 25 after 26 continuation bits.
             for (int i = 0; i < 26; ++i) encoder.Bool(1);
             encoder.Literal(0x5A, 8);
             const std::vector<uint8_t> tile = encoder.Finish();
             VAv1SymbolDecoder d;
             VAv1InitSymbolDecoder(d, tile.data(), tile.size(), false);
             EXPECT_EQ(VAv1ReadSignedSubexpWithRef(d, 100, 100 + (1 << 30), 0, 100), 100 + (1 << 25));
             EXPECT_EQ(VAv1ReadLiteral(d, 8), 0x5Au);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// The same round trips over many more seeds and longer tiles (scripts/long-tests).
TEST(Av1SymbolLong, RoundTrips) {
    for (Av1AdaptMode mode :
         {Av1AdaptMode::kAdapt, Av1AdaptMode::kNoAdaptArgument, Av1AdaptMode::kNoAdaptationFlag}) {
        for (uint64_t seed = 100; seed < 140; ++seed) Av1SymbolRoundTrip(seed, 20000, mode);
    }
    for (uint64_t seed = 200; seed < 204; ++seed) Av1ValueRoundTrip(Av1LiteralsAndNs(seed, 700, 200));
}

// xorshift64: the random bounds and tiles of the tests below.
uint64_t Av1NextRandom(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// The side-by-side adaptations (3 and 4 symbols for the level loop, 4 to 16 for the mode
// syntax) against the general step: every symbol and counter on extreme, equal and random CDFs,
// and the entries after the counter untouched.
TEST(Av1Symbol, VectorCdfAdaptationEqualsTheGeneralStep) {
    uint64_t s = 7;
    auto next = [&s] { return Av1NextRandom(s); };
    constexpr int kEntries = 24;
    for (int n = 3; n <= 16; ++n) {
        std::vector<std::vector<uint16_t>> shapes = {
            std::vector<uint16_t>(15, 0), std::vector<uint16_t>(15, 32767), std::vector<uint16_t>(15, 16384)};
        std::vector<uint16_t> rising(15);
        for (int i = 0; i < 15; ++i) rising[size_t(i)] = uint16_t(1 + i * 2300);
        shapes.push_back(rising);
        for (int r = 0; r < 40; ++r) {
            std::vector<uint16_t> b(15);
            for (uint16_t& v : b) v = uint16_t(next() % 32769);
            std::sort(b.begin(), b.begin() + (n - 1));
            shapes.push_back(b);
        }
        for (const std::vector<uint16_t>& shape : shapes)
            for (int count = 0; count <= 33; ++count)
                for (int symbol = 0; symbol < n; ++symbol) {
                    uint16_t general[kEntries];
                    for (int i = 0; i < n - 1; ++i) general[i] = shape[size_t(i)];
                    general[n - 1] = 32768;
                    general[n] = uint16_t(count);
                    for (int i = n + 1; i < kEntries; ++i) general[i] = uint16_t(0xA5A5 + i);
                    uint16_t small[kEntries], wide[kEntries];
                    std::memcpy(small, general, sizeof small);
                    std::memcpy(wide, general, sizeof wide);
                    VAv1AdaptCdf(general, symbol, n);
                    const std::vector<uint16_t> want(general, general + kEntries);
                    const std::string where = "n " + std::to_string(n) + " count " + std::to_string(count) +
                                              " symbol " + std::to_string(symbol) + " first bound " +
                                              std::to_string(shape[0]);
                    if (n <= 4) {
                        VAv1AdaptCdfSmall(small, symbol, n);
                        ASSERT_EQ(std::vector<uint16_t>(small, small + kEntries), want) << "small, " << where;
                    }
                    if (n >= 4) {
                        VAv1AdaptCdfWide(wide, symbol, n);
                        ASSERT_EQ(std::vector<uint16_t>(wide, wide + kEntries), want) << "wide, " << where;
                    }
                }
    }
}

// The side-by-side search of the 4- to 16-symbol CDFs against the general decode: the same symbol
// and decoder state after every read of random tiles (and one read past its end), through CDFs
// with bounds at 0, at 32768, equal, crowded at either end and random, under ranges the skewed
// reads in between move about. Entries past cdf[N - 1] hold values that would change the symbol if
// the search took them for bounds.
TEST(Av1Symbol, VectorSymbolSearchEqualsTheGeneralDecode) {
    uint64_t s = 23;
    auto next = [&s] { return Av1NextRandom(s); };
    std::vector<std::vector<uint8_t>> tiles = {std::vector<uint8_t>(2, 0x00), std::vector<uint8_t>(2, 0xFF)};
    for (int t = 0; t < 6; ++t) {
        std::vector<uint8_t> tile(700);
        for (uint8_t& b : tile) b = uint8_t(next());
        tiles.push_back(tile);
    }
    std::vector<int> symbolsSeen(16 * 16, 0);
    for (size_t t = 0; t < tiles.size(); ++t) {
        VAv1SymbolDecoder fast;
        VAv1InitSymbolDecoder(fast, tiles[t].data(), tiles[t].size(), true);
        for (int step = 0; step < 3000; ++step) {
            const int n = 4 + step % 13;
            uint16_t cdf[24];
            switch ((step / 13) % 6) {
            case 0: std::fill(cdf, cdf + n - 1, uint16_t(0)); break;
            case 1: std::fill(cdf, cdf + n - 1, uint16_t(32768)); break;
            case 2: std::fill(cdf, cdf + n - 1, uint16_t(1 + next() % 32767)); break;
            case 3:
                for (int i = 0; i < n - 1; ++i) cdf[i] = uint16_t(i * (1 + next() % 40));
                break;
            case 4:
                for (int i = 0; i < n - 1; ++i) cdf[i] = uint16_t(32768 - (n - 1 - i) * (1 + next() % 40));
                break;
            default:
                for (int i = 0; i < n - 1; ++i) cdf[i] = uint16_t(next() % 32769);
                std::sort(cdf, cdf + n - 1);
                break;
            }
            cdf[n - 1] = 32768;
            for (int i = n; i < 24; ++i) cdf[i] = uint16_t(next() % 3 == 0 ? 0 : 32768);
            VAv1SymbolDecoder general = fast;
            const int symbol = VAv1DecodeSymbolWide(fast, cdf, n);
            const int want = VAv1DecodeSymbol(general, cdf, n);
            const std::string where =
                "tile " + std::to_string(t) + " step " + std::to_string(step) + " n " + std::to_string(n);
            ASSERT_EQ(symbol, want) << where;
            ASSERT_EQ(fast.dif, general.dif) << where;
            ASSERT_EQ(fast.difBits, general.difBits) << where;
            ASSERT_EQ(fast.SymbolRange, general.SymbolRange) << where;
            ASSERT_EQ(VAv1SymbolMaxBits(fast), VAv1SymbolMaxBits(general)) << where;
            ASSERT_EQ(fast.bitPos, general.bitPos) << where;
            ++symbolsSeen[size_t((n - 1) * 16 + symbol)];
            if (step % 2 == 0) {
                const uint16_t skewed[3] = {uint16_t(1 + next() % 32766), 32768, 0};
                (void)VAv1DecodeSymbol(fast, skewed, 2);
            }
        }
    }
    // Every size reached its first, a middle and its last symbol.
    for (int n = 4; n <= 16; ++n) {
        EXPECT_GT(symbolsSeen[size_t((n - 1) * 16)], 0) << n;
        EXPECT_GT(symbolsSeen[size_t((n - 1) * 16 + n / 2)], 0) << n;
        EXPECT_GT(symbolsSeen[size_t((n - 1) * 16 + n - 1)], 0) << n;
    }
}

// The branch-free read_bool against the general decode of the CDF {16384, 32768}: the same bit and
// the same decoder state after every read, on random tiles, tiles of all zero and all one bytes,
// and a tile read past its end; skewed symbols in between move the range about.
TEST(Av1Symbol, ReadBoolEqualsTheGeneralDecode) {
    uint64_t s = 11;
    auto next = [&s] { return Av1NextRandom(s); };
    std::vector<std::vector<uint8_t>> tiles = {
        std::vector<uint8_t>(600, 0x00), std::vector<uint8_t>(600, 0xFF), std::vector<uint8_t>(3, 0x5A)};
    for (int t = 0; t < 6; ++t) {
        std::vector<uint8_t> tile(600);
        for (uint8_t& b : tile) b = uint8_t(next());
        tiles.push_back(tile);
    }
    static constexpr uint16_t kHalf[3] = {16384, 32768, 0};
    for (size_t t = 0; t < tiles.size(); ++t) {
        VAv1SymbolDecoder fast;
        VAv1InitSymbolDecoder(fast, tiles[t].data(), tiles[t].size(), true);
        for (int step = 0; step < 4000; ++step) {
            VAv1SymbolDecoder general = fast;
            const uint32_t bit = VAv1ReadBool(fast);
            const int want = VAv1DecodeSymbol(general, kHalf, 2);
            const std::string where = "tile " + std::to_string(t) + " step " + std::to_string(step);
            ASSERT_EQ(int(bit), want) << where;
            ASSERT_EQ(fast.dif, general.dif) << where;
            ASSERT_EQ(fast.difBits, general.difBits) << where;
            ASSERT_EQ(fast.SymbolRange, general.SymbolRange) << where;
            ASSERT_EQ(VAv1SymbolMaxBits(fast), VAv1SymbolMaxBits(general)) << where;
            ASSERT_EQ(fast.bitPos, general.bitPos) << where;
            if (step % 3 == 0) {
                const uint16_t skewed[3] = {uint16_t(1 + next() % 32766), 32768, 0};
                (void)VAv1DecodeSymbol(fast, skewed, 2);
            }
        }
    }
}

}  // namespace
