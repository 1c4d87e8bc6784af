// Connecting a VTcpSocket through a SOCKS proxy: SOCKS4 and its 4a form with the name resolved by
// the proxy, and SOCKS5 (RFC 1928) with user name and password authentication (RFC 1929). One
// deadline covers the resolution, the connect to the proxy and every exchange.
#include "Async/VDnsQuery.h"
#include "Async/VError.h"
#include "Async/VIpText.h"
#include "Async/VTcpSocket.h"
#include "Async/VTcpSocketInternal.h"
#include "Base/Memory/VMemory.h"

#include <cstring>

namespace {

constexpr uint8_t kSocks4Version = 0x04;
constexpr uint8_t kSocks4Granted = 0x5A;
constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kSocksCommandConnect = 0x01;
constexpr uint8_t kSocks5MethodNone = 0x00;
constexpr uint8_t kSocks5MethodPassword = 0x02;
constexpr uint8_t kSocks5NoAcceptableMethod = 0xFF;
constexpr uint8_t kSocks5PasswordVersion = 0x01;  // RFC 1929 sub-negotiation
constexpr uint8_t kSocks5AddressIpv4 = 0x01;
constexpr uint8_t kSocks5AddressName = 0x03;
constexpr uint8_t kSocks5AddressIpv6 = 0x04;
// Bound addresses of a reply are read away in pieces of this size.
constexpr int32_t kDiscardPiece = 256;

// The milliseconds left until deadline as a receive or connect time-out: 0 (none) without a
// deadline, else at least 1 and at most the unsigned 32-bit range.
uint32_t RemainingMs(uint64_t deadline) {
    // Zero is kept for "no limit", so a deadline that has already passed must give 1 below;
    // returning 0 there would turn an expired wait into an endless one.
    if (deadline == 0) return 0;
    const uint64_t now = VTcpSocket::NowMs();
    if (now >= deadline) return 1;
    const uint64_t left = deadline - now;
    return left > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(left);
}

// The time-out becomes one absolute time, computed once, so later steps share it instead of
// starting afresh. With 5000 ms allowed and 2000 ms spent on the lookup, RemainingMs gives the
// connect 3000.
uint64_t DeadlineAfter(uint32_t timeoutMs) { return timeoutMs == 0 ? 0 : VTcpSocket::NowMs() + timeoutMs; }

// Network byte order, high byte first: port 1080 (0x0438) is stored as 04 38.
void PutPort(uint8_t* at, uint16_t port) {
    at[0] = uint8_t(port >> 8);
    at[1] = uint8_t(port);
}

}  // namespace

// More than a test: on expiry it records the time-out and closes an open socket, so callers only
// have to return false. The descriptor check matters because the connect routines also call this
// before there is a connection.
bool VTcpSocket::WithinDeadline(uint64_t deadline) {
    if (deadline == 0 || NowMs() < deadline) return true;
    error_ = kVErrTimedOut;
    status_ = kStatusTimedOut;
    if (descriptor_ >= 0 && !closed_) Close();
    return false;
}

// After a failed exchange the position in the proxy's byte stream can no longer be relied on, so
// the connection is given up rather than reused.
void VTcpSocket::FailHandshake() { Close(); }

// Recv may deliver fewer bytes than asked for, so this loops until length bytes are in. The
// deadline is checked on every turn; a proxy that sends one byte at a time cannot stretch the
// total wait.
bool VTcpSocket::RecvExact(uint8_t* buffer, int32_t length, uint64_t deadline) {
    int32_t received = 0;
    while (received < length) {
        if (!WithinDeadline(deadline)) return false;
        const int32_t count = Recv(buffer + received, length - received, RemainingMs(deadline));
        if (count <= 0) {
            // Checked again so that a receive that failed because time ran out is reported as a
            // time-out; other failures and an early end of the stream go to FailHandshake.
            if (WithinDeadline(deadline)) FailHandshake();
            return false;
        }
        received += count;
    }
    return true;
}

// A partly sent message counts as a failure, since the proxy could not make sense of what follows.
// There is no deadline parameter, so callers check WithinDeadline first.
bool VTcpSocket::SendAll(const uint8_t* data, int32_t length) {
    if (Send(data, length) == length) return true;
    FailHandshake();
    return false;
}

