// The header list of an HTTP/2 request: the block a fresh session queues is decoded back and
// compared field by field, with the END_STREAM flag of its HEADERS frame.
#include "Async/VEventLoop.h"
#include "Net/Http/VHpack.h"
#include "Net/Http/VHpackTable.h"
#include "Net/Http/VHttp2Session.h"
#include "Net/Http/VHttp2StreamNode.h"
#include "Net/Http/VHttpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks what header fields a VHttpClient puts on the wire, without any network. Each test fills a
// VHttp2StreamNode and passes it to Http2HeadersBuild, which has the client encode it on a new
// session, drains that session's output and decodes the HEADERS frame into this struct. The client
// is shared between builds, but session and decoding table are new each time, so the expected
// lists don't depend on earlier requests.
struct Http2HeadersBlock {
    std::vector<std::string> fields;   // "name: value"
    std::vector<std::string> indexed;  // the names the block added to the peer's table
    bool endStream = false;
};

// Submits node on a fresh client session and decodes the HEADERS frame it queues.
Http2HeadersBlock Http2HeadersBuild(VHttpClient& client, VHttp2StreamNode& node) {
    Http2HeadersBlock block;
    VHttp2Session session;
    session.StartClient();
    // EXPECT rather than ASSERT, because ASSERT needs a void function. If no HEADERS frame is
    // queued, the block comes back empty and the callers' comparisons fail too.
    EXPECT_EQ(client.BuildHttp2Headers(&session, &node), 1);
    while (session.OutputCount() > 0) {
        const VByteBuffer chunk = session.PopOutput();
        // An HTTP/2 frame header is 9 bytes: 3 of length, then type, flags and 4 of stream id.
        // Type 1 is HEADERS. The preface has a space at index 3, so it is skipped as well. Only
        // the first frame of a chunk is looked at.
        if (chunk.Size() < 9 || chunk.Data()[3] != 1) continue;  // the preface, SETTINGS
        // The length is 24 bits, big-endian: bytes 0, 1, 44 give 256 + 44 = 300.
        const int32_t length = (chunk.Data()[0] << 16) | (chunk.Data()[1] << 8) | chunk.Data()[2];
        block.endStream = (chunk.Data()[4] & 1) != 0;
        // Starts empty, so whatever it holds after decoding was inserted by this block.
        VHpackTable table;
        // 64 slots are well above the 24-field cap tested below, so a list of 25 would still
        // decode and show up in the size check.
        VHpackField fields[64];
        int32_t count = 0;
        // The block is read from right after the frame header, which holds only for frames without
        // padding or priority fields.
        EXPECT_TRUE(VHpackDecodeBlock(table, chunk.Data() + 9, length, fields, 64, &count));
        for (int32_t i = 0; i < count; ++i)
            block.fields.push_back(std::string(fields[i].name.Data()) + ": " + fields[i].value.Data());
        for (int32_t j = 0; j < table.Count(); ++j) block.indexed.push_back(table.Entry(j)->name.Data());
    }
    return block;
}

TEST(Http2Headers, FieldsInOrderWithTheCallersLines) {
    struct Row {
        const char* name;
        const char* method;
        const char* host;
        uint16_t port;
        int32_t bodyLength;
        const char* extra;
        const char* cookie;
        std::vector<std::string> want;
        bool endStream;
    };
    // An empty method becomes GET, port 443 is left out of :authority, and an IPv6 host gets
    // brackets. In the last row, Connection, Host, Transfer-Encoding and the line without a colon
    // vanish, names turn lower case, and the caller's Accept replaces the default one, in the
    // caller's position after the cookie.
    const Row rows[] = {
        {"plain GET",
         "",
         "example.org",
         443,
         0,
         "",
         "",
         {":method: GET", ":scheme: https", ":authority: example.org", ":path: /p", "user-agent: ua",
          "accept: */*"},
         true},
        {"POST with a body",
         "POST",
         "example.org",
         8443,
         10,
         "",
         "",
         {":method: POST", ":scheme: https", ":authority: example.org:8443", ":path: /p", "user-agent: ua",
          "accept: */*", "content-type: application/octet-stream", "content-length: 10"},
         false},
        {"IPv6 on 443",
         "GET",
         "::1",
         443,
         0,
         "",
         "",
         {":method: GET", ":scheme: https", ":authority: [::1]", ":path: /p", "user-agent: ua",
          "accept: */*"},
         true},
        {"IPv6 on 8443",
         "GET",
         "::1",
         8443,
         0,
         "",
         "",
         {":method: GET", ":scheme: https", ":authority: [::1]:8443", ":path: /p", "user-agent: ua",
          "accept: */*"},
         true},
        {"extra lines and a cookie",
         "GET",
         "h",
         443,
         0,
         "Connection: close\r\nHost: x\r\nX-Test:   v\r\nAccept: text/html\r\nAuthorization: Bearer t\r\n"
         "no colon\r\nTransfer-Encoding: chunked\r\n",
         "a=1",
         {":method: GET", ":scheme: https", ":authority: h", ":path: /p", "user-agent: ua", "cookie: a=1",
          "x-test: v", "accept: text/html", "authorization: Bearer t"},
         true},
    };
    VEventLoop loop;
    VHttpClient client(&loop);
    const uint8_t body[10] = {};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VHttp2StreamNode node;
        node.method = row.method;
        node.host = row.host;
        node.port = row.port;
        node.path = "/p";
        node.userAgent = "ua";
        node.extraHeaders = row.extra;
        node.cookie = row.cookie;
        // Without a body the HEADERS frame ends the stream; with one it must stay open for the
        // DATA to follow.
        node.body = row.bodyLength > 0 ? body : nullptr;
        node.bodyLength = row.bodyLength;
        const Http2HeadersBlock block = Http2HeadersBuild(client, node);
        EXPECT_EQ(block.fields, row.want);
        EXPECT_EQ(block.endStream, row.endStream);
        // Credentials and cookies stay out of the header table; other fields go in.
        for (const std::string& name : block.indexed) {
            EXPECT_NE(name, "cookie");
            EXPECT_NE(name, "authorization");
        }
        // Keeps the loop above from passing merely because nothing was indexed.
        EXPECT_FALSE(block.indexed.empty());
    }
}

// Sixteen of the caller's lines are taken, and no more than 24 fields in all.
TEST(Http2Headers, ExtraLinesAreCapped) {
    VEventLoop loop;
    VHttpClient client(&loop);
    std::string extra;
    // X-L0 to X-L16, one line more than is taken.
    for (int i = 0; i < 17; ++i) extra += "X-L" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    VHttp2StreamNode node;
    node.host = "h";
    node.port = 443;
    node.userAgent = "ua";
    node.extraHeaders = extra.c_str();
    Http2HeadersBlock block = Http2HeadersBuild(client, node);
    // Six fixed fields plus 16 lines make 22, below 24, so here the limit on lines is what cuts
    // the list.
    ASSERT_EQ(block.fields.size(), 6u + 16u);
    EXPECT_EQ(block.fields.back(), "x-l15: 15");

    // With a body and a cookie the list reaches 24 first.
    const uint8_t body[1] = {};
    node.body = body;
    node.bodyLength = 1;
    node.cookie = "c=1";
    block = Http2HeadersBuild(client, node);
    // Six fixed fields, the cookie, content-type and content-length make 9, leaving room for 15
    // lines: x-l0 to x-l14.
    ASSERT_EQ(block.fields.size(), 24u);
    EXPECT_EQ(block.fields.back(), "x-l14: 14");
}

}  // namespace
