#include "Data/Compress/VInflate.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"
#include "Data/Checksum/VChecksum.h"
#include "Data/Compress/VDeflateTables.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

using vdeflate::kCodeLengthOrder;

// ---- Decoding tables ------------------------------------------------------------------------
//
// A table is a root array indexed by the next kRootBits input bits (in stream order, so the
// canonical code read backwards), plus second-level arrays for codes longer than the root. Each
// entry is one 32-bit word:
//   bits 0..7    bits the whole symbol takes: the code length plus the extra bits that follow it
//                (lengths, distances), or the root bits for a link
//   bits 8..11   the code length, or a link's index bits
//   bits 12..15  flags below
//   bits 16..31  literal byte, base value, symbol, or a link's offset into the same array
// So that the fast loop can shift by an entry without masking it, bits 6..7 are always clear, and
// bits 12..13 are clear in every length and distance entry.
constexpr uint32_t kLiteral = 1u << 12;
constexpr uint32_t kEndOfBlock = 1u << 13;
constexpr uint32_t kLink = 1u << 14;
constexpr uint32_t kInvalid = 1u << 15;
constexpr uint32_t kSpecial = kEndOfBlock | kLink | kInvalid;

enum class TableKind { LiteralLength, Distance, CodeLength };

constexpr int kLiteralRootBits = 11;
constexpr int kDistanceRootBits = 8;
constexpr int kCodeLengthRootBits = 7;  // code-length codes are at most 7 bits long: one level
constexpr int kMaxCodeLength = 15;
constexpr int kMaxLengths = 320;

// Room for the second-level arrays. With canonical codes, the codes below one root prefix are
// contiguous, so every prefix but the few where the code length changes is filled by codes of one
// length: the links need at most (symbols + 8 x largest second-level array) entries.
constexpr int kLiteralTableSize =
    (1 << kLiteralRootBits) + 288 + 8 * (1 << (kMaxCodeLength - kLiteralRootBits));
constexpr int kDistanceTableSize =
    (1 << kDistanceRootBits) + 32 + 8 * (1 << (kMaxCodeLength - kDistanceRootBits));
constexpr int kCodeLengthTableSize = 1 << kCodeLengthRootBits;

// The entry of a symbol with a code of codeBits bits.
constexpr uint32_t EntryFor(TableKind kind, int symbol, int codeBits) {
    const uint32_t bits = uint32_t(codeBits) * 0x101;  // the code length, in both fields
    switch (kind) {
    case TableKind::LiteralLength:
        if (symbol < 256) return uint32_t(symbol) << 16 | kLiteral | bits;
        if (symbol == 256) return kEndOfBlock | bits;
        if (symbol < 257 + vdeflate::kLengthCodes) {
            const uint32_t v = vdeflate::kLengthBase[symbol - 257];
            return (v & 0xFFFF0000u) + (v & 0xF) + bits;
        }
        return kInvalid | bits;  // 286 and 287 have fixed codes but no meaning
    case TableKind::Distance:
        if (symbol < vdeflate::kDistanceCodes) {
            const uint32_t v = vdeflate::kDistanceBase[symbol];
            return (v & 0xFFFF0000u) + (v & 0xF) + bits;
        }
        return kInvalid | bits;  // fixed distance codes 30 and 31
    case TableKind::CodeLength: return uint32_t(symbol) << 16 | bits;
    }
    return kInvalid;
}

struct ByteReversal {
    uint8_t of[256];
    constexpr ByteReversal() : of() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = 0;
            for (uint32_t b = 0, v = i; b < 8; ++b, v >>= 1) r = r << 1 | (v & 1);
            of[i] = uint8_t(r);
        }
    }
};
constexpr ByteReversal kByteReversal;

// The low length (1..16) bits of code in reverse order.
constexpr uint32_t ReverseBits(uint32_t code, int length) {
    const uint32_t reversed =
        uint32_t(kByteReversal.of[code & 0xFF]) << 8 | kByteReversal.of[(code >> 8) & 0xFF];
    return reversed >> (16 - length);
}

// The entry of every symbol of a table kind for a code of no bits: the builder adds the code length
// times 0x101.
template <int Count> struct SymbolEntries {
    uint32_t of[Count];
    constexpr SymbolEntries(TableKind kind) : of() {
        for (int s = 0; s < Count; ++s) of[s] = EntryFor(kind, s, 0);
    }
};
constexpr SymbolEntries<288> kLiteralEntries(TableKind::LiteralLength);
constexpr SymbolEntries<32> kDistanceEntries(TableKind::Distance);
constexpr SymbolEntries<19> kCodeLengthEntries(TableKind::CodeLength);

