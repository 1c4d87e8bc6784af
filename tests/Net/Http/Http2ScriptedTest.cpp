// The HTTP/2 driver against scripted python3-h2 servers on loopback that misbehave on purpose:
// resets, GOAWAY with and without an error, interim heads, short bodies, early closes, refused
// heads, oversized bodies and SETTINGS that come late. The server logs the resets it receives,
// so that the frames we send back are checked too.
#include "Async/VEventLoop.h"
#include "Net/Http/VHttp2Session.h"
#include "Net/Http/VHttpClient.h"

#include "support/Http2Fetch.h"
#include "support/ServerProcess.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kHttp2ScriptedPython = "/usr/bin/python3";

// argv: port, mode. Mode "paths" answers by path; "close" hangs up on every connection once it
// has read the request, before sending a byte; "push" answers every request with a pushed
// response first, sent before its acknowledgement of our SETTINGS (so the push is legal even
// though they say ENABLE_PUSH 0), and logs the RST_STREAM frames we send for pushed streams;
// "late-settings" holds its SETTINGS until no new stream has come for a while, then reports how
// many streams it saw before.
const char* const kHttp2ScriptedServer = R"PY(
import socket, sys, select
import h2.config, h2.connection, h2.events

port, mode = int(sys.argv[1]), sys.argv[2]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', port))
listener.listen(16)

def log(text):
    sys.stdout.write(text + '\n')
    sys.stdout.flush()

def read_until_headers(sock, buffered=b''):
    # Returns the bytes up to and with the first HEADERS frame after the 24-byte preface.
    while True:
        at = 24
        while at + 9 <= len(buffered):
            length = int.from_bytes(buffered[at:at + 3], 'big')
            if buffered[at + 3] == 1 and at + 9 + length <= len(buffered):
                return buffered
            at += 9 + length
        data = sock.recv(65536)
        if not data:
            return buffered
        buffered += data

MALFORMED = {
    '/pseudo-unknown': [(':status', '200'), (':foo', 'bar')],
    '/pseudo-request': [(':status', '200'), (':path', '/x'), (':path', '/y')],
    '/status-twice': [(':status', '200'), (':status', '204')],
}
SETTINGS_ACK = bytes([0, 0, 0, 4, 1, 0, 0, 0, 0])

def frame(kind, flags, sid, payload):
    return len(payload).to_bytes(3, 'big') + bytes([kind, flags]) + sid.to_bytes(4, 'big') + payload

class PushFilter:
    # Holds back our SETTINGS ACKs until the push has gone out, and takes RST_STREAM frames for
    # even (pushed) streams out of the input: the library never opened those streams.
    def __init__(self):
        self.acks = 0
        self.pushed = False
        self.preface = 24
        self.input = b''
    def outgoing(self, data):
        if mode != 'push' or self.pushed:
            return data
        self.acks += data.count(SETTINGS_ACK)
        return data.replace(SETTINGS_ACK, b'')
    def incoming(self, data):
        if mode != 'push':
            return data
        skip = min(self.preface, len(data))
        self.preface -= skip
        out, self.input = data[:skip], self.input + data[skip:]
        while len(self.input) >= 9:
            length = int.from_bytes(self.input[:3], 'big')
            if len(self.input) < 9 + length:
                break
            whole, self.input = self.input[:9 + length], self.input[9 + length:]
            sid = int.from_bytes(whole[5:9], 'big') & 0x7fffffff
            if whole[3] == 3 and sid % 2 == 0:
                log('RST %d %d' % (sid, int.from_bytes(whole[9:13], 'big')))
            else:
                out += whole
        return out

