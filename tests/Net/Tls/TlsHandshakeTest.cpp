// The TLS 1.3 client handshake against the openssl command's server on loopback, with a CA and
// leaves made by the openssl command for the suite: application data both ways, the key log
// lines the server writes for the same connection, suites, ALPN, tickets, client keys and the
// authentication failures with their numbers.
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Net/Tls/VTlsTicketCache.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/TlsConnectionSupport.h"
#include "Net/Tls/TlsTestCa.h"
#include "Net/Tls/VTlsKeyLog.h"

#include "Crypto/MlKemTestSupport.h"
#include "Crypto/VX25519MlKem768.h"

#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = vtest::Bytes;

constexpr auto HandshakeReadText = &tlsconn::ReadText;

// The lines of a key log that belong to one client random, without comments.
std::set<std::string> HandshakeKeyLines(const std::string& text, const std::string& random) {
    std::set<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
        if (line.compare(space + 1, random.size(), random) == 0) lines.insert(line);
    }
    return lines;
}

constexpr auto HandshakeOpenssl = &tlsconn::RunOpenssl;

using HandshakeCa = tlsconn::TestCa;

// What one client connection saw.
struct HandshakeOutcome {
    bool connected = false;
    bool handshake = false;
    int32_t lastError = 0;
    uint16_t suite = 0;
    std::string alpn;
    std::string reply;
    std::string random;
    bool pskOffered = false;
    bool pskAccepted = false;
    bool ticketStored = false;
    int32_t ocspStatus = -1;
    bool tls13Accepted = false;
    bool hybridSelected = false;
    std::vector<int32_t> events;
    std::string failure;  // the text of event 8
    uint32_t timeoutMs = 5000;
};

// The user pointer is the outcome of the running HandshakeConnect, which therefore has to outlive
// the connection. The text is copied at once and is read only for event 8.
void HandshakeRecordEvent(int32_t event, const char* text, void* user) {
    auto* out = static_cast<HandshakeOutcome*>(user);
    out->events.push_back(event);
    if (event == 8) out->failure = text;
}

// One connection to 127.0.0.1:port for "localhost": configure sets the connection up, then the
// handshake, then `send` goes out and the reply is read until it holds `until`.
HandshakeOutcome HandshakeConnect(uint16_t port, const std::function<void(VTlsConnection&)>& configure,
                                  const std::string& send = "", const std::string& until = "",
                                  VTlsTicketCache* cache = nullptr, uint32_t timeoutMs = 5000) {
    HandshakeOutcome out;
    out.timeoutMs = timeoutMs;
    VEventLoop loop;
    auto* connection = new VTlsConnection(&loop);
    connection->serverName = "localhost";
    connection->port = port;
    connection->ticketCache = cache;
    connection->progressCallback = HandshakeRecordEvent;
    connection->progressUserData = &out;
    // Runs after the fields above are set, so a test can replace any of them, and before the
    // connection has a socket.
    configure(*connection);
    vtest::RunCoroutines(loop, {[&] {
                             auto* socket = new VTcpSocket(&loop);
                             out.connected = socket->Connect("127.0.0.1", port, 5000);
                             // The socket is attached before the result of Connect is looked at.
                             // Nothing in this function deletes it, on either path; it is left to
                             // the connection.
                             connection->socket = socket;
                             if (!out.connected) return;
                             out.handshake = connection->Handshake("localhost", out.timeoutMs);
                             // Taken right after the handshake, so that the reads, writes and
                             // Close below cannot change the number that the tests compare.
                             out.lastError = connection->lastError;
                             if (!out.handshake) return;
                             // The tests call Handshake directly, so they also set this flag
                             // themselves before the first Write and Read.
                             connection->established = true;
                             if (!send.empty()) {
                                 EXPECT_EQ(connection->Write(reinterpret_cast<const uint8_t*>(send.data()),
                                                             int32_t(send.size())),
                                           int32_t(send.size()));
                             }
                             uint8_t buffer[4096];
                             // An empty `until` skips the loop. Otherwise the pieces are joined
                             // until the text appears, since a reply may arrive in several
                             // records. A timeout, an error or the end of the stream ends the
                             // loop, and the caller sees what had arrived by then.
                             while (!until.empty() && out.reply.find(until) == std::string::npos) {
                                 const int32_t n = connection->Read(buffer, sizeof buffer, 5000);
                                 if (n <= 0) break;
                                 out.reply.append(reinterpret_cast<const char*>(buffer), size_t(n));
                             }
                             // A ticket arrives after the handshake; one more short read takes it.
                             if (cache && !connection->ticketStored)
                                 (void)connection->Read(buffer, sizeof buffer, 300);
                             connection->Close();
                         }});
    // On the successful path Close has already run, so the tests rely on Close leaving these
    // negotiated values in place.
    out.suite = connection->suite;
    out.alpn = connection->GetNegotiatedAlpn() ? connection->GetNegotiatedAlpn() : "";
    // 32 bytes become 64 hex digits, and one more place holds the terminator.
    char hex[65];
    VTlsKeyLog::HexEncode(connection->clientRandom, 32, hex);
    out.random.assign(hex, 64);
    out.pskOffered = connection->pskOffered;
    out.pskAccepted = connection->pskAccepted;
    out.ticketStored = connection->ticketStored;
    out.ocspStatus = connection->ocspStatus;
    out.tls13Accepted = connection->tls13Accepted;
    out.hybridSelected = connection->hybridSelected;
    delete connection;
    return out;
}

// Stack painting inside a coroutine: a pattern written below the caller's frame, and the lowest
// address where it was overwritten since. Kept out of the address sanitizer's view, which keeps
// its own marks on stack memory.
constexpr uint8_t kHandshakeStackPaint = 0x5A;

// The writes go through a volatile pointer because nothing reads this memory in a way the compiler
// can see, and it could drop them otherwise. The function is not inlined, so its own frame lies
// below the caller's; `high` must leave enough room that the loop does not paint over that frame.
__attribute__((noinline, no_sanitize_address)) void HandshakePaintStack(uint8_t* low, uint8_t* high) {
    for (volatile uint8_t* p = low; p < high; ++p) *p = kHandshakeStackPaint;
}

// The stack grows downwards, so the search starts at the low end, and the first changed byte marks
// the deepest write. It returns `high` when nothing was touched. Space that a function reserved
// but never wrote to is not counted.
__attribute__((noinline, no_sanitize_address)) uint8_t* HandshakeLowestTouched(uint8_t* low, uint8_t* high) {
    volatile uint8_t* p = low;
    while (p < high && *p == kHandshakeStackPaint) ++p;
    return const_cast<uint8_t*>(p);
}

// Sets SSLKEYLOGFILE for the scope and makes the key log read it again.
struct HandshakeKeyLogScope {
    explicit HandshakeKeyLogScope(const std::string& path) {
        setenv("SSLKEYLOGFILE", path.c_str(), 1);
        VTlsKeyLog::ResetForTesting();
    }
    ~HandshakeKeyLogScope() {
        // The variable has to go before the reset, or the key log would pick up the same path
        // again. An earlier value of the variable is not restored.
        unsetenv("SSLKEYLOGFILE");
        VTlsKeyLog::ResetForTesting();
    }
};

// A value other than the first two falls through to the ChaCha20 name, so callers must pass one of
// the three TLS 1.3 suites used here.
const char* HandshakeSuiteName(uint16_t suite) {
    return suite == 0x1301   ? "TLS_AES_128_GCM_SHA256"
           : suite == 0x1302 ? "TLS_AES_256_GCM_SHA384"
                             : "TLS_CHACHA20_POLY1305_SHA256";
}

// The loopback listener of a scripted peer and the thread that serves its one connection (blocking
// sockets). Declared last in its owner, so that the thread starts after the owner's other members
// and is joined before they go.
class HandshakePeerThread {
public:
    explicit HandshakePeerThread(std::function<void(int)> serve)
        : thread_([this, serve = std::move(serve)] {
              pollfd waitAccept = {listener_.Fd(), POLLIN, 0};
              // The wait is limited to 10 seconds, so that a test whose client never connects can
              // still join the thread.
              if (poll(&waitAccept, 1, 10000) != 1) return;
              const int client = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
              if (client < 0) return;
              serve(client);
              close(client);
          }) {}
    ~HandshakePeerThread() {
        // The join waits for the serve function to return. That function must therefore end by
        // itself when the client hangs up or stays silent.
        listener_.Close();
        thread_.join();
    }
    HandshakePeerThread(const HandshakePeerThread&) = delete;
    HandshakePeerThread& operator=(const HandshakePeerThread&) = delete;
    uint16_t Port() const { return port_; }

private:
    vtest::TcpListener listener_{"127.0.0.1"};
    // Initialised from listener_, so it has to be declared after it. Port() returns this copy,
    // which does not change when the listener is closed.
    uint16_t port_ = listener_.Port();
    std::thread thread_;
};

// A relay between the client and an s_server that changes what the server sends: the plain
// ServerHello record, or (with the server's key log) the encrypted flight, re-sealed under the
// server's handshake keys. Runs on its own thread with blocking sockets; it ends when either side
// hangs up.
enum class HandshakeTamper {
    kSplitServerHello,     // the ServerHello in two records
    kChangeCipherSpec,     // a ChangeCipherSpec record before the flight
    kRewriteSuite,         // the ServerHello names TLS_AES_256_GCM_SHA384 instead of the suite chosen
    kGarbageRecord,        // the first flight record's body replaced by other bytes
    kNoCertificateVerify,  // the flight without its CertificateVerify
    kUnofferedAlpn,        // EncryptedExtensions choosing a protocol we did not offer, Finished redone
};

// One proxy serves one connection, so a test builds a new one for each case while the s_server
// behind it stays the same. peer_ is the last member because its thread uses the other three from
// the start.
class HandshakeProxy {
public:
    HandshakeProxy(uint16_t serverPort, HandshakeTamper tamper, std::string serverKeyLog)
        : serverPort_(serverPort), tamper_(tamper), keyLog_(std::move(serverKeyLog)) {}
    uint16_t Port() const { return peer_.Port(); }

    // Blocking record I/O, shared with the scripted servers below.
    static bool ReadAll(int fd, uint8_t* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::recv(fd, out + done, n - done, 0);
            if (got <= 0) return false;
            done += size_t(got);
        }
        return true;
    }
    // MSG_NOSIGNAL matters here: writing to a peer that has already hung up would otherwise raise
    // SIGPIPE and end the whole test process. As it is, the call fails and the thread winds down.
    static bool SendAll(int fd, const Bytes& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // The header holds the type, two version bytes and a two-byte length. Length bytes 1 and 2
    // mean 256 + 2 = 258, so the record becomes 263 bytes. The header stays in front of the body,
    // because Open13 is given the whole record and the relay sends it on unchanged.
    static bool ReadRecord(int fd, Bytes* record) {
        record->assign(5, 0);
        if (!ReadAll(fd, record->data(), 5)) return false;
        const size_t length = size_t((*record)[3]) << 8 | (*record)[4];
        record->resize(5 + length);
        return ReadAll(fd, record->data() + 5, length);
    }
    // The length field has two bytes and the body is not split, so the body has to fit into one
    // record.
    static Bytes PlainRecord(uint8_t type, const Bytes& body) {
        Bytes r = {type, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())};
        r.insert(r.end(), body.begin(), body.end());
        return r;
    }
    static Bytes Digest(bool sha384, const Bytes& data) {
        Bytes out(sha384 ? 48 : 32);
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), out.data(), &n, sha384 ? EVP_sha384() : EVP_sha256(), nullptr);
        return out;
    }

