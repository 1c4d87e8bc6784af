// The TLS 1.3 key schedule against the RFC 8448 trace, and its refusals.
#include "Net/Tls/VTls13KeySchedule.h"

#include "Crypto/VHmac.h"
#include "Net/Tls/Rfc8448Trace.h"
#include "Net/Tls/VHkdf.h"
#include "Net/Tls/VTlsTranscript.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using ctest::Bytes;
using ctest::ToHex;
using rfc8448::Hex;

// Decodes the trace's spaced hex and encodes it again, so both sides of a comparison have the same
// spacing and letter case.
std::string KsPlain(const char* spaced) { return ToHex(Hex(spaced)); }

// The outputs of one DeriveHandshakeSecrets call.
struct KsHandshakeOut {
    // The zeros matter to the refusal test, which expects suite to be 0 still after a failed call.
    uint16_t suite = 0;
    int32_t hashLength = 0;
    int32_t keyLength = 0;
    // Sized for the largest suite, SHA-384 secrets and 32-byte keys. Under 0x1301 the meaningful
    // part is 32 bytes of each secret and 16 of each key, which is why the tests compare prefixes.
    uint8_t hs[48] = {}, cs[48] = {}, ss[48] = {}, ck[32] = {}, civ[12] = {}, sk[32] = {}, siv[12] = {};
};

// The call takes a private key for X25519 and one for P-256. The RFC 8448 hellos agree on X25519,
// so this fixed value does not affect the traced secrets.
const Bytes kKsP256Private(32, 0x11);

// The defaults give a handshake without a PSK and without a hybrid decapsulation key. The refusal
// test passes a PSK through the optional arguments.
bool KsDerive(const Bytes& ch, const Bytes& sh, KsHandshakeOut& o, const uint8_t* psk = nullptr,
              int32_t pskLength = 0, const uint8_t* decaps = nullptr) {
    const Bytes priv = Hex(rfc8448::kClientPrivate);
    return VTls13KeySchedule::DeriveHandshakeSecrets(ch.data(), int32_t(ch.size()), sh.data(),
                                                     int32_t(sh.size()), priv.data(), kKsP256Private.data(),
                                                     &o.suite, &o.hashLength, &o.keyLength, o.hs, o.cs, o.ss,
                                                     o.ck, o.civ, o.sk, o.siv, psk, pskLength, decaps);
}

}  // namespace

TEST(Tls13KeySchedule, Rfc8448FullHandshake) {
    uint8_t early[48];
    // No PSK means that the early secret is extracted from a string of zeros as long as the hash,
    // so it is the same for each such SHA-256 handshake.
    ASSERT_TRUE(VTls13KeySchedule::EarlySecretSha256(nullptr, 0, early));
    EXPECT_EQ(ToHex(early, 32), KsPlain(rfc8448::kEarlySecret));

    const Bytes ch = Hex(rfc8448::kClientHello);
    const Bytes sh = Hex(rfc8448::kServerHello);
    // Pins the decoded message sizes first, so a damaged trace constant fails here and not as a
    // puzzling secret mismatch later.
    ASSERT_EQ(ch.size(), 196u);
    ASSERT_EQ(sh.size(), 90u);
    KsHandshakeOut o;
    ASSERT_TRUE(KsDerive(ch, sh, o));
    EXPECT_EQ(o.suite, 0x1301);
    EXPECT_EQ(o.hashLength, 32);
    EXPECT_EQ(o.keyLength, 16);
    EXPECT_EQ(ToHex(o.hs, 32), KsPlain(rfc8448::kHandshakeSecret));
    EXPECT_EQ(ToHex(o.cs, 32), KsPlain(rfc8448::kClientHsTraffic));
    EXPECT_EQ(ToHex(o.ss, 32), KsPlain(rfc8448::kServerHsTraffic));
    EXPECT_EQ(ToHex(o.sk, 16), KsPlain(rfc8448::kServerHsKey));
    EXPECT_EQ(ToHex(o.siv, 12), KsPlain(rfc8448::kServerHsIv));
    EXPECT_EQ(ToHex(o.ck, 16), "dbfaa693d1762c5b666af5d950258d01");
    EXPECT_EQ(ToHex(o.civ, 12), "5bd3c71b836e0b76bb73265f");

    const Bytes th = Hex(rfc8448::kHashThroughServerFinished);
    uint8_t master[48], cap[48], sap[48], ck[32], civ[12], sk[32], siv[12];
    // The second stage needs just the suite, the handshake secret from the first stage and the
    // transcript hash through the server's Finished. Passing o.hs on checks that the two stages
    // fit together.
    ASSERT_TRUE(VTls13KeySchedule::DeriveApplicationSecrets(0x1301, o.hs, th.data(), master, cap, sap, ck,
                                                            civ, sk, siv));
    EXPECT_EQ(ToHex(master, 32), KsPlain(rfc8448::kMasterSecret));
    EXPECT_EQ(ToHex(cap, 32), KsPlain(rfc8448::kClientApTraffic));
    EXPECT_EQ(ToHex(sap, 32), KsPlain(rfc8448::kServerApTraffic));
    EXPECT_EQ(ToHex(sk, 16), "9f02283b6c9c07efc26bb9f2ac92e356");
    EXPECT_EQ(ToHex(siv, 12), "cf782b88dd83549aadf1e984");
}

