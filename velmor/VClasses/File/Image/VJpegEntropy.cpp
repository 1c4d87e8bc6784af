/*
 * Carries the JPEG entropy-coding layer in both directions. To decode, VJpegBuildHuffmanTable
 * turns the code counts and symbol list into ranges plus an 8-bit lookup, VJpegDecodeHuffman takes
 * one symbol from a VBitReader, and VJpegReadBits fetches raw bits. To encode,
 * VJpegBuildHuffmanCodes derives the codes by the same canonical rule, and VJpegEncodeBlock sends
 * a block through a VJpegBitWriter. Failures in the writer collect in its ok flag, and Flush has
 * to follow the last block or up to seven bits stay in the accumulator.
 */
#include "File/Image/VJpegEntropy.h"

#include "File/Image/VJpegTables.h"

#include <cstring>

namespace {
constexpr uint32_t kLargeBuffer = 1u << 29;  // from here on bit offsets no longer fit 32 bits
}  // namespace

VBitReader::VBitReader(const VByteBuffer& buffer) : buffer_(buffer) { limit_ = MaxBits(); }

uint32_t VBitReader::MaxBits() const {
    uint32_t size = buffer_.Size();
    return size >= kLargeBuffer ? 0xffffffffu : size * 8;
}

void VBitReader::SetBitOrder(uint32_t order) {
    if (order < 4) order_ = order;
}

// Clamped to the end of the data, not to limit_, so the position may lie beyond the limit; ReadBit
// then returns false.
void VBitReader::Seek(uint32_t bitOffset) {
    uint32_t max = MaxBits();
    pos_ = bitOffset > max ? max : bitOffset;
}

void VBitReader::SetLimit(uint32_t bitOffset) {
    uint32_t max = MaxBits();
    limit_ = bitOffset > max ? max : bitOffset;
}

// Does no bounds check, so callers test the position first. Bit 0 of order_ picks the end of the
// byte to start from: set means least significant first.
uint32_t VBitReader::BitAt(uint32_t pos) const {
    uint8_t byte = buffer_.Data()[pos >> 3];
    uint32_t shift = (order_ & 1) ? (pos & 7) : 7 - (pos & 7);
    return (byte >> shift) & 1;
}

bool VBitReader::ReadBit(uint32_t& bit) {
    if (pos_ >= limit_ || (pos_ >> 3) >= buffer_.Size()) return false;
    bit = BitAt(pos_);
    pos_++;
    return true;
}

// When too few bits remain, the position still moves up to the limit before false is returned.
bool VBitReader::Skip(uint32_t n) {
    if (n == 0) return true;
    if (Remaining() < n) {
        if (pos_ < limit_) pos_ = limit_;
        return false;
    }
    pos_ += n;
    return true;
}

bool VBitReader::PeekBitsAt(uint32_t bitOffset, uint32_t n, uint32_t& accumulator) const {
    if (n > 32) return false;
    // Summed in 64 bits so that an offset near 2^32 cannot wrap and pass the check.
    uint64_t end = uint64_t(bitOffset) + n;
    if (end > limit_ || end > uint64_t(buffer_.Size()) * 8) return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t bit = BitAt(bitOffset + i);
        // Bit 1 of order_ places the first bit read lowest. Reading 1, 1, 0 gives 3 with it set
        // and 6 without.
        if (order_ & 2) {
            v |= bit << i;
        } else {
            v = (v << 1) | bit;
        }
    }
    accumulator = v;
    return true;
}

