// Opening a TLS connection's socket: straight to the server, or through an HTTP CONNECT, SOCKS4
// or SOCKS5 tunnel. Real proxies (tinyproxy, microsocks, danted, one process each per suite)
// reach an in-process echo server; a scripted HTTP proxy checks our exact CONNECT bytes and
// sends the replies a real proxy will not: odd status lines, a header that never ends, silence.
#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Net/Tls/VTlsConnection.h"

#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// What a scripted proxy sends once the request header has arrived.
struct TlsConnectScript {
    // Each string goes out in a Send of its own, so a case can cut the header end into pieces. An
    // empty list means that the proxy stays silent after reading the request.
    std::vector<std::string> replies;  // sent one after another
    // Tells two endings apart for the same reply bytes: with true the client sees the connection
    // end, with false it sees nothing more and has to run into its own time-out.
    bool hangUp = false;               // closes after the replies instead of waiting for the client
};

// Accepts one connection, collects the request header, sends the replies and waits for the
// client to close; the request bytes come back in *request.
void TlsConnectServeScript(VEventLoop* loop, vtest::TcpListener* listener, const TlsConnectScript& script,
                           std::string* request) {
    // A failed ASSERT leaves this function alone, not the test. The client's coroutine goes on and
    // ends by its own time-out.
    const int fd = listener->Accept(loop);
    ASSERT_GE(fd, 0);
    VTcpSocket peer(loop);
    ASSERT_TRUE(peer.Adopt(fd));
    char buffer[512];
    // The search runs over everything collected so far, so a header end that is split over two
    // reads is still found. Bytes that arrive in the same read behind the header stay in *request
    // too, where an exact comparison shows them.
    while (request->find("\r\n\r\n") == std::string::npos) {
        const int32_t n = peer.Recv(buffer, sizeof buffer, 5000);
        // Also the normal way out for a client that sends no complete HTTP header, such as a SOCKS
        // client that gives up or a CONNECT that did not fit: no reply is sent, and *request keeps
        // what had arrived, possibly nothing.
        if (n <= 0) return;
        request->append(buffer, size_t(n));
    }
    // A short Send ends the script without a test failure, because a client may rightly close
    // before it has taken the whole reply, as with a header that is too long.
    for (const std::string& reply : script.replies)
        if (peer.Send(reply.data(), int32_t(reply.size())) != int32_t(reply.size())) return;
    // Keeps the socket open until the client closes or has been quiet for 5 seconds. If peer were
    // destroyed right after the replies, the silence case, with its 100 ms limit, would see a
    // closed connection instead of a time-out.
    while (!script.hangUp && peer.Recv(buffer, sizeof buffer, 5000) > 0) {
    }
}

// What an open attempt left in the connection.
struct TlsConnectOutcome {
    bool opened = false;
    int32_t lastError = 0;
    // Stored as a flag and not as a pointer, since the connection is a local of the coroutine and
    // is gone by the time the tests look at the outcome.
    bool socketHeld = false;
    std::string serverName;
    uint16_t port = 0;
    std::string early;  // recordBuffer's valid bytes
    // Filled in by TlsConnectEchoThrough alone; outcomes from the scripted proxy leave it false.
    bool echoed = false;
};

// Copies the fields by value at the moment of the call, so it has to run after the open attempt
// and before anything else uses the connection.
TlsConnectOutcome TlsConnectRecord(VTlsConnection& c, bool opened) {
    TlsConnectOutcome o;
    o.opened = opened;
    o.lastError = c.lastError;
    o.socketHeld = c.socket != nullptr;
    o.serverName = vtest::Str(c.serverName);
    o.port = c.port;
    // The length comes from recordBytes and not from a terminator, so zero bytes within the early
    // data would be kept.
    o.early.assign(reinterpret_cast<const char*>(c.recordBuffer.Data()), size_t(c.recordBytes));
    return o;
}

using TlsConnectOpen = std::function<bool(VTlsConnection&, uint16_t proxyPort)>;

// Opens through the scripted proxy; the request it received comes back in *request.
TlsConnectOutcome TlsConnectViaScript(const TlsConnectScript& script, const TlsConnectOpen& open,
                                      std::string* request) {
    // The loop is declared first and therefore destroyed last, after the listener that was used
    // with it. The client and the proxy both run as coroutines on this loop, so the proxy can
    // answer while the open call waits.
    VEventLoop loop;
    vtest::TcpListener proxy("127.0.0.1");
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
    // function returns an outcome.
    EXPECT_TRUE(proxy.Ok());
    TlsConnectOutcome outcome;
    vtest::RunCoroutines(loop, {[&] {
                                    VTlsConnection c(&loop);
                                    // A marker that differs from the error numbers the tests
                                    // expect. If it is still there afterwards, the call did not
                                    // write lastError.
                                    c.lastError = -77;
                                    // The open call is an argument, so it has finished before the
                                    // body of TlsConnectRecord reads the fields. The connection is
                                    // passed by reference, which makes the order of the two
                                    // arguments irrelevant.
                                    outcome = TlsConnectRecord(c, open(c, proxy.Port()));
                                },
                                [&] { TlsConnectServeScript(&loop, &proxy, script, request); }});
    return outcome;
}

// Opens through a real proxy to an in-process echo server and checks that "ping" comes back.
TlsConnectOutcome TlsConnectEchoThrough(const char* echoAddress,
                                        const std::function<bool(VTlsConnection&, uint16_t echoPort)>& open) {
    VEventLoop loop;
    vtest::TcpListener echo(echoAddress);
    EXPECT_TRUE(echo.Ok());
    TlsConnectOutcome outcome;
    vtest::RunCoroutines(loop, {[&] {
                                    VTlsConnection c(&loop);
                                    const bool opened = open(c, echo.Port());
                                    // Recorded before the echo exchange for two reasons: the
                                    // fields then show the state right after the open, and the
                                    // assignment replaces the whole outcome, so an echoed flag set
                                    // earlier would be lost.
                                    outcome = TlsConnectRecord(c, opened);
                                    char reply[4] = {};
                                    // The chain stops at the first step that fails. With opened
                                    // false it does not reach c.socket, which is null after a
                                    // failed open.
                                    outcome.echoed = opened && c.socket->Send("ping", 4) == 4 &&
                                                     c.socket->Recv(reply, 4, 5000) == 4 &&
                                                     std::string(reply, 4) == "ping";
                                    c.Close();
                                    // After a failed tunnel no client has reached the echo
                                    // listener, and EchoOnce would still be waiting for one. Poke
                                    // releases it so that both coroutines can end.
                                    if (!opened) echo.Poke();
                                },
                                [&] { vtest::EchoOnce(&loop, &echo); }});
    return outcome;
}

