// Handshakes recorded between OpenSSL's s_client and s_server (tests/fixtures/tls13, made by
// make_handshakes.py there): from the logged traffic secrets and the transcript, our record
// keys open every encrypted record, both Finished values equal the recorded ones, and the
// resumed ClientHello's binder equals ours over the truncated ClientHello.
#include "Net/Tls/VTls13Finished.h"
#include "Net/Tls/VTls13KeySchedule.h"
#include "Net/Tls/VTlsCodec.h"
#include "Net/Tls/VTlsRecord.h"
#include "Net/Tls/VTlsTranscript.h"

#include "Crypto/CryptoTestUtil.h"
#include "Crypto/VSha256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ctest::Bytes;

// The type is the outer byte of the record header. Encrypted TLS 1.3 records carry 23 there
// whatever they hold, so the real type comes from RecordedReader::Open.
struct RecordedRecord {
    uint8_t type;
    Bytes whole;  // header included
};

// Cuts a captured byte stream by the 5-byte record headers: type, two version bytes that are not
// looked at, and a big-endian length. A header 16 03 03 00 7A gives length 122, so a slice of 127
// bytes.
std::vector<RecordedRecord> RecordedRecords(const Bytes& stream) {
    std::vector<RecordedRecord> out;
    size_t at = 0;
    while (at + 5 <= stream.size()) {
        const size_t length = size_t(stream[at + 3] << 8 | stream[at + 4]);
        // A record cut short ends the walk before its bytes are read. The position then stays
        // below the stream's size, and the check after the loop reports it.
        if (at + 5 + length > stream.size()) break;
        out.push_back({stream[at], Bytes(stream.begin() + long(at), stream.begin() + long(at + 5 + length))});
        at += 5 + length;
    }
    EXPECT_EQ(at, stream.size());
    return out;
}

// One side's protected records opened in order with the keys of one traffic secret.
class RecordedReader {
public:
    // SuiteParameters gives the hash length, which picks the HKDF variant, and the key length. The
    // secret is passed without its length, so it must hold a full hash output: 48 bytes for
    // SHA-384, otherwise 32. The checks are EXPECT because ASSERT can't be used in a constructor.
    RecordedReader(uint16_t suite, const Bytes& secret) : suite_(suite) {
        int32_t hashLength = 0;
        EXPECT_TRUE(VTls13KeySchedule::SuiteParameters(suite, &hashLength, &keyLength_));
        const bool ok = hashLength == 48
                            ? VTls13KeySchedule::TrafficKeySha384(secret.data(), keyLength_, key_, iv_)
                            : VTls13KeySchedule::TrafficKeySha256(secret.data(), keyLength_, key_, iv_);
        EXPECT_TRUE(ok);
    }
    // Decrypts one whole record, header included. The type is the inner one, found after
    // decryption. On failure the content comes back empty.
    bool Open(const Bytes& record, Bytes& content, uint8_t& type) {
        // The open functions are given no capacity, so the buffer has the largest content size
        // beforehand and is cut to the real length afterwards.
        content.assign(VTlsRecord::kMaxContent, 0);
        int32_t length = 0;
        const int32_t n = int32_t(record.size());
        // 0x1303 is the ChaCha20-Poly1305 suite, whose key is always 32 bytes, so no key length is
        // passed. The AES-GCM suites need it to tell 16 from 32.
        const bool ok = suite_ == 0x1303
                            ? VTlsRecord::OpenChaCha20Poly1305(key_, iv_, sequence_, record.data(), n,
                                                               content.data(), &length, &type)
                            : VTlsRecord::OpenAesGcm(keyLength_, key_, iv_, sequence_, record.data(), n,
                                                     content.data(), &length, &type);
        // The nonce is the IV combined with this number, so records must be opened in the order
        // sent and none left out. It starts at zero for each traffic secret, which is why a change
        // of keys needs a new reader.
        ++sequence_;
        content.resize(ok ? size_t(length) : 0);
        return ok;
    }

private:
    uint16_t suite_;
    int32_t keyLength_ = 0;
    // Room for the longest key, 32 bytes; an AES-128 key fills the first keyLength_ bytes.
    uint8_t key_[32] = {}, iv_[12] = {};
    uint64_t sequence_ = 0;
};