// Builds a decoding table from code lengths (RFC 1951 §3.2.2). Refuses a count outside 1..320, a
// length above 15 and an over-subscribed set; accepts incomplete sets, including one code or none,
// whose unused bit patterns decode as invalid. constexpr so that the fixed tables are built by
// the compiler.
//
// The root array is built by doubling: the entries of the codes of length n are written into the
// first 2^n entries (indexed by the code read backwards), which are then copied once above
// themselves for length n + 1, as a bit pattern whose low n bits are a code decodes as that code.
// Each root entry is written about once, however short the codes, so a small stream's table costs
// little more than its symbols. Codes longer than the root get second-level arrays sized by the
// longest code under their root prefix.
constexpr bool VInflateBuildHuffmanTable(const uint8_t* lengths, int count, const uint32_t* symbolEntries,
                                         int rootBits, uint32_t* table, int tableSize) {
    if (count < 1 || count > kMaxLengths) return false;
    uint16_t lengthCount[kMaxCodeLength + 1] = {};
    for (int i = 0; i < count; ++i) {
        if (lengths[i] > kMaxCodeLength) return false;
        ++lengthCount[lengths[i]];
    }
    lengthCount[0] = 0;
    int32_t left = 1;
    uint16_t offset[kMaxCodeLength + 2] = {};
    int maxLen = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        left = left * 2 - lengthCount[len];
        if (left < 0) return false;  // over-subscribed
        offset[len + 1] = uint16_t(offset[len] + lengthCount[len]);
        if (lengthCount[len]) maxLen = len;
    }
    const int rootSize = 1 << rootBits;
    if (tableSize < rootSize) return false;
    const int used = offset[kMaxCodeLength + 1];
    if (used == 0) {
        for (int i = 0; i < rootSize; ++i) table[i] = kInvalid;
        return true;
    }
    // Symbols sorted by (length, symbol): canonical order.
    uint16_t sorted[kMaxLengths];
    for (int s = 0; s < count; ++s)
        if (lengths[s]) sorted[offset[lengths[s]]++] = uint16_t(s);

    int len = 1;
    while (lengthCount[len] == 0) ++len;
    if (len > rootBits) len = rootBits;
    int size = 1 << len;
    // A complete code (no bit pattern left over) writes every entry below; only an incomplete one
    // leaves entries that must read as invalid, and the doubling carries these up.
    if (left != 0)
        for (int i = 0; i < size; ++i) table[i] = kInvalid;
    uint32_t code = 0;  // the next canonical code of length len
    int i = 0;          // its position in sorted
    for (;;) {
        for (const int end = i + lengthCount[len]; i < end; ++i, ++code)
            table[ReverseBits(code, len)] = symbolEntries[sorted[i]] + uint32_t(len) * 0x101;
        if (len == rootBits) break;
        if (std::is_constant_evaluated()) std::copy_n(table, size, table + size);
        else std::memcpy(table + size, table, size_t(size) * sizeof(uint32_t));
        size *= 2;
        code <<= 1;
        ++len;
    }

    int nextFree = rootSize;
    int linkPrefix = -1;  // root index of the current second-level array
    int linkBase = 0;     // its offset
    int linkBits = 0;     // its index bits
    while (len < maxLen) {
        ++len;
        code <<= 1;
        for (int k = 0; k < lengthCount[len]; ++k, ++i, ++code) {
            const int prefix = int(ReverseBits(code >> (len - rootBits), rootBits));
            if (prefix != linkPrefix) {
                // The codes sharing this prefix are the next ones in canonical order: the array
                // grows until the codes still to come fill it (or the longest code is reached).
                int bits = len - rootBits;
                int room = (1 << bits) - (lengthCount[len] - k);
                while (room > 0 && rootBits + bits < maxLen) {
                    ++bits;
                    room = room * 2 - lengthCount[rootBits + bits];
                }
                linkPrefix = prefix;
                linkBits = bits;
                linkBase = nextFree;
                nextFree += 1 << linkBits;
                if (nextFree > tableSize || linkBase > 0xFFFF) return false;
                for (int j = linkBase; j < nextFree; ++j) table[j] = kInvalid;
                table[prefix] =
                    uint32_t(linkBase) << 16 | kLink | uint32_t(linkBits) << 8 | uint32_t(rootBits);
            }
            const int subLen = len - rootBits;
            const uint32_t entry = symbolEntries[sorted[i]] + uint32_t(subLen) * 0x101;
            const uint32_t subCode = code & ((1u << subLen) - 1);
            for (uint32_t idx = ReverseBits(subCode, subLen); idx < (1u << linkBits); idx += 1u << subLen)
                table[linkBase + int(idx)] = entry;
        }
    }
    return true;
}

template <int Size> struct FixedTable {
    uint32_t entries[Size] = {};
};

constexpr FixedTable<1 << kLiteralRootBits> MakeFixedLiteralTable() {
    FixedTable<1 << kLiteralRootBits> t;
    uint8_t lengths[vdeflate::kFixedLiteralCount] = {};
    for (int s = 0; s < vdeflate::kFixedLiteralCount; ++s) lengths[s] = vdeflate::FixedLiteralLength(s);
    VInflateBuildHuffmanTable(lengths, vdeflate::kFixedLiteralCount, kLiteralEntries.of, kLiteralRootBits,
                              t.entries, 1 << kLiteralRootBits);
    return t;
}

// RFC 1951 §3.2.6: fixed distance codes are the 5-bit code numbers, which is the canonical code of
// 32 symbols of length 5.
constexpr FixedTable<1 << kDistanceRootBits> MakeFixedDistanceTable() {
    FixedTable<1 << kDistanceRootBits> t;
    uint8_t lengths[vdeflate::kFixedDistanceCount] = {};
    for (auto& l : lengths) l = 5;
    VInflateBuildHuffmanTable(lengths, vdeflate::kFixedDistanceCount, kDistanceEntries.of, kDistanceRootBits,
                              t.entries, 1 << kDistanceRootBits);
    return t;
}

constexpr FixedTable<1 << kLiteralRootBits> kFixedLiteralTable = MakeFixedLiteralTable();
constexpr FixedTable<1 << kDistanceRootBits> kFixedDistanceTable = MakeFixedDistanceTable();

