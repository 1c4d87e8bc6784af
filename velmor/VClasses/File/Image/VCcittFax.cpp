// CCITT fax decoding; see VCcittFax.h.
#include "File/Image/VCcittFax.h"

#include "File/Image/VCcittFaxTables.h"

#include "Base/Container/VGrowArray.h"

#include <array>
#include <cstring>

namespace {

// Run-length codes are at most 13 bits long (Table 3/T.4), mode codes at most 7 (Table 4/T.4):
// both are found with one look-up of the next bits.
constexpr int kRunPeekBits = 13;
constexpr int kModePeekBits = 7;
constexpr int kEndOfLineZeros = 11;  // T.4 §4.1.2: EOL is 000000000001

struct LookupEntry {
    uint8_t length = 0;  // 0: no code starts with these bits
    int16_t value = 0;   // run length, or mode
};

template <size_t kBits> struct Lookup {
    std::array<LookupEntry, size_t(1) << kBits> entries{};

    constexpr void Add(const VCcittCode* codes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int spare = int(kBits) - codes[i].length;
            const size_t first = size_t(codes[i].bits) << spare;
            for (size_t k = 0; k < (size_t(1) << spare); ++k)
                entries[first + k] = {codes[i].length, codes[i].run};
        }
    }
};

template <size_t N> constexpr size_t Count(const VCcittCode (&)[N]) { return N; }

constexpr Lookup<kRunPeekBits> MakeRunLookup(bool white) {
    Lookup<kRunPeekBits> table;
    if (white) {
        table.Add(kVCcittWhiteTerminating, Count(kVCcittWhiteTerminating));
        table.Add(kVCcittWhiteMakeUp, Count(kVCcittWhiteMakeUp));
    } else {
        table.Add(kVCcittBlackTerminating, Count(kVCcittBlackTerminating));
        table.Add(kVCcittBlackMakeUp, Count(kVCcittBlackMakeUp));
    }
    table.Add(kVCcittExtendedMakeUp, Count(kVCcittExtendedMakeUp));
    return table;
}

constexpr Lookup<kModePeekBits> MakeModeLookup() {
    Lookup<kModePeekBits> table;
    table.Add(kVCcittModeCodes, Count(kVCcittModeCodes));
    return table;
}

constexpr Lookup<kRunPeekBits> kWhiteRuns = MakeRunLookup(true);
constexpr Lookup<kRunPeekBits> kBlackRuns = MakeRunLookup(false);
constexpr Lookup<kModePeekBits> kModes = MakeModeLookup();

// Bits of the data, most significant first; reads past the end give zeros and are told by Ended.
class BitReader {
public:
    BitReader(const uint8_t* data, int32_t length) : data_(data), bitLength_(int64_t(length) * 8) {}

    uint32_t Peek(int count) const {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            const int64_t at = position_ + i;
            const uint32_t bit = at < bitLength_ ? (data_[at >> 3] >> (7 - (at & 7))) & 1u : 0u;
            value = value << 1 | bit;
        }
        return value;
    }
    void Skip(int count) { position_ += count; }
    bool Ended() const { return position_ >= bitLength_; }
    bool Overran() const { return position_ > bitLength_; }
    void AlignToByte() { position_ = (position_ + 7) & ~int64_t(7); }
    // Zero bits from here up to the next 1 bit (counting at most limit).
    int32_t ZerosAhead(int32_t limit) const {
        int32_t n = 0;
        while (n < limit && position_ + n < bitLength_ &&
               ((data_[(position_ + n) >> 3] >> (7 - ((position_ + n) & 7))) & 1u) == 0)
            ++n;
        return n;
    }
    int64_t Position() const { return position_; }
    void Seek(int64_t position) { position_ = position; }

private:
    const uint8_t* data_;
    int64_t bitLength_;
    int64_t position_ = 0;
};

// One run of a colour: make-up codes, then a terminating code (T.4 §4.1.1). Negative on a code
// that is not in the tables.
int32_t ReadRun(BitReader& bits, bool white) {
    const Lookup<kRunPeekBits>& table = white ? kWhiteRuns : kBlackRuns;
    int32_t total = 0;
    for (;;) {
        const LookupEntry e = table.entries[bits.Peek(kRunPeekBits)];
        if (e.length == 0 || bits.Overran()) return -1;
        bits.Skip(e.length);
        total += e.value;
        if (e.value < 64) return total;
        // Make-up codes beyond a row's width can only be damage.
        if (total > kVCcittMaxColumns) return -1;
    }
}

// The changing elements of a row: the positions where the colour changes, white first
// (T.4 §4.2.1.3.1). Equal neighbours cancel, so the list always describes real changes.
class Changes {
public:
    void Clear() { positions_.Clear(); }
    // False when the list cannot grow.
    [[nodiscard]] bool Add(int32_t at) {
        const int32_t n = positions_.Count();
        if (n > 0 && positions_[n - 1] == at) {
            positions_.Truncate(n - 1);
            return true;
        }
        return positions_.Push(at);
    }
    const VGrowArray<int32_t>& Positions() const { return positions_; }
    VGrowArray<int32_t>& Mutable() { return positions_; }

private:
    VGrowArray<int32_t> positions_;
};