private:
    // The server's handshake traffic secret for the client random, from the server's key log.
    Bytes ServerSecret(const Bytes& random) const {
        char hex[65];
        VTlsKeyLog::HexEncode(random.data(), 32, hex);
        const std::string prefix = "SERVER_HANDSHAKE_TRAFFIC_SECRET " + std::string(hex, 64) + " ";
        std::istringstream in(HandshakeReadText(keyLog_));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(prefix, 0) != 0) continue;
            Bytes secret;
            // Two hex digits make one byte. The condition on i + 1 stops the loop before a single
            // digit left at the end.
            for (size_t i = prefix.size(); i + 1 < line.size(); i += 2)
                secret.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
            return secret;
        }
        return {};
    }

    // Reads the flight, changes it, and sends it re-sealed as one record.
    bool TamperFlight(int server, int client, const Bytes& clientHello, const Bytes& serverHello) {
        // The message header takes 4 bytes, the version 2 and the random 32, so index 38 is the
        // session id length. The suite stands at 39 and 40 only if that id is empty, which this
        // code takes for granted.
        const uint16_t suite = uint16_t(serverHello[39] << 8 | serverHello[40]);
        tlsconn::PeerKeys keys;
        keys.suite = suite;
        // The client random follows the 4-byte message header and the 2-byte version, so it covers
        // the bytes 6 to 37.
        keys.secret = ServerSecret(Bytes(clientHello.begin() + 6, clientHello.begin() + 38));
        if (keys.secret.empty()) return false;
        keys.Derive();
        Bytes flight;
        std::vector<Bytes> messages;
        // Finished has type 20 and ends the server's flight. The first condition protects back()
        // from being called on an empty list.
        while (messages.empty() || messages.back()[0] != 20) {
            Bytes record;
            if (!ReadRecord(server, &record)) return false;
            // Records that are not encrypted, such as the server's ChangeCipherSpec, are dropped
            // here and not passed to the client.
            if (record[0] != 23) continue;
            uint8_t type = 0;
            Bytes content;
            if (!tlsconn::Open13(keys, &record, &type, &content)) return false;
            flight.insert(flight.end(), content.begin(), content.end());
            // Record borders and message borders are independent: one record may hold several
            // messages, and one message may run over several records. Complete messages are cut
            // off the front, and a remainder waits for the next record.
            while (flight.size() >= 4) {
                const size_t length = size_t(flight[1]) << 16 | size_t(flight[2]) << 8 | flight[3];
                if (flight.size() < 4 + length) break;
                messages.emplace_back(flight.begin(), flight.begin() + long(4 + length));
                flight.erase(flight.begin(), flight.begin() + long(4 + length));
            }
        }
        std::vector<Bytes> changed;
        for (const Bytes& m : messages) {
            // Only the CertificateVerify is taken out. The Finished behind it goes on just as the
            // server made it.
            if (tamper_ == HandshakeTamper::kNoCertificateVerify && m[0] == 15) continue;
            if (tamper_ == HandshakeTamper::kUnofferedAlpn && m[0] == 8) {
                const std::string name = "evil/1";
                // The lengths are nested from the outside in. "evil/1" has 6 bytes, so the
                // extension length is 9, the list length 7 and the name length 6. The extension
                // takes 13 bytes in all, which the new message gives as its list length 13, with a
                // body length of 15.
                Bytes e = {
                    0, 16, 0, uint8_t(name.size() + 3), 0, uint8_t(name.size() + 1), uint8_t(name.size())};
                e.insert(e.end(), name.begin(), name.end());
                Bytes ee = {8, 0, 0, uint8_t(e.size() + 2), 0, uint8_t(e.size())};
                ee.insert(ee.end(), e.begin(), e.end());
                changed.push_back(ee);
                continue;
            }
            if (tamper_ == HandshakeTamper::kUnofferedAlpn && m[0] == 20) {
                // A Finished that matches the changed transcript, so only the ALPN check can refuse it.
                const bool sha384 = suite == 0x1302;
                // Finished is the last message, so `changed` already holds all that goes before
                // it, including the replaced EncryptedExtensions. The hash has to cover the
                // messages in the form in which the client receives them.
                Bytes transcript = tlsconn::Cat({clientHello, serverHello});
                for (const Bytes& c : changed) transcript.insert(transcript.end(), c.begin(), c.end());
                const Bytes finishedKey =
                    tlsconn::Tls13Kdf(sha384, keys.secret.data(), "finished", {}, sha384 ? 48 : 32);
                const Bytes hash = Digest(sha384, transcript);
                // Large enough for either hash. macLength tells how much was written, 32 or 48
                // bytes, and only that much goes into the message.
                Bytes mac(64);
                size_t macLength = 0;
                EVP_Q_mac(nullptr, "HMAC", nullptr, sha384 ? "SHA384" : "SHA256", nullptr, finishedKey.data(),
                          finishedKey.size(), hash.data(), hash.size(), mac.data(), mac.size(), &macLength);
                Bytes finished = {20, 0, 0, uint8_t(macLength)};
                finished.insert(finished.end(), mac.begin(), mac.begin() + long(macLength));
                changed.push_back(finished);
                continue;
            }
            changed.push_back(m);
        }
        // The same keys have just opened the server's records, but the client has seen none of
        // those and expects number 0. The nonce depends on the sequence number, so the client
        // could not open a record sealed under a later one.
        keys.sequence = 0;
        // All messages are joined into a single record, so the changed flight has to fit within
        // the size limit of one.
        Bytes all;
        for (const Bytes& c : changed) all.insert(all.end(), c.begin(), c.end());
        return SendAll(client, tlsconn::Seal13(keys, 22, all));
    }

    // The ClientHello goes to the server unchanged. The ServerHello is then passed on, altered or
    // not, and after that comes the change to the encrypted part, if the case has one. Every step
    // runs only while `ok` holds, and the relay loop at the end carries what is left of the
    // connection.
    void Run(int client) {
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address;
        socklen_t addressLength = 0;
        Bytes clientHello, serverHello, record;
        bool ok = vtest::LoopbackAddress("127.0.0.1", serverPort_, &address, &addressLength) &&
                  connect(server, reinterpret_cast<sockaddr*>(&address), addressLength) == 0 &&
                  ReadRecord(client, &record) && SendAll(server, record);
        if (ok) clientHello.assign(record.begin() + 5, record.end());
        ok = ok && ReadRecord(server, &record);
        if (ok) {
            serverHello.assign(record.begin() + 5, record.end());
            // The change is made to a copy, and serverHello keeps the bytes that the server sent
            // and hashed into its own transcript.
            Bytes sent = serverHello;
            if (tamper_ == HandshakeTamper::kRewriteSuite) {
                sent[39] = 0x13;
                sent[40] = 0x02;
            }
            if (tamper_ == HandshakeTamper::kSplitServerHello) {
                // The cut goes through the middle of the message, so neither record holds a
                // complete ServerHello and the client has to join the two.
                const long half = long(sent.size() / 2);
                ok = SendAll(client, tlsconn::Cat({PlainRecord(22, Bytes(sent.begin(), sent.begin() + half)),
                                                   PlainRecord(22, Bytes(sent.begin() + half, sent.end()))}));
            } else {
                ok = SendAll(client, PlainRecord(22, sent));
            }
            if (tamper_ == HandshakeTamper::kChangeCipherSpec)
                ok = ok && SendAll(client, PlainRecord(20, {1}));
        }
        // The server's own ChangeCipherSpec goes through unchanged.
        while (ok && tamper_ == HandshakeTamper::kGarbageRecord && (ok = ReadRecord(server, &record)) &&
               record[0] != 23)
            ok = SendAll(client, record);
        if (ok && tamper_ == HandshakeTamper::kGarbageRecord) {
            // The noise is as long as the body it replaces, so the length in the header stays
            // correct. The client reads a well-formed record and fails only when it tries to open
            // it.
            const Bytes noise = vtest::RandomBytes(record.size() - 5, 91);
            std::copy(noise.begin(), noise.end(), record.begin() + 5);
            ok = SendAll(client, record);
        }
        if (ok &&
            (tamper_ == HandshakeTamper::kNoCertificateVerify || tamper_ == HandshakeTamper::kUnofferedAlpn))
            ok = TamperFlight(server, client, clientHello, serverHello);
        // Then relay both ways until one side hangs up.
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // Ten seconds without traffic end the relay too, so the thread cannot hang on a client
        // that stops without closing.
        while (ok && poll(ends, 2, 10000) > 0) {
            for (int i = 0; i < 2 && ok; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t chunk[16384];
                const ssize_t n = ::recv(ends[i].fd, chunk, sizeof chunk, 0);
                // recv returns 0 when a side has hung up, which clears `ok` and ends both loops.
                // ends[1 - i] is the opposite side.
                ok = n > 0 && SendAll(ends[1 - i].fd, Bytes(chunk, chunk + n));
            }
        }
        // Only the server side is closed here. The client's descriptor belongs to
        // HandshakePeerThread, which closes it after Run returns.
        close(server);
    }

    uint16_t serverPort_;
    HandshakeTamper tamper_;
    std::string keyLog_;
    HandshakePeerThread peer_{[this](int client) { Run(client); }};
};

// A server of the test's own that picks X25519MLKEM768, which the real servers here ignore: it
// encapsulates to the ML-KEM half of the client's share (a test encapsulation over the library's
// K-PKE, hashes from OpenSSL), agrees on X25519 through OpenSSL, and runs the rest of the handshake
// with OpenSSL's key derivation and the leaf's key: a TLS_AES_128_GCM_SHA256 flight, the client's
// Finished checked, one line of application data answered reversed.
class HandshakeHybridServer {
public:
    // The key is borrowed: the server thread signs with it, so the caller may free it only after
    // this object is destroyed and its thread joined.
    HandshakeHybridServer(Bytes leafDer, EVP_PKEY* leafKey)
        : leafDer_(std::move(leafDer)), leafKey_(leafKey) {}
    uint16_t Port() const { return peer_.Port(); }

