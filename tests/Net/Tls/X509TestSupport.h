// Building DER certificates for the certificate tests: a small TLV writer and a certificate whose
// parts each test replaces, so that every case differs from a valid certificate in one place.
// The bytes need not carry a valid signature: nothing here checks one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace x509test {

using Bytes = std::vector<uint8_t>;

inline Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 128) {
        out.push_back(uint8_t(n));
    } else {
        Bytes len;
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v));
        out.push_back(uint8_t(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
inline Bytes Oid(const Bytes& content) { return Tlv(0x06, content); }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A Name holding one commonName.
inline Bytes CommonName(const std::string& cn) {
    return Seq({Tlv(0x31, Seq({Oid({0x55, 0x04, 0x03}), Tlv(0x0C, Text(cn))}))});
}

inline const Bytes kEcdsaWithSha256 = Seq({Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02})});

// An extension holding a subjectAltName with the given GeneralName entries (each a whole TLV).
inline Bytes SubjectAltName(const std::vector<Bytes>& entries, bool critical = false) {
    Bytes names;
    for (const Bytes& e : entries) names.insert(names.end(), e.begin(), e.end());
    Bytes ext = Oid({0x55, 0x1D, 0x11});
    if (critical) ext = Cat({ext, Tlv(0x01, {0xFF})});
    return Seq({ext, Tlv(0x04, Tlv(0x30, names))});
}
inline Bytes DnsName(const std::string& s) { return Tlv(0x82, Text(s)); }
inline Bytes IpAddress(const Bytes& b) { return Tlv(0x87, b); }

// The parts of a certificate; Build() assembles them as given.
struct CertParts {
    Bytes version = Tlv(0xA0, Tlv(0x02, {0x02}));
    Bytes serial = Tlv(0x02, {0x01, 0x23});
    Bytes signature = kEcdsaWithSha256;
    Bytes issuer = CommonName("Test Root");
    Bytes validity = Seq({Tlv(0x17, Text("200101000000Z")), Tlv(0x17, Text("491231235959Z"))});
    Bytes subject = CommonName("test.example");
    Bytes spki;        // required
    Bytes extensions;  // the [3] element's content (a SEQUENCE of extensions); empty for none
    Bytes outerAlgorithm = kEcdsaWithSha256;
    Bytes signatureValue = Tlv(0x03, {0x00, 0x30, 0x00});
    Bytes trailing;  // bytes inside the certificate after the signature

    [[nodiscard]] Bytes Tbs() const {
        Bytes tbs = Cat({version, serial, signature, issuer, validity, subject, spki});
        if (!extensions.empty()) tbs = Cat({tbs, Tlv(0xA3, extensions)});
        return Tlv(0x30, tbs);
    }
    [[nodiscard]] Bytes Build() const {
        return Tlv(0x30, Cat({Tbs(), outerAlgorithm, signatureValue, trailing}));
    }
};

// SubjectPublicKeyInfo elements.
inline Bytes EcSpki(const Bytes& curveOid, const Bytes& point) {
    return Seq({Seq({Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}), Oid(curveOid)}),
                Tlv(0x03, Cat({{0x00}, point}))});
}
inline const Bytes kP256Oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline const Bytes kP384Oid = {0x2B, 0x81, 0x04, 0x00, 0x22};
inline const Bytes kP521Oid = {0x2B, 0x81, 0x04, 0x00, 0x23};
inline Bytes Ed25519Spki(const Bytes& key) {
    return Seq({Seq({Oid({0x2B, 0x65, 0x70})}), Tlv(0x03, Cat({{0x00}, key}))});
}
inline Bytes RsaSpki(const Bytes& modulusContent, const Bytes& exponentContent, bool nullParameter = true) {
    Bytes algorithm = Oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
    if (nullParameter) algorithm = Cat({algorithm, Tlv(0x05, {})});
    const Bytes key = Seq({Tlv(0x02, modulusContent), Tlv(0x02, exponentContent)});
    return Seq({Tlv(0x30, algorithm), Tlv(0x03, Cat({{0x00}, key}))});
}

// A point 04 X Y with X and Y filled with a pattern (not on any curve: the parser does not check).
inline Bytes FakePoint(size_t coordinate, uint8_t seed) {
    Bytes p{0x04};
    for (size_t i = 0; i < 2 * coordinate; ++i) p.push_back(uint8_t(seed + i * 7));
    return p;
}

}  // namespace x509test
