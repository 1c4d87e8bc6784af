// Internal state of the Zstandard decoder; nothing outside VZstd*.cpp uses these types.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// Forward LSB-first reader for frame headers, literal-section headers and table descriptions.
// A failed read sets the sticky failed flag and yields 0 (or null).
struct VZstdBitReader {
    const uint8_t* cursor = nullptr;
    int64_t left = 0;       // whole bytes left from cursor on
    int32_t bitOffset = 0;  // bits already taken from *cursor (0..7)
    bool failed = false;

    uint64_t ReadBits(int32_t count);
    const uint8_t* TakeBytes(int64_t count);
    void AlignToByte();
};

struct VZstdFseTable {
    uint8_t* symbol = nullptr;
    uint8_t* bits = nullptr;
    uint16_t* baseline = nullptr;
    int32_t accuracyLog = 0;
    bool valid = false;
    int32_t capacityLog = 0;  // the arrays hold 2^capacityLog entries
};

struct VZstdHuffmanTable {
    uint8_t* symbol = nullptr;
    uint8_t* length = nullptr;
    int32_t maxBits = 0;
    bool valid = false;
};

// One state of a sequence table with its code already resolved: the value baseline and extra-bit
// count of the code, and the state transition. Codes past the kind's last code are marked.
struct VZstdSequenceCell {
    uint32_t base;
    uint16_t next;
    uint8_t stateBits;
    uint8_t extraBits;  // kBadCode for a code the kind does not have
    static constexpr uint8_t kBadCode = 0x80;
};

struct VZstdDecoder {
    VZstdFseTable literalLengths;
    VZstdFseTable offsets;
    VZstdFseTable matchLengths;
    VZstdHuffmanTable huffman;
    // The three sequence tables in the form the sequence loop reads.
    VZstdSequenceCell literalCells[512];
    VZstdSequenceCell offsetCells[256];
    VZstdSequenceCell matchCells[512];
    int64_t repeat[3] = {1, 4, 8};
    int64_t windowSize = 0;
    int64_t frameStart = 0;
    // The output grows inside the buffer that is finally returned; out is its data while it
    // exists, and outCapacity excludes the slack kept after it for wide copies.
    VByteBuffer block;
    uint8_t* out = nullptr;
    int64_t outCapacity = 0;
    int64_t outSize = 0;
    int64_t limit = 0;
    bool failed = false;
    // Literal block of the current compressed block; kept between blocks so that it is not
    // allocated again for each one.
    uint8_t* literals = nullptr;
    int64_t literalsCapacity = 0;
};

// Index of the highest set bit, -1 for 0.
inline int32_t VHighestSetBit(uint64_t value) { return value ? 63 - __builtin_clzll(value) : -1; }

// count (1..64) bits LSB-first from data starting bitOffset bits in; the bytes must be there.
uint64_t VReadBitsAt(const uint8_t* data, int64_t bitOffset, int32_t count);