// Ends exactly at the blank line, so whatever a test appends to it counts as data from the server
// behind the proxy and not as part of the header.
const char* const kTlsConnectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

}  // namespace

// Compares the CONNECT request byte for byte. An IPv6 literal gets brackets in both the request
// line and the Host header, a null or empty authorization leaves its header out, and ports 1 and
// 65535 cover both ends of the range.
TEST(TlsConnectHttpTunnel, RequestBytes) {
    const std::string longHost(1000, 'h');
    struct Case {
        const char* host;
        uint16_t port;
        const char* authorization;
        std::string request;  // as the proxy receives it; empty: nothing sent
        int32_t error;        // 0: the tunnel opens
    };
    const Case cases[] = {
        {"example.test", 443, nullptr, "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n",
         0},
        {"::1", 8443, "", "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", 0},
        {"2001:db8::1", 65535, "Basic dXNlcjpwYXNz",
         "CONNECT [2001:db8::1]:65535 HTTP/1.1\r\nHost: [2001:db8::1]:65535\r\n"
         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
         0},
        // Tabs may stand in a header value; bytes above 0x7F in a name pass through untouched.
        {"b\xC3\xBC"
         "cher.test",
         1, "Basic\tx",
         "CONNECT b\xC3\xBC"
         "cher.test:1 HTTP/1.1\r\nHost: b\xC3\xBC"
         "cher.test:1\r\nProxy-Authorization: Basic\tx\r\n\r\n",
         0},
        // 1024 bytes are not enough for the request: nothing is sent.
        {longHost.c_str(), 443, nullptr, "", VTlsConnection::kErrorConnect},
    };
    for (const Case& c : cases) {
        std::string request;
        // The three extra bytes travel in the same Send as the reply header, so the client is
        // likely to read them together with it. In the oversized case no header reaches the proxy,
        // and this reply is not sent.
        const TlsConnectOutcome o = TlsConnectViaScript(
            {{std::string(kTlsConnectEstablished) + "\x16\x03\x03"}},
            [&](VTlsConnection& conn, uint16_t proxyPort) {
                return conn.OpenHttpTunnel(c.host, c.port, "127.0.0.1", proxyPort, 5000, c.authorization);
            },
            &request);
        EXPECT_EQ(request, c.request) << c.host;
        EXPECT_EQ(o.opened, c.error == 0) << c.host;
        // A failed open has to drop its socket, and a successful one has to keep it for the
        // handshake.
        EXPECT_EQ(o.socketHeld, o.opened) << c.host;
        // The value after a success is left to the ReplyHeader test, which expects the marker to
        // be untouched.
        if (c.error != 0) {
            EXPECT_EQ(o.lastError, c.error) << c.host;
        }
        // The name for SNI and host matching stays bare.
        EXPECT_EQ(o.serverName, c.host);
        // This is the server's port from the CONNECT target, not the proxy's. Like the name, it is
        // expected even when the request did not fit and the call failed.
        EXPECT_EQ(o.port, c.port);
        // What followed the reply header waits for the handshake.
        if (o.opened) {
            // The bytes 16 03 03 are how a TLS handshake record begins. They belong to the
            // server's stream, so an open that threw away what it had read past the proxy's header
            // would break the handshake that follows.
            EXPECT_EQ(o.early, "\x16\x03\x03") << c.host;
        }
    }
}

// Checks which reply headers open the tunnel and which error the others give. The requests are not
// compared here; TlsConnectServeScript merely needs a string to collect them in.
TEST(TlsConnectHttpTunnel, ReplyHeader) {
    // The status line takes 17 bytes with its line break, "X: " takes 3, the filler 1000 and the
    // two closing line breaks 4: 1024 in total. The second header has one filler byte more, so its
    // last line feed is byte 1025.
    const std::string header1024 = "HTTP/1.1 200 OK\r\nX: " + std::string(1000, 'x') + "\r\n\r\n";
    const std::string header1025 = "HTTP/1.1 200 OK\r\nX: " + std::string(1001, 'x') + "\r\n\r\n";
    // Guards the sum above. If the text around the filler is edited, the two limit cases would
    // otherwise go on testing some other size unnoticed.
    ASSERT_EQ(header1024.size(), 1024u);
    struct Case {
        const char* name;
        TlsConnectScript script;
        int32_t error;  // 0: the tunnel opens
        // Long enough that the refused replies must fail by their content. The silence case sets
        // 100 so that it really runs into the limit without holding up the suite.
        uint32_t timeoutMs = 5000;
    };
    // The accepted rows have version 1.0 or 1.1 in upper case, one or two spaces, then the code
    // 200 followed by a space, a tab or the line end. "closed before the header end" and "silence"
    // send the same bytes; hanging up gives kErrorConnect, staying open gives kErrorTimedOut. "no
    // header end" must fail on size, since the proxy keeps that connection open.
    const Case cases[] = {
        {"HTTP/1.0, no reason", {{"HTTP/1.0 200\r\n\r\n"}}, 0},
        {"two spaces and a header", {{"HTTP/1.1  200 OK\r\nVia: 1.1 proxy\r\n\r\n"}}, 0},
        {"tab before the reason", {{"HTTP/1.1 200\tOK\r\n\r\n"}}, 0},
        {"header end split over sends", {{"HTTP/1.1 200 OK\r", "\n\r", "\n"}}, 0},
        {"header of exactly 1024 bytes", {{header1024}}, 0},
        {"header end past 1024 bytes", {{header1025}}, VTlsConnection::kErrorConnect},
        {"no header end", {{std::string(2000, 'x')}}, VTlsConnection::kErrorConnect},
        {"status 2000", {{"HTTP/1.1 2000 OK\r\n\r\n"}}, VTlsConnection::kErrorConnect},
        {"HTTP/2.0", {{"HTTP/2.0 200 OK\r\n\r\n"}}, VTlsConnection::kErrorConnect},
        {"HTTP/1.2", {{"HTTP/1.2 200 OK\r\n\r\n"}}, VTlsConnection::kErrorConnect},
        {"lower-case version", {{"http/1.1 200 OK\r\n\r\n"}}, VTlsConnection::kErrorConnect},
        {"no space before the code", {{"HTTP/1.1200 OK\r\n\r\n"}}, VTlsConnection::kErrorConnect},
        {"reason glued to the code", {{"HTTP/1.1 200OK\r\n\r\n"}}, VTlsConnection::kErrorConnect},
        {"status line too short", {{"HTTP/1.1 20\r\n\r\n"}}, VTlsConnection::kErrorConnect},
        {"refused", {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}, VTlsConnection::kErrorConnect},
        {"200 only in a later line",
         {{"HTTP/1.1 403 No\r\nX: HTTP/1.1 200 OK\r\n\r\n"}},
         VTlsConnection::kErrorConnect},
        {"closed before the header end", {{"HTTP/1.1 200 OK\r\n"}, true}, VTlsConnection::kErrorConnect},
        {"closed without a reply", {{}, true}, VTlsConnection::kErrorConnect},
        {"silence", {{"HTTP/1.1 200 OK\r\n"}}, VTlsConnection::kErrorTimedOut, 100},
    };
    for (const Case& c : cases) {
        std::string request;
        const TlsConnectOutcome o = TlsConnectViaScript(
            c.script,
            [&](VTlsConnection& conn, uint16_t proxyPort) {
                return conn.OpenHttpTunnel("example.test", 443, "127.0.0.1", proxyPort, c.timeoutMs, nullptr);
            },
            &request);
        EXPECT_EQ(o.opened, c.error == 0) << c.name;
        EXPECT_EQ(o.socketHeld, o.opened) << c.name;
        // A successful tunnel open leaves lastError alone, so the marker survives. OpenDirect
        // differs here: it sets 0 on success, as SocketStatusAndTimings checks.
        EXPECT_EQ(o.lastError, c.error == 0 ? -77 : c.error) << c.name;
        if (o.opened) {
            // These replies end with the blank line, so a byte found here would be a piece of the
            // header that was wrongly kept for the handshake.
            EXPECT_EQ(o.early, "") << c.name;
        }
    }
}

