// A growable list of parsed certificate records: the process-wide trust store and a connection's
// own anchors. Records are copied whole and point into nothing, so the text they were read from
// may go. Growth: 16 records first, then doubling, never beyond kMaxRecords.
#pragma once

#include "Base/Container/VGrowArray.h"
#include "Base/Memory/VMemory.h"
#include "Net/Tls/VX509Certificate.h"

#include <cstdint>

class VX509CertList {
public:
    static constexpr int32_t kMaxRecords = 1024;
    static constexpr int32_t kFirstCapacity = 16;

    // True when the list can hold `wanted` records; false (list unchanged) above kMaxRecords or
    // when memory runs out.
    [[nodiscard]] bool Reserve(int32_t wanted);
    // Appends a copy of the record; false when the list cannot grow.
    [[nodiscard]] bool Add(const VX509Certificate& record);

    [[nodiscard]] int32_t Count() const { return records_.Count(); }
    [[nodiscard]] int32_t Capacity() const { return records_.Capacity(); }
    [[nodiscard]] const VX509Certificate& operator[](int32_t i) const { return records_[i]; }

    VELMOR_HEAP_OPERATORS

private:
    VGrowArray<VX509Certificate> records_;
};

// Appends every certificate of a PEM bundle that decodes and parses; damaged blocks are skipped,
// a full list ends the reading. Always true; `added` (may be null) tells how many were appended.
bool VX509ParsePemBundle(VX509CertList* list, const uint8_t* text, int32_t length, int32_t* added);
