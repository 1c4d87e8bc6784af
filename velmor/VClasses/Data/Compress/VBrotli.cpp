// Brotli decoder (RFC 7932). The whole output lives in one growing block, so back-references and
// literal contexts read it directly and no ring buffer is kept. Every prefix code is one flat
// lookup table of 2^(longest code length) entries.
#include "Data/Compress/VBrotli.h"

#include "Base/Memory/VMemory.h"
#include "Data/Compress/VBrotliDictionary.h"
#include "Data/Compress/VBrotliTables.h"

#include <cstring>

namespace {

using namespace vbrotli;

constexpr int64_t kOutputCeiling = 0x7fffffff;
constexpr int kMaxCodeLength = 15;
constexpr int kOneTypeBlockCount = 1 << 24;  // RFC 7932 section 9.2: MLEN never exceeds 2^24
constexpr int kLiteralAlphabet = 256;
constexpr int kCommandAlphabet = 704;
constexpr int kBlockCountAlphabet = 26;
constexpr int kCodeLengthAlphabet = 18;
constexpr int kMaxDistanceAlphabet = 16 + 120 + (48 << 3);

// Bits are consumed least significant first (RFC 7932 section 2). The buffer holds whole bytes;
// above the bits held it may carry copies of the bytes that follow them in the input, which a
// later refill ORs in again unchanged.
struct VBrotliBitReader {
    const uint8_t* data;  // input
    int32_t size;         // input bytes
    int32_t pos;          // next input byte to load
    uint64_t buffer;      // bits held, next bit in bit 0
    int32_t bits;         // number of bits held
    bool failed;          // sticky: a read needed more bits than the input had

    void Init(const uint8_t* d, int32_t n) {
        data = d;
        size = n;
        pos = 0;
        buffer = 0;
        bits = 0;
        failed = false;
    }

    void Fail() {
        failed = true;
        buffer = 0;
        bits = 0;
        pos = size;
    }

    // Tops the buffer up to at least 57 bits while input remains.
    inline void Refill() {
        if (bits > 56) return;
        if (size - pos >= 8) {
            uint64_t word;
            std::memcpy(&word, data + pos, 8);
            buffer |= word << bits;
            const int take = (63 - bits) >> 3;
            pos += take;
            bits += take << 3;
            return;
        }
        while (bits <= 56 && pos < size) {
            buffer |= uint64_t(data[pos++]) << bits;
            bits += 8;
        }
    }

    // Fast path: at least 8 input bytes remain, so a refill leaves 57 or more bits and the next
    // three codes of up to 15 bits each can be taken without checks.
    inline bool HasFastRoom() const { return size - pos >= 8; }
    inline void RefillFast() {
        uint64_t word;
        std::memcpy(&word, data + pos, 8);
        buffer |= word << bits;
        const int take = (63 - bits) >> 3;
        pos += take;
        bits += take << 3;
    }

    // The next n (0..32) bits; bits past the end of the input read as 0. Never fails.
    inline uint32_t Peek(int n) {
        Refill();
        return uint32_t(buffer & ((uint64_t(1) << n) - 1));
    }

    // Drops n bits that a Peek has loaded.
    inline void Skip(int n) {
        if (n > bits) {
            Fail();
            return;
        }
        buffer >>= n;
        bits -= n;
    }

    inline uint32_t Read(int n) {
        if (n == 0) return 0;
        const uint32_t v = Peek(n);
        Skip(n);
        return failed ? 0 : v;
    }

    // Fill bits up to the next byte boundary are ignored, whatever their value.
    void AlignToByte() {
        const int drop = bits & 7;
        buffer >>= drop;
        bits -= drop;
    }

    // Raw bytes after AlignToByte: first those held in the buffer, then straight from the input.
    bool TakeBytes(uint8_t* dst, int64_t n) {
        if (failed) return false;
        if (n > int64_t(bits >> 3) + (size - pos)) {
            Fail();
            return false;
        }
        while (n > 0 && bits > 0) {
            if (dst) *dst++ = uint8_t(buffer);
            buffer >>= 8;
            bits -= 8;
            --n;
        }
        if (bits == 0) buffer = 0;  // drop the copies of bytes about to be taken directly
        if (n > 0) {
            if (dst) std::memcpy(dst, data + pos, size_t(n));
            pos += int32_t(n);
        }
        return true;
    }
};

// One prefix code as a flat table: `bits` bits index an entry giving the symbol and the length
// of its code. A table of 0 bits stands for a code of one symbol, decoded without reading.
struct VBrotliHuffmanTable {
    uint16_t* symbols;  // 2^bits entries; owned, in the same block as lengths
    uint8_t* lengths;   // 2^bits entries
    int32_t bits;       // index width
    bool valid;         // built