// Refused calls touch neither the network nor lastError: the proxy port is closed, so a call
// that went ahead would fail with 7.
TEST(TlsConnectOpen, RefusedCalls) {
    const uint16_t closedPort = vtest::ClosedPort();
    enum class Kind { Direct, Http, Socks4, Socks5 };
    struct Case {
        const char* name;
        Kind kind;
        const char* host;
        const char* proxyHost;
        const char* authorization;  // or the SNI name of a direct connection
        // Runs on the new connection just before the call and puts it into the state under test.
        std::function<void(VTlsConnection&)> state;
        // False marks a control row: the arguments are good, so the call gets as far as the closed
        // port and fails with kErrorConnect. Without such rows a call that refused everything
        // would pass.
        bool refused;
    };
    const auto none = [](VTlsConnection&) {};
    // Each kind of open has a control row next to its refused ones, which differ from it in one
    // argument. The HTTP rows also show that a tab is fine in the authorization value, while line
    // breaks and DEL are refused there and in the host.
    const Case cases[] = {
        {"HTTP: reaches the closed port", Kind::Http, "example.test", "127.0.0.1", nullptr, none, false},
        {"HTTP: tab in the value", Kind::Http, "example.test", "127.0.0.1", "a\tb", none, false},
        {"HTTP: null host", Kind::Http, nullptr, "127.0.0.1", nullptr, none, true},
        {"HTTP: empty host", Kind::Http, "", "127.0.0.1", nullptr, none, true},
        {"HTTP: space in the host", Kind::Http, "a b", "127.0.0.1", nullptr, none, true},
        {"HTTP: line break in the host", Kind::Http, "a\r\nX: y", "127.0.0.1", nullptr, none, true},
        {"HTTP: DEL in the host", Kind::Http, "a\x7F", "127.0.0.1", nullptr, none, true},
        {"HTTP: null proxy", Kind::Http, "example.test", nullptr, nullptr, none, true},
        {"HTTP: line break in the value", Kind::Http, "example.test", "127.0.0.1", "a\r\nX: y", none, true},
        {"HTTP: DEL in the value", Kind::Http, "example.test", "127.0.0.1", "a\x7F", none, true},
        {"direct: reaches the closed port", Kind::Direct, "127.0.0.1", nullptr, "example.test", none, false},
        {"direct: null SNI name", Kind::Direct, "127.0.0.1", nullptr, nullptr, none, true},
        {"direct: null host", Kind::Direct, nullptr, nullptr, "example.test", none, true},
        {"SOCKS4: reaches the closed port", Kind::Socks4, "127.0.0.1", "127.0.0.1", nullptr, none, false},
        {"SOCKS4: null proxy", Kind::Socks4, "127.0.0.1", nullptr, nullptr, none, true},
        {"SOCKS5: reaches the closed port", Kind::Socks5, "127.0.0.1", "127.0.0.1", nullptr, none, false},
        {"SOCKS5: null host", Kind::Socks5, nullptr, "127.0.0.1", nullptr, none, true},
    };
    // Every operation refuses a connection that is established, closed, has a socket or no loop.
    const std::function<void(VTlsConnection&)> states[] = {
        [](VTlsConnection& c) { c.established = true; },
        [](VTlsConnection& c) { c.closed = true; },
        [](VTlsConnection& c) { c.loop = nullptr; },
        [](VTlsConnection& c) { c.socket = new VTcpSocket(c.loop); },
    };
    // Copied into a vector so that the product of four kinds and four states can be added: 17 rows
    // above plus 16 make 33.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The direct rows need a name such as "a", because a null SNI name is refused by itself and
    // would hide whether the state was checked.
    for (const Kind kind : {Kind::Direct, Kind::Http, Kind::Socks4, Kind::Socks5})
        for (const auto& state : states)
            all.push_back({"bad state", kind, "127.0.0.1", "127.0.0.1", kind == Kind::Direct ? "a" : nullptr,
                           state, true});

    VEventLoop loop;
    vtest::RunCoroutines(
        loop, {[&] {
            for (const Case& c : all) {
                VTlsConnection conn(&loop);
                c.state(conn);
                // Set after the state function and right before the call, so a change can come
                // from the call alone.
                conn.lastError = -77;
                // Remembers the socket that the state may have planted. A refused call must
                // neither free nor replace it; in the other rows it is null, and the same
                // comparison shows that a failed connect left no socket behind.
                VTcpSocket* const held = conn.socket;
                // Starts as true so that a kind without a branch in the switch would fail the
                // check below instead of passing unnoticed.
                bool opened = true;
                int64_t start = 0;
                switch (c.kind) {
                case Kind::Direct:
                    // The closed port is the server's own here. In the other three branches it is
                    // the proxy's, and the server port is a plain 443 that is not reached.
                    opened = conn.OpenDirect(c.host, closedPort, c.authorization, 5000, &start);
                    break;
                case Kind::Http:
                    opened = conn.OpenHttpTunnel(c.host, 443, c.proxyHost, closedPort, 5000, c.authorization);
                    break;
                case Kind::Socks4:
                    opened =
                        conn.OpenSocks4Tunnel(c.host, 443, c.proxyHost, closedPort, nullptr, false, 5000);
                    break;
                case Kind::Socks5:
                    opened =
                        conn.OpenSocks5Tunnel(c.host, 443, c.proxyHost, closedPort, nullptr, nullptr, 5000);
                    break;
                }
                EXPECT_FALSE(opened) << c.name;
                EXPECT_EQ(conn.socket, held) << c.name;
                EXPECT_EQ(conn.lastError, c.refused ? -77 : VTlsConnection::kErrorConnect) << c.name;
                // The server name and port are stored whatever follows.
                const char* name = c.kind == Kind::Direct ? c.authorization : c.host;
                EXPECT_EQ(vtest::Str(conn.serverName), name ? name : "") << c.name;
                // Gives back the loop that one of the states took away, before conn is destroyed
                // at the end of the round.
                conn.loop = &loop;
            }
        }});
}

