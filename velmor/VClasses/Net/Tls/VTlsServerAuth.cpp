// Who the server is: the pinned-key check and the clock that certificate checks compare with.
#include "Base/Buffer/VBase64.h"
#include "Base/Time/VTime.h"
#include "Crypto/VSha256.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/VX509Certificate.h"

#include <cstring>

namespace {

void PutDigits(char* out, int32_t value, int32_t count) {
    for (int32_t i = count - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

int32_t VTlsUtcNow(char* out) {
    if (!out) return 0;
    const int64_t now = VNowUnixSeconds();
    VCivilTime c{};
    VUnixToCivil(now > 0 ? uint64_t(now) : 0, &c);
    PutDigits(out, c.year, 4);
    PutDigits(out + 4, c.month, 2);
    PutDigits(out + 6, c.day, 2);
    PutDigits(out + 8, c.hour, 2);
    PutDigits(out + 10, c.minute, 2);
    PutDigits(out + 12, c.second, 2);
    return 14;
}

bool VTlsConnection::CheckPinnedKey(const uint8_t* der, int32_t length) const {
    if (pinnedKeys.IsEmpty()) return true;
    const uint8_t* spki;
    int32_t spkiLength;
    if (!der || length <= 0 || !VX509Certificate::FindSpki(der, length, &spki, &spkiLength)) return false;
    uint8_t digest[VSha256::kDigestSize];
    VSha256::Digest(spki, spkiLength, digest);
    char text[VBase64EncodedLength(VSha256::kDigestSize)];
    VBase64Encode(digest, sizeof digest, text);
    const char* entry = pinnedKeys.Data();
    const char* const end = entry + pinnedKeys.Length();
    while (entry <= end) {
        const char* stop = static_cast<const char*>(std::memchr(entry, ';', size_t(end - entry)));
        if (!stop) stop = end;
        if (size_t(stop - entry) == sizeof text && std::memcmp(entry, text, sizeof text) == 0) return true;
        entry = stop + 1;
    }
    return false;
}
