// The TLS 1.2 handshake against OpenSSL's s_server limited to TLS 1.2: every suite, group, leaf
// key and server signature scheme once (the whole cross product in the Long suite), data both
// ways through its line-reversing mode, our key-log line equal to the server's, client keys of
// each kind, and the outcomes a real server can cause: unknown CA, wrong host, pins, a TLS 1.3
// server's downgrade sentinel and a server that speaks only TLS 1.1. The CA and the leaves are
// made at test time; the RSA keys are the committed fixtures.
#include "Async/VEventLoop.h"
#include "Async/VSocketAddress.h"
#include "Async/VTcpSocket.h"
#include "Base/Buffer/VBase64.h"
#include "Net/Tls/TlsConnectionSupport.h"
#include "Net/Tls/TlsTestCa.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/VTlsKeyLog.h"
#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tlsconn::Bytes;

// The lines of a key log that start with CLIENT_RANDOM.
std::vector<std::string> Tls12ClientRandomLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(tlsconn::ReadText(path));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CLIENT_RANDOM ", 0) == 0) lines.push_back(line);
    return lines;
}

// A throwaway CA, leaves for "localhost" with each key kind, client certificates, and a second CA
// that issued none of them; files <name>.pem and <name>.key.
class Tls12Pki {
public:
    bool Make() {
        if (!ca_.Make() || !other_.Make()) return false;
        for (const char* leaf : {"P-256", "P-384", "P-521", "RSA"})
            if (!ca_.Issue(leaf, Kind(leaf))) return false;
        for (const char* client : {"P-256", "P-384", "RSA"})
            if (!ca_.Issue(std::string("client-") + client, Kind(client))) return false;
        return true;
    }

    std::string KeyPath(const std::string& name) const { return dir_.File(name + ".key"); }
    std::string CertPath(const std::string& name) const { return dir_.File(name + ".pem"); }
    std::string Pem(const std::string& name) const { return tlsconn::ReadText(CertPath(name)); }
    Bytes Der(const std::string& name) const {
        const std::string pem = Pem(name);
        BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        unsigned char* der = nullptr;
        const int n = cert ? i2d_X509(cert, &der) : 0;
        Bytes out(der, der + (n > 0 ? n : 0));
        OPENSSL_free(der);
        X509_free(cert);
        return out;
    }
    // base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo.
    std::string Pin(const std::string& name) const {
        const Bytes der = Der(name);
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, long(der.size()));
        unsigned char* spki = nullptr;
        const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &spki);
        uint8_t digest[32];
        SHA256(spki, size_t(n), digest);
        OPENSSL_free(spki);
        X509_free(cert);
        char text[VBase64EncodedLength(32)];
        VBase64Encode(digest, 32, text);
        return std::string(text, sizeof text);
    }
    const std::string& Dir() const { return dir_.Path(); }

private:
    // The CA's name for a key kind: an EC curve, or the committed 2048-bit RSA key.
    static std::string Kind(const std::string& kind) {
        return kind == "RSA" ? "rsa2048" : kind == "P-256" ? "p256" : kind == "P-384" ? "p384" : "p521";
    }

    vtest::TempDir dir_;
    tlsconn::TestCa ca_{dir_.Path(), "ca"};
    tlsconn::TestCa other_{dir_.Path(), "other"};
};

struct Tls12Outcome {
    bool handshake = false;
    int32_t lastError = 0;
    std::string echoed;
};

// One connection from a coroutine: TCP, the handshake, then a line out and the answer back, up to
// its first line end or, with untilClose, up to the server's close_notify.
Tls12Outcome Tls12Connect(uint16_t port, const std::function<void(VTlsConnection*)>& configure,
                          const char* name = "localhost", const std::string& line = "tls twelve both ways\n",
                          bool untilClose = false) {
    Tls12Outcome outcome;
    VEventLoop loop;
    std::unique_ptr<VTlsConnection> connection(new VTlsConnection(&loop));
    if (configure) configure(connection.get());
    vtest::RunCoroutines(loop, {[&] {
                             auto* socket = new VTcpSocket(&loop);
                             connection->socket = socket;
                             if (!socket->Connect("127.0.0.1", port, 5000)) return;
                             outcome.handshake = connection->HandshakeTls12(name, 5000);
                             outcome.lastError = connection->lastError;
                             if (!outcome.handshake) return;
                             connection->usingTls12 = true;
                             connection->established = true;
                             if (connection->Write(reinterpret_cast<const uint8_t*>(line.data()),
                                                   int32_t(line.size())) != int32_t(line.size()))
                                 return;
                             uint8_t buffer[4096];
                             while (untilClose || outcome.echoed.find('\n') == std::string::npos) {
                                 const int32_t n = connection->Read(buffer, sizeof buffer, 5000);
                                 if (n <= 0) break;
                                 outcome.echoed.append(reinterpret_cast<const char*>(buffer), size_t(n));
                             }
                             connection->Close();
                         }});
    return outcome;
}