    // Written by the server thread; read after the client is done and the destructor joined.
    bool clientFinishedOk = false;
    std::string clientLine;
    Bytes clientHandshakeSecret, serverHandshakeSecret;

private:
    static Bytes Sha256(const Bytes& data) {
        Bytes out(32);
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
        return out;
    }
    static Bytes Hmac(const Bytes& key, const Bytes& data) {
        Bytes out(32);
        size_t n = 0;
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(),
                  data.size(), out.data(), out.size(), &n);
        return out;
    }
    // Puts the message type and a three-byte length in front of the body. The result is both what
    // is sent and what goes into the transcript, which holds messages without their record
    // headers.
    static Bytes Message(uint8_t type, const Bytes& body) {
        Bytes m = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
        m.insert(m.end(), body.begin(), body.end());
        return m;
    }
    // Serves both directions: the traffic secret decides whose Finished it is. The transcript has
    // to end right before the Finished that is being computed.
    static Bytes FinishedOf(const Bytes& trafficSecret, const Bytes& transcript) {
        return Hmac(tlsconn::Tls13Kdf(false, trafficSecret.data(), "finished", {}, 32), Sha256(transcript));
    }
    // The client's 0x11EC share and its session id, from the ClientHello message.
    static bool ParseClientHello(const Bytes& ch, Bytes* share, Bytes* sessionId) {
        // The header takes 4 bytes, the version 2 and the random 32, so `at` is 38, the place of
        // the session id length. From there each field is skipped by its own length prefix: one
        // byte for the session id and the compression methods, two for the suites and the
        // extensions.
        size_t at = 4 + 2 + 32;
        if (ch.size() < at + 1) return false;
        sessionId->assign(ch.begin() + long(at) + 1, ch.begin() + long(at) + 1 + ch[at]);
        at += 1 + ch[at];
        at += 2 + (size_t(ch[at]) << 8 | ch[at + 1]);  // cipher suites
        at += 1 + ch[at];                              // compression methods
        const size_t end = at + 2 + (size_t(ch[at]) << 8 | ch[at + 1]);
        for (at += 2; at + 4 <= end && end <= ch.size();) {
            const uint16_t type = uint16_t(ch[at] << 8 | ch[at + 1]);
            const size_t length = size_t(ch[at + 2]) << 8 | ch[at + 3];
            if (type == 0x0033) {
                // The entries begin 6 bytes into the extension, after its type, its length and the
                // length of the list. Each one has a two-byte group, a two-byte length and the
                // key, hence the step of 4 + n. Shares of other groups are passed over.
                for (size_t s = at + 6; s + 4 <= at + 4 + length;) {
                    const uint16_t group = uint16_t(ch[s] << 8 | ch[s + 1]);
                    const size_t n = size_t(ch[s + 2]) << 8 | ch[s + 3];
                    if (group == 0x11EC) {
                        share->assign(ch.begin() + long(s) + 4, ch.begin() + long(s + 4 + n));
                        // Serve cuts the share at a fixed offset, so a share of any other size is
                        // refused here, before anything is read from it.
                        return share->size() == size_t(VX25519MlKem768::kClientShareSize);
                    }
                    s += 4 + n;
                }
            }
            at += 4 + length;
        }
        return false;
    }

    // Plays the whole server side in order. Each failure returns at once and closes the
    // connection, and the result fields keep what was set until then; clientFinishedOk stays false
    // unless the client's Finished matched.
    void Serve(int client) {
        Bytes record, share, sessionId;
        if (!HandshakeProxy::ReadRecord(client, &record) || record[0] != 22) return;
        const Bytes ch(record.begin() + 5, record.end());
        if (!ParseClientHello(ch, &share, &sessionId)) return;

        // ML-KEM-768: the shared secret and the ciphertext for the client's encapsulation key.
        const Bytes m = vtest::RandomBytes(32, 0x11EC);
        Bytes ciphertext(VMlKem768::kCiphertextSize);
        const Bytes mlkemSecret = ctest::MlKemEncapsulate(share.data(), m.data(), ciphertext.data());
        // X25519 through OpenSSL.
        EVP_PKEY* ours = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        // The client's share is the ML-KEM encapsulation key followed by 32 bytes for X25519, so
        // the second half starts at kEncapsKeySize.
        EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                       share.data() + VMlKem768::kEncapsKeySize, 32);
        Bytes ourPublic(32), x25519Secret(32);
        size_t n = 32;
        EVP_PKEY_get_raw_public_key(ours, ourPublic.data(), &n);
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(ours, nullptr);
        // n is both input and output for these OpenSSL calls, so the buffer size is set again
        // before the next one.
        n = 32;
        // The result is kept in a variable and looked at only after the OpenSSL objects are freed,
        // so the early return below leaves none of them behind.
        const bool agreed = EVP_PKEY_derive_init(derive) == 1 &&
                            EVP_PKEY_derive_set_peer(derive, theirs) == 1 &&
                            EVP_PKEY_derive(derive, x25519Secret.data(), &n) == 1;
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(theirs);
        EVP_PKEY_free(ours);
        if (!agreed || mlkemSecret.size() != 32) return;

        Bytes sh = {3, 3};
        const Bytes random = vtest::RandomBytes(32, 0x5EED);
        sh.insert(sh.end(), random.begin(), random.end());
        // The session id has to be sent back just as the client sent it, even when it is empty.
        sh.push_back(uint8_t(sessionId.size()));
        sh.insert(sh.end(), sessionId.begin(), sessionId.end());
        // For ML-KEM-768 the ciphertext has 1088 bytes, and with the 32 bytes of X25519 the share
        // comes to 1120. The key_share extension adds the group and the length, so its own length
        // is 1124. Together with the 6 bytes of the version extension and its own 4-byte header,
        // the list has 1134 bytes.
        const Bytes serverShare = tlsconn::Cat({ciphertext, ourPublic});
        const size_t shareLength = serverShare.size();
        const Bytes extensions =
            tlsconn::Cat({{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04},
                          {0x00, 0x33, uint8_t((shareLength + 4) >> 8), uint8_t(shareLength + 4), 0x11, 0xEC,
                           uint8_t(shareLength >> 8), uint8_t(shareLength)},
                          serverShare});
        sh.insert(sh.end(), {0x13, 0x01, 0x00, uint8_t(extensions.size() >> 8), uint8_t(extensions.size())});
        sh.insert(sh.end(), extensions.begin(), extensions.end());
        sh = Message(2, sh);

        // The key schedule of RFC 8446 section 7.1 over the 64-byte hybrid secret (ML-KEM first).
        const Bytes zeros(32, 0);
        // HKDF-Extract is an HMAC with the salt as its key, so Hmac serves for each extract step
        // here. No PSK is in use, so both inputs of the first step are zeros.
        const Bytes early = Hmac(zeros, zeros);
        const Bytes emptyHash = Sha256({});
        const Bytes handshakeSecret = Hmac(tlsconn::Tls13Kdf(false, early.data(), "derived", emptyHash, 32),
                                           tlsconn::Cat({mlkemSecret, x25519Secret}));
        // The handshake traffic secrets cover exactly these two messages, without record headers.
        // Anything added before the next two derivations would make the client's keys differ.
        Bytes transcript = tlsconn::Cat({ch, sh});
        clientHandshakeSecret =
            tlsconn::Tls13Kdf(false, handshakeSecret.data(), "c hs traffic", Sha256(transcript), 32);
        serverHandshakeSecret =
            tlsconn::Tls13Kdf(false, handshakeSecret.data(), "s hs traffic", Sha256(transcript), 32);

        const Bytes ee = Message(8, {0, 0});
        // The leading 0 is an empty request context. The list length is the leaf plus 5, for the
        // three-byte certificate length and the two-byte extension length that follow in the list:
        // a leaf of 400 bytes gives 405 and then 400.
        Bytes certificate = {0,
                             uint8_t((leafDer_.size() + 5) >> 16),
                             uint8_t((leafDer_.size() + 5) >> 8),
                             uint8_t(leafDer_.size() + 5),
                             uint8_t(leafDer_.size() >> 16),
                             uint8_t(leafDer_.size() >> 8),
                             uint8_t(leafDer_.size())};
        certificate.insert(certificate.end(), leafDer_.begin(), leafDer_.end());
        certificate.insert(certificate.end(), {0, 0});
        certificate = Message(11, certificate);
        // Extended before the signature is made, because the CertificateVerify signs the hash of
        // all that goes before it, the Certificate included.
        transcript = tlsconn::Cat({transcript, ee, certificate});
        const std::string context = "TLS 1.3, server CertificateVerify";
        // The signature covers 64 spaces, the 33 characters of the context, a zero byte and the
        // 32-byte hash, 130 bytes in all. The client builds the same content by itself, so none of
        // these parts is sent.
        Bytes signedContent(64, 0x20);
        signedContent.insert(signedContent.end(), context.begin(), context.end());
        signedContent.push_back(0);
        const Bytes hash = Sha256(transcript);
        signedContent.insert(signedContent.end(), hash.begin(), hash.end());
        // 0x0403 is ECDSA on P-256 with SHA-256, so the leaf key handed to this server has to be a
        // P-256 key.
        const Bytes signature = tlsconn::SignWithScheme(leafKey_, 0x0403, signedContent);
        const Bytes cv =
            Message(15, tlsconn::Cat({{0x04, 0x03, uint8_t(signature.size() >> 8), uint8_t(signature.size())},
                                      signature}));
        transcript = tlsconn::Cat({transcript, cv});
        const Bytes finished = Message(20, FinishedOf(serverHandshakeSecret, transcript));
        // The transcript now ends with the server's Finished. The client's Finished and both
        // application secrets are computed over exactly this state, so it is not extended again.
        transcript = tlsconn::Cat({transcript, finished});

        tlsconn::PeerKeys serverKeys, clientKeys;
        serverKeys.secret = serverHandshakeSecret;
        serverKeys.Derive();
        clientKeys.secret = clientHandshakeSecret;
        clientKeys.Derive();
        // The ServerHello goes out in the clear, and the rest follows as one sealed record,
        // because the client can derive the handshake keys only after it has read the ServerHello.
        if (!HandshakeProxy::SendAll(
                client, tlsconn::Cat({HandshakeProxy::PlainRecord(22, sh),
                                      tlsconn::Seal13(serverKeys, 22,
                                                      tlsconn::Cat({ee, certificate, cv, finished}))})))
            return;

        // The client's Finished, after its ChangeCipherSpec if it sends one.
        Bytes stream;
        uint8_t type = 0;
        Bytes content;
        // A ChangeCipherSpec has record type 20 and carries nothing that counts here, so such
        // records are skipped and are not added to the transcript.
        do {
            if (!HandshakeProxy::ReadRecord(client, &stream)) return;
        } while (stream[0] == 20);
        if (!tlsconn::Open13(clientKeys, &stream, &type, &content)) return;
        // This server asks for no certificate, so the client's Finished must be the entire content
        // of its first encrypted record.
        clientFinishedOk =
            type == 22 && content == Message(20, FinishedOf(clientHandshakeSecret, transcript));
        if (!clientFinishedOk) return;

        // The master secret takes one more "derived" step from the handshake secret, followed by
        // an extract over zeros.
        const Bytes master =
            Hmac(tlsconn::Tls13Kdf(false, handshakeSecret.data(), "derived", emptyHash, 32), zeros);
        clientKeys.secret = tlsconn::Tls13Kdf(false, master.data(), "c ap traffic", Sha256(transcript), 32);
        serverKeys.secret = tlsconn::Tls13Kdf(false, master.data(), "s ap traffic", Sha256(transcript), 32);
        clientKeys.Derive();
        serverKeys.Derive();
        // New keys start counting at 0 again. The handshake records were sealed and opened under
        // other keys and do not count.
        clientKeys.sequence = serverKeys.sequence = 0;
        if (!HandshakeProxy::ReadRecord(client, &stream) ||
            !tlsconn::Open13(clientKeys, &stream, &type, &content) || type != 23)
            return;
        clientLine.assign(content.begin(), content.end());
        // The whole content is reversed, with its line end: "hybrid line\n" comes back as "\nenil
        // dirbyh". s_server with -rev leaves the newline at the end, so the expected replies
        // differ.
        Bytes reversed(content.rbegin(), content.rend());
        (void)HandshakeProxy::SendAll(client, tlsconn::Seal13(serverKeys, 23, reversed));
    }

    Bytes leafDer_;
    EVP_PKEY* leafKey_;
    HandshakePeerThread peer_{[this](int client) { Serve(client); }};
};

