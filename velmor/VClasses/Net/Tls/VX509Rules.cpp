/*
 * Applies the per-certificate rules of a server chain: what a leaf may be, what a CA must be, and
 * which leaf names a CA's name constraints let through. The leaf and CA checks share one strict
 * walk that validates the structure of the extensions, refuses repeats and unlisted critical ones,
 * and leaves the meaning of single extensions to a visitor. The name-constraint check reads the
 * CA's extensions with a lighter loop and relies on the CA check for the full structural
 * validation. It collects the subtrees first and then tests the leaf's subjectAltName entries one
 * by one. A false from any of the three means refusal.
 */
#include "Net/Tls/VX509Rules.h"

#include "Net/Tls/VDer.h"
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/VX509Chain.h"
#include "Net/Tls/VX509Host.h"

#include <cstring>

namespace {

constexpr uint8_t kRulesOidKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kRulesOidBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr uint8_t kRulesOidExtKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr uint8_t kRulesOidNameConstraints[] = {0x55, 0x1D, 0x1E};
constexpr uint8_t kRulesOidAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};
// The first seven bytes of an id-kp identifier; the eighth is the purpose that callers pass as a
// single byte.
constexpr uint8_t kRulesOidKpPrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};
// Extensions that may be marked critical (last byte of 2.5.29.x).
constexpr uint8_t kRulesCriticalAllowed[] = {0x0E, 0x0F, 0x11, 0x13, 0x1F, 0x20, 0x23, 0x25};

constexpr uint8_t kRulesKuDigitalSignature = 0x80;
constexpr uint8_t kRulesKuKeyEncipherment = 0x20;
constexpr uint8_t kRulesKuKeyAgreement = 0x08;
constexpr uint8_t kRulesKuKeyCertSign = 0x04;
constexpr uint8_t kRulesTagDnsName = 0x82;
constexpr uint8_t kRulesTagIpAddress = 0x87;
constexpr uint8_t kRulesTagPermitted = 0xA0;
constexpr uint8_t kRulesTagExcluded = 0xA1;

template <size_t N> bool RulesIsOid(const VDerElement& e, const uint8_t (&oid)[N]) {
    // The tag is part of the test, so an element of another type with the same bytes does not
    // count as the identifier.
    return e.tag == VDer::kTagOid && e.content == int32_t(N) && std::memcmp(e.Content(), oid, N) == 0;
}

bool RulesMayBeCritical(const VDerElement& oid) {
    // Checks the length before reading, then requires the 2.5.29 prefix. Longer identifiers, such
    // as those from the id-pkix arc, are therefore refused when critical.
    if (oid.content != 3 || oid.Content()[0] != 0x55 || oid.Content()[1] != 0x1D) return false;
    return std::memchr(kRulesCriticalAllowed, oid.Content()[2], sizeof kRulesCriticalAllowed) != nullptr;
}

// One extension: its identifier, whether critical, and its value (the OCTET STRING's content).
struct RulesExtension {
    VDerElement oid;
    bool critical = false;
    const uint8_t* value = nullptr;
    int32_t valueLength = 0;
};

// Whether an extension before end (in the list from begin) has the identifier oid.
bool RulesOidSeenBefore(const uint8_t* begin, const uint8_t* end, const VDerElement& oid) {
    // Scans the earlier part of the list again for every extension. This needs no storage and no
    // limit on the number of extensions, at a cost that grows with the square of their count.
    for (const uint8_t* p = begin; p < end;) {
        VDerElement ext, earlier;
        if (!VDer::ReadAt(p, end, &ext) || !VDer::ReadAt(ext.Content(), ext.End(), &earlier)) return false;
        p = ext.End();
        if (earlier.tag == oid.tag && earlier.content == oid.content &&
            std::memcmp(earlier.Content(), oid.Content(), size_t(oid.content)) == 0)
            return true;
    }
    return false;
}

