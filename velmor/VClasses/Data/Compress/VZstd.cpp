// Zstandard decoder (RFC 8878): frames, blocks, literals, sequences and their entropy tables.
#include "Data/Compress/VZstd.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "Data/Compress/VZstdDecoder.h"
#include "Data/Compress/VZstdTables.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the bit readers load little-endian words");

using namespace vzstd;

namespace {

// Room past the logical end of the output and literal blocks: copies run in 8- or 16-byte
// steps and may write (or read) up to 15 bytes beyond the bytes they are asked for.
constexpr int64_t kSlack = 32;
constexpr int64_t kOutputCeiling = VByteBuffer::kMaxSize;
constexpr int32_t kHuffmanMaxBits = 11;
constexpr int32_t kWeightsMaxLog = 7;
constexpr int32_t kMaxWeights = 255;

inline void Copy8(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 8); }
inline void Copy16(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 16); }

// Backward bitstream (RFC 8878 section 4.1): written forwards, read from its last bit towards its
// first. The word c holds the stream's bits [8*pos, 8*pos + 64); k bits at its top are consumed.
// Bytes before the stream's start read as zero, so over-reading never touches memory outside it
// and shows up as a negative BitsLeft.
struct BackBits {
    const uint8_t* base = nullptr;
    int64_t pos = 0;
    uint64_t c = 0;
    uint32_t k = 0;

    // False for an empty stream or one whose last byte (which holds the end marker) is zero.
    bool Init(const uint8_t* data, int64_t size) {
        if (size < 1 || data[size - 1] == 0) return false;
        base = data;
        pos = size - 8;
        Load();
        k = uint32_t(8 - VHighestSetBit(data[size - 1]));
        return true;
    }
    void Load() {
        if (pos >= 0) {
            c = VLoadLe64(base + pos);
            return;
        }
        c = 0;
        for (int64_t i = 0; i < 8 + pos; ++i) c |= uint64_t(base[i]) << (8 * (i - pos));
    }
    void Reload() {
        pos -= k >> 3;
        k &= 7;
        Load();
    }
    int64_t BitsLeft() const { return 8 * pos + 64 - int64_t(k); }
    // count 0..56 with k + count <= 64 (callers reload often enough).
    uint64_t Read(uint32_t count) {
        uint64_t v = ((c << k) >> 1) >> (63 - count);
        k += count;
        return v;
    }
};

// ---- Output ----------------------------------------------------------------------------------

bool VZstdReserveOutput(VZstdDecoder& d, int64_t n) {
    if (d.failed) return false;
    if (n < 0) {
        d.failed = true;
        return false;
    }
    const int64_t need = d.outSize + n;
    if (d.limit > 0 && need > d.limit) {
        d.failed = true;
        return false;
    }
    if (need <= d.outCapacity) return true;
    int64_t capacity = d.out ? d.outCapacity * 2 : 65536;
    if (capacity < need) capacity = need + 65536;
    // The block is the result buffer's own, so it also stays within what a buffer can hold.
    if (capacity > kOutputCeiling - kSlack) capacity = kOutputCeiling - kSlack;
    if (need > capacity || !d.block.Resize(uint32_t(capacity + kSlack))) {
        d.failed = true;
        return false;
    }
    d.out = d.block.MutableData();
    d.outCapacity = capacity;
    return true;
}

// A frame that declares its content size gets its room in one step, so that the output is not
// copied while it grows. The step is bounded by what the remaining input could plausibly expand
// to, so that a forged size in a tiny input does not reserve gigabytes; beyond that the output
// grows as usual.
bool PresizeOutput(VZstdDecoder& d, int64_t contentSize, int64_t inputLeft) {
    if (d.limit > 0 && contentSize > d.limit - d.outSize) {
        d.failed = true;
        return false;
    }
    const int64_t plausible = inputLeft * 1024 + 65536;
    int64_t capacity = d.outSize + (contentSize < plausible ? contentSize : plausible);
    if (capacity > kOutputCeiling - kSlack) capacity = kOutputCeiling - kSlack;
    if (capacity <= d.outCapacity) return true;
    if (!d.block.Resize(uint32_t(capacity + kSlack))) {
        d.failed = true;
        return false;
    }
    d.out = d.block.MutableData();
    d.outCapacity = capacity;
    return true;
}

bool Append(VZstdDecoder& d, const uint8_t* bytes, int64_t n) {
    if (!VZstdReserveOutput(d, n)) return false;
    if (n) std::memcpy(d.out + d.outSize, bytes, size_t(n));
    d.outSize += n;
    return true;
}

// ---- FSE tables (RFC 8878 section 4.1) ---------------------------------------------------------

void FreeFse(VZstdFseTable& t) {
    VFree(t.symbol);
    VFree(t.bits);
    VFree(t.baseline);
    t = VZstdFseTable();
}

