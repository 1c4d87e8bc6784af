// The pure parts of the HTTP client: status lines, chunk sizes, header fields, URL splitting and
// rewriting, the redirect target, credential stripping, connect-to lines and the preload rule.
#include "Base/Time/VTime.h"
#include "Net/Http/VHstsPreload.h"
#include "Net/Http/VHttpClient.h"
#include "Net/Http/VHttpText.h"
#include "support/TestSupport.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Checks the text handling of the HTTP client without opening a connection. Two small wrappers
// turn a std::string into the pointer and length that the line parsers take, and HttpParseHead
// does the same for a block of header fields. Most tests walk a table of inputs, refused ones
// included, and print the input when a row fails. Where a VHttpClient is needed it is built on a
// null event loop, so these tests may call just those members that work without one.
int32_t HttpParseStatus(const std::string& line) {
    return VHttpParseStatusCode(line.data(), int32_t(line.size()));
}

// The result is 64 bits wide and -1 marks a refused line, so zero stays free to mean a real size.
int64_t HttpParseChunk(const std::string& line) {
    return VHttpParseChunkSize(line.data(), int32_t(line.size()));
}

// Pairs the parsed record with the separate error flag. Make a new one per head: the parser writes
// into both, and a reused record would carry fields over from the head before.
struct HttpParseHeadResult {
    VHttpResponse response;
    bool error = false;
};

// The text holds field lines alone, with no status line and no closing blank line. The last field
// may end without CRLF, which many rows below rely on.
void HttpParseHead(const std::string& text, HttpParseHeadResult* out) {
    VHttpClient::ParseResponseHeaders(text.data(), int32_t(text.size()), &out->response, &out->error);
}

}  // namespace

TEST(HttpParse, StatusCodeAndChunkSizeLines) {
    EXPECT_EQ(HttpParseStatus("HTTP/1.1 200 OK"), 200);
    EXPECT_EQ(HttpParseStatus("HTTP/1.1 404"), 404);      // ends right after the code
    // Must be refused, not cut to its first three digits, which would read as a valid 200.
    EXPECT_EQ(HttpParseStatus("HTTP/1.1 2000 Big"), -1);  // four digits
    EXPECT_EQ(HttpParseStatus("HTTP/1.1 20"), -1);
    EXPECT_EQ(HttpParseStatus("HTTP/1.1 "), -1);
    EXPECT_EQ(HttpParseStatus("HTTP/1.1"), -1);
    // Three characters long, but the middle one is not a digit.
    EXPECT_EQ(HttpParseStatus("X 2a0"), -1);

    // 0x1A is 1 * 16 + 10 = 26; the extension after the semicolon does not count.
    EXPECT_EQ(HttpParseChunk("1A;name=value"), 26);
    EXPECT_EQ(HttpParseChunk("1a  "), 26);
    // The largest size taken is 2147483645, two below INT32_MAX; one more, on the next line, is
    // already refused.
    EXPECT_EQ(HttpParseChunk("7FFFFFFD"), 0x7FFFFFFD);
    EXPECT_EQ(HttpParseChunk("7FFFFFFE"), -1);
    EXPECT_EQ(HttpParseChunk("1G"), -1);
    EXPECT_EQ(HttpParseChunk(""), -1);
    // An extension does not stand in for the digits: a size needs at least one.
    EXPECT_EQ(HttpParseChunk(";x"), -1);
    // Blanks may follow the number, as in "1a  " above, but nothing else may follow the blanks.
    EXPECT_EQ(HttpParseChunk("10 1"), -1);
    // Twenty hex digits need 80 bits, so the value must be refused rather than wrapped to
    // something small.
    EXPECT_EQ(HttpParseChunk("ffffffffffffffffffff"), -1);
}

TEST(HttpParse, ContentLengthRules) {
    struct Case {
        const char* head;
        // A refused field gives -1 here together with error. The value 4294967301 is 2^32 + 5 and
        // shows that the length is not cut to 32 bits, which would leave 5.
        int64_t length;
        bool error;
    } cases[] = {
        {"Content-Length: 10\r\nContent-Length: 10", 10, false},
        {"Content-Length: 10\r\ncontent-length: 11", -1, true},
        {"Content-Length: 10 ", 10, false},
        {"Content-Length: 1 0", -1, true},
        {"Content-Length: ", -1, true},
        {"Content-Length: -1", -1, true},
        {"Content-Length: 99999999999999999999", -1, true},
        {"Content-Length: 4294967301", 4294967301LL, false},
        {"Content-Length: x\r\nContent-Length: 5", -1, true},  // once invalid, later lines change nothing
    };
    for (const Case& c : cases) {
        // New for each row, because an invalid length sticks: later fields in the same record
        // could not repair it.
        HttpParseHeadResult r;
        HttpParseHead(c.head, &r);
        EXPECT_EQ(r.response.contentLength, c.length) << c.head;
        EXPECT_EQ(r.error, c.error) << c.head;
    }
}