std::string Tls12Reversed(const std::string& line) {
    std::string body = line.substr(0, line.size() - 1);
    return std::string(body.rbegin(), body.rend()) + "\n";
}

class Tls12Handshake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vtest::ServerProcess::Find("openssl").empty()) return;
        pki_ = new Tls12Pki;
        if (!pki_->Make()) return;
        keyLog_ = pki_->Dir() + "/ours.log";
        setenv("SSLKEYLOGFILE", keyLog_.c_str(), 1);
        VTlsKeyLog::ResetForTesting();
    }
    static void TearDownTestSuite() {
        unsetenv("SSLKEYLOGFILE");
        VTlsKeyLog::ResetForTesting();
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        VTEST_REQUIRE_SERVER("openssl");
        ASSERT_TRUE(pki_ && !keyLog_.empty());
    }

    // s_server with TLS 1.3 off (unless tls13, which leaves the versions to extra), reversing each
    // line it reads.
    static bool StartServer(vtest::ServerProcess* server, const std::string& leaf, const std::string& cipher,
                            const std::string& group, const std::vector<std::string>& extra = {},
                            bool tls13 = false) {
        const bool started = server->Start([&](uint16_t port, const std::string& dir) {
            std::vector<std::string> argv = {"openssl",
                                             "s_server",
                                             "-accept",
                                             "127.0.0.1:" + std::to_string(port),
                                             "-cert",
                                             pki_->CertPath(leaf),
                                             "-key",
                                             pki_->KeyPath(leaf),
                                             "-rev",
                                             "-keylogfile",
                                             dir + "/keys.log",
                                             "-cipher",
                                             cipher};
            if (!group.empty()) argv.insert(argv.end(), {"-groups", group});
            if (!tls13) argv.push_back("-no_tls1_3");
            argv.insert(argv.end(), extra.begin(), extra.end());
            return argv;
        });
        EXPECT_TRUE(started) << server->Failure();
        return started;
    }

    static void TrustCa(VTlsConnection* connection) {
        const std::string pem = pki_->Pem("ca");
        EXPECT_TRUE(
            connection->AddTrustAnchor(reinterpret_cast<const uint8_t*>(pem.data()), int32_t(pem.size())));
    }

    // A whole handshake with data both ways and the server's key-log line among ours.
    static void ExpectWorks(const std::string& leaf, const std::string& cipher, const std::string& group,
                            const std::vector<std::string>& extra = {},
                            const std::function<void(VTlsConnection*)>& client = nullptr) {
        vtest::ServerProcess server;
        if (!StartServer(&server, leaf, cipher, group, extra)) return;
        const std::string line = "through " + cipher + " on " + group + "\n";
        const Tls12Outcome outcome = Tls12Connect(
            server.Port(),
            [&](VTlsConnection* c) {
                TrustCa(c);
                if (client) client(c);
            },
            "localhost", line);
        EXPECT_TRUE(outcome.handshake) << server.Log();
        EXPECT_EQ(outcome.lastError, 0);
        EXPECT_EQ(outcome.echoed, Tls12Reversed(line));
        const std::vector<std::string> theirs = Tls12ClientRandomLines(server.Dir() + "/keys.log");
        const std::vector<std::string> ours = Tls12ClientRandomLines(keyLog_);
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_NE(std::find(ours.begin(), ours.end(), theirs[0]), ours.end()) << theirs[0];
    }

    static Tls12Pki* pki_;
    static std::string keyLog_;
};

Tls12Pki* Tls12Handshake::pki_ = nullptr;
std::string Tls12Handshake::keyLog_;

struct Tls12MatrixCase {
    const char* cipher;
    const char* group;
    const char* leaf;
    const char* sigalgs;  // null: the server's choice
};