bool EnsureFse(VZstdFseTable& t, int32_t accuracyLog) {
    if (t.symbol && accuracyLog <= t.capacityLog) return true;
    FreeFse(t);
    const uint64_t n = uint64_t(1) << accuracyLog;
    t.symbol = static_cast<uint8_t*>(VMalloc(n));
    t.bits = static_cast<uint8_t*>(VMalloc(n));
    t.baseline = static_cast<uint16_t*>(VMalloc(n * 2));
    if (!t.symbol || !t.bits || !t.baseline) {
        FreeFse(t);
        return false;
    }
    t.capacityLog = accuracyLog;
    return true;
}

// Spreads the normalised counts over 2^accuracyLog states and derives each state's successor
// rule. Symbols of probability "less than one" (-1) take the top states, one each.
bool VZstdBuildFseTable(VZstdFseTable& t, const int16_t* counts, int32_t symbols, int32_t accuracyLog,
                        int32_t capacityLog) {
    t.valid = false;
    if (accuracyLog < 1 || accuracyLog > 15 || symbols < 1 || symbols > 256) return false;
    if (!EnsureFse(t, accuracyLog > capacityLog ? accuracyLog : capacityLog)) return false;
    const uint32_t size = 1u << accuracyLog;
    const uint32_t mask = size - 1;
    uint16_t next[256];
    int64_t total = 0;
    int32_t high = int32_t(size) - 1;
    for (int32_t s = 0; s < symbols; ++s) {
        if (counts[s] == -1) {
            if (high < 0) return false;
            t.symbol[high--] = uint8_t(s);
            next[s] = 1;
            total += 1;
        } else {
            if (counts[s] < 0) return false;
            next[s] = uint16_t(counts[s]);
            total += counts[s];
        }
    }
    if (total != int64_t(size)) return false;
    const uint32_t step = (size >> 1) + (size >> 3) + 3;
    uint32_t position = 0;
    for (int32_t s = 0; s < symbols; ++s) {
        for (int32_t i = 0; i < counts[s]; ++i) {
            t.symbol[position] = uint8_t(s);
            do {
                position = (position + step) & mask;
            } while (int32_t(position) > high);
        }
    }
    if (position != 0) return false;
    for (uint32_t u = 0; u < size; ++u) {
        const uint32_t n = next[t.symbol[u]]++;
        const int32_t bits = accuracyLog - VHighestSetBit(n);
        t.bits[u] = uint8_t(bits);
        t.baseline[u] = uint16_t((n << bits) - size);
    }
    t.accuracyLog = accuracyLog;
    t.valid = true;
    return true;
}

bool VZstdBuildRleFseTable(VZstdFseTable& t, uint8_t symbol, int32_t capacityLog) {
    t.valid = false;
    if (!EnsureFse(t, capacityLog)) return false;
    t.symbol[0] = symbol;
    t.bits[0] = 0;
    t.baseline[0] = 0;
    t.accuracyLog = 0;
    t.valid = true;
    return true;
}

// Reads an FSE table description (normalised counts) and builds the table from it.
bool VZstdReadFseTable(VZstdBitReader& r, VZstdFseTable& t, int32_t maxLog, int32_t capacityLog) {
    t.valid = false;
    const int32_t accuracyLog = int32_t(r.ReadBits(4)) + 5;
    if (r.failed || accuracyLog > maxLog) return false;
    int16_t counts[256];
    int32_t remaining = (1 << accuracyLog) + 1;
    int32_t threshold = 1 << accuracyLog;
    int32_t width = accuracyLog + 1;
    int32_t symbol = 0;
    bool previousZero = false;
    while (remaining > 1) {
        if (previousZero) {
            uint32_t run;
            do {
                run = uint32_t(r.ReadBits(2));
                if (r.failed || symbol + int32_t(run) > 256) return false;
                for (uint32_t i = 0; i < run; ++i) counts[symbol++] = 0;
            } while (run == 3);
            if (symbol >= 256) return false;
        }
        if (symbol >= 256) return false;
        // Values below `small` fit in width-1 bits; the rest take width bits.
        const int32_t small = 2 * threshold - 1 - remaining;
        int32_t value;
        if (r.left * 8 - r.bitOffset >= width) {
            const uint64_t raw = VReadBitsAt(r.cursor, r.bitOffset, width);
            const int32_t low = int32_t(raw & uint64_t(threshold - 1));
            if (low < small) {
                value = low;
                r.ReadBits(width - 1);
            } else {
                value = int32_t(raw);
                if (value >= threshold) value -= small;
                r.ReadBits(width);
            }
        } else {
            // Close to the end of the input: take the short form only when it is all there.
            const uint64_t raw = width - 1 >= 1 ? r.ReadBits(width - 1) : 0;
            if (r.failed) return false;
            value = int32_t(raw);
            if (value >= small) return false;
        }
        if (r.failed) return false;
        const int32_t count = value - 1;
        remaining -= count < 0 ? -count : count;
        counts[symbol++] = int16_t(count);
        previousZero = count == 0;
        if (remaining < 1) return false;
        while (remaining < threshold) {
            --width;
            threshold >>= 1;
        }
    }
    if (remaining != 1) return false;
    r.AlignToByte();
    if (r.failed) return false;
    return VZstdBuildFseTable(t, counts, symbol, accuracyLog, capacityLog);
}