// Whole handshake messages (header included) out of concatenated handshake bytes.
std::vector<Bytes> RecordedMessages(const Bytes& bytes) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        // The length is 24 bits after the type byte: 14 00 00 20 means a 32-byte body and a
        // 36-byte message.
        const size_t length = size_t(bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]);
        // An incomplete last message is dropped without an error. RecordedCheck relies on this: it
        // parses the collected flight again after each record, so a message split over records
        // appears once its last part is in.
        if (at + 4 + length > bytes.size()) break;
        out.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + 4 + length));
        at += 4 + length;
    }
    return out;
}

// One capture: the bytes of each direction, and the key log's secrets under their labels.
struct RecordedHandshake {
    Bytes c2s, s2c;
    std::map<std::string, Bytes> secrets;
    Bytes clientRandom;
};

// Reads the two streams and the key log of one fixture. False means that a stream could not be
// read or that too few secrets were found.
bool RecordedLoad(const std::string& name, RecordedHandshake& h) {
    const std::string base = vtest::FixturePath("tls13/" + name);
    if (!vtest::ReadFile(base + ".c2s", h.c2s) || !vtest::ReadFile(base + ".s2c", h.s2c)) return false;
    std::ifstream log(base + ".keylog");
    std::string label, random, secret;
    // Each key log line holds a label, the client random and the secret in hex. If the log can't
    // be opened the loop does not run, and the count below fails the load.
    while (log >> label >> random >> secret) {
        h.secrets[label] = ctest::FromHex(secret);
        h.clientRandom = ctest::FromHex(random);
    }
    // RecordedCheck looks up four labels: the handshake and the application secret of each side.
    return h.secrets.size() >= 4;
}

// Hashes the messages in the order given, with their 4-byte handshake headers but without record
// headers, as the TLS transcript requires.
Bytes RecordedHash(int32_t hashLength, const std::vector<Bytes>& messages) {
    VTlsTranscript t;
    VTlsTranscript::Start(&t, hashLength);
    for (const auto& m : messages) VTlsTranscript::Update(&t, m.data(), int32_t(m.size()));
    // 48 bytes fit either hash; the result is then cut to the suite's length.
    Bytes out(48);
    VTlsTranscript::Finish(&t, out.data());
    out.resize(size_t(hashLength));
    return out;
}