// A failed connect leaves the socket's status number and no socket; a direct open clears what an
// earlier attempt left and takes the resolution time.
TEST(TlsConnectOpen, SocketStatusAndTimings) {
    vtest::BlackHole hole("127.0.0.1", 0);
    ASSERT_TRUE(hole.Ok());
    const uint16_t closedPort = vtest::ClosedPort();
    // This test does not call Accept on the listener. The system completes the TCP handshake for a
    // listening socket by itself, which is enough for a connect to succeed.
    vtest::TcpListener server("127.0.0.1");
    ASSERT_TRUE(server.Ok());
    struct Case {
        const char* name;
        // An empty string leaves the choice of the local address to the system; another value is
        // bound before the connect, so a foreign address fails there and the server is not
        // reached.
        const char* localAddress;
        uint16_t port;
        uint32_t timeoutMs;
        // These are VTcpSocket status numbers and not the kError values of VTlsConnection: a
        // direct open passes on what the socket reported, where the tunnels report kErrorConnect.
        int32_t error;  // 0: connected
    };
    const Case cases[] = {
        {"listening", "", server.Port(), 5000, 0},
        {"local address bound", "127.0.0.1", server.Port(), 5000, 0},
        {"closed port", "", closedPort, 5000, VTcpSocket::kStatusConnectFailed},
        {"no answer", "", hole.Port(), 100, VTcpSocket::kStatusTimedOut},
        // 192.0.2.1 (TEST-NET-1) is no address of this host.
        {"local address not ours", "192.0.2.1", server.Port(), 5000, VTcpSocket::kStatusBindFailed},
    };
    VEventLoop loop;
    vtest::RunCoroutines(loop, {[&] {
                             for (const Case& c : cases) {
                                 VTlsConnection conn(&loop);
                                 conn.localAddress = c.localAddress;
                                 conn.lastError = -77;
                                 // Plays the part of figures left by an earlier attempt. The time
                                 // limits are at most 5000 ms, so a real measurement stays below
                                 // 12345 and the two can be told apart.
                                 conn.handshakeMs = conn.connectMs = conn.resolveMs = 12345;
                                 // A negative start value shows whether the call wrote to it. It
                                 // must do so in the failing rows as well.
                                 int64_t start = -1;
                                 const bool opened =
                                     conn.OpenDirect("127.0.0.1", c.port, "a.test", c.timeoutMs, &start);
                                 EXPECT_EQ(opened, c.error == 0) << c.name;
                                 EXPECT_EQ(conn.lastError, c.error) << c.name;
                                 EXPECT_EQ(conn.socket != nullptr, opened) << c.name;
                                 EXPECT_GE(start, 0) << c.name;
                                 // No handshake has run after an open, so this one must be exactly
                                 // zero. The other two may hold real times of this attempt, so
                                 // they are just checked for no longer being the old figure.
                                 EXPECT_EQ(conn.handshakeMs, 0) << c.name;
                                 EXPECT_LT(conn.connectMs, 12345) << c.name;
                                 EXPECT_LT(conn.resolveMs, 12345) << c.name;
                             }
                             server.Poke();
                         }});
}