// Calls visit(extension) for each extension after checking its structure; visit returns false to
// refuse. Unlisted critical extensions and a second instance of any extension (RFC 5280 4.2: a
// certificate must not hold two, and which one a reader takes is anyone's guess) refuse.
// Returns false on any refusal; *present as for VDer::FindExtensions.
template <typename Visit> bool RulesWalk(const uint8_t* der, int32_t length, bool* present, Visit visit) {
    VDerElement extensions;
    if (!VDer::FindExtensions(der, length, &extensions, present)) return false;
    if (!*present) return true;
    for (const uint8_t* p = extensions.Content(); p < extensions.End();) {
        VDerElement ext, e;
        // Marks where the current extension begins. The repeat search stops there, otherwise the
        // extension would find itself.
        const uint8_t* const start = p;
        if (!VDer::ReadAt(p, extensions.End(), &ext) || ext.tag != VDer::kTagSequence) return false;
        p = ext.End();
        RulesExtension x;
        if (!VDer::ReadAt(ext.Content(), ext.End(), &x.oid) || x.oid.tag != VDer::kTagOid) return false;
        if (!VDer::ReadAt(x.oid.End(), ext.End(), &e)) return false;
        if (e.tag == VDer::kTagBoolean) {
            if (e.content != 1 || (e.Content()[0] != 0x00 && e.Content()[0] != 0xFF)) return false;
            // An absent flag leaves critical at its default of false; an explicit FALSE is
            // accepted as well.
            x.critical = e.Content()[0] == 0xFF;
            if (!VDer::ReadAt(e.End(), ext.End(), &e)) return false;
        }
        if (e.tag != VDer::kTagOctetString || e.End() != ext.End()) return false;
        if (x.critical && !RulesMayBeCritical(x.oid)) return false;
        x.value = e.Content();
        x.valueLength = e.content;
        // Runs before the visitor, so the visitors below can count on seeing an identifier at most
        // once and need no repeat check of their own.
        if (RulesOidSeenBefore(extensions.Content(), start, x.oid)) return false;
        if (!visit(x)) return false;
    }
    return true;
}

// The single element that fills an extension's value exactly.
bool RulesValue(const RulesExtension& x, uint8_t tag, VDerElement* value) {
    // Comparing the element's full size with the value length refuses bytes left over after it.
    return VDer::ReadAt(x.value, x.value + x.valueLength, value) && value->tag == tag &&
           value->Size() == x.valueLength;
}

// keyUsage: the first byte of bits, after the structural checks both rules share.
bool RulesKeyUsage(const RulesExtension& x, uint8_t* firstBits, int32_t* contentLength) {
    VDerElement bits;
    // The content is one byte holding the count of unused bits plus one or two bytes of flags. An
    // empty BIT STRING is refused.
    if (!RulesValue(x, VDer::kTagBitString, &bits) || bits.content < 2 || bits.content > 3) return false;
    const uint8_t unused = bits.Content()[0];
    const uint8_t last = bits.Content()[bits.content - 1];
    // Bits declared unused must be zero: with unused = 2 the mask is 0x03, so a last byte of 0x04
    // passes and 0x06 does not.
    if (unused > 7 || (last & uint8_t((1u << unused) - 1)) != 0) return false;
    *firstBits = bits.Content()[1];
    *contentLength = bits.content;
    return true;
}

// extKeyUsage: a non-empty SEQUENCE of identifiers holding the id-kp purpose or anyExtendedKeyUsage.
bool RulesExtKeyUsage(const RulesExtension& x, uint8_t purpose) {
    VDerElement list;
    if (!RulesValue(x, VDer::kTagSequence, &list) || list.content < 1) return false;
    // The loop goes on after a hit, so a malformed entry later in the list still refuses the
    // certificate.
    bool found = false;
    for (const uint8_t* p = list.Content(); p < list.End();) {
        VDerElement oid;
        if (!VDer::ReadAt(p, list.End(), &oid) || oid.tag != VDer::kTagOid) return false;
        p = oid.End();
        // Either the any-purpose identifier or the eight-byte id-kp one will do. For purpose 1 the
        // latter is 2B 06 01 05 05 07 03 01.
        if (RulesIsOid(oid, kRulesOidAnyExtendedKeyUsage) ||
            (oid.content == 8 && std::memcmp(oid.Content(), kRulesOidKpPrefix, 7) == 0 &&
             oid.Content()[7] == purpose))
            found = true;
    }
    return found;
}

// Equal names alone prove little, since whoever writes the certificate chooses both. The signature
// must also verify with the certificate's own key. The byte comparison comes first and spares the
// signature check when the names differ.
bool RulesSelfIssuedAndSigned(const uint8_t* der, int32_t length) {
    const uint8_t *issuer, *subject;
    int32_t issuerLength, subjectLength;
    if (!VX509Certificate::FindIssuer(der, length, &issuer, &issuerLength) ||
        !VX509Certificate::FindSubject(der, length, &subject, &subjectLength) ||
        issuerLength != subjectLength || std::memcmp(issuer, subject, size_t(issuerLength)) != 0)
        return false;
    VX509Certificate self{};
    return VX509Certificate::Parse(der, length, &self) && VX509VerifyCertSignature(der, length, &self);
}

