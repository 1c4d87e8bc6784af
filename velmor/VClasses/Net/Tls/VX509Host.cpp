/*
 * Decides whether a certificate covers a host by locating its subjectAltName list in the DER and
 * walking the entries in place, so the pointers handed around stay inside the caller's buffer.
 * VX509MatchHost first tries to read the host as an address literal. An address is compared with
 * the binary address entries and then, if none matched, with the text of the name entries; a host
 * that is not an address goes through exact or wildcard name matching. The walks share a three-way
 * verdict of match, go on, or end with false. The two literal parsers stand alone, except that the
 * IPv6 one hands a dotted tail to the IPv4 one.
 */
#include "Net/Tls/VX509Host.h"

#include "Net/Tls/VDer.h"

#include <cstring>

namespace {

constexpr uint8_t kTagDnsName = 0x82;    // GeneralName [2] IA5String
constexpr uint8_t kTagIpAddress = 0x87;  // GeneralName [7] OCTET STRING
constexpr int32_t kMaxNameEntries = 4096;
constexpr int32_t kMaxDnsName = 255;
constexpr uint8_t kOidSubjectAltName[] = {0x55, 0x1D, 0x11};

// Folds ASCII letters only; bytes from 0x80 up compare as they are, and no locale is involved.
uint8_t X509FoldCase(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 0x20) : c; }

bool X509EqualFolded(const uint8_t* a, const uint8_t* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (X509FoldCase(a[i]) != X509FoldCase(b[i])) return false;
    return true;
}

bool X509Contains(const uint8_t* p, int32_t n, uint8_t c) {
    // The length test comes first so that memchr is not given a zero or negative count turned into
    // size_t.
    return n > 0 && std::memchr(p, c, size_t(n)) != nullptr;
}

// Calls visit(entry) for each GeneralName (at most kMaxNameEntries); visit returns 1 for a match,
// -1 to end the whole match with false, 0 to go on. The walk gives 1 on a match, -1 when it was
// ended (a malformed entry header ends it too), 0 when the entries ran out.
template <typename Visit> int X509WalkNames(const uint8_t* names, int32_t length, Visit visit) {
    const uint8_t* p = names;
    const uint8_t* end = names + length;
    // Entries past the cap are not read, and reaching the cap gives 0, the same as running out of
    // entries.
    for (int32_t count = 0; p < end && count < kMaxNameEntries; ++count) {
        VDerElement entry;
        if (!VDer::ReadAt(p, end, &entry)) return -1;
        const int verdict = visit(entry);
        if (verdict != 0) return verdict;
        p = entry.End();
    }
    return 0;
}

// A dNSName pattern against a host name.
bool X509NameMatches(const uint8_t* pattern, int32_t patternLength, const uint8_t* host, int32_t hostLength) {
    // Reads a byte unconditionally, so the caller must pass a pattern of at least one byte.
    // Without a leading star the pattern must be star-free and equal the host in full:
    // "w*.example.com" matches nothing.
    if (pattern[0] != '*') {
        return !X509Contains(pattern, patternLength, '*') && patternLength == hostLength &&
               X509EqualFolded(pattern, host, hostLength);
    }
    // "*." and at least two labels after it, none empty, no further star, no trailing dot.
    if (patternLength < 4 || pattern[1] != '.') return false;
    const uint8_t* rest = pattern + 2;
    const int32_t restLength = patternLength - 2;
    if (X509Contains(rest, restLength, '*') || rest[0] == '.' || rest[restLength - 1] == '.') return false;
    for (int32_t i = 1; i < restLength; ++i)
        if (rest[i] == '.' && rest[i - 1] == '.') return false;
    // At least one dot must remain after "*.": "*.example.com" passes, while "*.com" is refused
    // because its rest, "com", has no dot.
    if (!X509Contains(rest, restLength, '.')) return false;
    // The star stands for the host's first label, which must not be empty.
    const void* dot = std::memchr(host, '.', size_t(hostLength));
    if (!dot) return false;
    const int32_t p = int32_t(static_cast<const uint8_t*>(dot) - host);
    return p > 0 && hostLength - p == patternLength - 1 &&
           X509EqualFolded(pattern + 1, host + p, hostLength - p);
}

}  // namespace