// Follows the order of the handshake, since each step needs the one before: the hellos give the
// suite, the suite gives the keys, and the opened messages extend the transcript. A failed ASSERT
// leaves just this function, so the calling test goes on.
void RecordedCheck(const std::string& name, uint16_t expectedSuite) {
    SCOPED_TRACE(name);
    RecordedHandshake h;
    ASSERT_TRUE(RecordedLoad(name, h)) << "fixture " << name << " missing";
    const auto client = RecordedRecords(h.c2s);
    const auto server = RecordedRecords(h.s2c);
    ASSERT_GE(client.size(), 3u);
    ASSERT_GE(server.size(), 3u);
    ASSERT_EQ(client[0].type, 22);
    ASSERT_EQ(server[0].type, 22);
    // The payload of the first record is taken as one whole message; dropping 5 bytes removes the
    // record header.
    const Bytes clientHello(client[0].whole.begin() + 5, client[0].whole.end());
    const Bytes serverHello(server[0].whole.begin() + 5, server[0].whole.end());
    // The random starts after the 4-byte message header and the 2-byte version. Equality shows
    // that the key log belongs to this capture.
    EXPECT_EQ(Bytes(clientHello.begin() + 6, clientHello.begin() + 38), h.clientRandom);

    uint8_t random[32], share[64];
    uint16_t suite = 0, group = 0, version = 0;
    int32_t shareLength = 0;
    ASSERT_TRUE(VTlsCodec::ReadServerHello13(serverHello.data() + 4, int32_t(serverHello.size()) - 4, random,
                                             &suite, &group, share, sizeof share, &shareLength, &version));
    EXPECT_EQ(suite, expectedSuite);
    EXPECT_EQ(group, 0x001D);
    int32_t hashLength = 0;
    ASSERT_TRUE(VTls13KeySchedule::SuiteParameters(suite, &hashLength, nullptr));

    // The server's encrypted flight under its handshake keys, up to its Finished.
    RecordedReader serverHs(suite, h.secrets["SERVER_HANDSHAKE_TRAFFIC_SECRET"]);
    Bytes flight;
    // Record 0 was the ServerHello. The loop over application records further down goes on from
    // this same index.
    size_t next = 1;
    std::vector<Bytes> messages;
    for (; next < server.size() && (messages.empty() || messages.back()[0] != VTlsCodec::kFinished); ++next) {
        if (server[next].type == 20) continue;  // the middlebox-compatibility change_cipher_spec
        Bytes content;
        uint8_t type = 0;
        ASSERT_TRUE(serverHs.Open(server[next].whole, content, type)) << "server record " << next;
        ASSERT_EQ(type, 22);
        flight.insert(flight.end(), content.begin(), content.end());
        messages = RecordedMessages(flight);
    }
    // A resumed handshake sends no certificate, so EncryptedExtensions and Finished can be the
    // whole flight.
    ASSERT_GE(messages.size(), 2u);
    const Bytes& serverFinished = messages.back();
    ASSERT_EQ(serverFinished[0], VTlsCodec::kFinished);
    std::vector<Bytes> transcript = {clientHello, serverHello};
    // The server's Finished is left out because its value covers the messages before it. It is
    // added afterwards for the client's value.
    transcript.insert(transcript.end(), messages.begin(), messages.end() - 1);
    const Bytes beforeFinished = RecordedHash(hashLength, transcript);
    const Bytes& shts = h.secrets["SERVER_HANDSHAKE_TRAFFIC_SECRET"];
    const bool serverOk =
        hashLength == 48
            ? VTls13Finished::VerifySha384(shts.data(), beforeFinished.data(), serverFinished.data() + 4,
                                           int32_t(serverFinished.size()) - 4)
            : VTls13Finished::VerifySha256(shts.data(), beforeFinished.data(), serverFinished.data() + 4,
                                           int32_t(serverFinished.size()) - 4);
    EXPECT_TRUE(serverOk);

    // The client's Finished over the transcript through the server's Finished.
    transcript.push_back(serverFinished);
    const Bytes throughServerFinished = RecordedHash(hashLength, transcript);
    RecordedReader clientHs(suite, h.secrets["CLIENT_HANDSHAKE_TRAFFIC_SECRET"]);
    size_t c = 1;
    while (c < client.size() && client[c].type == 20) ++c;
    ASSERT_LT(c, client.size());
    Bytes clientFinished;
    uint8_t type = 0;
    ASSERT_TRUE(clientHs.Open(client[c].whole, clientFinished, type));
    // The record must hold the Finished alone: 4 + 32 = 36 bytes, or 4 + 48 = 52 with SHA-384.
    ASSERT_EQ(clientFinished.size(), size_t(hashLength) + 4);
    uint8_t expected[48];
    const Bytes& chts = h.secrets["CLIENT_HANDSHAKE_TRAFFIC_SECRET"];
    ASSERT_TRUE(hashLength == 48
                    ? VTls13Finished::ComputeSha384(chts.data(), throughServerFinished.data(), expected)
                    : VTls13Finished::ComputeSha256(chts.data(), throughServerFinished.data(), expected));
    EXPECT_EQ(Bytes(expected, expected + hashLength),
              Bytes(clientFinished.begin() + 4, clientFinished.end()));

    // Application data under the logged traffic secrets: the client's request, and every
    // server record after its Finished (tickets and the response).
    RecordedReader clientAp(suite, h.secrets["CLIENT_TRAFFIC_SECRET_0"]);
    Bytes request;
    ASSERT_LT(c + 1, client.size());
    // The new reader counts from zero again, so the request has to be in the record right after
    // the client's Finished.
    ASSERT_TRUE(clientAp.Open(client[c + 1].whole, request, type));
    EXPECT_EQ(type, 23);
    EXPECT_EQ(std::string(request.begin(), request.end()), "GET / HTTP/1.0\r\n\r\n");
    RecordedReader serverAp(suite, h.secrets["SERVER_TRAFFIC_SECRET_0"]);
    int tickets = 0;
    for (; next < server.size(); ++next) {
        Bytes content;
        ASSERT_TRUE(serverAp.Open(server[next].whole, content, type)) << "server record " << next;
        // Tickets and response data look alike from outside; the inner type separates them.
        if (type == 22) {
            for (const auto& m : RecordedMessages(content)) {
                ASSERT_EQ(m[0], VTlsCodec::kNewSessionTicket);
                uint32_t lifetime = 0, ageAdd = 0;
                const uint8_t *nonce = nullptr, *ticket = nullptr;
                int32_t nonceLength = 0, ticketLength = 0;
                EXPECT_TRUE(VTlsCodec::ReadNewSessionTicket(m.data() + 4, int32_t(m.size()) - 4, &lifetime,
                                                            &ageAdd, &nonce, &nonceLength, &ticket,
                                                            &ticketLength));
                ++tickets;
            }
        }
    }
    EXPECT_GE(tickets, 1);
}

}  // namespace

