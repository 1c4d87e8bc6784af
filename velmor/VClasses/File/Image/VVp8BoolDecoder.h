// The boolean entropy decoder of a VP8 partition (RFC 6386 section 7.3). The decoder never fails:
// past the end of its partition it shifts in zero bytes, so a truncated partition still decodes
// to some values without reading outside the partition. Exhausted tells the caller when that has
// happened, so that a frame whose data cannot fill it is refused rather than made up.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

class VVp8BoolDecoder {
public:
    // Starts on a partition of size bytes (size may be 0). The value window begins as the first two
    // bytes, big-endian; missing bytes read as 0.
    void Init(const uint8_t* data, size_t size);

    // One bool whose probability of being 0 is probability / 256 (probability 0 to 255).
    [[nodiscard]] bool ReadBool(int probability) {
        // A bool read once more bits have been shifted out than the partition held past its
        // first byte reads data that is not there (libwebp's end-of-data rule).
        if (shifted_ > limit_) exhausted_ = true;
        const uint32_t split = 1 + (((range_ - 1) * uint32_t(probability)) >> 8);
        const uint32_t bigSplit = split << 8;
        bool bit;
        if (value_ >= bigSplit) {
            range_ -= split;
            value_ -= bigSplit;
            bit = true;
        } else {
            range_ = split;
            bit = false;
        }
        if (range_ < 128) Normalize();
        return bit;
    }

    // n bits (0 to 32), most significant first, each at probability 128.
    [[nodiscard]] uint32_t ReadLiteral(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | uint32_t(ReadBool(128));
        return v;
    }

    // An n-bit magnitude followed by a sign bit (the frame header's signed fields).
    [[nodiscard]] int32_t ReadSignedLiteral(int n) {
        const int32_t magnitude = int32_t(ReadLiteral(n));
        return ReadBool(128) ? -magnitude : magnitude;
    }

    // A flag, then when it is set an n-bit signed field; 0 when the flag is clear.
    [[nodiscard]] int32_t ReadOptionalSigned(int n) { return ReadBool(128) ? ReadSignedLiteral(n) : 0; }

    // Walks a tree whose leaves are stored negated (leaf 0 as 0; index 0 is never a child).
    [[nodiscard]] int ReadTree(const int8_t* tree, const uint8_t* probabilities, int start = 0) {
        int i = start;
        do {
            i = tree[i + int(ReadBool(probabilities[i >> 1]))];
        } while (i > 0);
        return -i;
    }

    // Whether a bool was read past the partition's end, made of zero bits rather than data (an
    // empty partition counts as read past its end from the start).
    [[nodiscard]] bool Exhausted() const { return exhausted_; }

private:
    void Normalize() {
        // Shift until range is at least 128 again; one byte enters each time 8 bits have gone.
        const int shift = std::countl_zero(range_) - 24;
        range_ <<= shift;
        value_ <<= shift;
        bitCount_ += shift;
        shifted_ += shift;
        if (bitCount_ >= 8) {
            bitCount_ -= 8;
            value_ |= uint32_t(NextByte()) << bitCount_;
        }
    }
    uint8_t NextByte() { return pos_ < size_ ? data_[pos_++] : 0; }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    uint32_t range_ = 255;
    uint32_t value_ = 0;
    int bitCount_ = 0;
    int64_t shifted_ = 0;     // bits shifted out of the value so far
    int64_t limit_ = 0;       // the bits the partition holds beyond the first byte's eight
    bool exhausted_ = false;  // a bool was read past the end
};