bool VX509FindSubjectAltNames(const uint8_t* der, int32_t length, const uint8_t** names,
                              int32_t* namesLength) {
    if (!names || !namesLength) return false;
    VDerElement certificate, tbs, e;
    // From the subjectPublicKeyInfo (field 5) on, to the extensions [3].
    if (!VDer::ReadOuterAndTbs(der, length, &certificate, &tbs) || !VDer::ReadTbsField(tbs, 5, &e))
        return false;
    // The optional fields between the key and the extensions are stepped over by tag. The loop has
    // no other exit than finding [3] or a failed read, so a certificate without extensions ends in
    // false.
    do {
        if (!VDer::ReadAt(e.End(), tbs.End(), &e)) return false;
    } while (e.tag != VDer::kTagExtensions);
    VDerElement extensions;
    if (!VDer::ReadAt(e.Content(), e.End(), &extensions) || extensions.tag != VDer::kTagSequence)
        return false;
    for (const uint8_t* p = extensions.Content(); p < extensions.End();) {
        VDerElement extension, id;
        if (!VDer::ReadAt(p, extensions.End(), &extension) || extension.tag != VDer::kTagSequence ||
            !VDer::ReadAt(extension.Content(), extension.End(), &id))
            return false;
        // Moved on before the identifier test, because the continue below relies on p already
        // standing at the next extension.
        p = extension.End();
        if (id.tag != VDer::kTagOid || id.content != int32_t(sizeof kOidSubjectAltName) ||
            std::memcmp(id.Content(), kOidSubjectAltName, sizeof kOidSubjectAltName) != 0)
            continue;
        VDerElement value;
        if (!VDer::ReadAt(id.End(), extension.End(), &value)) return false;
        // The critical flag is optional. When a BOOLEAN is there it is skipped, whatever its
        // value, and the next element must be the OCTET STRING.
        if (value.tag == VDer::kTagBoolean && !VDer::ReadAt(value.End(), extension.End(), &value))
            return false;
        VDerElement list;
        // Both the OCTET STRING and the SEQUENCE inside it must end exactly where their container
        // ends, so trailing bytes make the extension unusable instead of being ignored.
        if (value.tag != VDer::kTagOctetString || value.End() != extension.End() ||
            !VDer::ReadAt(value.Content(), value.End(), &list) || list.tag != VDer::kTagSequence ||
            list.End() != value.End())
            return false;
        *names = list.Content();
        *namesLength = list.content;
        return true;  // a second subjectAltName is never looked at
    }
    return false;
}

bool VX509MatchHost(const uint8_t* der, int32_t length, const uint8_t* host, int32_t hostLength) {
    if (!der || !host || hostLength < 1) return false;
    const uint8_t* names;
    int32_t namesLength;
    if (!VX509FindSubjectAltNames(der, length, &names, &namesLength)) return false;

    // An address literal, bare or in brackets; a host that opens a bracket it does not close is
    // matched as a name.
    const bool bracketed = host[0] == '[' && hostLength >= 3 && host[hostLength - 1] == ']';
    const uint8_t* literal = bracketed ? host + 1 : host;
    const int32_t literalLength = bracketed ? hostLength - 2 : hostLength;
    uint8_t address[16];
    int32_t addressLength = 0;
    if (host[0] != '[' || bracketed) {
        if (X509Contains(literal, literalLength, ':')) {
            if (VX509ParseIpv6(literal, literalLength, address)) addressLength = 16;
        } else if (VX509ParseIpv4(literal, literalLength, address)) {
            addressLength = 4;
        }
    }

    if (addressLength > 0) {
        const int byAddress = X509WalkNames(names, namesLength, [&](const VDerElement& entry) {
            if (entry.tag != kTagIpAddress) return 0;
            // Ends the whole match with false, even if a later entry would have fitted. An entry
            // that matched earlier in the list has already returned 1, so the order of entries
            // matters.
            if (entry.content != 4 && entry.content != 16) return -1;  // an address with a mask, or worse
            return entry.content == addressLength &&
                           std::memcmp(entry.Content(), address, size_t(addressLength)) == 0
                       ? 1
                       : 0;
        });
        // Both a match and an ended walk are final. Only 0, meaning the list was read without a
        // hit, goes on to the textual comparison.
        if (byAddress != 0) return byAddress > 0;
        // A dNSName holding the literal text of the address, brackets and all.
        return 0 < X509WalkNames(names, namesLength, [&](const VDerElement& entry) {
                   return entry.tag == kTagDnsName && entry.content <= kMaxDnsName &&
                                  entry.content == hostLength &&
                                  std::memcmp(entry.Content(), host, size_t(hostLength)) == 0
                              ? 1
                              : 0;
               });
    }

    if (X509Contains(host, hostLength, '*')) return false;  // a host with a star matches nothing
    return 0 < X509WalkNames(names, namesLength, [&](const VDerElement& entry) {
               // The lower bound protects X509NameMatches, which reads the first pattern byte
               // without a check. Entries outside the range are passed over and do not end the
               // walk.
               if (entry.tag != kTagDnsName || entry.content < 1 || entry.content > kMaxDnsName) return 0;
               return X509NameMatches(entry.Content(), entry.content, host, hostLength) ? 1 : 0;
           });
}