// Every suite, group, leaf key and RSA signature kind at least once. libssl serves an ECDSA leaf
// in TLS 1.2 only when its curve is among the client's groups, which are P-256 and P-384: the
// P-521 leaf is the scripted server's (Tls12Scripted).
const Tls12MatrixCase kTls12Spread[] = {
    {"ECDHE-ECDSA-AES128-GCM-SHA256", "P-256", "P-256", nullptr},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", "P-384", "P-384", nullptr},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", "P-384", "P-384", nullptr},
    {"ECDHE-RSA-AES128-GCM-SHA256", "P-256", "RSA", "RSA-PSS+SHA256"},
    {"ECDHE-RSA-AES256-GCM-SHA384", "P-384", "RSA", "RSA+SHA384"},
};

TEST_F(Tls12Handshake, SpreadOfSuitesGroupsAndLeaves) {
    for (const Tls12MatrixCase& c : kTls12Spread) {
        SCOPED_TRACE(std::string(c.cipher) + " " + c.group + " " + c.leaf + " " +
                     (c.sigalgs ? c.sigalgs : ""));
        std::vector<std::string> extra;
        if (c.sigalgs) extra = {"-sigalgs", c.sigalgs};
        ExpectWorks(c.leaf, c.cipher, c.group, extra);
    }
}

TEST_F(Tls12Handshake, ClientKeys) {
    struct Case {
        const char* key;
        const char* clientSigalgs;  // what the server accepts from clients; null: its default list
    } cases[] = {{"RSA", nullptr}, {"RSA", "RSA+SHA256"}, {"P-256", nullptr}, {"P-384", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + (c.clientSigalgs ? c.clientSigalgs : ""));
        std::vector<std::string> extra = {"-Verify", "1", "-CAfile", pki_->CertPath("ca")};
        if (c.clientSigalgs) extra.insert(extra.end(), {"-client_sigalgs", c.clientSigalgs});
        EVP_PKEY* key = tlsconn::KeyFromFile(pki_->KeyPath(std::string("client-") + c.key));
        ASSERT_TRUE(key);
        VTlsPrivateKey record;
        tlsconn::KeyRecord(key, &record);
        EVP_PKEY_free(key);
        const Bytes chain = pki_->Der(std::string("client-") + c.key);
        // libssl takes an ECDSA client key only on a curve of its own group list.
        ExpectWorks(
            "P-256", "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256:P-384", extra, [&](VTlsConnection* connection) {
                EXPECT_TRUE(connection->SetClientCertificate(chain.data(), int32_t(chain.size()), record));
            });
    }
}

