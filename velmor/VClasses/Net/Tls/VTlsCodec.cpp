#include "Net/Tls/VTlsCodec.h"

#include <cstring>

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kExtKeyShare = 51;
constexpr int32_t kMaxSessionId = 32;

}  // namespace

int32_t VTlsCodec::WriteHandshakeHeader(uint8_t type, int32_t bodyLength, uint8_t* out) {
    if (!out || bodyLength < 0 || bodyLength > kMaxBodyLength) return -1;
    out[0] = type;
    out[1] = uint8_t(bodyLength >> 16);
    out[2] = uint8_t(bodyLength >> 8);
    out[3] = uint8_t(bodyLength);
    return 4;
}

bool VTlsCodec::ReadHandshakeHeader(const uint8_t* data, int32_t length, uint8_t* type, int32_t* bodyLength) {
    if (!data || !type || !bodyLength || length < 4) return false;
    *type = data[0];
    *bodyLength = int32_t(data[1]) << 16 | int32_t(data[2]) << 8 | int32_t(data[3]);
    return true;
}

bool VTlsCodec::ReadServerHello13(const uint8_t* body, int32_t bodyLength, uint8_t* random, uint16_t* suite,
                                  uint16_t* group, uint8_t* keyShare, int32_t keyShareRoom,
                                  int32_t* keyShareLength, uint16_t* version) {
    if (!body || !random || !suite || !group || !keyShare || !keyShareLength || !version) return false;
    if (bodyLength < 38 || keyShareRoom < 1) return false;
    *suite = 0;
    *group = 0;
    *keyShareLength = 0;
    *version = 0;
    std::memcpy(random, body + 2, 32);
    const int32_t sessionId = body[34];
    if (sessionId > kMaxSessionId) return false;
    int32_t at = 35 + sessionId;
    if (at + 5 > bodyLength) return false;
    *suite = Be16(body + at);
    if (body[at + 2] != 0) return false;
    const int32_t extLength = Be16(body + at + 3);
    at += 5;
    const int32_t end = at + extLength;
    if (end > bodyLength) return false;
    while (at < end) {
        if (end - at < 4) return false;
        const uint16_t type = Be16(body + at);
        const int32_t length = Be16(body + at + 2);
        at += 4;
        if (length > end - at) return false;
        const uint8_t* ext = body + at;
        if (type == kExtSupportedVersions) {
            if (length != 2) return false;
            *version = Be16(ext);
        } else if (type == kExtKeyShare) {
            if (length < 4) return false;
            const int32_t k = Be16(ext + 2);
            if (k + 4 != length || k > keyShareRoom) return false;
            *group = Be16(ext);
            std::memcpy(keyShare, ext + 4, size_t(k));
            *keyShareLength = k;
        }
        at += length;
    }
    return *version == 0x0304 && *keyShareLength >= 1;
}

bool VTlsCodec::FindServerHelloExtension(const uint8_t* body, int32_t bodyLength, uint16_t type,
                                         const uint8_t** data, int32_t* length) {
    if (!body || !data || !length || bodyLength < 35) return false;
    const int32_t sessionId = body[34];
    if (sessionId > kMaxSessionId) return false;
    int32_t at = 35 + sessionId + 3;
    if (at + 2 > bodyLength) return false;
    const int32_t end = at + 2 + Be16(body + at);
    at += 2;
    if (end > bodyLength) return false;
    while (end - at >= 4) {
        const uint16_t t = Be16(body + at);
        const int32_t n = Be16(body + at + 2);
        at += 4;
        if (n > end - at) return false;
        if (t == type) {
            *data = body + at;
            *length = n;
            return true;
        }
        at += n;
    }
    return false;
}
