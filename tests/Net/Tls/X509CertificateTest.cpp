// Certificate parsing against OpenSSL's libcrypto: every root of Debian's bundle and every
// certificate of the python3-cryptography vectors (key kind, key bytes, subject digest, validity),
// then built certificates for the keys and times the reader must refuse.
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/X509TestSupport.h"

#include "Crypto/CryptoTestUtil.h"
#include "Crypto/VP256.h"
#include "Crypto/VSha256.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

using x509test::Bytes;

// What OpenSSL makes of a certificate, in the record's terms; keyType -1 for a key the reader
// must refuse.
struct X509Reference {
    bool read = false;  // OpenSSL read the certificate (it also checks what we leave in the DER)
    // Also -1 when OpenSSL could not read the certificate, so check read before drawing anything
    // from it.
    int32_t keyType = -1;
    Bytes key;                        // raw Ed25519 key or X‖Y
    Bytes modulus, exponent;          // RSA magnitudes
    Bytes subjectHash;                // empty for an empty subject
    std::string notBefore, notAfter;  // YYYYMMDDhhmmss
};

// Turns either ASN.1 time form into 14 UTC digits, directly comparable with the reader's
// normalised times. The null check matters because ASN1_TIME_to_tm takes null to mean the current
// time. A time that cannot be converted gives an empty string.
std::string X509TimeText(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    return text;
}

// Returns the number as big-endian bytes without leading zeros, or nothing when the key lacks the
// parameter. OpenSSL allocates the BIGNUM because bn starts null, so it is freed here.
Bytes X509BnBytes(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Builds the expected result from OpenSSL's view of the certificate, then applies the reader's
// narrower rules on key kinds and sizes. A certificate can therefore be read and still have
// keyType -1. If read stays false, the comparison is skipped.
X509Reference X509ReferenceOf(const Bytes& der) {
    X509Reference ref;
    // d2i_X509 advances this pointer past what it consumed, which is how trailing bytes are
    // detected below.
    const uint8_t* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    if (!cert) return ref;
    if (p != der.data() + der.size()) {  // bytes after the certificate
        X509_free(cert);
        return ref;
    }
    ref.read = true;
    const X509_NAME* subject = X509_get_subject_name(cert);
    uint8_t* name = nullptr;
    const int nameLength = i2d_X509_NAME(subject, &name);
    // An empty Name encodes as the two bytes 30 00, so only a longer encoding has anything to
    // hash. The digest covers the whole Name, tag and length included.
    if (nameLength > 2) {
        ref.subjectHash.resize(32);
        VSha256::Digest(name, nameLength, ref.subjectHash.data());
    }
    // i2d_X509_NAME allocated this buffer because it was given a null pointer, so it must be
    // released with OpenSSL's own function.
    OPENSSL_free(name);
    ref.notBefore = X509TimeText(X509_get0_notBefore(cert));
    ref.notAfter = X509TimeText(X509_get0_notAfter(cert));

    // The key kind from the SubjectPublicKeyInfo itself: algorithm, parameters and point form.
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    // The pointers filled in below borrow from cert. Key bytes are copied out, and cert must not
    // be freed until that is done.
    ASN1_OBJECT* algorithm = nullptr;
    const uint8_t* bits = nullptr;
    int bitsLength = 0;
    X509_ALGOR* algor = nullptr;
    if (X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLength, &algor, pub) == 1) {
        const ASN1_OBJECT* paramObject = nullptr;
        int paramType = 0;
        const void* param = nullptr;
        X509_ALGOR_get0(&paramObject, &paramType, &param, algor);
        const int nid = OBJ_obj2nid(algorithm);
        // Ed25519 takes no parameters at all; even an explicit NULL leaves the type at -1.
        if (nid == NID_ED25519 && paramType == V_ASN1_UNDEF && bitsLength == 32) {
            ref.keyType = kVX509KeyEd25519;
            ref.key.assign(bits, bits + 32);
        } else if (nid == NID_X9_62_id_ecPublicKey && paramType == V_ASN1_OBJECT) {
            const int curve = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param));
            // Bytes per coordinate: 521 bits round up to 66 bytes. Zero marks a curve the reader
            // does not support.
            const int coordinate = curve == NID_X9_62_prime256v1 ? 32
                                   : curve == NID_secp384r1      ? 48
                                   : curve == NID_secp521r1      ? 66
                                                                 : 0;
            // An uncompressed point is 04, X, Y: 65 bytes for P-256, 97 for P-384 and 133 for
            // P-521. A compressed P-256 point has only 33 bytes and starts with 02 or 03, so it
            // stays refused.
            if (coordinate && bitsLength == 1 + 2 * coordinate && bits[0] == 0x04) {
                ref.keyType = coordinate == 32   ? kVX509KeyP256
                              : coordinate == 48 ? kVX509KeyP384
                                                 : kVX509KeyP521;
                ref.key.assign(bits + 1, bits + bitsLength);
            }
        } else if (nid == NID_rsaEncryption && paramType == V_ASN1_NULL) {
            EVP_PKEY* key = X509_get0_pubkey(cert);
            // Null when OpenSSL cannot decode the key inside the certificate, which leaves the
            // type at -1. The pointer is borrowed and is not freed.
            if (key) {
                ref.modulus = X509BnBytes(key, OSSL_PKEY_PARAM_RSA_N);
                ref.exponent = X509BnBytes(key, OSSL_PKEY_PARAM_RSA_E);
                // 600 bytes are 4800 bits, the largest modulus accepted; the exponent may have at
                // most 8 bytes. A larger key keeps its magnitudes in the reference but is marked
                // as refused.
                if (!ref.modulus.empty() && ref.modulus.size() <= 600 && ref.exponent.size() <= 8)
                    ref.keyType = kVX509KeyRsa;
            }
        }
    }
    X509_free(cert);
    return ref;
}