// The static members are shared with the derived fixtures, but each test suite fills them anew
// before its first test and drops the directory after its last. Files made by one test therefore
// remain for the later tests of the same suite, and names have to be chosen with that in mind.
class TlsHandshakeOpenssl : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the tool nothing is built, and SetUp skips each test before it looks at made_.
        if (!vtest::HaveTool("openssl")) return;
        dir_ = std::make_unique<vtest::TempDir>();
        ca_ = HandshakeCa{dir_->Path(), "ca"};
        made_ = ca_.Make();
        // Each leaf is named after its key kind, which is why the tests can pass "p256" or
        // "rsa2048" straight to StartServer.
        for (const char* kind : {"p256", "p384", "p521", "ed25519", "rsa2048"})
            made_ = made_ && ca_.Issue(kind, kind);
        caPem_ = HandshakeReadText(ca_.Pem());
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override {
        if (!vtest::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(made_);
    }

    // An s_server on a free port with the leaf and the extra arguments; -rev answers each line
    // reversed.
    static std::unique_ptr<vtest::ServerProcess> StartServer(const std::string& leaf,
                                                             const std::vector<std::string>& extra) {
        auto server = std::make_unique<vtest::ServerProcess>();
        const std::string dir = dir_->Path();
        const bool started = server->Start([&](uint16_t port, const std::string&) {
            std::vector<std::string> argv = {"openssl",
                                             "s_server",
                                             "-accept",
                                             std::to_string(port),
                                             "-tls1_3",
                                             "-cert",
                                             dir + "/" + leaf + ".pem",
                                             "-key",
                                             dir + "/" + leaf + ".key"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            return argv;
        });
        EXPECT_TRUE(started) << server->Failure();
        return started ? std::move(server) : nullptr;
    }

    // An ASSERT leaves only the function it stands in. If the anchor is refused, the failure is
    // recorded and the caller goes on without it.
    static void Trust(VTlsConnection& c) {
        ASSERT_TRUE(
            c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(caPem_.data()), int32_t(caPem_.size())));
    }

    // One exchange through a fresh s_server with the leaf: handshake, a line out, its reversal back.
    static HandshakeOutcome Exchange(const std::string& leaf, const std::vector<std::string>& serverArgs,
                                     const std::function<void(VTlsConnection&)>& configure = Trust) {
        std::vector<std::string> args = {"-rev"};
        args.insert(args.end(), serverArgs.begin(), serverArgs.end());
        auto server = StartServer(leaf, args);
        if (!server) return {};
        HandshakeOutcome outcome =
            HandshakeConnect(server->Port(), configure, "exchange line\n", "enil egnahcxe");
        EXPECT_TRUE(outcome.connected);
        EXPECT_TRUE(!outcome.handshake || outcome.reply.find("enil egnahcxe") != std::string::npos)
            << outcome.reply << server->Log();
        return outcome;
    }

    // Suites against leaf types; each pair runs once.
    static void SuitesAndLeaves(const std::vector<std::pair<uint16_t, std::string>>& cases) {
        for (const auto& [suite, leaf] : cases) {
            SCOPED_TRACE(leaf + " " + HandshakeSuiteName(suite));
            std::vector<std::string> args = {"-ciphersuites", HandshakeSuiteName(suite)};
            // The RSA chain is the largest: the server cuts its flight into many small records.
            if (leaf == "rsa2048") args.insert(args.end(), {"-max_send_frag", "512"});
            const HandshakeOutcome outcome = Exchange(leaf, args);
            EXPECT_TRUE(outcome.handshake) << outcome.lastError;
            EXPECT_EQ(outcome.suite, suite);
        }
    }

    // A client certificate of the key kind from the suite's CA, as DER and as a key record.
    static void ClientIdentity(const std::string& leaf, const char* kind, Bytes* der,
                               VTlsPrivateKey* record) {
        ASSERT_TRUE(ca_.Issue(
            leaf, kind,
            {"subjectAltName=DNS:client.test", "basicConstraints=CA:FALSE", "extendedKeyUsage=clientAuth"}));
        const vtest::ToolResult converted =
            vtest::RunTool({"openssl", "x509", "-in", dir_->File(leaf + ".pem"), "-outform", "DER"});
        ASSERT_EQ(converted.exitCode, 0);
        *der = converted.out;
        BIO* bio = BIO_new_file(dir_->File(leaf + ".key").c_str(), "r");
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_TRUE(key);
        tlsconn::KeyRecord(key, record);
        EVP_PKEY_free(key);
    }

    // A responder CA ("ocspca") with leaves ocsp-<status>.pem/.key and their responses .resp:
    // good (issued and listed), revoked (listed as revoked), unknown (not in the responder's list).
    // Made once per suite.
    static bool MakeStaples(HandshakeCa* responder) {
        *responder = HandshakeCa{dir_->Path(), "ocspca"};
        // This response is the last file written below, so when it exists the whole set is
        // complete. The caller's CA object has already been filled in, so it is usable after this
        // early return as well.
        if (access(dir_->File("ocsp-unknown.resp").c_str(), F_OK) == 0) return true;
        if (!responder->Make() || !responder->Issue("ocsp-good", "p256") ||
            !responder->Issue("ocsp-revoked", "p256") ||
            !HandshakeOpenssl({"ca", "-config", dir_->File("ocspca.cnf"), "-cert", responder->Pem(),
                               "-keyfile", dir_->File("ocspca.key"), "-revoke",
                               dir_->File("ocsp-revoked.pem")}))
            return false;
        const std::string index = dir_->File("ocspca-index.txt");
        // The index is saved after two leaves are issued and one is revoked. Issuing the third
        // adds a line for it, and putting the saved text back removes that line, so the responder
        // has no record of a leaf that is nevertheless validly signed.
        const std::string indexCopy = HandshakeReadText(index);
        if (!responder->Issue("ocsp-unknown", "p256") || !vtest::WriteFile(index, indexCopy))  // forget it
            return false;
        // The responses are made ahead of time and stapled later, to connections that do not exist
        // yet, so the requests carry no nonce. Each response is valid for one day. "ocsp-unknown"
        // has to stay last, because its file marks the set as complete.
        for (const char* leaf : {"ocsp-good", "ocsp-revoked", "ocsp-unknown"}) {
            const std::string base = dir_->File(leaf);
            if (!HandshakeOpenssl({"ocsp", "-issuer", responder->Pem(), "-cert", base + ".pem", "-reqout",
                                   base + ".req", "-no_nonce"}) ||
                !HandshakeOpenssl({"ocsp", "-index", index, "-rsigner", responder->Pem(), "-rkey",
                                   dir_->File("ocspca.key"), "-CA", responder->Pem(), "-reqin", base + ".req",
                                   "-respout", base + ".resp", "-ndays", "1"}))
                return false;
        }
        return true;
    }

    static std::unique_ptr<vtest::TempDir> dir_;
    static HandshakeCa ca_;
    static bool made_;
    static std::string caPem_;
};

std::unique_ptr<vtest::TempDir> TlsHandshakeOpenssl::dir_;
HandshakeCa TlsHandshakeOpenssl::ca_;
bool TlsHandshakeOpenssl::made_ = false;
std::string TlsHandshakeOpenssl::caPem_;

TEST_F(TlsHandshakeOpenssl, DataBothWaysAndTheServersKeyLogLines) {
    const std::string serverLog = dir_->File("server-keys.txt");
    const std::string clientLog = dir_->File("client-keys.txt");
    auto server = StartServer("p256", {"-rev", "-keylogfile", serverLog});
    ASSERT_TRUE(server);
    HandshakeOutcome outcome;
    {
        // The scope covers only the client's connection. The server has already been started and
        // writes to its own file through -keylogfile.
        HandshakeKeyLogScope scope(clientLog);
        outcome = HandshakeConnect(server->Port(), Trust, "handshake data\n", "atad ekahsdnah");
    }
    ASSERT_TRUE(outcome.connected);
    ASSERT_TRUE(outcome.handshake) << outcome.lastError << "\n" << server->Log();
    EXPECT_NE(outcome.reply.find("atad ekahsdnah"), std::string::npos) << outcome.reply;
    EXPECT_EQ(outcome.suite, 0x1301);  // our first choice; the server follows the client's order

    const std::set<std::string> ours = HandshakeKeyLines(HandshakeReadText(clientLog), outcome.random);
    std::set<std::string> theirs = HandshakeKeyLines(HandshakeReadText(serverLog), outcome.random);
    // The server also logs an exporter secret, for which the client writes no line, so it is
    // removed before the two sets are compared.
    for (auto it = theirs.begin(); it != theirs.end();)
        it = it->rfind("EXPORTER_SECRET", 0) == 0 ? theirs.erase(it) : std::next(it);
    // The count comes first because two empty sets would also be equal. The four lines are the
    // handshake and the application secret of each direction.
    EXPECT_EQ(ours.size(), 4u);
    EXPECT_EQ(ours, theirs);
}

// Five pairs are enough to use each suite and each leaf type at least once. The full product of 15
// runs in the long suite below.
TEST_F(TlsHandshakeOpenssl, EverySuiteAndEveryLeafType) {
    SuitesAndLeaves(
        {{0x1301, "p256"}, {0x1302, "p384"}, {0x1303, "p521"}, {0x1301, "ed25519"}, {0x1302, "rsa2048"}});
}

TEST_F(TlsHandshakeOpenssl, OnlyTheSuitesLeftOfferedAreAccepted) {
    // Our list narrowed to one suite: the server must take it.
    const HandshakeOutcome narrowed = Exchange("p256", {}, [](VTlsConnection& c) {
        Trust(c);
        const uint16_t only = 0x1303;
        ASSERT_TRUE(c.SetCipherSuites(&only, 1));
    });
    EXPECT_TRUE(narrowed.handshake);
    EXPECT_EQ(narrowed.suite, 0x1303);
    // The server insists on a suite we removed: no common suite, the handshake fails.
    const HandshakeOutcome refused =
        Exchange("p256", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, [](VTlsConnection& c) {
            Trust(c);
            const uint16_t only = 0x1301;
            ASSERT_TRUE(c.SetCipherSuites(&only, 1));
        });
    EXPECT_FALSE(refused.handshake);
    // The server ends this handshake before it sends a certificate. The numbers in lastError
    // belong to authentication, so it stays 0.
    EXPECT_EQ(refused.lastError, 0);
}

