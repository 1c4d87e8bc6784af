// The TLS 1.3 client handshake against the openssl command's server on loopback, with a CA and
// leaves made by the openssl command for the suite: application data both ways, the key log
// lines the server writes for the same connection, suites, ALPN, tickets, client keys and the
// authentication failures with their numbers.
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Async/VTlsTicketCache.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/TlsConnectionSupport.h"
#include "Net/Tls/TlsTestCa.h"
#include "Net/Tls/VTlsKeyLog.h"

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
    std::vector<int32_t> events;
    std::string failure;  // the text of event 8
    uint32_t timeoutMs = 5000;
};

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
    configure(*connection);
    vtest::RunCoroutines(loop, {[&] {
                             auto* socket = new VTcpSocket(&loop);
                             out.connected = socket->Connect("127.0.0.1", port, 5000);
                             connection->socket = socket;
                             if (!out.connected) return;
                             out.handshake = connection->Handshake("localhost", out.timeoutMs);
                             out.lastError = connection->lastError;
                             if (!out.handshake) return;
                             connection->established = true;
                             if (!send.empty()) {
                                 EXPECT_EQ(connection->Write(reinterpret_cast<const uint8_t*>(send.data()),
                                                             int32_t(send.size())),
                                           int32_t(send.size()));
                             }
                             uint8_t buffer[4096];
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
    out.suite = connection->suite;
    out.alpn = connection->GetNegotiatedAlpn() ? connection->GetNegotiatedAlpn() : "";
    char hex[65];
    VTlsKeyLog::HexEncode(connection->clientRandom, 32, hex);
    out.random.assign(hex, 64);
    out.pskOffered = connection->pskOffered;
    out.pskAccepted = connection->pskAccepted;
    out.ticketStored = connection->ticketStored;
    out.ocspStatus = connection->ocspStatus;
    out.tls13Accepted = connection->tls13Accepted;
    delete connection;
    return out;
}

// Stack painting inside a coroutine: a pattern written below the caller's frame, and the lowest
// address where it was overwritten since. Kept out of the address sanitizer's view, which keeps
// its own marks on stack memory.
constexpr uint8_t kHandshakeStackPaint = 0x5A;

__attribute__((noinline, no_sanitize_address)) void HandshakePaintStack(uint8_t* low, uint8_t* high) {
    for (volatile uint8_t* p = low; p < high; ++p) *p = kHandshakeStackPaint;
}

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
        unsetenv("SSLKEYLOGFILE");
        VTlsKeyLog::ResetForTesting();
    }
};

const char* HandshakeSuiteName(uint16_t suite) {
    return suite == 0x1301   ? "TLS_AES_128_GCM_SHA256"
           : suite == 0x1302 ? "TLS_AES_256_GCM_SHA384"
                             : "TLS_CHACHA20_POLY1305_SHA256";
}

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

