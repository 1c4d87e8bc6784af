// Connecting through SOCKS proxies. Real proxies (microsocks for SOCKS5 with and without RFC 1929
// authentication, danted for SOCKS4 and SOCKS5), one process per suite, reach an in-process echo
// server. A scripted proxy checks our exact request bytes and serves the replies a real proxy
// will not send: refusals, malformed and short replies, and silence until the deadline.
#include "Async/VError.h"
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"

#include "support/DnsSeam.h"
#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bytes written as hex pairs with text between quotes: "05 01 00 03 'abc'".
std::string SocksBytes(const std::string& text) {
    // Spaces only separate. Text such as "05 'ab' 00" gives the four bytes 05 61 62 00; the zero
    // is a real byte of the result, so callers must use the string's size and not treat it as a C
    // string.
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '\'') {
            // Quoted text is copied as it stands, spaces included, and needs a closing quote. It
            // cannot contain a quote itself.
            const size_t end = text.find('\'', i + 1);
            out += text.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            // Takes exactly two characters, so a byte below 10 hex needs its leading zero. Text
            // that is not hex makes stoi throw.
            out += char(std::stoi(text.substr(i, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// Selects which of the two connect calls SocksConnect makes.
enum class SocksVersion { V4, V5 };

// The arguments of one connect call, for either version. The strings are borrowed pointers, so
// whatever they point to must outlive the call. A null user and an empty one are different inputs,
// and the tables use both.
struct SocksRequest {
    SocksVersion version;
    const char* host;
    uint16_t port;
    const char* user;  // SOCKS4: the user id
    // Used for SOCKS5 only; SocksConnect does not pass it on for SOCKS4.
    const char* password;
    // Used for SOCKS4 only: true sends the host name to the proxy, false looks it up on this side.
    // SOCKS5 rows set it to false and it has no effect.
    bool remoteResolve;
    uint32_t timeoutMs;
};

// Calls the connect method that fits the version, with the proxy on the IPv4 loopback address.
bool SocksConnect(VTcpSocket& socket, const SocksRequest& r, uint16_t proxyPort) {
    if (r.version == SocksVersion::V4)
        return socket.ConnectSocks4(r.host, r.port, "127.0.0.1", proxyPort, r.user, r.remoteResolve,
                                    r.timeoutMs);
    return socket.ConnectSocks5(r.host, r.port, "127.0.0.1", proxyPort, r.user, r.password, r.timeoutMs);
}

// Through the proxy on proxyPort to an echo server: true when "ping" comes back.
bool SocksEchoThrough(const SocksRequest& request, uint16_t proxyPort, vtest::TcpListener* echo,
                      int32_t* status = nullptr) {
    // Client and echo server run as two coroutines on one loop, so each can wait for the other
    // without a thread. The proxy between them is a separate process.
    VEventLoop loop;
    bool echoed = false;
    vtest::RunCoroutines(loop, {
                                   [&] {
                                       VTcpSocket socket(&loop);
                                       const bool connected = SocksConnect(socket, request, proxyPort);
                                       // The status is taken before Close, so it describes the
                                       // connect attempt and the exchange after it.
                                       if (status) *status = socket.Status();
                                       char reply[4] = {};
                                       // The chain stops at the first failure, so nothing is sent
                                       // on a socket that did not connect. Four bytes must come
                                       // back within 5 seconds and match what was sent.
                                       echoed = connected && socket.Send("ping", 4) == 4 &&
                                                socket.Recv(reply, 4, 5000) == 4 &&
                                                std::string(reply, 4) == "ping";
                                       socket.Close();
                                       // Wakes the echo server when the proxy never reached it.
                                       if (!connected) echo->Poke();
                                   },
                                   [&] {
                                       // A caller may pass a listener it has already closed, as
                                       // the refused-destination check does; accepting on it is
                                       // then skipped.
                                       if (echo->Ok()) vtest::EchoOnce(&loop, echo);
                                   },
                               });
    return echoed;
}

// One proxy process for a whole suite.
class SocksProxySuite : public testing::Test {
protected:
    // Fills the slot only when the proxy started. On failure the slot stays null and the reason
    // goes to failure_, where SetUp finds it, because the suite set-up itself has no single test
    // to report against.
    static void StartProxy(std::unique_ptr<vtest::ServerProcess>* slot,
                           const vtest::ServerProcess::Command& command) {
        auto server = std::make_unique<vtest::ServerProcess>();
        if (server->Start(command)) *slot = std::move(server);
        else failure_ = server->Failure();
    }
    // Static because the suite set-up is static and runs before any fixture object exists. When
    // several starts fail, the last reason stays.
    static std::string failure_;
};
std::string SocksProxySuite::failure_;

// Runs two microsocks processes for the suite, one open to anyone and one that demands a user name
// and password, so that a row can pick the behaviour it needs.
class SocksMicrosocks : public SocksProxySuite {
protected:
    static void SetUpTestSuite() {
        // Without the program both slots stay null, and the requirement check in SetUp deals with
        // the missing server for each test.
        if (vtest::ServerProcess::Find("microsocks").empty()) return;
        // The command is built by a callback because the port is an input to it, handed over by
        // the process helper.
        StartProxy(&open_, [](uint16_t port, const std::string&) {
            return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        });
        StartProxy(&authenticated_, [](uint16_t port, const std::string&) {
            return std::vector<std::string>{"microsocks", "-i",   "127.0.0.1", "-p",  std::to_string(port),
                                            "-u",         "user", "-P",        "pass"};
        });
    }
    // Ends the processes with the suite; as statics they would otherwise live until the test
    // program exits.
    static void TearDownTestSuite() {
        open_.reset();
        authenticated_.reset();
    }
    void SetUp() override {
        // Comes before the assertion, because a missing program also leaves the slots null, but
        // with no failure text to explain it.
        VTEST_REQUIRE_SERVER("microsocks");
        ASSERT_TRUE(open_ && authenticated_) << failure_;
    }
    static std::unique_ptr<vtest::ServerProcess> open_;
    static std::unique_ptr<vtest::ServerProcess> authenticated_;
};
std::unique_ptr<vtest::ServerProcess> SocksMicrosocks::open_;
std::unique_ptr<vtest::ServerProcess> SocksMicrosocks::authenticated_;

// Runs one danted process for the suite, which needs a configuration file rather than command-line
// options.
class SocksDante : public SocksProxySuite {
protected:
    static void SetUpTestSuite() {
        if (vtest::ServerProcess::Find("danted").empty()) return;
        StartProxy(&server_, [](uint16_t port, const std::string& dir) {
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the command that reads it is returned. The configuration accepts
            // clients from loopback only, without authentication, and allows loopback destinations
            // only.
            std::ofstream(dir + "/danted.conf") << "logoutput: stderr\n"
                                                   "internal: 127.0.0.1 port = "
                                                << port
                                                << "\n"
                                                   "external: 127.0.0.1\n"
                                                   "clientmethod: none\n"
                                                   "socksmethod: none\n"
                                                   "user.unprivileged: nobody\n"
                                                   "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                                                   "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
            return std::vector<std::string>{"danted", "-f", dir + "/danted.conf"};
        });
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        VTEST_REQUIRE_SERVER("danted");
        ASSERT_TRUE(server_) << failure_;
    }
    static std::unique_ptr<vtest::ServerProcess> server_;
};
std::unique_ptr<vtest::ServerProcess> SocksDante::server_;

}  // namespace

TEST_F(SocksMicrosocks, ReachesTheEchoServer) {
    struct Case {
        // The address the echo server binds to. It is kept apart from the host sent to the proxy
        // because the host may be written with brackets, which a bind address here is not.
        const char* listen;
        const char* host;
        const char* user;
        const char* password;
        // Chooses the proxy that demands credentials. The flag is separate from user and password
        // so that a row can send none to it.
        bool authenticated;
        bool echoes;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", nullptr, nullptr, false, true},
        {"::1", "::1", nullptr, nullptr, false, true},
        {"::1", "[::1]", nullptr, nullptr, false, true},
        {"127.0.0.1", "127.0.0.1", "user", "pass", true, true},
        {"127.0.0.1", "127.0.0.1", "user", "wrong", true, false},
        // Without credentials the authenticating proxy has no method to offer.
        {"127.0.0.1", "127.0.0.1", nullptr, nullptr, true, false},
    };
    for (const Case& c : cases) {
        // A new listener for each row, on the row's own address family, so a connection left over
        // from one row cannot satisfy the next.
        vtest::TcpListener echo(c.listen);
        ASSERT_TRUE(echo.Ok());
        const SocksRequest request{SocksVersion::V5, c.host, echo.Port(), c.user, c.password, false, 5000};
        const uint16_t proxy = (c.authenticated ? authenticated_ : open_)->Port();
        // Rows expecting false pass only when the exchange fails; the echo server is then woken by
        // the client's poke instead of waiting for a connection.
        EXPECT_EQ(SocksEchoThrough(request, proxy, &echo), c.echoes)
            << c.host << " " << (c.user ? c.user : "-") << " " << (c.password ? c.password : "-");
    }
}

TEST_F(SocksDante, ReachesTheEchoServerWithVersions4And5) {
    struct Case {
        SocksVersion version;
        const char* host;
        bool remoteResolve;
    };
    const Case cases[] = {
        {SocksVersion::V4, "127.0.0.1", false},
        {SocksVersion::V4, "localhost", false},  // resolved here, sent as 127.0.0.1
        {SocksVersion::V5, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        vtest::TcpListener echo("127.0.0.1");
        ASSERT_TRUE(echo.Ok());
        const SocksRequest request{c.version, c.host, echo.Port(), nullptr, nullptr, c.remoteResolve, 5000};
        // The proxy's own log is added to the message, since the client only learns that the proxy
        // refused.
        EXPECT_TRUE(SocksEchoThrough(request, server_->Port(), &echo)) << c.host << "\n" << server_->Log();
    }
    // A refused destination: the proxy reports failure, the socket closes, the status stays 0.
    vtest::TcpListener nobody("127.0.0.1");
    // Opening a listener and closing it again yields a port that nothing is listening on, so the
    // proxy's own connect is refused.
    const uint16_t closed = nobody.Port();
    nobody.Close();
    // Starts at a value that differs from the expected status, so the check below also proves that
    // it was written.
    int32_t status = -1;
    EXPECT_FALSE(SocksEchoThrough({SocksVersion::V5, "127.0.0.1", closed, nullptr, nullptr, false, 5000},
                                  server_->Port(), &nobody, &status));
    EXPECT_EQ(status, VTcpSocket::kStatusOk);
}

namespace {

// The scripted proxy: for each step it reads exactly as many bytes as expected, then writes the
// reply; after the last step it records whatever else arrives until the client closes.
struct SocksStep {
    // Its length decides how much the proxy reads before it answers. A client that sends fewer
    // bytes stalls the step; one that sends more has the surplus counted in the next step or in
    // the final read.
    std::string expect;
    // Empty means the proxy stays silent, which is how the deadline rows are written.
    std::string reply;
};

// One conversation with the scripted proxy and the state the client socket must report afterwards.
struct SocksScriptCase {
    const char* name;
    SocksRequest request;
    std::vector<SocksStep> script;  // empty: the proxy must not be contacted
    bool connected;
    int32_t status;
    // Zero means the error is not compared, so a row that fails with status 0 says nothing about
    // its error code.
    int32_t error;
    bool hangUp = false;  // the proxy closes after its last reply
};

// Plays the script tables. Name lookups go through the DNS seam, and an observer counts connection
// attempts, which is how the rows refused in advance are shown to open no connection.
class SocksScripted : public testing::Test {
protected:
    void SetUp() override {
        vtest::DnsSeam::Install();
        // The observer gets a pointer to this fixture's counter, so it has to be removed in
        // TearDown before the fixture object goes away.
        VTcpSocket::SetAttemptObserverForTesting(
            [](const VSocketAddress&, void* count) { ++*static_cast<int*>(count); }, &attempts_);
    }
    void TearDown() override {
        VTcpSocket::SetAttemptObserverForTesting(nullptr, nullptr);
        vtest::DnsSeam::Remove();
    }

    void Run(const SocksScriptCase& c) {
        // One fixture object plays every row of a table, so the count must start again for each.
        attempts_ = 0;
        VEventLoop loop;
        vtest::TcpListener proxy("127.0.0.1");
        ASSERT_TRUE(proxy.Ok());
        std::string expected;
        // The whole conversation is compared as one string, so missing, altered and surplus bytes
        // all show up in the same check.
        for (const SocksStep& step : c.script) expected += step.expect;
        std::string received;
        bool connected = false;
        bool closed = false;
        // With an empty script nobody waits in Accept, so the flag starts true and the client does
        // not poke the listener.
        bool accepted = c.script.empty();
        int32_t status = -1;
        int32_t error = 0;
        vtest::RunCoroutines(
            loop, {
                      [&] {
                          VTcpSocket socket(&loop);
                          connected = SocksConnect(socket, c.request, proxy.Port());
                          // Read before the explicit Close below, since otherwise IsClosed could
                          // not show whether the failed connect had closed the socket itself.
                          status = socket.Status();
                          error = socket.Error();
                          closed = socket.IsClosed();
                          socket.Close();
                          // If the client gives up before its connection is accepted, the proxy
                          // coroutine would stay in Accept and the loop would not finish.
                          if (!accepted) proxy.Poke();
                      },
                      [&] {
                          if (c.script.empty()) return;
                          const int fd = proxy.Accept(&loop);
                          accepted = true;
                          // A failed assertion here returns from this coroutine only; the client
                          // then runs into its own time-out or a closed connection.
                          ASSERT_GE(fd, 0);
                          VTcpSocket peer(&loop);
                          ASSERT_TRUE(peer.Adopt(fd));
                          // Must be at least as long as the longest request of a step. That is the
                          // SOCKS5 request with a 255-byte name: 5 + 255 + 2 = 262 bytes.
                          char buffer[600];
                          for (const SocksStep& step : c.script) {
                              // Asks only for the bytes still missing from this step, because TCP
                              // may deliver a request in pieces. Anything the client sends too
                              // early stays unread for later.
                              for (size_t got = 0; got < step.expect.size();) {
                                  const int32_t n =
                                      peer.Recv(buffer, int32_t(step.expect.size() - got), 5000);
                                  // End of stream, error or time-out: the script stops, and the
                                  // comparison of received with expected reports the missing
                                  // bytes.
                                  if (n <= 0) return;
                                  received.append(buffer, size_t(n));
                                  got += size_t(n);
                              }
                              if (!step.reply.empty()) {
                                  ASSERT_EQ(peer.Send(step.reply.data(), int32_t(step.reply.size())),
                                            int32_t(step.reply.size()));
                              }
                          }
                          // Keeps the connection open until the client closes it, so a silent
                          // proxy makes the client reach its 150 ms deadline, well before the 5
                          // second limit here. With hangUp the loop is skipped, and peer closes on
                          // leaving scope, so the client sees the stream end in the middle of a
                          // reply.
                          while (!c.hangUp) {
                              const int32_t n = peer.Recv(buffer, sizeof buffer, 5000);
                              if (n <= 0) break;
                              received.append(buffer, size_t(n));
                          }
                      },
                  });
        EXPECT_EQ(connected, c.connected) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        // A connect that fails after reaching the proxy must close the socket. One refused before
        // any connection must leave it not closed.
        EXPECT_EQ(closed, !c.connected && !c.script.empty()) << c.name;
        EXPECT_EQ(received, expected) << c.name;
        if (c.script.empty()) {
            // An empty received string alone would not prove this, since a connection that sent
            // nothing would look the same.
            EXPECT_EQ(attempts_, 0) << c.name;
        }
    }

    int attempts_ = 0;
};

// A length that fits in one byte ends at 255, so this name is the longest a SOCKS5 request can
// carry and the one below is one too long.
const std::string kSocksName255(255, 'n');
const std::string kSocksName256(256, 'n');
// Code 5A means granted. The six bytes after it are filler that the client has to read but need
// not use.
const std::string kSocksGranted4 = SocksBytes("00 5A 00 00 00 00 00 00");
const std::string kSocksGreeting = SocksBytes("05 01 00");
const std::string kSocksNoAuth = SocksBytes("05 00");
const std::string kSocksSucceeded = SocksBytes("05 00 00 01 7F 00 00 01 1F 90");

}  // namespace

TEST_F(SocksScripted, Socks4RequestsAndReplies) {
    const SocksScriptCase cases[] = {
        {"4a with a user id",
         {SocksVersion::V4, "example.test", 8080, "alice", nullptr, true, 5000},
         {{SocksBytes("04 01 1F 90 00 00 00 01 'alice' 00 'example.test' 00"), kSocksGranted4}},
         true,
         0,
         0},
        {"IPv4 literal despite remote resolution",
         {SocksVersion::V4, "192.168.1.10", 8080, nullptr, nullptr, true, 5000},
         {{SocksBytes("04 01 1F 90 C0 A8 01 0A 00"), kSocksGranted4}},
         true,
         0,
         0},
        {"name resolved here",
         {SocksVersion::V4, "v4.test", 80, "", nullptr, false, 5000},
         {{SocksBytes("04 01 00 50 0A 01 02 03 00"), kSocksGranted4}},
         true,
         0,
         0},
        {"rejected",
         {SocksVersion::V4, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{SocksBytes("04 01 00 50 0A 00 00 01 00"), SocksBytes("00 5B 00 00 00 00 00 00")}},
         false,
         0,
         0},
        {"wrong reply version",
         {SocksVersion::V4, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{SocksBytes("04 01 00 50 0A 00 00 01 00"), SocksBytes("04 5A 00 00 00 00 00 00")}},
         false,
         0,
         0},
        {"short reply",
         {SocksVersion::V4, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{SocksBytes("04 01 00 50 0A 00 00 01 00"), SocksBytes("00 5A 00 00 00")}},
         false,
         0,
         0,
         true},
        {"silence until the deadline",
         {SocksVersion::V4, "10.0.0.1", 80, nullptr, nullptr, false, 150},
         {{SocksBytes("04 01 00 50 0A 00 00 01 00"), ""}},
         false,
         VTcpSocket::kStatusTimedOut,
         kVErrTimedOut},
        // Refused before any connection.
        {"name of IPv6 only",
         {SocksVersion::V4, "v6.test", 80, nullptr, nullptr, false, 5000},
         {},
         false,
         0,
         0},
        {"256-byte user id",
         {SocksVersion::V4, "10.0.0.1", 80, kSocksName256.c_str(), nullptr, false, 5000},
         {},
         false,
         0,
         0},
    };
    vtest::DnsSeam::Answer("v4.test", {"10.1.2.3"});
    // A SOCKS4 request has room for four address bytes only, so a name with nothing but an IPv6
    // address has to fail before the proxy is contacted.
    vtest::DnsSeam::Answer("v6.test", {"::1"});
    for (const SocksScriptCase& c : cases) Run(c);
}

TEST_F(SocksScripted, Socks5RequestsAndReplies) {
    // The length byte FF is 255, and 00 50 is port 80.
    const std::string name255Request = SocksBytes("05 01 00 03 FF '" + kSocksName255 + "' 00 50");
    // Giving both a user and a password offers two methods, 05 02 00 02; giving neither offers
    // only 00. An empty password is still offered but fails once the proxy picks method 02, while
    // a null one is refused up front. The refusal 05 05 00 01 has no bound address after it, so
    // the client must judge the code first: waiting for the rest would end in a time-out and not
    // in status 0. The zone of fe80::1%eth0 is absent from the request.
    const SocksScriptCase cases[] = {
        {"IPv6 literal with a zone",
         {SocksVersion::V5, "fe80::1%eth0", 8080, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, kSocksNoAuth},
          {SocksBytes("05 01 00 04 FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01 1F 90"), kSocksSucceeded}},
         true,
         0,
         0},
        {"bracketed IPv6 literal",
         {SocksVersion::V5, "[::1]", 8080, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, kSocksNoAuth},
          {SocksBytes("05 01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 1F 90"), kSocksSucceeded}},
         true,
         0,
         0},
        {"255-byte name",
         {SocksVersion::V5, kSocksName255.c_str(), 80, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, kSocksNoAuth}, {name255Request, kSocksSucceeded}},
         true,
         0,
         0},
        {"user name and password",
         {SocksVersion::V5, "10.0.0.1", 80, "u", "pw", false, 5000},
         {{SocksBytes("05 02 00 02"), SocksBytes("05 02")},
          {SocksBytes("01 01 'u' 02 'pw'"), SocksBytes("01 00")},
          {SocksBytes("05 01 00 01 0A 00 00 01 00 50"), kSocksSucceeded}},
         true,
         0,
         0},
        {"credentials refused",
         {SocksVersion::V5, "10.0.0.1", 80, "u", "pw", false, 5000},
         {{SocksBytes("05 02 00 02"), SocksBytes("05 02")},
          {SocksBytes("01 01 'u' 02 'pw'"), SocksBytes("01 01")}},
         false,
         0,
         0},
        {"reply with an empty bound name",
         {SocksVersion::V5, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, kSocksNoAuth},
          {SocksBytes("05 01 00 01 0A 00 00 01 00 50"), SocksBytes("05 00 00 03 00 00 00")}},
         true,
         0,
         0},
        {"method 0x02 not offered",
         {SocksVersion::V5, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, SocksBytes("05 02")}},
         false,
         0,
         0},
        {"empty password, password method chosen",
         {SocksVersion::V5, "10.0.0.1", 80, "u", "", false, 5000},
         {{SocksBytes("05 02 00 02"), SocksBytes("05 02")}},
         false,
         0,
         0},
        {"no acceptable method",
         {SocksVersion::V5, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, SocksBytes("05 FF")}},
         false,
         0,
         0},
        {"connect refused by the proxy",
         {SocksVersion::V5, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, kSocksNoAuth},
          {SocksBytes("05 01 00 01 0A 00 00 01 00 50"), SocksBytes("05 05 00 01")}},
         false,
         0,
         0},
        {"unknown bound address type",
         {SocksVersion::V5, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, kSocksNoAuth},
          {SocksBytes("05 01 00 01 0A 00 00 01 00 50"), SocksBytes("05 00 00 07")}},
         false,
         0,
         0},
        {"short greeting reply",
         {SocksVersion::V5, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, SocksBytes("05")}},
         false,
         0,
         0,
         true},
        {"bound address cut short",
         {SocksVersion::V5, "10.0.0.1", 80, nullptr, nullptr, false, 5000},
         {{kSocksGreeting, kSocksNoAuth},
          {SocksBytes("05 01 00 01 0A 00 00 01 00 50"), SocksBytes("05 00 00 04 00 00")}},
         false,
         0,
         0,
         true},
        {"silence until the deadline",
         {SocksVersion::V5, "10.0.0.1", 80, nullptr, nullptr, false, 150},
         {{kSocksGreeting, kSocksNoAuth}, {SocksBytes("05 01 00 01 0A 00 00 01 00 50"), ""}},
         false,
         VTcpSocket::kStatusTimedOut,
         kVErrTimedOut},
        // Refused before any connection.
        {"256-byte name",
         {SocksVersion::V5, kSocksName256.c_str(), 80, nullptr, nullptr, false, 5000},
         {},
         false,
         0,
         0},
        {"user without password",
         {SocksVersion::V5, "10.0.0.1", 80, "u", nullptr, false, 5000},
         {},
         false,
         0,
         0},
    };
    // No DNS answers are set up here, because SOCKS5 sends a host name to the proxy as it is, as
    // the 255-byte row shows.
    for (const SocksScriptCase& c : cases) Run(c);
}
