#include "Async/VIpText.h"

#include <cstring>

namespace {

// Longest text from the start of an embedded IPv4 group to the zone or the end.
constexpr int kMaxIpv4TailLength = 63;

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly `length` bytes as a dotted quad: four parts of 1 to 3 decimal digits, each at most
// 255, leading zeros read as decimal.
bool ReadDottedQuad(const char* text, size_t length, uint8_t out[4]) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= length || text[at] != '.') return false;
            ++at;
        }
        int value = 0;
        int digits = 0;
        while (at < length && text[at] >= '0' && text[at] <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + (text[at] - '0');
            ++at;
        }
        if (digits == 0 || value > 255) return false;
        out[part] = uint8_t(value);
    }
    return at == length;
}

bool ParseIpv6Bytes(const char* text, uint8_t out[16]) {
    uint16_t head[8];
    uint16_t tail[8];
    int headCount = 0;
    int tailCount = 0;
    bool compressed = false;
    const char* p = text;

    if (*p == ':') {
        if (p[1] != ':') return false;
        compressed = true;
        p += 2;
    }
    // Each turn reads one group (or the embedded IPv4 tail) and what follows it.
    while (*p != '\0' && *p != '%') {
        uint16_t* groups = compressed ? tail : head;
        int& count = compressed ? tailCount : headCount;
        // An embedded IPv4 tail is recognised by a "." before the next ":", "%" or the end.
        const char* end = p;
        while (*end != '\0' && *end != '%' && *end != ':') ++end;
        if (std::memchr(p, '.', size_t(end - p)) != nullptr) {
            if (*end == ':') return false;  // the tail must be the last thing in the address
            const size_t length = size_t(end - p);
            uint8_t quad[4];
            if (length > size_t(kMaxIpv4TailLength) || !ReadDottedQuad(p, length, quad)) return false;
            if (headCount + tailCount + 2 > 8) return false;
            groups[count++] = uint16_t(quad[0] << 8 | quad[1]);
            groups[count++] = uint16_t(quad[2] << 8 | quad[3]);
            p = end;
            break;
        }
        unsigned value = 0;
        int digits = 0;
        for (int d; (d = HexDigitValue(*p)) >= 0; ++p) {
            if (++digits > 4) return false;
            value = value << 4 | unsigned(d);
        }
        if (digits == 0) return false;
        if (headCount + tailCount >= 8) return false;
        groups[count++] = uint16_t(value);
        if (*p == '\0' || *p == '%') break;
        if (*p != ':') return false;
        if (p[1] == ':') {
            if (compressed) return false;
            compressed = true;
            p += 2;
            continue;
        }
        ++p;
        if (*p == '\0' || *p == '%') return false;
    }
    if (*p == '%' && p[1] == '\0') return false;
    if (*p != '\0' && *p != '%') return false;

    const int total = headCount + tailCount;
    if (compressed ? total >= 8 : total != 8) return false;
    std::memset(out, 0, 16);
    for (int i = 0; i < headCount; ++i) {
        out[2 * i] = uint8_t(head[i] >> 8);
        out[2 * i + 1] = uint8_t(head[i]);
    }
    const int tailStart = 8 - tailCount;
    for (int i = 0; i < tailCount; ++i) {
        out[2 * (tailStart + i)] = uint8_t(tail[i] >> 8);
        out[2 * (tailStart + i) + 1] = uint8_t(tail[i]);
    }
    return true;
}

}  // namespace

uint32_t VParseIpv4(const char* text) {
    uint8_t quad[4];
    if (text == nullptr || !ReadDottedQuad(text, std::strlen(text), quad)) return 0;
    return uint32_t(quad[0]) | uint32_t(quad[1]) << 8 | uint32_t(quad[2]) << 16 | uint32_t(quad[3]) << 24;
}

bool VIsIpv4Literal(const char* text) {
    uint8_t quad[4];
    return text != nullptr && ReadDottedQuad(text, std::strlen(text), quad);
}

VByteBuffer VParseIpv6(const char* text) {
    uint8_t bytes[16];
    if (text == nullptr || !ParseIpv6Bytes(text, bytes)) return VByteBuffer();
    return VByteBuffer::FromBytes(bytes, 16);
}

bool VIsIpv6Literal(const char* text) { return VParseIpv6(text).Size() == 16; }
