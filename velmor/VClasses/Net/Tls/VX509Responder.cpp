/*
 * Answers three questions about a certificate's extensions, reading the DER anew for each. The
 * critical-extension and key-usage checks run on one strict walk that hands extensions to a
 * visitor and reports a malformation and a visitor's stop alike as false; each caller turns that
 * false into its own refusal. The key-purpose check has its own, more lenient walk, which stops at
 * the first extKeyUsage and does not judge the extensions after it. No state is kept between
 * calls.
 */
#include "Net/Tls/VX509Responder.h"

#include "Net/Tls/VDer.h"

#include <cstring>

namespace {

constexpr uint8_t kResponderOidKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kResponderOidExtKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr uint8_t kResponderOidOcspNoCheck[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x05};
// Extensions of the 2.5.29 family that may be marked critical, by their last identifier byte.
constexpr uint8_t kResponderCriticalAllowed[] = {0x0E, 0x0F, 0x11, 0x13, 0x1F, 0x20, 0x23, 0x25};

template <size_t N> bool ResponderIsOid(const VDerElement& oid, const uint8_t (&bytes)[N]) {
    // The tag is not looked at, so callers must have established that the element is an OBJECT
    // IDENTIFIER.
    return oid.content == int32_t(N) && std::memcmp(oid.Content(), bytes, N) == 0;
}

bool ResponderKnown(const VDerElement& oid) {
    if (ResponderIsOid(oid, kResponderOidOcspNoCheck)) return true;
    // The length test has to come first, as the three bytes are then read directly.
    if (oid.content != 3 || oid.Content()[0] != 0x55 || oid.Content()[1] != 0x1D) return false;
    return std::memchr(kResponderCriticalAllowed, oid.Content()[2], sizeof kResponderCriticalAllowed) !=
           nullptr;
}

// One extension as the walk hands it over.
struct ResponderExtension {
    VDerElement oid;
    bool critical = false;
    VDerElement value;  // the OCTET STRING
};

// The strict walk over the Extensions (VDer::FindExtensions). Calls visit(extension) for each checked
// extension; visit returns false to stop. Returns false on a malformation or a stop; *present
// tells whether the certificate has extensions at all.
template <typename Visit> bool ResponderWalk(const uint8_t* der, int32_t length, bool* present, Visit visit) {
    VDerElement list;
    if (!der || length < 1 || !VDer::FindExtensions(der, length, &list, present)) return false;
    // No extensions counts as a successful walk without visits; callers tell this case apart
    // through *present or through what their visitor recorded.
    if (!*present) return true;
    for (const uint8_t* q = list.Content(); q < list.End();) {
        VDerElement ext, next;
        if (!VDer::ReadAt(q, list.End(), &ext) || ext.tag != VDer::kTagSequence || ext.content < 2)
            return false;
        q = ext.End();
        ResponderExtension x;
        if (!VDer::ReadAt(ext.Content(), ext.End(), &x.oid) || x.oid.tag != VDer::kTagOid) return false;
        if (!VDer::ReadAt(x.oid.End(), ext.End(), &next)) return false;
        if (next.tag == VDer::kTagBoolean) {
            // DER allows just these two encodings of a BOOLEAN, so any other byte is a
            // malformation and not a loose "true".
            if (next.content != 1 || (next.Content()[0] != 0x00 && next.Content()[0] != 0xFF)) return false;
            x.critical = next.Content()[0] == 0xFF;
            if (!VDer::ReadAt(next.End(), ext.End(), &next)) return false;
        }
        // The value must be the last element of the extension; trailing bytes refuse the
        // certificate.
        if (next.tag != VDer::kTagOctetString || next.End() != ext.End()) return false;
        x.value = next;
        if (!visit(x)) return false;
    }
    return true;
}

// The first element inside `parent`'s content, which must lie inside it.
bool ResponderFirst(const VDerElement& parent, uint8_t tag, VDerElement* first) {
    return parent.content >= 2 && VDer::ReadAt(parent.Content(), parent.End(), first) && first->tag == tag;
}

}  // namespace

