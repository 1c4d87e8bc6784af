// Event-loop round trips: a byte bounced over a socket pair between two coroutines, each parked
// on a watch of its end until the byte arrives, against libevent callbacks on the same kind of
// socket pair. Round trips per second, ours and the reference in one run.
//
// Sleepers: 10,000 coroutines started at once, each sleeping 250 ms, against 10,000 libevent
// timers of 250 ms. Reported: how late the latest and the 99th-percentile wake-up came after
// its due time, and how long starting them all took (ours: until the last one had begun its
// sleep). The target is every wake-up within 50 ms of its time on an idle machine.
#include "Async/VCoroutine.h"
#include "Async/VEventLoop.h"
#include "Async/VPollEvent.h"
#include "Async/VScheduler.h"

#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sys/socket.h>
#include <vector>
#include <unistd.h>

namespace {

// Compares the coroutine scheduler on its event loop with plain libevent callbacks, in two
// workloads. In the ping-pong cases, a byte crosses a non-blocking socket pair, and a side with
// nothing to read waits until its loop reports the socket readable. In the sleeper cases, many
// timers run at once and each wake-up records its lateness in microseconds, which SleeperReport
// turns into counters. Each iteration builds a fresh loop, while the socket pair is opened once
// per case and reused, so a finished iteration must leave no byte in it.
constexpr int64_t kRoundTrips = 10000;

// State of one end, shared by its coroutine and its watch callback; it has to outlive both.
struct PingSide {
    int fd;
    bool starts;  // sends the first byte
    // Bytes received by this end. On the starting side each one completes a round trip.
    int64_t trips;
    // Set just before the coroutine yields and cleared by the callback; null means nobody is
    // waiting.
    VCoroutine* parked;
};

// The watch resumes the coroutine parked on it.
void OnReadable(int32_t, uint32_t, void* user) {
    auto* side = static_cast<PingSide*>(user);
    VCoroutine* parked = side->parked;
    // Cleared before the resume, because the coroutine may park again before Resume returns, and
    // clearing afterwards would lose that new entry.
    side->parked = nullptr;
    if (parked) VCoroutine::Resume(parked);
}

// Receives and answers kRoundTrips bytes. The starter sends one byte up front and none after its
// last receive, so each side sends exactly 10000 and the sockets end up empty.
void PingBody(void* user) {
    auto* side = static_cast<PingSide*>(user);
    char byte = 'p';
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    if (side->starts && send(side->fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    for (int64_t i = 0; i < kRoundTrips; ++i) {
        // With no byte waiting, the non-blocking recv fails and the coroutine parks. The loop
        // tries again after each wake-up, so one that brings no byte just parks it again.
        while (recv(side->fd, &byte, 1, 0) != 1) {
            side->parked = VCoroutine::Current();
            VCoroutine::Yield();
        }
        ++side->trips;
        if (side->starts && i + 1 == kRoundTrips) break;
        if (send(side->fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
}

bool OpenPingPair(benchmark::State& state, int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) return true;
    state.SkipWithError("socketpair");
    return false;
}

void BM_EventLoopPingPongOurs(benchmark::State& state) {
    int fds[2];
    if (!OpenPingPair(state, fds)) return;
    int64_t total = 0;
    for (auto _ : state) {
        // The loop is declared first so that it is destroyed after the scheduler that points to
        // it.
        VEventLoop loop;
        VScheduler scheduler(&loop);
        PingSide a{fds[0], true, 0, nullptr}, b{fds[1], false, 0, nullptr};
        // Both watches are in place before either coroutine is spawned, so a side that parks
        // already has something to wake it.
        if (!loop.Watch(a.fd, kVPollReadable, &OnReadable, &a) ||
            !loop.Watch(b.fd, kVPollReadable, &OnReadable, &b) || !scheduler.Spawn(&PingBody, &a, 0) ||
            !scheduler.Spawn(&PingBody, &b, 0)) {
            state.SkipWithError("setup");
            // Leaves by break, not return, so the sockets are still closed below.
            break;
        }
        while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
        // The watches point at a and b, which end with this iteration, while the descriptors live
        // on into the next.
        loop.Unwatch(a.fd);
        loop.Unwatch(b.fd);
        // Only the starter's count is added; adding b.trips as well would count each round trip
        // twice.
        total += a.trips;
    }
    close(fds[0]);
    close(fds[1]);
    state.counters["round_trips_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventLoopPingPongOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

struct EventSide {
    int fd;
    bool starts;
    int64_t trips;
    event_base* base;
};

// Answers bytes until recv finds none; the persistent event then stays armed for the next one. The
// starter stops the loop at its last byte without replying, which leaves the sockets empty here
// too.
void OnLibeventReadable(evutil_socket_t fd, short, void* user) {
    auto* side = static_cast<EventSide*>(user);
    char byte;
    while (recv(fd, &byte, 1, 0) == 1) {
        ++side->trips;
        if (side->starts && side->trips == kRoundTrips) {
            event_base_loopbreak(side->base);
            return;
        }
        if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) event_base_loopbreak(side->base);
    }
}

void BM_EventLoopPingPongLibevent(benchmark::State& state) {
    int fds[2];
    if (!OpenPingPair(state, fds)) return;
    int64_t total = 0;
    for (auto _ : state) {
        event_base* base = event_base_new();
        EventSide a{fds[0], true, 0, base}, b{fds[1], false, 0, base};
        event* ea = event_new(base, a.fd, EV_READ | EV_PERSIST, &OnLibeventReadable, &a);
        event* eb = event_new(base, b.fd, EV_READ | EV_PERSIST, &OnLibeventReadable, &b);
        event_add(ea, nullptr);
        event_add(eb, nullptr);
        char byte = 'p';
        // The callbacks only react to input, so the first byte is sent from here. The persistent
        // events would keep the dispatch running, which is why the callback has to break out of
        // it.
        if (send(a.fd, &byte, 1, MSG_NOSIGNAL) == 1) event_base_dispatch(base);
        event_free(ea);
        event_free(eb);
        event_base_free(base);
        total += a.trips;
    }
    close(fds[0]);
    close(fds[1]);
    state.counters["round_trips_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventLoopPingPongLibevent)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int32_t kSleepers = 10000;
constexpr uint32_t kSleepMs = 250;

// The steady clock is not moved by changes to the system time, so differences between two readings
// are true durations.
int64_t SleeperNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct SleeperRun {
    std::vector<int64_t> lateUs;
    int64_t startedUs = 0;  // when the last sleep began
};

// Sorts the caller's samples in place and picks them by rank. With 4 iterations of 10000 sleepers
// there are 40000 samples: the 99th percentile is index 39600, the median index 20000. An empty
// list sets no counters.
void SleeperReport(benchmark::State& state, std::vector<int64_t>& lateUs, int64_t startMaxUs) {
    if (lateUs.empty()) return;
    std::sort(lateUs.begin(), lateUs.end());
    state.counters["late_max_ms"] = double(lateUs.back()) / 1000.0;
    state.counters["late_p99_ms"] = double(lateUs[lateUs.size() * 99 / 100]) / 1000.0;
    state.counters["late_median_ms"] = double(lateUs[lateUs.size() / 2]) / 1000.0;
    state.counters["start_all_ms"] = double(startMaxUs) / 1000.0;
}

void SleeperBody(void* user) {
    auto* run = static_cast<SleeperRun*>(user);
    const int64_t begin = SleeperNowUs();
    // Every sleeper overwrites this, so the value left is that of the last one to begin.
    run->startedUs = begin;
    if (!VSleep(kSleepMs)) return;
    // Lateness is the time slept beyond the request: a wake-up 253000 us after begin gives 253000
    // - 250000 = 3000. A failed sleep adds no sample, which the caller notices by the count.
    run->lateUs.push_back(SleeperNowUs() - begin - int64_t(kSleepMs) * 1000);
}

void BM_EventLoopSleepersOurs(benchmark::State& state) {
    std::vector<int64_t> lateUs;
    int64_t startMaxUs = 0;
    for (auto _ : state) {
        VEventLoop loop;
        VScheduler scheduler(&loop);
        SleeperRun run;
        // Reserved up front so that no reallocation falls among the wake-ups and adds to their
        // lateness.
        run.lateUs.reserve(kSleepers);
        const int64_t spawnUs = SleeperNowUs();
        for (int32_t i = 0; i < kSleepers; ++i) {
            if (!scheduler.Spawn(&SleeperBody, &run, 0)) {
                state.SkipWithError("spawn");
                return;
            }
        }
        while (scheduler.GetAliveCount() > 0) loop.RunOnce(-1, true);
        if (int32_t(run.lateUs.size()) != kSleepers) {
            state.SkipWithError("a sleeper did not wake");
            return;
        }
        // Keeps the slowest start of all iterations, whereas the lateness samples are pooled.
        startMaxUs = std::max(startMaxUs, run.startedUs - spawnUs);
        lateUs.insert(lateUs.end(), run.lateUs.begin(), run.lateUs.end());
    }
    SleeperReport(state, lateUs, startMaxUs);
}
BENCHMARK(BM_EventLoopSleepersOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

struct LibeventSleeper {
    event* timer;
    int64_t begin;
    std::vector<int64_t>* lateUs;
};

void OnLibeventSleeperDue(evutil_socket_t, short, void* user) {
    auto* sleeper = static_cast<LibeventSleeper*>(user);
    sleeper->lateUs->push_back(SleeperNowUs() - sleeper->begin - int64_t(kSleepMs) * 1000);
}

void BM_EventLoopSleepersLibevent(benchmark::State& state) {
    std::vector<int64_t> lateUs;
    int64_t startMaxUs = 0;
    for (auto _ : state) {
        event_base* base = event_base_new();
        // Sized once and not grown afterwards, since each timer holds a pointer to its element.
        std::vector<LibeventSleeper> sleepers(kSleepers);
        std::vector<int64_t> late;
        late.reserve(kSleepers);
        // The microseconds field must stay below one million; 250 * 1000 = 250000 fits.
        const timeval due{0, int(kSleepMs) * 1000};
        const int64_t spawnUs = SleeperNowUs();
        for (LibeventSleeper& sleeper : sleepers) {
            sleeper.timer = evtimer_new(base, &OnLibeventSleeperDue, &sleeper);
            sleeper.begin = SleeperNowUs();
            sleeper.lateUs = &late;
            evtimer_add(sleeper.timer, &due);
        }
        startMaxUs = std::max(startMaxUs, SleeperNowUs() - spawnUs);
        // Returns by itself once no event is pending: the timers fire once and are not added
        // again.
        event_base_dispatch(base);
        for (LibeventSleeper& sleeper : sleepers) event_free(sleeper.timer);
        event_base_free(base);
        lateUs.insert(lateUs.end(), late.begin(), late.end());
    }
    SleeperReport(state, lateUs, startMaxUs);
}
BENCHMARK(BM_EventLoopSleepersLibevent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