namespace {

// One process of each proxy for the whole suite.
class TlsConnectProxies : public testing::Test {
protected:
    // gtest calls this once before the first test of a suite. A program that is missing or fails
    // to start leaves its pointer null, and SetUp decides what that means for each test.
    static void SetUpTestSuite() {
        Start("tinyproxy", &tinyproxy_, [](uint16_t port, const std::string& dir) {
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the command line is returned. There is no ConnectPort line, and
            // tinyproxy then allows CONNECT to any port, which the changing echo ports need.
            std::ofstream(dir + "/tinyproxy.conf")
                << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                << "User nobody\nGroup nogroup\nMaxClients 10\n";
            return std::vector<std::string>{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"};
        });
        Start("microsocks", &microsocks_, [](uint16_t port, const std::string&) {
            // With -u and -P microsocks asks for this name and password, which the right and wrong
            // password rows rely on.
            return std::vector<std::string>{"microsocks", "-i",   "127.0.0.1", "-p",  std::to_string(port),
                                            "-u",         "user", "-P",        "pass"};
        });
        Start("danted", &dante_, [](uint16_t port, const std::string& dir) {
            // Dante takes SOCKS4 and SOCKS5 on the same port and asks for no login here, so it
            // serves both the SOCKS4 rows and the SOCKS5 rows without a password. Its rules admit
            // loopback clients and loopback targets.
            std::ofstream(dir + "/danted.conf")
                << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                   "user.unprivileged: nobody\n"
                   "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                   "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
            return std::vector<std::string>{"danted", "-f", dir + "/danted.conf"};
        });
    }
    static void TearDownTestSuite() {
        // Reset here and not at program exit, because the end-to-end suite derives from this
        // class, shares these pointers and starts its own set of proxies.
        tinyproxy_.reset();
        microsocks_.reset();
        dante_.reset();
    }
    static void Start(const char* program, std::unique_ptr<vtest::ServerProcess>* slot,
                      const vtest::ServerProcess::Command& command) {
        // Leaves without a failure text: a program that is not installed is handled by the checks
        // at the start of SetUp.
        if (vtest::ServerProcess::Find(program).empty()) return;
        auto server = std::make_unique<vtest::ServerProcess>();
        // The slot is filled only after a successful start, so a non-null pointer means that the
        // proxy came up.
        if (server->Start(command)) *slot = std::move(server);
        else failure_ += std::string(program) + ": " + server->Failure() + "\n";
    }
    void SetUp() override {
        // These come before the ASSERT, since a missing program also leaves a null pointer and
        // would otherwise be reported as a failed start with no reason given.
        VTEST_REQUIRE_SERVER("tinyproxy");
        VTEST_REQUIRE_SERVER("microsocks");
        VTEST_REQUIRE_SERVER("danted");
        ASSERT_TRUE(tinyproxy_ && microsocks_ && dante_) << failure_;
    }
    static std::unique_ptr<vtest::ServerProcess> tinyproxy_;
    static std::unique_ptr<vtest::ServerProcess> microsocks_;
    static std::unique_ptr<vtest::ServerProcess> dante_;
    static std::string failure_;
};
std::unique_ptr<vtest::ServerProcess> TlsConnectProxies::tinyproxy_;
std::unique_ptr<vtest::ServerProcess> TlsConnectProxies::microsocks_;
std::unique_ptr<vtest::ServerProcess> TlsConnectProxies::dante_;
std::string TlsConnectProxies::failure_;

}  // namespace

// Each tunnel reaches the echo server, and a proxy that cannot reach the server gives 7.
TEST_F(TlsConnectProxies, TunnelsReachTheServerOrFailWith7) {
    const uint16_t http = tinyproxy_->Port();
    const uint16_t socks5 = microsocks_->Port();
    // Despite its name this port is used for SOCKS5 too: dante answers both versions on it.
    const uint16_t socks4 = dante_->Port();
    struct Case {
        const char* name;
        const char* echoAddress;
        const char* host;
        bool reachable;
        // Host and port are parameters so that the second loop can send the same call to a port
        // where nothing listens.
        std::function<bool(VTlsConnection&, const char* host, uint16_t port)> open;
    };
    const Case cases[] = {
        {"HTTP", "127.0.0.1", "127.0.0.1", true,
         [&](VTlsConnection& c, const char* host, uint16_t port) {
             return c.OpenHttpTunnel(host, port, "127.0.0.1", http, 5000, nullptr);
         }},
        {"HTTP to [::1]", "::1", "::1", true,
         [&](VTlsConnection& c, const char* host, uint16_t port) {
             // The proxy's configuration asks for no credentials. The row shows that sending the
             // header anyway does not get in the way of the tunnel.
             return c.OpenHttpTunnel(host, port, "127.0.0.1", http, 5000, "Basic eDp5");
         }},
        {"SOCKS5 with a password", "127.0.0.1", "127.0.0.1", true,
         [&](VTlsConnection& c, const char* host, uint16_t port) {
             return c.OpenSocks5Tunnel(host, port, "127.0.0.1", socks5, "user", "pass", 5000);
         }},
        {"SOCKS5 wrong password", "127.0.0.1", "127.0.0.1", false,
         [&](VTlsConnection& c, const char* host, uint16_t port) {
             // Differs from the row with the right password in nothing but the password, so the
             // failure must come from the login.
             return c.OpenSocks5Tunnel(host, port, "127.0.0.1", socks5, "user", "wrong", 5000);
         }},
        {"SOCKS4", "127.0.0.1", "127.0.0.1", true,
         [&](VTlsConnection& c, const char* host, uint16_t port) {
             return c.OpenSocks4Tunnel(host, port, "127.0.0.1", socks4, "me", false, 5000);
         }},
        {"SOCKS5 through dante", "127.0.0.1", "127.0.0.1", true,
         [&](VTlsConnection& c, const char* host, uint16_t port) {
             return c.OpenSocks5Tunnel(host, port, "127.0.0.1", socks4, nullptr, nullptr, 5000);
         }},
    };
    for (const Case& c : cases) {
        const TlsConnectOutcome o = TlsConnectEchoThrough(
            c.echoAddress, [&](VTlsConnection& conn, uint16_t port) { return c.open(conn, c.host, port); });
        // Compares the echo and not just the result of the open, because a tunnel that reports
        // success must also lead to the right server.
        EXPECT_EQ(o.echoed, c.reachable) << c.name;
        EXPECT_EQ(o.serverName, c.host) << c.name;
        if (!c.reachable) {
            EXPECT_EQ(o.lastError, VTlsConnection::kErrorConnect) << c.name;
        }
    }
    // The proxies report a server that does not listen.
    const uint16_t closedPort = vtest::ClosedPort();
    for (const Case& c : cases) {
        // The wrong password row fails before the proxy tries the target, so it would say nothing
        // about a closed port.
        if (!c.reachable) continue;
        VEventLoop loop;
        // One coroutine is enough here, as no echo server takes part.
        vtest::RunCoroutines(loop, {[&] {
                                 VTlsConnection conn(&loop);
                                 EXPECT_FALSE(c.open(conn, c.host, closedPort)) << c.name;
                                 EXPECT_EQ(conn.lastError, VTlsConnection::kErrorConnect) << c.name;
                                 EXPECT_EQ(conn.socket, nullptr) << c.name;
                             }});
    }
}

TEST(TlsConnectOpen, SilentSocksProxiesTimeOut) {
    const TlsConnectOpen opens[] = {
        [](VTlsConnection& c, uint16_t proxyPort) {
            return c.OpenSocks4Tunnel("127.0.0.1", 443, "127.0.0.1", proxyPort, nullptr, false, 100);
        },
        [](VTlsConnection& c, uint16_t proxyPort) {
            return c.OpenSocks5Tunnel("127.0.0.1", 443, "127.0.0.1", proxyPort, nullptr, nullptr, 100);
        },
    };
    for (const TlsConnectOpen& open : opens) {
        std::string request;
        // An empty script suits SOCKS: the greeting holds no HTTP header end, so
        // TlsConnectServeScript keeps reading, with a limit of 5000 ms, until the client gives up
        // after 100 ms and closes.
        const TlsConnectOutcome o = TlsConnectViaScript({}, open, &request);
        EXPECT_FALSE(o.opened);
        EXPECT_FALSE(o.socketHeld);
        EXPECT_EQ(o.lastError, VTlsConnection::kErrorTimedOut);
        // Proves that the connection was made and the client had spoken, so the time-out belongs
        // to the wait for the proxy's answer and not to the TCP connect.
        EXPECT_FALSE(request.empty());
    }
}

namespace {

// Records a test failure with the tool's error output and also returns the result, so that the
// suite's set-up can stop before it uses files that were not written.
bool TlsConnectOpenssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vtest::ToolResult r = vtest::RunTool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0;
}

// Reads from socket until `length` bytes are in *out; false on end, error or time-out.
bool TlsConnectRecvExact(VTcpSocket* socket, size_t length, std::string* out) {
    char buffer[4096];
    while (out->size() < length) {
        // Asks for no more than is still missing, so bytes of the next record stay in the socket.
        // The length is a total that includes what *out already holds.
        const size_t want = length - out->size() < sizeof buffer ? length - out->size() : sizeof buffer;
        // The 5 seconds apply to each read and not to the whole length. After a failure *out keeps
        // the part that did arrive.
        const int32_t n = socket->Recv(buffer, int32_t(want), 5000);
        if (n <= 0) return false;
        out->append(buffer, size_t(n));
    }
    return true;
}

// One TLS record from socket, header included.
bool TlsConnectRecvRecord(VTcpSocket* socket, std::string* record) {
    // The relay uses one string for two records; old bytes left in it would count towards the five
    // of the next header.
    record->clear();
    if (!TlsConnectRecvExact(socket, 5, record)) return false;
    // Bytes 3 and 4 of the header hold the body length, high byte first: 01 2C gives 300, and
    // reading goes on until the record has 305 bytes. The casts to uint8_t keep values from 80
    // upwards from turning negative where char is signed.
    const size_t body = size_t(uint8_t((*record)[3])) << 8 | uint8_t((*record)[4]);
    return TlsConnectRecvExact(socket, 5 + body, record);
}

// Passes the ClientHello to the server at port and the server's first record (its ServerHello)
// back, then the next bytes with their last one flipped: the handshake fails after a TLS 1.3
// ServerHello was accepted.
void TlsConnectCorruptingRelay(VEventLoop* loop, vtest::TcpListener* listener, uint16_t port) {
    const int fd = listener->Accept(loop);
    ASSERT_GE(fd, 0);
    VTcpSocket client(loop);
    ASSERT_TRUE(client.Adopt(fd));
    VTcpSocket server(loop);
    // This connect passes through the same attempt observer as the client's, which is why
    // FailuresAndTheirNumbers expects one more attempt when the relay runs.
    ASSERT_TRUE(server.Connect("127.0.0.1", port, 5000));
    std::string record;
    ASSERT_TRUE(TlsConnectRecvRecord(&client, &record));
    ASSERT_EQ(server.Send(record.data(), int32_t(record.size())), int32_t(record.size()));
    // Takes exactly one record, so the ServerHello can go to the client unchanged and whatever the
    // server sent after it is left for the next read.
    ASSERT_TRUE(TlsConnectRecvRecord(&server, &record));
    ASSERT_EQ(client.Send(record.data(), int32_t(record.size())), int32_t(record.size()));
    char buffer[4096];
    const int32_t n = server.Recv(buffer, sizeof buffer, 5000);
    // Besides showing that data came, this keeps the index n - 1 below from becoming negative.
    ASSERT_GT(n, 0);
    // One changed bit is enough: TLS 1.3 protects the records after the ServerHello with an
    // authentication tag, which then no longer matches.
    buffer[n - 1] ^= 1;
    ASSERT_EQ(client.Send(buffer, n), n);
    // Holds both connections open until the client hangs up, so that the client fails on the
    // damaged bytes and not on an early end of the stream.
    while (client.Recv(buffer, sizeof buffer, 5000) > 0) {
    }
}

// The proxies, and openssl servers for a throwaway CA's leaf named localhost, 127.0.0.1 and ::1:
// one speaking TLS 1.3, one without it. Both answer each line reversed.
class TlsConnectEndToEnd : public TlsConnectProxies {
protected:
    static void SetUpTestSuite() {
        // This function hides the one of the base class, and gtest calls just this one, so the
        // proxies have to be started from here. TearDownTestSuite does the same in reverse.
        TlsConnectProxies::SetUpTestSuite();
        if (!vtest::HaveTool("openssl")) return;
        dir_ = std::make_unique<vtest::TempDir>();
        const std::string d = dir_->Path();
        const std::vector<std::string> p256 = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                               "-nodes"};
        std::vector<std::string> ca = {"req",     "-x509",
                                       "-keyout", d + "/ca.key",
                                       "-out",    d + "/ca.pem",
                                       "-subj",   "/CN=Connect Test CA",
                                       "-days",   "2",
                                       "-addext", "basicConstraints=critical,CA:TRUE",
                                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
        // With -CA and -CAkey the request is signed by the test CA instead of by its own key. The
        // alternative names cover the name and both addresses that the tests connect to.
        std::vector<std::string> leaf = {"req",     "-x509",
                                         "-CA",     d + "/ca.pem",
                                         "-CAkey",  d + "/ca.key",
                                         "-keyout", d + "/leaf.key",
                                         "-out",    d + "/leaf.pem",
                                         "-subj",   "/CN=localhost",
                                         "-days",   "1",
                                         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
                                         "-addext", "basicConstraints=CA:FALSE"};
        // Position 2 is right behind "req" and "-x509", so both commands share the same options
        // for a new, unencrypted P-256 key.
        ca.insert(ca.begin() + 2, p256.begin(), p256.end());
        leaf.insert(leaf.begin() + 2, p256.begin(), p256.end());
        // The CA has to be made first, because the second command reads its certificate and key.
        // If either fails, the servers stay null and the ASSERT in SetUp reports it.
        if (!TlsConnectOpenssl(ca) || !TlsConnectOpenssl(leaf)) return;
        vtest::ReadFile(d + "/ca.pem", caPem_);
        tls13_ = StartOpenssl("-tls1_3");
        tls12_ = StartOpenssl("-no_tls1_3");
    }
    static void TearDownTestSuite() {
        tls13_.reset();
        tls12_.reset();
        dir_.reset();
        TlsConnectProxies::TearDownTestSuite();
    }
    static std::unique_ptr<vtest::ServerProcess> StartOpenssl(const std::string& version) {
        auto server = std::make_unique<vtest::ServerProcess>();
        const std::string d = dir_->Path();
        // The directory offered to the command is not used: certificate and key lie in dir_, which
        // both servers share.
        if (!server->Start([&](uint16_t port, const std::string&) {
                return std::vector<std::string>{"openssl", "s_server",     "-accept", std::to_string(port),
                                                version,   "-rev",         "-cert",   d + "/leaf.pem",
                                                "-key",    d + "/leaf.key"};
            })) {
            failure_ += "s_server " + version + ": " + server->Failure() + "\n";
            return nullptr;
        }
        return server;
    }
    void SetUp() override {
        TlsConnectProxies::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it must
        // be asked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!vtest::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(tls13_ && tls12_) << failure_;
        // The observer is set for the class and not for one socket, so it counts the attempts of
        // every VTcpSocket in the process. The lambda captures nothing, and the counter comes in
        // through the void pointer.
        VTcpSocket::SetAttemptObserverForTesting(
            [](const VSocketAddress&, void* count) { ++*static_cast<int*>(count); }, &attempts_);
    }
    // The counter is a member of the fixture, which is destroyed after the test. An observer left
    // in place would write to it in a later test.
    void TearDown() override { VTcpSocket::SetAttemptObserverForTesting(nullptr, nullptr); }

