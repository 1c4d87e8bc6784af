/*
 * Turns the code lengths of a lossless WebP stream into a prefix code that can be decoded. Read
 * gathers one length per symbol and hands them to Build, which fills an 8-bit lookup table for the
 * short code words and a list of the symbols sorted by length. ReadSymbol in the header tries the
 * table first and calls ReadLong when the slot is empty. The sorted list is heap memory freed by
 * Clear, and the class declares no destructor, so the holder has to call Clear when done with a
 * code.
 */
#include "File/Image/VWebpPrefixCode.h"

#include "Base/Memory/VMemory.h"

#include <cstring>

namespace {

// The order in which the stream gives the lengths of the code-length code.
constexpr uint8_t kCodeLengthOrder[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int32_t kCodeLengthCodes = 19;

// Mirrors the low n bits: code 6 (110) with n = 3 gives 3 (011).
uint32_t PrefixReverseBits(uint32_t code, int32_t n) {
    uint32_t r = 0;
    for (int32_t i = 0; i < n; ++i) r |= ((code >> i) & 1u) << (n - 1 - i);
    return r;
}

}  // namespace

void VWebpPrefixCode::Clear() {
    if (sorted_) VFree(sorted_);
    sorted_ = nullptr;
    std::memset(counts_, 0, sizeof(counts_));
    single_ = 0;
    singleSymbol_ = 0;
    std::memset(tableLengths_, 0, sizeof(tableLengths_));
    std::memset(tableSymbols_, 0, sizeof(tableSymbols_));
}

bool VWebpPrefixCode::Build(const uint8_t* lengths, int32_t alphabetSize) {
    Clear();
    if (!lengths || alphabetSize <= 0) return false;
    int32_t used = 0;
    int32_t last = 0;
    for (int32_t s = 0; s < alphabetSize; ++s) {
        if (lengths[s] > kMaxLength) return false;
        if (lengths[s] == 0) continue;
        ++counts_[lengths[s]];
        ++used;
        last = s;
    }
    if (used == 0) return false;
    // A lone symbol costs no bits: ReadSymbol returns it without touching the reader, whatever
    // length it was given here.
    if (used == 1) {
        single_ = 1;
        singleSymbol_ = uint32_t(last);
        return true;
    }
    // free is the number of code words still unassigned at length n. Lengths 1, 2, 2 leave 1 and
    // then 0, a complete code; three lengths of 1 give 2 - 3 = -1 and are refused.
    int64_t free = 1;
    for (int32_t n = 1; n <= kMaxLength; ++n) {
        free = free * 2 - counts_[n];
        if (free < 0) {
            Clear();
            return false;
        }
    }
    sorted_ = static_cast<uint32_t*>(VMalloc(uint64_t(used) * sizeof(uint32_t)));
    if (!sorted_) {
        Clear();
        return false;
    }
    // Counting sort by length, then by symbol, which is the canonical order. Lengths {2, 1, 2}
    // give offset 0 for length 1 and 1 for length 2, so sorted_ becomes {1, 0, 2}.
    uint32_t offsets[kMaxLength + 2] = {};
    for (int32_t n = 1; n <= kMaxLength; ++n) offsets[n + 1] = offsets[n] + counts_[n];
    uint32_t next[kMaxLength + 1];
    for (int32_t n = 1; n <= kMaxLength; ++n) next[n] = offsets[n];
    for (int32_t s = 0; s < alphabetSize; ++s)
        if (lengths[s] != 0) sorted_[next[lengths[s]]++] = uint32_t(s);

    // Canonical code words of up to 8 bits go into the table, bit-reversed because the stream
    // delivers a code word's first bit in the lowest position.
    uint32_t code = 0;
    uint32_t index = 0;
    for (int32_t n = 1; n <= kTableBits; ++n) {
        for (uint32_t i = 0; i < counts_[n]; ++i, ++code, ++index) {
            const uint32_t r = PrefixReverseBits(code, n);
            // The bits above the code word belong to whatever follows it, so each slot with the
            // same low n bits gets the entry. Code word 10 reverses to 1 and takes slots 1, 5, 9
            // up to 253. Slots left at length 0 send ReadSymbol to ReadLong.
            for (uint32_t e = r; e < (1u << kTableBits); e += 1u << n) {
                tableLengths_[e] = uint8_t(n);
                tableSymbols_[e] = uint16_t(sorted_[index]);
            }
        }
        code <<= 1;
    }
    return true;
}

int32_t VWebpPrefixCode::ReadLong(VWebpBitReader& reader) const {
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    if (reader.BitCount() < kMaxLength) reader.Refill();
    if (reader.BitCount() >= kMaxLength) {
        // Every bit of the longest code word is buffered: walk the window without consuming.
        const uint64_t window = reader.Window();
        // first is the lowest code word of length n and index the place of its symbol in sorted_.
        // After a miss code is at least first + counts_[n], so the unsigned subtraction cannot
        // wrap. Lengths up to 8 were ruled out by the table but still have to be walked to bring
        // first and index forward.
        for (int32_t n = 1; n <= kMaxLength; ++n) {
            code |= uint32_t(window >> (n - 1)) & 1u;
            if (code - first < counts_[n]) {
                reader.Consume(n);
                return int32_t(sorted_[index + code - first]);
            }
            index += counts_[n];
            first = (first + counts_[n]) << 1;
            code <<= 1;
        }
        reader.Consume(kMaxLength);
        return -1;
    }
    // Too few bits are buffered even after Refill, so the same walk takes them one at a time.
    for (int32_t n = 1; n <= kMaxLength; ++n) {
        code |= reader.ReadBits(1);
        if (code - first < counts_[n]) return int32_t(sorted_[index + code - first]);
        index += counts_[n];
        first = (first + counts_[n]) << 1;
        code <<= 1;
    }
    return -1;
}

bool VWebpPrefixCode::Read(int32_t alphabetSize, VWebpBitReader& reader) {
    Clear();
    if (alphabetSize <= 0 || alphabetSize > kMaxAlphabet) return false;
    uint8_t lengths[kMaxAlphabet];
    std::memset(lengths, 0, size_t(alphabetSize));
    if (reader.ReadBits(1) == 1) {
        // Simple form: one or two symbols of length 1. If both name the same symbol only one
        // length is set, and Build makes a code that costs no bits.
        const uint32_t count = reader.ReadBits(1) + 1;
        const uint32_t first = reader.ReadBits(reader.ReadBits(1) == 1 ? 8 : 1);
        if (first >= uint32_t(alphabetSize)) return false;
        lengths[first] = 1;
        if (count == 2) {
            const uint32_t second = reader.ReadBits(8);
            if (second >= uint32_t(alphabetSize)) return false;
            lengths[second] = 1;
        }
        return Build(lengths, alphabetSize);
    }

    uint8_t codeLengthLengths[kCodeLengthCodes] = {};
    // Between 4 and 19 lengths are given; those left out stay 0.
    const uint32_t given = reader.ReadBits(4) + 4;
    for (uint32_t i = 0; i < given; ++i) codeLengthLengths[kCodeLengthOrder[i]] = uint8_t(reader.ReadBits(3));
    VWebpPrefixCode lengthCode;
    if (!lengthCode.Build(codeLengthLengths, kCodeLengthCodes)) return false;

    // Limits the length symbols read, not the lengths they fill: a repeat counts once. Symbols not
    // reached keep length 0 from the memset.
    int64_t maxSymbols = alphabetSize;
    if (reader.ReadBits(1) == 1) {
        const int32_t k = int32_t(reader.ReadBits(3));
        maxSymbols = int64_t(reader.ReadBits(2 + 2 * k)) + 2;
    }
    int32_t filled = 0;
    // A repeat that comes before any non-zero length copies 8.
    uint8_t previous = 8;
    bool ok = true;
    while (maxSymbols > 0 && filled < alphabetSize) {
        --maxSymbols;
        const int32_t symbol = lengthCode.ReadSymbol(reader);
        if (symbol < 0) {
            ok = false;
            break;
        }
        if (symbol < 16) {
            lengths[filled++] = uint8_t(symbol);
            // A zero does not replace previous: after 5, 0 the symbol 16 repeats 5.
            if (symbol != 0) previous = uint8_t(symbol);
            continue;
        }
        int32_t repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            repeat = 3 + int32_t(reader.ReadBits(2));
            value = previous;
        } else if (symbol == 17) {
            repeat = 3 + int32_t(reader.ReadBits(3));
        } else {
            repeat = 11 + int32_t(reader.ReadBits(7));
        }
        if (filled + repeat > alphabetSize) {
            ok = false;
            break;
        }
        std::memset(lengths + filled, value, size_t(repeat));
        filled += repeat;
    }
    // Reached on success and on a break alike, because the list inside lengthCode has to be freed
    // either way.
    lengthCode.Clear();
    return ok && Build(lengths, alphabetSize);
}
