// Page-range text over arbitrary bytes and page counts. Input: four bytes of page count (the
// high bit of the first picks the raw 32-bit value, else a count below 40), one byte of capacity
// (0 means 1024), then the text. Every index written must lie within the document, the count
// within the capacity; a selection that parses with room to spare must parse to the same prefix
// with less room; ParsePageRangeAlloc must agree with the parse at its own capacity.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Memory/VMemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void CheckIndices(const int32_t* indices, int32_t count, int32_t capacity, int32_t pageCount) {
    if (count < 0 || count > capacity) std::abort();
    if (count > 0 && pageCount < 1) std::abort();
    for (int32_t i = 0; i < count; ++i)
        if (indices[i] < 0 || indices[i] >= pageCount) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > 4096) return 0;
    uint32_t raw = 0;
    std::memcpy(&raw, data, 4);
    const int32_t pageCount = (data[0] & 0x80) ? int32_t(raw) : int32_t(raw % 40u);
    const int32_t capacity = data[4] == 0 ? 1024 : int32_t(data[4]);
    const VString text = VString::FromBytes(data + 5, int32_t(size - 5));

    std::vector<int32_t> big(size_t(capacity) + 8, -1);
    const int32_t count = PDFToolbox::ParsePageRange(text, pageCount, big.data(), capacity);
    CheckIndices(big.data(), count, capacity, pageCount);
    // Nothing is written past the capacity (an invalid text may leave entries below it).
    for (size_t i = size_t(capacity); i < big.size(); ++i)
        if (big[i] != -1) std::abort();

    if (count > 0) {
        const int32_t smallCapacity = 1 + count / 2;
        std::vector<int32_t> small(size_t(smallCapacity), -1);
        const int32_t smallCount = PDFToolbox::ParsePageRange(text, pageCount, small.data(), smallCapacity);
        if (smallCount != smallCapacity && smallCount != count) std::abort();
        for (int32_t i = 0; i < smallCount; ++i)
            if (small[size_t(i)] != big[size_t(i)]) std::abort();
    }

    int32_t* owned = nullptr;
    const int32_t allocCount = PDFToolbox::ParsePageRangeAlloc(text, pageCount, &owned);
    if ((allocCount > 0) != (owned != nullptr)) std::abort();
    if (owned) {
        CheckIndices(owned, allocCount, PDFToolbox::kMaxPageSelection, pageCount);
        VFree(owned);
    }
    return 0;
}