    static void Trust(VTlsConnection& c) {
        ASSERT_TRUE(c.AddTrustAnchor(caPem_.data(), int32_t(caPem_.size())));
        // With the system store off, the test CA is the one trust anchor, so the results do not
        // depend on what the machine trusts.
        c.SetUseSystemStore(false);
    }

    static std::unique_ptr<vtest::TempDir> dir_;
    static vtest::Bytes caPem_;
    static std::unique_ptr<vtest::ServerProcess> tls13_;
    static std::unique_ptr<vtest::ServerProcess> tls12_;
    // Belongs to one test object, but a test runs many rows, so each row sets it back to 0 before
    // connecting.
    int attempts_ = 0;
};
std::unique_ptr<vtest::TempDir> TlsConnectEndToEnd::dir_;
vtest::Bytes TlsConnectEndToEnd::caPem_;
std::unique_ptr<vtest::ServerProcess> TlsConnectEndToEnd::tls13_;
std::unique_ptr<vtest::ServerProcess> TlsConnectEndToEnd::tls12_;

using TlsConnectCall = std::function<bool(VTlsConnection&)>;

}  // namespace

// Every connect operation reaches the server and carries a line there and back (a server without
// TLS 1.3 through the fallback); the name given for the server stays bare, and a direct connection
// records its timings in order.
TEST_F(TlsConnectEndToEnd, EveryOperationCarriesData) {
    const uint16_t port = tls13_->Port();
    const uint16_t http = tinyproxy_->Port();
    const uint16_t socks5 = microsocks_->Port();
    const uint16_t dante = dante_->Port();
    struct Case {
        const char* name;
        const char* serverName;
        // Only direct rows have their timings compared.
        bool direct;
        TlsConnectCall connect;
        bool tls12 = false;  // through the fallback, on a second TCP connection
    };
    const uint16_t port12 = tls12_->Port();
    const Case cases[] = {
        {"TLS 1.2 only", "localhost", true,
         [&](VTlsConnection& c) { return c.Connect("localhost", port12, 5000); }, true},
        {"by name", "localhost", true, [&](VTlsConnection& c) { return c.Connect("localhost", port, 5000); }},
        {"by address", "127.0.0.1", true,
         [&](VTlsConnection& c) { return c.Connect("127.0.0.1", port, 5000); }},
        {"SNI apart from the address", "localhost", true,
         [&](VTlsConnection& c) { return c.ConnectWithSni("::1", port, "localhost", 5000); }},
        {"HTTP proxy", "localhost", false,
         [&](VTlsConnection& c) {
             return c.ConnectViaHttpProxy("localhost", port, "127.0.0.1", http, 5000, nullptr);
         }},
        {"HTTP proxy to [::1]", "::1", false,
         [&](VTlsConnection& c) {
             return c.ConnectViaHttpProxy("::1", port, "127.0.0.1", http, 5000, "Basic eDp5");
         }},
        {"SOCKS5 with a password", "localhost", false,
         [&](VTlsConnection& c) {
             return c.ConnectViaSocks5("localhost", port, "127.0.0.1", socks5, "user", "pass", 5000);
         }},
        {"SOCKS4", "localhost", false,
         [&](VTlsConnection& c) {
             return c.ConnectViaSocks4("localhost", port, "127.0.0.1", dante, "me", false, 5000);
         }},
        {"SOCKS5 through dante", "127.0.0.1", false,
         [&](VTlsConnection& c) {
             return c.ConnectViaSocks5("127.0.0.1", port, "127.0.0.1", dante, nullptr, nullptr, 5000);
         }},
    };
    for (const Case& c : cases) {
        attempts_ = 0;
        VEventLoop loop;
        vtest::RunCoroutines(
            loop, {[&] {
                VTlsConnection conn(&loop);
                Trust(conn);
                // The ASSERT returns from the lambda, so a row that fails to connect ends here and
                // the loop goes on with the next one.
                ASSERT_TRUE(c.connect(conn)) << c.name << " " << conn.lastError;
                EXPECT_TRUE(conn.established) << c.name;
                EXPECT_EQ(conn.usingTls12, c.tls12) << c.name;
                // A count of one also shows that no hidden retry took place. For the TLS 1.2
                // server the first connection is spent on the TLS 1.3 attempt and the second on
                // the fallback.
                EXPECT_EQ(attempts_, c.tls12 ? 2 : 1) << c.name;
                EXPECT_EQ(vtest::Str(conn.serverName), c.serverName) << c.name;
                EXPECT_EQ(conn.port, c.tls12 ? port12 : port) << c.name;
                if (c.direct) {
                    EXPECT_LE(conn.resolveMs, conn.connectMs) << c.name;
                    EXPECT_LE(conn.connectMs, conn.handshakeMs) << c.name;
                }
                // The line feed matters: the server works line by line and answers once the line
                // is complete.
                const std::string line = "connect data\n";
                ASSERT_EQ(conn.Write(reinterpret_cast<const uint8_t*>(line.data()), int32_t(line.size())),
                          int32_t(line.size()));
                std::string reply;
                uint8_t buffer[256];
                // The text is "connect data" reversed. It may arrive in pieces, so the search
                // covers what has been collected. On an end or error the loop stops, and the check
                // after it fails with the name of the row.
                while (reply.find("atad tcennoc") == std::string::npos) {
                    const int32_t n = conn.Read(buffer, sizeof buffer, 5000);
                    if (n <= 0) break;
                    reply.append(reinterpret_cast<const char*>(buffer), size_t(n));
                }
                EXPECT_NE(reply.find("atad tcennoc"), std::string::npos) << c.name;
                // Connected once; a second connect is refused.
                EXPECT_FALSE(c.connect(conn)) << c.name;
                conn.Close();
            }});
    }
}