// Our record and validity against OpenSSL's reading of the same DER.
void X509CompareWithReference(const Bytes& der) {
    // A failed ASSERT returns from this helper only, so the calling test carries on with its next
    // certificate.
    const X509Reference ref = X509ReferenceOf(der);
    VX509Certificate record{};
    const bool parsed = VX509Certificate::Parse(der.data(), int32_t(der.size()), &record);
    // Names, strings and extensions OpenSSL refuses are not ours to judge: Parse never reads them.
    if (!ref.read) return;
    // Checks both directions: a supported key must parse, and an unsupported one must be refused.
    ASSERT_EQ(parsed, ref.keyType >= 0) << "OpenSSL's key kind " << ref.keyType;
    if (!parsed) return;
    ASSERT_EQ(record.keyType, ref.keyType);
    // The record has a separate array for each key kind. The elliptic-curve ones hold X then Y
    // without the 04 prefix, hence 64, 96 and 132 bytes.
    switch (record.keyType) {
    case kVX509KeyEd25519: EXPECT_EQ(Bytes(record.ed25519Key, record.ed25519Key + 32), ref.key); break;
    case kVX509KeyP256: EXPECT_EQ(Bytes(record.p256Key, record.p256Key + 64), ref.key); break;
    case kVX509KeyP384: EXPECT_EQ(Bytes(record.p384Key, record.p384Key + 96), ref.key); break;
    case kVX509KeyP521: EXPECT_EQ(Bytes(record.p521Key, record.p521Key + 132), ref.key); break;
    case kVX509KeyRsa: {
        // OpenSSL's magnitude has no leading zeros; ours keeps what the INTEGER had after one.
        Bytes modulus(record.rsaModulus, record.rsaModulus + record.rsaModulusLength);
        Bytes exponent(record.rsaExponent, record.rsaExponent + record.rsaExponentLength);
        while (modulus.size() > 1 && modulus[0] == 0) modulus.erase(modulus.begin());
        while (exponent.size() > 1 && exponent[0] == 0) exponent.erase(exponent.begin());
        EXPECT_EQ(modulus, ref.modulus);
        EXPECT_EQ(exponent, ref.exponent);
        break;
    }
    }
    EXPECT_EQ(record.hasSubjectHash, ref.subjectHash.empty() ? 0 : 1);
    if (record.hasSubjectHash) {
        EXPECT_EQ(Bytes(record.subjectHash, record.subjectHash + 32), ref.subjectHash);
    }

    uint8_t before[24], after[24];
    int32_t beforeLength, afterLength, beforeKind, afterKind;
    uint8_t from[14], until[14];
    // Reading must succeed even for times that cannot be normalised. A kind of 1 means
    // GeneralizedTime, with a four-digit year.
    ASSERT_TRUE(VX509Certificate::ReadValidity(der.data(), int32_t(der.size()), before, 24, &beforeLength,
                                               after, 24, &afterLength, &beforeKind, &afterKind));
    // The dates are compared only when both normalise. Forms the normaliser refuses, such as
    // fractional seconds, are passed over here.
    if (VX509NormalizeTime(before, beforeLength, beforeKind == 1, from) &&
        VX509NormalizeTime(after, afterLength, afterKind == 1, until)) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(from), 14), ref.notBefore);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(until), 14), ref.notAfter);
    }
}