// ---- Huffman literals (RFC 8878 section 4.2) -------------------------------------------------

bool EnsureHuffman(VZstdHuffmanTable& h) {
    if (h.symbol) return true;
    h.symbol = static_cast<uint8_t*>(VMalloc(uint64_t(1) << kHuffmanMaxBits));
    h.length = static_cast<uint8_t*>(VMalloc(uint64_t(1) << kHuffmanMaxBits));
    if (!h.symbol || !h.length) {
        VFree(h.symbol);
        VFree(h.length);
        h.symbol = h.length = nullptr;
        return false;
    }
    return true;
}

// Lays out 2^maxBits entries from code lengths: longest codes first, ascending symbols within a
// length, each symbol repeated 2^(maxBits - length) times.
bool VZstdBuildHuffmanTable(VZstdHuffmanTable& h, const uint8_t* lengths, int32_t symbols, int32_t maxBits) {
    h.valid = false;
    if (!EnsureHuffman(h)) return false;
    const uint32_t size = 1u << maxBits;
    uint32_t position = 0;
    for (int32_t length = maxBits; length >= 1; --length) {
        const uint32_t span = 1u << (maxBits - length);
        for (int32_t s = 0; s < symbols; ++s) {
            if (lengths[s] != length) continue;
            if (position + span > size) return false;
            std::memset(h.symbol + position, s, span);
            std::memset(h.length + position, length, span);
            position += span;
        }
    }
    if (position != size) return false;
    h.maxBits = maxBits;
    h.valid = true;
    return true;
}

bool VZstdBuildHuffmanFromWeights(VZstdHuffmanTable& h, const uint8_t* weights, int32_t count) {
    h.valid = false;
    if (count < 1 || count > kMaxWeights) return false;
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (weights[i] > kHuffmanMaxBits) return false;
        if (weights[i]) sum += 1u << (weights[i] - 1);
    }
    if (sum == 0) return false;
    const int32_t maxBits = VHighestSetBit(sum) + 1;
    if (maxBits > kHuffmanMaxBits) return false;
    const uint32_t rest = (1u << maxBits) - sum;
    if (rest & (rest - 1)) return false;
    uint8_t lengths[256];
    for (int32_t i = 0; i < count; ++i) lengths[i] = weights[i] ? uint8_t(maxBits + 1 - weights[i]) : 0;
    lengths[count] = uint8_t(maxBits + 1 - (VHighestSetBit(rest) + 1));
    return VZstdBuildHuffmanTable(h, lengths, count + 1, maxBits);
}

// FSE-compressed weights: two states share one table and take turns.
int32_t VZstdDecodeHuffmanWeights(const uint8_t* data, int64_t size, uint8_t* weights) {
    VZstdBitReader r;
    r.cursor = data;
    r.left = size;
    VZstdFseTable t;
    int32_t count = -1;
    if (VZstdReadFseTable(r, t, kWeightsMaxLog, kWeightsMaxLog)) {
        BackBits b;
        if (b.Init(r.cursor, r.left)) {
            const uint32_t log = uint32_t(t.accuracyLog);
            uint32_t s1 = uint32_t(b.Read(log));
            b.Reload();
            uint32_t s2 = uint32_t(b.Read(log));
            int32_t n = 0;
            for (;;) {
                b.Reload();
                if (n >= kMaxWeights) break;
                weights[n++] = t.symbol[s1];
                s1 = t.baseline[s1] + uint32_t(b.Read(t.bits[s1]));
                if (b.BitsLeft() < 0) {
                    if (n >= kMaxWeights) break;
                    weights[n++] = t.symbol[s2];
                    count = n;
                    break;
                }
                b.Reload();
                if (n >= kMaxWeights) break;
                weights[n++] = t.symbol[s2];
                s2 = t.baseline[s2] + uint32_t(b.Read(t.bits[s2]));
                if (b.BitsLeft() < 0) {
                    if (n >= kMaxWeights) break;
                    weights[n++] = t.symbol[s1];
                    count = n;
                    break;
                }
            }
        }
    }
    FreeFse(t);
    return count;
}

// Reads a tree description and replaces the frame's Huffman table; returns the bytes it used.
int64_t VZstdReadHuffmanTree(VZstdDecoder& d, const uint8_t* data, int64_t size) {
    if (size < 1) return -1;
    const uint32_t header = data[0];
    uint8_t weights[256];
    int32_t count;
    int64_t used;
    if (header >= 128) {
        count = int32_t(header) - 127;
        used = 1 + (int64_t(header) - 126) / 2;
        if (used > size) return -1;
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t byte = data[1 + i / 2];
            weights[i] = (i & 1) ? (byte & 15) : (byte >> 4);
        }
    } else {
        used = 1 + int64_t(header);
        if (used > size) return -1;
        count = VZstdDecodeHuffmanWeights(data + 1, header, weights);
        if (count < 0) return -1;
    }
    if (!VZstdBuildHuffmanFromWeights(d.huffman, weights, count)) return -1;
    return used;
}

