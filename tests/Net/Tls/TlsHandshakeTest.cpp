// The TLS 1.3 client handshake against the openssl command's server on loopback, with a CA and
// leaves made by the openssl command for the suite: application data both ways, the key log
// lines the server writes for the same connection, suites, ALPN, tickets, client keys and the
// authentication failures with their numbers.
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Async/VTlsTicketCache.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/VTlsKeyLog.h"

#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string HandshakeReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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

bool HandshakeOpenssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vtest::ToolResult r = vtest::RunTool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0;
}

// A throwaway P-256 CA in dir, and leaves it issues.
struct HandshakeCa {
    std::string dir;

    bool Make() {
        return HandshakeOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-subj",
                                 "/CN=Handshake Test CA", "-days", "2", "-addext",
                                 "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"});
    }
    // A leaf named name.pem / name.key with the key options (e.g. {"-newkey", "ec", ...}) and extra
    // req arguments.
    bool Leaf(const std::string& name, const std::vector<std::string>& key,
              const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"req", "-x509", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key"};
        args.insert(args.end(), key.begin(), key.end());
        for (const std::string& a : std::vector<std::string>{
                 "-nodes", "-out", dir + "/" + name + ".pem", "-subj", "/CN=localhost", "-days", "1",
                 "-addext", "subjectAltName=DNS:localhost", "-addext", "basicConstraints=CA:FALSE"})
            args.push_back(a);
        if (std::find(key.begin(), key.end(), "-key") == key.end()) {
            args.push_back("-keyout");
            args.push_back(dir + "/" + name + ".key");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return HandshakeOpenssl(args);
    }
};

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
};

// One connection to 127.0.0.1:port for "localhost": configure sets the connection up, then the
// handshake, then `send` goes out and the reply is read until it holds `until`.
HandshakeOutcome HandshakeConnect(uint16_t port, const std::function<void(VTlsConnection&)>& configure,
                                  const std::string& send = "", const std::string& until = "",
                                  VTlsTicketCache* cache = nullptr) {
    HandshakeOutcome out;
    VEventLoop loop;
    auto* connection = new VTlsConnection(&loop);
    connection->serverName = "localhost";
    connection->port = port;
    connection->ticketCache = cache;
    configure(*connection);
    vtest::RunCoroutines(loop, {[&] {
                             auto* socket = new VTcpSocket(&loop);
                             out.connected = socket->Connect("127.0.0.1", port, 5000);
                             connection->socket = socket;
                             if (!out.connected) return;
                             out.handshake = connection->Handshake("localhost", 5000);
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
    delete connection;
    return out;
}

class TlsHandshakeOpenssl : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vtest::HaveTool("openssl")) return;
        dir_ = std::make_unique<vtest::TempDir>();
        ca_.dir = dir_->Path();
        made_ = ca_.Make() && ca_.Leaf("p256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
        caPem_ = HandshakeReadText(dir_->File("ca.pem"));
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

    static std::unique_ptr<vtest::TempDir> dir_;
    static HandshakeCa ca_;
    static bool made_;
    static std::string caPem_;
};

std::unique_ptr<vtest::TempDir> TlsHandshakeOpenssl::dir_;
HandshakeCa TlsHandshakeOpenssl::ca_;
bool TlsHandshakeOpenssl::made_ = false;
std::string TlsHandshakeOpenssl::caPem_;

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

}  // namespace
