#include "Base/Platform/VSysEnv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SysEnv, CachedPointerIsStableAndOldValuesSurvive) {
    ASSERT_EQ(setenv("VELMOR_ENV_TEST", "first", 1), 0);
    const char* a = VGetEnv("VELMOR_ENV_TEST");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "first");
    EXPECT_EQ(VGetEnv("VELMOR_ENV_TEST"), a);
    ASSERT_EQ(setenv("VELMOR_ENV_TEST", "second", 1), 0);
    const char* b = VGetEnv("VELMOR_ENV_TEST");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_STREQ(b, "second");
    EXPECT_STREQ(a, "first");
    // Back to an earlier value: the earlier entry is found again.
    ASSERT_EQ(setenv("VELMOR_ENV_TEST", "first", 1), 0);
    EXPECT_EQ(VGetEnv("VELMOR_ENV_TEST"), a);
    ASSERT_EQ(setenv("VELMOR_ENV_TEST", "", 1), 0);
    const char* empty = VGetEnv("VELMOR_ENV_TEST");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    ASSERT_EQ(unsetenv("VELMOR_ENV_TEST"), 0);
    EXPECT_EQ(VGetEnv("VELMOR_ENV_TEST"), nullptr);
    EXPECT_STREQ(a, "first");
}

TEST(SysEnv, ThreadsShareOneEntry) {
    ASSERT_EQ(setenv("VELMOR_ENV_THREADS", "shared value", 1), 0);
    std::vector<const char*> seen(8 * 200);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 200; ++i) seen[t * 200 + i] = VGetEnv("VELMOR_ENV_THREADS");
        });
    }
    for (auto& t : threads) t.join();
    for (const char* p : seen) ASSERT_EQ(p, seen[0]);
    EXPECT_STREQ(seen[0], "shared value");
}

TEST(SysEnv, RefusedNamesAndErrnoKept) {
    errno = 1234;
    EXPECT_EQ(VGetEnv(nullptr), nullptr);
    EXPECT_EQ(VGetEnv(""), nullptr);
    EXPECT_EQ(VGetEnv("A=B"), nullptr);
    EXPECT_EQ(VGetEnv("VELMOR_ENV_SURELY_UNSET"), nullptr);
    const std::string longName(256, 'N');
    ASSERT_EQ(setenv(longName.c_str(), "v", 1), 0);
    EXPECT_EQ(VGetEnv(longName.c_str()), nullptr);
    const std::string okName(255, 'M');
    ASSERT_EQ(setenv(okName.c_str(), "v", 1), 0);
    EXPECT_STREQ(VGetEnv(okName.c_str()), "v");
    EXPECT_EQ(errno, 1234);
}

TEST(SysEnv, LocaleNameTable) {
    const struct {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* expected;
        bool ok;
    } rows[] = {
        {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN", true},
        {nullptr, nullptr, "en_US", "en-US", true},
        {nullptr, nullptr, "de_DE@euro", "de-DE", true},
        {nullptr, nullptr, "fr", "fr", true},
        {"ja_JP.UTF-8", "de_DE", "fr_FR", "ja-JP", true},
        {"", "de_AT.UTF-8", "fr_FR", "de-AT", true},
        {nullptr, nullptr, "C", "en", false},
        {nullptr, nullptr, "C.UTF-8", "en", false},
        {nullptr, nullptr, "POSIX", "en", false},
        {nullptr, nullptr, nullptr, "en", false},
        {nullptr, nullptr, "", "en", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        auto set = [](const char* name, const char* value) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        };
        set("LC_ALL", row.lcAll);
        set("LC_MESSAGES", row.lcMessages);
        set("LANG", row.lang);
        char buffer[32];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(VGetUserLocaleName(buffer, sizeof buffer), row.ok);
        EXPECT_STREQ(buffer, row.expected);
    }
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "zh_CN.UTF-8", 1);
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_FALSE(VGetUserLocaleName(small, 2));
    EXPECT_EQ(small[0], 'x');
    EXPECT_FALSE(VGetUserLocaleName(nullptr, 16));
    EXPECT_TRUE(VGetUserLocaleName(small, 4));
    EXPECT_STREQ(small, "zh-");
}

}  // namespace