// One backward stream, symbols appended at out until its bits are used up exactly. Returns the
// number of symbols, or -1 when the stream is malformed or would pass end.
int64_t VZstdDecodeHuffmanStream(const VZstdHuffmanTable& h, const uint8_t* data, int64_t size, uint8_t* out,
                                 uint8_t* end) {
    BackBits b;
    if (!b.Init(data, size)) return -1;
    const uint32_t shift = 64 - uint32_t(h.maxBits);
    const uint8_t* sym = h.symbol;
    const uint8_t* len = h.length;
    uint8_t* op = out;
    // Four symbols take at most 44 bits; after a reload at most 7 are consumed.
    while (b.BitsLeft() >= 64 && end - op >= 4) {
        b.Reload();
        for (int i = 0; i < 4; ++i) {
            const uint32_t idx = uint32_t((b.c << b.k) >> shift);
            op[i] = sym[idx];
            b.k += len[idx];
        }
        op += 4;
    }
    while (b.BitsLeft() > 0) {
        if (op == end) return -1;
        b.Reload();
        const uint32_t idx = uint32_t((b.c << b.k) >> shift);
        *op++ = sym[idx];
        b.k += len[idx];
    }
    if (b.BitsLeft() != 0) return -1;
    return op - out;
}

// Four streams decoded side by side, each into its share of the output ((n + 3) / 4 symbols for
// the first three). A stream that does not end exactly at its share's end falls back to
// decoding the streams one after another, whose outputs are concatenated.
bool VZstdDecodeFourStreams(const VZstdHuffmanTable& h, const uint8_t* data, int64_t size, uint8_t* out,
                            int64_t regenerated) {
    if (size < 6) return false;
    int64_t sizes[4];
    sizes[0] = data[0] | (data[1] << 8);
    sizes[1] = data[2] | (data[3] << 8);
    sizes[2] = data[4] | (data[5] << 8);
    sizes[3] = size - 6 - sizes[0] - sizes[1] - sizes[2];
    if (sizes[3] < 0) return false;
    const uint8_t* starts[4];
    starts[0] = data + 6;
    for (int i = 1; i < 4; ++i) starts[i] = starts[i - 1] + sizes[i - 1];

    const int64_t share = (regenerated + 3) / 4;
    bool parallel = share * 3 <= regenerated;
    if (parallel) {
        BackBits b[4];
        uint8_t* op[4];
        uint8_t* end[4];
        for (int i = 0; i < 4; ++i) {
            if (!b[i].Init(starts[i], sizes[i])) return false;
            op[i] = out + share * i;
            end[i] = i < 3 ? op[i] + share : out + regenerated;
        }
        const uint32_t shift = 64 - uint32_t(h.maxBits);
        const uint8_t* sym = h.symbol;
        const uint8_t* len = h.length;
        while (end[0] - op[0] >= 4 && end[1] - op[1] >= 4 && end[2] - op[2] >= 4 && end[3] - op[3] >= 4) {
            for (int i = 0; i < 4; ++i) b[i].Reload();
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    const uint32_t idx = uint32_t((b[i].c << b[i].k) >> shift);
                    op[i][j] = sym[idx];
                    b[i].k += len[idx];
                }
            }
            for (int i = 0; i < 4; ++i) op[i] += 4;
        }
        for (int i = 0; i < 4 && parallel; ++i) {
            while (op[i] < end[i] && b[i].BitsLeft() > 0) {
                b[i].Reload();
                const uint32_t idx = uint32_t((b[i].c << b[i].k) >> shift);
                *op[i]++ = sym[idx];
                b[i].k += len[idx];
            }
            if (op[i] != end[i] || b[i].BitsLeft() != 0) parallel = false;
        }
        if (parallel) return true;
    }
    uint8_t* op = out;
    uint8_t* const end = out + regenerated;
    for (int i = 0; i < 4; ++i) {
        const int64_t n = VZstdDecodeHuffmanStream(h, starts[i], sizes[i], op, end);
        if (n < 0) return false;
        op += n;
    }
    return op == end;
}

bool EnsureLiterals(VZstdDecoder& d, int64_t size) {
    if (size <= d.literalsCapacity && d.literals) return true;
    VFree(d.literals);
    d.literals = static_cast<uint8_t*>(VMalloc(uint64_t(size + kSlack)));
    d.literalsCapacity = d.literals ? size : 0;
    if (!d.literals) return false;
    std::memset(d.literals + size, 0, kSlack);
    return true;
}