TEST_F(TlsHandshakeOpenssl, AlpnTakesTheServersChoiceAmongOurs) {
    // The server picks by its own order and ends the handshake when nothing matches.
    struct Case {
        std::vector<const char*> offered;
        bool handshake;
        std::string chosen;
    } cases[] = {
        {{"http/1.1"}, true, "http/1.1"},
        {{"spdy/1", "http/1.1", "h2"}, true, "h2"},
        {{}, true, ""},
        {{"imap"}, false, ""},
    };
    // The second row shows whose order counts: the client names http/1.1 before h2, the server is
    // started with h2 first, and h2 is chosen. When the client offers nothing, the handshake goes
    // on without a protocol.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered.empty() ? "none" : c.offered[0]);
        const HandshakeOutcome outcome =
            Exchange("p256", {"-alpn", "h2,http/1.1"}, [&](VTlsConnection& connection) {
                Trust(connection);
                connection.SetAlpnProtocols(c.offered.data(), int32_t(c.offered.size()));
            });
        EXPECT_EQ(outcome.handshake, c.handshake);
        EXPECT_EQ(outcome.alpn, c.chosen);
    }
}

TEST_F(TlsHandshakeOpenssl, TicketsResumeTheNextConnection) {
    // -no_ticket still issues tickets under TLS 1.3: they name sessions the server keeps.
    struct Case {
        std::vector<std::string> args;
        bool resumes;
    } cases[] = {
        {{"-num_tickets", "2"}, true},
        {{"-no_ticket"}, true},
        {{"-num_tickets", "0"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"-rev"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto server = StartServer("p256", args);
        ASSERT_TRUE(server);
        // Each server gets a new cache, so a ticket from the server of an earlier case cannot be
        // offered to this one.
        VTlsTicketCache cache;
        const HandshakeOutcome first = HandshakeConnect(server->Port(), Trust, "first\n", "tsrif", &cache);
        ASSERT_TRUE(first.handshake);
        EXPECT_FALSE(first.pskOffered);
        // The one flag of the case answers for the whole chain: a stored ticket is offered by the
        // second connection and accepted, and without one the second connection does a full
        // handshake and offers no PSK.
        EXPECT_EQ(first.ticketStored, c.resumes);
        const HandshakeOutcome second = HandshakeConnect(server->Port(), Trust, "second\n", "dnoces", &cache);
        ASSERT_TRUE(second.handshake) << server->Log();
        EXPECT_NE(second.reply.find("dnoces"), std::string::npos);
        EXPECT_EQ(second.pskOffered, c.resumes);
        EXPECT_EQ(second.pskAccepted, c.resumes);
    }
}

TEST_F(TlsHandshakeOpenssl, ClientKeysOfEveryTypeWhenTheServerAsks) {
    for (const char* kind : {"rsa2048", "p256", "p384", "ed25519"}) {
        SCOPED_TRACE(kind);
        Bytes der;
        VTlsPrivateKey record;
        ClientIdentity(std::string("client-") + kind, kind, &der, &record);
        // ClientIdentity may have stopped halfway, and then there is no certificate to go on with.
        if (HasFatalFailure()) return;
        const HandshakeOutcome outcome =
            Exchange("p256", {"-Verify", "1", "-CAfile", ca_.Pem()}, [&](VTlsConnection& c) {
                Trust(c);
                ASSERT_TRUE(c.SetClientCertificate(der.data(), int32_t(der.size()), record));
            });
        EXPECT_TRUE(outcome.handshake);
    }
    // Without a certificate the handshake completes on our side, and the server refuses to go on.
    auto server = StartServer("p256", {"-rev", "-Verify", "1", "-CAfile", ca_.Pem()});
    ASSERT_TRUE(server);
    // In TLS 1.3 the client is finished once it has sent its own Finished, before the server has
    // judged what it sent. The refusal therefore shows only in the missing reply.
    const HandshakeOutcome anonymous = HandshakeConnect(server->Port(), Trust, "nobody\n", "ydobon");
    EXPECT_TRUE(anonymous.handshake);
    EXPECT_EQ(anonymous.reply, "");
}

TEST_F(TlsHandshakeOpenssl, AuthenticationFailuresAndTheirNumbers) {
    // Leaves that fail, issued by the suite's CA unless noted.
    HandshakeCa other{dir_->Path(), "other"};
    HandshakeCa constrained{dir_->Path(), "constrained"};
    ASSERT_TRUE(other.Make());
    // An intermediate under the suite's CA that may only issue for example.com.
    ASSERT_TRUE(constrained.Make({"nameConstraints=critical,permitted;DNS:.example.com"}, &ca_));
    const std::vector<std::string> plain = {"subjectAltName=DNS:localhost", "basicConstraints=CA:FALSE"};
    // The two dates are the start and the end of validity. One leaf expired long ago and the other
    // is not valid yet, so both ends of the period are checked.
    ASSERT_TRUE(ca_.Issue("expired", "p256", {}, "20200101000000Z", "20200102000000Z"));
    ASSERT_TRUE(ca_.Issue("future", "p256", {}, "20900101000000Z", "20900102000000Z"));
    ASSERT_TRUE(
        ca_.Issue("wronghost", "p256", {"subjectAltName=DNS:elsewhere.test", "basicConstraints=CA:FALSE"}));
    ASSERT_TRUE(other.Issue("unknown", "p256"));
    ASSERT_TRUE(
        ca_.Issue("catrue", "p256", {"subjectAltName=DNS:localhost", "basicConstraints=critical,CA:TRUE"}));
    ASSERT_TRUE(ca_.Issue(
        "clientonly", "p256",
        {"subjectAltName=DNS:localhost", "basicConstraints=CA:FALSE", "extendedKeyUsage=clientAuth"}));
    ASSERT_TRUE(ca_.Issue("sha1", "p256", {}, "", "", "sha1"));
    ASSERT_TRUE(ca_.Issue("rsa1024", "rsa1024"));
    ASSERT_TRUE(constrained.Issue("outside", "p256"));
    // A leaf whose signature no longer matches: its last byte changed.
    ASSERT_TRUE(ca_.Issue("badsig", "p256"));
    vtest::ToolResult der =
        vtest::RunTool({"openssl", "x509", "-in", dir_->File("badsig.pem"), "-outform", "DER"});
    ASSERT_EQ(der.exitCode, 0);
    // The signature is the last element of a certificate, so this bit changes the signature and
    // leaves the structure readable. The key still belongs to the certificate, and the server can
    // load the pair as usual.
    der.out.back() ^= 1;
    const vtest::ToolResult pem =
        vtest::RunTool({"openssl", "x509", "-inform", "DER", "-outform", "PEM"}, der.out);
    ASSERT_EQ(pem.exitCode, 0);
    ASSERT_TRUE(vtest::WriteFile(dir_->File("badsig.pem"), pem.out));
    const std::string wrongPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

    struct Case {
        const char* leaf;
        const char* settings;  // "trust", "pin", "pin+insecure", "insecure", "ocsp"
        int32_t lastError;
    } cases[] = {
        {"expired", "trust", 60},    {"future", "trust", 60},    {"wronghost", "trust", 60},
        {"unknown", "trust", 60},    {"badsig", "trust", 60},    {"catrue", "trust", 60},
        {"clientonly", "trust", 60}, {"sha1", "trust", 60},      {"rsa1024", "trust", 60},
        {"outside", "trust", 60},    {"p256", "pin", 90},        {"p256", "pin+insecure", 90},
        {"p256", "ocsp", 91},        {"unknown", "insecure", 0}, {"expired", "insecure", 0},
    };
    // In this table 60 stands for a chain or a name that was refused, 90 for a pin that does not
    // match and 91 for a missing OCSP response. Insecure mode lifts the first kind, as the last
    // two rows show, but not the pin: "pin+insecure" still ends with 90.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " " + c.settings);
        const std::string settings = c.settings;
        std::vector<std::string> args;
        // At its default security level openssl itself refuses a SHA-1 signature or a 1024-bit RSA
        // key. The level is lowered so that the server starts and the refusal comes from the
        // client.
        if (std::string(c.leaf) == "sha1" || std::string(c.leaf) == "rsa1024")
            args = {"-cipher", "DEFAULT@SECLEVEL=0"};
        // The client trusts only the root. Without the intermediate it could not build a chain at
        // all, and the 60 would say nothing about the name constraint.
        if (std::string(c.leaf) == "outside") args = {"-cert_chain", constrained.Pem()};
        const HandshakeOutcome outcome = Exchange(c.leaf, args, [&](VTlsConnection& connection) {
            Trust(connection);
            // The first test matches both "pin" and "pin+insecure", since it only looks at the
            // beginning, and the second matches "insecure" alone or at the end.
            if (settings.rfind("pin", 0) == 0) connection.SetPinnedKeys(wrongPin.c_str());
            if (settings.find("insecure") != std::string::npos) connection.SetInsecure(true);
            if (settings == "ocsp") connection.requireOcsp = true;
        });
        EXPECT_EQ(outcome.handshake, c.lastError == 0);
        EXPECT_EQ(outcome.lastError, c.lastError);
    }
}

TEST_F(TlsHandshakeOpenssl, StapledOcspResponses) {
    HandshakeCa responder;
    ASSERT_TRUE(MakeStaples(&responder));
    const std::string responderPem = HandshakeReadText(responder.Pem());
    struct Case {
        const char* leaf;
        bool requireOcsp;
        bool insecure;
        bool chain;  // the issuer sent after the leaf
        bool handshake;
        int32_t lastError;
        int32_t ocspStatus;
    } cases[] = {
        {"ocsp-good", true, false, true, true, 0, 0},
        {"ocsp-revoked", false, false, true, false, 60, 1},
        {"ocsp-revoked", false, true, true, false, 60, 1},
        {"ocsp-unknown", false, false, true, true, 0, 2},
        {"ocsp-unknown", true, false, true, false, 91, 2},
        {"ocsp-good", true, false, false, false, 91, 3},  // no issuer to check the response with
        {"ocsp-good", false, false, false, true, 0, 3},
    };
    // The status numbers follow from the table: 0 is good, 1 revoked, 2 unknown, and 3 a response
    // that could not be checked. A revoked leaf is refused even in insecure mode. Unknown and
    // unchecked responses fail only when OCSP is required, and then with 91 instead of 60.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + (c.requireOcsp ? " required" : "") +
                     (c.insecure ? " insecure" : "") + (c.chain ? "" : " leaf alone"));
        std::vector<std::string> args = {"-status_file", dir_->File(std::string(c.leaf) + ".resp")};
        if (c.chain) args.insert(args.end(), {"-cert_chain", responder.Pem()});
        const HandshakeOutcome outcome = Exchange(c.leaf, args, [&](VTlsConnection& connection) {
            // These leaves come from the responder's CA and not from the suite's, so Trust would
            // install the wrong anchor.
            ASSERT_TRUE(connection.AddTrustAnchor(reinterpret_cast<const uint8_t*>(responderPem.data()),
                                                  int32_t(responderPem.size())));
            connection.requireOcsp = c.requireOcsp;
            connection.SetInsecure(c.insecure);
        });
        EXPECT_EQ(outcome.handshake, c.handshake);
        EXPECT_EQ(outcome.lastError, c.lastError);
        EXPECT_EQ(outcome.ocspStatus, c.ocspStatus);
    }
}

