// Locking and logging costs: VMutex against std::recursive_mutex, alone and under contention,
// and one log line (VLogWrite to /dev/null) against glibc fprintf of the same text.
#include "Base/Log/VLog.h"
#include "Base/Thread/VMutex.h"
#include "Base/Thread/VThread.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

void BM_StdRecursiveMutex_LockUnlock(benchmark::State& state) {
    static std::recursive_mutex m;
    static int64_t counter = 0;
    for (auto _ : state) {
        m.lock();
        ++counter;
        m.unlock();
    }
    benchmark::DoNotOptimize(counter);
}

void BM_Velmor_MutexLockUnlock(benchmark::State& state) {
    static VMutex m;
    static int64_t counter = 0;
    for (auto _ : state) {
        m.Lock();
        ++counter;
        m.Unlock();
    }
    benchmark::DoNotOptimize(counter);
}

void BM_StdRecursiveMutex_Depth2(benchmark::State& state) {
    std::recursive_mutex m;
    for (auto _ : state) {
        m.lock();
        m.lock();
        m.unlock();
        m.unlock();
    }
}

void BM_Velmor_MutexDepth2(benchmark::State& state) {
    VMutex m;
    for (auto _ : state) {
        m.Lock();
        m.Lock();
        m.Unlock();
        m.Unlock();
    }
}

int NullFd() {
    static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

void BM_Fprintf_LogLine(benchmark::State& state) {
    FILE* out = fdopen(dup(NullFd()), "w");
    setvbuf(out, nullptr, _IONBF, 0);  // one write per line, as the logger does
    const unsigned id = VThread::CurrentId();
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tm local;
        localtime_r(&ts.tv_sec, &local);
        fprintf(out, "[%02d:%02d:%02d.%03ld][T:%u][I][Bench] opened %s in %d ms (%s:%d)\n", local.tm_hour,
                local.tm_min, local.tm_sec, ts.tv_nsec / 1000000, id, "a.pdf", 42, "BenchThread.cpp", 77);
    }
    fclose(out);
}

void BM_Velmor_LogWrite(benchmark::State& state) {
    VLog::SetConsoleForTesting(NullFd(), NullFd());
    for (auto _ : state) VLogWrite(kVLogInfo, "Bench", __FILE__, 77, "opened %s in %d ms", "a.pdf", 42);
    VLog::SetConsoleForTesting(-1, -1);
}

}  // namespace

BENCHMARK(BM_StdRecursiveMutex_LockUnlock)->Threads(1)->Threads(4);
BENCHMARK(BM_Velmor_MutexLockUnlock)->Threads(1)->Threads(4);
BENCHMARK(BM_StdRecursiveMutex_Depth2);
BENCHMARK(BM_Velmor_MutexDepth2);
BENCHMARK(BM_Fprintf_LogLine);
BENCHMARK(BM_Velmor_LogWrite);