// Literals section into d.literals; returns the regenerated size or -1.
int64_t VZstdDecodeLiterals(VZstdDecoder& d, VZstdBitReader& r) {
    const uint32_t type = uint32_t(r.ReadBits(2));
    if (r.failed) return -1;
    if (type <= 1) {
        int64_t size;
        if (r.ReadBits(1) == 0) {
            size = int64_t(r.ReadBits(5));
        } else {
            size = r.ReadBits(1) == 0 ? int64_t(r.ReadBits(12)) : int64_t(r.ReadBits(20));
        }
        if (r.failed) return -1;
        if (!EnsureLiterals(d, size < 1 ? 1 : size)) return -1;
        if (type == 0) {
            const uint8_t* bytes = r.TakeBytes(size);
            if (!bytes) return -1;
            if (size) std::memcpy(d.literals, bytes, size_t(size));
        } else {
            const uint8_t* byte = r.TakeBytes(1);
            if (!byte) return -1;
            std::memset(d.literals, *byte, size_t(size));
        }
        return size;
    }
    const uint32_t format = uint32_t(r.ReadBits(2));
    const int32_t width = format <= 1 ? 10 : format == 2 ? 14 : 18;
    const int64_t regenerated = int64_t(r.ReadBits(width));
    int64_t compressed = int64_t(r.ReadBits(width));
    const uint8_t* bytes = r.TakeBytes(compressed);
    if (!bytes) return -1;
    if (type == 2) {
        const int64_t used = VZstdReadHuffmanTree(d, bytes, compressed);
        if (used < 0) return -1;
        bytes += used;
        compressed -= used;
    } else if (!d.huffman.valid) {
        return -1;
    }
    if (!EnsureLiterals(d, regenerated < 1 ? 1 : regenerated)) return -1;
    if (format == 0) {
        if (VZstdDecodeHuffmanStream(d.huffman, bytes, compressed, d.literals, d.literals + regenerated) !=
            regenerated)
            return -1;
    } else if (!VZstdDecodeFourStreams(d.huffman, bytes, compressed, d.literals, regenerated)) {
        return -1;
    }
    return regenerated;
}

// ---- Sequences (RFC 8878 section 3.1.1.3.2) ----------------------------------------------------

bool VZstdReadSequenceTable(VZstdBitReader& r, VZstdFseTable& t, uint32_t mode, const int16_t* defaults,
                            int32_t defaultSymbols, int32_t defaultLog, int32_t maxLog) {
    switch (mode) {
    case 0: return VZstdBuildFseTable(t, defaults, defaultSymbols, defaultLog, maxLog);
    case 1: {
        const uint8_t symbol = uint8_t(r.ReadBits(8));
        return !r.failed && VZstdBuildRleFseTable(t, symbol, maxLog);
    }
    case 2: return VZstdReadFseTable(r, t, maxLog, maxLog);
    default: return t.valid;
    }
}

enum class SequenceKind { kLiteralLength, kOffset, kMatchLength };

void PackSequenceTable(const VZstdFseTable& t, VZstdSequenceCell* cells, SequenceKind kind) {
    const uint32_t size = 1u << t.accuracyLog;
    for (uint32_t u = 0; u < size; ++u) {
        VZstdSequenceCell& c = cells[u];
        const uint32_t code = t.symbol[u];
        c.next = t.baseline[u];
        c.stateBits = t.bits[u];
        switch (kind) {
        case SequenceKind::kLiteralLength:
            c.base = code <= kMaxLiteralLengthCode ? kLiteralLengthBase[code] : 0;
            c.extraBits =
                code <= kMaxLiteralLengthCode ? kLiteralLengthBits[code] : VZstdSequenceCell::kBadCode;
            break;
        case SequenceKind::kOffset:
            c.base = code <= kMaxOffsetCode ? 1u << code : 0;
            c.extraBits = code <= kMaxOffsetCode ? uint8_t(code) : VZstdSequenceCell::kBadCode;
            break;
        case SequenceKind::kMatchLength:
            c.base = code <= kMaxMatchLengthCode ? kMatchLengthBase[code] : 0;
            c.extraBits = code <= kMaxMatchLengthCode ? kMatchLengthBits[code] : VZstdSequenceCell::kBadCode;
            break;
        }
    }
}

// Copies a match of length n at distance offset (1 <= offset <= bytes before dst). Writes may run
// up to 15 bytes past dst + n.
inline void CopyMatch(uint8_t* dst, int64_t offset, int64_t n) {
    const uint8_t* src = dst - offset;
    uint8_t* const end = dst + n;
    if (offset >= 16) {
        do {
            Copy16(dst, src);
            dst += 16;
            src += 16;
        } while (dst < end);
        return;
    }
    if (offset < 8) {
        // The first bytes repeat the pattern one by one; after them a multiple of the pattern's
        // period that is at least 8 lies wholly inside the bytes already written.
        const int64_t head = n < 8 ? n : 8;
        for (int64_t i = 0; i < head; ++i) dst[i] = src[i];
        dst += head;
        if (dst >= end) return;
        const int64_t period = offset * ((8 + offset - 1) / offset);
        src = dst - period;
    }
    do {
        Copy8(dst, src);
        dst += 8;
        src += 8;
    } while (dst < end);
}

