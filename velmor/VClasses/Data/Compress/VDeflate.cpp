#include "Data/Compress/VDeflate.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "Data/Checksum/VChecksum.h"
#include "Data/Compress/VDeflateTables.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace {

using vdeflate::kCodeLengthOrder;
using vdeflate::kDistanceBase;
using vdeflate::kLengthBase;

constexpr int32_t kWindowSize = 32768;  // RFC 1951 §2: distances reach at most 32768 bytes back
constexpr int32_t kHashSize = 32768;
constexpr int32_t kMinMatch = 3;
constexpr int32_t kMaxMatch = 258;
constexpr int32_t kSymbolCapacity = 32768;
constexpr int32_t kLiteralLengthSymbols = 286;
constexpr int32_t kEndOfBlock = 256;
constexpr int64_t kMaxInput = (int64_t(1) << 30) - 1;
constexpr int64_t kMaxOutput = VByteBuffer::kMaxSize;

struct LevelParameters {
    int32_t chainLength;  // candidates examined per position
    int32_t niceLength;   // a match this long ends the search
    bool lazy;            // look one position ahead before taking a match
    int32_t lazyLimit;    // matches this long are taken without looking ahead
    int32_t goodLength;   // after a match this long, a quarter of the chain is searched
    int32_t longMatch;    // without lazy matching: a match this long hashes only its last position
};

constexpr LevelParameters kLevels[10] = {
    {0, 0, false, 0, 0, 0},        {4, 16, false, 0, 0, 16},
    {8, 32, false, 0, 0, 16},      {16, 32, false, 0, 0, kMaxMatch + 1},
    {16, 16, true, 4, 4, 0},       {32, 32, true, 16, 8, 0},
    {128, 128, true, 16, 8, 0},    {256, 128, true, 32, 8, 0},
    {1024, 258, true, 128, 32, 0}, {4096, 258, true, 258, 32, 0},
};
// VZlibCompressFastest: one candidate per position. On PDF object text (a merge's object streams)
// about a quarter less time than level 1 for some 4 % more output.
constexpr LevelParameters kFastest = {1, 16, false, 0, 0, 16};
// A shortest match further back than this costs about as many bits as its three literals.
constexpr int64_t kTooFar = 4096;

// Length 3..258 to its symbol index 0..28 (RFC 1951 §3.2.5).
constexpr std::array<uint8_t, kMaxMatch + 1> MakeLengthSymbols() {
    std::array<uint8_t, kMaxMatch + 1> t{};
    for (int code = 0; code < vdeflate::kLengthCodes; ++code) {
        const int base = int(kLengthBase[code] >> 16);
        const int span = code == vdeflate::kLengthCodes - 1 ? 1 : 1 << (kLengthBase[code] & 0xF);
        for (int len = base; len < base + span && len <= kMaxMatch; ++len) t[len] = uint8_t(code);
    }
    return t;
}
// Distance to its code: distances up to 256 directly, longer ones by (distance - 1) >> 7.
constexpr std::array<uint8_t, 512> MakeDistanceCodes() {
    std::array<uint8_t, 512> t{};
    for (int code = 0; code < vdeflate::kDistanceCodes; ++code) {
        const int base = int(kDistanceBase[code] >> 16);
        const int span = 1 << (kDistanceBase[code] & 0xF);
        for (int d = base; d < base + span; ++d) {
            if (d <= 256) t[d - 1] = uint8_t(code);
            else t[256 + ((d - 1) >> 7)] = uint8_t(code);
        }
    }
    return t;
}
constexpr std::array<uint8_t, kMaxMatch + 1> kLengthSymbol = MakeLengthSymbols();
constexpr std::array<uint8_t, 512> kDistanceCode = MakeDistanceCodes();
inline int DistanceCode(uint32_t distance) {
    return distance <= 256 ? kDistanceCode[distance - 1] : kDistanceCode[256 + ((distance - 1) >> 7)];
}
static_assert(kLengthSymbol[258] == 28 && kLengthSymbol[257] == 27 && kLengthSymbol[3] == 0);

// One emitted symbol: a literal byte, or a match with its length symbol.
struct VDeflateSymbol {
    uint16_t symbol;    // literal 0..255 or length symbol 257..285
    uint16_t distance;  // match distance 1..32768; 0 for a literal
    uint16_t length;    // match length 3..258; 0 for a literal
};
static_assert(sizeof(VDeflateSymbol) == 6);

// The output bits: whole bytes move to the buffer as they fill. Bits are written least
// significant first (RFC 1951 §3.1.1).
struct VDeflateBitWriter {
    VByteBuffer bytes;     // its size is the capacity
    int64_t length = 0;    // bytes written
    int64_t capacity = 0;  // bytes.Size()
    uint64_t bitBuffer = 0;
    uint32_t bitCount = 0;
    bool failed = false;  // an allocation failed: bytes were dropped

