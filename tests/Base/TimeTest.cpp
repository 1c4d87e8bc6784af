/*
 * Checks how Unix seconds split into a calendar date and time, how the clock readings relate to
 * one another, and how local time is written as text. The split is compared with fixed rows and
 * then with the output of the date tool, both through one helper that renders the fields in the
 * same layout. Clock and text checks read the system time themselves, so they allow a few seconds
 * of drift instead of exact values.
 */
#include "Base/Platform/VSysClock.h"
#include "Base/Time/VTime.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string CivilText(const VCivilTime& c) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d %02d %02d %02d %02d %02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return text;
}

TEST(Time, CivilSplitKnownInstants) {
    const struct {
        uint64_t seconds;
        const char* expected;
    } rows[] = {
        {0, "1970 01 01 00 00 00"},
        {86399, "1970 01 01 23 59 59"},
        {951782400, "2000 02 29 00 00 00"},
        {951868799, "2000 02 29 23 59 59"},
        {951868800, "2000 03 01 00 00 00"},
        {4107542400, "2100 03 01 00 00 00"},  // 2100 is not a leap year
        {4107542399, "2100 02 28 23 59 59"},
        {253402300799, "9999 12 31 23 59 59"},
        {uint64_t(INT64_MAX), "2147483647 12 04 15 30 07"},  // year clamped, the rest of the split kept
    };
    for (const auto& row : rows) {
        VCivilTime c;
        // Filled with a non-zero pattern so that a field the split leaves unwritten shows up in
        // the text.
        std::memset(&c, 0xAB, sizeof c);
        VUnixToCivil(row.seconds, &c);
        EXPECT_EQ(CivilText(c), row.expected) << row.seconds;
    }
    VCivilTime c{};
    VUnixToCivil(86399, &c);
    EXPECT_EQ(c.second, 59);
    EXPECT_EQ(c.minute, 59);
    // Nothing to assert: a null output must simply be survived.
    VUnixToCivil(0, nullptr);
}

TEST(Time, CivilSplitAgreesWithDate) {
    VTEST_REQUIRE_TOOL("date");
    // Random instants from 1970 to 2400, plus the days around every 29 February and 1 March in
    // the range and the century years.
    std::vector<uint64_t> instants;
    const vtest::Bytes noise = vtest::RandomBytes(8 * 2000, 1124);
    for (size_t i = 0; i < 2000; ++i) {
        uint64_t v;
        std::memcpy(&v, noise.data() + 8 * i, 8);
        instants.push_back(v % 13569465600ull);  // up to 2400-01-01
    }
    for (int year = 1970; year <= 2400; ++year) {
        // tm_mon counts from 0, so 2 is March. From midnight on 1 March, -86400 is the start of
        // the last day of February and -86401 the second before it: in 2000 these are 29 February
        // 00:00:00 and 28 February 23:59:59.
        tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = 2;
        t.tm_mday = 1;
        const int64_t march1 = int64_t(timegm(&t));
        for (int64_t d : {-86401, -86400, -1, 0, 1, 86399}) instants.push_back(uint64_t(march1 + d));
    }
    std::string input;
    for (uint64_t s : instants) input += "@" + std::to_string(s) + "\n";
    // One run of date reads every instant from its input, so output line i belongs to instants[i].
    const vtest::ToolResult r = vtest::RunTool({"date", "-u", "-f", "-", "+%Y %m %d %H %M %S"},
                                               vtest::Bytes(input.begin(), input.end()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(std::string(r.out.begin(), r.out.end()));
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line) && i < instants.size(); ++i) {
        VCivilTime c;
        VUnixToCivil(instants[i], &c);
        ASSERT_EQ(CivilText(c), line) << instants[i];
    }
    // Output that ends early also ends the loop, so the count shows whether each instant was
    // compared.
    EXPECT_EQ(i, instants.size());
}

