// The bits and the record the readiness pollers speak in.
#pragma once

#include <cstdint>

// Interest bits given when registering a descriptor.
constexpr uint32_t kVPollReadable = 1;
constexpr uint32_t kVPollWritable = 2;
// Further event bits a wait reports.
constexpr uint32_t kVPollError = 4;
constexpr uint32_t kVPollHangUp = 8;

// One readiness report. The descriptor field is always -1: callers know their descriptor by
// the user value they registered it with.
struct VPollEvent {
    int32_t descriptor;
    uint32_t events;
    void* user;
};

// Turns poll(2) bits into event bits for a registration with the given interest: readable and
// writable only where asked for, so a write-only registration is never reported readable.
uint32_t VPollEventBits(uint32_t revents, uint32_t interest);
