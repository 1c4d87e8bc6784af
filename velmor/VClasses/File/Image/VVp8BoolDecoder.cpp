/*
 * Puts the decoder at a partition's start and preloads the two-byte window that ReadBool compares
 * with its split.
 */
#include "File/Image/VVp8BoolDecoder.h"

void VVp8BoolDecoder::Init(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = data ? size : 0;
    pos_ = 0;
    range_ = 255;
    bitCount_ = 0;
    shifted_ = 0;
    limit_ = int64_t(size_) * 8 - 8;
    exhausted_ = size_ == 0;
    value_ = uint32_t(NextByte()) << 8;
    value_ |= NextByte();
}