TEST(Time, FileTimeAndClocks) {
    // Both values count 100 ns ticks, 10000000 to the second. time() drops the fraction, so now is
    // normally up to a second ahead; 50000000 ticks allow 5 seconds.
    const uint64_t before = (uint64_t(time(nullptr)) * 10000000ull) + kVFileTimeUnixEpoch;
    const uint64_t now = VNowFileTime();
    EXPECT_GE(now + 10000000ull, before);
    EXPECT_LT(now - before, 50000000ull);
    // Taken one after the other, so the two readings may straddle a second.
    const int64_t fileSeconds = int64_t((now - kVFileTimeUnixEpoch) / 10000000ull);
    const int64_t unixSeconds = VNowUnixSeconds();
    EXPECT_GE(unixSeconds, fileSeconds);
    EXPECT_LE(unixSeconds - fileSeconds, 1);
    const int64_t ms = VNowMonotonicMs();
    EXPECT_GE(VNowMonotonicMs(), ms);
}

TEST(Time, LogTimeFormat) {
    // The text takes 12 characters plus the terminator, so a capacity of 12 is one short: the call
    // must return 0 and write nothing, not even a truncated text.
    char small[13];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(VFormatLogTime(small, 12), 0);
    for (char c : small) EXPECT_EQ(c, 'x');
    EXPECT_EQ(VFormatLogTime(nullptr, 64), 0);

    char text[13];
    for (int round = 0; round < 3; ++round) {  // fresh cache, then cached
        VSysLocalTime before;
        ASSERT_TRUE(VSysGetLocalTime(&before));
        ASSERT_EQ(VFormatLogTime(text, sizeof text), 12);
        EXPECT_EQ(text[12], '\0');
        int h = -1, m = -1, s = -1, ms = -1;
        // sscanf also accepts fields with fewer digits, so the separator positions and the length
        // are checked separately.
        ASSERT_EQ(std::sscanf(text, "%2d:%2d:%2d.%3d", &h, &m, &s, &ms), 4) << text;
        EXPECT_EQ(text[2], ':');
        EXPECT_EQ(text[5], ':');
        EXPECT_EQ(text[8], '.');
        EXPECT_EQ(std::strlen(text), 12u);
        // The formatted time is the local time (allow for a second boundary in between).
        const int formatted = h * 3600 + m * 60 + s;
        const int expected = before.hour * 3600 + before.minute * 60 + before.second;
        // The modulo covers midnight: 23:59:59 is 86399, and one second later is 0.
        EXPECT_TRUE(formatted == expected || formatted == (expected + 1) % 86400) << text;
    }
}

}  // namespace

#include "Base/String/VString.h"

namespace {

TEST(TimeText, FieldsArePadded) {
    const VSysLocalTime t{2024, 3, 5, 7, 8, 9, 0};
    EXPECT_TRUE(VFormatDateTime(t) == "2024/03/05 07:08:09");
    // The seventh value, 999, neither appears in the text nor rounds the second up from 58.
    const VSysLocalTime late{1999, 12, 31, 23, 59, 58, 999};
    EXPECT_TRUE(VFormatDateTime(late) == "1999/12/31 23:59:58");
}

TEST(TimeText, LocalDateTimeIsNow) {
    const time_t before = time(nullptr);
    const VString text = VFormatLocalDateTime();
    const std::string s(text.Data(), size_t(text.Length()));
    ASSERT_EQ(s.size(), 19u) << s;
    for (size_t i : {4, 7}) EXPECT_EQ(s[i], '/') << s;
    for (size_t i : {13, 16}) EXPECT_EQ(s[i], ':') << s;
    EXPECT_EQ(s[10], ' ') << s;
    tm parts{};
    ASSERT_TRUE(strptime(s.c_str(), "%Y/%m/%d %H:%M:%S", &parts));
    // With -1 mktime works out itself whether daylight saving applies; the 0 from the initialiser
    // would shift the result by an hour in summer.
    parts.tm_isdst = -1;
    const time_t parsed = mktime(&parts);
    EXPECT_LE(std::llabs(int64_t(parsed) - int64_t(before)), 5) << s;
}

}  // namespace
