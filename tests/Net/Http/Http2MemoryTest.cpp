// The HTTP/2 driver on an in-memory connection: a write that fails leaves the request failed with
// the send error, and every allocation that fails during an exchange ends it with a clean error
// (the memory error when the read buffer or the response cannot be had), never a false success.
#include "Net/Http/VAltSvcCache.h"
#include "Async/VEventLoop.h"
#include "Base/Time/VTime.h"
#include "Net/Http/VHttp2Connection.h"
#include "Net/Http/VHttpClient.h"

#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// A server's whole answer to stream 1: empty SETTINGS, HEADERS ":status: 200" (static index 8),
// DATA "hello" with END_STREAM.
const uint8_t kHttp2MemoryAnswer[] = {0,   0,   0,   4,  0, 0, 0, 0, 0,        // SETTINGS
                                      0,   0,   1,   1,  4, 0, 0, 0, 1, 0x88,  // HEADERS, END_HEADERS
                                      0,   0,   5,   0,  1, 0, 0, 0, 1, 'h',
                                      'e', 'l', 'l', 'o'};  // DATA, END_STREAM

// The same answer with an "alt-svc: h2=\":8443\"" field (a literal without indexing).
const uint8_t kHttp2MemoryAltSvcAnswer[] = {
    0,   0,   0,   4,   0,  0,   0,   0,   0,  // SETTINGS
    0,   0,   21,  1,   4,  0,   0,   0,   1,   0x88, 0,   7,   'a', 'l', 't',
    '-', 's', 'v', 'c', 10, 'h', '2', '=', '"', ':',  '8', '4', '4', '3', '"',  // HEADERS, END_HEADERS
    0,   0,   5,   0,   1,  0,   0,   0,   1,   'h',  'e', 'l', 'l', 'o'};      // DATA, END_STREAM

class Http2MemoryConnection final : public VHttp2Connection {
public:
    explicit Http2MemoryConnection(int32_t failingWrite, bool altSvc = false)
        : failingWrite_(failingWrite), altSvc_(altSvc) {}
    int32_t Read(uint8_t* buffer, int32_t capacity, int32_t) override {
        if (answered_) return -2;  // nothing more comes: a time-out
        answered_ = true;
        const uint8_t* answer = altSvc_ ? kHttp2MemoryAltSvcAnswer : kHttp2MemoryAnswer;
        const int32_t size =
            altSvc_ ? int32_t(sizeof kHttp2MemoryAltSvcAnswer) : int32_t(sizeof kHttp2MemoryAnswer);
        const int32_t n = size < capacity ? size : capacity;
        std::memcpy(buffer, answer, size_t(n));
        return n;
    }
    int32_t Write(const uint8_t*, int32_t length) override {
        return writes_++ == failingWrite_ ? -1 : length;
    }
    void Close() override {}
    int32_t Writes() const { return writes_; }

private:
    int32_t failingWrite_;
    bool altSvc_;
    int32_t writes_ = 0;
    bool answered_ = false;
};

struct Http2MemoryResult {
    bool ok = false;
    int32_t lastError = 0;
    int32_t status = -1;
    std::string body;
};

// One GET on a fresh client over the in-memory connection; allocations after `budget` fail
// (-1: none fails).
Http2MemoryResult Http2MemoryGet(int32_t failingWrite, int64_t budget) {
    VEventLoop loop;
    VHttpClient client(&loop);
    Http2MemoryConnection connection(failingWrite);
    Http2MemoryResult result;
    if (!client.SetHttp2ConnectionForTesting(&connection)) return result;
    vtest::RunCoroutines(loop, {[&] {
                             VHttpResponse response;
                             {
                                 vtest::VScopedAllocFailure failing(budget);
                                 result.ok = client.ExchangeHttp2(client.KeptHttp2(), "GET", "127.0.0.1", 80,
                                                                  "/", nullptr, 0, nullptr, &response, 1000);
                             }
                             result.lastError = client.lastError;
                             result.status = response.status;
                             result.body.assign(reinterpret_cast<const char*>(response.body.Data()),
                                                response.body.Size());
                         }});
    (void)client.SetHttp2ConnectionForTesting(nullptr);
    return result;
}

TEST(Http2Memory, TheAnswerArrivesWhole) {
    const Http2MemoryResult r = Http2MemoryGet(-1, -1);
    ASSERT_TRUE(r.ok) << r.lastError;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
}

TEST(Http2Memory, AWriteThatFailsIsASendError) {
    // The first write carries the preface and the request; later ones carry acknowledgements
    // that no longer matter to a request already answered.
    const Http2MemoryResult r = Http2MemoryGet(0, -1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.lastError, VHttpClient::kErrorSend);
}

TEST(Http2Memory, EveryFailedAllocationEndsTheExchangeCleanly) {
    std::set<int32_t> codes;
    bool succeeded = false;
    for (int64_t budget = 0; budget < 400 && !succeeded; ++budget) {
        const Http2MemoryResult r = Http2MemoryGet(-1, budget);
        if (r.ok) {
            EXPECT_EQ(r.body, "hello") << budget;
            succeeded = true;
            continue;
        }
        EXPECT_NE(r.lastError, 0) << budget;
        codes.insert(r.lastError);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(codes.count(VHttpClient::kErrorMemory)) << "no allocation failure gave the memory error";
    for (int32_t code : codes)
        EXPECT_TRUE(code == VHttpClient::kErrorMemory || code == VHttpClient::kErrorSend ||
                    code == VHttpClient::kErrorReceive)
            << code;
}

// A completed stream's Alt-Svc answer is remembered for its origin only when the client asks for it.
TEST(Http2Memory, AltSvcAnswersAreStoredWhenTheClientUsesThem) {
    for (const bool use : {false, true}) {
        SCOPED_TRACE(use);
        VEventLoop loop;
        VHttpClient client(&loop);
        client.useAltSvc = use ? 1 : 0;
        Http2MemoryConnection connection(-1, true);
        ASSERT_TRUE(client.SetHttp2ConnectionForTesting(&connection));
        bool ok = false;
        vtest::RunCoroutines(loop, {[&] {
                                 VHttpResponse response;
                                 ok = client.ExchangeHttp2(client.KeptHttp2(), "GET", "example.test", 443,
                                                           "/", nullptr, 0, nullptr, &response, 1000);
                             }});
        ASSERT_TRUE(client.SetHttp2ConnectionForTesting(nullptr));
        ASSERT_TRUE(ok) << client.lastError;
        VString protocol, host;
        uint16_t port = 0;
        const VAltSvcCache* cache = client.GetAltSvcCache();
        ASSERT_NE(cache, nullptr);
        const bool found =
            cache->Lookup("example.test", 443, "h2", &protocol, &host, &port, uint64_t(VNowUnixSeconds()));
        EXPECT_EQ(found, use);
        if (found) {
            EXPECT_EQ(port, 8443);
        }
    }
}

}  // namespace