bool VTcpSocket::ConnectSocks4(const char* host, uint16_t port, const char* proxyHost, uint16_t proxyPort,
                               const char* userId, bool remoteResolve, uint32_t timeoutMs) {
    // Bad arguments are refused before the deadline starts and before any connection is made.
    if (!host || !*host || !proxyHost || !*proxyHost) return false;
    if (std::strlen(host) > size_t(kMaxSocksField)) return false;
    if (userId && std::strlen(userId) > size_t(kMaxSocksField)) return false;
    const uint64_t deadline = DeadlineAfter(timeoutMs);

    uint8_t address[4] = {0, 0, 0, 1};  // the 4a form's marker
    const char* name = nullptr;
    // A literal address is sent as it is, even with remoteResolve set. The value is copied without
    // a byte swap, so its bytes in memory must already be in network order.
    if (VIsIpv4Literal(host)) {
        const uint32_t value = VParseIpv4(host);
        std::memcpy(address, &value, sizeof address);
    } else if (remoteResolve) {
        name = host;
    } else {
        if (!WithinDeadline(deadline)) return false;
        VSocketAddress resolved[kMaxAddresses];
        VDnsQuery query(loop_);
        const int32_t count =
            query.Resolve(host, resolved, kMaxAddresses, kFamilyIpv4, RemainingMs(deadline));
        // A SOCKS4 request has room for four address bytes only, hence the IPv4 query; the first
        // result is used and the others are not tried. No proxy connection exists yet, so there is
        // nothing to close.
        if (count <= 0 || resolved[0].kind != VSocketAddress::kKindIpv4) return false;
        std::memcpy(address, resolved[0].address, sizeof address);
    }
    // The lookup may have used up the time. Without this check RemainingMs would still grant the
    // connect 1 ms.
    if (!WithinDeadline(deadline)) return false;
    if (!Connect(proxyHost, proxyPort, RemainingMs(deadline))) return false;
    return Socks4Handshake(address, name, port, userId, deadline);
}

bool VTcpSocket::Socks4Handshake(const uint8_t address[4], const char* name, uint16_t port,
                                 const char* userId, uint64_t deadline) {
    // Scanning at most one byte past the limit is enough to tell a field that just fits from one
    // that is too long.
    const size_t userLength = userId ? strnlen(userId, size_t(kMaxSocksField) + 1) : 0;
    const size_t nameLength = name ? strnlen(name, size_t(kMaxSocksField) + 1) : 0;
    if (userLength > size_t(kMaxSocksField) || nameLength > size_t(kMaxSocksField)) {
        FailHandshake();
        return false;
    }
    uint8_t request[8 + 2 * (kMaxSocksField + 1)];
    request[0] = kSocks4Version;
    request[1] = kSocksCommandConnect;
    PutPort(request + 2, port);
    std::memcpy(request + 4, address, 4);
    size_t at = 8;
    if (userLength) std::memcpy(request + at, userId, userLength);
    at += userLength;
    // The terminator is sent even for an empty user id, because the proxy finds the end of the
    // field, and the start of a 4a name, by it.
    request[at++] = 0;
    if (name) {
        std::memcpy(request + at, name, nameLength);
        at += nameLength;
        request[at++] = 0;
    }
    if (!WithinDeadline(deadline) || !SendAll(request, int32_t(at))) return false;
    uint8_t reply[8];
    if (!RecvExact(reply, sizeof reply, deadline)) return false;
    // The reply starts with 0, not with the protocol version 4. Its last six bytes are read but
    // not used, so that they do not reach the caller as data.
    if (reply[0] != 0x00 || reply[1] != kSocks4Granted) {
        FailHandshake();
        return false;
    }
    return true;
}

bool VTcpSocket::ConnectSocks5(const char* host, uint16_t port, const char* proxyHost, uint16_t proxyPort,
                               const char* user, const char* password, uint32_t timeoutMs) {
    if (!host || !*host || !proxyHost || !*proxyHost) return false;
    if (std::strlen(host) > size_t(kMaxSocksField)) return false;
    // User and password come together or not at all. The host is not resolved here; a name goes to
    // the proxy in the request.
    if ((user == nullptr) != (password == nullptr)) return false;
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    if (!WithinDeadline(deadline)) return false;
    if (!Connect(proxyHost, proxyPort, RemainingMs(deadline))) return false;
    return Socks5Handshake(host, port, user, password, deadline);
}