bool VZstdDecodeSequences(VZstdDecoder& d, VZstdBitReader& r, int64_t literalCount) {
    const uint8_t* lit = d.literals;
    const uint8_t* const litEnd = d.literals + literalCount;
    uint32_t count = uint32_t(r.ReadBits(8));
    if (count >= 128) {
        if (count == 255) {
            count = uint32_t(r.ReadBits(16)) + 0x7F00;
        } else {
            count = ((count - 128) << 8) + uint32_t(r.ReadBits(8));
        }
    }
    if (r.failed) return false;
    if (count == 0) return Append(d, lit, literalCount);

    const uint32_t modes = uint32_t(r.ReadBits(8));
    if (r.failed || (modes & 3)) return false;
    const uint32_t llMode = modes >> 6, ofMode = (modes >> 4) & 3, mlMode = (modes >> 2) & 3;
    if (!VZstdReadSequenceTable(r, d.literalLengths, llMode, kLiteralLengthDefault, 36,
                                kLiteralLengthDefaultLog, kLiteralLengthMaxLog) ||
        !VZstdReadSequenceTable(r, d.offsets, ofMode, kOffsetDefault, 29, kOffsetDefaultLog, kOffsetMaxLog) ||
        !VZstdReadSequenceTable(r, d.matchLengths, mlMode, kMatchLengthDefault, 53, kMatchLengthDefaultLog,
                                kMatchLengthMaxLog))
        return false;
    if (llMode != 3) PackSequenceTable(d.literalLengths, d.literalCells, SequenceKind::kLiteralLength);
    if (ofMode != 3) PackSequenceTable(d.offsets, d.offsetCells, SequenceKind::kOffset);
    if (mlMode != 3) PackSequenceTable(d.matchLengths, d.matchCells, SequenceKind::kMatchLength);
    if (r.failed || r.bitOffset != 0) return false;

    BackBits b;
    if (!b.Init(r.cursor, r.left)) return false;
    const VZstdFseTable& llt = d.literalLengths;
    const VZstdFseTable& oft = d.offsets;
    const VZstdFseTable& mlt = d.matchLengths;
    uint32_t llState = uint32_t(b.Read(uint32_t(llt.accuracyLog)));
    uint32_t ofState = uint32_t(b.Read(uint32_t(oft.accuracyLog)));
    uint32_t mlState = uint32_t(b.Read(uint32_t(mlt.accuracyLog)));
    const VZstdSequenceCell* const llc = d.literalCells;
    const VZstdSequenceCell* const ofc = d.offsetCells;
    const VZstdSequenceCell* const mlc = d.matchCells;
    int64_t rep0 = d.repeat[0], rep1 = d.repeat[1], rep2 = d.repeat[2];

    struct Sequence {
        int64_t literalLength;
        int64_t matchLength;
        int64_t offset;
    };
    // Decoding a sequence needs nothing from the output, so sequences are decoded a few ahead of
    // their execution and the start of each match is prefetched meanwhile: far matches would
    // otherwise stall on the cache one after another.
    constexpr uint32_t kAhead = 8;
    Sequence queue[kAhead];
    uint64_t ahead = uint64_t(reinterpret_cast<uintptr_t>(d.out)) + uint64_t(d.outSize);
    uint32_t decoded = 0;
    auto decodeNext = [&]() __attribute__((always_inline))->bool {
        b.Reload();
        const VZstdSequenceCell ll = llc[llState];
        const VZstdSequenceCell of = ofc[ofState];
        const VZstdSequenceCell ml = mlc[mlState];
        if ((ll.extraBits | of.extraBits | ml.extraBits) & VZstdSequenceCell::kBadCode) return false;
        const int64_t offsetValue = int64_t(of.base) + int64_t(b.Read(of.extraBits));
        const int64_t matchLength = int64_t(ml.base) + int64_t(b.Read(ml.extraBits));
        b.Reload();
        const int64_t literalLength = int64_t(ll.base) + int64_t(b.Read(ll.extraBits));
        if (++decoded < count) {
            llState = ll.next + uint32_t(b.Read(ll.stateBits));
            mlState = ml.next + uint32_t(b.Read(ml.stateBits));
            ofState = of.next + uint32_t(b.Read(of.stateBits));
        }
        int64_t offset;
        if (offsetValue > 3) {
            offset = offsetValue - 3;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = offset;
        } else {
            const int64_t index = offsetValue - 1 + (literalLength == 0 ? 1 : 0);
            if (index == 0) {
                offset = rep0;
            } else {
                offset = index == 1 ? rep1 : index == 2 ? rep2 : rep0 - 1;
                if (index != 1) rep2 = rep1;
                rep1 = rep0;
                rep0 = offset;
            }
        }
        Sequence& q = queue[(decoded - 1) % kAhead];
        q.literalLength = literalLength;
        q.matchLength = matchLength;
        q.offset = offset;
        ahead += uint64_t(literalLength);
        __builtin_prefetch(reinterpret_cast<const void*>(uintptr_t(ahead - uint64_t(offset))));
        ahead += uint64_t(matchLength);
        return true;
    };

    const int64_t window = d.windowSize;
    const int64_t frameStart = d.frameStart;
    int64_t outSize = d.outSize;
    uint8_t* out = d.out;
    int64_t room = d.outCapacity;
    if (d.limit > 0 && d.limit < room) room = d.limit;
    while (decoded < count && decoded < kAhead) {
        if (!decodeNext()) return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Sequence q = queue[i % kAhead];
        if (decoded < count && !decodeNext()) return false;
        if (q.literalLength > litEnd - lit) return false;
        const int64_t total = q.literalLength + q.matchLength;
        if (outSize + total > room) {
            d.outSize = outSize;
            if (!VZstdReserveOutput(d, total)) return false;
            out = d.out;
            room = d.outCapacity;
            if (d.limit > 0 && d.limit < room) room = d.limit;
        }
        uint8_t* dst = out + outSize;
        for (int64_t j = 0; j < q.literalLength; j += 16) Copy16(dst + j, lit + j);
        lit += q.literalLength;
        dst += q.literalLength;
        const int64_t produced = outSize + q.literalLength - frameStart;
        if (q.offset < 1 || q.offset > produced || q.offset > window) return false;
        if (q.offset >= q.matchLength && q.matchLength >= 16) {
            std::memcpy(dst, dst - q.offset, size_t(q.matchLength));
        } else {
            CopyMatch(dst, q.offset, q.matchLength);
        }
        outSize += total;
    }
    d.outSize = outSize;
    d.repeat[0] = rep0;
    d.repeat[1] = rep1;
    d.repeat[2] = rep2;
    if (b.BitsLeft() != 0) return false;
    return Append(d, lit, litEnd - lit);
}