    bool Alloc(int tableBits) {
        Free();
        const size_t entries = size_t(1) << tableBits;
        void* block = VMalloc(entries * 3);
        if (!block) return false;
        symbols = static_cast<uint16_t*>(block);
        lengths = static_cast<uint8_t*>(block) + entries * 2;
        bits = tableBits;
        return true;
    }
    void Free() {
        VFree(symbols);
        symbols = nullptr;
        lengths = nullptr;
        bits = 0;
        valid = false;
    }
};

inline uint32_t DecodeSymbol(VBrotliBitReader& br, const VBrotliHuffmanTable& table) {
    const uint32_t index = br.Peek(table.bits);
    br.Skip(table.lengths[index]);
    return table.symbols[index];
}

// Only after RefillFast, for at most three codes.
inline uint32_t DecodeSymbolFast(VBrotliBitReader& br, const VBrotliHuffmanTable& table) {
    const uint32_t index = uint32_t(br.buffer & ((uint64_t(1) << table.bits) - 1));
    const int length = table.lengths[index];
    br.buffer >>= length;
    br.bits -= length;
    return table.symbols[index];
}

// Bytes kept free past the end of the output, so short copies can move whole 16-byte chunks.
constexpr int64_t kCopySlack = 16;

// The whole output of the stream in one block.
struct VBrotliOutput {
    uint8_t* block;    // owned
    int64_t capacity;  // bytes allocated
    int64_t size;      // bytes produced
    int64_t limit;     // most bytes allowed (the caller's limit or the fixed ceiling)

    // Room for n more bytes, within the limit (and kCopySlack more that are never output).
    inline bool Reserve(int64_t n) {
        if (n > limit - size) return false;
        if (size + n + kCopySlack <= capacity) return true;
        return Grow(n);
    }
    bool Grow(int64_t n);
};

// Kept out of line and working on copies, so that the output's fields never have their address
// taken inside the decoding loops.
__attribute__((noinline)) uint8_t* GrowBlock(uint8_t* block, int64_t capacity, int64_t needed,
                                             int64_t* grownTo) {
    int64_t grown = block ? capacity * 2 : 65536;
    if (grown < needed) grown = needed + 65536 - kCopySlack;
    // The limit never passes the ceiling, so capping the capacity there still leaves room;
    // failing instead would refuse outputs between 1 and 2 GiB that the ceiling allows.
    if (grown > kOutputCeiling + kCopySlack) grown = kOutputCeiling + kCopySlack;
    void* p = VRealloc(block, uint64_t(grown));
    if (!p) return nullptr;
    *grownTo = grown;
    return static_cast<uint8_t*>(p);
}

inline bool VBrotliOutput::Grow(int64_t n) {
    int64_t grown = 0;
    uint8_t* p = GrowBlock(block, capacity, size + n + kCopySlack, &grown);
    if (!p) return false;
    block = p;
    capacity = grown;
    return true;
}

// Canonical prefix code from code lengths (RFC 7932 section 3.2), entered bit-reversed because
// codes are read least significant bit first. Refuses lengths that do not form a complete code.
bool VBrotliBuildHuffmanTable(VBrotliHuffmanTable& table, const uint8_t* lengths, int alphabetSize) {
    int count[kMaxCodeLength + 1] = {};
    int lastSymbol = 0;
    for (int s = 0; s < alphabetSize; ++s) {
        if (lengths[s] > kMaxCodeLength) return false;
        if (lengths[s]) lastSymbol = s;
        ++count[lengths[s]];
    }
    count[0] = 0;
    int used = 0;
    int longest = 0;
    int64_t kraft = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        used += count[len];
        if (count[len]) longest = len;
        kraft += int64_t(count[len]) << (kMaxCodeLength - len);
    }
    if (used == 0) return false;
    if (used == 1) {
        if (!table.Alloc(0)) return false;
        table.symbols[0] = uint16_t(lastSymbol);
        table.lengths[0] = 0;
        table.valid = true;
        return true;
    }
    if (kraft != (int64_t(1) << kMaxCodeLength)) return false;
    if (!table.Alloc(longest)) return false;
    uint32_t next[kMaxCodeLength + 2] = {};
    uint32_t code = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        code = (code + uint32_t(count[len - 1])) << 1;
        next[len] = code;
    }
    const uint32_t entries = uint32_t(1) << longest;
    for (int s = 0; s < alphabetSize; ++s) {
        const int len = lengths[s];
        if (!len) continue;
        const uint32_t c = next[len]++;
        uint32_t reversed = 0;
        for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
        for (uint32_t at = reversed; at < entries; at += uint32_t(1) << len) {
            table.symbols[at] = uint16_t(s);
            table.lengths[at] = uint8_t(len);
        }
    }
    table.valid = true;
    return true;
}

