// The plain exchange against a scripted server on loopback that sends bytes a real server never
// does: interim replies in one read, odd status lines, duplicate lengths, bad chunk sizes,
// trailers, HTTP/1.0, early ends, a kept connection closed while idle, and huge announced lengths.
// The server records every request so that the bytes we write are checked too.
#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Async/VTcpSocket.h"
#include "Net/Http/VHttpClient.h"

#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Plays canned replies from a loopback server to the client, then checks what the client made of
// them and which bytes it sent. Each HttpScriptedConnection scripts one accepted connection, in
// the order of accepting. Run puts the server and the client body on one loop; Serve accepts and
// spawns ServeConnection, which reads a request, records it and sends the next reply. When the
// client body ends, it sets a flag and pokes the listener so that a waiting accept returns. The
// later tests also swap the client's clock and sleep, which are shared by all clients and must be
// put back.
struct HttpScriptedConnection {
    std::vector<std::string> replies;  // one per request read
    bool closeAfter = false;           // hang up at once after the last reply
    // ReadRequest then stops at the blank line, so the record holds body bytes just if they came
    // in the same read as the head.
    bool replyAfterHead = false;       // answer before reading any request body
};

// One object serves one call of Run: done_ is never cleared and accepted_ never restarts. The
// script is matched by position, so a client that opens connections in another order gets other
// replies.
class HttpScriptedServer {
public:
    explicit HttpScriptedServer(std::vector<HttpScriptedConnection> script) : script_(std::move(script)) {}

    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(listener_.Port()) + path;
    }
    uint16_t Port() const { return listener_.Port(); }
    // In the order the requests were read, across all connections. A request that broke off before
    // its end is not in the list.
    const std::vector<std::string>& Requests() const { return requests_; }
    // Tells a test whether connections were reused: two requests with one accept shared a
    // connection. The final poke is not counted.
    int Accepted() const { return accepted_; }

    // Runs the server and the client body as coroutines on one loop until both end.
    void Run(const std::function<void(VEventLoop*)>& client) {
        VEventLoop loop;
        vtest::RunCoroutines(loop, {[&] { Serve(&loop); },
                                    [&] {
                                        client(&loop);
                                        // Has to come before Poke. Serve looks at the flag once
                                        // its accept returns, and would otherwise take the wake-up
                                        // for the next scripted connection.
                                        done_ = true;
                                        listener_.Poke();
                                    }});
    }