// One head mixes the fields the client keeps, with names and tokens in odd letter case; the table
// after it tries Strict-Transport-Security values, and the end tests the size limit for Location.
TEST(HttpParse, KeptFieldsAndStrictTransportSecurity) {
    HttpParseHeadResult r;
    HttpParseHead(
        "cOnTeNt-TyPe: text/plain \r\nConnection: Upgrade, Keep-Alive\r\nTransfer-Encoding: gzip, CHUNKED\r\n"
        "Server: " +
            std::string(100, 's') +
            "\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
            "Strict-Transport-Security: max-age=\"3600\"; includeSubDomains",
        &r);
    EXPECT_EQ(vtest::Str(r.response.contentType), "text/plain ");  // trailing blanks kept
    // Keep-Alive is the second token of the list, so the whole value has to be searched.
    EXPECT_EQ(r.response.connectionKeepAlive, 1);
    EXPECT_EQ(r.response.connectionClose, 0);
    EXPECT_EQ(r.response.chunked, 1);
    // 100 bytes were sent: an overlong Server value is cut to 63, while an overlong Location is
    // dropped.
    EXPECT_EQ(r.response.server.Length(), 63);
    // The last of several Set-Cookie fields wins in this member.
    EXPECT_EQ(vtest::Str(r.response.setCookie), "b=2");
    // The quotes around the number are taken off before it is read.
    EXPECT_EQ(r.response.hstsMaxAge, 3600);
    EXPECT_EQ(r.response.hstsIncludeSubdomains, 1);

    // A value that breaks the rules gives -1 and also drops includeSubDomains, as the first row
    // shows with its doubled max-age. A number too big for 64 bits is no error: it is held at
    // INT64_MAX.
    struct Case {
        const char* value;
        int64_t maxAge;
        int include;
    } hsts[] = {
        {"max-age=10; max-age=20; includeSubDomains", -1, 0},
        {"includeSubDomains", -1, 0},
        {"max-age=", -1, 0},
        {"max-age=1x", -1, 0},
        {"max-age=5; includesubdomains=1", -1, 0},
        {" MAX-AGE = 7 ; other=1", 7, 0},
        {"max-age=99999999999999999999999", INT64_MAX, 0},
    };
    for (const Case& c : hsts) {
        HttpParseHeadResult h;
        HttpParseHead(std::string("Strict-Transport-Security: ") + c.value, &h);
        EXPECT_EQ(h.response.hstsMaxAge, c.maxAge) << c.value;
        EXPECT_EQ(h.response.hstsIncludeSubdomains, c.include) << c.value;
    }

    // A Location up to 2047 bytes is kept whole; a longer one is not kept at all.
    HttpParseHeadResult longLocation;
    const std::string target = "http://a/" + std::string(2038, 'p');
    HttpParseHead("Location: " + target, &longLocation);
    EXPECT_EQ(vtest::Str(longLocation.response.location), target);
    HttpParseHeadResult tooLong;
    HttpParseHead("Location: " + target + "q", &tooLong);
    EXPECT_TRUE(tooLong.response.location.IsEmpty());
}

TEST(HttpParse, ResponseRecordHelpers) {
    VHttpResponse r;
    // The wanted field stands between two near misses, one that ends with its name and one that
    // begins with it. Its value follows a tab and a blank, which GetHeader has to skip.
    r.rawHeaders = "X-Content-Type: no\r\nContent-Type:\t text/html\r\nContent-Typed: no";
    EXPECT_EQ(vtest::Str(r.GetHeader("content-type")), "text/html");
    // A name that is merely the start of a field name does not match, and a missing field reads as
    // an empty string.
    EXPECT_EQ(vtest::Str(r.GetHeader("content-typ")), "");
    EXPECT_EQ(vtest::Str(r.GetHeader("")), "");

    const char* line = "HTTP/1.0 200 OK";
    VHttpResponse::SetVersionFromStatusLine(&r, line, int32_t(std::strlen(line)));
    EXPECT_EQ(vtest::Str(r.httpVersion), "1.0");
    // HTTP/1.0 closes by default; the keep-alive flag set on the next line reverses that.
    EXPECT_TRUE(r.ForcesClose());
    r.connectionKeepAlive = 1;
    EXPECT_FALSE(r.ForcesClose());

    // The second argument is the length of the list, here 13 bytes. A token has to match whole, so
    // "keep-alives" below fails.
    EXPECT_TRUE(VHttpHasToken("a, keep-alive", 13, "Keep-Alive"));
    EXPECT_FALSE(VHttpHasToken("keep-alives", 11, "keep-alive"));
    // The name is passed with its colon and must stand at the start of a line, so "X-Accept:"
    // below does not count as "accept:".
    EXPECT_TRUE(VHttpHeaderListHas("X: 1\r\nACCEPT: a\r\n", 17, "accept:"));
    EXPECT_FALSE(VHttpHeaderListHas("X-Accept: a\r\n", 13, "accept:"));
}