// Name constraints ----------------------------------------------------------------------------

uint8_t RulesFold(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 0x20) : c; }

// A DNS name lies in the subtree of `base`: it is the base, or the base with labels added on its
// left. An empty base holds every name.
bool RulesDnsWithin(const uint8_t* name, int32_t nameLength, const uint8_t* base, int32_t baseLength) {
    if (baseLength == 0) return true;
    if (nameLength < baseLength) return false;
    // The length test above keeps this pointer inside the name.
    const uint8_t* tail = name + (nameLength - baseLength);
    for (int32_t i = 0; i < baseLength; ++i)
        if (RulesFold(tail[i]) != RulesFold(base[i])) return false;
    // The byte before the tail is read only when the name is longer than the base, so it exists.
    // It forces a label boundary: for base "example.com", "a.example.com" is inside and
    // "badexample.com" is not.
    return nameLength == baseLength || tail[-1] == '.';
}

// An address (4 or 16 bytes) lies in an address/mask subtree (8 or 32 bytes) of its own family.
bool RulesIpWithin(const uint8_t* address, int32_t addressLength, const uint8_t* base, int32_t baseLength) {
    // Separates the families too: an IPv4 address needs an 8-byte base and an IPv6 one 32 bytes,
    // so neither falls into a subtree of the other.
    if (baseLength != 2 * addressLength) return false;
    for (int32_t i = 0; i < addressLength; ++i) {
        const uint8_t mask = base[addressLength + i];
        if ((address[i] & mask) != (base[i] & mask)) return false;
    }
    return true;
}

// Reads the subtrees of one list, checking their structure; false when they do not parse.
// Calls visit(tag, base) for each subtree's base name.
template <typename Visit> bool RulesWalkSubtrees(const VDerElement& list, Visit visit) {
    for (const uint8_t* p = list.Content(); p < list.End();) {
        VDerElement subtree, base;
        if (!VDer::ReadAt(p, list.End(), &subtree) || subtree.tag != VDer::kTagSequence) return false;
        p = subtree.End();
        if (!VDer::ReadAt(subtree.Content(), subtree.End(), &base)) return false;
        // An address base is address plus mask, 4 + 4 or 16 + 16 bytes. Other sizes make the list
        // unreadable instead of never matching.
        if (base.tag == kRulesTagIpAddress && base.content != 8 && base.content != 32) return false;
        // The bounds are checked for form, but their values are not used: a subtree applies at
        // every depth.
        for (const uint8_t* q = base.End(); q < subtree.End();) {  // minimum [0], maximum [1]
            VDerElement bound;
            if (!VDer::ReadAt(q, subtree.End(), &bound) || (bound.tag != 0x80 && bound.tag != 0x81))
                return false;
            q = bound.End();
        }
        visit(base);
    }
    return true;
}

// Views of the two lists in the CA's DER, which must outlive this struct. The flags, not the
// elements, say whether a list was given.
struct RulesSubtrees {
    VDerElement permitted{};
    VDerElement excluded{};
    bool hasPermitted = false;
    bool hasExcluded = false;
};

// One leaf name against the constraints: in a permitted subtree of its form when there are any,
// in no excluded one.
bool RulesNameAllowed(const RulesSubtrees& trees, const VDerElement& name) {
    // Treats whatever is not a dNSName as an address, so callers must pass just these two forms,
    // with addresses already checked to be 4 or 16 bytes.
    auto within = [&name](const VDerElement& base) {
        if (base.tag != name.tag) return false;
        return name.tag == kRulesTagDnsName
                   ? RulesDnsWithin(name.Content(), name.content, base.Content(), base.content)
                   : RulesIpWithin(name.Content(), name.content, base.Content(), base.content);
    };
    // Exclusion is judged first and wins: a name in both an excluded and a permitted subtree is
    // refused.
    if (trees.hasExcluded) {
        bool hit = false;
        (void)RulesWalkSubtrees(trees.excluded, [&](const VDerElement& base) { hit = hit || within(base); });
        if (hit) return false;
    }
    if (trees.hasPermitted) {
        bool any = false, hit = false;
        (void)RulesWalkSubtrees(trees.permitted, [&](const VDerElement& base) {
            // A permitted list restricts only the forms it mentions. With a single permitted
            // dNSName base "example.com", the leaf's address entries stay unrestricted, while its
            // dNSName entries must fall under that base.
            any = any || base.tag == name.tag;
            hit = hit || within(base);
        });
        if (any && !hit) return false;
    }
    return true;
}

}  // namespace

