// The secure-side response reader fed from memory through the connection interface: its second
// look at Connection, Transfer-Encoding and Strict-Transport-Security, the long Location rule,
// and a large announced length that must not be allocated up front.
#include "Async/VEventLoop.h"
#include "Net/Http/VHttp2Connection.h"
#include "Net/Http/VHttpClient.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Serves a fixed text in pieces of at most piece bytes, then reports the peer's close.
class ReadResponseMemory final : public VHttp2Connection {
public:
    ReadResponseMemory(std::string text, int32_t piece) : text_(std::move(text)), piece_(piece) {}
    int32_t Read(uint8_t* buffer, int32_t capacity, int32_t) override {
        const size_t left = text_.size() - at_;
        size_t n = left < size_t(capacity) ? left : size_t(capacity);
        if (n > size_t(piece_)) n = size_t(piece_);
        std::memcpy(buffer, text_.data() + at_, n);
        at_ += n;
        return int32_t(n);
    }
    int32_t Write(const uint8_t*, int32_t length) override { return length; }
    void Close() override {}

private:
    std::string text_;
    int32_t piece_;
    size_t at_ = 0;
};

struct ReadResponseOutcome {
    bool ok = false;
    bool close = false;
    std::string body;
    std::string location;
    int64_t hstsMaxAge = -1;
    bool hstsSubdomains = false;
    uint8_t truncated = 0;
    int32_t lastError = 0;
    int32_t hstsEntries = 0;
    uint64_t hstsExpiry = 0;
};

// Reads text as the answer to method with several piece sizes; the outcome must not depend on how
// the bytes were cut.
ReadResponseOutcome ReadResponseRun(const std::string& text, const char* method = "GET",
                                    int64_t maxBody = 0) {
    ReadResponseOutcome first;
    for (int32_t piece : {1, 7, 4096}) {
        VEventLoop loop;
        VHttpClient client(&loop);
        client.maxBody = maxBody;
        ReadResponseMemory connection(text, piece);
        VHttpResponse response;
        ReadResponseOutcome out;
        out.ok = client.ReadResponse(&connection, &response, 1000, &out.close, method);
        out.body = vtest::Str(response.body);
        out.location = vtest::Str(response.location);
        out.hstsMaxAge = response.hstsMaxAge;
        out.hstsSubdomains = response.hstsIncludeSubdomains != 0;
        out.truncated = response.truncated;
        out.lastError = client.lastError;
        client.StoreHsts("example.test", response.hstsMaxAge, out.hstsSubdomains);
        out.hstsEntries = client.hstsStore.Count();
        if (out.hstsEntries > 0) out.hstsExpiry = client.hstsStore.Entry(0).expiry;
        if (piece == 1) {
            first = out;
            continue;
        }
        EXPECT_EQ(out.ok, first.ok) << piece;
        EXPECT_EQ(out.close, first.close) << piece;
        EXPECT_EQ(out.body, first.body) << piece;
        EXPECT_EQ(out.hstsMaxAge, first.hstsMaxAge) << piece;
    }
    return first;
}

}  // namespace

// Strict-Transport-Security as the secure reader reads it: a quoted and an unquoted max-age store
// the same entry; includesubdomains counts anywhere in the value; a max-age that is not a number
// stores nothing.
TEST(HttpReadResponse, StrictTransportSecurityAnswers) {
    struct Case {
        const char* value;
        int64_t maxAge;
        bool subdomains;
    };
    const Case cases[] = {
        {"max-age=3600", 3600, false},
        {"max-age=\"3600\"", 3600, false},
        {"max-age=\"3600\"; includeSubDomains", 3600, true},
        {"MAX-AGE=3600; preload; x-includesubdomains-y", 3600, true},
        {"max-age=\"36x0\"", 0, false},
        {"max-age=\"3600", 0, false},
        {"includeSubDomains", -1, true},
    };
    uint64_t expiry = 0;
    for (const Case& c : cases) {
        const ReadResponseOutcome out = ReadResponseRun(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                                                    "Strict-Transport-Security: ") +
                                                        c.value + "\r\n\r\nok");
        ASSERT_TRUE(out.ok) << c.value;
        EXPECT_EQ(out.hstsMaxAge, c.maxAge) << c.value;
        EXPECT_EQ(out.hstsSubdomains, c.subdomains) << c.value;
        EXPECT_EQ(out.hstsEntries, c.maxAge > 0 ? 1 : 0) << c.value;
        if (c.maxAge == 3600 && !c.subdomains) {
            // Stored a second apart at most: the quoted and the unquoted answer give one expiry.
            if (expiry != 0) {
                EXPECT_LE(out.hstsExpiry - expiry, 1u) << c.value;
            }
            expiry = out.hstsExpiry;
        }
    }
}

// The second look: "close" at the start of Connection asks to close; "chunked" anywhere in
// Transfer-Encoding frames the body as chunked.
TEST(HttpReadResponse, ConnectionAndChunkedSecondLook) {
    ReadResponseOutcome out =
        ReadResponseRun("HTTP/1.1 200 OK\r\nConnection: Close, foo\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(out.close);
    EXPECT_EQ(out.body, "abc");

    out = ReadResponseRun("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, Chunked\r\n\r\n"
                          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    ASSERT_TRUE(out.ok);
    EXPECT_FALSE(out.close);
    EXPECT_EQ(out.body, "abcde");
}

// A Location of 2047 bytes is kept whole, one of 2048 is not kept; an announced length far beyond
// what arrives reads as a truncated body without taking that much memory; a peer that closes
// before a byte gives a failed read.
TEST(HttpReadResponse, LimitsAndEarlyEnds) {
    for (size_t length : {size_t(2047), size_t(2048)}) {
        const std::string location = "/" + std::string(length - 1, 'l');
        const ReadResponseOutcome out =
            ReadResponseRun("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(out.ok) << length;
        EXPECT_EQ(out.location, length == 2047 ? location : "") << length;
    }

    // With the limit raised to what a buffer holds, the announced length is taken and the early
    // end reported; under the default limit it is refused before any byte is read.
    ReadResponseOutcome out =
        ReadResponseRun("HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nabcde", "GET", 2147483647);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.close);
    EXPECT_EQ(out.truncated, 1);
    EXPECT_EQ(out.lastError, VHttpClient::kErrorTruncated);
    EXPECT_EQ(out.body, "abcde");
    out = ReadResponseRun("HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nabcde");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.lastError, VHttpClient::kErrorTooLarge);
    EXPECT_TRUE(out.body.empty());

    out = ReadResponseRun("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nabcde");
    EXPECT_FALSE(out.ok);

    out = ReadResponseRun("");
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.close);

    out = ReadResponseRun("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", "HEAD");
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(out.body.empty());
}