// A non-null table comes back even when the input is rejected; valid is 1 only if every symbol
// received a code.
VJpegHuffmanTable* VJpegBuildHuffmanTable(VJpegHuffmanTable* table, int32_t id, VByteBuffer bits,
                                          VByteBuffer huffval) {
    if (table == nullptr) return nullptr;
    memset(static_cast<void*>(table), 0, sizeof(*table));
    table->id = id;
    if (bits.Size() < 16) return table;
    const uint8_t* b = bits.Data();
    int32_t total = 0;
    for (int i = 0; i < 16; i++) total += b[i];
    if (total > 256 || int64_t(huffval.Size()) < total) return table;
    const uint8_t* hv = huffval.Data();

    uint8_t symbolLength[256] = {};
    int32_t index = 0;
    for (int len = 1; len <= 16; len++) {
        for (int j = 0; j < b[len - 1]; j++) symbolLength[hv[index++]] = uint8_t(len);
    }
    table->count = total;
    for (int32_t i = 0; i < total; i++) {
        table->entries[i].symbol = hv[i];
        table->entries[i].length = symbolLength[hv[i]];
    }
    // T.81 C.2: canonical codes, shortest first, in HUFFVAL order within one length.
    uint32_t code = 0;
    int32_t assigned = 0;
    bool stop = false;
    for (int len = 1; len <= 16 && !stop; len++) {
        for (int32_t i = 0; i < total; i++) {
            if (table->entries[i].length != len) continue;
            // More codes than the length can hold: a third code of length 1 would be 2, which
            // needs two bits. Stopping here leaves assigned short of total, so the table stays
            // invalid.
            if (code >= (1u << len)) {
                stop = true;
                break;
            }
            // Stored as index + 1, so that 0 can mean no code of this length.
            if (table->valPtr[len] == 0) {
                table->valPtr[len] = uint16_t(i + 1);
                table->minCode[len] = uint16_t(code);
            }
            table->maxCode[len] = uint16_t(code);
            table->entries[i].code = uint16_t(code);
            code++;
            assigned++;
        }
        code <<= 1;
    }
    table->valid = assigned == total ? 1 : 0;
    if (table->valid) {
        for (int32_t i = 0; i < total; i++) {
            int len = table->entries[i].length;
            if (len < 1 || len > 8) continue;
            // Every 8-bit value that starts with the code gets its symbol: code 10 of length 2
            // fills entries 128 to 191.
            uint32_t first = uint32_t(table->entries[i].code) << (8 - len);
            for (uint32_t k = 0; k < (1u << (8 - len)); k++) {
                table->lookLength[first + k] = uint8_t(len);
                table->lookSymbol[first + k] = table->entries[i].symbol;
            }
        }
    }
    return table;
}

bool VJpegDecodeHuffman(const VJpegHuffmanTable* table, VBitReader& reader, uint8_t& symbol) {
    if (table == nullptr || reader.AtEnd()) return false;
    uint32_t peek;
    // With fewer than 8 bits left, or a code longer than 8 bits, the lookup cannot answer and the
    // bitwise search below takes over.
    if (reader.Remaining() >= 8 && reader.PeekBits(8, peek) && table->lookLength[peek] != 0) {
        (void)reader.Skip(table->lookLength[peek]);
        symbol = table->lookSymbol[peek];
        return true;
    }
    uint32_t code = 0;
    for (int len = 1; len <= 16; len++) {
        uint32_t bit;
        if (!reader.ReadBit(bit)) return false;
        code = code * 2 + bit;
        if (table->valPtr[len] != 0 && table->minCode[len] <= code && code <= table->maxCode[len]) {
            uint32_t index = table->valPtr[len] - 1u + code - table->minCode[len];
            if (index >= uint32_t(table->count)) return false;
            symbol = table->entries[index].symbol;
            return true;
        }
    }
    return false;
}

// Bits past the end read as 0: asking for 4 with only 11 left yields 1100, or 12.
uint32_t VJpegReadBits(VBitReader& reader, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t bit = 0;
        if (!reader.ReadBit(bit)) bit = 0;
        v = (v << 1) | bit;
    }
    return v;
}

// Symbols without a code keep length 0, which VJpegEncodeBlock treats as a failure.
void VJpegBuildHuffmanCodes(const uint8_t bits[16], const uint8_t* huffval, int32_t count,
                            VJpegHuffmanCodes& out) {
    memset(&out, 0, sizeof(out));
    if (bits == nullptr || huffval == nullptr) return;
    uint32_t code = 0;
    int32_t k = 0;
    for (int len = 1; len <= 16; len++) {
        for (int j = 0; j < bits[len - 1]; j++) {
            if (k < count) {
                out.code[huffval[k]] = uint16_t(code);
                out.length[huffval[k]] = uint8_t(len);
                k++;
            }
            code++;
        }
        code <<= 1;
    }
}

