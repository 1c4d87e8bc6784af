/*
 * Turns a UTF-8 host name into ASCII one label at a time. VIdnaToAscii decodes each label with
 * VIdnaDecodeUtf8, copies it when it is pure ASCII and otherwise has VPunycodeEncode spell it in
 * ASCII behind a prefix. The encoder writes each non-ASCII character as a variable-length delta,
 * whose digit thresholds follow a bias adjusted after every insertion. An empty string signals
 * failure, so one bad label discards the whole host.
 */
#include "Async/VIdna.h"

#include <cstring>

namespace {

// Punycode's parameters (RFC 3492, section 5).
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr uint32_t kMaxUint32 = 0xFFFFFFFFu;

// Limits of one label: code points read, and the length of "xn--" plus its encoding.
constexpr int32_t kMaxLabelCodePoints = 256;
constexpr int32_t kMaxAceLabelLength = 63;
constexpr char kAcePrefix[] = "xn--";
constexpr int32_t kAcePrefixLength = 4;

char EncodeDigit(uint32_t d) { return d < 26 ? char('a' + d) : char('0' + (d - 26)); }

// Scales the last delta down so that the next one, if of similar size, takes few digits. For a
// first delta of 745 with six points, 745 / 700 gives 1, the loop is skipped as 1 is not above
// 455, and the bias becomes 36 * 1 / 39 = 0.
uint32_t AdaptBias(uint32_t delta, uint32_t numPoints, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Appends delta as a generalized variable-length integer under the given bias.
void AppendVariableInteger(VString& out, uint32_t delta, uint32_t bias) {
    uint32_t q = delta;
    for (uint32_t k = kBase;; k += kBase) {
        // The threshold stays within 1 to 26, and a digit below it ends the number. With bias 72,
        // delta 745 gives the digits 10, 21 and 0, written "kva".
        const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.AppendChar(EncodeDigit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
    }
    out.AppendChar(EncodeDigit(q));
}

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

int VIdnaDecodeUtf8(const uint8_t* bytes, int32_t length, uint32_t* codePoint) {
    if (bytes == nullptr || length <= 0 || codePoint == nullptr) return -1;
    const uint8_t lead = bytes[0];
    int32_t need;
    uint32_t value;
    uint32_t minimum;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
        need = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        need = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return -1;
    }
    if (length < need) return -1;
    for (int32_t i = 1; i < need; ++i) {
        if (!IsContinuation(bytes[i])) return -1;
        value = value << 6 | (bytes[i] & 0x3Fu);
    }
    // Catches what the lead byte let through: C0 80 yields 0, below the two-byte minimum of 0x80,
    // and a lead of F7 yields a value above 0x10FFFF.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    *codePoint = value;
    return need;
}

VString VPunycodeEncode(const uint32_t* codePoints, int32_t count) {
    if (codePoints == nullptr || count <= 0) return VString();
    uint32_t basicCount = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t c = codePoints[i];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return VString();
        if (c < 0x80) ++basicCount;
    }

    VString out;
    for (int32_t i = 0; i < count; ++i)
        if (codePoints[i] < 0x80) out.AppendChar(char(codePoints[i]));
    // A label without ASCII characters gets no delimiter.
    if (basicCount > 0) out.AppendChar('-');

    uint32_t n = kInitialN;
    uint32_t delta = 0;
    uint32_t bias = kInitialBias;
    uint32_t h = basicCount;
    const uint32_t total = uint32_t(count);
    while (h < total) {
        uint32_t m = kMaxUint32;
        for (int32_t i = 0; i < count; ++i)
            if (codePoints[i] >= n && codePoints[i] < m) m = codePoints[i];
        // Divides instead of multiplying, so the test itself cannot wrap. For "bücher", n rises
        // from 128 to 252 with five characters placed, which adds 124 * 6 = 744.
        if (m - n > (kMaxUint32 - delta) / (h + 1)) return VString();
        delta += (m - n) * (h + 1);
        n = m;
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t c = codePoints[i];
            // Each smaller character is already placed and is one position to step over, so the b
            // of "bücher" turns 744 into 745.
            if (c < n) {
                if (delta == kMaxUint32) return VString();
                ++delta;
            } else if (c == n) {
                AppendVariableInteger(out, delta, bias);
                bias = AdaptBias(delta, h + 1, h == basicCount);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

VString VIdnaToAscii(const char* host) {
    if (host == nullptr) return VString();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(host);
    const size_t length = std::strlen(host);
    VString out;
    uint32_t codePoints[kMaxLabelCodePoints];
    size_t at = 0;
    for (;;) {
        const size_t start = at;
        int32_t count = 0;
        bool ascii = true;
        // A byte equal to '.' is never part of a valid multi-byte sequence, so labels can be split
        // on bytes.
        while (at < length && bytes[at] != '.') {
            uint32_t c = 0;
            const int used = VIdnaDecodeUtf8(bytes + at, int32_t(length - at < 4 ? length - at : 4), &c);
            if (used < 0 || count == kMaxLabelCodePoints) return VString();
            codePoints[count++] = c;
            if (c >= 0x80) ascii = false;
            at += size_t(used);
        }
        if (ascii) {
            out.AppendBytes(host + start, int32_t(at - start));
        } else {
            const VString encoded = VPunycodeEncode(codePoints, count);
            if (encoded.IsEmpty() || kAcePrefixLength + encoded.Length() > kMaxAceLabelLength)
                return VString();
            out.AppendCStr(kAcePrefix);
            out.Append(encoded);
        }
        // Tested after the label, so a trailing dot leads to one more, empty label and is kept.
        if (at == length) break;
        out.AppendChar('.');
        ++at;
    }
    return out;
}
