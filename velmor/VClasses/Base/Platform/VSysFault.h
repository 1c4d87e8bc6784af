// One injectable failure of an OS-layer call, for the test seams of the file and socket calls:
// after a number of calls that still succeed, a run of calls fails with a chosen errno, then
// the call works again. Any thread may arm it or pass through it.
#pragma once

#include <atomic>
#include <cstdint>

class VSysFault {
public:
    // error 0 removes the fault; times below 1 counts as 1.
    void Arm(int error, int32_t afterCalls, int32_t times);
    // True when this call is to fail; errno holds the error then.
    [[nodiscard]] bool Hit();

private:
    std::atomic<int> error_{0};          // errno to fail with; 0 = none
    std::atomic<int32_t> remaining_{0};  // calls that still succeed before the fault applies
    std::atomic<int32_t> times_{0};      // calls that fail once it applies
};