TEST_F(TlsHandshakeOpenssl, ServersThatBreakTheProtocol) {
    using T = HandshakeTamper;
    // These two texts have to match, byte for byte, what the connection reports with event 8. They
    // tell whether a case failed at the ServerHello or later, in the encrypted part.
    const char* const kServerHelloFailed = "ServerHello 接收/解析失败";
    const char* const kFlightFailed = "加密握手段 (EE/Cert/CV/Finished) 接收失败";
    struct Case {
        const char* name;
        T tamper;
        bool handshake;
        const char* failure;
        bool tls13Accepted;
    } cases[] = {
        {"split ServerHello", T::kSplitServerHello, true, "", true},
        {"ChangeCipherSpec", T::kChangeCipherSpec, true, "", true},
        {"suite not offered", T::kRewriteSuite, false, kServerHelloFailed, false},
        {"garbage record", T::kGarbageRecord, false, kFlightFailed, true},
        {"no CertificateVerify", T::kNoCertificateVerify, false, kFlightFailed, true},
        {"ALPN not offered", T::kUnofferedAlpn, false, kFlightFailed, true},
    };
    // The server stays the same for all cases and keeps adding to this log. Each proxy finds its
    // own connection in it by the client random.
    const std::string keyLog = dir_->File("tamper-keys.txt");
    auto server = StartServer("p256", {"-rev", "-keylogfile", keyLog});
    ASSERT_TRUE(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeProxy proxy(server->Port(), c.tamper, keyLog);
        const HandshakeOutcome outcome = HandshakeConnect(
            proxy.Port(),
            [&](VTlsConnection& connection) {
                Trust(connection);
                const uint16_t only = 0x1301;  // the rewritten suite is one we removed
                ASSERT_TRUE(connection.SetCipherSuites(&only, 1));
                const char* alpn = "http/1.1";
                // The client has to offer a protocol of its own here, so that the refusal is about
                // the name chosen and not about an answer to something it never asked.
                if (c.tamper == T::kUnofferedAlpn) connection.SetAlpnProtocols(&alpn, 1);
            },
            "relayed\n", "deyaler");
        EXPECT_EQ(outcome.handshake, c.handshake);
        EXPECT_EQ(outcome.failure, c.failure);
        // Only the rewritten suite makes the client reject the ServerHello itself. In the other
        // failing cases it had accepted TLS 1.3 before the flight went wrong.
        EXPECT_EQ(outcome.tls13Accepted, c.tls13Accepted);
        EXPECT_EQ(outcome.lastError, 0);
        EXPECT_EQ(outcome.reply, c.handshake ? "deyaler\n" : "");
    }
}