bool DecodeCompressedBlock(VZstdDecoder& d, const uint8_t* data, int64_t size) {
    VZstdBitReader r;
    r.cursor = data;
    r.left = size;
    const int64_t literalCount = VZstdDecodeLiterals(d, r);
    if (literalCount < 0 || r.failed) return false;
    return VZstdDecodeSequences(d, r, literalCount);
}

// ---- Frames ------------------------------------------------------------------------------------

bool ParseFrameHeader(const uint8_t* data, int64_t length, VZstdFrameHeader& h) {
    h = VZstdFrameHeader();
    if (!data || length < 5 || VLoadLe32(data) != kFrameMagic) return false;
    const uint8_t descriptor = data[4];
    if (descriptor & 8) return false;
    const bool single = (descriptor >> 5) & 1;
    const uint32_t fcsFlag = descriptor >> 6;
    const uint32_t didFlag = descriptor & 3;
    int64_t at = 5;
    int64_t window = 0;
    if (!single) {
        if (length < at + 1) return false;
        const uint8_t w = data[at++];
        const int32_t windowLog = 10 + (w >> 3);
        if (windowLog > 31) return false;
        window = (int64_t(1) << windowLog) + int64_t(w & 7) * (int64_t(1) << (windowLog - 3));
    }
    const int64_t didBytes = didFlag == 0 ? 0 : didFlag == 1 ? 1 : didFlag == 2 ? 2 : 4;
    const int64_t fcsBytes = fcsFlag == 0 ? (single ? 1 : 0) : int64_t(1) << fcsFlag;
    if (length < at + didBytes + fcsBytes) return false;
    uint32_t dictionary = 0;
    for (int64_t i = 0; i < didBytes; ++i) dictionary |= uint32_t(data[at + i]) << (8 * i);
    at += didBytes;
    int64_t contentSize = -1;
    if (fcsBytes) {
        uint64_t v = 0;
        for (int64_t i = 0; i < fcsBytes; ++i) v |= uint64_t(data[at + i]) << (8 * i);
        if (fcsBytes == 2) v += 256;
        // A size past the signed range cannot be produced; refusing it keeps -1 meaning "absent".
        if (v > uint64_t(INT64_MAX)) return false;
        contentSize = int64_t(v);
        at += fcsBytes;
    }
    if (single) window = contentSize;
    h.contentSize = contentSize;
    h.dictionaryId = dictionary;
    h.windowSize = window;
    h.singleSegment = single;
    h.hasChecksum = (descriptor >> 2) & 1;
    h.headerSize = int32_t(at);
    return true;
}

