#include "Base/Platform/VSysSocket.h"

#include "Base/Platform/VSysFault.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

static_assert(kVSockFamilyLocal == AF_UNIX && kVSockFamilyIpv4 == AF_INET && kVSockFamilyIpv6 == AF_INET6);
static_assert(kVSockStream == SOCK_STREAM && kVSockDgram == SOCK_DGRAM && kVSockRaw == SOCK_RAW);
static_assert(kVSockMaxPath + 1 == sizeof(sockaddr_un::sun_path));

namespace {

// 2001:4860:4860::8888, a name server's published address: any global unicast address would do,
// since only the kernel's routing decision for the connect is used.
constexpr uint8_t kProbeTarget[16] = {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
constexpr uint16_t kProbePort = 53;
// getnameinfo's largest host name, terminator included.
constexpr int32_t kHostNameBuffer = 1025;

thread_local int32_t t_lastError = 0;

VSysFault g_socketFaults[kVSocketOpCount];
std::atomic<int32_t> g_sendCap{0};
std::atomic<int32_t> g_recvCap{0};
std::atomic<int32_t> g_probeAnswer{-1};

// Keeps errno of a failed call for VSocketLastError; always gives false.
bool Failed() {
    t_lastError = errno;
    return false;
}

// True when the injected fault for op fails this call (errno and the last error are set then).
bool SocketInjected(VSocketOp op) {
    if (!g_socketFaults[op].Hit()) return false;
    t_lastError = errno;
    return true;
}

size_t TransferLength(int32_t length, const std::atomic<int32_t>& capSetting) {
    if (length < 0) length = INT32_MAX;
    const int32_t cap = capSetting.load(std::memory_order_relaxed);
    return size_t(cap > 0 && length > cap ? cap : length);
}

// The native address for kind; 0 when the kind or the local path is refused.
socklen_t NativeAddress(uint8_t kind, uint16_t port, const uint8_t* address, const char* path,
                        sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    switch (kind) {
    case kVSockKindIpv4: {
        if (!address) return 0;
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        std::memcpy(&a->sin_addr, address, 4);
        return sizeof(sockaddr_in);
    }
    case kVSockKindIpv6: {
        if (!address) return 0;
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        std::memcpy(&a->sin6_addr, address, 16);
        return sizeof(sockaddr_in6);
    }
    case kVSockKindLocal: {
        if (!path || path[0] == '\0' || path[0] == '@') return 0;
        const size_t length = strnlen(path, size_t(kVSockMaxPath) + 1);
        if (length > size_t(kVSockMaxPath)) return 0;
        auto* a = reinterpret_cast<sockaddr_un*>(&out);
        a->sun_family = AF_UNIX;
        std::memcpy(a->sun_path, path, length + 1);
        return sizeof(sockaddr_un);
    }
    default: return 0;
    }
}

}  // namespace

VSocketHandle VSocketOpen(int32_t family, int32_t type, int32_t protocol) {
    if (SocketInjected(kVSocketOpOpen)) return kVInvalidSocket;
    const int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0) {
        Failed();
        return kVInvalidSocket;
    }
    return fd;
}

VSocketHandle VSocketCreate(bool ipv6, int32_t type) {
    const int32_t family = ipv6 ? AF_INET6 : AF_INET;
    if (type == SOCK_DGRAM) return VSocketOpen(family, SOCK_DGRAM, IPPROTO_UDP);
    if (type == SOCK_RAW) return VSocketOpen(family, SOCK_RAW, IPPROTO_ICMP);
    return VSocketOpen(family, SOCK_STREAM, IPPROTO_TCP);
}

void VSocketClose(VSocketHandle socket) {
    // One attempt: on Linux a close interrupted by a signal has still closed the descriptor.
    if (socket >= 0) close(int(socket));
}

int32_t VSocketLastError() { return t_lastError; }

int32_t VSocketPendingError(VSocketHandle socket) {
    int value = 0;
    socklen_t length = sizeof value;
    if (socket < 0 || getsockopt(int(socket), SOL_SOCKET, SO_ERROR, &value, &length) != 0) {
        Failed();
        return -1;
    }
    return value;
}