private:
    // One request: the head, then a Content-Length or chunked body unless told to answer first.
    bool ReadRequest(VTcpSocket& peer, bool headOnly, std::string* out) {
        // Starts empty on each call. Bytes read past the end of a request stay with that request,
        // so the client must wait for a reply before it sends the next one.
        std::string data;
        char buffer[4096];
        size_t headEnd;
        // The head may arrive in pieces, and the blank line itself may be cut in two, so the whole
        // text is searched again after each read.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            const int32_t n = peer.Recv(buffer, sizeof buffer, 5000);
            // A close, an error and five seconds of silence all end the request as unread.
            if (n <= 0) return false;
            data.append(buffer, size_t(n));
        }
        std::string lower = data.substr(0, headEnd);
        // Field names are matched in lower case; the recorded text keeps the client's own
        // spelling. The cast keeps negative char values away from tolower.
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        // The 4 covers the blank line, so want counts the bytes from the start of the head to the
        // end of the body.
        size_t want = headEnd + 4;
        const size_t length = lower.find("content-length: ");
        // 16 is the length of "content-length: ", and stoul stops at the CR after the digits. With
        // "Content-Length: 5", want grows by 5.
        if (!headOnly && length != std::string::npos) want += std::stoul(lower.substr(length + 16));
        const bool chunked = !headOnly && lower.find("transfer-encoding: chunked") != std::string::npos;
        // A chunked body has no length to count, so reading goes on until the zero chunk and its
        // blank line appear after the head.
        while (data.size() < want || (chunked && data.find("0\r\n\r\n", headEnd) == std::string::npos)) {
            const int32_t n = peer.Recv(buffer, sizeof buffer, 5000);
            if (n <= 0) return false;
            data.append(buffer, size_t(n));
        }
        *out = data;
        return true;
    }

    // Accepts the scripted connections in turn; each is served by a coroutine of its own, so a
    // connection the client keeps open does not hold up the next one.
    void Serve(VEventLoop* loop) {
        for (size_t index = 0; index < script_.size(); ++index) {
            const int fd = listener_.Accept(loop);
            // With done_ set, the accepted descriptor comes from the wake-up and not from the
            // client: it is closed without being counted. This also ends Serve when the client
            // used fewer connections than scripted.
            if (fd < 0 || done_) {
                if (fd >= 0) close(fd);
                return;
            }
            ++accepted_;
            // On the heap because Serve goes on to the next accept, or returns, while the
            // coroutine still needs it. Once Spawn succeeds, ServeConnection owns both the handler
            // and the descriptor.
            auto* handler = new Handler{this, loop, fd, index};
            if (!VScheduler::Current()->Spawn(
                    [](void* user) { ServeConnection(static_cast<Handler*>(user)); }, handler, 0x40000)) {
                // The coroutine never started, so the descriptor and the handler are still ours to
                // release.
                close(fd);
                delete handler;
                return;
            }
        }
    }

    // Carries the arguments through the single void pointer of Spawn. The server and the loop are
    // borrowed and must outlive the coroutine; the descriptor is handed over.
    struct Handler {
        HttpScriptedServer* server;
        VEventLoop* loop;
        int fd;
        size_t index;
    };

    static void ServeConnection(Handler* handler) {
        HttpScriptedServer* server = handler->server;
        // A reference is enough, since the script does not change after the constructor.
        const HttpScriptedConnection& connection = server->script_[handler->index];
        VTcpSocket peer(handler->loop);
        const bool adopted = peer.Adopt(handler->fd);
        // A failed Adopt leaves the descriptor with us; after a successful one the socket closes
        // it.
        if (!adopted) close(handler->fd);
        // Deleted at this one place, before any wait, so none of the exits below has to think of
        // it. The handler must not be used from here on.
        delete handler;
        if (!adopted) return;
        for (const std::string& reply : connection.replies) {
            std::string request;
            if (!server->ReadRequest(peer, connection.replyAfterHead, &request)) break;
            // Recorded before the reply is sent, so a client body that has its answer can already
            // look at its own request, as the 417 test does.
            server->requests_.push_back(request);
            // A short send means the client has gone away, and the remaining replies would have no
            // reader.
            if (peer.Send(reply.data(), int32_t(reply.size())) != int32_t(reply.size())) break;
        }
        // Leaving the function destroys peer, and that is what hangs up.
        if (connection.closeAfter) return;
        char sink[4096];
        // Keeps the connection open and throws away what arrives, until the client closes or stays
        // silent for five seconds. Without this loop, every connection would end right after its
        // last reply.
        while (peer.Recv(sink, sizeof sink, 5000) > 0) {
        }
    }

    vtest::TcpListener listener_{"127.0.0.1"};
    std::vector<HttpScriptedConnection> script_;
    std::vector<std::string> requests_;
    int accepted_ = 0;
    bool done_ = false;
};

// HTTP/1.1 with a length and no Connection field, so the client can find the end of the body and
// keep the connection.
const std::string kHttpScriptedOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// One reply and what Get should make of it. The status is -1 where no complete, valid head was
// read; after a failure, body holds what had arrived by then. lastError is 0 in the rows that
// succeed.
struct HttpScriptedCase {
    const char* name;
    std::string reply;
    bool ok;
    int32_t status;
    std::string body;
    int32_t lastError;
};

}  // namespace