def serve(sock):
    config = h2.config.H2Configuration(client_side=False, header_encoding='utf-8',
                                       validate_outbound_headers=False,
                                       normalize_outbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    before = 0
    if mode == 'late-settings':
        pending = []
        buffered = b''
        seen = set()
        while True:
            ready, _, _ = select.select([sock], [], [], 0.5 if seen else 10)
            if not ready:
                break
            data = sock.recv(65536)
            if not data:
                return
            buffered += data
            # Count HEADERS frames by stream id after the 24-byte preface.
            at = 24
            while at + 9 <= len(buffered):
                length = int.from_bytes(buffered[at:at + 3], 'big')
                if buffered[at + 3] == 1:
                    seen.add(int.from_bytes(buffered[at + 5:at + 9], 'big') & 0x7fffffff)
                at += 9 + length
        before = len(seen)
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        events = conn.receive_data(buffered)
        sock.sendall(conn.data_to_send())
    else:
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        events = []
    held = {}
    push = PushFilter()
    while True:
        for event in events:
            if isinstance(event, h2.events.StreamReset):
                log('RST %d %d' % (event.stream_id, event.error_code))
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.RequestReceived):
                sid = event.stream_id
                path = dict(event.headers)[':path']
                if mode == 'late-settings':
                    conn.send_headers(sid, [(':status', '200'), ('x-before', str(before))], end_stream=True)
                elif mode == 'push':
                    promise = conn.encoder.encode([(':method', 'GET'), (':scheme', 'https'),
                                                   (':authority', '127.0.0.1'), (':path', '/pushed')])
                    pushed = conn.encoder.encode([(':status', '200')])
                    sock.sendall(push.outgoing(conn.data_to_send()) +
                                 frame(5, 4, sid, (2).to_bytes(4, 'big') + promise) +
                                 frame(1, 4, 2, pushed) + frame(0, 1, 2, b'pushed body') +
                                 SETTINGS_ACK * push.acks)
                    push.pushed = True
                    conn.send_headers(sid, [(':status', '200')])
                    conn.send_data(sid, b'main body', end_stream=True)
                elif path in MALFORMED:
                    conn.send_headers(sid, MALFORMED[path])
                elif path == '/plain':
                    conn.send_headers(sid, [(':status', '200'), ('content-length', '5')])
                    conn.send_data(sid, b'hello', end_stream=True)
                elif path == '/rst':
                    conn.reset_stream(sid, 2)
                elif path == '/goaway-error':
                    conn.close_connection(error_code=2)
                elif path == '/interim':
                    conn.send_headers(sid, [(':status', '103'), ('link', '</a>')])
                    conn.send_headers(sid, [(':status', '200'), ('x-final', '1')])
                    conn.send_data(sid, b'done', end_stream=True)
                elif path == '/short':
                    conn.send_headers(sid, [(':status', '200'), ('content-length', '5')])
                    conn.send_data(sid, b'abcd', end_stream=True)
                elif path == '/close-after':
                    conn.send_headers(sid, [(':status', '200')])
                    sock.sendall(conn.data_to_send())
                    sock.close()
                    return
                elif path == '/bad-length':
                    conn.send_headers(sid, [(':status', '200'), ('content-length', '5'),
                                            ('content-length', '6')])
                elif path == '/big':
                    conn.send_headers(sid, [(':status', '200')])
                    conn.send_data(sid, b'x' * 100)
                elif path == '/hold':
                    conn.send_headers(sid, [(':status', '200')])
                elif path == '/held':
                    held[sid] = True
                elif path == '/goaway-graceful':
                    # Written by hand: the library would refuse to answer stream 1 after it.
                    sock.sendall(bytes([0, 0, 8, 7, 0, 0, 0, 0, 0]) + min(held).to_bytes(4, 'big') +
                                 bytes(4))
                    for h in sorted(held):
                        conn.send_headers(h, [(':status', '200')])
                        conn.send_data(h, b'one', end_stream=True)
                    held.clear()
        sock.sendall(push.outgoing(conn.data_to_send()))
        data = sock.recv(65536)
        if not data:
            return
        events = conn.receive_data(push.incoming(data))

while True:
    sock, _ = listener.accept()
    if mode == 'close':
        # Read the whole request first, so that the close is a clean end, not a reset.
        read_until_headers(sock)
        sock.close()
        continue
    try:
        serve(sock)
    except Exception as error:
        log('ERROR %r' % error)
    try:
        sock.close()
    except Exception:
        pass
)PY";

bool Http2ScriptedHavePython() {
    return access(kHttp2ScriptedPython, X_OK) == 0 &&
           vtest::RunTool({kHttp2ScriptedPython, "-c", "import h2.connection"}).exitCode == 0;
}

std::unique_ptr<vtest::ServerProcess> Http2ScriptedStart(const std::string& mode) {
    auto server = std::make_unique<vtest::ServerProcess>();
    const bool started = server->Start([&](uint16_t port, const std::string&) {
        return std::vector<std::string>{kHttp2ScriptedPython, "-c", kHttp2ScriptedServer,
                                        std::to_string(port), mode};
    });
    EXPECT_TRUE(started) << server->Failure();
    if (!started) return nullptr;
    return server;
}

// Waits (with a deadline for a hung server) until the server's log holds text.
bool Http2ScriptedLogShows(const vtest::ServerProcess& server, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (server.Log().find(text) != std::string::npos) return true;
        usleep(2000);
    }
    return false;
}

using Http2ScriptedResult = vtest::Http2FetchResult;

