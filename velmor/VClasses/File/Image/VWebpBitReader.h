// VWebpBitReader: the bit source of the lossless WebP bitstream. Bits are taken least significant
// first from a 64-bit window. Reading past the end of the data never fails by itself: it yields
// zero bits and sets a sticky error flag, which the decoder tests at fixed points.
#pragma once

#include <cstdint>

class VWebpBitReader {
public:
    // Zeroes every field (no data attached).
    void Clear();
    // Attaches to the bytes, which the reader borrows; a null pointer or a length of 0 or less gives
    // a reader over no data.
    void Init(const uint8_t* data, int32_t length);
    // Loads whole bytes while the window holds at most 56 bits and bytes remain: one 8-byte load
    // while 8 bytes remain, a byte at a time near the end.
    void Refill();

    // n bits, the first read in bit 0. n of 0 or less reads nothing; above 32 counts as 32. At the
    // end of the data the missing high bits are zero, the error flag is set and the window emptied.
    [[nodiscard]] uint32_t ReadBits(int32_t n) {
        if (n <= 0) return 0;
        if (n > 32) n = 32;
        if (bitCount_ < n) {
            Refill();
            if (bitCount_ < n) return TakeShort();
        }
        const uint32_t v = uint32_t(window_ & ((uint64_t(1) << n) - 1));
        window_ >>= n;
        bitCount_ -= n;
        return v;
    }

    // The buffered bits (next bit in bit 0) and their count, for table lookups that peek ahead.
    uint64_t Window() const { return window_; }
    int32_t BitCount() const { return bitCount_; }
    // Drops n buffered bits; the caller has checked that the window holds them.
    void Consume(int32_t n) {
        window_ >>= n;
        bitCount_ -= n;
    }
    bool HasError() const { return error_ != 0; }
    // Bits not yet delivered: buffered ones plus those of the unloaded bytes.
    int64_t BitsLeft() const { return int64_t(bitCount_) + int64_t(length_ - position_) * 8; }

private:
    [[nodiscard]] uint32_t TakeShort();

    const uint8_t* data_ = nullptr;
    int32_t length_ = 0;
    int32_t position_ = 0;
    uint64_t window_ = 0;
    int32_t bitCount_ = 0;
    uint8_t error_ = 0;
};