enum class RowResult { kDecoded, kDamaged, kNoMemory };

// A one-dimensional row (T.4 §4.1): runs alternate white, black, ... until the row is full.
RowResult DecodeRow1D(BitReader& bits, int32_t columns, Changes& out) {
    int32_t at = 0;
    bool white = true;
    while (at < columns) {
        const int32_t run = ReadRun(bits, white);
        if (run < 0 || run > columns - at) return RowResult::kDamaged;
        at += run;
        if (at < columns && !out.Add(at)) return RowResult::kNoMemory;
        white = !white;
    }
    return RowResult::kDecoded;
}

// A two-dimensional row (T.4 §4.2.1.3.3) against the reference row's changes, which end with two
// entries of columns.
RowResult DecodeRow2D(BitReader& bits, int32_t columns, const VGrowArray<int32_t>& reference, Changes& out) {
    int32_t a0 = -1;
    bool white = true;
    int32_t r = 0;
    while (a0 < columns) {
        // b1: the first change on the reference row right of a0 whose new colour is the opposite
        // of a0's; changes at even places turn black. b2: the change after it.
        while (r > 0 && reference[r - 1] > a0) --r;
        while (reference[r] <= a0 && reference[r] < columns) ++r;
        if ((r & 1) != (white ? 0u : 1u)) ++r;
        const int32_t b1 = reference[r];
        const int32_t b2 = reference[r + 1 < reference.Count() ? r + 1 : r];
        const LookupEntry mode = kModes.entries[bits.Peek(kModePeekBits)];
        if (mode.length == 0 || bits.Overran()) return RowResult::kDamaged;
        bits.Skip(mode.length);
        const int32_t start = a0 < 0 ? 0 : a0;
        switch (mode.value) {
        case kVCcittPass:
            if (b2 < start) return RowResult::kDamaged;
            a0 = b2;
            break;
        case kVCcittHorizontal: {
            const int32_t first = ReadRun(bits, white);
            const int32_t second = first < 0 ? -1 : ReadRun(bits, !white);
            if (second < 0 || first > columns - start || second > columns - start - first)
                return RowResult::kDamaged;
            if (!out.Add(start + first) || !out.Add(start + first + second)) return RowResult::kNoMemory;
            a0 = start + first + second;
            break;
        }
        case kVCcittExtension: return RowResult::kDamaged;  // uncompressed mode is not supported
        default: {
            static constexpr int32_t kOffsets[] = {0, 1, 2, 3, -1, -2, -3};
            const int32_t a1 = b1 + kOffsets[mode.value - kVCcittVertical0];
            if (a1 < start || a1 > columns) return RowResult::kDamaged;
            if (!out.Add(a1)) return RowResult::kNoMemory;
            a0 = a1;
            white = !white;
            break;
        }
        }
        if (bits.Overran()) return RowResult::kDamaged;
    }
    // A change exactly at the right edge is no change inside the row.
    VGrowArray<int32_t>& positions = out.Mutable();
    while (positions.Count() > 0 && positions[positions.Count() - 1] >= columns)
        positions.Truncate(positions.Count() - 1);
    return RowResult::kDecoded;
}

// Sets the row's black runs as 1 bits: the runs between odd and even changes.
void PaintRow(const VGrowArray<int32_t>& changes, int32_t columns, uint8_t* row) {
    for (int32_t i = 0; i < changes.Count(); i += 2) {
        const int32_t from = changes[i];
        const int32_t to = i + 1 < changes.Count() ? changes[i + 1] : columns;
        for (int32_t x = from; x < to; ++x) row[x >> 3] = uint8_t(row[x >> 3] | (0x80u >> (x & 7)));
    }
}

// Consumes one end-of-line code with the fill bits before it when one comes next; tells whether
// it did. With endsOnByte the code must end at a byte boundary, as fill bits put it when the row
// after it starts on one.
bool SkipEndOfLine(BitReader& bits, bool endsOnByte) {
    const int32_t zeros = bits.ZerosAhead(1 << 20);
    if (zeros < kEndOfLineZeros) return false;
    const int64_t one = bits.Position() + zeros;
    bits.Skip(zeros);
    if (bits.Ended() || (endsOnByte && (one & 7) != 7)) {
        bits.Seek(one - zeros);
        return false;
    }
    bits.Skip(1);
    return true;
}

