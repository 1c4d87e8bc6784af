// A cursor over the boxes of an ISO base media file (ISO/IEC 14496-12) inside a byte range: each
// Next gives one box header and moves past the box. Sizes are 32-bit, 64-bit (size 1) or "to the
// end" (size 0); a box must end inside the range.
#pragma once

#include <cstdint>

struct VIsoBoxHeader {
    char type[4] = {};
    int64_t headerSize = 0;  // 8 or 16
    int64_t size = 0;
    int64_t payloadOffset = 0;
    int64_t payloadSize = 0;
    int64_t nextOffset = 0;

    [[nodiscard]] bool Is(const char* fourcc) const {
        return type[0] == fourcc[0] && type[1] == fourcc[1] && type[2] == fourcc[2] && type[3] == fourcc[3];
    }
};

class VIsoBoxReader {
public:
    // A negative length or start counts as 0; an end outside 0..length means length.
    VIsoBoxReader(const uint8_t* data, int64_t length, int64_t start, int64_t end);

    // The box at the cursor; false (and the walk ends) when no valid header fits or the box
    // would not move the cursor forward.
    [[nodiscard]] bool Next(VIsoBoxHeader& header);

    // Reads the box header at position; false when it does not fit before end or is invalid.
    [[nodiscard]] static bool ParseBoxHeader(const uint8_t* data, int64_t end, int64_t position,
                                             VIsoBoxHeader& header);

private:
    const uint8_t* data_;
    int64_t length_;
    int64_t position_;
    int64_t end_;
};