// ---- Decoding state -------------------------------------------------------------------------

// Everything one call needs; taken from the heap because the tables are too large for a stack.
struct InflateState {
    const uint8_t* in;     // next input byte not yet in the bit buffer
    const uint8_t* inEnd;  // one past the last input byte
    uint64_t bitBuffer;    // bits taken from the input, least significant first
    uint32_t bitCount;     // valid bits in bitBuffer; bits above it are zero or the next input bits
    VByteBuffer output;    // the output block; its size is the capacity
    uint8_t* out;          // output.MutableData()
    uint32_t capacity;     // output.Size()
    uint32_t produced;     // bytes written, history included
    uint32_t limit;        // most bytes the output may hold, history included
    bool limitHit;         // a reservation passed the limit (see VZlibDecompressPrefix)
    bool prefixAtLimit;    // the call keeps the output that fits the limit
    uint32_t literalTable[kLiteralTableSize];
    uint32_t distanceTable[kDistanceTableSize];
    uint32_t codeLengthTable[kCodeLengthTableSize];
    VELMOR_HEAP_OPERATORS
};

// Input stays at least this far from its end in the fast loop: after each check come at most three
// refills of eight-byte loads, each advancing by at most seven bytes.
constexpr ptrdiff_t kFastInputMargin = 24;
// Room kept free in the fast loop: three literals, the longest match and the whole words a copy
// may write past its end.
constexpr uint32_t kFastOutputMargin = 3 + 258 + 16;

// Tops the bit buffer up to at least 56 bits, or takes all the input left: eight bytes at once
// while they are there (see VINFLATE_REFILL below), else byte by byte.
inline void RefillSlow(InflateState& s) {
    if (s.inEnd - s.in >= 8) {
        s.bitBuffer |= VLoadLe64(s.in) << s.bitCount;
        s.in += 7 - ((s.bitCount >> 3) & 7);
        s.bitCount |= 56;
        return;
    }
    while (s.bitCount < 57 && s.in < s.inEnd) {
        s.bitBuffer |= uint64_t(*s.in++) << s.bitCount;
        s.bitCount += 8;
    }
}

// Takes n (0..32) bits; -1 when fewer than n remain.
int64_t VInflateReadBits(InflateState& s, uint32_t n) {
    if (s.bitCount < n) RefillSlow(s);
    if (s.bitCount < n) return -1;
    const uint64_t v = s.bitBuffer & ((uint64_t(1) << n) - 1);
    s.bitBuffer >>= n;
    s.bitCount -= n;
    return int64_t(v);
}

// Decodes one code and returns its table entry (with the code's bits consumed): -2 when the input
// runs out, -1 for a bit pattern that is no code.
int64_t VInflateDecodeSymbol(InflateState& s, const uint32_t* table, int rootBits) {
    if (s.bitCount < kMaxCodeLength) RefillSlow(s);
    uint32_t entry = table[s.bitBuffer & ((1u << rootBits) - 1)];
    uint32_t consumed = 0;
    if (entry & kLink) {
        consumed = uint32_t(rootBits);
        const uint32_t index = uint32_t(s.bitBuffer >> rootBits) & ((1u << ((entry >> 8) & 0xF)) - 1);
        entry = table[(entry >> 16) + index];
    }
    // Bits past the end of the input read as zero, so a short buffer may hit a wrong entry; every
    // such case needs more bits than are held. Only the code is taken: the caller reads the extra
    // bits.
    consumed += (entry >> 8) & 0xF;
    if (consumed > s.bitCount) return -2;
    if (entry & kInvalid) return -1;
    s.bitBuffer >>= consumed;
    s.bitCount -= consumed;
    return entry;
}

// The extra bits that follow the code of a length or distance entry.
inline uint32_t ExtraBits(uint32_t entry) { return (entry & 0xFF) - ((entry >> 8) & 0xF); }

// Room for a total of n output bytes within the limit: doubles the capacity (at least to n, at
// most to the limit). The block grows in place when the allocator can.
bool VInflateReserveOutput(InflateState& s, uint64_t n) {
    if (n > s.limit) {
        s.limitHit = true;
        return false;
    }
    if (n <= s.capacity) return true;
    uint64_t grown = uint64_t(s.capacity) * 2;
    if (grown < n) grown = n;
    if (grown > s.limit) grown = s.limit;
    if (!s.output.Resize(uint32_t(grown))) return false;
    s.out = s.output.MutableData();
    s.capacity = uint32_t(grown);
    return true;
}

// Copies a match inside the output; the caller has checked distance and room.
inline void CopyMatchExact(uint8_t* out, uint32_t produced, uint32_t length, uint32_t distance) {
    uint8_t* dst = out + produced;
    const uint8_t* src = dst - distance;
    if (distance >= length) {
        std::memcpy(dst, src, length);
    } else {
        // Overlapping: each byte is copied after the one it repeats was written.
        for (uint32_t i = 0; i < length; ++i) dst[i] = src[i];
    }
}

enum class FastResult { EndOfBlock, Error, NeedSlowPath };

// The low bits of v below bit (n & 0xFF), n & 0xFF being at most 63. The BMI2 build does this in one
// instruction, which the compiler does not find by itself.
template <bool kBmi2> [[gnu::always_inline]] inline uint64_t LowBits(uint64_t v, uint32_t n) {
#if defined(__x86_64__)
    if constexpr (kBmi2) {
        uint64_t r;
        __asm__("bzhi %2, %1, %0" : "=r"(r) : "r"(v), "r"(uint64_t(n)));
        return r;
    }
#endif
    return v & ((uint64_t(1) << (n & 0xFF)) - 1);
}

