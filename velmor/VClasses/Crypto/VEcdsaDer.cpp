#include "Crypto/VEcdsaDer.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VConstantTime.h"

#include <cstring>

namespace {

constexpr int kEcdsaDerScratch = 128;

// An INTEGER's content must be positive and minimal: no sign bit, no needless leading zero.
bool EcdsaDerIntegerOk(const uint8_t* content, int length) {
    if (content[0] & 0x80) return false;
    if (length == 1) return content[0] != 0;
    return content[0] != 0 || (content[1] & 0x80) != 0;
}

// Content of a positive value without its sign byte: where it starts and how long it is.
void EcdsaDerMagnitude(const uint8_t* content, int length, const uint8_t** start, int* size) {
    if (content[0] == 0) {
        *start = content + 1;
        *size = length - 1;
    } else {
        *start = content;
        *size = length;
    }
}

// The first nonzero byte of a width-byte value, or width when it is all zero.
int EcdsaDerFirstNonzero(const uint8_t* value, int width) {
    int i = 0;
    while (i < width && value[i] == 0) ++i;
    return i;
}

}  // namespace

bool VEcdsaDer::Decode(const uint8_t* der, int32_t derLength, uint8_t* r, uint8_t* s, int32_t width) {
    if (width < 1 || width > kMaxWidth) return false;
    auto refuse = [&]() {
        if (r) std::memset(r, 0, size_t(width));
        if (s) std::memset(s, 0, size_t(width));
        return false;
    };
    if (!der || !r || !s || derLength < 8 || der[0] != 0x30) return refuse();
    int header;
    int seqLength;
    if (der[1] < 0x80) {
        header = 2;
        seqLength = der[1];
    } else if (der[1] == 0x81 && der[2] >= 0x80) {
        header = 3;
        seqLength = der[2];
    } else {
        return refuse();
    }
    if (seqLength + header != derLength) return refuse();
    int pos = header;
    if (pos + 2 > derLength || der[pos] != 0x02) return refuse();
    const int rLength = der[pos + 1];
    if (rLength < 1 || rLength > 127) return refuse();
    const uint8_t* rContent = der + pos + 2;
    pos += 2 + rLength;
    // r must end before the input does: s's tag and length follow.
    if (pos + 2 > derLength) return refuse();
    if (!EcdsaDerIntegerOk(rContent, rLength)) return refuse();
    if (der[pos] != 0x02) return refuse();
    const int sLength = der[pos + 1];
    if (sLength < 1 || sLength > 127) return refuse();
    if (header + 2 + rLength + 2 + sLength != derLength) return refuse();
    const uint8_t* sContent = der + pos + 2;
    if (!EcdsaDerIntegerOk(sContent, sLength)) return refuse();
    const uint8_t* rStart;
    const uint8_t* sStart;
    int rSize, sSize;
    EcdsaDerMagnitude(rContent, rLength, &rStart, &rSize);
    EcdsaDerMagnitude(sContent, sLength, &sStart, &sSize);
    if (rSize > width || sSize > width) return refuse();
    uint8_t rWork[kEcdsaDerScratch] = {}, sWork[kEcdsaDerScratch] = {};
    std::memcpy(rWork + (width - rSize), rStart, size_t(rSize));
    std::memcpy(sWork + (width - sSize), sStart, size_t(sSize));
    const bool zero = VConstTimeIsZero(rWork, width) || VConstTimeIsZero(sWork, width);
    if (!zero) {
        std::memcpy(r, rWork, size_t(width));
        std::memcpy(s, sWork, size_t(width));
    }
    VSecureZero(rWork, sizeof rWork);
    VSecureZero(sWork, sizeof sWork);
    return zero ? refuse() : true;
}

bool VEcdsaDer::DecodeP256(const uint8_t* der, int32_t derLength, uint8_t* out) {
    if (!out) return false;
    return Decode(der, derLength, out, out + 32, 32);
}

int32_t VEcdsaDer::Encode(const uint8_t* r, const uint8_t* s, int32_t width, uint8_t* out) {
    if (!r || !s || !out || width < 1 || width > kMaxWidth) return 0;
    uint8_t rWork[kEcdsaDerScratch] = {}, sWork[kEcdsaDerScratch] = {};
    std::memcpy(rWork, r, size_t(width));
    std::memcpy(sWork, s, size_t(width));
    const int rFirst = EcdsaDerFirstNonzero(rWork, width);
    const int sFirst = EcdsaDerFirstNonzero(sWork, width);
    int32_t total = 0;
    if (rFirst < width && sFirst < width) {
        const int rPad = (rWork[rFirst] & 0x80) ? 1 : 0;
        const int sPad = (sWork[sFirst] & 0x80) ? 1 : 0;
        const int rLength = width - rFirst + rPad;
        const int sLength = width - sFirst + sPad;
        const int content = 2 + rLength + 2 + sLength;
        if (content <= 255) {
            int pos = 0;
            out[pos++] = 0x30;
            if (content >= 128) out[pos++] = 0x81;
            out[pos++] = uint8_t(content);
            out[pos++] = 0x02;
            out[pos++] = uint8_t(rLength);
            if (rPad) out[pos++] = 0x00;
            std::memcpy(out + pos, rWork + rFirst, size_t(width - rFirst));
            pos += width - rFirst;
            out[pos++] = 0x02;
            out[pos++] = uint8_t(sLength);
            if (sPad) out[pos++] = 0x00;
            std::memcpy(out + pos, sWork + sFirst, size_t(width - sFirst));
            pos += width - sFirst;
            total = pos;
        }
    }
    VSecureZero(rWork, sizeof rWork);
    VSecureZero(sWork, sizeof sWork);
    return total;
}

int32_t VEcdsaDer::EncodeP256(const uint8_t* rs, uint8_t* out) {
    if (!out) return 0;
    if (!rs) {
        std::memset(out, 0, 72);
        return 0;
    }
    return Encode(rs, rs + 32, 32, out);
}
