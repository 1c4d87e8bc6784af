// VWebpPrefixCode: one canonical prefix code of the lossless WebP bitstream, read from the stream
// in its "simple" or "normal" form. Codes of up to 8 bits are decoded by one lookup in a 256-entry
// table indexed by the next 8 bits; longer code words are walked bit by bit through the counts
// per length. Incomplete codes are accepted; a code word in their unused space reads as -1.
#pragma once

#include "File/Image/VWebpBitReader.h"

#include <cstdint>

class VWebpPrefixCode {
public:
    static constexpr int32_t kMaxLength = 15;
    static constexpr int32_t kTableBits = 8;
    // The largest alphabet: 256 literals, 24 length prefixes and a colour cache of 2^11 entries.
    static constexpr int32_t kMaxAlphabet = 256 + 24 + (1 << 11);

    // Frees the sorted symbols and zeroes the code.
    void Clear();
    // Builds from one code length (0 to 15) per symbol. False for an empty alphabet, a length above
    // 15, no symbol at all, over-subscribed lengths or an allocation failure.
    [[nodiscard]] bool Build(const uint8_t* lengths, int32_t alphabetSize);
    // Reads a code in either stream form and builds it.
    [[nodiscard]] bool Read(int32_t alphabetSize, VWebpBitReader& reader);

    // The next symbol, or -1 when the bits match no code word.
    [[nodiscard]] int32_t ReadSymbol(VWebpBitReader& reader) const {
        if (single_) return int32_t(singleSymbol_);
        if (reader.BitCount() < kTableBits) reader.Refill();
        const uint32_t low = uint32_t(reader.Window()) & 0xFF;
        const int32_t length = tableLengths_[low];
        if (length != 0) {
            if (reader.BitCount() >= length) reader.Consume(length);
            else (void)reader.ReadBits(length);
            return tableSymbols_[low];
        }
        return ReadLong(reader);
    }

    bool IsSingle() const { return single_ != 0; }

private:
    [[nodiscard]] int32_t ReadLong(VWebpBitReader& reader) const;

    uint32_t counts_[kMaxLength + 1] = {};
    uint32_t* sorted_ = nullptr;
    uint8_t single_ = 0;
    uint32_t singleSymbol_ = 0;
    uint8_t tableLengths_[1 << kTableBits] = {};
    uint16_t tableSymbols_[1 << kTableBits] = {};
};