void Http2ScriptedRun(uint16_t port, const std::function<void(VHttpClient&)>& setUp,
                      const std::vector<std::function<void(VHttpClient&)>>& bodies) {
    vtest::Http2RunShared(port, setUp, bodies);
}

Http2ScriptedResult Http2ScriptedGet(VHttpClient& client, uint16_t port, const char* path) {
    return vtest::Http2Fetch(client, port, "GET", path, std::string(), 5000);
}

class Http2Scripted : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Http2ScriptedHavePython()) return;
        server_ = Http2ScriptedStart("paths");
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (!Http2ScriptedHavePython()) GTEST_SKIP() << "python3-h2 is not installed";
        ASSERT_TRUE(server_);
    }
    static uint16_t Port() { return server_->Port(); }

    static std::unique_ptr<vtest::ServerProcess> server_;
};
std::unique_ptr<vtest::ServerProcess> Http2Scripted::server_;

// One request per connection; each row names the answer's path and what the stream ends as.
TEST_F(Http2Scripted, AnswersEndAsTheirFramesSay) {
    struct Row {
        const char* path;
        bool ok;
        int32_t error;
        int32_t status;
        const char* body;
    };
    const Row rows[] = {
        {"/plain", true, 0, 200, "hello"},    {"/rst", false, 56, -1, ""},
        {"/goaway-error", false, 56, -1, ""}, {"/interim", true, 0, 200, "done"},
        {"/short", false, 18, 200, "abcd"},   {"/close-after", false, 56, 200, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        Http2ScriptedResult result;
        Http2ScriptedRun(Port(), nullptr,
                         {[&](VHttpClient& client) { result = Http2ScriptedGet(client, Port(), row.path); }});
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(result.lastError, row.error);
        EXPECT_EQ(result.status, row.status);
        if (row.ok || row.error == 18) {
            EXPECT_EQ(result.body, row.body);
        }
        EXPECT_EQ(result.truncated, row.error == 18 ? 1 : 0);
        if (std::string(row.path) == "/interim") {
            EXPECT_EQ(result.raw, "x-final: 1\r\n");  // the 103 head is dropped
        }
    }
}

// A refused head and an oversized body reset the stream with the right code, which the server
// logs; so does a header callback that declines the body.
TEST_F(Http2Scripted, RefusedStreamsAreReset) {
    struct Row {
        const char* path;
        int32_t error;
        const char* rst;  // the code the server must see, after the stream id
    };
    const Row rows[] = {
        {"/bad-length", 1, " 1"},  // PROTOCOL_ERROR
        {"/big", 63, " 8"},        // CANCEL: over the maximum body
        {"/hold", 0, " 8"},        // CANCEL: the header callback said no
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string before = server_->Log();
        Http2ScriptedResult result;
        Http2ScriptedRun(Port(),
                         [&](VHttpClient& client) {
                             client.maxBody = 10;
                             if (row.error == 0) {
                                 client.bodyCallback = [](const uint8_t*, int32_t, void*) { return true; };
                                 client.headerCallback = [](VHttpResponse*, void*) { return false; };
                             }
                         },
                         {[&](VHttpClient& client) { result = Http2ScriptedGet(client, Port(), row.path); }});
        EXPECT_EQ(result.ok, row.error == 0);
        EXPECT_EQ(result.lastError, row.error);
        // Stream 1 of a fresh connection, each time.
        EXPECT_TRUE(Http2ScriptedLogShows(*server_, std::string("RST 1") + row.rst))
            << server_->Log().substr(before.size());
    }
}

// A graceful GOAWAY naming stream 1 while streams 1 and 3 run: stream 3 fails at once, stream 1
// still gets its answer.
TEST_F(Http2Scripted, GracefulGoAwayLetsTakenStreamsFinish) {
    Http2ScriptedResult first;
    Http2ScriptedResult second;
    Http2ScriptedRun(
        Port(), nullptr,
        {[&](VHttpClient& client) { first = Http2ScriptedGet(client, Port(), "/held"); },
         [&](VHttpClient& client) { second = Http2ScriptedGet(client, Port(), "/goaway-graceful"); }});
    EXPECT_TRUE(first.ok) << first.lastError;
    EXPECT_EQ(first.body, "one");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.lastError, 56);
}

// Several coroutines on one connection all complete, whichever of them reads.
TEST_F(Http2Scripted, CoroutinesShareOneConnection) {
    std::vector<Http2ScriptedResult> results(5);
    std::vector<std::function<void(VHttpClient&)>> bodies;
    for (size_t i = 0; i < results.size(); ++i)
        bodies.push_back(
            [&, i](VHttpClient& client) { results[i] = Http2ScriptedGet(client, Port(), "/plain"); });
    Http2ScriptedRun(Port(), nullptr, bodies);
    for (const Http2ScriptedResult& result : results) {
        EXPECT_TRUE(result.ok) << result.lastError;
        EXPECT_EQ(result.body, "hello");
    }
}