class HandshakeProxy {
public:
    HandshakeProxy(uint16_t serverPort, HandshakeTamper tamper, std::string serverKeyLog)
        : serverPort_(serverPort), tamper_(tamper), keyLog_(std::move(serverKeyLog)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~HandshakeProxy() {
        listener_.Close();
        thread_.join();
    }
    HandshakeProxy(const HandshakeProxy&) = delete;
    HandshakeProxy& operator=(const HandshakeProxy&) = delete;
    uint16_t Port() const { return port_; }

private:
    static bool ReadAll(int fd, uint8_t* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::recv(fd, out + done, n - done, 0);
            if (got <= 0) return false;
            done += size_t(got);
        }
        return true;
    }
    static bool SendAll(int fd, const Bytes& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    static bool ReadRecord(int fd, Bytes* record) {
        record->assign(5, 0);
        if (!ReadAll(fd, record->data(), 5)) return false;
        const size_t length = size_t((*record)[3]) << 8 | (*record)[4];
        record->resize(5 + length);
        return ReadAll(fd, record->data() + 5, length);
    }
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
            for (size_t i = prefix.size(); i + 1 < line.size(); i += 2)
                secret.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
            return secret;
        }
        return {};
    }

    // Reads the flight, changes it, and sends it re-sealed as one record.
    bool TamperFlight(int server, int client, const Bytes& clientHello, const Bytes& serverHello) {
        const uint16_t suite = uint16_t(serverHello[39] << 8 | serverHello[40]);
        tlsconn::PeerKeys keys;
        keys.suite = suite;
        keys.secret = ServerSecret(Bytes(clientHello.begin() + 6, clientHello.begin() + 38));
        if (keys.secret.empty()) return false;
        keys.Derive();
        Bytes flight;
        std::vector<Bytes> messages;
        while (messages.empty() || messages.back()[0] != 20) {
            Bytes record;
            if (!ReadRecord(server, &record)) return false;
            if (record[0] != 23) continue;
            uint8_t type = 0;
            Bytes content;
            if (!tlsconn::Open13(keys, &record, &type, &content)) return false;
            flight.insert(flight.end(), content.begin(), content.end());
            while (flight.size() >= 4) {
                const size_t length = size_t(flight[1]) << 16 | size_t(flight[2]) << 8 | flight[3];
                if (flight.size() < 4 + length) break;
                messages.emplace_back(flight.begin(), flight.begin() + long(4 + length));
                flight.erase(flight.begin(), flight.begin() + long(4 + length));
            }
        }
        std::vector<Bytes> changed;
        for (const Bytes& m : messages) {
            if (tamper_ == HandshakeTamper::kNoCertificateVerify && m[0] == 15) continue;
            if (tamper_ == HandshakeTamper::kUnofferedAlpn && m[0] == 8) {
                const std::string name = "evil/1";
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
                Bytes transcript = tlsconn::Cat({clientHello, serverHello});
                for (const Bytes& c : changed) transcript.insert(transcript.end(), c.begin(), c.end());
                const Bytes finishedKey =
                    tlsconn::Tls13Kdf(sha384, keys.secret.data(), "finished", {}, sha384 ? 48 : 32);
                const Bytes hash = Digest(sha384, transcript);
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
        keys.sequence = 0;
        Bytes all;
        for (const Bytes& c : changed) all.insert(all.end(), c.begin(), c.end());
        return SendAll(client, tlsconn::Seal13(keys, 22, all));
    }

    void Run() {
        pollfd waitAccept = {listener_.Fd(), POLLIN, 0};
        if (poll(&waitAccept, 1, 10000) != 1) return;
        const int client = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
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
            Bytes sent = serverHello;
            if (tamper_ == HandshakeTamper::kRewriteSuite) {
                sent[39] = 0x13;
                sent[40] = 0x02;
            }
            if (tamper_ == HandshakeTamper::kSplitServerHello) {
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
            const Bytes noise = vtest::RandomBytes(record.size() - 5, 91);
            std::copy(noise.begin(), noise.end(), record.begin() + 5);
            ok = SendAll(client, record);
        }
        if (ok &&
            (tamper_ == HandshakeTamper::kNoCertificateVerify || tamper_ == HandshakeTamper::kUnofferedAlpn))
            ok = TamperFlight(server, client, clientHello, serverHello);
        // Then relay both ways until one side hangs up.
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (ok && poll(ends, 2, 10000) > 0) {
            for (int i = 0; i < 2 && ok; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t chunk[16384];
                const ssize_t n = ::recv(ends[i].fd, chunk, sizeof chunk, 0);
                ok = n > 0 && SendAll(ends[1 - i].fd, Bytes(chunk, chunk + n));
            }
        }
        close(server);
        close(client);
    }

    vtest::TcpListener listener_{"127.0.0.1"};
    uint16_t port_ = listener_.Port();
    uint16_t serverPort_;
    HandshakeTamper tamper_;
    std::string keyLog_;
    std::thread thread_;
};

class TlsHandshakeOpenssl : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vtest::HaveTool("openssl")) return;
        dir_ = std::make_unique<vtest::TempDir>();
        ca_ = HandshakeCa{dir_->Path(), "ca"};
        made_ = ca_.Make();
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
        HandshakeKeyLogScope scope(clientLog);
        outcome = HandshakeConnect(server->Port(), Trust, "handshake data\n", "atad ekahsdnah");
    }
    ASSERT_TRUE(outcome.connected);
    ASSERT_TRUE(outcome.handshake) << outcome.lastError << "\n" << server->Log();
    EXPECT_NE(outcome.reply.find("atad ekahsdnah"), std::string::npos) << outcome.reply;
    EXPECT_EQ(outcome.suite, 0x1301);  // our first choice; the server follows the client's order

    const std::set<std::string> ours = HandshakeKeyLines(HandshakeReadText(clientLog), outcome.random);
    std::set<std::string> theirs = HandshakeKeyLines(HandshakeReadText(serverLog), outcome.random);
    for (auto it = theirs.begin(); it != theirs.end();)
        it = it->rfind("EXPORTER_SECRET", 0) == 0 ? theirs.erase(it) : std::next(it);
    EXPECT_EQ(ours.size(), 4u);
    EXPECT_EQ(ours, theirs);
}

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
        VTlsTicketCache cache;
        const HandshakeOutcome first = HandshakeConnect(server->Port(), Trust, "first\n", "tsrif", &cache);
        ASSERT_TRUE(first.handshake);
        EXPECT_FALSE(first.pskOffered);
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
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " " + c.settings);
        const std::string settings = c.settings;
        std::vector<std::string> args;
        if (std::string(c.leaf) == "sha1" || std::string(c.leaf) == "rsa1024")
            args = {"-cipher", "DEFAULT@SECLEVEL=0"};
        if (std::string(c.leaf) == "outside") args = {"-cert_chain", constrained.Pem()};
        const HandshakeOutcome outcome = Exchange(c.leaf, args, [&](VTlsConnection& connection) {
            Trust(connection);
            if (settings.rfind("pin", 0) == 0) connection.SetPinnedKeys(wrongPin.c_str());
            if (settings.find("insecure") != std::string::npos) connection.SetInsecure(true);
            if (settings == "ocsp") connection.requireOcsp = true;
        });
        EXPECT_EQ(outcome.handshake, c.lastError == 0);
        EXPECT_EQ(outcome.lastError, c.lastError);
    }
}

