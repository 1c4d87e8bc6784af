// Signal services of the platform layer: the plain handler table, raising, and the alternate
// signal stack every started thread gets.
#include "Base/Platform/VSysSignal.h"
#include "Base/Thread/VThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace {

// Written by the handler and read by the test. The handler adds 1 only for SIGUSR1 and 100 for
// another number, so a total of 1 proves one call with the right argument.
std::atomic<int> g_caught{0};
std::atomic<int> g_threadStackOk{0};

void OnUser(int32_t signal) { g_caught.fetch_add(signal == SIGUSR1 ? 1 : 100); }

TEST(SysSignal, HandlerTableAndRaise) {
    const auto ignore = reinterpret_cast<VSignalHandler>(1);
    const auto outOfRange = reinterpret_cast<VSignalHandler>(-1);
    EXPECT_EQ(VSignal(0, OnUser), outOfRange);
    EXPECT_EQ(VSignal(32, OnUser), outOfRange);
    EXPECT_EQ(VRaise(0), -1);
    EXPECT_EQ(VRaise(32), -1);
    // VSignal returns the handler it replaces, so each call here checks what the one before
    // installed: nullptr at first, then OnUser, then the ignore value. The last call puts the
    // default back.
    EXPECT_EQ(VSignal(SIGUSR1, OnUser), nullptr);
    EXPECT_EQ(VRaise(SIGUSR1), 0);
    EXPECT_EQ(g_caught.load(), 1);
    EXPECT_EQ(VSignal(SIGUSR1, ignore), OnUser);
    EXPECT_EQ(VRaise(SIGUSR1), 0);
    EXPECT_EQ(g_caught.load(), 1);
    EXPECT_EQ(VSignal(SIGUSR1, nullptr), ignore);
}

TEST(SysSignal, StartedThreadsHaveTheirOwnAlternateStack) {
    stack_t mine;
    ASSERT_EQ(sigaltstack(nullptr, &mine), 0);
    // Static because the thread procedure is a lambda without captures. When the calling thread
    // has no alternate stack this stays nullptr, which an enabled stack's address cannot equal.
    static void* s_mainStack;
    s_mainStack = (mine.ss_flags & SS_DISABLE) ? nullptr : mine.ss_sp;
    uint32_t id = 0;
    ASSERT_TRUE(VThread::Start(
        [](void*) -> int64_t {
            stack_t ss;
            if (sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) &&
                ss.ss_size == kVSysAltStackBytes && ss.ss_sp != s_mainStack)
                g_threadStackOk.store(1);
            return 0;
        },
        nullptr, &id));
    ASSERT_TRUE(VThread::Join(id, -1));
    EXPECT_EQ(g_threadStackOk.load(), 1);
}

}  // namespace
