// Fuzzes host text: the first byte picks the IPv4 or IPv6 parser, the literal of the address record
// or the ASCII conversion of host names; the rest is the text.
#include "Async/VIdna.h"
#include "Async/VIpText.h"
#include "Async/VSocketAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* t = text.c_str();
    switch (data[0] % 4) {
    case 0: {
        const uint32_t value = VParseIpv4(t);
        const bool literal = VIsIpv4Literal(t);
        if (!literal && value != 0) std::abort();
        if (literal) {
            // The value printed back reads the same.
            char again[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &value, again, sizeof again) == nullptr) std::abort();
            if (!VIsIpv4Literal(again) || VParseIpv4(again) != value) std::abort();
        }
        break;
    }
    case 1: {
        const VByteBuffer bytes = VParseIpv6(t);
        if (!bytes.IsEmpty() && bytes.Size() != 16) std::abort();
        if (VIsIpv6Literal(t) != (bytes.Size() == 16)) std::abort();
        if (bytes.Size() == 16) {
            char again[INET6_ADDRSTRLEN];
            if (inet_ntop(AF_INET6, bytes.Data(), again, sizeof again) == nullptr) std::abort();
            const VByteBuffer back = VParseIpv6(again);
            if (back.Size() != 16 || std::memcmp(back.Data(), bytes.Data(), 16) != 0) std::abort();
        }
        break;
    }
    case 2: {
        const VSocketAddress a = VSocketAddress::ParseLiteral(t, 443);
        if (a.kind != VSocketAddress::kKindEmpty && a.kind != VSocketAddress::kKindIpv4 &&
            a.kind != VSocketAddress::kKindIpv6)
            std::abort();
        if ((a.kind == VSocketAddress::kKindEmpty) != (a.port == 0)) std::abort();
        break;
    }
    default: {
        const VString ascii = VIdnaToAscii(t);
        if (ascii.IsEmpty()) break;
        // Every label keeps its place, and non-ASCII bytes never get through.
        const char* out = ascii.Data();
        if (std::any_of(out, out + ascii.Length(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            std::abort();
        if (std::count(out, out + ascii.Length(), '.') !=
            std::count(text.begin(), text.begin() + std::strlen(t), '.'))
            std::abort();
        break;
    }
    }
    return 0;
}
