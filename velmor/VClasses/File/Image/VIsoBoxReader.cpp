/*
 * Walks size-prefixed boxes in memory without copying their payloads. ParseBoxHeader does the
 * bounds checks and keeps no state; Next adds a cursor that jumps from box to box. Offsets count
 * from the start of data, so a second reader over payloadOffset to nextOffset can walk nested
 * boxes.
 */
#include "File/Image/VIsoBoxReader.h"

#include "Base/Buffer/VByteOrder.h"

#include <cstring>

VIsoBoxReader::VIsoBoxReader(const uint8_t* data, int64_t length, int64_t start, int64_t end)
    : data_(data), length_(length < 0 ? 0 : length), position_(start < 0 ? 0 : start), end_(end) {
    if (end_ < 0 || end_ > length_) end_ = length_;
}

bool VIsoBoxReader::ParseBoxHeader(const uint8_t* data, int64_t end, int64_t position,
                                   VIsoBoxHeader& header) {
    if (!data || position < 0 || end - position < 8) return false;
    const uint8_t* p = data + position;
    uint64_t size = VLoadBe32(p);
    int64_t headerSize = 8;
    if (size == 1) {
        if (end - position < 16) return false;
        size = uint64_t(VLoadBe32(p + 8)) << 32 | VLoadBe32(p + 12);
        headerSize = 16;
    } else if (size == 0) {
        size = uint64_t(end - position);
    }
    // Compared unsigned, so a 64-bit size too big for int64_t is refused before the casts below.
    if (size < uint64_t(headerSize) || size > uint64_t(end - position)) return false;
    std::memcpy(header.type, p + 4, 4);
    header.headerSize = headerSize;
    header.size = int64_t(size);
    header.payloadOffset = position + headerSize;
    header.payloadSize = int64_t(size) - headerSize;
    header.nextOffset = position + int64_t(size);
    return true;
}

bool VIsoBoxReader::Next(VIsoBoxHeader& header) {
    if (position_ >= end_ || !ParseBoxHeader(data_, end_, position_, header) ||
        header.nextOffset <= position_) {
        // Parking the cursor at the end makes later calls fail too.
        position_ = end_;
        return false;
    }
    position_ = header.nextOffset;
    return true;
}