int32_t VSocketRecv(VSocketHandle socket, void* buffer, int32_t size) {
    if (SocketInjected(kVSocketOpRecv)) return -1;
    const size_t length = TransferLength(size, g_recvCap);
    ssize_t n;
    do {
        n = recv(int(socket), buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        Failed();
        return -1;
    }
    return int32_t(n);
}

int32_t VSocketSend(VSocketHandle socket, const void* data, int32_t length) {
    if (SocketInjected(kVSocketOpSend)) return -1;
    const size_t count = TransferLength(length, g_sendCap);
    ssize_t n;
    do {
        n = send(int(socket), data, count, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        Failed();
        return -1;
    }
    return int32_t(n);
}

bool VSocketSetNonBlocking(VSocketHandle socket, bool on) {
    if (SocketInjected(kVSocketOpOption)) return false;
    const int flags = fcntl(int(socket), F_GETFL);
    if (flags < 0) return Failed();
    const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted != flags && fcntl(int(socket), F_SETFL, wanted) != 0) return Failed();
    return true;
}

bool VSocketSetNoDelay(VSocketHandle socket, bool on) {
    if (SocketInjected(kVSocketOpOption)) return false;
    const int value = on ? 1 : 0;
    if (setsockopt(int(socket), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return Failed();
    return true;
}

bool VSocketBindTo(VSocketHandle socket, uint8_t kind, uint16_t port, const uint8_t* address,
                   const char* path) {
    sockaddr_storage native;
    const socklen_t length = NativeAddress(kind, port, address, path, native);
    if (length == 0) {
        errno = EINVAL;
        return Failed();
    }
    if (SocketInjected(kVSocketOpBind)) return false;
    if (bind(int(socket), reinterpret_cast<const sockaddr*>(&native), length) != 0) return Failed();
    return true;
}

bool VSocketConnectTo(VSocketHandle socket, uint8_t kind, uint16_t port, const uint8_t* address,
                      const char* path) {
    sockaddr_storage native;
    const socklen_t length = NativeAddress(kind, port, address, path, native);
    if (length == 0) {
        errno = EINVAL;
        return Failed();
    }
    if (SocketInjected(kVSocketOpConnect)) return false;
    // An interrupted connect goes on in the background; it is reported like one under way, so
    // that the caller waits for writability as it does for EINPROGRESS.
    if (connect(int(socket), reinterpret_cast<const sockaddr*>(&native), length) != 0) {
        if (errno == EINTR) errno = EINPROGRESS;
        return Failed();
    }
    return true;
}

bool VSysResolveHost(const char* host, int32_t family, VSysAddressVisitor visit, void* user) {
    if (!host || !visit) return false;
    addrinfo hints{};
    hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0 || !results) return false;
    bool any = false;
    bool ok = true;
    for (const addrinfo* r = results; r && ok; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
            ok = visit(kVSockKindIpv4, reinterpret_cast<const uint8_t*>(&a->sin_addr), user);
            any = true;
        } else if (r->ai_family == AF_INET6 && r->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(r->ai_addr);
            ok = visit(kVSockKindIpv6, reinterpret_cast<const uint8_t*>(&a->sin6_addr), user);
            any = true;
        }
    }
    freeaddrinfo(results);
    return ok && any;
}

bool VSysAddressName(uint8_t kind, const uint8_t* address, bool nameRequired, char* buffer, int32_t size) {
    if (!buffer || size <= 0) return false;
    buffer[0] = '\0';
    if (!address || (kind != kVSockKindIpv4 && kind != kVSockKindIpv6)) return false;
    sockaddr_storage native;
    const socklen_t length = NativeAddress(kind, 0, address, nullptr, native);
    char host[kHostNameBuffer];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&native), length, host, sizeof host, nullptr, 0,
                    nameRequired ? NI_NAMEREQD : 0) != 0)
        return false;
    const size_t n = strnlen(host, sizeof host - 1);
    const size_t copy = n < size_t(size - 1) ? n : size_t(size - 1);
    std::memcpy(buffer, host, copy);
    buffer[copy] = '\0';
    return copy > 0;
}

bool VProbeIpv6() {
    const int32_t fixed = g_probeAnswer.load(std::memory_order_relaxed);
    if (fixed >= 0) return fixed != 0;
    const VSocketHandle s = VSocketCreate(true, SOCK_DGRAM);
    if (s < 0) return false;
    const bool routed = VSocketConnectTo(s, kVSockKindIpv6, kProbePort, kProbeTarget, nullptr);
    VSocketClose(s);
    return routed;
}

void VSocketFailForTesting(VSocketOp op, int error, int32_t afterCalls, int32_t times) {
    if (op < 0 || op >= kVSocketOpCount) return;
    g_socketFaults[op].Arm(error, afterCalls, times);
}

void VSocketLimitSendForTesting(int32_t maxBytes) {
    g_sendCap.store(maxBytes < 0 ? 0 : maxBytes, std::memory_order_relaxed);
}

void VSocketLimitRecvForTesting(int32_t maxBytes) {
    g_recvCap.store(maxBytes < 0 ? 0 : maxBytes, std::memory_order_relaxed);
}

void VProbeIpv6SetForTesting(int32_t answer) {
    g_probeAnswer.store(answer < 0 ? -1 : answer != 0 ? 1 : 0, std::memory_order_relaxed);
}

void VSocketResetFaultsForTesting() {
    for (int op = 0; op < kVSocketOpCount; ++op) VSocketFailForTesting(VSocketOp(op), 0, 0);
    VSocketLimitSendForTesting(0);
    VSocketLimitRecvForTesting(0);
    VProbeIpv6SetForTesting(-1);
}
