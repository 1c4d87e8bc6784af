// Wall-clock and monotonic time: local date-time text, the FILETIME and Unix clocks, the
// monotonic millisecond clock, the log-line time stamp and the civil split of Unix seconds.
#pragma once

#include "Base/Platform/VSysClock.h"

#include <cstdint>

class VString;

// A calendar split. The second stands before the minute: read the fields by name.
struct VCivilTime {
    int32_t year;    // proleptic Gregorian, clamped to the int32 range
    int32_t month;   // 1-12
    int32_t day;     // 1-31
    int32_t hour;    // 0-23
    int32_t second;  // 0-59
    int32_t minute;  // 0-59
};
static_assert(sizeof(VCivilTime) == 24);

// Seconds from 1601-01-01 to 1970-01-01, in 100-nanosecond FILETIME intervals.
inline constexpr uint64_t kVFileTimeUnixEpoch = 116444736000000000ull;

// The current local time as "YYYY/MM/DD hh:mm:ss".
VString VFormatLocalDateTime();
// A broken-down time in the same form, every field padded to its width.
VString VFormatDateTime(const VSysLocalTime& time);
// The current UTC time in 100-nanosecond intervals since 1601-01-01.
uint64_t VNowFileTime();
// Seconds since 1970-01-01 UTC.
int64_t VNowUnixSeconds();
// Monotonic milliseconds.
int64_t VNowMonotonicMs();
// Writes the local time of day as "hh:mm:ss.mmm" and a NUL, returns 12; 0 (nothing written)
// for a null buffer or size < 13. The "hh:mm:ss." part is cached per thread and rebuilt only
// when the second changes.
int32_t VFormatLogTime(char* buffer, int32_t size);
// Splits Unix seconds (UTC) into the proleptic Gregorian calendar; nothing for a null out.
void VUnixToCivil(uint64_t seconds, VCivilTime* out);