    // Room for eight more bytes: 4096 first, then doubling (or length + 4097 when that is more).
    bool Reserve() { return Room(8); }
    // Room for n more bytes, growing as Reserve does.
    bool Room(int64_t n) {
        if (length + n <= capacity) return true;
        if (failed) return false;
        int64_t grown = capacity == 0 ? 4096 : capacity * 2;
        if (grown < length + n + 4089) grown = length + n + 4089;
        if (grown > kMaxOutput) grown = kMaxOutput;
        if (grown < length + n || !bytes.Resize(uint32_t(grown))) {
            failed = true;
            return false;
        }
        capacity = grown;
        return true;
    }
    // n is at most 16; whole bytes move out once 32 bits are held, so the buffer never overflows.
    void PutBits(uint64_t value, uint32_t n) {
        bitBuffer |= value << bitCount;
        bitCount += n;
        if (bitCount >= 32) VDeflateFlushBits();
    }
    // Moves the whole bytes held to the buffer (all eight are stored; only the whole ones count).
    void VDeflateFlushBits() {
        if (bitCount < 8) return;
        if (!Reserve()) {
            bitBuffer = 0;
            bitCount = 0;
            return;
        }
        const uint64_t v = bitBuffer;
        std::memcpy(bytes.MutableData() + length, &v, 8);
        const uint32_t whole = bitCount >> 3;
        length += whole;
        bitBuffer = whole == 8 ? 0 : bitBuffer >> (whole * 8);
        bitCount &= 7;
    }
    // The last partial byte, padded with zero bits.
    void FlushAll() {
        VDeflateFlushBits();
        if (bitCount > 0) {
            bitCount = 8;
            VDeflateFlushBits();
        }
    }
};

constexpr uint32_t ReverseBits(uint32_t code, uint32_t length) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < length; ++i, code >>= 1) r = r << 1 | (code & 1);
    return r;
}

// Huffman codes go most significant bit first (RFC 1951 §3.1.1).
inline void VDeflateWriteCode(VDeflateBitWriter& w, uint32_t code, uint32_t n) {
    w.PutBits(ReverseBits(code, n), n);
}

// RFC 1951 §3.2.6: 0..143 eight bits from 0x30, 144..255 nine bits from 0x190, 256..279 seven
// bits from 0, 280..287 eight bits from 0xC0. Kept reversed, ready for output.
struct FixedCode {
    uint16_t code;
    uint8_t length;
};
constexpr std::array<FixedCode, vdeflate::kFixedLiteralCount> MakeFixedCodes() {
    std::array<FixedCode, vdeflate::kFixedLiteralCount> t{};
    for (uint32_t s = 0; s < uint32_t(vdeflate::kFixedLiteralCount); ++s) {
        const uint32_t len = vdeflate::FixedLiteralLength(int(s));
        const uint32_t code = s < 144   ? 0x30 + s
                              : s < 256 ? 0x190 + s - 144
                              : s < 280 ? s - 256
                                        : 0xC0 + s - 280;
        t[s] = {uint16_t(ReverseBits(code, len)), uint8_t(len)};
    }
    return t;
}
constexpr std::array<FixedCode, vdeflate::kFixedLiteralCount> kFixedCodes = MakeFixedCodes();

inline void VDeflateWriteFixedLiteral(VDeflateBitWriter& w, uint32_t symbol) {
    w.PutBits(kFixedCodes[symbol].code, kFixedCodes[symbol].length);
}