// RFC 7932 section 3.4: one to four symbols with fixed code lengths.
bool VBrotliBuildSimpleTable(VBrotliBitReader& br, int alphabetSize, VBrotliHuffmanTable& table,
                             uint8_t* lengths) {
    int symbolBits = 0;
    while (((alphabetSize - 1) >> symbolBits) != 0) ++symbolBits;
    const int count = int(br.Read(2)) + 1;
    int symbols[4];
    for (int i = 0; i < count; ++i) {
        symbols[i] = int(br.Read(symbolBits));
        if (symbols[i] >= alphabetSize) return false;
        for (int j = 0; j < i; ++j) {
            if (symbols[j] == symbols[i]) return false;
        }
    }
    static constexpr uint8_t kShapes[5][4] = {
        {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 2, 0}, {2, 2, 2, 2}};
    const uint8_t* shape = kShapes[count];
    static constexpr uint8_t kSkewed[4] = {1, 2, 3, 3};
    if (count == 4 && br.Read(1)) shape = kSkewed;
    if (br.failed) return false;
    std::memset(lengths, 0, size_t(alphabetSize));
    if (count == 1) {
        lengths[symbols[0]] = 1;  // any nonzero length: one used symbol makes a 0-bit table
    } else {
        for (int i = 0; i < count; ++i) lengths[symbols[i]] = shape[i];
    }
    return VBrotliBuildHuffmanTable(table, lengths, alphabetSize);
}

// RFC 7932 section 3.5: code lengths coded with a code-length code.
bool ReadComplexCode(VBrotliBitReader& br, int skip, int alphabetSize, VBrotliHuffmanTable& table,
                     uint8_t* lengths) {
    uint8_t codeLengths[kCodeLengthAlphabet] = {};
    int space = 32;
    int nonzero = 0;
    for (int i = skip; i < kCodeLengthAlphabet; ++i) {
        const uint32_t v = br.Peek(4);
        br.Skip(kCodeLengthCode.length[v]);
        const int len = kCodeLengthCode.symbol[v];
        codeLengths[kCodeLengthOrder[i]] = uint8_t(len);
        if (len) {
            space -= 32 >> len;
            ++nonzero;
            if (space <= 0) break;
        }
    }
    if (br.failed || !(nonzero == 1 || space == 0)) return false;
    VBrotliHuffmanTable lengthCode{};
    if (!VBrotliBuildHuffmanTable(lengthCode, codeLengths, kCodeLengthAlphabet)) return false;

    std::memset(lengths, 0, size_t(alphabetSize));
    int symbol = 0;
    int previous = 8;  // the length code 16 repeats before any nonzero length was seen
    int repeat = 0;
    int repeatLength = 0;
    int32_t left = 32768;
    while (symbol < alphabetSize && left > 0) {
        const int code = int(DecodeSymbol(br, lengthCode));
        if (br.failed) break;
        if (code < 16) {
            lengths[symbol++] = uint8_t(code);
            repeat = 0;
            if (code) {
                previous = code;
                left -= 32768 >> code;
            }
            continue;
        }
        const int extraBits = code == 16 ? 2 : 3;
        const int newLength = code == 16 ? previous : 0;
        if (repeatLength != newLength) {
            repeat = 0;
            repeatLength = newLength;
        }
        // Consecutive repeat codes of one kind extend the previous run (RFC 7932 section 3.5).
        const int before = repeat;
        if (repeat > 0) repeat = (repeat - 2) << extraBits;
        repeat += int(br.Read(extraBits)) + 3;
        const int delta = repeat - before;
        if (delta > alphabetSize - symbol) {
            lengthCode.Free();
            return false;
        }
        std::memset(lengths + symbol, repeatLength, size_t(delta));
        symbol += delta;
        if (repeatLength) left -= delta * (32768 >> repeatLength);
    }
    lengthCode.Free();
    if (br.failed || left != 0) return false;
    return VBrotliBuildHuffmanTable(table, lengths, alphabetSize);
}