// Every certificate in a PEM file (exact DER of each block) or the DER file itself.
std::vector<Bytes> X509CertificatesIn(const std::string& path) {
    std::vector<Bytes> out;
    vtest::Bytes raw;
    if (!vtest::ReadFile(path, raw)) return out;
    if (!raw.empty() && raw[0] == 0x30) {  // DER (the .der and .crt files of the vectors)
        // The whole file is kept, so any bytes after the certificate reach the reference, which
        // then reports it as unread.
        out.push_back(raw);
        return out;
    }
    BIO* bio = BIO_new_mem_buf(raw.data(), int(raw.size()));
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Each successful call allocates the name, header and data anew, so all three are freed on
    // every pass, including for blocks that are not certificates.
    while (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
        if (std::strcmp(name, "CERTIFICATE") == 0) out.emplace_back(data, data + length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    // The loop ends with a failed read, which leaves an error in OpenSSL's queue. Clearing it
    // keeps later OpenSSL calls from picking it up.
    ERR_clear_error();
    BIO_free(bio);
    return out;
}

TEST(X509Certificate, DebianBundleAgreesWithOpenSsl) {
    const std::vector<Bytes> bundle = X509CertificatesIn("/etc/ssl/certs/ca-certificates.crt");
    if (bundle.empty()) GTEST_SKIP() << "ca-certificates is not installed; skipping";
    // Indexed directly by record.keyType, so the five key kind constants must stay within 0 to 4.
    int kinds[5] = {};
    for (const Bytes& der : bundle) {
        X509CompareWithReference(der);
        VX509Certificate record{};
        // The comparison alone would accept a root that both sides refuse; here every root must
        // parse.
        ASSERT_TRUE(VX509Certificate::Parse(der.data(), int32_t(der.size()), &record));
        ++kinds[record.keyType];
    }
    std::printf("[ bundle ] %zu roots: %d RSA, %d P-256, %d P-384, %d P-521, %d Ed25519\n", bundle.size(),
                kinds[kVX509KeyRsa], kinds[kVX509KeyP256], kinds[kVX509KeyP384], kinds[kVX509KeyP521],
                kinds[kVX509KeyEd25519]);
    // Guards against a PEM loop that stops early and leaves only a few roots compared.
    EXPECT_GT(bundle.size(), 100u);
}

TEST(X509Certificate, VectorCertificatesAgreeWithOpenSsl) {
    CTEST_REQUIRE_VECTORS(dir);
    namespace fs = std::filesystem;
    int files = 0, certificates = 0, parsed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/x509")) {
        const std::string path = entry.path().string();
        const std::string ext = entry.path().extension().string();
        // Directories can carry a matching name too, so the file type is checked along with the
        // extension.
        if (!entry.is_regular_file() || (ext != ".pem" && ext != ".der" && ext != ".crt")) continue;
        if (path.find("/ocsp/") != std::string::npos || path.find("/requests/") != std::string::npos)
            continue;
        ++files;
        for (const Bytes& der : X509CertificatesIn(path)) {
            SCOPED_TRACE(path);
            ++certificates;
            X509CompareWithReference(der);
            VX509Certificate record{};
            // Only counted, not asserted, because a vector may rightly be refused for its key. The
            // comparison above decides whether the refusal is right.
            if (VX509Certificate::Parse(der.data(), int32_t(der.size()), &record)) ++parsed;
        }
    }
    std::printf("[ vectors ] %d files, %d certificates, %d parsed\n", files, certificates, parsed);
    // Without this, a folder with no matching files would let the test pass having checked
    // nothing.
    EXPECT_GT(certificates, 100);
}

// A YYYYMMDDhhmmss time moved by `seconds`.
std::string X509ShiftSeconds(const char* time, int seconds) {
    struct tm tm {};
    // The field widths split the unbroken digits: 20240101000000 becomes 2024, 01, 01, 00, 00, 00.
    std::sscanf(time, "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                &tm.tm_sec);
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC, so the local time zone has no effect. The round trip carries
    // across every field: 20240101000000 moved by -1 gives 20231231235959.
    const time_t t = timegm(&tm) + seconds;
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    return text;
}

// Certificates written by another encoder (tests/fixtures/x509/make_fixtures.py): one per key
// kind and size, the largest RSA key accepted (4800 bits) and one past it, and validity on the
// UTCTime century boundary.
TEST(X509Certificate, FixtureCertificates) {
    struct Fixture {
        const char* file;
        int32_t keyType;  // -1: refused
        const char* notBefore;
        const char* notAfter;
    };
    // The last two rows pin the two-digit year rule: 49 means 2049 and 50 means 1950. The dates
    // matter for the refused rsa8192 row too, since validity is checked without a usable key.
    const Fixture fixtures[] = {
        {"p256.der", kVX509KeyP256, "20240101000000", "20340101000000"},
        {"p384.der", kVX509KeyP384, "20240101000000", "20340101000000"},
        {"p521.der", kVX509KeyP521, "20240101000000", "20340101000000"},
        {"ed25519.der", kVX509KeyEd25519, "20240101000000", "20340101000000"},
        {"rsa1024.der", kVX509KeyRsa, "20240101000000", "20340101000000"},
        {"rsa2048.der", kVX509KeyRsa, "20240101000000", "20340101000000"},
        {"rsa3072.der", kVX509KeyRsa, "20240101000000", "20340101000000"},
        {"rsa4096.der", kVX509KeyRsa, "20240101000000", "20340101000000"},
        {"rsa4800.der", kVX509KeyRsa, "20240101000000", "20340101000000"},
        {"rsa8192.der", -1, "20240101000000", "20340101000000"},
        {"utc-2049.der", kVX509KeyP256, "20200101000000", "20491231235959"},
        {"utc-1950.der", kVX509KeyP256, "19500101000000", "20300101000000"},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.file);
        vtest::Bytes der;
        ASSERT_TRUE(vtest::ReadFile(vtest::FixturePath(std::string("x509/") + f.file), der));
        X509CompareWithReference(der);
        VX509Certificate record{};
        ASSERT_EQ(VX509Certificate::Parse(der.data(), int32_t(der.size()), &record), f.keyType >= 0);
        if (f.keyType >= 0) {
            EXPECT_EQ(record.keyType, f.keyType);
        }
        // IsValidAt gets no length for the time, so the text must hold all 14 digits.
        const auto at = [&](const char* now) {
            return VX509Certificate::IsValidAt(der.data(), int32_t(der.size()),
                                               reinterpret_cast<const uint8_t*>(now));
        };
        // Both ends of the window are inclusive; one second beyond either end is refused.
        EXPECT_TRUE(at(f.notBefore));
        EXPECT_TRUE(at(f.notAfter));
        EXPECT_FALSE(at(X509ShiftSeconds(f.notBefore, -1).c_str()));
        EXPECT_FALSE(at(X509ShiftSeconds(f.notAfter, 1).c_str()));
    }
}

TEST(X509Certificate, BuiltKeys) {
    using namespace x509test;
    struct Case {
        const char* what;
        Bytes spki;
        int32_t keyType;  // -1: refused
    };
    const Bytes ed25519 = FakePoint(16, 3);  // 33 bytes; the key is its last 32
    // 0xC5 has its top bit set, so a DER INTEGER needs a leading 00 to stay positive. The 513
    // bytes therefore carry a 512-byte, 4096-bit modulus.
    Bytes modulus4096(513, 0xC5);
    modulus4096[0] = 0x00;
    // 600 bytes after the leading zero, exactly the accepted limit.
    Bytes modulus4800(601, 0xC5);
    modulus4800[0] = 0x00;
    Bytes modulus8192(1025, 0xC5);
    modulus8192[0] = 0x00;
    // The refused rows each depart from an accepted form in one respect, such as a parameter, a
    // point form or a size. The 00 that opens each BIT STRING is its count of unused bits, not
    // part of the key.
    const Case cases[] = {
        {"Ed25519", Ed25519Spki(Bytes(ed25519.begin() + 1, ed25519.end())), kVX509KeyEd25519},
        {"Ed25519 with NULL parameters",
         Seq({Seq({Oid({0x2B, 0x65, 0x70}), Tlv(0x05, {})}), Tlv(0x03, Cat({{0x00}, Bytes(32, 7)}))}), -1},
        {"P-256", EcSpki(kP256Oid, FakePoint(32, 1)), kVX509KeyP256},
        {"P-256 compressed", EcSpki(kP256Oid, Cat({{0x02}, Bytes(32, 9)})), -1},
        {"P-256 without its curve",
         Seq({Seq({Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01})}),
              Tlv(0x03, Cat({{0x00}, FakePoint(32, 1)}))}),
         -1},
        {"P-384", EcSpki(kP384Oid, FakePoint(48, 2)), kVX509KeyP384},
        {"P-521", EcSpki(kP521Oid, FakePoint(66, 3)), kVX509KeyP521},
        {"P-384 point on P-256", EcSpki(kP256Oid, FakePoint(48, 2)), -1},
        {"RSA 4096", RsaSpki(modulus4096, {0x01, 0x00, 0x01}), kVX509KeyRsa},
        {"RSA 4800", RsaSpki(modulus4800, {0x03}), kVX509KeyRsa},
        {"RSA 8192", RsaSpki(modulus8192, {0x01, 0x00, 0x01}), -1},
        {"RSA exponent of 9 bytes", RsaSpki(modulus4096, Bytes(9, 0x11)), -1},
        {"RSA without NULL", RsaSpki(modulus4096, {0x01, 0x00, 0x01}, false), -1},
        {"RSA key with a third INTEGER",
         Seq({Seq({Oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), Tlv(0x05, {})}),
              Tlv(0x03, Cat({{0x00}, Seq({Tlv(0x02, modulus4096), Tlv(0x02, {0x03}), Tlv(0x02, {0x03})})}))}),
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CertParts parts;
        parts.spki = c.spki;
        const Bytes der = parts.Build();
        VX509Certificate record{};
        const bool ok = VX509Certificate::Parse(der.data(), int32_t(der.size()), &record);
        EXPECT_EQ(ok, c.keyType >= 0);
        if (ok) {
            EXPECT_EQ(record.keyType, c.keyType);
        }
        // Also checks the table's expectation against OpenSSL, as long as OpenSSL can read the
        // built certificate.
        X509CompareWithReference(der);
    }
    // The 4096-bit modulus loses its leading zero; 65537 is stored as 01 00 01.
    CertParts parts;
    parts.spki = RsaSpki(modulus4096, {0x01, 0x00, 0x01});
    const Bytes der = parts.Build();
    VX509Certificate record{};
    ASSERT_TRUE(VX509Certificate::Parse(der.data(), int32_t(der.size()), &record));
    EXPECT_EQ(record.rsaModulusLength, 512);
    EXPECT_EQ(Bytes(record.rsaExponent, record.rsaExponent + record.rsaExponentLength),
              (Bytes{0x01, 0x00, 0x01}));
    // An empty subject parses, without a digest.
    parts.subject = Seq({});
    const Bytes anonymous = parts.Build();
    // The same record is parsed into again, so a subject flag left over from the earlier parse
    // would show up here.
    ASSERT_TRUE(VX509Certificate::Parse(anonymous.data(), int32_t(anonymous.size()), &record));
    EXPECT_EQ(record.hasSubjectHash, 0);
}