// Runs in strict order: method choice, password exchange if chosen, connect request, reply.
// Success leaves the stream at the first byte from the destination.
bool VTcpSocket::Socks5Handshake(const char* host, uint16_t port, const char* user, const char* password,
                                 uint64_t deadline) {
    const size_t hostLength = host ? strnlen(host, size_t(kMaxSocksField) + 1) : 0;
    if (hostLength == 0 || hostLength > size_t(kMaxSocksField)) {
        FailHandshake();
        return false;
    }
    const bool offerPassword = (user && *user) || (password && *password);
    // Version, number of methods, methods. Without a password only 05 01 00 is sent and the fourth
    // byte stays behind; with one it is 05 02 00 02.
    const uint8_t greeting[4] = {kSocks5Version, uint8_t(offerPassword ? 2 : 1), kSocks5MethodNone,
                                 kSocks5MethodPassword};
    if (!WithinDeadline(deadline) || !SendAll(greeting, offerPassword ? 4 : 3)) return false;
    uint8_t choice[2];
    if (!RecvExact(choice, sizeof choice, deadline)) return false;
    // A proxy that picks the password method without having been offered it is refused.
    const bool passwordChosen = choice[1] == kSocks5MethodPassword && offerPassword;
    if (choice[0] != kSocks5Version || choice[1] == kSocks5NoAcceptableMethod ||
        (choice[1] != kSocks5MethodNone && !passwordChosen)) {
        FailHandshake();
        return false;
    }

    if (passwordChosen) {
        const size_t userLength = user ? strnlen(user, size_t(kMaxSocksField) + 1) : 0;
        const size_t passwordLength = password ? strnlen(password, size_t(kMaxSocksField) + 1) : 0;
        // Each length travels in one byte and neither field may be empty. One empty field is
        // noticed only here, so it does no harm when the proxy chooses no authentication.
        if (userLength == 0 || userLength > size_t(kMaxSocksField) || passwordLength == 0 ||
            passwordLength > size_t(kMaxSocksField)) {
            FailHandshake();
            return false;
        }
        uint8_t credentials[3 + 2 * kMaxSocksField];
        size_t at = 0;
        credentials[at++] = kSocks5PasswordVersion;
        credentials[at++] = uint8_t(userLength);
        std::memcpy(credentials + at, user, userLength);
        at += userLength;
        credentials[at++] = uint8_t(passwordLength);
        std::memcpy(credentials + at, password, passwordLength);
        at += passwordLength;
        // The result is kept so that the stack copy of the password is wiped whether or not the
        // send succeeded.
        const bool sent = WithinDeadline(deadline) && SendAll(credentials, int32_t(at));
        VSecureZero(credentials, sizeof credentials);
        if (!sent) return false;
        uint8_t verdict[2];
        if (!RecvExact(verdict, sizeof verdict, deadline)) return false;
        if (verdict[0] != kSocks5PasswordVersion || verdict[1] != 0x00) {
            FailHandshake();
            return false;
        }
    }

    uint8_t request[4 + 1 + kMaxSocksField + 2];
    request[0] = kSocks5Version;
    request[1] = kSocksCommandConnect;
    request[2] = 0x00;
    size_t at = 4;
    const VSocketAddress literal = VSocketAddress::ParseLiteral(host, port);
    if (VIsIpv4Literal(host)) {
        request[3] = kSocks5AddressIpv4;
        const uint32_t value = VParseIpv4(host);
        std::memcpy(request + at, &value, 4);
        at += 4;
    } else if (literal.kind == VSocketAddress::kKindIpv6) {
        request[3] = kSocks5AddressIpv6;
        std::memcpy(request + at, literal.address, 16);
        at += 16;
    } else {
        // Whatever is neither kind of literal goes as a name behind a length byte. "a.example"
        // with port 443 gives 05 01 00 03 09, nine characters, 01 BB: 16 bytes.
        request[3] = kSocks5AddressName;
        request[at++] = uint8_t(hostLength);
        std::memcpy(request + at, host, hostLength);
        at += hostLength;
    }
    PutPort(request + at, port);
    at += 2;
    if (!WithinDeadline(deadline) || !SendAll(request, int32_t(at))) return false;

    // Only the fixed part is read first, since the address type in its last byte decides how much
    // follows.
    uint8_t reply[4];
    if (!RecvExact(reply, sizeof reply, deadline)) return false;
    int32_t boundLength = 0;
    if (reply[0] == kSocks5Version && reply[1] == 0x00) {
        if (reply[3] == kSocks5AddressIpv4) {
            boundLength = 4;
        } else if (reply[3] == kSocks5AddressIpv6) {
            boundLength = 16;
        } else if (reply[3] == kSocks5AddressName) {
            uint8_t nameLength = 0;
            if (!RecvExact(&nameLength, 1, deadline)) return false;
            boundLength = nameLength;
        } else {
            boundLength = -1;
        }
    } else {
        boundLength = -1;
    }
    if (boundLength < 0) {
        FailHandshake();
        return false;
    }
    uint8_t discard[kDiscardPiece];
    // The bound address and its two-byte port must be consumed, or the caller's first receive
    // would return them as data. IPv4 leaves 6 bytes, one piece; a 255-byte name leaves 257, read
    // as 256 and 1.
    for (int32_t left = boundLength + 2; left > 0;) {
        const int32_t piece = left < kDiscardPiece ? left : kDiscardPiece;
        if (!RecvExact(discard, piece, deadline)) return false;
        left -= piece;
    }
    return true;
}
