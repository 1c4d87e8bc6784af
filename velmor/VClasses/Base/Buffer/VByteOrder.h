// Big-endian loads of the fixed-size fields of binary formats (network order, as OpenType, PNG,
// PSD and ICC store their numbers). The caller has checked that the bytes are there.
#pragma once

#include <cstdint>

inline uint16_t VLoadBe16(const uint8_t* p) {
    return uint16_t((uint32_t(p[0]) << 8) | uint32_t(p[1]));
}
inline int16_t VLoadBeI16(const uint8_t* p) {
    return int16_t(VLoadBe16(p));
}
inline uint32_t VLoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
