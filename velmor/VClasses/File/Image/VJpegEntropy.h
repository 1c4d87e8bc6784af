// JPEG entropy coding (T.81 Annexes C and F): a bit reader, Huffman decoding tables and the
// symbol decoder, the encoder's code tables, its bit writer and the block entropy encoder.
// Everything here belongs to one decode or encode call; nothing is shared between threads.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"

#include <cstdint>

// Reads bits from a shared byte buffer between a bit position and a bit limit. Order 0 reads
// bit 7 of each byte first and assembles values most significant bit first (the JPEG order);
// orders 1..3 read bit 0 first and/or assemble least significant bit first.
class VBitReader {
public:
    explicit VBitReader(const VByteBuffer& buffer);
    ~VBitReader() = default;
    VELMOR_HEAP_OPERATORS

    void SetBitOrder(uint32_t order);
    void Seek(uint32_t bitOffset);
    void SetLimit(uint32_t bitOffset);
    uint32_t Remaining() const { return pos_ < limit_ ? limit_ - pos_ : 0; }
    bool AtEnd() const { return pos_ >= limit_; }
    uint32_t Position() const { return pos_; }
    uint32_t Limit() const { return limit_; }
    [[nodiscard]] bool ReadBit(uint32_t& bit);
    [[nodiscard]] bool Skip(uint32_t n);
    [[nodiscard]] bool PeekBits(uint32_t n, uint32_t& accumulator) const {
        return PeekBitsAt(pos_, n, accumulator);
    }
    [[nodiscard]] bool PeekBitsAt(uint32_t bitOffset, uint32_t n, uint32_t& accumulator) const;
    const uint8_t* Data() const { return buffer_.Data(); }

private:
    uint32_t BitAt(uint32_t pos) const;
    uint32_t MaxBits() const;

    VByteBuffer buffer_;
    uint32_t pos_ = 0;
    uint32_t limit_ = 0;
    uint32_t order_ = 3;
};

// One Huffman decoding table (T.81 C.2 and F.2.2.3), with an 8-bit lookahead.
struct VJpegHuffmanTable {
    struct Entry {
        uint8_t symbol;
        uint8_t length;
        uint16_t code;
    };
    int32_t id = 0;
    Entry entries[256];
    int32_t count = 0;
    uint16_t minCode[17];  // index 1..16
    uint16_t maxCode[17];
    uint16_t valPtr[17];  // index of the first entry of that length plus one; 0 = none
    uint8_t lookLength[256];
    uint8_t lookSymbol[256];
    uint8_t valid = 0;
    VELMOR_HEAP_OPERATORS
};

// Builds (clears and fills) table from BITS (16 bytes) and HUFFVAL; returns table. The table is
// left invalid when BITS is short, its total exceeds 256 or HUFFVAL is shorter than the total.
VJpegHuffmanTable* VJpegBuildHuffmanTable(VJpegHuffmanTable* table, int32_t id, VByteBuffer bits,
                                          VByteBuffer huffval);
[[nodiscard]] bool VJpegDecodeHuffman(const VJpegHuffmanTable* table, VBitReader& reader, uint8_t& symbol);
// T.81 F.12 EXTEND; t outside 1..15 returns the value unchanged.
inline int VJpegExtend(int value, int t) {
    if (t <= 0 || t > 15) return value;
    return value < (1 << (t - 1)) ? value - (1 << t) + 1 : value;
}
uint32_t VJpegReadBits(VBitReader& reader, uint32_t n);

// The decoders' hot-path reader over the same byte-aligned range a VBitReader would cover. It
// gives exactly the results of VBitReader + VJpegDecodeHuffman + VJpegReadBits, with the bits
// kept in a 64-bit accumulator.
struct VJpegBitStream {
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
    uint64_t acc = 0;  // valid bits left-aligned
    int32_t bits = 0;