// The fast path: while plenty of input and output room remain, refills take eight bytes at once,
// a full length/distance pair is decoded from one refill, and matches copy whole words (possibly
// writing a few bytes past the match, inside the free room, that later output overwrites).
// Only the low byte of the bit count is kept exact (the count never exceeds 63): consuming a
// symbol subtracts its whole entry, whose low byte is the symbol's bit count. Compiled twice, for
// processors with and without BMI2, whose shifts take the count from any register.
template <bool kBmi2>
[[gnu::always_inline]] inline FastResult DecodeFastBody(InflateState& s, const uint32_t* literalTable,
                                                        const uint32_t* distanceTable) {
    const uint8_t* in = s.in;
    const uint8_t* const inFastEnd = s.inEnd - kFastInputMargin;
    uint64_t bits = s.bitBuffer;
    uint32_t count = s.bitCount;
    uint8_t* const base = s.out;
    uint8_t* out = base + s.produced;
    uint8_t* const outFastEnd = base + (s.capacity - kFastOutputMargin);
    constexpr uint32_t kLiteralMask = (1u << kLiteralRootBits) - 1;
    constexpr uint32_t kDistanceMask = (1u << kDistanceRootBits) - 1;
    FastResult result = FastResult::NeedSlowPath;

// Tops the bit buffer up to 56..63 bits: the loaded word fills from the count up, and the pointer
// advances by the whole bytes that fit; the bits of the partial byte above the count are the true
// next input bits, which the next refill ORs in again unchanged.
#define VINFLATE_REFILL()                                                                                    \
    do {                                                                                                     \
        bits |= VLoadLe64(in) << (count & 63);                                                               \
        in += 7 - ((count >> 3) & 7);                                                                        \
        count |= 56;                                                                                         \
    } while (0)
// Takes the bits of a symbol: bits 0..5 of its entry (6 and 7 are clear).
#define VINFLATE_CONSUME(entry)                                                                              \
    do {                                                                                                     \
        bits >>= (entry)&63;                                                                                 \
        count -= (entry);                                                                                    \
    } while (0)
// The value of a length or distance entry: its base plus the extra bits above the code. Bits
// 8..13 of such an entry are the code length and two clear flags.
#define VINFLATE_VALUE(entry)                                                                                \
    (((entry) >> 16) + uint32_t(LowBits<kBmi2>(bits, entry) >> (((entry) >> 8) & 63)))

    uint32_t entry = 0;
    bool preloaded = false;  // entry already holds the lookup of the next code (after a match)
    for (;;) {
        if (!preloaded) {
            if (in > inFastEnd || out > outFastEnd) break;
            VINFLATE_REFILL();
            entry = literalTable[bits & kLiteralMask];
        }
        preloaded = false;
        if (entry & kLiteral) {
            // Up to three literals per refill: 56 bits cover three 15-bit codes.
            VINFLATE_CONSUME(entry);
            out[0] = uint8_t(entry >> 16);
            entry = literalTable[bits & kLiteralMask];
            if (!(entry & kLiteral)) {
                out += 1;
            } else {
                VINFLATE_CONSUME(entry);
                out[1] = uint8_t(entry >> 16);
                entry = literalTable[bits & kLiteralMask];
                if (!(entry & kLiteral)) {
                    out += 2;
                } else {
                    VINFLATE_CONSUME(entry);
                    out[2] = uint8_t(entry >> 16);
                    out += 3;
                    continue;
                }
            }
        }
        if (entry & kSpecial) {
            if (entry & kLink) {
                VINFLATE_CONSUME(entry);
                entry = literalTable[(entry >> 16) + (bits & ((1u << ((entry >> 8) & 0xF)) - 1))];
                if (entry & kLiteral) {
                    VINFLATE_CONSUME(entry);
                    *out++ = uint8_t(entry >> 16);
                    continue;
                }
            }
            if (entry & kEndOfBlock) {
                VINFLATE_CONSUME(entry);
                result = FastResult::EndOfBlock;
                break;
            }
            if (entry & kInvalid) {
                result = FastResult::Error;
                break;
            }
        }
        // A length: code, extra bits, then the distance code and its extra bits need at most 48.
        if (uint8_t(count) < 48) VINFLATE_REFILL();
        const uint32_t length = VINFLATE_VALUE(entry);
        VINFLATE_CONSUME(entry);

        entry = distanceTable[bits & kDistanceMask];
        if (entry & (kLink | kInvalid)) {
            if (entry & kLink) {
                VINFLATE_CONSUME(entry);
                entry = distanceTable[(entry >> 16) + (bits & ((1u << ((entry >> 8) & 0xF)) - 1))];
            }
            if (entry & kInvalid) {
                result = FastResult::Error;
                break;
            }
        }
        const uint32_t distance = VINFLATE_VALUE(entry);
        VINFLATE_CONSUME(entry);
        if (distance > size_t(out - base)) {
            result = FastResult::Error;
            break;
        }

        // Top up and look the next code up before copying, so that the table read overlaps the copy.
        VINFLATE_REFILL();
        const uint32_t next = literalTable[bits & kLiteralMask];

        const uint8_t* src = out - distance;
        uint8_t* const end = out + length;
        if (distance >= 16) {
            do {
                std::memcpy(out, src, 16);
                out += 16;
                src += 16;
            } while (out < end);
        } else if (distance >= 8) {
            do {
                std::memcpy(out, src, 8);
                out += 8;
                src += 8;
            } while (out < end);
        } else if (distance == 1) {
            const uint64_t run = uint64_t(*src) * 0x0101010101010101u;
            do {
                std::memcpy(out, &run, 8);
                out += 8;
            } while (out < end);
        } else {
            // Short periods: copy byte by byte until the pattern spans a whole multiple of the
            // period of at least eight bytes, then copy words from that far back.
            const uint32_t period = distance * ((8 + distance - 1) / distance);
            uint32_t i = 0;
            for (; i < period && i < length; ++i) out[i] = src[i];
            for (; i < length; i += 8) std::memcpy(out + i, out + i - period, 8);
        }
        out = end;
        entry = next;
        preloaded = true;
        if (in > inFastEnd || out > outFastEnd) break;
    }
#undef VINFLATE_REFILL
#undef VINFLATE_CONSUME
#undef VINFLATE_VALUE
    s.in = in;
    s.bitBuffer = bits;
    s.bitCount = count & 0xFF;
    s.produced = uint32_t(out - base);
    return result;
}