// A simple or complex prefix code for an alphabet of alphabetSize symbols. lengths is scratch
// space for at least alphabetSize bytes.
bool VBrotliReadPrefixCode(VBrotliBitReader& br, int alphabetSize, VBrotliHuffmanTable& table,
                           uint8_t* lengths) {
    const int skip = int(br.Read(2));
    if (br.failed) return false;
    if (skip == 1) return VBrotliBuildSimpleTable(br, alphabetSize, table, lengths);
    return ReadComplexCode(br, skip, alphabetSize, table, lengths);
}

// RFC 7932 section 9.2: 0, 1, or 2^n + n more bits (0..255).
int VBrotliReadVarLenUint8(VBrotliBitReader& br) {
    if (!br.Read(1)) return 0;
    const int n = int(br.Read(3));
    if (n == 0) return 1;
    return (1 << n) + int(br.Read(n));
}

inline int VBrotliReadBlockCount(VBrotliBitReader& br, const VBrotliHuffmanTable& code) {
    const uint32_t symbol = DecodeSymbol(br, code);  // < 26: the alphabet has 26 symbols
    return int(kBlockCountBase.at[symbol]) + int(br.Read(kBlockCountExtraBits[symbol]));
}

// Block types and counts of one category (literals, insert-and-copy commands, distances).
struct BlockCategory {
    int types;                      // number of block types
    VBrotliHuffmanTable typeCode;   // block-type code (alphabet types + 2)
    VBrotliHuffmanTable countCode;  // block-count code (alphabet 26)
    int current;                    // current block type
    int previous;                   // the type before it
    int count;                      // symbols left in the current block
};

// RFC 7932 section 6: a new block type and its count.
inline void BlockSwitch(VBrotliBitReader& br, BlockCategory& c) {
    if (c.types < 2) {
        c.count = kOneTypeBlockCount;
        return;
    }
    const int symbol = int(DecodeSymbol(br, c.typeCode));
    int next = symbol == 0 ? c.previous : symbol == 1 ? c.current + 1 : symbol - 2;
    if (next >= c.types) next -= c.types;
    c.previous = c.current;
    c.current = next;
    c.count = VBrotliReadBlockCount(br, c.countCode);
}

// RFC 7932 section 7.3: a context map of `size` entries and its number of trees.
bool VBrotliReadContextMap(VBrotliBitReader& br, int size, uint8_t* map, int& trees, uint8_t* scratch) {
    trees = VBrotliReadVarLenUint8(br) + 1;
    std::memset(map, 0, size_t(size));
    if (trees == 1) return !br.failed;
    int rleMax = 0;
    if (br.Read(1)) rleMax = int(br.Read(4)) + 1;
    VBrotliHuffmanTable code{};
    if (!VBrotliReadPrefixCode(br, trees + rleMax, code, scratch)) {
        code.Free();
        return false;
    }
    for (int i = 0; i < size;) {
        const int symbol = int(DecodeSymbol(br, code));
        if (br.failed) break;
        if (symbol == 0) {
            map[i++] = 0;
        } else if (symbol <= rleMax) {
            const int run = (1 << symbol) + int(br.Read(symbol));
            if (run > size - i) {
                code.Free();
                return false;
            }
            i += run;  // already zero
        } else {
            map[i++] = uint8_t(symbol - rleMax);
        }
    }
    code.Free();
    if (br.Read(1)) {
        // Inverse move-to-front over 0..255 (RFC 7932 section 7.3).
        uint8_t mtf[256];
        for (int i = 0; i < 256; ++i) mtf[i] = uint8_t(i);
        for (int i = 0; i < size; ++i) {
            const int index = map[i];
            const uint8_t value = mtf[index];
            map[i] = value;
            std::memmove(mtf + 1, mtf, size_t(index));
            mtf[0] = value;
        }
    }
    return !br.failed;
}

// State of one compressed meta-block; everything here is freed at its end.
struct MetaBlock {
    BlockCategory category[3];                    // literals, insert-and-copy commands, distances
    int postfixBits;                              // NPOSTFIX
    int directCount;                              // NDIRECT
    uint8_t* contextModes;                        // one per literal block type
    uint8_t* literalMap;                          // 64 per literal block type
    uint8_t* distanceMap;                         // 4 per distance block type
    int literalTrees;                             // NTREESL
    int distanceTrees;                            // NTREESD
    VBrotliHuffmanTable* literalCodes;            // NTREESL tables
    VBrotliHuffmanTable* commandCodes;            // one per insert-and-copy block type
    VBrotliHuffmanTable* distanceCodes;           // NTREESD tables
    uint8_t distanceExtra[kMaxDistanceAlphabet];  // extra bits per distance symbol
    int32_t distanceBase[kMaxDistanceAlphabet];   // base value per distance symbol

