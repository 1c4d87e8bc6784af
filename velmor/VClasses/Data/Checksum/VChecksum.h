// Running checksums over bytes in memory: Adler-32 (RFC 1950 §2.2), which closes every zlib stream,
// and CRC-32 with the reflected IEEE 802.3 polynomial (ZIP, gzip, PNG).
//
// Both are plain functions: the caller carries the running value from one call to the next, so a
// checksum over pieces equals the checksum over the joined bytes. Adler-32 starts at 1, CRC-32 at 0.
// A null pointer or a length of 0 or less returns the running value unchanged. Nothing allocates.
#pragma once

#include <cstdint>

[[nodiscard]] uint32_t VAdler32Update(const uint8_t* data, int32_t length, uint32_t adler);
// The Adler-32 of two byte runs joined, from first (the sum of the first run) and second (the sum
// of the second run, started at 1) and the second run's length.
[[nodiscard]] uint32_t VAdler32Combine(uint32_t first, uint32_t second, int64_t secondLength);
// The running value is the final (inverted) form, so chained calls compose.
[[nodiscard]] uint32_t VCrc32Update(const uint8_t* data, int32_t length, uint32_t crc);
// The same as VCrc32Update; the PNG codec's name for its chunk checksums.
[[nodiscard]] uint32_t VCrc32Buffer(const uint8_t* data, int32_t length, uint32_t crc);

// The cores behind them, for lengths above zero (callers inside the compression code that already
// hold 64-bit lengths use them directly).
[[nodiscard]] uint32_t VAdler32Core(uint32_t adler, const uint8_t* data, uint64_t length);
[[nodiscard]] uint32_t VCrc32Core(uint32_t crc, const uint8_t* data, uint64_t length);