bool VX509ParseIpv4(const uint8_t* text, int32_t length, uint8_t* out) {
    if (!text || !out || length < 1) return false;
    // Parts are gathered locally and copied at the end, so out is left untouched when the text is
    // refused.
    uint8_t parts[4];
    int32_t count = 0;
    int32_t i = 0;
    for (;;) {
        if (count == 4) return false;  // a fifth part
        int32_t value = 0, digits = 0;
        while (i < length && text[i] >= '0' && text[i] <= '9') {
            // Both limits are tested digit by digit, which also keeps value from growing: "001"
            // reads as 1, "0001" fails on its fourth digit and "256" on its last.
            if (++digits > 3) return false;
            value = value * 10 + (text[i] - '0');
            if (value > 255) return false;
            ++i;
        }
        if (digits == 0) return false;  // empty part
        parts[count++] = uint8_t(value);
        if (i == length) break;
        if (text[i] != '.') return false;
        ++i;
        if (i == length) return false;  // trailing dot
    }
    if (count != 4) return false;
    std::memcpy(out, parts, 4);
    return true;
}

bool VX509ParseIpv6(const uint8_t* text, int32_t length, uint8_t* out) {
    if (!text || !out || length < 1) return false;
    uint8_t work[16] = {};
    int32_t filled = 0;
    // Byte offset in work at which "::" stood, or -1 while none was seen. Bytes are packed into
    // work without the zeros, which are put in at the end.
    int32_t gap = -1;
    int32_t i = 0;
    if (length == 2 && text[0] == ':' && text[1] == ':') {
        std::memset(out, 0, 16);
        return true;
    }
    // A leading colon is valid only as "::". Both colons are consumed here, so the group loop
    // starts on the first digit.
    if (text[0] == ':') {
        if (length < 2 || text[1] != ':') return false;
        gap = 0;
        i = 2;
    }
    auto hex = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (;;) {
        // Kept because digits before a '.' have already been consumed as hexadecimal. The IPv4
        // parser has to start over from the beginning of the group.
        const int32_t groupStart = i;
        int32_t value = 0, digits = 0;
        bool tail = false;
        while (i < length) {
            if (text[i] == '.') {
                tail = true;
                break;
            }
            const int d = hex(text[i]);
            if (d < 0) break;
            if (++digits > 4) return false;
            value = value * 16 + d;
            ++i;
        }
        if (tail) {
            // The dotted tail takes the rest of the text, so nothing can follow it, and it needs
            // four free bytes: at most six groups may come before it.
            if (filled + 4 > 16 || !VX509ParseIpv4(text + groupStart, length - groupStart, work + filled))
                return false;
            filled += 4;
            break;
        }
        // An empty group is refused here; this is what stops "1:::2", whose third colon stands
        // where a digit is needed.
        if (digits == 0 || filled + 2 > 16) return false;
        work[filled++] = uint8_t(value >> 8);
        work[filled++] = uint8_t(value);
        if (i == length) break;
        if (text[i] != ':') return false;
        ++i;
        if (i == length) return false;  // a lone trailing ':'
        if (text[i] == ':') {
            if (gap >= 0) return false;
            gap = filled;
            ++i;
            // Text such as "fe80::" may end right after the gap, whereas a single trailing colon
            // was refused above.
            if (i == length) break;
        }
    }
    if (gap < 0) {
        if (filled != 16) return false;
        std::memcpy(out, work, 16);
        return true;
    }
    std::memset(out, 0, 16);
    std::memcpy(out, work, size_t(gap));
    // Moves the bytes after the gap to the end of the address. For "fe80::1:2", filled is 6 and
    // gap is 2: two bytes stay in front, and the remaining four go to out + 12, with zeros
    // between.
    std::memcpy(out + 16 - (filled - gap), work + gap, size_t(filled - gap));
    return true;
}
