#include "Base/Platform/VSysClock.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sched.h>

namespace {

timespec Now(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) ts = timespec{};
    return ts;
}

void SleepMilliseconds(uint32_t ms) {
    timespec want{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    timespec left{};
    // Signals interrupt nanosleep; carry on with what is left.
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

}  // namespace

int64_t VSysMonotonicNs() {
    const timespec ts = Now(CLOCK_MONOTONIC);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t VSysMonotonicMs() { return VSysMonotonicNs() / 1000000; }

int64_t VSysUnixTime() { return int64_t(Now(CLOCK_REALTIME).tv_sec); }

int64_t VSysUnixTimeNs() {
    const timespec ts = Now(CLOCK_REALTIME);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool VSysGetLocalTime(VSysLocalTime* out) {
    if (!out) return false;
    std::memset(out, 0, sizeof *out);
    const timespec ts = Now(CLOCK_REALTIME);
    tm parts{};
    const time_t seconds = ts.tv_sec;
    if (!localtime_r(&seconds, &parts)) return false;
    out->year = parts.tm_year + 1900;
    out->month = parts.tm_mon + 1;
    out->day = parts.tm_mday;
    out->hour = parts.tm_hour;
    out->minute = parts.tm_min;
    out->second = parts.tm_sec;
    out->millisecond = int32_t(ts.tv_nsec / 1000000);
    return true;
}

void VSysSleep(int32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == -1) {
        SleepMilliseconds(0xFFFFFFFEu);
        SleepMilliseconds(1);
        return;
    }
    // A negative wait is a deadline already passed.
    if (milliseconds < 0) return;
    SleepMilliseconds(uint32_t(milliseconds));
}