TEST(HttpParse, UrlSplittingAndTargets) {
    struct Case {
        const char* url;
        bool ok;
        // An IPv6 host comes back without its brackets: "[::1]:8443" gives "::1" and 8443.
        const char* host;
        uint16_t port;
        // The fragment is dropped and a missing path becomes "/", so "?q=1#frag" straight after
        // the host gives "/?q=1".
        const char* target;
    } cases[] = {
        {"http://example.com", true, "example.com", 80, "/"},
        {"http://example.com?q=1#frag", true, "example.com", 80, "/?q=1"},
        {"http://example.com:8080/a/b?c#d", true, "example.com", 8080, "/a/b?c"},
        {"http://[::1]:8443/x", true, "::1", 8443, "/x"},
        {"http://user@example.com/", false, "", 0, ""},
        {"http://exa\\mple.com/", false, "", 0, ""},
        {"http://example.com:0/", false, "", 0, ""},
        {"http://example.com:65536/", false, "", 0, ""},
        {"http://example.com:/", false, "", 0, ""},
        {"http://example.com:80x/", false, "", 0, ""},
        {"http:///path", false, "", 0, ""},
        {"https://example.com/", false, "", 0, ""},
        {"http://exa mple.com/", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        VString host;
        uint16_t port = 0;
        VString target;
        ASSERT_EQ(VHttpClient::ParseHttpUrl(c.url, &host, &port, &target), c.ok) << c.url;
        // The other columns of a refused row are fillers and are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(vtest::Str(host), c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(vtest::Str(target), c.target) << c.url;
    }
    // Port 80 belongs to the old scheme and has to go, or the https URL would point at the plain
    // port. Any other port stays, as does the fragment.
    EXPECT_EQ(vtest::Str(VHttpClient::UpgradeToHttps("HTTP://host:80/p?q#f")), "https://host/p?q#f");
    EXPECT_EQ(vtest::Str(VHttpClient::UpgradeToHttps("http://host:8080?q")), "https://host:8080?q");

    EXPECT_TRUE(VHttpClient::CheckMethodAndContentType("M-SEARCH", "text/plain; a=\tb"));
    EXPECT_FALSE(VHttpClient::CheckMethodAndContentType("GET X", nullptr));
    EXPECT_FALSE(VHttpClient::CheckMethodAndContentType("", nullptr));
    // A line break would end the Content-Type field and make the rest a header line of its own.
    EXPECT_FALSE(VHttpClient::CheckMethodAndContentType("GET", "a\r\nb"));
}

// Hosts reach the wire in ASCII: ASCII authorities pass as written, non-ASCII labels become
// their "xn--" form, and a host that has no ASCII form refuses the URL.
TEST(HttpParse, SplitUrlPutsHostsInAsciiForm) {
    // The two-byte letter plus 62 ASCII letters is 63 characters, but the "xn--" form is longer
    // than that, and a DNS label may have at most 63 bytes.
    const std::string longLabel = "\xc3\xbc" + std::string(62, 'a') + ".example/";
    struct Case {
        // What follows "://" in a URL, since SplitUrl is given no scheme here.
        std::string rest;
        bool ok;
        const char* host;
        uint16_t port;
        const char* target;  // null: no target after the authority
    } cases[] = {
        {"Example.COM:8443/x", true, "Example.COM", 8443, "/x"},
        {"xn--bcher-kva.example?q", true, "xn--bcher-kva.example", 443, "?q"},
        {"b\xc3\xbc"
         "cher.example/p",
         true, "xn--bcher-kva.example", 443, "/p"},
        {"www.m\xc3\xbc"
         "nchen.example:81",
         true, "www.xn--mnchen-3ya.example", 81, nullptr},
        {"\xff.example/", false, "", 0, nullptr},
        {"b\xc3"
         "cher.example/",
         false, "", 0, nullptr},
        {longLabel, false, "", 0, nullptr},
    };
    for (const Case& c : cases) {
        VString host;
        bool portGiven = false;
        // Set beforehand to the https default, which is what rows without a port expect back.
        uint16_t port = 443;
        const char* target = nullptr;
        ASSERT_EQ(VHttpClient::SplitUrl(c.rest.c_str(), &host, &portGiven, &port, &target), c.ok) << c.rest;
        if (!c.ok) continue;
        EXPECT_EQ(vtest::Str(host), c.host) << c.rest;
        EXPECT_EQ(port, c.port) << c.rest;
        // Works as a test because no row spells out ":443"; such a row would need a column of its
        // own.
        EXPECT_EQ(portGiven, c.port != 443) << c.rest;
        // A null target must not reach the std::string constructor, so both sides turn it into a
        // marker text.
        EXPECT_EQ(target ? std::string(target) : std::string("<none>"), c.target ? c.target : "<none>")
            << c.rest;
    }
    EXPECT_EQ(vtest::Str(VHostToAscii("")), "");
    // The literal is split because "c" is a hex digit: written in one piece, the escape would run
    // on into "cher".
    EXPECT_EQ(vtest::Str(VHostToAscii("b\xc3\xbc"
                                      "cher")),
              "xn--bcher-kva");
    VString host;
    uint16_t port = 0;
    VString target;
    ASSERT_TRUE(VHttpClient::ParseHttpUrl("http://b\xc3\xbc"
                                          "cher.example/",
                                          &host, &port, &target));
    EXPECT_EQ(vtest::Str(host), "xn--bcher-kva.example");
}

TEST(HttpParse, RedirectTargetsAndCredentialStripping) {
    // The base directory is "/b/", ".." leads to "/", and "d" is added. The query of the base and
    // the new fragment are both dropped.
    EXPECT_EQ(vtest::Str(VHttpClient::ResolveRedirect("http://a/b/c?x", "../d#f")), "http://a/d");
    EXPECT_EQ(vtest::Str(VHttpClient::ResolveRedirect("http://a/b", "HTTPS://other")), "https://other/");
    // A scheme other than http or https gives an empty string, and so does the missing host on the
    // next line.
    EXPECT_EQ(vtest::Str(VHttpClient::ResolveRedirect("http://a/b", "ftp://other/x")), "");
    EXPECT_EQ(vtest::Str(VHttpClient::ResolveRedirect("http://a/b", "http://:80/x")), "");

    VHttpClient client(nullptr);
    const std::string headers =
        "Authorization: Basic x\r\nX-Keep: 1\r\ncookie: a=b\r\nPROXY-AUTHORIZATION: y\r\n";
    struct Case {
        const char* from;
        const char* to;
        // False means the redirect may not be made at all: a step down from https, or a target
        // with user information. The headers then stay as they were.
        bool made;
        // A change of scheme, host or port each counts as a new origin and removes the three
        // credential fields, whatever their letter case.
        bool stripped;
    } cases[] = {
        {"http://a:81/", "http://A:81/x", true, false},  // host case does not matter
        {"http://a:81/", "http://a:82/", true, true},   {"http://a/", "http://b/", true, true},
        {"https://a/", "http://a/", false, false},      {"http://a/", "https://a/", true, true},
        {"http://a/", "http://us@er/", false, false},
    };
    for (const Case& c : cases) {
        // Set again for every row, since a row that strips would leave the next one nothing to
        // strip.
        client.extraHeaders = vtest::V(headers);
        EXPECT_EQ(client.StripCredentialsOnRedirect(c.from, c.to), c.made) << c.from << " " << c.to;
        EXPECT_EQ(vtest::Str(client.extraHeaders), c.stripped ? "X-Keep: 1\r\n" : headers)
            << c.from << " " << c.to;
    }
    client.keepCredentialsOnRedirect = 1;
    client.extraHeaders = vtest::V(headers);
    EXPECT_TRUE(client.StripCredentialsOnRedirect("http://a/", "http://b/"));
    EXPECT_EQ(vtest::Str(client.extraHeaders), headers);
}

TEST(HttpParse, ClientOptionsAndStores) {
    VHttpClient client(nullptr);
    EXPECT_EQ(vtest::Str(client.userAgent), "Velmor/1.0");
    EXPECT_EQ(client.maxRedirects, 5);
    EXPECT_EQ(client.maxHeaderBlock, 65536);
    EXPECT_EQ(client.continueWaitMs, 1000);

    EXPECT_TRUE(client.AddHeader("X-A: 1"));
    // An embedded line break would add a second field, so the call is refused and the list stays
    // unchanged; AddHeader puts the CRLF at the end itself.
    EXPECT_FALSE(client.AddHeader("X-B: 1\r\nX-C: 2"));
    EXPECT_FALSE(client.AddHeader(""));
    EXPECT_TRUE(client.AddHeader("X-D:\tv"));
    EXPECT_EQ(vtest::Str(client.extraHeaders), "X-A: 1\r\nX-D:\tv\r\n");
    // An empty agent and one with a control byte leave the earlier value in place.
    client.SetUserAgent("");
    client.SetUserAgent("bad\x7f");
    EXPECT_EQ(vtest::Str(client.userAgent), "Velmor/1.0");
    client.SetUserAgent("Agent/2");
    EXPECT_EQ(vtest::Str(client.userAgent), "Agent/2");

    // A max-age of zero puts no entry in the store.
    client.StoreHsts("zero.test", 0, true);
    EXPECT_EQ(client.hstsStore.Count(), 0);
    client.StoreHsts("big.test", 1000000000000LL, false);
    ASSERT_EQ(client.hstsStore.Count(), 1);
    // The huge max-age is held to 3153600000 seconds, which is 100 * 365 * 86400. The five seconds
    // of slack cover a clock that moves on between storing and checking.
    EXPECT_NEAR(double(client.hstsStore.Entry(0).expiry) - double(VNowUnixSeconds()), 3153600000.0, 5.0);
    EXPECT_TRUE(client.IsHstsPreloaded("big.test"));
    EXPECT_FALSE(client.IsHstsPreloaded(""));

    client.CloseAll();  // never made a request: nothing to close
    EXPECT_EQ(client.Pool(), nullptr);
}

TEST(HttpParse, PreloadLookupRule) {
    VHttpClient client(nullptr);
    bool withSubdomains = false;
    const char* covering = nullptr;
    const char* exact = nullptr;
    // Takes one entry that covers subdomains and one that does not from the table itself, so the
    // test names no domain and survives changes to the list.
    for (int32_t i = 0; i < VHstsPreload::kEntries; ++i) {
        bool flag = false;
        const char* domain = VHstsPreload::Domain(i, &flag);
        ASSERT_NE(domain, nullptr);
        if (flag && !covering) covering = domain;
        if (!flag && !exact) exact = domain;
        withSubdomains = withSubdomains || flag;
    }
    ASSERT_TRUE(covering && exact);
    std::string upper = covering;
    // The cast matters because toupper is undefined for a negative char.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(client.IsHstsPreloaded(upper.c_str()));
    EXPECT_TRUE(client.IsHstsPreloaded((std::string("a.b.") + covering).c_str()));
    // A suffix match has to begin at a dot; with "x" in front this is a different domain.
    EXPECT_FALSE(client.IsHstsPreloaded((std::string("x") + covering).c_str()));
    // A leading dot makes an empty first label, which is refused although the rest is covered.
    EXPECT_FALSE(client.IsHstsPreloaded((std::string(".") + covering).c_str()));
    EXPECT_TRUE(client.IsHstsPreloaded(exact));
    EXPECT_FALSE(client.IsHstsPreloaded((std::string("sub.") + exact).c_str()));
    client.hstsPreload = 0;
    EXPECT_FALSE(client.IsHstsPreloaded(exact));
}

TEST(HttpParse, ConnectToLines) {
    VHttpClient client(nullptr);
    // Fields are split by tabs: host, port, new host, new port. A line with too few fields is
    // skipped and extra ones are ignored. An empty host or port 0 on the left matches anything; on
    // the right it keeps the caller's value.
    client.connectTo = "short\tline\n"
                       "Example.COM\t8080\t127.0.0.1\t9000\textra\n"
                       "example.com\t0\t\t81\n"
                       "\t\tfallback\t0\n";
    VString host;
    uint16_t port = 0;
    // The third line would match this host as well, so the result shows that the first match wins.
    ASSERT_TRUE(client.ConnectToOverride("example.com", 8080, &host, &port));
    EXPECT_EQ(vtest::Str(host), "127.0.0.1");
    EXPECT_EQ(port, 9000);
    // Port 80 rules out the 8080 line. The next one has no new host, so the caller's spelling
    // comes back and just the port changes.
    ASSERT_TRUE(client.ConnectToOverride("EXAMPLE.com", 80, &host, &port));
    EXPECT_EQ(vtest::Str(host), "EXAMPLE.com");
    EXPECT_EQ(port, 81);
    ASSERT_TRUE(client.ConnectToOverride("other", 443, &host, &port));
    EXPECT_EQ(vtest::Str(host), "fallback");
    EXPECT_EQ(port, 443);
    client.connectTo.Reset();
    EXPECT_FALSE(client.ConnectToOverride("other", 443, &host, &port));
}
