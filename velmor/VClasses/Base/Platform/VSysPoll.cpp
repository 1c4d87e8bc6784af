#include "Base/Platform/VSysPoll.h"

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

static_assert(kVSysPollIn == POLLIN && kVSysPollPri == POLLPRI && kVSysPollOut == POLLOUT);
static_assert(kVSysPollErr == POLLERR && kVSysPollHup == POLLHUP && kVSysPollNval == POLLNVAL);
static_assert(kVSysPollRdNorm == POLLRDNORM && kVSysPollRdBand == POLLRDBAND &&
              kVSysPollWrNorm == POLLWRNORM);
static_assert(EPOLLIN == POLLIN && EPOLLPRI == POLLPRI && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
              EPOLLHUP == POLLHUP && EPOLLRDNORM == POLLRDNORM && EPOLLRDBAND == POLLRDBAND &&
              EPOLLWRNORM == POLLWRNORM);
static_assert(sizeof(VSysPollFd) == sizeof(pollfd) &&
              offsetof(pollfd, revents) == offsetof(VSysPollFd, revents));

namespace {

bool Control(int32_t epoll, int op, int32_t descriptor, uint32_t interest, uint64_t data) {
    epoll_event event{};
    event.events = interest & (EPOLLIN | EPOLLOUT);
    event.data.u64 = data;
    return epoll_ctl(epoll, op, descriptor, &event) == 0;
}

}  // namespace

int32_t VSysPoll(VSysPollFd* entries, uint32_t count, int32_t timeoutMs) {
    const int n = poll(reinterpret_cast<pollfd*>(entries), nfds_t(count), timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    return n;
}

int32_t VSysEpollCreate() { return epoll_create1(EPOLL_CLOEXEC); }

bool VSysEpollAdd(int32_t epoll, int32_t descriptor, uint32_t interest, uint64_t data) {
    return Control(epoll, EPOLL_CTL_ADD, descriptor, interest, data);
}

bool VSysEpollModify(int32_t epoll, int32_t descriptor, uint32_t interest, uint64_t data) {
    return Control(epoll, EPOLL_CTL_MOD, descriptor, interest, data);
}

bool VSysEpollRemove(int32_t epoll, int32_t descriptor) {
    return epoll_ctl(epoll, EPOLL_CTL_DEL, descriptor, nullptr) == 0;
}

int32_t VSysEpollWait(int32_t epoll, VSysEpollEvent* events, int32_t maximum, int32_t timeoutMs) {
    constexpr int32_t kMost = 64;
    if (!events || maximum <= 0) return -1;
    if (maximum > kMost) maximum = kMost;
    epoll_event got[kMost];
    const int n = epoll_wait(epoll, got, maximum, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) events[i] = VSysEpollEvent{got[i].events, got[i].data.u64};
    return n;
}

int32_t VSysEventFdCreate() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void VSysEventFdSignal(int32_t descriptor) {
    const uint64_t one = 1;
    // EAGAIN means the counter is full: the reader is woken already.
    [[maybe_unused]] const ssize_t n = write(descriptor, &one, sizeof one);
}

void VSysEventFdDrain(int32_t descriptor) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = read(descriptor, &value, sizeof value);
}

void VSysCloseDescriptor(int32_t descriptor) {
    if (descriptor >= 0) close(descriptor);
}
