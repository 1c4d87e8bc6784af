// The TLS 1.2 handshake against OpenSSL's s_server limited to TLS 1.2: every suite, group, leaf
// key and server signature scheme once (the whole cross product in the Long suite), data both
// ways through its line-reversing mode, our key-log line equal to the server's, client keys of
// each kind, and the outcomes a real server can cause: unknown CA, wrong host, pins, a TLS 1.3
// server's downgrade sentinel and a server that speaks only TLS 1.1. The CA and the leaves are
// made at test time; the RSA keys are the committed fixtures.
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Base/Buffer/VBase64.h"
#include "Net/Tls/TlsConnectionSupport.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/VTlsKeyLog.h"
#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tlsconn::Bytes;

std::string Tls12ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a key log that start with CLIENT_RANDOM.
std::vector<std::string> Tls12ClientRandomLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(Tls12ReadText(path));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CLIENT_RANDOM ", 0) == 0) lines.push_back(line);
    return lines;
}

// A throwaway CA, leaves for "localhost" with each key kind, client certificates, and a second CA
// that issued none of them.
class Tls12Pki {
public:
    bool Make() {
        const std::string ext = dir_.File("leaf.cnf");
        if (!vtest::WriteFile(ext, std::string("subjectAltName=DNS:localhost\n"
                                               "basicConstraints=critical,CA:FALSE\n"
                                               "keyUsage=critical,digitalSignature\n")))
            return false;
        if (!MakeCa("ca", "Tls12 Test CA") || !MakeCa("other", "Tls12 Other CA")) return false;
        for (const char* curve : {"P-256", "P-384", "P-521"})
            if (!Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                      std::string("ec_paramgen_curve:") + curve, "-out", KeyPath(curve)}))
                return false;
        for (const char* leaf : {"P-256", "P-384", "P-521", "RSA"})
            if (!Issue(leaf, KeyPath(leaf), "localhost", ext)) return false;
        for (const char* client : {"P-256", "P-384", "RSA"})
            if (!Issue(std::string("client-") + client, KeyPath(client), "client", ext)) return false;
        return true;
    }

    std::string KeyPath(const std::string& kind) const {
        return kind == "RSA" ? vtest::FixturePath("x509/rsa2048-key.pem") : dir_.File(kind + ".key");
    }
    std::string CertPath(const std::string& name) const { return dir_.File(name + ".pem"); }
    std::string Pem(const std::string& name) const { return Tls12ReadText(CertPath(name)); }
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
    static bool Run(const std::vector<std::string>& argv) {
        const vtest::ToolResult result = vtest::RunTool(argv);
        EXPECT_EQ(result.exitCode, 0) << argv[1] << ": " << result.err;
        return result.exitCode == 0;
    }
    bool MakeCa(const std::string& name, const std::string& cn) {
        return Run({"openssl",
                    "req",
                    "-x509",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:P-256",
                    "-nodes",
                    "-keyout",
                    dir_.File(name + ".key"),
                    "-out",
                    CertPath(name),
                    "-subj",
                    "/CN=" + cn,
                    "-days",
                    "2",
                    "-addext",
                    "basicConstraints=critical,CA:TRUE",
                    "-addext",
                    "keyUsage=critical,keyCertSign"});
    }
    bool Issue(const std::string& name, const std::string& key, const std::string& cn,
               const std::string& ext) {
        const std::string csr = dir_.File(name + ".csr");
        return Run({"openssl", "req", "-new", "-key", key, "-subj", "/CN=" + cn, "-out", csr}) &&
               Run({"openssl", "x509", "-req", "-in", csr, "-CA", CertPath("ca"), "-CAkey",
                    dir_.File("ca.key"), "-set_serial", std::to_string(++serial_), "-days", "2", "-extfile",
                    ext, "-out", CertPath(name)});
    }

    vtest::TempDir dir_;
    int serial_ = 100;
};

struct Tls12Outcome {
    bool handshake = false;
    int32_t lastError = 0;
    std::string echoed;
};

// One connection from a coroutine: TCP, the handshake, then a line out and its reversal back.
Tls12Outcome Tls12Connect(uint16_t port, const std::function<void(VTlsConnection*)>& configure,
                          const char* name = "localhost",
                          const std::string& line = "tls twelve both ways\n") {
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
                             while (outcome.echoed.find('\n') == std::string::npos) {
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
        FILE* f = std::fopen(pki_->KeyPath(c.key).c_str(), "rb");
        ASSERT_TRUE(f);
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_TRUE(key);
        VTlsPrivateKey record;
        tlsconn::ClientKeyRecord(key, &record);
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