bool VX509CheckLeafRules(const uint8_t* der, int32_t length, int32_t chainCount) {
    if (!der || length < 1) return false;
    bool present;
    // The extensions are optional for a leaf: a rule applies when its extension is there, and a
    // leaf without extensions passes.
    return RulesWalk(der, length, &present, [&](const RulesExtension& x) {
        if (RulesIsOid(x.oid, kRulesOidBasicConstraints)) {
            VDerElement seq, flag;
            if (!RulesValue(x, VDer::kTagSequence, &seq)) return false;
            if (seq.content == 0 || !VDer::ReadAt(seq.Content(), seq.End(), &flag) ||
                flag.tag != VDer::kTagBoolean)
                return true;  // not a CA; a lone pathLenConstraint is not looked at
            if (flag.content != 1) return false;
            // An explicit FALSE says the same as an absent flag, namely not a CA.
            if (flag.Content()[0] == 0x00) return true;
            if (flag.Content()[0] != 0xFF) return false;
            // A CA certificate may serve as the leaf only when it is the entire chain and signed
            // by itself, the usual shape of a self-signed server certificate.
            return chainCount == 1 && RulesSelfIssuedAndSigned(der, length);
        }
        if (RulesIsOid(x.oid, kRulesOidKeyUsage)) {
            uint8_t bits;
            int32_t content;
            // One of the three uses is enough, since the key exchange decides which one is needed:
            // signing, RSA key transport or static key agreement.
            return RulesKeyUsage(x, &bits, &content) &&
                   (bits & (kRulesKuDigitalSignature | kRulesKuKeyEncipherment | kRulesKuKeyAgreement)) != 0;
        }
        // Purpose 1 is id-kp-serverAuth. Without the extension the leaf is not limited to any
        // purpose.
        if (RulesIsOid(x.oid, kRulesOidExtKeyUsage)) return RulesExtKeyUsage(x, 1);
        return true;
    });
}

bool VX509CheckCaRules(const uint8_t* der, int32_t length, int32_t depth, uint8_t purpose) {
    if (!der || length < 1) return false;
    // Records that basicConstraints was met. Its absence cannot be noticed inside the walk, so it
    // is judged at the end.
    bool present, basic = false;
    const bool walked = RulesWalk(der, length, &present, [&](const RulesExtension& x) {
        if (RulesIsOid(x.oid, kRulesOidBasicConstraints)) {
            basic = true;
            VDerElement seq, flag, limit;
            // Unlike for a leaf, the flag must be there and be TRUE. An empty SEQUENCE, which
            // means "not a CA", fails at the read.
            if (!RulesValue(x, VDer::kTagSequence, &seq) || !VDer::ReadAt(seq.Content(), seq.End(), &flag) ||
                flag.tag != VDer::kTagBoolean || flag.content != 1 || flag.Content()[0] != 0xFF)
                return false;
            // No pathLenConstraint follows, so the certificate sets no limit on depth.
            if (flag.End() == seq.End()) return true;
            if (!VDer::ReadAt(flag.End(), seq.End(), &limit) || limit.tag != VDer::kTagInteger ||
                limit.content < 1 || limit.End() != seq.End())
                return false;
            const uint8_t* v = limit.Content();
            // Refuses negative numbers and padded encodings: 00 80 is the proper form of 128,
            // while 00 05 should have been written as 05 and fails.
            if (v[0] >= 0x80 || (limit.content > 1 && v[0] == 0x00 && v[1] < 0x80)) return false;
            // Stands for a limit too long for four bytes, which exceeds any int32_t depth. Four
            // bytes with the top bit clear reach at most this same value, so the shift loop cannot
            // overflow.
            int64_t value = 0x7FFFFFFF;
            if (limit.content <= 4) {
                value = 0;
                for (int32_t i = 0; i < limit.content; ++i) value = (value << 8) | v[i];
            }
            // The limit must be at least the depth handed in: a pathLenConstraint of 0 passes at
            // depth 0 and fails at depth 1.
            return value >= depth;
        }
        if (RulesIsOid(x.oid, kRulesOidKeyUsage)) {
            uint8_t bits;
            int32_t content;
            // With one-byte tag and length, x.value[2] is the count of unused bits. More than two
            // unused bits in a single flag byte would put keyCertSign (0x04) among the bits that
            // do not count.
            return RulesKeyUsage(x, &bits, &content) && (bits & kRulesKuKeyCertSign) != 0 &&
                   (content != 2 || x.value[2] <= 2);
        }
        if (RulesIsOid(x.oid, kRulesOidExtKeyUsage)) return RulesExtKeyUsage(x, purpose);
        return true;
    });
    // walked is tested first, so present is consulted only after a successful walk. A CA without
    // extensions or without basicConstraints is refused, while keyUsage and extKeyUsage bind only
    // when they are there.
    return walked && present && basic;
}