VJpegBitWriter::VJpegBitWriter() {
    buffer.InitSized(4096, false);
    if (buffer.Size() != 4096) ok = 0;
}

void VJpegBitWriter::PutByte(uint8_t byte) {
    if (!ok) return;
    // A 0xff data byte is followed by a zero byte so that a decoder does not take it for a marker.
    for (int pass = 0; pass < (byte == 0xff ? 2 : 1); pass++) {
        uint32_t size = buffer.Size();
        if (uint32_t(count) >= size) {
            if (size == 0 || size > (1u << 29) || !buffer.Resize(size * 2)) {
                ok = 0;
                return;
            }
        }
        buffer.MutableData()[count++] = pass == 0 ? byte : 0;
    }
}

void VJpegBitWriter::PutBits(uint32_t value, int32_t n) {
    if (!ok || n <= 0) return;
    // Fewer than 8 bits are pending between calls, so a 16-bit code fills at most 23 of the 32
    // bits.
    accumulator = int32_t((uint32_t(accumulator) << n) | (value & ((1u << n) - 1)));
    pending += n;
    while (pending >= 8) {
        PutByte(uint8_t(uint32_t(accumulator) >> (pending - 8)));
        pending -= 8;
        accumulator &= (1 << pending) - 1;
    }
}

void VJpegBitWriter::Flush() {
    // Pads the last byte with ones: 3 pending bits are followed by 11111.
    if (pending > 0) PutBits((1u << (8 - pending)) - 1, 8 - pending);
}

namespace {
// The zero case is separate because __builtin_clz(0) is undefined.
inline int32_t BitCount(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }
}  // namespace

void VJpegEncodeBlock(VJpegBitWriter& writer, const int16_t block[64], int32_t& dcPredictor,
                      const VJpegHuffmanCodes& dc, const VJpegHuffmanCodes& ac) {
    int32_t zz[64];
    for (int k = 0; k < 64; k++) zz[k] = block[kJpegZigzagToNatural[k]];
    int32_t diff = zz[0] - dcPredictor;
    dcPredictor = zz[0];
    int32_t cat = BitCount(uint32_t(diff < 0 ? -diff : diff));
    if (cat > 11 || dc.length[cat] == 0) {
        writer.ok = 0;
        return;
    }
    writer.PutBits(dc.code[cat], dc.length[cat]);
    // Negative values are sent as value + 2^cat - 1: -5 has category 3 and goes out as 2, bits
    // 010.
    if (cat) writer.PutBits(uint32_t(diff < 0 ? diff + (1 << cat) - 1 : diff), cat);
    int32_t run = 0;
    for (int k = 1; k < 64; k++) {
        int32_t v = zz[k];
        if (v == 0) {
            run++;
            continue;
        }
        // Symbol 0xf0 stands for sixteen zeros. A run of 20 before the value 5 sends it once, then
        // symbol 4 * 16 + 3 = 67.
        while (run >= 16) {
            if (ac.length[0xf0] == 0) {
                writer.ok = 0;
                return;
            }
            writer.PutBits(ac.code[0xf0], ac.length[0xf0]);
            run -= 16;
        }
        int32_t c = BitCount(uint32_t(v < 0 ? -v : v));
        int32_t sym = run * 16 + c;
        // The size test must come first: a run of 15 with a 16-bit magnitude would give index 256,
        // past the 8-bit symbols.
        if (c > 10 || ac.length[sym] == 0) {
            writer.ok = 0;
            return;
        }
        writer.PutBits(ac.code[sym], ac.length[sym]);
        writer.PutBits(uint32_t(v < 0 ? v + (1 << c) - 1 : v), c);
        run = 0;
    }
    // Trailing zeros of whatever length become the single end-of-block symbol 0; none is sent when
    // the last coefficient is nonzero.
    if (run > 0) {
        if (ac.length[0] == 0) {
            writer.ok = 0;
            return;
        }
        writer.PutBits(ac.code[0], ac.length[0]);
    }
}