TEST(Tls13KeySchedule, TranscriptMatchesOneShotHashes) {
    const Bytes ch = Hex(rfc8448::kClientHello);
    const Bytes sh = Hex(rfc8448::kServerHello);
    VTlsTranscript t;
    // The hash length picks the digest: 48 for SHA-384 here, 32 for SHA-256 below.
    VTlsTranscript::Start(&t, 48);
    VTlsTranscript::Update(&t, ch.data(), int32_t(ch.size()));
    // An empty update with a null pointer must leave the state unchanged, or the digest would
    // differ from the one-shot hash.
    VTlsTranscript::Update(&t, nullptr, 0);
    VTlsTranscript::Update(&t, sh.data(), int32_t(sh.size()));
    uint8_t a[48], b[48];
    VTlsTranscript::Finish(&t, a);
    VTls13KeySchedule::TranscriptHashSha384(ch.data(), int32_t(ch.size()), sh.data(), int32_t(sh.size()), b);
    EXPECT_EQ(ToHex(a, 48), ToHex(b, 48));
    // Finish works on a copy: the transcript goes on.
    VTlsTranscript::Update(&t, ch.data(), 4);
    // Four more bytes were added after the first Finish, so b must differ from a. Equal values
    // would mean that the later update had been lost.
    VTlsTranscript::Finish(&t, b);
    EXPECT_NE(ToHex(a, 48), ToHex(b, 48));

    // Reuses the same object with another digest. Leftover state from the SHA-384 run would spoil
    // the known SHA-256 digest of empty input expected below.
    VTlsTranscript::Start(&t, 32);
    uint8_t empty[48];
    VTlsTranscript::Finish(&t, empty);
    EXPECT_EQ(ToHex(empty, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    VTls13KeySchedule::EmptyHashSha384(empty);
    EXPECT_EQ(
        ToHex(empty, 48),
        "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
}

TEST(Tls13KeySchedule, HandshakeRefusalsWriteNothing) {
    const Bytes ch = Hex(rfc8448::kClientHello);
    const Bytes sh = Hex(rfc8448::kServerHello);
    // Hybrid group chosen with a full-length share but no decapsulation key.
    Bytes hybrid = sh;
    {
        // Skips the 4-byte handshake header. The next 38 bytes are version 2, random 32, an empty
        // session id's length byte 1, suite 2 and compression 1. The last 2 are the extensions
        // length, at body[38] and body[39].
        Bytes body(sh.begin() + 4, sh.begin() + 4 + 38 + 2);  // through the extensions length
        body[38] = 0, body[39] = 0;
        const Bytes share(1120, 0x42);
        // A key_share extension of 0x0464 = 1124 bytes: 2 for the group 0x11EC, 2 for the share
        // length and 0x0460 = 1120 for the share. Those 1120 are an ML-KEM-768 ciphertext of 1088
        // bytes and an X25519 key of 32.
        const Bytes ks = {0x00, 0x33, 0x04, 0x64, 0x11, 0xEC, 0x04, 0x60};
        // The supported_versions extension selecting 0x0304. Keeping it makes this a well-formed
        // TLS 1.3 hello, so the missing key is what is left to refuse.
        const Bytes sv = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
        Bytes ext = ks;
        ext.insert(ext.end(), share.begin(), share.end());
        ext.insert(ext.end(), sv.begin(), sv.end());
        // 8 + 1120 + 6 = 1134 bytes of extensions, stored as 04 6E.
        body[38] = uint8_t(ext.size() >> 8), body[39] = uint8_t(ext.size());
        body.insert(body.end(), ext.begin(), ext.end());
        // The handshake header is rebuilt because the body grew to 40 + 1134 = 1174 bytes, 0x0496.
        // That fits in two bytes, so the top byte of the 24-bit length is 0.
        hybrid = {0x02, 0x00, uint8_t(body.size() >> 8), uint8_t(body.size())};
        hybrid.insert(hybrid.end(), body.begin(), body.end());
    }
    Bytes sha384Suite = sh;
    const Bytes psk48(48, 0x5A);
    Bytes helloRetry = sh;
    helloRetry[0] = 1;  // not a ServerHello
    // Cases point at the messages and the PSK instead of copying them, so those buffers must
    // outlive the loop. A PSK has to be as long as the suite's hash, which is why 48 bytes fail
    // under 0x1301.
    struct Case {
        const char* name;
        const Bytes* serverHello;
        const uint8_t* psk;
        int32_t pskLength;
    } cases[] = {
        {"48-byte PSK under 0x1301", &sh, psk48.data(), 48},
        {"hybrid without decapsulation key", &hybrid, nullptr, 0},
        {"wrong message type", &helloRetry, nullptr, 0},
        {"negative PSK length", &sh, psk48.data(), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KsHandshakeOut o;
        // The handshake secret gets a visible pattern, while suite relies on its initial 0.
        // Together they show that neither a secret nor the negotiated suite is written on refusal.
        std::memset(o.hs, 0xAB, sizeof o.hs);
        EXPECT_FALSE(KsDerive(ch, *c.serverHello, o, c.psk, c.pskLength));
        EXPECT_EQ(o.hs[0], 0xAB);
        EXPECT_EQ(o.suite, 0);
    }
    // A 32-byte PSK is accepted and changes every secret.
    KsHandshakeOut plain, resumed;
    ASSERT_TRUE(KsDerive(ch, sh, plain));
    // Uses the first 32 bytes of the 48-byte buffer, which matches the SHA-256 length of 0x1301.
    ASSERT_TRUE(KsDerive(ch, sh, resumed, psk48.data(), 32));
    EXPECT_NE(ToHex(plain.hs, 32), ToHex(resumed.hs, 32));
}

TEST(Tls13KeySchedule, ApplicationRefusals) {
    uint8_t hs[48] = {1}, th[48] = {2}, master[48], cs[48], ss[48], ck[32], civ[12], sk[32], siv[12];
    std::memset(master, 0xAB, sizeof master);
    // 0x1304 is a TLS 1.3 suite with CCM, which is not supported here.
    EXPECT_FALSE(
        VTls13KeySchedule::DeriveApplicationSecrets(0x1304, hs, th, master, cs, ss, ck, civ, sk, siv));
    EXPECT_EQ(master[0], 0xAB);
    // The suite is valid this time, so the null server key output is the reason for the refusal.
    EXPECT_FALSE(
        VTls13KeySchedule::DeriveApplicationSecrets(0x1302, hs, th, master, cs, ss, ck, civ, nullptr, siv));
    ASSERT_TRUE(
        VTls13KeySchedule::DeriveApplicationSecrets(0x1302, hs, th, master, cs, ss, ck, civ, sk, siv));
    // 0x1302 runs SHA-384: 48-byte secrets whose tail is written too.
    uint8_t expected[48];
    // Derives the client traffic secret again from the returned master secret and compares all 48
    // bytes. Output cut to 32 bytes, as for SHA-256, would fail.
    ASSERT_TRUE(VTls13KeySchedule::DeriveSecretSha384(master, "c ap traffic", th, 48, expected));
    EXPECT_EQ(ToHex(cs, 48), ToHex(expected, 48));
    uint8_t key[32], iv[12];
    EXPECT_FALSE(VTls13KeySchedule::TrafficKeySha256(cs, 0, key, iv));
    // A null hash with a nonzero length is refused, where null with length 0 would be an empty
    // input.
    EXPECT_FALSE(VTls13KeySchedule::DeriveSecretSha256(cs, "x", nullptr, 3, expected));
}

TEST(Tls13KeySchedule, ResumptionPskAndBinder) {
    // RFC 8446 section 4.6.1: PSK = HKDF-Expand-Label(rms, "resumption", nonce, Hash.length).
    const Bytes rms = vtest::RandomBytes(32, 21);
    const uint8_t nonce[2] = {0, 1};
    uint8_t psk[48], expected[48];
    ASSERT_TRUE(VTls13KeySchedule::ResumptionPskSha256(rms.data(), nonce, 2, psk));
    ASSERT_EQ(VHkdf::ExpandLabelSha256(rms.data(), "resumption", nonce, 2, expected, 32), 32);
    EXPECT_EQ(ToHex(psk, 32), ToHex(expected, 32));
    // HKDF-Expand-Label stores the context length in one byte, so 255 is the longest nonce it can
    // encode and 256 must fail.
    const Bytes longNonce(256, 1);
    EXPECT_FALSE(VTls13KeySchedule::ResumptionPskSha384(rms.data(), longNonce.data(), 256, psk));

    // Binder = HMAC(Expand-Label(binder key, "finished", "", 48), hash).
    uint8_t early[48], bk[48], binder[48], fk[48], mac[48];
    ASSERT_TRUE(VTls13KeySchedule::EarlySecretSha384(psk, 48, early));
    // The chain runs from early secret to binder key, then to the binder. The finished key is
    // derived separately below, so the HMAC can be recomputed step by step and compared.
    ASSERT_TRUE(VTls13KeySchedule::BinderKeySha384(early, bk));
    const Bytes hash = vtest::RandomBytes(48, 22);
    ASSERT_TRUE(VTls13KeySchedule::BinderSha384(bk, hash.data(), binder));
    ASSERT_TRUE(VTls13KeySchedule::FinishedKeySha384(bk, fk));
    VHmacSha384(fk, 48, hash.data(), 48, mac);
    EXPECT_EQ(ToHex(binder, 48), ToHex(mac, 48));
}
