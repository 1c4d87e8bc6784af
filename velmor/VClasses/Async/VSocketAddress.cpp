/*
 * Builds and compares address records and passes them to the socket calls. The kind says which of
 * the other fields count, and parsing sets it only on success, so a refused text leaves the empty
 * kind. Bind and Connect hand over all fields and leave the choice by kind to the platform layer.
 */
#include "Async/VSocketAddress.h"

#include "Async/VNetInit.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// The literal is copied into a buffer of this size, terminator included.
constexpr int kLiteralBufferSize = 64;

}  // namespace

void VSocketAddress::Clear() { *this = VSocketAddress(); }

VSocketAddress VSocketAddress::Any(bool ipv6, uint16_t port) {
    VSocketAddress a;
    a.kind = ipv6 ? kKindIpv6 : kKindIpv4;
    a.port = port;
    return a;
}

VSocketAddress VSocketAddress::ParseLiteral(const char* text, uint16_t port) {
    VSocketAddress result;
    if (text == nullptr || !VNetInit()) return result;
    const char* p = text;
    const bool bracket = *p == '[';
    if (bracket) ++p;
    char buffer[kLiteralBufferSize];
    int length = 0;
    while (length < kLiteralBufferSize - 1 && *p != '\0' && *p != ']' && *p != '%') buffer[length++] = *p++;
    buffer[length] = '\0';
    if (*p == '%')
        while (*p != '\0' && *p != ']') ++p;
    // For "[::1%eth0]" the buffer holds "::1" and p has passed the zone; the bracket it stands on
    // must be the last character.
    if (bracket) {
        if (*p != ']' || p[1] != '\0') return result;
        ++p;
    } else if (*p == ']') {
        return result;
    }
    // An unbracketed text of 64 characters fails here, because the copy stopped at 63 with p short
    // of the end.
    if (*p != '\0' || length == 0) return result;

    if (inet_pton(AF_INET, buffer, result.address) == 1) {
        result.kind = kKindIpv4;
    } else if (inet_pton(AF_INET6, buffer, result.address) == 1) {
        result.kind = kKindIpv6;
    } else {
        // Drops anything the two attempts may have written into the address bytes.
        result.Clear();
        return result;
    }
    result.port = port;
    return result;
}

bool VSocketAddress::Equals(const VSocketAddress& a, const VSocketAddress& b) {
    if (a.kind == kKindEmpty || a.kind != b.kind) return false;
    switch (a.kind) {
    case kKindLocal: return std::strncmp(a.path, b.path, kPathSize) == 0;
    case kKindIpv4: return std::memcmp(a.address, b.address, 4) == 0;
    case kKindIpv6: return std::memcmp(a.address, b.address, 16) == 0;
    default: return false;
    }
}

const uint8_t* VSocketAddress::Ipv6Bytes() const { return kind == kKindIpv6 ? address : nullptr; }

bool VSocketAddress::Bind(VSocketHandle socket, const VSocketAddress& address) {
    return VSocketBindTo(socket, address.kind, address.port, address.address, address.path);
}

bool VSocketAddress::Connect(VSocketHandle socket, const VSocketAddress& address) {
    return VSocketConnectTo(socket, address.kind, address.port, address.address, address.path);
}