// The three suites between them take both branches of RecordedReader::Open, both hashes and both
// AES key lengths.
TEST(Tls13Recorded, FullHandshakes) {
    RecordedCheck("aes128", 0x1301);
    RecordedCheck("aes256", 0x1302);
    RecordedCheck("chacha", 0x1303);
}

TEST(Tls13Recorded, ResumedHandshakeBinder) {
    RecordedCheck("resumed", 0x1301);
    RecordedHandshake h;
    ASSERT_TRUE(RecordedLoad("resumed", h));
    std::ifstream pskFile(vtest::FixturePath("tls13/resumed.psk"));
    std::string pskHex;
    pskFile >> pskHex;
    const Bytes psk = ctest::FromHex(pskHex);
    ASSERT_EQ(psk.size(), 32u);
    const auto client = RecordedRecords(h.c2s);
    const Bytes ch(client[0].whole.begin() + 5, client[0].whole.end());

    // pre_shared_key is the last extension: identities, then the binders list to the end.
    size_t at = 4 + 2 + 32;
    // Steps over the session id, the cipher suites and the compression methods, whose length
    // fields are 1, 2 and 1 bytes. An empty session id moves the position from 38 to 39.
    at += 1 + ch[at];
    at += 2 + size_t(ch[at] << 8 | ch[at + 1]);
    at += 1 + ch[at];
    const size_t end = at + 2 + size_t(ch[at] << 8 | ch[at + 1]);
    ASSERT_EQ(end, ch.size());
    at += 2;
    // Zero can mean "not found" because no extension starts at the message's first byte.
    size_t pskExt = 0;
    while (at + 4 <= end) {
        if ((ch[at] << 8 | ch[at + 1]) == 0x0029) pskExt = at;
        at += 4 + size_t(ch[at + 2] << 8 | ch[at + 3]);
    }
    ASSERT_NE(pskExt, 0u);
    const size_t identities = size_t(ch[pskExt + 4] << 8 | ch[pskExt + 5]);
    // The 6 covers the extension's type and length and the identities' own length. With 106 bytes
    // of identities the binders list starts 112 bytes into the extension, the first binder's
    // length byte is at 114 and the binder at 115.
    const size_t bindersAt = pskExt + 6 + identities;  // the binders list's 2-byte length
    ASSERT_EQ(ch[bindersAt + 2], 32);
    const Bytes received(ch.begin() + long(bindersAt + 3), ch.begin() + long(bindersAt + 35));

    uint8_t early[48], binderKey[48], hash[32], binder[48];
    ASSERT_TRUE(VTls13KeySchedule::EarlySecretSha256(psk.data(), 32, early));
    ASSERT_TRUE(VTls13KeySchedule::BinderKeySha256(early, binderKey));
    // The hash stops before the binders list's length. The message header is hashed as sent, so
    // its length field still counts the binders.
    VSha256::Digest(ch.data(), int32_t(bindersAt), hash);
    ASSERT_TRUE(VTls13KeySchedule::BinderSha256(binderKey, hash, binder));
    EXPECT_EQ(Bytes(binder, binder + 32), received);
}
