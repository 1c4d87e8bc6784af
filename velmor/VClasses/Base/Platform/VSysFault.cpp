#include "Base/Platform/VSysFault.h"

#include <cerrno>

void VSysFault::Arm(int error, int32_t afterCalls, int32_t times) {
    remaining_.store(afterCalls < 0 ? 0 : afterCalls, std::memory_order_relaxed);
    times_.store(times < 1 ? 1 : times, std::memory_order_relaxed);
    error_.store(error, std::memory_order_relaxed);
}

bool VSysFault::Hit() {
    const int error = error_.load(std::memory_order_relaxed);
    if (error == 0) return false;
    if (remaining_.load(std::memory_order_relaxed) > 0) {
        remaining_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    if (times_.fetch_sub(1, std::memory_order_relaxed) <= 1) error_.store(0, std::memory_order_relaxed);
    errno = error;
    return true;
}
