#include "File/Image/VWebpBitReader.h"

#include "Base/Buffer/VByteOrder.h"

void VWebpBitReader::Clear() {
    data_ = nullptr;
    length_ = position_ = bitCount_ = 0;
    window_ = 0;
    error_ = 0;
}

void VWebpBitReader::Init(const uint8_t* data, int32_t length) {
    Clear();
    if (!data || length <= 0) return;
    data_ = data;
    length_ = length;
}

void VWebpBitReader::Refill() {
    if (!data_) return;
    if (length_ - position_ >= 8) {
        // Whole bytes that fit above the valid bits; an empty window takes all eight.
        const int32_t bytes = (64 - bitCount_) >> 3;
        if (bytes == 0) return;
        const uint64_t load = VLoadLe64(data_ + position_);
        window_ |= bitCount_ == 0 ? load : (load & ((uint64_t(1) << (bytes * 8)) - 1)) << bitCount_;
        position_ += bytes;
        bitCount_ += bytes * 8;
        return;
    }
    while (bitCount_ <= 56 && position_ < length_) {
        window_ |= uint64_t(data_[position_++]) << bitCount_;
        bitCount_ += 8;
    }
}

uint32_t VWebpBitReader::TakeShort() {
    const uint32_t v = uint32_t(window_);  // fewer than 32 valid bits; the rest are zero
    window_ = 0;
    bitCount_ = 0;
    error_ = 1;
    return v;
}
