// Fixed-width integers read from and written to byte arrays in little- or big-endian order: the
// one set of helpers every file-format reader, writer and cipher uses. Each is one unaligned load
// or store (with a byte swap where the order differs from the machine's) in every build, and
// works byte by byte in constant evaluation. The pointer must hold the 2, 4 or 8 bytes; nothing
// is checked here.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vbyteorder {

template <typename T> constexpr T Swap(T v) {
    if constexpr (sizeof(T) == 2) return T(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4) return T(__builtin_bswap32(v));
    else return T(__builtin_bswap64(v));
}

template <typename T, bool kBig> constexpr T Load(const uint8_t* p) {
    if (std::is_constant_evaluated()) {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= T(T(p[i]) << (8 * (kBig ? sizeof(T) - 1 - i : i)));
        return v;
    }
    T v;
    std::memcpy(&v, p, sizeof v);
    return (std::endian::native == std::endian::big) == kBig ? v : Swap(v);
}

template <typename T, bool kBig> constexpr void Store(uint8_t* p, T v) {
    if (std::is_constant_evaluated()) {
        for (size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(v >> (8 * (kBig ? sizeof(T) - 1 - i : i)));
        return;
    }
    const T w = (std::endian::native == std::endian::big) == kBig ? v : Swap(v);
    std::memcpy(p, &w, sizeof w);
}

}  // namespace vbyteorder

[[nodiscard]] constexpr uint16_t VLoadLe16(const uint8_t* p) { return vbyteorder::Load<uint16_t, false>(p); }
[[nodiscard]] constexpr uint32_t VLoadLe32(const uint8_t* p) { return vbyteorder::Load<uint32_t, false>(p); }
[[nodiscard]] constexpr uint64_t VLoadLe64(const uint8_t* p) { return vbyteorder::Load<uint64_t, false>(p); }
[[nodiscard]] constexpr uint16_t VLoadBe16(const uint8_t* p) { return vbyteorder::Load<uint16_t, true>(p); }
[[nodiscard]] constexpr uint32_t VLoadBe32(const uint8_t* p) { return vbyteorder::Load<uint32_t, true>(p); }
[[nodiscard]] constexpr uint64_t VLoadBe64(const uint8_t* p) { return vbyteorder::Load<uint64_t, true>(p); }
// A signed 16-bit big-endian field (OpenType's FWORD and int16).
[[nodiscard]] constexpr int16_t VLoadBeI16(const uint8_t* p) { return int16_t(VLoadBe16(p)); }

constexpr void VStoreLe16(uint8_t* p, uint16_t v) { vbyteorder::Store<uint16_t, false>(p, v); }
constexpr void VStoreLe32(uint8_t* p, uint32_t v) { vbyteorder::Store<uint32_t, false>(p, v); }
constexpr void VStoreLe64(uint8_t* p, uint64_t v) { vbyteorder::Store<uint64_t, false>(p, v); }
constexpr void VStoreBe16(uint8_t* p, uint16_t v) { vbyteorder::Store<uint16_t, true>(p, v); }
constexpr void VStoreBe32(uint8_t* p, uint32_t v) { vbyteorder::Store<uint32_t, true>(p, v); }
constexpr void VStoreBe64(uint8_t* p, uint64_t v) { vbyteorder::Store<uint64_t, true>(p, v); }

// The order chosen at run time (TIFF's "II"/"MM", EXIF): big-endian when be is true.
[[nodiscard]] constexpr uint16_t VLoad16(const uint8_t* p, bool be) {
    return be ? VLoadBe16(p) : VLoadLe16(p);
}
[[nodiscard]] constexpr uint32_t VLoad32(const uint8_t* p, bool be) {
    return be ? VLoadBe32(p) : VLoadLe32(p);
}
constexpr void VStore16(uint8_t* p, uint16_t v, bool be) { be ? VStoreBe16(p, v) : VStoreLe16(p, v); }
constexpr void VStore32(uint8_t* p, uint32_t v, bool be) { be ? VStoreBe32(p, v) : VStoreLe32(p, v); }