TEST_F(TlsHandshakeOpenssl, StapledOcspResponses) {
    // good: issued and listed; revoked: listed as revoked; unknown: not in the responder's list.
    HandshakeCa responder{dir_->Path(), "ocspca"};
    ASSERT_TRUE(responder.Make());
    ASSERT_TRUE(responder.Issue("ocsp-good", "p256"));
    ASSERT_TRUE(responder.Issue("ocsp-revoked", "p256"));
    ASSERT_TRUE(
        HandshakeOpenssl({"ca", "-config", dir_->File("ocspca.cnf"), "-cert", responder.Pem(), "-keyfile",
                          dir_->File("ocspca.key"), "-revoke", dir_->File("ocsp-revoked.pem")}));
    const std::string index = dir_->File("ocspca-index.txt");
    const std::string indexCopy = HandshakeReadText(index);
    ASSERT_TRUE(responder.Issue("ocsp-unknown", "p256"));
    ASSERT_TRUE(vtest::WriteFile(index, indexCopy));  // forget the last leaf
    for (const char* leaf : {"ocsp-good", "ocsp-revoked", "ocsp-unknown"}) {
        const std::string base = dir_->File(leaf);
        ASSERT_TRUE(HandshakeOpenssl({"ocsp", "-issuer", responder.Pem(), "-cert", base + ".pem", "-reqout",
                                      base + ".req", "-no_nonce"}));
        ASSERT_TRUE(HandshakeOpenssl({"ocsp", "-index", index, "-rsigner", responder.Pem(), "-rkey",
                                      dir_->File("ocspca.key"), "-CA", responder.Pem(), "-reqin",
                                      base + ".req", "-respout", base + ".resp", "-ndays", "1"}));
    }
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
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + (c.requireOcsp ? " required" : "") +
                     (c.insecure ? " insecure" : "") + (c.chain ? "" : " leaf alone"));
        std::vector<std::string> args = {"-status_file", dir_->File(std::string(c.leaf) + ".resp")};
        if (c.chain) args.insert(args.end(), {"-cert_chain", responder.Pem()});
        const HandshakeOutcome outcome = Exchange(c.leaf, args, [&](VTlsConnection& connection) {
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
                if (c.tamper == T::kUnofferedAlpn) connection.SetAlpnProtocols(&alpn, 1);
            },
            "relayed\n", "deyaler");
        EXPECT_EQ(outcome.handshake, c.handshake);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(outcome.tls13Accepted, c.tls13Accepted);
        EXPECT_EQ(outcome.lastError, 0);
        EXPECT_EQ(outcome.reply, c.handshake ? "deyaler\n" : "");
    }
}