    void Free() {
        for (BlockCategory& c : category) {
            c.typeCode.Free();
            c.countCode.Free();
        }
        FreeCodes(literalCodes, literalTrees);
        FreeCodes(commandCodes, category[1].types);
        FreeCodes(distanceCodes, distanceTrees);
        VFree(contextModes);
        VFree(literalMap);
        VFree(distanceMap);
    }
    static void FreeCodes(VBrotliHuffmanTable* codes, int n) {
        if (!codes) return;
        for (int i = 0; i < n; ++i) codes[i].Free();
        VFree(codes);
    }
};

struct Stream {
    VBrotliBitReader reader;
    VBrotliOutput output;
    int64_t windowSize;  // largest backward distance the window allows
    int32_t ring[4];     // the last four distances
    uint32_t ringIndex;  // ring[ringIndex & 3] is the last distance
    uint8_t scratch[kCommandAlphabet];
};

bool ReadCodes(VBrotliBitReader& br, VBrotliHuffmanTable*& codes, int n, int alphabet, uint8_t* scratch) {
    codes = static_cast<VBrotliHuffmanTable*>(VCalloc(n, sizeof(VBrotliHuffmanTable)));
    if (!codes) return false;
    for (int i = 0; i < n; ++i) {
        if (!VBrotliReadPrefixCode(br, alphabet, codes[i], scratch)) return false;
    }
    return true;
}

// RFC 7932 section 9.2, compressed meta-block header after ISUNCOMPRESSED.
bool ReadMetaBlockHeader(Stream& s, MetaBlock& m) {
    VBrotliBitReader& br = s.reader;
    for (BlockCategory& c : m.category) {
        c.types = VBrotliReadVarLenUint8(br) + 1;
        c.current = 0;
        c.previous = 1;
        c.count = kOneTypeBlockCount;
        if (c.types >= 2) {
            if (!VBrotliReadPrefixCode(br, c.types + 2, c.typeCode, s.scratch)) return false;
            if (!VBrotliReadPrefixCode(br, kBlockCountAlphabet, c.countCode, s.scratch)) return false;
            c.count = VBrotliReadBlockCount(br, c.countCode);
        }
    }
    m.postfixBits = int(br.Read(2));
    m.directCount = int(br.Read(4)) << m.postfixBits;
    const int literalTypes = m.category[0].types;
    m.contextModes = static_cast<uint8_t*>(VMalloc(uint64_t(literalTypes)));
    m.literalMap = static_cast<uint8_t*>(VMalloc(uint64_t(literalTypes) * 64));
    m.distanceMap = static_cast<uint8_t*>(VMalloc(uint64_t(m.category[2].types) * 4));
    if (!m.contextModes || !m.literalMap || !m.distanceMap) return false;
    for (int i = 0; i < literalTypes; ++i) m.contextModes[i] = uint8_t(br.Read(2));
    if (!VBrotliReadContextMap(br, literalTypes * 64, m.literalMap, m.literalTrees, s.scratch)) return false;
    if (!VBrotliReadContextMap(br, m.category[2].types * 4, m.distanceMap, m.distanceTrees, s.scratch))
        return false;

    const int distanceAlphabet = 16 + m.directCount + (48 << m.postfixBits);
    if (!ReadCodes(br, m.literalCodes, m.literalTrees, kLiteralAlphabet, s.scratch)) return false;
    if (!ReadCodes(br, m.commandCodes, m.category[1].types, kCommandAlphabet, s.scratch)) return false;
    if (!ReadCodes(br, m.distanceCodes, m.distanceTrees, distanceAlphabet, s.scratch)) return false;

    // RFC 7932 section 4: direct distances, then the NPOSTFIX/NDIRECT formula.
    for (int symbol = 16; symbol < distanceAlphabet; ++symbol) {
        if (symbol < 16 + m.directCount) {
            m.distanceExtra[symbol] = 0;
            m.distanceBase[symbol] = symbol - 15;
            continue;
        }
        const int d = symbol - m.directCount - 16;
        const int extra = 1 + (d >> (m.postfixBits + 1));
        const int high = d >> m.postfixBits;
        const int low = d & ((1 << m.postfixBits) - 1);
        const int64_t offset = ((int64_t(2) + (high & 1)) << extra) - 4;
        m.distanceExtra[symbol] = uint8_t(extra);
        m.distanceBase[symbol] = int32_t((offset << m.postfixBits) + low + m.directCount + 1);
    }
    return !br.failed;
}

