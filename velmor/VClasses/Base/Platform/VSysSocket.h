// The socket calls of the OS layer over BSD sockets: opening, closing, binding and connecting,
// one send or receive, socket options, host and address lookups, and the IPv6 route probe.
// Every call is synchronous, thread-safe and touches no event loop.
//
// Sockets are opened close-on-exec and non-blocking, and every send passes MSG_NOSIGNAL so that a
// peer that has gone away gives EPIPE instead of killing the process. A non-blocking connect
// that is still under way fails with EINPROGRESS as its error. Only a descriptor below 0 is
// invalid. Errors are errno values, kept per thread for VSocketLastError.
//
// Tests can make any call fail with a chosen errno and can cap the bytes one send or receive
// moves, to reach the error and short-transfer paths of the code above.
#pragma once

#include <climits>
#include <cstdint>

using VSocketHandle = int64_t;
constexpr VSocketHandle kVInvalidSocket = -1;

// Address families and socket types (the kernel's values; VSysSocket.cpp checks them).
constexpr int32_t kVSockFamilyLocal = 1;
constexpr int32_t kVSockFamilyIpv4 = 2;
constexpr int32_t kVSockFamilyIpv6 = 10;
constexpr int32_t kVSockStream = 1;
constexpr int32_t kVSockDgram = 2;
constexpr int32_t kVSockRaw = 3;

// Kinds of address, as in VSocketAddress: a local socket path, IPv4 or IPv6.
constexpr uint8_t kVSockKindLocal = 1;
constexpr uint8_t kVSockKindIpv4 = 4;
constexpr uint8_t kVSockKindIpv6 = 6;
// A local socket path holds at most this many bytes before its terminator.
constexpr int32_t kVSockMaxPath = 107;

// A socket of the family, type and protocol, close-on-exec and non-blocking; kVInvalidSocket on
// failure.
[[nodiscard]] VSocketHandle VSocketOpen(int32_t family, int32_t type, int32_t protocol);
// An IPv6 (flag set) or IPv4 socket: kVSockDgram gives UDP, kVSockRaw ICMP (which needs
// CAP_NET_RAW; without it the call fails), every other type a TCP stream.
[[nodiscard]] VSocketHandle VSocketCreate(bool ipv6, int32_t type);
void VSocketClose(VSocketHandle socket);
// The errno of the last socket call of this thread that failed.
[[nodiscard]] int32_t VSocketLastError();
// The socket's pending error (SO_ERROR), or -1 when it cannot be read.
[[nodiscard]] int32_t VSocketPendingError(VSocketHandle socket);
// One receive or send: the bytes moved, 0 for a receive at the end of the stream, -1 on
// failure. A negative size is taken as 2147483647.
[[nodiscard]] int32_t VSocketRecv(VSocketHandle socket, void* buffer, int32_t size);
[[nodiscard]] int32_t VSocketSend(VSocketHandle socket, const void* data, int32_t length);
[[nodiscard]] bool VSocketSetNonBlocking(VSocketHandle socket, bool on);
[[nodiscard]] bool VSocketSetNoDelay(VSocketHandle socket, bool on);

// Bind or connect to an address given by kind: for kVSockKindIpv4 the first 4 bytes of address,
// for kVSockKindIpv6 all 16 (network order), with the port in host order; for kVSockKindLocal
// the NUL-terminated path, which must be 1 to kVSockMaxPath bytes and must not begin with "@"
// (no abstract names). True when the call succeeds; any other kind or path is refused.
[[nodiscard]] bool VSocketBindTo(VSocketHandle socket, uint8_t kind, uint16_t port, const uint8_t* address,
                                 const char* path);
[[nodiscard]] bool VSocketConnectTo(VSocketHandle socket, uint8_t kind, uint16_t port, const uint8_t* address,
                                    const char* path);

// Forward lookup of host (family 4, 6 or 0 for both) for stream sockets: calls visit once per
// IPv4 or IPv6 result, in the resolver's order, with the kind and the address bytes (4 or 16).
// A visit that returns false stops the walk and makes the lookup fail. False when host is null,
// the lookup fails or gives no address.
using VSysAddressVisitor = bool (*)(uint8_t kind, const uint8_t* address, void* user);
[[nodiscard]] bool VSysResolveHost(const char* host, int32_t family, VSysAddressVisitor visit, void* user);
// Reverse lookup of an IPv4 or IPv6 address into buffer (always terminated, cut to size - 1
// bytes; empty on failure). With nameRequired an address without a name fails; without it the
// numeric text is the answer. True when the name is not empty.
[[nodiscard]] bool VSysAddressName(uint8_t kind, const uint8_t* address, bool nameRequired, char* buffer,
                                   int32_t size);

// True when the machine has a route for IPv6: an IPv6 UDP socket is connected to a global
// unicast address of a public name server, port 53, and closed. Nothing is sent.
[[nodiscard]] bool VProbeIpv6();

// --- Test seams ---
enum VSocketOp : int32_t {
    kVSocketOpOpen,
    kVSocketOpBind,
    kVSocketOpConnect,
    kVSocketOpSend,
    kVSocketOpRecv,
    kVSocketOpOption,  // VSocketSetNonBlocking, VSocketSetNoDelay
    kVSocketOpCount,
};
// After afterCalls more successful calls, the operation fails `times` calls in a row with error
// (an errno value), then works again; error 0 removes the fault.
void VSocketFailForTesting(VSocketOp op, int error, int32_t afterCalls, int32_t times = INT32_MAX);
// Caps the bytes one send or one receive moves (0 removes the cap).
void VSocketLimitSendForTesting(int32_t maxBytes);
void VSocketLimitRecvForTesting(int32_t maxBytes);
// Fixes the answer of VProbeIpv6: 0 false, 1 true, -1 asks the system again.
void VProbeIpv6SetForTesting(int32_t answer);
// Removes every fault, cap and fixed answer.
void VSocketResetFaultsForTesting();