TEST_F(TlsHandshakeOpenssl, HelloRetryRequestAndSilenceFailTheServerHelloStep) {
    // Asked for a group we have no share for, the server answers with a HelloRetryRequest.
    auto server = StartServer("p256", {"-rev", "-groups", "P-384"});
    ASSERT_TRUE(server);
    const HandshakeOutcome retry = HandshakeConnect(server->Port(), Trust);
    EXPECT_FALSE(retry.handshake);
    EXPECT_FALSE(retry.tls13Accepted);
    EXPECT_EQ(retry.failure, "ServerHello 接收/解析失败");
    // A server that accepts and never answers: the handshake's time limit ends the wait.
    vtest::TcpListener silent("127.0.0.1");
    ASSERT_TRUE(silent.Ok());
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
    EXPECT_EQ(outcome.events, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TlsHandshakeOpenssl, KeyUpdatesTypedOnTheServersInput) {
    // The server's standard input is a FIFO the test writes lines into; "K" makes it send a
    // KeyUpdate that asks for ours, "k" one that does not. Each line goes once the server has
    // taken the previous one (a line of its own, or s_server drops the rest of the read).
    const std::string fifo = dir_->File("server-input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    auto server = std::make_unique<vtest::ServerProcess>();
    const std::string dir = dir_->Path();
    ASSERT_TRUE(server->Start([&](uint16_t port, const std::string&) {
        return std::vector<std::string>{"sh", "-c",
                                        "exec openssl s_server -accept " + std::to_string(port) +
                                            " -tls1_3 -cert " + dir + "/p256.pem -key " + dir +
                                            "/p256.key < " + fifo};
    })) << server->Failure();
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
            auto readLine = [&](const std::string& want) {
                std::string got;
                uint8_t buffer[256];
                while (got.find(want) == std::string::npos) {
                    const int32_t n = connection.Read(buffer, sizeof buffer, 5000);
                    ASSERT_GT(n, 0) << got;
                    got.append(reinterpret_cast<const char*>(buffer), size_t(n));
                }
            };
            const Bytes server0(connection.serverTrafficSecret, connection.serverTrafficSecret + 32);
            const Bytes client0(connection.clientTrafficSecret, connection.clientTrafficSecret + 32);
            type("K\n");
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
    const size_t ours = ping == std::string::npos ? log.size() : ping;
    EXPECT_NE(log.find("DONE", ours), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR", ours), std::string::npos) << log;
    close(input);
}

// The same handshake against gnutls-serv in echo mode, each suite, leaf type and option once.
class TlsHandshakeGnutls : public TlsHandshakeOpenssl {
protected:
    void SetUp() override {
        TlsHandshakeOpenssl::SetUp();
        VTEST_REQUIRE_SERVER("gnutls-serv");
    }
};

TEST_F(TlsHandshakeGnutls, SuitesLeavesTicketsClientKeysStaplesAndKeyLog) {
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
            ASSERT_TRUE(HandshakeOpenssl({"ocsp", "-index", dir_->File("ca-index.txt"), "-rsigner", ca_.Pem(),
                                          "-rkey", dir_->File("ca.key"), "-CA", ca_.Pem(), "-reqin",
                                          base + ".req", "-respout", base + ".resp", "-ndays", "1"}));
            args.push_back("--ocsp-response=" + base + ".resp");
            // The issuer after the leaf, so that the response can be checked.
            const std::string chain = HandshakeReadText(base + ".pem") + HandshakeReadText(ca_.Pem());
            ASSERT_TRUE(vtest::WriteFile(base + "-chain.pem", chain));
            args[1] = "--x509certfile=" + base + "-chain.pem";
        }
        if (option == "keylog") setenv("SSLKEYLOGFILE", serverLog.c_str(), 1);
        auto server = std::make_unique<vtest::ServerProcess>();
        const bool started = server->Start([&](uint16_t port, const std::string&) {
            std::vector<std::string> argv = {"gnutls-serv", "--port=" + std::to_string(port)};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        });
        unsetenv("SSLKEYLOGFILE");
        ASSERT_TRUE(started) << server->Failure();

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
            std::unique_ptr<HandshakeKeyLogScope> scope;
            if (option == "keylog")
                scope = std::make_unique<HandshakeKeyLogScope>(dir_->File("gnutls-client-keys"));
            outcome = HandshakeConnect(server->Port(), configure, "echo line\n", "echo line\n",
                                       option == "tickets" ? &cache : nullptr);
        }
        ASSERT_TRUE(outcome.handshake) << outcome.lastError << server->Log();
        EXPECT_EQ(outcome.suite, c.suite);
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
            const HandshakeOutcome again =
                HandshakeConnect(server->Port(), configure, "second line\n", "second line\n", &cache);
            EXPECT_TRUE(again.handshake);
            EXPECT_TRUE(again.pskAccepted);
            EXPECT_EQ(again.reply, "second line\n");
        }
    }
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
    constexpr size_t kStack = 0x40000;          // what the coroutines of the test runner get
    constexpr size_t kAboveFrame = 8 * 1024;    // left alone: the painting's own frames
    constexpr size_t kBelowBottom = 16 * 1024;  // left alone: the fiber's first frames above its base
    size_t used = 0;
    bool handshake = false;
    VEventLoop loop;
    VTlsConnection connection(&loop);
    Trust(connection);
    ASSERT_TRUE(connection.SetClientCertificate(clientDer.data(), int32_t(clientDer.size()), clientRecord));
    ASSERT_TRUE(connection.offerHybridShare);
    vtest::RunCoroutines(loop, {[&] {
                             auto* socket = new VTcpSocket(&loop);
                             ASSERT_TRUE(socket->Connect("127.0.0.1", server->Port(), 5000));
                             connection.socket = socket;
                             uint8_t mark = 0;
                             uint8_t* const high = &mark - kAboveFrame;
                             uint8_t* const low = &mark - (kStack - kBelowBottom);
                             HandshakePaintStack(low, high);
                             handshake = connection.Handshake("localhost", 5000);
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

// The full cross product, for scripts/long-tests.
class TlsHandshakeOpensslLong : public TlsHandshakeOpenssl {};

TEST_F(TlsHandshakeOpensslLong, EverySuiteWithEveryLeafType) {
    std::vector<std::pair<uint16_t, std::string>> cases;
    for (const uint16_t suite : {0x1301, 0x1302, 0x1303})
        for (const char* leaf : {"p256", "p384", "p521", "ed25519", "rsa2048"})
            cases.emplace_back(suite, leaf);
    SuitesAndLeaves(cases);
}

}  // namespace