TEST(HttpScripted, ResponseFramingAndHeadRules) {
    // The announced length is 2^32 + 5. Cut to 32 bits it would be 5, and the client would wrongly
    // accept "01234" as a whole body.
    const std::string bigLength = "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\n0123456789";
    const HttpScriptedCase cases[] = {
        {"interim and final in one read",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: "
         "2\r\n\r\nok",
         true, 200, "ok", 0},
        {"two interim replies", "HTTP/1.1 103 Early\r\n\r\nHTTP/1.1 102 P\r\n\r\n" + kHttpScriptedOk, true,
         200, "ok", 0},
        {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", false, -1, "", 8},
        {"garbage status line", "SSH-2.0-OpenSSH_9.2\r\nx\r\n\r\n", false, -1, "", 8},
        {"equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", true, 200,
         "ok", 0},
        {"unequal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!", false,
         200, "", 1},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n1A;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n"
         "0\r\nX-Trailer: t\r\n\r\n",
         true, 200, "abcdefghijklmnopqrstuvwxyz123", 0},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZ1\r\nabc\r\n0\r\n\r\n",
         false, 200, "", 8},
        {"chunk without its line end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n", false, 200, "ok", 8},
        {"chunk size zz", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         false, 200, "", 8},
        {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabc\r\n0\r\n\r\n",
         false, 200, "", 8},
        {"19-digit chunk size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000000\r\nabc\r\n", false, 200,
         "", 8},
        {"chunk size 2^63-1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc\r\n", false, 200, "",
         8},
        {"Content-Length 2^63-1", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc", false,
         200, "", 63},
        {"closed before the head", "", false, -1, "", 52},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", false, -1, "", 52},
        {"a million-byte head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n", false,
         -1, "", 100},
        {"100,000 header fields",
         "HTTP/1.1 200 OK\r\n" +
             [] {
                 std::string fields;
                 // Six bytes a field make 600,000 bytes, so many tiny fields run into the same
                 // limit as one huge field does.
                 for (int i = 0; i < 100000; ++i) fields += "a: b\r\n";
                 return fields;
             }() +
             "\r\n",
         false, -1, "", 100},
        {"body to the end of the connection", "HTTP/1.0 200 OK\r\n\r\nall of it", true, 200, "all of it", 0},
        {"truncated length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf!", false, 200, "half!",
         18},
        {"truncated chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, 200,
         "ab", 18},
        {"length beyond what a buffer holds", bigLength, false, 200, "", 63},
        {"head above the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n", false,
         -1, "", 100},
        // A Location too long to follow whole is not followed: the 3xx itself is the answer.
        {"overlong Location",
         "HTTP/1.1 302 Found\r\nLocation: /" + std::string(2100, 'l') + "\r\nContent-Length: 4\r\n\r\nmove",
         true, 302, "move", 0},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, 204, "", 0},
    };
    for (const HttpScriptedCase& c : cases) {
        // One connection with one reply, then a hang-up. The close is part of several cases: it
        // ends the body that has no length and cuts the truncated ones short.
        HttpScriptedServer server({{{c.reply}, true}});
        bool ok = false;
        int32_t status = 0;
        int32_t lastError = 0;
        std::string body;
        server.Run([&](VEventLoop* loop) {
            VHttpClient client(loop);
            VHttpResponse response;
            ok = client.Get(server.Url().c_str(), &response, 10000);
            // Copied out because the client and the response are gone when Run returns, and the
            // checks come after it.
            status = response.status;
            body = vtest::Str(response.body);
            lastError = client.lastError;
            // The fields of the interim reply must not leak into the final response, even when
            // both arrive in a single read.
            if (std::string(c.name) == "interim and final in one read") {
                EXPECT_EQ(vtest::Str(response.GetHeader("X-Final")), "1");
                EXPECT_EQ(vtest::Str(response.GetHeader("X-Interim")), "");
            }
        });
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
        EXPECT_EQ(lastError, c.lastError) << c.name;
    }
}