FastResult DecodeFast(InflateState& s, const uint32_t* literalTable, const uint32_t* distanceTable) {
    return DecodeFastBody<false>(s, literalTable, distanceTable);
}

[[gnu::target("bmi2")]] FastResult DecodeFastBmi2(InflateState& s, const uint32_t* literalTable,
                                                  const uint32_t* distanceTable) {
    return DecodeFastBody<true>(s, literalTable, distanceTable);
}

// Decodes the symbols of one fixed or dynamic block up to its end-of-block code.
bool VInflateDecodeHuffmanBlock(InflateState& s, const uint32_t* literalTable,
                                const uint32_t* distanceTable) {
    const bool bmi2 = VCpuHasFeature(kVCpuBmi2);
    for (;;) {
        if (s.inEnd - s.in >= kFastInputMargin && s.capacity >= kFastOutputMargin &&
            s.produced <= s.capacity - kFastOutputMargin) {
            const FastResult r = bmi2 ? DecodeFastBmi2(s, literalTable, distanceTable)
                                      : DecodeFast(s, literalTable, distanceTable);
            if (r == FastResult::EndOfBlock) return true;
            if (r == FastResult::Error) return false;
        }
        // The slow path: one symbol with every bound checked. Grow early so that the fast path can
        // take over again.
        if (s.capacity - s.produced < kFastOutputMargin && s.capacity < s.limit) {
            const uint64_t want = uint64_t(s.produced) + kFastOutputMargin;
            if (!VInflateReserveOutput(s, want < s.limit ? want : s.limit)) return false;
        }
        // A literal whose code is held in full needs no reservation while the block has room
        // (which never passes the limit): the common case near the end of the input or the limit.
        if (s.bitCount < kMaxCodeLength) RefillSlow(s);
        const uint32_t first = literalTable[s.bitBuffer & ((1u << kLiteralRootBits) - 1)];
        const uint32_t firstBits = (first >> 8) & 0xF;
        if ((first & kLiteral) && firstBits <= s.bitCount && s.produced < s.capacity) {
            s.bitBuffer >>= firstBits;
            s.bitCount -= firstBits;
            s.out[s.produced++] = uint8_t(first >> 16);
            continue;
        }
        int64_t entry = VInflateDecodeSymbol(s, literalTable, kLiteralRootBits);
        if (entry < 0) return false;
        uint32_t e = uint32_t(entry);
        if (e & kLiteral) {
            if (!VInflateReserveOutput(s, uint64_t(s.produced) + 1)) return false;
            s.out[s.produced++] = uint8_t(e >> 16);
            continue;
        }
        if (e & kEndOfBlock) return true;
        int64_t extra = VInflateReadBits(s, ExtraBits(e));
        if (extra < 0) return false;
        const uint32_t length = (e >> 16) + uint32_t(extra);
        entry = VInflateDecodeSymbol(s, distanceTable, kDistanceRootBits);
        if (entry < 0) return false;
        e = uint32_t(entry);
        extra = VInflateReadBits(s, ExtraBits(e));
        if (extra < 0) return false;
        const uint32_t distance = (e >> 16) + uint32_t(extra);
        if (distance > s.produced) return false;
        if (!VInflateReserveOutput(s, uint64_t(s.produced) + length)) return false;
        CopyMatchExact(s.out, s.produced, length, distance);
        s.produced += length;
    }
}

bool DecodeStoredBlock(InflateState& s) {
    // RFC 1951 §3.2.4: the block starts at the next byte boundary; whole bytes still held in the
    // bit buffer go back to the input.
    s.in -= s.bitCount >> 3;
    s.bitBuffer = 0;
    s.bitCount = 0;
    if (s.inEnd - s.in < 4) return false;
    const uint32_t len = uint32_t(s.in[0]) | uint32_t(s.in[1]) << 8;
    const uint32_t nlen = uint32_t(s.in[2]) | uint32_t(s.in[3]) << 8;
    if (nlen != (len ^ 0xFFFF)) return false;
    s.in += 4;
    if (uint64_t(s.inEnd - s.in) < len) return false;
    if (s.prefixAtLimit && uint64_t(s.produced) + len > s.limit) {
        // The bytes that fit, for a caller that keeps the output up to the limit.
        const uint32_t fit = s.limit - s.produced;
        if (VInflateReserveOutput(s, s.limit) && fit > 0) {
            std::memcpy(s.out + s.produced, s.in, fit);
            s.produced += fit;
        }
        s.limitHit = true;
        return false;
    }
    if (!VInflateReserveOutput(s, uint64_t(s.produced) + len)) return false;
    if (len) std::memcpy(s.out + s.produced, s.in, len);
    s.in += len;
    s.produced += len;
    return true;
}