TEST_F(Tls12Handshake, FailuresAgainstRealServers) {
    vtest::ServerProcess server;
    ASSERT_TRUE(StartServer(&server, "P-256", "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256"));
    const std::string otherCa = pki_->Pem("other");
    const std::string rightPin = pki_->Pin("P-256");
    const std::string wrongPin = pki_->Pin("P-384");
    struct Case {
        const char* what;
        std::function<void(VTlsConnection*)> configure;
        const char* name;
        bool handshake;
        int32_t lastError;
    } cases[] = {
        {"unknown CA",
         [&](VTlsConnection* c) {
             EXPECT_TRUE(c->AddTrustAnchor(reinterpret_cast<const uint8_t*>(otherCa.data()),
                                           int32_t(otherCa.size())));
         },
         "localhost", false, 60},
        {"wrong host", TrustCa, "other.example", false, 60},
        {"nothing to trust", [](VTlsConnection* c) { c->SetUseSystemStore(false); }, "localhost", false, 60},
        {"pin mismatch", [&](VTlsConnection* c) { c->SetPinnedKeys(wrongPin.c_str()); }, "localhost", false,
         90},
        {"pin mismatch, insecure",
         [&](VTlsConnection* c) {
             c->SetPinnedKeys(wrongPin.c_str());
             c->SetInsecure(true);
         },
         "localhost", false, 90},
        {"matching pin among others",
         [&](VTlsConnection* c) { c->SetPinnedKeys((wrongPin + ";" + rightPin).c_str()); }, "localhost", true,
         0},
        {"matching pin, wrong host", [&](VTlsConnection* c) { c->SetPinnedKeys(rightPin.c_str()); },
         "other.example", false, 60},
        {"insecure", [](VTlsConnection* c) { c->SetInsecure(true); }, "other.example", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tls12Outcome outcome = Tls12Connect(server.Port(), c.configure, c.name);
        EXPECT_EQ(outcome.handshake, c.handshake);
        EXPECT_EQ(outcome.lastError, c.lastError);
        if (c.handshake) {
            EXPECT_EQ(outcome.echoed, Tls12Reversed("tls twelve both ways\n"));
        }
    }
}

// A server that speaks TLS 1.3 marks its TLS 1.2 answer, and that mark is covered by the
// ServerKeyExchange signature: a forced fallback gives 35 before anything else is looked at.
TEST_F(Tls12Handshake, TlsThirteenServerAnswersWithTheDowngradeSentinel) {
    vtest::ServerProcess server;
    ASSERT_TRUE(StartServer(&server, "P-256", "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256", {}, true));
    const Tls12Outcome outcome = Tls12Connect(server.Port(), TrustCa);
    EXPECT_FALSE(outcome.handshake);
    EXPECT_EQ(outcome.lastError, 35);
}

TEST_F(Tls12Handshake, TlsElevenOnlyServerFailsCleanly) {
    vtest::ServerProcess server;
    ASSERT_TRUE(StartServer(&server, "P-256", "DEFAULT@SECLEVEL=0", "", {"-tls1_1"}, true));
    const Tls12Outcome outcome = Tls12Connect(server.Port(), TrustCa);
    EXPECT_FALSE(outcome.handshake);
    EXPECT_EQ(outcome.lastError, 0);
}

// gnutls-serv limited to TLS 1.2, echoing what it reads: an ECDSA and an RSA leaf, both AES key
// sizes and both groups, and its key-log line equal to ours.
TEST_F(Tls12Handshake, GnutlsServer) {
    VTEST_REQUIRE_SERVER("gnutls-serv");
    struct Case {
        const char* leaf;
        const char* cipher;
        const char* group;
    } cases[] = {{"P-256", "AES-128-GCM", "SECP256R1"}, {"RSA", "AES-256-GCM", "SECP384R1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        vtest::ServerProcess server;
        std::string serverLog;
        const bool started = server.Start([&](uint16_t port, const std::string& dir) {
            serverLog = dir + "/keys.log";
            // gnutls-serv takes its key log from the environment.
            return std::vector<std::string>{
                "env",
                "SSLKEYLOGFILE=" + serverLog,
                "gnutls-serv",
                "--port=" + std::to_string(port),
                "--echo",
                "--x509certfile=" + pki_->CertPath(c.leaf),
                "--x509keyfile=" + pki_->KeyPath(c.leaf),
                std::string("--priority=NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+") + c.cipher +
                    ":-GROUP-ALL:+GROUP-" + c.group};
        });
        ASSERT_TRUE(started) << server.Failure();
        const std::string line = std::string("gnutls ") + c.cipher + "\n";
        const Tls12Outcome outcome = Tls12Connect(server.Port(), TrustCa, "localhost", line);
        EXPECT_TRUE(outcome.handshake) << server.Log();
        EXPECT_EQ(outcome.echoed, line);
        const std::vector<std::string> theirs = Tls12ClientRandomLines(serverLog);
        const std::vector<std::string> ours = Tls12ClientRandomLines(keyLog_);
        ASSERT_EQ(theirs.size(), 1u) << server.Log();
        EXPECT_NE(std::find(ours.begin(), ours.end(), theirs[0]), ours.end()) << theirs[0];
    }
}

// nginx with ssl_protocols TLSv1.2 serving a file: a request out, the whole response back, ended
// by the server's close_notify.
TEST_F(Tls12Handshake, NginxServer) {
    VTEST_REQUIRE_SERVER("nginx");
    const std::string content(3000, 'n');
    vtest::ServerProcess server;
    const bool started = server.Start([&](uint16_t port, const std::string& dir) {
        const std::string www = dir + "/www";
        (void)mkdir(www.c_str(), 0755);
        EXPECT_TRUE(vtest::WriteFile(www + "/file.txt", content));
        std::ostringstream conf;
        conf << vtest::NginxConfigHead(dir, 16) << "  access_log off;\n";
        conf << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    root " << www << ";\n"
             << "    ssl_certificate " << pki_->CertPath("RSA") << ";\n    ssl_certificate_key "
             << pki_->KeyPath("RSA") << ";\n    ssl_protocols TLSv1.2;\n"
             << "    ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256;\n    ssl_ecdh_curve secp384r1;\n  }\n}\n";
        EXPECT_TRUE(vtest::WriteFile(dir + "/nginx.conf", conf.str()));
        return std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"};
    });
    ASSERT_TRUE(started) << server.Failure();
    const Tls12Outcome outcome =
        Tls12Connect(server.Port(), TrustCa, "localhost",
                     "GET /file.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true);
    EXPECT_TRUE(outcome.handshake) << server.Log();
    EXPECT_EQ(outcome.echoed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << outcome.echoed.substr(0, 200);
    ASSERT_GE(outcome.echoed.size(), content.size());
    EXPECT_EQ(outcome.echoed.substr(outcome.echoed.size() - content.size()), content);
}

// The fallback of a direct connection: one attempt at TLS 1.3, then TLS 1.2 on a fresh TCP
// connection. A TLS 1.3 server that the first attempt could not agree with marks its TLS 1.2
// answer, and that ends it with 35 after exactly two connections.
class Tls12Fallback : public Tls12Handshake {
protected:
    void SetUp() override {
        Tls12Handshake::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        VTcpSocket::SetAttemptObserverForTesting(
            [](const VSocketAddress&, void* count) { ++*static_cast<int*>(count); }, &attempts_);
    }
    void TearDown() override { VTcpSocket::SetAttemptObserverForTesting(nullptr, nullptr); }

    // ConnectWithSni from a coroutine, with any other coroutines (a scripted server) beside it.
    bool Connect(uint16_t port, VEventLoop* loop, std::vector<std::function<void()>> others = {}) {
        bool connected = false;
        std::unique_ptr<VTlsConnection> connection(new VTlsConnection(loop));
        TrustCa(connection.get());
        others.insert(others.begin(), [&] {
            connected = connection->ConnectWithSni("127.0.0.1", port, "localhost", 5000);
            lastError_ = connection->lastError;
            tls13Accepted_ = connection->tls13Accepted;
            usingTls12_ = connection->usingTls12;
            connection->Close();
        });
        vtest::RunCoroutines(*loop, others);
        return connected;
    }

    int attempts_ = 0;
    int32_t lastError_ = 0;
    bool tls13Accepted_ = false;
    bool usingTls12_ = false;
};

TEST_F(Tls12Fallback, TlsTwelveOnlyServerIsReached) {
    vtest::ServerProcess server;
    ASSERT_TRUE(StartServer(&server, "RSA", "ECDHE-RSA-AES256-GCM-SHA384", "P-384"));
    VEventLoop loop;
    EXPECT_TRUE(Connect(server.Port(), &loop));
    EXPECT_TRUE(usingTls12_);
    EXPECT_EQ(attempts_, 2);
}

// A TLS 1.3 server whose one group (P-384) has no share in the first ClientHello asks again with
// a HelloRetryRequest, which is answered on the same connection: no TLS 1.2 retry.
TEST_F(Tls12Fallback, OnlyP384ServerIsReachedThroughHelloRetry) {
    vtest::ServerProcess server;
    ASSERT_TRUE(StartServer(&server, "P-256", "ECDHE-ECDSA-AES128-GCM-SHA256", "P-384", {}, true));
    VEventLoop loop;
    EXPECT_TRUE(Connect(server.Port(), &loop));
    EXPECT_EQ(lastError_, 0);
    EXPECT_TRUE(tls13Accepted_);
    EXPECT_FALSE(usingTls12_);
    EXPECT_EQ(attempts_, 1);
}

// Reads one record from a scripted server's connection; false at its end.
bool Tls12FallbackRecord(VTcpSocket* socket, Bytes* record) {
    record->assign(5, 0);
    int32_t held = 0;
    while (held < 5) {
        const int32_t n = socket->Recv(record->data() + held, 5 - held, 5000);
        if (n <= 0) return false;
        held += n;
    }
    const int32_t length = (*record)[3] << 8 | (*record)[4];
    record->resize(size_t(5 + length));
    while (held < 5 + length) {
        const int32_t n = socket->Recv(record->data() + held, 5 + length - held, 5000);
        if (n <= 0) return false;
        held += n;
    }
    return true;
}

// A HelloRetryRequest is answered on its connection; when that connection then ends without a
// ServerHello, TLS 1.2 is tried on a new one, whose downgrade sentinel ends the attempt.
TEST_F(Tls12Fallback, HelloRetryRequestThenTheSentinel) {
    vtest::TcpListener listener("127.0.0.1");
    ASSERT_TRUE(listener.Ok());
    VEventLoop loop;
    int served = 0;
    const auto server = [&] {
        for (int round = 0; round < 2; ++round) {
            const int fd = listener.Accept(&loop);
            ASSERT_GE(fd, 0);
            VTcpSocket socket(&loop);
            ASSERT_TRUE(socket.Adopt(fd));
            Bytes hello;
            ASSERT_TRUE(Tls12FallbackRecord(&socket, &hello));
            ++served;
            const Bytes sessionId(hello.begin() + 44, hello.begin() + 44 + hello[43]);
            Bytes body = {3, 3};
            Bytes extensions;
            if (round == 0) {
                // The HelloRetryRequest random (RFC 8446 section 4.1.3) asking for secp384r1.
                const Bytes retry =
                    vtest::Bytes{0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                 0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
                body.insert(body.end(), retry.begin(), retry.end());
                body.push_back(uint8_t(sessionId.size()));
                body.insert(body.end(), sessionId.begin(), sessionId.end());
                body.insert(body.end(), {0x13, 0x01, 0});
                extensions = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x02, 0x00, 0x18};
            } else {
                Bytes random = vtest::RandomBytes(24, 7);
                random.insert(random.end(), {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1});
                body.insert(body.end(), random.begin(), random.end());
                body.insert(body.end(), {0, 0xC0, 0x2B, 0});
            }
            if (!extensions.empty()) {
                body.insert(body.end(), {uint8_t(extensions.size() >> 8), uint8_t(extensions.size())});
                body.insert(body.end(), extensions.begin(), extensions.end());
            }
            Bytes record = {22,
                            3,
                            3,
                            uint8_t((body.size() + 4) >> 8),
                            uint8_t(body.size() + 4),
                            2,
                            0,
                            uint8_t(body.size() >> 8),
                            uint8_t(body.size())};
            record.insert(record.end(), body.begin(), body.end());
            EXPECT_EQ(socket.Send(record.data(), int32_t(record.size())), int32_t(record.size()));
            if (round == 0) {
                // The second ClientHello: the first's random, and one key share, of secp384r1.
                Bytes second;
                ASSERT_TRUE(Tls12FallbackRecord(&socket, &second));
                EXPECT_EQ(Bytes(second.begin() + 11, second.begin() + 43),
                          Bytes(hello.begin() + 11, hello.begin() + 43));
                // key_share: one entry, secp384r1 with its 97-byte point.
                const Bytes share = {0x00, 0x33, 0x00, 0x67, 0x00, 0x65, 0x00, 0x18, 0x00, 0x61};
                EXPECT_NE(std::search(second.begin(), second.end(), share.begin(), share.end()),
                          second.end());
                socket.Close();
                continue;
            }
            uint8_t rest[512];
            while (socket.Recv(rest, sizeof rest, 5000) > 0) {
            }
            socket.Close();
        }
    };
    EXPECT_FALSE(Connect(listener.Port(), &loop, {server}));
    EXPECT_EQ(lastError_, 35);
    EXPECT_FALSE(tls13Accepted_);
    EXPECT_EQ(attempts_, 2);
    EXPECT_EQ(served, 2);
}

class Tls12HandshakeLong : public Tls12Handshake {};

TEST_F(Tls12HandshakeLong, CrossProduct) {
    for (const char* group : {"P-256", "P-384"}) {
        for (const char* cipher : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384"}) {
            for (const char* leaf : {"P-256", "P-384"}) {
                SCOPED_TRACE(std::string(cipher) + " " + group + " " + leaf);
                ExpectWorks(leaf, cipher, group);
            }
        }
        for (const char* cipher : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"}) {
            for (const char* sigalgs : {"RSA+SHA256", "RSA+SHA384", "RSA+SHA512", "RSA-PSS+SHA256",
                                        "RSA-PSS+SHA384", "RSA-PSS+SHA512"}) {
                SCOPED_TRACE(std::string(cipher) + " " + group + " " + sigalgs);
                ExpectWorks("RSA", cipher, group, {"-sigalgs", sigalgs});
            }
        }
    }
}

}  // namespace
