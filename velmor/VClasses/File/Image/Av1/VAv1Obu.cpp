/*
 * Parses the framing in front of an OBU payload from a raw byte range: the header reader takes the
 * flag bits apart, then hands the rest of the range to the LEB128 reader for the size, and neither
 * reads past length.
 */
#include "File/Image/Av1/VAv1Obu.h"

bool VAv1ReadLeb128(const uint8_t* data, uint64_t length, uint64_t& value, uint32_t& byteCount,
                    uint32_t maxBytes) {
    value = 0;
    byteCount = 0;
    uint64_t limit = maxBytes < 10 ? maxBytes : 10;
    if (length < limit) limit = length;
    for (uint32_t i = 0; i < limit; ++i) {
        const uint8_t byte = data[i];
        // The tenth group holds bit 63 only.
        if (i == 9 && (byte & 0x7f) > 1) return false;
        // Groups arrive low bits first, so the bytes 0x96 0x01 give 22 + (1 << 7) = 150.
        value |= uint64_t(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) {
            byteCount = i + 1;
            return true;
        }
    }
    value = 0;
    return false;
}

bool VAv1ReadObuHeader(const uint8_t* data, uint64_t length, VAv1ObuHeader& header) {
    header = VAv1ObuHeader();
    if (!data || length < 1) return false;
    const uint8_t first = data[0];
    if (first & 0x80) return false;
    header.obu_type = uint8_t((first >> 3) & 15);
    header.obu_extension_flag = uint8_t((first >> 2) & 1);
    header.obu_has_size_field = uint8_t((first >> 1) & 1);
    uint32_t pos = 1;
    if (header.obu_extension_flag) {
        if (length < 2) return false;
        header.temporal_id = uint8_t(data[1] >> 5);
        header.spatial_id = uint8_t((data[1] >> 3) & 3);
        pos = 2;
    }
    if (header.obu_has_size_field) {
        uint64_t size = 0;
        uint32_t count = 0;
        // pos is 1 or 2 here and at most length, so the subtraction cannot wrap; with no bytes
        // left the read fails.
        if (!VAv1ReadLeb128(data + pos, length - pos, size, count, 8)) return false;
        if (size > kAv1MaxObuSize) return false;
        pos += count;
        header.obu_size = size;
    }
    header.headerLength = pos;
    return true;
}
