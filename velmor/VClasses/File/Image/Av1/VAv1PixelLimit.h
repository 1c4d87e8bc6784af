// The AV1 decoder's pixel limit: the largest frame (upscaled width x height) a frame header may
// announce before any buffer is made for it. One process-wide setting, read by every decode.
#pragma once

#include <cstdint>

inline constexpr int64_t kAv1DefaultPixelLimit = int64_t(1) << 28;

// The limit in effect: the default 2^28 unless a test lowered it.
[[nodiscard]] int64_t VAv1PixelLimit();
// For tests and fuzz targets only: sets the limit (a value below 1 restores the default) and
// gives the previous setting.
int64_t VAv1SetPixelLimitForTesting(int64_t pixels);