bool VX509HasUnknownCriticalExtension(const uint8_t* der, int32_t length) {
    bool present;
    // The visitor stops at a critical extension that is not known, and the negation makes that
    // stop and a malformed walk both come out as true, meaning refuse.
    return !ResponderWalk(der, length, &present,
                          [](const ResponderExtension& x) { return !x.critical || ResponderKnown(x.oid); });
}

int32_t VX509CheckKeyUsage(const uint8_t* der, int32_t length, uint8_t mask, uint8_t absentResult) {
    bool present, seen = false;
    const bool walked = ResponderWalk(der, length, &present, [&](const ResponderExtension& x) {
        if (!ResponderIsOid(x.oid, kResponderOidKeyUsage)) return true;
        // Returning false on a repeat makes the whole result 0, so a second keyUsage cannot
        // override or add to the first.
        if (seen) return false;
        seen = true;
        VDerElement bits;
        if (!ResponderFirst(x.value, VDer::kTagBitString, &bits) || bits.End() != x.value.End() ||
            bits.content < 2 || bits.content > 3)
            return false;
        const uint8_t unused = bits.Content()[0];
        const uint8_t last = bits.Content()[bits.content - 1];
        // The unused low bits of the last byte must be zero. With unused = 5 the mask is 0x1F:
        // 0xA0 passes, while 0xB0 leaves 0x10 and is refused.
        if (unused > 7 || (last & uint8_t((1u << unused) - 1)) != 0) return false;
        return (bits.Content()[1] & mask) == mask;
    });
    if (!walked) return 0;
    // Reached with seen unset both when there are no extensions and when none of them is keyUsage.
    // A keyUsage that lacks a wanted bit has already failed the walk and given 0.
    return seen ? 1 : absentResult;
}

bool VX509HasExtendedKeyUsage(const uint8_t* der, int32_t length, const uint8_t* purpose,
                              int32_t purposeLength) {
    if (!purpose || purposeLength < 1) return false;
    VDerElement field;
    bool found = false;
    // Field 5 is the subjectPublicKeyInfo, and the fields after it are optional. The extensions
    // can therefore sit at index 6, 7 or 8 and are recognised by tag. Running out of fields ends
    // in false.
    for (int32_t index = 6; index <= 8 && !found; ++index) {
        const uint8_t* start;
        int32_t size;
        uint8_t tag;
        if (!VDer::FindTbsField(der, length, index, &start, &size, &tag)) return false;
        if (tag != VDer::kTagExtensions) continue;
        found = VDer::ReadAt(start, start + size, &field);
    }
    VDerElement list;
    if (!found || !ResponderFirst(field, VDer::kTagSequence, &list)) return false;
    for (const uint8_t* p = list.Content(); p < list.End();) {
        VDerElement ext, oid;
        if (!VDer::ReadAt(p, list.End(), &ext) || ext.tag != VDer::kTagSequence ||
            !ResponderFirst(ext, VDer::kTagOid, &oid))
            return false;
        p = ext.End();
        if (!ResponderIsOid(oid, kResponderOidExtKeyUsage)) continue;
        VDerElement e, purposes;
        if (!VDer::ReadAt(oid.End(), ext.End(), &e)) return false;
        if (e.tag == VDer::kTagBoolean && !VDer::ReadAt(e.End(), ext.End(), &e)) return false;
        if (e.tag != VDer::kTagOctetString || !ResponderFirst(e, VDer::kTagSequence, &purposes)) return false;
        for (const uint8_t* q = purposes.Content(); q < purposes.End();) {
            VDerElement id;
            if (!VDer::ReadAt(q, purposes.End(), &id) || id.tag != VDer::kTagOid) return false;
            q = id.End();
            // Returns at the first hit, so what follows the purpose in the list is not parsed. The
            // comparison is exact: anyExtendedKeyUsage does not stand in for a specific purpose.
            if (id.content == purposeLength && std::memcmp(id.Content(), purpose, size_t(purposeLength)) == 0)
                return true;
        }
        // The first extKeyUsage decides; a later one is not consulted.
        return false;
    }
    return false;
}