TEST(X509Certificate, ValidityTimes) {
    struct Case {
        const char* text;
        bool generalized;
        const char* normalised;  // null: refused
    };
    // A UTCTime year below 50 belongs to 20yy and the rest to 19yy. The closing Z may be absent,
    // but seconds are required and a zone offset is refused.
    const Case cases[] = {
        {"491231235959Z", false, "20491231235959"},
        {"500101000000Z", false, "19500101000000"},
        {"491231235959", false, "20491231235959"},
        {"20500101000000Z", true, "20500101000000"},
        {"20500101000000.5Z", true, nullptr},
        {"4912312359Z", false, nullptr},
        {"491231235959+0100", false, nullptr},
        {"491331256099Z", false, "20491331256099"},  // digits are not range-checked
        {"49123123595aZ", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[14];
        // The caller must say which form the text has; the flag decides between a two-digit and a
        // four-digit year.
        const bool ok = VX509NormalizeTime(reinterpret_cast<const uint8_t*>(c.text),
                                           int32_t(std::strlen(c.text)), c.generalized, out);
        ASSERT_EQ(ok, c.normalised != nullptr);
        if (ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 14), c.normalised);
        }
    }

    using namespace x509test;
    CertParts parts;
    parts.spki = EcSpki(kP256Oid, FakePoint(32, 1));
    // The two ends use different types, UTCTime (0x17) and GeneralizedTime (0x18), so each must be
    // decoded by its own tag.
    parts.validity = Seq({Tlv(0x17, Text("200101000000Z")), Tlv(0x18, Text("20491231235959Z"))});
    const Bytes der = parts.Build();
    struct At {
        const char* now;
        bool valid;
    };
    // Covers both inclusive ends, the second before the start, the second after the end and a time
    // in the middle.
    for (const At& at : {At{"20200101000000", true}, At{"20191231235959", false}, At{"20491231235959", true},
                         At{"20500101000000", false}, At{"20300615120000", true}}) {
        SCOPED_TRACE(at.now);
        EXPECT_EQ(VX509Certificate::IsValidAt(der.data(), int32_t(der.size()),
                                              reinterpret_cast<const uint8_t*>(at.now)),
                  at.valid);
    }
    // Another element after notAfter inside the Validity.
    parts.validity = Seq({Tlv(0x17, Text("200101000000Z")), Tlv(0x17, Text("491231235959Z")), Tlv(0x05, {})});
    const Bytes extra = parts.Build();
    // The time asked for lies inside the window, so the refusal can come only from the extra
    // element.
    EXPECT_FALSE(VX509Certificate::IsValidAt(extra.data(), int32_t(extra.size()),
                                             reinterpret_cast<const uint8_t*>("20300101000000")));
    // A GeneralizedTime with fractional seconds is read but cannot be normalised.
    parts.validity = Seq({Tlv(0x17, Text("200101000000Z")), Tlv(0x18, Text("20491231235959.5Z"))});
    const Bytes fraction = parts.Build();
    // Again a time inside the window: a bound that cannot be normalised makes the certificate not
    // valid, rather than being ignored.
    EXPECT_FALSE(VX509Certificate::IsValidAt(fraction.data(), int32_t(fraction.size()),
                                             reinterpret_cast<const uint8_t*>("20300101000000")));
}

