// Fibers and coroutines: resume and yield order, completion once, nested resumes, start
// failures and the stack's guard page.
#include "Async/VCoroutine.h"
#include "Base/Platform/VSysFiber.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <string>

namespace {

// Exercises coroutines, mostly by having their bodies append letters to a shared trace, whose
// string gives the order in which they ran. Yield returns control to whoever called Resume, and
// the next Resume continues after the yield. Other tests make a stack allocation fail, change the
// rounding mode on both sides of a switch, and push stacks to their limits.
struct CoroutineTrace {
    std::string steps;
    int32_t completions = 0;
    VCoroutine* inner = nullptr;
    VCoroutine* seenAfterInner = nullptr;
};

void CoroutineTraceDone(VCoroutine*, void* user) { ++static_cast<CoroutineTrace*>(user)->completions; }

void CoroutineTwoYields(void* user) {
    auto* trace = static_cast<CoroutineTrace*>(user);
    trace->steps += "a";
    VCoroutine::Yield();
    trace->steps += "b";
    VCoroutine::Yield();
    trace->steps += "c";
}

TEST(Coroutine, ResumeRunsToEachYieldAndCompletesOnce) {
    CoroutineTrace trace;
    VCoroutine co(&CoroutineTwoYields, &trace, 0);
    EXPECT_EQ(co.StackSize(), 65536u);
    co.SetCompletion(&CoroutineTraceDone, &trace);
    EXPECT_FALSE(co.IsStarted());
    std::string seen;
    // The first three resumes append a, b and c, and the third also ends the body. The last two
    // must do nothing, so seen repeats c.
    for (int i = 0; i < 5; ++i) {
        VCoroutine::Resume(&co);
        seen += trace.steps.back();
        EXPECT_EQ(VCoroutine::Current(), nullptr);
    }
    EXPECT_EQ(trace.steps, "abc");
    EXPECT_EQ(seen, "abccc");
    EXPECT_TRUE(co.IsDone());
    EXPECT_FALSE(co.StartFailed());
    EXPECT_EQ(trace.completions, 1);
    VCoroutine::Yield();  // outside any coroutine: nothing
}

void CoroutineInnerBody(void* user) {
    auto* trace = static_cast<CoroutineTrace*>(user);
    trace->steps += "i";
    VCoroutine::Yield();
    trace->steps += "j";
}

void CoroutineOuterBody(void* user) {
    auto* trace = static_cast<CoroutineTrace*>(user);
    trace->steps += "o";
    VCoroutine::Resume(trace->inner);
    // The inner yield has just returned here, so the current coroutine must be the outer one
    // again, not null.
    trace->seenAfterInner = VCoroutine::Current();
    VCoroutine::Yield();
    VCoroutine::Resume(trace->inner);
    trace->steps += "p";
}

TEST(Coroutine, NestedResumeRestoresTheCurrentCoroutine) {
    CoroutineTrace trace;
    VCoroutine inner(&CoroutineInnerBody, &trace, 0);
    VCoroutine outer(&CoroutineOuterBody, &trace, 0);
    trace.inner = &inner;
    VCoroutine::Resume(&outer);
    EXPECT_EQ(trace.seenAfterInner, &outer);
    EXPECT_EQ(trace.steps, "oi");
    EXPECT_EQ(VCoroutine::Current(), nullptr);
    // Inner continues after its yield and adds j, then outer adds p, so oi becomes oijp.
    VCoroutine::Resume(&outer);
    EXPECT_EQ(trace.steps, "oijp");
    EXPECT_TRUE(inner.IsDone());
    EXPECT_TRUE(outer.IsDone());
}

TEST(Coroutine, StackFailureGivesStartFailedAndOneCompletion) {
    CoroutineTrace trace;
    VCoroutine co(&CoroutineTwoYields, &trace, 0);
    co.SetCompletion(&CoroutineTraceDone, &trace);
    VSysFiberFailStacksForTesting(1);
    VCoroutine::Resume(&co);
    VSysFiberFailStacksForTesting(0);
    // Stacks can be had again by now, so the empty steps show that a failed start is final and not
    // retried.
    VCoroutine::Resume(&co);
    EXPECT_TRUE(co.IsDone());
    EXPECT_TRUE(co.StartFailed());
    EXPECT_EQ(trace.steps, "");
    EXPECT_EQ(trace.completions, 1);
}

void CoroutineRoundUpward(void* user) {
    auto* rounding = static_cast<int*>(user);
    std::fesetround(FE_UPWARD);
    VCoroutine::Yield();
    *rounding = std::fegetround();
    std::fesetround(FE_TONEAREST);
}

TEST(Coroutine, FloatingPointModesSwitchWithTheCoroutine) {
    int inside = -1;
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    VCoroutine co(&CoroutineRoundUpward, &inside, 0);
    VCoroutine::Resume(&co);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    // The caller's mode now differs from the body's FE_UPWARD and from the FE_TONEAREST it sets
    // before ending, so a leak in either direction shows.
    std::fesetround(FE_TOWARDZERO);
    VCoroutine::Resume(&co);
    EXPECT_EQ(inside, FE_UPWARD);
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    // The mode belongs to the thread, and later tests would inherit it.
    std::fesetround(FE_TONEAREST);
}

// Touches about 24 KiB of stack: more than a 4096-byte request would give, less than the
// 32 KiB every stack gets at least.
void CoroutineDeepFrame(void* user) {
    volatile unsigned char block[24 * 1024];
    // A write every 512 bytes, 48 in all, reaches each 4 KiB page of the block; volatile keeps the
    // writes from being dropped.
    for (size_t i = 0; i < sizeof block; i += 512) block[i] = uint8_t(i);
    *static_cast<int*>(user) = block[512];
}

TEST(Coroutine, SmallStackRequestsStillGetTheMinimum) {
    int out = 0;
    VCoroutine co(&CoroutineDeepFrame, &out, 4096);
    VCoroutine::Resume(&co);
    EXPECT_TRUE(co.IsDone());
    EXPECT_FALSE(co.StartFailed());
    EXPECT_EQ(out, 512 & 0xFF);
}

// Recurses until the stack runs out; the limit only keeps the compiler from calling the
// recursion endless.
int CoroutineRecurse(int depth, int limit) {
    volatile char pad[1024];
    pad[0] = char(depth);
    if (depth >= limit) return pad[0];
    // Reading pad after the call keeps each frame alive, so the recursion can't become a loop. At
    // 1 KiB or more a frame, the default 64 KiB is gone within 64 levels, far below the limit of 1
    // << 30.
    return CoroutineRecurse(depth + 1, limit) + pad[0];
}

void CoroutineOverflow(void*) { CoroutineRecurse(0, 1 << 30); }

// AddressSanitizer names the fault; without it the process just dies of SIGSEGV.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kCoroutineOverflowReport = "stack-overflow";
#else
constexpr const char* kCoroutineOverflowReport = "";
#endif

TEST(CoroutineDeathTest, StackOverflowDiesOnTheGuardPage) {
    // This style runs the test binary afresh for the child instead of only forking, and the crash
    // stays in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            VCoroutine co(&CoroutineOverflow, nullptr, 0);
            VCoroutine::Resume(&co);
        },
        kCoroutineOverflowReport);
}

}  // namespace
