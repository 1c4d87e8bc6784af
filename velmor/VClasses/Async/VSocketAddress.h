// The address record shared by the resolver and the sockets: a local socket path, an IPv4 or an
// IPv6 address, with a port. The record has a fixed size and layout so that lists of them can be
// copied and compared as plain data.
#pragma once

#include "Base/Platform/VSysSocket.h"

#include <cstdint>

class VSocketAddress {
public:
    static constexpr uint8_t kKindEmpty = 0;
    static constexpr uint8_t kKindLocal = 1;
    static constexpr uint8_t kKindIpv4 = 4;
    static constexpr uint8_t kKindIpv6 = 6;
    static constexpr int kPathSize = 108;

    uint8_t kind = kKindEmpty;
    uint8_t reserved = 0;
    uint16_t port = 0;          // host byte order
    uint8_t address[16] = {};   // network order; IPv4 uses the first 4
    char path[kPathSize] = {};  // NUL-terminated, for a local socket

    void Clear();
    // The all-zero address of IPv6 when the flag is set, else of IPv4.
    [[nodiscard]] static VSocketAddress Any(bool ipv6, uint16_t port);
    // An IP literal, bracketed or not, with an optional zone after "%" that is not kept; the
    // empty record when the text is no literal or has 64 characters or more.
    [[nodiscard]] static VSocketAddress ParseLiteral(const char* text, uint16_t port);
    // Same non-zero kind and same address (the path for a local socket); ports are not compared.
    [[nodiscard]] static bool Equals(const VSocketAddress& a, const VSocketAddress& b);
    // The 16 address bytes of an IPv6 record, else null.
    [[nodiscard]] const uint8_t* Ipv6Bytes() const;

    // bind or connect with the native form of the address: true when the call succeeds. A
    // local path must have 1 to 107 bytes and must not begin with "@"; an empty record is
    // refused. A non-blocking connect still under way gives false with EINPROGRESS as
    // VSocketLastError.
    [[nodiscard]] static bool Bind(VSocketHandle socket, const VSocketAddress& address);
    [[nodiscard]] static bool Connect(VSocketHandle socket, const VSocketAddress& address);
};

static_assert(sizeof(VSocketAddress) == 128);