// RFC 1951 §3.2.7: the code lengths of a dynamic block, themselves Huffman coded.
bool ReadDynamicTables(InflateState& s) {
    const int64_t hlit = VInflateReadBits(s, 5);
    const int64_t hdist = VInflateReadBits(s, 5);
    const int64_t hclen = VInflateReadBits(s, 4);
    if (hlit < 0 || hdist < 0 || hclen < 0) return false;
    if (hlit > 29 || hdist > 29) return false;  // at most 286 literal/length and 30 distance codes
    uint8_t codeLengthLengths[19] = {};
    for (int i = 0; i < hclen + 4; ++i) {
        const int64_t v = VInflateReadBits(s, 3);
        if (v < 0) return false;
        codeLengthLengths[kCodeLengthOrder[i]] = uint8_t(v);
    }
    if (!VInflateBuildHuffmanTable(codeLengthLengths, 19, kCodeLengthEntries.of, kCodeLengthRootBits,
                                   s.codeLengthTable, kCodeLengthTableSize))
        return false;
    const int literalCount = int(hlit) + 257;
    const int total = literalCount + int(hdist) + 1;
    uint8_t lengths[286 + 30] = {};
    int n = 0;
    int previous = -1;  // no length yet: a repeat has nothing to repeat
    // One symbol and its extra bits take at most 7 + 7 bits: the bit buffer is topped up before
    // each symbol that could need more than it holds. Kept in locals, as the byte stores to
    // lengths could otherwise alias the state.
    const uint8_t* in = s.in;
    const uint8_t* const inEnd = s.inEnd;
    uint64_t bits = s.bitBuffer;
    uint32_t count = s.bitCount;
    const uint32_t* const table = s.codeLengthTable;
    constexpr uint32_t kMask = (1u << kCodeLengthRootBits) - 1;
    while (n < total) {
        if (count < 14) {
            if (inEnd - in >= 8) {
                bits |= VLoadLe64(in) << count;
                in += (63 - count) >> 3;
                count |= 56;
            } else {
                while (count < 57 && in < inEnd) {
                    bits |= uint64_t(*in++) << count;
                    count += 8;
                }
            }
        }
        const uint32_t entry = table[bits & kMask];
        const uint32_t codeBits = entry & 0xFF;
        // Bits past the end of the input read as zero; a code that needs them is a fault.
        if (codeBits > count || (entry & kInvalid)) return false;
        bits >>= codeBits;
        count -= codeBits;
        const int symbol = int(entry >> 16);
        if (symbol < 16) {
            lengths[n++] = uint8_t(symbol);
            previous = symbol;
            continue;
        }
        // 16: 3..6 copies of the previous length; 17: 3..10 zeros; 18: 11..138 zeros.
        const uint32_t extraBits = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        if (count < extraBits) return false;
        const int repeat = (symbol == 18 ? 11 : 3) + int(bits & ((1u << extraBits) - 1));
        bits >>= extraBits;
        count -= extraBits;
        int value = 0;
        if (symbol == 16) {
            if (previous < 0) return false;
            value = previous;
        } else {
            previous = 0;
        }
        if (n + repeat > total) return false;
        std::memset(lengths + n, value, size_t(repeat));
        n += repeat;
    }
    s.in = in;
    s.bitBuffer = bits;
    s.bitCount = count;
    return VInflateBuildHuffmanTable(lengths, literalCount, kLiteralEntries.of, kLiteralRootBits,
                                     s.literalTable, kLiteralTableSize) &&
           VInflateBuildHuffmanTable(lengths + literalCount, int(hdist) + 1, kDistanceEntries.of,
                                     kDistanceRootBits, s.distanceTable, kDistanceTableSize);
}

bool DecodeBlocks(InflateState& s, bool stopAtInputEnd) {
    for (;;) {
        if (stopAtInputEnd && s.in == s.inEnd && s.bitCount < 8 &&
            (s.bitBuffer & ((uint64_t(1) << s.bitCount) - 1)) == 0)
            return true;
        const int64_t header = VInflateReadBits(s, 3);
        if (header < 0) return false;
        const bool final = header & 1;
        bool ok = false;
        switch (header >> 1) {
        case 0: ok = DecodeStoredBlock(s); break;
        case 1:
            ok = VInflateDecodeHuffmanBlock(s, kFixedLiteralTable.entries, kFixedDistanceTable.entries);
            break;
        case 2:
            ok = ReadDynamicTables(s) && VInflateDecodeHuffmanBlock(s, s.literalTable, s.distanceTable);
            break;
        default: return false;
        }
        if (!ok) return false;
        if (final) return true;
    }
}

constexpr int64_t kMaxOutput = VByteBuffer::kMaxSize;

// Public limit convention (negative refused, 0 none) to the core's (negative none).
inline int64_t CoreLimit(int64_t limit) { return limit == 0 ? -1 : limit; }

// The decoding state of the thread, kept from one call to the next: a document decodes hundreds
// of small streams, and a fresh 16 KiB block for each one costs more than decoding many of them.
// Every field a call reads is set by that call; the output block is handed out or released.
struct CachedState {
    InflateState* state = nullptr;
    bool inUse = false;
    ~CachedState() { delete state; }
};
thread_local CachedState t_inflateState;

