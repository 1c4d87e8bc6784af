// Unsigned big-endian integers that carry RSA moduli and exponents between the certificate and key
// code and the RSA code. The handle owns one heap block (a small header, then the bytes) and wipes
// all of it before giving it back, since the same container holds private exponents.
#pragma once

#include <cstdint>

class VBigNum {
public:
    // The longest value SetBytes takes, in bytes.
    static constexpr uint32_t kMaxBytes = 134217727;

    VBigNum() = default;
    ~VBigNum() { Reset(); }
    VBigNum(const VBigNum&) = delete;
    VBigNum& operator=(const VBigNum&) = delete;

    // Takes a copy of count (1..kMaxBytes) bytes without their leading zero bytes (an all-zero
    // value keeps one byte). False, with the old value kept, for null bytes, a bad count or a
    // failed allocation.
    [[nodiscard]] bool SetBytes(const uint8_t* bytes, uint32_t count);
    // Wipes and frees the block; the handle is empty afterwards.
    void Reset();

    [[nodiscard]] int32_t Length() const;
    // 0 for every value this system makes; a nonzero sign marks a negative value.
    [[nodiscard]] int32_t Sign() const;
    [[nodiscard]] bool IsNull() const { return block_ == nullptr; }
    [[nodiscard]] const uint8_t* Bytes() const { return bytes_; }

    // -1, 0 or 1 for a < b, a = b, a > b. An empty handle counts as zero; leading zero bytes
    // do not count.
    [[nodiscard]] static int Compare(const VBigNum& a, const VBigNum& b);
    // The same on magnitudes alone.
    [[nodiscard]] static int CompareMagnitude(const VBigNum& a, const VBigNum& b);

    // Test seam: sets the sign word of a stored value, so that callers' refusals of negative
    // values can be exercised. Does nothing on an empty handle.
    void SetSignForTesting(int32_t sign);

private:
    struct Header {
        int32_t sign;
        int32_t length;
        int32_t capacity;
    };

    Header* block_ = nullptr;
    uint8_t* bytes_ = nullptr;
};
