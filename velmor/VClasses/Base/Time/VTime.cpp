#include "Base/Time/VTime.h"

#include "Base/Platform/VSysClock.h"
#include "Base/String/VString.h"

#include <cstring>

namespace {

// The log-time cache of this thread: the second last formatted, packed, and its text.
struct LogTimeCache {
    uint64_t key;  // 0 for a new thread; a real key always has month >= 1
    char text[9];  // "hh:mm:ss."
};
thread_local LogTimeCache t_logTime;

uint64_t PackSecond(const VSysLocalTime& t) {
    return (uint64_t(uint32_t(t.year)) << 26) | (uint64_t(t.month) << 22) | (uint64_t(t.day) << 17) |
           (uint64_t(t.hour) << 12) | (uint64_t(t.minute) << 6) | uint64_t(t.second);
}

inline void TwoDigits(char* out, int32_t v) {
    out[0] = char('0' + (v / 10) % 10);
    out[1] = char('0' + v % 10);
}

}  // namespace

VString VFormatDateTime(const VSysLocalTime& t) {
    return VString::Format("%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                           t.second);
}

VString VFormatLocalDateTime() {
    VSysLocalTime now;
    (void)VSysGetLocalTime(&now);
    return VFormatDateTime(now);
}

uint64_t VNowFileTime() {
    const int64_t ns = VSysUnixTimeNs();
    return kVFileTimeUnixEpoch + uint64_t(ns / 100);
}

int64_t VNowUnixSeconds() { return VSysUnixTime(); }

int64_t VNowMonotonicMs() { return VSysMonotonicMs(); }

int32_t VFormatLogTime(char* buffer, int32_t size) {
    if (!buffer || size < 13) return 0;
    VSysLocalTime now;
    (void)VSysGetLocalTime(&now);  // a failed conversion formats as midnight
    const uint64_t key = PackSecond(now);
    LogTimeCache& cache = t_logTime;
    if (cache.key != key) {
        TwoDigits(cache.text, now.hour);
        cache.text[2] = ':';
        TwoDigits(cache.text + 3, now.minute);
        cache.text[5] = ':';
        TwoDigits(cache.text + 6, now.second);
        cache.text[8] = '.';
        cache.key = key;
    }
    std::memcpy(buffer, cache.text, 9);
    const int32_t ms = now.millisecond;
    buffer[9] = char('0' + ms / 100 % 10);
    buffer[10] = char('0' + ms / 10 % 10);
    buffer[11] = char('0' + ms % 10);
    buffer[12] = 0;
    return 12;
}

void VUnixToCivil(uint64_t seconds, VCivilTime* out) {
    if (!out) return;
    const uint64_t days = seconds / 86400;
    const uint64_t timeOfDay = seconds % 86400;
    // Days from 0000-03-01, so that each 400-year era of 146097 days starts on 1 March and the
    // leap day falls at the end of its year.
    const uint64_t z = days + 719468;
    const uint64_t era = z / 146097;
    const uint64_t dayOfEra = z - era * 146097;  // [0, 146096]
    const uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;              // [0, 399]
    const uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // [0, 365]
    const uint64_t monthFromMarch = (5 * dayOfYear + 2) / 153;                                  // [0, 11]
    const uint64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;                        // [1, 31]
    const uint64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;       // [1, 12]
    uint64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year > uint64_t(INT32_MAX)) year = uint64_t(INT32_MAX);
    out->year = int32_t(year);
    out->month = int32_t(month);
    out->day = int32_t(day);
    out->hour = int32_t(timeOfDay / 3600);
    out->minute = int32_t(timeOfDay / 60 % 60);
    out->second = int32_t(timeOfDay % 60);
}