// Canonical codes from code lengths (RFC 1951 §3.2.2), already reversed for LSB-first output.
void AssignCodes(const uint8_t* lengths, int n, uint16_t* codes) {
    uint16_t count[16] = {};
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (int len = 1; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    for (int i = 0; i < n; ++i)
        codes[i] = lengths[i] ? uint16_t(ReverseBits(next[lengths[i]]++, lengths[i])) : 0;
}

// Huffman code lengths of at most maxLength bits for n symbols (n <= 286).
void VDeflateBuildCodeLengths(const uint32_t* frequency, int n, int maxLength, uint8_t* lengths) {
    for (int i = 0; i < n; ++i) lengths[i] = 0;
    uint16_t sorted[kLiteralLengthSymbols];
    int used = 0;
    for (int i = 0; i < n; ++i) {
        if (frequency[i] == 0) continue;
        // Stable insertion by frequency: equal frequencies keep the lower symbol first.
        int j = used++;
        while (j > 0 && frequency[sorted[j - 1]] > frequency[i]) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = uint16_t(i);
    }
    if (used == 0) {
        lengths[0] = 1;
        if (n > 1) lengths[1] = 1;
        return;
    }
    if (used == 1) {
        lengths[sorted[0]] = 1;
        if (n > 1) lengths[sorted[0] == 0 ? 1 : 0] = 1;
        return;
    }
    // Two queues: the sorted leaves, and the internal nodes in the order they are made (their
    // weights never decrease). Each step joins the two lightest items, a leaf first on equal weight.
    uint64_t nodeWeight[kLiteralLengthSymbols];
    int32_t nodeChild[kLiteralLengthSymbols][2];  // >= 0 a leaf's position in sorted, < 0 ~node
    int leaf = 0, node = 0, nodes = 0;
    auto takeLightest = [&]() -> int32_t {
        if (leaf < used && (node >= nodes || frequency[sorted[leaf]] <= nodeWeight[node])) return leaf++;
        return ~(node++);
    };
    auto weightOf = [&](int32_t item) -> uint64_t {
        return item >= 0 ? frequency[sorted[item]] : nodeWeight[~item];
    };
    while (nodes < used - 1) {
        const int32_t a = takeLightest();
        const int32_t b = takeLightest();
        nodeWeight[nodes] = weightOf(a) + weightOf(b);
        nodeChild[nodes][0] = a;
        nodeChild[nodes][1] = b;
        ++nodes;
    }
    // Depths from the root (the last node) down; children are always made before their parent.
    uint8_t nodeDepth[kLiteralLengthSymbols];
    uint32_t depthOfLeaf[kLiteralLengthSymbols];
    nodeDepth[nodes - 1] = 0;
    for (int k = nodes - 1; k >= 0; --k) {
        for (int32_t child : nodeChild[k]) {
            if (child >= 0) depthOfLeaf[child] = nodeDepth[k] + 1u;
            else nodeDepth[~child] = uint8_t(nodeDepth[k] + 1);
        }
    }
    // Limit the lengths: cut the long ones to the maximum, then lengthen the lightest symbols until
    // the Kraft sum fits, then shorten the heaviest while it still fits.
    bool tooLong = false;
    for (int i = 0; i < used; ++i) {
        if (depthOfLeaf[i] > uint32_t(maxLength)) {
            depthOfLeaf[i] = uint32_t(maxLength);
            tooLong = true;
        }
    }
    if (tooLong) {
        const uint64_t full = uint64_t(1) << maxLength;
        uint64_t kraft = 0;
        for (int i = 0; i < used; ++i) kraft += uint64_t(1) << (maxLength - int(depthOfLeaf[i]));
        while (kraft > full) {
            for (int i = 0; i < used && kraft > full; ++i) {
                if (depthOfLeaf[i] < uint32_t(maxLength)) {
                    ++depthOfLeaf[i];
                    kraft -= uint64_t(1) << (maxLength - int(depthOfLeaf[i]));
                }
            }
        }
        for (int round = 0; round < maxLength && kraft < full; ++round) {
            for (int i = used - 1; i >= 0; --i) {
                if (depthOfLeaf[i] > 1) {
                    const uint64_t gain = uint64_t(1) << (maxLength - int(depthOfLeaf[i]));
                    if (kraft + gain <= full) {
                        kraft += gain;
                        --depthOfLeaf[i];
                    }
                }
            }
        }
    }
    for (int i = 0; i < used; ++i) lengths[sorted[i]] = uint8_t(depthOfLeaf[i]);
}

inline uint32_t LengthExtraBits(int lengthSymbolIndex) { return kLengthBase[lengthSymbolIndex] & 0xF; }
inline uint32_t DistanceExtraBits(int code) { return kDistanceBase[code] & 0xF; }

// One block: symbol statistics, the cheaper of fixed and dynamic codes, and the bits.
void VDeflateWriteBlock(VDeflateBitWriter& w, const VDeflateSymbol* symbols, int32_t count, bool final) {
    uint32_t litFreq[kLiteralLengthSymbols] = {};
    uint32_t distFreq[vdeflate::kDistanceCodes] = {};
    uint64_t fixedCost = 3;
    for (int32_t i = 0; i < count; ++i) {
        const VDeflateSymbol& s = symbols[i];
        ++litFreq[s.symbol];
        if (s.length == 0) {
            fixedCost += s.symbol < 144 ? 8 : 9;
        } else {
            const int code = DistanceCode(uint32_t(s.distance));
            ++distFreq[code];
            fixedCost +=
                (s.symbol <= 279 ? 7 : 8) + LengthExtraBits(s.symbol - 257) + 5 + DistanceExtraBits(code);
        }
    }
    litFreq[kEndOfBlock] = 1;

    bool dynamic = false;
    uint8_t litLengths[kLiteralLengthSymbols];
    uint8_t distLengths[vdeflate::kDistanceCodes];
    uint8_t clLengths[19] = {};
    uint8_t rleSymbols[kLiteralLengthSymbols + vdeflate::kDistanceCodes];
    uint8_t rleExtra[kLiteralLengthSymbols + vdeflate::kDistanceCodes];
    int rleCount = 0, litCount = 0, distCount = 0, clCount = 0;
    if (count >= 48) {
        fixedCost += 7;
        VDeflateBuildCodeLengths(litFreq, kLiteralLengthSymbols, 15, litLengths);
        VDeflateBuildCodeLengths(distFreq, vdeflate::kDistanceCodes, 15, distLengths);
        litCount = kLiteralLengthSymbols;
        while (litCount > 257 && litLengths[litCount - 1] == 0) --litCount;
        distCount = vdeflate::kDistanceCodes;
        while (distCount > 1 && distLengths[distCount - 1] == 0) --distCount;
        // RFC 1951 §3.2.7: the joined lengths, run-length coded with symbols 16, 17 and 18.
        uint8_t joined[kLiteralLengthSymbols + vdeflate::kDistanceCodes];
        std::memcpy(joined, litLengths, size_t(litCount));
        std::memcpy(joined + litCount, distLengths, size_t(distCount));
        const int total = litCount + distCount;
        for (int i = 0; i < total;) {
            const uint8_t v = joined[i];
            int run = 1;
            while (i + run < total && joined[i + run] == v) ++run;
            i += run;
            if (v != 0) {
                rleSymbols[rleCount] = v;
                rleExtra[rleCount++] = 0;
                int remaining = run - 1;
                while (remaining > 2) {
                    const int r = remaining < 6 ? remaining : 6;
                    rleSymbols[rleCount] = 16;
                    rleExtra[rleCount++] = uint8_t(r - 3);
                    remaining -= r;
                }
                while (remaining-- > 0) {
                    rleSymbols[rleCount] = v;
                    rleExtra[rleCount++] = 0;
                }
            } else {
                while (run > 10) {
                    const int r = run < 138 ? run : 138;
                    rleSymbols[rleCount] = 18;
                    rleExtra[rleCount++] = uint8_t(r - 11);
                    run -= r;
                }
                if (run >= 3) {
                    rleSymbols[rleCount] = 17;
                    rleExtra[rleCount++] = uint8_t(run - 3);
                } else {
                    while (run-- > 0) {
                        rleSymbols[rleCount] = 0;
                        rleExtra[rleCount++] = 0;
                    }
                }
            }
        }
        uint32_t clFreq[19] = {};
        for (int i = 0; i < rleCount; ++i) ++clFreq[rleSymbols[i]];
        VDeflateBuildCodeLengths(clFreq, 19, 7, clLengths);
        clCount = 19;
        while (clCount > 4 && clLengths[kCodeLengthOrder[clCount - 1]] == 0) --clCount;

        uint64_t dynamicCost = 17 + 3 * uint64_t(clCount);
        for (int i = 0; i < rleCount; ++i) {
            const uint8_t s = rleSymbols[i];
            dynamicCost += clLengths[s] + (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
        }
        for (int s = 0; s < kLiteralLengthSymbols; ++s)
            if (litFreq[s])
                dynamicCost +=
                    uint64_t(litFreq[s]) * (litLengths[s] + (s > 256 ? LengthExtraBits(s - 257) : 0));
        for (int c = 0; c < vdeflate::kDistanceCodes; ++c)
            if (distFreq[c]) dynamicCost += uint64_t(distFreq[c]) * (distLengths[c] + DistanceExtraBits(c));
        dynamic = dynamicCost < fixedCost;
    }

    w.PutBits(final ? 1 : 0, 1);
    w.PutBits(dynamic ? 2 : 1, 2);
    if (!dynamic) {
        for (int32_t i = 0; i < count; ++i) {
            const VDeflateSymbol& s = symbols[i];
            VDeflateWriteFixedLiteral(w, s.symbol);
            if (s.length != 0) {
                const int lengthIndex = s.symbol - 257;
                w.PutBits(uint32_t(s.length) - (kLengthBase[lengthIndex] >> 16),
                          LengthExtraBits(lengthIndex));
                const uint32_t distance = uint32_t(s.distance);
                const int code = DistanceCode(distance);
                VDeflateWriteCode(w, uint32_t(code), 5);
                w.PutBits(distance - (kDistanceBase[code] >> 16), DistanceExtraBits(code));
            }
            w.VDeflateFlushBits();
        }
        VDeflateWriteFixedLiteral(w, kEndOfBlock);
        w.VDeflateFlushBits();
        return;
    }
    w.PutBits(uint32_t(litCount - 257), 5);
    w.PutBits(uint32_t(distCount - 1), 5);
    w.PutBits(uint32_t(clCount - 4), 4);
    for (int i = 0; i < clCount; ++i) w.PutBits(clLengths[kCodeLengthOrder[i]], 3);
    w.VDeflateFlushBits();
    uint16_t clCodes[19];
    AssignCodes(clLengths, 19, clCodes);
    for (int i = 0; i < rleCount; ++i) {
        const uint8_t s = rleSymbols[i];
        w.PutBits(clCodes[s], clLengths[s]);
        if (s >= 16) w.PutBits(rleExtra[i], s == 16 ? 2 : s == 17 ? 3 : 7);
        w.VDeflateFlushBits();
    }
    uint16_t litCodes[kLiteralLengthSymbols];
    uint16_t distCodes[vdeflate::kDistanceCodes];
    AssignCodes(litLengths, kLiteralLengthSymbols, litCodes);
    AssignCodes(distLengths, vdeflate::kDistanceCodes, distCodes);
    for (int32_t i = 0; i < count; ++i) {
        const VDeflateSymbol& s = symbols[i];
        w.PutBits(litCodes[s.symbol], litLengths[s.symbol]);
        if (s.length != 0) {
            const int lengthIndex = s.symbol - 257;
            w.PutBits(uint32_t(s.length) - (kLengthBase[lengthIndex] >> 16), LengthExtraBits(lengthIndex));
            const uint32_t distance = uint32_t(s.distance);
            const int code = DistanceCode(distance);
            w.PutBits(distCodes[code], distLengths[code]);
            w.PutBits(distance - (kDistanceBase[code] >> 16), DistanceExtraBits(code));
        }
        w.VDeflateFlushBits();
    }
    w.PutBits(litCodes[kEndOfBlock], litLengths[kEndOfBlock]);
    w.VDeflateFlushBits();
}

// The working memory of one call.
struct DeflateState {
    int32_t head[kHashSize];  // latest position of each hash value, -1 none
    // How far back the position before p with the same hash lies, by p mod 32768; 0 when there is
    // none within the window. Half the size of whole positions, so more of the chains stay in cache.
    uint16_t previous[kWindowSize];
    VDeflateSymbol symbols[kSymbolCapacity];
    VELMOR_HEAP_OPERATORS
};

inline uint32_t Hash(const uint8_t* p) {
    return ((uint32_t(p[0]) << 10) ^ (uint32_t(p[1]) << 5) ^ p[2]) & 0x7FFF;
}

// Bytes equal at a and b, up to limit.
inline int32_t MatchLength(const uint8_t* a, const uint8_t* b, int32_t limit) {
    int32_t n = 0;
    while (n + 8 <= limit) {
        const uint64_t diff = VLoadLe64(a + n) ^ VLoadLe64(b + n);
        if (diff) return n + (__builtin_ctzll(diff) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

struct Match {
    int32_t length;  // 0 when nothing beat the starting length
    int32_t distance;
};

// The best match at p along its hash chain, longer than bestLength.
Match VDeflateLongestMatch(const DeflateState& s, const uint8_t* data, int64_t length, int64_t p,
                           int32_t bestLength, int32_t chainLimit, int32_t niceLength) {
    Match result = {0, 0};
    if (length - p < kMinMatch) return result;
    const int32_t maxLength = length - p < kMaxMatch ? int32_t(length - p) : kMaxMatch;
    if (bestLength >= maxLength) return result;
    const uint8_t* here = data + p;
    int64_t candidate = s.head[Hash(here)];
    int32_t chain = chainLimit;
    while (candidate >= 0 && chain > 0) {
        const int64_t distance = p - candidate;
        if (distance < 1 || distance > kWindowSize) break;
        --chain;
        const uint8_t* there = data + candidate;
        if (there[bestLength] == here[bestLength] && there[0] == here[0]) {
            const int32_t len = MatchLength(there, here, maxLength);
            if (len > bestLength) {
                bestLength = len;
                result = {len, int32_t(distance)};
                if (len >= niceLength || len >= maxLength) break;
            }
        }
        if (distance == kWindowSize) break;
        const uint32_t back = s.previous[candidate & (kWindowSize - 1)];
        if (back == 0) break;
        candidate -= back;
    }
    return result;
}

// Makes p, whose hash is h, the head of its chain, after before (the head until now, -1 none).
inline void Link(DeflateState& s, int64_t p, uint32_t h, int64_t before) {
    s.previous[p & (kWindowSize - 1)] = before >= 0 && p - before <= kWindowSize ? uint16_t(p - before) : 0;
    s.head[h] = int32_t(p);
}

inline void Insert(DeflateState& s, const uint8_t* data, int64_t p) {
    const uint32_t h = Hash(data + p);
    Link(s, p, h, s.head[h]);
}

// Insert for every position in [from, to) that has kMinMatch bytes before end, with the same
// tables as inserting them one by one. Inside a run of one byte value (a page's white rows, once
// filtered), each position hashes as the one before it and follows it at distance 1, so the run
// is written at once: its chain links, then its last position as the head.
inline void InsertRange(DeflateState& s, const uint8_t* data, int64_t from, int64_t to, int64_t end) {
    if (to > end - kMinMatch + 1) to = end - kMinMatch + 1;
    for (int64_t p = from; p < to;) {
        const uint32_t h = Hash(data + p);
        const int64_t before = s.head[h];
        const uint8_t c = data[p];
        if (before >= 0 && before == p - 1 && data[p - 1] == c && data[p + 1] == c && data[p + 2] == c) {
            // data[p - 1 .. p + 2] are all c: the run goes on while the third byte of the window
            // does, eight bytes at a time.
            int64_t last = p;
            const uint64_t pattern = 0x0101010101010101ull * c;
            while (last + 8 < to) {
                const uint64_t diff = VLoadLe64(data + last + 3) ^ pattern;
                if (diff) {
                    last += __builtin_ctzll(diff) >> 3;
                    break;
                }
                last += 8;
            }
            while (last + 1 < to && data[last + 3] == c) ++last;
            for (int64_t q = p; q <= last;) {
                const int64_t slot = q & (kWindowSize - 1);
                const int64_t n = std::min(last + 1 - q, kWindowSize - slot);
                std::fill_n(s.previous + slot, n, uint16_t(1));
                q += n;
            }
            s.head[h] = int32_t(last);
            p = last + 1;
            continue;
        }
        Link(s, p, h, before);
        ++p;
    }
}

VByteBuffer Finish(VDeflateBitWriter& w) {
    if (w.failed || w.length > kMaxOutput) return {};
    if (!w.bytes.Resize(uint32_t(w.length))) w.bytes.Truncate(uint32_t(w.length));
    return std::move(w.bytes);
}

}  // namespace

VByteBuffer VDeflateStored(const uint8_t* data, uint32_t length) {
    if ((!data && length > 0) || length > 2147319804u) return {};
    const uint64_t blocks = length == 0 ? 1 : (uint64_t(length) + 65534) / 65535;
    const uint64_t total = uint64_t(length) + 5 * blocks;
    if (total > uint64_t(kMaxOutput)) return {};
    VByteBuffer out;
    if (!out.Allocate(uint32_t(total))) return {};
    uint8_t* o = out.MutableData();
    uint32_t left = length;
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint32_t n = left < 65535 ? left : 65535;
        // RFC 1951 §3.2.4: BFINAL and BTYPE 00 in one byte, then LEN and NLEN little-endian.
        *o++ = b + 1 == blocks ? 1 : 0;
        *o++ = uint8_t(n);
        *o++ = uint8_t(n >> 8);
        *o++ = uint8_t(~n);
        *o++ = uint8_t(~n >> 8);
        if (n) std::memcpy(o, data, n);
        o += n;
        data += n;
        left -= n;
    }
    return out;
}

namespace {

// Compresses data[start, end) into w as whole blocks (the last one final when final is set). The
// bytes data[0, start) are history the decoder has already seen: every position there is put into
// the hash chains first, so that matches may reach back into it. With start 0 this is the one-pass
// encoder.
void CompressRange(DeflateState* s, const uint8_t* data, int64_t start, int64_t end,
                   const LevelParameters& params, VDeflateBitWriter& w, bool final) {
    // Every head starts empty (all bits set is -1). The chain table needs no start value: a chain is
    // only followed from a position already inserted, and inserting writes that position's slot.
    std::memset(s->head, 0xFF, sizeof s->head);
    InsertRange(*s, data, 0, start, end);
    const int64_t length = end;

    int32_t count = 0;
    auto flushIfFull = [&](bool more) {
        if (count == kSymbolCapacity && more) {
            VDeflateWriteBlock(w, s->symbols, count, false);
            count = 0;
        }
    };
    auto emitMatch = [&](const Match& m) {
        s->symbols[count++] = {uint16_t(257 + kLengthSymbol[m.length]), uint16_t(m.distance),
                               uint16_t(m.length)};
    };
    if (!params.lazy) {
        int64_t p = start;
        while (p < length && !w.failed) {
            const Match m =
                VDeflateLongestMatch(*s, data, length, p, 2, params.chainLength, params.niceLength);
            if (p + kMinMatch <= length) Insert(*s, data, p);
            if (m.length < kMinMatch) {
                s->symbols[count++] = {data[p], 0, 0};
                p += 1;
            } else {
                emitMatch(m);
                const int64_t matchEnd = p + m.length;
                if (m.length >= params.longMatch) {
                    // The fast levels skip most of a long match: only its last position is hashed.
                    if (p + m.length + 2 <= length) Insert(*s, data, matchEnd - 1);
                } else {
                    InsertRange(*s, data, p + 1, matchEnd, length);
                }
                p = matchEnd;
            }
            flushIfFull(p < length);
        }
    } else {
        // Lazy evaluation: the match found at p - 1 is held back until the search at p shows that
        // no longer match starts one byte later. Every position is searched once.
        Match previous = {0, 0};
        bool pending = false;  // data[p - 1] is not yet emitted
        int64_t p = start;
        while (p < length && !w.failed) {
            Match m = {0, 0};
            if (previous.length < params.lazyLimit) {
                const int32_t chain =
                    previous.length >= params.goodLength ? params.chainLength >> 2 : params.chainLength;
                const int32_t best = previous.length > kMinMatch - 1 ? previous.length : kMinMatch - 1;
                m = VDeflateLongestMatch(*s, data, length, p, best, chain, params.niceLength);
                if (m.length == kMinMatch && m.distance > kTooFar) m = {0, 0};
            }
            if (p + kMinMatch <= length) Insert(*s, data, p);
            if (previous.length >= kMinMatch && m.length <= previous.length) {
                emitMatch(previous);
                const int64_t matchEnd = p - 1 + previous.length;
                InsertRange(*s, data, p + 1, matchEnd, length);
                p = matchEnd;
                previous = {0, 0};
                pending = false;
            } else {
                if (pending) s->symbols[count++] = {data[p - 1], 0, 0};
                pending = true;
                previous = m;
                p += 1;
            }
            flushIfFull(true);
        }
        if (pending && !w.failed) {
            if (count == kSymbolCapacity) {
                VDeflateWriteBlock(w, s->symbols, count, false);
                count = 0;
            }
            s->symbols[count++] = {data[length - 1], 0, 0};
        }
    }
    if (!w.failed && (final || count > 0)) VDeflateWriteBlock(w, s->symbols, count, final);
}

}  // namespace

namespace {

VByteBuffer Compress(const uint8_t* data, int64_t length, const LevelParameters& params) {
    if ((!data && length > 0) || length < 0 || length > kMaxInput) return {};
    if (length == 0) {
        // A final fixed block holding only end-of-block.
        const uint8_t empty[2] = {0x03, 0x00};
        return VByteBuffer::FromBytes(empty, 2);
    }
    DeflateState* s = new DeflateState;
    if (!s) return {};
    VDeflateBitWriter w;
    CompressRange(s, data, 0, length, params, w, true);
    if (!w.failed) w.FlushAll();
    delete s;
    return Finish(w);
}

const LevelParameters& ParametersOf(int32_t level) { return kLevels[level > 9 ? 9 : level]; }

// Compressed by params, or stored when that is not larger.
VByteBuffer CompressOrStore(const uint8_t* data, int32_t length, const LevelParameters& params) {
    VByteBuffer compressed = Compress(data, length, params);
    if (compressed.IsEmpty()) return length > 0 ? VDeflateStored(data, uint32_t(length)) : compressed;
    const int64_t storedSize = 5 * ((int64_t(length) + 65534) / 65535) + length;
    if (int64_t(compressed.Size()) > storedSize + 5) {
        VByteBuffer stored = VDeflateStored(data, uint32_t(length));
        if (!stored.IsEmpty() && stored.Size() < compressed.Size()) return stored;
    }
    return compressed;
}

}  // namespace

VByteBuffer VDeflateCompress(const uint8_t* data, int64_t length, int32_t level) {
    if ((!data && length > 0) || length < 0 || length > kMaxInput) return {};
    if (level <= 0) return VDeflateStored(data, uint32_t(length));
    return Compress(data, length, ParametersOf(level));
}

VByteBuffer VDeflateRaw(const uint8_t* data, int32_t length, int32_t level) {
    if ((!data && length > 0) || length < 0) return {};
    if (level <= 0) return VDeflateStored(data, uint32_t(length));
    return CompressOrStore(data, length, ParametersOf(level));
}

VByteBuffer VDeflateRawBuffer(const VByteBuffer& input) {
    return VDeflateRaw(input.Data(), int32_t(input.Size()), 6);
}

VByteBuffer VZlibFromRaw(const uint8_t* raw, int64_t rawLength, int32_t level, uint32_t adler) {
    const uint64_t total = uint64_t(rawLength) + 6;
    VByteBuffer out;
    if (rawLength < 0 || total > uint64_t(kMaxOutput) || !out.Allocate(uint32_t(total))) return {};
    uint8_t* o = out.MutableData();
    // RFC 1950 §2.2: CM 8 with a 32 KiB window; FLEVEL by level; FCHECK makes the pair a multiple of 31.
    o[0] = 0x78;
    o[1] = level < 2 ? 0x01 : level <= 6 ? 0x9C : 0xDA;
    if (rawLength > 0) std::memcpy(o + 2, raw, size_t(rawLength));
    uint8_t* t = o + 2 + rawLength;
    t[0] = uint8_t(adler >> 24);
    t[1] = uint8_t(adler >> 16);
    t[2] = uint8_t(adler >> 8);
    t[3] = uint8_t(adler);
    return out;
}

VByteBuffer VZlibCompressLevel(const uint8_t* data, int32_t length, int32_t level) {
    if ((!data && length > 0) || length < 0 || length > 0x7FFFFFF9) return {};
    const VByteBuffer raw = VDeflateRaw(data, length, level);
    if (raw.IsEmpty()) return {};
    return VZlibFromRaw(raw.Data(), raw.Size(), level, VAdler32Update(data, length, 1));
}

VByteBuffer VZlibCompressFastest(const uint8_t* data, int32_t length) {
    if ((!data && length > 0) || length < 0 || length > 0x7FFFFFF9) return {};
    const VByteBuffer raw = CompressOrStore(data, length, kFastest);
    if (raw.IsEmpty()) return {};
    return VZlibFromRaw(raw.Data(), raw.Size(), 1, VAdler32Update(data, length, 1));
}

VByteBuffer VZlibCompress(const uint8_t* data, int32_t length) { return VZlibCompressLevel(data, length, 6); }

VByteBuffer VZlibCompressBuffer(const VByteBuffer& input) {
    return VZlibCompressLevel(input.Data(), int32_t(input.Size()), 6);
}

// --- Pieces of one stream ---

struct VDeflatePieceEncoder::State {
    DeflateState match;
    VDeflateBitWriter writer;
    VELMOR_HEAP_OPERATORS
};

VDeflatePieceEncoder::~VDeflatePieceEncoder() {
    if (!external_) delete state_;
    else if (state_) state_->~State();
}

int64_t VDeflatePieceEncoder::MemoryBytes() { return int64_t(sizeof(State)); }

void VDeflatePieceEncoder::UseMemory(void* block) {
    if (state_ || !block) return;
    state_ = new (block) State;
    external_ = true;
}

bool VDeflatePieceEncoder::Encode(const uint8_t* data, int32_t history, int32_t length, int32_t level,
                                  bool last) {
    if ((!data && (length > 0 || history > 0)) || length < 0 || history < 0 || history > kWindowSize ||
        int64_t(length) + history > kMaxInput)
        return false;
    if (level < 1) level = 1;
    if (!state_ && !(state_ = new State)) return false;
    VDeflateBitWriter& w = state_->writer;
    // The output block of the previous piece is reused.
    w.length = 0;
    w.bitBuffer = 0;
    w.bitCount = 0;
    w.failed = false;
    if (length > 0)
        CompressRange(&state_->match, data - history, history, int64_t(history) + length, ParametersOf(level),
                      w, last);
    else if (last) VDeflateWriteBlock(w, state_->match.symbols, 0, true);
    if (!last && !w.failed) {
        // An empty stored block: its header, zero bits up to the byte boundary, LEN 0 and NLEN
        // 0xFFFF (RFC 1951 §3.2.4). The next piece then starts on a byte of its own.
        w.PutBits(0, 3);
        w.FlushAll();
        if (w.Room(4)) {
            VStoreLe32(w.bytes.MutableData() + w.length, 0xFFFF0000u);
            w.length += 4;
        }
    }
    w.FlushAll();
    if (w.failed) return false;
    // Stored blocks when they are smaller: the piece then costs five bytes per 65535 at most.
    const int64_t blocks = length == 0 ? 1 : (int64_t(length) + 65534) / 65535;
    const int64_t stored = int64_t(length) + 5 * blocks;
    if (w.length > stored) {
        w.length = 0;
        if (!w.Room(stored)) return false;
        uint8_t* o = w.bytes.MutableData();
        for (int64_t b = 0, left = length; b < blocks; ++b) {
            const uint32_t n = uint32_t(left < 65535 ? left : 65535);
            *o++ = last && b + 1 == blocks ? 1 : 0;
            VStoreLe16(o, uint16_t(n));
            VStoreLe16(o + 2, uint16_t(~n));
            o += 4;
            if (n) std::memcpy(o, data, n);
            o += n;
            data += n;
            left -= n;
        }
        w.length = stored;
    }
    return true;
}

const uint8_t* VDeflatePieceEncoder::Data() const { return state_ ? state_->writer.bytes.Data() : nullptr; }

int32_t VDeflatePieceEncoder::Size() const { return state_ ? int32_t(state_->writer.length) : 0; }
