// The clocks of the OS layer and sleeping.
#pragma once

#include <cstdint>

// Monotonic nanoseconds (an arbitrary start, never going back).
int64_t VSysMonotonicNs();
// VSysMonotonicNs divided by 10^6.
int64_t VSysMonotonicMs();
// Seconds since 1970-01-01 UTC.
int64_t VSysUnixTime();
// Nanoseconds since 1970-01-01 UTC (the wall clock; may step).
int64_t VSysUnixTimeNs();

// The broken-down local time, as the time code formats it.
struct VSysLocalTime {
    int32_t year;         // e.g. 2024
    int32_t month;        // 1-12
    int32_t day;          // 1-31
    int32_t hour;         // 0-23
    int32_t minute;       // 0-59
    int32_t second;       // 0-60 (60 only during a leap second)
    int32_t millisecond;  // 0-999
};
// The current local time; false (record zeroed) when the time zone conversion fails.
bool VSysGetLocalTime(VSysLocalTime* out);

// Sleeps the given milliseconds; 0 yields the processor. -1 sleeps 4,294,967,294 ms and then
// 1 ms more instead of forever; any other negative request returns at once.
void VSysSleep(int32_t milliseconds);