TEST(HttpScripted, RequestHeadsAndBodies) {
    HttpScriptedServer server(
        {{{kHttpScriptedOk, kHttpScriptedOk, kHttpScriptedOk, kHttpScriptedOk}, false}});
    // Lets the producer below tell its first call from the second: the first gives ten bytes, the
    // next returns 0, which ends the body.
    struct Source {
        int calls = 0;
    } source;
    server.Run([&](VEventLoop* loop) {
        VHttpClient client(loop);
        client.keepAlive = 1;
        VHttpResponse response;
        // The null content type becomes application/octet-stream in the recorded head, and the
        // fragment stays off the wire.
        EXPECT_TRUE(client.Post(server.Url("/p?q#frag").c_str(), "hello", 5, nullptr, &response, 10000));
        EXPECT_TRUE(client.AddHeader("ACCEPT: text/plain"));
        EXPECT_TRUE(client.Request("HEAD", server.Url().c_str(), nullptr, 0, nullptr, nullptr, -1, nullptr,
                                   &response, 10000));
        auto produce = [](uint8_t* buffer, int32_t capacity, void* user) -> int32_t {
            auto* s = static_cast<Source*>(user);
            if (s->calls++ > 0) return 0;
            EXPECT_GE(capacity, 10);
            std::memcpy(buffer, "0123456789", 10);
            return 10;
        };
        // A length of -1 means unknown, so the producer's bytes go out chunked.
        EXPECT_TRUE(client.Request("PUT", server.Url("/c").c_str(), nullptr, 0, produce, &source, -1,
                                   "text/x", &response, 10000));
        // Without this reset the producer would report the end at once, and the promised ten bytes
        // would be missing.
        source.calls = 0;
        // The same producer with its length stated: the body now goes out plain under a
        // Content-Length.
        EXPECT_TRUE(client.Request("PUT", server.Url("/s").c_str(), nullptr, 0, produce, &source, 10, nullptr,
                                   &response, 10000));
        EXPECT_EQ(response.newConnection, 0);  // every request on the one kept connection
    });
    ASSERT_EQ(server.Accepted(), 1);
    const std::vector<std::string>& r = server.Requests();
    // An assertion and not an expectation, because the lines below index the list.
    ASSERT_EQ(r.size(), 4u);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
    // The whole request is compared, so the order of the fields is fixed here as well.
    EXPECT_EQ(r[0], "POST /p?q HTTP/1.1\r\n" + host +
                        "User-Agent: Velmor/1.0\r\nAccept: */*\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
    EXPECT_EQ(r[1], "HEAD / HTTP/1.1\r\n" + host +
                        "User-Agent: Velmor/1.0\r\nConnection: keep-alive\r\nACCEPT: text/plain\r\n\r\n");
    EXPECT_NE(r[2].find("Content-Type: text/x\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
    // The chunk size is hexadecimal: "a" stands for the ten bytes that follow.
    EXPECT_EQ(r[2].substr(r[2].find("\r\n\r\n") + 4), "a\r\n0123456789\r\n0\r\n\r\n");
    EXPECT_NE(r[3].find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(r[3].substr(r[3].find("\r\n\r\n") + 4), "0123456789");
}

TEST(HttpScripted, KeptConnectionClosedWhileIdleIsRetriedOnce) {
    // The first connection answers once and hangs up; the second request finds it dead.
    HttpScriptedServer server({{{kHttpScriptedOk}, true}, {{kHttpScriptedOk}, false}});
    server.Run([&](VEventLoop* loop) {
        VHttpClient client(loop);
        client.keepAlive = 1;
        VHttpResponse response;
        ASSERT_TRUE(client.Get(server.Url("/1").c_str(), &response, 10000));
        EXPECT_EQ(response.newConnection, 1);
        // Succeeds although the kept connection is dead: the client notices that and repeats the
        // request on a new one, as the flag on the next line shows.
        ASSERT_TRUE(client.Get(server.Url("/2").c_str(), &response, 10000)) << client.lastError;
        EXPECT_EQ(response.newConnection, 1);
        EXPECT_EQ(vtest::Str(response.body), "ok");
        // The attempt that failed on the dead connection is not counted as a request.
        EXPECT_EQ(client.requestsDone, 2);
    });
    EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpScripted, ConnectionKeptOrClosedByResponse) {
    // HTTP/1.0 without keep-alive closes the kept connection; HTTP/1.1 without a Connection header
    // keeps it.
    HttpScriptedServer server({{{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false},
                               {{kHttpScriptedOk, kHttpScriptedOk}, false}});
    server.Run([&](VEventLoop* loop) {
        VHttpClient client(loop);
        client.keepAlive = 1;
        VHttpResponse response;
        ASSERT_TRUE(client.Get(server.Url().c_str(), &response, 10000));
        // The server left this connection open, so it was the client that closed it, because of
        // the version in the reply.
        EXPECT_EQ(client.KeptPlain(), nullptr);
        ASSERT_TRUE(client.Get(server.Url().c_str(), &response, 10000));
        EXPECT_NE(client.KeptPlain(), nullptr);
        ASSERT_TRUE(client.Get(server.Url().c_str(), &response, 10000));
        EXPECT_EQ(response.newConnection, 0);
    });
    // The first request used one connection; the second and third shared the other.
    EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpScripted, ExpectContinueRefusedBeforeTheBody) {
    // Answers from the head alone and then stays open, so it is up to the client to see that this
    // connection cannot be used again.
    HttpScriptedConnection refusing{
        {"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"}, false, true};
    HttpScriptedServer server({refusing});
    server.Run([&](VEventLoop* loop) {
        VHttpClient client(loop);
        client.expectContinue = 1;
        client.keepAlive = 1;
        VHttpResponse response;
        // A 417 is still a complete answer: the call returns true and the refusal shows in the
        // status.
        ASSERT_TRUE(client.Post(server.Url().c_str(), "body!", 5, "text/plain", &response, 10000));
        EXPECT_EQ(response.status, 417);
        // The server still waits for the announced body: the connection cannot carry another request.
        EXPECT_EQ(client.KeptPlain(), nullptr);
        EXPECT_EQ(client.bytesSent, int64_t(server.Requests().at(0).size()));  // the body never went out
    });
    ASSERT_EQ(server.Requests().size(), 1u);
    // The search text ends with the blank line, so Expect is also the last field of the head.
    EXPECT_NE(server.Requests()[0].find("Expect: 100-continue\r\n\r\n"), std::string::npos);
}

TEST(HttpScripted, BodyLimitsAndCallbacks) {
    struct Collected {
        std::string body;
        int calls = 0;
    };
    HttpScriptedServer server(
        {{{"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x')}, true},
         {{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"}, true}});
    server.Run([&](VEventLoop* loop) {
        VHttpClient client(loop);
        // One byte less than the first reply announces, so the body is refused and none of it is
        // stored.
        client.maxBody = 100;
        VHttpResponse response;
        EXPECT_FALSE(client.Get(server.Url().c_str(), &response, 10000));
        EXPECT_EQ(client.lastError, VHttpClient::kErrorTooLarge);
        EXPECT_TRUE(response.body.IsEmpty());

        Collected collected;
        // Zero selects the default limit again, which the six-byte reply is well below.
        client.maxBody = 0;
        client.callbackUser = &collected;
        client.bodyCallback = [](const uint8_t* data, int32_t length, void* user) {
            auto* c = static_cast<Collected*>(user);
            c->body.append(reinterpret_cast<const char*>(data), size_t(length));
            // The count is already 1 on the first call, so the comparison is false and the
            // callback asks to stop.
            return ++c->calls < 1;  // stop after the first piece
        };
        // A stop asked for by the callback is no failure.
        EXPECT_TRUE(client.Get(server.Url().c_str(), &response, 10000));
        EXPECT_EQ(collected.body, "abcdef");
        // With a body callback set, the bytes go to it and the response keeps none.
        EXPECT_TRUE(response.body.IsEmpty());
    });
}

TEST(HttpScripted, RedirectsFollowMethodAndBodyRules) {
    auto redirect = [](int code, const std::string& location) {
        return "HTTP/1.1 " + std::to_string(code) + " R\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\n\r\n";
    };
    HttpScriptedServer server(
        {{{redirect(302, "/a"), redirect(307, "/b"), kHttpScriptedOk, redirect(308, "/c"), kHttpScriptedOk},
          false},
         {{redirect(301, "/1"), redirect(301, "/2"), redirect(301, "/3"), redirect(301, "/4"),
           redirect(301, "/5"), redirect(301, "/6")},
          false}});
    server.Run([&](VEventLoop* loop) {
        VHttpClient client(loop);
        // The script places whole redirect chains on one connection, so the client has to keep it
        // between the steps.
        client.keepAlive = 1;
        VHttpResponse response;
        ASSERT_TRUE(client.Request("POST", server.Url("/").c_str(), "data", 4, nullptr, nullptr, -1,
                                   "text/plain", &response, 10000));
        EXPECT_EQ(response.status, 200);
        // The 302 leads to "/a" and the 307 to "/b", where the 200 ends the chain.
        EXPECT_EQ(response.redirectCount, 2);
        ASSERT_TRUE(client.Request("POST", server.Url("/x").c_str(), "data", 4, nullptr, nullptr, -1, nullptr,
                                   &response, 10000));
        EXPECT_EQ(response.redirectCount, 1);
        // The first connection has used its five replies. Closing it makes the next chain open the
        // second one, where the six 301 replies wait.
        client.CloseKept();
        ASSERT_TRUE(client.Get(server.Url("/0").c_str(), &response, 10000));
        // At the limit of five the client stops and hands over the sixth 301 as the answer, with
        // success and not as an error.
        EXPECT_EQ(response.status, 301);
        EXPECT_EQ(response.redirectCount, 5);
    });
    const std::vector<std::string>& r = server.Requests();
    // Three requests for the first chain, two for the second and six for the third: 3 + 2 + 6 =
    // 11.
    ASSERT_EQ(r.size(), 11u);
    // 302 on a POST: a GET without body or Content-Type; 307 then keeps the GET.
    EXPECT_EQ(r[1].substr(0, 14), "GET /a HTTP/1.");
    // The common prefix rules out Content-Type and Content-Length together.
    EXPECT_EQ(r[1].find("Content-"), std::string::npos);
    EXPECT_EQ(r[2].substr(0, 14), "GET /b HTTP/1.");
    // 308 keeps the POST and its body.
    EXPECT_EQ(r[4].substr(0, 15), "POST /c HTTP/1.");
    EXPECT_EQ(r[4].substr(r[4].size() - 4), "data");
    // The third chain starts at index 5 with "/0", so index 10 is "/5", the target of the fifth
    // redirect.
    EXPECT_EQ(r[10].substr(0, 14), "GET /5 HTTP/1.");
}

namespace {

// Moves when a test changes it and at no other time. The scope below does not set it back, so
// tests may count on differences but not on the start value.
int64_t gHttpScriptedNow = 1000000;
int64_t HttpScriptedClock() { return gHttpScriptedNow; }
std::vector<uint32_t> gHttpScriptedSleeps;
// Notes the wait and returns at once without moving the clock, so throttled tests take no real
// time.
void HttpScriptedSleep(VEventLoop*, uint32_t milliseconds) { gHttpScriptedSleeps.push_back(milliseconds); }

// Puts the client's clock and sleep back however the test ends.
struct HttpScriptedClockScope {
    // The list is emptied here because it is global and may still hold the waits of an earlier
    // test.
    HttpScriptedClockScope() {
        VHttpClient::SetClockForTesting(HttpScriptedClock);
        VHttpClient::SetSleepForTesting(HttpScriptedSleep);
        gHttpScriptedSleeps.clear();
    }
    ~HttpScriptedClockScope() {
        // The replacements are set on the class and not on one client, so leaving them in place
        // would change later tests. Null restores the normal clock.
        VHttpClient::SetClockForTesting(nullptr);
        VHttpClient::SetSleepForTesting(nullptr);
    }
};

}  // namespace

TEST(HttpScripted, ParkedConnectionExpiresAfterItsIdleTime) {
    HttpScriptedClockScope clock;
    // Two origins on one port: 127.0.0.1 and localhost. The third request returns to the first
    // after its parked connection went stale, the fourth to the second while it is fresh.
    HttpScriptedServer server(
        {{{kHttpScriptedOk}}, {{kHttpScriptedOk, kHttpScriptedOk}}, {{kHttpScriptedOk}}});
    const std::string other = "http://localhost:" + std::to_string(server.Port()) + "/";
    server.Run([&](VEventLoop* loop) {
        VHttpClient client(loop);
        client.keepAlive = 1;
        // The listener is bound to an IPv4 address, while localhost may resolve to ::1 first.
        client.addressFamily = 4;
        VHttpResponse response;
        ASSERT_TRUE(client.Get(server.Url().c_str(), &response, 10000));
        ASSERT_TRUE(client.Get(other.c_str(), &response, 10000)) << client.lastError;
        EXPECT_EQ(response.newConnection, 1);
        // The jump makes the first connection stale, as it was parked when the second request
        // began. The localhost one is parked when the third request begins, after the jump, so its
        // idle time starts there.
        gHttpScriptedNow += 90001;
        ASSERT_TRUE(client.Get(server.Url().c_str(), &response, 10000));
        EXPECT_EQ(response.newConnection, 1);
        ASSERT_TRUE(client.Get(other.c_str(), &response, 10000));
        EXPECT_EQ(response.newConnection, 0);
    });
    EXPECT_EQ(server.Accepted(), 3);
}

TEST(HttpScripted, RateLimitsSleepByTheClock) {
    HttpScriptedClockScope clock;
    // The same 40,000 bytes go out as the request and come back as the reply: in pieces of 16384
    // bytes that is 16384 + 16384 + 7232.
    const std::string body(40000, 'b');
    HttpScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + body}, true}});
    server.Run([&](VEventLoop* loop) {
        VHttpClient client(loop);
        client.maxSendRate = 16384;  // bytes per second: each 16384-byte piece is due a second later
        client.maxReceiveRate = 1000000;
        VHttpResponse response;
        ASSERT_TRUE(
            client.Post(server.Url().c_str(), body.data(), int32_t(body.size()), nullptr, &response, 10000));
        // A plain comparison, so that a failure does not print 40,000 letters twice.
        EXPECT_TRUE(vtest::Str(response.body) == body);
    });
    // The clock stands still: the send throttle asks for 1000, 2000 and 2441 ms after the three
    // pieces; the receive throttle then for 40 ms at most (the whole body at 10^6 bytes/s).
    ASSERT_GE(gHttpScriptedSleeps.size(), 4u);
    EXPECT_EQ(gHttpScriptedSleeps[0], 1000u);
    EXPECT_EQ(gHttpScriptedSleeps[1], 2000u);
    // 40000 * 1000 / 16384 is 2441.4, rounded down. Each wait is counted from the start of
    // sending, because the clock never moves.
    EXPECT_EQ(gHttpScriptedSleeps[2], 2441u);
    // The number of receive waits depends on how the reads were cut, so just the last one, with
    // the whole body in, has a known value.
    EXPECT_EQ(gHttpScriptedSleeps.back(), 40u);
}

TEST(HttpScripted, RefusedBodyIsNeverReadAsTheNextResponse) {
    // The header callback refuses a body that then stays unread on the kept connection: the next
    // request must go out on a new connection, or it would read that body as its answer.
    const std::string refused =
        "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nHTTP/1.1 200 OK\r\nX-Fake: 1\r\n\r\n";
    // The refused body is itself a complete head of 17 + 11 + 2 = 30 bytes. A client that reused
    // the connection would take it for a valid reply and show X-Fake.
    HttpScriptedServer server({{{refused}, false}, {{kHttpScriptedOk}, false}});
    struct Seen {
        int heads = 0;
        // Each report is packed into one number, received * 1000 + total, which is unambiguous
        // while the total stays below 1000.
        std::vector<int64_t> progress;
    } seen;
    server.Run([&](VEventLoop* loop) {
        VHttpClient client(loop);
        client.keepAlive = 1;
        client.callbackUser = &seen;
        client.headerCallback = [](VHttpResponse*, void* user) {
            // Returns false for the first head and true for the second, so the first body is
            // refused and the second is read.
            return ++static_cast<Seen*>(user)->heads > 1;
        };
        client.bodyCallback = [](const uint8_t*, int32_t, void*) { return true; };
        client.progressUser = &seen;
        client.progressCallback = [](int64_t received, int64_t total, void* user) {
            static_cast<Seen*>(user)->progress.push_back(received * 1000 + total);
        };
        VHttpResponse response;
        // Refusing the body in the callback still counts as a successful request.
        ASSERT_TRUE(client.Get(server.Url().c_str(), &response, 10000));
        EXPECT_EQ(client.KeptPlain(), nullptr);
        ASSERT_TRUE(client.Get(server.Url().c_str(), &response, 10000));
        EXPECT_EQ(response.newConnection, 1);
        EXPECT_EQ(vtest::Str(response.GetHeader("X-Fake")), "");
    });
    EXPECT_EQ(seen.heads, 2);
    // The refused response adds no entry, because none of its body was read.
    EXPECT_EQ(seen.progress, std::vector<int64_t>{2 * 1000 + 2});  // two of two bytes, once
}
