/*
 * Checks thread naming, stack capture and the clock functions against what the operating system
 * itself reports. Names are set on short-lived threads and read back through pthread_getname_np.
 * Clock values are bracketed: a system reading is taken first, and the platform reading that
 * follows must not be smaller nor more than a few seconds larger. The cases share no state and can
 * run in any order.
 */
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysThreadName.h"

#include <gtest/gtest.h>

#include <ctime>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// A separate thread does the naming, so the test runner keeps its own name. The join makes got and
// ok complete before they are read.
std::string KernelNameAfter(const std::string& name, bool* ok) {
    std::string got;
    std::thread t([&] {
        *ok = VSysSetThreadName(name.c_str());
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        got = buffer;
    });
    t.join();
    return got;
}

TEST(SysThread, NamesAreCutAtACharacterBoundary) {
    const std::string threeByte = "\xE4\xB8\xAD";  // U+4E2D
    std::string longName;
    for (int i = 0; i < 100; ++i) longName += threeByte;  // 300 bytes
    // The kernel keeps 15 bytes plus the NUL. Five three-byte characters fill that exactly; after
    // "ab" only four fit (2 + 12 = 14), because a fifth would end at byte 17.
    const struct {
        std::string in;
        bool ok;
        std::string kernel;
    } rows[] = {
        {"worker", true, "worker"},
        {"OVPDF-Worker-thread-long", true, "OVPDF-Worker-th"},
        {longName, true, longName.substr(0, 15)},
        {"ab" + longName, true, "ab" + longName.substr(0, 12)},
        {"bad\xFFname", false, ""},
        {"\xC0\x80", false, ""},                                       // overlong NUL
        {"\xED\xA0\x80", false, ""},                                   // surrogate
        {std::string(252, 'a') + "\xFF", true, std::string(15, 'a')},  // beyond the scanned prefix
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        bool ok = false;
        const std::string kernel = KernelNameAfter(row.in, &ok);
        EXPECT_EQ(ok, row.ok);
        // For a refused name only the return value is compared, so the kernel column is unused in
        // those rows.
        if (row.ok) {
            EXPECT_EQ(kernel, row.kernel);
        }
    }
    EXPECT_FALSE(VSysSetThreadName(nullptr));
}

TEST(SysThread, StackCapture) {
    void* frames[32];
    EXPECT_EQ(VCaptureStackBackTrace(nullptr, 4), 0);
    EXPECT_EQ(VCaptureStackBackTrace(frames, 0), 0);
    const int32_t n = VCaptureStackBackTrace(frames, 32);
    EXPECT_GT(n, 1);
    EXPECT_LE(n, 32);
    EXPECT_EQ(VCaptureStackBackTrace(frames, 1), 1);
}

TEST(SysClock, ClocksAgreeWithTheKernel) {
    timespec mono{}, real{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    const int64_t ns = VSysMonotonicNs();
    const int64_t kernelNs = int64_t(mono.tv_sec) * 1000000000 + mono.tv_nsec;
    EXPECT_GE(ns, kernelNs);
    // The five seconds leave room for the thread being descheduled between the two readings.
    EXPECT_LT(ns - kernelNs, int64_t(5) * 1000000000);
    EXPECT_LE(VSysMonotonicNs() / 1000000, VSysMonotonicMs());
    const int64_t unix = VSysUnixTime();
    EXPECT_GE(unix, int64_t(real.tv_sec));
    EXPECT_LT(unix - int64_t(real.tv_sec), 5);
    EXPECT_GE(VSysUnixTimeNs() / 1000000000, int64_t(real.tv_sec));
}

TEST(SysClock, LocalTimeMatchesLocaltime) {
    VSysLocalTime now;
    ASSERT_TRUE(VSysGetLocalTime(&now));
    const time_t t = time(nullptr);
    tm parts{};
    localtime_r(&t, &parts);
    EXPECT_EQ(now.year, parts.tm_year + 1900);
    EXPECT_EQ(now.month, parts.tm_mon + 1);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LT(now.millisecond, 1000);
    EXPECT_FALSE(VSysGetLocalTime(nullptr));
}

TEST(SysClock, SleepReturns) {
    const int64_t start = VSysMonotonicMs();
    VSysSleep(0);
    VSysSleep(-2);  // a passed deadline does not wait
    VSysSleep(-1000000);
    VSysSleep(2);
    const int64_t elapsed = VSysMonotonicMs() - start;
    // Only the last sleep may take time. Had -1000000 been treated as a long or endless wait, the
    // upper bound would fail or the test would hang.
    EXPECT_GE(elapsed, 2);
    EXPECT_LT(elapsed, 2000);
}

}  // namespace
