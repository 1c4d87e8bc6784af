// The TLS 1.2 handshake against a scripted server for the bytes real servers never send: a server
// thread on the far end of a loopback pair plays a first flight built from OpenSSL's ECDH,
// signatures and TLS1-PRF, with one fault at a time, then checks our Finished and answers with its
// own. The outcomes, error numbers and what the client sent are compared with a table.
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Base/Buffer/VBase64.h"
#include "Net/Tls/TlsConnectionSupport.h"
#include "Net/Tls/VTlsConnection.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tlsconn::Bytes;

// The KDF takes a single seed, so the TLS 1.2 PRF's label and seed are joined here as label
// followed by seed. The caller picks n: 48 for the master secret, 12 for a Finished, and the key
// block's length for key expansion. A failed derivation is recorded as a test failure but still
// returns n bytes, so the script carries on to the comparisons.
Bytes Scripted12Prf(bool sha384, const Bytes& secret, const std::string& label, const Bytes& seed, size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[8];
    // OSSL_PARAM constructors take pointers to non-const memory, which is why the digest name and
    // the secret are copied into locals. The parameters hold pointers and not copies, so these
    // locals must live until EVP_KDF_derive has returned.
    std::strcpy(digest, sha384 ? "SHA384" : "SHA256");
    Bytes labelSeed(label.begin(), label.end());
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    Bytes secretCopy = secret;
    OSSL_PARAM params[4] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secretCopy.data(), secretCopy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(n);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// The digest follows the suite's PRF hash, 48 bytes for SHA-384 and 32 for SHA-256. Both Finished
// values take this hash of the transcript as their seed.
Bytes Scripted12Hash(bool sha384, const Bytes& data) {
    Bytes out(sha384 ? 48 : 32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, sha384 ? EVP_sha384() : EVP_sha256(), nullptr);
    return out;
}

// A self-signed certificate for "localhost" (subjectAltName), valid from now for a day.
Bytes Scripted12Leaf(EVP_PKEY* key) {
    return tlsconn::IssuedCertificate(key, "localhost", key, "localhost", "DNS:localhost");
}

// Big-endian 24-bit length, as handshake headers and certificate lists use it: 300 becomes 00 01
// 2C. Bits above the 24th are dropped.
void Scripted12Put24(Bytes* out, size_t v) {
    out->insert(out->end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// Handshake framing is a type byte, a 24-bit body length and the body. The transcript is made of
// messages in this form, without the record header.
Bytes Scripted12Message(uint8_t type, const Bytes& body) {
    Bytes m = {type};
    Scripted12Put24(&m, body.size());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Plaintext record framing: type, version 3.3 and a 16-bit length. Nothing is split here, so a
// body has to fit in one record, including the longest certificate chain a test asks for.
Bytes Scripted12Record(uint8_t type, const Bytes& body) {
    Bytes r = {type, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// One fault (or none) of the server's side.
struct Scripted12Script {
    const char* what = "";
    // The suite decides the PRF hash and the key length in Run: 0xC02C and 0xC030 use SHA-384 and
    // 32-byte keys, 0xC02B and 0xC02F SHA-256 and 16-byte keys. It is not tied to the leaf, so a
    // test can pair a suite with the wrong kind of key.
    uint16_t suite = 0xC02B;
    const char* leaf = "P-256";  // P-256, P-384, P-521 or RSA
    uint16_t scheme = 0;         // the ServerKeyExchange's; 0: the leaf's natural one
    // Run knows the curve numbers of P-256 and P-384; a name other than P-384 is announced as
    // P-256.
    const char* group = "P-256";
    bool sentinel = false;
    bool flipSignature = false;
    // With no requestSchemes set, the early request offers the single scheme 0x0403.
    bool requestFirst = false;      // CertificateRequest before the ServerKeyExchange
    // This order is a branch of its own in Run that sends one certificate and no
    // CertificateRequest, so secondCertificate, requestFirst and requestSchemes have no effect
    // alongside it.
    bool keyExchangeFirst = false;  // ServerKeyExchange before the Certificate
    bool secondCertificate = false;
    bool doneBody = false;
    bool trailingBytes = false;  // bytes after the ServerHelloDone in its record
    // Minus one means no alert, because 0 is itself a description to send: close_notify.
    int flightAlert = -1;        // an alert of level 1 after the first flight's first record
    int chainLength = 1;         // certificates sent, the leaf repeated
    // Two bytes per scheme, high byte first, so {4, 3, 8, 4} offers 0x0403 and then 0x0804. The
    // list's length is written in one byte, which limits it to 255 bytes.
    Bytes requestSchemes;        // a CertificateRequest with these schemes (ecdsa_sign and rsa_sign)
    int plainWarnings = 0;       // warnings before our ChangeCipherSpec
    int sealedWarnings = 0;      // and after it
    // A normal Finished is 16 bytes of plaintext, plus 8 of explicit nonce and 16 of tag, making
    // 40. One extra byte inside the encryption gives 41, so the record still authenticates and the
    // client has to notice the length.
    bool longFinished = false;   // a 41-byte Finished record
};

// What the server saw of the client, and whether the client's Finished was right.
struct Scripted12Seen {
    bool clientFinishedOk = false;
    // The whole message with its 4-byte header. It stays empty if the client sent none, which
    // differs from a Certificate message holding an empty list.
    Bytes clientCertificate;  // the Certificate message, if one came
    uint16_t verifyScheme = 0;
    bool verifyOk = false;
    Bytes applicationData;
};

class Scripted12Server {
public:
    Scripted12Server(int fd, const Scripted12Script& script, EVP_PKEY* leafKey, EVP_PKEY* clientKey)
        : fd_(fd), s_(script), leafKey_(leafKey), clientKey_(clientKey) {}

    // Plays the whole server side in order on its own thread, using blocking reads. When the
    // client closes or sends something too short it returns early, leaving the remaining seen_
    // fields at their defaults; for the failing cases that is the normal way out.
    void Run() {
        Bytes record;
        // The smallest usable record has a 5-byte record header, a 4-byte message header, the
        // 2-byte version and the 32-byte random, 43 bytes in all. The slices below rely on this
        // check.
        if (!ReadRecord(&record) || record.size() < 5 + 4 + 2 + 32) return;
        const Bytes clientHello(record.begin() + 5, record.end());
        transcript_ = clientHello;
        // The random starts after the 4-byte message header and the 2-byte version, so it covers
        // offsets 6 to 37. The transcript takes the same bytes, without the record header.
        const Bytes clientRandom(clientHello.begin() + 6, clientHello.begin() + 38);
        Bytes serverRandom = vtest::RandomBytes(32, 99);
        // The downgrade mark fills the last 8 of the 32 random bytes. It has to be written before
        // the ServerHello and the signed data are built, so that both carry the same random.
        if (s_.sentinel) std::memcpy(serverRandom.data() + 24, "DOWNGRD\x01", 8);
        const bool sha384 = s_.suite == 0xC02C || s_.suite == 0xC030;

        std::vector<Bytes> messages;
        Bytes hello = {3, 3};
        hello.insert(hello.end(), serverRandom.begin(), serverRandom.end());
        // After the random come an empty session id, the suite, null compression and 5 bytes of
        // extensions: an empty renegotiation_info (0xFF01). No extended_master_secret is echoed,
        // so the master secret below is derived from the two randoms.
        hello.insert(hello.end(), {0, uint8_t(s_.suite >> 8), uint8_t(s_.suite), 0, 0, 5, 0xFF, 1, 0, 1, 0});
        messages.push_back(Scripted12Message(2, hello));

        const Bytes leaf = Scripted12Leaf(leafKey_);
        Bytes list;
        for (int i = 0; i < s_.chainLength; ++i) {
            // Each entry has its own 24-bit length, and the list as a whole gets another one
            // below.
            Scripted12Put24(&list, leaf.size());
            list.insert(list.end(), leaf.begin(), leaf.end());
        }
        Bytes certificateBody;
        Scripted12Put24(&certificateBody, list.size());
        certificateBody.insert(certificateBody.end(), list.begin(), list.end());
        const Bytes certificate = Scripted12Message(11, certificateBody);

        EVP_PKEY* ephemeral = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", s_.group);
        // Room for the largest uncompressed point, that of P-521: 1 + 2 * 66 = 133 bytes. P-256
        // fills 65 and P-384 97, so the length fits the single byte it has in params.
        uint8_t point[133];
        size_t pointLength = 0;
        EVP_PKEY_get_octet_string_param(ephemeral, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                        &pointLength);
        const uint16_t curve = std::strcmp(s_.group, "P-384") == 0 ? 0x18 : 0x17;
        // ServerECDHParams: curve type 3 (named curve), the 16-bit curve number, the point's
        // length and the point. The same bytes are signed and sent.
        Bytes params = {3, 0, uint8_t(curve), uint8_t(pointLength)};
        params.insert(params.end(), point, point + pointLength);
        uint16_t scheme = s_.scheme;
        // The scheme picked here both makes the signature and is announced to the client. It
        // follows the leaf and not the suite, so a P-256 leaf under suite 0xC02F still signs with
        // 0x0403.
        if (scheme == 0) {
            scheme = std::strcmp(s_.leaf, "RSA") == 0     ? 0x0804
                     : std::strcmp(s_.leaf, "P-384") == 0 ? 0x0503
                     : std::strcmp(s_.leaf, "P-521") == 0 ? 0x0603
                                                          : 0x0403;
        }
        // The signature covers client random, server random and params, in that order, which ties
        // the ephemeral key to this handshake.
        Bytes signedData = clientRandom;
        signedData.insert(signedData.end(), serverRandom.begin(), serverRandom.end());
        signedData.insert(signedData.end(), params.begin(), params.end());
        Bytes signature = tlsconn::SignWithScheme(leafKey_, scheme, signedData);
        // One bit changes after signing, so the length and the framing around the signature stay
        // valid.
        if (s_.flipSignature) signature[signature.size() / 2] ^= 0x04;
        Bytes keyExchangeBody = params;
        keyExchangeBody.insert(keyExchangeBody.end(),
                               {uint8_t(scheme >> 8), uint8_t(scheme), uint8_t(signature.size() >> 8),
                                uint8_t(signature.size())});
        keyExchangeBody.insert(keyExchangeBody.end(), signature.begin(), signature.end());
        const Bytes keyExchange = Scripted12Message(12, keyExchangeBody);

        Bytes request;
        if (!s_.requestSchemes.empty() || s_.requestFirst) {
            Bytes schemes = s_.requestSchemes.empty() ? Bytes{4, 3} : s_.requestSchemes;
            // Two certificate types, rsa_sign (1) and ecdsa_sign (64), then the 16-bit length of
            // the scheme list. The two zero bytes added after the schemes are an empty list of CA
            // names.
            Bytes body = {2, 1, 64, 0, uint8_t(schemes.size())};
            body.insert(body.end(), schemes.begin(), schemes.end());
            body.insert(body.end(), {0, 0});
            request = Scripted12Message(13, body);
        }
        if (s_.keyExchangeFirst) {
            messages.push_back(keyExchange);
            messages.push_back(certificate);
        } else {
            messages.push_back(certificate);
            if (s_.secondCertificate) messages.push_back(certificate);
            if (s_.requestFirst) messages.push_back(request);
            messages.push_back(keyExchange);
            // The regular place for a CertificateRequest is between the ServerKeyExchange and the
            // ServerHelloDone.
            if (!s_.requestFirst && !request.empty()) messages.push_back(request);
        }
        messages.push_back(s_.doneBody ? Scripted12Message(14, {0}) : Scripted12Message(14, {}));

        // Each message in a record of its own, the last with any trailing bytes, and the alert
        // after the first record.
        for (size_t i = 0; i < messages.size(); ++i) {
            // The transcript takes the message itself and not the record body. Trailing bytes and
            // alerts therefore stay out of it, and the client's Finished matches only if the
            // client leaves them out too.
            transcript_.insert(transcript_.end(), messages[i].begin(), messages[i].end());
            Bytes body = messages[i];
            if (i + 1 == messages.size() && s_.trailingBytes) body.insert(body.end(), {2, 0, 0});
            Send(Scripted12Record(22, body));
            if (i == 0 && s_.flightAlert >= 0) Send(Scripted12Record(21, {1, uint8_t(s_.flightAlert)}));
        }

        // The client's flight up to its ChangeCipherSpec.
        Bytes clientPoint;
        // Records are read until the ChangeCipherSpec (type 20). An alert that the client sends
        // here has a 2-byte body, too short for a message header, so the inner loop passes over it
        // and the next read decides whether the client has gone.
        for (;;) {
            if (!ReadRecord(&record)) {
                EVP_PKEY_free(ephemeral);
                return;
            }
            if (record[0] == 20) break;
            Bytes body(record.begin() + 5, record.end());
            size_t at = 0;
            // One record may hold several messages, so this steps by 4 + n through the body. The
            // messages are expected to be complete within their record.
            while (at + 4 <= body.size()) {
                const size_t n = size_t(body[at + 1]) << 16 | size_t(body[at + 2]) << 8 | body[at + 3];
                const Bytes message(body.begin() + long(at), body.begin() + long(at + 4 + n));
                if (message[0] == 11) seen_.clientCertificate = message;
                // The ClientKeyExchange has a 4-byte header and a 1-byte point length, so the
                // point starts at offset 5.
                if (message[0] == 16) clientPoint.assign(message.begin() + 5, message.end());
                // In a CertificateVerify the scheme is at offsets 4 and 5, the signature's length
                // at 6 and 7, and the signature from 8 on. It is checked before this message joins
                // the transcript, since it signs the messages up to but not including itself.
                if (message[0] == 15) {
                    seen_.verifyScheme = uint16_t(message[4] << 8 | message[5]);
                    const Bytes sig(message.begin() + 8, message.end());
                    seen_.verifyOk = clientKey_ && tlsconn::VerifyWithScheme(clientKey_, seen_.verifyScheme,
                                                                             transcript_, sig);
                }
                transcript_.insert(transcript_.end(), message.begin(), message.end());
                at += 4 + n;
            }
        }
        EVP_PKEY* peer = EVP_PKEY_new();
        // The peer key needs a group before it can take an encoded point, so the parameters come
        // from our ephemeral key.
        EVP_PKEY_copy_parameters(peer, ephemeral);
        EVP_PKEY_set1_encoded_public_key(peer, clientPoint.data(), clientPoint.size());
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(ephemeral, nullptr);
        // On input this is the buffer's size, on output the secret's length: 32 bytes for P-256,
        // 48 for P-384. Without the resize below, zero bytes would be left on the end and change
        // the master secret.
        size_t sharedLength = 64;
        Bytes shared(64);
        EVP_PKEY_derive_init(derive);
        EVP_PKEY_derive_set_peer(derive, peer);
        EXPECT_EQ(EVP_PKEY_derive(derive, shared.data(), &sharedLength), 1);
        shared.resize(sharedLength);
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(peer);
        EVP_PKEY_free(ephemeral);

        // The randoms go client first for the master secret and server first for the key
        // expansion. Swapping either pair gives keys that the client does not share.
        const Bytes master =
            Scripted12Prf(sha384, shared, "master secret", tlsconn::Cat({clientRandom, serverRandom}), 48);
        const size_t keyLength = s_.suite == 0xC02B || s_.suite == 0xC02F ? 16 : 32;
        // AEAD suites need no MAC keys, so the block holds two keys and two 4-byte salts. With
        // 16-byte keys that is 40 bytes: client key 0 to 15, server key 16 to 31, client salt 32
        // to 35, server salt 36 to 39.
        const Bytes block = Scripted12Prf(sha384, master, "key expansion",
                                          tlsconn::Cat({serverRandom, clientRandom}), 2 * keyLength + 8);
        const Bytes clientKey(block.begin(), block.begin() + long(keyLength));
        const Bytes serverKey(block.begin() + long(keyLength), block.begin() + long(2 * keyLength));
        const Bytes clientSalt(block.begin() + long(2 * keyLength), block.begin() + long(2 * keyLength + 4));
        const Bytes serverSalt(block.begin() + long(2 * keyLength + 4), block.end());

        if (!ReadRecord(&record)) return;
        uint8_t type = 0;
        Bytes finished;
        // The client's first encrypted record uses sequence 0. A Finished is 4 bytes of header
        // plus 12 of verify data, hence 16.
        if (!tlsconn::Open12(clientKey, clientSalt, 0, &record, &type, &finished) || finished.size() != 16)
            return;
        const Bytes expected =
            Scripted12Prf(sha384, master, "client finished", Scripted12Hash(sha384, transcript_), 12);
        seen_.clientFinishedOk = Bytes(finished.begin() + 4, finished.end()) == expected;
        // The client's Finished is added after its own check, because the expected value covers
        // what came before it, while the server's Finished below covers it as well.
        transcript_.insert(transcript_.end(), finished.begin(), finished.end());

        for (int i = 0; i < s_.plainWarnings; ++i) Send(Scripted12Record(21, {1, 0x5A}));
        Send(Scripted12Record(20, {1}));
        // Encrypted warnings use up sequence numbers. With two of them they go out under 0 and 1,
        // the Finished under 2 and the application data under 3.
        uint64_t sequence = 0;
        for (int i = 0; i < s_.sealedWarnings; ++i)
            Send(tlsconn::Seal12(serverKey, serverSalt, sequence++, 21, {1, 0x5A}));
        const Bytes verifyData =
            Scripted12Prf(sha384, master, "server finished", Scripted12Hash(sha384, transcript_), 12);
        Bytes serverFinished = tlsconn::Cat({{20, 0, 0, 12}, verifyData});
        if (s_.longFinished) serverFinished.push_back(0);
        Send(tlsconn::Seal12(serverKey, serverSalt, sequence++, 22, serverFinished));

        // Application data: the client's first record under sequence 1, then ours.
        if (!ReadRecord(&record)) return;
        Bytes data;
        if (tlsconn::Open12(clientKey, clientSalt, 1, &record, &type, &data) && type == 23)
            seen_.applicationData = data;
        // The reply repeats the client's data after a prefix, so a test can tell that the bytes
        // were decrypted here and not merely passed back.
        Send(tlsconn::Seal12(serverKey, serverSalt, sequence++, 23, tlsconn::Cat({{'o', 'k', ':'}, data})));
    }

    // Read this after the server thread has been joined, as seen_ is filled by Run without a lock.
    const Scripted12Seen& Seen() const { return seen_; }

private:
    // A stream socket may return less than was asked for, so this repeats until n bytes are in.
    // End of stream and errors both give false, and n of 0 succeeds without a read.
    bool ReadExact(uint8_t* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::recv(fd_, out + done, n - done, 0);
            if (got <= 0) return false;
            done += size_t(got);
        }
        return true;
    }
    // Leaves the 5-byte header in the record, so callers find the type at index 0 and the body
    // from index 5.
    bool ReadRecord(Bytes* record) {
        record->assign(5, 0);
        if (!ReadExact(record->data(), 5)) return false;
        const size_t n = size_t((*record)[3]) << 8 | (*record)[4];
        record->resize(5 + n);
        return ReadExact(record->data() + 5, n);
    }
    // The client may already have hung up over an earlier fault. MSG_NOSIGNAL turns that into an
    // error return instead of a SIGPIPE that would end the test process, and the next read notices
    // the closed end.
    void Send(const Bytes& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // The descriptor and both keys are borrowed: Scripted12Play keeps them alive until the thread
    // has ended. clientKey_ may be null, and then verifyOk stays false.
    int fd_;
    Scripted12Script s_;
    EVP_PKEY* leafKey_;
    EVP_PKEY* clientKey_;
    // Handshake messages of both sides in the order sent, without record headers. Each append must
    // come at its exact place, since signatures and Finished values are computed over whatever is
    // here at that moment.
    Bytes transcript_;
    Scripted12Seen seen_;
};

struct Scripted12Result {
    bool handshake = false;
    int32_t lastError = 0;
    std::string reply;
    Scripted12Seen seen;
};

// Makes a new EC key on the named curve, or loads the RSA key from the fixtures. The caller frees
// it.
EVP_PKEY* Scripted12Key(const char* kind) {
    if (std::strcmp(kind, "RSA") == 0)
        return tlsconn::KeyFromFile(vtest::FixturePath("x509/rsa2048-key.pem"));
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind);
}

// Plays the script against one connection, configured by configure.
Scripted12Result Scripted12Play(const Scripted12Script& script,
                                const std::function<void(VTlsConnection*)>& configure,
                                EVP_PKEY* clientKey = nullptr, EVP_PKEY* givenLeafKey = nullptr) {
    Scripted12Result result;
    EVP_PKEY* leafKey = givenLeafKey;
    if (!leafKey) leafKey = Scripted12Key(script.leaf);
    VEventLoop loop;
    vtest::SocketPair ends;
    EXPECT_TRUE(vtest::TcpPair(&ends));
    // The server thread relies on recv waiting for data, so its end must be blocking, while the
    // client's end stays as the pair made it for the event loop.
    fcntl(ends.b, F_SETFL, fcntl(ends.b, F_GETFL) & ~O_NONBLOCK);
    auto* connection = new VTlsConnection(&loop);
    auto* socket = new VTcpSocket(&loop);
    EXPECT_TRUE(socket->Adopt(ends.a));
    // The socket owns this descriptor from now on, and clearing it leaves ends.Close() with just
    // the server's end.
    ends.a = -1;
    connection->socket = socket;
    if (configure) configure(connection);
    Scripted12Server server(ends.b, script, leafKey, clientKey);
    std::thread thread([&server] { server.Run(); });
    vtest::RunCoroutines(loop, {[&] {
                             result.handshake = connection->HandshakeTls12("localhost", 5000);
                             // Taken straight after the handshake, so the later Write and Read
                             // cannot affect the number compared.
                             result.lastError = connection->lastError;
                             if (!result.handshake) return;
                             // The test calls the TLS 1.2 handshake directly, so it sets the
                             // connection's state itself before using Write and Read.
                             connection->usingTls12 = true;
                             connection->established = true;
                             static const uint8_t kPing[4] = {'p', 'i', 'n', 'g'};
                             if (connection->Write(kPing, 4) != 4) return;
                             uint8_t buffer[64];
                             const int32_t n = connection->Read(buffer, sizeof buffer, 5000);
                             if (n > 0) result.reply.assign(reinterpret_cast<const char*>(buffer), size_t(n));
                         }});
    delete connection;  // closes our end, so a server still waiting for us stops
    thread.join();
    // The server's end is closed after the join because the thread reads from it until then, and
    // the results are copied after the join for the same reason.
    ends.Close();
    result.seen = server.Seen();
    // A key the caller passed in remains the caller's; one created here is freed, after the thread
    // that signs with it has ended.
    if (leafKey != givenLeafKey) EVP_PKEY_free(leafKey);
    return result;
}

// The scripted leaf is self-signed and would fail the chain check. Turning that check off lets the
// table show the outcome of the handshake's own rules.
void Scripted12Insecure(VTlsConnection* c) { c->SetInsecure(true); }

TEST(Tls12Scripted, FirstFlightTable) {
    struct Case {
        Scripted12Script script;
        bool handshake;
        int32_t lastError;
    };
    // Each case starts from the default script, which completes, and changes just the fields it
    // names, so the outcome can be put down to that change.
    auto with = [](const char* what, auto change) {
        Scripted12Script s;
        s.what = what;
        change(s);
        return s;
    };
    const Case cases[] = {
        {with("plain", [](Scripted12Script&) {}), true, 0},
        {with("SHA-384 suite, P-384 group",
              [](Scripted12Script& s) {
                  // The one case here that runs the 48-byte hash, 32-byte keys and the 97-byte
                  // point together.
                  s.suite = 0xC02C;
                  s.leaf = "P-384";
                  s.group = "P-384";
              }),
         true, 0},
        {with("P-521 leaf", [](Scripted12Script& s) { s.leaf = "P-521"; }), true, 0},
        {with("RSA suite with PKCS#1",
              [](Scripted12Script& s) {
                  s.suite = 0xC030;
                  s.leaf = "RSA";
                  // Overrides the 0x0804 that an RSA leaf would otherwise get.
                  s.scheme = 0x0601;
              }),
         true, 0},
        {with("warning alert in the first flight", [](Scripted12Script& s) { s.flightAlert = 0x5A; }), true,
         0},
        {with("bytes after the ServerHelloDone", [](Scripted12Script& s) { s.trailingBytes = true; }), true,
         0},
        {with("four warnings after our Finished",
              [](Scripted12Script& s) {
                  // Warnings count together whether sent in the clear or encrypted: 2 + 2 = 4 is
                  // accepted, while 3 + 2 = 5 further down is refused.
                  s.plainWarnings = 2;
                  s.sealedWarnings = 2;
              }),
         true, 0},
        {with("downgrade sentinel",
              [](Scripted12Script& s) {
                  // The signature is broken as well, so the expected 35 shows that the sentinel is
                  // what gets reported; a flipped signature alone gives 0.
                  s.sentinel = true;
                  s.flipSignature = true;
              }),
         false, 35},
        {with("RSA suite, ECDSA-signed key exchange", [](Scripted12Script& s) { s.suite = 0xC02F; }), false,
         0},
        {with("ECDSA suite, RSA-signed key exchange", [](Scripted12Script& s) { s.leaf = "RSA"; }), false, 0},
        {with("flipped signature byte", [](Scripted12Script& s) { s.flipSignature = true; }), false, 0},
        {with("PSS signature named as PKCS#1",
              [](Scripted12Script& s) {
                  s.suite = 0xC02F;
                  s.leaf = "RSA";
                  s.scheme = 0x0401;
                  s.flipSignature = true;
              }),
         false, 0},
        {with("CertificateRequest before the ServerKeyExchange",
              [](Scripted12Script& s) { s.requestFirst = true; }),
         false, 0},
        {with("ServerKeyExchange before the Certificate",
              [](Scripted12Script& s) { s.keyExchangeFirst = true; }),
         false, 0},
        {with("a second Certificate", [](Scripted12Script& s) { s.secondCertificate = true; }), false, 0},
        {with("ServerHelloDone with a body", [](Scripted12Script& s) { s.doneBody = true; }), false, 0},
        {with("close_notify in the first flight", [](Scripted12Script& s) { s.flightAlert = 0; }), false, 0},
        {with("five warnings after our Finished",
              [](Scripted12Script& s) {
                  s.plainWarnings = 3;
                  s.sealedWarnings = 2;
              }),
         false, 0},
        {with("41-byte server Finished", [](Scripted12Script& s) { s.longFinished = true; }), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.what);
        const Scripted12Result result = Scripted12Play(c.script, Scripted12Insecure);
        EXPECT_EQ(result.handshake, c.handshake);
        EXPECT_EQ(result.lastError, c.lastError);
        // A refused handshake leaves the server at a point that depends on the fault, so what it
        // saw is compared just for the completed ones.
        if (!c.handshake) continue;
        EXPECT_TRUE(result.seen.clientFinishedOk);
        // The first application record goes out under sequence 1, and ours comes back.
        EXPECT_EQ(result.seen.applicationData, Bytes({'p', 'i', 'n', 'g'}));
        EXPECT_EQ(result.reply, "ok:ping");
    }
}

// A pin is the Base64 of the SHA-256 over the key's DER SubjectPublicKeyInfo, so it depends on the
// key and not on the certificate around it.
std::string Scripted12Pin(EVP_PKEY* key) {
    unsigned char* spki = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why it is released
    // with OPENSSL_free.
    const int n = i2d_PUBKEY(key, &spki);
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(spki, size_t(n), digest, &length, EVP_sha256(), nullptr);
    OPENSSL_free(spki);
    char text[VBase64EncodedLength(32)];
    VBase64Encode(digest, 32, text);
    return std::string(text, sizeof text);
}

TEST(Tls12Scripted, ServerChainsAndPins) {
    // One key serves all the cases, because the pin computed from it has to match the leaf that
    // each run presents.
    EVP_PKEY* leafKey = Scripted12Key("P-256");
    const std::string pin = Scripted12Pin(leafKey);
    Scripted12Script sixteen;
    sixteen.chainLength = 16;
    Scripted12Script seventeen;
    seventeen.chainLength = 17;
    struct Case {
        const char* what;
        // A reference, so both scripts must outlive the table.
        const Scripted12Script& script;
        std::function<void(VTlsConnection*)> configure;
        bool handshake;
        int32_t lastError;
    } cases[] = {
        // The self-signed leaf is no CA: with a chain check it fails, with only a pin it passes.
        {"16 certificates, store check", sixteen, nullptr, false, 60},
        {"17 certificates, store check", seventeen, nullptr, false, 60},
        {"17 certificates, only a pin", seventeen, [&](VTlsConnection* c) { c->SetPinnedKeys(pin.c_str()); },
         true, 0},
        {"pin mismatch, insecure", sixteen,
         [](VTlsConnection* c) {
             // Insecure mode drops the chain check but not the pin: a pin other than the leaf's
             // still fails, with 90 instead of the 60 of an untrusted chain.
             c->SetInsecure(true);
             c->SetPinnedKeys("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
         },
         false, 90},
        {"nothing configured to trust", sixteen, [](VTlsConnection* c) { c->SetUseSystemStore(false); },
         false, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Scripted12Result result = Scripted12Play(c.script, c.configure, nullptr, leafKey);
        EXPECT_EQ(result.handshake, c.handshake);
        EXPECT_EQ(result.lastError, c.lastError);
    }
    EVP_PKEY_free(leafKey);
}

// Compares the client's answer to a CertificateRequest with the schemes offered. The rows show
// that an RSA key prefers PSS even when PKCS#1 is listed first, and that schemes the key cannot
// use are skipped.
TEST(Tls12Scripted, ClientCertificates) {
    struct Case {
        const char* what;
        const char* key;  // null: no client certificate
        Bytes offered;
        uint16_t scheme;  // 0: no CertificateVerify
    } cases[] = {
        {"no client certificate", nullptr, {4, 3, 8, 4}, 0},
        {"RSA key, PSS offered", "RSA", {4, 1, 8, 4}, 0x0804},
        {"RSA key, only PKCS#1 offered", "RSA", {4, 1}, 0x0401},
        {"RSA key, PKCS#1 SHA-512 after an unusable scheme", "RSA", {4, 3, 6, 1}, 0x0601},
        {"P-256 key", "P-256", {4, 1, 4, 3}, 0x0403},
        {"P-384 key", "P-384", {5, 3}, 0x0503},
        {"P-256 key, nothing it signs with", "P-256", {8, 4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted12Script script;
        script.requestSchemes = c.offered;
        // The same key signs on the client's side and verifies on the server's. It stays null for
        // the case without a certificate.
        EVP_PKEY* key = c.key ? Scripted12Key(c.key) : nullptr;
        Bytes chain;
        VTlsPrivateKey record;
        if (key) {
            chain = Scripted12Leaf(key);
            tlsconn::KeyRecord(key, &record);
        }
        const Scripted12Result result = Scripted12Play(
            script,
            [&](VTlsConnection* connection) {
                connection->SetInsecure(true);
                if (key) {
                    EXPECT_TRUE(
                        connection->SetClientCertificate(chain.data(), int32_t(chain.size()), record));
                }
            },
            key);
        EXPECT_TRUE(result.handshake);
        EXPECT_TRUE(result.seen.clientFinishedOk);
        EXPECT_EQ(result.seen.verifyScheme, c.scheme);
        // verifyOk starts out false and is set when a CertificateVerify arrives, so for scheme 0
        // this also shows that none passed.
        EXPECT_EQ(result.seen.verifyOk, c.scheme != 0);
        if (c.scheme == 0) {
            // A client with nothing suitable still has to answer the request: a Certificate
            // message of 3 bytes holding an empty list, and no CertificateVerify. That holds both
            // without a certificate and with one whose key fits no offered scheme.
            EXPECT_EQ(result.seen.clientCertificate, Bytes({11, 0, 0, 3, 0, 0, 0}));
        } else {
            Bytes expected = {11};
            // Three nested lengths for one certificate: the body is the certificate plus 3 bytes
            // for its own length and 3 for the list's, the list is the certificate plus 3. For 400
            // bytes they are 406, 403 and 400.
            Scripted12Put24(&expected, chain.size() + 6);
            Scripted12Put24(&expected, chain.size() + 3);
            Scripted12Put24(&expected, chain.size());
            expected.insert(expected.end(), chain.begin(), chain.end());
            EXPECT_EQ(result.seen.clientCertificate, expected);
        }
        // Freeing a null key does nothing, so the case without a certificate needs no test here.
        EVP_PKEY_free(key);
    }
}

}  // namespace
