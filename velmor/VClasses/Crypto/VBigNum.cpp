#include "Crypto/VBigNum.h"

#include "Base/Memory/VMemory.h"

#include <cstring>

namespace {

// Bytes in use once leading zero bytes are skipped; the start is returned through first.
int32_t SignificantBytes(const uint8_t* p, int32_t length, const uint8_t** first) {
    int32_t skip = 0;
    while (skip < length && p[skip] == 0) ++skip;
    *first = p + skip;
    return length - skip;
}

}  // namespace

bool VBigNum::SetBytes(const uint8_t* bytes, uint32_t count) {
    if (!bytes || count < 1 || count > kMaxBytes) return false;
    uint32_t skip = 0;
    while (skip + 1 < count && bytes[skip] == 0) ++skip;
    const uint32_t kept = count - skip;
    auto* block = static_cast<Header*>(VMalloc(sizeof(Header) + kept));
    if (!block) return false;
    std::memset(block, 0, sizeof(Header) + kept);
    block->sign = 0;
    block->length = int32_t(kept);
    block->capacity = int32_t(kept);
    auto* data = reinterpret_cast<uint8_t*>(block + 1);
    std::memcpy(data, bytes + skip, kept);
    Reset();
    block_ = block;
    bytes_ = data;
    return true;
}

void VBigNum::Reset() {
    if (block_) {
        VSecureZero(block_, sizeof(Header) + uint32_t(block_->capacity));
        VFree(block_);
    }
    block_ = nullptr;
    bytes_ = nullptr;
}

int32_t VBigNum::Length() const { return block_ ? block_->length : 0; }

int32_t VBigNum::Sign() const { return block_ ? block_->sign : 0; }

void VBigNum::SetSignForTesting(int32_t sign) {
    if (block_) block_->sign = sign;
}

int VBigNum::CompareMagnitude(const VBigNum& a, const VBigNum& b) {
    const uint8_t* pa = nullptr;
    const uint8_t* pb = nullptr;
    const int32_t la = a.bytes_ ? SignificantBytes(a.bytes_, a.Length(), &pa) : 0;
    const int32_t lb = b.bytes_ ? SignificantBytes(b.bytes_, b.Length(), &pb) : 0;
    if (la != lb) return la < lb ? -1 : 1;
    for (int32_t i = 0; i < la; ++i)
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    return 0;
}

int VBigNum::Compare(const VBigNum& a, const VBigNum& b) {
    const uint8_t* first = nullptr;
    const bool zeroA = !a.bytes_ || SignificantBytes(a.bytes_, a.Length(), &first) == 0;
    const bool zeroB = !b.bytes_ || SignificantBytes(b.bytes_, b.Length(), &first) == 0;
    const bool negA = !zeroA && a.Sign() != 0;
    const bool negB = !zeroB && b.Sign() != 0;
    if (negA != negB) return negA ? -1 : 1;
    const int magnitude = CompareMagnitude(a, b);
    return negA ? -magnitude : magnitude;
}