bool VX509CheckNameConstraints(const uint8_t* caDer, int32_t caLength, const uint8_t* leafDer,
                               int32_t leafLength) {
    if (!caDer || caLength < 1 || !leafDer || leafLength < 1) return false;
    VDerElement extensions;
    bool present;
    if (!VDer::FindExtensions(caDer, caLength, &extensions, &present)) return false;
    // No extensions means no constraints, so every leaf name is allowed.
    if (!present) return true;
    // The CA's rules walk has checked the extensions' structure; here only nameConstraints counts.
    RulesSubtrees trees;
    bool constrained = false;
    for (const uint8_t* p = extensions.Content(); p < extensions.End();) {
        VDerElement ext, oid, e;
        if (!VDer::ReadAt(p, extensions.End(), &ext) || !VDer::ReadAt(ext.Content(), ext.End(), &oid))
            return false;
        p = ext.End();
        if (!RulesIsOid(oid, kRulesOidNameConstraints)) continue;
        // Checked here again because this loop does not go through RulesWalk and its repeat check.
        if (constrained) return false;  // a second one cannot be told apart from the first
        constrained = true;
        if (!VDer::ReadAt(oid.End(), ext.End(), &e)) return false;
        if (e.tag == VDer::kTagBoolean && !VDer::ReadAt(e.End(), ext.End(), &e)) return false;
        VDerElement seq, part;
        if (e.tag != VDer::kTagOctetString || !VDer::ReadAt(e.Content(), e.End(), &seq) ||
            seq.tag != VDer::kTagSequence || seq.End() != e.End())
            return false;
        for (const uint8_t* q = seq.Content(); q < seq.End();) {
            if (!VDer::ReadAt(q, seq.End(), &part)) return false;
            q = part.End();
            auto noop = [](const VDerElement&) {};
            // Enforces the order of the SEQUENCE: permitted, then excluded, each at most once. A
            // permitted list after an excluded one falls through to the refusal.
            if (part.tag == kRulesTagPermitted && !trees.hasPermitted && !trees.hasExcluded) {
                trees.permitted = part;
                trees.hasPermitted = true;
            } else if (part.tag == kRulesTagExcluded && !trees.hasExcluded) {
                trees.excluded = part;
                trees.hasExcluded = true;
            } else {
                return false;
            }
            // Walks the list once just for its structure. RulesNameAllowed ignores the result of
            // its own walks, and it may do so because a list that does not parse has been refused
            // here.
            if (!RulesWalkSubtrees(part, noop)) return false;
        }
    }
    // Tested after the loop so that the whole list has been searched, including for a second
    // nameConstraints.
    if (!constrained) return true;
    const uint8_t* names;
    int32_t namesLength;
    // Without a readable subjectAltName there are no names to hold against the subtrees. Such a
    // leaf gains nothing from this, as VX509MatchHost uses the same lookup and matches no host
    // when it fails.
    if (!VX509FindSubjectAltNames(leafDer, leafLength, &names, &namesLength)) return true;
    for (const uint8_t* p = names; p < names + namesLength;) {
        VDerElement name;
        if (!VDer::ReadAt(p, names + namesLength, &name)) return false;
        p = name.End();
        // Guarantees the address sizes that RulesIpWithin expects; an odd-sized entry refuses the
        // leaf even if no address subtree exists.
        if (name.tag == kRulesTagIpAddress && name.content != 4 && name.content != 16) return false;
        // Entries of other forms, such as mail addresses or URIs, are passed over, even when the
        // CA lists subtrees for them.
        if ((name.tag == kRulesTagDnsName || name.tag == kRulesTagIpAddress) &&
            !RulesNameAllowed(trees, name))
            return false;
    }
    return true;
}