// The end-of-line codes before a row (and the tag bit after each but the last in mixed coding);
// returns how many there were. With byte alignment a row starts on a byte boundary: either its
// EOL ends on one, or the EOL itself starts on one (both forms occur in PDF files).
int32_t SkipEndOfLines(BitReader& bits, const VCcittFaxParams& params) {
    int32_t count = 0;
    for (;;) {
        bool found = false;
        if (!params.encodedByteAlign || count > 0) {
            found = SkipEndOfLine(bits, false);
        } else {
            found = params.k >= 0 && SkipEndOfLine(bits, true);
            if (!found) {
                bits.AlignToByte();
                found = SkipEndOfLine(bits, false);
            }
        }
        if (!found) return count;
        ++count;
        if (params.k > 0) {
            // RTC of mixed coding repeats EOL + 1 (T.4 §4.2.2): a tag bit with another EOL after it
            // belongs to the run of EOLs.
            const int64_t mark = bits.Position();
            bits.Skip(1);
            if (bits.ZerosAhead(kEndOfLineZeros) < kEndOfLineZeros) {
                bits.Seek(mark);
                return count;
            }
        }
    }
}

}  // namespace

VByteBuffer VCcittFaxDecode(const uint8_t* data, int32_t length, const VCcittFaxParams& params, int64_t limit,
                            bool* overLimit) {
    if (overLimit != nullptr) *overLimit = false;
    if (data == nullptr || length <= 0 || params.columns < 1 || params.columns > kVCcittMaxColumns ||
        params.rows < 0 || limit <= 0)
        return VByteBuffer();
    if (limit > int64_t(VByteBuffer::kMaxSize)) limit = VByteBuffer::kMaxSize;
    const int32_t columns = params.columns;
    const int64_t rowBytes = (int64_t(columns) + 7) / 8;
    if (params.rows > 0 && int64_t(params.rows) * rowBytes > limit) {
        if (overLimit != nullptr) *overLimit = true;
        return VByteBuffer();
    }
    VGrowArray<uint8_t> out;
    BitReader bits(data, length);
    Changes current;
    VGrowArray<int32_t> reference;
    const int32_t edges[2] = {columns, columns};
    if (!reference.Append(edges, 2)) return VByteBuffer();
    int64_t rows = 0;
    const bool usesEndOfLine = params.k >= 0;
    for (;;) {
        if (params.rows > 0 && rows >= params.rows) break;
        // Two end-of-line codes in a row are RTC or EOFB: the end of the data.
        if (SkipEndOfLines(bits, params) >= 2 || bits.Ended()) break;
        bool twoDimensional = params.k < 0;
        if (params.k > 0) {
            // The tag bit of mixed coding: 1 for a one-dimensional row (T.4 §4.2.2).
            twoDimensional = bits.Peek(1) == 0;
            bits.Skip(1);
        }
        current.Clear();
        const RowResult result = twoDimensional ? DecodeRow2D(bits, columns, reference, current)
                                                : DecodeRow1D(bits, columns, current);
        if (result == RowResult::kNoMemory) return VByteBuffer();
        if (result == RowResult::kDamaged) {
            // The row is lost; where rows start with end-of-line codes the next one can start
            // afresh (a white row stands for the lost one), otherwise the picture ends here.
            if (!usesEndOfLine || bits.Ended()) break;
            int32_t zeros = 0;
            while (!bits.Ended() && (zeros = bits.ZerosAhead(kEndOfLineZeros)) < kEndOfLineZeros)
                bits.Skip(zeros + 1);
            // The EOL found is taken here, so that each lost row moves on; none: the data is over.
            if (!SkipEndOfLine(bits, false)) break;
            if (int64_t(out.Count()) + rowBytes > limit) {
                if (overLimit != nullptr) *overLimit = true;
                return VByteBuffer();
            }
            reference.Clear();
            if (!out.Resize(out.Count() + int32_t(rowBytes)) || !reference.Append(edges, 2))
                return VByteBuffer();
            ++rows;
            continue;
        }
        if (int64_t(out.Count()) + rowBytes > limit) {
            if (overLimit != nullptr) *overLimit = true;
            return VByteBuffer();
        }
        if (!out.Resize(out.Count() + int32_t(rowBytes))) return VByteBuffer();
        PaintRow(current.Positions(), columns, out.Data() + out.Count() - rowBytes);
        reference.Clear();
        if (!reference.Append(current.Positions().Data(), current.Positions().Count()) ||
            !reference.Append(edges, 2))
            return VByteBuffer();
        ++rows;
    }
    if (out.Count() == 0) return VByteBuffer();
    if (params.rows > 0 && rows < params.rows && !out.Resize(int32_t(int64_t(params.rows) * rowBytes)))
        return VByteBuffer();
    VByteBuffer result;
    if (out.Count() == 0 || !result.Allocate(uint32_t(out.Count()))) return VByteBuffer();
    uint8_t* o = result.MutableData();
    if (params.blackIs1) {
        memcpy(o, out.Data(), size_t(out.Count()));
    } else {
        for (int32_t i = 0; i < out.Count(); ++i) o[i] = uint8_t(~out[i]);
    }
    return result;
}