TEST_F(TlsHandshakeOpenssl, HelloRetryRequestIsAnsweredAndSilenceFailsTheServerHelloStep) {
    // A server that takes only P-384, for which the first ClientHello carries no share, asks
    // again with a HelloRetryRequest (RFC 8446 4.1.4); the second ClientHello's P-384 share and
    // the restarted transcript complete the handshake, under every suite.
    for (const char* suite :
         {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
        SCOPED_TRACE(suite);
        // The suites matter here because the restarted transcript begins with a hash of the first
        // ClientHello, and that hash is SHA-384 for one of them and SHA-256 for the other two.
        auto server = StartServer("p256", {"-rev", "-groups", "P-384", "-ciphersuites", suite});
        ASSERT_TRUE(server);
        const HandshakeOutcome retry =
            HandshakeConnect(server->Port(), Trust, "exchange line\n", "enil egnahcxe");
        EXPECT_TRUE(retry.handshake) << retry.failure << " " << retry.lastError;
        EXPECT_TRUE(retry.tls13Accepted);
        EXPECT_NE(retry.reply.find("enil egnahcxe"), std::string::npos) << retry.reply << server->Log();
    }
    // A server that accepts and never answers: the handshake's time limit ends the wait.
    vtest::TcpListener silent("127.0.0.1");
    ASSERT_TRUE(silent.Ok());
    // The system completes connections to a listening socket without an accept, so Connect
    // succeeds and the 200 ms limit is used up waiting for the ServerHello.
    const HandshakeOutcome quiet = HandshakeConnect(silent.Port(), Trust, "", "", nullptr, 200);
    EXPECT_TRUE(quiet.connected);
    EXPECT_FALSE(quiet.handshake);
    EXPECT_EQ(quiet.failure, "ServerHello 接收/解析失败");
    EXPECT_EQ(quiet.lastError, 0);
}

TEST_F(TlsHandshakeOpenssl, ProgressEventsInOrder) {
    auto server = StartServer("p256", {"-rev"});
    ASSERT_TRUE(server);
    const HandshakeOutcome outcome = HandshakeConnect(server->Port(), Trust);
    EXPECT_TRUE(outcome.handshake);
    // Nothing is sent or read after this handshake, so the list holds the handshake's steps alone.
    // The failure event 8 must not be in it.
    EXPECT_EQ(outcome.events, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TlsHandshakeOpenssl, KeyUpdatesTypedOnTheServersInput) {
    // The server's standard input is a FIFO the test writes lines into; "K" makes it send a
    // KeyUpdate that asks for ours, "k" one that does not. Each line goes once the server has
    // taken the previous one (a line of its own, or s_server drops the rest of the read).
    const std::string fifo = dir_->File("server-input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, because opening a FIFO only for writing waits until a reader
    // appears. The test also holds the writing end open this way, so the server sees no end of
    // input between two lines.
    const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    auto server = std::make_unique<vtest::ServerProcess>();
    const std::string dir = dir_->Path();
    ASSERT_TRUE(server->Start([&](uint16_t port, const std::string&) {
        // The shell is needed for the redirection from the FIFO. exec then replaces it with
        // openssl, so that the process started here is the server itself and not a shell with a
        // child.
        return std::vector<std::string>{"sh", "-c",
                                        "exec openssl s_server -accept " + std::to_string(port) +
                                            " -tls1_3 -cert " + dir + "/p256.pem -key " + dir +
                                            "/p256.key < " + fifo};
    })) << server->Failure();
    // FIONREAD gives the number of bytes still waiting in the FIFO, and 0 means that the server
    // has taken the line. The wait is polled every millisecond, up to 10000 times. It blocks the
    // thread, and with it the event loop, until the server has read.
    auto type = [&](const std::string& line) {
        ASSERT_EQ(write(input, line.data(), line.size()), ssize_t(line.size()));
        for (int waited = 0; waited < 10000; ++waited) {
            int pending = 0;
            if (ioctl(input, FIONREAD, &pending) == 0 && pending == 0) return;
            usleep(1000);
        }
        ADD_FAILURE() << "the server did not read " << line;
    };

    VEventLoop loop;
    VTlsConnection connection(&loop);
    Trust(connection);
    vtest::RunCoroutines(
        loop, {[&] {
            auto* socket = new VTcpSocket(&loop);
            ASSERT_TRUE(socket->Connect("127.0.0.1", server->Port(), 5000));
            connection.socket = socket;
            ASSERT_TRUE(connection.Handshake("localhost", 5000));
            connection.established = true;
            // Reads on until the wanted text has appeared, in however many pieces. The ASSERT ends
            // only this lambda, so after a failed read the checks behind it still run.
            auto readLine = [&](const std::string& want) {
                std::string got;
                uint8_t buffer[256];
                while (got.find(want) == std::string::npos) {
                    const int32_t n = connection.Read(buffer, sizeof buffer, 5000);
                    ASSERT_GT(n, 0) << got;
                    got.append(reinterpret_cast<const char*>(buffer), size_t(n));
                }
            };
            // Snapshots of both traffic secrets. A key update replaces a secret in place, so the
            // old value has to be copied before it can be compared.
            const Bytes server0(connection.serverTrafficSecret, connection.serverTrafficSecret + 32);
            const Bytes client0(connection.clientTrafficSecret, connection.clientTrafficSecret + 32);
            type("K\n");
            // A KeyUpdate carries no application data, so Read gives no sign of it. Reading the
            // line sent after it proves that the client has processed the update and opened a
            // record under the new key.
            type("after K\n");
            readLine("after K");
            const Bytes server1(connection.serverTrafficSecret, connection.serverTrafficSecret + 32);
            const Bytes client1(connection.clientTrafficSecret, connection.clientTrafficSecret + 32);
            EXPECT_NE(server1, server0);
            EXPECT_NE(client1, client0);
            // Under our new keys: the server prints what it can open.
            const std::string ping = "ping under new keys\n";
            EXPECT_EQ(connection.Write(reinterpret_cast<const uint8_t*>(ping.data()), int32_t(ping.size())),
                      int32_t(ping.size()));
            type("k\n");
            type("after k\n");
            readLine("after k");
            EXPECT_NE(Bytes(connection.serverTrafficSecret, connection.serverTrafficSecret + 32), server1);
            // "k" asks for no update in return, so only the server's secret may move on. After "K"
            // both had to change.
            EXPECT_EQ(Bytes(connection.clientTrafficSecret, connection.clientTrafficSecret + 32), client1);
            connection.Close();
        }});
    // The server printed what it opened under our new keys, and took our close_notify as the
    // orderly end ("DONE"; a bare end of stream reads as an error).
    for (int waited = 0; waited < 10000 && server->Log().find("DONE") == std::string::npos; ++waited)
        usleep(1000);
    const std::string log = server->Log();
    // (The readiness probe's bare hang-up comes first in the log.)
    const size_t ping = log.find("ping under new keys");
    EXPECT_NE(ping, std::string::npos) << log;
    // The search starts at the ping so that the probe's entries before it do not count. If the
    // ping is missing it starts at the end of the log, where no DONE can be found, and the test
    // fails on that as well.
    const size_t ours = ping == std::string::npos ? log.size() : ping;
    EXPECT_NE(log.find("DONE", ours), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR", ours), std::string::npos) << log;
    // Closed only now, because the server would otherwise reach the end of its input while the
    // test still needs it.
    close(input);
}

// The same handshake against gnutls-serv in echo mode, each suite, leaf type and option once.
class TlsHandshakeGnutls : public TlsHandshakeOpenssl {
protected:
    void SetUp() override {
        TlsHandshakeOpenssl::SetUp();
        VTEST_REQUIRE_SERVER("gnutls-serv");
    }

    // Works like StartServer and likewise returns null after a recorded failure. It adds no
    // certificate by itself, so the caller has to pass one.
    static std::unique_ptr<vtest::ServerProcess> StartGnutls(const std::vector<std::string>& args) {
        auto server = std::make_unique<vtest::ServerProcess>();
        const bool started = server->Start([&](uint16_t port, const std::string&) {
            std::vector<std::string> argv = {"gnutls-serv", "--port=" + std::to_string(port)};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        });
        EXPECT_TRUE(started) << server->Failure();
        return started ? std::move(server) : nullptr;
    }
};

TEST_F(TlsHandshakeGnutls, SuitesLeavesTicketsClientKeysStaplesAndKeyLog) {
    // Indexed by the suite minus 0x1300: 0x1303 gives 3, CHACHA20-POLY1305. The empty first entry
    // only fills the place of 0x1300, which no case uses.
    const char* const ciphers[] = {"", "AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};
    Bytes clientDer;
    VTlsPrivateKey clientRecord;
    ClientIdentity("gnutls-client", "p256", &clientDer, &clientRecord);
    if (HasFatalFailure()) return;

    struct Case {
        uint16_t suite;
        const char* leaf;
        const char* option;  // "", "keylog", "tickets", "client", "ocsp"
    } cases[] = {
        {0x1301, "p256", "keylog"}, {0x1302, "rsa2048", "tickets"}, {0x1303, "ed25519", "client"},
        {0x1301, "p384", "ocsp"},   {0x1302, "p521", ""},
    };
    for (const Case& c : cases) {
        const std::string option = c.option;
        SCOPED_TRACE(std::string(c.leaf) + " " + option);
        const std::string serverLog = dir_->File(std::string("gnutls-keys-") + c.leaf);
        std::vector<std::string> args = {
            "--echo", "--x509certfile=" + dir_->File(std::string(c.leaf) + ".pem"),
            "--x509keyfile=" + dir_->File(std::string(c.leaf) + ".key"),
            std::string("--priority=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+") +
                ciphers[c.suite - 0x1300]};
        if (option == "client")
            args.insert(args.end(), {"--require-client-cert", "--x509cafile=" + ca_.Pem()});
        if (option == "ocsp") {
            // A good response for the leaf, from the suite's CA and its issuing database.
            const std::string base = dir_->File(c.leaf);
            ASSERT_TRUE(HandshakeOpenssl({"ocsp", "-issuer", ca_.Pem(), "-cert", base + ".pem", "-reqout",
                                          base + ".req", "-no_nonce"}));
            // Unlike the staples of MakeStaples, this response is signed by the suite's own CA and
            // answered from the database in which the leaf was recorded when it was issued.
            ASSERT_TRUE(HandshakeOpenssl({"ocsp", "-index", dir_->File("ca-index.txt"), "-rsigner", ca_.Pem(),
                                          "-rkey", dir_->File("ca.key"), "-CA", ca_.Pem(), "-reqin",
                                          base + ".req", "-respout", base + ".resp", "-ndays", "1"}));
            args.push_back("--ocsp-response=" + base + ".resp");
            // The issuer after the leaf, so that the response can be checked.
            const std::string chain = HandshakeReadText(base + ".pem") + HandshakeReadText(ca_.Pem());
            ASSERT_TRUE(vtest::WriteFile(base + "-chain.pem", chain));
            // Replaces the certificate argument by position, so --x509certfile has to stay the
            // second entry of the list above.
            args[1] = "--x509certfile=" + base + "-chain.pem";
        }
        // gnutls-serv takes the path of its key log from the environment it is started with. The
        // variable is removed right after the start, so that the client in this process does not
        // write into the server's file.
        if (option == "keylog") setenv("SSLKEYLOGFILE", serverLog.c_str(), 1);
        auto server = StartGnutls(args);
        unsetenv("SSLKEYLOGFILE");
        ASSERT_TRUE(server);

        auto configure = [&](VTlsConnection& connection) {
            Trust(connection);
            if (option == "client") {
                ASSERT_TRUE(connection.SetClientCertificate(clientDer.data(), int32_t(clientDer.size()),
                                                            clientRecord));
            }
            connection.requireOcsp = option == "ocsp";
        };
        VTlsTicketCache cache;
        HandshakeOutcome outcome;
        {
            // Only one option wants a client key log, so the scope is built on demand. It ends
            // with this block, before the file is read.
            std::unique_ptr<HandshakeKeyLogScope> scope;
            if (option == "keylog")
                scope = std::make_unique<HandshakeKeyLogScope>(dir_->File("gnutls-client-keys"));
            outcome = HandshakeConnect(server->Port(), configure, "echo line\n", "echo line\n",
                                       option == "tickets" ? &cache : nullptr);
        }
        ASSERT_TRUE(outcome.handshake) << outcome.lastError << server->Log();
        EXPECT_EQ(outcome.suite, c.suite);
        // Echo mode sends the line back unchanged, so the whole reply can be compared, line end
        // included.
        EXPECT_EQ(outcome.reply, "echo line\n");
        if (option == "keylog") {
            const std::set<std::string> ours =
                HandshakeKeyLines(HandshakeReadText(dir_->File("gnutls-client-keys")), outcome.random);
            std::set<std::string> theirs = HandshakeKeyLines(HandshakeReadText(serverLog), outcome.random);
            for (auto it = theirs.begin(); it != theirs.end();)
                it = it->rfind("EXPORTER_SECRET", 0) == 0 ? theirs.erase(it) : std::next(it);
            EXPECT_EQ(ours.size(), 4u);
            EXPECT_EQ(ours, theirs);
        }
        EXPECT_EQ(outcome.ocspStatus, option == "ocsp" ? 0 : -1);
        if (option == "tickets") {
            EXPECT_TRUE(outcome.ticketStored);
            // The same configure function is used again because tickets are filed under the trust
            // settings. A connection set up differently would not find this one.
            const HandshakeOutcome again =
                HandshakeConnect(server->Port(), configure, "second line\n", "second line\n", &cache);
            EXPECT_TRUE(again.handshake);
            EXPECT_TRUE(again.pskAccepted);
            EXPECT_EQ(again.reply, "second line\n");
        }
    }
}

TEST_F(TlsHandshakeGnutls, RevokedAndUnknownStaples) {
    HandshakeCa responder;
    ASSERT_TRUE(MakeStaples(&responder));
    const std::string responderPem = HandshakeReadText(responder.Pem());
    struct Case {
        const char* leaf;
        bool requireOcsp;
        bool handshake;
        int32_t lastError;
        int32_t ocspStatus;
    } cases[] = {
        {"ocsp-revoked", false, false, 60, 1},
        {"ocsp-unknown", false, true, 0, 2},
        {"ocsp-unknown", true, false, 91, 2},
    };
    // Two of the rows use the same leaf and the same staple and differ only in requireOcsp: an
    // unknown status is reported as 2 both times, but ends the handshake with 91 only when OCSP is
    // required.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + (c.requireOcsp ? " required" : ""));
        const std::string base = dir_->File(c.leaf);
        // The issuer after the leaf, so that the response can be checked. gnutls-serv refuses to
        // load a revoked response unless told to ignore what it finds.
        ASSERT_TRUE(vtest::WriteFile(base + "-chain.pem", HandshakeReadText(base + ".pem") + responderPem));
        auto server =
            StartGnutls({"--echo", "--x509certfile=" + base + "-chain.pem", "--x509keyfile=" + base + ".key",
                         "--ocsp-response=" + base + ".resp", "--ignore-ocsp-response-errors",
                         "--priority=NORMAL:-VERS-ALL:+VERS-TLS1.3"});
        ASSERT_TRUE(server);
        const HandshakeOutcome outcome = HandshakeConnect(
            server->Port(),
            [&](VTlsConnection& connection) {
                ASSERT_TRUE(connection.AddTrustAnchor(reinterpret_cast<const uint8_t*>(responderPem.data()),
                                                      int32_t(responderPem.size())));
                connection.requireOcsp = c.requireOcsp;
            },
            "echo line\n", "echo line\n");
        EXPECT_EQ(outcome.handshake, c.handshake) << server->Log();
        EXPECT_EQ(outcome.lastError, c.lastError);
        EXPECT_EQ(outcome.ocspStatus, c.ocspStatus);
        EXPECT_EQ(outcome.reply, c.handshake ? "echo line\n" : "");
    }
}

// nginx over TLS 1.3, one process for the suite. Port 0: HTTP/2 and HTTP/1.1 with a good stapled
// response (ssl_stapling_file) for a leaf of the responder CA, tickets on. Port 1: the suite CA's
// P-256 leaf, client certificates required (ssl_verify_client), no staple.
class TlsHandshakeNginx : public TlsHandshakeOpenssl {
protected:
    static void SetUpTestSuite() {
        // This function hides the one of the base class, so the base has to be called by hand to
        // get the directory, the CA and the leaves.
        TlsHandshakeOpenssl::SetUpTestSuite();
        // Returning here leaves nginx_ empty. SetUp tells the two reasons apart: it looks for the
        // program first and only then insists on a running server.
        if (!made_ || vtest::ServerProcess::Find("nginx").empty()) return;
        HandshakeCa responder;
        if (!MakeStaples(&responder)) return;
        responderPem_ = HandshakeReadText(responder.Pem());
        const std::string good = dir_->File("ocsp-good");
        if (!vtest::WriteFile(good + "-chain.pem", HandshakeReadText(good + ".pem") + responderPem_)) return;
        nginx_ = std::make_unique<vtest::ServerProcess>();
        const bool started = nginx_->Start([&](uint16_t port, const std::string& run) {
            // The first port comes from the starter and the second is picked here, because one
            // nginx process listens on both. The tests read them from ports_ in this order.
            ports_ = {port, vtest::ClosedPort()};
            std::ostringstream conf;
            // When nginx is started as root it switches its workers to another user, who may have
            // no access to the temporary directories. Naming root keeps them able to read and
            // write there.
            conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << run
                 << "/nginx.pid;\nerror_log " << run << "/error.log notice;\n"
                 << "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
            // The built-in locations for temporary files may not be writable for the user running
            // the tests, so each of them is moved into the run directory.
            for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
                conf << "  " << temp << "_temp_path " << run << "/" << temp << ";\n";
            conf << "  ssl_protocols TLSv1.3;\n  ssl_session_tickets on;\n"
                 << "  server {\n    listen 127.0.0.1:" << ports_[0] << " ssl http2;\n"
                 << "    ssl_certificate " << good << "-chain.pem;\n    ssl_certificate_key " << good
                 << ".key;\n    ssl_stapling on;\n    ssl_stapling_file " << good << ".resp;\n"
                 << "    location / { return 200 \"stapled\\n\"; }\n  }\n"
                 << "  server {\n    listen 127.0.0.1:" << ports_[1] << " ssl;\n"
                 << "    ssl_certificate " << dir_->File("p256.pem") << ";\n    ssl_certificate_key "
                 << dir_->File("p256.key") << ";\n    ssl_verify_client on;\n    ssl_client_certificate "
                 << ca_.Pem()
                 << ";\n    location / { return 200 \"client $ssl_client_verify\\n\"; }\n  }\n}\n";
            // The stream is a temporary and is closed at the end of this statement, so the file is
            // complete before nginx is started with it.
            std::ofstream(run + "/nginx.conf") << conf.str();
            // "daemon off;" keeps nginx in the foreground. Otherwise the process started here
            // would exit at once and leave the real server behind, out of the reach of nginx_.
            return std::vector<std::string>{"nginx", "-p",         run, "-c", run + "/nginx.conf",
                                            "-g",    "daemon off;"};
        });
        if (!started) {
            // The text is saved before the object is dropped, so that SetUp can show it for each
            // test that fails because of it.
            failure_ = nginx_->Failure();
            nginx_.reset();
        }
    }
    static void TearDownTestSuite() {
        // nginx is stopped before the base class removes the directory that holds its certificates
        // and keys.
        nginx_.reset();
        TlsHandshakeOpenssl::TearDownTestSuite();
    }
    void SetUp() override {
        TlsHandshakeOpenssl::SetUp();
        VTEST_REQUIRE_SERVER("nginx");
        ASSERT_TRUE(nginx_) << failure_;
    }
    // The leaf on port 0 comes from the responder's CA, so connections to it need this anchor in
    // place of Trust.
    static void TrustResponder(VTlsConnection& c) {
        ASSERT_TRUE(c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(responderPem_.data()),
                                     int32_t(responderPem_.size())));
    }

    static std::unique_ptr<vtest::ServerProcess> nginx_;
    static std::vector<uint16_t> ports_;
    static std::string responderPem_;
    static std::string failure_;
};

std::unique_ptr<vtest::ServerProcess> TlsHandshakeNginx::nginx_;
std::vector<uint16_t> TlsHandshakeNginx::ports_;
std::string TlsHandshakeNginx::responderPem_;
std::string TlsHandshakeNginx::failure_;

// "Connection: close" makes nginx hang up after one answer, so a reply that lacks the expected
// text ends the read loop without waiting for the timeout.
const char* const kHandshakeNginxGet = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

TEST_F(TlsHandshakeNginx, AlpnStapleAndTickets) {
    // HTTP/2 chosen, the stapled response good enough for requireOcsp.
    const HandshakeOutcome h2 = HandshakeConnect(ports_[0], [](VTlsConnection& c) {
        TrustResponder(c);
        static const char* const kAlpn[] = {"h2", "http/1.1"};
        c.SetAlpnProtocols(kAlpn, 2);
        c.requireOcsp = true;
    });
    EXPECT_TRUE(h2.handshake) << h2.lastError;
    EXPECT_EQ(h2.alpn, "h2");
    EXPECT_EQ(h2.ocspStatus, 0);
    // HTTP/1.1 with a ticket cache: the next connection resumes and is answered.
    VTlsTicketCache cache;
    auto http11 = [](VTlsConnection& c) {
        TrustResponder(c);
        static const char* const kAlpn[] = {"http/1.1"};
        c.SetAlpnProtocols(kAlpn, 1);
    };
    // "stapled\n" is the body and comes last in the answer, so when the loop stops on it the
    // status line has been read as well.
    const HandshakeOutcome first =
        HandshakeConnect(ports_[0], http11, kHandshakeNginxGet, "stapled\n", &cache);
    ASSERT_TRUE(first.handshake) << first.lastError;
    EXPECT_EQ(first.alpn, "http/1.1");
    EXPECT_NE(first.reply.find("200 OK"), std::string::npos) << first.reply;
    EXPECT_TRUE(first.ticketStored);
    EXPECT_FALSE(first.pskOffered);
    const HandshakeOutcome second =
        HandshakeConnect(ports_[0], http11, kHandshakeNginxGet, "stapled\n", &cache);
    ASSERT_TRUE(second.handshake) << second.lastError;
    // Both flags are needed: the first shows that the ticket was found under the same host, port
    // and trust settings, the second that nginx took it.
    EXPECT_TRUE(second.pskOffered);
    EXPECT_TRUE(second.pskAccepted);
    EXPECT_NE(second.reply.find("stapled\n"), std::string::npos) << second.reply;
}

TEST_F(TlsHandshakeNginx, ClientCertificatesAndNoStaple) {
    Bytes der;
    VTlsPrivateKey record;
    ClientIdentity("nginx-client", "p256", &der, &record);
    if (HasFatalFailure()) return;
    const HandshakeOutcome signedIn = HandshakeConnect(
        ports_[1],
        [&](VTlsConnection& c) {
            Trust(c);
            ASSERT_TRUE(c.SetClientCertificate(der.data(), int32_t(der.size()), record));
        },
        kHandshakeNginxGet, "client SUCCESS\n");
    EXPECT_TRUE(signedIn.handshake) << signedIn.lastError;
    EXPECT_NE(signedIn.reply.find("client SUCCESS"), std::string::npos) << signedIn.reply;
    // Without a certificate the handshake completes and nginx answers 400.
    const HandshakeOutcome anonymous = HandshakeConnect(ports_[1], Trust, kHandshakeNginxGet, "</html>");
    EXPECT_TRUE(anonymous.handshake);
    EXPECT_NE(anonymous.reply.find("400 Bad Request"), std::string::npos) << anonymous.reply;
    // No staple on this port: requireOcsp fails with 91.
    const HandshakeOutcome required = HandshakeConnect(ports_[1], [](VTlsConnection& c) {
        Trust(c);
        c.requireOcsp = true;
    });
    EXPECT_FALSE(required.handshake);
    EXPECT_EQ(required.lastError, 91);
    // -1 is the initial value and means that no response came at all, unlike 3, where one came but
    // could not be checked.
    EXPECT_EQ(required.ocspStatus, -1);
}

TEST_F(TlsHandshakeOpenssl, StackHighWaterOfTheLargestHandshake) {
    // An RSA-4096 leaf with its issuer, an RSA-4096 client key the server asks for, and the hybrid
    // share made (the server then picks X25519): the deepest handshake, in the 256 KiB coroutine.
    ASSERT_TRUE(ca_.Issue("rsa4096", "rsa4096"));
    Bytes clientDer;
    VTlsPrivateKey clientRecord;
    ClientIdentity("client-rsa4096", "rsa4096", &clientDer, &clientRecord);
    if (HasFatalFailure()) return;
    auto server =
        StartServer("rsa4096", {"-rev", "-cert_chain", ca_.Pem(), "-Verify", "1", "-CAfile", ca_.Pem()});
    ASSERT_TRUE(server);
    // With these values the painted range begins 8192 bytes below `mark` and ends 245760 bytes
    // below it, which is 237568 bytes in all. If the runner gives its coroutines another stack
    // size, this constant has to follow, or the painting leaves the stack.
    constexpr size_t kStack = 0x40000;          // what the coroutines of the test runner get
    constexpr size_t kAboveFrame = 8 * 1024;    // left alone: the painting's own frames
    constexpr size_t kBelowBottom = 16 * 1024;  // left alone: the fiber's first frames above its base
    size_t used = 0;
    bool handshake = false;
    VEventLoop loop;
    VTlsConnection connection(&loop);
    Trust(connection);
    ASSERT_TRUE(connection.SetClientCertificate(clientDer.data(), int32_t(clientDer.size()), clientRecord));
    // If the hybrid share were switched off by default, the measurement would quietly miss the key
    // generation that it is meant to include.
    ASSERT_TRUE(connection.offerHybridShare);
    vtest::RunCoroutines(loop, {[&] {
                             auto* socket = new VTcpSocket(&loop);
                             ASSERT_TRUE(socket->Connect("127.0.0.1", server->Port(), 5000));
                             connection.socket = socket;
                             uint8_t mark = 0;
                             uint8_t* const high = &mark - kAboveFrame;
                             uint8_t* const low = &mark - (kStack - kBelowBottom);
                             // Painted after Connect and right before the handshake, so that what
                             // the connect call wrote to the stack is painted over and does not
                             // count.
                             HandshakePaintStack(low, high);
                             handshake = connection.Handshake("localhost", 5000);
                             // Counted from `mark`, so the 8192 unpainted bytes are always
                             // included, even if nothing deeper was touched.
                             used = size_t(&mark - HandshakeLowestTouched(low, high));
                         }});
    EXPECT_TRUE(handshake);
    EXPECT_TRUE(connection.hybridShareMade);
    EXPECT_FALSE(connection.hybridSelected);
    // Half the coroutine's stack at most: room for the callers a real connection has above it.
    EXPECT_LT(used, kStack / 2);
    RecordProperty("handshake_stack_bytes", int(used));
    std::printf("handshake stack high-water: %zu bytes of %zu\n", used, kStack);
}

TEST_F(TlsHandshakeOpenssl, HybridGroupChosenByTheServer) {
    // s_server ignores 0x11EC and picks X25519 (the stack test above); the test's own server picks
    // the hybrid group, and the client must arrive at the secrets that server derived.
    const vtest::ToolResult der =
        vtest::RunTool({"openssl", "x509", "-in", dir_->File("p256.pem"), "-outform", "DER"});
    ASSERT_EQ(der.exitCode, 0);
    // The server signs with this key from its own thread, so it is freed only after the server
    // object is gone.
    EVP_PKEY* key = tlsconn::KeyFromFile(dir_->File("p256.key"));
    ASSERT_TRUE(key);
    const std::string clientLog = dir_->File("hybrid-keys.txt");
    auto server = std::make_unique<HandshakeHybridServer>(der.out, key);
    HandshakeOutcome outcome;
    {
        HandshakeKeyLogScope scope(clientLog);
        outcome = HandshakeConnect(server->Port(), Trust, "hybrid line\n", "enil dirbyh");
    }
    const Bytes clientSecret = server->clientHandshakeSecret;
    const Bytes serverSecret = server->serverHandshakeSecret;
    const bool finishedOk = server->clientFinishedOk;
    const std::string line = server->clientLine;
    server.reset();  // joins the server's thread: its results are final
    EVP_PKEY_free(key);

    ASSERT_TRUE(outcome.handshake) << outcome.failure;
    EXPECT_TRUE(outcome.hybridSelected);
    EXPECT_EQ(outcome.suite, 0x1301);
    EXPECT_TRUE(finishedOk);
    EXPECT_EQ(line, "hybrid line\n");
    // The test's own server reverses the line end too, so the newline comes first.
    EXPECT_EQ(outcome.reply, "\nenil dirbyh");
    // If the server had returned early its secrets would be empty, and the lines built from them
    // below would be a misleading thing to search for.
    ASSERT_EQ(clientSecret.size(), 32u);
    const std::set<std::string> lines = HandshakeKeyLines(HandshakeReadText(clientLog), outcome.random);
    // The line is put together from the secret that the server derived and looked up in the
    // client's log. A match shows that both ends reached the same secret from the ML-KEM and the
    // X25519 part, in the same order.
    EXPECT_EQ(
        lines.count("CLIENT_HANDSHAKE_TRAFFIC_SECRET " + outcome.random + " " + ctest::ToHex(clientSecret)),
        1u);
    EXPECT_EQ(
        lines.count("SERVER_HANDSHAKE_TRAFFIC_SECRET " + outcome.random + " " + ctest::ToHex(serverSecret)),
        1u);
}

// The full cross product, for scripts/long-tests.
class TlsHandshakeOpensslLong : public TlsHandshakeOpenssl {};

TEST_F(TlsHandshakeOpensslLong, EverySuiteWithEveryLeafType) {
    std::vector<std::pair<uint16_t, std::string>> cases;
    // Three suites with five leaf types give 15 handshakes, each against a server of its own.
    for (const uint16_t suite : {0x1301, 0x1302, 0x1303})
        for (const char* leaf : {"p256", "p384", "p521", "ed25519", "rsa2048"})
            cases.emplace_back(suite, leaf);
    SuitesAndLeaves(cases);
}

}  // namespace