// The core; streamEnd receives one past the last input byte the stream used.
// expected: the output size the caller foresees (0: none), taken as the first allocation when it is
// larger than the usual guess, so that a large stream is not copied each time its block doubles.
// Deflate expands at most about 1032 to 1 (RFC 1951 §3.2.5: 258 bytes from 2 bits), so a larger
// guess could only be wasted and is cut to that.
// With prefixAtLimit, output that reaches the limit ends the call with what was produced so far
// (finalReached stays false) instead of failing.
VByteBuffer InflateCore(const uint8_t* data, int32_t length, int64_t limit, const uint8_t* history,
                        int32_t historyLength, bool stopAtInputEnd, bool& finalReached,
                        const uint8_t** streamEnd, int64_t expected = 0, bool prefixAtLimit = false,
                        bool* limitHit = nullptr, bool keepOnFault = false) {
    finalReached = false;
    if (limitHit) *limitHit = false;
    if (!data || length <= 0 || historyLength < 0 || (historyLength > 0 && !history)) return {};
    int64_t effective = limit < 0 ? kMaxOutput : limit + historyLength;
    if (effective > kMaxOutput) effective = kMaxOutput;
    int64_t initial = int64_t(length) * 4;
    if (expected > int64_t(length) * 1032 + 258) expected = int64_t(length) * 1032 + 258;
    // The fast decoding loop keeps a margin free at the end of the block; without it the last
    // symbols would double the block after all.
    if (expected > 0) expected += kFastOutputMargin;
    if (expected > initial) initial = expected;
    if (initial < 256) initial = 256;
    initial += historyLength;
    if (initial > kMaxOutput) initial = kMaxOutput;
    if (initial > effective) initial = effective;
    if (initial < historyLength) return {};

    CachedState& cached = t_inflateState;
    const bool keep = !cached.inUse;  // a call inside a call would take a state of its own
    InflateState* s = keep ? cached.state : nullptr;
    if (!s) s = new InflateState;
    if (!s) return {};
    if (keep) {
        cached.state = s;
        cached.inUse = true;
    }
    VByteBuffer result;
    if (s->output.Allocate(uint32_t(initial))) {
        s->in = data;
        s->inEnd = data + length;
        s->bitBuffer = 0;
        s->bitCount = 0;
        s->out = s->output.MutableData();
        s->capacity = uint32_t(initial);
        s->produced = uint32_t(historyLength);
        s->limit = uint32_t(effective);
        s->limitHit = false;
        s->prefixAtLimit = prefixAtLimit;
        if (historyLength > 0) std::memcpy(s->out, history, size_t(historyLength));
        if (DecodeBlocks(*s, stopAtInputEnd)) {
            *streamEnd = s->in - (s->bitCount >> 3);
            const uint32_t produced = s->produced - uint32_t(historyLength);
            if (historyLength > 0 && produced > 0) std::memmove(s->out, s->out + historyLength, produced);
            if (produced == 0) {
                finalReached = true;
            } else if (s->output.Resize(produced)) {
                result = std::move(s->output);
                finalReached = true;
            } else {
                // Shrinking in place failed; the block is still valid, only larger than needed.
                s->output.Truncate(produced);
                result = std::move(s->output);
                finalReached = true;
            }
        } else if (((prefixAtLimit && s->limitHit) || (keepOnFault && !s->limitHit)) && historyLength == 0 &&
                   s->produced > 0) {
            // Every byte up to s->produced came from a complete symbol: the decoding loops write
            // their position back before they report a fault.
            s->output.Truncate(s->produced);
            result = std::move(s->output);
        }
        if (limitHit) *limitHit = s->limitHit && !finalReached;
    }
    if (keep) {
        s->output.Reset();
        cached.inUse = false;
    } else {
        delete s;
    }
    return result;
}

}  // namespace

VByteBuffer VInflateCore(const uint8_t* data, int32_t length, int64_t limit, const uint8_t* history,
                         int32_t historyLength, bool stopAtInputEnd, bool& finalReached) {
    const uint8_t* streamEnd = nullptr;
    return InflateCore(data, length, limit, history, historyLength, stopAtInputEnd, finalReached, &streamEnd);
}

VByteBuffer VInflateRaw(const uint8_t* data, int32_t length, int64_t limit, bool* overLimit) {
    if (overLimit) *overLimit = false;
    if ((!data && length > 0) || length < 0 || limit < 0) return {};
    bool finalReached = false;
    const uint8_t* streamEnd = nullptr;
    return InflateCore(data, length, CoreLimit(limit), nullptr, 0, false, finalReached, &streamEnd, 0, false,
                       overLimit);
}

VByteBuffer VInflateRawBuffer(const VByteBuffer& input, int64_t limit) {
    return VInflateRaw(input.Data(), int32_t(input.Size()), limit);
}

VByteBuffer VInflateRawChecked(const uint8_t* data, int32_t length, int64_t limit, bool& finalReached) {
    return VInflateCore(data, length, limit, nullptr, 0, false, finalReached);
}

namespace {

// RFC 1950 §2.2: CM 8 (deflate), CINFO at most 7 (32 KiB window), FCHECK, no preset dictionary.
bool ZlibHeaderOk(const uint8_t* data) {
    const uint32_t cmf = data[0];
    const uint32_t flg = data[1];
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20);
}