// A header block too large to encode fails its request at once with 55 instead of being offered
// again on every pass; the session takes no further streams.
TEST_F(Http2Scripted, UnencodableHeadersFailAtOnce) {
    Http2ScriptedResult result;
    bool refusing = false;
    Http2ScriptedRun(Port(),
                     [](VHttpClient& client) {
                         client.extraHeaders =
                             VString(("X-Big: " + std::string(0x1000000, 'a') + "\r\n").c_str());
                     },
                     {[&](VHttpClient& client) {
                         result = Http2ScriptedGet(client, Port(), "/plain");
                         refusing = client.KeptHttp2Session()->IsClosed();
                     }});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.lastError, 55);
    EXPECT_TRUE(refusing);
}

// RFC 9113 8.3: a response head holds one :status and no other pseudo-header field. Anything
// else is malformed: the stream is reset with PROTOCOL_ERROR and the request fails with its own
// number. (A pseudo-header field after a regular one is refused by the header block decoder
// itself, which ends the connection.)
TEST_F(Http2Scripted, MalformedPseudoHeadersResetTheStream) {
    for (const char* path : {"/pseudo-unknown", "/pseudo-request", "/status-twice"}) {
        SCOPED_TRACE(path);
        const std::string before = server_->Log();
        Http2ScriptedResult result;
        Http2ScriptedRun(Port(), nullptr,
                         {[&](VHttpClient& client) { result = Http2ScriptedGet(client, Port(), path); }});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.lastError, VHttpClient::kErrorHttp2Malformed);
        EXPECT_TRUE(Http2ScriptedLogShows(*server_, "RST 1 1")) << server_->Log().substr(before.size());
    }
}

// Our SETTINGS refuse push. A promise sent before the server acknowledged them is still legal:
// its stream is cancelled with RST_STREAM, its frames are dropped, and the request it came with
// gets its own answer.
TEST(Http2ScriptedAlone, PushPromiseIsCancelled) {
    if (!Http2ScriptedHavePython()) GTEST_SKIP() << "python3-h2 is not installed";
    const std::unique_ptr<vtest::ServerProcess> server = Http2ScriptedStart("push");
    ASSERT_TRUE(server);
    Http2ScriptedResult result;
    Http2ScriptedRun(server->Port(), nullptr, {[&](VHttpClient& client) {
                         result = Http2ScriptedGet(client, server->Port(), "/main");
                     }});
    EXPECT_TRUE(result.ok) << result.lastError;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "main body");
    EXPECT_TRUE(Http2ScriptedLogShows(*server, "RST 2 8")) << server->Log();
}

TEST(Http2ScriptedAlone, CloseBeforeAnyByteIsAnEmptyReply) {
    if (!Http2ScriptedHavePython()) GTEST_SKIP() << "python3-h2 is not installed";
    const std::unique_ptr<vtest::ServerProcess> server = Http2ScriptedStart("close");
    ASSERT_TRUE(server);
    Http2ScriptedResult result;
    Http2ScriptedRun(server->Port(), nullptr, {[&](VHttpClient& client) {
                         result = Http2ScriptedGet(client, server->Port(), "/plain");
                     }});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.lastError, 52);
}

// Until the server's SETTINGS arrive only one stream may be open; the rest follow them.
TEST(Http2ScriptedAlone, OneStreamUntilTheSettingsArrive) {
    if (!Http2ScriptedHavePython()) GTEST_SKIP() << "python3-h2 is not installed";
    const std::unique_ptr<vtest::ServerProcess> server = Http2ScriptedStart("late-settings");
    ASSERT_TRUE(server);
    std::vector<VHttpResponse> responses(3);
    std::vector<bool> ok(3, false);
    std::vector<std::function<void(VHttpClient&)>> bodies;
    for (size_t i = 0; i < responses.size(); ++i) {
        bodies.push_back([&, i](VHttpClient& client) {
            ok[i] = client.ExchangeHttp2(client.KeptHttp2(), "GET", "127.0.0.1", server->Port(), "/", nullptr,
                                         0, nullptr, &responses[i], 5000);
        });
    }
    Http2ScriptedRun(server->Port(), nullptr, bodies);
    for (size_t i = 0; i < responses.size(); ++i) {
        EXPECT_TRUE(ok[i]);
        EXPECT_STREQ(responses[i].GetHeader("x-before").Data(), "1");
    }
}

}  // namespace
