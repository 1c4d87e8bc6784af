// Content decoding of buffered bodies: which codings run, in which order, and what a failure or
// an unknown coding leaves. The coded bodies come from the reference gzip tool.
#include "Data/Compress/VDeflate.h"
#include "Net/Http/VHttpClient.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

VByteBuffer HttpDecodeGzip(const std::string& text) {
    const vtest::ToolResult r = vtest::RunTool({"gzip", "-c", "-n"}, vtest::Bytes(text.begin(), text.end()));
    return VByteBuffer::FromBytes(r.out.data(), uint32_t(r.out.size()));
}

}  // namespace

TEST(HttpDecode, CodingListsAndFailures) {
    VTEST_REQUIRE_TOOL("gzip");
    const std::string text(5000, 't');
    const VByteBuffer gzip = HttpDecodeGzip(text);
    const VByteBuffer doubleGzip = HttpDecodeGzip(vtest::Str(gzip));
    const VByteBuffer raw = VDeflateRawBuffer(VByteBuffer::FromBytes(text.data(), uint32_t(text.size())));
    struct Case {
        const char* codings;
        const VByteBuffer* body;
        int64_t limit;
        std::string result;
        bool success;
    } cases[] = {
        {"gzip, identity", &gzip, 0, text, true},
        {" ,GZIP ,, X-Gzip\t", &doubleGzip, 0, text, true},
        {"deflate", &raw, 0, text, true},  // raw deflate through the second attempt
        {"compress", &gzip, 0, vtest::Str(gzip), false},
        {"compress, gzip", &gzip, 0, text, false},  // undone as far as it went
        {"gzip", &gzip, 1000, vtest::Str(gzip), false},
        {"br", &gzip, 0, vtest::Str(gzip), false},
        {"", &gzip, 0, vtest::Str(gzip), false},
    };
    for (const Case& c : cases) {
        bool success = true;
        const VByteBuffer out = VHttpClient::DecodeContentCodings(c.codings, *c.body, c.limit, &success);
        EXPECT_TRUE(vtest::Str(out) == c.result) << c.codings << ": " << out.Size();
        EXPECT_EQ(success, c.success) << c.codings;
    }

    VHttpClient client(nullptr);
    VHttpResponse response;
    response.body = gzip;
    response.contentEncoding = "gzip";
    EXPECT_TRUE(client.DecodeContent(&response));  // the option is off
    EXPECT_TRUE(response.body == gzip);
    client.decodeContent = 1;
    EXPECT_TRUE(client.DecodeContent(&response));
    EXPECT_EQ(vtest::Str(response.body), text);
    EXPECT_TRUE(response.contentEncoding.IsEmpty());
    // An unknown coding is left for the caller to see; it is no failure.
    response.body = gzip;
    response.contentEncoding = "compress";
    EXPECT_TRUE(client.DecodeContent(&response));
    EXPECT_TRUE(response.body == gzip);
    EXPECT_EQ(vtest::Str(response.contentEncoding), "compress");
    // A known coding that cannot be undone, corrupt or past the limit, fails the response: the
    // coded bytes never stand in for the decoded ones.
    VByteBuffer corrupt = gzip;
    corrupt.MutableData()[corrupt.Size() / 2] ^= 0x55;
    for (const int64_t limit : {int64_t(0), int64_t(1000)}) {
        client.maxBody = limit;
        response.body = limit == 0 ? corrupt : gzip;
        response.contentEncoding = "gzip";
        client.lastError = 0;
        EXPECT_FALSE(client.DecodeContent(&response)) << limit;
        EXPECT_EQ(client.lastError, VHttpClient::kErrorBadEncoding);
        EXPECT_TRUE(response.body.IsEmpty());
    }
}