// Wycheproof's P-256 key agreement with the peer keys as SubjectPublicKeyInfo: the valid cases
// give the vector's secret through the key reader and the curve; every other case is refused by
// one or the other (compressed points by the reader).
TEST(X509Certificate, WycheproofEcdhThroughSpki) {
    VTEST_REQUIRE_SHARED(dir, "vectors/wycheproof");
    ctest::Json doc;
    ASSERT_TRUE(ctest::LoadJson(dir + "/ecdh_secp256r1_test.json", doc));
    int valid = 0, refused = 0;
    for (const auto& group : doc["testGroups"].items) {
        for (const auto& t : group["tests"].items) {
            SCOPED_TRACE(int(t["tcId"].number));
            const Bytes spki = ctest::FromHex(t["public"].text);
            // The vector's private key may be longer than 32 bytes through leading zeros, or
            // shorter. It is trimmed and then padded on the left, so a 31-byte value gains one
            // zero byte in front and keeps its value.
            Bytes priv = ctest::FromHex(t["private"].text);
            while (priv.size() > 32 && priv[0] == 0) priv.erase(priv.begin());
            // Must come before the padding, where 32 - size would wrap around for a longer key.
            ASSERT_LE(priv.size(), 32u);
            priv.insert(priv.begin(), 32 - priv.size(), 0);
            uint8_t xy[64], shared[32];
            // Ecdh runs only if the reader accepted the key, so it never sees an unfilled xy.
            const bool ok = VX509Certificate::ReadP256SpkiKey(spki.data(), int32_t(spki.size()), xy) &&
                            VP256::Ecdh(priv.data(), xy, shared);
            if (t["result"].text == "valid") {
                ASSERT_TRUE(ok);
                EXPECT_EQ(ctest::ToHex(shared, 32), t["shared"].text);
                ++valid;
            } else {  // "invalid", and "acceptable" forms the format cannot carry (compressed points)
                EXPECT_FALSE(ok) << t["result"].text << ": " << t["comment"].text;
                ++refused;
            }
        }
    }
    std::printf("[ ecdh ] %d valid, %d refused\n", valid, refused);
    // Fails the test if the file yields no valid case, when the secret comparison would never have
    // run.
    EXPECT_GT(valid, 0);
}

}  // namespace