// Copies len bytes from distance back, giving the bytes a forward copy of one byte at a time
// gives (overlapping copies repeat the pattern). Chunked copies may write up to 15 bytes past
// len, into the output's slack; every chunk reads only bytes already final.
inline void CopyBackReference(uint8_t* dst, int64_t distance, int64_t len) {
    const uint8_t* src = dst - distance;
    if (distance >= 16) {
        if (len > 64 && distance >= len) {
            std::memcpy(dst, src, size_t(len));
            return;
        }
        for (int64_t i = 0; i < len; i += 16) std::memcpy(dst + i, src + i, 16);
    } else if (distance >= 8) {
        for (int64_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
    } else {
        // A pattern of period `distance` also repeats at any multiple of it: once the first
        // bytes are in place, copy in 8-byte chunks from the nearest multiple of at least 8.
        const int64_t period = distance * ((8 + distance - 1) / distance);
        int64_t i = 0;
        for (; i < len && i < period - distance; ++i) dst[i] = src[i];
        for (; i < len; i += 8) std::memcpy(dst + i, dst + i - period, 8);
    }
}

// Literal tree selection for one literal block type.
struct LiteralRow {
    const uint8_t* lookup;                  // context lookup of the type's mode
    const VBrotliHuffmanTable* tables[64];  // the tree of each context ID
    const VBrotliHuffmanTable* uniform;     // the one tree when all 64 agree, else null
};

inline void SelectLiteralRow(LiteralRow& r, const MetaBlock& m, int type) {
    r.lookup = kContextLookup.at + 512 * m.contextModes[type];
    const uint8_t* map = m.literalMap + 64 * type;
    r.uniform = m.literalCodes + map[0];
    for (int i = 0; i < 64; ++i) {
        r.tables[i] = m.literalCodes + map[i];
        if (map[i] != map[0]) r.uniform = nullptr;
    }
}

// Decodes literals dst[0..n) of one block type; p1 and p2 are the last two output bytes.
__attribute__((always_inline)) inline void DecodeLiteralRun(VBrotliBitReader& br, const LiteralRow& row,
                                                            uint8_t* dst, int64_t n, uint8_t& p1,
                                                            uint8_t& p2) {
    int64_t i = 0;
    if (row.uniform) {
        const VBrotliHuffmanTable t = *row.uniform;
        for (; n - i >= 3 && br.HasFastRoom(); i += 3) {
            br.RefillFast();
            dst[i] = uint8_t(DecodeSymbolFast(br, t));
            dst[i + 1] = uint8_t(DecodeSymbolFast(br, t));
            dst[i + 2] = uint8_t(DecodeSymbolFast(br, t));
        }
        for (; i < n; ++i) dst[i] = uint8_t(DecodeSymbol(br, t));
        if (n >= 2) {
            p2 = dst[n - 2];
            p1 = dst[n - 1];
        } else if (n == 1) {
            p2 = p1;
            p1 = dst[0];
        }
        return;
    }
    for (; n - i >= 3 && br.HasFastRoom();) {
        br.RefillFast();
        for (int k = 0; k < 3; ++k, ++i) {
            const uint8_t byte =
                uint8_t(DecodeSymbolFast(br, *row.tables[row.lookup[p1] | row.lookup[256 + p2]]));
            dst[i] = byte;
            p2 = p1;
            p1 = byte;
        }
    }
    for (; i < n; ++i) {
        const uint8_t byte = uint8_t(DecodeSymbol(br, *row.tables[row.lookup[p1] | row.lookup[256 + p2]]));
        dst[i] = byte;
        p2 = p1;
        p1 = byte;
    }
}

// RFC 7932 section 8: appends the word a dictionary reference stands for.
bool AppendDictionaryWord(VBrotliOutput& out, int64_t copyLength, int64_t wordId, int64_t& left) {
    if (copyLength < kMinWordLength || copyLength > kMaxWordLength) return false;
    const int wordLength = int(copyLength);
    const int indexBits = kNdBits[wordLength];
    const int64_t wordIndex = wordId & ((int64_t(1) << indexBits) - 1);
    const int64_t transform = wordId >> indexBits;
    if (transform >= kTransformCount) return false;
    const int64_t offset = kDictionaryOffsets.at[wordLength] + wordIndex * wordLength;
    if (offset + wordLength > kDictionarySize) return false;
    uint8_t word[kMaxTransformedLength];
    const int n = VBrotliTransformWord(word, kDictionary + offset, wordLength, int(transform));
    // An empty transformed word is refused, although the format allows it.
    if (n <= 0 || n > left || !out.Reserve(n)) return false;
    std::memcpy(out.block + out.size, word, size_t(n));
    out.size += n;
    left -= n;
    return true;
}

// Everything the command loop changes, as locals of DecodeCommands: nothing here has its address
// escape, so the compiler keeps it in registers across the byte stores into the output.
struct CommandState {
    VBrotliBitReader reader;
    VBrotliOutput output;
    BlockCategory literals;
    BlockCategory commands;
    BlockCategory distances;
    int32_t ring[4];
    uint32_t ringIndex;
};

__attribute__((always_inline)) inline bool RunCommands(CommandState& c, const MetaBlock& m,
                                                       int64_t windowSize, int64_t left) {
    VBrotliBitReader& br = c.reader;
    VBrotliOutput& out = c.output;
    LiteralRow literalRow;
    SelectLiteralRow(literalRow, m, c.literals.current);
    const uint8_t* distanceRow = m.distanceMap + 4 * c.distances.current;

    while (left > 0) {
        if (br.failed) return false;
        if (c.commands.count == 0) BlockSwitch(br, c.commands);
        --c.commands.count;
        const uint32_t symbol = DecodeSymbol(br, m.commandCodes[c.commands.current]);
        const uint32_t cell = symbol >> 6;  // < 11: the alphabet has 704 symbols
        const int insertCode = kCellInsertOffset[cell] + int((symbol >> 3) & 7);
        const int copyCode = kCellCopyOffset[cell] + int(symbol & 7);
        const int insertBits = kInsertExtraBits[insertCode];
        const int copyBits = kCopyExtraBits[copyCode];
        int64_t insertLength = kInsertBase.at[insertCode];
        int64_t copyLength = kCopyBase.at[copyCode];
        if (insertBits + copyBits <= br.bits) {
            // Both extras are already in the buffer (the common case): take them in one step.
            const uint64_t v = br.buffer;
            insertLength += int64_t(v & ((uint64_t(1) << insertBits) - 1));
            copyLength += int64_t((v >> insertBits) & ((uint64_t(1) << copyBits) - 1));
            br.buffer >>= insertBits + copyBits;
            br.bits -= insertBits + copyBits;
        } else {
            insertLength += br.Read(insertBits);
            copyLength += br.Read(copyBits);
        }

        if (insertLength > 0) {
            // A meta-block may end inside the literals; the rest of the command is not read.
            const int64_t n = insertLength < left ? insertLength : left;
            if (!out.Reserve(n)) return false;
            uint8_t* dst = out.block + out.size;
            uint8_t p1 = out.size > 0 ? dst[-1] : 0;
            uint8_t p2 = out.size > 1 ? dst[-2] : 0;
            for (int64_t i = 0; i < n;) {
                if (c.literals.count == 0) {
                    BlockSwitch(br, c.literals);
                    SelectLiteralRow(literalRow, m, c.literals.current);
                }
                const int64_t run = n - i < c.literals.count ? n - i : c.literals.count;
                c.literals.count -= int(run);
                DecodeLiteralRun(br, literalRow, dst + i, run, p1, p2);
                i += run;
            }
            if (br.failed) return false;
            out.size += n;
            left -= n;
            if (left == 0) break;
        }

        int64_t distance;
        bool remember = true;
        const uint32_t last = c.ringIndex & 3;
        if (symbol < 128) {
            distance = c.ring[last];
            remember = false;
        } else {
            if (c.distances.count == 0) {
                BlockSwitch(br, c.distances);
                distanceRow = m.distanceMap + 4 * c.distances.current;
            }
            --c.distances.count;
            const int context = copyLength > 4 ? 3 : int(copyLength) - 2;
            const uint32_t code = DecodeSymbol(br, m.distanceCodes[distanceRow[context]]);
            if (code == 0) {
                distance = c.ring[last];
                remember = false;
            } else if (code < 4) {
                distance = c.ring[(c.ringIndex - code) & 3];
            } else if (code < 16) {
                // RFC 7932 section 4: last (4-9) or second-to-last (10-15) distance, adjusted.
                static constexpr int8_t kAdjust[6] = {-1, 1, -2, 2, -3, 3};
                const int64_t base = code < 10 ? c.ring[last] : c.ring[(c.ringIndex - 1) & 3];
                distance = base + kAdjust[(code - 4) % 6];
                if (distance < 1) return false;
            } else {
                distance = m.distanceBase[code] + (int64_t(br.Read(m.distanceExtra[code])) << m.postfixBits);
            }
        }
        if (br.failed) return false;

        const int64_t maxDistance = out.size < windowSize ? out.size : windowSize;
        if (distance <= maxDistance) {
            if (copyLength > left || !out.Reserve(copyLength)) return false;
            CopyBackReference(out.block + out.size, distance, copyLength);
            out.size += copyLength;
            left -= copyLength;
            if (remember) c.ring[++c.ringIndex & 3] = int32_t(distance);
        } else if (!AppendDictionaryWord(out, copyLength, distance - maxDistance - 1, left)) {
            return false;
        }
    }
    return !br.failed;
}

bool DecodeCommands(Stream& s, MetaBlock& m, int64_t left) {
    CommandState c;
    c.reader = s.reader;
    c.output = s.output;
    c.literals = m.category[0];
    c.commands = m.category[1];
    c.distances = m.category[2];
    std::memcpy(c.ring, s.ring, sizeof c.ring);
    c.ringIndex = s.ringIndex;
    const bool ok = RunCommands(c, m, s.windowSize, left);
    s.reader = c.reader;
    s.output = c.output;  // the block may have moved even when decoding failed
    std::memcpy(s.ring, c.ring, sizeof c.ring);
    s.ringIndex = c.ringIndex;
    return ok;
}

bool DecodeCompressedMetaBlock(Stream& s, int64_t length) {
    MetaBlock* m = static_cast<MetaBlock*>(VCalloc(1, sizeof(MetaBlock)));
    if (!m) return false;
    const bool ok = ReadMetaBlockHeader(s, *m) && DecodeCommands(s, *m, length);
    m->Free();
    VFree(m);
    return ok;
}

// RFC 7932 section 9.1.
int ReadWindowBits(VBrotliBitReader& br) {
    if (!br.Read(1)) return 16;
    const int n = int(br.Read(3));
    if (n != 0) return 17 + n;
    const int m = int(br.Read(3));
    if (m == 1) return -1;  // large-window extension: not supported
    return m == 0 ? 17 : 8 + m;
}

bool DecodeStream(Stream& s) {
    VBrotliBitReader& br = s.reader;
    const int windowBits = ReadWindowBits(br);
    if (windowBits < 0 || br.failed) return false;
    s.windowSize = (int64_t(1) << windowBits) - 16;
    for (;;) {
        const bool isLast = br.Read(1) != 0;
        if (isLast && br.Read(1)) return !br.failed;  // ISLASTEMPTY
        const int nibbles = int(br.Read(2));
        if (nibbles == 3) {
            // Metadata: skipped.
            if (br.Read(1)) return false;  // reserved bit
            const int lengthBytes = int(br.Read(2));
            int64_t skip = 0;
            for (int i = 0; i < lengthBytes; ++i) skip |= int64_t(br.Read(8)) << (8 * i);
            if (lengthBytes) skip += 1;
            br.AlignToByte();
            if (!br.TakeBytes(nullptr, skip)) return false;
            if (isLast) return true;
            continue;
        }
        const int64_t length = int64_t(br.Read(4 * (nibbles + 4))) + 1;
        const bool uncompressed = !isLast && br.Read(1);
        if (br.failed) return false;
        if (uncompressed) {
            br.AlignToByte();
            if (!s.output.Reserve(length) || !br.TakeBytes(s.output.block + s.output.size, length))
                return false;
            s.output.size += length;
        } else if (!DecodeCompressedMetaBlock(s, length)) {
            return false;
        }
        if (isLast) return !br.failed;
    }
}

}  // namespace

VByteBuffer VBrotliDecompress(const uint8_t* data, int32_t length, int64_t limit) {
    if (!data || length < 1 || limit < 0) return VByteBuffer();
    Stream* s = static_cast<Stream*>(VCalloc(1, sizeof(Stream)));
    if (!s) return VByteBuffer();
    s->reader.Init(data, length);
    s->output.limit = limit > 0 && limit < kOutputCeiling ? limit : kOutputCeiling;
    s->ring[0] = 16;
    s->ring[1] = 15;
    s->ring[2] = 11;
    s->ring[3] = 4;
    s->ringIndex = 3;
    VByteBuffer result;
    if (DecodeStream(*s) && s->output.size > 0)
        result.InitFromBytes(s->output.block, uint32_t(s->output.size));
    VFree(s->output.block);
    VFree(s);
    return result;
}

VByteBuffer VBrotliDecompressBuffer(const VByteBuffer& input, int64_t limit) {
    if (limit < 0 || input.Size() >= 0x80000000u) return VByteBuffer();
    return VBrotliDecompress(input.Data(), int32_t(input.Size()), limit);
}