// Failures keep 60, 90 and 91, every other one becomes 35; only a direct connection whose TLS 1.3
// attempt failed before a ServerHello, without a number and without a required staple, takes a
// second TCP attempt. Each leaves the connection without a socket and with its secrets wiped.
TEST_F(TlsConnectEndToEnd, FailuresAndTheirNumbers) {
    const uint16_t port13 = tls13_->Port();
    const uint16_t port12 = tls12_->Port();
    const uint16_t http = tinyproxy_->Port();
    const uint16_t socks5 = microsocks_->Port();
    // Listens for the whole test, but just the row marked relayed connects to it.
    vtest::TcpListener relay("127.0.0.1");
    ASSERT_TRUE(relay.Ok());
    // The inner lambda copies the port, because the parameter is gone by the time the row is run.
    const auto direct = [](uint16_t port) {
        return [port](VTlsConnection& c) { return c.Connect("127.0.0.1", port, 5000); };
    };
    const auto trust = [](VTlsConnection& c) { Trust(c); };
    struct Case {
        const char* name;
        std::function<void(VTlsConnection&)> configure;
        TlsConnectCall connect;
        int32_t error;
        // Tells how far the TLS 1.3 attempt got. Certificate, pin and staple are judged after the
        // ServerHello, hence true on the TLS 1.3 server; a server without TLS 1.3 leaves it false.
        bool tls13Accepted;
        bool relayed = false;
        int attempts = 1;  // TCP connections we open
    };
    const Case cases[] = {
        {"unknown issuer", [](VTlsConnection& c) { c.SetUseSystemStore(false); }, direct(port13),
         VTlsConnection::kErrorCertificate, true},
        {"other name", trust,
         [&](VTlsConnection& c) { return c.ConnectWithSni("127.0.0.1", port13, "other.test", 5000); },
         VTlsConnection::kErrorCertificate, true},
        {"pin mismatch",
         [](VTlsConnection& c) {
             // The CA is trusted first so that the chain is in order and the pin is the one thing
             // left to fail.
             Trust(c);
             c.SetPinnedKeys("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
         },
         direct(port13), VTlsConnection::kErrorPinnedKey, true},
        {"no staple",
         [](VTlsConnection& c) {
             Trust(c);
             // The servers are started without an option for stapling, so a required staple cannot
             // arrive.
             c.requireOcsp = true;
         },
         direct(port13), VTlsConnection::kErrorOcsp, true},
        {"records broken after the ServerHello", trust,
         [&](VTlsConnection& c) { return c.Connect("127.0.0.1", relay.Port(), 5000); },
         VTlsConnection::kErrorHandshake, true, true},
        // The fallback's own failures keep their numbers.
        {"TLS 1.2 only, unknown issuer", [](VTlsConnection& c) { c.SetUseSystemStore(false); },
         direct(port12), VTlsConnection::kErrorCertificate, false, false, 2},
        {"TLS 1.2 only, pin mismatch",
         [](VTlsConnection& c) {
             Trust(c);
             c.SetPinnedKeys("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
         },
         direct(port12), VTlsConnection::kErrorPinnedKey, false, false, 2},
        // No fallback through a proxy.
        {"HTTP proxy to TLS 1.2 only", trust,
         [&](VTlsConnection& c) {
             return c.ConnectViaHttpProxy("localhost", port12, "127.0.0.1", http, 5000, nullptr);
         },
         VTlsConnection::kErrorHandshake, false},
        {"TLS 1.2 only, staple required",
         [](VTlsConnection& c) {
             Trust(c);
             // This demand also rules out the fallback: the row expects one TCP attempt and the
             // staple's error number, while the same server without the demand gets a second
             // connection.
             c.requireOcsp = true;
         },
         direct(port12), VTlsConnection::kErrorOcsp, false},
        {"HTTP proxy, unknown issuer", [](VTlsConnection& c) { c.SetUseSystemStore(false); },
         [&](VTlsConnection& c) {
             return c.ConnectViaHttpProxy("localhost", port13, "127.0.0.1", http, 5000, nullptr);
         },
         VTlsConnection::kErrorCertificate, true},
        // Through a proxy a required staple is not substituted for a handshake failure.
        {"SOCKS5 to TLS 1.2 only, staple required",
         [](VTlsConnection& c) {
             Trust(c);
             c.requireOcsp = true;
         },
         [&](VTlsConnection& c) {
             return c.ConnectViaSocks5("127.0.0.1", port12, "127.0.0.1", socks5, "user", "pass", 5000);
         },
         VTlsConnection::kErrorHandshake, false},
    };
    for (const Case& c : cases) {
        attempts_ = 0;
        VEventLoop loop;
        // Kept in a vector so that the relay can be added where it is needed. In the other rows it
        // would wait for a client that does not come.
        std::vector<std::function<void()>> bodies = {[&] {
            VTlsConnection conn(&loop);
            c.configure(conn);
            EXPECT_FALSE(c.connect(conn)) << c.name;
            EXPECT_EQ(conn.lastError, c.error) << c.name;
            EXPECT_EQ(conn.tls13Accepted, c.tls13Accepted) << c.name;
            EXPECT_FALSE(conn.established) << c.name;
            EXPECT_EQ(conn.socket, nullptr) << c.name;
            // The private key of the key exchange must not outlive a failed attempt, whichever
            // check ended it.
            EXPECT_TRUE(vtest::AllZero(conn.x25519Private, sizeof conn.x25519Private)) << c.name;
            // Bytes left over from the failed stream would otherwise be read as the beginning of
            // the next one.
            EXPECT_EQ(conn.recordBytes, 0) << c.name;
        }};
        if (c.relayed) bodies.push_back([&] { TlsConnectCorruptingRelay(&loop, &relay, port13); });
        vtest::RunCoroutines(loop, bodies);
        // The relay's own connection to the server counts too.
        EXPECT_EQ(attempts_, c.attempts + (c.relayed ? 1 : 0)) << c.name;
    }
}

// A failed attempt leaves the connection new: fixed settings connect it.
TEST_F(TlsConnectEndToEnd, TheOwnerMayTryAgain) {
    VEventLoop loop;
    vtest::RunCoroutines(loop, {[&] {
                             VTlsConnection conn(&loop);
                             // Called once for both attempts: the second one succeeds only if the
                             // trust settings outlive the failure of the first.
                             Trust(conn);
                             conn.SetPinnedKeys("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
                             EXPECT_FALSE(conn.Connect("localhost", tls13_->Port(), 5000));
                             EXPECT_EQ(conn.lastError, VTlsConnection::kErrorPinnedKey);
                             // A null list takes the pin away; the certificate is then judged by
                             // the test CA alone.
                             conn.SetPinnedKeys(nullptr);
                             EXPECT_TRUE(conn.Connect("localhost", tls13_->Port(), 5000));
                             // The error number of the failed attempt must be gone after a
                             // success.
                             EXPECT_EQ(conn.lastError, 0);
                             conn.Close();
                             // Close is final, unlike a failed attempt: a closed connection
                             // refuses to connect again, even with settings that worked a moment
                             // before.
                             EXPECT_FALSE(conn.Connect("localhost", tls13_->Port(), 5000));
                         }});
}