// Decodes one frame starting at data; returns the bytes it took or -1.
int64_t DecodeFrame(VZstdDecoder& d, const uint8_t* data, int64_t length) {
    VZstdFrameHeader h;
    if (!ParseFrameHeader(data, length, h) || h.dictionaryId != 0) return -1;
    d.repeat[0] = 1;
    d.repeat[1] = 4;
    d.repeat[2] = 8;
    d.literalLengths.valid = d.offsets.valid = d.matchLengths.valid = d.huffman.valid = false;
    d.windowSize = h.windowSize;
    d.frameStart = d.outSize;
    if (h.contentSize >= 0 && !PresizeOutput(d, h.contentSize, length)) return -1;
    int64_t at = h.headerSize;
    for (;;) {
        if (length - at < 3) return -1;
        const uint32_t header = data[at] | (data[at + 1] << 8) | (data[at + 2] << 16);
        at += 3;
        const bool last = header & 1;
        const uint32_t type = (header >> 1) & 3;
        const int64_t size = header >> 3;
        switch (type) {
        case 0:
            if (length - at < size || !Append(d, data + at, size)) return -1;
            at += size;
            break;
        case 1:
            if (length - at < 1 || !VZstdReserveOutput(d, size)) return -1;
            if (size) std::memset(d.out + d.outSize, data[at], size_t(size));
            d.outSize += size;
            at += 1;
            break;
        case 2:
            if (length - at < size || !DecodeCompressedBlock(d, data + at, size)) return -1;
            at += size;
            break;
        default: return -1;
        }
        if (d.failed) return -1;
        if (h.contentSize >= 0 && d.outSize - d.frameStart > h.contentSize) return -1;
        if (last) break;
    }
    if (h.contentSize >= 0 && d.outSize - d.frameStart != h.contentSize) return -1;
    if (h.hasChecksum) {
        if (length - at < 4) return -1;
        const uint64_t hash = VXxHash64(d.out + d.frameStart, d.outSize - d.frameStart, 0);
        if (uint32_t(hash) != VLoadLe32(data + at)) return -1;
        at += 4;
    }
    return at;
}

void ReleaseDecoder(VZstdDecoder& d) {
    FreeFse(d.literalLengths);
    FreeFse(d.offsets);
    FreeFse(d.matchLengths);
    VFree(d.huffman.symbol);
    VFree(d.huffman.length);
    VFree(d.literals);
    d = VZstdDecoder();
}

}  // namespace

// ---- Bit access ----------------------------------------------------------------------------------

uint64_t VReadBitsAt(const uint8_t* data, int64_t bitOffset, int32_t count) {
    const uint8_t* p = data + (bitOffset >> 3);
    const int32_t shift = int32_t(bitOffset & 7);
    uint64_t v = uint64_t(*p++) >> shift;
    int32_t got = 8 - shift;
    while (got < count) {
        v |= uint64_t(*p++) << got;
        got += 8;
    }
    return count < 64 ? v & ((uint64_t(1) << count) - 1) : v;
}

uint64_t VZstdBitReader::ReadBits(int32_t count) {
    if (failed || count < 1 || count > 64 || left * 8 - bitOffset < count) {
        failed = true;
        return 0;
    }
    const uint64_t v = VReadBitsAt(cursor, bitOffset, count);
    const int64_t bits = int64_t(bitOffset) + count;
    cursor += bits >> 3;
    left -= bits >> 3;
    bitOffset = int32_t(bits & 7);
    return v;
}

const uint8_t* VZstdBitReader::TakeBytes(int64_t count) {
    if (failed || bitOffset != 0 || count < 0 || count > left) {
        failed = true;
        return nullptr;
    }
    const uint8_t* p = cursor;
    cursor += count;
    left -= count;
    return p;
}

void VZstdBitReader::AlignToByte() {
    if (failed || bitOffset == 0) return;
    ++cursor;
    --left;
    bitOffset = 0;
}

// ---- Public entry points ---------------------------------------------------------------------------

bool VZstdReadFrameHeader(const uint8_t* data, int32_t length, VZstdFrameHeader* header) {
    VZstdFrameHeader h;
    const bool ok = ParseFrameHeader(data, length, h);
    if (header) *header = ok ? h : VZstdFrameHeader();
    return ok;
}

VByteBuffer VZstdDecompress(const uint8_t* data, int32_t length, int64_t limit) {
    VByteBuffer result;
    if (!data || length < 4 || limit < 0) return result;
    VZstdDecoder d;
    d.limit = limit;
    int64_t at = 0;
    bool ok = true;
    while (ok && length - at >= 4) {
        const uint32_t magic = VLoadLe32(data + at);
        if (magic == kFrameMagic) {
            const int64_t used = DecodeFrame(d, data + at, length - at);
            if (used < 0) ok = false;
            else at += used;
        } else if (magic >= kSkippableMagicFirst && magic <= kSkippableMagicLast) {
            if (length - at < 8) {
                ok = false;
            } else {
                const int64_t size = VLoadLe32(data + at + 4);
                if (size > length - at - 8) ok = false;
                else at += 8 + size;
            }
        } else {
            ok = false;
        }
    }
    // The output block becomes the result, cut to the decoded size. A small surplus (the copy
    // slack of a frame that declared its size) is kept rather than moved; a large one is given back.
    if (ok && at == length && !d.failed && d.outSize > 0) {
        const int64_t surplus = d.outCapacity + kSlack - d.outSize;
        if (surplus <= 4096 || surplus <= d.outSize / 16) {
            d.block.Truncate(uint32_t(d.outSize));
            result.Swap(d.block);
        } else if (d.block.Resize(uint32_t(d.outSize))) {
            result.Swap(d.block);
        }
    }
    ReleaseDecoder(d);
    return result;
}

VByteBuffer VZstdDecompressBuffer(const VByteBuffer& input, int64_t limit) {
    if (limit < 0 || input.Size() > uint32_t(INT32_MAX)) return VByteBuffer();
    return VZstdDecompress(input.Data(), int32_t(input.Size()), limit);
}