// The Adler-32 of the output closes the stream. It is read from the very end, so the deflate data
// must reach it: otherwise a second stream behind the first could pass the check while its data
// were dropped.
bool ZlibTrailerOk(const uint8_t* data, int32_t length, const uint8_t* streamEnd, const VByteBuffer& out) {
    return streamEnd == data + length - 4 &&
           VAdler32Update(out.Data(), int32_t(out.Size()), 1) == VLoadBe32(data + length - 4);
}

}  // namespace

VByteBuffer VZlibDecompress(const uint8_t* data, int32_t length, int64_t limit) {
    return VZlibDecompressSized(data, length, limit, 0);
}

VByteBuffer VZlibDecompressSized(const uint8_t* data, int32_t length, int64_t limit, int64_t expected,
                                 bool* overLimit) {
    if (overLimit) *overLimit = false;
    if (!data || length <= 5 || limit < 0) return {};
    if (!ZlibHeaderOk(data)) return {};
    bool finalReached = false;
    const uint8_t* streamEnd = nullptr;
    VByteBuffer out = InflateCore(data + 2, length - 6, CoreLimit(limit), nullptr, 0, false, finalReached,
                                  &streamEnd, expected, false, overLimit);
    if (!finalReached || !ZlibTrailerOk(data, length, streamEnd, out)) return {};
    return out;
}

VByteBuffer VZlibDecompressSalvage(const uint8_t* data, int32_t length, int64_t limit, int64_t expected,
                                   bool* overLimit, bool* complete) {
    if (overLimit) *overLimit = false;
    if (complete) *complete = false;
    if (!data || length <= 0 || limit < 0) return {};
    const bool framed = length > 2 && ZlibHeaderOk(data);
    const int32_t skip = framed ? 2 : 0;
    bool finalReached = false;
    const uint8_t* streamEnd = nullptr;
    VByteBuffer out = InflateCore(data + skip, length - skip, CoreLimit(limit), nullptr, 0, false,
                                  finalReached, &streamEnd, expected, false, overLimit, true);
    if (overLimit && *overLimit) return {};
    if (complete) {
        *complete = finalReached &&
                    (!framed || (streamEnd + 4 <= data + length &&
                                 VAdler32Update(out.Data(), int32_t(out.Size()), 1) == VLoadBe32(streamEnd)));
    }
    return out;
}

VByteBuffer VZlibDecompressPrefix(const uint8_t* data, int32_t length, int64_t count, bool& complete) {
    complete = false;
    if (!data || length <= 5 || count <= 0 || count > kMaxOutput - 258) return {};
    if (!ZlibHeaderOk(data)) return {};
    // A match that does not fit is left out whole; with room for one more longest match (258
    // bytes, RFC 1951 §3.2.5) past count, output cut at the limit holds at least count bytes.
    bool finalReached = false;
    const uint8_t* streamEnd = nullptr;
    VByteBuffer out =
        InflateCore(data + 2, length - 6, count + 258, nullptr, 0, false, finalReached, &streamEnd, 0, true);
    if (!finalReached) return int64_t(out.Size()) >= count ? out : VByteBuffer();
    if (!ZlibTrailerOk(data, length, streamEnd, out)) return {};
    complete = true;
    return out;
}

VByteBuffer VZlibDecompressBuffer(const VByteBuffer& input, int64_t limit) {
    return VZlibDecompress(input.Data(), int32_t(input.Size()), limit);
}

VByteBuffer VGunzip(const uint8_t* data, int32_t length, int64_t limit) {
    // RFC 1952 §2.3: ID1 ID2 CM FLG MTIME(4) XFL OS, then the optional fields in this order.
    if (!data || length <= 17 || limit < 0) return {};
    if (data[0] != 0x1F || data[1] != 0x8B || data[2] != 8 || data[3] >= 32) return {};
    const uint8_t flags = data[3];
    const int32_t trailer = length - 8;
    int32_t pos = 10;
    if (flags & 0x04) {  // FEXTRA
        if (length < 20) return {};
        const int32_t xlen = int32_t(data[10]) | int32_t(data[11]) << 8;
        if (xlen > length - 20) return {};
        pos += 2 + xlen;
    }
    for (uint8_t field : {uint8_t(0x08), uint8_t(0x10)}) {  // FNAME, FCOMMENT
        if (!(flags & field)) continue;
        while (pos < trailer && data[pos] != 0) ++pos;
        if (pos >= trailer) return {};
        ++pos;
    }
    if (flags & 0x02) {  // FHCRC: skipped, not compared
        if (pos + 2 > trailer) return {};
        pos += 2;
    }
    bool finalReached = false;
    const uint8_t* streamEnd = nullptr;
    VByteBuffer out =
        InflateCore(data + pos, trailer - pos, CoreLimit(limit), nullptr, 0, false, finalReached, &streamEnd);
    // Exactly one member: the deflate data must end at the trailer. Two identical members would
    // otherwise pass the trailer check with the second member's data dropped.
    if (!finalReached || streamEnd != data + trailer) return {};
    if (VCrc32Update(out.Data(), int32_t(out.Size()), 0) != VLoadLe32(data + trailer)) return {};
    if (out.Size() != VLoadLe32(data + trailer + 4)) return {};
    return out;
}

VByteBuffer VGunzipBuffer(const VByteBuffer& input, int64_t limit) {
    return VGunzip(input.Data(), int32_t(input.Size()), limit);
}
