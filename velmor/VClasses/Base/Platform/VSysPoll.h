// Readiness services of the OS layer: epoll (level-triggered), poll(2), an eventfd for waking a
// blocked wait, and closing descriptors. Readiness is reported in poll(2)'s bits for both
// epoll and poll, so that one mapping serves both.
#pragma once

#include <cstdint>

// poll(2)'s event bits (the values are the kernel's; VSysPoll.cpp checks them).
constexpr uint32_t kVSysPollIn = 0x001;
constexpr uint32_t kVSysPollPri = 0x002;
constexpr uint32_t kVSysPollOut = 0x004;
constexpr uint32_t kVSysPollErr = 0x008;
constexpr uint32_t kVSysPollHup = 0x010;
constexpr uint32_t kVSysPollNval = 0x020;
constexpr uint32_t kVSysPollRdNorm = 0x040;
constexpr uint32_t kVSysPollRdBand = 0x080;
constexpr uint32_t kVSysPollWrNorm = 0x100;

// One entry of a poll(2) array (the layout of struct pollfd).
struct VSysPollFd {
    int32_t descriptor;
    int16_t events;
    int16_t revents;
};

// poll(2) over count entries; the number of entries with events, 0 on time-out or an
// interrupting signal, -1 on failure. A negative timeout waits without limit.
int32_t VSysPoll(VSysPollFd* entries, uint32_t count, int32_t timeoutMs);

// One readiness report of an epoll wait: the poll(2) bits and the value given at registration.
struct VSysEpollEvent {
    uint32_t revents;
    uint64_t data;
};

// A new epoll instance (close-on-exec), or -1.
int32_t VSysEpollCreate();
// Registers, changes or removes descriptor. interest is poll(2) bits of which only kVSysPollIn
// and kVSysPollOut are passed on; the kernel reports errors and hang-ups always.
[[nodiscard]] bool VSysEpollAdd(int32_t epoll, int32_t descriptor, uint32_t interest, uint64_t data);
[[nodiscard]] bool VSysEpollModify(int32_t epoll, int32_t descriptor, uint32_t interest, uint64_t data);
bool VSysEpollRemove(int32_t epoll, int32_t descriptor);
// Waits for at most maximum (1..64) reports; their number, 0 on time-out or an interrupting
// signal, -1 on failure.
int32_t VSysEpollWait(int32_t epoll, VSysEpollEvent* events, int32_t maximum, int32_t timeoutMs);

// A non-blocking, close-on-exec eventfd, or -1. Signal adds one to its counter (a full counter
// means the reader is already woken); Drain reads the counter back to zero.
int32_t VSysEventFdCreate();
void VSysEventFdSignal(int32_t descriptor);
void VSysEventFdDrain(int32_t descriptor);

// Closes a descriptor (one attempt: on Linux a close interrupted by a signal has still closed it).
void VSysCloseDescriptor(int32_t descriptor);