    void Init(const uint8_t* data, uint32_t from, uint32_t to) {
        p = data + from;
        end = data + (to > from ? to : from);
        acc = 0;
        bits = 0;
    }
    inline void Fill() {
        if (end - p >= 8) {
            uint64_t v;
            __builtin_memcpy(&v, p, 8);
            v = __builtin_bswap64(v);
            int32_t take = (63 - bits) >> 3;
            int32_t now = bits + take * 8;
            acc |= (v >> bits) & (~uint64_t(0) << (64 - now));
            p += take;
            bits += take * 8;
            return;
        }
        while (bits <= 56 && p < end) {
            acc |= uint64_t(*p++) << (56 - bits);
            bits += 8;
        }
    }
    uint64_t Remaining() const { return uint64_t(bits) + uint64_t(end - p) * 8; }
    bool AtEnd() const { return bits == 0 && p >= end; }
    // n <= 32 bits, missing bits read as 0 and are not consumed.
    inline uint32_t Read(int32_t n) {
        if (n == 0) return 0;
        if (bits < n) Fill();
        uint32_t v = uint32_t(acc >> (64 - n));
        int32_t used = n < bits ? n : bits;
        acc = used == 64 ? 0 : acc << used;
        bits -= used;
        return v;
    }
    inline bool ReadBit(uint32_t& bit) {
        if (bits == 0) Fill();
        if (bits == 0) return false;
        bit = uint32_t(acc >> 63);
        acc <<= 1;
        bits -= 1;
        return true;
    }
    inline void Consume(int32_t n) {
        acc <<= n;
        bits -= n;
    }
};

// VJpegDecodeHuffman on the fast reader: the lookahead for codes of up to 8 bits, else the
// length-by-length MINCODE/MAXCODE search of T.81 F.2.2.3 over the next 16 bits.
[[nodiscard]] inline bool VJpegDecodeHuffmanFast(const VJpegHuffmanTable* table, VJpegBitStream& s,
                                                 uint8_t& symbol) {
    if (s.bits < 16) {
        s.Fill();
        if (s.bits == 0) return false;
    }
    if (s.bits >= 8) {
        const uint32_t peek = uint32_t(s.acc >> 56);
        const uint32_t len = table->lookLength[peek];
        if (len != 0) {
            s.Consume(int32_t(len));
            symbol = table->lookSymbol[peek];
            return true;
        }
    }
    const uint32_t window = uint32_t(s.acc >> 48);
    const int32_t avail = s.bits < 16 ? s.bits : 16;
    for (int32_t len = 1; len <= avail; len++) {
        const uint32_t code = window >> (16 - len);
        if (table->valPtr[len] != 0 && table->minCode[len] <= code && code <= table->maxCode[len]) {
            s.Consume(len);
            const uint32_t index = table->valPtr[len] - 1u + code - table->minCode[len];
            if (index >= uint32_t(table->count)) return false;
            symbol = table->entries[index].symbol;
            return true;
        }
    }
    s.Consume(avail);
    return false;
}

// Encoder code table: codes and lengths indexed by symbol; length 0 = no code.
struct VJpegHuffmanCodes {
    uint16_t code[256];
    uint8_t length[256];
};
void VJpegBuildHuffmanCodes(const uint8_t bits[16], const uint8_t* huffval, int32_t count,
                            VJpegHuffmanCodes& out);

// Collects entropy-coded bytes with T.81 byte stuffing.
struct VJpegBitWriter {
    VByteBuffer buffer;
    int32_t count = 0;
    int32_t accumulator = 0;
    int32_t pending = 0;
    uint8_t ok = 1;

    VJpegBitWriter();
    void PutByte(uint8_t byte);
    void PutBits(uint32_t value, int32_t n);
    // Pads 1..7 pending bits with 1-bits to a whole byte.
    void Flush();
};

void VJpegEncodeBlock(VJpegBitWriter& writer, const int16_t block[64], int32_t& dcPredictor,
                      const VJpegHuffmanCodes& dc, const VJpegHuffmanCodes& ac);
